/*
 * Computes the Authorization header value that answers a Digest challenge. DigestAuthorization
 * joins credentials, request and challenge into colon-separated strings, hashes them through
 * DigestHex and writes the response next to the values the server needs to repeat the calculation.
 * DigestHex gets its OpenSSL hash from Md and its text from ToHex, which NewClientNonce uses too.
 * Nothing is kept between calls; the caller obtains a client nonce first and passes it in the
 * request.
 */
#include "camera/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>

namespace brantel::camera {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Each byte gives two digits, high half first: 0xaf becomes "af". The unsigned type keeps both
// table indexes within 0 to 15.
std::string ToHex(const unsigned char* data, size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

const EVP_MD* Md(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::kMd5:
      return EVP_md5();
    case DigestAlgorithm::kSha256:
      return EVP_sha256();
    case DigestAlgorithm::kSha512:
      return EVP_sha512();
    case DigestAlgorithm::kSha512_256:
      return EVP_sha512_256();
  }
  return nullptr;
}

// `text` as a quoted string: the quote and the backslash escaped.
void AppendQuoted(std::string* out, std::string_view text) {
  out->push_back('"');
  for (char c : text) {
    // The backslash has to be escaped as well, or one at the end of the text would escape the
    // closing quote.
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// True when a quoted string can carry `text` as it is: printable ASCII.
bool Quotable(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return false;
  }
  return true;
}

// RFC 8187's extended value: UTF-8'' and the bytes outside attr-char
// percent-encoded.
std::string ExtendedValue(std::string_view text) {
  std::string out = "UTF-8''";
  for (char c : text) {
    // Where char is signed, 0xc3 would be negative and its shift would index outside the digit
    // table; as unsigned it gives 12 and 3, so %C3.
    unsigned char u = static_cast<unsigned char>(c);
    bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                 (u >= '0' && u <= '9');
    switch (u) {
      case '!':
      case '#':
      case '$':
      case '&':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~':
        plain = true;
        break;
      default:
        break;
    }
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[u >> 4]);
      out.push_back("0123456789ABCDEF"[u & 15]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> DigestHex(DigestAlgorithm algorithm,
                              std::string_view data) {
  // EVP_MAX_MD_SIZE bytes hold the longest digest; size receives the real length, 16 for MD5 or 64
  // for SHA-512, and only that many bytes are converted.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), md, &size, Md(algorithm), nullptr) !=
      1) {
    return Fail("digest hash unavailable");
  }
  return ToHex(md, size);
}

Result<std::string> NewClientNonce() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail("random generator unavailable");
  }
  return ToHex(bytes, sizeof bytes);
}

Result<std::string> DigestAuthorization(const DigestChallenge& challenge,
                                        const DigestRequest& request) {
  auto hash = [&](std::string_view text) {
    return DigestHex(challenge.algorithm, text);
  };
  std::string a1;
  a1.append(request.username).append(":").append(challenge.realm);
  a1.append(":").append(request.password);
  auto ha1 = hash(a1);
  // The buffer held the password: clear it before it is freed.
  std::fill(a1.begin(), a1.end(), '\0');
  if (!ha1) return Fail(ha1.error());

  std::string a2;
  a2.append(request.method).append(":").append(request.uri);
  // The body's digest becomes a third part of A2, so method:uri turns into method:uri:digest.
  if (challenge.qop == DigestQop::kAuthInt) {
    auto body = hash("");
    if (!body) return Fail(body.error());
    a2.append(":").append(*body);
  }
  auto ha2 = hash(a2);
  if (!ha2) return Fail(ha2.error());

  // One constant feeds both the hashed string and the nc parameter, which must agree for the
  // server to reach the same response.
  constexpr std::string_view kNonceCount = "00000001";
  // Stays empty for kNone, which leaves nc, cnonce and qop out of both the hash and the header.
  std::string_view qop;
  if (challenge.qop == DigestQop::kAuth) qop = "auth";
  if (challenge.qop == DigestQop::kAuthInt) qop = "auth-int";

  std::string r;
  r.append(*ha1).append(":").append(challenge.nonce).append(":");
  if (!qop.empty()) {
    r.append(kNonceCount).append(":").append(request.cnonce).append(":");
    r.append(qop).append(":");
  }
  r.append(*ha2);
  auto response = hash(r);
  if (!response) return Fail(response.error());

  std::string out = "Digest ";
  // The hashed name replaces the plain one only in the header; ha1 above was made from the plain
  // name.
  if (challenge.userhash) {
    std::string u;
    u.append(request.username).append(":").append(challenge.realm);
    auto uh = hash(u);
    if (!uh) return Fail(uh.error());
    out += "username=";
    AppendQuoted(&out, *uh);
  } else if (Quotable(request.username)) {
    out += "username=";
    AppendQuoted(&out, request.username);
  } else {
    out += "username*=" + ExtendedValue(request.username);
  }
  out += ", realm=";
  AppendQuoted(&out, challenge.realm);
  out += ", uri=";
  AppendQuoted(&out, request.uri);
  // Echoed in the server's spelling, and left out when the challenge named no algorithm and MD5
  // was assumed.
  if (challenge.algorithm_token) {
    out += ", algorithm=" + *challenge.algorithm_token;
  }
  out += ", nonce=";
  AppendQuoted(&out, challenge.nonce);
  if (!qop.empty()) {
    out += ", nc=";
    out += kNonceCount;
    out += ", cnonce=";
    AppendQuoted(&out, request.cnonce);
    out += ", qop=";
    out += qop;
  }
  out += ", response=";
  AppendQuoted(&out, *response);
  if (challenge.opaque) {
    out += ", opaque=";
    AppendQuoted(&out, *challenge.opaque);
  }
  if (challenge.userhash) out += ", userhash=true";
  return out;
}

}  // namespace brantel::camera
