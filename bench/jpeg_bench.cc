// Helper of bench/jpeg_bench: times the JPEG reduction, or one plain
// decode, of a file inside this process.
//
//   jpeg_bench reduce IN OUT   reduce IN below 200 KiB, write OUT
//   jpeg_bench bisect IN OUT   the same with the bisection of qualities
//   jpeg_bench coefficients IN OUT
//                              the same search, the encodings made from
//                              the input's coefficients where it can
//   jpeg_bench once IN Q       the floor of any re-encoding: the same
//                              decode, then one encode at quality Q
//   jpeg_bench at IN Q OUT coefficients|pixels
//                              one encoding of IN at quality Q by the
//                              method named, written to OUT
//   jpeg_bench decode IN       decode IN to RGB pixels
//   jpeg_bench fidelity ORIGINAL FILE...
//                              for each FILE, its size and its PSNR (RGB)
//                              and SSIM (luma, 8x8 windows every 4 pixels)
//                              against the decoded ORIGINAL
//
// Prints "seconds=<elapsed>" and, for reduce, "bytes=<size>" and
// "encodes=<count>", or "error=<text>". The time covers the work alone,
// not reading the file.

#include <chrono>
#include <cmath>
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

// Decodes a whole image to RGB rows; empty when it cannot.
struct Rgb {
  size_t width = 0;
  size_t height = 0;
  std::vector<uint8_t> pixels;
};

Rgb ReadRgb(const std::vector<uint8_t>& jpeg) {
  Errors errors;
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = ErrorExit;
  Rgb image;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  // CMYK as the reduction turns it into RGB (Adobe's files inverted).
  const bool cmyk =
      cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  image.width = cinfo.output_width;
  image.height = cinfo.output_height;
  image.pixels.resize(image.width * image.height * 3);
  std::vector<uint8_t> row(image.width * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint8_t* rgb =
        image.pixels.data() + cinfo.output_scanline * image.width * 3;
    JSAMPROW p = cmyk ? row.data() : rgb;
    jpeg_read_scanlines(&cinfo, &p, 1);
    if (!cmyk) continue;
    for (size_t x = 0; x < image.width; ++x) {
      const uint8_t* c = &row[4 * x];
      const int k = cinfo.saw_Adobe_marker ? c[3] : 255 - c[3];
      for (int i = 0; i < 3; ++i) {
        const int v = cinfo.saw_Adobe_marker ? c[i] : 255 - c[i];
        rgb[3 * x + i] = static_cast<uint8_t>((v * k + 127) / 255);
      }
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return image;
}

double Psnr(const Rgb& a, const Rgb& b) {
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const double d =
        static_cast<double>(a.pixels[i]) - static_cast<double>(b.pixels[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.pixels.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Mean SSIM of the luma over 8x8 windows every 4 pixels.
double Ssim(const Rgb& a, const Rgb& b) {
  auto luma = [](const Rgb& img) {
    std::vector<float> y(img.width * img.height);
    for (size_t i = 0; i < y.size(); ++i) {
      const uint8_t* p = &img.pixels[3 * i];
      y[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
    }
    return y;
  };
  const std::vector<float> ya = luma(a), yb = luma(b);
  constexpr double c1 = (0.01 * 255) * (0.01 * 255);
  constexpr double c2 = (0.03 * 255) * (0.03 * 255);
  double total = 0;
  size_t windows = 0;
  for (size_t y0 = 0; y0 + 8 <= a.height; y0 += 4) {
    for (size_t x0 = 0; x0 + 8 <= a.width; x0 += 4) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
      for (size_t y = y0; y < y0 + 8; ++y) {
        for (size_t x = x0; x < x0 + 8; ++x) {
          const double p = ya[y * a.width + x], q = yb[y * a.width + x];
          sa += p;
          sb += q;
          saa += p * p;
          sbb += q * q;
          sab += p * q;
        }
      }
      const double n = 64, ma = sa / n, mb = sb / n;
      const double va = saa / n - ma * ma, vb = sbb / n - mb * mb;
      const double cov = sab / n - ma * mb;
      total += ((2 * ma * mb + c1) * (2 * cov + c2)) /
               ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++windows;
    }
  }
  return windows == 0 ? 1 : total / static_cast<double>(windows);
}

int Fidelity(int argc, char** argv) {
  const Rgb original = ReadRgb(ReadFile(argv[2]));
  if (original.pixels.empty()) return 1;
  for (int i = 3; i < argc; ++i) {
    const std::vector<uint8_t> file = ReadFile(argv[i]);
    const Rgb image = ReadRgb(file);
    if (image.width != original.width || image.height != original.height) {
      std::printf("%s error=not the original's size\n", argv[i]);
      continue;
    }
    std::printf("%s bytes=%zu psnr=%.3f ssim=%.5f\n", argv[i], file.size(),
                Psnr(original, image), Ssim(original, image));
  }
  return 0;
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
  if (mode == "fidelity" && argc >= 3) return Fidelity(argc, argv);
  if (mode == "at" && argc == 6) {
    const int quality = std::atoi(argv[3]);
    const std::vector<uint8_t> in = ReadFile(argv[2]);
    auto result = brantel::camera::CompressUnderWith(
        in, in.size() - 1, {},
        [quality](const brantel::camera::SearchInput& in, size_t,
                  const std::function<brantel::Status()>&)
            -> brantel::Result<std::vector<uint8_t>> {
          std::vector<uint8_t> out;
          if (auto s = in.image.Encode(quality, SIZE_MAX, out); !s) {
            return brantel::Fail(s.error());
          }
          return out;
        },
        std::string(argv[5]) == "pixels"
            ? brantel::camera::ReduceMethod::kPixels
            : brantel::camera::ReduceMethod::kCoefficients);
    if (!result) return 1;
    std::ofstream out(argv[4], std::ios::binary);
    out.write(reinterpret_cast<const char*>(result->data()),
              static_cast<std::streamsize>(result->size()));
    return out ? 0 : 1;
  }
  const bool reduce =
      mode == "reduce" || mode == "bisect" || mode == "coefficients";
  if (!((reduce && argc == 4) || (mode == "once" && argc == 4) ||
        (mode == "decode" && argc == 3))) {
    std::fprintf(
        stderr,
        "usage: jpeg_bench reduce|bisect|coefficients IN OUT | "
        "jpeg_bench once IN Q | jpeg_bench fidelity ORIGINAL FILE... | "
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
      input, brantel::camera::kImageSizeLimit, {}, search,
      mode == "coefficients" ? brantel::camera::ReduceMethod::kCoefficients
                             : brantel::camera::ReduceMethod::kPixels);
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
