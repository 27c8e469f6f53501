/*
 * Checks how arguments are quoted into one Windows command line and how a long text is shortened
 * to its two ends. The quoting is compared with literal strings and then split again by a small
 * parser, which has to give back the original arguments. The shortening is run on short texts with
 * a keep size of 4 and on a stream of about 65 MB. No process is started.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brantel::platform {
namespace {

// Splits a command line the way CommandLineToArgvW does for the arguments
// after the program name, so that every row can also be checked for the
// round trip.
std::vector<std::string> SplitLikeWindows(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // A run of n backslashes before a quote yields n / 2 of them, and an odd one left over
        // makes the quote literal. Three and a quote give one backslash and a quote character;
        // with two, the quote stays unread and toggles quoting on the next pass.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes a doubled quote is one literal quote, and quoting stays on.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    // Also reached with an empty string, so a bare pair of quotes counts as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

TEST(WindowsCommandLine, QuotesEachArgumentSoItArrivesUnchanged) {
  struct Case {
    std::string arg;
    std::string want;
  };
  // Only blanks or an empty argument bring surrounding quotes; a quote inside is merely escaped.
  // In the row with two backslashes before a quote, five come out: the two doubled, plus one to
  // escape the quote.
  const Case cases[] = {
      {"Office-Printer", "Office-Printer"},
      {"", "\"\""},
      {"Office Printer", "\"Office Printer\""},
      {"tab\there", "\"tab\there\""},
      {" lead and trail ", "\" lead and trail \""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\\\"b"},
      {"\"", "\\\""},
      {"C:\\Path\\", "C:\\Path\\"},              // no quotes: kept as is
      {"C:\\My Path\\", "\"C:\\My Path\\\\\""},  // doubled before the close
      {"a\\\\b", "a\\\\b"},                      // not before a quote
      {"a\\\"b", "a\\\\\\\"b"},                  // 1 backslash + quote
      {"x \\\\\"y", "\"x \\\\\\\\\\\"y\""},      // 2 backslashes + quote
      {"\\\\server\\Printer 1", "\"\\\\server\\Printer 1\""},
      {"Drucker \xc3\xbc", "\"Drucker \xc3\xbc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    std::vector<std::string> args = {"/pipe", c.arg};
    std::string line = WindowsCommandLine("./kivrel.exe", args);
    EXPECT_EQ(line, "./kivrel.exe /pipe " + c.want);
    std::vector<std::string> back = SplitLikeWindows(line);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1], "/pipe");
    EXPECT_EQ(back[2], c.arg);
  }
}

TEST(WindowsCommandLine, ProgramPathWithBlanksAndSeveralArguments) {
  // Empty arguments at both ends would vanish from the line if they were not written as quote
  // pairs.
  std::vector<std::string> args = {"", "x y", ""};
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\k.exe", args),
            "\"C:\\Program Files\\k.exe\" \"\" \"x y\" \"\"");
}

// The number in the marker is the length of the whole text, not of the part left out: nine bytes
// report 9 although one is missing. A character split by either limit is dropped whole, so an end
// may hold fewer than 4 bytes.
TEST(HeadTail, KeepsTheStartAndTheEndOfALongText) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // appended one by one
    std::string want;
  };
  // keep = 4: up to 8 bytes are kept whole.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"short", {"abc"}, "abc"},
      {"exactly twice keep", {"abcd", "efgh"}, "abcdefgh"},
      {"one more", {"abcdefghi"}, "abcd... [cut: 9 bytes] ...fghi"},
      {"in many pieces",
       {"ab", "cde", "fghijklmn", "o", "pqrstuvwxyz"},
       "abcd... [cut: 26 bytes] ...wxyz"},
      // "é" is C3 A9, "€" E2 82 AC: no character is cut in two.
      {"characters cut at both ends",
       {"abc\xC3\xA9" + std::string(10, '-') + "\xE2\x82\xACyz"},
       "abc... [cut: 20 bytes] ...yz"},
      {"characters that fit",
       {"ab\xC3\xA9-----x\xC3\xA9z"},
       "ab\xC3\xA9... [cut: 13 bytes] ...x\xC3\xA9z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadTail text(4);
    for (const std::string& piece : c.pieces) text.Append(piece);
    EXPECT_EQ(text.Text(), c.want);
  }
}

TEST(HeadTail, AStreamOfAnyLengthGivesABoundedText) {
  HeadTail text(kErrorOutputKeep);
  std::string chunk(65536, 'x');
  for (int i = 0; i < 1000; ++i) text.Append(chunk);
  text.Append("end");
  std::string got = text.Text();
  // The total is 1000 * 65536 + 3 = 65536003. All bytes are ASCII, so both ends are filled
  // completely.
  EXPECT_EQ(got.size(),
            2 * kErrorOutputKeep +
                std::string("... [cut: 65536003 bytes] ...").size());
  EXPECT_TRUE(got.ends_with("xend"));
}

}  // namespace
}  // namespace brantel::platform
