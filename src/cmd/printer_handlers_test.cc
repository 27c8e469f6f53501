/*
 * Runs the printer handlers against a bench that gives back the reply as JSON text, with the
 * spooler, the network and the child process replaced by fakes. The fixture installs lambdas in
 * the bench's printer dependencies; they record what reached them and answer from fixture fields.
 * Those fields are read only when a fake is called, so a test sets them before it calls Reply.
 * Afterwards it compares the reply, the frames posted on the channel, the records of the fakes and
 * the captured log lines.
 */
#include "cmd/printer_handlers.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/handler_fakes.h"
#include "platform/process.h"
#include "printer/ipp.h"
#include "printer/mdns.h"
#include "printer/printer_deps.h"
#include "testing/log_capture.h"

namespace brantel::cmd {
namespace {

using testing::LogCapture;

// What the fake sibling printing program was started with and given.
struct ChildRecord {
  // Replaced for each new child, as are the arguments, while input and steps keep growing over the
  // prints of one test.
  std::string program;
  std::vector<std::string> args;
  std::string input;
  // Step names in call order, with a failing step included.
  std::vector<std::string> steps;
};

// A child process that records its steps and fails the one it is told to.
class FakeChild : public platform::ChildProcess {
 public:
  // The record is not owned and must outlive the child. The failing step is matched by name
  // against "open", "start", "write", "close" and "wait"; a name that matches none of them lets
  // each step succeed.
  FakeChild(ChildRecord* record, std::string failing_step, Status failure,
            std::string error_output)
      : record_(record),
        failing_step_(std::move(failing_step)),
        failure_(std::move(failure)),
        error_output_(std::move(error_output)) {}

  Status OpenInput() override { return Step("open"); }
  Status Start(Context&) override { return Step("start"); }
  // The bytes are kept before the outcome is decided, so a write told to fail still leaves its
  // data in the record. Appending joins a document that arrives in several writes, each of which
  // adds its own "write" step.
  Status Write(std::span<const char> data) override {
    record_->input.append(data.data(), data.size());
    return Step("write");
  }
  Status CloseInput() override { return Step("close"); }
  Status Wait() override { return Step("wait"); }
  const std::string& ErrorOutput() const override { return error_output_; }

 private:
  // Records first and compares afterwards, so the step list shows how far a failing print got.
  Status Step(const std::string& step) {
    record_->steps.push_back(step);
    return step == failing_step_ ? failure_ : OkStatus();
  }

