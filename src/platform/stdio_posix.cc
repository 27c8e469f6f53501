#include <csignal>
#include <errno.h>
#include <unistd.h>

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
