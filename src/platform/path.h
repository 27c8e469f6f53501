// File paths in the system's own syntax.
#ifndef BRANTEL_PLATFORM_PATH_H_
#define BRANTEL_PLATFORM_PATH_H_

#include <string>
#include <string_view>

namespace brantel::platform {

// The path of the file `name` in the folder that holds `file`: the folder
// part of `file` (up to and including its last separator: '/' on Linux,
// '\' or '/' on Windows) followed by `name`; `name` alone when `file` has
// no folder part. On Linux a backslash is an ordinary character.
std::string PathBeside(std::string_view file, std::string_view name);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_PATH_H_
