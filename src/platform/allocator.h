// Settings of the C allocator for work that frees and allocates the same
// large blocks again and again.
#ifndef BRANTEL_PLATFORM_ALLOCATOR_H_
#define BRANTEL_PLATFORM_ALLOCATOR_H_

namespace brantel::platform {

// Asks the C allocator to keep large freed blocks (up to 32 MiB each) for
// the process's next allocations instead of returning them to the system.
// A block that goes back to the system comes back as fresh pages, and
// every page then costs a fault and a clearing on first touch: the JPEG
// encoder allocates and frees its whole-image buffer once per encoding.
// Process-wide and lasting; harmless to call again. Does nothing where the
// allocator has no such setting.
void KeepLargeFreedBlocks();

// Asks the C allocator to serve every thread from at most two heaps
// rather than one heap per thread, so that what one thread frees serves
// the next thread's allocations instead of staying in a heap of its own.
// Large blocks (from 128 KiB) get mappings of their own and go back to the
// system when freed, until KeepLargeFreedBlocks asks otherwise. Many
// threads that each allocate and free large blocks (captures from many
// cameras at once) then stay near the memory they hold. Takes effect for
// threads that have not allocated yet: call it before starting them.
// Process-wide and lasting; does nothing where the allocator has no such
// setting.
void ShareHeapsAmongThreads();

// Gives the pages of freed blocks back to the system (every thread's heap),
// so that memory that was used and freed no longer counts as the
// process's. Costs a walk over the free blocks: call it after freeing
// something large, not after every free. Does nothing where the allocator
// returns freed memory by itself.
void ReturnFreedMemory();

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_ALLOCATOR_H_
