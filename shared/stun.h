#pragma once
// STUN binding requests (RFC 3489) and the checks on their answers, for the
// SIP socket and the media sockets alike.
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>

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

}  // namespace QX_SHARED_NS
