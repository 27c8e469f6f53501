#include "cmd/printer_handlers.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "printer/printer.h"
#include "printer/printer_deps.h"

namespace brantel::cmd {
namespace {

// The listing has no result record: the reply's data stays null.
struct NoRecord {
  void WriteJson(json::Writer& w) const { w.Null(); }
};

}  // namespace

void TypeResponse::WriteJson(json::Writer& w) const {
  w.BeginObject();
  if (!types.empty()) {
    w.Key("types");
    w.StringList(types);
  }
  w.EndObject();
}

TypeResponse PrinterTypes() { return TypeResponse{{"IPP", "DIRECT", "RAW"}}; }

void GetPrinterTypes(const HandlerArgs&, OutgoingMessage& reply) {
  reply.response_data = json::Encode(PrinterTypes());
}

void GetPrinters(const HandlerArgs& args, OutgoingMessage& reply) {
  host::Channel& channel = args.channel;
  const std::string& name = args.command.command;
  printer::AsyncInfo post_each = [&channel, &name](printer::Info info) {
    OutgoingMessage message;
    message.command = name;
    message.response_data = json::Encode(info);
    if (auto s = PostReply(channel, message); !s) {
      log::Error("Messaging.PostMessage error: " + s.error().message());
    }
  };
  RunHandler<printer::ListRequest, NoRecord>(
      args.command, reply,
      "Unable to unmarshall printers list request. Error: %v",
      "Unable to get printers. Error: %v", [&](printer::ListRequest& request) {
        DeviceResult<NoRecord> result;
        if (auto s = printer::GetPrinters(args.ctx, request, post_each,
                                          args.devices.printer);
            !s) {
          result.error = s.error();
        }
        return result;
      });
}

// The handler pattern of RunHandler, decoding in place: a document of tens
// of megabytes is neither copied out of the frame nor out of the request
// data.
void PrintDocument(const HandlerArgs& args, OutgoingMessage& reply) {
  printer::Document document;
  if (Status s = json::DecodeTaking(&args.command.request_data, &document);
      !s) {
    reply.error = s.error().message();
    log::Error(
        FormatMessage("Unable to unmarshall print document request. Error: %v",
                      s.error().message()));
    return;
  }
  auto result =
      printer::PrintDocument(args.ctx, document, args.devices.printer);
  if (!result) {
    reply.error = result.error().message();
    // A print the run's end stopped (the browser left, an interrupt) is no
    // failure to report: the cause is already in the log.
    if (!args.ctx.Done()) {
      log::Error(FormatMessage("Unable to print document. Error: %v",
                               result.error().message()));
    }
    return;
  }
  reply.response_data = json::Encode(*result);
}

void GetPrinterStatus(const HandlerArgs& args, OutgoingMessage& reply) {
  RunHandler<printer::Config, printer::PrinterStatus>(
      args.command, reply,
      "Unable to unmarshall printer status request. Error: %v",
      "Unable to get printer status. Error: %v", [&](printer::Config& config) {
        DeviceResult<printer::PrinterStatus> result;
        auto status =
            printer::GetPrinterStatus(args.ctx, config, args.devices.printer);
        if (status) {
          result.record = std::move(*status);
        } else {
          result.error = status.error();
        }
        return result;
      });
}

}  // namespace brantel::cmd
