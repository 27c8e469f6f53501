// For the POSIX files of this folder only: a descriptor that poll() can
// watch to wake when a context ends.
#ifndef BRANTEL_PLATFORM_CONTEXT_WAKE_POSIX_H_
#define BRANTEL_PLATFORM_CONTEXT_WAKE_POSIX_H_

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/context.h"

namespace brantel::platform {

// Becomes readable when `ctx` ends (at once when it has ended already).
// Lives inside one call that waits; `ctx` must outlive it.
class ContextWake {
 public:
  explicit ContextWake(Context& ctx) : ctx_(ctx) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) {
      id_ = ctx_.OnDone([fd = fd_] {
        uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      });
    }
  }
  ~ContextWake() {
    ctx_.RemoveOnDone(id_);
    if (fd_ >= 0) ::close(fd_);
  }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;

  // Waits until `fd` shows one of `events` or the context ends, at most
  // `limit` (none: no limit). Returns the events seen (0 when the context
  // ended or the limit passed), or -1 with errno set.
  int Wait(int fd, short events,
           std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> end;
    if (limit) end = Clock::now() + *limit;
    for (;;) {
      if (ctx_.Done()) return 0;
      int wait_ms = -1;
      if (end) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now());
        wait_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
      // Without an eventfd (no descriptors left) the context is looked at
      // every 50 ms.
      if (fd_ < 0 && (wait_ms < 0 || wait_ms > 50)) wait_ms = 50;
      pollfd p[2] = {{fd, events, 0}, {fd_, POLLIN, 0}};
      int ready = ::poll(p, fd_ >= 0 ? 2 : 1, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (p[0].revents != 0) return p[0].revents;
      if (end && Clock::now() >= *end) return 0;
    }
  }

 private:
  Context& ctx_;
  int fd_ = -1;
  Context::CallbackId id_ = 0;
};

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_CONTEXT_WAKE_POSIX_H_
