#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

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
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(FillClosedStdio, ClosedStandardDescriptorsGetTheNullDevice) {
  struct stat null_device;
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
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
    if (read(0, &byte, 1) != 0) _exit(1);
  };
  EXPECT_EQ(RunWithClosed({0, 1}, null_body), 0);
}

}  // namespace
}  // namespace brantel::platform
