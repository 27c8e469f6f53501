/*
 * Runs the serial scale path without hardware: a fake device plays back scripted reads, a fake
 * clock supplies the time for deadlines and waits, and log output is captured for comparison. The
 * tests go from finding a packet and cutting out its weight field, through a single open link, to
 * complete weighing and debug operations. Results are turned into text or JSON and compared
 * together with the device's recorded events, writes and read count. Reads use up the script, so
 * it has to be filled before the operation runs and cleared between cases that share a fixture.
 * Configurations pass through SerialConfig, so the expected values rest on the defaults wherever a
 * test's JSON says nothing else.
 */
#include "scale/scale_serial.h"

#include <gtest/gtest.h>

#include "scale/defaults.h"
#include "scale/rules.h"
#include "scale/scale_fakes.h"
#include "testing/log_capture.h"

namespace brantel::scale {
namespace {

using testing::Data;
using testing::Failure;
using testing::FakeLinks;
using testing::LogCapture;
using testing::Silence;

// A completed serial configuration; `json` adds or overrides fields.
Config SerialConfig(std::string_view json = "{}") {
  // The fields set here come before the decoding, so that `json` can replace them; a
  // processTimeout of 3000 in `json` wins over the 1000 milliseconds given here. ApplyDefaults
  // comes last and completes what is still open.
  Config config;
  config.scale_type = "SERIAL";
  config.port_name = "/dev/ttyUSB0";
  config.process_timeout = 1000;
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and this function
  // returns a Config.
  EXPECT_TRUE(json::Decode(json, &config));
  EXPECT_TRUE(ApplyDefaults(config));
  return config;
}

// Shows an absent packet as a text of its own, so that it can be told from a packet that is
// present but empty.
std::string Opt(const std::optional<std::string>& text) {
  return text ? *text : "<none>";
}

TEST(FindPacket, StartAndEndCharacters) {
  struct Case {
    std::string data;
    // Wide and signed, so that the table can also hold delimiters that are no code points, such as
    // -13 and 0x110000.
    int64_t start, end;
    std::optional<std::string> want;
  };
  // An empty packet counts as found: in "A\r\nB\r\n" with 13 and 10 the end directly follows the
  // start, which gives "" and not nullopt. A start without a later end gives nullopt, as in "\r
  // 12". Some literals are split because a hex escape takes in all hex digits that follow it;
  // "\xff12" in one piece would not be the byte 0xFF and the text "12".
  const Case cases[] = {
      // Lines ending in CR LF with CR as both delimiters: the packet starts
      // with the line feed of the first line.
      {"ST,GS, 12\r\nST,GS, 34\r\n", 13, 13, "\nST,GS, 34"},
      {"A\r\nB\r\n", 13, 10, ""},
      {"\x02+00120\x03", 2, 3, "+00120"},
      {"\r 12", 13, 13, std::nullopt},
      {"no start\r", 2, 13, std::nullopt},
      // Code points from 128 match their UTF-8 form, never a single byte.
      {"x\u00b012\u00a3y", 0xB0, 0xA3, "12"},
      {"\xb0"
       "12\xa3",
       0xB0, 0xA3, std::nullopt},
      {"\U0001F600ok\U0001F600", 0x1F600, 0x1F600, "ok"},
      // 65533 matches a byte that is not UTF-8 and the character itself.
      {"a\xff"
       "12\xfe"
       "z",
       65533, 65533, "12"},
      {"a\ufffd"
       "12\xc3",
       65533, 65533, "12"},
      // No code points: never match.
      {"\r12\r", -13, 13, std::nullopt},
      {"\xed\xa0\x80"
       "1\r",
       0xD800, 13, std::nullopt},
      {"\r12\r", 13, 0x110000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto got = FindPacket(c.data, c.start, c.end);
    // Copied into an optional string step by step, so that "nothing found" and "found, but empty"
    // stay different in the comparison.
    std::optional<std::string> text;
    if (got) text = std::string(*got);
    EXPECT_EQ(text, c.want);
  }
}

TEST(ParsePacket, WeightField) {
  struct Case {
    std::optional<std::string> packet;
    int64_t position, length;
    std::optional<std::string> want_text;
    std::optional<int64_t> want_value;
    std::string want_error;
  };
  // The field is `length` bytes from `position`: 6 and 7 on "ST,GS,+001234kg" cut out "+001234",
  // which reads as 1234. A field may end exactly at the packet's end, as with 1 and 6 on the seven
  // bytes of "ab-0042". The text is returned with its spaces, also when it is no integer, while
  // the number and the error message use the trimmed form. INT64_MAX with length 3 covers a sum of
  // position and length that does not fit 64 bits; like a negative position, it must be reported
  // as a packet that is too small.
  const Case cases[] = {
      {std::nullopt, 0, 6, std::nullopt, std::nullopt,
       "weight packet is empty"},
      {"", 0, 3, std::nullopt, std::nullopt,
       "weight packet is smaller than position + length. packet: "},
      {"ST,GS,+001234kg", 6, 7, "+001234", 1234, ""},
      {"\nST  1234", 3, 6, "  1234", 1234, ""},
      {"ab-0042", 1, 6, "b-0042", std::nullopt,
       R"(strconv.ParseInt: parsing "b-0042": invalid syntax)"},
      {"  -0042", 0, 7, "  -0042", -42, ""},
      {"12.50 ", 0, 6, "12.50 ", std::nullopt,
       R"(strconv.ParseInt: parsing "12.50": invalid syntax)"},
      {"  120kg", 0, 7, "  120kg", std::nullopt,
       R"(strconv.ParseInt: parsing "120kg": invalid syntax)"},
      {"      ", 0, 6, "      ", std::nullopt,
       R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"12345", 0, 6, std::nullopt, std::nullopt,
       "weight packet is smaller than position + length. packet: 12345"},
      {"123456", -1, 3, std::nullopt, std::nullopt,
       "weight packet is smaller than position + length. packet: 123456"},
      {"123456", INT64_MAX, 3, std::nullopt, std::nullopt,
       "weight packet is smaller than position + length. packet: 123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Opt(c.packet));
    // A missing packet is passed as nullopt and not as an empty view, because the two have
    // different error texts. The view points into the case table, which outlives the call.
    std::optional<std::string_view> view;
    if (c.packet) view = *c.packet;
    WeightReading got = ParseSerialPacket(view, c.position, c.length);
    EXPECT_EQ(got.text, c.want_text);
    EXPECT_EQ(got.value ? std::optional<int64_t>(*got.value) : std::nullopt,
              c.want_value);
    // An empty want_error therefore means that a number is expected.
    EXPECT_EQ(got.value ? "" : got.value.error().message(), c.want_error);
  }
}

// A link opened on a fake port, with the operation's deadline.
class SerialLinkTest : public ::testing::Test {
 protected:
  // Fill the script before the link reads. The deadline starts here, before the port is opened, so
  // the opening counts against processTimeout. The function returns void because ASSERT_TRUE needs
  // that.
  void Open(std::string_view json = "{}") {
    config_ = SerialConfig(json);
    deadline_ = ProcessDeadline(config_, *root_, fakes_.clock);
    scale_ = std::make_unique<SerialScale>(config_, fakes_.deps());
    ASSERT_TRUE(scale_->InitializeSerialPort(*deadline_));
  }

  // getPacket's outcome as "packet|full buffer" or "error: <text>".
  std::string GetPacket(bool fill_buffer) {
    auto got = scale_->GetPacket(*deadline_, fill_buffer);
    if (!got) return "error: " + got.error().message();
    return Opt(got->packet) + "|" + got->full_buffer;
  }

  // Members are destroyed in reverse order, so scale_ goes first, while the configuration it
  // refers to and the fakes behind its port still exist.
  FakeLinks fakes_;
  std::shared_ptr<Context> root_ = Context::New();
  Config config_;
  std::shared_ptr<Context> deadline_;
  std::unique_ptr<SerialScale> scale_;
};

TEST_F(SerialLinkTest, CarriageReturnLineFeedWithDefaultCharacters) {
  // The packet is split over two reads and is complete only when the carriage return in the second
  // one arrives. The bytes read after that end character, "\nST", stay in the full buffer.
  fakes_.device->script = {Data("ST,GS, 12\r\nST,GS,"), Data(" 34\r\nST")};
  Open();
  // What came before the first start character is not kept.
  EXPECT_EQ(GetPacket(false), "\nST,GS, 34|\r\nST,GS, 34\r\nST");
}

TEST_F(SerialLinkTest, EmptyPacketsEndOnlyWithTheDeadline) {
  fakes_.device->script = {Data("A\r\n"), Data("B\r\n"), Silence(),
                           Data("C\r\n")};
  // With 13 as start and 10 as end, the CR LF of a line encloses nothing. GetPacket passes over
  // such empty packets and goes on reading until the deadline.
  Open(R"({"packetEndChar":10})");
  EXPECT_EQ(GetPacket(false), "error: scale process timeout");
  EXPECT_GE(fakes_.clock.Elapsed(), std::chrono::milliseconds(1000));
}

TEST_F(SerialLinkTest, NoStartCharacter) {
  // Ten bytes are not more than the bufferSize of 15, so a second read is needed; at 20 bytes the
  // call returns, without a packet.
  fakes_.device->script = {Data("0123456789"), Data("0123456789")};
  Open(R"({"bufferSize":15,"packetStartChar":2})");
  EXPECT_EQ(GetPacket(true), "<none>|01234567890123456789");

  // The same link and the same deadline go on. Without fill_buffer the number of bytes no longer
  // ends the call, so a missing start character leaves it waiting for the deadline.
  fakes_.device->script = {Data("0123456789"), Data("0123456789")};
  EXPECT_EQ(GetPacket(false), "error: scale process timeout");
}

TEST_F(SerialLinkTest, FillBufferReturnsOnceMoreThanBufferSizeArrived) {
  // The bytes add up to 8, 8, 15 and 16. At 15 the count equals bufferSize, which is not yet more
  // than it, so the single "h" is what ends the call. The packet "12345" was complete after the
  // first read and does not end it sooner.
  fakes_.device->script = {Data("x\r12345\r"), Silence(), Data("abcdefg"),
                           Data("h"), Data("never read")};
  Open(R"({"bufferSize":15})");
  EXPECT_EQ(GetPacket(true), "12345|x\r12345\rabcdefgh");
  EXPECT_EQ(fakes_.device->reads, 4);
}

TEST_F(SerialLinkTest, ReadFailureComesAtOnceAndTheWaitAfterIt) {
  // The "\r12" that arrived before the failure is dropped; the result is the error alone.
  fakes_.device->script = {Data("\r12"), Failure("Port has been closed: gone")};
  Open(R"({"individualReadTimeOut":250})");
  EXPECT_EQ(GetPacket(false),
            "error: read interrupted: Port has been closed: gone");
  EXPECT_TRUE(scale_->read_failed());
  EXPECT_LT(fakes_.clock.Elapsed(), std::chrono::milliseconds(250));
  // The failed read took less than its 250 ms, and this call waits out the rest. The deadline of
  // 1000 ms is far enough away not to cut the wait short.
  scale_->WaitAfterReadFailure(*deadline_);
  EXPECT_GE(fakes_.clock.Elapsed(), std::chrono::milliseconds(250));
  EXPECT_EQ(fakes_.device->read_timeout, std::chrono::milliseconds(250));
}

TEST(SerialLink, OpeningAndClosing) {
  FakeLinks fakes;
  auto ctx = Context::New();
  LogCapture log;
  Config config = SerialConfig(
      R"({"baudRate":19200,"parity":2,"dataBits":7,"stopBits":1,)"
      R"("clearBuffer":1,"openPortString":"O\r","closePortString":"C\r"})");
  // A failed purge is only logged, so the opening below must still succeed.
  fakes.device->purge_error = Error("purge failed");
  // Writes are counted from 1, and the open string is the first.
  fakes.device->fail_write_number = 2;  // the close string
  {
    SerialScale scale(config, fakes.deps());
    ASSERT_TRUE(scale.InitializeSerialPort(*ctx));
    scale.CloseSerialPort(*ctx);
    // The first call has let go of the port, so this one must add neither a write nor a second
    // "close" to the events.
    scale.CloseSerialPort(*ctx);  // nothing more
  }
  EXPECT_EQ(fakes.opened_name, "/dev/ttyUSB0");
  EXPECT_EQ(fakes.opened_line.baud, 19200);
  EXPECT_EQ(fakes.opened_line.parity, 2);
  EXPECT_EQ(fakes.opened_line.data_bits, 7);
  EXPECT_EQ(fakes.opened_line.stop_bits, 1);
  // The order matters: old input is purged before the open string goes out, so an answer to that
  // string cannot be thrown away with it. The drain follows even though writing the close string
  // failed, and the port is still closed.
  EXPECT_EQ(fakes.device->events,
            (std::vector<std::string>{"open", "purge", "timeout", "write:O\r",
                                      "write:C\r", "drain", "close"}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "level=ERROR msg=\"Unable to clear input buffer. Error: purge "
                "failed\"",
                "level=ERROR msg=\"Unable to write close port string. Error: "
                "write failed\""}));

  // Without a close string: no write, no drain.
  FakeLinks plain;
  Config bare = SerialConfig();
  SerialScale scale(bare, plain.deps());
  ASSERT_TRUE(scale.InitializeSerialPort(*ctx));
  scale.CloseSerialPort(*ctx);
  EXPECT_EQ(plain.device->events,
            (std::vector<std::string>{"open", "timeout", "close"}));
}

TEST(SerialLink, OpeningFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeLinks&)> arrange;
    std::string want_error;
    std::string want_log;
    std::vector<std::string> want_events;
  };
  // A refused timeout and a failed write are recorded as events all the same, so those lists end
  // with the step that failed. A port that could not be opened leaves no event.
  const Case cases[] = {
      {"missing port",
       [](FakeLinks& f) { f.open_error = Error("Serial port not found"); },
       "open port: Serial port not found",
       "level=ERROR msg=\"Unable to open serial port. Error: Serial port not "
       "found\"",
       {}},
      {"timeout refused",
       [](FakeLinks& f) {
         f.device->timeout_error =
             Error("Timeout value invalid or not supported");
       },
       "set read timeout: Timeout value invalid or not supported",
       "level=ERROR msg=\"Unable to set read timeout. Error: Timeout value "
       "invalid or not supported\"",
       {"open", "timeout"}},
      {"open string",
       [](FakeLinks& f) { f.device->fail_write_number = 1; },
       "write open port: write failed",
       "level=ERROR msg=\"Unable to write open port string. Error: write "
       "failed\"",
       {"open", "timeout", "write:O"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinks fakes;
    LogCapture log;
    c.arrange(fakes);
    // A close string is configured so that writing it by mistake would show up as an additional
    // event.
    Config config =
        SerialConfig(R"({"openPortString":"O","closePortString":"C"})");
    auto root = Context::New();
    // Goes through the whole weighing operation and not just the link, which shows that a failed
    // opening comes out as an error and not as a record with weightError set.
    auto got = GetSerialPortWeight(config, *root, fakes.deps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.want_log});
    // No close string after a failed opening.
    EXPECT_EQ(fakes.device->events, c.want_events);
  }
}

// Weighing against a scripted port.
class SerialWeighingTest : public ::testing::Test {
 public:
  Result<WeightMessage> Weigh(std::string_view json = "{}") {
    config_ = SerialConfig(json);
    return GetSerialPortWeight(config_, *root_, fakes_.deps());
  }
  // The "error: " prefix marks an operation that returned no record. A deadline that ends the
  // weighing still yields a record, with the cause in its weightError.
  std::string WeighJson(std::string_view json = "{}") {
    auto got = Weigh(json);
    if (!got) return "error: " + got.error().message();
    return json::Encode(*got);
  }
  // Wraps a packet in the default start and end characters and makes it one read, so one pass gets
  // one complete packet. New packets are added behind those already scripted. This has to be
  // public: the lambdas in the case tables call it through a SerialWeighingTest reference, and a
  // test's derived class may not reach protected members that way.
  void Script(std::initializer_list<std::string> packets) {
    for (const std::string& p : packets) {
      fakes_.device->script.push_back(Data("\r" + p + "\r"));
    }
  }
  void Repeat(const std::string& packet, int times) {
    for (int i = 0; i < times; ++i) Script({packet});
  }

