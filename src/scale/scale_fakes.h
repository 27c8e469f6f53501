// Test doubles for the scale operations: ScaleDeps that reach one scripted
// device (testing/device_fakes.h) and a fake clock, and configurations
// decoded from JSON. Header-only; used by the scale and scale handler
// tests.
#ifndef BRANTEL_SCALE_SCALE_FAKES_H_
#define BRANTEL_SCALE_SCALE_FAKES_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/serial.h"
#include "platform/tcp.h"
#include "scale/records.h"
#include "scale/scale_deps.h"
#include "testing/clock_fakes.h"
#include "testing/device_fakes.h"

namespace brantel::testing {

// `json` decoded as a scale configuration, which must succeed.
inline scale::Config DecodedConfig(std::string_view json) {
  scale::Config config;
  auto s = json::Decode(json, &config);
  EXPECT_TRUE(s) << s.error().message();
  return config;
}

// ScaleDeps to one scripted device, a fixed port list and the fake clock.
class FakeLinks {
 public:
  FakeLinks() {
    deps_.open_serial = [this](std::string_view name,
                               const platform::LineSettings& line)
        -> Result<std::unique_ptr<platform::SerialPort>> {
      opened_name = std::string(name);
      opened_line = line;
      if (open_error) return Fail(*open_error);
      device->events.push_back("open");
      return std::make_unique<FakeSerialPort>(device, &clock);
    };
    deps_.list_serial = [this]() -> Result<std::vector<std::string>> {
      if (list_error) return Fail(*list_error);
      return ports;
    };
    deps_.dial_tcp = [this](std::string_view host, uint16_t port, Context& ctx)
        -> Result<std::unique_ptr<platform::TcpConnection>> {
      dialed_host = std::string(host);
      dialed_port = port;
      if (open_error) return Fail(*open_error);
      if (device->dial_blocks) {
        clock.WaitUntil(ctx, Context::Clock::time_point::max());
        return Fail("dial tcp fake: connect: " + CauseOf(ctx));
      }
      device->events.push_back("open");
      return std::make_unique<FakeTcpConnection>(device, &clock);
    };
    deps_.clock = &clock;
  }
  FakeLinks(const FakeLinks&) = delete;
  FakeLinks& operator=(const FakeLinks&) = delete;

  const scale::ScaleDeps& deps() const { return deps_; }

  FakeClock clock;
  std::shared_ptr<DeviceLog> device = std::make_shared<DeviceLog>();
  std::optional<Error> open_error;
  std::vector<std::string> ports;
  std::optional<Error> list_error;

  std::string opened_name;
  platform::LineSettings opened_line;
  std::string dialed_host;
  int dialed_port = 0;

 private:
  scale::ScaleDeps deps_;
};

}  // namespace brantel::testing

#endif  // BRANTEL_SCALE_SCALE_FAKES_H_
