/*
 * Maps the printer records to and from JSON and routes listing, printing and status requests by
 * connection type. Each router compares the type string, then hands the call to the matching
 * function together with the one dependency from PrinterDeps that it needs. Printing does more
 * than route: it checks the wait first, and for "RAW" it chains a language check, the print and
 * the following of the job.
 */
#include "printer/printer.h"

#include "printer/ipp_status.h"
#include "printer/listing.h"
#include "printer/print_direct.h"
#include "printer/print_ipp.h"
#include "printer/print_raw.h"
#include "printer/printer_deps.h"
#include "printer/raw_status.h"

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
  // A list that is present but empty is left out too, so a reader never sees an empty array.
  if (additional_info && !additional_info->empty()) {
    w.Key("additionalInfo");
    w.StringList(*additional_info);
  }
  w.EndObject();
}

void Config::DescribeJson(json::FieldSet& f) {
  f.String("type", &printer_type);
  f.String("uri", &printer_uri);
  f.OptString("name", &printer_name);
  f.OptInt("port", &port);
  f.OptString("userName", &user_name);
  f.OptString("password", &password);
  f.OptInt("useTLS", &use_tls);
  f.OptString("language", &language);
}

void Document::DescribeJson(json::FieldSet& f) {
  f.Record("config", &printer_config);
  f.TakeString("content", &content);
  f.String("name", &name);
  f.String("mimeType", &mime_type);
  f.OptInt("wait", &wait);
}

void Response::WriteJson(json::Writer& w) const {
  w.BeginObject();
  // Without a job the object stays empty, which is the answer to a print that did not wait.
  if (job) {
    w.Key("job");
    job->WriteJson(w);
  }
  w.EndObject();
}

Status GetPrinters(Context& ctx, const ListRequest& request,
                   const AsyncInfo& on_printer, const PrinterDeps& deps) {
  if (request.printer_type == "IPP") {
    return GetPrintersIpp(ctx, request, on_printer, deps.browse_ipp);
  }
  if (request.printer_type == "DIRECT") {
    return GetPrintersDirect(ctx, request, on_printer, deps.list_spooler);
  }
  if (request.printer_type == "RAW") {
    return GetPrintersRaw(ctx, request, on_printer, deps.browse_raw);
  }
  return Fail("invalid printer type");
}

Result<Response> PrintDocument(Context& ctx, Document& document,
                               const PrinterDeps& deps) {
  // Runs before the type is looked at, so -1 or 601 is refused for an unknown type too, while 0
  // and 600 pass.
  if (document.wait && (*document.wait < 0 || *document.wait > kMaxWait)) {
    return Fail("wait must be from 0 to " + std::to_string(kMaxWait) +
                " seconds");
  }
  const std::string& type = document.printer_config.printer_type;
  if (type == "IPP") return PrintDocumentIpp(ctx, document, deps.post_ipp);
  if (type == "DIRECT") {
    auto printed = PrintDocumentDirect(ctx, document, deps.new_child);
    // Only a successful print gets a job, and it keeps the JobStatus defaults because nothing
    // follows it further.
    if (printed && document.wait) printed->job = JobStatus{};
    return printed;
  }
  if (type == "RAW") {
    // The language matters only for the status, but it is checked before printing: otherwise a
    // document would come out on paper before its request was refused.
    if (Status s = CheckRawLanguage(document.printer_config); !s) {
      return Fail(s.error());
    }
    auto printed = PrintDocumentRaw(ctx, document, deps.dial_raw);
    if (!printed || !document.wait) return printed;
    // Following opens connections of its own through the same dialer. It fails only when ctx ends,
    // and that failure then replaces the response although the document has already been sent.
    auto job =
        FollowJobRaw(ctx, document.printer_config,
                     std::chrono::seconds(*document.wait), deps.dial_raw);
    if (!job) return Fail(job.error());
    return Response{std::move(*job)};
  }
  return Fail("invalid printer type");
}

Result<PrinterStatus> GetPrinterStatus(Context& ctx, const Config& config,
                                       const PrinterDeps& deps) {
  if (config.printer_type == "IPP") {
    return GetPrinterStatusIpp(ctx, config, deps.post_ipp);
  }
  if (config.printer_type == "DIRECT") {
    // For this type the URI field holds the spooler's printer name, not a network address.
    return deps.spooler_status(ctx, config.printer_uri);
  }
  if (config.printer_type == "RAW") {
    return GetPrinterStatusRaw(ctx, config, deps.dial_raw);
  }
  return Fail("invalid printer type");
}

}  // namespace brantel::printer
