#include "base/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define BRANTEL_BASE64_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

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

// The vector kernels. Each handles the middle of the work, where it is
// plain: a decoder takes whole blocks of alphabet characters (32 or 16)
// and stops at the first block that holds anything else, an encoder takes
// whole blocks of input bytes that it may read with full-width loads. The
// scalar code below does the rest, so the rules and the errors live in one
// place. Both follow Wojciech Muła and Daniel Lemire, "Faster Base64
// Encoding and Decoding Using AVX2 Instructions" (ACM TOMS, 2018).
//
// Each function is compiled for its instruction set by a target attribute,
// so the rest of the build needs no -m flag, and is called only when the
// processor runs it.

// Decodes the longest run of whole blocks of alphabet characters at the
// start of in[0, n) and writes their bytes at `out`, which may be `in`
// itself or any place before it; returns the number of characters taken
// (the bytes written are 3/4 of that). The last vector store of a block
// ends at most at the end of the characters taken, so no character that is
// still to be read is overwritten.
using DecodeRun = size_t (*)(const uint8_t* in, size_t n, uint8_t* out);

// Encodes the longest run of whole blocks at the start of in[0, n) that
// the kernel can read without passing in + n, writing exactly 4/3 as many
// characters at `out`; returns the number of bytes taken (a multiple of 3).
using EncodeRun = size_t (*)(const uint8_t* in, size_t n, char* out);

#ifdef BRANTEL_BASE64_X86

// How a character becomes its 6-bit value, by its two nibbles. It is an
// alphabet character exactly when lo[low nibble] & hi[high nibble] is 0:
// hi gives each high nibble one bit (0x10 for those with no alphabet
// character: control characters, blanks, bytes from 0x80 on), and lo sets
// that bit for the low nibbles that are no alphabet character with that
// high nibble. The value is the character plus roll[high nibble], the
// nibble one lower for "/" (which shares 0x2_ with "+").
#define BRANTEL_BASE64_LO                                                 \
  0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, \
      0x1b, 0x1b, 0x1b, 0x1a
#define BRANTEL_BASE64_HI                                                 \
  0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, \
      0x10, 0x10, 0x10, 0x10
#define BRANTEL_BASE64_ROLL \
  0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
// Gathers the three bytes that four 6-bit values make, which stand as one
// 24-bit number in each 32-bit lane, in order into the first 12 bytes.
#define BRANTEL_BASE64_PACK \
  2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1
// Spreads 12 input bytes over four 32-bit lanes as b1 b0 b2 b1, the order
// the multiplications below expect.
#define BRANTEL_BASE64_SPREAD 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10
// What to add to a 6-bit value to make its character, by a small index
// computed from the value: 13 for 0-25 ("A"), 0 for 26-51 ("a"), 1-10 for
// 52-61 ("0"), 11 for 62 ("+"), 12 for 63 ("/").
#define BRANTEL_BASE64_SHIFT                                            \
  'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, \
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0

__attribute__((target("ssse3"))) size_t DecodeSsse3(const uint8_t* in, size_t n,
                                                    uint8_t* out) {
  const __m128i lut_lo = _mm_setr_epi8(BRANTEL_BASE64_LO);
  const __m128i lut_hi = _mm_setr_epi8(BRANTEL_BASE64_HI);
  const __m128i lut_roll = _mm_setr_epi8(BRANTEL_BASE64_ROLL);
  const __m128i pack = _mm_setr_epi8(BRANTEL_BASE64_PACK);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  size_t r = 0;
  size_t w = 0;
  for (; r + 16 <= n; r += 16, w += 12) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
    __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(v, 4), nibble);
    __m128i lo = _mm_shuffle_epi8(lut_lo, _mm_and_si128(v, nibble));
    __m128i hi = _mm_shuffle_epi8(lut_hi, hi_nibbles);
    __m128i bad = _mm_and_si128(lo, hi);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) != 0xffff) {
      break;
    }
    __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('/'));
    __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(slash, hi_nibbles));
    v = _mm_add_epi8(v, roll);
    // [a b c d] -> a*64+b, c*64+d -> (a*64+b)*4096 + c*64+d.
    v = _mm_maddubs_epi16(v, _mm_set1_epi32(0x01400140));
    v = _mm_madd_epi16(v, _mm_set1_epi32(0x00011000));
    v = _mm_shuffle_epi8(v, pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), v);
  }
  return r;
}

__attribute__((target("avx2"))) size_t DecodeAvx2(const uint8_t* in, size_t n,
                                                  uint8_t* out) {
  const __m256i lut_lo = _mm256_setr_epi8(BRANTEL_BASE64_LO, BRANTEL_BASE64_LO);
  const __m256i lut_hi = _mm256_setr_epi8(BRANTEL_BASE64_HI, BRANTEL_BASE64_HI);
  const __m256i lut_roll =
      _mm256_setr_epi8(BRANTEL_BASE64_ROLL, BRANTEL_BASE64_ROLL);
  const __m256i pack =
      _mm256_setr_epi8(BRANTEL_BASE64_PACK, BRANTEL_BASE64_PACK);
  // The two lanes' 12 bytes together.
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  size_t r = 0;
  size_t w = 0;
  for (; r + 32 <= n; r += 32, w += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + r));
    __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    __m256i lo = _mm256_shuffle_epi8(lut_lo, _mm256_and_si256(v, nibble));
    __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    __m256i slash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'));
    __m256i roll =
        _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nibbles));
    v = _mm256_add_epi8(v, roll);
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_shuffle_epi8(v, pack);
    v = _mm256_permutevar8x32_epi32(v, join);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), v);
  }
  return r;
}

