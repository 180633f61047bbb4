#pragma once
// A thread's share of the heap, mapped ahead of the work that needs it.
#include <cstddef>

#include "platform/export.h"

namespace qx {

// Has the calling thread's allocator hand it memory until `bytes` of it lay
// on pages the kernel had not mapped yet, maps those pages (touching them)
// and gives all of it back. The pages stay with the allocator's free memory
// (its arena for this thread, made here if the thread had none), so what the
// thread allocates next takes pages already mapped instead of faulting each
// in: for a thread whose first use of many pages is in a hurry (a call's
// answer), paid once while it is idle, at the cost of those pages' memory.
// Free memory the allocator already held on mapped pages is looked through
// and left as it was, up to kWarmHeapLookThrough. Once a thread: later
// calls do nothing (each would map as much again). Returns the bytes newly
// mapped (whole pages).
QX_PLATFORM_API size_t warmThreadHeap(size_t bytes);

// How much of the allocator's memory one warm-up takes and gives back at
// most.
inline constexpr size_t kWarmHeapLookThrough = 4 * 1024 * 1024;

}  // namespace qx
