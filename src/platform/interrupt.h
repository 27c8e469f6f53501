// The console interrupt: Ctrl+C (SIGINT on POSIX), and Ctrl+Break on
// Windows.
#ifndef BRANTEL_PLATFORM_INTERRUPT_H_
#define BRANTEL_PLATFORM_INTERRUPT_H_

#include <functional>

namespace brantel::platform {

// Calls `on_interrupt` once, on a thread of its own, when the user
// interrupts the program; further interrupts are then ignored and no longer
// end the process. A later call replaces a callback that has not run yet.
//
// On POSIX the first call blocks SIGINT in the calling thread and starts a
// detached thread that waits for it with sigwait. Call it on the main
// thread before any other thread starts, so every thread inherits the
// blocked signal. On Windows it installs a console control handler for
// CTRL_C_EVENT and CTRL_BREAK_EVENT.
void WatchInterrupt(std::function<void()> on_interrupt);

// Until WatchInterrupt is called, an interrupt ends the process at once
// with `exit_code`, running none of our code: for the stretch of a run
// that has nothing to cancel yet. Starts no thread (POSIX: a signal
// handler that calls _exit; Windows: the console control handler).
void ExitOnInterrupt(int exit_code);

// While one lives, an interrupt does not end the process at once through
// ExitOnInterrupt: the exit waits until it is destroyed. For writing
// something that must reach the reader whole, such as a frame. Holds may
// be taken on several threads at once; the exit waits for all of them.
// (POSIX: SIGINT is blocked in the calling thread meanwhile.)
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

 private:
  bool undo_ = false;  // whether the destructor has something to undo
};

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_INTERRUPT_H_