  FakeLinks fakes_;
  LogCapture log_;
  std::shared_ptr<Context> root_ = Context::New();
  Config config_;
};

TEST_F(SerialWeighingTest, ThirdGoodReadingAcceptsTheSecond) {
  // 1234 and 1236 are stored and agree, but they are accepted only on the pass that brings the
  // third good reading. The result is the second value; 1299 is not reported. The weight stays the
  // plain integer 1236, with assumedDecimal passed along beside it.
  Script({"001234", "001236", "001299"});
  EXPECT_EQ(WeighJson(R"({"assumedDecimal":2,"demandString":"W\r",)"
                      R"("clearBuffer":1})"),
            R"({"weight":1236,"assumedDecimal":2,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":null})");
  // The first purge belongs to the opening. After that, each of the three passes writes the demand
  // string, purges and then reads.
  EXPECT_EQ(
      fakes_.device->events,
      (std::vector<std::string>{"open", "purge", "timeout", "write:W\r",
                                "purge", "read", "write:W\r", "purge", "read",
                                "write:W\r", "purge", "read", "close"}));
}

TEST_F(SerialWeighingTest, ToleranceFailureThenAcceptance) {
  // 100 and 200 are too far apart, and so are the pairs that follow until 300 and 310, which
  // differ by 10. The 999 is needed only to bring on their comparison. The accepted form shows
  // toleranceFailed as false although earlier comparisons failed.
  Script({"000100", "000200", "000150", "000300", "000310", "000999"});
  EXPECT_EQ(WeighJson(),
            R"({"weight":310,"assumedDecimal":0,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":null})");
  EXPECT_EQ(fakes_.device->reads, 6);
}

