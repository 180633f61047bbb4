// What the socket threads pay per datagram: queue hand-over, and a trace
// call while tracing is off.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "shared/packet_queue.h"
#include "shared/traces.h"

using namespace QX_SHARED_NS;

static void BM_PacketQueueRoundTrip(benchmark::State& state) {
  CPacketQueue queue;
  queue.allocateBuffer(100);
  std::vector<unsigned char> datagram(static_cast<size_t>(state.range(0)), 'x');
  std::vector<unsigned char> out(queue.slotSize());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  for (auto _ : state) {
    queue.enqueue(address, datagram.data(), datagram.size());
    size_t len = 0;
    queue.dequeue(address, out.data(), out.size(), len);
    benchmark::DoNotOptimize(len);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PacketQueueRoundTrip)->Arg(172)->Arg(800)->Arg(4096);

static void BM_TraceScopeDisabled(benchmark::State& state) {
  traces::resetForTests("/nonexistent/libbench.so");
  for (auto _ : state) {
    CTraces scope("CUDPSocket::sendTo()");
    scope.trace("Outgoing message (%u bytes) for '%s':'%u' on SIP channel:", 100u, "127.0.0.1", 5060u);
  }
}
BENCHMARK(BM_TraceScopeDisabled);
