/*
 * Picks the architecture name at compile time from the compiler's predefined macros, so exactly
 * one return statement is compiled in.
 */
#include "platform/system.h"

namespace brantel::platform {

std::string_view ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86-64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86-32";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace brantel::platform
