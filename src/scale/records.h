// Scale records: the configuration a scale request carries and the records
// the scale commands answer with.
//
// A Config arrives as the request data of "GetWeight" and "GetDebugData"
// (and around the cameras of "CaptureImages"); ApplyDefaults (defaults.h)
// completes it before a device is touched. The reply records write every key,
// in a fixed order.
#ifndef BRANTEL_SCALE_RECORDS_H_
#define BRANTEL_SCALE_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brantel::scale {

inline constexpr std::string_view kTypeSerial = "SERIAL";
inline constexpr std::string_view kTypeIp = "IP";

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

  void DescribeJson(json::FieldSet& f);
};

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

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_RECORDS_H_
