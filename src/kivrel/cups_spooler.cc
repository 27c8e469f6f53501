/*
 * Turns a print call into one HTTP POST carrying an IPP request and the document, and turns the
 * scheduler's reply into a Status. PrintRaw and PrintPdf differ only in the format they pass to
 * Send, which encodes the request, opens a session, posts, and hands the reply body to
 * CupsJobOutcome. Failures are worded at the stage where they occur, so encoding, connection, HTTP
 * and IPP errors stay distinguishable.
 */
#include "kivrel/cups_spooler.h"

#include <utility>

#include "base/context.h"
#include "platform/os_error.h"
#include "printer/cups.h"
#include "printer/ipp.h"
#include "printer/print_ipp.h"

namespace brantel::kivrel {
namespace {

// These are IPP status codes, read from the decoded reply body, not from the HTTP status line.
constexpr uint16_t kNotFound = 0x0406;
constexpr uint16_t kFormatNotSupported = 0x040a;

// The scheduler's answer to a Print-Job is a few hundred bytes.
constexpr size_t kMaxAnswer = size_t{1} << 20;

// Connecting to a local scheduler is quick; once connected, the document
// goes on for as long as the scheduler keeps taking it.
constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kStallLimit{40};

constexpr std::string_view kUser = "kivrel";

}  // namespace

Result<std::string> EncodeCupsPrintJob(std::string_view printer,
                                       std::string_view user,
                                       std::string_view job,
                                       std::string_view format) {
  return printer::EncodePrintJob(printer::CupsQueueUri(printer), user, job,
                                 format);
}

Status CupsJobOutcome(std::string_view body, std::string_view printer,
                      std::string_view format) {
  Result<ipp::Message> decoded = ipp::Decode(body);
  if (!decoded) return Fail(decoded.error().Wrap("cups: bad response"));
  uint16_t code = decoded->code;
  // Success is wider than 0x0000: 0x0001, where the scheduler ignored some attributes, counts too.
  if (ipp::IsSuccessful(code)) return OkStatus();
  if (code == kNotFound) {
    return Fail("printer not found: " + std::string(printer));
  }
  if (code == kFormatNotSupported) {
    return Fail(format == kRawFormat
                    ? "not a PDF and the printer refused raw data"
                    : "the printer refused PDF");
  }
  std::string text = "cups: " + ipp::StatusText(code);
  // The status-message is optional, and an empty one is skipped so the text doesn't end in a bare
  // ": ". With 0x0506 and "queue is paused" the result is "cups: server-error-not-accepting-jobs:
  // queue is paused".
  for (const ipp::Group& g : decoded->groups) {
    if (g.tag != ipp::kOperationAttributes) continue;
    const ipp::Attribute* message = g.Find("status-message");
    if (message != nullptr && !message->values.empty() &&
        !message->values[0].data.empty()) {
      text += ": " + message->values[0].data;
    }
  }
  return Fail(text);
}

CupsSpooler::CupsSpooler(http::Client& client, platform::SpoolerAddress where)
    : client_(client), where_(std::move(where)) {}

Status CupsSpooler::PrintRaw(const std::string& printer, const std::string& job,
                             std::span<const uint8_t> data) {
  return Send(printer, job, kRawFormat, data);
}

Status CupsSpooler::PrintPdf(const std::string& printer, const std::string& job,
                             std::span<const uint8_t> pdf) {
  return Send(printer, job, kPdfFormat, pdf);
}

Status CupsSpooler::Send(const std::string& printer, const std::string& job,
                         std::string_view format,
                         std::span<const uint8_t> data) {
  Result<std::string> ipp_request =
      EncodeCupsPrintJob(printer, kUser, job, format);
  // Encoding comes first, so a request that can't be encoded fails before any session is opened.
  if (!ipp_request) return Fail(ipp_request.error().Wrap("encode job"));
  auto session = client_.NewSession();
  if (!session) return Fail(session.error().Wrap("cups"));

  http::Request request;
  request.method = "POST";
  request.address =
      printer::CupsAddress(where_, printer::CupsQueuePath(printer));
  request.headers = {"Content-Type: application/ipp"};
  // IPP expects the document straight after the encoded attributes, so the order of these two
  // spans matters. They only point at the bytes: ipp_request and data must stay alive and
  // unchanged until the session's Send returns.
  request.body = {
      std::span<const char>(ipp_request->data(), ipp_request->size()),
      std::span<const char>(reinterpret_cast<const char*>(data.data()),
                            data.size())};
  request.body_limit = kMaxAnswer;
  request.connect_limit = kConnectLimit;
  request.stall_limit = kStallLimit;
  auto ctx = Context::New();
  auto response = (*session)->Send(*ctx, request);
  if (!response) {
    // A non-zero errno is reported as a connect failure together with the scheduler's location;
    // zero leaves the transport error to be reported as it is.
    if (int os_errno = (*session)->ConnectErrno(); os_errno != 0) {
      return Fail(platform::ErrnoError(
          "cups: connect " + printer::CupsWhere(where_), os_errno));
    }
    return Fail(response.error().Wrap("cups"));
  }
  // A response can exist although reading its body failed. Checking this first keeps a partial
  // answer from being decoded, and it takes precedence over a bad HTTP status.
  if (response->body_error) return Fail(response->body_error->Wrap("cups"));
  // An IPP refusal arrives inside a 200 reply, so any other status is reported without decoding
  // the body.
  if (response->code != 200) {
    return Fail("cups: HTTP status " + response->status);
  }
  std::string_view answer(reinterpret_cast<const char*>(response->body.data()),
                          response->body.size());
  return CupsJobOutcome(answer, printer, format);
}

}  // namespace brantel::kivrel