TEST_F(SerialWeighingTest, FailedReadingLeavesStoredWeightsAlone) {
  // "12.50 " is no integer and must neither take a place nor clear one. 100 and 105 are then the
  // stored pair, and 300 is the third good reading that accepts 105. Had the failure cleared the
  // 100, there would be no accepted weight after four packets. The earlier parse error does not
  // appear in the accepted record.
  Script({"000100", "12.50 ", "000105", "000300"});
  EXPECT_EQ(WeighJson(),
            R"({"weight":105,"assumedDecimal":0,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":null})");
}

TEST_F(SerialWeighingTest, DeadlineForms) {
  struct Case {
    std::string name;
    std::function<void(SerialWeighingTest&)> arrange;
    std::string config;
    std::string want;
  };
  // In the deadline form weight is null and assumedDecimal is 0, even where the configuration says
  // 3. The weightError starts with the cause of the ended deadline, followed after a comma by a
  // reading's failure if there was one. Packets that show motion or lack the gross mode string set
  // their flag and add no parse error, although "M 0100" and "NT0100" are no integers. With a
  // tolerance of -1 even equal readings disagree, as their difference of 0 is larger.
  const Case cases[] = {
      {"motion until the deadline",
       [](SerialWeighingTest& t) { t.Repeat("M 0100", 3000); }, "{}",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":true,)"
       R"("toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout"})"},
      {"gross mode never shown",
       [](SerialWeighingTest& t) { t.Repeat("NT0100", 3000); },
       R"({"grossModeString":"GS","assumedDecimal":3})",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":false,"grossModeViolation":true,)"
       R"("weightError":"scale process timeout"})"},
      {"a failed parse, then motion",
       [](SerialWeighingTest& t) {
         // The parse error of this one packet must still be in the final record, although the
         // packets after it show only motion.
         t.Script({"12.50 "});
         t.Repeat("M 0100", 3000);
       },
       "{}",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":true,)"
       R"("toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout, strconv.ParseInt: parsing )"
       R"(\"12.50\": invalid syntax"})"},
      {"a short packet after good ones",
       [](SerialWeighingTest& t) {
         // The 500 is the third good reading and brings on the comparison of 100 with 300, which
         // fails. The flag from that comparison stays set when "12" then turns out too short for
         // the field.
         t.Script({"000100", "000300", "000500", "12"});
       },
       "{}",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":true,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout, weight packet is smaller )"
       R"(than position + length. packet: 12"})"},
      {"negative tolerance",
       [](SerialWeighingTest& t) { t.Repeat("000100", 3000); },
       R"({"tolerance":-1})",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":true,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout"})"},
      {"silent scale", [](SerialWeighingTest&) {}, "{}",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one device, so packets that the previous case left unread would otherwise be
    // weighed in this one.
    fakes_.device->script.clear();
    c.arrange(*this);
    EXPECT_EQ(WeighJson(c.config), c.want);
    // Events pile up over the cases, so only the last one is checked: the port is closed after a
    // deadline too.
    EXPECT_EQ(fakes_.device->events.back(), "close");
  }
}

