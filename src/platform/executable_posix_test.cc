#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include "platform/executable.h"

namespace brantel::platform {
namespace {

// The test program is started through whatever links lead to it; the path
// names its file itself, with every link resolved.
TEST(ExecutablePath, IsTheProgramsOwnFileWithLinksResolved) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  char resolved[PATH_MAX];
  ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
  EXPECT_EQ(*path, resolved);
  EXPECT_TRUE(path->starts_with('/'));
}

}  // namespace
}  // namespace brantel::platform
