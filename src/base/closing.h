// Work that holds something it should close itself before the process
// ends: a serial port, whose exclusive mode can outlive a process that
// ends without closing it while another program holds the device (the
// other end of a pseudo-terminal), so that the next program cannot open
// it.
//
// Such work holds a ClosingGuard while the thing is open. When the browser
// leaves and the run is cut off (cmd::RunInterruptible), the process
// waits a moment for work that holds a guard to end on its own; other work
// is cut off at once, as before.
#ifndef BRANTEL_BASE_CLOSING_H_
#define BRANTEL_BASE_CLOSING_H_

#include <atomic>

namespace brantel {

class ClosingGuard {
 public:
  ClosingGuard() { held_.fetch_add(1); }
  ~ClosingGuard() { held_.fetch_sub(1); }
  ClosingGuard(const ClosingGuard&) = delete;
  ClosingGuard& operator=(const ClosingGuard&) = delete;

  // True while some guard is held.
  static bool AnyHeld() { return held_.load() > 0; }

 private:
  static inline std::atomic<int> held_{0};
};

}  // namespace brantel

#endif  // BRANTEL_BASE_CLOSING_H_
