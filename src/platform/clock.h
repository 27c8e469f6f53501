// The wall clock in the local time zone.
#ifndef BRANTEL_PLATFORM_CLOCK_H_
#define BRANTEL_PLATFORM_CLOCK_H_

#include <chrono>

#include "base/log.h"  // LocalTime

namespace brantel::platform {

// The current local time: LocalTimeOf(now).
LocalTime LocalNow();

// `t` in the local time zone, milliseconds truncated, with the zone's
// offset from UTC at that moment (daylight saving time included).
LocalTime LocalTimeOf(std::chrono::system_clock::time_point t);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_CLOCK_H_
