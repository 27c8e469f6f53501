/*
 * Applies the header's one-character AsciiLower to whole texts, byte by byte; texts of different
 * lengths are never equal.
 */
#include "base/ascii.h"

#include <algorithm>

namespace brantel {

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace brantel
