// Texts of bounded size that the TCP operations keep while a scale sends
// without end: the received bytes shown by diagnostics, and the failure
// texts they collect. Every cut leaves a marker in the text, so a reader
// of the reply can tell that something is missing and how much.
#ifndef BRANTEL_SCALE_BOUNDS_H_
#define BRANTEL_SCALE_BOUNDS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "scale/packet.h"

namespace brantel::scale {

// "[… <n> bytes cut …]": stands where bytes were left out of a text.
std::string BytesCutMarker(uint64_t n);

// Keeps the first `head` and the last `tail` bytes of everything appended.
// Text() is all of it while it fits in head + tail bytes; beyond that the
// first `head` bytes, BytesCutMarker of what lies between and the last
// `tail` bytes.
class HeadTailText {
 public:
  HeadTailText(size_t head, size_t tail);

  void Append(std::string_view bytes);
  std::string Text() const;
  // Every byte appended, kept or not.
  uint64_t size() const { return size_; }

 private:
  size_t head_limit_;
  size_t tail_limit_;
  std::string head_;
  std::string tail_;  // the last bytes past head_; trimmed in batches
  uint64_t size_ = 0;
};

// Collects failure texts joined by "; " and writes a log record for each,
// within a budget of `budget` bytes:
// - a failure equal to the one before is counted, not added: when such a
//   run ends, " (<n> times in a row)" follows its text and its record is
//   written once more with count=<n>;
// - a failure whose text no longer fits in the budget is neither added nor
//   logged; Finish() then appends "; [… <n> more failures cut …]" and logs
//   one WARN record "Further failures not logged" with count=<n>.
class FailureText {
 public:
  // Writes one record: `text` is the failure, `count` empty or the length
  // of a run that has ended.
  using Logger =
      std::function<void(std::string_view text, std::string_view count)>;

  explicit FailureText(size_t budget);

  void Add(std::string_view text, Logger logger);
  // Ends the current run of equal failures; Add may follow.
  void EndRun();
  // Ends the run and marks what was cut. The text is complete after it.
  void Finish();

  const std::string& text() const { return text_; }

 private:
  size_t budget_;
  std::string text_;
  std::string last_;  // the failure of the current run
  Logger last_logger_;
  uint64_t run_ = 0;
  uint64_t cut_ = 0;
};

// What TCP weighing keeps of the text received in one exchange. Its
// results depend only on the bytes up to the end of the weight field (the
// field sits at a fixed offset from the first byte) and on whether the
// gross-mode indicator has appeared anywhere, so it keeps those bytes, at
// most `limit` of them, and the last bytes that an indicator split across
// two reads needs.
class WeighingText {
 public:
  WeighingText(std::string_view indicator, int64_t position, int64_t length,
               size_t limit);

  void Append(std::string_view bytes);

  // True once the indicator has appeared (always for an empty one).
  bool indicator_seen() const { return indicator_seen_; }

  // ParseIpText of everything received. Differs only when the text it
  // needs is longer than `limit`: a field that ends past it fails with
  // "weight field lies beyond the first <limit> bytes received", and the
  // too-short message shows the kept bytes and BytesCutMarker of the rest.
  WeightReading Parse() const;

 private:
  std::string indicator_;
  int64_t position_;
  int64_t length_;
  size_t keep_;        // bytes kept from the first one
  bool field_inside_;  // the field ends within `keep_` bytes
  std::string head_;
  std::string tail_;  // the last indicator.size() - 1 bytes, while unseen
  bool indicator_seen_;
  uint64_t size_ = 0;
};

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_BOUNDS_H_
