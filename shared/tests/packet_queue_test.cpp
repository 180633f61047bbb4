#include "shared/packet_queue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "shared/tests/address_util.h"
#include "shared/tests/trace_capture.h"
#include "shared/traces.h"

using namespace QX_SHARED_NS;

namespace {

using qxtest::makeAddress;
using qxtest::sameAddress;

bool isZero(const sockaddr_in& a) {
  const sockaddr_in zero{};
  return std::memcmp(&a, &zero, sizeof a) == 0;
}

using QX_SHARED_NS::testing::TraceCapture;

class PacketQueueTest : public ::testing::Test {
 protected:
  bool put(CPacketQueue& q, const std::string& text, const sockaddr_in& from) {
    return q.enqueue(from, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  // The next datagram as text; "<none>" when dequeue failed.
  std::string take(CPacketQueue& q, sockaddr_in* from = nullptr) {
    std::vector<unsigned char> buffer(q.slotSize());
    sockaddr_in address;
    std::memset(&address, 0xab, sizeof address);
    size_t len = 12345;
    if (!q.dequeue(address, buffer.data(), buffer.size(), len)) {
      EXPECT_TRUE(isZero(address));
      EXPECT_EQ(0u, len);
      return "<none>";
    }
    if (from != nullptr) *from = address;
    return std::string(reinterpret_cast<const char*>(buffer.data()), len);
  }
  // The page faults of this thread so far.
  static long pageFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  }
  const sockaddr_in a1 = makeAddress(0x7f000001, 5060);
  const sockaddr_in a2 = makeAddress(0x7f000001, 5061);
};

TEST_F(PacketQueueTest, SlotSizeOfTheVariant) {
  CPacketQueue q;
#if QX_SHARED_MEDIA
  EXPECT_EQ(2048u, q.slotSize());
#else
  EXPECT_EQ(65507u, q.slotSize());  // any UDP datagram over IPv4
#endif
}

TEST_F(PacketQueueTest, FullRingDropsTheOldest) {
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(3));
  EXPECT_EQ(3, q.capacity());
  const sockaddr_in addresses[] = {makeAddress(0x7f000001, 1), makeAddress(0x7f000001, 2),
                                   makeAddress(0x7f000001, 3), makeAddress(0x7f000001, 4)};
  const char* texts[] = {"A", "B", "C", "D"};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(put(q, texts[i], addresses[i]));
  EXPECT_EQ(3, q.getNumberOfPackets());
  for (int i = 1; i < 4; ++i) {
    sockaddr_in from{};
    EXPECT_EQ(texts[i], take(q, &from));
    EXPECT_TRUE(sameAddress(addresses[i], from)) << i;
  }
  EXPECT_EQ("<none>", take(q));
  EXPECT_EQ(0, q.getNumberOfPackets());
}

TEST_F(PacketQueueTest, FullRingIsTracedOncePerDrop) {
  TraceCapture capture;
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(3));
  for (const char* text : {"A", "B", "C", "D"}) EXPECT_TRUE(put(q, text, a1));
#if QX_SHARED_MEDIA
  EXPECT_EQ(1, capture.count("+- CPacketQueue::enqueue(): Caution - queue full."));
  EXPECT_EQ(0, capture.count("| Caution - queue full."));
#else
  EXPECT_EQ(1, capture.count("+- CPacketQueue::enqueue"));
  EXPECT_EQ(1, capture.count("| Caution - queue full."));
#endif
  EXPECT_EQ(1, capture.count("+-"));
}

TEST_F(PacketQueueTest, ExactSlotSizeIsStoredOneMoreIsRefused) {
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(2));
  std::string full(q.slotSize(), '\0');
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>(i * 7 + 1);
  EXPECT_TRUE(put(q, full, a1));
  EXPECT_FALSE(put(q, full + "x", a2));
  EXPECT_EQ(1, q.getNumberOfPackets());
  sockaddr_in from{};
  EXPECT_EQ(full, take(q, &from));
  EXPECT_TRUE(sameAddress(a1, from));
  EXPECT_EQ("<none>", take(q));
}

