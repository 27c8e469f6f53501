// Collects what the process-wide log writes while a test runs.
#ifndef BRANTEL_TESTING_LOG_CAPTURE_H_
#define BRANTEL_TESTING_LOG_CAPTURE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace brantel::testing {

// While it lives, the log writes here: one line per record, its time field
// cut off ("level=INFO msg=..."). The log is stopped again when it goes.
class LogCapture : public ByteWriter {
 public:
  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Result<size_t> Write(std::span<const uint8_t> data) override;

  const std::vector<std::string>& lines() const { return lines_; }
  // The lines, each ended by a line feed.
  std::string Text() const;
  // Forgets the lines so far.
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace brantel::testing

#endif  // BRANTEL_TESTING_LOG_CAPTURE_H_
