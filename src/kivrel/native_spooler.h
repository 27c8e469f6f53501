// Printing on the system's own spooler (Windows): raw data with the data
// type "RAW", a PDF rendered page by page at the printer's resolution and
// drawn through GDI in bands, one spooler job per document.
#ifndef BRANTEL_KIVREL_NATIVE_SPOOLER_H_
#define BRANTEL_KIVREL_NATIVE_SPOOLER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "kivrel/kivrel.h"
#include "platform/print_job.h"

namespace brantel::kivrel {

// The most bytes of one rendered band.
inline constexpr size_t kBandBytes = size_t{8} << 20;

// The spooler calls, apart so that tests can hand fakes.
struct NativeCalls {
  std::function<Status(const std::string& printer)> check_printer =
      platform::CheckPrinter;
  std::function<Status(const std::string& printer, const std::string& name,
                       std::span<const uint8_t> data)>
      spool_raw = platform::SpoolRaw;
  std::function<Result<std::unique_ptr<platform::PrintDocument>>(
      const std::string& printer, const std::string& name)>
      start_document = platform::StartPrintDocument;
};

class NativeSpooler : public Spooler {
 public:
  explicit NativeSpooler(NativeCalls calls = {},
                         size_t band_bytes = kBandBytes);

  // "printer not found: NAME"; a spooler that will not take the data is
  // "not a PDF and the printer refused raw data: <the system's text>".
  Status PrintRaw(const std::string& printer, const std::string& job,
                  std::span<const uint8_t> data) override;
  // Each page fitted to the printable area (FitPage). A page that fails
  // is "page N: ..."; the job is then abandoned.
  Status PrintPdf(const std::string& printer, const std::string& job,
                  std::span<const uint8_t> pdf) override;

 private:
  NativeCalls calls_;
  size_t band_bytes_;
};

}  // namespace brantel::kivrel

#endif  // BRANTEL_KIVREL_NATIVE_SPOOLER_H_
