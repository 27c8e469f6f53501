// The queues of a CUPS scheduler, asked over IPP (CUPS-Get-Printers).
#ifndef BRANTEL_PRINTER_CUPS_H_
#define BRANTEL_PRINTER_CUPS_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "platform/spooler.h"
#include "printer/status.h"

namespace brantel::printer {

// How long the scheduler has to answer a listing.
inline constexpr std::chrono::seconds kCupsTimeLimit{10};

// The names of the scheduler's printers, in the order it lists them,
// asked over HTTP on its domain socket or TCP address through `client`. A
// scheduler that cannot be reached fails with the system's text ("cups:
// connect /run/cups/cups.sock: No such file or directory"), one that has
// not answered in full within kCupsTimeLimit with "cups: no answer within 10
// seconds", an answer above 16 MiB with "cups: response body larger than
// 16 MiB"; the transfer ends when `ctx` does.
Result<std::vector<std::string>> CupsPrinterNames(
    http::Client& client, Context& ctx, const platform::SpoolerAddress& where);

// CupsPrinterNames on the process's HTTP client.
Result<std::vector<std::string>> CupsPrinterNames(
    Context& ctx, const platform::SpoolerAddress& where);

// The IPP request: CUPS-Get-Printers asking for printer-name only.
std::string CupsGetPrintersRequest();

// The printer names of a CUPS-Get-Printers response: the first
// printer-name of each printer group. "client-error-not-found" means no
// printers; another failed status is "cups: <status keyword>", an
// undecodable response "cups: bad response: <fault>".
Result<std::vector<std::string>> CupsPrinterNamesFromResponse(
    std::string_view body);

// The scheduler's place for messages: its socket's path, or "HOST:PORT"
// ("[::1]:631" for an IPv6 address).
std::string CupsWhere(const platform::SpoolerAddress& where);

// The HTTP address of `path` on the scheduler at `where` (over its Unix
// socket when it has one).
http::Address CupsAddress(const platform::SpoolerAddress& where,
                          std::string path);

// The resource path of the scheduler's queue `name`: "/printers/" and the
// name, its bytes other than letters, digits and "-._~" percent-encoded.
std::string CupsQueuePath(std::string_view name);

// The printer-uri of the scheduler's queue `name`:
// "ipp://localhost/printers/" and the name, its bytes other than letters,
// digits and "-._~" percent-encoded.
std::string CupsQueueUri(std::string_view name);

// The status of the scheduler's queue `name` (Get-Printer-Attributes,
// read as PrinterStatusFromIpp reads a printer's answer); a stopped queue
// (cupsdisable) is "stopped" with the reason "paused". Failures as
// CupsPrinterNames's, and "cups: no printer called \"NAME\"" for a queue
// the scheduler does not know.
Result<PrinterStatus> CupsPrinterStatus(http::Client& client, Context& ctx,
                                        const platform::SpoolerAddress& where,
                                        std::string_view name);

// The status in the scheduler's answer about `name`.
Result<PrinterStatus> CupsPrinterStatusFromResponse(std::string_view name,
                                                    std::string_view body);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_CUPS_H_
