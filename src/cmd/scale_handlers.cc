/*
 * Connects the scale commands to the scale library. Each handler passes RunHandler the request and
 * record types, two log formats and a closure that makes the device call with the decoded request.
 * The closures return a DeviceResult, which has room for a record and an error side by side.
 * WatchWeight differs in that its data leaves through the channel while the call is still running.
 */
#include "cmd/scale_handlers.h"

#include <utility>

#include "scale/scale.h"
#include "scale/watch.h"

namespace brantel::cmd {
namespace {

// A Result holds a value or an error, so one member of the DeviceResult is set and the other stays
// nullopt.
template <typename T>
DeviceResult<T> FromResult(Result<T> result) {
  if (!result) return {std::nullopt, std::move(result.error())};
  return {std::move(*result), std::nullopt};
}

}  // namespace

void GetPorts(const HandlerArgs& args, OutgoingMessage& reply) {
  const scale::ScaleDeps& deps = args.devices.scale;
  RunHandler<scale::PortListRequest, scale::PortListMessage>(
      args.command, reply, "Unable to unmarshall port list request. Error: %v",
      "Unable to get ports. Error: %v",
      [&deps](scale::PortListRequest& request) {
        return FromResult(scale::GetPorts(request, deps));
      });
}

void GetWeight(const HandlerArgs& args, OutgoingMessage& reply) {
  Context& ctx = args.ctx;
  const scale::ScaleDeps& deps = args.devices.scale;
  RunHandler<scale::Config, scale::WeightMessage>(
      args.command, reply, "Unable to unmarshall scale config. Error: %v",
      "Unable to get scale weight. Error: %v",
      [&ctx, &deps](scale::Config& config) {
        return FromResult(scale::GetWeight(config, ctx, deps));
      });
}

void GetDebugData(const HandlerArgs& args, OutgoingMessage& reply) {
  Context& ctx = args.ctx;
  const scale::ScaleDeps& deps = args.devices.scale;
  RunHandler<scale::Config, scale::DebugMessage>(
      args.command, reply, "Unable to unmarshall scale config. Error: %v",
      "Unable to get scale debug data. Error: %v",
      [&ctx, &deps](scale::Config& config) {
        // Not passed through FromResult, which would drop the record when there is an error. After
        // a timeout the reply carries both.
        scale::DebugResult result = scale::GetDebugData(config, ctx, deps);
        return DeviceResult<scale::DebugMessage>{std::move(result.message),
                                                 std::move(result.error)};
      });
}

void WatchWeight(const HandlerArgs& args, OutgoingMessage& reply) {
  Context& ctx = args.ctx;
  host::Channel& channel = args.channel;
  const std::string& name = args.command.command;
  const scale::ScaleDeps& deps = args.devices.scale;
  // Holds references to the channel and the command's name, so it must not be used after this
  // handler returns. Returning PostReply's status lets the watch learn that a reading could not be
  // posted.
  scale::ReadingSink post = [&channel,
                             &name](const scale::WatchReading& reading) {
    OutgoingMessage message;
    message.command = name;
    message.response_data = json::Encode(reading);
    return PostReply(channel, message);
  };
  // The stream has no result record: the final reply's data stays null.
  RunHandler<scale::WatchRequest, scale::WatchReading>(
      args.command, reply, "Unable to unmarshall scale config. Error: %v",
      "Unable to watch scale weight. Error: %v",
      [&ctx, &deps, &post](scale::WatchRequest& request) {
        DeviceResult<scale::WatchReading> result;
        if (auto s = scale::WatchWeight(request, ctx, deps, post); !s) {
          result.error = s.error();
        }
        return result;
      });
}

}  // namespace brantel::cmd
