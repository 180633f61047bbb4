#include "platform/thread_heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qx {

namespace {

// Touches the pages of [block, block + size) the kernel has not mapped yet;
// returns how many bytes of pages that made.
size_t mapUnmappedPages(char* block, size_t size, uintptr_t page) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(block) + size;
  std::vector<unsigned char> resident((to - from + page - 1) / page);
  if (mincore(reinterpret_cast<void*>(from), to - from, resident.data()) != 0) return 0;
  size_t made = 0;
  for (size_t i = 0; i < resident.size(); ++i) {
    if ((resident[i] & 1) != 0) continue;
    // A byte of the block on that page: the block is ours to write.
    const uintptr_t at = std::max(from + i * page, reinterpret_cast<uintptr_t>(block));
    *reinterpret_cast<volatile char*>(at) = 0;
    made += page;
  }
  return made;
}

}  // namespace

size_t warmThreadHeap(size_t bytes) {
  // Once a thread: a second warm-up would map as much again each time.
  thread_local bool warmed = false;
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (bytes == 0 || pageSize <= 0 || warmed) return 0;
  warmed = true;
  // Blocks well below the size where malloc maps memory of its own (128 KB
  // at first): they come from the thread's arena. Given back newest first,
  // so those taken from the arena's end join it again rather than waiting
  // in a bin.
  constexpr size_t kBlock = 8 * 1024;
  std::vector<void*> blocks;
  blocks.reserve(kWarmHeapLookThrough / kBlock);
  size_t made = 0;
  while (made < bytes && blocks.size() < kWarmHeapLookThrough / kBlock) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    blocks.push_back(block);
    made += mapUnmappedPages(static_cast<char*>(block), kBlock, static_cast<uintptr_t>(pageSize));
  }
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  return made;
}

}  // namespace qx
