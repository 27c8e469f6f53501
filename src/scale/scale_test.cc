#include "scale/scale.h"

#include <gtest/gtest.h>

#include "scale/scale_fakes.h"

namespace brantel::scale {
namespace {

using testing::FakeLinks;
using testing::LogCapture;

Config Decoded(std::string_view json) {
  Config config;
  auto s = json::Decode(json, &config);
  EXPECT_TRUE(s) << s.error().message();
  return config;
}

TEST(ApplyDefaults, SerialConfigurationWithNothingElse) {
  Config c = Decoded(R"({"type":"SERIAL"})");
  ASSERT_TRUE(ApplyDefaults(c));
  EXPECT_EQ(c.baud_rate, 9600);
  EXPECT_EQ(c.parity, 0);
  EXPECT_EQ(c.data_bits, 8);
  EXPECT_EQ(c.stop_bits, 0);
  EXPECT_EQ(c.clear_buffer, 0);
  EXPECT_EQ(c.buffer_size, 300);
  EXPECT_EQ(c.process_timeout, 30000);
  EXPECT_EQ(c.individual_read_time_out, 300);
  EXPECT_EQ(c.packet_start_char, 13);
  EXPECT_EQ(c.packet_end_char, 13);
  EXPECT_EQ(c.weight_position, 0);
  EXPECT_EQ(c.weight_length, 6);
  EXPECT_EQ(c.motion_char, "M");
  EXPECT_EQ(c.tolerance, 60);
  EXPECT_EQ(c.assumed_decimal, 0);
  EXPECT_EQ(c.gross_mode_string, "");
  EXPECT_FALSE(c.demand_string.has_value());
  EXPECT_FALSE(c.hostname.has_value());
}

TEST(ApplyDefaults, BoundsAndPresentZeros) {
  Config c = Decoded(
      R"({"type":"SERIAL","bufferSize":10,"processTimeout":500,)"
      R"("individualReadTimeOut":-5,"weightLength":1,"tolerance":0,)"
      R"("baudRate":0,"dataBits":7,"motionChar":"","weightPosition":-2,)"
      R"("packetStartChar":-1,"assumedDecimal":-3})");
  ASSERT_TRUE(ApplyDefaults(c));
  EXPECT_EQ(c.buffer_size, 15);
  EXPECT_EQ(c.process_timeout, 1000);
  EXPECT_EQ(c.individual_read_time_out, 100);
  EXPECT_EQ(c.weight_length, 3);
  EXPECT_EQ(c.tolerance, 60);
  EXPECT_EQ(c.baud_rate, 9600);
  EXPECT_EQ(c.data_bits, 7);
  EXPECT_EQ(c.motion_char, "M");
  // No bound: negative values stand.
  EXPECT_EQ(c.weight_position, -2);
  EXPECT_EQ(c.packet_start_char, -1);
  EXPECT_EQ(c.assumed_decimal, -3);

  Config negative = Decoded(R"({"type":"IP","hostname":"h","portNo":1,)"
                            R"("tolerance":-1,"bufferSize":-7})");
  ASSERT_TRUE(ApplyDefaults(negative));
  EXPECT_EQ(negative.tolerance, -1);
  EXPECT_EQ(negative.buffer_size, 15);
  EXPECT_FALSE(negative.baud_rate.has_value());  // serial defaults: SERIAL only
}

TEST(ApplyDefaults, IPChecksFailBeforeAnyDefault) {
  struct Case {
    std::string json;
    std::string want_error;
  };
  const Case cases[] = {
      {R"({"type":"IP","portNo":5})", "invalid Host Name: <nil>"},
      {R"({"type":"IP","hostname":null,"portNo":5})",
       "invalid Host Name: <nil>"},
      {R"({"type":"IP","hostname":""})", "invalid Host Name: "},
      {R"({"type":"IP","hostname":"scale"})", "invalid Port No: <nil>"},
      {R"({"type":"IP","hostname":"scale","portNo":0})", "invalid Port No: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Config config = Decoded(c.json);
    auto s = ApplyDefaults(config);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want_error);
    EXPECT_FALSE(config.buffer_size.has_value());
    EXPECT_FALSE(config.motion_char.has_value());
  }
}

TEST(ApplyDefaults, LowerCaseTypeGetsOnlyTheCommonDefaults) {
  Config c = Decoded(R"({"type":"serial"})");
  ASSERT_TRUE(ApplyDefaults(c));
  EXPECT_FALSE(c.baud_rate.has_value());
  EXPECT_EQ(c.buffer_size, 300);
}

TEST(ConfigDecode, KeysIgnoreCaseAndCamerasDecode) {
  Config c = Decoded(
      R"({"TYPE":"IP","hostName":"10.0.0.2","portno":4001,"demandString":"W\r",)"
      R"("grossModeString":null,"cameras":[{"name":"dock","authType":2,)"
      R"("url":"http://c/snap.jpg","timeout":5}]})");
  EXPECT_EQ(c.scale_type, "IP");
  EXPECT_EQ(c.hostname, "10.0.0.2");
  EXPECT_EQ(c.port_no, 4001);
  EXPECT_EQ(c.demand_string, "W\r");
  EXPECT_EQ(c.gross_mode_string, "");
  ASSERT_TRUE(c.cameras.has_value());
  ASSERT_EQ(c.cameras->size(), 1u);
  EXPECT_EQ((*c.cameras)[0].name, "dock");
  EXPECT_EQ((*c.cameras)[0].auth_type, camera::kAuthTypeDigest);
  EXPECT_EQ((*c.cameras)[0].timeout, 5);
}

TEST(SharedChecks, GrossModePrefixAddAndDiff) {
  EXPECT_TRUE(ValidateScaleInGrossMode("", ""));
  EXPECT_TRUE(ValidateScaleInGrossMode("ST,GS,+1", "GS"));
  auto s = ValidateScaleInGrossMode("ST,NT,+1", "GS");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "gross mode indicator \"GS\" not detected");
  EXPECT_FALSE(ValidateScaleInGrossMode("st,gs", "GS"));

  Error cause("scale process timeout");
  EXPECT_EQ(PrefixError(std::nullopt, cause), "scale process timeout");
  EXPECT_EQ(PrefixError("weight packet is empty", cause),
            "scale process timeout, weight packet is empty");

  EXPECT_EQ(AddToWeightError(AddToWeightError("", "first"), "second"),
            "first; second");

  EXPECT_EQ(AbsDiffInt(100, 200), 100u);
  EXPECT_EQ(AbsDiffInt(200, 100), 100u);
  EXPECT_EQ(AbsDiffInt(INT64_MIN, INT64_MAX), UINT64_MAX);
  EXPECT_TRUE(WithinTolerance(100, 160, 60));
  EXPECT_FALSE(WithinTolerance(100, 161, 60));
  EXPECT_FALSE(WithinTolerance(5, 5, -1));
  EXPECT_FALSE(WithinTolerance(INT64_MIN, INT64_MAX, INT64_MAX));
}

TEST(Records, WriteEveryKeyInOrder) {
  WeightMessage accepted;
  accepted.weight = 1234;
  accepted.assumed_decimal = 2;
  EXPECT_EQ(json::Encode(accepted),
            R"({"weight":1234,"assumedDecimal":2,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":null})");

