/*
 * Runs the two printer checks of the command line. Each one tests its arguments, builds a request
 * and gives the printer work to cmd::RunInterruptible as a task; Result then turns the interrupt
 * flag and the task's Outcome into the returned status. An interrupt can end the wait while the
 * task still works, so a task owns its request, shares the Outcome and holds no reference to the
 * caller's stack.
 */
#include "app/printer_check.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "app/test_document.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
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

namespace {

// What the work task leaves for the check once it has ended: the failure
// that ended it, and whether a printer frame could not be written (already
// printed and logged). Shared with the task, which a user interrupt leaves
// running on its own.
struct Outcome {
  // Not atomic: the task writes it, and it is read only when the wait ended without an interrupt,
  // that is, after the task.
  std::optional<Error> failure;
  // Printers may be handed over from the discovery's own task.
  std::atomic<bool> post_failed = false;
};

// The check's result once the context has ended: nothing after an
// interrupt (the exit code stays 0), else the task's failure.
Status Result(bool interrupted, const Outcome& outcome) {
  // Must come first: after an interrupt the task may still be writing `failure`, and reading it
  // would be a data race.
  if (interrupted) return OkStatus();
  // Goes before post_failed when both are set, since it carries a text still to be reported, while
  // a failed frame has already been printed.
  if (outcome.failure) return Fail(*outcome.failure);
  if (outcome.post_failed) return Fail(HelpRequested());
  return OkStatus();
}

}  // namespace

Status TestListPrinters(std::string_view sub_cmd, const CheckDeps& deps) {
  if (sub_cmd.empty()) {
    (void)WriteAll(*deps.out, kTypeHint);
    return Fail(HelpRequested());
  }
  printer::ListRequest request;
  request.printer_type = ToUpper(sub_cmd);
  request.timeout = 15;
  // The pointers are copied out because `deps` itself may be gone while an interrupted task still
  // runs; only what they point to has to live on.
  ByteWriter* err = deps.err;
  host::Channel* channel = deps.channel;
  const printer::PrinterDeps* printers = deps.printers;
  auto outcome = std::make_shared<Outcome>();
  auto list = [request = std::move(request), err, channel, printers,
               outcome](Context& ctx) {
    // Holds its own copies, as it may be called from the discovery's task.
    printer::AsyncInfo on_printer = [err, channel,
                                     outcome](printer::Info info) {
      cmd::OutgoingMessage message;
      message.response_data = json::Encode(info);
      if (Status s = channel->Post(message); !s) {
        std::string text =
            "Messaging.PostMessage error: " + s.error().message();
        log::Error(text);
        (void)WriteAll(*err, text + "\n");
        // Only noted, so the printers that follow are still posted.
        outcome->post_failed = true;
      }
    };
    if (Status s = printer::GetPrinters(ctx, request, on_printer, *printers);
        !s) {
      outcome->failure =
          Error("Unable to get printers. Error: " + s.error().message());
    }
  };
  bool interrupted =
      cmd::RunInterruptible(deps.watch_interrupt, std::move(list));
  return Result(interrupted, *outcome);
}

Status TestPrinter(std::span<const std::string> rest, std::string_view sub_cmd,
                   const CheckDeps& deps) {
  if (sub_cmd.empty()) {
    (void)WriteAll(*deps.out, kTypeHint);
    return Fail(HelpRequested());
  }
  // The size is tested before rest[0] is read. An empty first argument is refused even if others
  // follow.
  if (rest.empty() || rest[0].empty()) {
    (void)WriteAll(*deps.out, kPrinterHint);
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
  // Compared after ToUpper, so "raw" matches too.
  if (document.printer_config.printer_type == "RAW") {
    std::string_view label = TestLabelZpl();
    // base64::Encode appends to its output; without this the label would follow the PDF's text.
    document.content.clear();
    base64::Encode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()),
                                 label.size()),
        &document.content);
    document.mime_type = "application/vnd.zebra-zpl";
  }
  const printer::PrinterDeps* printers = deps.printers;
  auto outcome = std::make_shared<Outcome>();
  // `mutable` because the captured document would otherwise be const inside the task.
  auto print = [document = std::move(document), printers,
                outcome](Context& ctx) mutable {
    if (auto result = printer::PrintDocument(ctx, document, *printers);
        !result) {
      outcome->failure =
          Error("Print Document error: " + result.error().message());
    }
  };
  bool interrupted =
      cmd::RunInterruptible(deps.watch_interrupt, std::move(print));
  return Result(interrupted, *outcome);
}

}  // namespace brantel::app
