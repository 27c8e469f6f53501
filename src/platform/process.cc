#include "platform/process.h"

namespace brantel::platform {
namespace {

void AppendQuoted(std::string* out, std::string_view arg) {
  if (arg.empty()) {
    out->append("\"\"");
    return;
  }
  bool enclose = arg.find_first_of(" \t") != std::string_view::npos;
  if (enclose) out->push_back('"');
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before the quote doubled, then one for the quote.
      out->append(backslashes * 2 + 1, '\\');
    } else {
      out->append(backslashes, '\\');
    }
    backslashes = 0;
    out->push_back(c);
  }
  // Backslashes at the end stay as they are, unless a closing quote
  // follows them.
  out->append(enclose ? backslashes * 2 : backslashes, '\\');
  if (enclose) out->push_back('"');
}

}  // namespace

std::string WindowsCommandLine(std::string_view program,
                               std::span<const std::string> args) {
  std::string line;
  AppendQuoted(&line, program);
  for (const std::string& arg : args) {
    line.push_back(' ');
    AppendQuoted(&line, arg);
  }
  return line;
}

}  // namespace brantel::platform