TEST_F(SerialWeighingTest, DeviceGoneDoesNotSpin) {
  // Far more failures than paced reads can use up, so a loop without the wait would show in the
  // read count below.
  for (int i = 0; i < 1000; ++i) {
    fakes_.device->script.push_back(Failure("Port has been closed"));
  }
  EXPECT_EQ(WeighJson(R"({"processTimeout":3000})"),
            R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":"scale process timeout, read interrupted: Port )"
            R"(has been closed; weight packet is empty"})");
  // One read per read timeout (300 ms) of the three seconds.
  EXPECT_LE(fakes_.device->reads, 11);
}

// A port that fails at once, with a read timeout longer than the time
// left: the failure is recorded before the wait.
TEST_F(SerialWeighingTest, ReadFailureNearTheDeadlineIsReported) {
  fakes_.device->script.push_back(Failure("Port has been closed"));
  EXPECT_EQ(
      WeighJson(R"({"processTimeout":1000,"individualReadTimeOut":2000})"),
      R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
      R"("toleranceFailed":false,"grossModeViolation":false,)"
      R"("weightError":"scale process timeout, read interrupted: Port )"
      R"(has been closed; weight packet is empty"})");
  // The wait would take 2000 ms but ends with the deadline at 1000 ms, so there is no time for a
  // second read.
  EXPECT_EQ(fakes_.device->reads, 1);
}