  ChildRecord* record_;
  std::string failing_step_;
  Status failure_;
  std::string error_output_;
};

// Builds the encoded body of an IPP response: the status goes in the message code, the operation
// attributes come first and the extra group follows. An encoding failure fails the running test
// and gives an empty body.
std::string IppAnswer(uint16_t status, ipp::Group extra = {}) {
  ipp::Message m;
  m.code = status;
  m.groups.push_back(ipp::Group{
      ipp::kOperationAttributes,
      {ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8")}});
  // A group without attributes is left out, so IppAnswer(0) holds the operation attributes alone.
  if (!extra.attributes.empty()) m.groups.push_back(std::move(extra));
  auto out = ipp::Encode(m);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

// Builds a browsed service as name parts. The label is the first part of the instance name and the
// host gets "local" as its second part, which the listing turns into the name "Front Desk" and the
// uri "desk.local.".
printer::mdns::Service Found(std::string label, std::string host,
                             uint16_t port) {
  return printer::mdns::Service{{std::move(label), "_ipp", "_tcp", "local"},
                                {std::move(host), "local"},
                                port,
                                std::vector<std::string>{"rp=ipp/print"}};
}

// Every printer path replaced: each fails the test unless a test sets it.
class PrinterHandlersTest : public ::testing::Test {
 protected:
  // Listing the spooler and browsing have no usable default: both fail the test when reached. The
  // child, the spooler status and the IPP post do answer by default, from the fixture's fields or
  // a fixed printer, so tests that must not reach them check the records instead.
  PrinterHandlersTest() {
    printer::PrinterDeps& deps = bench_.devices.printer;
    deps.list_spooler = [](Context&) -> Result<std::vector<std::string>> {
      ADD_FAILURE() << "spooler listed";
      return Fail("unexpected");
    };
    deps.browse_ipp = [](Context&, const printer::FoundService&) {
      ADD_FAILURE() << "network browsed";
      return Fail("unexpected");
    };
    // The failure settings are copied into the child when it is made, not when this lambda is
    // installed. Each child writes to the same child_ record.
    deps.new_child = [this](std::string program,
                            std::vector<std::string> args) {
      child_.program = std::move(program);
      child_.args = std::move(args);
      return std::make_unique<FakeChild>(&child_, child_failing_step_,
                                         child_failure_, child_error_output_);
    };
    // Knows the single printer "Office", stopped by a media jam at severity "error"; another name
    // gets the failure of an unknown printer.
    deps.spooler_status =
        [](Context&,
           const std::string& name) -> Result<printer::PrinterStatus> {
      if (name != "Office")
        return Fail("open printer: The printer name is invalid.");
      printer::PrinterStatus status;
      status.state = "stopped";
      status.AddReason({"media-jam", "error"});
      return status;
    };
    deps.post_ipp =
        [this](Context&,
               const printer::IppPost& post) -> Result<printer::HttpResponse> {
      // Recorded before an answer is chosen, so a post that is answered with an error counts too.
      // The document is copied into a string of its own and stays readable after the post is gone.
      posted_urls_.push_back(post.url);
      posted_documents_.emplace_back(post.document.data(),
                                     post.document.size());
      // Queued answers are used up front first, each with HTTP 200. Once the queue is empty,
      // answer_ serves each further post without being consumed.
      if (!answers_.empty()) {
        std::string next = std::move(answers_.front());
        answers_.pop_front();
        return printer::HttpResponse{200, "200 OK", std::move(next)};
      }
      return answer_;
    };
  }

  std::string Reply(Handler handler, std::string name, std::string data) {
    return bench_.Reply(handler, std::move(name), std::move(data));
  }

  // Declared before bench_, so it is built earlier and destroyed later than the bench.
  LogCapture log_;
  HandlerBench bench_;
  ChildRecord child_;
  std::string child_failing_step_;
  Status child_failure_ = OkStatus();
  std::string child_error_output_;
  // HTTP 200 with IPP status 0, which is enough for a print that does not wait for its job.
  Result<printer::HttpResponse> answer_ =
      printer::HttpResponse{200, "200 OK", IppAnswer(0)};
  std::deque<std::string> answers_;  // answered before answer_, in order
  std::vector<std::string> posted_urls_;
  std::vector<std::string> posted_documents_;
};

// The handler ignores its arguments, so empty request data is fine here, while GetPrinterStatus
// reports the same data as a decoding failure.
TEST_F(PrinterHandlersTest, PrinterTypesReachNoDevice) {
  EXPECT_EQ(Reply(GetPrinterTypes, "GetPrinterTypes", ""),
            R"({"command":"GetPrinterTypes","responseData":)"
            R"({"types":["IPP","DIRECT","RAW"]}})");
  EXPECT_TRUE(bench_.channel.Posted().empty());
  EXPECT_TRUE(log_.lines().empty());
}

// The spooler gives bare names, so each one serves as both uri and name. The quotes in the second
// name show that it is escaped in both places. The final reply is not among the posted frames.
TEST_F(PrinterHandlersTest, SpoolerPrintersArePostedOneFrameEach) {
  bench_.devices.printer.list_spooler =
      [](Context&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"Office", "Label \"Zebra\""};
  };
  EXPECT_EQ(Reply(GetPrinters, "GetPrinters", R"({"type":"DIRECT"})"),
            R"({"command":"GetPrinters","responseData":null})");
  EXPECT_EQ(bench_.channel.Posted(),
            (std::vector<std::string>{
                R"({"command":"GetPrinters","responseData":{"type":"DIRECT",)"
                R"("uri":"Office","name":"Office"}})",
                R"({"command":"GetPrinters","responseData":{"type":"DIRECT",)"
                R"("uri":"Label \"Zebra\"","name":"Label \"Zebra\""}})"}));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PrinterHandlersTest, BrowsedPrintersArePostedAsFound) {
  // Starts empty to tell a browse that never ran from one that ran with a live context.
  std::optional<bool> browse_ctx_done;
  bench_.devices.printer.browse_ipp = [&](Context& ctx,
                                          const printer::FoundService& found) {
    browse_ctx_done = ctx.Done();
    EXPECT_TRUE(found(Found("Front Desk", "desk", 631)));
    EXPECT_TRUE(found(Found("Lab", "lab", 8631)));
    // Cancelled only after the context was sampled and both printers were handed over. The reply
    // below has no error, so a browse that ends well after a cancel is no listing failure.
    bench_.ctx->Cancel();  // the command's end ends the browse
    return OkStatus();
  };
  EXPECT_EQ(Reply(GetPrinters, "GetPrinters", R"({"type":"IPP"})"),
            R"({"command":"GetPrinters","responseData":null})");
  // An empty optional is not equal to false, so this also fails if the browse was never called.
  EXPECT_EQ(browse_ctx_done, false);
  std::vector<std::string> posted = bench_.channel.Posted();
  // Stops the test here on a wrong count, because the lines below index both entries.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0],
            R"({"command":"GetPrinters","responseData":{"type":"IPP",)"
            R"("uri":"desk.local.","name":"Front Desk","port":631,)"
            R"("additionalInfo":["rp=ipp/print"]}})");
  EXPECT_NE(posted[1].find(R"("name":"Lab","port":8631)"), std::string::npos);
}

// Covers a failure at each stage: the spooler, the browse, a type the router does not know, and
// request data that does not decode. The messages of the first two fakes must reach the reply
// unchanged.
TEST_F(PrinterHandlersTest, ListingFailures) {
  bench_.devices.printer.list_spooler =
      [](Context&) -> Result<std::vector<std::string>> {
    return Fail("cups: connect /run/cups/cups.sock: No such file or directory");
  };
  bench_.devices.printer.browse_ipp = [](Context&,
                                         const printer::FoundService&) {
    return Fail("mdns: no interface can receive IPv4 multicast");
  };
  struct Case {
    std::string data;
    // Pasted into the expected JSON as it stands, so it must hold no character that JSON would
    // escape.
    std::string want_error;
    std::string want_log;
  };
  const Case cases[] = {
      {R"({"type":"DIRECT"})",
       "cups: connect /run/cups/cups.sock: No such file or directory",
       "level=ERROR msg=\"Unable to get printers. Error: cups: connect "
       "/run/cups/cups.sock: No such file or directory\""},
      {R"({"type":"IPP"})", "mdns: no interface can receive IPv4 multicast",
       "level=ERROR msg=\"Unable to get printers. Error: mdns: no interface "
       "can receive IPv4 multicast\""},
      {R"({"type":"USB"})", "invalid printer type",
       "level=ERROR msg=\"Unable to get printers. Error: invalid printer "
       "type\""},
      {R"({"type":1})",
       "json: cannot unmarshal number into field ListRequest.type of type "
       "string",
       "level=ERROR msg=\"Unable to unmarshall printers list request. Error: "
       "json: cannot unmarshal number into field ListRequest.type of type "
       "string\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The log keeps growing over the cases, so each one is measured from its own start and must
    // add exactly one line.
    size_t before = log_.lines().size();
    EXPECT_EQ(Reply(GetPrinters, "GetPrinters", c.data),
              R"({"command":"GetPrinters","error":")" + c.want_error +
                  R"(","responseData":null})");
    ASSERT_EQ(log_.lines().size(), before + 1);
    EXPECT_EQ(log_.lines().back(), c.want_log);
  }
  EXPECT_TRUE(bench_.channel.Posted().empty());
}

// The request has no "wait", so the result is an empty object without a job. The uri becomes the
// argument after "/pipe", and the child receives the nine decoded bytes, not the Base64 text.
TEST_F(PrinterHandlersTest, DirectPrintHandsTheBytesToTheSiblingProgram) {
  // "%PDF-1.6\n" in Base64.
  EXPECT_EQ(Reply(PrintDocument, "PrintDocument",
                  R"({"config":{"type":"DIRECT","uri":"Office Laser"},)"
                  R"("content":"JVBERi0xLjYK","name":"t","mimeType":"x"})"),
            R"({"command":"PrintDocument","responseData":{}})");
  EXPECT_EQ(child_.program, printer::SiblingProgram());
  EXPECT_EQ(child_.args, (std::vector<std::string>{"/pipe", "Office Laser"}));
  EXPECT_EQ(child_.input, "%PDF-1.6\n");
  // The input has to be closed before the wait: a program that reads its input to the end would
  // otherwise wait for more while the print waits for its exit.
  EXPECT_EQ(child_.steps, (std::vector<std::string>{"open", "start", "write",
                                                    "close", "wait"}));
  EXPECT_TRUE(posted_urls_.empty());
  EXPECT_TRUE(log_.lines().empty());
}

// The child's error output loses its surrounding blanks and newline and is appended to the exit
// status. Two log lines result: the first from the print itself, with the output under "Details",
// the second from the handler with the text that also goes into the reply.
TEST_F(PrinterHandlersTest, DirectPrintFailureCarriesTheChildsErrorOutput) {
  child_failing_step_ = "wait";
  child_failure_ = Fail("exit status 2");
  child_error_output_ = "  no printer named Office Laser\n";
  EXPECT_EQ(Reply(PrintDocument, "PrintDocument",
                  R"({"config":{"type":"DIRECT","uri":"Office Laser"},)"
                  R"("content":"JVBERi0xLjYK"})"),
            R"({"command":"PrintDocument","error":"print command: exit )"
            R"(status 2: no printer named Office Laser","responseData":null})");
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "level=ERROR msg=\"Print command failed. Error: exit status 2 "
                "Details: no printer named Office Laser\"",
                "level=ERROR msg=\"Unable to print document. Error: print "
                "command: exit status 2: no printer named Office Laser\""}));
}

