/*
 * Reads and writes descriptors 0, 1 and 2 with direct system calls, and watches descriptor 0 for
 * its writer leaving. Reads and writes start again when a signal interrupts them, and may move
 * fewer bytes than asked. The watch polls on its own thread, over standard input and the read end
 * of a private pipe. Its destructor writes a byte into that pipe, joins the thread and only then
 * closes both ends.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <utility>

#include "platform/os_error.h"
#include "platform/stdio.h"

namespace brantel::platform {
namespace {

class FdReader : public ByteReader {
 public:
  FdReader(int fd, const char* name) : fd_(fd), name_(name) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Without this an empty buffer would still reach the system. The 0 here does not mean the end
    // of the input.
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
  // Kept as a pointer, not copied, so the text must outlive the reader; the callers here pass
  // literals.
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

class PollHangupWatch : public HangupWatch {
 public:
  PollHangupWatch(int wake_read, int wake_write,
                  std::function<void()> on_hangup,
                  std::function<void(const Error&)> on_failure)
      : wake_read_(wake_read), wake_write_(wake_write) {
    // Started in the body, once both descriptors are set, since the thread uses them through
    // `this`.
    thread_ = std::thread([this, on_hangup = std::move(on_hangup),
                           on_failure = std::move(on_failure)] {
      Result<bool> hangup = WaitForHangup();
      if (!hangup) {
        on_failure(hangup.error());
      } else if (*hangup) {
        on_hangup();
      }
    });
  }

  ~PollHangupWatch() override {
    char byte = 0;
    // A wake-up lost to a signal would leave the join below waiting forever.
    while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
    }
    // Joining first keeps the descriptors open while poll may still use them. A thread cannot join
    // itself, so a callback must not destroy its own watch.
    thread_.join();
    ::close(wake_read_);
    ::close(wake_write_);
  }

 private:
  // True on a hang-up of standard input; false when woken to stop.
  Result<bool> WaitForHangup() {
    // POLLIN is not asked for on standard input: bytes waiting there wake
    // nothing, and are never read.
    pollfd fds[2] = {{STDIN_FILENO, POLLRDHUP, 0}, {wake_read_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("watch standard input", errno));
      }
      // Looked at first, so that a stop arriving together with a hang-up reports nothing.
      if (fds[1].revents != 0) return false;
      // poll succeeds even when a descriptor is not open and sets no errno for it, so the code is
      // supplied here.
      if (fds[0].revents & POLLNVAL) {
        return Fail(ErrnoError("watch standard input", EBADF));
      }
      if (fds[0].revents & (POLLHUP | POLLRDHUP | POLLERR)) return true;
    }
  }

  int wake_read_;
  int wake_write_;
  std::thread thread_;
};

}  // namespace

void FillClosedStdio() {
  // Going upwards matters: with 0 and 2 closed, the first open yields 0 and the next one 2.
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

void RestoreStdio() {}

ByteReader& StdinReader() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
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

Result<std::unique_ptr<HangupWatch>> WatchStdinHangup(
    std::function<void()> on_hangup,
    std::function<void(const Error&)> on_failure) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    return Fail(ErrnoError("watch standard input", errno));
  }
  return std::make_unique<PollHangupWatch>(
      wake[0], wake[1], std::move(on_hangup), std::move(on_failure));
}

}  // namespace brantel::platform
