// Asking an IPP printer how it is (Get-Printer-Attributes) and how a job
// it took is getting on (Get-Job-Attributes), over the same HTTP poster,
// limits and address rules as printing (print_ipp.h).
#ifndef BRANTEL_PRINTER_IPP_STATUS_H_
#define BRANTEL_PRINTER_IPP_STATUS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "printer/ipp.h"
#include "printer/print_ipp.h"
#include "printer/printer.h"
#include "printer/status.h"

namespace brantel::printer {

inline constexpr uint16_t kGetJobAttributes = 0x0009;
inline constexpr uint16_t kGetPrinterAttributes = 0x000b;

// The encoded Get-Printer-Attributes request for printer-state,
// printer-state-reasons and printer-state-message of the printer at
// `address`.
std::string EncodeGetPrinterAttributes(std::string_view address,
                                       std::string_view user);

// The encoded Get-Job-Attributes request for job-state and
// job-state-reasons of job `job_id` of the printer at `address`.
std::string EncodeGetJobAttributes(std::string_view address, int32_t job_id,
                                   std::string_view user);

// The status in a decoded Get-Printer-Attributes response: printer-state 3
// is "idle", 4 "printing", 5 "stopped"; a printer with the reason
// "offline" (of any severity) is "offline"; no or another state is
// "unknown". The reasons keep the printer's order without "none";
// printer-state-message becomes the message. A response whose status is
// no success fails with "invalid IPP response: <status keyword>".
Result<PrinterStatus> PrinterStatusFromIpp(const ipp::Message& response);

// The job in a decoded Print-Job or Get-Job-Attributes response: job-id,
// job-state (3 and 4 "pending", 5 and 6 "processing", 7 "canceled", 8
// "aborted", 9 "completed", others "unknown") and job-state-reasons
// without "none". A response without them gives an unknown state and no
// id; one whose status is no success fails as PrinterStatusFromIpp does.
Result<JobStatus> JobStatusFromIpp(const ipp::Message& response);

// Asks the IPP printer of `config` (addressed as FormatUriForIppPrint
// says) for its status through `post`. Failures name their step as
// PrintDocumentIpp's do: "printer communication failed: ...", "invalid
// http response: ...", "decode IPP printer response failed: ...",
// "invalid IPP response: ...".
Result<PrinterStatus> GetPrinterStatusIpp(Context& ctx, const Config& config,
                                          const HttpPoster& post);

// Follows `job` (its id and the state the Print-Job response gave) on the
// printer of `config` until it ends (completed, aborted, canceled) or
// `wait` has passed, and returns the last state the printer told. A
// question that fails leaves the state as it was (logged at WARN); a job
// without an id is returned unasked. Fails only when `ctx` ends, with its
// cause.
Result<JobStatus> FollowJobIpp(Context& ctx, const Config& config,
                               JobStatus job, std::chrono::seconds wait,
                               const HttpPoster& post,
                               const JobPolling& polling = JobPolling());

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_IPP_STATUS_H_