TEST_F(SerialWeighingTest, NoiseWithoutAnEndIsGivenUp) {
  // A start character, then more than a packet may hold, then good lines.
  fakes_.device->script.push_back(Data("\r"));
  // 100 reads of 1000 bytes make 100000 bytes, well past the 65536 of kMaxSerialPacket. Without
  // that limit the first good line's carriage return would end the noise as one huge packet.
  for (int i = 0; i < 100; ++i) {
    fakes_.device->script.push_back(Data(std::string(1000, '~')));
  }
  // Three packets are the fewest that lead to an accepted weight: two to store and one to bring on
  // the comparison.
  Repeat("  1234", 3);
  EXPECT_EQ(WeighJson(R"({"processTimeout":100000})"),
            R"({"weight":1234,"assumedDecimal":0,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":null})");
}

// Every write ends with the operation's deadline; the close string, written
// after it, has a window of its own.
TEST_F(SerialWeighingTest, WritesEndWithTheDeadline) {
  struct Case {
    std::string name;
    // The number of the write that blocks, counted from 1. Each configuration sets a single
    // string, so the first write is the one that the case names.
    int block_write;
    std::string config;
    std::string want;
    std::string want_log;
  };
  const Case cases[] = {
      {"open string", 1, R"({"openPortString":"O"})",
       "error: write open port: scale process timeout",
       "level=ERROR msg=\"Unable to write open port string. Error: scale "
       "process timeout\""},
      {"demand string", 1, R"({"demandString":"W"})",
       "error: write demand: scale process timeout",
       "level=ERROR msg=\"Unable to write demand string. Error: scale process "
       "timeout\""},
      {"close string", 1, R"({"closePortString":"C"})",
       R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
       R"("toleranceFailed":false,"grossModeViolation":false,)"
       R"("weightError":"scale process timeout"})",
       "level=ERROR msg=\"Unable to write close port string. Error: write "
       "timeout\""},
  };
  // The deadline of one case does not end root_, so the next case can start its own from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLinks fakes;
    LogCapture log;
    fakes.device->block_write_number = c.block_write;
    Config config = SerialConfig(c.config);
    // A blocked open or demand string fails the operation. A blocked close string comes after the
    // result is settled, so the record is still returned and the failure appears only in the log.
    auto got = GetSerialPortWeight(config, *root_, fakes.deps());
    EXPECT_EQ(got ? json::Encode(*got) : "error: " + got.error().message(),
              c.want);
    EXPECT_EQ(log.lines().front(), c.want_log);
    // The deadline's 1000 ms and the close string's window of 1000 ms make 2000 ms; the rest is
    // slack.
    EXPECT_LE(fakes.clock.Elapsed(), std::chrono::milliseconds(2400));
  }
}

