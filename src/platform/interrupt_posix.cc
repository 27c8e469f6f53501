/*
 * Handles SIGINT in two ways: ExitOnInterrupt installs a handler that ends the process, while
 * WatchInterrupt blocks the signal and lets a detached thread collect it with sigwait. The handler
 * does not run in a thread that has SIGINT blocked, and InterruptHold relies on this to delay the
 * exit.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <utility>

#include "platform/interrupt.h"

namespace brantel::platform {
namespace {

struct Watcher {
  std::mutex mu;
  std::function<void()> callback;
  bool started = false;
};

// Never deleted, so the detached thread can still use it while static objects are destroyed at
// exit.
Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher();
  return *watcher;
}

void WaitLoop(sigset_t set) {
  Watcher& watcher = TheWatcher();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::function<void()> callback;
    {
      std::lock_guard lock(watcher.mu);
      // Taking the callback out under the lock makes it run at most once. It is called after the
      // lock is released, so it may itself call WatchInterrupt without a deadlock.
      callback = std::exchange(watcher.callback, nullptr);
    }
    if (callback) callback();
  }
}

volatile sig_atomic_t exit_code_on_interrupt = 0;

void ExitNow(int) { _exit(exit_code_on_interrupt); }

}  // namespace

void ExitOnInterrupt(int exit_code) {
  // Stored before the handler is installed, so that the handler finds the new code.
  exit_code_on_interrupt = exit_code;
  struct sigaction action = {};
  action.sa_handler = ExitNow;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

InterruptHold::InterruptHold() {
  sigset_t set;
  sigset_t old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &set, &old) == 0) {
    // Already blocked (the watcher's threads): nothing to undo.
    undo_ = sigismember(&old, SIGINT) == 0;
  }
}

InterruptHold::~InterruptHold() {
  if (!undo_) return;
  // An interrupt that came meanwhile is delivered here, and ends the
  // process now that the held stretch is over.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void WatchInterrupt(std::function<void()> on_interrupt) {
  Watcher& watcher = TheWatcher();
  std::lock_guard lock(watcher.mu);
  watcher.callback = std::move(on_interrupt);
  if (watcher.started) return;
  watcher.started = true;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitLoop, set).detach();
}

}  // namespace brantel::platform
