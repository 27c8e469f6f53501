/*
 * Makes a folder by first making its parent, recursively, until one exists or only a drive or bare
 * name is left.
 */
#include <windows.h>

#include <string>

#include "platform/folders.h"
#include "platform/win32.h"

namespace brantel::platform {

Status MakeFolders(std::string_view path) {
  std::string p(path);
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  DWORD attributes = GetFileAttributesW(ToWide(p).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return OkStatus();
    return Fail(Win32Error("mkdir " + p, ERROR_DIRECTORY));
  }
  size_t slash = p.find_last_of("\\/");
  // For "C:\a" the slash follows the colon, so the recursion stops there and the drive root is not
  // created.
  if (slash != std::string::npos && slash > 0 && p[slash - 1] != ':') {
    if (auto made = MakeFolders(p.substr(0, slash)); !made) return made;
  }
  if (!CreateDirectoryW(ToWide(p).c_str(), nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS) return OkStatus();
    return Fail(Win32Error("mkdir " + p, err));
  }
  return OkStatus();
}

}  // namespace brantel::platform
