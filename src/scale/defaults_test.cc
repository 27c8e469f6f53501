/*
 * Exercises ApplyDefaults on Configs decoded from JSON, so absent, null and zero fields arrive as
 * they would from a decoded request text. The cases cover a bare serial Config, values below their
 * bounds, IP Configs that are refused, and a type that matches no constant. Fields that should
 * stay unset are tested as well as those that are filled.
 */
#include "scale/defaults.h"

#include <gtest/gtest.h>

#include "scale/scale_fakes.h"

namespace brantel::scale {
namespace {

using testing::DecodedConfig;

TEST(ApplyDefaults, SerialConfigurationWithNothingElse) {
  Config c = DecodedConfig(R"({"type":"SERIAL"})");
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
  // ApplyDefaults writes none of these three fields for a serial Config, so they show what
  // decoding left.
  EXPECT_EQ(c.gross_mode_string, "");
  EXPECT_FALSE(c.demand_string.has_value());
  EXPECT_FALSE(c.hostname.has_value());
}

// Fields with a bound are raised to it, such as 500 to 1000 and -5 to 100, while a zero takes the
// default instead, as tolerance does with 60. A data bits value of 7 is neither absent nor zero
// and stays.
TEST(ApplyDefaults, BoundsAndPresentZeros) {
  Config c = DecodedConfig(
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

  Config negative = DecodedConfig(R"({"type":"IP","hostname":"h","portNo":1,)"
                                  R"("tolerance":-1,"bufferSize":-7})");
  ASSERT_TRUE(ApplyDefaults(negative));
  // Tolerance has a default but no lower bound, so -1 stands, while the buffer size of -7 beside
  // it is raised to 15.
  EXPECT_EQ(negative.tolerance, -1);
  EXPECT_EQ(negative.buffer_size, 15);
  EXPECT_FALSE(negative.baud_rate.has_value());  // serial defaults: SERIAL only
}

// The message tells an absent or null host, shown as <nil>, from an empty one, which leaves
// nothing after the colon. The empty-host case also lacks a port, which shows that the host is
// tested first.
TEST(ApplyDefaults, IpChecksFailBeforeAnyDefault) {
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
    Config config = DecodedConfig(c.json);
    auto s = ApplyDefaults(config);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want_error);
    // Both fields belong to the common defaults, so finding them unset proves that the failure
    // returned before that step.
    EXPECT_FALSE(config.buffer_size.has_value());
    EXPECT_FALSE(config.motion_char.has_value());
  }
}

// The type is compared exactly: "serial" is accepted without error, yet the baud rate stays
// absent.
TEST(ApplyDefaults, LowerCaseTypeGetsOnlyTheCommonDefaults) {
  Config c = DecodedConfig(R"({"type":"serial"})");
  ASSERT_TRUE(ApplyDefaults(c));
  EXPECT_FALSE(c.baud_rate.has_value());
  EXPECT_EQ(c.buffer_size, 300);
}

}  // namespace
}  // namespace brantel::scale
