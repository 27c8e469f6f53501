/*
 * Runs the TCP scale path against a scripted device and a fake clock, and checks the returned
 * text, the order of device events, the log lines and, for the deadlines, the time that passed. A
 * test fills the device's script, runs an operation on a Config from IpConfig and compares the
 * whole result as one string. Once the script is used up the device stays silent, so a run without
 * a result ends at its deadline. Within one test the fixtures share device, log and root context
 * between calls, so what they record adds up.
 */
#include "scale/scale_ip.h"

#include <gtest/gtest.h>

#include "scale/defaults.h"
#include "scale/scale_fakes.h"
#include "testing/log_capture.h"

namespace brantel::scale {
namespace {

using testing::Data;
using testing::Failure;
using testing::FakeLinks;
using testing::LogCapture;
using testing::Silence;

// Sets the fixed fields first, decodes `json` over them and fills in the defaults last, so a case
// names only what it changes, such as a port of 70000. Position 6 and length 7 fit the packets
// used here: in "ST,GS,+001234kg" they skip "ST,GS," and cut out "+001234". The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
Config IpConfig(std::string_view json = "{}") {
  Config config;
  config.scale_type = "IP";
  config.hostname = "scale.local";
  config.port_no = 4001;
  config.process_timeout = 1000;
  config.weight_position = 6;
  config.weight_length = 7;
  EXPECT_TRUE(json::Decode(json, &config));
  EXPECT_TRUE(ApplyDefaults(config));
  return config;
}

TEST(ParseIpPacket, WeightField) {
  struct Case {
    std::string text;
    int64_t position, length;
    // No text means that no field could be cut out; a text without a value means that the field
    // was there but held no integer.
    std::optional<std::string> want_text;
    std::optional<int64_t> want_value;
    std::string want_error;
  };
  // Position plus length may equal the size of the text: "ST,GS,+00123" has 12 bytes and passes
  // with 6 + 6, while "ST,GS,+0012" with 11 bytes fails. Spaces count towards the field and stay
  // in its text but are trimmed before parsing, so the failure for "12.50 " quotes "12.50". A
  // negative position fails like a field that reaches past the end.
  const Case cases[] = {
      {"ST,GS,+001234kg", 6, 7, "+001234", 1234, ""},
      {"  -0042", 0, 7, "  -0042", -42, ""},
      {"12.50 ", 0, 6, "12.50 ", std::nullopt,
       R"(parseInt error: strconv.ParseInt: parsing "12.50": invalid syntax)"},
      {"     ", 0, 5, "     ", std::nullopt,
       R"(parseInt error: strconv.ParseInt: parsing "": invalid syntax)"},
      {"99999999999999999999", 0, 20, "99999999999999999999", std::nullopt,
       "parseInt error: strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
      {"ST,GS,+00123", 6, 6, "+00123", 123, ""},
      {"ST,GS,+0012", 6, 6, std::nullopt, std::nullopt,
       "weight packet is smaller than position + length. packet: ST,GS,+0012"},
      {"", 0, 3, std::nullopt, std::nullopt, "weight packet is empty"},
      {"123456", -2, 3, std::nullopt, std::nullopt,
       "weight packet is smaller than position + length. packet: 123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WeightReading got = ParseIpText(c.text, c.position, c.length);
    EXPECT_EQ(got.text, c.want_text);
    EXPECT_EQ(got.value ? std::optional<int64_t>(*got.value) : std::nullopt,
              c.want_value);
    EXPECT_EQ(got.value ? "" : got.value.error().message(), c.want_error);
  }
}

TEST(IpLink, OpenAndCloseStrings) {
  FakeLinks fakes;
  auto ctx = Context::New();
  Config config =
      IpConfig(R"({"openPortString":"O\r","closePortString":"C\r"})");
  IpScale scale(config, fakes.deps());
  ASSERT_TRUE(scale.InitializeIpConnection(*ctx));
  EXPECT_EQ(fakes.dialed_host, "scale.local");
  EXPECT_EQ(fakes.dialed_port, 4001);
  scale.CloseIpConnection(*ctx);
  // The first close gives up the connection, so this one must add neither a second "write:C\r" nor
  // a second "close" to the events.
  scale.CloseIpConnection(*ctx);
  EXPECT_EQ(
      fakes.device->events,
      (std::vector<std::string>{"open", "write:O\r", "write:C\r", "close"}));

  // Empty strings send nothing; closing a link never opened does nothing.
  FakeLinks quiet;
  Config empty = IpConfig(R"({"openPortString":"","closePortString":""})");
  IpScale never(empty, quiet.deps());
  never.CloseIpConnection(*ctx);
  IpScale link(empty, quiet.deps());
  ASSERT_TRUE(link.InitializeIpConnection(*ctx));
  link.CloseIpConnection(*ctx);
  // Both links use the device of `quiet`, so a single open and close prove that `never` left no
  // event of its own.
  EXPECT_EQ(quiet.device->events, (std::vector<std::string>{"open", "close"}));
}

TEST(IpLink, OpeningFailures) {
  struct Case {
    std::string name;
    std::string config;
    std::function<void(FakeLinks&)> arrange;
    std::string want_error;
    std::vector<std::string> want_events;
  };
  // The first two cases fail before there is a connection, so no event is recorded, not even a
  // close. In the third the connection is open when the write fails: it must be closed again, and
  // the close string "C" must not be sent. The fake records the failed write too, hence "write:O".
  const Case cases[] = {
      {"refused",
       "{}",
       [](FakeLinks& f) { f.open_error = Error("connection refused"); },
       "unable to connect to scale.local:4001: connection refused",
       {}},
      {"port out of range",
       R"({"portNo":70000})",
       [](FakeLinks&) {},
       "unable to connect to scale.local:70000: dial tcp: address 70000: "
       "invalid port",
       {}},
      {"open string",
       R"({"openPortString":"O","closePortString":"C"})",
       [](FakeLinks& f) { f.device->fail_write_number = 1; },
       "write open port string: write failed",
       {"open", "write:O", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinks fakes;
    LogCapture log;
    c.arrange(fakes);
    Config config = IpConfig(c.config);
    auto root = Context::New();
    auto got = GetIpWeight(config, *root, fakes.deps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
    EXPECT_EQ(fakes.device->events, c.want_events);
    // Comparing the whole list proves that the failure is logged exactly once. The IpScale built
    // here only formats the address and never connects.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "level=ERROR msg=\"Unable to connect to IP scale at " +
                  IpScale(config, fakes.deps()).Address() + ": " +
                  c.want_error + "\""});
  }
}

// The members live for one test. A second call in the same test goes on with the same clock and
// adds to the same events and log lines, so a test that needs exact counts or times runs one
// operation or makes its own FakeLinks.
class IpWeighingTest : public ::testing::Test {
 protected:
  // Gives the record as JSON, or the message after "error: ", so that one comparison covers each
  // field, including nulls.
  std::string Weigh(std::string_view json = "{}") {
    config_ = IpConfig(json);
    auto got = GetIpWeight(config_, *root_, fakes_.deps());
    if (!got) return "error: " + got.error().message();
    return json::Encode(*got);
  }
  // Appends to the script, so a step list has to be assigned before the call; assigning it
  // afterwards would drop the repeated steps.
  void Repeat(testing::Step step, int times) {
    for (int i = 0; i < times; ++i) fakes_.device->script.push_back(step);
  }

  FakeLinks fakes_;
  LogCapture log_;
  std::shared_ptr<Context> root_ = Context::New();
  Config config_;
};

// Takes three passes: silence, a first weight of 1234 and a second that agrees with it. Each pass
// sends the demand string again, which gives the three writes. The 5000 ms leave room for the
// silent read, which uses up its window of one second.
TEST_F(IpWeighingTest, StableScaleOnDemand) {
  fakes_.device->script = {Silence(), Data("ST,GS,+001234kg\r\n"),
                           Data("ST,GS,+001234kg\r\n")};
  EXPECT_EQ(Weigh(R"({"demandString":"W\r","assumedDecimal":2,)"
                  R"("processTimeout":5000})"),
            R"({"weight":1234,"assumedDecimal":2,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":null})");
  EXPECT_EQ(fakes_.device->writes, (std::vector<std::string>(3, "W\r")));
}

// The text adds up over the passes. After the first, "NT,NT,+001" has 10 bytes, short of the 13
// that the field needs; the second completes it and gives 1234; the third brings "GS" and 1234
// again. The weight of the second pass counts although its gross check failed, and the accepted
// record shows no violation.
TEST_F(IpWeighingTest, GrossModeFailureDoesNotHoldBackAWeight) {
  fakes_.device->script = {Data("NT,NT,+001"), Data("234kg\r\n"),
                           Data("ST,GS,+001234kg\r\n")};
  EXPECT_EQ(Weigh(R"({"grossModeString":"GS"})"),
            R"({"weight":1234,"assumedDecimal":0,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":null})");
  // The same failure on two passes: logged once, then with its count.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                R"(level=WARN msg="gross mode indicator \"GS\" not detected")",
                R"(level=WARN msg="gross mode indicator \"GS\" not detected" )"
                "count=2"}));
}

