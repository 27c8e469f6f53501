/*
 * Checks the one-command run at three levels: the bytes and log lines of a single exchange, the
 * bare RunInterruptible with scripted watches, and ServeCommand with a hang-up. The exchange tests
 * call ReadCommand and RunCommand directly on in-memory streams, so no watch or extra thread takes
 * part. The interruption tests replace the platform's watches by lambdas and use latches to fix
 * the order of events between threads. Where a task is left running after the run returns, the
 * test must either wait for it or keep alive what it still uses.
 */
#include "cmd/native_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/closing.h"
#include "base/log.h"
#include "base/stream_fakes.h"
#include "cmd/handler.h"
#include "cmd/printer_handlers.h"
#include "host/host_fakes.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "testing/latch.h"
#include "testing/log_capture.h"

namespace brantel::cmd {
namespace {

// Builds a frame as the channel expects it: the body's length in four bytes, lowest byte first,
// then the body. A body of 300 bytes gets the prefix 0x2c 0x01 0x00 0x00, since 300 is 1 * 256 +
// 44.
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
  // Gives an empty string when the input ends before a frame, because RunCommand is then skipped.
  // A frame that fails to decode still reaches RunCommand, as ReadCommand returns true for it, and
  // is answered under whatever name could be decoded.
  std::string Run(const std::string& input) {
    StringReader in(input);
    StringWriter out;
    host::FrameChannel channel(in, out);
    auto ctx = Context::New();
    IncomingCommand command;
    if (ReadCommand(channel, &command)) {
      RunCommand(HandlerArgs{command, *ctx, channel, host_, devices_});
    }
    return out.Text();
  }
  // The log lines without their time field.
  std::string Log() { return log_.Text(); }

