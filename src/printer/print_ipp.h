// Printing on a network printer by one IPP Print-Job request (RFC 8011,
// encoded as RFC 8010 says) sent as an HTTP POST.
#ifndef BRANTEL_PRINTER_PRINT_IPP_H_
#define BRANTEL_PRINTER_PRINT_IPP_H_

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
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
// attributes charset "utf-8", natural language "en-US", printer-uri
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

// Sends the POST. A host name in the domain "local" that the system cannot
// resolve is looked up by multicast DNS (ResolveLocalHost) before the send
// fails. Fails when no response was obtained (no connection, TLS,
// the context ended, a scheme other than http and https, no host: "no
// host in address") or the answer's body could not be read whole ("response
// body larger than 16 MiB"); the failure never holds the password.
using HttpPoster =
    std::function<Result<HttpResponse>(Context& ctx, const IppPost& post)>;

// The poster on `client`.
Result<HttpResponse> PostIpp(http::Client& client, Context& ctx,
                             const IppPost& post);

// Prints `document` on its IPP printer. The Base64 content is decoded where
// it lies (the content is left changed). Each failure is logged at ERROR
// and returned with its step: "encode ipp payload: ...", "parse document
// content: ...", "create http request: ...", "printer communication failed:
// ...", "invalid http response: <code> <reason>", "decode IPP printer
// response failed: ...", "invalid IPP response: <status>".
Result<Response> PrintDocumentIpp(Context& ctx, Document& document,
                                  const HttpPoster& post);

}  // namespace brantel::printer

#endif  // BRANTEL_PRINTER_PRINT_IPP_H_
