// Read-only looks at files and registry values, for the self-check that
// says why a browser cannot find this program. Nothing here changes
// anything.
#ifndef BRANTEL_PLATFORM_INSPECT_H_
#define BRANTEL_PLATFORM_INSPECT_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/browsers.h"
#include "platform/native_host_registry.h"

namespace brantel::platform {

// The target of the symbolic link `path`, or nullopt when `path` is not a
// symbolic link (or does not exist; on Windows always nullopt).
std::optional<std::string> LinkTarget(std::string_view path);

// Whether `path` names something, following symbolic links.
bool PathExists(std::string_view path);

// The whole content of the regular file `path`, at most `limit` bytes. On
// failure returns "open <path>: <system text>", "read <path>: ..." or
// "<path>: larger than <limit> bytes".
Result<std::string> ReadSmallFile(std::string_view path, size_t limit);

// Reads the regular file `path` from its start in pieces of at most 64 KiB,
// handing each to `piece` until it returns false or the file ends. On
// failure returns the texts ReadSmallFile would.
Status ReadFilePieces(std::string_view path,
                      const std::function<bool(std::string_view)>& piece);

// Whether `path` is a regular file this user may run (on Windows: a file
// whose name ends in ".exe", any case).
bool IsExecutableFile(std::string_view path);

// Whether `a` and `b` name the same file (after links; on Windows the same
// volume and file index).
bool SameFile(std::string_view a, std::string_view b);

// The default value (REG_SZ) of the key `key` under `root`, seen through
// the registry view `view`; nullopt when the key or its value does not
// exist. On failure returns the system's text; on systems without a
// registry "no registry here".
Result<std::optional<std::string>> ReadRegistryDefault(RegistryRoot root,
                                                       RegistryView view,
                                                       std::string_view key);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_INSPECT_H_
