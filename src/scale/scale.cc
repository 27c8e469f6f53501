#include "scale/scale.h"

#include <utility>

#include "base/log.h"
#include "scale/scale_ip.h"
#include "scale/scale_serial.h"

namespace brantel::scale {
namespace {

// Fills an absent or zero field with its default, then raises it to its
// lower bound.
void Default(std::optional<int64_t>& field, int64_t value,
             std::optional<int64_t> at_least = std::nullopt) {
  if (!field || *field == 0) field = value;
  if (at_least && *field < *at_least) field = *at_least;
}

std::string OrNil(const std::optional<std::string>& value) {
  return value ? *value : "<nil>";
}

std::string OrNil(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : "<nil>";
}

Error InvalidType(const std::string& type) {
  return Error("invalid scale type: " + type);
}

class SystemClockImpl : public Clock {
 public:
  TimePoint Now() override { return Context::Clock::now(); }
  std::shared_ptr<Context> WithTimeout(Context& parent,
                                       std::chrono::milliseconds timeout,
                                       Error cause) override {
    return parent.WithTimeout(timeout, std::move(cause));
  }
  void WaitUntil(Context& ctx, TimePoint when) override { ctx.WaitUntil(when); }
};

}  // namespace

void Config::DescribeJson(json::FieldSet& f) {
  f.String("scaleId", &scale_id);
  f.String("type", &scale_type);
  f.String("portName", &port_name);
  f.OptInt("baudRate", &baud_rate);
  f.OptInt("parity", &parity);
  f.OptInt("dataBits", &data_bits);
  f.OptInt("stopBits", &stop_bits);
  f.OptInt("clearBuffer", &clear_buffer);
  f.OptInt("bufferSize", &buffer_size);
  f.OptInt("processTimeout", &process_timeout);
  f.OptInt("individualReadTimeOut", &individual_read_time_out);
  f.OptString("openPortString", &open_port_string);
  f.OptString("closePortString", &close_port_string);
  f.OptString("demandString", &demand_string);
  f.OptInt("packetStartChar", &packet_start_char);
  f.OptInt("packetEndChar", &packet_end_char);
  f.OptInt("weightPosition", &weight_position);
  f.OptInt("weightLength", &weight_length);
  f.OptString("motionChar", &motion_char);
  f.OptInt("tolerance", &tolerance);
  f.OptInt("assumedDecimal", &assumed_decimal);
  f.OptString("hostname", &hostname);
  f.String("grossModeString", &gross_mode_string);
  f.OptInt("portNo", &port_no);
  f.RecordList("cameras", &cameras);
}

void ApplySerialDefaults(Config& config) {
  Default(config.baud_rate, 9600);
  Default(config.parity, 0);
  Default(config.data_bits, 8);
  Default(config.stop_bits, 0);
}

Status ApplyIPDefaults(const Config& config) {
  if (!config.hostname || config.hostname->empty()) {
    return Fail("invalid Host Name: " + OrNil(config.hostname));
  }
  if (!config.port_no || *config.port_no == 0) {
    return Fail("invalid Port No: " + OrNil(config.port_no));
  }
  return OkStatus();
}

Status ApplyDefaults(Config& config) {
  if (config.scale_type == kTypeSerial) ApplySerialDefaults(config);
  if (config.scale_type == kTypeIP) {
    if (auto s = ApplyIPDefaults(config); !s) return s;
  }
  Default(config.buffer_size, 300, 15);
  Default(config.clear_buffer, 0);
  Default(config.process_timeout, 30000, 1000);
  Default(config.individual_read_time_out, 300, 100);
  Default(config.packet_start_char, 13);
  Default(config.packet_end_char, 13);
  Default(config.weight_position, 0);
  Default(config.weight_length, 6, 3);
  if (!config.motion_char || config.motion_char->empty()) {
    config.motion_char = "M";
  }
  Default(config.tolerance, 60);
  Default(config.assumed_decimal, 0);
  return OkStatus();
}

void WeightMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("weight");
  w.OptInt(weight);
  w.Key("assumedDecimal");
  w.Int(assumed_decimal);
  w.Key("motionDetected");
  w.Bool(motion_detected);
  w.Key("toleranceFailed");
  w.Bool(tolerance_failed);
  w.Key("grossModeViolation");
  w.Bool(gross_mode_violation);
  w.Key("weightError");
  w.OptString(weight_error);
  w.EndObject();
}

void DebugMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("fullBuffer");
  w.String(full_buffer);
  w.Key("packet");
  w.OptString(packet);
  w.Key("weightString");
  w.OptString(weight_string);
  w.Key("weightError");
  w.OptString(weight_error);
  w.EndObject();
}

void PortListRequest::DescribeJson(json::FieldSet& f) {
  f.String("type", &scale_type);
}

void PortListMessage::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("ports");
  w.OptStringList(ports);
  w.EndObject();
}

Status ValidateScaleInGrossMode(std::string_view scale_message,
                                std::string_view indicator) {
  if (indicator.empty() ||
      scale_message.find(indicator) != std::string_view::npos) {
    return OkStatus();
  }
  return Fail("gross mode indicator \"" + std::string(indicator) +
              "\" not detected");
}

std::string AddToWeightError(std::string weight_error,
                             std::string_view new_error) {
  if (!weight_error.empty()) weight_error += "; ";
  weight_error += new_error;
  return weight_error;
}

std::string PrefixError(const std::optional<std::string>& last_error,
                        const Error& error) {
  if (!last_error) return error.message();
  return error.message() + ", " + *last_error;
}

uint64_t AbsDiffInt(int64_t x, int64_t y) {
  uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
  return y > x ? uy - ux : ux - uy;
}

bool WithinTolerance(int64_t a, int64_t b, int64_t tolerance) {
  return tolerance >= 0 && AbsDiffInt(a, b) <= static_cast<uint64_t>(tolerance);
}

Clock& SystemClock() {
  static SystemClockImpl* clock = new SystemClockImpl();
  return *clock;
}

const Links& SystemLinks() {
  static const Links* links =
      new Links{platform::OpenSerialPort, platform::ListSerialPorts,
                platform::DialTcp, &SystemClock()};
  return *links;
}

std::chrono::milliseconds CappedMillis(int64_t ms) {
  constexpr int64_t kMax = int64_t{1'000'000'000'000};  // about 31 years
  return std::chrono::milliseconds(ms > kMax ? kMax : ms);
}

std::shared_ptr<Context> ProcessDeadline(const Config& config, Context& parent,
                                         Clock& clock) {
  return clock.WithTimeout(parent,
                           CappedMillis(config.process_timeout.value_or(0)),
                           Error(std::string(kProcessTimeoutCause)));
}

WeightMessage DeadlineWeight(bool motion, bool tolerance_failed,
                             bool gross_mode_violation,
                             const std::optional<std::string>& last_error,
                             const Context& deadline) {
  WeightMessage message;
  message.motion_detected = motion;
  message.tolerance_failed = tolerance_failed;
  message.gross_mode_violation = gross_mode_violation;
  std::optional<Error> cause = deadline.Cause();
  message.weight_error =
      PrefixError(last_error, cause ? *cause : Error("context canceled"));
  return message;
}

WeightMessage AcceptedWeight(const Config& config, int64_t weight) {
  WeightMessage message;
  message.weight = weight;
  message.assumed_decimal = config.assumed_decimal.value_or(0);
  return message;
}

Result<PortListMessage> GetPorts(const PortListRequest& request,
                                 const Links& links) {
  if (request.scale_type == kTypeIP) {
    return PortListMessage{std::vector<std::string>{}};
  }
  if (request.scale_type == kTypeSerial) return GetSerialPorts(links);
  Error error = InvalidType(request.scale_type);
  log::Error("Invalid Scale Type error: " + error.message());
  return Fail(std::move(error));
}

Result<WeightMessage> GetWeight(Config& config, Context& ctx,
                                const Links& links) {
  if (auto s = ApplyDefaults(config); !s) return Fail(s.error());
  if (config.scale_type == kTypeIP) return GetIPWeight(config, ctx, links);
  if (config.scale_type == kTypeSerial) {
    return GetSerialPortWeight(config, ctx, links);
  }
  return Fail(InvalidType(config.scale_type));
}

DebugResult GetDebugData(Config& config, Context& ctx, const Links& links) {
  if (auto s = ApplyDefaults(config); !s) return {std::nullopt, s.error()};
  if (config.scale_type == kTypeIP) return GetIPDebugData(config, ctx, links);
  if (config.scale_type == kTypeSerial) {
    Result<DebugMessage> r = GetSerialPortDebugData(config, ctx, links);
    if (!r) return {std::nullopt, r.error()};
    return {std::move(*r), std::nullopt};
  }
  return {std::nullopt, InvalidType(config.scale_type)};
}

}  // namespace brantel::scale
