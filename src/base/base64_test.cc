#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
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

// The kernels this processor runs; each test below runs for every one.
std::vector<Kernel> Kernels() {
  std::vector<Kernel> out;
  for (Kernel k : {Kernel::kScalar, Kernel::kSsse3, Kernel::kAvx2}) {
    if (Supported(k)) out.push_back(k);
  }
  return out;
}

std::string Name(Kernel k) {
  switch (k) {
    case Kernel::kScalar:
      return "scalar";
    case Kernel::kSsse3:
      return "ssse3";
    case Kernel::kAvx2:
      return "avx2";
  }
  return "?";
}

std::string EncodeWith(Kernel k, std::string_view data) {
  std::string out;
  Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                  data.size()),
         &out, k);
  return out;
}

// Decodes with kernel `k` in a buffer of exactly the text's size (so that
// the address sanitizer sees any access past it): the bytes, or the error.
Result<std::string> DecodeWith(Kernel k, std::string_view text) {
  std::vector<char> buffer(text.begin(), text.end());
  Result<size_t> size = DecodeInPlace(buffer, k);
  if (!size) return Fail(size.error());
  return std::string(buffer.data(), *size);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Base64Kernels, TheBestIsSupported) {
  EXPECT_TRUE(Supported(Kernel::kScalar));
  EXPECT_TRUE(Supported(Best()));
}

TEST(Base64Kernels, EncodeAgreesWithScalarAtEveryLength) {
  // Lengths around every block size (12, 16, 24, 28 bytes read) and their
  // multiples, appended to text already in the string.
  const std::string data = RandomBytes(300, 1);
  for (Kernel k : Kernels()) {
    SCOPED_TRACE(Name(k));
    for (size_t len = 0; len <= data.size(); ++len) {
      SCOPED_TRACE(len);
      std::string want = "head";
      std::string got = "head";
      std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(data.data()),
                                  len);
      Encode(in, &want, Kernel::kScalar);
      Encode(in, &got, k);
      ASSERT_EQ(got, want);
    }
  }
}

TEST(Base64Kernels, EncodeEverySixBitValueInEveryPlace) {
  // 64 groups of three bytes whose four digits run through the alphabet in
  // every place of a vector block.
  std::string data;
  for (int g = 0; g < 64; ++g) {
    uint32_t a = g, b = (g + 17) % 64, c = (g + 35) % 64, d = (g + 50) % 64;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    data.push_back(static_cast<char>(v >> 16));
    data.push_back(static_cast<char>(v >> 8));
    data.push_back(static_cast<char>(v));
  }
  const std::string want = EncodeWith(Kernel::kScalar, data);
  for (Kernel k : Kernels()) {
    SCOPED_TRACE(Name(k));
    for (size_t shift = 0; shift < 32 * 3; shift += 3) {
      EXPECT_EQ(EncodeWith(k, data.substr(shift)), want.substr(shift / 3 * 4));
    }
  }
}

TEST(Base64Kernels, DecodeRoundTripsAtEveryLength) {
  const std::string data = RandomBytes(400, 2);
  for (Kernel k : Kernels()) {
    SCOPED_TRACE(Name(k));
    for (size_t len = 0; len <= data.size(); ++len) {
      SCOPED_TRACE(len);
      Result<std::string> out =
          DecodeWith(k, EncodeWith(Kernel::kScalar, data.substr(0, len)));
      ASSERT_TRUE(out) << out.error().message();
      ASSERT_EQ(*out, data.substr(0, len));
    }
  }
}

TEST(Base64Kernels, EveryByteValueAtEveryPlaceOfABlock) {
  // A clean text of three 32-character blocks, with one byte replaced: each
  // kernel must give the scalar result (the same bytes or the same error)
  // for every byte value, in every place of the first two blocks.
  const std::string clean = EncodeWith(Kernel::kScalar, RandomBytes(72, 3));
  ASSERT_EQ(clean.size(), 96u);
  const std::vector<Kernel> kernels = Kernels();
  for (size_t at = 0; at < 64; ++at) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = clean;
      text[at] = static_cast<char>(byte);
      Result<std::string> want = DecodeWith(Kernel::kScalar, text);
      for (Kernel k : kernels) {
        Result<std::string> got = DecodeWith(k, text);
        ASSERT_EQ(got.has_value(), want.has_value())
            << Name(k) << " byte " << byte << " at " << at;
        if (want) {
          ASSERT_EQ(*got, *want) << Name(k) << " byte " << byte << " at " << at;
        } else {
          ASSERT_EQ(got.error().message(), want.error().message())
              << Name(k) << " byte " << byte << " at " << at;
        }
      }
    }
  }
}

TEST(Base64Kernels, BadBytesAcrossBlockBoundaries) {
  // Where a bad byte, a line break or early padding stands relative to the
  // 16- and 32-character blocks: at their first and last places, just
  // before and after them, and with a long clean run before it.
  struct Case {
    char bad;
    bool fails;  // false: the byte is a line break, which is skipped
  };
  const Case inserts[] = {{' ', true},    {'\0', true}, {'-', true},
                          {'\xff', true}, {'=', true},  {'\n', false},
                          {'\r', false}};
  const size_t lengths[] = {64, 96, 200};
  const size_t places[] = {0,  1,  3,  4,   11,  12,  15,  16, 17,
                           23, 24, 31, 32,  33,  47,  48,  63, 64,
                           65, 95, 96, 127, 128, 160, 191, 199};
  for (Kernel k : Kernels()) {
    SCOPED_TRACE(Name(k));
    for (size_t length : lengths) {
      const std::string data = RandomBytes(length / 4 * 3, 4);
      const std::string clean = EncodeWith(Kernel::kScalar, data);
      for (size_t at : places) {
        if (at >= clean.size()) continue;
        for (const Case& c : inserts) {
          SCOPED_TRACE("length " + std::to_string(length) + " byte " +
                       std::to_string(static_cast<uint8_t>(c.bad)) + " at " +
                       std::to_string(at));
          std::string text = clean;
          text.insert(at, 1, c.bad);
          Result<std::string> got = DecodeWith(k, text);
          if (!c.fails) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, data);
            continue;
          }
          ASSERT_FALSE(got);
          // "=" within the text fails where the next digit follows it; at
          // the third or fourth place of a group it is taken as padding.
          Result<std::string> want = DecodeWith(Kernel::kScalar, text);
          ASSERT_FALSE(want);
          EXPECT_EQ(got.error().message(), want.error().message());
          if (c.bad != '=') {
            EXPECT_EQ(
                got.error().message(),
                "illegal base64 data at input byte " + std::to_string(at));
          }
        }
      }
    }
  }
}

TEST(Base64Kernels, LineBreaksEveryFewCharacters) {
  // MIME-style lines of 76 characters and other widths, CRLF and LF.
  const std::string data = RandomBytes(1000, 5);
  const std::string clean = EncodeWith(Kernel::kScalar, data);
  for (Kernel k : Kernels()) {
    SCOPED_TRACE(Name(k));
    for (size_t width : {1, 3, 4, 15, 16, 17, 31, 32, 33, 64, 76}) {
      for (std::string_view br : {"\r\n", "\n"}) {
        std::string text;
        for (size_t i = 0; i < clean.size(); i += width) {
          text += clean.substr(i, width);
          text += br;
        }
        SCOPED_TRACE(width);
        Result<std::string> got = DecodeWith(k, text);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, data);
      }
    }
  }
}

}  // namespace
}  // namespace brantel::base64
