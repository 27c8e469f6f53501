/*
 * Checks parsing, trimming and quoting against tables of inputs and expected results. Each loop
 * puts its input in a SCOPED_TRACE, so a failure names the row, and the EXPECT macros let later
 * rows run after one fails.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

namespace brantel::strconv {
namespace {

TEST(ParseInt, ValuesAndFailures) {
  struct Case {
    std::string text;
    // Set for inputs that must parse; nullopt marks a row that must fail with `want_error`.
    std::optional<int64_t> want;
    std::string want_error;
  };
  // The 19-digit rows sit on both sides of the signed limits: 2^63 is refused without a sign but
  // accepted as -2^63. The refused ones fit in 64 unsigned bits, so they reach the check after the
  // digit loop.
  const Case cases[] = {
      {"0", 0, ""},
      {"+001234", 1234, ""},
      {"-42", -42, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", std::nullopt,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      // Overflow is found before the bad character; 20 digits that still
      // fit in 64 unsigned bits are not.
      {"99999999999999999999x", std::nullopt,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"18446744073709551615x", std::nullopt,
       R"(strconv.ParseInt: parsing "18446744073709551615x": invalid syntax)"},
      {"12.50", std::nullopt,
       R"(strconv.ParseInt: parsing "12.50": invalid syntax)"},
      {"", std::nullopt, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"+", std::nullopt, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"--1", std::nullopt,
       R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {"1_000", std::nullopt,
       R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"12 3", std::nullopt,
       R"(strconv.ParseInt: parsing "12 3": invalid syntax)"},
      {"\xff"
       "1\"\\\r",
       std::nullopt,
       R"(strconv.ParseInt: parsing "\xff1\"\\\r": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> got = ParseInt(c.text);
    if (got) {
      // If a row that should fail parses after all, the comparison with nullopt reports it here.
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ("", c.want_error);
    } else {
      EXPECT_EQ(std::nullopt, c.want);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST(TrimSpace, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A hex escape takes every hex digit that follows, so "\x85" and "1" must be separate literals
  // to stay two characters.
  const Case cases[] = {
      {"  -0042", "-0042"},
      {"\t\n\v\f\r 12 \r\n", "12"},
      {"\u00a0\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"
       "7"
       "\u3000\u00a0",
       "7"},
      {"\u200b1\u200b", "\u200b1\u200b"},  // zero-width space is no space
      {"\x85"
       "1\xa0",
       "\x85"
       "1\xa0"},  // lone bytes are no UTF-8
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
}

TEST(Quote, EscapesLikeAPercentQ) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The row with the zero byte passes its length, since a plain literal would end at that byte.
  // The row with \xc3\xa9\xff shows a valid two-byte character kept beside an escaped lone byte.
  const Case cases[] = {
      {"W\r", R"("W\r")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\a\b\f\n\t\v", R"("\a\b\f\n\t\v")"},
      {"\xc3\xa9\xff", "\"\xc3\xa9\\xff\""},
      {"\u00a0\u2028", R"("\u00a0\u2028")"},
      {"\U000e0001", R"("\U000e0001")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

}  // namespace
}  // namespace brantel::strconv
