/*
 * Checks StatusFromSpooler through the JSON text of its result, so that the state, the reasons
 * with their order and severities, and the empty message are compared in one go. A table pairs raw
 * status and attribute words with the exact text wanted, and one test runs through it.
 */
#include "printer/spooler_status.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_writer.h"

namespace brantel::printer {
namespace {

// Uses PrinterStatus's own WriteJson, so a change to that format fails these cases too.
std::string Json(const PrinterStatus& status) {
  json::Writer w;
  status.WriteJson(w);
  return w.Take();
}

TEST(StatusFromSpooler, BitsBecomeKeywordsAndAState) {
  struct Case {
    uint32_t status;
    uint32_t attributes;
    std::string want;
  };
  // The bits are plain numbers because the named constants sit in an unnamed namespace of
  // spooler_status.cc; a wrong value there shows up as a mismatch here.
  const Case cases[] = {
      {0, 0, R"({"state":"idle","reasons":[],"message":""})"},
      // Printing and processing; toner low does not stop it.
      {0x400 | 0x4000 | 0x20000, 0,
       R"({"state":"printing","reasons":["toner-low"],)"
       R"("severity":{"toner-low":"warning"},"message":""})"},
      {0x10, 0,
       R"({"state":"stopped","reasons":["media-empty"],)"
       R"("severity":{"media-empty":"error"},"message":""})"},
      {0x8 | 0x400000, 0,
       R"({"state":"stopped","reasons":["door-open","media-jam"],)"
       R"("severity":{"door-open":"error","media-jam":"error"},)"
       R"("message":""})"},
      {0x1, 0,
       R"({"state":"stopped","reasons":["paused"],)"
       R"("severity":{"paused":"report"},"message":""})"},
      // Paper problem, user intervention and error are one reason.
      {0x2 | 0x40 | 0x100000, 0,
       R"({"state":"stopped","reasons":["other"],)"
       R"("severity":{"other":"error"},"message":""})"},
      {0x80, 0,
       R"({"state":"offline","reasons":["offline"],)"
       R"("severity":{"offline":"report"},"message":""})"},
      // Work offline (an attribute), while paper is out.
      {0x10, 0x400,
       R"({"state":"offline","reasons":["media-empty","offline"],)"
       R"("severity":{"media-empty":"error","offline":"report"},)"
       R"("message":""})"},
      {0x40000 | 0x800 | 0x200000 | 0x20, 0,
       R"({"state":"stopped","reasons":["media-needed","toner-empty",)"
       R"("output-area-full","interpreter-resource-unavailable"],)"
       R"("severity":{"media-needed":"report","toner-empty":"error",)"
       R"("output-area-full":"error",)"
       R"("interpreter-resource-unavailable":"error"},"message":""})"},
  };
  for (const Case& c : cases) {
    // Names a failing case by its status word in decimal, 16 for 0x10. Two cases have that word
    // and differ in their attributes.
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Json(StatusFromSpooler({c.status, c.attributes})), c.want);
  }
}

}  // namespace
}  // namespace brantel::printer
