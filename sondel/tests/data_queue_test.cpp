#include "sondel/data_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/tests/trace_capture.h"

namespace sondel {
namespace {

using testing::TraceCapture;

constexpr int kPacket = 320;
using Packet = std::array<unsigned char, kPacket>;

Packet packetOf(int value) {
  Packet p;
  p.fill(static_cast<unsigned char>(value));
  return p;
}

// Waits up to two seconds for a flag.
bool waitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 200 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.load();
}

class DataQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(q.allocate(10, kPacket)); }
  bool push(int value) {
    const Packet p = packetOf(value);
    return q.push(p.data(), p.size());
  }
  // The value the next popped packet was filled with; -1 when none.
  int pop() {
    Packet p{};
    if (!q.pop(p.data(), p.size())) return -1;
    return p[0];
  }

  CDataQueue q{"x"};
};

TEST_F(DataQueueTest, KeepsOrderAndCopiesPacketsOut) {
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(push(i));
  EXPECT_EQ(q.getNumberOfPackets(), 3);
  Packet first{};
  ASSERT_TRUE(q.pop(first.data(), first.size()));
  // Filling the ring again must not touch a packet already handed out.
  for (int i = 0; i < 20; ++i) push(100 + i);
  EXPECT_EQ(first, packetOf(1));
}

TEST_F(DataQueueTest, FullQueueDropsOldestAndTracesItsNameOnce) {
  TraceCapture traces;
  for (int i = 1; i <= 11; ++i) ASSERT_TRUE(push(i));
  EXPECT_EQ(q.getNumberOfPackets(), 10);
  EXPECT_EQ(traces.texts(), (std::vector<std::string>{"+- CDataQueue::push() - queue full.",
                                                       "| Queue name: 'x'", "+-"}));
  for (int i = 2; i <= 11; ++i) EXPECT_EQ(pop(), i);
  EXPECT_EQ(pop(), -1);
}

TEST_F(DataQueueTest, TraceOnFullCanBeSwitchedOff) {
  TraceCapture traces;
  q.setTraceOnFull(false);
  for (int i = 1; i <= 12; ++i) ASSERT_TRUE(push(i));
  EXPECT_TRUE(traces.texts().empty());
  EXPECT_EQ(pop(), 3);
}

// A consumer that takes one packet per turn while a producer gives
// `pushes[turn % size]` packets before each take.
struct CatchUpCase {
  const char* what;
  int standing;             // packets queued before the first turn
  std::vector<int> pushes;  // per turn, repeating
  int turns;
  int drops;  // counted by the queue
  int left;   // packets queued after the last take
};

TEST_F(DataQueueTest, GrownQueueCatchesUpOnceAndCountsTheDrop) {
  const CatchUpCase cases[] = {
      // A peer or device that started 80 ms late: 4 stand, kept in step.
      {"standing four", 4, {1}, 30, 4, 0},
      // The consumer's own first take found just its packet: nothing stood.
      {"in step", 0, {1}, 40, 0, 0},
      // A burst drains by the takes alone: never cut.
      {"burst", 10, {0}, 12, 0, 0},
      // Jitter: two now, none next; the queue runs empty at times.
      {"jitter", 0, {2, 0}, 40, 0, 0},
      // A producer clock 5 % fast: one extra packet every 20 turns is
      // dropped once it has stood, never more.
      {"drift", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, 100, 4, 1},
  };
  for (const CatchUpCase& c : cases) {
    SCOPED_TRACE(c.what);
    CDataQueue queue("x");
    ASSERT_TRUE(queue.allocate(10, kPacket));
    int next = 1;
    const auto give = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const Packet p = packetOf(next++);
        queue.push(p.data(), p.size());
      }
    };
    give(c.standing);
    int lastTaken = 0;
    for (int turn = 0; turn < c.turns; ++turn) {
      give(c.pushes[static_cast<size_t>(turn) % c.pushes.size()]);
      Packet p{};
      if (queue.popCatchingUp(p.data(), p.size())) {
        EXPECT_GT(p[0], lastTaken) << "order kept";
        lastTaken = p[0];
      }
    }
    EXPECT_EQ(queue.catchUpDrops(), c.drops);
    EXPECT_EQ(queue.getNumberOfPackets(), c.left);
  }
}

