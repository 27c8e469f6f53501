#include <windows.h>
// after windows.h
#include <shellapi.h>

#include "platform/args.h"
#include "platform/win32.h"

namespace brantel::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  if (wide == nullptr) {
    // Cannot happen in practice; the narrow arguments are the next best.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace brantel::platform
