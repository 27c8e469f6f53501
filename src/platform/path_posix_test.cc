/*
 * Checks PathBeside on a table of paths, among them a file directly under the root, a bare name
 * and an empty string.
 */
#include <gtest/gtest.h>

#include "platform/path.h"

namespace brantel::platform {
namespace {

TEST(PathBeside, TakesTheFolderUpToTheLastSlash) {
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"/opt/brantel/brantel", "/opt/brantel/x.json"},
      // A backslash is part of a Linux file name.
      {"/tmp/a\\b/brantel", "/tmp/a\\b/x.json"},
      {"/tmp/a\\brantel", "/tmp/x.json"},
      {"/brantel", "/x.json"},
      {"brantel", "x.json"},
      {"", "x.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The name is the same for each row, so only the folder part varies.
    EXPECT_EQ(PathBeside(c.file, "x.json"), c.want);
  }
}

}  // namespace
}  // namespace brantel::platform
