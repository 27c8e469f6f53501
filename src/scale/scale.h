// The scale routers: complete a request's Config with its defaults and pick
// the serial or the TCP path by the scale type.
//
// Types are "SERIAL" (scale_serial.h) and "IP" (scale_ip.h), compared
// exactly; any other is refused with "invalid scale type: <type>". The
// records are in records.h, the defaults in defaults.h.
#ifndef BRANTEL_SCALE_SCALE_H_
#define BRANTEL_SCALE_SCALE_H_

#include "base/context.h"
#include "base/error.h"
#include "scale/records.h"
#include "scale/scale_deps.h"

namespace brantel::scale {

// Lists the ports for the request's type: [] for "IP", the system's serial
// ports for "SERIAL". On failure returns the listing's failure, or "invalid
// scale type: <type>" (logged as "Invalid Scale Type error: ...").
Result<PortListMessage> GetPorts(const PortListRequest& request,
                                 const ScaleDeps& deps);

// Completes `config` with ApplyDefaults and reads a weight on the path of
// its type. On failure returns the defaults' failure, the path's failure or
// "invalid scale type: <type>".
Result<WeightMessage> GetWeight(Config& config, Context& ctx,
                                const ScaleDeps& deps);

// As GetWeight, for the diagnostic record.
DebugResult GetDebugData(Config& config, Context& ctx, const ScaleDeps& deps);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_SCALE_H_
