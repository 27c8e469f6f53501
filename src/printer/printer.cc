#include "printer/printer.h"

namespace brantel::printer {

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

// No connection type has a path yet: every listing and print is refused.
Status GetPrinters(Context&, const ListRequest&, const AsyncInfo&) {
  return Fail("invalid printer type");
}

Result<Response> PrintDocument(Context&, const Document&) {
  return Fail("invalid printer type");
}

}  // namespace brantel::printer