// The slots start small and grow for a longer datagram, the ring in any
// state: the datagrams queued before move whole and in order, a full ring
// still drops its oldest, and the grown slots stay for the next ones.
TEST_F(PacketQueueTest, SlotsGrowForALongerDatagramKeepingTheQueuedOnes) {
  struct Case {
    int queued;  // short datagrams put first
    int taken;   // of them, taken before the long one comes
  };
  const std::string longOne = [] {
    std::string text(CPacketQueue::kDefaultSlotSize, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 13 + 5);
    return text;
  }();
  for (const Case& c : {Case{0, 0}, Case{2, 0}, Case{3, 2}, Case{4, 1}, Case{4, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.queued << " queued, " << c.taken << " taken");
    CPacketQueue q;
    ASSERT_TRUE(q.allocateBuffer(4));
    EXPECT_EQ(CPacketQueue::kInitialSlotSize, q.reservedSlotSize());
    std::vector<std::string> expected;
    for (int i = 0; i < c.queued; ++i) {
      const std::string text(CPacketQueue::kInitialSlotSize - static_cast<size_t>(i), static_cast<char>('a' + i));
      ASSERT_TRUE(put(q, text, makeAddress(0x7f000001, static_cast<uint16_t>(100 + i))));
      expected.push_back(text);
    }
    for (int i = 0; i < c.taken; ++i) EXPECT_EQ(expected[static_cast<size_t>(i)], take(q));
    expected.erase(expected.begin(), expected.begin() + c.taken);
    ASSERT_TRUE(put(q, longOne, a2));
    expected.push_back(longOne);
    if (expected.size() > 4) expected.erase(expected.begin());  // the full ring dropped its oldest
    EXPECT_EQ(CPacketQueue::kDefaultSlotSize, q.reservedSlotSize());
    ASSERT_EQ(static_cast<int>(expected.size()), q.getNumberOfPackets());
    for (const std::string& text : expected) {
      sockaddr_in from{};
      EXPECT_EQ(text, take(q, &from));
      if (text == longOne) {
        EXPECT_TRUE(sameAddress(a2, from));
      }
    }
    EXPECT_EQ("<none>", take(q));
    // The ring goes on at the grown size, past its end.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(put(q, longOne.substr(static_cast<size_t>(i)), a1));
    for (int i = 2; i < 6; ++i) EXPECT_EQ(longOne.substr(static_cast<size_t>(i)), take(q));
    EXPECT_FALSE(put(q, longOne + "x", a1)) << "past the slot size";
    EXPECT_EQ(0, q.getNumberOfPackets());
  }
}

// A session's first long datagram (an INVITE after the short answers to
// its REGISTERs) grows its ring: that writes the slots it moves and the one
// it fills, not every slot of the new ring. Counted in the thread's page
// faults.
TEST_F(PacketQueueTest, GrowingTouchesOnlyTheSlotsInUse) {
  const auto faults = &PacketQueueTest::pageFaults;
  constexpr int kSlots = 400;
  const size_t longest = std::min<size_t>(CPacketQueue::kDefaultSlotSize, 2048);
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(kSlots));
  ASSERT_TRUE(put(q, "short", a1));
  const std::string longOne(longest, 'L');
  const long before = faults();
  ASSERT_TRUE(put(q, longOne, a2));
  const long touched = faults() - before;
  // Each slot of the grown ring lies on a page of its own or shares one
  // with a few; the two in use take a handful.
  EXPECT_LT(touched, kSlots / 8) << "pages faulted in by one growth";
  EXPECT_EQ("short", take(q));
  EXPECT_EQ(longOne, take(q));
}

// A ring drained as it fills (a SIP account's while idle, a call's media)
// starts again at its first slot once empty, so its datagrams keep to the
// same pages instead of touching every slot in turn; what is queued comes
// out in order all the same. Counted in the thread's page faults.
TEST_F(PacketQueueTest, ADrainedRingKeepsToItsFirstSlots) {
  constexpr int kSlots = 400;
  const std::string datagram(std::min<size_t>(CPacketQueue::kDefaultSlotSize, 2048), 'd');
  std::vector<unsigned char> buffer(CPacketQueue::kDefaultSlotSize);
  sockaddr_in from{};
  size_t len = 0;
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(kSlots));
  ASSERT_TRUE(put(q, datagram, a1));  // the slots grow to its length once
  ASSERT_TRUE(q.dequeue(from, buffer.data(), buffer.size(), len));
  const long before = pageFaults();
  for (int i = 0; i < 2 * kSlots; ++i) {
    ASSERT_TRUE(put(q, datagram, a1));
    ASSERT_TRUE(q.dequeue(from, buffer.data(), buffer.size(), len));
    ASSERT_EQ(datagram.size(), len);
  }
  EXPECT_LT(pageFaults() - before, kSlots / 8) << "pages faulted in by datagrams taken as they came";
  // Emptied with two slots' worth behind its first, it still hands out in
  // order, also across a wrap.
  for (const char* text : {"1", "2", "3"}) ASSERT_TRUE(put(q, text, a1));
  EXPECT_EQ("1", take(q));
  for (int i = 4; i <= kSlots + 2; ++i) ASSERT_TRUE(put(q, std::to_string(i), a2));
  EXPECT_EQ(kSlots, q.getNumberOfPackets());
  EXPECT_EQ("3", take(q)) << "the oldest, 2, made room";
  EXPECT_EQ("4", take(q));
}

