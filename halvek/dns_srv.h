#pragma once
// SRV lookups for the registrar of a domain ("_sip._udp.<domain>"), through
// the system resolver or a given name server.
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvek {

struct SrvTarget {
  std::string host;  // without the trailing dot
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint32_t ttl = 0;
};

struct SrvAnswer {
  // Whether any DNS answer arrived; without one rcode is meaningless.
  bool answered = false;
  // The response code of the answer (0 = NOERROR, 3 = NXDOMAIN, ...).
  int rcode = 0;
  // In the order to try them: priority ascending, then weight descending.
  std::vector<SrvTarget> targets;
};

// Queries the SRV records of name (e.g. "_sip._udp.example.test"). server:
// the name server to ask, null for the library's (its dnsServer setting),
// else the system's (resolv.conf). Waits at most timeoutMs in all.
SrvAnswer lookupSrv(const std::string& name, const sockaddr_in* server = nullptr, int timeoutMs = 3000);

// The records as the library's record text:
// "RecordType=33;TimeToLive=<t>;srvhostname=<h>;priority=<p>;weight=<w>;port=<n>;" per record, in order.
std::string srvRecordText(const SrvAnswer& answer);

}  // namespace halvek
