/*
 * Runs real children through the system's command interpreter to check exit status, captured error
 * output, start failures and cancellation. Each test opens the pipes before starting the child,
 * since the child inherits their ends.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/process.h"

namespace brantel::platform {
namespace {

std::string Cmd() {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  std::string path;
  // Narrowing each unit keeps the path intact only while it is ASCII.
  for (UINT i = 0; i < n; ++i) path += static_cast<char>(dir[i]);
  return path + "\\cmd.exe";
}

TEST(ChildProcessWin, ExitStatusAndErrorOutput) {
  auto child =
      NewChildProcess(Cmd(), {"/d", "/c", "echo paper jam 1>&2 & exit 3"});
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  ASSERT_TRUE(child->CloseInput());
  Status s = child->Wait();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 3");
  EXPECT_NE(child->ErrorOutput().find("paper jam"), std::string::npos)
      << child->ErrorOutput();
}

TEST(ChildProcessWin, AMissingProgramIsNamed) {
  auto ctx = Context::New();
  auto missing = NewChildProcess(".\\no-such-sibling.exe", {"/pipe", "x"});
  ASSERT_TRUE(missing->OpenInput());
  Status s = missing->Start(*ctx);
  ASSERT_FALSE(s);
  // A match at position 0 tests the prefix only; the system's text after it may vary.
  EXPECT_EQ(s.error().message().rfind("start .\\no-such-sibling.exe: ", 0), 0u)
      << s.error().message();
}

// A child that waits for input that never ends is ended by the end of the
// context, with its job.
TEST(ChildProcessWin, EndOfContextEndsTheChildAndItsJob) {
  // Input is left open here: closing it would let "set /p" return and the child reach its own
  // exit.
  auto child = NewChildProcess(Cmd(), {"/d", "/c", "set /p line= & exit 7"});
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  auto start = std::chrono::steady_clock::now();
  // Cancelling triggers the callback registered by Start, which terminates the job with code 1.
  ctx->Cancel(Error("browser closed the connection"));
  Status s = child->Wait();
  ASSERT_FALSE(s);
  // Terminated, not ended by its own "exit 7".
  EXPECT_EQ(s.error().message(), "exit status 1");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace brantel::platform