TEST_F(DataQueueTest, CatchUpTakesTheOldestAndTracesIt) {
  TraceCapture traces;
  for (int i = 1; i <= 3; ++i) push(i);
  std::vector<int> taken;
  for (int turn = 0; turn < CDataQueue::kCatchUpTakes + 2; ++turn) {
    push(10 + turn);
    Packet p{};
    ASSERT_TRUE(q.popCatchingUp(p.data(), p.size()));
    taken.push_back(p[0]);
  }
  // Ten takes each found four: the three oldest of the queue go at the
  // tenth, which takes the newest packet.
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 10, 11, 12, 13, 14, 15, 19, 20, 21}));
  EXPECT_EQ(q.catchUpDrops(), 3);
  EXPECT_EQ(traces.countNested("Queue 'x' caught up: 3 packets dropped."), 1);
  // A new buffer starts counting afresh.
  ASSERT_TRUE(q.allocate(10, kPacket));
  EXPECT_EQ(q.catchUpDrops(), 0);
}

TEST(DataQueueNameTest, UnnamedAndOverlongNames) {
  TraceCapture traces;
  CDataQueue unnamed;
  EXPECT_STREQ(unnamed.name(), "unknown");
  ASSERT_TRUE(unnamed.allocate(1, 4));
  const unsigned char word[4] = {1, 2, 3, 4};
  unnamed.push(word, 4);
  unnamed.push(word, 4);
  EXPECT_EQ(traces.count("| Queue name: 'unknown'"), 1);

  const std::string longName(300, 'n');
  CDataQueue named(longName.c_str());
  EXPECT_EQ(std::string(named.name()), longName.substr(0, CDataQueue::kMaxNameLength));
}

TEST(DataQueueAllocateTest, RefusesEmptyOrNegativeSizes) {
  struct Case {
    int capacity;
    int packetSize;
  };
  for (const Case c : {Case{0, 320}, Case{-1, 320}, Case{10, 0}, Case{10, -4}}) {
    SCOPED_TRACE(std::to_string(c.capacity) + " x " + std::to_string(c.packetSize));
    CDataQueue q("q");
    ASSERT_TRUE(q.allocate(4, 4));
    EXPECT_FALSE(q.allocate(c.capacity, c.packetSize));
    // A refused size leaves no buffer behind, so nothing can divide by zero.
    EXPECT_FALSE(q.isAllocated());
    const unsigned char word[4] = {};
    EXPECT_FALSE(q.push(word, 4));
    EXPECT_EQ(q.capacity(), 0);
  }
}

TEST(DataQueueBufferTest, WithoutBufferNothingGoesInOrOut) {
  CDataQueue q("q");
  Packet p = packetOf(1);
  EXPECT_FALSE(q.push(p.data(), p.size()));
  EXPECT_FALSE(q.pop(p.data(), p.size()));
  EXPECT_FALSE(q.popLocked());
  EXPECT_FALSE(q.cycle(p.data(), p.size()));

  ASSERT_TRUE(q.allocate(10, kPacket));
  ASSERT_TRUE(q.push(p.data(), p.size()));
  q.freeBuffer();
  EXPECT_FALSE(q.isAllocated());
  EXPECT_EQ(q.getNumberOfPackets(), 0);
  EXPECT_EQ(q.capacity(), 0);
  EXPECT_EQ(q.packetSize(), 0);
  EXPECT_FALSE(q.pop(p.data(), p.size()));
  EXPECT_FALSE(q.push(p.data(), p.size()));
}

TEST_F(DataQueueTest, RefusesShortPacketsAndShortBuffers) {
  Packet p = packetOf(7);
  EXPECT_FALSE(q.push(p.data(), kPacket - 1));
  EXPECT_FALSE(q.push(nullptr, kPacket));
  EXPECT_EQ(q.getNumberOfPackets(), 0);
  ASSERT_TRUE(q.push(p.data(), kPacket));
  // A too small buffer takes nothing off the queue.
  EXPECT_FALSE(q.pop(p.data(), kPacket - 1));
  EXPECT_EQ(q.getNumberOfPackets(), 1);
  EXPECT_EQ(pop(), 7);
}

