#pragma once
// STUN binding requests (RFC 3489) and the checks on their answers, for the
// SIP socket and the media sockets alike.
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include <functional>

#include "platform/clock.h"
#include "shared/namespace.h"

namespace QX_SHARED_NS {

constexpr size_t kStunRequestSize = 28;
using StunTransactionId = std::array<uint8_t, 16>;

// A binding request with a CHANGE-REQUEST of 0 and a new random
// transaction id (returned in id).
std::array<uint8_t, kStunRequestSize> makeStunBindingRequest(StunTransactionId* id);

// Reads a binding answer: a success response (0x0101) to transaction id,
// whose length field matches the datagram, with a MAPPED-ADDRESS of family
// IPv4 and at least 8 bytes; the attribute walk never leaves the datagram.
// On success mapped holds the address and port (network byte order in
// sin_addr and sin_port).
bool parseStunBindingAnswer(const uint8_t* data, size_t length, const StunTransactionId& id,
                            sockaddr_in* mapped);

class CUDPSocket;

struct StunQueryResult {
  uint16_t localPort = 0;
  uint16_t externalPort = 0;
  in_addr externalAddress{};
};

// Sends binding requests to server through socket (a new one every
// attemptMs) until one of them is answered or totalMs have passed. Every
// other datagram that arrives meanwhile goes to other (the caller's
// dispatch), so calls and registrations keep flowing. The socket's receive
// wait is restoreWaitMs afterwards. The caller holds the socket's owner lock.
bool queryStunServer(CUDPSocket& socket, const sockaddr_in& server, qx::Clock& clock, int64_t totalMs,
                     int64_t attemptMs, unsigned long restoreWaitMs,
                     const std::function<void(const sockaddr_in& from, char* data, size_t length)>& other,
                     StunQueryResult& result);

}  // namespace QX_SHARED_NS
