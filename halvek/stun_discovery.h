#pragma once
// The first REGISTER of a library run without a STUN server, for an account
// that wants its external address, waits for one to be looked up (on the
// lookup thread): the "_stun._udp." SRV record of the account's domain,
// else of the STUN fallback domain, then the STUN exchange.
#include <functional>
#include <string>

#include "halvek/dns_client.h"
#include "halvek/sip_dialog.h"

namespace halvek {

// Whether that lookup is still to come for view.
bool stunDiscoveryDue(const SipAccountView& view);
// That lookup; lookup answers SRV queries. True when it ran (once per run).
bool discoverStunServer(const SipAccountView& view, const std::function<SrvAnswer(const std::string&)>& lookup);
void resetStunDiscovery();

}  // namespace halvek
