// What the program was built for: the operating system and the processor
// architecture, in the words a browser extension uses for them.
#ifndef BRANTEL_PLATFORM_SYSTEM_H_
#define BRANTEL_PLATFORM_SYSTEM_H_

#include <string_view>

namespace brantel::platform {

// "windows" or "linux".
std::string_view SystemName();

// The processor architecture of this program (not of the machine, which
// may run it emulated), named as chrome.runtime.getPlatformInfo() names
// one: "x86-64", "x86-32", "arm64" or "arm"; "unknown" for any other.
std::string_view ArchName();

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_SYSTEM_H_
