// The one-command run: read one frame, find its handler in the command
// table, run it, post the reply.
#ifndef BRANTEL_CMD_NATIVE_COMMAND_H_
#define BRANTEL_CMD_NATIVE_COMMAND_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/devices.h"
#include "host/channel.h"
#include "host/host.h"
#include "platform/stdio.h"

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

// Everything a handler may need (cmd/handler.h).
struct HandlerArgs;

// The reply data of "GetCapabilities": what this program is and what it
// serves, so that a page can tell what it may ask of it. Keys are only
// ever added to it.
struct Capabilities {
  std::string version;                     // "version", such as "1.2.0"
  std::vector<std::string> commands;       // "commands", every name served
  std::vector<std::string> printer_types;  // "printerTypes"
  std::string platform;                    // "platform": "windows", "linux"
  std::string arch;                        // "arch": "x86-64", "arm64", ...

  void WriteJson(json::Writer& w) const;
};

// What this program serves: `host`'s version, the names of the command
// table in its order, the printer types of "GetPrinterTypes", and the
// system and architecture it was built for (platform/system.h).
Capabilities CapabilitiesOf(const host::Host& host);

// True when the command's handler works with a device, which can take
// long and must stop when the run's context ends; false for the commands
// that the table answers at once, and for unknown names. Names are
// compared exactly and case-sensitively.
bool ReachesDevice(std::string_view name);

// Serves one command exchange on `channel` and returns when the run's
// context ends: after the reply, or when the input ends before a frame. A
// user interrupt ends the process with exit code 0 and no reply started
// after it (a reply being written is finished first); during device work
// it first cancels the run's context with the cause "cancelled by user
// interrupt". During device work standard input is also watched (never
// read) for its end: when the browser closes it, the run's context is
// cancelled with the cause "browser closed the connection", logged at WARN
// as "Cancelling command", and the run ends the same way, without a reply.
// After an interrupt or a hang-up the command task is left running for the
// process to end: `channel`, `host` and `devices` must outlive the
// process's work.
void ServeOneCommand(host::Channel& channel, const host::Host& host,
                     const Devices& devices);

// Reads one command frame into `command`. A frame that cannot be read or
// decoded is logged and leaves what could be decoded. Returns false when
// the input ended before a frame: the run ends without a reply.
bool ReadCommand(host::Channel& channel, IncomingCommand* command);

// Posts one reply frame. A reply whose JSON exceeds kBrowserMessageLimit
// is not written: in its place goes the error "reply of N bytes exceeds
// the browser's message limit of 1048576 bytes" with a null result (the
// command name cut to 1 KiB), and the same text is logged at ERROR.
// Returns the write's failure.
Status PostReply(host::Channel& channel, const OutgoingMessage& reply);

// Logs the command, fills its reply by its handler, or with the error
// "Unknown Command" when the name matches none, and posts the final reply.
// A handler may consume the request data (a large document is decoded
// where it lies).
void RunCommand(const HandlerArgs& args);

// Arranges for the callback to run once, on a thread of its own, when the
// user interrupts (platform::WatchInterrupt; tests give their own).
using InterruptWatch = std::function<void(std::function<void()>)>;

// Arranges for the first callback to run once, on a thread of its own,
// when the browser closes standard input, or the second when that cannot
// be watched (platform::WatchStdinHangup; tests give their own); the watch
// stops when the returned handle is destroyed.
using HangupWatch =
    std::function<Result<std::unique_ptr<platform::HangupWatch>>(
        std::function<void()>, std::function<void(const Error&)>)>;

// ServeOneCommand after its interrupt set-up (platform::ExitOnInterrupt),
// with the watches it uses given by the caller (tests give their own).
void ServeCommand(host::Channel& channel, const host::Host& host,
                  const Devices& devices, const InterruptWatch& watch,
                  const HangupWatch& watch_hangup);

// Runs `work` as a task of its own under a new context and returns when
// the context ends; for the command run's device work and the printer
// checks of the command line. Normally that is when `work` has returned:
// the task is joined. A user interrupt first calls `on_interrupt` (when
// given), then cancels the context with the cause "cancelled by user
// interrupt"; the wait then ends at once, `on_interrupt` is called once
// more, and the task is left running on its own for the process to end.
// `watch` is called before the task starts (on POSIX the watcher must be
// in place before any other thread starts). With `watch_hangup`, the
// browser closing standard input while the work runs ends it the same way,
// with the cause "browser closed the connection", logged at WARN as
// "Cancelling command"; when standard input cannot be watched, that is
// logged at WARN as "Not watching for the browser leaving" with the
// error, and the work goes on. Returns whether the user interrupted or the
// browser left.
bool RunInterruptible(const InterruptWatch& watch,
                      std::function<void(Context&)> work,
                      std::function<void()> on_interrupt = nullptr,
                      const HangupWatch& watch_hangup = nullptr);

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_NATIVE_COMMAND_H_
