#include "scale/scale_ip.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "scale/rules.h"

namespace brantel::scale {
namespace {

Status WriteText(platform::TcpConnection& conn, std::string_view text) {
  if (auto n = conn.Write(AsBytes(text)); !n) return Fail(n.error());
  return OkStatus();
}

// Opens the link for an operation; logs a failure.
Status Open(IpScale& scale) {
  if (auto s = scale.InitializeIPConnection(); !s) {
    log::Error("Unable to connect to IP scale at " + scale.Address() + ": " +
               s.error().message());
    return s;
  }
  return OkStatus();
}

// Collects the diagnostics' read failures. After the peer has closed, every
// read fails at once with the same text until the deadline: such a run is
// logged and collected once, and its length added when it ends.
class ReadFailures {
 public:
  explicit ReadFailures(std::string* weight_error)
      : weight_error_(weight_error) {}

  void Add(const std::string& text) {
    if (count_ > 0 && text == text_) {
      ++count_;
      return;
    }
    End();
    log::Error("TCP read error: " + text);
    *weight_error_ = AddToWeightError(std::move(*weight_error_), text);
    text_ = text;
    count_ = 1;
  }

  // Ends the current run: a run of more than one gets its count.
  void End() {
    if (count_ > 1) {
      std::string times = std::to_string(count_);
      log::Error("TCP read error: " + text_, {{"count", times}});
      *weight_error_ += " (" + times + " times in a row)";
    }
    count_ = 0;
  }

 private:
  std::string* weight_error_;
  std::string text_;
  int64_t count_ = 0;
};

}  // namespace

IpScale::IpScale(const Config& config, const Links& links)
    : config_(config), links_(links) {}

std::string IpScale::Address() const {
  return config_.hostname.value_or("") + ":" +
         std::to_string(config_.port_no.value_or(0));
}

Status IpScale::InitializeIPConnection() {
  std::string step = "unable to connect to " + Address();
  int64_t port = config_.port_no.value_or(0);
  if (port < 1 || port > 65535) {
    return Fail(
        Error("dial tcp: address " + std::to_string(port) + ": invalid port")
            .Wrap(step));
  }
  auto conn = links_.dial_tcp(config_.hostname.value_or(""),
                              static_cast<uint16_t>(port));
  if (!conn) return Fail(conn.error().Wrap(step));
  conn_ = std::move(*conn);
  if (HasText(config_.open_port_string)) {
    if (auto s = WriteText(*conn_, *config_.open_port_string); !s) {
      conn_->Close();
      conn_.reset();
      return Fail(s.error().Wrap("write open port string"));
    }
  }
  return OkStatus();
}

void IpScale::CloseIPConnection() {
  if (!conn_) return;
  if (HasText(config_.close_port_string)) {
    if (auto s = WriteText(*conn_, *config_.close_port_string); !s) {
      log::Error("Unable to write close port string: " + s.error().message());
    }
  }
  conn_->Close();
  conn_.reset();
}

WeightReading IpScale::ParseIPPacket(std::string_view text) const {
  return ParseIPText(text, config_.weight_position.value_or(0),
                     config_.weight_length.value_or(6));
}

Result<WeightMessage> GetIPWeight(const Config& config, Context& parent,
                                  const Links& links) {
  Clock& clock = *links.clock;
  std::shared_ptr<Context> deadline = ProcessDeadline(config, parent, clock);
  IpScale scale(config, links);
  if (auto s = Open(scale); !s) return Fail(s.error());
  ScopeExit close([&scale] { scale.CloseIPConnection(); });

  std::string full_buffer;
  std::array<uint8_t, kIPReadSize> buffer;
  std::vector<int64_t> weights;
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
    if (HasText(config.demand_string)) {
      if (auto s = WriteText(*scale.conn(), *config.demand_string); !s) {
        return Fail(s.error().Wrap("write demand"));
      }
    }
    Clock::TimePoint window_end = clock.Now() + kIPReadWindow;
    Result<size_t> n = scale.conn()->Read(buffer, window_end);
    if (!n) {
      if (n.error().Is(Error::Kind::kTimeout)) continue;
      if (!last_weight_error) last_weight_error = n.error().message();
      // A closed peer fails every read at once: wait out the read window
      // instead of spinning until the deadline.
      clock.WaitUntil(*deadline, window_end);
      continue;
    }
    if (*n == 0) clock.WaitUntil(*deadline, window_end);
    full_buffer.append(reinterpret_cast<const char*>(buffer.data()), *n);

    if (auto s =
            ValidateScaleInGrossMode(full_buffer, config.gross_mode_string);
        !s) {
      log::Warn(s.error().message());
      if (!last_weight_error) {
        last_weight_error = "gross mode validation: " + s.error().message();
      }
      gross_mode_violation = true;
    }
    WeightReading reading = scale.ParseIPPacket(full_buffer);
    // Motion is judged before the parse: a field such as "  12M4" shows
    // motion although it is no integer.
    if (reading.text && reading.text->find(motion) != std::string::npos) {
      has_motion = true;
      weights.clear();
      continue;
    }
    if (!reading.error.empty()) {
      last_weight_error = std::move(reading.error);
      continue;
    }
    weights.push_back(*reading.value);
    if (weights.size() < 2) continue;
    if (WithinTolerance(weights[0], weights[1], tolerance)) {
      return AcceptedWeight(config, weights[1]);
    }
    failed_tolerance = true;
    weights.clear();
  }
}

