/*
 * Pins down the three bounded texts, HeadTailText, FailureText and WeighingText, by feeding them
 * piece by piece and comparing results with exact strings. Failures pass through Collect, which
 * returns the finished text together with the captured log lines, so both outputs of one run are
 * compared. The weighing cases rebuild the whole text next to the bounded one and use ParseIpText
 * on it as the reference, except where the limit must change the message.
 */
#include "scale/bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "testing/log_capture.h"

namespace brantel::scale {
namespace {

using testing::LogCapture;

// The limits 4 and 3 make seven bytes the largest text shown whole; the eighth byte is the first
// to cause a cut. The marker counts total size minus those seven: 10008 bytes give 10001, and the
// last append of 53 bytes gives 10061 - 7 = 10054.
TEST(HeadTailText, WholeWhileItFitsThenHeadMarkerAndTail) {
  HeadTailText text(4, 3);
  text.Append("abc");
  text.Append("defg");
  EXPECT_EQ(text.Text(), "abcdefg");
  text.Append("h");
  EXPECT_EQ(text.Text(), "abcd[\u2026 1 bytes cut \u2026]fgh");
  for (int i = 0; i < 1000; ++i) text.Append("0123456789");
  EXPECT_EQ(text.Text(), "abcd[\u2026 10001 bytes cut \u2026]789");
  EXPECT_EQ(text.size(), 10008u);
  // A single piece longer than the tail limit must leave just its own last three bytes in the
  // tail.
  text.Append(std::string(50, 'z') + "end");
  EXPECT_EQ(text.Text(), "abcd[\u2026 10054 bytes cut \u2026]end");
}

// Adds failures through a FailureText; returns the text and the log.
struct Collected {
  std::string text;
  std::vector<std::string> log;
};
Collected Collect(size_t budget, const std::vector<std::string>& failures) {
  // The capture has to exist before the first Add, since records are written while failures are
  // added.
  LogCapture log;
  FailureText text(budget);
  for (const std::string& f : failures) {
    text.Add(f, [](std::string_view t, std::string_view count) {
      // The local variable log does not hide the namespace here, because a name before :: is
      // looked up among namespaces and types only. An empty count means a plain record without
      // attributes.
      log::Warn(t, count.empty()
                       ? std::vector<log::Attr>{}
                       : std::vector<log::Attr>{{"count", std::string(count)}});
    });
  }
  // Finish must come before text() is read: it closes the last run and appends the marker for what
  // was cut.
  text.Finish();
  return {text.text(), log.lines()};
}

TEST(FailureText, RepeatsAreCountedAndTheBudgetIsMarked) {
  Collected plain = Collect(100, {"a", "b", "a"});
  EXPECT_EQ(plain.text, "a; b; a");
  EXPECT_EQ(plain.log,
            (std::vector<std::string>{"level=WARN msg=a", "level=WARN msg=b",
                                      "level=WARN msg=a"}));

  // Only neighbouring repeats are merged. The run of three is logged when it starts and again with
  // its count when x ends it, while the EOF after x opens a new run of one and gets no suffix.
  Collected runs = Collect(100, {"EOF", "EOF", "EOF", "x", "EOF"});
  EXPECT_EQ(runs.text, "EOF (3 times in a row); x; EOF");
  EXPECT_EQ(runs.log, (std::vector<std::string>{
                          "level=WARN msg=EOF", "level=WARN msg=EOF count=3",
                          "level=WARN msg=x", "level=WARN msg=EOF"}));

  // "first; second" is 13 bytes: a third failure no longer fits in 16.
  Collected cut = Collect(16, {"first", "second", "third", "third", "4th"});
  // Adding "; third" would make 20 bytes and "; 4th" 18, both over 16. The repeated "third" counts
  // twice, hence 3. The marker itself is not held to the budget.
  EXPECT_EQ(cut.text, "first; second; [\u2026 3 more failures cut \u2026]");
  EXPECT_EQ(cut.log, (std::vector<std::string>{
                         "level=WARN msg=first", "level=WARN msg=second",
                         "level=WARN msg=\"Further failures not logged\" "
                         "count=3"}));
}

TEST(WeighingText, ParsesAsTheWholeTextWithinTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    int64_t position, length;
    size_t limit;
    // When set, the exact message that the bounded text must give, because the limit makes it
    // differ from that of the whole text.
    std::string want_error;  // empty: the field of the whole text
  };
  const std::string noise(5000, '#');
  // The limit cases turn on where the field ends. 93 + 7 = 100 just fits; 4000 + 3 has arrived
  // among the 5000 bytes but was not kept, so the limit is named; 9000 + 3 has not arrived, so the
  // text is still reported as too short.
  const Case cases[] = {
      {"field, then noise",
       {"ST,GS,+001", "234kg\r\n", noise, noise},
       6,
       7,
       100,
       ""},
      {"nothing yet", {}, 6, 7, 100, ""},
      {"too short", {"ST,GS,+00"}, 6, 7, 100, ""},
      {"field at the limit", {noise}, 93, 7, 100, ""},
      {"negative position within the limit", {"12345"}, -1, 3, 100, ""},
      {"negative position past the limit",
       {noise},
       -1,
       3,
       100,
       "weight packet is smaller than position + length. packet: " +
           noise.substr(0, 100) + "[\u2026 4900 bytes cut \u2026]"},
      {"field past the limit, not yet arrived",
       {noise},
       9000,
       3,
       100,
       "weight packet is smaller than position + length. packet: " +
           noise.substr(0, 100) + "[\u2026 4900 bytes cut \u2026]"},
      {"field past the limit",
       {noise},
       4000,
       3,
       100,
       "weight field lies beyond the first 100 bytes received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WeighingText text("", c.position, c.length, c.limit);
    std::string whole;
    for (const std::string& piece : c.pieces) {
      text.Append(piece);
      whole += piece;
    }
    WeightReading got = text.Parse();
    if (c.want_error.empty()) {
      WeightReading want = ParseIpText(whole, c.position, c.length);
      EXPECT_EQ(got.text, want.text);
      // Fatal on a mismatch, since the branches below read the value or the error of both
      // readings.
      ASSERT_EQ(got.value.has_value(), want.value.has_value());
      if (got.value) {
        EXPECT_EQ(*got.value, *want.value);
      } else {
        EXPECT_EQ(got.value.error().message(), want.value.error().message());
      }
    } else {
      EXPECT_FALSE(got.text);
      ASSERT_FALSE(got.value);
      EXPECT_EQ(got.value.error().message(), c.want_error);
    }
  }
}

// The indicator may be split over several reads, even with an empty piece in between, but its
// bytes must be adjacent: "G", "x", "S" is no match.
TEST(WeighingText, FindsTheIndicatorAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    bool want;
  };
  const Case cases[] = {
      {{"ST,G", "S,+0012"}, true},
      {{"ST,", "G", "", "S"}, true},
      {{"ST,NT,", "+0012"}, false},
      {{"G", "x", "S"}, false},
  };
  for (const Case& c : cases) {
    WeighingText text("GS", 6, 7, 100);
    for (const std::string& piece : c.pieces) text.Append(piece);
    EXPECT_EQ(text.indicator_seen(), c.want)
        << ::testing::PrintToString(c.pieces);
  }
  EXPECT_TRUE(WeighingText("", 0, 6, 100).indicator_seen());
}

}  // namespace
}  // namespace brantel::scale
