#include "printer/raw_status.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"

namespace brantel::printer {
namespace {

std::string Json(const PrinterStatus& status) {
  json::Writer w;
  status.WriteJson(w);
  return w.Take();
}

// A ~HS answer as a ZPL printer sends it, with the flags and the count of
// formats of the first two strings given.
std::string HostStatus(char paper_out, char paused, std::string formats,
                       char buffer_full, char head_up, char ribbon_out) {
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
  EXPECT_TRUE(ZplAnswerComplete(std::string(256, '0')));
}

TEST(ParseEscPosStatus, RecordedAnswers) {
  struct Case {
    const char* what;
    std::string answer;
    std::string want;
  };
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

}  // namespace
}  // namespace brantel::printer
