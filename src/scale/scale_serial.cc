/*
 * Weighs with a scale on a serial port, collects diagnostics from it and lists the ports.
 * GetPacket gathers what the port delivers until a packet can be cut out, and the packet is then
 * judged or parsed into a weight or a failure text. Weighing repeats demand, read and judgement
 * until two stored weights agree or the deadline ends; diagnostics make a single pass.
 * InitializeSerialPort has to succeed before any read or write, because port_ is used unchecked;
 * after that a ScopeExit closes the port on each return.
 */
#include "scale/scale_serial.h"

#include <span>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "scale/defaults.h"
#include "scale/rules.h"

namespace brantel::scale {
namespace {

// Writes the demand string, when there is one, within `ctx`, and purges
// input after it when "clearBuffer" is 1. Fails with "write demand: ...".
Status Demand(SerialScale& scale, const Config& config, Context& ctx) {
  if (!HasText(config.demand_string)) return OkStatus();
  if (auto s = scale.WriteText(*config.demand_string, ctx); !s) {
    log::Error("Unable to write demand string. Error: " + s.error().message());
    return Fail(s.error().Wrap("write demand"));
  }
  // The purge follows the write, so input that was waiting from before the demand is dropped and
  // cannot be taken for its answer. A failed purge is logged and does not end the operation.
  if (config.clear_buffer == 1) {
    if (auto s = scale.port()->Purge(); !s) {
      log::Error("Unable to clear input buffer. Error: " + s.error().message());
    }
  }
  return OkStatus();
}

}  // namespace

SerialScale::SerialScale(const Config& config, const ScaleDeps& deps)
    : config_(config), deps_(deps) {}

Status SerialScale::WriteText(std::string_view text, Context& ctx) {
  if (auto n = port_->Write(AsBytes(text), ctx); !n) return Fail(n.error());
  return OkStatus();
}

Status SerialScale::InitializeSerialPort(Context& ctx) {
  platform::LineSettings line;
  line.baud = config_.baud_rate.value_or(9600);
  line.data_bits = config_.data_bits.value_or(8);
  line.parity = config_.parity.value_or(0);
  line.stop_bits = config_.stop_bits.value_or(0);
  auto opened = deps_.open_serial(config_.port_name, line);
  if (!opened) {
    log::Error("Unable to open serial port. Error: " +
               opened.error().message());
    return Fail(opened.error().Wrap("open port"));
  }
  port_ = std::move(*opened);
  closing_.emplace();
  if (config_.clear_buffer == 1) {
    if (auto s = port_->Purge(); !s) {
      log::Error("Unable to clear input buffer. Error: " + s.error().message());
    }
  }
  // The same setting, 300 ms when unset, is the window by which GetPacket paces its reads. Unlike
  // a failed purge, a failure to set it makes the opening fail.
  auto timeout = CappedMillis(config_.individual_read_time_out.value_or(300));
  if (auto s = port_->SetReadTimeout(timeout); !s) {
    log::Error("Unable to set read timeout. Error: " + s.error().message());
    return Fail(s.error().Wrap("set read timeout"));
  }
  if (HasText(config_.open_port_string)) {
    if (auto s = WriteText(*config_.open_port_string, ctx); !s) {
      log::Error("Unable to write open port string. Error: " +
                 s.error().message());
      return Fail(s.error().Wrap("write open port"));
    }
  }
  return OkStatus();
}

// Failures are logged and do not stop the later steps, so Close is reached even when the close
// string cannot be written. Resetting port_ makes a second call return at once.
void SerialScale::CloseSerialPort(Context& ctx) {
  if (!port_) return;
  if (HasText(config_.close_port_string)) {
    // Derived from the caller's context and not from the operation's deadline, which may already
    // have ended when the port is closed.
    std::shared_ptr<Context> closing = deps_.clock->WithTimeout(
        ctx, kSerialCloseWindow, Error(std::string(kSerialCloseTimeoutCause)));
    if (auto s = WriteText(*config_.close_port_string, *closing); !s) {
      log::Error("Unable to write close port string. Error: " +
                 s.error().message());
    }
    // Waits for the written bytes to leave; closing straight away could discard a close string
    // still in the output buffer.
    if (auto s = port_->Drain(); !s) {
      log::Error("Unable to drain serial port write buffer. Error: " +
                 s.error().message());
    }
  }
  if (auto s = port_->Close(); !s) {
    log::Error("Unable to close serial port. Error: " + s.error().message());
  }
  port_.reset();
  closing_.reset();
}

// Without `fill_buffer`, returns the first packet that is not empty. With it, reads until more
// than buffer_size bytes have come in and returns them with or without a packet: at 300, a first
// read of 300 bytes is not enough and one more byte is. A failure with read_failed_ set comes from
// the port; during weighing, one without it means that the deadline ended.
Result<SerialScale::PacketRead> SerialScale::GetPacket(Context& ctx,
                                                       bool fill_buffer) {
  // Cleared on each call, or a failure of an earlier read would make the end of the deadline look
  // like another one.
  read_failed_ = false;
  if (auto s = CheckBufferSize(config_); !s) return Fail(s.error());
  const size_t buffer_size =
      static_cast<size_t>(config_.buffer_size.value_or(300));
  const auto window =
      CappedMillis(config_.individual_read_time_out.value_or(300));
  const int64_t start_char = config_.packet_start_char.value_or(13);
  const int64_t end_char = config_.packet_end_char.value_or(13);
  std::vector<uint8_t> buffer(buffer_size);
  PacketFinder finder(start_char, end_char, fill_buffer, kMaxSerialPacket);
  Clock& clock = *deps_.clock;
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Cause());
    // Taken before the read, so that a wait covers only what is left of the window. With 300 ms,
    // an empty read that took 10 ms is followed by a wait of 290 ms, and one that took the full
    // 300 ms by none.
    Clock::TimePoint started = clock.Now();
    Result<size_t> n = port_->Read(buffer);
    if (!n) {
      // Returned at once, so that the caller records it before the wait.
      read_failed_ = true;
      retry_at_ = started + window;
      return Fail(n.error().Wrap("read interrupted"));
    }
    if (*n == 0) {
      // A port that answers nothing at once must not turn this loop into a
      // busy one: wait out the read timeout, watching the deadline.
      clock.WaitUntil(ctx, started + window);
      continue;
    }
    finder.Append(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), *n));
    std::optional<std::string_view> packet = finder.packet();
    if (!fill_buffer) {
      // An empty packet does not end the search; reading goes on until one has content.
      if (packet && !packet->empty()) {
        return PacketRead{std::string(*packet), finder.data()};
      }
    } else if (finder.data().size() > buffer_size) {
      std::optional<std::string> found;
      // Copied because the view comes from `finder`, which ends with this call.
      if (packet) found = std::string(*packet);
      return PacketRead{std::move(found), finder.data()};
    }
  }
}

