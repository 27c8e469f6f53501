/*
 * Runs the program's core against a spooler that only records and against PDF checks with fixed
 * answers, so no printer or renderer is needed. One table covers the choice between PDF and raw
 * data, the other the failures with their exit codes, messages and number of spooler calls.
 */
#include "kivrel/kivrel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/stream_fakes.h"

namespace brantel::kivrel {
namespace {

// Records what it is asked to print; fails with `failure` when set.
class FakeSpooler : public Spooler {
 public:
  Status PrintRaw(const std::string& printer, const std::string& job,
                  std::span<const uint8_t> data) override {
    return Record("raw", printer, job, data);
  }
  Status PrintPdf(const std::string& printer, const std::string& job,
                  std::span<const uint8_t> pdf) override {
    return Record("pdf", printer, job, pdf);
  }

  std::vector<std::string> calls;
  std::string failure;

 private:
  Status Record(const std::string& kind, const std::string& printer,
                const std::string& job, std::span<const uint8_t> data) {
    // Recorded before the failure is returned, so a refused job still counts as a call.
    calls.push_back(kind + "|" + printer + "|" + job + "|" +
                    std::string(data.begin(), data.end()));
    if (!failure.empty()) return Fail(failure);
    return OkStatus();
  }
};

Result<std::string> Titled(std::span<const uint8_t>) {
  return std::string("Ticket 7");
}
Result<std::string> Untitled(std::span<const uint8_t>) { return std::string(); }
Result<std::string> Broken(std::span<const uint8_t>) {
  return Fail("broken PDF: no pages");
}

TEST(KivrelTest, ChoosesPdfOrRawByTheHeader) {
  struct Case {
    std::string input;
    PdfCheck check;
    std::string call;
  } cases[] = {
      {"%PDF-1.7 body", Titled, "pdf|Desk 1|Ticket 7|%PDF-1.7 body"},
      {"%PDF-1.4", Untitled, "pdf|Desk 1|kivrel document|%PDF-1.4"},
      {"^XA^XZ", Titled, "raw|Desk 1|kivrel document|^XA^XZ"},
      // Only the very start counts: a PDF behind other bytes is raw data.
      {" %PDF-1.4", Titled, "raw|Desk 1|kivrel document| %PDF-1.4"},
      {"%PDF", Titled, "raw|Desk 1|kivrel document|%PDF"},
      {"", Titled, "raw|Desk 1|kivrel document|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Chunks of 3 split the five-byte header over two reads, so the choice has to be made on the
    // joined document.
    StringReader in(c.input, /*chunk=*/3);
    FakeSpooler spooler;
    std::vector<std::string> args = {"/pipe", "Desk 1"};
    // Qualified because inside a TEST body a plain Run would find the member of testing::Test.
    Outcome outcome = kivrel::Run(args, in, spooler, c.check);
    EXPECT_EQ(outcome.code, 0);
    // Comparing the whole list also proves that there was exactly one call.
    EXPECT_EQ(spooler.calls, std::vector<std::string>{c.call});
  }
}

TEST(KivrelTest, FailuresGiveTheirLineAndExitCode) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string spooler_failure;
    int code;
    std::string message;
    // Expected spooler calls: 1 when the spooler itself refuses, 0 when the arguments or the PDF
    // check stop the run earlier.
    size_t calls;
  } cases[] = {
      {{"/pipe", "P"},
       "^XA",
       "printer not found: P",
       1,
       "printer not found: P",
       1},
      {{"/pipe", "P"}, "%PDF-1.4 x", "", 1, "broken PDF: no pages", 0},
      {{"/pipe"}, "^XA", "", 2, std::string(kUsage), 0},
      {{"/pipe", ""}, "^XA", "", 2, std::string(kUsage), 0},
      {{"/pipe", "P", "extra"}, "^XA", "", 2, std::string(kUsage), 0},
      {{"pipe", "P"}, "^XA", "", 2, std::string(kUsage), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    StringReader in(c.input);
    FakeSpooler spooler;
    spooler.failure = c.spooler_failure;
    // Every case gets the refusing check. The first row still ends with the spooler's message,
    // which shows that raw data does not go through the check.
    Outcome outcome = kivrel::Run(c.args, in, spooler, Broken);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(spooler.calls.size(), c.calls);
  }
}

}  // namespace
}  // namespace brantel::kivrel
