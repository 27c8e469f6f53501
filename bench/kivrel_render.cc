// kivrel's rendering alone: a PDF file printed by the Windows road
// (NativeSpooler: each page fitted, rendered in bands, its ink drawn) into
// a document that keeps nothing, on A4 paper at DPI dots per inch. Prints
// the pages per second. Used by bench/kivrel_bench.
//
//   kivrel_render FILE.pdf [DPI]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "kivrel/native_spooler.h"
#include "kivrel/pdf.h"

namespace {

using namespace brantel;

class NullDocument : public platform::PrintDocument {
 public:
  explicit NullDocument(int dpi) : dpi_(dpi) {}
  platform::DeviceArea Area() const override {
    // A4 less a sixth of an inch all round.
    return {dpi_ * 8 - dpi_ / 3, dpi_ * 117 / 10 - dpi_ / 3, dpi_, dpi_};
  }
  Status StartPage() override { return OkStatus(); }
  Status Draw(int, int, int, int, size_t, const uint8_t*) override {
    return OkStatus();
  }
  Status EndPage() override { return OkStatus(); }
  Status EndDocument() override { return OkStatus(); }

 private:
  int dpi_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kivrel_render FILE.pdf [DPI]\n");
    return 2;
  }
  int dpi = argc > 2 ? std::atoi(argv[2]) : 300;
  std::ifstream in(argv[1], std::ios::binary);
  std::string pdf((std::istreambuf_iterator<char>(in)), {});
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pdf.data()),
                                 pdf.size());
  auto doc = kivrel::PdfDocument::Open(bytes);
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().message().c_str());
    return 1;
  }
  int pages = (*doc)->PageCount();
  kivrel::NativeCalls calls;
  calls.check_printer = [](const std::string&) -> Status { return OkStatus(); };
  calls.start_document = [dpi](const std::string&, const std::string&)
      -> Result<std::unique_ptr<platform::PrintDocument>> {
    return std::unique_ptr<platform::PrintDocument>(
        std::make_unique<NullDocument>(dpi));
  };
  kivrel::NativeSpooler spooler(calls);
  auto start = std::chrono::steady_clock::now();
  Status printed = spooler.PrintPdf("null", "bench", bytes);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (!printed) {
    std::fprintf(stderr, "%s\n", printed.error().message().c_str());
    return 1;
  }
  std::printf("%d pages in %.3f s: %.2f pages/s\n", pages, seconds,
              pages / seconds);
  return 0;
}
