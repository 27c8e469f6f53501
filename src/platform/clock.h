// The clocks: time for deadlines and waits (Clock), and the wall clock in
// the local time zone.
#ifndef BRANTEL_PLATFORM_CLOCK_H_
#define BRANTEL_PLATFORM_CLOCK_H_

#include <chrono>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"  // LocalTime

namespace brantel::platform {

// Time as the operations with deadlines see it, so that tests can hand
// them a clock that moves on cue.
class Clock {
 public:
  using TimePoint = Context::Clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // A child of `parent` that also ends `timeout` from now with `cause`.
  virtual std::shared_ptr<Context> WithTimeout(
      Context& parent, std::chrono::milliseconds timeout, Error cause) = 0;
  // Returns at `when` or as soon as `ctx` ends, whichever comes first.
  virtual void WaitUntil(Context& ctx, TimePoint when) = 0;
};

// The current local time: LocalTimeOf(now).
LocalTime LocalNow();

// `t` in the local time zone, milliseconds truncated, with the zone's
// offset from UTC at that moment (daylight saving time included).
LocalTime LocalTimeOf(std::chrono::system_clock::time_point t);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_CLOCK_H_