TEST_F(SerialWeighingTest, InterruptReplacesTheTimeoutCause) {
  // The context has ended before the weighing begins, yet the outcome is a record and not an
  // error: no open or demand string is configured, so there is no write that could fail.
  root_->Cancel(Error("cancelled by user interrupt"));
  EXPECT_EQ(WeighJson(),
            R"({"weight":null,"assumedDecimal":0,"motionDetected":false,)"
            R"("toleranceFailed":false,"grossModeViolation":false,)"
            R"("weightError":"cancelled by user interrupt"})");
}

TEST_F(SerialWeighingTest, DemandWriteFailingOnTheFifthPass) {
  // No accepted pair comes out of these four packets, so a fifth pass begins, and its demand
  // string is the write that fails.
  Script({"000100", "000200", "000150", "000300"});
  fakes_.device->fail_write_number = 5;
  EXPECT_EQ(WeighJson(R"({"demandString":"W","closePortString":"C"})"),
            "error: write demand: write failed");
  // The failed fifth "W" is recorded too. The "C" after it shows that the close string is still
  // written before the error is returned.
  EXPECT_EQ(fakes_.device->writes,
            (std::vector<std::string>{"W", "W", "W", "W", "W", "C"}));
  EXPECT_EQ(fakes_.device->events.back(), "close");
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"level=ERROR msg=\"Unable to write demand "
                                     "string. Error: write failed\""});
}

