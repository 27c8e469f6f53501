/*
 * Prints a document with one IPP request: builds the printer's address from the config, encodes
 * the Print-Job attributes, decodes the Base64 content and posts both together. The answer is
 * judged in layers, first the transport, then the HTTP code, the IPP encoding and last the IPP
 * status. The same address text serves as the POST target and as the printer-uri attribute. The
 * sending itself is left to the HttpPoster handed in.
 */
#include "printer/print_ipp.h"

#include <utility>

#include "base/base64.h"
#include "base/http_client.h"
#include "base/log.h"
#include "printer/ipp.h"
#include "printer/ipp_status.h"

namespace brantel::printer {
namespace {

constexpr std::string_view kDefaultPath = "/ipp/print";
constexpr std::string_view kDefaultUser = "korvane";

std::unexpected<Error> Failed(std::string_view message, std::string_view step,
                              const Error& error) {
  log::Error(std::string(message) + error.message());
  return Fail(error.Wrap(step));
}

}  // namespace

Url FormatUriForIppPrint(Config config) {
  std::string scheme = config.use_tls && *config.use_tls > 0 ? "https" : "http";
  std::string text = config.printer_uri;
  if (text.find("://") == std::string::npos) text = scheme + "://" + text;
  Url url;
  if (auto parsed = ParseUrl(text); parsed) {
    url = std::move(*parsed);
  } else {
    log::Error("Error parsing Printer Uri: " + parsed.error().message());
    url.scheme = scheme;
    // No request can go to this host; with the password masked, the
    // failure that quotes it cannot tell the password either.
    url.host = http::MaskUserInfo(text);
    url.path = kDefaultPath;
  }
  if (url.scheme.empty()) url.scheme = scheme;
  if (url.path.empty()) url.path = kDefaultPath;
  // Applies to an address from either branch above; without a positive port, one given in the
  // address stays.
  if (config.port && *config.port > 0) {
    std::string name = url.Hostname();
    std::string port = std::to_string(*config.port);
    // A colon in the bare host name marks an IPv6 address, which needs brackets to keep its colons
    // apart from the port: fe80::1 with port 631 becomes [fe80::1]:631, while printer:80 becomes
    // printer:631.
    url.host = name.find(':') != std::string::npos ? "[" + name + "]:" + port
                                                   : name + ":" + port;
  }
  log::Info("Final Printer Uri: " + url.Text(true));
  return url;
}

Result<std::string> EncodePrintJob(std::string_view address,
                                   std::string_view user,
                                   std::string_view job_name,
                                   std::string_view mime_type) {
  ipp::Message request;
  request.version_major = 2;
  request.version_minor = 0;
  request.code = ipp::kPrintJob;
  request.request_id = 1;
  // IPP wants the operation attributes first in a request, and among them the charset and then the
  // natural language before all others, so keep this order.
  request.groups.push_back(ipp::Group{
      ipp::kOperationAttributes,
      {
          ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8"),
          ipp::Attribute::String(ipp::kNaturalLanguage,
                                 "attributes-natural-language", "en-us"),
          ipp::Attribute::String(ipp::kUri, "printer-uri", address),
          ipp::Attribute::String(ipp::kNameWithoutLanguage,
                                 "requesting-user-name", user),
          ipp::Attribute::String(ipp::kNameWithoutLanguage, "job-name",
                                 job_name),
          ipp::Attribute::String(ipp::kMimeMediaType, "document-format",
                                 mime_type),
      }});
  // Holds the attributes only; the document's bytes follow it in the POST body.
  return ipp::Encode(request);
}

// An empty user name counts as none, so the request names a user in either case.
std::string IppUser(const Config& config) {
  return config.user_name && !config.user_name->empty()
             ? *config.user_name
             : std::string(kDefaultUser);
}

Result<ipp::Message> ExchangeIpp(Context& ctx, const Config& config,
                                 const std::string& address,
                                 std::string_view request,
                                 std::span<const char> document,
                                 const HttpPoster& post) {
  // The parsed URL is only a check and is dropped; the post gets the text. This stops an address
  // that FormatUriForIppPrint could not parse before anything is sent.
  if (auto url = ParseRequestUrl(address); !url) {
    return Failed("Unable to create http request. Error: ",
                  "create http request", url.error());
  }
  IppPost http;
  http.url = address;
  // Both are views, so the caller's request and document must stay alive and unchanged until
  // `post` returns.
  http.ipp_request = request;
  http.document = document;
  // A user name without a password sends no credentials, though it still appears in the request as
  // requesting-user-name.
  if (config.user_name && config.password && !config.password->empty()) {
    http.user = *config.user_name;
    http.password = *config.password;
  }
  auto response = post(ctx, http);
  if (!response) {
    return Failed("Printer communication failed. Error: ",
                  "printer communication failed", response.error());
  }
  // IPP reports its own errors inside a successful HTTP answer, so a code outside 200 to 299 means
  // the body is not worth decoding.
  if (response->code < 200 || response->code > 299) {
    log::Error("Invalid HTTP response from printer: " + response->status);
    return Fail("invalid http response: " + response->status);
  }
  Result<ipp::Message> answer = ipp::Decode(response->body);
  if (!answer) {
    return Failed("Unable to decode IPP printer response. Error: ",
                  "decode IPP printer response failed", answer.error());
  }
  return answer;
}

Result<Response> PrintDocumentIpp(Context& ctx, Document& document,
                                  const HttpPoster& post) {
  const Config& config = document.printer_config;
  std::string user = IppUser(config);
  std::string address = FormatUriForIppPrint(config).Text();

  // Encoded before the content is touched, so a failure here leaves the document as it was.
  auto request =
      EncodePrintJob(address, user, document.name, document.mime_type);
  if (!request) {
    return Failed("Unable to encode ipp payload. Error: ", "encode ipp payload",
                  request.error());
  }

  Result<size_t> decoded = base64::DecodeInPlace(
      std::span<char>(document.content.data(), document.content.size()));
  if (!decoded) {
    return Failed("Unable to parse document content. Error: ",
                  "parse document content", decoded.error());
  }

  // Passes only the decoded bytes; what lies behind them in the buffer is left over from the
  // Base64 text.
  auto answer = ExchangeIpp(
      ctx, config, address, *request,
      std::span<const char>(document.content.data(), *decoded), post);
  // ExchangeIpp has already logged this failure, so it is passed on without a second log entry.
  if (!answer) return Fail(answer.error());
  if (!ipp::IsSuccessful(answer->code)) {
    std::string status = ipp::StatusText(answer->code);
    log::Error("Invalid IPP response from printer: " + status);
    return Fail("invalid IPP response: " + status);
  }
  // Without a wait, acceptance by the printer is the whole result and the response stays empty. A
  // wait of 0 is still a wait and goes on to FollowJobIpp.
  if (!document.wait) return Response{};
  // The job as the printer took it: its id, and often its first state.
  Result<JobStatus> job = JobStatusFromIpp(*answer);
  if (!job) return Fail(job.error());
  auto followed = FollowJobIpp(ctx, config, std::move(*job),
                               std::chrono::seconds(*document.wait), post);
  if (!followed) return Fail(followed.error());
  return Response{std::move(*followed)};
}

}  // namespace brantel::printer
