/*
 * Runs the scale handlers on fake links and compares whole reply texts, so key order, null fields
 * and escaping count too. One table covers the three request-and-reply commands, with the log
 * lines each case adds. Separate tests take a serial weight through to its reply and follow a
 * watch, whose readings are found in the bench's channel and whose final reply is returned by the
 * bench.
 */
#include "cmd/scale_handlers.h"

#include <gtest/gtest.h>

#include "cmd/handler_fakes.h"
#include "scale/scale_fakes.h"
#include "testing/log_capture.h"

namespace brantel::cmd {
namespace {

using testing::Data;
using testing::FakeLinks;
using testing::LogCapture;

// Members are destroyed in reverse order, so the bench goes before the log capture and the fake
// links whose deps it was given.
class ScaleHandlersTest : public ::testing::Test {
 protected:
  // The reply to `name` with `request_data` (absent when nullopt).
  std::string Reply(std::string name, std::optional<std::string> request_data) {
    bench_.devices.scale = fakes_.deps();
    // A name other than the first two runs GetDebugData. WatchWeight cannot be reached from here,
    // so its test fills the bench itself.
    Handler handler = name == "GetPorts"    ? GetPorts
                      : name == "GetWeight" ? GetWeight
                                            : GetDebugData;
    // Absent data is passed as an empty string, which the decoder reports as "unexpected end of
    // JSON input".
    return bench_.Reply(handler, name, request_data.value_or(""));
  }

  FakeLinks fakes_;
  LogCapture log_;
  HandlerBench bench_;
};

TEST_F(ScaleHandlersTest, Replies) {
  struct Case {
    std::string name;
    std::optional<std::string> request_data;
    std::string want_reply;
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {"GetPorts",
       R"({"type":"IP"})",
       R"({"command":"GetPorts","responseData":{"ports":[]}})",
       {}},
      {"GetPorts",
       R"({"type":"SERIAL"})",
       R"({"command":"GetPorts","responseData":{"ports":null}})",
       {}},
      {"GetPorts",
       R"({"type":"ip"})",
       R"({"command":"GetPorts","error":"invalid scale type: ip",)"
       R"("responseData":null})",
       {R"(level=ERROR msg="Invalid Scale Type error: invalid scale type: ip")",
        "level=ERROR msg=\"Unable to get ports. Error: invalid scale type: "
        "ip\""}},
      {"GetPorts",
       std::nullopt,
       R"({"command":"GetPorts","error":"unexpected end of JSON input",)"
       R"("responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall port list request. Error: "
        "unexpected end of JSON input\""}},
      {"GetWeight",
       R"({"type":"USB"})",
       R"({"command":"GetWeight","error":"invalid scale type: USB",)"
       R"("responseData":null})",
       {"level=ERROR msg=\"Unable to get scale weight. Error: invalid scale "
        "type: USB\""}},
      {"GetWeight",
       std::nullopt,
       R"({"command":"GetWeight","error":"unexpected end of JSON input",)"
       R"("responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall scale config. Error: "
        "unexpected end of JSON input\""}},
      {"GetWeight",
       "[1]",
       R"({"command":"GetWeight","error":"json: cannot unmarshal array into )"
       R"(value of type Config","responseData":null})",
       {"level=ERROR msg=\"Unable to unmarshall scale config. Error: json: "
        "cannot unmarshal array into value of type Config\""}},
      {"GetWeight",
       "null",
       R"({"command":"GetWeight","error":"invalid scale type: ",)"
       R"("responseData":null})",
       {"level=ERROR msg=\"Unable to get scale weight. Error: invalid scale "
        "type: \""}},
      {"GetDebugData",
       R"({"type":"IP","hostname":"h","portNo":1})",
       R"({"command":"GetDebugData","error":"timeout waiting for packet",)"
       R"("responseData":{"fullBuffer":"","packet":null,)"
       R"("weightString":null,"weightError":null}})",
       {"level=ERROR msg=\"Unable to get scale debug data. Error: timeout "
        "waiting for packet\""}},
      {"GetDebugData",
       R"({"type":"IP","portNo":1})",
       R"({"command":"GetDebugData","error":"invalid Host Name: \u003cnil\u003e",)"
       R"("responseData":null})",
       {"level=ERROR msg=\"Unable to get scale debug data. Error: invalid "
        "Host Name: <nil>\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.request_data.value_or("<absent>"));
    // The capture keeps the lines of earlier cases, so each case compares just the lines added
    // after this point.
    size_t before = log_.lines().size();
    EXPECT_EQ(Reply(c.name, c.request_data), c.want_reply);
    std::vector<std::string> logged(log_.lines().begin() + before,
                                    log_.lines().end());
    EXPECT_EQ(logged, c.want_log);
  }
  // No device was opened for any of them but the TCP diagnostics.
  EXPECT_EQ(fakes_.device->Count("open"), 1);
}

TEST_F(ScaleHandlersTest, SerialWeightReply) {
  for (int i = 0; i < 3; ++i)
    fakes_.device->script.push_back(Data("\r  1234\r"));
  // The digits are reported as they came: with assumedDecimal 1 the weight is still 1234, not
  // 123.4, and the reader of the reply has to place the decimal point.
  EXPECT_EQ(Reply("GetWeight", R"({"type":"SERIAL","portName":"COM3",)"
                               R"("assumedDecimal":1})"),
            R"({"command":"GetWeight","responseData":{"weight":1234,)"
            R"("assumedDecimal":1,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":null}})");
  EXPECT_EQ(fakes_.opened_name, "COM3");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ScaleHandlersTest, WatchPostsEachReadingThenClosesTheStream) {
  // The request below cuts the weight out by position: 7 characters from offset 6, counted from 0,
  // are "+001234", which becomes 1234.
  fakes_.device->script.push_back(Data("ST,GS,+001234kg\r\n"));
  bench_.devices.scale = fakes_.deps();
  EXPECT_EQ(bench_.Reply(WatchWeight, "WatchWeight",
                         R"({"type":"IP","hostname":"h","portNo":1,)"
                         R"("weightPosition":6,"weightLength":7,)"
                         R"("durationMs":300})"),
            R"({"command":"WatchWeight","responseData":null})");
  // The one scripted reading gives one post with seq 1, under the same command name as the final
  // reply. The comparison covers the whole list, so a repeated post of the same reading would fail
  // here.
  EXPECT_EQ(bench_.channel.Posted(),
            std::vector<std::string>{
                R"({"command":"WatchWeight","responseData":{"weight":1234,)"
                R"("assumedDecimal":0,"motionDetected":false,)"
                R"("toleranceFailed":false,"grossModeViolation":false,)"
                R"("weightError":null,"stable":false,"seq":1}})"});

  // An interval of 5 is under the lower limit of 20. The refusal comes back as the error of the
  // final reply.
  EXPECT_EQ(bench_.Reply(WatchWeight, "WatchWeight",
                         R"({"type":"IP","hostname":"h","portNo":1,)"
                         R"("intervalMs":5})"),
            R"({"command":"WatchWeight","error":"invalid intervalMs: 5, )"
            R"(must be from 20 to 60000","responseData":null})");
}

}  // namespace
}  // namespace brantel::cmd
