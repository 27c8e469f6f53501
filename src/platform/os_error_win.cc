/*
 * Builds an Error from the caller's label and the C runtime's text, or "unknown error" when there
 * is none.
 */
#include <string.h>

#include <string>

#include "platform/os_error.h"

namespace brantel::platform {

Error ErrnoError(std::string_view what, int err) {
  char buf[256] = "";
  if (strerror_s(buf, sizeof buf, err) != 0) buf[0] = '\0';
  std::string text(what);
  text += ": ";
  text += buf[0] != '\0' ? buf : "unknown error";
  return Error(std::move(text));
}

}  // namespace brantel::platform
