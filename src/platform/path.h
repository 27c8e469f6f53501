// File paths in the system's own syntax.
#ifndef BRANTEL_PLATFORM_PATH_H_
#define BRANTEL_PLATFORM_PATH_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace brantel::platform {

// The path of the file `name` in the folder that holds `file`: the folder
// part of `file` (up to and including its last separator: '/' on Linux,
// '\' or '/' on Windows) followed by `name`; `name` alone when `file` has
// no folder part. On Linux a backslash is an ordinary character.
std::string PathBeside(std::string_view file, std::string_view name);

// `path` made absolute against the working folder; an absolute path comes
// back as it is. Fails when the working folder cannot be told.
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_PATH_H_
