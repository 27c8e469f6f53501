// Scale configuration, result records and the routers that pick the serial
// or the TCP path by the scale type.
//
// A scale request carries a Config. The routers complete it with its
// defaults (ApplyDefaults) and hand it to the serial operations
// (scale_serial.h) or the TCP operations (scale_ip.h). Types are "SERIAL"
// and "IP", compared exactly; any other is refused with "invalid scale
// type: <type>".
//
// Every operation reaches its devices and its clock through Links, so tests
// hand it scripted ports, connections and a fake clock.
#ifndef BRANTEL_SCALE_SCALE_H_
#define BRANTEL_SCALE_SCALE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "camera/camera.h"
#include "platform/serial.h"
#include "platform/tcp.h"

namespace brantel::scale {

inline constexpr std::string_view kTypeSerial = "SERIAL";
inline constexpr std::string_view kTypeIP = "IP";

// The cause with which an operation's own deadline ends.
inline constexpr std::string_view kProcessTimeoutCause =
    "scale process timeout";

// The largest serial read buffer an operation allocates ("bufferSize").
inline constexpr int64_t kMaxBufferSize = int64_t{16} << 20;

// A scale's configuration as the browser sends it. Optional fields are
// absent until ApplyDefaults fills those it has defaults for.
struct Config {
  static constexpr const char* kJsonName = "Config";

  std::string scale_id;                             // "scaleId"
  std::string scale_type;                           // "type"
  std::string port_name;                            // "portName"
  std::optional<int64_t> baud_rate;                 // "baudRate"
  std::optional<int64_t> parity;                    // "parity"
  std::optional<int64_t> data_bits;                 // "dataBits"
  std::optional<int64_t> stop_bits;                 // "stopBits"
  std::optional<int64_t> clear_buffer;              // "clearBuffer"
  std::optional<int64_t> buffer_size;               // "bufferSize"
  std::optional<int64_t> process_timeout;           // "processTimeout", ms
  std::optional<int64_t> individual_read_time_out;  // ms
  std::optional<std::string> open_port_string;      // "openPortString"
  std::optional<std::string> close_port_string;     // "closePortString"
  std::optional<std::string> demand_string;         // "demandString"
  std::optional<int64_t> packet_start_char;         // "packetStartChar"
  std::optional<int64_t> packet_end_char;           // "packetEndChar"
  std::optional<int64_t> weight_position;           // "weightPosition"
  std::optional<int64_t> weight_length;             // "weightLength"
  std::optional<std::string> motion_char;           // "motionChar"
  std::optional<int64_t> tolerance;                 // "tolerance"
  std::optional<int64_t> assumed_decimal;           // "assumedDecimal"
  std::optional<std::string> hostname;              // "hostname"
  std::string gross_mode_string;                    // "grossModeString"
  std::optional<int64_t> port_no;                   // "portNo"
  std::optional<camera::Cameras> cameras;           // "cameras"

  void DescribeJson(json::FieldSet& f);
};

// Completes `config`: the serial line defaults for "SERIAL", the host and
// port checks for "IP", then the common defaults and lower bounds for every
// type. A present 0 (or empty motion text) counts as absent. On failure
// (type "IP" only) returns "invalid Host Name: <v>" or "invalid Port No:
// <v>", <v> being the value given or "<nil>", and sets no default.
Status ApplyDefaults(Config& config);
// Baud 9600, parity 0, 8 data bits, stop-bit code 0 where absent or 0.
void ApplySerialDefaults(Config& config);
// Checks "hostname", then "portNo"; changes nothing.
Status ApplyIPDefaults(const Config& config);

// The reply data of "GetWeight". Either accepted (weight set, flags false,
// no error text) or the deadline form (no weight, assumedDecimal 0, the
// flags as seen, the deadline's cause and the last failure).
struct WeightMessage {
  std::optional<int64_t> weight;            // "weight"
  int64_t assumed_decimal = 0;              // "assumedDecimal"
  bool motion_detected = false;             // "motionDetected"
  bool tolerance_failed = false;            // "toleranceFailed"
  bool gross_mode_violation = false;        // "grossModeViolation"
  std::optional<std::string> weight_error;  // "weightError"

  void WriteJson(json::Writer& w) const;
};

// The reply data of "GetDebugData".
struct DebugMessage {
  std::string full_buffer;                   // "fullBuffer", bytes received
  std::optional<std::string> packet;         // "packet"
  std::optional<std::string> weight_string;  // "weightString"
  std::optional<std::string> weight_error;   // "weightError"

