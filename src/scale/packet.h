// Packet framing and weight-field reading, shared by the serial and TCP
// scale links.
#ifndef BRANTEL_SCALE_PACKET_H_
#define BRANTEL_SCALE_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brantel::scale {

// Where a character occurs in a text: its first byte and its length.
struct CharMatch {
  size_t pos;
  size_t size;
};

// The first occurrence of the character with code `code` in `text`.
// A code from 0 to 127 matches the byte of that value; a higher code point
// matches its UTF-8 form; 65533 (U+FFFD) also matches the first byte that
// is not part of valid UTF-8. A value that is no code point (negative, a
// surrogate, above 0x10FFFF) never matches.
std::optional<CharMatch> FindChar(std::string_view text, int64_t code);

// Looks for one character, as FindChar does, in a text that grows at its
// end, so that no byte needs to be looked at twice.
class CharScanner {
 public:
  explicit CharScanner(int64_t code);

  // The first match in `text` at or after `from`. `from` must be 0, a
  // position right after a match, or Resume() of an earlier, shorter
  // version of the same text.
  std::optional<CharMatch> Find(std::string_view text, size_t from) const;

  // After Find(text, from) found nothing: where the search of a longer
  // version of `text` can start again (a match may begin before the end,
  // its remaining bytes still to come).
  size_t Resume(std::string_view text, size_t from) const;

  // True when `match`, found in `text`, may not stand once more bytes
  // follow: a replacement-character match on a sequence that `text` cuts
  // off, which those bytes can complete.
  bool CutOff(std::string_view text, CharMatch match) const;

 private:
  enum class Kind { kNever, kByte, kSequence, kReplacement };
  Kind kind_;
  std::string encoded_;  // kByte, kSequence
};

// The first complete packet in `data`: the text strictly between the first
// `start_char` and the first `end_char` after it. None until both have
// arrived. The packet may be empty.
std::optional<std::string_view> FindPacket(std::string_view data,
                                           int64_t start_char,
                                           int64_t end_char);

// FindPacket over data that arrives in pieces, looking at every byte at
// most twice (once for each character) however the data is split.
//
// With `keep_all`, every byte is kept (data()) and packet() is always
// FindPacket(data()). Without it, only what can still be part of the first
// complete packet is kept: bytes before the first start character are
// dropped, and once that packet has been found nothing more is taken. A
// packet longer than `max_packet` bytes is given up while it waits for its
// end character: its start character is dropped and the next one starts
// the packet. So packet() is FindPacket of all bytes appended as long as no
// packet in them grows past `max_packet` bytes, and data() holds at most
// `max_packet` bytes plus the last piece appended.
class PacketFinder {
 public:
  PacketFinder(int64_t start_char, int64_t end_char, bool keep_all,
               size_t max_packet);

  void Append(std::string_view bytes);

  // The first complete packet; none until one has arrived.
  std::optional<std::string_view> packet() const;
  // The bytes kept.
  const std::string& data() const { return data_; }

 private:
  // Drops the first `n` bytes of data_.
  void Drop(size_t n);

  CharScanner start_scanner_;
  CharScanner end_scanner_;
  bool keep_all_;
  size_t max_packet_;
  std::string data_;
  std::optional<CharMatch> start_;  // the start character of the packet
  size_t start_from_ = 0;           // where the start search goes on
  size_t end_from_ = 0;             // where the end search goes on
  std::optional<CharMatch> end_;    // set once the packet is complete
  // The packet of the bytes so far while a delimiter that more bytes may
  // still undo (CharScanner::CutOff) bounds it: its first byte and end.
  std::optional<std::pair<size_t, size_t>> provisional_;
};

// A weight field cut from a packet and read as an integer.
struct WeightReading {
  std::optional<std::string> text;  // the field as cut, blanks included
  Result<int64_t> value;            // the integer, or why there is none
};

// "weight packet is smaller than position + length. packet: <text>": the
// failure of a text that does not hold the weight field.
std::string TooShortError(std::string_view text);

// The weight field of a serial packet: bytes [position, position + length)
// of `packet`, trimmed and read by strconv::ParseInt. Fails with "weight
// packet is empty" when there is no packet; with "weight packet is smaller
// than position + length. packet: <packet>" when the packet does not hold
// the field (also for a negative position or an end beyond 64 bits); with
// the integer reader's text, unprefixed, when the field is no integer (the
// field text is still returned).
WeightReading ParseSerialPacket(std::optional<std::string_view> packet,
                                int64_t position, int64_t length);

// The weight field of received TCP text, as ParseSerialPacket, except that
// an empty text fails with "weight packet is empty" and the integer
// reader's failure reads "parseInt error: <reader's text>".
WeightReading ParseIpText(std::string_view text, int64_t position,
                          int64_t length);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_PACKET_H_
