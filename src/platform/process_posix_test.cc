#include <gtest/gtest.h>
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
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(child->Write(data));
  ASSERT_TRUE(child->CloseInput());
  Status s = child->Wait();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "exit status 3");
  EXPECT_EQ(child->ErrorOutput(), "[/pipe][Office \"Printer\" 2][]");
  EXPECT_EQ(ReadFileText(out), data);
}

TEST(ChildProcess, SuccessAndEmptyInput) {
  auto child = Shell("test \"$(cat | wc -c)\" -eq 0");
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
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
  EXPECT_EQ(s.error().message(), "cancelled by user interrupt");
}

TEST(ChildProcess, WriteFailsWhenTheChildExitsWithoutReading) {
  auto child = Shell("exit 0");
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  std::string data(4 << 20, 'x');  // more than a pipe holds
  Status s = child->Write(data);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write: Broken pipe");
}

TEST(ChildProcess, MuchErrorOutputBeforeReadingDoesNotBlock) {
  auto child = Shell("head -c 1000000 /dev/zero >&2; cat >/dev/null");
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  ASSERT_TRUE(child->Write(std::string(1 << 20, 'x')));
  ASSERT_TRUE(child->CloseInput());
  EXPECT_TRUE(child->Wait());
  EXPECT_EQ(child->ErrorOutput().size(), 1000000u);
}

TEST(ChildProcess, EndOfContextTerminatesTheChild) {
  auto child = Shell("exec sleep 30");
  auto ctx = Context::New();
  ASSERT_TRUE(child->OpenInput());
  ASSERT_TRUE(child->Start(*ctx));
  std::thread cancel([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel(Error("cancelled by user interrupt"));
  });
  Status s = child->Wait();
  cancel.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "signal: killed");
}

}  // namespace
}  // namespace brantel::platform
