/*
 * Turns a clock instant into local calendar fields through the Win32 time calls. The instant
 * becomes a count of 100 ns ticks since 1601, then a FILETIME, then a UTC reading and a local one.
 * The offset is computed from those two readings, so it includes any daylight time the conversion
 * applied.
 */
#include <windows.h>

#include <cstdint>

#include "platform/clock.h"

namespace brantel::platform {
namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000;

FILETIME ToFileTime(int64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

int64_t Ticks(const FILETIME& ft) {
  // The low half is unsigned, so widening it cannot smear a sign bit over the high half.
  return (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace

LocalTime LocalNow() { return LocalTimeOf(std::chrono::system_clock::now()); }

LocalTime LocalTimeOf(std::chrono::system_clock::time_point t) {
  using Ticks100ns = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  int64_t ticks = std::chrono::floor<Ticks100ns>(t.time_since_epoch()).count() +
                  kUnixEpochTicks;
  FILETIME utc_ft = ToFileTime(ticks);
  SYSTEMTIME utc, local;
  FileTimeToSystemTime(&utc_ft, &utc);  // drops what is below milliseconds
  // On failure the local reading is UTC itself, and the offset below comes out as 0.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  // Both readings now hold whole milliseconds; their difference is the
  // zone's offset.
  FILETIME whole_utc_ft, local_ft;
  SystemTimeToFileTime(&utc, &whole_utc_ft);
  SystemTimeToFileTime(&local, &local_ft);
  // Ten million ticks make a second: two hours ahead is 72000000000 ticks, giving 7200.
  int64_t offset = (Ticks(local_ft) - Ticks(whole_utc_ft)) / 10000000;

  LocalTime lt;
  lt.year = local.wYear;
  lt.month = local.wMonth;
  lt.day = local.wDay;
  lt.hour = local.wHour;
  lt.minute = local.wMinute;
  lt.second = local.wSecond;
  lt.millisecond = local.wMilliseconds;
  lt.utc_offset_seconds = static_cast<int>(offset);
  return lt;
}

}  // namespace brantel::platform
