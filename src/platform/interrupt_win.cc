#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/interrupt.h"

namespace brantel::platform {
namespace {

struct Watcher {
  std::mutex mu;
  std::function<void()> callback;
  bool installed = false;
};

Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher();
  return *watcher;
}

// Runs on a thread that the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  Watcher& watcher = TheWatcher();
  std::function<void()> callback;
  {
    std::lock_guard lock(watcher.mu);
    callback = std::exchange(watcher.callback, nullptr);
  }
  if (callback) callback();
  return TRUE;
}

}  // namespace

void WatchInterrupt(std::function<void()> on_interrupt) {
  Watcher& watcher = TheWatcher();
  std::lock_guard lock(watcher.mu);
  watcher.callback = std::move(on_interrupt);
  if (watcher.installed) return;
  watcher.installed = true;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace brantel::platform
