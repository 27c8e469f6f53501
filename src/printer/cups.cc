#include "printer/cups.h"

#include <string>
#include <utility>

#include "printer/ipp.h"

namespace brantel::printer {
namespace {

// "client-error-not-found": the scheduler has no printers.
constexpr uint16_t kNotFound = 0x0406;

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
    Context&, const platform::SpoolerAddress&) {
  return Fail("CUPS listing not available");
}

}  // namespace brantel::printer
