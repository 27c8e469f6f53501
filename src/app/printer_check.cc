#include "app/printer_check.h"

#include <memory>
#include <thread>
#include <utility>

#include "app/test_document.h"
#include "base/context.h"
#include "base/io.h"
#include "cmd/native_command.h"
#include "platform/interrupt.h"
#include "platform/stdio.h"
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

// Runs `work` as the background task and waits for the context to end.
void RunCheck(const CheckIo& io, std::function<void(Context&)> work) {
  std::shared_ptr<Context> ctx = Context::New();
  io.watch_interrupt(
      [ctx] { ctx->Cancel(Error("cancelled by user interrupt")); });
  std::thread([ctx, work = std::move(work)] {
    work(*ctx);
    ctx->Cancel();
  }).detach();
  ctx->Wait();
}

}  // namespace

CheckIo ProcessCheckIo() {
  return CheckIo{&platform::StdoutWriter(), platform::WatchInterrupt};
}

Status TestListPrinters(std::string_view sub_cmd, host::Host& messaging,
                        const CheckIo& io) {
  if (sub_cmd.empty()) {
    (void)WriteAll(*io.out, kTypeHint);
    return Fail(HelpRequested());
  }
  printer::ListRequest request;
  request.printer_type = ToUpper(sub_cmd);
  request.timeout = 15;
  ByteWriter* out = io.out;
  RunCheck(io, [request = std::move(request), out, &messaging](Context& ctx) {
    printer::AsyncInfo on_printer = [out, &messaging](printer::Info info) {
      cmd::OutgoingMessage message;
      message.response_data = json::Encode(info);
      if (Status s = messaging.PostMessage(*out, message); !s) {
        (void)WriteAll(*out,
                       "Messaging.PostMessage error: " + s.error().message());
      }
    };
    if (Status s = printer::GetPrinters(ctx, request, on_printer); !s) {
      (void)WriteAll(*out,
                     "Unable to get printers. Error: " + s.error().message());
    }
  });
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
  RunCheck(io, [document = std::move(document), out](Context& ctx) mutable {
    if (auto result = printer::PrintDocument(ctx, document); !result) {
      (void)WriteAll(*out, "Print Document error: " + result.error().message());
    }
  });
  return OkStatus();
}

}  // namespace brantel::app
