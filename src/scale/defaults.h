// The defaults and bounds that complete a scale Config before any device
// is touched.
#ifndef BRANTEL_SCALE_DEFAULTS_H_
#define BRANTEL_SCALE_DEFAULTS_H_

#include <cstdint>

#include "base/error.h"
#include "scale/records.h"

namespace brantel::scale {

// The largest serial read buffer an operation allocates ("bufferSize").
inline constexpr int64_t kMaxBufferSize = int64_t{16} << 20;

// Completes `config`: the serial line defaults for "SERIAL", the host and
// port checks for "IP", then the common defaults and lower bounds for every
// type. A present 0 (or empty motion text) counts as absent. On failure
// (type "IP" only) returns "invalid Host Name: <v>" or "invalid Port No:
// <v>", <v> being the value given or "<nil>", and sets no default.
Status ApplyDefaults(Config& config);
// Baud 9600, parity 0, 8 data bits, stop-bit code 0 where absent or 0.
void ApplySerialDefaults(Config& config);
// Checks "hostname", then "portNo"; changes nothing.
Status ApplyIpDefaults(const Config& config);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_DEFAULTS_H_
