// Fuzzes every Base64 kernel this processor runs against the scalar code:
// for every input, decoding must give the same bytes or the same error
// (text and position), and encoding the input as data the same text. The
// decoders work in a buffer of exactly the input's size, so that the
// address sanitizer sees any access past it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

namespace base64 = brantel::base64;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The decoded bytes, or "error: " and the message.
std::string DecodeWith(base64::Kernel kernel, const uint8_t* data,
                       size_t size) {
  std::vector<char> text(data, data + size);
  brantel::Result<size_t> decoded = base64::DecodeInPlace(text, kernel);
  if (!decoded) return "error: " + decoded.error().message();
  return std::string(text.data(), *decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string want = DecodeWith(base64::Kernel::kScalar, data, size);
  std::string want_text;
  base64::Encode(std::span<const uint8_t>(data, size), &want_text,
                 base64::Kernel::kScalar);
  for (base64::Kernel kernel :
       {base64::Kernel::kSsse3, base64::Kernel::kAvx2}) {
    if (!base64::Supported(kernel)) continue;
    Check(DecodeWith(kernel, data, size) == want);
    // The input as data, from a buffer of its exact size too.
    std::vector<uint8_t> bytes(data, data + size);
    std::string text;
    base64::Encode(bytes, &text, kernel);
    Check(text == want_text);
  }
  return 0;
}
