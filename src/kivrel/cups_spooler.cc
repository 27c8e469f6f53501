#include "kivrel/cups_spooler.h"

#include <utility>

#include "base/context.h"
#include "platform/os_error.h"
#include "printer/ipp.h"

namespace brantel::kivrel {
namespace {

constexpr uint16_t kNotFound = 0x0406;
constexpr uint16_t kFormatNotSupported = 0x040a;

// The scheduler's answer to a Print-Job is a few hundred bytes.
constexpr size_t kMaxAnswer = size_t{1} << 20;

// Connecting to a local scheduler is quick; once connected, the document
// goes on for as long as the scheduler keeps taking it.
constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kStallLimit{40};

constexpr std::string_view kUser = "kivrel";

std::string Where(const platform::SpoolerAddress& where) {
  if (!where.socket_path.empty()) return where.socket_path;
  std::string host = where.host.find(':') != std::string::npos
                         ? "[" + where.host + "]"
                         : where.host;
  return host + ":" + std::to_string(where.port);
}

}  // namespace

std::string QueuePath(std::string_view printer) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/printers/";
  for (unsigned char c : printer) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                 c == '~';
    if (plain) {
      path += static_cast<char>(c);
    } else {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    }
  }
  return path;
}

Result<std::string> EncodeCupsPrintJob(std::string_view printer,
                                       std::string_view user,
                                       std::string_view job,
                                       std::string_view format) {
  ipp::Message request;
  request.version_major = 2;
  request.version_minor = 0;
  request.code = ipp::kPrintJob;
  request.request_id = 1;
  request.groups.push_back(ipp::Group{
      ipp::kOperationAttributes,
      {
          ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8"),
          ipp::Attribute::String(ipp::kNaturalLanguage,
                                 "attributes-natural-language", "en"),
          ipp::Attribute::String(ipp::kUri, "printer-uri",
                                 "ipp://localhost" + QueuePath(printer)),
          ipp::Attribute::String(ipp::kNameWithoutLanguage,
                                 "requesting-user-name", user),
          ipp::Attribute::String(ipp::kNameWithoutLanguage, "job-name", job),
          ipp::Attribute::String(ipp::kMimeMediaType, "document-format",
                                 format),
      }});
  return ipp::Encode(request);
}

Status CupsJobOutcome(std::string_view body, std::string_view printer,
                      std::string_view format) {
  Result<ipp::Message> decoded = ipp::Decode(body);
  if (!decoded) return Fail(decoded.error().Wrap("cups: bad response"));
  uint16_t code = decoded->code;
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
  if (!ipp_request) return Fail(ipp_request.error().Wrap("encode job"));
  auto session = client_.NewSession();
  if (!session) return Fail(session.error().Wrap("cups"));

  http::Request request;
  request.method = "POST";
  request.address.scheme = "http";
  if (!where_.socket_path.empty()) {
    request.address.host = "localhost";
    request.address.unix_socket = where_.socket_path;
  } else {
    request.address.host = where_.host.find(':') != std::string::npos
                               ? "[" + where_.host + "]"
                               : where_.host;
    request.address.port = std::to_string(where_.port);
  }
  request.address.path = QueuePath(printer);
  request.headers = {"Content-Type: application/ipp"};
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
    if (int os_errno = (*session)->ConnectErrno(); os_errno != 0) {
      return Fail(
          platform::ErrnoError("cups: connect " + Where(where_), os_errno));
    }
    return Fail(response.error().Wrap("cups"));
  }
  if (response->body_error) return Fail(response->body_error->Wrap("cups"));
  if (response->code != 200) {
    return Fail("cups: HTTP status " + response->status);
  }
  std::string_view answer(reinterpret_cast<const char*>(response->body.data()),
                          response->body.size());
  return CupsJobOutcome(answer, printer, format);
}

}  // namespace brantel::kivrel
