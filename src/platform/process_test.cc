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
    args.push_back(std::move(arg));
  }
  return args;
}

TEST(WindowsCommandLine, QuotesEachArgumentSoItArrivesUnchanged) {
  struct Case {
    std::string arg;
    std::string want;
  };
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
  std::vector<std::string> args = {"", "x y", ""};
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\k.exe", args),
            "\"C:\\Program Files\\k.exe\" \"\" \"x y\" \"\"");
}

}  // namespace
}  // namespace brantel::platform
