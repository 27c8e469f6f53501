// Ending the process at once.
#ifndef BRANTEL_PLATFORM_EXIT_H_
#define BRANTEL_PLATFORM_EXIT_H_

namespace brantel::platform {

// Ends the process with exit status `code` at once, whatever its other
// threads are doing: no static destructors, no exit handlers, and on
// Windows no library detach code, which could wait for a lock that a
// thread ended in the middle of its work still holds. What was written to
// files and pipes stays written.
[[noreturn]] void ExitNow(int code);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_EXIT_H_
