#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "platform/os_error.h"
#include "platform/stdio.h"

namespace brantel::platform {
namespace {

class FdReader : public ByteReader {
 public:
  FdReader(int fd, const char* name) : fd_(fd), name_(name) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        return Fail(ErrnoError(std::string("read ") + name_, errno));
      }
    }
  }

 private:
  int fd_;
  const char* name_;
};

class FdWriter : public ByteWriter {
 public:
  FdWriter(int fd, const char* name) : fd_(fd), name_(name) {}

  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (data.empty()) return 0;
    for (;;) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) {
        return Fail(ErrnoError(std::string("write ") + name_, errno));
      }
    }
  }

 private:
  int fd_;
  const char* name_;
};

}  // namespace

void FillClosedStdio() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: `fd` itself, as those below it are open.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return;  // nothing better to give
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

void SetBinaryStdio() { std::signal(SIGPIPE, SIG_IGN); }

ByteReader& StdinReader() {
  static FdReader* reader = new FdReader(STDIN_FILENO, "/dev/stdin");
  return *reader;
}

ByteWriter& StdoutWriter() {
  static FdWriter* writer = new FdWriter(STDOUT_FILENO, "/dev/stdout");
  return *writer;
}

ByteWriter& StderrWriter() {
  static FdWriter* writer = new FdWriter(STDERR_FILENO, "/dev/stderr");
  return *writer;
}

}  // namespace brantel::platform
