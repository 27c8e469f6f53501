// Printing on a network printer by one IPP Print-Job request (RFC 8011,
// encoded as RFC 8010 says) sent as an HTTP POST.
#ifndef BRANTEL_PRINTER_PRINT_IPP_H_
#define BRANTEL_PRINTER_PRINT_IPP_H_

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "printer/ipp.h"
#include "printer/printer.h"
#include "printer/url.h"

namespace brantel::printer {

// The printer's address for `config`: "uri" as it is when it holds "://",
// otherwise behind "https://" (UseTLS > 0) or "http://"; then a missing
// scheme is the chosen one and an empty path is "/ipp/print"; a Port > 0
// replaces any port. An address that does not parse is logged ("Error
// parsing Printer Uri: ...") and becomes a URL whose host is the whole
// text with any password masked, which no request can be sent to. Logs "Final
// Printer Uri: ..." at INFO with any password masked.
Url FormatUriForIppPrint(Config config);

// The encoded Print-Job request: IPP 2.0, request id 1, the operation
// attributes charset "utf-8", natural language "en-us", printer-uri
// `address`, requesting-user-name, job-name and document-format. On failure
// returns the encoder's text (a value over 32,767 bytes).
Result<std::string> EncodePrintJob(std::string_view address,
                                   std::string_view user,
                                   std::string_view job_name,
                                   std::string_view mime_type);

// One HTTP POST of the IPP request followed by the document, with the
// headers "Content-Type: application/ipp" and "Accept: application/ipp".
struct IppPost {
  std::string url;
  std::string_view ipp_request;
  std::span<const char> document;
  // Basic credentials, when given.
  std::optional<std::string> user;
  std::optional<std::string> password;
};

struct HttpResponse {
  int code = 0;
  std::string status;  // the code, a blank and the reason phrase
  std::string body;
};

// The limits of the POST. Finding the printer and connecting to it (the
// system's name lookup, TCP, TLS) may take `connect`, once for the
// system's addresses and once more for those of the multicast DNS lookup
// (kLocalResolveLimit). Then the exchange goes on for as long as bytes
// move either way, and ends once none has moved for `stall`. With the
// default limits a printer that is silent or stops taking the document
// is given up within 10 + 2 + 40 = 52 s, while one that takes at least
// 1 KiB a second is never cut off (see PostIpp).
struct IppLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds stall{40'000};
};

// Sends the POST. A host name in the domain "local" that the system cannot
// resolve is looked up by multicast DNS (ResolveLocalHost) before the send
// fails. Fails when no response was obtained (no connection, TLS, the
// limits: "nothing sent or received for 40 s", the context ended, a
// scheme other than http and https, no host: "no host in address") or the
// answer's body could not be read whole ("response body larger than 16
// MiB", or a stall); the failure never holds the password.
using HttpPoster =
    std::function<Result<HttpResponse>(Context& ctx, const IppPost& post)>;

// The poster on `client`. The connection's send buffer is kept at 32 KiB,
// so that the bytes counted as sent follow what the printer takes closely
// enough for the stall limit.
Result<HttpResponse> PostIpp(http::Client& client, Context& ctx,
                             const IppPost& post,
                             const IppLimits& limits = IppLimits());

// The requesting user: the config's user name, or "korvane" when it has
// none.
std::string IppUser(const Config& config);

// One IPP request, followed by `document`, to the printer at `address`
// (FormatUriForIppPrint of `config`, whose user name and password give
// the Basic credentials), and its decoded answer. Each failure is logged
// at ERROR and returned with its step: "create http request: ...",
// "printer communication failed: ...", "invalid http response: <code>
// <reason>", "decode IPP printer response failed: ...". The answer's IPP
// status is left to the caller.
Result<ipp::Message> ExchangeIpp(Context& ctx, const Config& config,
                                 const std::string& address,
                                 std::string_view request,
                                 std::span<const char> document,
                                 const HttpPoster& post);

// Prints `document` on its IPP printer. The Base64 content is decoded where
// it lies (the content is left changed). Each failure is logged at ERROR
// and returned with its step: "encode ipp payload: ...", "parse document
// content: ...", "create http request: ...", "printer communication failed:
// ...", "invalid http response: <code> <reason>", "decode IPP printer
// response failed: ...", "invalid IPP response: <status>" (a status other
// than successful-ok and its variants, 0x0000 to 0x00ff). With the
// document's "wait" the job is then followed (FollowJobIpp) and the
// response holds its state.
Result<Response> PrintDocumentIpp(Context& ctx, Document& document,
                                  const HttpPoster& post);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_PRINT_IPP_H_
