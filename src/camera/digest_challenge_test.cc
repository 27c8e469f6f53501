/*
 * Checks the reading and the choice of challenges, mostly with tables of header values. The first
 * test parses single values and compares the challenges, written out by Show, together with the
 * fault. The others run lists of values through ChooseDigestChallenge and look at the chosen
 * challenge or the error. Each table row is traced under its input, so a failure names the header
 * that caused it.
 */
#include "camera/digest_challenge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brantel::camera {
namespace {

// Challenges written back as "Scheme k=v k=v | ..." for comparison.
std::string Show(const ParsedChallenges& p) {
  // Values are written without quotes, so a realm of "x, y" shows as realm=x, y.
  std::string out;
  for (const AuthChallenge& c : p.challenges) {
    if (!out.empty()) out += " | ";
    out += c.scheme;
    if (!c.token68.empty()) out += " " + c.token68;
    for (const auto& [k, v] : c.params) out += " " + k + "=" + v;
  }
  return out;
}

TEST(ParseChallenges, ReadsEveryChallengeOfAValue) {
  struct Case {
    std::string value;
    std::string want;
    std::string want_error;
    bool in_digest;
  };
  // Error rows give the byte offset from the start of the value. In Digest realm="unterminated the
  // scheme and space take bytes 0 to 6 and realm= takes 7 to 12, so the opening quote is byte 13.
  const Case cases[] = {
      {R"(Digest realm="cam", nonce="abc")", "Digest realm=cam nonce=abc", "",
       false},
      {R"(Basic realm="a", Digest realm="b", nonce="n", qop="auth,auth-int")",
       "Basic realm=a | Digest realm=b nonce=n qop=auth,auth-int", "", false},
      {R"(Negotiate, Digest realm=r,nonce=n)",
       "Negotiate | Digest realm=r nonce=n", "", false},
      {R"(Negotiate abc==, Basic realm="x")", "Negotiate abc== | Basic realm=x",
       "", false},
      {R"(Digest  Realm = "a\"b\\c" , NONCE=n ,, , opaque="")",
       R"(Digest realm=a"b\c nonce=n opaque=)", "", false},
      {R"(DIGEST realm="x, y", nonce="1")", "DIGEST realm=x, y nonce=1", "",
       false},
      {"", "", "", false},
      {" , ", "", "", false},
      {R"(Digest realm="unterminated)", "",
       "unterminated quoted string at byte 13", true},
      {R"(Basic realm="a", Digest realm)", "Basic realm=a",
       "missing '=' after parameter \"realm\"", true},
      {R"(Basic realm="a", Negotiate abc=)",
       "Basic realm=a | Negotiate abc=", "", false},
      {R"(Digest realm=, nonce=n)", "", "unexpected character ',' at byte 13",
       true},
      {R"(Digest realm="a" nonce="n")", "",
       "unexpected character 'n' at byte 17", true},
      {"Digest realm=\"a\x01\", nonce=n", "",
       "control character in quoted string at byte 15", true},
      {R"(Basic realm="a" x, Digest realm="r", nonce="n")", "",
       "unexpected character 'x' at byte 16", false},
      {R"("Digest")", "", "unexpected character '\"' at byte 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ParsedChallenges got = ParseChallenges(c.value);
    // Compared in fault rows too: a good Basic challenge before a broken Digest stays, but a Basic
    // challenge that is itself broken is dropped, and the Digest behind it is not read.
    EXPECT_EQ(Show(got), c.want);
    EXPECT_EQ(got.fault ? got.fault->message() : "", c.want_error);
    EXPECT_EQ(got.fault_in_digest, c.in_digest);
  }
}

