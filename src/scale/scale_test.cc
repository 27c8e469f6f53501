/*
 * Calls GetPorts, GetWeight and GetDebugData on fake links and compares the exact JSON and error
 * texts they yield. The port test changes its fakes between calls, so its steps depend on their
 * order.
 */
#include "scale/scale.h"

#include <gtest/gtest.h>

#include "scale/scale_fakes.h"
#include "testing/log_capture.h"

namespace brantel::scale {
namespace {

using testing::FakeLinks;
using testing::LogCapture;

// EXPECT, not ASSERT, because gtest's fatal checks need a function returning void; after a failed
// decode the test goes on with what was filled in.
Config Decoded(std::string_view json) {
  Config config;
  auto s = json::Decode(json, &config);
  EXPECT_TRUE(s) << s.error().message();
  return config;
}

TEST(Routers, PortsByType) {
  FakeLinks fakes;
  fakes.ports = {"/dev/ttyUSB0", "/dev/ttyS1"};
  LogCapture log;

  // "IP" yields an empty array, not null, although the fake holds two ports.
  auto ip = GetPorts(PortListRequest{"IP"}, fakes.deps());
  ASSERT_TRUE(ip);
  EXPECT_EQ(json::Encode(*ip), R"({"ports":[]})");

  auto serial = GetPorts(PortListRequest{"SERIAL"}, fakes.deps());
  ASSERT_TRUE(serial);
  EXPECT_EQ(json::Encode(*serial),
            R"({"ports":["/dev/ttyUSB0","/dev/ttyS1"]})");

  fakes.ports.clear();
  serial = GetPorts(PortListRequest{"SERIAL"}, fakes.deps());
  ASSERT_TRUE(serial);
  // An empty list for "SERIAL" encodes as null, where "IP" gives [].
  EXPECT_EQ(json::Encode(*serial), R"({"ports":null})");

  fakes.list_error =
      Error("Could not enumerate serial ports: Access is denied.");
  serial = GetPorts(PortListRequest{"SERIAL"}, fakes.deps());
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().message(),
            "Could not enumerate serial ports: Access is denied.");

  EXPECT_TRUE(log.lines().empty());
  // The type is case-sensitive. This is also the first failure to be logged: the enumeration error
  // above left the log empty.
  auto bad = GetPorts(PortListRequest{"ip"}, fakes.deps());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid scale type: ip");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"level=ERROR msg=\"Invalid Scale Type "
                                     "error: invalid scale type: ip\""});
}

TEST(Routers, DefaultsComeBeforeTheTypeAndNoDeviceIsTouched) {
  FakeLinks fakes;
  auto ctx = Context::New();

  Config usb = Decoded(R"({"type":"USB"})");
  auto weight = GetWeight(usb, *ctx, fakes.deps());
  ASSERT_FALSE(weight);
  EXPECT_EQ(weight.error().message(), "invalid scale type: USB");
  // The JSON had no buffer size, so 300 shows that the defaults reach the caller's config even
  // when the type is then refused.
  EXPECT_EQ(usb.buffer_size, 300);

  Config no_host = Decoded(R"({"type":"IP","portNo":9})");
  DebugResult debug = GetDebugData(no_host, *ctx, fakes.deps());
  EXPECT_FALSE(debug.message.has_value());
  ASSERT_TRUE(debug.error.has_value());
  EXPECT_EQ(debug.error->message(), "invalid Host Name: <nil>");

  EXPECT_TRUE(fakes.device->events.empty());
}

}  // namespace
}  // namespace brantel::scale
