#include "base/base64.h"

#include <array>
#include <cstring>

namespace brantel::base64 {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each alphabet character; kSkip for CR and LF, kPad for
// "=", kBad for the rest. Every value that is no digit has bit 7 set.
constexpr uint8_t kBad = 0xff;
constexpr uint8_t kSkip = 0xfe;
constexpr uint8_t kPad = 0xfd;

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  t['='] = kPad;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = MakeTable();

std::string Illegal(size_t at) {
  return "illegal base64 data at input byte " + std::to_string(at);
}

}  // namespace

void Encode(std::span<const uint8_t> data, std::string* out) {
  size_t start = out->size();
  out->resize(start + (data.size() + 2) / 3 * 4);
  char* p = out->data() + start;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

Result<size_t> DecodeInPlace(std::span<char> text) {
  const size_t n = text.size();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* out = reinterpret_cast<uint8_t*>(text.data());
  size_t r = 0;  // read position
  size_t w = 0;  // write position; never passes r
  while (true) {
    // Fast path: whole groups of eight digits without line breaks, written
    // as six bytes. Reading ahead of the writes keeps w <= r.
    while (r + 8 <= n) {
      uint32_t a = kTable[in[r]], b = kTable[in[r + 1]], c = kTable[in[r + 2]],
               d = kTable[in[r + 3]], e = kTable[in[r + 4]],
               f = kTable[in[r + 5]], g = kTable[in[r + 6]],
               h = kTable[in[r + 7]];
      if ((a | b | c | d | e | f | g | h) & 0x80) break;
      uint32_t v1 = a << 18 | b << 12 | c << 6 | d;
      uint32_t v2 = e << 18 | f << 12 | g << 6 | h;
      out[w] = static_cast<uint8_t>(v1 >> 16);
      out[w + 1] = static_cast<uint8_t>(v1 >> 8);
      out[w + 2] = static_cast<uint8_t>(v1);
      out[w + 3] = static_cast<uint8_t>(v2 >> 16);
      out[w + 4] = static_cast<uint8_t>(v2 >> 8);
      out[w + 5] = static_cast<uint8_t>(v2);
      r += 8;
      w += 6;
    }
    // Slow path: one group of four digits, skipping line breaks, with the
    // padding rules.
    uint32_t group[4];
    size_t got = 0;
    size_t pad = 0;
    size_t pad_at = 0;
    while (got < 4) {
      if (r == n) {
        if (got == 0) return w;
        return Fail(Illegal(n));
      }
      uint8_t v = kTable[in[r]];
      if (v == kSkip) {
        ++r;
        continue;
      }
      if (v == kBad) return Fail(Illegal(r));
      if (v == kPad) {
        // "=" may complete only the third and fourth place of a group.
        if (got < 2) return Fail(Illegal(r));
        if (pad == 0) pad_at = r;
        ++pad;
        group[got++] = 0;
        ++r;
        continue;
      }
      if (pad != 0) return Fail(Illegal(pad_at));
      group[got++] = v;
      ++r;
    }
    uint32_t v = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
    out[w++] = static_cast<uint8_t>(v >> 16);
    if (pad < 2) out[w++] = static_cast<uint8_t>(v >> 8);
    if (pad < 1) out[w++] = static_cast<uint8_t>(v);
    if (pad != 0) {
      // Only line breaks may follow the padding.
      for (; r < n; ++r) {
        if (kTable[in[r]] != kSkip) return Fail(Illegal(r));
      }
      return w;
    }
  }
}

Result<std::string> Decode(std::string_view text) {
  std::string out(text);
  Result<size_t> size = DecodeInPlace(std::span<char>(out.data(), out.size()));
  if (!size) return Fail(size.error());
  out.resize(*size);
  return out;
}

}  // namespace brantel::base64
