/*
 * Reads weights and diagnostics from a scale over TCP. An operation starts its deadline, connects
 * through IpScale, and then loops over short read windows until it has a result or the deadline
 * ends; a scope guard closes the link on each way out after a successful open. GetIpWeight gathers
 * text across reads and wants two readings that agree, while GetIpDebugData judges each chunk by
 * itself and returns the first that parses. Neither loop ends on a read error, which is kept for
 * the final report.
 */
#include "scale/scale_ip.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "scale/bounds.h"
#include "scale/rules.h"

namespace brantel::scale {
namespace {

Status WriteText(platform::TcpConnection& conn, std::string_view text,
                 Context& ctx) {
  if (auto n = conn.Write(AsBytes(text), ctx); !n) return Fail(n.error());
  return OkStatus();
}

// Opens the link for an operation; logs a failure.
Status Open(IpScale& scale, Context& deadline) {
  if (auto s = scale.InitializeIpConnection(deadline); !s) {
    log::Error("Unable to connect to IP scale at " + scale.Address() + ": " +
               s.error().message());
    return s;
  }
  return OkStatus();
}

// Logs a failure at `level` with its text as the message, and with the
// count of a run of equal failures once the run has ended.
FailureText::Logger LogAs(log::Level level, std::string prefix = "") {
  // The logger owns its prefix, so it can be called after LogAs has returned. An empty count marks
  // a plain failure; otherwise the count goes along as an attribute and the message text stays the
  // same.
  return [level, prefix = std::move(prefix)](std::string_view text,
                                             std::string_view count) {
    std::string msg = prefix + std::string(text);
    if (count.empty()) {
      log::Log(level, msg);
    } else {
      log::Attr attr{"count", std::string(count)};
      log::Log(level, msg, std::span<const log::Attr>(&attr, 1));
    }
  };
}

}  // namespace

IpScale::IpScale(const Config& config, const ScaleDeps& deps)
    : config_(config), deps_(deps) {}

std::string IpScale::Address() const {
  return config_.hostname.value_or("") + ":" +
         std::to_string(config_.port_no.value_or(0));
}

Status IpScale::InitializeIpConnection(Context& ctx) {
  std::string step = "unable to connect to " + Address();
  int64_t port = config_.port_no.value_or(0);
  // The range is tested before the cast to 16 bits, where 65537 would turn into port 1. A missing
  // port counts as 0 and is refused here too, before anything is dialed.
  if (port < 1 || port > 65535) {
    return Fail(
        Error("dial tcp: address " + std::to_string(port) + ": invalid port")
            .Wrap(step));
  }
  auto conn = deps_.dial_tcp(config_.hostname.value_or(""),
                             static_cast<uint16_t>(port), ctx);
  if (!conn) return Fail(conn.error().Wrap(step));
  conn_ = std::move(*conn);
  if (HasText(config_.open_port_string)) {
    if (auto s = WriteText(*conn_, *config_.open_port_string, ctx); !s) {
      // The caller sets up its closing guard only after success, so a failed open must release the
      // connection here. The close string is not sent in this case.
      conn_->Close();
      conn_.reset();
      return Fail(s.error().Wrap("write open port string"));
    }
  }
  return OkStatus();
}

void IpScale::CloseIpConnection(Context& ctx) {
  // Makes a repeated call, or one without an open link, do nothing.
  if (!conn_) return;
  if (HasText(config_.close_port_string)) {
    // Closing gets a time window of its own. It derives from the context passed in, which the
    // operations choose to be their parent context, because their own deadline may already have
    // passed.
    std::shared_ptr<Context> closing = deps_.clock->WithTimeout(
        ctx, kIpCloseWindow, Error(std::string(kIpCloseTimeoutCause)));
    if (auto s = WriteText(*conn_, *config_.close_port_string, *closing); !s) {
      // A failed close string is only logged; the connection is closed regardless and the
      // operation's result stands.
      log::Error("Unable to write close port string: " + s.error().message());
    }
  }
  conn_->Close();
  conn_.reset();
}

WeightReading IpScale::ParseIpPacket(std::string_view text) const {
  return ParseIpText(text, config_.weight_position.value_or(0),
                     config_.weight_length.value_or(6));
}

Result<WeightMessage> GetIpWeight(const Config& config, Context& parent,
                                  const ScaleDeps& deps) {
  Clock& clock = *deps.clock;
  // Started before the connection is opened, so dialing and the open string use up the same time
  // as the reads.
  std::shared_ptr<Context> deadline = ProcessDeadline(config, parent, clock);
  IpScale scale(config, deps);
  if (auto s = Open(scale, *deadline); !s) return Fail(s.error());
  // Declared after scale and after the successful open: it therefore runs while scale still
  // exists, and only when there is a link to close.
  ScopeExit close([&scale, &parent] { scale.CloseIpConnection(parent); });

  // Lives across the passes, so the text of earlier reads is not lost when a new chunk is
  // appended.
  WeighingText received(config.gross_mode_string,
                        config.weight_position.value_or(0),
                        config.weight_length.value_or(6), kIpKeptText);
  // The check fails with the same text on every pass until the indicator
  // arrives: the run is logged once, and again with its length.
  FailureText gross_warnings(SIZE_MAX);
  // Ends a run of warnings that is still open at return. Guards run in reverse order, so this
  // happens before the link is closed.
  ScopeExit end_warnings([&gross_warnings] { gross_warnings.EndRun(); });
  std::array<uint8_t, kIpReadSize> buffer;
  std::vector<int64_t> weights;
  // The three flags are never reset: they tell what was seen at any time during the operation.
  // They reach the reply only in the deadline form, as AcceptedWeight starts from a fresh record.
  bool has_motion = false;
  bool failed_tolerance = false;
  bool gross_mode_violation = false;
  std::optional<std::string> last_weight_error;
  const std::string motion = config.motion_char.value_or("M");
  const int64_t tolerance = config.tolerance.value_or(60);

  for (;;) {
    if (deadline->Done()) {
      return DeadlineWeight(has_motion, failed_tolerance, gross_mode_violation,
                            last_weight_error, *deadline);
    }
    // The demand is sent again on each pass, also after a window without data.
    if (HasText(config.demand_string)) {
      if (auto s = WriteText(*scale.conn(), *config.demand_string, *deadline);
          !s) {
        return Fail(s.error().Wrap("write demand"));
      }
    }
    Clock::TimePoint window_end = clock.Now() + kIpReadWindow;
    Result<size_t> n = scale.conn()->Read(buffer, window_end);
    if (!n) {
      // A window without data is not a failure; the loop returns to the deadline test and leaves
      // the last error alone.
      if (n.error().Is(Error::Kind::kTimeout)) continue;
      // A read error is noted only when no error is known yet, so it does not hide an earlier
      // parse failure. Parse failures below do replace what is there.
      if (!last_weight_error) last_weight_error = n.error().message();
      // A closed peer fails every read at once: wait out the read window
      // instead of spinning until the deadline.
      clock.WaitUntil(*deadline, window_end);
      continue;
    }
    // A read of zero bytes may return at once, so the rest of the window is waited out here as
    // well.
    if (*n == 0) clock.WaitUntil(*deadline, window_end);
    received.Append(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));

    if (!received.indicator_seen()) {
      // The check is run on empty text just to obtain its message. This relies on indicator_seen()
      // being true when no indicator is configured, because the check would then succeed and have
      // no error to read.
      std::string message =
          ValidateScaleInGrossMode("", config.gross_mode_string)
              .error()
              .message();
      gross_warnings.Add(message, LogAs(log::Level::kWarn));
      if (!last_weight_error) {
        last_weight_error = "gross mode validation: " + message;
      }
      // The pass goes on to the parse below even though the indicator is missing.
      gross_mode_violation = true;
    } else {
      gross_warnings.EndRun();
    }
    WeightReading reading = received.Parse();
    // Motion is judged before the parse: a field such as "  12M4" shows
    // motion although it is no integer.
    if (reading.text && reading.text->find(motion) != std::string::npos) {
      has_motion = true;
      // Motion discards a waiting reading, so both readings of a pair come from after the last
      // motion. A parse failure, by contrast, keeps it.
      weights.clear();
      continue;
    }
    if (!reading.value) {
      last_weight_error = reading.value.error().message();
      continue;
    }
    weights.push_back(*reading.value);
    if (weights.size() < 2) continue;
    // With a tolerance of 60, readings 100 and 160 agree and the later one, 160, is reported.
    if (WithinTolerance(weights[0], weights[1], tolerance)) {
      return AcceptedWeight(config, weights[1]);
    }
    failed_tolerance = true;
    // Both readings are dropped: after 100 and 161, the next comparison needs two new readings and
    // does not reuse 161.
    weights.clear();
  }
}

