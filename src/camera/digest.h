// HTTP Digest authentication (RFC 7616), the client's side: the
// "Authorization" header that answers a challenge.
//
// The hashes are MD5, SHA-256, SHA-512 and SHA-512/256; the client nonce
// comes from the system's random generator. The password takes part only
// in the hash and never appears in a header or a failure text.
#ifndef BRANTEL_CAMERA_DIGEST_H_
#define BRANTEL_CAMERA_DIGEST_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "camera/digest_challenge.h"

namespace brantel::camera {

// The lower-case hexadecimal digest of `data`.
Result<std::string> DigestHex(DigestAlgorithm algorithm, std::string_view data);

// 16 lower-case hexadecimal digits made from 8 random bytes.
Result<std::string> NewClientNonce();

// What the answer to one challenge is computed from.
struct DigestRequest {
  std::string_view username;
  std::string_view password;
  std::string_view method;  // "GET"
  std::string_view uri;     // the request target: path and query
  std::string_view cnonce;  // from NewClientNonce
};

// The value of the "Authorization" header answering `challenge` with the
// nonce count 1: quality of protection as the challenge chose, realm,
// nonce and opaque copied, the user name hashed when asked (otherwise
// quoted, or as "username*" in the extended notation when it holds
// characters a quoted string cannot carry). With "auth-int" the body is
// the empty body of a GET.
Result<std::string> DigestAuthorization(const DigestChallenge& challenge,
                                        const DigestRequest& request);

}  // namespace brantel::camera

#endif  // BRANTEL_CAMERA_DIGEST_H_
