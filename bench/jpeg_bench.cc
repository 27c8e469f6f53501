// Helper of bench/jpeg_bench: times the JPEG reduction, or one plain
// decode, of a file inside this process.
//
//   jpeg_bench reduce IN OUT   reduce IN below 200 KiB, write OUT
//   jpeg_bench decode IN       decode IN to RGB pixels
//
// Prints "seconds=<elapsed>" and, for reduce, "bytes=<size>" or
// "error=<text>". The time covers the work alone, not reading the file.

#include <chrono>
#include <csetjmp>
#include <fstream>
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

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "reduce" && argc == 4) || (mode == "decode" && argc == 3))) {
    std::fprintf(stderr,
                 "usage: jpeg_bench reduce IN OUT | jpeg_bench decode IN\n");
    return 2;
  }
  const std::vector<uint8_t> input = ReadFile(argv[2]);
  const auto start = std::chrono::steady_clock::now();
  if (mode == "decode") {
    const bool ok = DecodeRgb(input);
    std::printf("seconds=%.6f\n", SecondsSince(start));
    return ok ? 0 : 1;
  }
  auto result = brantel::camera::CompressUnder200KB(input);
  std::printf("seconds=%.6f\n", SecondsSince(start));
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