// Growth goes by powers of two and stops at the slot size; a queue of
// small packets stays small.
TEST_F(PacketQueueTest, SlotsGrowOnlyAsFarAsTheLongestDatagram) {
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(80));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(put(q, std::string(172, 'g'), a1));
  EXPECT_EQ(CPacketQueue::kInitialSlotSize, q.reservedSlotSize());
  ASSERT_TRUE(put(q, std::string(300, 'v'), a1));
  EXPECT_EQ(512u, q.reservedSlotSize());
  ASSERT_TRUE(put(q, std::string(513, 'v'), a1));
  EXPECT_EQ(1024u, q.reservedSlotSize());
  // A queue whose limit is no power of two stops at the limit.
  CPacketQueue odd(700);
  ASSERT_TRUE(odd.allocateBuffer(2));
  ASSERT_TRUE(put(odd, std::string(600, 'o'), a1));
  EXPECT_EQ(700u, odd.reservedSlotSize());
  EXPECT_EQ(std::string(600, 'o'), take(odd));
  CPacketQueue tiny(100);
  EXPECT_EQ(100u, tiny.reservedSlotSize());
}

// The largest datagram grows every slot; once the ring is empty the slots
// go back to the kept size, never while a datagram is still queued.
TEST_F(PacketQueueTest, SlotsGrownPastTheKeptSizeShrinkWhenEmpty) {
  if (CPacketQueue::kDefaultSlotSize <= CPacketQueue::kKeptSlotSize) GTEST_SKIP() << "media slots never pass it";
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(100));
  const std::string largest(CPacketQueue::kMaxUdpPayload, 'L');
  ASSERT_TRUE(put(q, largest, a1));
  ASSERT_TRUE(put(q, "small", a2));
  EXPECT_EQ(CPacketQueue::kMaxUdpPayload, q.reservedSlotSize());
  EXPECT_EQ(largest, take(q));
  EXPECT_EQ(CPacketQueue::kMaxUdpPayload, q.reservedSlotSize()) << "one datagram still queued";
  EXPECT_EQ("small", take(q));
  EXPECT_EQ(CPacketQueue::kKeptSlotSize, q.reservedSlotSize());
  // It grows again for the next one, and the ring works on.
  ASSERT_TRUE(put(q, "a", a1));
  ASSERT_TRUE(put(q, largest, a1));
  EXPECT_EQ("a", take(q));
  EXPECT_EQ(largest, take(q));
  EXPECT_EQ("<none>", take(q));
}

TEST_F(PacketQueueTest, EmptyDatagramIsADatagram) {
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(2));
  EXPECT_TRUE(q.enqueue(a1, nullptr, 0));
  EXPECT_EQ(1, q.getNumberOfPackets());
  sockaddr_in from{};
  EXPECT_EQ("", take(q, &from));
  EXPECT_TRUE(sameAddress(a1, from));
}

TEST_F(PacketQueueTest, ReleasedQueueRefusesUntilAllocatedAgain) {
  CPacketQueue q;
  EXPECT_FALSE(put(q, "never allocated", a1));
  EXPECT_EQ("<none>", take(q));

  ASSERT_TRUE(q.allocateBuffer(4));
  EXPECT_TRUE(put(q, "one", a1));
  EXPECT_TRUE(put(q, "two", a1));
  q.releaseBuffer();
  EXPECT_EQ(0, q.getNumberOfPackets());
  EXPECT_EQ(0, q.capacity());
  EXPECT_FALSE(put(q, "three", a1));
  EXPECT_EQ("<none>", take(q));

  ASSERT_TRUE(q.allocateBuffer(2));
  EXPECT_TRUE(put(q, "four", a1));
  EXPECT_EQ("four", take(q));
}

TEST_F(PacketQueueTest, ResetEmptiesButKeepsTheSlots) {
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(3));
  EXPECT_TRUE(put(q, "one", a1));
  EXPECT_TRUE(put(q, "two", a1));
  q.reset();
  EXPECT_EQ(0, q.getNumberOfPackets());
  EXPECT_EQ("<none>", take(q));
  EXPECT_TRUE(put(q, "three", a1));
  EXPECT_EQ("three", take(q));
}

