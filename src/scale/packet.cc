#include "scale/packet.h"

#include <cstring>

#include "base/strconv.h"
#include "base/utf8.h"

namespace brantel::scale {
namespace {

bool IsCodePoint(int64_t code) {
  return code >= 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
}

// Cuts the field out of `text` and reads it; `prefix` goes in front of the
// integer reader's failure.
WeightReading ReadField(std::string_view text, int64_t position, int64_t length,
                        std::string_view prefix) {
  WeightReading reading;
  // position + length is computed only when it cannot overflow; a field
  // that begins before the text or ends beyond 64 bits cannot be inside it.
  bool inside = position >= 0 && length >= 0 &&
                position <= INT64_MAX - length &&
                static_cast<uint64_t>(position + length) <= text.size();
  if (!inside) {
    reading.error = "weight packet is smaller than position + length. packet: ";
    reading.error += text;
    return reading;
  }
  std::string_view field =
      text.substr(static_cast<size_t>(position), static_cast<size_t>(length));
  reading.text = std::string(field);
  strconv::ParsedInt parsed = strconv::ParseInt(strconv::TrimSpace(field));
  if (!parsed.value) {
    reading.error = std::string(prefix) + parsed.error;
    return reading;
  }
  reading.value = parsed.value;
  return reading;
}

}  // namespace

std::optional<CharMatch> FindChar(std::string_view text, int64_t code) {
  if (!IsCodePoint(code)) return std::nullopt;
  if (code < 0x80) {
    const void* hit =
        std::memchr(text.data(), static_cast<int>(code), text.size());
    if (hit == nullptr) return std::nullopt;
    return CharMatch{
        static_cast<size_t>(static_cast<const char*>(hit) - text.data()), 1};
  }
  if (code == utf8::kRuneError) {
    // Either the character itself or a byte that is not UTF-8.
    size_t pos = 0;
    while (pos < text.size()) {
      if (static_cast<unsigned char>(text[pos]) < 0x80) {
        ++pos;
        continue;
      }
      utf8::Rune rune = utf8::Decode(text.substr(pos));
      if (rune.code_point == utf8::kRuneError) return CharMatch{pos, rune.size};
      pos += rune.size;
    }
    return std::nullopt;
  }
  std::string encoded;
  utf8::Append(&encoded, static_cast<char32_t>(code));
  size_t pos = text.find(encoded);
  if (pos == std::string_view::npos) return std::nullopt;
  return CharMatch{pos, encoded.size()};
}

std::optional<std::string_view> FindPacket(std::string_view data,
                                           int64_t start_char,
                                           int64_t end_char) {
  std::optional<CharMatch> start = FindChar(data, start_char);
  if (!start) return std::nullopt;
  std::string_view rest = data.substr(start->pos + start->size);
  std::optional<CharMatch> end = FindChar(rest, end_char);
  if (!end) return std::nullopt;
  return rest.substr(0, end->pos);
}

WeightReading ParseSerialPacket(std::optional<std::string_view> packet,
                                int64_t position, int64_t length) {
  if (!packet) {
    WeightReading reading;
    reading.error = "weight packet is empty";
    return reading;
  }
  return ReadField(*packet, position, length, "");
}

WeightReading ParseIPText(std::string_view text, int64_t position,
                          int64_t length) {
  if (text.empty()) {
    WeightReading reading;
    reading.error = "weight packet is empty";
    return reading;
  }
  return ReadField(text, position, length, "parseInt error: ");
}

}  // namespace brantel::scale
