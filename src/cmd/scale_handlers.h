// The handlers of the scale commands "GetPorts", "GetWeight",
// "GetDebugData" and "WatchWeight": decode the request, call the scale
// router, fill the reply.
#ifndef BRANTEL_CMD_SCALE_HANDLERS_H_
#define BRANTEL_CMD_SCALE_HANDLERS_H_

#include "cmd/handler.h"

namespace brantel::cmd {

// Each reaches the scales through `args.devices.scale`.

// Decodes a PortListRequest and lists the ports. A decoding failure is
// logged as "Unable to unmarshall port list request. Error: ...", a
// listing failure as "Unable to get ports. Error: ...".
void GetPorts(const HandlerArgs& args, OutgoingMessage& reply);

// Decodes a scale Config and reads a weight. Failures are logged as
// "Unable to unmarshall scale config. Error: ..." or "Unable to get scale
// weight. Error: ...".
void GetWeight(const HandlerArgs& args, OutgoingMessage& reply);

// Decodes a scale Config and reads the diagnostic record, which the reply
// carries also when a failure came with it. Failures are logged as "Unable
// to unmarshall scale config. Error: ..." or "Unable to get scale debug
// data. Error: ...".
void GetDebugData(const HandlerArgs& args, OutgoingMessage& reply);

// Decodes a WatchRequest and streams the scale's readings: each changed
// reading is posted at once in a reply of its own, and the final reply
// (null data) closes the stream when its duration has passed. When the
// browser leaves, the run ends without a final reply. Failures are logged
// as "Unable to unmarshall scale config. Error: ..." or "Unable to watch
// scale weight. Error: ...".
void WatchWeight(const HandlerArgs& args, OutgoingMessage& reply);

}  // namespace brantel::cmd

#endif  // BRANTEL_CMD_SCALE_HANDLERS_H_
