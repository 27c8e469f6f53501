/*
 * Tests the standard stream set-up and the hang-up watch against real descriptors. Closing
 * standard descriptors would upset the test program itself, so those cases run in forked children
 * that report through their exit codes. The watch tests instead put a pipe, socket or file on this
 * process's standard input for a while, count the callbacks in an atomic, and restore the old
 * input afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>

#include "platform/stdio.h"

namespace brantel::platform {
namespace {

// Runs `body` in a child process started with the standard descriptors in
// `closed` closed; returns the child's exit code.
int RunWithClosed(std::initializer_list<int> closed, void (*body)()) {
  pid_t pid = fork();
  if (pid == 0) {
    for (int fd : closed) close(fd);
    body();
    // _exit skips the exit handlers and stream buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit by itself, such as one killed by a signal; no body
  // uses it as its own code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(FillClosedStdio, ClosedStandardDescriptorsGetTheNullDevice) {
  struct stat null_device;
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  // Static because `null_body` must convert to a plain function pointer and so cannot capture. It
  // is set before the fork, so the child sees the value.
  static dev_t null_rdev;
  null_rdev = null_device.st_rdev;
  // Exit codes: 1 + the descriptor that is wrong, 10 when a file took a
  // standard descriptor's place.
  auto body = [] {
    FillClosedStdio();
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat st;
      if (fstat(fd, &st) != 0) _exit(1 + fd);
    }
    int file = open("/dev/zero", O_RDONLY);
    // With 0 to 2 all taken, the lowest free descriptor is 3 or higher. A failed open gives -1 and
    // ends here too.
    if (file <= 2) _exit(10);
  };
  const std::initializer_list<int> cases[] = {{},     {0},    {1},      {2},
                                              {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    EXPECT_EQ(RunWithClosed(closed, body), 0);
  }
  // A closed descriptor is the null device afterwards.
  auto null_body = [] {
    FillClosedStdio();
    struct stat st;
    if (fstat(1, &st) != 0 || st.st_rdev != null_rdev) _exit(2);
    char byte;
    // The null device gives the end of the input at once, so 0 bytes are expected.
    if (read(0, &byte, 1) != 0) _exit(1);
  };
  EXPECT_EQ(RunWithClosed({0, 1}, null_body), 0);
}

// Puts `fd` on standard input while it lives; the old one comes back.
class StdinSwap {
 public:
  // Takes over `fd` and closes it after the copy, leaving standard input as the reading end.
  explicit StdinSwap(int fd) : saved_(dup(STDIN_FILENO)) {
    dup2(fd, STDIN_FILENO);
    close(fd);
  }
  ~StdinSwap() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// Returns as soon as a call is counted, but waits out the whole limit when none comes. The count
// is read once more at the end, so a call during the last sleep still counts.
bool WaitFor(const std::atomic<int>& calls, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (calls.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return calls.load() != 0;
}

TEST(WatchStdinHangup, ReportsTheWriterLeavingWithoutReading) {
  // Standard input is a pipe or a socket with "left" unread in it; then
  // its writer leaves, or not.
  enum class Leave { kClose, kShutWrite, kStay };
  struct Case {
    const char* name;
    bool socket;
    Leave leave;
    bool hangup;
  };
  const Case cases[] = {
      {"pipe closed", false, Leave::kClose, true},
      {"pipe kept open", false, Leave::kStay, false},
      {"socket closed", true, Leave::kClose, true},
      {"socket shut for writing", true, Leave::kShutWrite, true},
      {"socket kept open", true, Leave::kStay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    if (c.socket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
      ASSERT_EQ(pipe(fds), 0);
    }
    ASSERT_EQ(write(fds[1], "left", 4), 4);
    // Declared before the watch, as `calls` is, so that on every way out of the loop body the
    // watch stops before its input is swapped back and its counter goes.
    StdinSwap swap(fds[0]);
    std::atomic<int> calls = 0;
    auto watch =
        WatchStdinHangup([&calls] { ++calls; },
                         [](const Error& e) { ADD_FAILURE() << e.message(); });
    ASSERT_TRUE(watch.has_value());
    ASSERT_NE(*watch, nullptr);
    // Gives the watch time to react wrongly to the four unread bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.load(), 0) << "before the writer left";
    if (c.leave == Leave::kClose) close(fds[1]);
    if (c.leave == Leave::kShutWrite) shutdown(fds[1], SHUT_WR);
    // 2000 ms is a ceiling that a prompt report never reaches; 200 ms is waited in full to show
    // that nothing comes.
    bool reported =
        WaitFor(calls, std::chrono::milliseconds(c.hangup ? 2000 : 200));
    EXPECT_EQ(reported, c.hangup);
    // Stopping joins the thread, so the count checked next is final and a second report would
    // show.
    watch->reset();
    EXPECT_EQ(calls.load(), c.hangup ? 1 : 0);
    // The bytes are still there.
    char buf[8];
    EXPECT_EQ(read(STDIN_FILENO, buf, sizeof buf), 4);
    // After a shutdown, or when the writer stayed, this end is still open.
    if (c.leave != Leave::kClose) close(fds[1]);
  }
}

TEST(WatchStdinHangup, FilesAndTheNullDeviceNeverHangUp) {
  std::string path = ::testing::TempDir() + "/watched_stdin";
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  const int inputs[] = {file, open("/dev/null", O_RDONLY)};
  for (int fd : inputs) {
    ASSERT_GE(fd, 0);
    StdinSwap swap(fd);
    std::atomic<int> calls = 0;
    auto watch =
        WatchStdinHangup([&calls] { ++calls; },
                         [](const Error& e) { ADD_FAILURE() << e.message(); });
    // No report is expected, so this takes the full 200 ms for each input. The watch then ends
    // with its poll still waiting, which its destructor has to wake.
    EXPECT_FALSE(WaitFor(calls, std::chrono::milliseconds(200)));
  }
}

}  // namespace
}  // namespace brantel::platform
