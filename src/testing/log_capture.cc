/*
 * Registers the object itself as the process-wide log's writer, then stores each record it is
 * handed.
 */
#include "testing/log_capture.h"

#include "base/log.h"

namespace brantel::testing {

LogCapture::LogCapture() {
  log::Init(this, [] { return LocalTime{}; });
}

LogCapture::~LogCapture() { log::Init(nullptr, nullptr); }

Result<size_t> LogCapture::Write(std::span<const uint8_t> data) {
  std::string record(data.begin(), data.end());
  // Without a space, npos + 1 wraps to 0 and the whole record is kept.
  lines_.push_back(record.substr(record.find(' ') + 1));
  lines_.back().pop_back();  // the line feed
  return data.size();
}

std::string LogCapture::Text() const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

}  // namespace brantel::testing
