#include "base/base64.h"

#include <array>

namespace brantel::base64 {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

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

std::string Encode(std::span<const uint8_t> data) {
  std::string out;
  Encode(data, &out);
  return out;
}

Result<std::vector<uint8_t>> Decode(std::string_view text) {
  auto illegal = [](size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    int vals[4];
    int got = 0;
    size_t quad_start = i;
    for (; got < 4 && i < text.size(); ++got, ++i) {
      char c = text[i];
      if (c == '=') break;
      int v = kReverse[static_cast<uint8_t>(c)];
      if (v < 0) return illegal(i);
      vals[got] = v;
    }
    if (got == 4) {
      uint32_t v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
      out.push_back(v >> 16);
      out.push_back((v >> 8) & 0xFF);
      out.push_back(v & 0xFF);
      continue;
    }
    // A short final quantum: it needs its padding and nothing after it.
    if (got < 2) return illegal(got == 0 ? quad_start : i);
    size_t pads = 4 - got;
    for (size_t k = 0; k < pads; ++k) {
      if (i + k >= text.size() || text[i + k] != '=') return illegal(i + k);
    }
    if (i + pads != text.size()) return illegal(i + pads);
    uint32_t v = (vals[0] << 18) | (vals[1] << 12);
    if (got == 3) v |= vals[2] << 6;
    out.push_back(v >> 16);
    if (got == 3) out.push_back((v >> 8) & 0xFF);
    break;
  }
  return out;
}

}  // namespace brantel::base64
