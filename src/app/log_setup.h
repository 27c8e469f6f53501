// Where the process log goes.
//
// The log file lies in the working folder. When it cannot be opened there
// (no rights, or something other than a regular file in its place), the
// log goes to a file of the same name in the user's own state folder
// instead (platform::UserStateFile), which an installed program's users can
// write and a support person can find; an ERROR record on standard error
// says so: "Unable to create and/or open log file. Will log to <that
// file's path>. Error: <why>". When that fails too, the log stays on
// standard error, after the same record with "Will log to Stderr" and an
// ERROR record that says why the per-user file failed.
#ifndef BRANTEL_APP_LOG_SETUP_H_
#define BRANTEL_APP_LOG_SETUP_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "platform/file.h"

namespace brantel::app {

// The file system and streams as the log setup sees them; tests hand in
// fakes.
struct LogPlaces {
  // Opens a log file for appending (platform::OpenAppendFile).
  std::function<Result<std::unique_ptr<platform::AppendFile>>(
      std::string_view path)>
      open;
  // The path of a file in the per-user folder, created as needed
  // (platform::UserStateFile).
  std::function<Result<std::string>(std::string_view name)> user_file;
  ByteWriter* err = nullptr;  // standard error
  std::function<LocalTime()> clock;
};

// The real places: the platform's files and standard error.
LogPlaces ProcessLogPlaces();

// Installs the process-wide logger for the log file `name`, as above.
// Returns the open log file, or null when the records go to standard
// error.
std::unique_ptr<platform::AppendFile> StartLog(std::string_view name,
                                               const LogPlaces& places);

}  // namespace brantel::app

#endif  // BRANTEL_APP_LOG_SETUP_H_
