// Operating-system failures as Errors, worded like "open x.txt: Permission
// denied": the operation and its object, then the system's own text.
#ifndef BRANTEL_PLATFORM_OS_ERROR_H_
#define BRANTEL_PLATFORM_OS_ERROR_H_

#include <string_view>

#include "base/error.h"

namespace brantel::platform {

// "<what>: <the C library's text for errno value err>".
Error ErrnoError(std::string_view what, int err);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_OS_ERROR_H_
