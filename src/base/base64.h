// Base64 with the standard alphabet and "=" padding.
#ifndef BRANTEL_BASE_BASE64_H_
#define BRANTEL_BASE_BASE64_H_

#include <cstdint>
#include <span>
#include <string>

namespace brantel::base64 {

// Appends the encoding of `data` to `out`.
void Encode(std::span<const uint8_t> data, std::string* out);

}  // namespace brantel::base64

#endif  // BRANTEL_BASE_BASE64_H_
