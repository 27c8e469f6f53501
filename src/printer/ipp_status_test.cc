/*
 * Checks the encoders by decoding what they made, the readers by handing them messages built here,
 * and the polling loop by a scripted poster in place of a network. Records are compared as JSON,
 * so a single string covers state, reasons, severities and message. The polling tests count the
 * questions asked, which shows when the loop stopped as well as what it returned.
 */
#include "printer/ipp_status.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "printer/ipp.h"
#include "testing/log_capture.h"

namespace brantel::printer {
namespace {

using testing::LogCapture;

// A response with `status` and one group of `tag` holding `attributes`.
ipp::Message Answer(uint16_t status, uint8_t tag,
                    std::vector<ipp::Attribute> attributes) {
  ipp::Message m;
  m.code = status;
  // The operation group comes first, as in a real response, so the readers have to pass over it to
  // find the group they want.
  m.groups.push_back(ipp::Group{
      ipp::kOperationAttributes,
      {ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8")}});
  m.groups.push_back(ipp::Group{tag, std::move(attributes)});
  return m;
}

// States travel as enum values, while job-id is a plain integer; AsInteger reads both kinds.
ipp::Attribute Enum(std::string name, int32_t value) {
  return ipp::Attribute{std::move(name),
                        {ipp::Value::Integer(ipp::kEnum, value)}};
}

ipp::Attribute Words(std::string name, std::vector<std::string> words) {
  ipp::Attribute a{std::move(name), {}};
  for (const std::string& w : words) {
    a.values.push_back(ipp::Value::String(ipp::kKeyword, w));
  }
  return a;
}

// Works for any record with a WriteJson method, here PrinterStatus and JobStatus. Comparing the
// whole text also catches a field that should not be there.
template <typename T>
std::string Json(const T& record) {
  json::Writer w;
  record.WriteJson(w);
  return w.Take();
}

// Decoding the request again proves that it is well formed, not just that it holds the right bytes
// somewhere.
TEST(EncodeGetPrinterAttributes, AsksForTheThreeStateAttributes) {
  auto m =
      ipp::Decode(EncodeGetPrinterAttributes("http://p:631/ipp/print", "ann"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->code, kGetPrinterAttributes);
  const ipp::Group& op = m->groups.at(0);
  EXPECT_EQ(op.Find("printer-uri")->values[0].data, "http://p:631/ipp/print");
  EXPECT_EQ(op.Find("requesting-user-name")->values[0].data, "ann");
  const ipp::Attribute* wanted = op.Find("requested-attributes");
  ASSERT_NE(wanted, nullptr);
  ASSERT_EQ(wanted->values.size(), 3u);
  EXPECT_EQ(wanted->values[2].data, "printer-state-message");

  auto job = ipp::Decode(EncodeGetJobAttributes("http://p/ipp/print", 42, "x"));
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->code, kGetJobAttributes);
  // AsInteger gives an optional, so a value of the wrong kind fails the comparison as well.
  EXPECT_EQ(job->groups.at(0).Find("job-id")->values[0].AsInteger(), 42);
}

// The text with a language takes 18 bytes: 2 for a length, 2 for "en", 2 for a length and 12 for
// the text. The size is given because the literal starts with a zero byte, which would otherwise
// end it. The literal is broken after \x02 because the "e" of "en" would be read as another
// hexadecimal digit.
TEST(PrinterStatusFromIpp, StatesReasonsAndMessage) {
  // printer-state-message as text with a language: length, "en", length,
  // text.
  ipp::Value with_language{ipp::kTextWithLanguage, std::string("\0\x02"
                                                               "en\0\x0c"
                                                               "Out of paper",
                                                               18)};
  struct Case {
    const char* what;
    ipp::Message answer;
    std::string want;
  };
  // In the stopped case "media-empty" comes twice, as error and as report: it is listed once, at
  // its first place, and keeps "error". "paused" has no suffix and so no severity entry. The case
  // without a printer group uses status 1, which is a success too and must not fail.
  const Case cases[] = {
      {"idle, no reasons",
       Answer(0, ipp::kPrinterAttributes,
              {Enum("printer-state", 3),
               Words("printer-state-reasons", {"none"})}),
       R"({"state":"idle","reasons":[],"message":""})"},
      {"printing",
       Answer(0, ipp::kPrinterAttributes, {Enum("printer-state", 4)}),
       R"({"state":"printing","reasons":[],"message":""})"},
      {"stopped for paper, suffixes kept apart",
       Answer(0, ipp::kPrinterAttributes,
              {Enum("printer-state", 5),
               Words("printer-state-reasons",
                     {"media-empty-error", "toner-low-warning", "paused",
                      "media-empty-report"}),
               ipp::Attribute{"printer-state-message", {with_language}}}),
       R"({"state":"stopped","reasons":["media-empty","toner-low","paused"],)"
       R"("severity":{"media-empty":"error","toner-low":"warning"},)"
       R"("message":"Out of paper"})"},
      {"offline whatever the state",
       Answer(0, ipp::kPrinterAttributes,
              {Enum("printer-state", 3),
               Words("printer-state-reasons", {"offline-report"})}),
       R"({"state":"offline","reasons":["offline"],)"
       R"("severity":{"offline":"report"},"message":""})"},
      {"no printer group", Answer(1, ipp::kJobAttributes, {}),
       R"({"state":"unknown","reasons":[],"message":""})"},
      {"a state IPP does not know",
       Answer(0, ipp::kPrinterAttributes, {Enum("printer-state", 9)}),
       R"({"state":"unknown","reasons":[],"message":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto status = PrinterStatusFromIpp(c.answer);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(Json(*status), c.want);
  }
}

// Too much data is cut to the bounds and does not make the answer fail. The 1000 reasons all
// differ, so it is the bound that shortens the list and not the removal of duplicates.
TEST(PrinterStatusFromIpp, WhatAPeerSendsBeyondTheBoundsIsDropped) {
  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back("vendor-" + std::to_string(i));
  auto status = PrinterStatusFromIpp(
      Answer(0, ipp::kPrinterAttributes,
             {Words("printer-state-reasons", many),
              ipp::Attribute::String(ipp::kTextWithoutLanguage,
                                     "printer-state-message",
                                     std::string(5000, 'x'))}));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->reasons.size(), kMaxReasons);
  EXPECT_EQ(status->message.size(), kMaxStatusMessage);
}

// The group is present but the status code is a failure, so the error must come from the code
// alone.
TEST(PrinterStatusFromIpp, FailedStatusIsAnError) {
  LogCapture log;
  auto status =
      PrinterStatusFromIpp(Answer(0x0406, ipp::kPrinterAttributes, {}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "invalid IPP response: client-error-not-found");
}

TEST(JobStatusFromIpp, JobStates) {
  struct Case {
    int32_t state;
    std::string want;
  };
  // 42 is a number no case handles and must leave the state "unknown".
  const Case cases[] = {{3, "pending"},    {4, "pending"},  {5, "processing"},
                        {6, "processing"}, {7, "canceled"}, {8, "aborted"},
                        {9, "completed"},  {42, "unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The reasons are the same for each state: "none" has to vanish and the repeated keyword has
    // to appear once.
    auto job = JobStatusFromIpp(Answer(
        0, ipp::kJobAttributes,
        {ipp::Attribute{"job-id", {ipp::Value::Integer(ipp::kInteger, 7)}},
         Enum("job-state", c.state),
         Words("job-state-reasons",
               {"none", "job-printing", "job-printing"})}));
    ASSERT_TRUE(job);
    EXPECT_EQ(Json(*job), R"({"id":7,"state":")" + c.want +
                              R"(","reasons":["job-printing"]})");
  }
}

// A printer that answers each question with the next scripted job state
// (0: a failed exchange); the last one again once the script has run out.
class ScriptedPrinter {
 public:
  // `states` must not be empty, since each question reads the front of the queue.
  explicit ScriptedPrinter(std::vector<int32_t> states)
      : states_(states.begin(), states.end()) {}

  HttpPoster Poster() {
    // The poster holds a pointer to this object, which must outlive it. Posters from the same
    // printer share one script and one count.
    return [this](Context&, const IppPost& post) -> Result<HttpResponse> {
      auto request = ipp::Decode(post.ipp_request);
      EXPECT_TRUE(request && request->code == kGetJobAttributes);
      // Counted before the outcome is known, so failed exchanges are included.
      ++questions;
      int32_t state = states_.front();
      // The last state stays in the queue: {3, 5} answers 3, 5, 5, 5 and so on.
      if (states_.size() > 1) states_.pop_front();
      if (state == 0) return Fail("connect: Connection refused");
      // The answer has no job-id, so an id in the followed job can only be the one the caller
      // gave.
      auto body = ipp::Encode(
          Answer(0, ipp::kJobAttributes, {Enum("job-state", state)}));
      return HttpResponse{200, "200 OK", body.value_or("")};
    };
  }

  int questions = 0;

 private:
  std::deque<int32_t> states_;
};

// Pauses of a few milliseconds let the tests finish quickly, although the waits they pass are as
// long as 600 seconds.
constexpr JobPolling kQuick{std::chrono::milliseconds(1),
                            std::chrono::milliseconds(4),
                            std::chrono::milliseconds(1000)};

// Enough for an address to be formed; the scripted poster never connects to it.
Config Printer() {
  Config config;
  config.printer_type = "IPP";
  config.printer_uri = "printer1";
  return config;
}

TEST(FollowJobIpp, AsksUntilTheJobEndsThroughFailedQuestions) {
  LogCapture log;
  // Pending, processing, a failed exchange, then completed: four questions, of which the third
  // must neither end the loop nor lose the job.
  ScriptedPrinter printer({3, 5, 0, 9});
  auto ctx = Context::New();
  JobStatus job;
  job.id = 12;
  job.state = "pending";
  auto followed = FollowJobIpp(*ctx, Printer(), job, std::chrono::seconds(30),
                               printer.Poster(), kQuick);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(Json(*followed), R"({"id":12,"state":"completed","reasons":[]})");
  EXPECT_EQ(printer.questions, 4);
  // The failed question shows up in the log alone, at WARN, with the step's name put before the
  // poster's own error.
  EXPECT_NE(log.Text().find("level=WARN msg=\"Unable to get job state. Error: "
                            "printer communication failed: connect: "
                            "Connection refused\""),
            std::string::npos);
}

TEST(FollowJobIpp, WaitRunsOutWithTheLastState) {
  LogCapture log;
  // Processing is no end state, so it is the wait that stops the loop here.
  ScriptedPrinter printer({5});
  auto ctx = Context::New();
  JobStatus job;
  job.id = 3;
  // A wait of 0 has passed by the time the first answer is read, yet that answer must be returned.
  auto followed = FollowJobIpp(*ctx, Printer(), job, std::chrono::seconds(0),
                               printer.Poster(), kQuick);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->state, "processing");
  EXPECT_EQ(printer.questions, 1);

  // A job without an id, or one that has ended, is not asked after.
  job.id.reset();
  ASSERT_TRUE(FollowJobIpp(*ctx, Printer(), job, std::chrono::seconds(5),
                           printer.Poster(), kQuick));
  // The count is still 1 from the call before, so the job without an id was returned unasked.
  EXPECT_EQ(printer.questions, 1);
}

TEST(FollowJobIpp, EndOfTheContextEndsTheWait) {
  LogCapture log;
  ScriptedPrinter printer({5});
  auto ctx = Context::New();
  JobStatus job;
  job.id = 3;
  HttpPoster post = [&](Context& c, const IppPost& p) {
    // Two questions have been counted when the third begins, so the context ends in the middle of
    // an exchange. The poster still returns a good answer, which must be dropped in favour of the
    // cause. `c` is the question's own context; the one cancelled is the caller's.
    if (printer.questions == 2)
      ctx->Cancel(Error("browser closed the connection"));
    return printer.Poster()(c, p);
  };
  auto followed = FollowJobIpp(*ctx, Printer(), job, std::chrono::seconds(600),
                               post, kQuick);
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().message(), "browser closed the connection");
  // The third question is counted, and no fourth follows.
  EXPECT_EQ(printer.questions, 3);
}

}  // namespace
}  // namespace brantel::printer
