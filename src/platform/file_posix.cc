#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file.h"
#include "platform/os_error.h"

namespace brantel::platform {
namespace {

class PosixAppendFile : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixAppendFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (fd_ < 0) return Fail(ErrnoError("write " + path_, EBADF));
    if (data.empty()) return 0;
    for (;;) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError("write " + path_, errno));
    }
  }

  Status Close() override {
    if (fd_ < 0) return Fail(ErrnoError("close " + path_, EBADF));
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close, whatever it returns.
    if (::close(fd) != 0 && errno != EINTR) {
      return Fail(ErrnoError("close " + path_, errno));
    }
    return OkStatus();
  }

 private:
  int fd_;
  std::string path_;
};

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppendFile(std::string_view path) {
  std::string name(path);
  int fd = OpenRetrying(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError("open " + name, errno));
  return std::make_unique<PosixAppendFile>(fd, std::move(name));
}

Status WriteWholeFile(std::string_view path, std::string_view data, int mode) {
  std::string name(path);
  int fd = OpenRetrying(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return Fail(ErrnoError("open " + name, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrnoError("write " + name, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && errno != EINTR) {
    return Fail(ErrnoError("close " + name, errno));
  }
  return OkStatus();
}

Status RemoveFile(std::string_view path, bool* not_found) {
  if (not_found != nullptr) *not_found = false;
  std::string name(path);
  if (::unlink(name.c_str()) != 0) {
    int err = errno;
    if (not_found != nullptr) *not_found = err == ENOENT;
    return Fail(ErrnoError("remove " + name, err));
  }
  return OkStatus();
}

}  // namespace brantel::platform
