// What one media session's two packet queues hold once every slot has
// carried a packet of a codec's size, beside what slots of the full
// datagram size would hold. A held G.711 call sends and receives 172-byte
// datagrams (20 ms of PCMU behind a 12-byte RTP header).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>

#include <memory>
#include <vector>

#include "shared/packet_queue.h"
#include "shared/udp_session.h"

using namespace QX_SHARED_NS;

namespace {

size_t heapInUse() { return mallinfo2().uordblks; }

// Every slot of both queues used once, as a call of that packet size does
// within two seconds.
void fillBothWays(CUDPSession& session, size_t packet) {
  const std::vector<unsigned char> data(packet, 0x55);
  std::vector<unsigned char> buffer(CPacketQueue::kDefaultSlotSize);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(0x7f000001);
  peer.sin_port = htons(40000);
  for (int i = 0; i < 2 * CUDPSession::kQueueSlots; ++i) {
    session.addOutgoingData(data.data(), data.size(), &peer);
    session.addIncomingData(&peer, data.data(), data.size());
    sockaddr_in from{};
    size_t len = 0;
    session.getOutgoingData(from, buffer.data(), buffer.size(), len);
    session.getIncomingData(from, buffer.data(), buffer.size(), len);
  }
}

}  // namespace

static void BM_SessionQueueMemory(benchmark::State& state) {
  const auto packet = static_cast<size_t>(state.range(0));
  constexpr int kSessions = 99;
  size_t perSession = 0;
  for (auto _ : state) {
    const size_t before = heapInUse();
    std::vector<std::unique_ptr<CUDPSession>> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.push_back(std::make_unique<CUDPSession>("bench"));
      fillBothWays(*sessions.back(), packet);
    }
    perSession = (heapInUse() - before) / kSessions;
    benchmark::DoNotOptimize(sessions.data());
  }
  // Slots of the full datagram size, as a queue without growth would have.
  const double fixed = 2.0 * CUDPSession::kQueueSlots * (CPacketQueue::kDefaultSlotSize + sizeof(sockaddr_in) + sizeof(size_t));
  state.counters["bytes_per_session"] = static_cast<double>(perSession);
  state.counters["fixed_slots_bytes"] = fixed;
  state.counters["fixed_over_grown"] = fixed / static_cast<double>(perSession);
}
// G.711 and G.722 at 20 ms, L16 at 20 ms, a video datagram near the MTU.
BENCHMARK(BM_SessionQueueMemory)->Arg(172)->Arg(332)->Arg(1400)->Iterations(3);
