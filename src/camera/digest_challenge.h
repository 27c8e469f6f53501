// Reading HTTP authentication challenges (RFC 7235) and picking the Digest
// challenge (RFC 7616) that a snapshot request can answer.
//
// A server may send several "WWW-Authenticate" header lines, and one line
// may hold several challenges separated by commas:
//
//   WWW-Authenticate: Basic realm="cam", Digest realm="cam", nonce="abc",
//                     qop="auth,auth-int", algorithm=SHA-256
#ifndef BRANTEL_CAMERA_DIGEST_CHALLENGE_H_
#define BRANTEL_CAMERA_DIGEST_CHALLENGE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brantel::camera {

// One challenge: its scheme and either its parameters (names in lower
// case, values with quotes and escapes removed) or a token68.
struct AuthChallenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  std::string token68;

  // The value of parameter `name` (lower case), if present.
  const std::string* Param(std::string_view name) const;
};

// The challenges of one header value, in order. `fault` is set when the
// value breaks the grammar; `challenges` then holds those read before the
// fault, and `fault_in_digest` tells whether the fault lies in a Digest
// challenge (whose parameters could not be read).
struct ParsedChallenges {
  std::vector<AuthChallenge> challenges;
  std::optional<Error> fault;
  bool fault_in_digest = false;
};
ParsedChallenges ParseChallenges(std::string_view header_value);

// The hash of a Digest challenge, from its "algorithm" parameter.
enum class DigestAlgorithm { kMd5, kSha256, kSha512, kSha512_256 };

// The quality of protection an answer uses.
enum class DigestQop { kNone, kAuth, kAuthInt };

// A Digest challenge this client can answer.
struct DigestChallenge {
  std::string realm;
  std::string nonce;
  std::optional<std::string> opaque;
  std::optional<std::string> algorithm_token;  // as the server wrote it
  DigestAlgorithm algorithm = DigestAlgorithm::kMd5;
  DigestQop qop = DigestQop::kNone;
  bool userhash = false;
  bool utf8 = false;  // charset=UTF-8 was offered
};

// Looks through all "WWW-Authenticate" values for the first Digest
// challenge that can be answered; none when there is none. Fails when a
// Digest challenge met before any answerable one cannot be parsed.
Result<std::optional<DigestChallenge>> ChooseDigestChallenge(
    std::span<const std::string> header_values);

// Reads one parsed Digest challenge. Returns none when it asks for
// something this client does not do (another algorithm, a qop without
// "auth" or "auth-int"); fails when it cannot be used at all (no nonce or
// realm, a parameter given twice).
Result<std::optional<DigestChallenge>> ReadDigestChallenge(
    const AuthChallenge& c);

}  // namespace brantel::camera

#endif  // BRANTEL_CAMERA_DIGEST_CHALLENGE_H_
