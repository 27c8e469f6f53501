/*
 * Runs WatchWeight from start to end on scripted links and a fake clock, and compares the whole
 * list of readings as text. A test queues read results, calls Watch with a JSON request, then
 * checks what the sink collected, when it came and what the device saw. Timing follows from the
 * wakes: the first comes at once, the next ones an interval apart, and the one due at the deadline
 * ends the loop, so 1000 ms at 100 ms make ten wakes.
 */
#include "scale/watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scale/scale_fakes.h"
#include "testing/log_capture.h"

namespace brantel::scale {
namespace {

using testing::Data;
using testing::Failure;
using testing::FakeLinks;
using testing::LogCapture;
using testing::Silence;
using namespace std::chrono_literals;

// The JSON of one reading, without its "seq".
std::string R(std::string weight, bool motion, bool tolerance, bool gross,
              std::string error, bool stable, int decimal = 0) {
  // `weight` and `error` go in as raw JSON, so callers pass null or a quoted string. The closing
  // brace is left out because Watch cuts it off along with "seq".
  return "{\"weight\":" + weight +
         ",\"assumedDecimal\":" + std::to_string(decimal) +
         ",\"motionDetected\":" + (motion ? "true" : "false") +
         ",\"toleranceFailed\":" + (tolerance ? "true" : "false") +
         ",\"grossModeViolation\":" + (gross ? "true" : "false") +
         ",\"weightError\":" + error +
         ",\"stable\":" + (stable ? "true" : "false");
}

class WatchTest : public ::testing::Test {
 protected:
  // Runs the watch of `json` on the fakes; the readings land in `got`
  // (without their "seq", which must count from 1).
  Status Watch(std::string_view json) {
    WatchRequest request;
    auto s = json::Decode(json, &request);
    EXPECT_TRUE(s) << s.error().message();
    // The links keep a reference to the deps; the temporary from links_.deps() is good enough
    // because WatchWeight returns before this full expression ends.
    return WatchWeight(request, *ctx_, deps_ ? *deps_ : links_.deps(),
                       [this](const WatchReading& reading) -> Status {
                         // Compared before the push: the first reading arrives with `got_` empty
                         // and must be number 1. A second Watch in one test therefore needs `got_`
                         // cleared.
                         EXPECT_EQ(reading.seq,
                                   static_cast<int64_t>(got_.size()) + 1);
                         std::string text = json::Encode(reading);
                         got_.push_back(text.substr(0, text.rfind(",\"seq\"")));
                         at_.push_back(links_.clock.Elapsed());
                         // Runs after the recording, so a reading that the hook refuses is still
                         // in `got_`.
                         if (on_reading_) return on_reading_(reading);
                         return OkStatus();
                       });
  }
  // A chunk shorter than the 4096-byte read buffer ends the reading for that wake, so each step
  // here serves one wake.
  void Script(std::vector<testing::Step> steps) {
    for (auto& s : steps) links_.device->script.push_back(std::move(s));
  }

