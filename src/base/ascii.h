// ASCII case folding: only the letters A to Z change, so that names,
// keywords and header fields compare alike whatever the locale, and bytes
// of UTF-8 text pass unchanged.
#ifndef BRANTEL_BASE_ASCII_H_
#define BRANTEL_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace brantel {

// `c` with A to Z made a to z; any other byte as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A to Z made a to z.
std::string AsciiLower(std::string_view text);

// Whether `a` and `b` are equal once A to Z are made a to z.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace brantel

#endif  // BRANTEL_BASE_ASCII_H_