TEST_F(PrinterHandlersTest, DirectPrintStoppedByTheRunsEndLogsNoFailure) {
  // The browser left: the sibling was stopped on purpose and its exit
  // status is no failure of the print.
  bench_.ctx->Cancel(Error("browser closed the connection"));
  // The same failing step as in the test above, yet the reply names the cause of the cancel
  // instead of "exit status 1", and neither log line appears because the context is done.
  child_failing_step_ = "wait";
  child_failure_ = Fail("exit status 1");
  EXPECT_EQ(Reply(PrintDocument, "PrintDocument",
                  R"({"config":{"type":"DIRECT","uri":"Office Laser"},)"
                  R"("content":"JVBERi0xLjYK"})"),
            R"({"command":"PrintDocument","error":"print command: browser )"
            R"(closed the connection","responseData":null})");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PrinterHandlersTest, IppPrintPostsTheDocument) {
  EXPECT_EQ(Reply(PrintDocument, "PrintDocument",
                  R"({"config":{"type":"IPP","uri":"printer1","port":631},)"
                  R"("content":"JVBERi0xLjYK","name":"t",)"
                  R"("mimeType":"application/pdf"})"),
            R"({"command":"PrintDocument","responseData":{}})");
  EXPECT_EQ(posted_urls_,
            (std::vector<std::string>{"http://printer1:631/ipp/print"}));
  EXPECT_EQ(posted_documents_, (std::vector<std::string>{"%PDF-1.6\n"}));
  EXPECT_TRUE(child_.steps.empty());
}

