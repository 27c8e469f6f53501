// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4).
//
// Pure functions with plain values for their failures (no Error/Result), so
// the fuzzing build can compile them on their own.
#ifndef BRANTEL_BASE_BASE64_H_
#define BRANTEL_BASE_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brantel::base64 {

// Appends the encoding of `data` to `out`.
void Encode(std::span<const uint8_t> data, std::string* out);

// The outcome of a decode: the number of bytes decoded, or a failure.
struct Decoded {
  size_t size = 0;
  std::string error;  // empty on success
};

// Decodes the Base64 text in `text` and writes the bytes over its start, so
// that a large document needs no second buffer: on success the first
// `size` bytes of `text` are the data (the rest is left in an unspecified
// state). Carriage returns and line feeds are skipped wherever they stand.
// Every other character must be of the standard alphabet, and the text must
// end with a complete group of four, "=" completing the last one; nothing
// but line breaks may follow the padding. A failure reads "illegal base64
// data at input byte N", N counting from 0 in `text`.
Decoded DecodeInPlace(std::span<char> text);

// Decodes `text` into `out` (replacing its contents) by the same rules.
// Returns an empty text on success, else the failure.
std::string Decode(std::string_view text, std::string* out);

}  // namespace brantel::base64

#endif  // BRANTEL_BASE_BASE64_H_
