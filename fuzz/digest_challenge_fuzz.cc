// Fuzzes the reading of WWW-Authenticate values with arbitrary header
// text, checking that it never reads outside the text and that what it
// returns is consistent: a chosen Digest challenge carries a realm and a
// nonce without control characters, and a failure leaves no choice.
//
// Input layout: the bytes split at each line feed into header values.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "camera/digest_challenge.h"

namespace {

using brantel::camera::AuthChallenge;
using brantel::camera::ChooseDigestChallenge;
using brantel::camera::DigestChallenge;
using brantel::camera::ParseChallenges;
using brantel::camera::ParsedChallenges;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Clean(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  size_t start = 0;
  while (start <= text.size()) {
    size_t eol = text.find('\n', start);
    if (eol == std::string_view::npos) eol = text.size();
    values.emplace_back(text.substr(start, eol - start));
    start = eol + 1;
  }

  for (const std::string& v : values) {
    ParsedChallenges parsed = ParseChallenges(v);
    Check(!parsed.fault_in_digest || parsed.fault.has_value());
    for (const AuthChallenge& c : parsed.challenges) {
      Check(!c.scheme.empty());
      Check(c.token68.empty() || c.params.empty());
      for (const auto& [name, value] : c.params) {
        Check(!name.empty());
        Check(Clean(value));
      }
    }
  }

  brantel::Result<std::optional<DigestChallenge>> choice =
      ChooseDigestChallenge(values);
  if (choice && *choice) {
    const DigestChallenge& d = **choice;
    Check(Clean(d.realm));
    Check(Clean(d.nonce));
    if (d.opaque) Check(Clean(*d.opaque));
  }
  return 0;
}