TEST_F(IpWeighingTest, DeadlineForms) {
  struct Case {
    std::string name;
    std::vector<testing::Step> script;
    std::string config;
    std::string want;
  };
  // A weightError starts with the timeout, and the last failure kept, if there is one, follows
  // after a comma; silence adds none. In "no integer" the seven bytes of the field take in the k
  // of "kg", hence "+12.50k". With a tolerance of -1 even equal weights fail, as their difference
  // of 0 is above it, so that run lasts until the deadline and reports toleranceFailed.
  const Case cases[] = {
      {"silent scale",
       {},
       "{}",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout"})"},
      {"data stops before the field",
       {Data("ST,GS,+00")},
       "{}",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout, weight packet is smaller )"
       R"(than position + length. packet: ST,GS,+00"})"},
      // The motion text makes the field no integer; it still counts as
      // motion, and no parse failure is kept.
      {"motion in the field",
       {Data("US,GS,+0012M4kg"), Data("\r\n")},
       "{}",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":true,)"
       R"("toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout"})"},
      {"motion without the gross indicator",
       {Data("US,NT,+0012M4kg"), Data("\r\n")},
       R"({"grossModeString":"GS"})",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":true,)"
       R"("toleranceFailed":false,"grossModeViolation":true,)"
       R"("weightError":"scale process timeout, gross mode validation: )"
       R"(gross mode indicator \"GS\" not detected"})"},
      {"no integer",
       {Data("ST,GS,+12.50kg"), Data("\r\n")},
       "{}",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout, parseInt error: )"
       R"(strconv.ParseInt: parsing \"+12.50k\": invalid syntax"})"},
      {"negative tolerance",
       {Data("ST,GS,+001234kg"), Data("\r\n"), Data("ST"), Data("GS")},
       R"({"tolerance":-1})",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":true,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.device->script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(Weigh(c.config), c.want);
    // Events of the earlier cases are still in the list, so only the last one is checked.
    EXPECT_EQ(fakes_.device->events.back(), "close");
  }
}

