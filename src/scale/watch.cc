#include "scale/watch.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "base/log.h"
#include "scale/defaults.h"
#include "scale/packet.h"
#include "scale/rules.h"
#include "scale/scale_ip.h"
#include "scale/scale_serial.h"

namespace brantel::scale {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kDurationEnded = "watch duration ended";

// How long one read looks for what has arrived.
constexpr milliseconds kPeek{1};

// Cuts packets out of a stream of bytes, one after the other. Serial:
// from a start character to the next end character, the end character
// staying for a start character that equals it. TCP (no start character):
// the text up to each end character, without a line feed right after it.
// What waits for its end is bounded by kWatchMaxPacket.
class PacketCutter {
 public:
  PacketCutter(std::optional<int64_t> start_char, int64_t end_char)
      : start_char_(start_char), end_char_(end_char) {}

  // Appends `bytes` and calls `on_packet` for every packet completed.
  template <typename F>
  void Append(std::string_view bytes, F&& on_packet) {
    data_.append(bytes);
    for (;;) {
      if (start_char_ && !started_) {
        std::optional<CharMatch> start = FindChar(data_, *start_char_);
        if (!start) {
          // Nothing before a start character can be part of a packet; keep
          // the tail where a multi-byte start character may begin.
          if (data_.size() > 4) data_.erase(0, data_.size() - 4);
          return;
        }
        data_.erase(0, start->pos + start->size);
        started_ = true;
        end_from_ = 0;
      }
      if (skip_line_feed_ && !data_.empty()) {
        if (data_.front() == '\n') data_.erase(0, 1);
        skip_line_feed_ = false;
      }
      std::optional<CharMatch> end =
          FindChar(std::string_view(data_).substr(end_from_), end_char_);
      if (!end) {
        end_from_ = data_.size() > 4 ? data_.size() - 4 : 0;
        if (data_.size() > kWatchMaxPacket) Reset();
        return;
      }
      size_t end_pos = end_from_ + end->pos;
      on_packet(std::string_view(data_).substr(0, end_pos));
      if (start_char_) {
        // The end character may start the next packet.
        data_.erase(0, end_pos);
        started_ = false;
      } else {
        data_.erase(0, end_pos + end->size);
        skip_line_feed_ = true;
      }
      end_from_ = 0;
    }
  }

  // Forgets everything: a new link starts a new stream.
  void Reset() {
    data_.clear();
    started_ = false;
    skip_line_feed_ = false;
    end_from_ = 0;
  }

 private:
  const std::optional<int64_t> start_char_;
  const int64_t end_char_;
  std::string data_;
  bool started_ = false;
  bool skip_line_feed_ = false;
  size_t end_from_ = 0;
};

// The link of a watch: opened, read without waiting, written, closed, and
// opened again after a failure.
class Link {
 public:
  virtual ~Link() = default;
  virtual Status Open(Context& ctx) = 0;
  virtual bool open() const = 0;
  // What has arrived, looking for at most kPeek: 0 bytes when nothing has.
  // A failure means the link is gone.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Status Write(std::string_view text, Context& ctx) = 0;
  virtual void Close(Context& ctx) = 0;
  virtual FieldText field_text() const = 0;
};

class SerialLink : public Link {
 public:
  SerialLink(const Config& config, const ScaleDeps& deps)
      : config_(config), deps_(deps) {}

  Status Open(Context& ctx) override {
    scale_ = std::make_unique<SerialScale>(config_, deps_);
    if (auto s = scale_->InitializeSerialPort(ctx); !s) {
      scale_.reset();
      return s;
    }
    // The watch waits between reads itself; a read only collects.
    if (auto s = scale_->port()->SetReadTimeout(kPeek); !s) {
      scale_.reset();
      return Fail(s.error().Wrap("set read timeout"));
    }
    return OkStatus();
  }
  bool open() const override { return scale_ && scale_->port(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = scale_->port()->Read(buf);
    if (!n) return Fail(n.error().Wrap("read interrupted"));
    return *n;
  }
  Status Write(std::string_view text, Context& ctx) override {
    return scale_->WriteText(text, ctx);
  }
  void Close(Context& ctx) override {
    if (!scale_) return;
    scale_->CloseSerialPort(ctx);
    scale_.reset();
  }
  FieldText field_text() const override { return FieldText::kSerial; }

 private:
  const Config& config_;
  const ScaleDeps& deps_;
  std::unique_ptr<SerialScale> scale_;
};

class IpLink : public Link {
 public:
  IpLink(const Config& config, const ScaleDeps& deps)
      : config_(config), deps_(deps) {}

