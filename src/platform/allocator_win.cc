#include "platform/allocator.h"

namespace brantel::platform {

// The Windows heap has no setting for this: large blocks are always mapped
// on their own.
void KeepLargeFreedBlocks() {}

}  // namespace brantel::platform
