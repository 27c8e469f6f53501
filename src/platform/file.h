// Files: the append-only log file and the per-user folder that takes it
// when the working folder cannot, whole-file writes and removal.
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

  // Whether the file, when it was opened, ended with a byte other than a
  // line feed: an earlier writer's last line was cut off. False for an
  // empty file, and when the end could not be read.
  virtual bool EndedMidLine() const { return false; }
};

// Opens `path` write-only for appending, creating it with permission bits
// 0644 (on Windows: not read-only) when absent; never truncates. The
// handle is not inherited by child processes. Others may read and write
// the file meanwhile. On failure returns "open <path>: <system text>".
//
// Only a regular file is opened: a symbolic link in its place (also one
// that points at a regular file, or at nothing; on Windows any reparse
// point) fails with "open <path>: is a symbolic link", a folder, device,
// pipe or socket with "open <path>: not a regular file", without writing
// to it or following it. Whoever controls the folder cannot turn the
// appends to another file.
Result<std::unique_ptr<AppendFile>> OpenAppendFile(std::string_view path);

// The path of the file `name` in the per-user folder of this program's
// state, the folder created as needed: "%LOCALAPPDATA%\Brantel\<name>" on
// Windows; "$XDG_STATE_HOME/brantel/<name>", else
// "$HOME/.local/state/brantel/<name>" elsewhere, where folders made along
// the way are private to the user (0700) and a relative XDG_STATE_HOME is
// ignored, as the XDG base-directory rules say. Fails when the environment
// names no absolute folder ("no per-user folder: ..."), when a folder
// cannot be created ("create folder <path>: <system text>"), or when the
// program's own folder is a symbolic link ("folder <path>: is a symbolic
// link") or no folder ("folder <path>: not a folder").
Result<std::string> UserStateFile(std::string_view name);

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
