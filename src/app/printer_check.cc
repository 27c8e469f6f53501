#include "app/printer_check.h"

#include <utility>

#include "app/test_document.h"
#include "base/context.h"
#include "base/io.h"
#include "cmd/native_command.h"
#include "printer/printer.h"

namespace brantel::app {
namespace {

constexpr std::string_view kTypeHint =
    "Specify a connection type. [IPP,WINDOWS]\n";
constexpr std::string_view kPrinterHint =
    "Specify an IPP address or printer name.\n";

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Status TestListPrinters(std::string_view sub_cmd, const CheckIo& io) {
  if (sub_cmd.empty()) {
    (void)WriteAll(*io.out, kTypeHint);
    return Fail(HelpRequested());
  }
  printer::ListRequest request;
  request.printer_type = ToUpper(sub_cmd);
  request.timeout = 15;
  ByteWriter* out = io.out;
  host::Channel* channel = io.channel;
  const printer::Links* printers = io.printers;
  auto list = [request = std::move(request), out, channel,
               printers](Context& ctx) {
    printer::AsyncInfo on_printer = [out, channel](printer::Info info) {
      cmd::OutgoingMessage message;
      message.response_data = json::Encode(info);
      if (Status s = channel->Post(message); !s) {
        (void)WriteAll(*out,
                       "Messaging.PostMessage error: " + s.error().message());
      }
    };
    if (Status s = printer::GetPrinters(ctx, request, on_printer, *printers);
        !s) {
      (void)WriteAll(*out,
                     "Unable to get printers. Error: " + s.error().message());
    }
  };
  cmd::RunInterruptible(io.watch_interrupt, std::move(list));
  return OkStatus();
}

Status TestPrinter(std::span<const std::string> rest, std::string_view sub_cmd,
                   const CheckIo& io) {
  if (sub_cmd.empty()) {
    (void)WriteAll(*io.out, kTypeHint);
    return Fail(HelpRequested());
  }
  if (rest.empty() || rest[0].empty()) {
    (void)WriteAll(*io.out, kPrinterHint);
    return Fail(HelpRequested());
  }
  printer::Document document;
  document.printer_config.printer_type = ToUpper(sub_cmd);
  document.printer_config.printer_uri = rest[0];
  document.printer_config.printer_name = "Test Printer";
  document.printer_config.user_name = "Korvane";
  document.content = TestDocumentBase64();
  document.name = "Scale Ticket Test";
  document.mime_type = "application/pdf";
  ByteWriter* out = io.out;
  const printer::Links* printers = io.printers;
  auto print = [document = std::move(document), out,
                printers](Context& ctx) mutable {
    if (auto result = printer::PrintDocument(ctx, document, *printers);
        !result) {
      (void)WriteAll(*out, "Print Document error: " + result.error().message());
    }
  };
  cmd::RunInterruptible(io.watch_interrupt, std::move(print));
  return OkStatus();
}

}  // namespace brantel::app