  // Records pile up here over all Run calls of one test, so a test that checks the log per case
  // has to clear it first.
  testing::LogCapture log_;
  host::Host host_ = host::TestHost();
  Devices devices_;
};

TEST_F(CommandTaskTest, Replies) {
  struct Case {
    std::string input;
    std::string want_reply;
    std::string want_log;
  };
  // The key "Command" is accepted for "command", while the value "PING" is not accepted for
  // "ping": only names in the table are matched by exact case. A frame of length zero is answered
  // without an error record, unlike a truncated body. The name <x> is escaped in the reply's JSON
  // but written as it is in the log. The last case has no frame at all and so yields neither reply
  // nor record.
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
           R"({"command":"GetPrinterTypes","responseData":{"types":["IPP","DIRECT","RAW"]}})"),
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

TEST_F(CommandTaskTest, ReplyAboveTheBrowserLimitIsReplacedByAnError) {
  struct Case {
    std::string command;
    // The first two cases sit on either side of the limit: 1048576 - 31 data bytes make a reply of
    // exactly 1048576 bytes, which goes out, and one byte more makes 1048577, which is replaced.
    size_t data_size;       // a JSON string of this many bytes, quotes included
    std::string want_name;  // empty: the reply goes out as it is
  };
  // {"command":"X","responseData":...} has 31 bytes besides the data.
  const std::string long_name(2000, 'n');
  // The name has 2 + 1021 + 2 = 1025 bytes, and its last character takes up bytes 1024 and 1025. A
  // cut at 1024 would split that character, so the echoed name must end before it, at 1023 bytes.
  const std::string cut_name = "\xc3\xa4" + std::string(1021, 'm') + "\xc3\xa4";
  const Case cases[] = {
      {"X", kBrowserMessageLimit - 31, ""},
      {"X", kBrowserMessageLimit - 30, "X"},
      {long_name, kBrowserMessageLimit, std::string(1024, 'n')},
      {cut_name, kBrowserMessageLimit, cut_name.substr(0, 1023)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_size);
    log_.Clear();
    StringReader no_input("");
    StringWriter out;
    host::FrameChannel channel(no_input, out);
    OutgoingMessage reply;
    reply.command = c.command;
    // Two bytes are taken off for the quotes, which data_size includes.
    reply.response_data = "\"" + std::string(c.data_size - 2, 'a') + "\"";
    // Measured on the reply as given, with its full name and data, because the error text reports
    // that size and not the size of the replacement.
    size_t size = json::Encode(reply).size();
    ASSERT_TRUE(PostReply(channel, reply).has_value());
    if (c.want_name.empty()) {
      EXPECT_EQ(size, kBrowserMessageLimit);
      // The four extra bytes are the frame's length prefix; the limit applies to the JSON alone.
      EXPECT_EQ(out.Text().size(), 4 + size);
      EXPECT_EQ(Log(), "");
      continue;
    }
    std::string error = "reply of " + std::to_string(size) +
                        " bytes exceeds the browser's message limit of "
                        "1048576 bytes";
    EXPECT_EQ(out.Text(),
              Frame("{\"command\":\"" + c.want_name + "\",\"error\":\"" +
                    error + "\",\"responseData\":null}"));
    EXPECT_EQ(Log(), "level=ERROR msg=\"" + error + "\"\n");
  }
}

// The reply data of "GetCapabilities", read back.
struct CapabilitiesRead {
  static constexpr const char* kJsonName = "Capabilities";
  std::string version;
  // Optional, so that the test can tell a list that was never filled in from one that was read.
  std::optional<std::vector<std::string>> commands;
  std::optional<std::vector<std::string>> printer_types;
  std::string platform;
  std::string arch;
  void DescribeJson(json::FieldSet& f) {
    f.String("version", &version);
    f.OptStringList("commands", &commands);
    f.OptStringList("printerTypes", &printer_types);
    f.String("platform", &platform);
    f.String("arch", &arch);
  }
};

// Keeps the reply data as raw JSON, so that a test can first check the envelope and then decode
// the data into a record of its own type.
struct ReplyRead {
  static constexpr const char* kJsonName = "OutgoingMessage";
  std::string command;
  std::string error;
  std::string response_data;
  void DescribeJson(json::FieldSet& f) {
    f.String("command", &command);
    f.String("error", &error);
    f.Raw("responseData", &response_data);
  }
};

TEST_F(CommandTaskTest, CapabilitiesNameWhatTheDispatchServes) {
  std::string out = Run(Frame(R"({"command":"GetCapabilities"})"));
  // The frame must hold more than its four length bytes, or the substr(4) below would leave
  // nothing to decode, or throw when the output is shorter than that.
  ASSERT_GT(out.size(), 4u);
  ReplyRead reply;
  ASSERT_TRUE(json::Decode(out.substr(4), &reply).has_value()) << out;
  EXPECT_EQ(reply.command, "GetCapabilities");
  EXPECT_EQ(reply.error, "");
  CapabilitiesRead caps;
  ASSERT_TRUE(json::Decode(reply.response_data, &caps).has_value()) << out;
  EXPECT_EQ(caps.version, "1.2.0");
  EXPECT_EQ(caps.printer_types, PrinterTypes().types);
  EXPECT_EQ(caps.platform, platform::SystemName());
  EXPECT_EQ(caps.arch, platform::ArchName());
  // Compared before the loop at the end, whose Run calls add their own records to the same log.
  EXPECT_EQ(Log(),
            "level=INFO msg=\"Parsing Command\" command=GetCapabilities\n");

  // Every command the program had before this one is named, in the order
  // of the dispatch table.
  ASSERT_TRUE(caps.commands.has_value());
  const std::vector<std::string>& names = *caps.commands;
  // Collects the expected names that are found, in the order written here. The size check then
  // shows that none is missing, while names added to the table later, such as WatchWeight between
  // GetDebugData and GetPrinters, do not fail the test.
  std::vector<std::string> known;
  for (const char* name :
       {"ping", "Version", "GetPrinterTypes", "GetCapabilities", "GetPorts",
        "GetWeight", "GetDebugData", "GetPrinters", "PrintDocument",
        "CaptureImage", "CaptureImages"}) {
    if (std::ranges::find(names, name) != names.end()) known.push_back(name);
  }
  EXPECT_EQ(known.size(), 11u) << ::testing::PrintToString(names);
  // Sorts by each name's position in the reply, so the check holds when the positions rise. With
  // the present table they are 0 to 6, then 8, 9, 11 and 12; the gaps are the names not listed
  // above.
  EXPECT_TRUE(std::ranges::is_sorted(known, {}, [&](const std::string& n) {
    return std::ranges::find(names, n) - names.begin();
  }));
  // And each name listed is one the dispatch answers: a device command,
  // or one answered at once without "Unknown Command".
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Device commands are not run here, since devices_ is left as default-constructed and holds no
    // fakes.
    if (ReachesDevice(name)) continue;
    std::string answer = Run(Frame(R"({"command":")" + name + R"("})"));
    EXPECT_EQ(answer.find("Unknown Command"), std::string::npos) << answer;
  }
}

TEST(TypeResponse, LeavesOutAnEmptyList) {
  EXPECT_EQ(json::Encode(TypeResponse{}), "{}");
  EXPECT_EQ(json::Encode(PrinterTypes()),
            R"({"types":["IPP","DIRECT","RAW"]})");
}

