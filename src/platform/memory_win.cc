#include "platform/memory.h"

namespace brantel::platform {

// Windows gives large pages only to programs holding a privilege that
// ordinary users lack; its page faults are cheap enough without them.
void AdviseLargeBuffer(void*, size_t) {}

}  // namespace brantel::platform
