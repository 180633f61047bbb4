#include "platform/thread_heap.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

long threadPageFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// AddressSanitizer's allocator keeps freed memory aside for a while and
// never hands it out again at once: what a warm-up gave back is not what
// comes next there.
bool allocatorKeepsFreedMemoryAside() { return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr; }

constexpr size_t kWarm = 96 * 1024;
// About what a call's answer allocates on one thread: buffers of a few
// kilobytes each.
constexpr size_t kPiece = 4000;
constexpr size_t kPieces = 16;

// Allocates count pieces and writes them, as a call's set-up does; the
// thread's page faults that took. The pieces stay allocated.
long allocatePieces(std::vector<char*>& pieces, size_t count) {
  const long before = threadPageFaults();
  for (size_t i = 0; i < count; ++i) {
    pieces.push_back(static_cast<char*>(std::malloc(kPiece)));
    std::memset(pieces.back(), 1, kPiece);
  }
  return threadPageFaults() - before;
}

// On a thread of its own (a fresh arena, as the program's threads have):
// the warm-up maps the pages it reports (whole pages, at least what was
// asked) and hands them back, and the thread's next allocations take them
// without a page fault; past them, fresh memory faults a page every few
// kilobytes again (what the warm-up spares a call). Once a thread.
TEST(ThreadHeap, WarmedPagesAreTheOnesTheThreadsNextAllocationsTake) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t warmed = 0, again = 0;
  long warmFaults = 0, coldFaults = 0;
  std::thread([&] {
    std::vector<char*> pieces;
    pieces.reserve(8 * kPieces);
    warmed = qx::warmThreadHeap(kWarm);
    again = qx::warmThreadHeap(kWarm);
    warmFaults = allocatePieces(pieces, kPieces);
    // Past what was warmed.
    allocatePieces(pieces, kWarm / kPiece);
    coldFaults = allocatePieces(pieces, kPieces);
    for (char* piece : pieces) std::free(piece);
  }).join();
  EXPECT_GE(warmed, kWarm);
  EXPECT_EQ(warmed % page, 0u);
  EXPECT_LT(warmed, kWarm + 8 * 1024 + page) << "no more than the last block past what was asked";
  EXPECT_EQ(again, 0u) << "a thread's second warm-up maps more";
  if (allocatorKeepsFreedMemoryAside()) GTEST_SKIP() << "the sanitizer's allocator does not reuse at once";
  EXPECT_GE(coldFaults, static_cast<long>(kPieces * kPiece / page / 2)) << "the fixture shows no fault to spare";
  EXPECT_LE(warmFaults, 2) << "pages faulted in after the warm-up";
}

// Nothing asked, nothing done; a request beyond what one warm-up looks
// through stops there instead of running on.
TEST(ThreadHeap, ZeroIsNothingAndALargeRequestIsBounded) {
  EXPECT_EQ(qx::warmThreadHeap(0), 0u);
  size_t huge = 0;
  std::thread([&] { huge = qx::warmThreadHeap(size_t{1} << 40); }).join();
  EXPECT_LE(huge, qx::kWarmHeapLookThrough + 8 * 1024);
}

}  // namespace