TEST(ChooseDigestChallenge, TakesTheFirstItCanAnswer) {
  struct Case {
    std::vector<std::string> values;
    std::string want_nonce;  // empty: none chosen
    // This and want_qop are compared only when a nonce is expected; in other rows they are
    // fillers.
    DigestAlgorithm want_algorithm;
    DigestQop want_qop;
    std::string want_error;
  };
  const auto kMd5 = DigestAlgorithm::kMd5;
  const auto kNone = DigestQop::kNone;
  // The rows also fix that matching ignores case (sha-256), that auth beats an earlier auth-int,
  // and that a missing algorithm means MD5 and a missing qop kNone.
  const Case cases[] = {
      {{R"(Digest realm="r", nonce="1")"}, "1", kMd5, kNone, ""},
      {{R"(Digest realm="r", nonce="1", algorithm=sha-256, qop="auth-int, auth")"},
       "1",
       DigestAlgorithm::kSha256,
       DigestQop::kAuth,
       ""},
      {{R"(Digest realm="r", nonce="1", algorithm=SHA-512, qop="auth-int")"},
       "1",
       DigestAlgorithm::kSha512,
       DigestQop::kAuthInt,
       ""},
      {{R"(Digest realm="r", nonce="1", algorithm="SHA-512-256")"},
       "1",
       DigestAlgorithm::kSha512_256,
       kNone,
       ""},
      // Unsupported ones are passed over, in one value or across values.
      {{R"(Digest realm="r", nonce="1", algorithm=SHA-256-sess, Digest realm="r", nonce="2", algorithm=MD5)"},
       "2",
       kMd5,
       kNone,
       ""},
      {{R"(Basic realm="r")", R"(Digest realm="r", nonce="3", qop="auth-conf")",
        R"(Digest realm="r", nonce="4", algorithm=SHA-256)"},
       "4",
       DigestAlgorithm::kSha256,
       kNone,
       ""},
      {{R"(Digest realm="r", nonce="1", algorithm=SHA3)"}, "", kMd5, kNone, ""},
      {{R"(Basic realm="r")"}, "", kMd5, kNone, ""},
      {{}, "", kMd5, kNone, ""},
      // A broken Digest challenge met first fails the exchange.
      {{R"(Digest realm="r")"}, "", kMd5, kNone, "no nonce"},
      {{R"(Digest nonce="1")"}, "", kMd5, kNone, "no realm"},
      {{R"(Digest realm="r", nonce="1", nonce="2")"},
       "",
       kMd5,
       kNone,
       "parameter \"nonce\" given twice"},
      {{R"(Digest realm="r", nonce="1)"},
       "",
       kMd5,
       kNone,
       "unterminated quoted string at byte 24"},
      // ... but not one after an answerable challenge, nor a broken
      // challenge of another scheme.
      {{R"(Digest realm="r", nonce="5")", R"(Digest realm=")"},
       "5",
       kMd5,
       kNone,
       ""},
      {{R"(Basic realm="r)", R"(Digest realm="r", nonce="6")"},
       "6",
       kMd5,
       kNone,
       ""},
  };
  for (const Case& c : cases) {
    // The row without values has no front element, so it needs its own label.
    SCOPED_TRACE(c.values.empty() ? "(none)" : c.values.front());
    Result<std::optional<DigestChallenge>> got =
        ChooseDigestChallenge(c.values);
    // Separates a failure from none: rows where nothing is chosen without a fault expect an empty
    // text.
    EXPECT_EQ(got ? "" : got.error().message(), c.want_error);
    if (c.want_nonce.empty()) {
      EXPECT_FALSE(got && got->has_value());
      continue;
    }
    // ASSERT leaves the test here, because the lines below dereference both the Result and the
    // optional inside it.
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->nonce, c.want_nonce);
    EXPECT_EQ((*got)->algorithm, c.want_algorithm);
    EXPECT_EQ((*got)->qop, c.want_qop);
  }
}

TEST(ChooseDigestChallenge, CopiesOpaqueAndUserhash) {
  // The equals sign inside the quoted opaque value must not split it, and TRUE and md5 test
  // matching without regard to case.
  std::vector<std::string> values = {
      R"(Digest realm="api", nonce="n", opaque="o=1", userhash=TRUE, algorithm=md5)"};
  Result<std::optional<DigestChallenge>> got = ChooseDigestChallenge(values);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->realm, "api");
  EXPECT_EQ((*got)->opaque, "o=1");
  EXPECT_TRUE((*got)->userhash);
  // The server's spelling is kept although the algorithm was matched without case, as
  // DigestAuthorization sends it back.
  EXPECT_EQ((*got)->algorithm_token, "md5");
}

}  // namespace
}  // namespace brantel::camera
