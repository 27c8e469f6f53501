/*
 * Feeds the two answer parsers literal byte strings, then runs the status question and the job
 * follow-up against scripted connections, so that no printer or network is needed. Results are
 * compared as the JSON they write, which pins state, reasons and their order, severities and
 * message at once. FakeRawPrinter gives out a dialer; a dial takes the next scripted answer and
 * wraps it in a FakeConnection, which plays it back and appends the query bytes to the printer's
 * `written`. Dialer and connections point back into the printer, so it has to outlive them.
 */
#include "printer/raw_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "platform/tcp.h"
#include "testing/log_capture.h"

namespace brantel::printer {
namespace {

using testing::LogCapture;

template <typename T>
std::string Json(const T& status) {
  json::Writer w;
  status.WriteJson(w);
  return w.Take();
}

// A ~HS answer as a ZPL printer sends it, with the flags and the count of
// formats of the first two strings given.
std::string HostStatus(char paper_out, char paused, std::string formats,
                       char buffer_full, char head_up, char ribbon_out) {
  // STX stays in a literal of its own because a hex escape takes all the hex digits that follow:
  // "\x02030" would be one escape, not STX and "030".
  return std::string("\x02") + "030," + paper_out + "," + paused + ",1245," +
         formats + "," + buffer_full + ",0,0,000,0,0,0\x03\r\n" +
         "\x02"
         "001,0," +
         head_up + "," + ribbon_out + ",1,2,6,0,00000000,1,000\x03\r\n" +
         "\x02"
         "1234,0\x03\r\n";
}

TEST(ParseZplHostStatus, RecordedAnswers) {
  struct Case {
    const char* what;
    std::string answer;
    std::string want;
  };
  // Errors and a pause give "stopped", while a full buffer is a warning and leaves the state at
  // "printing", since the count of formats is 99. Paper out with a pause gives both reasons, in
  // that order.
  const Case cases[] = {
      {"ready", HostStatus('0', '0', "000", '0', '0', '0'),
       R"({"state":"idle","reasons":[],"message":""})"},
      {"printing", HostStatus('0', '0', "002", '0', '0', '0'),
       R"({"state":"printing","reasons":[],"message":""})"},
      {"paper out, so paused", HostStatus('1', '1', "000", '0', '0', '0'),
       R"({"state":"stopped","reasons":["media-empty","paused"],)"
       R"("severity":{"media-empty":"error","paused":"report"},)"
       R"("message":""})"},
      {"head open", HostStatus('0', '0', "000", '0', '1', '0'),
       R"({"state":"stopped","reasons":["cover-open"],)"
       R"("severity":{"cover-open":"error"},"message":""})"},
      {"ribbon out", HostStatus('0', '0', "000", '0', '0', '1'),
       R"({"state":"stopped","reasons":["marker-supply-empty"],)"
       R"("severity":{"marker-supply-empty":"error"},"message":""})"},
      {"buffer full", HostStatus('0', '0', "099", '1', '0', '0'),
       R"({"state":"printing","reasons":["spool-area-full"],)"
       R"("severity":{"spool-area-full":"warning"},"message":""})"},
      {"without line ends",
       "\x02"
       "030,0,0,1245,000,0,0,0,000,0,0,0\x03\x02"
       "001,0,0,0,1,2,6,0,00000000,1,000\x03\x02"
       "1234,0\x03",
       R"({"state":"idle","reasons":[],"message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto status = ParseZplHostStatus(c.answer);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(Json(*status), c.want);
    // What parses must also be recognised as whole, or a reader would go on waiting for more. The
    // case without line ends shows that the third ETX decides, not the CR LF after it.
    EXPECT_TRUE(ZplAnswerComplete(c.answer));
  }
}

TEST(ParseZplHostStatus, BadAnswers) {
  std::string ok = HostStatus('0', '0', "000", '0', '0', '0');
  struct Case {
    const char* what;
    std::string answer;
    std::string error;
  };
  // The last string is STX, "1234,0", ETX, CR, LF, so dropping five bytes takes away ",0" and the
  // ETX, and two whole strings remain. "endless" is 301 bytes without an ETX and is reported by
  // its length, not as cut short.
  const Case cases[] = {
      {"silent", "", "zpl status: answer cut short: 0 of 3 strings"},
      {"short", ok.substr(0, ok.size() - 5),
       "zpl status: answer cut short: 2 of 3 strings"},
      {"noise", "ok\r\n" + ok, "zpl status: garbled answer at byte 0"},
      {"a flag that is no flag", HostStatus('0', 'x', "000", '0', '0', '0'),
       "zpl status: garbled answer: a flag or count that is no number"},
      {"a count that is no number", HostStatus('0', '0', "0-1", '0', '0', '0'),
       "zpl status: garbled answer: a flag or count that is no number"},
      {"too few fields",
       "\x02"
       "030,0,0\x03\x02"
       "001\x03\x02"
       "1234,0\x03",
       "zpl status: garbled answer: too few fields"},
      {"endless", "\x02" + std::string(300, '0'),
       "zpl status: answer longer than 256 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto status = ParseZplHostStatus(c.answer);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
  EXPECT_FALSE(ZplAnswerComplete(ok.substr(0, ok.size() - 5)));
  // At 256 bytes a reader may stop even without an ETX; refusing the bytes is left to the parser.
  EXPECT_TRUE(ZplAnswerComplete(std::string(256, '0')));
}

TEST(ParseEscPosStatus, RecordedAnswers) {
  struct Case {
    const char* what;
    std::string answer;
    std::string want;
  };
  // Bits 1 and 4 make 0x12, the base of these bytes. As first byte, 0x1e adds bit 3, offline. As
  // second byte, 0x16 adds bit 2, cover open, 0x52 adds bit 6, error, and 0x32 adds bit 5, paper
  // end, which 0x72 in third place reports again, yet "media-empty" appears once. In third place
  // 0x1e means paper near its end: a byte is read by its position.
  const Case cases[] = {
      {"ready", "\x16\x12\x12",
       R"({"state":"idle","reasons":[],"message":""})"},
      {"cover open", "\x1e\x16\x12",
       R"({"state":"stopped","reasons":["offline","cover-open"],)"
       R"("severity":{"offline":"report","cover-open":"error"},)"
       R"("message":""})"},
      {"paper end", "\x1e\x32\x72",
       R"({"state":"stopped","reasons":["offline","media-empty"],)"
       R"("severity":{"offline":"report","media-empty":"error"},)"
       R"("message":""})"},
      {"error", "\x1e\x52\x12",
       R"({"state":"stopped","reasons":["offline","other"],)"
       R"("severity":{"offline":"report","other":"error"},"message":""})"},
      {"paper near its end", "\x16\x12\x1e",
       R"({"state":"idle","reasons":["media-low"],)"
       R"("severity":{"media-low":"warning"},"message":""})"},
      {"offline alone", "\x1e\x12\x12",
       R"({"state":"offline","reasons":["offline"],)"
       R"("severity":{"offline":"report"},"message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto status = ParseEscPosStatus(c.answer);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(Json(*status), c.want);
  }
}

TEST(ParseEscPosStatus, BadAnswers) {
  struct Case {
    const char* what;
    std::string answer;
    std::string error;
  };
  // 'A' is 0x41, with bit 0 set and bits 1 and 4 clear; 0x96 is 0x16 with bit 7 set. The messages
  // number bytes from 1. "A" needs its own literal, as "\x12A" would be one hex escape.
  const Case cases[] = {
      {"silent", "", "escpos status: 0 bytes where 3 were expected"},
      {"short", "\x16\x12", "escpos status: 2 bytes where 3 were expected"},
      {"too long", "\x16\x12\x12\x12",
       "escpos status: 4 bytes where 3 were expected"},
      {"garbled",
       "\x16\x12"
       "A",
       "escpos status: garbled byte 3"},
      {"high bit", "\x96\x12\x12", "escpos status: garbled byte 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto status = ParseEscPosStatus(c.answer);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
}

// A printer connection that answers every query with `answer` (nothing:
// the reads time out at once) and records what was written.
class FakeConnection : public platform::TcpConnection {
 public:
  // `written` is borrowed, and shared by the connections of one printer.
  FakeConnection(std::string answer, std::string* written)
      : answer_(std::move(answer)), written_(written) {}
  Result<size_t> Write(std::span<const uint8_t> data, Context&) override {
    written_->append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  // The deadline is ignored: a used-up answer times out at once, which plays a silent or short
  // printer without waiting. Bytes that do not fit `buf` stay for the next read.
  Result<size_t> Read(std::span<uint8_t> buf,
                      std::chrono::steady_clock::time_point) override {
    if (answer_.empty())
      return Fail(Error("i/o timeout", Error::Kind::kTimeout));
    size_t n = std::min(buf.size(), answer_.size());
    std::copy_n(answer_.begin(), n, buf.begin());
    answer_.erase(0, n);
    return n;
  }
  Status CloseWrite() override { return OkStatus(); }
  Result<std::optional<size_t>> Unacknowledged() override { return 0; }
  void Close() override {}

 private:
  std::string answer_;
  std::string* written_;
};

// A raw printer whose connections answer with the next of `answers` (the
// last one again when they run out); "refuse" refuses the connection.
struct FakeRawPrinter {
  // Needs at least one entry: with none, at() in Dialer throws.
  std::vector<std::string> answers;
  std::string written;
  // Counts refused dials too, and so serves as the index of the next answer.
  int dialed = 0;

  // The returned function holds `this`, so the printer must stay in place while it is in use.
  RawDialer Dialer() {
    return
        [this](Context&, const RawAddress& address, std::chrono::milliseconds)
            -> Result<std::unique_ptr<platform::TcpConnection>> {
          EXPECT_EQ(address.Text(), "label1:9100");
          std::string answer =
              answers.at(std::min<size_t>(dialed, answers.size() - 1));
          ++dialed;
          if (answer == "refuse") {
            return Fail("dial tcp 192.0.2.7:9100: connect: Connection refused");
          }
          return std::make_unique<FakeConnection>(answer, &written);
        };
  }
};

Config RawConfig(std::optional<std::string> language) {
  Config config;
  config.printer_type = "RAW";
  config.printer_uri = "label1";
  config.language = std::move(language);
  return config;
}

TEST(GetPrinterStatusRaw, AsksInThePrintersLanguage) {
  struct Case {
    std::optional<std::string> language;
    std::string answer;
    std::string want_written;
    std::string want;
  };
  // Without a language nothing is written and the state is "unknown", although the dial succeeded.
  // A refused dial does not fail the call: it becomes a status whose message is the dial error.
  const Case cases[] = {
      {"ZPL", HostStatus('1', '0', "000", '0', '0', '0'), "~HS",
       R"({"state":"stopped","reasons":["media-empty"],)"
       R"("severity":{"media-empty":"error"},"message":""})"},
      {"ESCPOS", "\x1e\x16\x12", std::string(kEscPosStatusQuery),
       R"({"state":"stopped","reasons":["offline","cover-open"],)"
       R"("severity":{"offline":"report","cover-open":"error"},)"
       R"("message":""})"},
      {std::nullopt, "", "",
       R"({"state":"unknown","reasons":[],"message":""})"},
      {"ZPL", "refuse", "",
       R"({"state":"offline","reasons":["offline"],)"
       R"("severity":{"offline":"report"},"message":"dial tcp )"
       R"(192.0.2.7:9100: connect: Connection refused"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeRawPrinter printer{{c.answer}};
    auto ctx = Context::New();
    auto status =
        GetPrinterStatusRaw(*ctx, RawConfig(c.language), printer.Dialer());
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(Json(*status), c.want);
    EXPECT_EQ(printer.written, c.want_written);
  }
}

TEST(GetPrinterStatusRaw, FailuresOfTheQuestion) {
  struct Case {
    std::string language;
    std::string answer;
    std::string error;
    int dialed;
  };
  // The "5 s" is the default answer limit, not time spent, since the fake times out at once. One
  // byte before the silence gives the short-answer error in place of the timeout. No dial for
  // "EPL" shows that the language is checked before the printer is contacted.
  const Case cases[] = {
      {"ZPL", "", "zpl status: no answer within 5 s", 1},
      {"ESCPOS", "", "escpos status: no answer within 5 s", 1},
      {"ESCPOS", "\x16", "escpos status: 1 bytes where 3 were expected", 1},
      {"EPL", "", "invalid printer language: EPL", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeRawPrinter printer{{c.answer}};
    auto ctx = Context::New();
    auto status =
        GetPrinterStatusRaw(*ctx, RawConfig(c.language), printer.Dialer());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(printer.dialed, c.dialed);
  }
}

TEST(FollowJobRaw, CompletedOnceTheStatusShowsNoError) {
  LogCapture log;
  const JobPolling quick{std::chrono::milliseconds(1),
                         std::chrono::milliseconds(2),
                         std::chrono::milliseconds(100)};
  // A format still in the buffer makes the printer "printing", and the job completes all the same:
  // only an error reason would hold it back here.
  const std::string ok = HostStatus('0', '0', "001", '0', '0', '0');
  const std::string paper_out = HostStatus('1', '1', "001", '0', '0', '0');
  struct Case {
    std::optional<std::string> language;
    std::vector<std::string> answers;
    int64_t wait;
    std::string want;
    int dialed;
  };
  // Paper out, silence and a good answer take three dials: a failed question is passed over, and
  // the next one opens a new connection. A wait of 0 still allows one question. The unfinished ZPL
  // job lists "media-empty" but not the "paused" report, whereas a refused dial does put "offline"
  // among the reasons.
  const Case cases[] = {
      {std::nullopt,
       {""},
       30,
       R"({"id":null,"state":"completed","reasons":[]})",
       0},
      {"ZPL", {ok}, 30, R"({"id":null,"state":"completed","reasons":[]})", 1},
      {"ZPL",
       {paper_out, "", ok},
       30,
       R"({"id":null,"state":"completed","reasons":[]})",
       3},
      {"ZPL",
       {paper_out},
       0,
       R"({"id":null,"state":"processing","reasons":["printer-stopped",)"
       R"("media-empty"]})",
       1},
      {"ESCPOS",
       {"refuse"},
       0,
       R"({"id":null,"state":"processing","reasons":["printer-stopped",)"
       R"("offline"]})",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeRawPrinter printer{c.answers};
    auto ctx = Context::New();
    RawStatusLimits limits{std::chrono::milliseconds(100),
                           std::chrono::milliseconds(100)};
    auto job =
        FollowJobRaw(*ctx, RawConfig(c.language), std::chrono::seconds(c.wait),
                     printer.Dialer(), quick, limits);
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(Json(*job), c.want);
    EXPECT_EQ(printer.dialed, c.dialed);
  }
}

}  // namespace
}  // namespace brantel::printer
