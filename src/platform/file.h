// Files: the append-only log file, whole-file writes and removal.
//
// Failures read like "open korvane-scale-log.txt: Permission denied": the
// operation, the path as given, then the system's text.
#ifndef BRANTEL_PLATFORM_FILE_H_
#define BRANTEL_PLATFORM_FILE_H_

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace brantel::platform {

// A file opened for appending: every Write is one system write at the
// file's current end, also when another process appends too. Closes the
// file when destroyed, if Close has not.
class AppendFile : public ByteWriter {
 public:
  // Closes the file; later writes fail. On failure returns
  // "close <path>: <system text>".
  virtual Status Close() = 0;
};

// Opens `path` write-only for appending, creating it with permission bits
// 0644 (on Windows: not read-only) when absent; never truncates. The
// handle is not inherited by child processes. Others may read and write
// the file meanwhile. On failure returns "open <path>: <system text>".
Result<std::unique_ptr<AppendFile>> OpenAppendFile(std::string_view path);

// Writes `data` as the whole content of `path`: creates the file with the
// permission bits `mode` (on Windows only the owner's write bit counts:
// without it the file is read-only) or truncates an existing one. On
// failure returns "open <path>: ...", "write <path>: ..." or
// "close <path>: ...".
Status WriteWholeFile(std::string_view path, std::string_view data, int mode);

// Deletes the file `path`. On failure returns "remove <path>: <system
// text>" and, when `not_found` is given, sets it to whether the failure is
// the absence of the file (or of a folder on its path); on success sets it
// to false.
Status RemoveFile(std::string_view path, bool* not_found = nullptr);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_FILE_H_
