#pragma once
// Where an account registers, derived from the fields a user fills in: the
// server (which may carry its port as "host:port"), the port box, the
// domain and "Find server by DNS". One function, for the engine that
// registers and for the settings dialog that checks and shows the fields.
#include <cstdint>
#include <string>

namespace quorix::engine {

constexpr uint16_t kDefaultSipPort = 5060;

// How the registrar's address is found.
enum class TServerLookup {
  Address,         // the host's address record (or the host is an address)
  ServiceRecords,  // the domain's SRV records; without any, the host's address
};

// Why the fields name no registrar.
enum class TTargetProblem {
  None,
  NoHost,   // neither server nor domain
  BadPort,  // "host:port" whose port is no number from 1 to 65535
  BadText,  // spaces or characters that cannot stand in a SIP URI's host
};

struct TAccountFields {
  std::string server;  // as typed, trimmed
  uint16_t port = kDefaultSipPort;
  std::string realm;
  bool useDNS = false;
};

struct TAccountTarget {
  std::string host;  // the registrar: the server without its port, else the domain
  uint16_t port = kDefaultSipPort;
  bool portGiven = false;  // named in the server field, or a port box off the default
  std::string domain;      // the realm; empty, the host (the registrar's own name)
  TServerLookup lookup = TServerLookup::Address;
  TTargetProblem problem = TTargetProblem::None;
};

// A server text split into host and port: "sip.example.net:5080" gives
// the host and 5080; without ':' the port is 0. False when the text after
// the ':' is no port (empty, not a number, 0, above 65535) or there are
// two of them (IPv6 addresses are not taken).
bool SplitServerText(const std::string& text, std::string& host, uint16_t& port);

// The registrar of the fields. A port given (in the server text, or a port
// box set off 5060) is looked up as an address record only; so is an
// address. Otherwise "Find server by DNS", or a domain without a server,
// asks for the domain's SRV records first.
TAccountTarget AccountTarget(const TAccountFields& fields);

}  // namespace quorix::engine
