#include "app/log_setup.h"

#include <utility>

#include "platform/clock.h"
#include "platform/stdio.h"

namespace brantel::app {

LogPlaces ProcessLogPlaces() {
  LogPlaces places;
  places.open = platform::OpenAppendFile;
  places.user_file = platform::UserStateFile;
  places.err = &platform::StderrWriter();
  places.clock = platform::LocalNow;
  return places;
}

namespace {

// A log file whose last record was cut off (a full disk, a crash) gets
// this run's records on lines of their own.
void FinishCutLine(platform::AppendFile& file) {
  if (file.EndedMidLine()) (void)WriteAll(file, "\n");
}

}  // namespace

std::unique_ptr<platform::AppendFile> StartLog(std::string_view name,
                                               const LogPlaces& places) {
  auto file = places.open(name);
  if (file) {
    FinishCutLine(**file);
    log::Init(file->get(), places.clock);
    return std::move(*file);
  }
  // Where the log goes instead is known before the first record says it.
  const std::string cause =
      "Unable to create and/or open log file. Will log to ";
  std::unique_ptr<platform::AppendFile> user_log;
  auto path = places.user_file(name);
  if (path) {
    auto opened = places.open(*path);
    if (opened) {
      user_log = std::move(*opened);
      FinishCutLine(*user_log);
    } else {
      path = Fail(opened.error());
    }
  }
  log::Init(places.err, places.clock);
  if (user_log) {
    log::Error(cause + *path + ". Error: " + file.error().message());
    log::Init(user_log.get(), places.clock);
    return user_log;
  }
  log::Error(cause + "Stderr. Error: " + file.error().message());
  log::Error("Unable to open the log file in the per-user folder. Error: " +
             path.error().message());
  return nullptr;
}

}  // namespace brantel::app
