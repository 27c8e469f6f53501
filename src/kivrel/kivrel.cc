/*
 * Checks the arguments, reads all of the input into memory, and picks one of the spooler's two
 * methods by the first bytes. A step that fails ends the run with its own message, so nothing
 * reaches the spooler until the arguments, the size and, for a PDF, the check have passed.
 */
#include "kivrel/kivrel.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace brantel::kivrel {
namespace {

constexpr std::string_view kDefaultJobName = "kivrel document";

Result<std::vector<uint8_t>> ReadAll(ByteReader& in) {
  std::vector<uint8_t> data;
  size_t used = 0;
  for (;;) {
    // Keeps at least 64 KiB free for the next read: 256 KiB in all at first, then doubled. The
    // span is never empty, so a read of 0 can stand for the end.
    if (data.size() - used < (size_t{64} << 10)) {
      data.resize(std::max(data.size() * 2, size_t{256} << 10));
    }
    Result<size_t> n = in.Read(std::span(data).subspan(used));
    if (!n) return Fail(n.error().Wrap("read document"));
    if (*n == 0) break;
    used += *n;
    if (used > kMaxDocument) {
      return Fail("read document: larger than " +
                  std::to_string(kMaxDocument >> 20) + " MiB");
    }
  }
  // Cuts off the zero-filled tail, which would otherwise be printed.
  data.resize(used);
  data.shrink_to_fit();
  return data;
}

}  // namespace

bool IsPdf(std::span<const uint8_t> data) {
  // The length test comes first so that memcmp stays within short input.
  return data.size() >= 5 && std::memcmp(data.data(), "%PDF-", 5) == 0;
}

Outcome Run(std::span<const std::string> args, ByteReader& in, Spooler& spooler,
            const PdfCheck& check_pdf) {
  if (args.size() != 2 || args[0] != "/pipe" || args[1].empty()) {
    return {kExitUsage, std::string(kUsage)};
  }
  const std::string& printer = args[1];
  Result<std::vector<uint8_t>> document = ReadAll(in);
  if (!document) return {kExitFailure, document.error().message()};

  Status printed;
  if (IsPdf(*document)) {
    Result<std::string> title = check_pdf(*document);
    if (!title) return {kExitFailure, title.error().message()};
    printed = spooler.PrintPdf(
        printer, title->empty() ? std::string(kDefaultJobName) : *title,
        *document);
  } else {
    printed =
        spooler.PrintRaw(printer, std::string(kDefaultJobName), *document);
  }
  if (!printed) return {kExitFailure, printed.error().message()};
  return {0, ""};
}

}  // namespace brantel::kivrel