// Unlike GetIpWeight, this sends the demand string once, applies no motion or tolerance test, and
// accepts one integer field as the result.
DebugResult GetIpDebugData(const Config& config, Context& parent,
                           const ScaleDeps& deps) {
  Clock& clock = *deps.clock;
  std::shared_ptr<Context> deadline = ProcessDeadline(config, parent, clock);
  IpScale scale(config, deps);
  if (auto s = Open(scale, *deadline); !s) return {std::nullopt, s.error()};
  ScopeExit close([&scale, &parent] { scale.CloseIpConnection(parent); });

  if (HasText(config.demand_string)) {
    log::Info("Sending Demand String: " +
              strconv::Quote(*config.demand_string));
    if (auto s = WriteText(*scale.conn(), *config.demand_string, *deadline);
        !s) {
      log::Error("Unable to write demand string: " + s.error().message());
      return {std::nullopt, s.error().Wrap("write demand")};
    }
  }

  HeadTailText full_buffer(kIpDebugHead, kIpDebugTail);
  FailureText weight_error(kIpDebugErrorText);
  std::array<uint8_t, kIpReadSize> buffer;
  // Runs once, on either way out of the loop. Failures collected before a packet parsed are
  // included, so a successful reply can still carry a weightError; with none collected the field
  // stays absent.
  auto record = [&full_buffer, &weight_error] {
    weight_error.Finish();
    DebugMessage message;
    message.full_buffer = full_buffer.Text();
    if (!weight_error.text().empty())
      message.weight_error = weight_error.text();
    return message;
  };

  for (;;) {
    if (deadline->Done()) {
      // The caller gets what was received along with the failure. The text is fixed, whatever
      // ended the context.
      return {record(), Error("timeout waiting for packet")};
    }
    Clock::TimePoint window_end = clock.Now() + kIpReadWindow;
    Result<size_t> n = scale.conn()->Read(buffer, window_end);
    if (!n) {
      if (n.error().Is(Error::Kind::kTimeout)) continue;
      weight_error.Add(n.error().message(),
                       LogAs(log::Level::kError, "TCP read error: "));
      // Waits out the window after a failed read, since a closed peer would otherwise make this
      // loop spin and repeat the error.
      clock.WaitUntil(*deadline, window_end);
      continue;
    }
    if (*n == 0) clock.WaitUntil(*deadline, window_end);
    std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *n);
    // Appended before any check, so that refused chunks show up in the report too.
    full_buffer.Append(chunk);
    log::Debug("Received raw data: " + strconv::Quote(chunk));

    // The indicator must occur in this very chunk; one seen in an earlier read does not count.
    if (auto s = ValidateScaleInGrossMode(chunk, config.gross_mode_string);
        !s) {
      // Logged with the check's own message, collected with a prefix.
      std::string message = s.error().message();
      weight_error.Add("gross mode validation: " + message,
                       [message](std::string_view, std::string_view count) {
                         LogAs(log::Level::kWarn)(message, count);
                       });
      continue;
    }
    WeightReading reading = scale.ParseIpPacket(chunk);
    if (!reading.value) {
      weight_error.Add(reading.value.error().message(),
                       LogAs(log::Level::kWarn, "Failed to parse packet: "));
      continue;
    }
    std::string weight = std::to_string(*reading.value);
    // Relies on the text being present whenever the value is, and has to come before the text is
    // moved into the record below.
    log::Info("Parsed weight: " + weight + " from packet: " + *reading.text);
    DebugMessage message = record();
    message.packet = std::move(reading.text);
    message.weight_string = std::move(weight);
    return {std::move(message), std::nullopt};
  }
}

}  // namespace brantel::scale
