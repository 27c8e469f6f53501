// The process-wide structured text log.
//
// Every record is one line: the local time, the level, the message and the
// record's attributes as key=value pairs, in that order, separated by
// single spaces and ending in a line feed:
//
//   time=2024-05-01T09:03:07.045+02:00 level=INFO msg="Parsing Command"
//   command=GetWeight
//
// The time is RFC 3339 with exactly three fractional digits (milliseconds,
// truncated) and the zone as "Z" or a signed hh:mm offset. A message, key
// or value is written bare unless it is empty or holds a space, '=', '"',
// a control character, a non-printing or space-like character, or invalid
// UTF-8; then it is written in double quotes with backslash escapes: \"
// and \\ for the quote and the backslash, \n \t \r \a \b \f \v, \xNN for
// other control bytes and for bytes that are not UTF-8, \uNNNN or
// \UNNNNNNNN for other non-printing characters. So every record stays on
// one line. A backslash alone is written bare.
//
// A message or value longer than kMaxValueBytes is cut there (at a
// character boundary) and ends in a marker that gives its full length,
// "... [cut: 67108864 bytes]", so that a record stays one line of bounded
// size whatever a request held.
//
// The threshold is INFO: DEBUG records are dropped. Each record is
// formatted first and then handed to the sink with one Write call under the
// logger's lock, so records from concurrent threads never interleave.
//
// Until Init installs a sink, records are dropped. All functions are
// thread-safe.
#ifndef BRANTEL_BASE_LOG_H_
#define BRANTEL_BASE_LOG_H_

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace brantel {

// A wall-clock reading in the local zone, as the log prints it.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;         // 0-999, truncated
  int utc_offset_seconds = 0;  // local time minus UTC; east is positive
};

namespace log {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Attr {
  std::string key;
  std::string value;
};

// Installs the process-wide logger: records go to `sink`, stamped with the
// time `clock` returns. Called once at start, before anything logs; a later
// call replaces sink and clock (tests do this), and a null `sink` drops
// records from then on (the process entry does this before it closes the
// log file). The sink must outlive its installation.
void Init(ByteWriter* sink, std::function<LocalTime()> clock);

// Writes one record at the level. DEBUG records are dropped. A failed
// write is ignored; a short write is completed with further writes, still
// under the lock. After a record that could be written only in part, the
// next one starts with a line feed, so that it stays on a line of its own.
void Log(Level level, std::string_view msg, std::span<const Attr> attrs = {});
void Debug(std::string_view msg, std::vector<Attr> attrs = {});
void Info(std::string_view msg, std::vector<Attr> attrs = {});
void Warn(std::string_view msg, std::vector<Attr> attrs = {});
void Error(std::string_view msg, std::vector<Attr> attrs = {});

// The plain line logger for lower layers: one INFO record whose message is
// `line` without one trailing line feed.
void PrintLine(std::string_view line);

// The text of one record, line feed included.
std::string FormatRecord(const LocalTime& time, Level level,
                         std::string_view msg, std::span<const Attr> attrs);

// "2024-05-01T09:03:07.045+02:00", "2024-05-01T07:03:07.045Z". "Z" stands
// for an offset of exactly 0; any other offset is cut to whole minutes.
std::string FormatTime(const LocalTime& time);

// The longest message or value written whole, in bytes.
inline constexpr size_t kMaxValueBytes = 1024;

// Appends `text` bare or quoted, by the rules above; a text longer than
// kMaxValueBytes is cut first and marked.
void AppendValue(std::string* out, std::string_view text);

// True when `text` must be written quoted (before any cut).
bool NeedsQuoting(std::string_view text);

}  // namespace log
}  // namespace brantel

#endif  // BRANTEL_BASE_LOG_H_
