/*
 * Checks the conversion of a clock instant to local calendar fields, milliseconds and an offset
 * from UTC. Fixed instants are converted under several TZ strings and compared as formatted text,
 * while the current time is bracketed between two readings of time(). The zone belongs to the
 * whole process, so a test sets it before converting and puts the old one back when it ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/log.h"
#include "platform/clock.h"

namespace brantel::platform {
namespace {

// Sets the process's time zone for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied, since setenv may invalidate the pointer from getenv. An unset TZ leaves old_ empty,
    // and the destructor then unsets it again.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTimeOf, ConvertsToTheZoneAndTruncatesToMilliseconds) {
  using namespace std::chrono;
  // 2024-05-01T07:03:07.045999999Z
  const system_clock::time_point t{duration_cast<system_clock::duration>(
      seconds(1714546987) + nanoseconds(45999999))};
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX zone strings count west of UTC as positive. On 1 May NST3:30NDT has daylight time: -3:30
  // plus one hour is -02:30, so 07:03 becomes 04:33.
  const Case cases[] = {
      {"UTC0", "2024-05-01T07:03:07.045Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-01T09:03:07.045+02:00"},
      {"NST3:30NDT,M3.2.0,M11.1.0", "2024-05-01T04:33:07.045-02:30"},
      {"IST-5:30", "2024-05-01T12:33:07.045+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(log::FormatTime(LocalTimeOf(t)), c.want);
  }
}

TEST(LocalTimeOf, TimesBeforeTheEpochTruncateDownward) {
  using namespace std::chrono;
  ScopedTimeZone zone("UTC0");
  // 1969-12-31T23:59:59.9995Z
  const system_clock::time_point t{
      duration_cast<system_clock::duration>(microseconds(-500))};
  // Rounding toward zero would give 1970-01-01T00:00:00.000Z; -500 microseconds must round down to
  // -1 ms.
  EXPECT_EQ(log::FormatTime(LocalTimeOf(t)), "1969-12-31T23:59:59.999Z");
}

TEST(LocalNow, IsTheCurrentTime) {
  // With a zero offset the local fields are UTC, so timegm can read them back.
  ScopedTimeZone zone("UTC0");
  time_t before = time(nullptr);
  LocalTime now = LocalNow();
  time_t after = time(nullptr);
  struct tm tm_now = {};
  tm_now.tm_year = now.year - 1900;
  tm_now.tm_mon = now.month - 1;
  tm_now.tm_mday = now.day;
  tm_now.tm_hour = now.hour;
  tm_now.tm_min = now.minute;
  tm_now.tm_sec = now.second;
  time_t got = timegm(&tm_now);
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
  EXPECT_EQ(now.utc_offset_seconds, 0);
  EXPECT_GE(now.millisecond, 0);
  EXPECT_LE(now.millisecond, 999);
}

}  // namespace
}  // namespace brantel::platform
