// Pieces of the JSON codec shared between its source files.
#ifndef BRANTEL_BASE_JSON_INTERNAL_H_
#define BRANTEL_BASE_JSON_INTERNAL_H_

#include <cstddef>

#include "base/error.h"

namespace brantel::json::internal {

enum class ScanMode {
  kFirstValue,  // the first value; what follows is not looked at
  kWholeText,   // exactly one value, white space around it allowed
};

// Checks the syntax of the JSON value at the start of `data` and returns
// the offset just past it. With `rewrite_surrogates`, unpaired surrogate
// escapes in strings are rewritten in place to \ufffd. `depth`, when
// given, receives the deepest nesting of objects and arrays in the value.
Result<size_t> ScanValue(char* data, size_t size, ScanMode mode,
                         bool rewrite_surrogates, size_t* depth = nullptr);

// The length of the (already checked) value that starts at `p`.
size_t SkipValue(const char* p, const char* end);

}  // namespace brantel::json::internal

#endif  // BRANTEL_BASE_JSON_INTERNAL_H_
