#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/interrupt.h"

namespace brantel::platform {
namespace {

// In a child process: exits on an interrupt with code 7, and writes a
// "frame" to a pipe while an interrupt arrives. Returns the exit code and
// what reached the pipe.
std::pair<int, std::string> InterruptWhileWriting(bool hold) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ExitOnInterrupt(7);
    {
      std::optional<InterruptHold> held;
      if (hold) held.emplace();
      (void)!write(fds[1], "head", 4);
      raise(SIGINT);
      (void)!write(fds[1], "body", 4);
    }
    (void)!write(fds[1], "late", 4);
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, got};
}

TEST(InterruptHold, ExitWaitsUntilTheHeldStretchIsOver) {
  EXPECT_EQ(InterruptWhileWriting(false),
            std::make_pair(7, std::string("head")));
  EXPECT_EQ(InterruptWhileWriting(true),
            std::make_pair(7, std::string("headbody")));
}

TEST(InterruptHold, LeavesAnAlreadyBlockedInterruptBlocked) {
  sigset_t set, old, now;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  { InterruptHold hold; }
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_TRUE(sigismember(&now, SIGINT));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
}  // namespace brantel::platform
