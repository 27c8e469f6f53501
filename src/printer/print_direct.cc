/*
 * Turns the Base64 content into bytes, starts the sibling program with a pipe as its standard
 * input, writes the bytes, closes the pipe and waits for the exit. The steps depend on this order,
 * and the first that fails ends the run with its own step name in the error.
 */
#include "printer/print_direct.h"

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "base/strconv.h"

namespace brantel::printer {
namespace {

// Logs the bare error behind `message` but returns it wrapped in `step`; the result converts to a
// Result of whatever type the caller returns.
std::unexpected<Error> Failed(std::string_view message, std::string_view step,
                              const Error& error) {
  log::Error(std::string(message) + error.message());
  return Fail(error.Wrap(step));
}

}  // namespace

std::string SiblingProgram() {
  return "./kivrel" + std::string(platform::ExecutableSuffix());
}

Result<Response> PrintDocumentDirect(Context& ctx, Document& document,
                                     const ChildFactory& new_child) {
  Result<size_t> decoded = base64::DecodeInPlace(
      std::span<char>(document.content.data(), document.content.size()));
  if (!decoded) {
    return Failed("Unable to parse document content. Error: ",
                  "parse document content", decoded.error());
  }
  // The decoded bytes are shorter than the text they overwrite, so only the first *decoded count.
  std::span<const char> bytes(document.content.data(), *decoded);

  std::unique_ptr<platform::ChildProcess> child = new_child(
      SiblingProgram(), {"/pipe", document.printer_config.printer_uri});
  if (Status s = child->OpenInput(); !s) {
    return Failed("Unable to open stdin pipe. Error: ", "open stdin pipe",
                  s.error());
  }
  if (Status s = child->Start(ctx); !s) {
    return Failed("Unable to start print command. Error: ", "print command",
                  s.error());
  }
  if (Status s = child->Write(bytes); !s) {
    return Failed("Unable to write document content. Error: ",
                  "write document content", s.error());
  }
  // The end of input tells the child that the document is complete; it has to come before Wait, or
  // a child reading to the end would never exit.
  if (Status s = child->CloseInput(); !s) {
    return Failed("Unable to close stdin pipe. Error: ", "close stdin pipe",
                  s.error());
  }
  if (Status s = child->Wait(); !s) {
    // Ended by the run's end (the browser left, an interrupt): the sibling
    // was stopped on purpose, and the cause is already in the log.
    if (std::optional<Error> cause = ctx.Cause(); cause && ctx.Done()) {
      return Fail(cause->Wrap("print command"));
    }
    std::string details(strconv::TrimSpace(child->ErrorOutput()));
    log::Error("Print command failed. Error: " + s.error().message() +
               " Details: " + details);
    return Fail("print command: " + s.error().message() + ": " + details);
  }
  return Response{};
}

}  // namespace brantel::printer
