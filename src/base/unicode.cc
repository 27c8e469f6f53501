/*
 * Answers ASCII directly and finds other characters by binary search in a table of inclusive
 * ranges.
 */
#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace brantel::unicode {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Must be sorted by `first` without overlaps, or the search picks the wrong range.
constexpr Range kPrintRanges[] = {
#include "base/unicode_print_table.inc"
};

}  // namespace

bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Finds the first range starting after c; only the one before it can hold c.
  auto it = std::upper_bound(
      std::begin(kPrintRanges), std::end(kPrintRanges), c,
      [](char32_t value, const Range& r) { return value < r.first; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return c <= it->last;
}

}  // namespace brantel::unicode
