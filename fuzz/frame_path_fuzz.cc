// Fuzzes the whole path of a run's frame: arbitrary bytes on standard
// input go through frame reading, command decoding and the dispatch of
// the commands that touch no device. Checks that the run writes either
// nothing (the input ended before a frame) or exactly one well-formed
// frame holding one valid JSON object with the echoed "command", and that
// every log record is one whole line of bounded size, written at once.
//
// Input layout: byte 0 picks how the frame header is made and how the
// input is read. Its low bit set: the header announces exactly the rest
// of the input (so most inputs reach the JSON decoder); clear: the rest is
// the raw input, header included. The other bits pick the size of each
// read (1 to 127 bytes, or 0 for as much as is asked).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/stream_fakes.h"
#include "cmd/handler.h"
#include "cmd/native_command.h"
#include "host/channel.h"
#include "host/host.h"
#include "simdjson.h"

namespace {

using namespace brantel;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The largest record: a few values, each cut to 1 KiB before escaping
// (at most 10 bytes of escape per byte kept).
constexpr size_t kMaxRecord = 64 * 1024;

host::Host& TheHost() {
  static host::Host* h = [] {
    auto* h = new host::Host();
    h->app_name = "com.korvane.brantel";
    h->exec_name = "/opt/brantel/brantel";
    h->allowed_exts = std::vector<std::string>{
        "chrome-extension://kfbpgmfbpdlbaikchaaokbndkhnmkmfj/"};
    h->version = "1.2.0";
    h->Init();
    h->exec_name = "/opt/brantel/brantel";
    return h;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode & 1) {
    uint32_t n = static_cast<uint32_t>(input.size());
    std::string header{static_cast<char>(n), static_cast<char>(n >> 8),
                       static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    input = header + input;
  }
  size_t chunk = mode >> 1;
  StringReader in(std::move(input), chunk == 0 ? SIZE_MAX : chunk);
  StringWriter out;
  StringWriter records;
  log::Init(&records, [] { return LocalTime{}; });

  host::Host& h = TheHost();
  host::FrameChannel channel(in, out);
  cmd::IncomingCommand command;
  bool have_frame = cmd::ReadCommand(channel, &command);
  if (have_frame && !cmd::ReachesDevice(command.command)) {
    auto ctx = Context::New();
    static const cmd::Devices no_devices{};
    cmd::RunCommand(cmd::HandlerArgs{command, *ctx, channel, h, no_devices});

    // One frame: a little-endian length and exactly that many bytes.
    std::string text = out.Text();
    Check(text.size() >= 4);
    uint32_t length =
        static_cast<uint8_t>(text[0]) |
        static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
        static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
        static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
    Check(text.size() == 4 + size_t{length});
    // Header and body go out together up to 64 KiB, separately beyond.
    Check(out.Writes().size() == (length <= (64u << 10) ? 1u : 2u));

    // Valid JSON: an object whose "command" is the name (its invalid
    // UTF-8 replaced), and that holds "responseData".
    static simdjson::dom::parser parser;
    simdjson::padded_string body(text.substr(4));
    simdjson::dom::element reply;
    Check(parser.parse(body).get(reply) == simdjson::SUCCESS);
    simdjson::dom::object object;
    Check(reply.get(object) == simdjson::SUCCESS);
    std::string_view name;
    Check(object["command"].get(name) == simdjson::SUCCESS);
    if (simdjson::validate_utf8(command.command.data(),
                                command.command.size())) {
      Check(name == command.command);
    }
    Check(object["responseData"].error() == simdjson::SUCCESS);
  } else if (!have_frame) {
    Check(out.Text().empty());
  }

  // Every record one whole line, written with one call.
  for (const std::string& record : records.Writes()) {
    Check(record.size() <= kMaxRecord);
    Check(record.starts_with("time="));
    Check(record.find('\n') == record.size() - 1);
  }
  log::Init(nullptr, nullptr);
  return 0;
}