// In EncodeSsse3 and EncodeAvx2, the lanes b1 b0 b2 b1 become the four
// 6-bit values a b c d, one a byte: a and c by a multiplication that keeps
// the high half of each 16 bits, b and d by one that keeps the low half.
// The values then become characters by BRANTEL_BASE64_SHIFT.

__attribute__((target("ssse3"))) size_t EncodeSsse3(const uint8_t* in, size_t n,
                                                    char* out) {
  const __m128i spread = _mm_setr_epi8(BRANTEL_BASE64_SPREAD);
  const __m128i shift = _mm_setr_epi8(BRANTEL_BASE64_SHIFT);
  size_t r = 0;
  size_t w = 0;
  for (; r + 16 <= n; r += 12, w += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
    v = _mm_shuffle_epi8(v, spread);
    __m128i ac = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0fc0fc00)),
                                 _mm_set1_epi32(0x04000040));
    __m128i bd = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003f03f0)),
                                 _mm_set1_epi32(0x01000010));
    v = _mm_or_si128(ac, bd);
    __m128i index = _mm_subs_epu8(v, _mm_set1_epi8(51));
    index = _mm_or_si128(
        index,
        _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), v), _mm_set1_epi8(13)));
    v = _mm_add_epi8(v, _mm_shuffle_epi8(shift, index));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), v);
  }
  return r;
}

__attribute__((target("avx2"))) size_t EncodeAvx2(const uint8_t* in, size_t n,
                                                  char* out) {
  const __m256i spread =
      _mm256_setr_epi8(BRANTEL_BASE64_SPREAD, BRANTEL_BASE64_SPREAD);
  const __m256i shift =
      _mm256_setr_epi8(BRANTEL_BASE64_SHIFT, BRANTEL_BASE64_SHIFT);
  size_t r = 0;
  size_t w = 0;
  // 12 bytes for each lane: the second load starts where the first one's
  // useful part ends, and reads 4 bytes past the block.
  for (; r + 28 <= n; r += 24, w += 32) {
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r + 12)), 1);
    v = _mm256_shuffle_epi8(v, spread);
    __m256i ac =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                           _mm256_set1_epi32(0x04000040));
    __m256i bd =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                           _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(ac, bd);
    __m256i index = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    index = _mm256_or_si256(
        index, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), v),
                                _mm256_set1_epi8(13)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(shift, index));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), v);
  }
  return r;
}

// The processor is asked here, when a kernel is first chosen, and not
// with __builtin_cpu_supports: that links in the compiler's start-up
// constructor, which asks it at every process start. Each cpuid
// instruction is a trip to the hypervisor on a virtual machine, some
// microseconds, paid by every command that never touches base64.
__attribute__((target("xsave"))) bool OsSavesAvxState() {
  // XCR0 bits 1 and 2: the SSE and AVX register state.
  return (_xgetbv(0) & 0x6) == 0x6;
}

bool CpuHas(Kernel kernel) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  switch (kernel) {
    case Kernel::kScalar:
      return true;
    case Kernel::kSsse3:
      return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3);
    case Kernel::kAvx2: {
      // Also checks that the operating system saves the 256-bit registers.
      if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
      if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX) || !OsSavesAvxState()) {
        return false;
      }
      return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) &&
             (ebx & bit_AVX2);
    }
  }
  return false;
}

DecodeRun DecoderOf(Kernel kernel) {
  switch (kernel) {
    case Kernel::kScalar:
      return nullptr;
    case Kernel::kSsse3:
      return DecodeSsse3;
    case Kernel::kAvx2:
      return DecodeAvx2;
  }
  return nullptr;
}

EncodeRun EncoderOf(Kernel kernel) {
  switch (kernel) {
    case Kernel::kScalar:
      return nullptr;
    case Kernel::kSsse3:
      return EncodeSsse3;
    case Kernel::kAvx2:
      return EncodeAvx2;
  }
  return nullptr;
}

#undef BRANTEL_BASE64_LO
#undef BRANTEL_BASE64_HI
#undef BRANTEL_BASE64_ROLL
#undef BRANTEL_BASE64_PACK
#undef BRANTEL_BASE64_SPREAD
#undef BRANTEL_BASE64_SHIFT

#else  // no vector kernels for this processor

bool CpuHas(Kernel kernel) { return kernel == Kernel::kScalar; }
DecodeRun DecoderOf(Kernel) { return nullptr; }
EncodeRun EncoderOf(Kernel) { return nullptr; }

#endif  // BRANTEL_BASE64_X86

}  // namespace

bool Supported(Kernel kernel) { return CpuHas(kernel); }

Kernel Best() {
  static const Kernel best = [] {
    for (Kernel k : {Kernel::kAvx2, Kernel::kSsse3}) {
      if (CpuHas(k)) return k;
    }
    return Kernel::kScalar;
  }();
  return best;
}

void Encode(std::span<const uint8_t> data, std::string* out) {
  Encode(data, out, Best());
}

void Encode(std::span<const uint8_t> data, std::string* out, Kernel kernel) {
  size_t start = out->size();
  out->resize(start + (data.size() + 2) / 3 * 4);
  char* p = out->data() + start;
  size_t i = 0;
  if (EncodeRun run = EncoderOf(kernel)) {
    i = run(data.data(), data.size(), p);
    p += i / 3 * 4;
  }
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
  return DecodeInPlace(text, Best());
}

Result<size_t> DecodeInPlace(std::span<char> text, Kernel kernel) {
  const size_t n = text.size();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(text.data());
  uint8_t* out = reinterpret_cast<uint8_t*>(text.data());
  const DecodeRun run = DecoderOf(kernel);
  size_t r = 0;  // read position
  size_t w = 0;  // write position; never passes r
  while (true) {
    if (run != nullptr) {
      size_t taken = run(in + r, n - r, out + w);
      r += taken;
      w += taken / 4 * 3;
    }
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
