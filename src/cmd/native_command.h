// The one-command run: read one frame, dispatch it by name, post the reply.
#ifndef BRANTEL_CMD_NATIVE_COMMAND_H_
#define BRANTEL_CMD_NATIVE_COMMAND_H_

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/json.h"
#include "host/host.h"

namespace brantel::cmd {

// The decoded request frame.
struct IncomingCommand {
  static constexpr const char* kJsonName = "IncomingCommand";
  std::string command;       // "command"
  std::string request_data;  // "requestData", raw JSON; empty when absent

  void DescribeJson(json::FieldSet& f) {
    f.String("command", &command);
    f.TakeRaw("requestData", &request_data);
  }
};

// Chrome delivers a message from the host only up to this many bytes of
// JSON; a longer one is lost, and the extension sees only a broken
// connection.
inline constexpr size_t kBrowserMessageLimit = 1048576;

// The reply frame.
struct OutgoingMessage {
  std::string command;                       // "command", echoed
  std::string error;                         // "error", left out when empty
  std::optional<std::string> response_data;  // "responseData", raw JSON

  void WriteJson(json::Writer& w) const;
};

// The reply data of "GetPrinterTypes".
struct TypeResponse {
  std::vector<std::string> types;  // "types", left out when empty
  void WriteJson(json::Writer& w) const;
};
TypeResponse GetPrinterTypes();

// Runs one command exchange over standard input and output and returns
// when the run's context ends: after the reply, or when the input ends
// before a frame. A user interrupt ends the process with exit code 0 and
// no reply started after it (a reply being written is finished first);
// during device work it first cancels the run's context with the cause
// "cancelled by user interrupt". During device work standard input is
// also watched (never read) for its end: when the browser closes it, the
// run's context is cancelled with the cause "browser closed the
// connection", logged at WARN as "Cancelling command", and the run ends
// the same way, without a reply.
void WaitForCommand(host::Host& messaging);

// Reads one command frame into `command`. A frame that cannot be read or
// decoded is logged and leaves what could be decoded. Returns false when
// the input ended before a frame: the run ends without a reply.
bool ReadCommand(host::Host& messaging, ByteReader& in,
                 IncomingCommand* command);

// Posts one reply frame. A reply whose JSON exceeds kBrowserMessageLimit
// is not written: in its place goes the error "reply of N bytes exceeds
// the browser's message limit of 1048576 bytes" with a null result (the
// command name cut to 1 KiB), and the same text is logged at ERROR.
// Returns the write's failure.
Status PostReply(host::Host& messaging, ByteWriter& out,
                 const OutgoingMessage& reply);

// Logs, dispatches and posts the final reply. A handler may consume the
// request data (a large document is decoded where it lies).
void ParseNativeCommand(IncomingCommand& command, Context& ctx,
                        host::Host& messaging, ByteWriter& out);

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_NATIVE_COMMAND_H_
