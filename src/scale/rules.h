// The weighing rules that the serial and the TCP paths share: the gross
// mode check, how failure texts are joined, the tolerance test, the
// operation's deadline and the two forms of a weight record.
#ifndef BRANTEL_SCALE_RULES_H_
#define BRANTEL_SCALE_RULES_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "scale/packet.h"
#include "scale/records.h"
#include "scale/scale_deps.h"

namespace brantel::scale {

// The cause with which an operation's own deadline ends.
inline constexpr std::string_view kProcessTimeoutCause =
    "scale process timeout";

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

// What the weighing rules make of one packet. A packet that lacks the
// gross-mode indicator is not read further; one that shows motion is still
// read, so that a live display can follow the weight as it moves.
struct PacketJudgement {
  std::optional<int64_t> weight;      // the field's integer, when it is one
  bool motion = false;                // the motion text was found
  bool gross_mode_violation = false;  // the indicator was missing
  std::optional<std::string> error;   // why there is no weight
};

// How a link reads the weight field: ParseSerialPacket or ParseIpText.
enum class FieldText { kSerial, kIp };

// Judges `packet` by the completed `config`: the gross-mode check (failing
// with "gross mode validation: ..."), the motion text anywhere in the
// packet, and the weight field read as `field_text` says.
PacketJudgement JudgePacket(const Config& config, std::string_view packet,
                            FieldText field_text);

// The accepted form of a weight record: `weight` with the configuration's
// "assumedDecimal", no flags, no error.
WeightMessage AcceptedWeight(const Config& config, int64_t weight);

}  // namespace brantel::scale

#endif  // BRANTEL_SCALE_RULES_H_