TEST(RunInterruptible, WorkThatEndsIsJoinedAndNothingElseRuns) {
  // The watch only stores the callback and nobody calls it, so the run can end only by the work
  // returning. The plain variables written by the work need no lock, because the task is joined
  // before RunInterruptible returns.
  std::function<void()> watcher;
  int stops = 0;
  bool ctx_was_live = false;
  std::thread::id work_thread;
  bool interrupted = RunInterruptible(
      [&](std::function<void()> on_interrupt) { watcher = on_interrupt; },
      [&](Context& ctx) {
        ctx_was_live = !ctx.Done();
        work_thread = std::this_thread::get_id();
      },
      [&] { ++stops; });
  EXPECT_FALSE(interrupted);
  EXPECT_TRUE(watcher);  // watched before the work started
  EXPECT_TRUE(ctx_was_live);
  EXPECT_NE(work_thread, std::this_thread::get_id());
  // The stop callback belongs to the interrupted path; work that ends by itself must not trigger
  // it, or its channel would be stopped.
  EXPECT_EQ(stops, 0);
}

TEST(RunInterruptible, InterruptCancelsAndReturnsWhileTheWorkGoesOn) {
  std::function<void()> watcher;
  std::atomic<int> stops = 0;
  testing::Latch working(1), release(1), finished(1);
  std::optional<Error> cause;
  // Starts at -1, a value the counter never has, so that a task that never got past its wait fails
  // the check below.
  std::atomic<int> stops_seen_by_work = -1;
  // The user interrupts from a thread of its own while the work runs.
  std::thread user([&] {
    // Waiting for the work to start also ensures that `watcher` has been assigned, as
    // RunInterruptible calls the watch before it starts the task.
    working.wait();
    watcher();
  });
  bool interrupted = RunInterruptible(
      [&](std::function<void()> on_interrupt) { watcher = on_interrupt; },
      [&](Context& ctx) {
        working.count_down();
        ctx.Wait();
        cause = ctx.Cause();
        stops_seen_by_work = stops.load();
        // Holds the work back after the cancel. The latch is released only once RunInterruptible
        // has returned, so an implementation that joined the task on an interrupt would hang here.
        release.wait();
        finished.count_down();
      },
      [&] { ++stops; });
  EXPECT_TRUE(interrupted);
  user.join();
  // Stopped before the cancel and once more after the wait.
  EXPECT_EQ(stops.load(), 2);
  release.count_down();
  // The detached task uses this test's locals by reference, so the test may not end before it is
  // through with them. The wait also makes its write to `cause` visible here.
  finished.wait();  // the task was left running on its own
  // The work may see 1 or 2: the first stop precedes the cancel that wakes it, while the second
  // comes from the returning run and may fall on either side of the load.
  EXPECT_GE(stops_seen_by_work.load(), 1);
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->message(), "cancelled by user interrupt");
}

// A log sink that holds the record holding `hold` until Release, and lets
// a test wait for a record.
class HoldingSink : public ByteWriter {
 public:
  explicit HoldingSink(std::string hold) : hold_(std::move(hold)) {}

  // Blocks the logging thread itself, which is how a test stops a task at a known record. Waiting
  // gives up mu_, so other threads can still write records, call Release or wait for a record
  // meanwhile.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::string line(data.begin(), data.end());
    std::unique_lock lock(mu_);
    if (line.find(hold_) != std::string::npos) {
      // released_ stays true once set, so a Release that comes before the record is not lost, and
      // later records with the same text pass straight through.
      cv_.wait(lock, [this] { return released_; });
    }
    // Cuts off the time field by keeping the line from "level=" on. In a line without " level="
    // the search gives npos, which plus 1 wraps to 0 and keeps the whole line.
    lines_.push_back(line.substr(line.find(" level=") + 1));
    cv_.notify_all();
    return data.size();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    // Wakes all waiters, because held writers and WaitFor callers share the one condition
    // variable.
    cv_.notify_all();
  }
  // The first record that starts with `prefix`, waiting up to 10 s for it;
  // "" when none came.
  std::string WaitFor(std::string_view prefix) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const std::string& l : lines_) {
        if (l.starts_with(prefix)) found = l;
      }
      return !found.empty();
    });
    return found;
  }

 private:
  std::string hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> lines_;
};

