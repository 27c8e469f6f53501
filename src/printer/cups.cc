/*
 * Asks a CUPS scheduler for its printer names or one queue's status by POSTing an encoded IPP
 * message over HTTP. AskCups makes the transfer for both questions, under one time limit and one
 * body bound, and returns the raw body; the FromResponse functions then decode it without touching
 * the network. Failures come on two levels: AskCups reports those of the connection and of HTTP,
 * the decoders those that IPP carries inside a body with HTTP status 200.
 */
#include "printer/cups.h"

#include <chrono>
#include <string>
#include <utility>

#include "platform/os_error.h"
#include "printer/ipp.h"
#include "printer/ipp_status.h"

namespace brantel::printer {
namespace {

// "client-error-not-found": the scheduler has no printers.
constexpr uint16_t kNotFound = 0x0406;

// The scheduler's answer: a list of names is small, so a body beyond this
// is no listing and reading on would only fill memory. The same bound as a
// printer's answer.
constexpr size_t kMaxResponseBody = 16 << 20;

// Serves both points in AskCups where the limit can run out: with no response yet, and with a body
// that broke off.
std::string TimeLimitText() {
  return "cups: no answer within " + std::to_string(kCupsTimeLimit.count()) +
         " seconds";
}

}  // namespace

std::string CupsWhere(const platform::SpoolerAddress& where) {
  if (!where.socket_path.empty()) return where.socket_path;
  // A colon is taken as the sign of an IPv6 address, whose own colons would otherwise run into the
  // one before the port.
  std::string host = where.host.find(':') != std::string::npos
                         ? "[" + where.host + "]"
                         : where.host;
  return host + ":" + std::to_string(where.port);
}

http::Address CupsAddress(const platform::SpoolerAddress& where,
                          std::string path) {
  http::Address address;
  address.scheme = "http";
  if (!where.socket_path.empty()) {
    // With a socket path the host is only a name for the request, and the port is left unset.
    address.host = "localhost";
    address.unix_socket = where.socket_path;
  } else {
    address.host = where.host.find(':') != std::string::npos
                       ? "[" + where.host + "]"
                       : where.host;
    address.port = std::to_string(where.port);
  }
  address.path = std::move(path);
  return address;
}

std::string CupsGetPrintersRequest() {
  ipp::Message request;
  request.code = ipp::kCupsGetPrinters;
  request.request_id = 1;
  ipp::Group& op = request.groups.emplace_back();
  op.tag = ipp::kOperationAttributes;
  // IPP wants the charset first and the natural language second in every request, so the order of
  // these calls matters.
  op.attributes.push_back(
      ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8"));
  op.attributes.push_back(ipp::Attribute::String(
      ipp::kNaturalLanguage, "attributes-natural-language", "en"));
  op.attributes.push_back(ipp::Attribute::String(
      ipp::kKeyword, "requested-attributes", "printer-name"));
  // Fixed, short attributes: the encoding cannot fail.
  return ipp::Encode(request).value_or(std::string());
}

Result<std::vector<std::string>> CupsPrinterNamesFromResponse(
    std::string_view body) {
  Result<ipp::Message> decoded = ipp::Decode(body);
  if (!decoded) return Fail(decoded.error().Wrap("cups: bad response"));
  const ipp::Message& response = *decoded;
  std::vector<std::string> names;
  // Tested before the general failure check, which would turn a scheduler without printers into an
  // error.
  if (response.code == kNotFound) return names;
  // Successful IPP codes end at 0x00ff: 0x0001 passes, 0x0401 fails.
  if (response.code > 0x00ff) {
    return Fail("cups: " + ipp::StatusText(response.code));
  }
  for (const ipp::Group& g : response.groups) {
    if (g.tag != ipp::kPrinterAttributes) continue;
    const ipp::Attribute* name = g.Find("printer-name");
    // A printer group without a name is skipped and does not fail the listing.
    if (name != nullptr && !name->values.empty()) {
      names.push_back(name->values[0].data);
    }
  }
  return names;
}

Result<std::vector<std::string>> CupsPrinterNames(
    Context& ctx, const platform::SpoolerAddress& where) {
  return CupsPrinterNames(http::DefaultClient(), ctx, where);
}

namespace {

// One IPP request to the scheduler and the body of its answer.
Result<std::string> AskCups(http::Client& client, Context& ctx,
                            const platform::SpoolerAddress& where,
                            const std::string& body) {
  auto session = client.NewSession();
  if (!session) return Fail(session.error().Wrap("cups"));
  http::Request request;
  request.method = "POST";
  request.address = CupsAddress(where, "/");
  request.headers = {"Content-Type: application/ipp"};
  // Borrows the caller's bytes; body outlives the Send below even when the caller passed a
  // temporary.
  request.body = {std::span<const char>(body.data(), body.size())};
  request.body_limit = kMaxResponseBody;
  // One point in time for the whole exchange, read again below to tell a timeout from other
  // failures.
  request.deadline = std::chrono::steady_clock::now() + kCupsTimeLimit;
  auto response = (*session)->Send(ctx, request);
  if (!response) {
    // A scheduler that is not running: the system's own words for it.
    if (int os_errno = (*session)->ConnectErrno(); os_errno != 0) {
      return Fail(
          platform::ErrnoError("cups: connect " + CupsWhere(where), os_errno));
    }
    // The context is asked first, so a cancelled call is not reported as a slow scheduler even
    // when the deadline has passed too.
    if (!ctx.Done() && std::chrono::steady_clock::now() >= *request.deadline) {
      return Fail(TimeLimitText());
    }
    return Fail(response.error().Wrap("cups"));
  }
  // The body is judged before the HTTP status, so an oversized 404 page is reported as too large,
  // not as status 404.
  if (response->body_end == http::Response::BodyEnd::kOverLimit) {
    return Fail("cups: response body larger than " +
                std::to_string(kMaxResponseBody >> 20) + " MiB");
  }
  if (response->body_error) {
    if (!ctx.Done() && std::chrono::steady_clock::now() >= *request.deadline) {
      return Fail(TimeLimitText());
    }
    return Fail(response->body_error->Wrap("cups"));
  }
  if (response->code != 200) {
    return Fail("cups: HTTP status " + std::to_string(response->code));
  }
  return std::string(reinterpret_cast<const char*>(response->body.data()),
                     response->body.size());
}

}  // namespace

Result<std::vector<std::string>> CupsPrinterNames(
    http::Client& client, Context& ctx, const platform::SpoolerAddress& where) {
  auto answer = AskCups(client, ctx, where, CupsGetPrintersRequest());
  if (!answer) return Fail(answer.error());
  return CupsPrinterNamesFromResponse(*answer);
}

std::string CupsQueuePath(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/printers/";
  for (char c : name) {
    // A plain char may be negative, and the shift below would then index outside kHex.
    auto b = static_cast<unsigned char>(c);
    // Explicit ranges keep the result independent of the C locale. A slash is not among them, so a
    // name cannot add a path segment.
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                 (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                 b == '~';
    if (plain) {
      path.push_back(c);
    } else {
      path.push_back('%');
      // Byte 0xC3 gives kHex[12] and kHex[3], hence "%C3".
      path.push_back(kHex[b >> 4]);
      path.push_back(kHex[b & 0xf]);
    }
  }
  return path;
}

std::string CupsQueueUri(std::string_view name) {
  return "ipp://localhost" + CupsQueuePath(name);
}

Result<PrinterStatus> CupsPrinterStatusFromResponse(std::string_view name,
                                                    std::string_view body) {
  Result<ipp::Message> decoded = ipp::Decode(body);
  if (!decoded) return Fail(decoded.error().Wrap("cups: bad response"));
  // Here the code concerns the one queue asked about, so it is an error, while the listing reads
  // the same code as an empty result.
  if (decoded->code == kNotFound) {
    return Fail("cups: no printer called \"" + std::string(name) + "\"");
  }
  if (!ipp::IsSuccessful(decoded->code)) {
    return Fail("cups: " + ipp::StatusText(decoded->code));
  }
  return PrinterStatusFromIpp(*decoded);
}

Result<PrinterStatus> CupsPrinterStatus(http::Client& client, Context& ctx,
                                        const platform::SpoolerAddress& where,
                                        std::string_view name) {
  // The URI names localhost whatever `where` holds; `where` decides only how the scheduler is
  // reached.
  std::string uri = CupsQueueUri(name);
  auto answer =
      AskCups(client, ctx, where, EncodeGetPrinterAttributes(uri, "korvane"));
  if (!answer) return Fail(answer.error());
  return CupsPrinterStatusFromResponse(name, *answer);
}

}  // namespace brantel::printer
