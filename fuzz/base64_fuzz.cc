// Fuzzes the in-place Base64 decoder with arbitrary text: it must never
// read or write outside the text, and what it accepts must encode back to
// the text without its line breaks (up to unused trailing bits).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  brantel::Result<size_t> decoded = brantel::base64::DecodeInPlace(text);
  if (!decoded) {
    Check(decoded.error().message().rfind("illegal base64 data at input byte ",
                                          0) == 0);
    return 0;
  }
  std::string digits;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != '\r' && data[i] != '\n') digits.push_back(data[i]);
  }
  Check(digits.size() % 4 == 0);
  size_t last = digits.find('=');
  size_t pad = last == std::string::npos ? 0 : digits.size() - last;
  Check(pad <= 2);
  Check(*decoded == digits.size() / 4 * 3 - pad);
  std::string again;
  brantel::base64::Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                               *decoded),
      &again);
  Check(again.size() == digits.size());
  // Equal except in the last digit before the padding, whose unused bits
  // the decoder ignores.
  if (last == std::string::npos) {
    Check(again == digits);
  } else {
    Check(again.compare(0, last - 1, digits, 0, last - 1) == 0);
    Check(again.compare(last, std::string::npos, digits, last) == 0);
  }
  // Decoding the clean encoding gives the same bytes again.
  brantel::Result<std::string> twice = brantel::base64::Decode(again);
  Check(twice && *twice == std::string(text.data(), *decoded));
  return 0;
}
