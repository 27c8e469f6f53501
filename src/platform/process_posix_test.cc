/*
 * Runs real /bin/sh children through ChildProcess and checks exit status, error output, failure
 * messages and the killing of left-over processes. Most tests follow the order OpenInput, Start,
 * Write, CloseInput, Wait, and end the child either by closing its input or by cancelling its
 * context. Tests about descendants have the shell write a process id to a file, which ReadPid
 * polls, and then watch that process in /proc.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.h"

namespace brantel::platform {
namespace {

std::unique_ptr<ChildProcess> Shell(const std::string& script,
                                    std::vector<std::string> args = {}) {
  // With -c, the word after the script becomes $0, so "sh" fills that place and `args` start at
  // $1.
  std::vector<std::string> all = {"-c", script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  return NewChildProcess("/bin/sh", all);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ChildProcess, ArgumentsInputErrorOutputAndExitStatus) {
  std::string out = ::testing::TempDir() + "/child_input";
  std::remove(out.c_str());
  // $0 names where the child stores its input.
  auto child = NewChildProcess(
      "/bin/sh", {"-c",
                  "for a in \"$@\"; do printf '[%s]' \"$a\" >&2; done; "
                  "cat > \"$0\"; echo to-null; exit 3",
                  out, "/pipe", "Office \"Printer\" 2", ""});
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  std::string data(300000, '\0');
  // 31 is odd, so any 256 bytes in a row take every value once, NUL and newline included. A change
  // to the bytes on their way would show in the stored file.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(child->Write(data));
  ASSERT_TRUE(child->CloseInput());
  Status s = child->Wait();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 3");
  // The empty last argument must arrive as "[]", and the output of "echo to-null" must not appear
  // here.
  EXPECT_EQ(child->ErrorOutput(), "[/pipe][Office \"Printer\" 2][]");
  EXPECT_EQ(ReadFileText(out), data);
}

TEST(ChildProcess, SuccessAndEmptyInput) {
  auto child = Shell("test \"$(cat | wc -c)\" -eq 0");
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  // cat reads until the end of its input, so without this call the child would not exit and Wait
  // would block.
  ASSERT_TRUE(child->CloseInput());
  EXPECT_TRUE(child->Wait());
  EXPECT_EQ(child->ErrorOutput(), "");
}

TEST(ChildProcess, StartFailures) {
  auto ctx = Context::New();
  auto missing = NewChildProcess("./no-such-sibling", {"/pipe", "x"});
  ASSERT_TRUE(missing->OpenInput());
  Status s = missing->Start(*ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "start ./no-such-sibling: No such file or directory");

  // The search path is not searched.
  auto bare = NewChildProcess("sh", {"-c", "true"});
  ASSERT_TRUE(bare->OpenInput());
  s = bare->Start(*ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "start sh: No such file or directory");

  // The explicit length of 6 keeps the NUL and the "x" after it; built from the literal alone, the
  // string would stop at "true".
  auto nul = NewChildProcess("/bin/sh", {"-c", std::string("true\0x", 6)});
  ASSERT_TRUE(nul->OpenInput());
  s = nul->Start(*ctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "start /bin/sh: argument holds a NUL byte");

  auto ended = Context::New();
  ended->Cancel(Error("cancelled by user interrupt"));
  auto late = Shell("true");
  ASSERT_TRUE(late->OpenInput());
  s = late->Start(*ended);
  ASSERT_FALSE(s);
  // The context's cause comes back as it is, without the "start <program>" prefix, because Start
  // checks the context before anything else.
  EXPECT_EQ(s.error().message(), "cancelled by user interrupt");
}

TEST(ChildProcess, WriteFailsWhenTheChildExitsWithoutReading) {
  auto child = Shell("exit 0");
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  std::string data(4 << 20, 'x');  // more than a pipe holds
  // Write must hold back SIGPIPE and return the error; at its default action the signal would end
  // the test process.
  Status s = child->Write(data);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write: Broken pipe");
}

TEST(ChildProcess, MuchErrorOutputBeforeReadingDoesNotBlock) {
  auto child = Shell(
      "{ printf start; head -c 1000000 /dev/zero; printf end; } >&2; "
      "cat >/dev/null");
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  // The shell gets to cat only after writing 1000008 bytes of error output, far more than a
  // default pipe holds, so the child can finish only if its error output is read meanwhile.
  ASSERT_TRUE(child->Write(std::string(1 << 20, 'x')));
  ASSERT_TRUE(child->CloseInput());
  EXPECT_TRUE(child->Wait());
  // Only its start and its end are kept.
  std::string all = "start" + std::string(1000000, '\0') + "end";
  EXPECT_EQ(child->ErrorOutput(),
            all.substr(0, kErrorOutputKeep) + "... [cut: 1000008 bytes] ..." +
                all.substr(all.size() - kErrorOutputKeep));
}

// True while `pid` runs (a zombie no longer counts).
bool Running(pid_t pid) {
  // The state letter stands two places after the parenthesis that closes the command name, as in
  // "42 (sh) S 1". The search runs from the end because the name may itself hold a parenthesis.
  // For a process that is gone the text is empty, and the result is false.
  std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 &&
         stat[paren + 2] != 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t ReadPid(const std::string& path) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  // The file exists before echo has written to it, so the newline marks a complete number. After
  // ten seconds without any text, std::stol throws and the test fails.
  while ((text = ReadFileText(path)).find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<pid_t>(std::stol(text));
}

TEST(ChildProcess, EndOfContextKillsWhatTheChildStarted) {
  std::string pid_file = ::testing::TempDir() + "/grandchild_pid";
  // A file left by an earlier run would make ReadPid return an old process id at once.
  std::remove(pid_file.c_str());
  auto child =
      Shell("sleep 30 & echo $! > \"$1\"; cat >/dev/null; wait", {pid_file});
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  // Waiting for the id makes sure that the grandchild exists before the context ends.
  pid_t grandchild = ReadPid(pid_file);
  ASSERT_TRUE(Running(grandchild));
  ctx->Cancel(Error("browser closed the connection"));
  Status s = child->Wait();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "signal: killed");
  EXPECT_TRUE(GoneWithin(grandchild, std::chrono::seconds(2)));
}

TEST(ChildProcess, HelperHoldingErrorOutputDelaysTheEndOnlyBriefly) {
  std::string pid_file = ::testing::TempDir() + "/helper_pid";
  std::remove(pid_file.c_str());
  // The background sleep inherits the child's standard error, so that stream stays open after the
  // shell has exited with 4.
  auto child = Shell("echo 'no paper' >&2; sleep 30 & echo $! > \"$1\"; exit 4",
                     {pid_file});
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  ASSERT_TRUE(child->CloseInput());
  auto start = std::chrono::steady_clock::now();
  Status s = child->Wait();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 4");
  EXPECT_EQ(child->ErrorOutput(), "no paper\n");
  // The lower bound shows that Wait gave the stream its grace; the upper one shows that it did not
  // wait for the 30 second sleep.
  EXPECT_GE(took, kErrorOutputGrace - std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::seconds(3));
  pid_t helper = ReadPid(pid_file);
  // The helper ends with the child's group.
  child.reset();
  EXPECT_TRUE(GoneWithin(helper, std::chrono::seconds(2)));
}

TEST(ChildProcess, ProcessesThatLeaveTheGroupEndWithTheChild) {
  // Each shape starts `sleep 300` outside the child's process group and
  // writes its process id to $1.
  const std::string shapes[] = {
      "setsid sleep 300 2>/dev/null & echo $! > \"$1\"",
      // setpgrp, then exec, in the same process.
      "perl -e 'setpgrp(0, 0); exec \"sleep\", \"300\"' 2>/dev/null & "
      "echo $! > \"$1\"",
      // The parent that started it has exited: it is orphaned at once.
      "(setsid sleep 300 2>/dev/null & echo $! > \"$1\")",
  };
  for (const std::string& shape : shapes) {
    // Without cancelling, the closed input ends cat and the shell exits with 0; with it, the shell
    // is killed while cat still waits for input.
    for (bool cancel : {false, true}) {
      SCOPED_TRACE(shape + (cancel ? ", context ends" : ", print ends"));
      std::string pid_file = ::testing::TempDir() + "/left_pid";
      // Each round uses the same path, so the previous round's id has to go first.
      std::remove(pid_file.c_str());
      auto child = Shell(shape + "; cat >/dev/null", {pid_file});
      auto ctx = Context::New();
      ASSERT_TRUE(child->OpenInput());
      ASSERT_TRUE(child->Start(*ctx));
      pid_t left = ReadPid(pid_file);
      ASSERT_TRUE(Running(left));
      if (cancel) {
        ctx->Cancel(Error("browser closed the connection"));
        Status s = child->Wait();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "signal: killed");
        EXPECT_TRUE(GoneWithin(left, std::chrono::seconds(2)));
      } else {
        ASSERT_TRUE(child->CloseInput());
        EXPECT_TRUE(child->Wait());
        // Wait only collects the child's exit. Destroying the ChildProcess closes the lifeline, on
        // which the guardian kills what it has adopted.
        child.reset();
        EXPECT_TRUE(GoneWithin(left, std::chrono::seconds(2)));
      }
      // Keeps a failed expectation from leaving a sleep of 300 seconds behind.
      if (Running(left)) kill(left, SIGKILL);
    }
  }
}

TEST(ChildProcess, EndOfContextTerminatesTheChild) {
  // exec makes sleep the direct child in place of the shell, so the reported signal is the one
  // that ended sleep itself.
  auto child = Shell("exec sleep 30");
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  std::thread cancel([ctx] {
    // The pause gives Wait time to block first, so that the cancellation reaches it from another
    // thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel(Error("cancelled by user interrupt"));
  });
  Status s = child->Wait();
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable calls std::terminate.
  cancel.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "signal: killed");
}

}  // namespace
}  // namespace brantel::platform