TEST(ServeCommand, TaskLeftRunningByAHangupStillHasTheRequest) {
  // What the task may touch after the run has returned lives on, as in
  // the process, where these outlive its work.
  struct World {
    StringReader in;
    StringWriter out;
    // Must stay below `in` and `out`: members are initialised in the order they are declared, and
    // the channel is built from both.
    host::FrameChannel channel{in, out};
    host::Host host = host::TestHost();
    Devices devices;
    HoldingSink sink{"Parsing Command"};
  };
  // A request the scale handler cannot decode: the task reads all of it.
  std::string data = "[\"" + std::string(300, 'x') + "\"]";
  static World* world =
      new World{.in = StringReader(Frame(
                    R"({"command":"GetWeight","requestData":)" + data + "}"))};
  log::Init(&world->sink, [] { return LocalTime{}; });
  // The browser leaves before the task has read the request, and the run
  // returns while the task is held in its first record.
  ServeCommand(
      world->channel, world->host, world->devices, [](std::function<void()>) {},
      [](std::function<void()> on_hangup, std::function<void(const Error&)>)
          -> Result<std::unique_ptr<platform::HangupWatch>> {
        // Runs before RunInterruptible has started the task, so the context is already cancelled
        // when the work begins. The record logged for the hang-up does not contain "Parsing
        // Command" and so is not held by the sink, which would block this thread for good.
        on_hangup();
        return std::unique_ptr<platform::HangupWatch>();
      });
  // Only now may the task go on to decode the request, after ServeCommand has returned and dropped
  // its own share of the command. The decoder's error below thus shows that the task's share kept
  // the request alive.
  world->sink.Release();
  EXPECT_EQ(world->sink.WaitFor("level=ERROR"),
            "level=ERROR msg=\"Unable to unmarshall scale config. Error: "
            "json: cannot unmarshal array into value of type Config\"\n");
  // The hang-up stopped the channel before the task began, so the failed request leaves no reply
  // frame behind.
  EXPECT_EQ(world->out.Text(), "");
  log::Init(nullptr, nullptr);
}

// A hang-up watch that reports one thing from a thread of its own, as the
// platform's does, and is stopped by destroying it.
class FakeHangupWatch : public platform::HangupWatch {
 public:
  explicit FakeHangupWatch(std::function<void()> report)
      : thread_(std::move(report)) {}
  // Joining means that destruction blocks until the report has returned, so a report must not wait
  // for something that happens only after the watch is destroyed.
  ~FakeHangupWatch() override { thread_.join(); }

 private:
  std::thread thread_;
};

TEST(RunInterruptible, AWatchThatCannotRunIsLoggedAndTheWorkGoesOn) {
  struct Case {
    const char* name;
    bool starts;  // the watch starts, and then fails
    std::string want_log;
  };
  const Case cases[] = {
      {"failure while watching", true,
       "level=WARN msg=\"Not watching for the browser leaving\" "
       "error=\"watch standard input: Access is denied.\"\n"},
      {"no watch", false,
       "level=WARN msg=\"Not watching for the browser leaving\" "
       "error=\"watch standard input: no thread\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    testing::Latch reported(1);
    // Covers both ways a watch can fail: it starts and later reports through its second callback,
    // or it returns an error instead of a handle. Both must lead to the same warning text and
    // leave the context alone.
    HangupWatch watch = [&](std::function<void()>,
                            std::function<void(const Error&)> on_failure)
        -> Result<std::unique_ptr<platform::HangupWatch>> {
      if (!c.starts) return Fail("watch standard input: no thread");
      return std::make_unique<FakeHangupWatch>([&, on_failure] {
        on_failure(Error("watch standard input: Access is denied."));
        reported.count_down();
      });
    };
    bool finished = false;
    bool interrupted = RunInterruptible([](std::function<void()>) {},
                                        [&](Context& ctx) {
                                          // Keeps the work going until the failure has been
                                          // reported, so that the context is examined after the
                                          // failure and not before it. Without a started watch
                                          // nobody would count the latch down, hence the
                                          // condition.
                                          if (c.starts) reported.wait();
                                          finished = !ctx.Done();
                                        },
                                        nullptr, watch);
    EXPECT_FALSE(interrupted);
    EXPECT_TRUE(finished);
    EXPECT_EQ(log.Text(), c.want_log);
  }
}

TEST(RunInterruptible, WorkTheBrowserLeftEndsBeforeTheRunReturns) {
  // A watch that reports the hang-up once the work has started.
  testing::Latch started(1);
  HangupWatch watch = [&](std::function<void()> on_hangup,
                          std::function<void(const Error&)>)
      -> Result<std::unique_ptr<platform::HangupWatch>> {
    return std::make_unique<FakeHangupWatch>([&, on_hangup] {
      // The hang-up must not come before the work holds its guard; otherwise the run could find
      // nothing held and return without waiting.
      started.wait();
      on_hangup();
    });
  };
  // The work holds something it must close, and closes it once its
  // context ends, which takes a little while.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  testing::LogCapture log;
  bool interrupted = RunInterruptible(
      [](std::function<void()>) {},
      [&started, closed](Context& ctx) {
        // Has to exist before the latch is counted down. While it is held, a run that the browser
        // left waits up to 250 ms for the work to end, instead of detaching it at once.
        ClosingGuard open_port;
        started.count_down();
        ctx.Wait();
        // The 20 ms keep the guard held while the run decides whether to wait, and fit well within
        // the 250 ms it then allows.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        closed->store(true);
      },
      nullptr, watch);
  EXPECT_TRUE(interrupted);
  // True on return because the run joined the task; had it detached the task at the cancel, the
  // flag would most likely still be false here.
  EXPECT_TRUE(closed->load());
}

}  // namespace
}  // namespace brantel::cmd
