#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include "platform/executable.h"
#include "platform/os_error.h"

namespace brantel::platform {

Result<std::string> ExecutablePath() {
  // The kernel gives the link's target already absolute and free of
  // symbolic links: one call, where realpath would look up every folder.
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
  if (static_cast<size_t>(n) >= sizeof buf) {
    return Fail(ErrnoError("readlink /proc/self/exe", ENAMETOOLONG));
  }
  std::string path(buf, static_cast<size_t>(n));
  // A program whose file was removed or replaced while it ran names a file
  // that is no longer there.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.empty() || path[0] != '/' ||
      (path.ends_with(kDeleted) && access(path.c_str(), F_OK) != 0)) {
    return Fail(ErrnoError("readlink /proc/self/exe", ENOENT));
  }
  return path;
}

}  // namespace brantel::platform
