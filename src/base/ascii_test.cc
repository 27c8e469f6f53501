#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace brantel {
namespace {

TEST(Ascii, LowerAndEqualFold) {
  struct Case {
    std::string a, b;
    std::string lower_a;
    bool equal;
  };
  const Case cases[] = {
      {"", "", "", true},
      {"Digest", "dIGEST", "digest", true},
      {"SHA-512-256", "sha-512-256", "sha-512-256", true},
      {"@[`{", "@[`{", "@[`{", true},  // the bytes around A-Z, a-z
      {"@[", "`{", "@[", false},       // ... which do not fold
      {"\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9", "\xc3\x89t\xc3\xa9", true},
      {"\xc3\x89", "\xc3\xa9", "\xc3\x89", false},  // only ASCII folds
      {"auth", "auth-int", "auth", false},          // a prefix is not equal
      {"MD5", "MD6", "md5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(AsciiLower(c.a), c.lower_a);
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal);
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace brantel