  Status Open(Context& ctx) override {
    scale_ = std::make_unique<IpScale>(config_, deps_);
    if (auto s = scale_->InitializeIpConnection(ctx); !s) {
      scale_.reset();
      return s;
    }
    return OkStatus();
  }
  bool open() const override { return scale_ && scale_->conn(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = scale_->conn()->Read(buf, deps_.clock->Now() + kPeek);
    if (!n) {
      if (n.error().Is(Error::Kind::kTimeout)) return size_t{0};
      return Fail(n.error().Wrap("read interrupted"));
    }
    return *n;
  }
  Status Write(std::string_view text, Context& ctx) override {
    if (auto n = scale_->conn()->Write(AsBytes(text), ctx); !n) {
      return Fail(n.error());
    }
    return OkStatus();
  }
  void Close(Context& ctx) override {
    if (!scale_) return;
    scale_->CloseIpConnection(ctx);
    scale_.reset();
  }
  FieldText field_text() const override { return FieldText::kIp; }

 private:
  const Config& config_;
  const ScaleDeps& deps_;
  std::unique_ptr<IpScale> scale_;
};

bool SameReading(const WatchReading& a, const WatchReading& b) {
  return a.stable == b.stable && a.weight.weight == b.weight.weight &&
         a.weight.assumed_decimal == b.weight.assumed_decimal &&
         a.weight.motion_detected == b.weight.motion_detected &&
         a.weight.tolerance_failed == b.weight.tolerance_failed &&
         a.weight.gross_mode_violation == b.weight.gross_mode_violation &&
         a.weight.weight_error == b.weight.weight_error;
}

// A reading with no weight and `text` as its error.
WatchReading Failed(std::string text) {
  WatchReading reading;
  reading.weight.weight_error = std::move(text);
  return reading;
}

// Turns judged packets into readings, with the stability rule.
class Judge {
 public:
  explicit Judge(const Config& config)
      : config_(config), tolerance_(config.tolerance.value_or(60)) {}

  WatchReading Add(const PacketJudgement& judged) {
    WatchReading reading;
    WeightMessage& w = reading.weight;
    w.weight = judged.weight;
    if (judged.weight) w.assumed_decimal = config_.assumed_decimal.value_or(0);
    w.motion_detected = judged.motion;
    w.gross_mode_violation = judged.gross_mode_violation;
    w.weight_error = judged.error;
    const bool clean = judged.weight && !judged.motion && !judged.error;
    if (clean && previous_) {
      if (WithinTolerance(*previous_, *judged.weight, tolerance_)) {
        reading.stable = true;
      } else {
        w.tolerance_failed = true;
      }
    }
    previous_.reset();
    if (clean) previous_ = judged.weight;
    return reading;
  }

  void Reset() { previous_.reset(); }

