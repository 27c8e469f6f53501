#include "base/log.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/strconv.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace brantel::log {
namespace {

struct Logger {
  std::mutex mu;
  ByteWriter* sink = nullptr;
  std::function<LocalTime()> clock;
  // The last write to the sink left a record cut off (a full disk): the
  // next record starts on a line of its own.
  bool line_open = false;
};

// Never destroyed: threads may still log while the process ends.
Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// As printf's "%0*d": zeros after the sign up to `width` characters. Not
// printf itself: its machinery is most of a record's cost.
void AppendDigits(std::string* out, int value, int width) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view digits(buf, end - buf);
  if (value < 0) {
    out->push_back('-');
    digits.remove_prefix(1);
    --width;
  }
  if (static_cast<int>(digits.size()) < width) {
    out->append(width - digits.size(), '0');
  }
  out->append(digits);
}

void AppendPair(std::string* out, std::string_view key,
                std::string_view value) {
  AppendValue(out, key);
  out->push_back('=');
  AppendValue(out, value);
}

}  // namespace

void Init(ByteWriter* sink, std::function<LocalTime()> clock) {
  Logger& logger = TheLogger();
  std::lock_guard lock(logger.mu);
  logger.sink = sink;
  logger.clock = std::move(clock);
  logger.line_open = false;
}

void Log(Level level, std::string_view msg, std::span<const Attr> attrs) {
  if (level < Level::kInfo) return;
  Logger& logger = TheLogger();
  LocalTime now;
  {
    std::lock_guard lock(logger.mu);
    if (logger.sink == nullptr) return;
    if (logger.clock) now = logger.clock();
  }
  std::string record = FormatRecord(now, level, msg, attrs);
  std::lock_guard lock(logger.mu);
  if (logger.sink == nullptr) return;
  if (logger.line_open) record.insert(record.begin(), '\n');
  // A record that cannot be written is lost; logging has no one to tell.
  size_t done = 0;
  while (done < record.size()) {
    Result<size_t> n = logger.sink->Write(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(record.data()) + done,
        record.size() - done));
    if (!n || *n == 0) break;
    done += *n;
  }
  if (done > 0) logger.line_open = record[done - 1] != '\n';
}

void Debug(std::string_view msg, std::vector<Attr> attrs) {
  Log(Level::kDebug, msg, attrs);
}
void Info(std::string_view msg, std::vector<Attr> attrs) {
  Log(Level::kInfo, msg, attrs);
}
void Warn(std::string_view msg, std::vector<Attr> attrs) {
  Log(Level::kWarn, msg, attrs);
}
void Error(std::string_view msg, std::vector<Attr> attrs) {
  Log(Level::kError, msg, attrs);
}

void PrintLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  Log(Level::kInfo, line);
}

std::string FormatTime(const LocalTime& t) {
  std::string out;
  out.reserve(29);
  AppendDigits(&out, t.year, 4);
  out.push_back('-');
  AppendDigits(&out, t.month, 2);
  out.push_back('-');
  AppendDigits(&out, t.day, 2);
  out.push_back('T');
  AppendDigits(&out, t.hour, 2);
  out.push_back(':');
  AppendDigits(&out, t.minute, 2);
  out.push_back(':');
  AppendDigits(&out, t.second, 2);
  out.push_back('.');
  AppendDigits(&out, t.millisecond, 3);
  if (t.utc_offset_seconds == 0) {
    out.push_back('Z');
    return out;
  }
  // Seconds of the offset are cut off: -00:00:30 reads +00:00.
  int offset_minutes = t.utc_offset_seconds / 60;
  out.push_back(offset_minutes < 0 ? '-' : '+');
  if (offset_minutes < 0) offset_minutes = -offset_minutes;
  AppendDigits(&out, offset_minutes / 60, 2);
  out.push_back(':');
  AppendDigits(&out, offset_minutes % 60, 2);
  return out;
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  while (!text.empty()) {
    utf8::Rune rune = utf8::Decode(text);
    char32_t c = rune.code_point;
    if (c < 0x80) {
      // The backslash alone is left bare; other ASCII needs quotes when it
      // is a space, '=', '"' or a control character.
      if (c != '\\' && !unicode::IsPrint(c)) return true;
      if (c == ' ' || c == '=' || c == '"') return true;
    } else if (c == utf8::kRuneError || !unicode::IsPrint(c)) {
      // Invalid UTF-8, U+FFFD itself, spaces other than U+0020 and every
      // other non-printing character.
      return true;
    }
    text.remove_prefix(rune.size);
  }
  return false;
}

void AppendValue(std::string* out, std::string_view text) {
  if (text.size() > kMaxValueBytes) {
    // Back off to the start of a character, at most three bytes.
    size_t keep = kMaxValueBytes;
    for (int i = 0;
         i < 3 && keep > 0 && (static_cast<uint8_t>(text[keep]) & 0xC0) == 0x80;
         ++i) {
      --keep;
    }
    std::string cut(text.substr(0, keep));
    cut += "... [cut: " + std::to_string(text.size()) + " bytes]";
    out->append(strconv::Quote(cut));
    return;
  }
  if (NeedsQuoting(text)) {
    out->append(strconv::Quote(text));
  } else {
    out->append(text);
  }
}

std::string FormatRecord(const LocalTime& time, Level level,
                         std::string_view msg, std::span<const Attr> attrs) {
  std::string out;
  out.reserve(64 + msg.size());
  out.append("time=");
  out.append(FormatTime(time));
  out.append(" level=");
  out.append(LevelName(level));
  out.push_back(' ');
  AppendPair(&out, "msg", msg);
  for (const Attr& attr : attrs) {
    out.push_back(' ');
    AppendPair(&out, attr.key, attr.value);
  }
  out.push_back('\n');
  return out;
}

}  // namespace brantel::log
