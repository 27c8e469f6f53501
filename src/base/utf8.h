// UTF-8 helpers shared by the JSON codec and the log.
#ifndef BRANTEL_BASE_UTF8_H_
#define BRANTEL_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brantel::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t code_point;  // kRuneError for an invalid sequence
  size_t size;          // bytes taken; 1 for an invalid sequence
};

// Decodes the code point at the start of `text`, which must not be empty.
// An invalid or cut-off sequence, an overlong form or a surrogate yields
// kRuneError with size 1, so each bad byte stands for itself.
Rune Decode(std::string_view text);

// Appends the UTF-8 form of `code_point`.
void Append(std::string* out, char32_t code_point);

// True when every byte of `text` belongs to a valid sequence.
bool IsValid(std::string_view text);

// `text` with every invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view text);

// The longest start of `text` of at most `limit` bytes that does not end
// inside a UTF-8 sequence.
std::string_view Prefix(std::string_view text, size_t limit);

}  // namespace brantel::utf8

#endif  // BRANTEL_BASE_UTF8_H_
