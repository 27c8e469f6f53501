// Text conversions with the exact messages the browser sees: reading a
// decimal integer, trimming white space, quoting a text for a message.
//
#ifndef BRANTEL_BASE_STRCONV_H_
#define BRANTEL_BASE_STRCONV_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brantel::strconv {

// Reads `text` as a signed decimal 64-bit integer: an optional "+" or "-"
// and one or more digits, nothing else. On failure the error reads
//   strconv.ParseInt: parsing "12.50": invalid syntax
//   strconv.ParseInt: parsing "99999999999999999999": value out of range
// with `text` quoted by Quote. A value too large for 64 bits is a range
// failure as soon as the digits read so far overflow, even when a bad
// character follows.
Result<int64_t> ParseInt(std::string_view text);

// True for the white-space characters: tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t c);

// `text` without leading and trailing white space. A byte that is not
// valid UTF-8 is no white space.
std::string_view TrimSpace(std::string_view text);

// `text` in double quotes, as a %q message placeholder prints it: the
// double quote and the backslash escaped with a backslash; printable
// characters as they are; \a \b \f \n \r \t \v; other control characters
// and bytes that are not UTF-8 as \xNN; other non-printing characters as
// \uNNNN or \UNNNNNNNN (lower-case hex digits).
std::string Quote(std::string_view text);

}  // namespace brantel::strconv

#endif  // BRANTEL_BASE_STRCONV_H_
