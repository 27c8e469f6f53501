// Fuzzes the decoding of a scale configuration, as "GetWeight" and
// "GetDebugData" decode their request data, and its completion with the
// defaults. Checks that a decoded configuration always completes to one
// within its bounds, that completing it again changes nothing, and that
// the values derived from it for a weighing stay in range.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "scale/defaults.h"
#include "scale/packet.h"
#include "scale/records.h"
#include "scale/rules.h"

namespace {

using namespace brantel;

// Aborts instead of returning a result, because a fuzz driver counts a crash as a finding and
// ignores a plain return.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Used to compare a completed configuration with its second completion; scale_type is not among
// the fields compared.
bool SameNumbers(const scale::Config& a, const scale::Config& b) {
  return a.baud_rate == b.baud_rate && a.parity == b.parity &&
         a.data_bits == b.data_bits && a.stop_bits == b.stop_bits &&
         a.buffer_size == b.buffer_size && a.clear_buffer == b.clear_buffer &&
         a.process_timeout == b.process_timeout &&
         a.individual_read_time_out == b.individual_read_time_out &&
         a.packet_start_char == b.packet_start_char &&
         a.packet_end_char == b.packet_end_char &&
         a.weight_position == b.weight_position &&
         a.weight_length == b.weight_length && a.motion_char == b.motion_char &&
         a.tolerance == b.tolerance && a.assumed_decimal == b.assumed_decimal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same bytes are also tried as a port list request, just to exercise that decoder. Its
  // result is dropped so that the configuration below is still tried.
  scale::PortListRequest ports;
  (void)json::Decode(text, &ports);

  scale::Config config;
  if (!json::Decode(text, &config)) return 0;
  // Completion may refuse a configuration, but only one of the IP type; a refusal of another type
  // aborts.
  if (!scale::ApplyDefaults(config)) {
    Check(config.scale_type == scale::kTypeIp);
    return 0;
  }
  // Each value is tested for presence before it is dereferenced, so a field left unset aborts here
  // with a clear cause.
  Check(config.process_timeout && *config.process_timeout >= 1000);
  Check(config.individual_read_time_out &&
        *config.individual_read_time_out >= 100);
  Check(config.buffer_size && *config.buffer_size >= 15);
  Check(config.weight_length && *config.weight_length >= 3);
  Check(config.weight_position && config.packet_start_char &&
        config.packet_end_char && config.tolerance && config.assumed_decimal);
  Check(config.motion_char && !config.motion_char->empty());
  // The line settings are demanded for a serial scale alone.
  if (config.scale_type == scale::kTypeSerial) {
    Check(config.baud_rate && config.parity && config.data_bits &&
          config.stop_bits);
  }

  // The second completion works on a copy, so the first result stays available for the comparison.
  scale::Config again = config;
  Check(static_cast<bool>(scale::ApplyDefaults(again)));
  Check(SameNumbers(config, again));

  // Even an extreme timeout must not turn into a negative duration.
  Check(scale::CappedMillis(*config.process_timeout).count() >= 0);
  Check(scale::CappedMillis(*config.individual_read_time_out).count() >= 0);
  (void)scale::WithinTolerance(*config.weight_position, *config.weight_length,
                               *config.tolerance);
  // The packet is fixed while position and length come from the fuzzed input, so the field can lie
  // partly or wholly past these 17 characters.
  const std::string packet = "\nST,GS,+001234kg\r";
  (void)scale::ParseSerialPacket(packet, *config.weight_position,
                                 *config.weight_length);
  (void)scale::ParseIpText(packet, *config.weight_position,
                           *config.weight_length);
  return 0;
}
