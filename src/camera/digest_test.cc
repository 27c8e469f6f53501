/*
 * Checks the hashes, the client nonce and the finished header values. Challenge parses header text
 * through ChooseDigestChallenge, so the header tests cover the parser and DigestAuthorization
 * together. The RFC examples compare whole headers with fixed digests, while the variant test
 * builds its expected hashes with DigestHex, which has a test of its own against known vectors.
 * Fixed client nonces in the requests make the responses repeatable.
 */
#include "camera/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brantel::camera {
namespace {

// EXPECT is used because ASSERT needs a function returning void. After a failed expectation a
// default DigestChallenge is returned, so the calling test goes on instead of reading an empty
// value.
DigestChallenge Challenge(const std::string& header) {
  std::vector<std::string> values = {header};
  Result<std::optional<DigestChallenge>> choice = ChooseDigestChallenge(values);
  EXPECT_TRUE(choice) << choice.error().message();
  EXPECT_TRUE(choice && choice->has_value()) << header;
  return choice ? choice->value_or(DigestChallenge{}) : DigestChallenge{};
}

// The worked examples of RFC 7616, section 3.9.1: the same challenge with
// algorithm SHA-256 and MD5, answered with the RFC's client nonce.
TEST(DigestAuthorization, AnswersTheRfcExamples) {
  // Ends in algorithm= so that each row can append its token. The qop list offers both kinds, and
  // auth is the one chosen.
  const std::string base =
      R"(Digest realm="http-auth@example.org", qop="auth, auth-int", )"
      R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", )"
      R"(opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", algorithm=)";
  const DigestRequest request{"Mufasa", "Circle of Life", "GET",
                              "/dir/index.html",
                              "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"};
  struct Case {
    std::string algorithm;
    std::string response;
  };
  const Case cases[] = {
      {"SHA-256",
       "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
      {"MD5", "8ca523f5e9506fed4657c9700eebdbec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    auto got = DigestAuthorization(Challenge(base + c.algorithm), request);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The whole value is compared, which also fixes the order of the parameters and which of them
    // are quoted: algorithm, nc and qop are not.
    EXPECT_EQ(
        *got,
        "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", "
        "uri=\"/dir/index.html\", algorithm=" +
            c.algorithm +
            ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
            "nc=00000001, "
            "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", "
            "qop=auth, response=\"" +
            c.response +
            "\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  }
}

// RFC 7616, section 3.9.2: SHA-512-256 with a hashed user name, with the
// values of the RFC's erratum 4897 (the printed ones do not follow from
// the example's inputs).
TEST(DigestAuthorization, AnswersTheRfcUserhashExample) {
  // The name has bytes above 0x7e and would need the username* form, but userhash is checked
  // first, so a quoted hash is sent.
  auto got = DigestAuthorization(
      Challenge(R"(Digest realm="api@example.org", qop="auth", )"
                R"(algorithm=SHA-512-256, )"
                R"(nonce="5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK", )"
                R"(opaque="HRPCssKJSGjCrkzDg8OhwpzCiGPChXYjwrI2QmXDnsOS", )"
                R"(charset=UTF-8, userhash=true)"),
      DigestRequest{"J\xc3\xa4s\xc3\xb8n Doe", "Secret, or not?", "GET",
                    "/doe.json",
                    "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v"});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(
      *got,
      "Digest username=\"793263caabb707a56211940d90411ea4a575adeccb7e360a"
      "eb624ed06ece9b0b\", realm=\"api@example.org\", uri=\"/doe.json\", "
      "algorithm=SHA-512-256, "
      "nonce=\"5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK\", "
      "nc=00000001, cnonce=\"NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v\", "
      "qop=auth, response=\"3798d4131c277846293534c3edc11bd8a5e4cdcbff78b05d"
      "b9d95eeb1cec68a5\", "
      "opaque=\"HRPCssKJSGjCrkzDg8OhwpzCiGPChXYjwrI2QmXDnsOS\", "
      "userhash=true");
}

// SHA-256 and SHA-512/256 both give 64 digits, so only the content, not the length, can show that
// the two were mixed up.
TEST(DigestHex, KnownDigests) {
  struct Case {
    DigestAlgorithm algorithm;
    std::string want;
  };
  // The digests of "abc" (FIPS 180-4 and RFC 1321 test vectors).
  const Case cases[] = {
      {DigestAlgorithm::kMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::kSha256,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::kSha512_256,
       "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
      {DigestAlgorithm::kSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    auto got = DigestHex(c.algorithm, "abc");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DigestAuthorization, QopVariantsAndUserNames) {
  const DigestRequest request{"u", "p", "GET", "/a?b=1", "0123456789abcdef"};
  // Without qop: no nc, cnonce or qop; response = H(HA1:nonce:HA2).
  auto none =
      DigestAuthorization(Challenge(R"(Digest realm="r", nonce="n")"), request);
  ASSERT_TRUE(none.has_value());
  // The challenge names no algorithm, so the expected hashes use MD5 and the header has no
  // algorithm parameter.
  std::string ha1 = *DigestHex(DigestAlgorithm::kMd5, "u:r:p");
  std::string ha2 = *DigestHex(DigestAlgorithm::kMd5, "GET:/a?b=1");
  EXPECT_EQ(*none,
            "Digest username=\"u\", realm=\"r\", uri=\"/a?b=1\", "
            "nonce=\"n\", response=\"" +
                *DigestHex(DigestAlgorithm::kMd5, ha1 + ":n:" + ha2) + "\"");

  // auth-int over the empty body: HA2 = H(GET:uri:H("")).
  auto with_int = DigestAuthorization(
      Challenge(
          R"(Digest realm="r", nonce="n", qop="auth-int", algorithm=SHA-512)"),
      request);
  ASSERT_TRUE(with_int.has_value());
  auto h = [](std::string_view s) {
    return *DigestHex(DigestAlgorithm::kSha512, s);
  };
  // From the inside out: the body's digest goes into HA2, then HA1, nonce, count, client nonce,
  // qop and HA2 are joined by colons and hashed again.
  std::string want = h(h("u:r:p") + ":n:00000001:0123456789abcdef:auth-int:" +
                       h("GET:/a?b=1:" + h("")));
  EXPECT_NE(with_int->find("qop=auth-int, response=\"" + want + "\""),
            std::string::npos)
      << *with_int;

  // userhash: the name is sent as H(user:realm).
  auto hashed = DigestAuthorization(
      Challenge(
          R"(Digest realm="r", nonce="n", userhash=true, algorithm=SHA-256)"),
      request);
  ASSERT_TRUE(hashed.has_value());
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // header begins with this text.
  EXPECT_EQ(
      hashed->rfind("Digest username=\"" +
                        *DigestHex(DigestAlgorithm::kSha256, "u:r") + "\"",
                    0),
      0u)
      << *hashed;
  EXPECT_TRUE(hashed->ends_with(", userhash=true"));

  // A name a quoted string cannot carry goes in the extended notation, so
  // no line break or NUL reaches the request; quotes are escaped.
  const std::string odd("a\r\nX: \"y\"\0\xc3\xa4", 12);
  // The explicit length of 12 keeps the bytes after the embedded NUL, which a plain literal would
  // lose. CR and LF become %0D%0A, and the two bytes of the last letter %C3%A4.
  auto ext = DigestAuthorization(Challenge(R"(Digest realm="r", nonce="n")"),
                                 DigestRequest{odd, "p", "GET", "/", "c"});
  ASSERT_TRUE(ext.has_value());
  EXPECT_EQ(
      ext->rfind("Digest username*=UTF-8''a%0D%0AX%3A%20%22y%22%00%C3%A4, ", 0),
      0u)
      << *ext;
  // Quotes and backslashes are printable, so this name stays in the quoted form, each of them with
  // a backslash before it.
  auto quoted =
      DigestAuthorization(Challenge(R"(Digest realm="r", nonce="n")"),
                          DigestRequest{"a\"b\\", "p", "GET", "/", "c"});
  ASSERT_TRUE(quoted.has_value());
  EXPECT_EQ(quoted->rfind(R"(Digest username="a\"b\\", )", 0), 0u) << *quoted;
  // The password never appears.
  for (const auto* s : {&*none, &*with_int, &*hashed, &*ext}) {
    // The password is the letter p, which also occurs in words such as response, so the search
    // includes the quotes.
    EXPECT_EQ(s->find("\"p\""), std::string::npos);
  }
}

TEST(NewClientNonce, SixteenLowerCaseHexDigits) {
  auto a = NewClientNonce();
  auto b = NewClientNonce();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 64 random bits match with a chance of 1 in 2^64, so equal nonces point to a
  // generator that repeats.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace brantel::camera
