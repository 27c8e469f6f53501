/*
 * Ends the process through _exit, which leaves stdio buffers unflushed.
 */
#include "platform/exit.h"

#include <unistd.h>

namespace brantel::platform {

void ExitNow(int code) { _exit(code); }

}  // namespace brantel::platform
