#include <string.h>

#include <string>

#include "platform/os_error.h"

namespace brantel::platform {
namespace {

// strerror_r comes in two forms; these overloads take either result.
[[maybe_unused]] const char* PickText(int result, const char* buf) {
  return result == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* PickText(const char* result, const char*) {
  return result;
}

}  // namespace

Error ErrnoError(std::string_view what, int err) {
  char buf[256] = "";
  std::string text(what);
  text += ": ";
  text += PickText(strerror_r(err, buf, sizeof buf), buf);
  return Error(std::move(text));
}

}  // namespace brantel::platform
