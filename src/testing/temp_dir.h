// A temporary folder and saved environment variables for tests that touch
// the file system or read the environment. On Windows a variable set to
// the empty text is unset instead.
#ifndef BRANTEL_TESTING_TEMP_DIR_H_
#define BRANTEL_TESTING_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brantel::testing {

// A new, empty folder in the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  // The folder's name starts with `prefix` (then a dash and six random
  // characters).
  explicit TempDir(std::string_view prefix = "brantel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, without a trailing slash.
  const std::string& path() const { return path_; }
  // `name` inside the folder.
  std::string Path(std::string_view name) const;

 private:
  std::string path_;
};

// Changes environment variables and puts each back as it was (set to its
// old value, or unset) when the object goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it for no value.
  void Set(const char* name, const std::optional<std::string>& value);
  // Remembers `name` to be put back, without changing it now.
  void Save(const char* name);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fixture: each test gets a temporary folder of its own (dir_) and may
// change the environment with SetEnv; both are undone after the test.
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string_view prefix = "brantel-test")
      : temp_(prefix), dir_(temp_.path()) {}

  std::string Path(std::string_view name) const { return temp_.Path(name); }
  void SetEnv(const char* name, const std::optional<std::string>& value) {
    env_.Set(name, value);
  }

  TempDir temp_;
  const std::string dir_;  // temp_.path()
  ScopedEnv env_;
};

}  // namespace brantel::testing

#endif  // BRANTEL_TESTING_TEMP_DIR_H_
