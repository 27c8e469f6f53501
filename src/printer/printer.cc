#include "printer/printer.h"

#include "printer/listing.h"

namespace brantel::printer {

void ListRequest::DescribeJson(json::FieldSet& f) {
  f.String("type", &printer_type);
  f.OptInt("timeout", &timeout);
}

void Info::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("type");
  w.String(printer_type);
  w.Key("uri");
  w.String(printer_uri);
  w.Key("name");
  w.String(printer_name);
  if (port) {
    w.Key("port");
    w.Int(*port);
  }
  if (additional_info && !additional_info->empty()) {
    w.Key("additionalInfo");
    w.StringList(*additional_info);
  }
  w.EndObject();
}

void Response::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.EndObject();
}

Status GetPrinters(Context& ctx, const ListRequest& request,
                   const AsyncInfo& on_printer) {
  if (request.printer_type == "IPP") {
    return GetPrintersIpp(ctx, request, on_printer);
  }
  if (request.printer_type == "DIRECT") {
    return GetPrintersDirect(ctx, request, on_printer);
  }
  return Fail("invalid printer type");
}

// No connection type has a printing path yet: every print is refused.

Result<Response> PrintDocument(Context&, const Document&) {
  return Fail("invalid printer type");
}

}  // namespace brantel::printer
