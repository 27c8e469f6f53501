// Byte streams: the small interfaces through which frames, logs and links
// reach the operating system, so tests can hand logic in-memory fakes.
#ifndef BRANTEL_BASE_IO_H_
#define BRANTEL_BASE_IO_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace brantel {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to buf.size() bytes with one call; blocks until at least one
  // byte is there. Returns 0 at the end of the input.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes with one call; may write fewer bytes than given.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Writes all of `text`, with as many writes as the stream needs. On
// failure returns the stream's failure; a stream that takes nothing fails
// with "short write".
Status WriteAll(ByteWriter& out, std::string_view text);

}  // namespace brantel

#endif  // BRANTEL_BASE_IO_H_
