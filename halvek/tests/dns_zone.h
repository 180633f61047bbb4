#pragma once
// A name server's answers for the tests that script one on a UDP socket:
// the query read from its datagram, the reply written from a small zone of
// SRV and address records.
#include <arpa/inet.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "halvek/tests/dns_wire.h"

namespace halvek {

struct DnsQuery {
  uint16_t id = 0;
  std::string name;
  unsigned type = 0;  // 1 A, 33 SRV
};

// The id, question name and type of a query; nullopt for anything else.
inline std::optional<DnsQuery> parseDnsQuery(const std::string& d) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() < 13 || (at(2) & 0x80) != 0) return std::nullopt;
  DnsQuery q;
  q.id = static_cast<uint16_t>(at(0) << 8 | at(1));
  size_t p = 12;
  while (p < d.size() && at(p) != 0) {
    const size_t length = at(p);
    if (length > 63 || p + 1 + length > d.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name += d.substr(p + 1, length);
    p += 1 + length;
  }
  if (p + 5 > d.size()) return std::nullopt;
  q.type = at(p + 1) << 8 | at(p + 2);
  return q;
}

struct DnsZone {
  struct Srv {
    std::string target;
    uint16_t port = 0;
    uint16_t priority = 10;
  };
  std::map<std::string, std::vector<Srv>> srv;  // "_sip._udp.example.test"
  std::map<std::string, std::string> a;         // host name -> dotted address
  // The reply to a name the zone does not hold: 3 (NXDOMAIN), or 0 for a
  // name that exists without records of the type asked.
  unsigned missing = 3;

  // The reply to q: its records, or the missing code without any.
  std::string reply(const DnsQuery& q) const {
    std::vector<Srv> services;
    std::optional<std::string> address;
    if (q.type == 33) {
      if (const auto found = srv.find(q.name); found != srv.end()) services = found->second;
    } else if (q.type == 1) {
      if (const auto found = a.find(q.name); found != a.end()) address = found->second;
    }
    const unsigned count = address ? 1 : static_cast<unsigned>(services.size());
    Wire w;
    w.u16(q.id).u16(0x8180 | (count == 0 ? missing : 0)).u16(1).u16(count).u16(0).u16(0);
    w.name(q.name).u16(q.type).u16(1);
    constexpr size_t kQuestionAt = 12;
    for (const Srv& s : services) {
      w.pointer(kQuestionAt).u16(33).u16(1).u32(60);
      const size_t length = w.size();
      w.u16(0).u16(s.priority).u16(0).u16(s.port).name(s.target);
      w.patch16(length, static_cast<unsigned>(w.size() - length - 2));
    }
    if (address) {
      in_addr bytes{};
      ::inet_pton(AF_INET, address->c_str(), &bytes);
      w.pointer(kQuestionAt).u16(1).u16(1).u32(60).u16(4).u32(ntohl(bytes.s_addr));
    }
    return w.bytes();
  }
};

}  // namespace halvek
