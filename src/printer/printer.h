// Printer records and the routers that pick the listing or printing path
// by the connection type.
//
// The connection types are "IPP", "DIRECT" and "RAW", compared exactly; any
// other type is refused with "invalid printer type".
#ifndef BRANTEL_PRINTER_PRINTER_H_
#define BRANTEL_PRINTER_PRINTER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "printer/status.h"

namespace brantel::printer {

// The request of a printer listing.
struct ListRequest {
  std::string printer_type;        // "type"
  std::optional<int64_t> timeout;  // "timeout", IPP browse seconds

  static constexpr const char* kJsonName = "ListRequest";
  void DescribeJson(json::FieldSet& f);
};

// One printer found by a listing.
struct Info {
  std::string printer_type;                                 // "type"
  std::string printer_uri;                                  // "uri"
  std::string printer_name;                                 // "name"
  std::optional<int64_t> port;                              // "port"
  std::optional<std::vector<std::string>> additional_info;  // "additionalInfo"

  // "port" is left out when absent, "additionalInfo" when absent or empty.
  void WriteJson(json::Writer& w) const;
};

// How to reach one printer.
struct Config {
  static constexpr const char* kJsonName = "Config";
  std::string printer_type;                 // "type"
  std::string printer_uri;                  // "uri"
  std::optional<std::string> printer_name;  // "name"
  std::optional<int64_t> port;              // "port"
  std::optional<std::string> user_name;     // "userName"
  std::optional<std::string> password;      // "password"
  std::optional<int64_t> use_tls;           // "useTLS"
  // "language": RAW: what the printer speaks, "ZPL" or "ESCPOS", for its
  // status; absent or empty: the printer is not asked.
  std::optional<std::string> language;

  void DescribeJson(json::FieldSet& f);
};

// One print request.
struct Document {
  static constexpr const char* kJsonName = "Document";
  Config printer_config;  // "config"
  std::string content;    // "content", Base64
  std::string name;       // "name"
  std::string mime_type;  // "mimeType"
  // "wait": seconds to follow the job after the printer took it, 0 to
  // kMaxWait; absent: the print does not wait.
  std::optional<int64_t> wait;

  void DescribeJson(json::FieldSet& f);
};

// The longest "wait" of a print, in seconds.
inline constexpr int64_t kMaxWait = 600;

// The result of a successful print: written as {}, or with a wait as
// {"job":{...}}.
struct Response {
  std::optional<JobStatus> job;

  void WriteJson(json::Writer& w) const;
};

struct PrinterDeps;  // printer/printer_deps.h

// Called once per printer found; runs to completion before the listing
// goes on or returns.
using AsyncInfo = std::function<void(Info)>;

// Lists the printers of `request`'s type through `deps`, handing each to
// `on_printer`. On failure returns the listing's failure, or "invalid
// printer type".
Status GetPrinters(Context& ctx, const ListRequest& request,
                   const AsyncInfo& on_printer, const PrinterDeps& deps);

// Prints `document` through `deps` on the printer of its config's type:
// "DIRECT" through the sibling printing program, "IPP" by an IPP Print-Job
// request, "RAW" over a plain TCP connection. The
// Base64 content is decoded where it lies, so the document is left
// changed. A "wait" outside 0 to kMaxWait is refused before anything is
// sent ("wait must be from 0 to 600 seconds"). With a wait the response
// holds the job: an IPP job as the printer last told it (FollowJobIpp);
// a "DIRECT" job as "unknown" without an id, because the sibling program
// tells only that the spooler took the document. On failure returns the
// printing failure, or "invalid printer type".
Result<Response> PrintDocument(Context& ctx, Document& document,
                               const PrinterDeps& deps);

// Asks the printer of `config` how it is: "IPP" by Get-Printer-Attributes,
// "DIRECT" through the local spooler (the Windows spooler's status of the
// printer named by "uri", or the CUPS scheduler's state of that queue).
// On failure returns the question's failure, or "invalid printer type".
Result<PrinterStatus> GetPrinterStatus(Context& ctx, const Config& config,
                                       const PrinterDeps& deps);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_PRINTER_H_
