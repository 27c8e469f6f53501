// What a printer and a job say about themselves, in one shape for every
// printer type: the answers of "GetPrinterStatus" and of a print that
// waits for its job.
//
// Reasons are IPP's printer-state-reasons and job-state-reasons keywords
// (RFC 8011, PWG 5100.9): "media-empty", "media-jam", "cover-open",
// "marker-supply-empty", "offline", "paused", ... A printer keyword's
// suffix ("-report", "-warning", "-error") is not part of the reason; it
// is kept as the reason's severity.
#ifndef BRANTEL_PRINTER_STATUS_H_
#define BRANTEL_PRINTER_STATUS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace brantel::printer {

// One printer-state reason: its keyword without suffix, and the suffix
// without its dash ("report", "warning", "error"), or empty for none.
struct Reason {
  std::string keyword;
  std::string severity;

  bool operator==(const Reason&) const = default;
};

// The keyword `text` split from its severity suffix: "media-empty-error"
// is {"media-empty", "error"}, "paused" is {"paused", ""}.
Reason SplitReason(std::string_view text);

// The most reasons a status keeps, and the longest message (in bytes,
// cut at a character boundary): what a peer sends beyond them is dropped,
// so that a reply stays small whatever the printer says.
inline constexpr size_t kMaxReasons = 32;
inline constexpr size_t kMaxStatusMessage = 1024;

// A printer's state. Written as {"state":...,"reasons":[...],
// "severity":{reason:suffix,...},"message":"..."}; "severity" holds only
// the reasons that came with a suffix and is left out when none did.
struct PrinterStatus {
  // "idle", "printing", "stopped", "offline" or "unknown".
  std::string state = "unknown";
  std::vector<Reason> reasons;
  std::string message;

  // Adds `reason` unless it is there already or kMaxReasons are kept.
  void AddReason(Reason reason);
  // Whether a reason has `keyword`.
  bool Has(std::string_view keyword) const;
  // Sets the message to `text`, cut to kMaxStatusMessage bytes.
  void SetMessage(std::string_view text);

  void WriteJson(json::Writer& w) const;
};

// A job's state after a print that waited. Written as {"id":N or null,
// "state":...,"reasons":[...]}.
struct JobStatus {
  std::optional<int64_t> id;
  // "completed", "aborted", "canceled", "processing", "pending" or
  // "unknown".
  std::string state = "unknown";
  std::vector<std::string> reasons;

  // Whether the state is one the job does not leave.
  bool Ended() const;

  void WriteJson(json::Writer& w) const;
};

// How often a job is asked after: first after `first`, then each time
// twice as long after the last, at most `most`. Each question may take
// until the wait's end or `question` after it starts, whichever is later.
struct JobPolling {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds most{4000};
  std::chrono::milliseconds question{10'000};
};

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_STATUS_H_
