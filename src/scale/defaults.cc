/*
 * Completes a scale Config in place so that later code finds the common fields set. ApplyDefaults
 * runs the step that belongs to the scale type first, then fills the fields shared by every type.
 * The host and port checks for IP can fail, and they come before the first write, so a rejected
 * Config is left as it was.
 */
#include "scale/defaults.h"

#include <optional>
#include <string>

namespace brantel::scale {
namespace {

// Fills an absent or zero field with its default, then raises it to its
// lower bound.
void Default(std::optional<int64_t>& field, int64_t value,
             std::optional<int64_t> at_least = std::nullopt) {
  // Zero is replaced before the bound applies: a buffer size of 0 becomes 300, whereas 10 or -7 is
  // raised to 15.
  if (!field || *field == 0) field = value;
  if (at_least && *field < *at_least) field = *at_least;
}

std::string OrNil(const std::optional<std::string>& value) {
  return value ? *value : "<nil>";
}

std::string OrNil(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : "<nil>";
}

}  // namespace

void ApplySerialDefaults(Config& config) {
  Default(config.baud_rate, 9600);
  Default(config.parity, 0);
  Default(config.data_bits, 8);
  Default(config.stop_bits, 0);
}

Status ApplyIpDefaults(const Config& config) {
  // The host is tested first, so a Config lacking both values reports the host.
  if (!config.hostname || config.hostname->empty()) {
    return Fail("invalid Host Name: " + OrNil(config.hostname));
  }
  if (!config.port_no || *config.port_no == 0) {
    return Fail("invalid Port No: " + OrNil(config.port_no));
  }
  return OkStatus();
}

Status ApplyDefaults(Config& config) {
  // A type equal to neither constant skips both steps and still gets the common defaults.
  if (config.scale_type == kTypeSerial) ApplySerialDefaults(config);
  if (config.scale_type == kTypeIp) {
    if (auto s = ApplyIpDefaults(config); !s) return s;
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
    // emplace, not `= "M"`: GCC 12 warns falsely (-Wrestrict) about that
    // assignment's memcpy.
    config.motion_char.emplace("M");
  }
  Default(config.tolerance, 60);
  Default(config.assumed_decimal, 0);
  return OkStatus();
}

}  // namespace brantel::scale
