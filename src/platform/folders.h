// Making folders.
#ifndef BRANTEL_PLATFORM_FOLDERS_H_
#define BRANTEL_PLATFORM_FOLDERS_H_

#include <string_view>

#include "base/error.h"

namespace brantel::platform {

// Creates the folder `path` and its missing parents (mode 0755 on POSIX).
// A folder that exists already is success. On failure returns
// "mkdir <folder>: <system text>" for the folder that could not be made.
Status MakeFolders(std::string_view path);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_FOLDERS_H_
