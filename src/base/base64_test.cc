#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brantel::base64 {
namespace {

TEST(Base64Decode, ValidTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYmFyYmF6cXV4", "foobarbazqux"},  // the eight-digit path
      {"Zm9v\r\nYmFy\r\n", "foobar"},
      {"\nZ\rm\r\n9vYg=\n=\r\n", "foob"},  // line breaks anywhere
      {"\r\n", ""},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zh==", "f"},  // trailing bits that are not zero are ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> out = Decode(c.text);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(Base64Decode, FailuresNameTheFirstBadByte) {
  struct Case {
    std::string text;
    size_t at;
  };
  const Case cases[] = {
      {"Zm9", 3},      // incomplete group
      {"Zm9vY", 5},    //
      {"Zm9vYmF", 7},  // incomplete after a fast block
      {"Zm9vYmFy\r\nYQ", 12},
      {"Zm 9v", 2},       // blank
      {"Zm9v\tYmFy", 4},  // tab
      {"Zm9-", 3},        // URL alphabet
      {"Zm9_", 3},
      {std::string("Zm9vYmF\0", 8), 7},  // NUL inside a fast block
      {"=Zm9", 0},                       // padding in the first place
      {"Z===", 1},
      {"Zm=v", 2},      // a digit after padding
      {"Zm8=Zm8=", 4},  // data after the padding
      {"Zm8==", 4},
      {"Zm8", 3},  // missing padding
      {"Zg=", 3},
      {"\xc3\xa9Zm9", 0},  // non-ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> out = Decode(c.text);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

TEST(Base64Decode, InPlaceRoundTripOfEveryByteValueAndLength) {
  std::string data;
  for (int i = 0; i < 600; ++i)
    data.push_back(static_cast<char>(i * 7 + i / 3));
  for (size_t len = 0; len <= data.size(); len += 1 + len / 8) {
    SCOPED_TRACE(len);
    std::string text;
    Encode(std::span<const uint8_t>(
               reinterpret_cast<const uint8_t*>(data.data()), len),
           &text);
    // A copy of exactly the text's size, so that any read or write past it
    // shows under the address sanitizer.
    std::vector<char> buffer(text.begin(), text.end());
    Result<size_t> size = DecodeInPlace(buffer);
    ASSERT_TRUE(size) << size.error().message();
    ASSERT_EQ(*size, len);
    EXPECT_EQ(std::string(buffer.data(), *size), data.substr(0, len));
  }
}

}  // namespace
}  // namespace brantel::base64