// Each scripted read fails at once. The loop has to sit out the rest of the one-second window
// after a failure, which makes about three reads in 3000 ms; reading again straight away would run
// through the 1000 scripted failures.
TEST_F(IpWeighingTest, ClosedPeerDoesNotSpin) {
  Repeat(Failure("EOF"), 1000);
  EXPECT_EQ(Weigh(R"({"processTimeout":3000,"demandString":"W"})"),
            R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":"scale process timeout, EOF"})");
  EXPECT_LE(fakes_.device->reads, 4);
}

// Two silent passes go by before the third demand fails and ends the run ahead of its 5000 ms. The
// close string is still sent after that. Nothing is logged, because weighing leaves this failure
// to its caller.
TEST_F(IpWeighingTest, DemandWriteFailureEndsTheOperation) {
  fakes_.device->fail_write_number = 3;
  EXPECT_EQ(Weigh(R"({"demandString":"W","closePortString":"C",)"
                  R"("processTimeout":5000})"),
            "error: write demand: write failed");
  EXPECT_EQ(fakes_.device->writes,
            (std::vector<std::string>{"W", "W", "W", "C"}));
  EXPECT_TRUE(log_.lines().empty());
}

// Connecting and every write end with the operation's deadline; the close
// string, written after it, has a window of its own.
TEST_F(IpWeighingTest, ConnectAndWritesEndWithTheDeadline) {
  struct Case {
    std::string name;
    std::function<void(testing::DeviceLog&)> arrange;
    std::string config;
    std::string want;
    // Time on the fake clock: 2000 ms is the process timeout set in the loop, and 3000 ms adds
    // kIpCloseWindow.
    std::chrono::milliseconds want_elapsed;
  };
  // Write 1 is the first string a configuration sends: the open string if there is one, or the
  // close string when nothing else is sent. For the demand string write 2 is blocked, so the
  // second pass hangs, after a silent read of one second, and ends at 2000 ms with the deadline's
  // cause.
  const Case cases[] = {
      {"connect", [](testing::DeviceLog& d) { d.dial_blocks = true; }, "{}",
       "error: unable to connect to scale.local:4001: dial tcp fake: "
       "connect: scale process timeout",
       std::chrono::milliseconds(2000)},
      {"open string", [](testing::DeviceLog& d) { d.block_write_number = 1; },
       R"({"openPortString":"O","closePortString":"C"})",
       "error: write open port string: write tcp fake: scale process timeout",
       std::chrono::milliseconds(2000)},
      {"demand string", [](testing::DeviceLog& d) { d.block_write_number = 2; },
       R"({"demandString":"W"})",
       "error: write demand: write tcp fake: scale process timeout",
       std::chrono::milliseconds(2000)},
      // The deadline form, and one more second for the close string.
      {"close string", [](testing::DeviceLog& d) { d.block_write_number = 1; },
       R"({"closePortString":"C"})",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout"})",
       std::chrono::milliseconds(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes for each case start the write count and the clock at zero; with the fixture's
    // own, both would run on from case to case.
    FakeLinks fakes;
    LogCapture log;
    c.arrange(*fakes.device);
    Config config = IpConfig(c.config);
    // Replaces the 1000 ms of IpConfig, in which one silent read would use up the deadline before
    // the second demand is written.
    config.process_timeout = 2000;
    auto got = GetIpWeight(config, *root_, fakes.deps());
    EXPECT_EQ(got ? json::Encode(*got) : "error: " + got.error().message(),
              c.want);
    EXPECT_EQ(fakes.clock.Elapsed(), c.want_elapsed);
  }
  // Diagnostics close the link in the same way. The failed close string shows up in the log with
  // the cause of the close window, "i/o timeout", not with that of the operation's deadline.
  FakeLinks fakes;
  LogCapture log;
  fakes.device->block_write_number = 1;
  Config config = IpConfig(R"({"closePortString":"C"})");
  GetIpDebugData(config, *root_, fakes.deps());
  EXPECT_EQ(log.lines().back(),
            "level=ERROR msg=\"Unable to write close port string: write tcp "
            "fake: i/o timeout\"");
}

TEST_F(IpWeighingTest, NoisyScaleGivesTheSameResults) {
  // The field first, the gross indicator split across two reads after a
  // megabyte of noise.
  fakes_.device->script = {Data("ST,NT,+001234kg\r\n")};
  // 1024 chunks of 1024 bytes are 1 MiB, far more than kIpKeptText, so the field has to be kept
  // from the start of the text while the noise is dropped.
  Repeat(Data(std::string(1024, '~')), 1024);
  // After the first packet and the 1024 noise chunks this is the 1026th check to miss "GS". The
  // next read brings the "S", and the two halves must still be joined.
  fakes_.device->script.push_back(Data("...G"));
  fakes_.device->script.push_back(Data("S..."));
  // The tolerance of -1 keeps equal weights from being accepted, so the run reads on as far as the
  // indicator. The violation flag and its text stay from the earlier passes although "GS" is found
  // in the end.
  EXPECT_EQ(Weigh(R"({"grossModeString":"GS","tolerance":-1,)"
                  R"("processTimeout":100000})"),
            R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
            R"("toleranceFailed":true,"grossModeViolation":true,)"
            R"("weightError":"scale process timeout, gross mode validation: )"
            R"(gross mode indicator \"GS\" not detected"})");
  // One record for the 1026 failed checks, one with their count.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                R"(level=WARN msg="gross mode indicator \"GS\" not detected")",
                R"(level=WARN msg="gross mode indicator \"GS\" not detected" )"
                "count=1026"}));
}

