#include "printer/cups.h"

#include <curl/curl.h>

#include <string>
#include <utility>

#include "base/curl.h"
#include "platform/os_error.h"
#include "printer/ipp.h"

namespace brantel::printer {
namespace {

// "client-error-not-found": the scheduler has no printers.
constexpr uint16_t kNotFound = 0x0406;

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// "/run/cups/cups.sock", "localhost:631", "[::1]:631".
std::string Where(const platform::SpoolerAddress& where) {
  if (!where.socket_path.empty()) return where.socket_path;
  std::string host = where.host.find(':') != std::string::npos
                         ? "[" + where.host + "]"
                         : where.host;
  return host + ":" + std::to_string(where.port);
}

}  // namespace

std::string CupsGetPrintersRequest() {
  ipp::Message request;
  request.code = ipp::kCupsGetPrinters;
  request.request_id = 1;
  ipp::Group& op = request.groups.emplace_back();
  op.tag = ipp::kOperationAttributes;
  op.attributes.push_back(
      ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8"));
  op.attributes.push_back(ipp::Attribute::String(
      ipp::kNaturalLanguage, "attributes-natural-language", "en"));
  op.attributes.push_back(ipp::Attribute::String(
      ipp::kKeyword, "requested-attributes", "printer-name"));
  std::string body;
  (void)ipp::Encode(request, &body);  // fixed, short attributes
  return body;
}

Result<std::vector<std::string>> CupsPrinterNamesFromResponse(
    std::string_view body) {
  ipp::Message response;
  if (std::string fault = ipp::Decode(body, &response); !fault.empty()) {
    return Fail("cups: bad response: " + fault);
  }
  std::vector<std::string> names;
  if (response.code == kNotFound) return names;
  if (response.code > 0x00ff) {
    return Fail("cups: " + ipp::StatusText(response.code));
  }
  for (const ipp::Group& g : response.groups) {
    if (g.tag != ipp::kPrinterAttributes) continue;
    const ipp::Attribute* name = g.Find("printer-name");
    if (name != nullptr && !name->values.empty()) {
      names.push_back(name->values[0].data);
    }
  }
  return names;
}

Result<std::vector<std::string>> CupsPrinterNames(
    Context& ctx, const platform::SpoolerAddress& where) {
  auto easy = curl::Easy::Create();
  if (!easy) return Fail(easy.error().Wrap("cups"));
  CURL* h = easy->get();
  std::string request = CupsGetPrintersRequest();
  std::string url = "http://localhost/";
  if (!where.socket_path.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, where.socket_path.c_str());
  } else {
    url = "http://" + Where(where) + "/";
  }
  std::string response;
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/ipp");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  Status s = easy->Perform(ctx);
  curl_slist_free_all(headers);
  if (!s) {
    // A scheduler that is not running: the system's own words for it.
    long os_errno = 0;
    if (easy->code() == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK &&
        os_errno != 0) {
      return Fail(platform::ErrnoError("cups: connect " + Where(where),
                                       static_cast<int>(os_errno)));
    }
    return Fail(s.error().Wrap("cups"));
  }
  long http_status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http_status);
  if (http_status != 200) {
    return Fail("cups: HTTP status " + std::to_string(http_status));
  }
  return CupsPrinterNamesFromResponse(response);
}

}  // namespace brantel::printer
