/*
 * Pins the JSON contract of the records: how a request is decoded into a Config, and the exact
 * text that replies encode to. Decoding goes through DecodedConfig, which itself fails the test
 * when the JSON is refused.
 */
#include "scale/records.h"

#include <gtest/gtest.h>

#include "scale/scale_fakes.h"

namespace brantel::scale {
namespace {

using testing::DecodedConfig;

TEST(ConfigDecode, KeysIgnoreCase) {
  // The keys differ in case from those in DescribeJson ("TYPE", "portno"), and "cameras" has no
  // field in Config, so it must be skipped without an error.
  Config c = DecodedConfig(
      R"({"TYPE":"IP","hostName":"10.0.0.2","portno":4001,"demandString":"W\r",)"
      R"("grossModeString":null,"cameras":[{"name":"dock","authType":2,)"
      R"("url":"http://c/snap.jpg","timeout":5}]})");
  EXPECT_EQ(c.scale_type, "IP");
  EXPECT_EQ(c.hostname, "10.0.0.2");
  EXPECT_EQ(c.port_no, 4001);
  EXPECT_EQ(c.demand_string, "W\r");
  EXPECT_EQ(c.gross_mode_string, "");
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

  // An absent list and an empty list must stay distinct: null against [].
  EXPECT_EQ(json::Encode(PortListMessage{}), R"({"ports":null})");
  EXPECT_EQ(json::Encode(PortListMessage{std::vector<std::string>{}}),
            R"({"ports":[]})");
}

}  // namespace
}  // namespace brantel::scale