  void WriteJson(json::Writer& w) const;
};

// A diagnostics outcome: a record, a failure, or both (the TCP diagnostics
// return their record with "timeout waiting for packet").
struct DebugResult {
  std::optional<DebugMessage> message;
  std::optional<Error> error;
};

// The request data of "GetPorts".
struct PortListRequest {
  static constexpr const char* kJsonName = "PortListRequest";
  std::string scale_type;  // "type"

  void DescribeJson(json::FieldSet& f);
};

// The reply data of "GetPorts": [] for "IP"; null when a serial listing
// found nothing.
struct PortListMessage {
  std::optional<std::vector<std::string>> ports;  // "ports"

  void WriteJson(json::Writer& w) const;
};

// True for a text that is present and not empty: the strings written to a
// scale are written only then.
inline bool HasText(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// Succeeds when `indicator` is empty or occurs in `scale_message`;
// otherwise fails with `gross mode indicator "<indicator>" not detected`.
Status ValidateScaleInGrossMode(std::string_view scale_message,
                                std::string_view indicator);

// `weight_error` with "; " (when it is not empty) and `new_error` appended.
std::string AddToWeightError(std::string weight_error,
                             std::string_view new_error);

// The text of `error`, then ", " and `last_error` when there is one.
std::string PrefixError(const std::optional<std::string>& last_error,
                        const Error& error);

// |x - y|, exact for every pair of 64-bit values.
uint64_t AbsDiffInt(int64_t x, int64_t y);

// True when `a` and `b` differ by at most `tolerance` (never for a
// negative tolerance).
bool WithinTolerance(int64_t a, int64_t b, int64_t tolerance);

// Time as the scale operations see it.
class Clock {
 public:
  using TimePoint = Context::Clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // A child of `parent` that also ends `timeout` from now with `cause`.
  virtual std::shared_ptr<Context> WithTimeout(
      Context& parent, std::chrono::milliseconds timeout, Error cause) = 0;
  // Returns at `when` or as soon as `ctx` ends, whichever comes first.
  virtual void WaitUntil(Context& ctx, TimePoint when) = 0;
};

// The steady clock, with Context's own timers.
Clock& SystemClock();

using SerialOpener =
    std::function<Result<std::unique_ptr<platform::SerialPort>>(
        std::string_view name, const platform::LineSettings& settings)>;
using SerialLister = std::function<Result<std::vector<std::string>>()>;
using TcpDialer =
    std::function<Result<std::unique_ptr<platform::TcpConnection>>(
        std::string_view host, uint16_t port)>;

// How the operations reach ports, connections and time.
struct Links {
  SerialOpener open_serial;
  SerialLister list_serial;
  TcpDialer dial_tcp;
  Clock* clock;
};

// The platform's serial ports and TCP connections and the system clock.
const Links& SystemLinks();

// `ms` as a duration, limited to about 30 years so that no deadline
// computed from it overflows.
std::chrono::milliseconds CappedMillis(int64_t ms);

// The operation's deadline: a child of `parent` that ends "processTimeout"
// milliseconds from now with the cause "scale process timeout".
std::shared_ptr<Context> ProcessDeadline(const Config& config, Context& parent,
                                         Clock& clock);

// The deadline form of a weight record.
WeightMessage DeadlineWeight(bool motion, bool tolerance_failed,
                             bool gross_mode_violation,
                             const std::optional<std::string>& last_error,
                             const Context& deadline);

// The accepted form of a weight record: `weight` with the configuration's
// "assumedDecimal", no flags, no error.
WeightMessage AcceptedWeight(const Config& config, int64_t weight);

// Lists the ports for the request's type: [] for "IP", the system's serial
// ports for "SERIAL". On failure returns the listing's failure, or "invalid
// scale type: <type>" (logged as "Invalid Scale Type error: ...").
Result<PortListMessage> GetPorts(const PortListRequest& request,
                                 const Links& links = SystemLinks());

// Completes `config` with ApplyDefaults and reads a weight on the path of
// its type. On failure returns the defaults' failure, the path's failure or
// "invalid scale type: <type>".
Result<WeightMessage> GetWeight(Config& config, Context& ctx,
                                const Links& links = SystemLinks());

// As GetWeight, for the diagnostic record.
DebugResult GetDebugData(Config& config, Context& ctx,
                         const Links& links = SystemLinks());

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_SCALE_H_