TEST_F(DataQueueTest, ResetEmptiesAndKeepsTheBuffer) {
  for (int i = 1; i <= 10; ++i) push(i);
  q.reset();
  EXPECT_EQ(pop(), -1);
  EXPECT_TRUE(q.isAllocated());
  EXPECT_EQ(q.capacity(), 10);
  ASSERT_TRUE(push(42));
  EXPECT_EQ(pop(), 42);
}

TEST_F(DataQueueTest, CycleRepeatsASoundEndlessly) {
  for (int i = 1; i <= 10; ++i) push(i);  // full, as a sound's queue is
  Packet p{};
  std::vector<int> seen;
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(q.cycle(p.data(), p.size()));
    seen.push_back(p[0]);
  }
  for (int i = 0; i < 25; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i % 10 + 1);
  EXPECT_EQ(q.getNumberOfPackets(), 10);
}

TEST(DataQueueLockTest, PopLockedHoldsTheLockUntilReleased) {
  auto queue = std::make_shared<CDataQueue>("locked");
  ASSERT_TRUE(queue->allocate(10, kPacket));
  const Packet five = packetOf(5);
  queue->push(five.data(), five.size());

  CDataQueue::LockedPacket packet = queue->popLocked();
  ASSERT_TRUE(packet);
  ASSERT_EQ(packet.size(), static_cast<size_t>(kPacket));
  auto pushed = std::make_shared<std::atomic<bool>>(false);
  std::thread producer([queue, pushed] {
    const Packet p = packetOf(9);
    queue->push(p.data(), p.size());
    pushed->store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pushed->load()) << "a push got in while the packet was locked";
  EXPECT_EQ(packet.data()[0], 5);
  EXPECT_EQ(queue->getNumberOfPackets(), 0);  // the same thread may enter again
  packet.release();
  EXPECT_FALSE(packet);
  if (waitFor(*pushed)) {
    producer.join();
  } else {
    ADD_FAILURE() << "the lock stayed held after release";
    producer.detach();  // keeps the queue alive through the shared pointer
  }
  EXPECT_EQ(queue->getNumberOfPackets(), 1);
}

TEST(DataQueueLockTest, EmptyPopLockedHoldsNoLockAndGuardsMove) {
  auto queue = std::make_shared<CDataQueue>("empty");
  ASSERT_TRUE(queue->allocate(10, kPacket));
  {
    CDataQueue::LockedPacket none = queue->popLocked();
    EXPECT_FALSE(none);
    auto pushed = std::make_shared<std::atomic<bool>>(false);
    std::thread producer([queue, pushed] {
      const Packet p = packetOf(3);
      queue->push(p.data(), p.size());
      pushed->store(true);
    });
    if (waitFor(*pushed)) {
      producer.join();
    } else {
      ADD_FAILURE() << "an empty popLocked kept the lock";
      producer.detach();
      return;
    }
  }
  // Moving a guard hands the lock over once; it is left exactly once.
  CDataQueue::LockedPacket a = queue->popLocked();
  ASSERT_TRUE(a);
  CDataQueue::LockedPacket b = std::move(a);
  EXPECT_FALSE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(b.data()[0], 3);
  b = CDataQueue::LockedPacket();
  EXPECT_FALSE(b);
  auto pushed = std::make_shared<std::atomic<bool>>(false);
  std::thread producer([queue, pushed] {
    const Packet p = packetOf(4);
    queue->push(p.data(), p.size());
    pushed->store(true);
  });
  if (waitFor(*pushed)) {
    producer.join();
  } else {
    ADD_FAILURE() << "the moved guard kept the lock";
    producer.detach();
  }
}

// A producer keeps the ring overflowing while a consumer reads: every packet
// read must be whole (all bytes from one push).
TEST(DataQueueThreadTest, PacketsReadUnderLoadAreNeverTorn) {
  CDataQueue q("load");
  ASSERT_TRUE(q.allocate(4, kPacket));
  constexpr int kPushes = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kPushes; ++i) {
      const Packet p = packetOf(i);
      q.push(p.data(), p.size());
    }
    done.store(true);
  });
  int torn = 0;
  int popped = 0;
  Packet p{};
  while (!done.load() || q.getNumberOfPackets() > 0) {
    if (!q.pop(p.data(), p.size())) continue;
    ++popped;
    for (unsigned char b : p) torn += b != p[0] ? 1 : 0;
  }
  producer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(popped, 0);
}

}  // namespace
}  // namespace sondel
