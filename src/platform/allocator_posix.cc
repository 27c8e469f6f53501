#include <cstdlib>  // defines __GLIBC__ on glibc

#include "platform/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brantel::platform {

void KeepLargeFreedBlocks() {
#if defined(__GLIBC__)
  // glibc serves blocks above the mmap threshold from their own mappings
  // and unmaps them on free; the threshold's largest value is 32 MiB.
  // Below it, blocks come from the heap, whose top is kept up to the trim
  // threshold.
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
    return true;
  }();
  (void)done;
#endif
}

void ShareHeapsAmongThreads() {
#if defined(__GLIBC__)
  // Two heaps: measured with eight cameras at once on two cores, one heap
  // costs a fifth more time in lock waits, and one per thread keeps up to
  // two thirds more memory than the captures hold.
  // Blocks from 128 KiB up get mappings of their own, which go back to the
  // system when they are freed. By default glibc raises that threshold to
  // the size of each such block freed (up to 32 MiB), and the blocks below
  // it then come from the heaps, where malloc_trim cannot return what has
  // gathered at the top of a heap other than the main one.
  static const bool done = [] {
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return true;
  }();
  (void)done;
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace brantel::platform
