// Printing through a CUPS scheduler: one IPP Print-Job request to the
// named queue, the document in the format the scheduler is told
// (application/pdf, which the scheduler renders itself, or
// application/vnd.cups-raw, which it passes to the printer unchanged).
#ifndef BRANTEL_KIVREL_CUPS_SPOOLER_H_
#define BRANTEL_KIVREL_CUPS_SPOOLER_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"
#include "kivrel/kivrel.h"
#include "platform/spooler.h"

namespace brantel::kivrel {

inline constexpr std::string_view kPdfFormat = "application/pdf";
inline constexpr std::string_view kRawFormat = "application/vnd.cups-raw";

// The Print-Job request for queue `printer` (its printer-uri
// "ipp://localhost/printers/NAME", the name percent-encoded).
Result<std::string> EncodeCupsPrintJob(std::string_view printer,
                                       std::string_view user,
                                       std::string_view job,
                                       std::string_view format);

// The outcome of the scheduler's answer `body` to a Print-Job with
// `format`: a successful status is success; "client-error-not-found" is
// "printer not found: NAME"; "client-error-document-format-not-supported"
// is "not a PDF and the printer refused raw data" for raw data (and "the
// printer refused PDF" for a PDF); another status is "cups: <keyword>"
// followed by the scheduler's status-message when it gives one.
Status CupsJobOutcome(std::string_view body, std::string_view printer,
                      std::string_view format);

class CupsSpooler : public Spooler {
 public:
  // Sends to the scheduler at `where` through `client`, which must outlive
  // this object.
  CupsSpooler(http::Client& client, platform::SpoolerAddress where);

  Status PrintRaw(const std::string& printer, const std::string& job,
                  std::span<const uint8_t> data) override;
  Status PrintPdf(const std::string& printer, const std::string& job,
                  std::span<const uint8_t> pdf) override;

 private:
  Status Send(const std::string& printer, const std::string& job,
              std::string_view format, std::span<const uint8_t> data);

  http::Client& client_;
  platform::SpoolerAddress where_;
};

}  // namespace brantel::kivrel

#endif  // BRANTEL_KIVREL_CUPS_SPOOLER_H_
