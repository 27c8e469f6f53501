/*
 * Copies argv[1] on into strings, byte for byte, without converting their encoding.
 */
#include "platform/args.h"

namespace brantel::platform {

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace brantel::platform
