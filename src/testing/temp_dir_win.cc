#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace brantel::testing {

TempDir::TempDir(std::string_view prefix) {
  // The process, the time and a count make a name no other test has.
  static int count = 0;
  std::string name =
      std::string(prefix) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
      std::to_string(GetTickCount64()) + "-" + std::to_string(++count);
  std::filesystem::path path = std::filesystem::temp_directory_path() / name;
  std::error_code err;
  if (!std::filesystem::create_directory(path, err)) {
    ADD_FAILURE() << "cannot make a temporary folder " << path.string();
  }
  path_ = path.string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Path(std::string_view name) const {
  std::string path = path_;
  path += '\\';
  path += name;
  return path;
}

ScopedEnv::~ScopedEnv() {
  // The earliest saved value of a name is its original one: put back last.
  // An empty value unsets a variable.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    _putenv_s(it->first.c_str(), it->second ? it->second->c_str() : "");
  }
}

void ScopedEnv::Save(const char* name) {
  const char* value = getenv(name);
  saved_.emplace_back(name,
                      value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::Set(const char* name, const std::optional<std::string>& value) {
  Save(name);
  _putenv_s(name, value ? value->c_str() : "");
}

}  // namespace brantel::testing
