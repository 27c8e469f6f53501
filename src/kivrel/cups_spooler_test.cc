/*
 * Checks how CupsJobOutcome maps scheduler replies to messages, without a scheduler or network.
 * Answer encodes a reply, and the test compares the resulting text for successes, the specially
 * worded refusals, a general failure and an undecodable body.
 */
#include "kivrel/cups_spooler.h"

#include <gtest/gtest.h>

#include <string>

#include "printer/ipp.h"

namespace brantel::kivrel {
namespace {

std::string Answer(uint16_t code, const std::string& status_message) {
  ipp::Message m;
  m.code = code;
  m.request_id = 1;
  ipp::Group& op = m.groups.emplace_back();
  op.tag = ipp::kOperationAttributes;
  op.attributes.push_back(
      ipp::Attribute::String(ipp::kCharset, "attributes-charset", "utf-8"));
  // An empty status_message leaves the attribute out altogether rather than encoding an empty
  // value.
  if (!status_message.empty()) {
    op.attributes.push_back(ipp::Attribute::String(
        ipp::kTextWithoutLanguage, "status-message", status_message));
  }
  return ipp::Encode(m).value();
}

TEST(CupsSpoolerTest, JobOutcomeNamesTheCause) {
  struct Case {
    uint16_t code;
    std::string format;
    std::string message;  // "" for success
  } cases[] = {
      {0x0000, std::string(kRawFormat), ""},
      {0x0001, std::string(kPdfFormat), ""},  // ignored attributes
      {0x0406, std::string(kRawFormat), "printer not found: Desk"},
      {0x040a, std::string(kRawFormat),
       "not a PDF and the printer refused raw data"},
      {0x040a, std::string(kPdfFormat), "the printer refused PDF"},
      {0x0506, std::string(kPdfFormat),
       "cups: server-error-not-accepting-jobs: queue is paused"},
  };
  // Every case carries "queue is paused", yet only the 0x0506 text includes it, which shows that
  // the specially worded refusals leave the scheduler's message out.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Status s =
        CupsJobOutcome(Answer(c.code, "queue is paused"), "Desk", c.format);
    EXPECT_EQ(s ? std::string() : s.error().message(), c.message);
  }
  // A single byte is too short for an IPP header, so decoding must fail; only the prefix is
  // compared, leaving the decoder's wording free to change.
  Status garbage = CupsJobOutcome("\x02", "Desk", kRawFormat);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("cups: bad response: "));
}

}  // namespace
}  // namespace brantel::kivrel
