#pragma once
// The library's DNS client: queries over UDP, then over TCP (CTCPSocket)
// when the answer was truncated or the server refuses datagrams (IPv4 name
// servers only), the referral walk, SRV lookups for registrars and STUN
// servers, and record lookups as text for the exports. Every lookup ends by
// its deadline, so none holds its caller longer.
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvek/dns_message.h"

namespace halvek {

// Names the server to ask, with its port, when no server is given and the
// library's dnsServer setting is empty (tests; else /etc/resolv.conf).
inline constexpr const char* kDnsServerEnv = "QUORIX_DNS_SERVER";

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

struct DnsAnswer {
  bool answered = false;  // a reply to our question arrived
  int rcode = 0;          // its response code
  // The reply (of the last server asked, after referrals); set whenever
  // answered.
  std::optional<dns::Message> message;
  bool ok() const { return answered && rcode == 0 && message.has_value(); }
};

// Whether the library asks a name server of its own (its dnsServer setting
// or $QUORIX_DNS_SERVER) in place of the system's.
bool hasOwnNameServer();

// Asks for the records of name and type. server: a dotted address with an
// optional ":port", or a host name (looked up first); empty for the
// library's, $QUORIX_DNS_SERVER's or the system's name servers. A server
// without recursion that refers to others is followed to them, each name
// server at most once per lookup. Waits at most timeoutMs in all.
DnsAnswer queryDns(const std::string& name, uint16_t type, const std::string& server, int timeoutMs);

// The answer as the library's record text ("domain=...;RecordType=...;"),
// at most limit characters of whole records; nullopt when the query failed
// (no answer, or an error code).
std::optional<std::string> dnsRecordText(const std::string& name, uint16_t type, const std::string& server,
                                         int timeoutMs, size_t limit = 4095);

// Queries the SRV records of name (e.g. "_sip._udp.example.test"). server:
// the name server to ask, null for the library's (its dnsServer setting),
// else the system's (resolv.conf). Waits at most timeoutMs in all.
SrvAnswer lookupSrv(const std::string& name, const sockaddr_in* server = nullptr, int timeoutMs = 3000);

// The records as the library's record text:
// "RecordType=33;TimeToLive=<t>;srvhostname=<h>;priority=<p>;weight=<w>;port=<n>;" per record, in order.
std::string srvRecordText(const SrvAnswer& answer);

}  // namespace halvek