class IpDebugTest : public IpWeighingTest {
 protected:
  // Diagnostics can return a record and an error together, so both are printed: "null" stands for
  // a missing record, and the error follows only when there is one.
  std::string Debug(std::string_view json = "{}") {
    config_ = IpConfig(json);
    DebugResult got = GetIpDebugData(config_, *root_, fakes_.deps());
    std::string out = got.message ? json::Encode(*got.message) : "null";
    if (got.error) out += " error: " + got.error->message();
    return out;
  }
};

// When nothing arrives, fullBuffer is an empty string and not null, and the record still comes
// along with the error.
TEST_F(IpDebugTest, SilentScaleGivesTheRecordAndATimeout) {
  EXPECT_EQ(Debug(),
            R"({"fullBuffer":"","packet":null,"weightString":null,)"
            R"("weightError":null} error: timeout waiting for packet)");
}

// Each chunk is judged by itself. The first holds a readable weight but lacks "GS" and is passed
// over, which weighing would not do. Silence adds no failure. The third has 11 of the 13 bytes
// needed. The fourth parses and ends the run, so "never read" is missing from fullBuffer, and the
// earlier failures stay in weightError beside the weight.
TEST_F(IpDebugTest, FailedChunksAreCollectedUntilOneParses) {
  fakes_.device->script = {Data("NT,NT,+001234kg"), Silence(),
                           Data("ST,GS,+0012"), Data("ST,GS,+001234kg"),
                           Data("never read")};
  EXPECT_EQ(Debug(R"({"grossModeString":"GS","demandString":"W\r",)"
                  R"("processTimeout":5000})"),
            R"({"fullBuffer":"NT,NT,+001234kgST,GS,+0012ST,GS,+001234kg",)"
            R"("packet":"+001234","weightString":"1234","weightError":)"
            R"("gross mode validation: gross mode indicator \"GS\" not )"
            R"(detected; weight packet is smaller than position + length. )"
            R"(packet: ST,GS,+0012"})");
  // One write for several reads: unlike weighing, diagnostics do not repeat the demand.
  EXPECT_EQ(fakes_.device->writes, std::vector<std::string>{"W\r"});
  EXPECT_EQ(
      log_.lines(),
      (std::vector<std::string>{
          R"(level=INFO msg="Sending Demand String: \"W\\r\"")",
          R"(level=WARN msg="gross mode indicator \"GS\" not detected")",
          "level=WARN msg=\"Failed to parse packet: weight packet is "
          "smaller than position + length. packet: ST,GS,+0012\"",
          "level=INFO msg=\"Parsed weight: 1234 from packet: +001234\""}));
}

