#include "platform/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qx {
namespace {

bool isLoopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

}  // namespace

std::vector<InterfaceAddress> listInterfaces() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (const ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET) {
      entry.netmask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr;
    }
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.running = (it->ifa_flags & IFF_RUNNING) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    result.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return result;
}

bool outgoingAddressFor(const in_addr& destination, in_addr& local) {
  local.s_addr = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // any non-zero port; connect on UDP sends nothing
  to.sin_addr = destination;
  bool ok = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 &&
        self.sin_family == AF_INET && self.sin_addr.s_addr != 0) {
      local = self.sin_addr;
      ok = true;
    }
  }
  close(fd);
  return ok;
}

in_addr primaryLocalAddress() {
  // A documentation address stands for "somewhere outside"; routing to it
  // picks the default route's interface without sending anything.
  in_addr probe{};
  probe.s_addr = htonl(0xC0000201);  // 192.0.2.1
  in_addr local{};
  if (outgoingAddressFor(probe, local) && !isLoopback(local)) return local;
  for (const InterfaceAddress& iface : listInterfaces()) {
    if (iface.up && !iface.loopback && iface.address.s_addr != 0 && !isLoopback(iface.address)) {
      return iface.address;
    }
  }
  local.s_addr = htonl(INADDR_LOOPBACK);
  return local;
}

std::string primaryLocalAddressText() { return dottedIPv4(primaryLocalAddress()); }

bool parseDottedIPv4(const char* text, in_addr& out) {
  // Leading zeros ("010") are refused: inet_aton would read them as octal,
  // other parsers as decimal, so such text has no single meaning.
  out.s_addr = 0;
  if (!text) return false;
  uint32_t value = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (*p < '0' || *p > '9') return false;
    const char* start = p;
    unsigned number = 0;
    while (*p >= '0' && *p <= '9') {
      if (p - start >= 3) return false;
      number = number * 10 + static_cast<unsigned>(*p - '0');
      ++p;
    }
    if (number > 255 || (*start == '0' && p - start > 1)) return false;
    value = (value << 8) | number;
  }
  if (*p != '\0') return false;
  out.s_addr = htonl(value);
  return true;
}

std::string dottedIPv4(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address, text, sizeof text)) return std::string();
  return text;
}

bool resolveIPv4(const char* host, uint16_t port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof out);
  if (!host || !*host) return false;
  in_addr address{};
  if (!parseDottedIPv4(host, address)) {
    // Loose numeric forms ("127.1", "0x7f.0.0.1", "010.0.0.1") that the
    // resolver would still take are refused rather than read differently.
    in_addr loose{};
    if (inet_aton(host, &loose) != 0) return false;
    // Digits and dots only ("1.2.3.256") is a broken address, never a host
    // name: no top-level domain is all digits. Do not ask DNS about it.
    if (std::strspn(host, "0123456789.") == std::strlen(host)) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = false;
    for (const addrinfo* it = found; it; it = it->ai_next) {
      if (it->ai_family == AF_INET && it->ai_addr &&
          it->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        address = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr;
        ok = true;
        break;
      }
    }
    freeaddrinfo(found);
    if (!ok) return false;
  }
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  out.sin_addr = address;
  return true;
}

bool parsePortText(const char* text, uint16_t& port, bool allowZero) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > 65535) return false;
  }
  if (value == 0 && !allowZero) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace qx
