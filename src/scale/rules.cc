/*
 * Holds the checks and record builders that turn packet text into a judgement and a judgement into
 * a reply. JudgePacket runs the gross-mode check first, then looks for motion and parses the
 * weight field. ProcessDeadline sets the time limit of an operation, and DeadlineWeight later
 * reports that context's cause together with the last failure. The functions keep no state of
 * their own, so the calling loops carry flags and errors between packets.
 */
#include "scale/rules.h"

namespace brantel::scale {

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
  // The new error leads and the older one follows: "scale process timeout, weight packet is
  // empty".
  if (!last_error) return error.message();
  return error.message() + ", " + *last_error;
}

uint64_t AbsDiffInt(int64_t x, int64_t y) {
  // Unsigned subtraction wraps instead of overflowing, so the result is exact even for the
  // extremes. For x = -3 and y = 5, uy - ux wraps round to 8; INT64_MIN against INT64_MAX gives
  // UINT64_MAX.
  uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
  return y > x ? uy - ux : ux - uy;
}

bool WithinTolerance(int64_t a, int64_t b, int64_t tolerance) {
  // The sign is tested before the cast: -1 cast to unsigned would be UINT64_MAX and accept every
  // pair.
  return tolerance >= 0 && AbsDiffInt(a, b) <= static_cast<uint64_t>(tolerance);
}

PacketJudgement JudgePacket(const Config& config, std::string_view packet,
                            FieldText field_text) {
  PacketJudgement judged;
  if (auto s = ValidateScaleInGrossMode(packet, config.gross_mode_string); !s) {
    judged.gross_mode_violation = true;
    judged.error = "gross mode validation: " + s.error().message();
    return judged;
  }
  // These fallbacks apply only where the configuration still lacks a value: "M", position 0 and
  // length 6.
  const std::string motion = config.motion_char.value_or("M");
  const int64_t position = config.weight_position.value_or(0);
  const int64_t length = config.weight_length.value_or(6);
  WeightReading reading = field_text == FieldText::kSerial
                              ? ParseSerialPacket(packet, position, length)
                              : ParseIpText(packet, position, length);
  judged.motion = packet.find(motion) != std::string_view::npos;
  if (reading.value) {
    judged.weight = *reading.value;
  } else if (!judged.motion) {
    // A field that moves may not read as an integer ("+0012M4"): motion
    // says enough.
    judged.error = reading.value.error().message();
  }
  return judged;
}

std::chrono::milliseconds CappedMillis(int64_t ms) {
  constexpr int64_t kMax = int64_t{1'000'000'000'000};  // about 31 years
  // Only the upper side is limited. The cap is 10^18 in nanoseconds, which still fits a signed
  // 64-bit count with its limit near 9.2 * 10^18.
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
  // The cause need not be the process timeout, since the parent context can end first; the fixed
  // text stands in when no cause is given.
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

}  // namespace brantel::scale
