// Hints to the system about memory that the program is about to fill.
#ifndef BRANTEL_PLATFORM_MEMORY_H_
#define BRANTEL_PLATFORM_MEMORY_H_

#include <cstddef>

namespace brantel::platform {

// Asks for the pages of a large buffer, not yet touched, to be backed by
// huge pages where the system offers them (Linux's transparent huge
// pages): filling tens of megabytes then costs a few hundred page faults
// instead of tens of thousands. Does nothing for small buffers or where
// there is no such thing. Never fails.
void AdviseLargeBuffer(void* data, size_t size);

}  // namespace brantel::platform

#endif  // BRANTEL_PLATFORM_MEMORY_H_
