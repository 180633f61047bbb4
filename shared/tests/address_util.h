#pragma once
// IPv4 socket addresses for the transport tests.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace qxtest {

inline sockaddr_in makeAddress(uint32_t hostOrderAddress, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrderAddress);
  a.sin_port = htons(port);
  return a;
}

inline sockaddr_in loopbackAddress(uint16_t port = 0) { return makeAddress(INADDR_LOOPBACK, port); }

inline bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace qxtest
