// Helper of bench/jpeg_bench: times the JPEG reduction, or one plain
// decode, of a file inside this process.
//
//   jpeg_bench reduce IN OUT   reduce IN below 200 KiB, write OUT
//   jpeg_bench bisect IN OUT   the same with the bisection of qualities
//   jpeg_bench once IN Q       the floor of any re-encoding: the same
//                              decode, then one encode at quality Q
//   jpeg_bench decode IN       decode IN to RGB pixels
//
// Prints "seconds=<elapsed>" and, for reduce, "bytes=<size>" and
// "encodes=<count>", or "error=<text>". The time covers the work alone,
// not reading the file.

#include <chrono>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// clang-format off
#include <cstdio>  // jpeglib.h needs size_t and FILE declared first
#include <jpeglib.h>
// clang-format on

#include "camera/jpeg.h"

namespace {

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> data(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(data.data()),
          static_cast<std::streamsize>(data.size()));
  return data;
}

struct Errors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) {
  (*cinfo->err->output_message)(cinfo);
  std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1);
}

// Decodes the whole image to RGB, as any viewer would.
bool DecodeRgb(const std::vector<uint8_t>& jpeg) {
  Errors errors;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = ErrorExit;
  std::vector<uint8_t> row;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  row.resize(size_t{cinfo.output_width} * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&cinfo, &p, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Counts the encodings a search makes.
class CountingEncoder : public brantel::camera::QualityEncoder {
 public:
  explicit CountingEncoder(QualityEncoder& inner) : inner_(inner) {}
  brantel::Status Encode(int quality, size_t limit,
                         std::vector<uint8_t>& out) override {
    ++count;
    return inner_.Encode(quality, limit, out);
  }
  int count = 0;

 private:
  QualityEncoder& inner_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool reduce = mode == "reduce" || mode == "bisect";
  if (!((reduce && argc == 4) || (mode == "once" && argc == 4) ||
        (mode == "decode" && argc == 3))) {
    std::fprintf(
        stderr,
        "usage: jpeg_bench reduce|bisect IN OUT | jpeg_bench once IN Q | "
        "jpeg_bench decode IN\n");
    return 2;
  }
  const std::vector<uint8_t> input = ReadFile(argv[2]);
  const auto start = std::chrono::steady_clock::now();
  if (mode == "decode") {
    const bool ok = DecodeRgb(input);
    std::printf("seconds=%.6f\n", SecondsSince(start));
    return ok ? 0 : 1;
  }
  using brantel::camera::QualityEncoder;
  int encodes = 0;
  int probes = 0;  // encodings of the sample
  brantel::camera::QualitySearch search;
  if (mode == "once") {
    const int quality = std::atoi(argv[3]);
    search = [quality](const brantel::camera::SearchInput& in, size_t,
                       const std::function<brantel::Status()>&)
        -> brantel::Result<std::vector<uint8_t>> {
      std::vector<uint8_t> out;
      if (auto s = in.image.Encode(quality, SIZE_MAX, out); !s) {
        return brantel::Fail(s.error());
      }
      return out;
    };
  } else {
    const bool bisect = mode == "bisect";
    search = [&encodes, &probes, bisect](
                 const brantel::camera::SearchInput& in, size_t limit,
                 const std::function<brantel::Status()>& stop) {
      CountingEncoder image(in.image);
      if (bisect) {
        auto r = brantel::camera::SearchQuality(image, limit, stop);
        encodes = image.count;
        return r;
      }
      std::optional<CountingEncoder> sample;
      if (in.sample) sample.emplace(*in.sample);
      brantel::camera::SearchInput counted{image, sample ? &*sample : nullptr,
                                           in.sample_share, in.first_quality};
      auto r = brantel::camera::FindQuality(counted, limit, stop);
      encodes = image.count;
      probes = sample ? sample->count : 0;
      return r;
    };
  }
  auto result = brantel::camera::CompressUnderWith(
      input, brantel::camera::kImageSizeLimit, {}, search);
  std::printf("seconds=%.6f\n", SecondsSince(start));
  if (mode == "once") return result ? 0 : 1;
  std::printf("encodes=%d\nprobes=%d\n", encodes, probes);
  if (!result) {
    std::printf("error=%s\n", result.error().message().c_str());
    return 0;
  }
  std::printf("bytes=%zu\n", result->size());
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(result->data()),
            static_cast<std::streamsize>(result->size()));
  return out ? 0 : 1;
}
