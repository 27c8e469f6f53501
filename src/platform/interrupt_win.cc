#include <windows.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/interrupt.h"
#include "platform/stdio.h"

namespace brantel::platform {
namespace {

struct Watcher {
  std::mutex mu;
  std::function<void()> callback;
  bool installed = false;
  bool exit_on_interrupt = false;
  int exit_code = 0;
  // Held shared by each InterruptHold; the exit takes it alone.
  std::shared_mutex holds;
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
    if (watcher.exit_on_interrupt) {
      // Wait until nothing that must stay whole is being written.
      watcher.holds.lock();
      RestoreStdio();
      ExitProcess(watcher.exit_code);
    }
    callback = std::exchange(watcher.callback, nullptr);
  }
  if (callback) callback();
  return TRUE;
}

void Install(Watcher& watcher) {
  if (watcher.installed) return;
  watcher.installed = true;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace

InterruptHold::InterruptHold() {
  TheWatcher().holds.lock_shared();
  undo_ = true;
}

InterruptHold::~InterruptHold() {
  if (undo_) TheWatcher().holds.unlock_shared();
}

void WatchInterrupt(std::function<void()> on_interrupt) {
  Watcher& watcher = TheWatcher();
  std::lock_guard lock(watcher.mu);
  watcher.callback = std::move(on_interrupt);
  watcher.exit_on_interrupt = false;
  Install(watcher);
}

void ExitOnInterrupt(int exit_code) {
  Watcher& watcher = TheWatcher();
  std::lock_guard lock(watcher.mu);
  watcher.exit_on_interrupt = true;
  watcher.exit_code = exit_code;
  Install(watcher);
}

}  // namespace brantel::platform