TEST_F(PrinterHandlersTest, PrintFailures) {
  // Serves the one IPP case that gets as far as posting; its error text is built from the HTTP
  // status line.
  answer_ = printer::HttpResponse{401, "401 Unauthorized", ""};
  struct Case {
    std::string data;
    std::string want_error;
    std::string want_last_log;
  };
  // The wait values 601 and -1 lie just outside the range of 0 to 600, one tried with each printer
  // type. Those two cases, the unknown type and the undecodable config all end before a printer is
  // reached.
  const Case cases[] = {
      {R"({"config":{"type":"IPP","uri":"printer1"},"content":"JVBERi0xLjYK"})",
       "invalid http response: 401 Unauthorized",
       "level=ERROR msg=\"Unable to print document. Error: invalid http "
       "response: 401 Unauthorized\""},
      {R"({"config":{"type":"LPT","uri":"p"},"content":"JVBERi0xLjYK"})",
       "invalid printer type",
       "level=ERROR msg=\"Unable to print document. Error: invalid printer "
       "type\""},
      {R"({"config":{"type":"IPP","uri":"p"},"content":"","wait":601})",
       "wait must be from 0 to 600 seconds",
       "level=ERROR msg=\"Unable to print document. Error: wait must be "
       "from 0 to 600 seconds\""},
      {R"({"config":{"type":"DIRECT","uri":"p"},"content":"","wait":-1})",
       "wait must be from 0 to 600 seconds",
       "level=ERROR msg=\"Unable to print document. Error: wait must be "
       "from 0 to 600 seconds\""},
      {R"({"config":[]})",
       "json: cannot unmarshal array into field Document.config of type "
       "Config",
       "level=ERROR msg=\"Unable to unmarshall print document request. "
       "Error: json: cannot unmarshal array into field Document.config of "
       "type Config\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Reply(PrintDocument, "PrintDocument", c.data),
              R"({"command":"PrintDocument","error":")" + c.want_error +
                  R"(","responseData":null})");
    // Calling back() on an empty list would be undefined, so the test stops here first. Only the
    // last line is compared, which leaves room for earlier lines from the same print.
    ASSERT_FALSE(log_.lines().empty());
    EXPECT_EQ(log_.lines().back(), c.want_last_log);
  }
  EXPECT_EQ(posted_urls_.size(), 1u);  // only the IPP case reached a printer
  // The DIRECT case is refused for its wait value before a step of the child runs.
  EXPECT_TRUE(child_.steps.empty());
}

