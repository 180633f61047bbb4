// Feeds arbitrary bytes to the tunnel's frame parser, as a tunnel server (or
// anyone on the path) could send them, and checks that whatever comes out
// stays inside the parser's bounds and does not depend on how the bytes were
// split into reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/tcp_socket.h"

using namespace QX_SHARED_NS;

namespace {

struct Outcome {
  std::vector<std::string> frames;  // "a.b.c.d:port|payload" per frame taken
  bool framingError = false;
  bool operator==(const Outcome&) const = default;
};

void check(bool condition) {
  if (!condition) std::abort();
}

// Feeds data in pieces of at most step bytes (0: all at once).
Outcome run(const uint8_t* data, size_t size, size_t step) {
  CTCPTunnel tunnel
#if QX_SHARED_MEDIA
      (true)
#endif
      ;
  Outcome outcome;
  const char* bytes = reinterpret_cast<const char*>(data);
  size_t pos = 0;
  // Every round consumes at least one byte or ends, so this stays bounded.
  while (pos < size) {
    const size_t piece = step == 0 ? size - pos : std::min(step, size - pos);
    size_t consumed = 0;
    const bool complete = tunnel.feed(bytes + pos, piece, consumed);
    check(consumed <= piece);
    pos += consumed;
    check(tunnel.headerText().size() <= CTCPTunnel::kMaxHeader);
    check(tunnel.payload().size() <= CTCPTunnel::kMaxContentLength);
    if (tunnel.framingError()) {
      check(!complete);
      outcome.framingError = true;
      break;
    }
    if (complete) {
      check(tunnel.headerComplete());
      check(tunnel.contentLength() >= 1 &&
            static_cast<size_t>(tunnel.contentLength()) <= CTCPTunnel::kMaxContentLength);
      check(tunnel.payload().size() == static_cast<size_t>(tunnel.contentLength()));
      check(tunnel.peerPort() >= 1 && tunnel.peerPort() <= 65535);
      // A buffer one byte short is refused and keeps the frame.
      char buffer[CTCPTunnel::kMaxContentLength + 1];
      size_t len = tunnel.payload().size() - 1;
      check(!tunnel.takeFrame(nullptr, buffer, &len));
      sockaddr_in from{};
      len = sizeof buffer - 1;
      const std::string host = tunnel.peerHost();
      check(tunnel.takeFrame(&from, buffer, &len));
      check(from.sin_family == AF_INET && from.sin_port != 0);
      check(!tunnel.frameComplete() && tunnel.headerText().empty());
      outcome.frames.push_back(host + ":" + std::to_string(ntohs(from.sin_port)) + "|" +
                               std::string(buffer, len));
    } else {
      check(consumed == piece);
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Outcome whole = run(data, size, 0);
  check(run(data, size, 1) == whole);
  check(run(data, size, 7) == whole);
  return 0;
}