TEST_F(SerialWeighingTest, HugeBufferSizeFailsBeforeOpening) {
  // One more than the limit. The size is checked before the port is touched, so the device records
  // no event, not even a close.
  EXPECT_EQ(WeighJson(R"({"bufferSize":16777217})"),
            "error: bufferSize 16777217 is larger than the limit of 16777216 "
            "bytes");
  EXPECT_TRUE(fakes_.device->events.empty());
}

class SerialDebugTest : public SerialWeighingTest {
 protected:
  std::string Debug(std::string_view json = "{}") {
    config_ = SerialConfig(json);
    auto got = GetSerialPortDebugData(config_, *root_, fakes_.deps());
    if (!got) return "error: " + got.error().message();
    return json::Encode(*got);
  }
};

TEST_F(SerialDebugTest, Records) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string config;
    std::string want;
  };
  // A chunk is one read, and the data adds up to more than the bufferSize of 15: "\rNT
  // 1\r0123456789" has 16 bytes. Collecting then ends before the deadline, and only the silent
  // case names the timeout. Unlike weighing, a missing gross mode string does not stop the parsing
  // here: "NT 1" is reported for both faults, joined by a semicolon.
  const Case cases[] = {
      {"silent scale",
       {},
       "{}",
       R"({"fullBuffer":"","packet":null,"weightString":null,)"
       R"("weightError":"scale process timeout; weight packet is empty"})"},
      {"no start character",
       {"0123456789", "0123456789"},
       R"({"bufferSize":15,"packetStartChar":2})",
       R"({"fullBuffer":"01234567890123456789","packet":null,)"
       R"("weightString":null,"weightError":"weight packet is empty"})"},
      {"no gross mode and too short",
       {"\rNT 1\r0123456789"},
       R"({"bufferSize":15,"grossModeString":"GS"})",
       R"({"fullBuffer":"\rNT 1\r0123456789","packet":"NT 1",)"
       R"("weightString":null,"weightError":"gross mode indicator \"GS\" )"
       R"(not detected; weight packet is smaller than position + length. )"
       R"(packet: NT 1"})"},
      {"weight text kept untrimmed",
       {"\r  1234\r0123456789"},
       R"({"bufferSize":15})",
       R"({"fullBuffer":"\r  1234\r0123456789","packet":"  1234",)"
       R"("weightString":"  1234","weightError":null})"},
      {"no integer",
       {"\r12.50 \r0123456789"},
       R"({"bufferSize":15})",
       R"({"fullBuffer":"\r12.50 \r0123456789","packet":"12.50 ",)"
       R"("weightString":"12.50 ","weightError":"strconv.ParseInt: )"
       R"(parsing \"12.50\": invalid syntax"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.device->script.clear();
    for (const std::string& chunk : c.chunks) {
      fakes_.device->script.push_back(Data(chunk));
    }
    EXPECT_EQ(Debug(c.config), c.want);
  }
}

TEST_F(SerialDebugTest, DemandIsWrittenOnce) {
  // A chunk has 8 bytes, so the count goes 8, 16, 24 and passes 20 only on the third read. Several
  // reads, and several complete packets, must still go with a single demand string, where weighing
  // writes one on each pass.
  fakes_.device->script = {Data("\r  1234\r"), Data("\r  1234\r"),
                           Data("\r  1234\r"), Data("\r  1234\r")};
  Debug(R"({"demandString":"W\r","bufferSize":20})");
  EXPECT_EQ(fakes_.device->writes, std::vector<std::string>{"W\r"});
}

}  // namespace
}  // namespace brantel::scale
