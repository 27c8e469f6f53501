/*
 * Finds folder parts and absolute paths by Windows rules, converting to wide strings only for the
 * system call.
 */
#include <windows.h>

#include "platform/path.h"
#include "platform/win32.h"

namespace brantel::platform {

std::string PathBeside(std::string_view file, std::string_view name) {
  size_t sep = file.find_last_of("\\/");
  std::string path(sep == std::string_view::npos ? std::string_view()
                                                 : file.substr(0, sep + 1));
  path += name;
  return path;
}

Result<std::string> AbsolutePath(std::string_view path) {
  std::wstring wide = ToWide(path);
  std::wstring full(MAX_PATH, L'\0');
  // On success n leaves out the NUL; when the buffer is too small it includes it. A path of 300
  // characters first gives 301, then 300, which is below the new size.
  for (;;) {
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()),
                               full.data(), nullptr);
    if (n == 0) return Fail(Win32Error("GetFullPathNameW", GetLastError()));
    if (n < full.size()) {
      full.resize(n);
      return FromWide(full);
    }
    full.resize(n);
  }
}

}  // namespace brantel::platform
