// Running one command handler in tests: a fake channel, a host record and
// the devices the test fills with its fakes.
#ifndef BRANTEL_CMD_HANDLER_FAKES_H_
#define BRANTEL_CMD_HANDLER_FAKES_H_

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "cmd/handler.h"
#include "host/channel_fakes.h"
#include "host/host.h"

namespace brantel::cmd {

struct HandlerBench {
  // The reply `handler` fills for the command `name` with `request_data`
  // (empty: absent), encoded as the final reply frame's JSON.
  std::string Reply(Handler handler, std::string name,
                    std::string request_data) {
    IncomingCommand command;
    command.command = std::move(name);
    command.request_data = std::move(request_data);
    OutgoingMessage reply;
    reply.command = command.command;
    handler(HandlerArgs{command, *ctx, channel, host, devices}, reply);
    return json::Encode(reply);
  }

  host::FakeChannel channel;
  host::Host host;
  Devices devices;
  std::shared_ptr<Context> ctx = Context::New();
};

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_HANDLER_FAKES_H_
