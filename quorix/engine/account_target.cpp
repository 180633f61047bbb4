/*
 * Turns the typed account fields into the registrar's host, port, domain and kind of lookup.
 * AccountTarget splits the server text first, fills a missing server from the domain and a missing
 * domain from the host, then checks the characters and settles port and lookup last. A problem
 * ends it early, and the members not yet set keep their defaults.
 */
#include "quorix/engine/account_target.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/net.h"

namespace quorix::engine {
namespace {

bool IsAddress(const std::string& host) {
  in_addr address{};
  return qx::parseDottedIPv4(host.c_str(), address);
}

// What a SIP URI's host may not hold, and what a user pastes by mistake.
bool HasBadCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '"' || c == '<' || c == '>' || c == ';' || c == '@' || c == '/';
  });
}

}  // namespace

bool SplitServerText(const std::string& text, std::string& host, uint16_t& port) {
  const size_t colon = text.find(':');
  port = 0;
  if (colon == std::string::npos) {
    host = text;
    return true;
  }
  host = text.substr(0, colon);
  if (text.find(':', colon + 1) != std::string::npos) return false;
  const std::string digits = text.substr(colon + 1);
  return qx::parsePortText(digits.c_str(), port);
}

TAccountTarget AccountTarget(const TAccountFields& fields) {
  TAccountTarget t;
  std::string host;
  uint16_t named = 0;
  if (!SplitServerText(fields.server, host, named)) {
    t.problem = TTargetProblem::BadPort;
    return t;
  }
  const bool noServer = host.empty();
  t.host = noServer ? fields.realm : host;
  t.domain = fields.realm.empty() ? t.host : fields.realm;
  if (t.host.empty()) {
    // With the server ":5080" and no domain a port was named, so the problem is BadText; with both
    // fields blank it is NoHost.
    t.problem = noServer && named == 0 ? TTargetProblem::NoHost : TTargetProblem::BadText;
    return t;
  }
  if (HasBadCharacter(t.host) || HasBadCharacter(t.domain)) {
    t.problem = TTargetProblem::BadText;
    return t;
  }
  t.port = named != 0 ? named : fields.port;
  if (t.port == 0) t.port = kDefaultSipPort;
  // "host:5060" counts as a given port although it is the default, and so does a port box of 0,
  // which was replaced by 5060 above.
  t.portGiven = named != 0 || fields.port != kDefaultSipPort;
  const bool askDns = fields.useDNS || noServer;
  t.lookup = askDns && !t.portGiven && !IsAddress(t.host) ? TServerLookup::ServiceRecords : TServerLookup::Address;
  return t;
}

}  // namespace quorix::engine