// The chunk and the first failure come at 0 s, further failures at 1 s and 2 s, one for each read
// window, and the deadline at 3 s; this gives the count of 3.
TEST_F(IpDebugTest, RepeatedReadFailureIsCollectedOnceWithItsCount) {
  fakes_.device->script = {Data("ST,GS,+00")};
  Repeat(Failure("EOF"), 1000);
  EXPECT_EQ(Debug(R"({"processTimeout":3000})"),
            R"({"fullBuffer":"ST,GS,+00","packet":null,"weightString":null,)"
            R"("weightError":"weight packet is smaller than position + )"
            R"x(length. packet: ST,GS,+00; EOF (3 times in a row)"} )x"
            R"(error: timeout waiting for packet)");
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "level=WARN msg=\"Failed to parse packet: weight packet is "
                "smaller than position + length. packet: ST,GS,+00\"",
                R"(level=ERROR msg="TCP read error: EOF")",
                R"(level=ERROR msg="TCP read error: EOF" count=3)"}));
}

TEST_F(IpDebugTest, NoisyScaleKeepsTheReplyBounded) {
  // Eleven and a half kilobytes a second for thirty seconds: control
  // characters (six bytes each in JSON), a different failure in every chunk.
  for (int i = 0; i < 340; ++i) {
    std::string chunk;
    // The offset `i` shifts the pattern by one byte per chunk, so neighbouring failures differ in
    // text and cannot be folded into one entry with a count.
    for (int k = 0; k < 1024; ++k)
      chunk.push_back(static_cast<char>((i + k) % 32));
    fakes_.device->script.push_back(Data(chunk));
  }
  std::string reply = Debug(R"({"processTimeout":30000})");
  // At six characters for each byte, the 64 KiB kept of the buffer and the 16 KiB of failure texts
  // make at most 491520 characters, which leaves 32768 below this limit for the marks and field
  // names.
  EXPECT_LT(reply.size(), 512u * 1024) << reply.size();
  // 340 chunks are 348160 bytes; without the 32 KiB kept at either end, 282624 are cut.
  EXPECT_NE(reply.find("[\u2026 " + std::to_string(340 * 1024 - 64 * 1024) +
                       " bytes cut \u2026]"),
            std::string::npos);
  EXPECT_NE(reply.find("more failures cut \u2026]\"}"), std::string::npos);
  // The failures that fit in the collected text, one record for the rest.
  size_t logged = 0;
  for (const std::string& line : log_.lines()) logged += line.size();
  EXPECT_LT(logged, 32u * 1024);
  ASSERT_LT(log_.lines().size(), 340u);
  // The last line stands for the failures that got no line of their own. With 101 lines, for
  // example, 100 failures were logged singly and the count must be 240.
  EXPECT_EQ(log_.lines().back(),
            "level=WARN msg=\"Further failures not logged\" count=" +
                std::to_string(340 - (log_.lines().size() - 1)));
}

