// Scripted devices for tests: a serial port and a TCP connection that
// answer from a script, take virtual time from a FakeClock, and note every
// call in a DeviceLog the test reads.
#ifndef BRANTEL_TESTING_DEVICE_FAKES_H_
#define BRANTEL_TESTING_DEVICE_FAKES_H_

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/serial.h"
#include "platform/tcp.h"
#include "testing/clock_fakes.h"

namespace brantel::testing {

// One scripted answer of a device: bytes, or a failure. Empty bytes and no
// failure: nothing arrives within the read window.
struct Step {
  std::string data;
  std::optional<Error> error;
};
inline Step Data(std::string data) { return {std::move(data), std::nullopt}; }
inline Step Silence() { return {}; }
inline Step Failure(std::string text) { return {"", Error(std::move(text))}; }

// What a fake device saw, shared between the test and the device.
struct DeviceLog {
  std::deque<Step> script;          // answers still to give; then silence
  std::vector<std::string> events;  // "open", "write:<text>", "read",
                                    // "purge", "drain", "close", ...
  std::vector<std::string> writes;
  int fail_write_number = 0;   // this write (1-based) fails; 0: none
  int block_write_number = 0;  // this write never completes; 0: none
  bool dial_blocks = false;    // connecting never completes
  std::optional<Error> purge_error;
  std::optional<Error> timeout_error;
  std::optional<Error> close_error;
  int reads = 0;
  std::chrono::milliseconds read_timeout{0};

  int Count(std::string_view event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
};

// Gives the next piece of the script: at most `room` bytes of a data step.
inline Step NextStep(DeviceLog& log, size_t room) {
  if (log.script.empty()) return Silence();
  Step& front = log.script.front();
  if (front.error || front.data.size() <= room) {
    Step step = std::move(front);
    log.script.pop_front();
    return step;
  }
  Step part = Data(front.data.substr(0, room));
  front.data.erase(0, room);
  return part;
}

// The text of an ended context's cause.
inline std::string CauseOf(const Context& ctx) {
  std::optional<Error> cause = ctx.Cause();
  return cause ? cause->message() : "context canceled";
}

// A write that never completes on its own waits, in virtual time, until
// `ctx` ends, and then fails with `prefix` and the cause.
inline Result<size_t> RecordWrite(DeviceLog& log, FakeClock& clock,
                                  std::span<const uint8_t> data, Context& ctx,
                                  std::string_view prefix) {
  std::string text(data.begin(), data.end());
  log.events.push_back("write:" + text);
  log.writes.push_back(text);
  int number = static_cast<int>(log.writes.size());
  if (number == log.fail_write_number) return Fail("write failed");
  if (number == log.block_write_number) {
    clock.WaitUntil(ctx, Context::Clock::time_point::max());
    return Fail(std::string(prefix) + CauseOf(ctx));
  }
  return data.size();
}

// A serial port that answers from the script. A data read takes 1 ms of
// virtual time, a silent one the read timeout.
class FakeSerialPort : public platform::SerialPort {
 public:
  FakeSerialPort(std::shared_ptr<DeviceLog> log, FakeClock* clock)
      : log_(std::move(log)), clock_(clock) {}

  Status SetReadTimeout(std::chrono::milliseconds timeout) override {
    log_->events.push_back("timeout");
    if (log_->timeout_error) return Fail(*log_->timeout_error);
    log_->read_timeout = timeout;
    return OkStatus();
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    log_->events.push_back("read");
    ++log_->reads;
    Step step = NextStep(*log_, buf.size());
    if (step.error) return Fail(*step.error);
    if (step.data.empty()) {
      clock_->Advance(log_->read_timeout);
      return size_t{0};
    }
    clock_->Advance(1ms);
    std::copy(step.data.begin(), step.data.end(), buf.begin());
    return step.data.size();
  }
  Result<size_t> Write(std::span<const uint8_t> data, Context& ctx) override {
    return RecordWrite(*log_, *clock_, data, ctx, "");
  }
  Status Purge() override {
    log_->events.push_back("purge");
    if (log_->purge_error) return Fail(*log_->purge_error);
    return OkStatus();
  }
  Status Drain() override {
    log_->events.push_back("drain");
    return OkStatus();
  }
  Status Close() override {
    log_->events.push_back("close");
    if (log_->close_error) return Fail(*log_->close_error);
    return OkStatus();
  }

 private:
  std::shared_ptr<DeviceLog> log_;
  FakeClock* clock_;
};

// A TCP connection that answers from the script. A silent read lasts until
// its deadline and fails with a timeout; a data read takes 1 ms.
class FakeTcpConnection : public platform::TcpConnection {
 public:
  FakeTcpConnection(std::shared_ptr<DeviceLog> log, FakeClock* clock)
      : log_(std::move(log)), clock_(clock) {}

  Result<size_t> Write(std::span<const uint8_t> data, Context& ctx) override {
    return RecordWrite(*log_, *clock_, data, ctx, "write tcp fake: ");
  }
  Result<size_t> Read(std::span<uint8_t> buf,
                      Context::Clock::time_point deadline) override {
    log_->events.push_back("read");
    ++log_->reads;
    Step step = NextStep(*log_, buf.size());
    if (step.error) return Fail(*step.error);
    if (step.data.empty()) {
      if (deadline > clock_->Now()) clock_->Advance(deadline - clock_->Now());
      return Fail(Error("i/o timeout", Error::Kind::kTimeout));
    }
    clock_->Advance(1ms);
    std::copy(step.data.begin(), step.data.end(), buf.begin());
    return step.data.size();
  }
  Status CloseWrite() override {
    log_->events.push_back("close write");
    return OkStatus();
  }
  Result<std::optional<size_t>> Unacknowledged() override {
    return std::optional<size_t>(0);
  }
  void Close() override { log_->events.push_back("close"); }

 private:
  std::shared_ptr<DeviceLog> log_;
  FakeClock* clock_;
};

}  // namespace brantel::testing

#endif  // BRANTEL_TESTING_DEVICE_FAKES_H_
