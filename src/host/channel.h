// Channel: the frames of a native-messaging exchange, in both directions.
//
// A frame is a 4-byte unsigned length in the host's byte order followed by
// that many bytes of UTF-8 JSON. The command run and the printer checks
// read and post through this interface only, so tests hand them a
// FakeChannel (host/channel_fakes.h); FrameChannel is the real one.
#ifndef BRANTEL_HOST_CHANNEL_H_
#define BRANTEL_HOST_CHANNEL_H_

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

namespace brantel::host {

class Channel {
 public:
  virtual ~Channel() = default;

  // Reads one frame and decodes its JSON into `fields`, a record of the
  // type named `type` (for decoding failures). A length of 0 leaves the
  // record untouched and succeeds. When the input ends before the first
  // header byte, fails with an Error of kind kEndOfInput: the caller ends
  // its task without a reply. A header cut short fails with "unexpected
  // EOF". Never reads past the announced length; when the input ends before
  // the body is complete, the bytes that came are decoded: a body that
  // already holds a whole JSON value succeeds, one that ends inside its
  // value fails with "unexpected EOF" (or "EOF" when it holds no value).
  virtual Status ReadFields(json::FieldSet& fields, std::string_view type) = 0;

  // Writes `json_text` as one frame. Concurrent posts never interleave,
  // and an interrupt never ends the process in the middle of a frame.
  // Returns the write's failure; after Stop writes nothing and fails with
  // an Error of kind kInterrupted. Safe to call from any thread.
  virtual Status PostJson(std::string_view json_text) = 0;

  // Ends the posting of frames for good, once an interrupt has ended the
  // run: waits until a frame being written is complete, so that the reader
  // never gets part of one, and makes every later post write nothing.
  virtual void Stop() = 0;

  // ReadFields for a record that describes its fields and names its type
  // in kJsonName.
  template <typename R>
  Status Read(R* record) {
    json::FieldSet fields;
    record->DescribeJson(fields);
    return ReadFields(fields, R::kJsonName);
  }

  // Encodes `record` and posts it as one frame.
  template <typename R>
  Status Post(const R& record) {
    return PostJson(json::Encode(record));
  }
};

enum class ByteOrder { kLittleEndian, kBigEndian };

// The frames on a byte reader and a byte writer, which must outlive it.
// Every frame is written as the header with one write and the body with
// another, both under the channel's lock and under a
// platform::InterruptHold.
class FrameChannel : public Channel {
 public:
  FrameChannel(ByteReader& in, ByteWriter& out,
               ByteOrder order = ByteOrder::kLittleEndian)
      : in_(in), out_(out), order_(order) {}

  Status ReadFields(json::FieldSet& fields, std::string_view type) override;
  Status PostJson(std::string_view json_text) override;
  void Stop() override;

  // Reads one frame header: the body's length.
  Result<uint32_t> ReadHeader();

 private:
  std::array<uint8_t, 4> EncodeHeader(uint32_t length) const;

  ByteReader& in_;
  ByteWriter& out_;
  const ByteOrder order_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace brantel::host

#endif  // BRANTEL_HOST_CHANNEL_H_
