// Fuzzes what printers answer about themselves: the first byte picks the
// reader (0: a ZPL ~HS answer, 1: an ESC/POS status, 2: an IPP
// Get-Printer-Attributes or Get-Job-Attributes response), the rest is the
// answer. A reader must refuse with its own prefix or give a status within
// the bounds, whatever the printer sent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "printer/ipp.h"
#include "printer/ipp_status.h"
#include "printer/raw_status.h"
#include "printer/status.h"

namespace {

using brantel::printer::JobStatus;
using brantel::printer::PrinterStatus;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

void CheckPrinter(const PrinterStatus& s) {
  Check(s.state == "idle" || s.state == "printing" || s.state == "stopped" ||
        s.state == "offline" || s.state == "unknown");
  Check(s.reasons.size() <= brantel::printer::kMaxReasons);
  Check(s.message.size() <= brantel::printer::kMaxStatusMessage);
  for (const auto& r : s.reasons) {
    Check(r.severity.empty() || r.severity == "report" ||
          r.severity == "warning" || r.severity == "error");
  }
}

void CheckJob(const JobStatus& j) {
  Check(j.reasons.size() <= brantel::printer::kMaxReasons);
  Check(j.state == "completed" || j.state == "aborted" ||
        j.state == "canceled" || j.state == "processing" ||
        j.state == "pending" || j.state == "unknown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto s = brantel::printer::ParseZplHostStatus(answer);
      if (s) {
        CheckPrinter(*s);
      } else {
        Check(StartsWith(s.error().message(), "zpl status: "));
      }
      break;
    }
    case 1: {
      auto s = brantel::printer::ParseEscPosStatus(answer);
      if (s) {
        CheckPrinter(*s);
        Check(answer.size() == brantel::printer::kEscPosAnswerSize);
      } else {
        Check(StartsWith(s.error().message(), "escpos status: "));
      }
      break;
    }
    default: {
      auto m = brantel::ipp::Decode(answer);
      if (!m) break;
      auto s = brantel::printer::PrinterStatusFromIpp(*m);
      auto j = brantel::printer::JobStatusFromIpp(*m);
      Check(s.has_value() == j.has_value());
      if (s) {
        CheckPrinter(*s);
        CheckJob(*j);
      } else {
        Check(StartsWith(s.error().message(), "invalid IPP response: "));
      }
      break;
    }
  }
  return 0;
}
