// What every command handler is given, and the pattern most follow:
// decode the request data into the handler's request record, run the
// device operation, and put its failure and its result into the reply.
#ifndef BRANTEL_CMD_HANDLER_H_
#define BRANTEL_CMD_HANDLER_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "cmd/devices.h"
#include "cmd/native_command.h"
#include "host/channel.h"
#include "host/host.h"

namespace brantel::cmd {

// Everything a handler may need: the request, the run's context, the
// channel (for frames posted before the final reply), the host record and
// the devices.
struct HandlerArgs {
  IncomingCommand& command;  // a handler may consume its request data
  Context& ctx;
  host::Channel& channel;
  const host::Host& host;
  const Devices& devices;
};

// Fills `reply` for `args.command`; the command run posts it.
using Handler = void (*)(const HandlerArgs& args, OutgoingMessage& reply);

// What a device operation hands back: a record, a failure, both or none.
template <typename T>
struct DeviceResult {
  std::optional<T> record;
  std::optional<Error> error;
};

// `message` with its "%v" replaced by `value`.
std::string FormatMessage(std::string_view message, std::string_view value);

// Runs one handler. `decode_message` and `failure_message` are the ERROR
// records' texts with "%v" standing for the failure. On a decode failure
// the reply's error is the decoder's text and the operation does not run.
// After the operation the reply carries its failure text, if any, and its
// record, if any, serialised into "responseData".
template <typename Request, typename T>
void RunHandler(const IncomingCommand& command, OutgoingMessage& reply,
                std::string_view decode_message,
                std::string_view failure_message,
                const std::function<DeviceResult<T>(Request&)>& operation) {
  Request request{};
  if (auto s = json::Decode(command.request_data, &request); !s) {
    reply.error = s.error().message();
    log::Error(FormatMessage(decode_message, s.error().message()));
    return;
  }
  DeviceResult<T> result = operation(request);
  if (result.error) {
    reply.error = result.error->message();
    log::Error(FormatMessage(failure_message, result.error->message()));
  }
  if (result.record) reply.response_data = json::Encode(*result.record);
}

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_HANDLER_H_
