#include "platform/allocator.h"

namespace brantel::platform {

// The Windows heap has no setting for this: large blocks are always mapped
// on their own.
void KeepLargeFreedBlocks() {}

// One process heap serves every thread.
void ShareHeapsAmongThreads() {}

// Large blocks go back to the system when they are freed.
void ReturnFreedMemory() {}

}  // namespace brantel::platform
