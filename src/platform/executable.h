// The running program's own file.
#ifndef BRANTEL_PLATFORM_EXECUTABLE_H_
#define BRANTEL_PLATFORM_EXECUTABLE_H_

#include <string>

#include "base/error.h"

namespace brantel::platform {

// The absolute path of the running executable with symbolic links
// resolved, in UTF-8 (on Windows a drive path such as C:\dir\brantel.exe
// or a UNC path, without the \\?\ prefix). On failure returns the system's
// error, e.g. "readlink /proc/self/exe: No such file or directory".
Result<std::string> ExecutablePath();

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_EXECUTABLE_H_
