#include "cmd/native_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "base/fake_streams.h"
#include "base/log.h"

namespace brantel::cmd {
namespace {

std::string Frame(std::string_view body) {
  uint32_t n = body.size();
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8),
                  static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
  out += body;
  return out;
}

// Runs one command task over the given input; returns the output and the
// log with the time field cut off.
class CommandTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Init(&log_, [] { return LocalTime{}; });
    host_.app_name = "com.korvane.brantel";
    host_.app_desc = "com.korvane.brantel";
    host_.exec_name = "/opt/brantel/brantel";
    host_.app_type = "stdio";
    host_.allowed_exts = std::vector<std::string>{
        "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
    host_.byte_order = host::ByteOrder::kLittleEndian;
    host_.version = "1.2.0";
  }
  void TearDown() override { log::Init(nullptr, nullptr); }

  std::string Run(const std::string& input) {
    StringReader in(input);
    StringWriter out;
    auto ctx = Context::New();
    IncomingCommand command;
    if (ReadCommand(host_, in, &command)) {
      ParseNativeCommand(command, *ctx, host_, out);
    }
    return out.Text();
  }
  // The log lines without their time field.
  std::string Log() {
    std::string all = log_.Text(), out;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t eol = all.find('\n', pos);
      std::string line = all.substr(pos, eol - pos);
      out += line.substr(line.find(' ') + 1) + "\n";
      pos = eol + 1;
    }
    return out;
  }

  StringWriter log_;
  host::Host host_;
};

TEST_F(CommandTaskTest, Replies) {
  struct Case {
    std::string input;
    std::string want_reply;
    std::string want_log;
  };
  const Case cases[] = {
      {Frame(R"({"command":"ping"})"),
       Frame(R"({"command":"ping","responseData":"pong"})"),
       "level=INFO msg=\"Parsing Command\" command=ping\n"},
      {Frame(R"({"Command":"ping","requestData":[1,2]})"),
       Frame(R"({"command":"ping","responseData":"pong"})"),
       "level=INFO msg=\"Parsing Command\" command=ping\n"},
      {Frame(R"({"command":"PING"})"),
       Frame(
           R"({"command":"PING","error":"Unknown Command","responseData":null})"),
       "level=INFO msg=\"Parsing Command\" command=PING\n"},
      {Frame(""),
       Frame(R"({"command":"","error":"Unknown Command","responseData":null})"),
       "level=INFO msg=\"Parsing Command\" command=\"\"\n"},
      {Frame("{\"command\":"),
       Frame(R"({"command":"","error":"Unknown Command","responseData":null})"),
       "level=ERROR msg=\"Messaging.OnMessage error: unexpected EOF\"\n"
       "level=INFO msg=\"Parsing Command\" command=\"\"\n"},
      {Frame(R"({"command":"GetPrinterTypes"})"),
       Frame(
           R"({"command":"GetPrinterTypes","responseData":{"types":["IPP","DIRECT"]}})"),
       "level=INFO msg=\"Parsing Command\" command=GetPrinterTypes\n"},
      {Frame(R"({"command":"Version"})"),
       Frame(
           R"({"command":"Version","responseData":{"name":"com.korvane.brantel",)"
           R"("description":"com.korvane.brantel","path":"/opt/brantel/brantel",)"
           R"("type":"stdio","allowed_origins":)"
           R"(["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]}})"),
       "level=INFO msg=\"Parsing Command\" command=Version\n"},
      {Frame(R"({"command":"<x>"})"),
       Frame(
           R"({"command":"\u003cx\u003e","error":"Unknown Command","responseData":null})"),
       "level=INFO msg=\"Parsing Command\" command=<x>\n"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_reply);
    log_.Clear();
    EXPECT_EQ(Run(c.input), c.want_reply);
    EXPECT_EQ(Log(), c.want_log);
  }
}

TEST_F(CommandTaskTest, InvalidJsonIsLoggedAndAnsweredAsUnknown) {
  EXPECT_EQ(
      Run(Frame("{]")),
      Frame(R"({"command":"","error":"Unknown Command","responseData":null})"));
  EXPECT_EQ(Log(),
            "level=ERROR msg=\"Messaging.OnMessage error: invalid character "
            "']' looking for beginning of object key string\"\n"
            "level=INFO msg=\"Parsing Command\" command=\"\"\n");
}

TEST(TypeResponse, LeavesOutAnEmptyList) {
  EXPECT_EQ(json::Encode(TypeResponse{}), "{}");
  EXPECT_EQ(json::Encode(GetPrinterTypes()), R"({"types":["IPP","DIRECT"]})");
}

}  // namespace
}  // namespace brantel::cmd
