#pragma once
// Free ports on loopback for the tests' peers and sockets.
#include <cstdint>
#include <utility>

namespace qxtest {

// The kernel's range for ports bound to 0 (first, last).
std::pair<int, int> ephemeralPorts();
// Free ports on 127.0.0.1 for a peer to bind later; 0 when none is found.
// They are picked at random below the kernel's range for ports bound to 0,
// so the libraries' and other tests' sockets cannot be given them meanwhile.
// A port picked is leased to this process until it ends: no other test
// program (nor this one) picks it again, also before its peer has bound
// it. Peers that bind with SO_REUSEADDR (kamailio, linphone, the SIP
// library's second try) would otherwise share a port picked twice, and
// one would take the other's datagrams.
uint16_t freeUdpPort();
uint16_t freeTcpPort();
// A free UDP port whose successor is free too (for RTP and RTCP).
uint16_t freeUdpPortPair();
// A port free on both UDP and TCP (a DNS server).
uint16_t freeUdpTcpPort();
// A port free on UDP and TCP whose successor is too: a SIP peer listening
// on all its transports (TLS takes the next port).
uint16_t freeSipPorts();

}  // namespace qxtest
