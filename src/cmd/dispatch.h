// The command table: which handler fills the reply for which name.
#ifndef BRANTEL_CMD_DISPATCH_H_
#define BRANTEL_CMD_DISPATCH_H_

#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "cmd/native_command.h"
#include "host/host.h"

namespace brantel::cmd {

// Everything a handler may need: the request, the run's context, the host
// (for frames posted before the final reply) and the output.
struct HandlerArgs {
  IncomingCommand& command;  // a handler may consume its request data
  Context& ctx;
  host::Host& messaging;
  ByteWriter& out;
};

using Handler = void (*)(const HandlerArgs& args, OutgoingMessage& reply);

// True when the command's handler works with a device, which can take
// long and must stop when the run's context ends; false for the commands
// that the dispatch answers at once, and for unknown names.
bool ReachesDevice(std::string_view name);

// Fills `reply` for the command: by its handler, or with the error
// "Unknown Command" when the name matches none.
void Dispatch(IncomingCommand& command, Context& ctx, host::Host& messaging,
              ByteWriter& out, OutgoingMessage& reply);

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_DISPATCH_H_