TEST_F(PacketQueueTest, CapacityOneKeepsOnlyTheNewest) {
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(1));
  for (const char* text : {"first", "second", "third"}) {
    EXPECT_TRUE(put(q, text, a1));
    EXPECT_EQ(1, q.getNumberOfPackets());
  }
  EXPECT_EQ("third", take(q));
  EXPECT_EQ("<none>", take(q));
  EXPECT_TRUE(put(q, "again", a2));
  EXPECT_EQ("again", take(q));
}

TEST_F(PacketQueueTest, NonPositiveCapacityIsRefused) {
  for (int n : {0, -1, INT_MIN}) {
    CPacketQueue fresh;
    EXPECT_FALSE(fresh.allocateBuffer(n)) << n;
    EXPECT_FALSE(put(fresh, "x", a1)) << n;
    EXPECT_EQ("<none>", take(fresh));

    // A refused allocation leaves a working queue as it was.
    CPacketQueue used;
    ASSERT_TRUE(used.allocateBuffer(2));
    EXPECT_TRUE(put(used, "kept", a1));
    EXPECT_FALSE(used.allocateBuffer(n)) << n;
    EXPECT_EQ(2, used.capacity());
    EXPECT_EQ("kept", take(used));
  }
}

TEST_F(PacketQueueTest, TooSmallBufferDropsTheDatagramInsteadOfCuttingIt) {
  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(4));
  EXPECT_TRUE(put(q, std::string(100, 'L'), a1));
  EXPECT_TRUE(put(q, "short", a2));

  unsigned char small[50];
  std::memset(small, 0, sizeof small);
  sockaddr_in from;
  std::memset(&from, 0xab, sizeof from);
  size_t len = 999;
  EXPECT_FALSE(q.dequeue(from, small, sizeof small, len));
  EXPECT_EQ(0u, len);
  EXPECT_TRUE(isZero(from));
  EXPECT_EQ(0, small[0]) << "part of a dropped datagram was handed out";
  EXPECT_EQ(1, q.getNumberOfPackets());

  EXPECT_TRUE(q.dequeue(from, small, sizeof small, len));
  EXPECT_EQ("short", std::string(reinterpret_cast<const char*>(small), len));
  EXPECT_TRUE(sameAddress(a2, from));
}

// Producer and consumer on two threads, the ring wrapping all the time. Each
// datagram is filled with one byte and has a length, both derived from its
// sequence number (carried in the address): a datagram read while it was
// being overwritten would show mixed bytes or a wrong length.
TEST_F(PacketQueueTest, ConcurrentProducerAndConsumerSeeWholeDatagrams) {
  constexpr uint32_t kDatagrams = 200000;
  constexpr size_t kMaxLen = 300;
  const auto lengthOf = [](uint32_t seq) { return 1 + static_cast<size_t>(seq * 7919u % kMaxLen); };
  const auto byteOf = [](uint32_t seq) { return static_cast<unsigned char>(seq * 31u + 7u); };

  CPacketQueue q;
  ASSERT_TRUE(q.allocateBuffer(8));
  std::atomic<bool> producerDone{false};

  std::thread producer([&] {
    std::vector<unsigned char> data(kMaxLen);
    for (uint32_t seq = 1; seq <= kDatagrams; ++seq) {
      const size_t len = lengthOf(seq);
      std::memset(data.data(), byteOf(seq), len);
      q.enqueue(makeAddress(seq, static_cast<uint16_t>(seq)), data.data(), len);
    }
    producerDone = true;
  });

  uint64_t received = 0;
  uint64_t corrupt = 0;
  uint32_t lastSeq = 0;
  bool ordered = true;
  std::vector<unsigned char> buffer(q.slotSize());
  const int64_t end = qx::monotonicMs() + 60000;
  while (qx::monotonicMs() < end) {
    const bool done = producerDone.load();
    sockaddr_in from{};
    size_t len = 0;
    if (!q.dequeue(from, buffer.data(), buffer.size(), len)) {
      if (done && q.getNumberOfPackets() == 0) break;
      std::this_thread::yield();
      continue;
    }
    ++received;
    const uint32_t seq = ntohl(from.sin_addr.s_addr);
    if (seq <= lastSeq) ordered = false;
    lastSeq = seq;
    bool whole = len == lengthOf(seq) && ntohs(from.sin_port) == static_cast<uint16_t>(seq);
    for (size_t i = 0; whole && i < len; ++i) whole = buffer[i] == byteOf(seq);
    if (!whole) ++corrupt;
  }
  producer.join();
  EXPECT_TRUE(producerDone.load());
  EXPECT_GT(received, 0u);
  EXPECT_EQ(0u, corrupt);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(kDatagrams, lastSeq) << "the newest datagram was lost";
}

}  // namespace
