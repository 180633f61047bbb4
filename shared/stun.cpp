#include "shared/stun.h"

#include <cstring>
#include <arpa/inet.h>
#include <vector>
#include <memory>
#include <algorithm>

#include "platform/random.h"
#include "shared/traces.h"
#include "shared/udp_socket.h"

namespace QX_SHARED_NS {

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kChangeRequest = 0x0003;
constexpr size_t kHeaderSize = 20;
constexpr size_t kIdOffset = 4;
constexpr uint8_t kFamilyIPv4 = 1;

uint16_t readU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void writeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

std::array<uint8_t, kStunRequestSize> makeStunBindingRequest(StunTransactionId* id) {
  StunTransactionId fresh;
  qx::randomBytes(fresh.data(), fresh.size());
  if (id != nullptr) *id = fresh;

  std::array<uint8_t, kStunRequestSize> request{};
  writeU16(&request[0], kBindingRequest);
  writeU16(&request[2], 8);
  std::memcpy(&request[kIdOffset], fresh.data(), fresh.size());
  writeU16(&request[20], kChangeRequest);
  writeU16(&request[22], 4);
  // Bytes 24..27 stay 0: neither address nor port is to change.
  return request;
}

bool parseStunBindingAnswer(const uint8_t* data, size_t length, const StunTransactionId& id,
                            sockaddr_in* mapped) {
  if (data == nullptr || length < kHeaderSize) return false;
  if (readU16(data) != kBindingSuccess) return false;
  const size_t end = kHeaderSize + readU16(data + 2);
  if (end > length) return false;
  if (std::memcmp(data + kIdOffset, id.data(), id.size()) != 0) return false;

  size_t pos = kHeaderSize;
  while (end - pos >= 4) {
    const uint16_t type = readU16(data + pos);
    const size_t valueLength = readU16(data + pos + 2);
    const size_t valueStart = pos + 4;
    if (valueLength > end - valueStart) return false;
    if (type == kMappedAddress) {
      // The first one decides; a short or non-IPv4 one is no answer.
      const uint8_t* value = data + valueStart;
      if (valueLength < 8 || value[1] != kFamilyIPv4) return false;
      if (mapped != nullptr) {
        *mapped = sockaddr_in{};
        mapped->sin_family = AF_INET;
        std::memcpy(&mapped->sin_port, value + 2, 2);
        std::memcpy(&mapped->sin_addr.s_addr, value + 4, 4);
      }
      return true;
    }
    // Values are padded to 4 bytes; a last one may end the message unpadded.
    const size_t padded = (valueLength + 3) & ~static_cast<size_t>(3);
    pos = valueStart + (padded <= end - valueStart ? padded : valueLength);
  }
  return false;
}

namespace {

constexpr size_t kQueryBufferSize = 4104;
constexpr size_t kQueryMaxDatagram = 4096;
// Longest single socket wait while an answer is awaited.
constexpr int64_t kStunPollMs = 20;

bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

bool queryStunServer(CUDPSocket& socket, const sockaddr_in& server, qx::Clock& clock, int64_t totalMs,
                     int64_t attemptMs, unsigned long restoreWaitMs,
                     const std::function<void(const sockaddr_in& from, char* data, size_t length)>& other,
                     StunQueryResult& result) {
  CTraces scope("CUDPSocketThread::queryStunServer()");
  result.localPort = socket.localPort();
  // Deadlines follow the clock; the waited time bounds the query as well, so
  // a clock that does not move (tests) cannot hold it forever.
  const qx::Deadline total = qx::Deadline::in(clock, totalMs);
  int64_t waitedTotal = 0;
  std::vector<StunTransactionId> sent;
  std::unique_ptr<char[]> buffer(new char[kQueryBufferSize]);
  bool answered = false;
  while (!answered && !total.expired(clock) && waitedTotal < totalMs) {
    StunTransactionId id;
    const auto request = makeStunBindingRequest(&id);
    if (!socket.sendTo(server, reinterpret_cast<const char*>(request.data()), request.size())) {
      scope.trace("Sending the binding request failed.");
      break;
    }
    // A late answer to an earlier request of this query is as good.
    sent.push_back(id);
    const qx::Deadline attempt = qx::Deadline::in(clock, attemptMs);
    int64_t waited = 0;
    while (!answered && !attempt.expired(clock) && waited < attemptMs) {
      const int64_t wait = std::clamp<int64_t>(
          std::min(attempt.remainingMs(clock), attemptMs - waited), 1,
          kStunPollMs);
      socket.setTimeout(static_cast<unsigned long>(wait));
      sockaddr_in from{};
      size_t len = kQueryMaxDatagram;
      if (!socket.recvFrom(&from, buffer.get(), &len)) {
        waited += wait;
        waitedTotal += wait;
        continue;
      }
      if (sameEndpoint(from, server)) {
        sockaddr_in mapped{};
        const auto* data = reinterpret_cast<const uint8_t*>(buffer.get());
        for (const StunTransactionId& candidate : sent) {
          if (parseStunBindingAnswer(data, len, candidate, &mapped)) {
            result.externalPort = ntohs(mapped.sin_port);
            result.externalAddress = mapped.sin_addr;
            answered = true;
            break;
          }
        }
        if (!answered) scope.trace("Ignoring a datagram from the STUN server that is no answer.");
        continue;
      }
      buffer[len] = '\0';
      if (other) other(from, buffer.get(), len);
    }
  }
  socket.setTimeout(restoreWaitMs);
  return answered;
}


}  // namespace QX_SHARED_NS
