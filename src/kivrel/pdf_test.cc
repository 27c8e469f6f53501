/*
 * Runs CheckPdf over generated and cut-off documents and compares the title it returns, or the
 * message of its error.
 */
#include "kivrel/pdf.h"

#include <gtest/gtest.h>

#include <string>

#include "kivrel/pdf_fixtures.h"

namespace brantel::kivrel {
namespace {

using testing::Bytes;
using testing::MakePdf;

TEST(CheckPdfTest, GivesTheTitleOrWhyItCannotPrint) {
  std::string good =
      MakePdf({{595, 842, "BT /F1 12 Tf 72 720 Td (Hello) Tj ET"}}, "Ticket 9");
  std::string no_pages = MakePdf({});
  // 60 bytes hold the header, the whole catalog object and two bytes of object 2, so the
  // cross-reference table is gone.
  std::string truncated = good.substr(0, 60);
  struct Case {
    std::string pdf;
    std::string want;  // the title, or the failure
    bool ok;
  } cases[] = {
      {good, "Ticket 9", true},
      {MakePdf({{100, 100, ""}}), "", true},
      {no_pages, "broken PDF: no pages", false},
      {"%PDF-1.7\nnothing else", "", false},
      {truncated, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pdf.substr(0, 40));
    Result<std::string> got = CheckPdf(Bytes(c.pdf));
    // Ends the test on a mismatch, as the branches below read the value or the error that `ok`
    // promises.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      // An empty `want` on a failing case leaves the wording after the prefix open.
      EXPECT_TRUE(got.error().message().starts_with("broken PDF: "))
          << got.error().message();
    }
  }
}

}  // namespace
}  // namespace brantel::kivrel
