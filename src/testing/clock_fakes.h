// A clock for tests: virtual time that moves only when a test, a fake
// device or a wait moves it.
#ifndef BRANTEL_TESTING_CLOCK_FAKES_H_
#define BRANTEL_TESTING_CLOCK_FAKES_H_

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/clock.h"

namespace brantel::testing {

using namespace std::chrono_literals;

// Virtual time: it moves only when a fake device or a wait moves it, and
// deadlines made through it end when it passes them.
class FakeClock : public platform::Clock {
 public:
  TimePoint Now() override { return now_; }

  std::shared_ptr<Context> WithTimeout(Context& parent,
                                       std::chrono::milliseconds timeout,
                                       Error cause) override {
    std::shared_ptr<Context> child = parent.WithCancel();
    timers_.push_back({now_ + timeout, child, std::move(cause)});
    return child;
  }

  void WaitUntil(Context& ctx, TimePoint when) override {
    while (now_ < when && !ctx.Done()) {
      TimePoint next = when;
      for (const Timer& t : timers_) next = std::min(next, t.at);
      now_ = std::max(now_, next);
      Fire();
    }
  }

  void Advance(Context::Clock::duration d) {
    now_ += d;
    Fire();
  }

  // Time passed since the clock was made.
  Context::Clock::duration Elapsed() const { return now_ - start_; }

 private:
  struct Timer {
    TimePoint at;
    std::weak_ptr<Context> ctx;
    Error cause;
  };

  void Fire() {
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->at <= now_) {
        if (auto ctx = it->ctx.lock()) ctx->Cancel(it->cause);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  TimePoint start_ = TimePoint{} + 1000h;
  TimePoint now_ = start_;
  std::vector<Timer> timers_;
};

}  // namespace brantel::testing

#endif  // BRANTEL_TESTING_CLOCK_FAKES_H_