// Tags the number as an enum rather than a plain integer, the form used here for job and printer
// states.
ipp::Attribute Enum(std::string name, int32_t value) {
  return ipp::Attribute{std::move(name),
                        {ipp::Value::Integer(ipp::kEnum, value)}};
}

// The two queued answers match two posts in order: the print, then one question about the job. A
// third post would fall through to answer_, which carries no job attributes.
TEST_F(PrinterHandlersTest, WaitingPrintRepliesWithTheJobsEnd) {
  // Print-Job: job 7, pending; then a question finds it completed.
  answers_.push_back(IppAnswer(
      0, {ipp::kJobAttributes,
          {ipp::Attribute{"job-id", {ipp::Value::Integer(ipp::kInteger, 7)}},
           Enum("job-state", 3)}}));
  // Has no job id, so the 7 in the reply comes from the first answer. State 9 becomes "completed"
  // and ends the wait.
  answers_.push_back(
      IppAnswer(0, {ipp::kJobAttributes,
                    {Enum("job-state", 9),
                     ipp::Attribute::String(ipp::kKeyword, "job-state-reasons",
                                            "job-completed-successfully")}}));
  EXPECT_EQ(
      Reply(PrintDocument, "PrintDocument",
            R"({"config":{"type":"IPP","uri":"printer1"},)"
            R"("content":"JVBERi0xLjYK","wait":30})"),
      R"({"command":"PrintDocument","responseData":{"job":{"id":7,)"
      R"("state":"completed","reasons":["job-completed-successfully"]}}})");
  // The first post carries the document and the question that follows carries none, hence the
  // empty second entry.
  EXPECT_EQ(posted_documents_, (std::vector<std::string>{"%PDF-1.6\n", ""}));

  // The sibling program tells only that the spooler took the document.
  EXPECT_EQ(Reply(PrintDocument, "PrintDocument",
                  R"({"config":{"type":"DIRECT","uri":"Office"},)"
                  R"("content":"JVBERi0xLjYK","wait":30})"),
            R"({"command":"PrintDocument","responseData":{"job":{"id":null,)"
            R"("state":"unknown","reasons":[]}}})");
}

TEST_F(PrinterHandlersTest, PrinterStatusOfEachType) {
  // State 3 reads as "idle" for a printer, though the same number is "pending" for a job. The
  // reason "toner-low-warning" is split into the reason "toner-low" and its severity "warning".
  answer_ = printer::HttpResponse{
      200, "200 OK",
      IppAnswer(0,
                {ipp::kPrinterAttributes,
                 {Enum("printer-state", 3),
                  ipp::Attribute::String(ipp::kKeyword, "printer-state-reasons",
                                         "toner-low-warning")}})};
  struct Case {
    std::string data;
    std::string want;
  };
  // The empty request must stay last, because the log check after the loop looks at the final
  // line.
  const Case cases[] = {
      {R"({"type":"IPP","uri":"printer1"})",
       R"({"command":"GetPrinterStatus","responseData":{"state":"idle",)"
       R"("reasons":["toner-low"],"severity":{"toner-low":"warning"},)"
       R"("message":""}})"},
      {R"({"type":"DIRECT","uri":"Office"})",
       R"({"command":"GetPrinterStatus","responseData":{"state":"stopped",)"
       R"("reasons":["media-jam"],"severity":{"media-jam":"error"},)"
       R"("message":""}})"},
      {R"({"type":"DIRECT","uri":"Nope"})",
       R"({"command":"GetPrinterStatus","error":"open printer: The printer )"
       R"(name is invalid.","responseData":null})"},
      {R"({"type":"USB","uri":"x"})",
       R"({"command":"GetPrinterStatus","error":"invalid printer type",)"
       R"("responseData":null})"},
      {"", R"({"command":"GetPrinterStatus","error":"unexpected end of JSON )"
           R"(input","responseData":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(Reply(GetPrinterStatus, "GetPrinterStatus", c.data), c.want);
  }
  // Only the IPP case posts; the DIRECT cases are answered by the spooler fake.
  EXPECT_EQ(posted_urls_,
            (std::vector<std::string>{"http://printer1/ipp/print"}));
  EXPECT_EQ(log_.lines().back(),
            "level=ERROR msg=\"Unable to unmarshall printer status request. "
            "Error: unexpected end of JSON input\"");
}

}  // namespace
}  // namespace brantel::cmd
