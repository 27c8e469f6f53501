// Base64 with the standard alphabet and "=" padding.
#ifndef BRANTEL_BASE_BASE64_H_
#define BRANTEL_BASE_BASE64_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brantel::base64 {

// Appends the encoding of `data` to `out`.
void Encode(std::span<const uint8_t> data, std::string* out);
std::string Encode(std::span<const uint8_t> data);

// Decodes padded standard Base64. On failure returns
// "illegal base64 data at input byte N".
Result<std::vector<uint8_t>> Decode(std::string_view text);

}  // namespace brantel::base64

#endif  // BRANTEL_BASE_BASE64_H_
