/*
 * Routes each scale request to the TCP or the serial code by its type string. The two reading
 * operations complete the configuration first and compare the type afterwards, so a failure of the
 * defaults is reported before an unknown type. Listing ports needs no configuration and goes
 * straight to the type.
 */
#include "scale/scale.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "scale/defaults.h"
#include "scale/scale_ip.h"
#include "scale/scale_serial.h"

namespace brantel::scale {
namespace {

Error InvalidType(const std::string& type) {
  return Error("invalid scale type: " + type);
}

}  // namespace

Result<PortListMessage> GetPorts(const PortListRequest& request,
                                 const ScaleDeps& deps) {
  if (request.scale_type == kTypeIp) {
    // The list is present but empty, which encodes as [] and not as null.
    return PortListMessage{std::vector<std::string>{}};
  }
  if (request.scale_type == kTypeSerial) return GetSerialPorts(deps);
  Error error = InvalidType(request.scale_type);
  log::Error("Invalid Scale Type error: " + error.message());
  return Fail(std::move(error));
}

Result<WeightMessage> GetWeight(Config& config, Context& ctx,
                                const ScaleDeps& deps) {
  // Fills the caller's config in place, so the caller sees the completed values afterwards.
  if (auto s = ApplyDefaults(config); !s) return Fail(s.error());
  if (config.scale_type == kTypeIp) return GetIpWeight(config, ctx, deps);
  if (config.scale_type == kTypeSerial) {
    return GetSerialPortWeight(config, ctx, deps);
  }
  return Fail(InvalidType(config.scale_type));
}

DebugResult GetDebugData(Config& config, Context& ctx, const ScaleDeps& deps) {
  if (auto s = ApplyDefaults(config); !s) return {std::nullopt, s.error()};
  if (config.scale_type == kTypeIp) return GetIpDebugData(config, ctx, deps);
  if (config.scale_type == kTypeSerial) {
    Result<DebugMessage> r = GetSerialPortDebugData(config, ctx, deps);
    // The serial path yields either a record or a failure, while the TCP path can return both and
    // so builds its DebugResult itself.
    if (!r) return {std::nullopt, r.error()};
    return {std::move(*r), std::nullopt};
  }
  return {std::nullopt, InvalidType(config.scale_type)};
}

}  // namespace brantel::scale
