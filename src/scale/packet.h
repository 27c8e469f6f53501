// Packet framing and weight-field reading, shared by the serial and TCP
// scale links.
//
// Pure functions on byte texts with plain values for their failures (no
// Error/Result), so the fuzzing build can compile them on their own.
#ifndef BRANTEL_SCALE_PACKET_H_
#define BRANTEL_SCALE_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The first complete packet in `data`: the text strictly between the first
// `start_char` and the first `end_char` after it. None until both have
// arrived. The packet may be empty.
std::optional<std::string_view> FindPacket(std::string_view data,
                                           int64_t start_char,
                                           int64_t end_char);

// A weight field cut from a packet and read as an integer.
struct WeightReading {
  std::optional<std::string> text;  // the field as cut, blanks included
  std::optional<int64_t> value;     // absent on failure
  std::string error;                // empty when the value was read
};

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
WeightReading ParseIPText(std::string_view text, int64_t position,
                          int64_t length);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_PACKET_H_
