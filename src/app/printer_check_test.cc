/*
 * Checks how the printer checks treat missing arguments and pass on failures, with no printer
 * involved. The fake interrupt watch drops its callback and counts calls, so no interrupt ever
 * arrives and the count tells whether a check got as far as starting its work.
 */
#include "app/printer_check.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/stream_fakes.h"
#include "host/channel_fakes.h"

namespace brantel::app {
namespace {

class PrinterCheckTest : public ::testing::Test {
 protected:
  // `err` stays null, which holds only while no test makes a frame fail: the check would write
  // through it.
  PrinterCheckTest() {
    io_.out = &out_;
    io_.channel = &channel_;
    io_.printers = &printers_;
    io_.watch_interrupt = [this](std::function<void()>) { ++watchers_; };
  }

  StringWriter out_;
  CheckDeps io_;
  host::FakeChannel channel_;
  printer::PrinterDeps printers_;
  int watchers_ = 0;
};

TEST_F(PrinterCheckTest, MissingArgumentsPrintAHintAndEndWithTheSentinel) {
  const std::string type_hint = "Specify a connection type. [IPP,WINDOWS]\n";
  const std::string printer_hint = "Specify an IPP address or printer name.\n";
  struct Case {
    bool list;
    std::vector<std::string> rest;
    std::string sub_cmd;
    std::string want;
  };
  // The type is asked for first, even when a printer is given. The last two rows show that a type
  // alone is not enough, and that an empty first argument is not skipped in favour of the next.
  const Case cases[] = {
      {true, {}, "", type_hint},
      {false, {}, "", type_hint},
      {false, {"Office-Printer"}, "", type_hint},
      {false, {}, "ipp", printer_hint},
      {false, {"", "Office-Printer"}, "direct", printer_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.list ? "list [" : "print [") + c.sub_cmd + "]");
    StringWriter out;
    io_.out = &out;
    Status result = c.list ? TestListPrinters(c.sub_cmd, io_)
                           : TestPrinter(c.rest, c.sub_cmd, io_);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(Error::Kind::kHelpRequested));
    EXPECT_EQ(out.Text(), c.want);
  }
  EXPECT_EQ(watchers_, 0);  // no check was started
}

TEST_F(PrinterCheckTest, AFailureIsTheResultAndNothingIsPrinted) {
  // The lower-case type gets past the argument checks, so the error comes from the printer code
  // and gains the check's prefix.
  Status listed = TestListPrinters("windows", io_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(),
            "Unable to get printers. Error: invalid printer type");

  const std::vector<std::string> rest = {"Office-Printer"};
  Status printed = TestPrinter(rest, "windows", io_);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().message(),
            "Print Document error: invalid printer type");

  EXPECT_EQ(out_.Text(), "");  // the caller prints and logs the failure
  EXPECT_EQ(watchers_, 2);     // each check watches for an interrupt
}

}  // namespace
}  // namespace brantel::app
