/*
 * Asks for huge pages, taken as 2 MiB, for the part of a buffer that they can cover whole.
 */
#include <sys/mman.h>

#include <cstdint>

#include "platform/memory.h"

namespace brantel::platform {

void AdviseLargeBuffer(void* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  // From 4 MiB on, at least one whole huge page fits at any alignment: bytes 1 to 5 MiB contain 2
  // to 4.
  if (size < 2 * kHuge) return;
  // The whole huge pages inside the buffer.
  uintptr_t begin =
      (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace brantel::platform