  DebugMessage debug;
  debug.full_buffer = "\r\n+0012\xff";
  debug.weight_error = "weight packet is empty";
  EXPECT_EQ(json::Encode(debug),
            R"({"fullBuffer":"\r\n+0012\ufffd","packet":null,)"
            R"("weightString":null,"weightError":"weight packet is empty"})");

  EXPECT_EQ(json::Encode(PortListMessage{}), R"({"ports":null})");
  EXPECT_EQ(json::Encode(PortListMessage{std::vector<std::string>{}}),
            R"({"ports":[]})");
}

TEST(Routers, PortsByType) {
  FakeLinks fakes;
  fakes.ports = {"/dev/ttyUSB0", "/dev/ttyS1"};
  LogCapture log;

  auto ip = GetPorts(PortListRequest{"IP"}, fakes.links());
  ASSERT_TRUE(ip);
  EXPECT_EQ(json::Encode(*ip), R"({"ports":[]})");

  auto serial = GetPorts(PortListRequest{"SERIAL"}, fakes.links());
  ASSERT_TRUE(serial);
  EXPECT_EQ(json::Encode(*serial),
            R"({"ports":["/dev/ttyUSB0","/dev/ttyS1"]})");

  fakes.ports.clear();
  serial = GetPorts(PortListRequest{"SERIAL"}, fakes.links());
  ASSERT_TRUE(serial);
  EXPECT_EQ(json::Encode(*serial), R"({"ports":null})");

  fakes.list_error =
      Error("Could not enumerate serial ports: Access is denied.");
  serial = GetPorts(PortListRequest{"SERIAL"}, fakes.links());
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error().message(),
            "Could not enumerate serial ports: Access is denied.");

  EXPECT_TRUE(log.lines().empty());
  auto bad = GetPorts(PortListRequest{"ip"}, fakes.links());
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
  auto weight = GetWeight(usb, *ctx, fakes.links());
  ASSERT_FALSE(weight);
  EXPECT_EQ(weight.error().message(), "invalid scale type: USB");
  EXPECT_EQ(usb.buffer_size, 300);

  Config no_host = Decoded(R"({"type":"IP","portNo":9})");
  DebugResult debug = GetDebugData(no_host, *ctx, fakes.links());
  EXPECT_FALSE(debug.message.has_value());
  ASSERT_TRUE(debug.error.has_value());
  EXPECT_EQ(debug.error->message(), "invalid Host Name: <nil>");

  EXPECT_TRUE(fakes.device->events.empty());
}

}  // namespace
}  // namespace brantel::scale