  FakeLinks links_;
  std::optional<ScaleDeps> deps_;
  std::shared_ptr<Context> ctx_ = Context::New();
  std::function<Status(const WatchReading&)> on_reading_;
  std::vector<std::string> got_;
  std::vector<Context::Clock::duration> at_;
  LogCapture log_;
};

// Left open after a comma: the caller adds at least one more member and the brace. Position 6,
// counted from 0, and length 7 pick "+001500" out of "ST,GS,+001500kg".
constexpr std::string_view kIp =
    R"({"type":"IP","hostname":"h","portNo":1,"weightPosition":6,)"
    R"("weightLength":7,"grossModeString":"GS","assumedDecimal":2,)";

TEST_F(WatchTest, SendsEachChangeWithStabilityByTheWeighingRules) {
  Script({Data("ST,GS,+000000kg\r\n"), Data("ST,GS,+000000kg\r\n"),
          Data("US,GS,+0015M0kg\r\n"), Data("US,GS,+001200kg\r\n"),
          Data("ST,GS,+001498kg\r\n"), Data("ST,GS,+001500kg\r\n"),
          Data("ST,GS,+001500kg\r\nST,GS,+001500kg\r\n"),
          Data("ST,NT,+001500kg\r\n"),
          // A packet split over two reads, then a line end of CR alone.
          Data("ST,GS,+00"), Data("0000kg\rST,GS,+000000kg\r")});
  ASSERT_TRUE(Watch(std::string(kIp) + R"("durationMs":1000})"));
  const std::string none = "null";
  // Ten steps give eight readings. 1200 follows a packet in motion and has nothing to compare
  // with; 1498 is 298 away from it and fails the tolerance; 1500 is 2 away and stable. The step
  // with two more 1500s changes nothing, and the half packet completes nothing, so neither is
  // sent. The gross-mode failure clears the comparison, which is why the last 0 needs the packet
  // before it to be stable.
  const std::vector<std::string> want = {
      R("0", false, false, false, none, false, 2),
      R("0", false, false, false, none, true, 2),
      R("null", true, false, false, none, false),
      R("1200", false, false, false, none, false, 2),
      R("1498", false, true, false, none, false, 2),
      R("1500", false, false, false, none, true, 2),
      R("null", false, false, true,
        R"("gross mode validation: gross mode indicator \"GS\" not detected")",
        false),
      // Both packets of one interval: only the latest is sent.
      R("0", false, false, false, none, true, 2),
  };
  EXPECT_EQ(got_, want);
  // No more than one a tick of 100 ms.
  for (size_t i = 1; i < at_.size(); ++i) {
    EXPECT_GE(at_[i] - at_[i - 1], 100ms) << i;
  }
  EXPECT_EQ(links_.device->Count("close"), 1);
}

TEST_F(WatchTest, SerialScaleGetsItsDemandOncePerInterval) {
  // Serial packets run from CR to CR, so the LF of a line end comes first.
  for (int i = 0; i < 3; ++i) Script({Data("ST,GS,+000042kg\r\n")});
  ASSERT_TRUE(Watch(R"({"type":"SERIAL","portName":"COM1",)"
                    R"("weightPosition":7,"weightLength":7,)"
                    R"("demandString":"W","intervalMs":50,"durationMs":500})"));
  // Three chunks make two packets: the first one only supplies the opening CR, and each later CR
  // both ends a packet and starts the next.
  EXPECT_EQ(got_, (std::vector<std::string>{
                      R("42", false, false, false, "null", false),
                      R("42", false, false, false, "null", true)}));
  // Wakes at 0, 50, ... 450 ms each write once, whether or not anything was read; the one due at
  // 500 ms ends the watch.
  EXPECT_EQ(links_.device->writes, std::vector<std::string>(10, "W"));
  EXPECT_EQ(links_.device->Count("open"), 1);
  EXPECT_EQ(links_.device->Count("close"), 1);
}

TEST_F(WatchTest, SilenceIsReportedAndTheWatchGoesOn) {
  Script({Data("ST,GS,+000007kg\r\n")});
  // The silent wakes run from 100 to 1200 ms. The limit is the larger of 1000 ms and three
  // intervals (300 ms), so the report comes at 1000 ms and its repeats are dropped as unchanged.
  // The 7 at 1300 ms is not stable, since silence also clears the packet to compare with.
  for (int i = 0; i < 12; ++i) Script({Silence()});
  Script({Data("ST,GS,+000007kg\r\n")});
  ASSERT_TRUE(Watch(std::string(kIp) + R"("durationMs":2000})"));
  EXPECT_EQ(got_, (std::vector<std::string>{
                      R("7", false, false, false, "null", false, 2),
                      R("null", false, false, false,
                        R"("no reading from the scale for 1000 ms")", false),
                      R("7", false, false, false, "null", false, 2)}));
}

TEST_F(WatchTest, LostLinkIsReopenedOnceASecondAndEachFailureSentOnce) {
  Script({Data("ST,GS,+000007kg\r\n"), Failure("EOF"),
          Data("ST,GS,+000009kg\r\n")});
  int dials = 0;
  deps_ = links_.deps();
  deps_->dial_tcp =
      [&](std::string_view host, uint16_t port,
          Context& ctx) -> Result<std::unique_ptr<platform::TcpConnection>> {
    ++dials;
    // Dial 1 is the opening, which must succeed or the watch would end there. Dials 2 to 4 fail
    // with one and the same text and so make one reading.
    if (dials >= 2 && dials <= 4) return Fail("connect: connection refused");
    return links_.deps().dial_tcp(host, port, ctx);
  };
  ASSERT_TRUE(Watch(std::string(kIp) + R"("durationMs":5000})"));
  EXPECT_EQ(
      got_,
      (std::vector<std::string>{
          R("7", false, false, false, "null", false, 2),
          R("null", false, false, false, R"("read interrupted: EOF")", false),
          R("null", false, false, false,
            R"("unable to connect to h:1: connect: connection )"
            R"(refused")",
            false),
          R("9", false, false, false, "null", false, 2)}));
  EXPECT_EQ(dials, 5);
  // The first try comes a second after the loss, the next ones a second
  // apart: the reading of the fifth dial arrives about 4 s after the loss.
  EXPECT_GE(at_[3] - at_[1], 4s);
  // The slack allows for a reopening that has to wait for the next 100 ms wake.
  EXPECT_LT(at_[3] - at_[1], 4s + 200ms);
}

