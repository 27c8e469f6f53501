// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4).
#ifndef BRANTEL_BASE_BASE64_H_
#define BRANTEL_BASE_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brantel::base64 {

// The implementations. kScalar is plain C++ and runs everywhere; the others
// use the vector instructions they are named after, 16 or 32 characters at
// a time, and fall back to the scalar code for whatever is not a run of
// alphabet characters (line breaks, padding, bad bytes, the last few
// bytes). All give the same results and the same errors.
enum class Kernel { kScalar, kSsse3, kAvx2 };

// Whether this processor (and its operating system) runs `kernel`.
bool Supported(Kernel kernel);

// The fastest supported kernel, which the functions without a Kernel
// argument use.
Kernel Best();

// Appends the encoding of `data` to `out`.
void Encode(std::span<const uint8_t> data, std::string* out);

// Decodes the Base64 text in `text` and writes the bytes over its start, so
// that a large document needs no second buffer: returns the number of
// bytes, which then begin `text` (the rest is left in an unspecified
// state). Carriage returns and line feeds are skipped wherever they stand.
// Every other character must be of the standard alphabet, and the text must
// end with a complete group of four, "=" completing the last one; nothing
// but line breaks may follow the padding. A failure reads "illegal base64
// data at input byte N", N counting from 0 in `text`.
Result<size_t> DecodeInPlace(std::span<char> text);

// The bytes that `text` encodes, by the same rules.
Result<std::string> Decode(std::string_view text);

// The same with the given kernel, which must be supported; for tests and
// benchmarks that compare the kernels.
void Encode(std::span<const uint8_t> data, std::string* out, Kernel kernel);
Result<size_t> DecodeInPlace(std::span<char> text, Kernel kernel);

}  // namespace brantel::base64

#endif  // BRANTEL_BASE_BASE64_H_
