/*
 * Parses signed decimal integers, trims Unicode white space and quotes text for messages. Trimming
 * and quoting step through the text with utf8::Decode and tell a bad byte from a genuine U+FFFD by
 * its size of 1, since the encoded character takes three bytes. A failed parse quotes the whole
 * input, sign included, into its error.
 */
#include "base/strconv.h"

#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"

namespace brantel::strconv {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Emits the lowest `digits` hex digits, highest first and zero-padded. For 0x1b with two digits
// the shifts are 4 and 0, giving "1b".
void AppendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHex[(value >> shift) & 0xF]);
  }
}

std::unexpected<Error> Failure(std::string_view text, std::string_view reason) {
  std::string error = "strconv.ParseInt: parsing ";
  error += Quote(text);
  error += ": ";
  error += reason;
  return Fail(std::move(error));
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Failure(text, "invalid syntax");
  // Accumulate the magnitude; 2^63 itself is allowed for a negative value.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Failure(text, "invalid syntax");
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Must come before the multiplication, because unsigned arithmetic wraps silently. UINT64_MAX
    // is 18446744073709551615, so a magnitude of 1844674407370955161 still takes a last digit up
    // to 5.
    if (magnitude > UINT64_MAX / 10 ||
        (magnitude == UINT64_MAX / 10 && digit > UINT64_MAX % 10)) {
      return Failure(text, "value out of range");
    }
    magnitude = magnitude * 10 + digit;
  }
  // The signed limits wait until every digit is read, so a bad character after a value between
  // 2^63 and UINT64_MAX gives a syntax failure instead.
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) {
    return Failure(text, "value out of range");
  }
  // Negating while still unsigned avoids signed overflow: for 2^63 the subtraction gives 2^63
  // again, which converts to INT64_MIN.
  return negative ? static_cast<int64_t>(0 - magnitude)
                  : static_cast<int64_t>(magnitude);
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    utf8::Rune rune = utf8::Decode(text);
    if (rune.size == 1 && rune.code_point == utf8::kRuneError) break;
    if (!IsSpace(rune.code_point)) break;
    text.remove_prefix(rune.size);
  }
  // From the end: step back over continuation bytes to a sequence's start.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    // A sequence has at most four bytes, so the search goes no further back than that.
    size_t stop = text.size() >= 4 ? text.size() - 4 : 0;
    while (start > stop &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    utf8::Rune rune = utf8::Decode(text.substr(start));
    // With a space followed by a stray 0x80, the scan lands on the space, whose single byte does
    // not reach the end; trimming stops there and keeps both.
    if (start + rune.size != text.size()) break;  // not a whole sequence
    if (rune.size == 1 && rune.code_point == utf8::kRuneError) break;
    if (!IsSpace(rune.code_point)) break;
    text.remove_suffix(rune.size);
  }
  return text;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    utf8::Rune rune = utf8::Decode(text);
    char32_t c = rune.code_point;
    // The escape takes the raw byte from the text, as the code point has already been replaced by
    // U+FFFD.
    if (rune.size == 1 && c == utf8::kRuneError) {
      out.append("\\x");
      AppendHex(&out, static_cast<uint8_t>(text[0]), 2);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (unicode::IsPrint(c)) {
      out.append(text.substr(0, rune.size));
    } else {
      switch (c) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out.append("\\x");
            AppendHex(&out, c, 2);
          } else if (c < 0x10000) {
            out.append("\\u");
            AppendHex(&out, c, 4);
          } else {
            out.append("\\U");
            AppendHex(&out, c, 8);
          }
      }
    }
    text.remove_prefix(rune.size);
  }
  out.push_back('"');
  return out;
}

}  // namespace brantel::strconv