TEST_F(WatchTest, EndsAtOnceWhenTheCallerGoes) {
  Script({Data("ST,GS,+000007kg\r\n")});
  // The sink itself reports success, so only the cancelled context can end this watch; with no
  // duration given it would otherwise run for 30 minutes. The 10 ms bound shows that the wait for
  // the next wake is cut short.
  on_reading_ = [this](const WatchReading&) {
    ctx_->Cancel(Error("browser closed the connection"));
    return OkStatus();
  };
  auto before = links_.clock.Elapsed();
  ASSERT_TRUE(Watch(std::string(kIp) + R"("closePortString":"bye"})"));
  EXPECT_EQ(got_.size(), 1u);
  EXPECT_LT(links_.clock.Elapsed() - before, 10ms);
  EXPECT_EQ(links_.device->Count("close"), 1);
}

TEST_F(WatchTest, FailuresThatEndTheWatch) {
  struct Case {
    std::string json;
    std::optional<Error> open_error;
    bool sink_fails;
    std::string want;
  };
  // The first four cases sit one step outside each limit. The "COM9" case shows that a failed
  // first opening is returned, not retried as a later loss is.
  const Case cases[] = {
      {R"({"type":"IP","hostname":"h","portNo":1,"intervalMs":19})",
       {},
       false,
       "invalid intervalMs: 19, must be from 20 to 60000"},
      {R"({"type":"IP","hostname":"h","portNo":1,"intervalMs":60001})",
       {},
       false,
       "invalid intervalMs: 60001, must be from 20 to 60000"},
      {R"({"type":"IP","hostname":"h","portNo":1,"durationMs":0})",
       {},
       false,
       "invalid durationMs: 0, must be from 1 to 1800000"},
      {R"({"type":"IP","hostname":"h","portNo":1,"durationMs":1800001})",
       {},
       false,
       "invalid durationMs: 1800001, must be from 1 to 1800000"},
      {R"({"type":"IP","portNo":1})", {}, false, "invalid Host Name: <nil>"},
      {R"({"type":"USB"})", {}, false, "invalid scale type: USB"},
      {R"({"type":"SERIAL","portName":"COM9"})", Error("Serial port not found"),
       false, "open port: Serial port not found"},
      {std::string(kIp) + "\"durationMs\":1000}",
       {},
       true,
       "post reading: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    links_.open_error = c.open_error;
    // Cases refused before any read leave their packet behind; clearing gives each case exactly
    // one.
    links_.device->script.clear();
    links_.device->script.push_back(Data("ST,GS,+000007kg\r\n"));
    on_reading_ = [&c](const WatchReading&) -> Status {
      if (c.sink_fails) return Fail("broken pipe");
      return OkStatus();
    };
    got_.clear();
    Status s = Watch(c.json);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(WatchTimes, Defaults) {
  auto times = CheckWatchTimes(WatchRequest{});
  ASSERT_TRUE(times);
  EXPECT_EQ(times->interval, 100ms);
  EXPECT_EQ(times->duration, 30min);
}

}  // namespace
}  // namespace brantel::scale
