/*
 * Converts a system time to local calendar fields by splitting off the milliseconds and handing
 * the whole seconds to localtime_r.
 */
#include <time.h>

#include "platform/clock.h"

namespace brantel::platform {

LocalTime LocalNow() { return LocalTimeOf(std::chrono::system_clock::now()); }

LocalTime LocalTimeOf(std::chrono::system_clock::time_point t) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Rounding down keeps the milliseconds in 0 to 999 before 1970 too: -1 ms becomes second -1 and
  // 999 ms.
  auto whole = floor<seconds>(t);
  auto millis = floor<milliseconds>(t - whole);
  time_t secs = static_cast<time_t>(whole.time_since_epoch().count());
  struct tm local;
  localtime_r(&secs, &local);
  LocalTime lt;
  // tm counts years from 1900 and months from 0.
  lt.year = local.tm_year + 1900;
  lt.month = local.tm_mon + 1;
  lt.day = local.tm_mday;
  lt.hour = local.tm_hour;
  lt.minute = local.tm_min;
  lt.second = local.tm_sec;
  lt.millisecond = static_cast<int>(millis.count());
  lt.utc_offset_seconds = static_cast<int>(local.tm_gmtoff);
  return lt;
}

}  // namespace brantel::platform
