/*
 * Decodes, encodes, checks, repairs and cuts UTF-8 text. Checking and repairing step over ASCII
 * bytes directly and pass the rest to Decode, which reports at least one byte taken even for bad
 * input, so their loops always advance. A genuine U+FFFD decodes with size 3 and is kept.
 */
#include "base/utf8.h"

namespace brantel::utf8 {

Rune Decode(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  unsigned char c = s[0];
  if (c < 0x80) return {c, 1};
  const Rune bad{kRuneError, 1};
  size_t size;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // accepted range of the second byte
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) {
    size = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    size = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    size = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return bad;
  }
  // Must precede the reads below, which would otherwise run past a cut-off sequence.
  if (n < size) return bad;
  if (s[1] < lo || s[1] > hi) return bad;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  cp = (cp << 6) | (s[1] & 0x3F);
  for (size_t i = 2; i < size; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return bad;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  return {cp, size};
}

// Does not check its input: the caller must pass a valid code point, as a surrogate would be
// encoded like any other value.
void Append(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = Decode(text.substr(i));
    if (r.code_point == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    Rune r = Decode(text.substr(i));
    if (r.code_point == kRuneError && r.size == 1) {
      Append(&out, kRuneError);
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string_view Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  // text[end] is the first byte left out; if it continues a sequence, the cut would split it.
  // Limiting 61 C3 A9 to two bytes finds A9 there, moves back to C3 and keeps only 61.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace brantel::utf8
