#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "platform/executable.h"
#include "platform/os_error.h"

namespace brantel::platform {

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  if (realpath("/proc/self/exe", buf) == nullptr) {
    return Fail(ErrnoError("realpath /proc/self/exe", errno));
  }
  return std::string(buf);
}

}  // namespace brantel::platform
