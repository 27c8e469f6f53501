/*
 * Makes a folder by recursing towards the root until a parent exists, then creating each level on
 * the way back.
 */
#include <errno.h>
#include <sys/stat.h>

#include <string>

#include "platform/folders.h"
#include "platform/os_error.h"

namespace brantel::platform {

Status MakeFolders(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return Fail(ErrnoError("mkdir " + p, ENOTDIR));
  }
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = MakeFolders(p.substr(0, slash)); !made) return made;
  }
  if (::mkdir(p.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have made the folder since the first stat; that is success too, provided
    // it is a folder.
    if (err == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return OkStatus();
    }
    return Fail(ErrnoError("mkdir " + p, err));
  }
  return OkStatus();
}

}  // namespace brantel::platform