// Waits until one window after the start of the failed read, or until `ctx` ends. Does nothing
// when the last GetPacket had no read failure.
void SerialScale::WaitAfterReadFailure(Context& ctx) {
  if (read_failed_) deps_.clock->WaitUntil(ctx, retry_at_);
}

WeightReading SerialScale::ParsePacket(
    const std::optional<std::string>& packet) const {
  std::optional<std::string_view> view;
  if (packet) view = *packet;
  return ParseSerialPacket(view, config_.weight_position.value_or(0),
                           config_.weight_length.value_or(6));
}

// A size equal to the limit passes. Both operations call this before they open the port, so a size
// that is too large is reported without touching the device.
Status CheckBufferSize(const Config& config) {
  int64_t size = config.buffer_size.value_or(300);
  if (size > kMaxBufferSize) {
    return Fail("bufferSize " + std::to_string(size) +
                " is larger than the limit of " +
                std::to_string(kMaxBufferSize) + " bytes");
  }
  return OkStatus();
}

Result<PortListMessage> GetSerialPorts(const ScaleDeps& deps) {
  auto ports = deps.list_serial();
  if (!ports) return Fail(ports.error());
  PortListMessage message;
  if (!ports->empty()) message.ports = std::move(*ports);
  return message;
}

// Stores two weights and compares them on the next pass that yields a weight, so a result takes
// three good packets. With a tolerance of 60 and the weights 1200, 1210 and 1215, the third pass
// compares 1200 with 1210 and returns 1210. A gross mode violation, motion or a failed comparison
// empties the list; a read or parse failure leaves it as it is.
Result<WeightMessage> GetSerialPortWeight(const Config& config, Context& parent,
                                          const ScaleDeps& deps) {
  if (auto s = CheckBufferSize(config); !s) return Fail(s.error());
  std::shared_ptr<Context> deadline =
      ProcessDeadline(config, parent, *deps.clock);
  SerialScale scale(config, deps);
  if (auto s = scale.InitializeSerialPort(*deadline); !s) {
    return Fail(s.error());
  }
  // Set up after the opening succeeded. It passes `parent`, since `deadline` has usually ended
  // when the deadline form is returned.
  ScopeExit close([&scale, &parent] { scale.CloseSerialPort(parent); });

  bool has_motion = false;
  bool failed_tolerance = false;
  bool gross_mode_violation = false;
  std::optional<std::string> last_weight_error;
  std::vector<int64_t> weights;
  const int64_t tolerance = config.tolerance.value_or(60);

  for (;;) {
    if (deadline->Done()) {
      return DeadlineWeight(has_motion, failed_tolerance, gross_mode_violation,
                            last_weight_error, *deadline);
    }
    if (auto s = Demand(scale, config, *deadline); !s) return Fail(s.error());
    std::string weight_error;
    std::optional<std::string> packet;
    auto got = scale.GetPacket(*deadline, false);
    if (!got) {
      // The buffer size was checked above, so a failure that is not a read failure can only be the
      // end of the deadline.
      if (!scale.read_failed()) {
        return DeadlineWeight(has_motion, failed_tolerance,
                              gross_mode_violation, last_weight_error,
                              *deadline);
      }
      weight_error = AddToWeightError(weight_error, got.error().message());
    } else {
      packet = std::move(got->packet);
    }
    std::optional<int64_t> weight;
    if (packet) {
      PacketJudgement judged = JudgePacket(config, *packet, FieldText::kSerial);
      if (judged.gross_mode_violation) {
        gross_mode_violation = true;
        weights.clear();
        continue;
      }
      if (judged.motion) {
        has_motion = true;
        weights.clear();
        continue;
      }
      if (judged.error) {
        weight_error = AddToWeightError(weight_error, *judged.error);
      }
      weight = judged.weight;
    } else {
      // Only a failed read leads here, as GetPacket without fill_buffer succeeds only with a
      // packet. The failure text for the missing packet is added to that of the read.
      WeightReading reading = scale.ParsePacket(packet);
      weight_error =
          AddToWeightError(weight_error, reading.value.error().message());
    }
    if (!weight_error.empty()) {
      last_weight_error = std::move(weight_error);
      // A port that fails at once (a device that has gone) must not turn
      // the loop into a busy one; the failure is recorded first.
      scale.WaitAfterReadFailure(*deadline);
      continue;
    }
    if (weights.size() == 2) {
      if (WithinTolerance(weights[0], weights[1], tolerance)) {
        return AcceptedWeight(config, weights[1]);
      }
      failed_tolerance = true;
      weights.clear();
      continue;
    }
    // Read unchecked: JudgePacket must supply a weight whenever it reports no violation, motion or
    // error.
    weights.push_back(*weight);
  }
}

