/*
 * Looks up a STUN server by SRV record and then runs the STUN exchange, at most once until the
 * flag is reset. stunDiscoveryDue only reads the conditions; discoverStunServer checks them again,
 * claims the run through the shared flag and stores each server it tries in the settings.
 */
#include "halvek/stun_discovery.h"

#include <atomic>
#include <vector>

#include "halvek/sip_frame.h"
#include "halvek/sip_socket_thread.h"
#include "shared/traces.h"
#include "tesmar/tesmar.h"

namespace halvek {

namespace {
std::atomic<bool> g_stunDiscoveryRan{false};
}  // namespace

bool stunDiscoveryDue(const SipAccountView& view) {
  const LibrarySettings s = settings();
  return s.stunServer.empty() && !s.stunFallbackDomain.empty() && view.useExternalAddress &&
         !g_stunDiscoveryRan.load();
}

bool discoverStunServer(const SipAccountView& view, const std::function<SrvAnswer(const std::string&)>& lookup) {
  // The exchange settles a race: of two callers that both find the lookup due, one goes on. The
  // claim stands even when no domain has a server.
  if (!stunDiscoveryDue(view) || g_stunDiscoveryRan.exchange(true)) return false;
  const LibrarySettings s = settings();
  CTraces scope("discoverStunServer()");
  std::vector<std::string> domains{view.domain};
  // A fallback equal to the account's domain is not asked twice.
  if (s.stunFallbackDomain != view.domain) domains.push_back(s.stunFallbackDomain);
  for (const std::string& domain : domains) {
    if (domain.empty()) continue;
    const SrvAnswer answer = lookup("_stun._udp." + domain);
    if (answer.targets.empty()) continue;
    const std::string server = answer.targets.front().host + ":" + std::to_string(answer.targets.front().port);
    scope.trace("STUN server of '%s': '%s'", domain.c_str(), server.c_str());
    rtpSetSTUNServerAddress(server.c_str());
    updateSettings([&](LibrarySettings& settings) { settings.stunServer = server; });
    CUDPSocketThread* thread = sipSocketThread();
    // A failed exchange moves on to the next domain.
    if (thread == nullptr || thread->discoverExternal()) return true;
  }
  return true;
}

void resetStunDiscovery() { g_stunDiscoveryRan.store(false); }

}  // namespace halvek
