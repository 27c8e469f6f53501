/*
 * Ends the process by terminating its own pseudo-handle, which needs no closing.
 */
#include "platform/exit.h"

#include <windows.h>

namespace brantel::platform {

void ExitNow(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // not reached
}

}  // namespace brantel::platform
