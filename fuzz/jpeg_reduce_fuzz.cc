// Fuzzes the JPEG reduction with arbitrary bytes, checking that it never
// crashes, that an input within the limit comes back unchanged, that a
// reduced image is shorter than the limit and has the input's width and
// height, and that every failure is one of the reduction's own errors.
//
// Each input is tried three ways: against the 200 KiB limit; against half
// its own size (so that small inputs are decoded and encoded); and padded
// with zeros past 200 KiB (decoders stop at the end marker). Against half
// its size it is also reduced from its coefficients, which must fail as
// the reduction from its pixels does.

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

// clang-format off
#include <cstdio>  // jpeglib.h needs size_t and FILE declared first
#include <jpeglib.h>
// clang-format on

#include "camera/jpeg.h"

namespace {

using brantel::camera::CompressUnder;
using brantel::camera::CompressUnder200KB;
using brantel::camera::kImageSizeLimit;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Size {
  bool ok = false;
  unsigned width = 0;
  unsigned height = 0;
};

struct Errors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1);
}

void Silent(j_common_ptr, int) {}

// The width and height in the header, as libjpeg reads them.
Size ReadSize(std::span<const uint8_t> jpeg) {
  Size size;
  Errors errors;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = ErrorExit;
  errors.mgr.emit_message = Silent;
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    size = {true, cinfo.image_width, cinfo.image_height};
  }
  jpeg_destroy_decompress(&cinfo);
  return size;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void CheckReduction(std::span<const uint8_t> input, size_t limit,
                    const brantel::Result<std::vector<uint8_t>>& result) {
  if (input.size() <= limit) {
    Check(result.has_value());
    Check(std::ranges::equal(*result, input));
    return;
  }
  if (!result) {
    const std::string& text = result.error().message();
    Check(StartsWith(text, "decoding JPEG data: ") ||
          StartsWith(text, "encoding JPEG data during compression: ") ||
          text == brantel::camera::CannotCompressText(limit));
    return;
  }
  const std::vector<uint8_t>& out = *result;
  Check(out.size() < limit);
  Check(out.size() >= 4 && out[0] == 0xFF && out[1] == 0xD8 &&
        out[out.size() - 2] == 0xFF && out.back() == 0xD9);
  const Size in_size = ReadSize(input);
  const Size out_size = ReadSize(out);
  Check(in_size.ok && out_size.ok);
  Check(in_size.width == out_size.width && in_size.height == out_size.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  CheckReduction(input, kImageSizeLimit, CompressUnder200KB(input));

  const size_t half = size / 2;
  const auto pixels = CompressUnder(input, half);
  CheckReduction(input, half, pixels);
  const auto best = brantel::camera::CompressUnderWith(
      input, half, {}, brantel::camera::FindQuality,
      brantel::camera::ReduceMethod::kCoefficients);
  CheckReduction(input, half, best);
  // The same failures, except that the coefficients may fit where the
  // pixels' noise does not: every failure from coefficients is the pixels'
  // too, and every failure from pixels but that refusal is the
  // coefficients'.
  if (!best) {
    Check(!pixels && pixels.error().message() == best.error().message());
  } else if (!pixels) {
    Check(pixels.error().message() ==
          brantel::camera::CannotCompressText(half));
  }

  if (size <= kImageSizeLimit) {
    std::vector<uint8_t> padded(input.begin(), input.end());
    padded.resize(kImageSizeLimit + 1, 0);
    CheckReduction(padded, kImageSizeLimit, CompressUnder200KB(padded));
  }
  return 0;
}