// Equal failures in a row become one entry with a count, and the different failure after them
// starts a new entry. The weight found at last clears neither.
TEST_F(IpDebugTest, RepeatedChunkFailuresAreCounted) {
  Repeat(Data("ST,NT,+001234kg"), 3);
  fakes_.device->script.push_back(Data("ST,GS,+0012"));
  fakes_.device->script.push_back(Data("ST,GS,+001234kg"));
  EXPECT_EQ(Debug(R"({"grossModeString":"GS"})"),
            R"({"fullBuffer":"ST,NT,+001234kgST,NT,+001234kgST,NT,+001234kg)"
            R"(ST,GS,+0012ST,GS,+001234kg","packet":"+001234",)"
            R"("weightString":"1234","weightError":"gross mode validation: )"
            R"(gross mode indicator \"GS\" not detected (3 times in a row); )"
            R"(weight packet is smaller than position + length. packet: )"
            R"(ST,GS,+0012"})");
}

// The demand fails before anything is read, so there is no record. Unlike weighing, diagnostics
// log this failure as well as returning it.
TEST_F(IpDebugTest, DemandWriteFailure) {
  fakes_.device->fail_write_number = 1;
  EXPECT_EQ(Debug(R"({"demandString":"W"})"),
            "null error: write demand: write failed");
  EXPECT_EQ(
      log_.lines(),
      (std::vector<std::string>{
          R"(level=INFO msg="Sending Demand String: \"W\"")",
          R"(level=ERROR msg="Unable to write demand string: write failed")"}));
}

}  // namespace
}  // namespace brantel::scale
