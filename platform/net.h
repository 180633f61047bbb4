#pragma once
// Local addresses and IPv4 name resolution.
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/export.h"

namespace qx {

struct InterfaceAddress {
  std::string name;     // e.g. "eth0"
  in_addr address{};    // network byte order
  in_addr netmask{};
  bool up = false;
  bool running = false;  // IFF_RUNNING: the link has carrier
  bool loopback = false;
};

// IPv4 addresses of all interfaces (getifaddrs), in the system's order.
QX_PLATFORM_API std::vector<InterfaceAddress> listInterfaces();

// The local address the system would send from to reach destination (a
// connected UDP socket and getsockname; no datagram is sent). False when
// there is no route.
QX_PLATFORM_API bool outgoingAddressFor(const in_addr& destination, in_addr& local);

// The address this host shows to the network: the outgoing interface of the
// default route, else the first interface that is up and not loopback, else
// 127.0.0.1. Never 127.0.1.1, which Debian maps the host name to.
QX_PLATFORM_API in_addr primaryLocalAddress();
QX_PLATFORM_API std::string primaryLocalAddressText();

// Strict dotted-quad IPv4 text (four decimal parts 0..255, nothing around
// them). Leading zeros ("010") are refused, since other parsers read them as
// octal. On failure out is zero.
QX_PLATFORM_API bool parseDottedIPv4(const char* text, in_addr& out);
QX_PLATFORM_API std::string dottedIPv4(const in_addr& address);

// host as dotted IPv4 text or, failing that, the first IPv4 address of a name
// lookup, with port, into out (AF_INET, network byte order, zero padding).
// A null or empty host or an unknown name fails and leaves out zeroed.
// Text made only of digits and dots that is not strict dotted-quad, and the
// loose numeric forms inet_aton takes ("127.1", "0x7f.0.0.1"), fail without
// any lookup.
QX_PLATFORM_API bool resolveIPv4(const char* host, uint16_t port, sockaddr_in& out);

// A port as decimal text: digits only, at most 65535; 0 only with allowZero
// (a free port). Null or empty text fails.
QX_PLATFORM_API bool parsePortText(const char* text, uint16_t& port, bool allowZero = false);

}  // namespace qx
