/*
 * Turns the spooler's status and attribute words into a PrinterStatus. One pass over a fixed table
 * adds a reason for each bit that is set and notes whether one of them stops the printer; the
 * state is then chosen by precedence from those reasons and the activity bits. Several bits may
 * share a keyword, as AddReason keeps it once.
 */
#include "printer/spooler_status.h"

#include <cstdint>

namespace brantel::printer {
namespace {

// The PRINTER_STATUS_* bits of winspool.h, and the work-offline attribute.
constexpr uint32_t kPaused = 0x00000001;
constexpr uint32_t kError = 0x00000002;
constexpr uint32_t kPaperJam = 0x00000008;
constexpr uint32_t kPaperOut = 0x00000010;
constexpr uint32_t kManualFeed = 0x00000020;
constexpr uint32_t kPaperProblem = 0x00000040;
constexpr uint32_t kOffline = 0x00000080;
constexpr uint32_t kIoActive = 0x00000100;
constexpr uint32_t kBusy = 0x00000200;
constexpr uint32_t kPrinting = 0x00000400;
constexpr uint32_t kOutputBinFull = 0x00000800;
constexpr uint32_t kNotAvailable = 0x00001000;
constexpr uint32_t kProcessing = 0x00004000;
constexpr uint32_t kTonerLow = 0x00020000;
constexpr uint32_t kNoToner = 0x00040000;
constexpr uint32_t kUserIntervention = 0x00100000;
constexpr uint32_t kOutOfMemory = 0x00200000;
constexpr uint32_t kDoorOpen = 0x00400000;
constexpr uint32_t kAttributeWorkOffline = 0x00000400;

struct Mapping {
  uint32_t bit;
  const char* keyword;
  const char* severity;
};

// Table order is the order of the reasons in the result, whatever the bits' numeric order. Rows
// that share a keyword also share its severity, so it makes no difference which of them AddReason
// keeps.
constexpr Mapping kMappings[] = {
    {kPaused, "paused", "report"},
    {kDoorOpen, "door-open", "error"},
    {kPaperJam, "media-jam", "error"},
    {kPaperOut, "media-empty", "error"},
    {kManualFeed, "media-needed", "report"},
    {kPaperProblem, "other", "error"},
    {kNoToner, "toner-empty", "error"},
    {kTonerLow, "toner-low", "warning"},
    {kOutputBinFull, "output-area-full", "error"},
    {kOutOfMemory, "interpreter-resource-unavailable", "error"},
    {kUserIntervention, "other", "error"},
    {kError, "other", "error"},
    {kOffline, "offline", "report"},
    {kNotAvailable, "offline", "report"},
};

}  // namespace

PrinterStatus StatusFromSpooler(const platform::SpoolerPrinterBits& bits) {
  PrinterStatus status;
  bool stopped = false;
  for (const Mapping& m : kMappings) {
    if ((bits.status & m.bit) == 0) continue;
    status.AddReason(Reason{m.keyword, m.severity});
    // Paused is tested by its bit because its severity, report, would not count as a stop.
    stopped =
        stopped || m.bit == kPaused || std::string_view(m.severity) == "error";
  }
  // This attribute has the same value, 0x400, as kPrinting, so the two words must be tested apart.
  if (bits.attributes & kAttributeWorkOffline) {
    status.AddReason(Reason{"offline", "report"});
  }
  if (status.Has("offline")) {
    status.state = "offline";
  } else if (stopped) {
    status.state = "stopped";
  } else if (bits.status & (kPrinting | kProcessing | kBusy | kIoActive)) {
    status.state = "printing";
  } else {
    status.state = "idle";
  }
  return status;
}

}  // namespace brantel::printer