 private:
  const Config& config_;
  const int64_t tolerance_;
  std::optional<int64_t> previous_;  // the packet before, when clean
};

std::unique_ptr<Link> MakeLink(const Config& config, const ScaleDeps& deps) {
  if (config.scale_type == kTypeIp) {
    return std::make_unique<IpLink>(config, deps);
  }
  if (config.scale_type == kTypeSerial) {
    return std::make_unique<SerialLink>(config, deps);
  }
  return nullptr;
}

}  // namespace

void WatchRequest::DescribeJson(json::FieldSet& f) {
  config.DescribeJson(f);
  f.OptInt("intervalMs", &interval_ms);
  f.OptInt("durationMs", &duration_ms);
}

void WatchReading::WriteJson(json::Writer& w) const {
  w.BeginObject();
  w.Key("weight");
  w.OptInt(weight.weight);
  w.Key("assumedDecimal");
  w.Int(weight.assumed_decimal);
  w.Key("motionDetected");
  w.Bool(weight.motion_detected);
  w.Key("toleranceFailed");
  w.Bool(weight.tolerance_failed);
  w.Key("grossModeViolation");
  w.Bool(weight.gross_mode_violation);
  w.Key("weightError");
  w.OptString(weight.weight_error);
  w.Key("stable");
  w.Bool(stable);
  w.Key("seq");
  w.Int(seq);
  w.EndObject();
}

Result<WatchTimes> CheckWatchTimes(const WatchRequest& request) {
  int64_t interval = request.interval_ms.value_or(kWatchDefaultIntervalMs);
  if (interval < kWatchMinIntervalMs || interval > kWatchMaxIntervalMs) {
    return Fail("invalid intervalMs: " + std::to_string(interval) +
                ", must be from " + std::to_string(kWatchMinIntervalMs) +
                " to " + std::to_string(kWatchMaxIntervalMs));
  }
  int64_t duration = request.duration_ms.value_or(kWatchMaxDurationMs);
  if (duration < 1 || duration > kWatchMaxDurationMs) {
    return Fail("invalid durationMs: " + std::to_string(duration) +
                ", must be from 1 to " + std::to_string(kWatchMaxDurationMs));
  }
  return WatchTimes{milliseconds(interval), milliseconds(duration)};
}

Status WatchWeight(WatchRequest& request, Context& ctx, const ScaleDeps& deps,
                   const ReadingSink& sink) {
  auto times = CheckWatchTimes(request);
  if (!times) return Fail(times.error());
  Config& config = request.config;
  if (auto s = ApplyDefaults(config); !s) return s;
  if (config.scale_type == kTypeSerial) {
    if (auto s = CheckBufferSize(config); !s) return s;
  }
  std::unique_ptr<Link> link = MakeLink(config, deps);
  if (!link) return Fail("invalid scale type: " + config.scale_type);

  Clock& clock = *deps.clock;
  std::shared_ptr<Context> watch = clock.WithTimeout(
      ctx, times->duration, Error(std::string(kDurationEnded)));
  // Opening (connecting, the open string) gets "processTimeout", as a
  // weighing does.
  auto open = [&]() -> Status {
    std::shared_ptr<Context> opening = ProcessDeadline(config, *watch, clock);
    return link->Open(*opening);
  };
  if (auto s = open(); !s) return s;

  const milliseconds interval = times->interval;
  const auto silence =
      std::max<Clock::TimePoint::duration>(kWatchSilence, 3 * interval);
  std::optional<int64_t> start_char;
  if (config.scale_type == kTypeSerial) {
    start_char = config.packet_start_char.value_or(13);
  }
  PacketCutter cutter(start_char, config.packet_end_char.value_or(13));
  Judge judge(config);
  const FieldText field_text = link->field_text();

  std::optional<WatchReading> latest;       // the reading to hand on
  std::optional<WatchReading> sent;         // the last one handed on
  std::optional<std::string> link_failure;  // logged, while the link is down
  int64_t seq = 0;
  Clock::TimePoint last_packet = clock.Now();
  Clock::TimePoint reopen_at{};
  Clock::TimePoint tick = clock.Now();
  std::array<uint8_t, 4096> buffer;

  // The link is gone: close it, report why once, and open it again later.
  auto lost = [&](const Error& e) {
    link->Close(*watch);
    cutter.Reset();
    judge.Reset();
    if (link_failure != e.message()) {
      log::Warn("Scale link failed", {{"error", e.message()}});
      link_failure = e.message();
    }
    latest = Failed(e.message());
    reopen_at = clock.Now() + kWatchReconnectWait;
  };

  Status result = OkStatus();
  for (;;) {
    clock.WaitUntil(*watch, tick);
    if (watch->Done()) break;

    if (!link->open() && clock.Now() >= reopen_at) {
      if (auto s = open(); s) {
        log::Info("Scale link open again");
        link_failure.reset();
        last_packet = clock.Now();
      } else {
        lost(s.error());
      }
    }
    if (link->open()) {
      size_t taken = 0;
      while (taken < kWatchReadBudget) {
        Result<size_t> n = link->Read(buffer);
        if (!n) {
          lost(n.error());
          break;
        }
        if (*n == 0) break;
        taken += *n;
        cutter.Append(
            std::string_view(reinterpret_cast<const char*>(buffer.data()), *n),
            [&](std::string_view packet) {
              latest = judge.Add(JudgePacket(config, packet, field_text));
              last_packet = clock.Now();
            });
        if (*n < buffer.size()) break;
      }
    }
    if (link->open() && clock.Now() - last_packet >= silence) {
      auto ms = std::chrono::duration_cast<milliseconds>(silence).count();
      latest =
          Failed("no reading from the scale for " + std::to_string(ms) + " ms");
      judge.Reset();
    }
    if (latest && (!sent || !SameReading(*latest, *sent))) {
      latest->seq = ++seq;
      if (auto s = sink(*latest); !s) {
        result = Fail(s.error().Wrap("post reading"));
        break;
      }
      sent = latest;
    }
    if (link->open() && HasText(config.demand_string)) {
      if (auto s = link->Write(*config.demand_string, *watch); !s) {
        if (watch->Done()) break;
        lost(s.error().Wrap("write demand"));
      }
    }
    tick += interval;
    // After a stall (a slow write, a long reconnect), do not catch up.
    if (tick < clock.Now()) tick = clock.Now();
  }
  link->Close(ctx);
  if (result && ctx.Done()) {
    std::optional<Error> cause = ctx.Cause();
    log::Info("Scale watch ended",
              {{"cause", cause ? cause->message() : "context canceled"}});
  }
  return result;
}

}  // namespace brantel::scale
