/*
 * Creates and removes a test's folder, and stacks old environment values to be unwound on
 * destruction.
 */
#include <stdlib.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace brantel::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() /
                         (std::string(prefix) + "-XXXXXX"))
                            .string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder " << pattern;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // With an error_code, a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const {
  std::string path = path_;
  path += '/';
  path += name;
  return path;
}

ScopedEnv::~ScopedEnv() {
  // The earliest saved value of a name is its original one: put back last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Save(const char* name) {
  const char* value = getenv(name);
  // Copied, since a later setenv may invalidate the pointer getenv gave.
  saved_.emplace_back(name,
                      value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::Set(const char* name, const std::optional<std::string>& value) {
  // Must precede the change: from 1, setting 2 then 3 saves 1 and 2, and undoing ends at 1.
  Save(name);
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace brantel::testing
