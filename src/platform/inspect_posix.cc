/*
 * Answers questions about files with plain system calls. stat follows links, so PathExists,
 * IsExecutableFile and SameFile judge the target, while LinkTarget reads the link itself.
 */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/inspect.h"
#include "platform/os_error.h"

namespace brantel::platform {

std::optional<std::string> LinkTarget(std::string_view path) {
  std::string p(path);
  char target[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), target, sizeof target);
  if (n < 0) return std::nullopt;
  // readlink writes no terminating null, so the length has to come from n.
  return std::string(target, n);
}

bool PathExists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

Status ReadFilePieces(std::string_view path,
                      const std::function<bool(std::string_view)>& piece) {
  std::string p(path);
  // O_NONBLOCK keeps the open of a FIFO that has no writer from hanging, so that the check below
  // gets to refuse it.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("open " + p, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("open " + p + ": not a regular file");
  }
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + p, err));
    }
    // The end of the file and a `piece` that returns false both end in success. A caller that
    // needs to know which it was must remember it, as ReadSmallFile does with `over`.
    if (n == 0 || !piece(std::string_view(buffer.data(), n))) break;
  }
  ::close(fd);
  return OkStatus();
}

bool IsExecutableFile(std::string_view path) {
  std::string p(path);
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(p.c_str(), X_OK) == 0;
}

bool SameFile(std::string_view a, std::string_view b) {
  struct stat sa, sb;
  return ::stat(std::string(a).c_str(), &sa) == 0 &&
         ::stat(std::string(b).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Result<std::optional<std::string>> ReadRegistryDefault(RegistryRoot,
                                                       RegistryView,
                                                       std::string_view) {
  return Fail("no registry here");
}

}  // namespace brantel::platform
