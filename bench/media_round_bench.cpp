// What a media socket's round costs with many calls: every session's
// datagram to its sender, and each received datagram found its session.
// The sends are real (loopback, to one sink that never reads: the kernel
// drops what its buffer cannot hold, after the send).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/udp_session.h"
#include "shared/udp_socket.h"

using namespace QX_SHARED_NS;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// n sessions, each with its own peer port on loopback.
struct Calls {
  explicit Calls(int n) {
    for (int i = 0; i < n; ++i) {
      sessions.push_back(new CUDPSession("call"));
      sessions.back()->setDestination(loopback(static_cast<uint16_t>(sinkPort)), false);
      sessions.back()->setSourceAddress("127.0.0.1", static_cast<uint16_t>(30000 + i));
      list.addSession(sessions.back());
    }
  }
  CUDPSessions list;  // owns the sessions
  std::vector<CUDPSession*> sessions;
  int sinkPort = 9;  // discard: nobody listens, nothing comes back on loopback
};

}  // namespace

// One round: a 172-byte packet queued on each session, then all sent.
static void BM_SendRound(benchmark::State& state) {
  CUDPSocket socket(true);
  CUDPSocket sink(true);
  if (!socket.bindToLocalAddr(0) || !sink.bindToLocalAddr(0)) {
    state.SkipWithError("no socket");
    return;
  }
  Calls calls(static_cast<int>(state.range(0)));
  for (CUDPSession* s : calls.sessions) s->setDestination(loopback(sink.localPort()), false);
  const std::vector<unsigned char> packet(172, 0x55);
  size_t sent = 0;
  for (auto _ : state) {
    for (CUDPSession* s : calls.sessions) s->addOutgoingData(packet.data(), packet.size());
    sent += calls.list.dispatchOutgoingData(&socket);
  }
  if (sent != static_cast<size_t>(state.iterations()) * calls.sessions.size()) state.SkipWithError("a send failed");
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_SendRound)->Arg(1)->Arg(10)->Arg(99)->Unit(benchmark::kMicrosecond);

// One round's datagrams, one from each call's peer, handed to the sessions
// (each session's queue emptied after).
static void BM_DispatchRound(benchmark::State& state) {
  Calls calls(static_cast<int>(state.range(0)));
  const std::vector<unsigned char> packet(172, 0x55);
  std::vector<unsigned char> out(2048);
  for (auto _ : state) {
    for (size_t i = 0; i < calls.sessions.size(); ++i) {
      const sockaddr_in from = loopback(static_cast<uint16_t>(30000 + i));
      calls.list.dispatchIncomingData(&from, packet.data(), packet.size());
    }
    for (CUDPSession* s : calls.sessions) {
      sockaddr_in from{};
      size_t len = 0;
      s->getIncomingData(from, out.data(), out.size(), len);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DispatchRound)->Arg(1)->Arg(10)->Arg(99)->Unit(benchmark::kMicrosecond);