DebugResult GetIPDebugData(const Config& config, Context& parent,
                           const Links& links) {
  Clock& clock = *links.clock;
  std::shared_ptr<Context> deadline = ProcessDeadline(config, parent, clock);
  IpScale scale(config, links);
  if (auto s = Open(scale); !s) return {std::nullopt, s.error()};
  ScopeExit close([&scale] { scale.CloseIPConnection(); });

  if (HasText(config.demand_string)) {
    log::Info("Sending Demand String: " +
              strconv::Quote(*config.demand_string));
    if (auto s = WriteText(*scale.conn(), *config.demand_string); !s) {
      log::Error("Unable to write demand string: " + s.error().message());
      return {std::nullopt, s.error().Wrap("write demand")};
    }
  }

  std::string full_buffer;
  std::string weight_error;
  ReadFailures read_failures(&weight_error);
  std::array<uint8_t, kIPReadSize> buffer;
  auto collected = [&weight_error]() -> std::optional<std::string> {
    if (weight_error.empty()) return std::nullopt;
    return weight_error;
  };

  for (;;) {
    if (deadline->Done()) {
      read_failures.End();
      DebugMessage message;
      message.full_buffer = std::move(full_buffer);
      message.weight_error = collected();
      return {std::move(message), Error("timeout waiting for packet")};
    }
    Clock::TimePoint window_end = clock.Now() + kIPReadWindow;
    Result<size_t> n = scale.conn()->Read(buffer, window_end);
    if (!n) {
      if (n.error().Is(Error::Kind::kTimeout)) continue;
      read_failures.Add(n.error().message());
      clock.WaitUntil(*deadline, window_end);
      continue;
    }
    read_failures.End();
    if (*n == 0) clock.WaitUntil(*deadline, window_end);
    std::string_view chunk(reinterpret_cast<const char*>(buffer.data()), *n);
    full_buffer.append(chunk);
    log::Debug("Received raw data: " + strconv::Quote(chunk));

    if (auto s = ValidateScaleInGrossMode(chunk, config.gross_mode_string);
        !s) {
      log::Warn(s.error().message());
      weight_error =
          AddToWeightError(std::move(weight_error),
                           "gross mode validation: " + s.error().message());
      continue;
    }
    WeightReading reading = scale.ParseIPPacket(chunk);
    if (!reading.error.empty()) {
      log::Warn("Failed to parse packet: " + reading.error);
      weight_error = AddToWeightError(std::move(weight_error), reading.error);
      continue;
    }
    std::string weight = std::to_string(*reading.value);
    log::Info("Parsed weight: " + weight + " from packet: " + *reading.text);
    DebugMessage message;
    message.full_buffer = std::move(full_buffer);
    message.packet = std::move(reading.text);
    message.weight_string = std::move(weight);
    message.weight_error = collected();
    return {std::move(message), std::nullopt};
  }
}

}  // namespace brantel::scale