// Once the port is open and the demand is written, a record is returned in any case. Read, gross
// mode and parse failures are collected in weight_error, and a failed read leaves the buffer and
// the packet unassigned.
Result<DebugMessage> GetSerialPortDebugData(const Config& config,
                                            Context& parent,
                                            const ScaleDeps& deps) {
  if (auto s = CheckBufferSize(config); !s) return Fail(s.error());
  std::shared_ptr<Context> deadline =
      ProcessDeadline(config, parent, *deps.clock);
  SerialScale scale(config, deps);
  if (auto s = scale.InitializeSerialPort(*deadline); !s) {
    return Fail(s.error());
  }
  ScopeExit close([&scale, &parent] { scale.CloseSerialPort(parent); });

  if (auto s = Demand(scale, config, *deadline); !s) return Fail(s.error());
  std::string weight_error;
  DebugMessage message;
  std::optional<std::string> packet;
  auto got = scale.GetPacket(*deadline, true);
  if (!got) {
    weight_error = AddToWeightError(weight_error, got.error().message());
  } else {
    packet = std::move(got->packet);
    message.full_buffer = std::move(got->full_buffer);
  }
  if (packet) {
    if (auto s = ValidateScaleInGrossMode(*packet, config.gross_mode_string);
        !s) {
      weight_error = AddToWeightError(weight_error, s.error().message());
    }
  }
  WeightReading reading = scale.ParsePacket(packet);
  if (!reading.value) {
    weight_error =
        AddToWeightError(weight_error, reading.value.error().message());
  }
  // Moved only now, because the gross mode check and ParsePacket above still read it.
  message.packet = std::move(packet);
  message.weight_string = std::move(reading.text);
  if (!weight_error.empty()) message.weight_error = std::move(weight_error);
  return message;
}

}  // namespace brantel::scale
