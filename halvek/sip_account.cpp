/*
 * Keeps a SIP account registered at its registrar, places and takes its calls, and runs the rounds
 * that drive this. A REGISTER or INVITE goes out at once when its address is known; otherwise a
 * pending lookup is queued and a later round sends it. In a round, processAll holds the registry's
 * lock and lets each account fire its due timers, finish lookups and read its datagrams, which go
 * to a matching or new transaction. The account's own lock guards its fields and is taken inside
 * the registry's, so code that holds it must not ask the registry for its lock. A change that sets
 * an earlier deadline has to wake the round, because the thread sleeps by the deadlines it saw
 * last.
 */
#include "halvek/sip_account.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "halvek/dns_client.h"
#include "halvek/sip_builders.h"
#include "halvek/sip_call.h"
#include "halvek/sip_client_transaction.h"
#include "halvek/sip_event_transactions.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_lookup.h"
#include "halvek/sip_socket_thread.h"
#include "halvek/stun_discovery.h"
#include "platform/net.h"
#include "platform/thread_heap.h"
#include "shared/traces.h"
#include "shared/worker_singleton.h"

namespace halvek {
namespace {

// A registrar named by an SRV record is looked up where the record was
// found (RFC 3263): its A record from the same name servers, else by the
// system's resolver (a name of /etc/hosts, say).
bool resolveListedRegistrar(const char* host, uint16_t port, sockaddr_in& out) {
  constexpr int kLookupMs = 3000;
  const DnsAnswer answer = queryDns(host, dns::kTypeA, std::string(), kLookupMs);
  // A failed query yields an empty list, so the loop is skipped and the system's resolver below
  // gets its turn. The first A record of the answer section wins; a CNAME beside it or an
  // additional record is passed over.
  for (const dns::Record& r : answer.ok() ? answer.message->records : std::vector<dns::Record>{}) {
    if (r.section != dns::Section::Answer || r.type != dns::kTypeA || !r.known) continue;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    // The DNS code hands the address over as a number in host order, while sockaddr_in wants
    // network order.
    out.sin_addr.s_addr = htonl(static_cast<uint32_t>(r.fields[0].number));
    return true;
  }
  return resolveHost(host, port, out);
}

// A registrar named by the account: where the library has a name server
// of its own, that server replaces the system's, so it is asked for the
// address record first; else (and failing that) the system's resolver.
bool resolveNamedRegistrar(const char* host, uint16_t port, sockaddr_in& out) {
  // A dotted address needs no name server, so it goes straight to resolveHost, whatever servers
  // are set.
  const bool ask = hasOwnNameServer() && !isNumericHost(host);
  return ask ? resolveListedRegistrar(host, port, out) : resolveHost(host, port, out);
}

// The registrar of a domain found by DNS (RFC 3263): the servers the SIP
// SRV records of realm name, each looked up in their order until one has
// an address; without a usable record (none, an error, no answer at all)
// the account's own registrar host at its own port.
std::optional<sockaddr_in> findRegistrarBySrv(const std::string& realm, const std::string& host, uint16_t port,
                                              RegistrarSearch& found) {
  // Runs on the lookup thread and fills `found` as it goes. The round reads `found` once the
  // lookup reports ready, so nothing here may touch the account itself.
  CTraces scope("CSIPAccount::findRegistrarBySrv()");
  const SrvAnswer answer = lookupSrv("_sip._udp." + realm);
  std::vector<SrvTarget> targets;
  // Nothing is ever sent to port 0.
  for (const SrvTarget& t : answer.targets) {
    if (t.port != 0) targets.push_back(t);
  }
  // The whole list is recorded before any name is looked up, so `used` is an index into
  // `found.servers` as well as into `targets`. With three servers of which the first has no
  // address, `used` becomes 1 and the next server to try is entry 2.
  for (const SrvTarget& t : targets) found.servers.emplace_back(t.host, std::to_string(t.port));
  for (size_t i = 0; i < targets.size(); ++i) {
    scope.trace("Server addr: '%s'", targets[i].host.c_str());
    scope.trace("Server port: '%u'", static_cast<unsigned>(targets[i].port));
    sockaddr_in address{};
    if (resolveListedRegistrar(targets[i].host.c_str(), targets[i].port, address)) {
      found.used = static_cast<int>(i);
      return address;
    }
  }
  // Once SRV has named servers, the account's own host is no substitute for them: if none has an
  // address the search fails.
  if (!targets.empty()) {
    scope.trace("Error - no server of '%s' has an address.", realm.c_str());
    return std::nullopt;
  }
  scope.trace("No SRV record of '%s' (%s %d): registering at '%s:%u'.", realm.c_str(),
              answer.answered ? "response code" : "no answer", answer.rcode, host.c_str(), static_cast<unsigned>(port));
  sockaddr_in address{};
  // Reached with an empty server list, so the account's own host and port stay in charge of later
  // refreshes too.
  if (!host.empty() && resolveNamedRegistrar(host.c_str(), port, address)) return address;
  return std::nullopt;
}

// A leading decimal number of a parameter text; no number gives 0.
uint32_t leadingNumber(const char* text) {
  // Saturates instead of wrapping: "4294967296" gives 4294967295. A minus sign wraps into the
  // unsigned range, so "-1" also gives 4294967295. Text after the digits is ignored, "12ab" gives
  // 12.
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  uint64_t value = 0;
  while (*p >= '0' && *p <= '9' && value <= 0xFFFFFFFFULL) value = value * 10 + static_cast<uint64_t>(*p++ - '0');
  // The loop stops as soon as the value passes 32 bits, so it is at most ten times the limit plus
  // nine here and the 64-bit sum cannot overflow.
  if (value > 0xFFFFFFFFULL) value = 0xFFFFFFFFULL;
  return negative ? static_cast<uint32_t>(-static_cast<int64_t>(value)) : static_cast<uint32_t>(value);
}

// The user part of a Request-URI: between "sip:" and "@".
std::string requestUser(const CSIPMessage& request) {
  // "sip:bob@pbx" gives "bob". A URI without "@" gives an empty text, which createTransactionFor
  // does not take for a match because it asks for a non-empty user name first.
  const std::string uri = request.getRequestUri();
  const size_t scheme = uri.find("sip:");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 4;
  const size_t at = uri.find('@', from);
  if (at == std::string::npos) return std::string();
  return uri.substr(from, at - from);
}

const char* stateName(int state) { return mapAccountState(state); }

// Set while this thread runs a round: wakes asked for meanwhile are left
// out, since the round's end looks at every deadline anyway.
thread_local bool t_inRound = false;

}  // namespace

// ---- Account --------------------------------------------------------------

CSIPAccount::CSIPAccount(const Texts& texts, uintptr_t userData, CSIPAccounts* registry,
                         CUDPSocketThread* socketThread, qx::Clock* clock)
    : m_session(texts.registrarAddress.c_str(), texts.registrarAddress.empty()),
      m_registry(registry != nullptr ? registry : &accountRegistry()),
      m_socketThread(socketThread != nullptr ? socketThread : sipSocketThread()),
      m_clock(clock != nullptr ? clock : &qx::systemClock()),
      m_userData(userData),
      m_cseq(1 + randomNumber(32767)),
      m_buffer(new char[CUDPSocketThread::kMaxDatagram + 1]) {
  // The texts are filled before the session is announced to the socket thread and the account to
  // the registry: from those calls on, other threads may reach this object.
  m_texts[kParamRegistrarAddress] = texts.registrarAddress;
  m_texts[kParamRegistrarPort] = texts.registrarPort;
  m_texts[kParamUserName] = texts.userName;
  m_texts[kParamPassword] = texts.password;
  m_texts[kParamRealm] = texts.realm;
  m_texts[kParamAlias] = texts.alias;
  m_texts[kParamAuthUser] = texts.authUser;
  m_texts[kParamAudioRanking] = texts.audioRanking;
  m_texts[kParamVideoRanking] = texts.videoRanking;
  // A registrar's name is looked up when the account registers, on the
  // lookup thread: not here, under the library lock.
  if (isNumericHost(texts.registrarAddress)) setRegistrarDestination(texts.registrarAddress, texts.registrarPort);
  // What arrives for the session is handled by the registry's next round.
  if (m_socketThread != nullptr) m_socketThread->addSession(&m_session, [registry = m_registry] { registry->wake(); });
  // Last, since a round may call processInput on this account as soon as it is listed.
  m_registry->insert(this);
}

CSIPAccount::~CSIPAccount() {
  // Leaving the registry comes first, so that no round and no handle check finds an account that
  // is being taken apart. For a retired account this does nothing, as retire() has already taken
  // it off the list.
  m_registry->remove(this);
  m_transactions.deleteAll();
  // What the transactions queued last (a de-REGISTER, a BYE) still goes out.
  const qx::Deadline flushed = qx::Deadline::in(qx::systemClock(), 200);
  // Waits at most 200 ms for the socket thread to drain the queue. It goes by the system clock and
  // not the account's, because a clock moved by hand would not advance while this loop sleeps.
  while (m_socketThread != nullptr && m_session.hasOutgoingData() && !flushed.expired(qx::systemClock())) {
    qx::sleepMs(1);
  }
  // The socket thread holds a pointer to m_session, so it has to let go before the member is
  // destroyed.
  if (m_socketThread != nullptr) m_socketThread->removeSession(&m_session);
}

bool CSIPAccount::isDeleted() const {
  CCriticalSectionLock hold(&m_lock);
  return m_deleted;
}

void CSIPAccount::markDeleted() {
  CCriticalSectionLock hold(&m_lock);
  m_deleted = true;
}

bool CSIPAccount::queueMessage(const std::string& wire, const sockaddr_in& to) {
  const bool toServer = to.sin_addr.s_addr == 0;
  return queueDatagram(reinterpret_cast<const unsigned char*>(wire.data()), wire.size(), toServer ? nullptr : &to);
}

bool CSIPAccount::queueDatagram(const unsigned char* data, size_t length, const sockaddr_in* to) {
  const bool queued = m_session.addOutgoingData(data, length, to);
  if (queued && m_socketThread != nullptr) m_socketThread->wake();
  return queued;
}

void CSIPAccount::wakeRound() { m_registry->wake(); }

SipAccountView CSIPAccount::accountView() const {
  // The local address may need a route lookup; do it before taking the lock.
  const std::string local = const_cast<CSIPAccount*>(this)->localAddress();
  // One lock for the whole copy gives the request builders a consistent set: a user name never
  // goes with the password of a later change made under the same lock. The lookup thread gets such
  // a copy too and needs no access to the account.
  CCriticalSectionLock hold(&m_lock);
  SipAccountView view;
  view.userName = m_texts[kParamUserName];
  view.displayName = m_texts[kParamAlias];
  view.domain = m_texts[kParamRealm];
  view.authorizationName = m_texts[kParamAuthUser];
  view.password = m_texts[kParamPassword];
  view.localAddress = local;
  view.useExternalAddress = m_useExternal;
  view.deregisterAllContacts = m_deregisterAll;
  view.registrationInterval = m_expires;
  view.registrarAddress = m_texts[kParamRegistrarAddress];
  view.serviceRoute = m_serviceRoute;
  // A binding the registrar has confirmed goes before one merely asked for. Unset times are -1,
  // which the clock has passed, so neither branch is taken and heldContact stays empty.
  if (m_clock->nowMs() < m_heldUntil)
    view.heldContact = m_heldContact;
  else if (m_clock->nowMs() < m_askedUntil)
    view.heldContact = m_askedContact;
  view.entityTag = m_entityTag;
  view.dtmfAutomatic = m_dtmf[0];
  view.dtmfRfc2833 = m_dtmf[1];
  view.dtmfInband = m_dtmf[2];
  return view;
}

// Hands out the number and moves on in one locked step, so two REGISTERs never share a CSeq,
// whichever threads build them.
uint32_t CSIPAccount::takeRegisterCSeq() {
  CCriticalSectionLock hold(&m_lock);
  return m_cseq++;
}

std::string CSIPAccount::localAddress() {
  CCriticalSectionLock hold(&m_lock);
  return localAddressLocked();
}

// The caller holds m_lock. An address found by the route to the registrar is cached; the general
// address used without such a route is not, so the next call tries the route again. Whoever
// changes the destination has to clear m_localAddress.
std::string CSIPAccount::localAddressLocked() {
  if (m_localAddress.empty()) {
    in_addr local{};
    const sockaddr_in destination = m_session.destination();
    if (m_session.isDestinationValid() && qx::outgoingAddressFor(destination.sin_addr, local)) {
      m_localAddress = qx::dottedIPv4(local);
    } else {
      return halvek::localAddress();
    }
  }
  return m_localAddress;
}

// Both callers make sure first that the host is a dotted address; names take the way over the
// lookup thread. Returns false for an empty host or an unreadable port, and the destination is
// then left as it was.
bool CSIPAccount::setRegistrarDestination(const std::string& host, const std::string& port) {
  if (host.empty()) return false;
  // A registrar given without port listens where SIP does by default.
  uint16_t number = 5060;
  if (!port.empty() && !qx::parsePortText(port.c_str(), number)) return false;
  const bool valid = m_session.setDestinationAddress(host.c_str(), number, true);
  CCriticalSectionLock hold(&m_lock);
  // Another registrar may be reached through another interface, so the cached local address no
  // longer holds.
  if (valid) m_localAddress.clear();
  return valid;
}

int CSIPAccount::state() const {
  CCriticalSectionLock hold(&m_lock);
  return m_state;
}

int CSIPAccount::previousState() const {
  CCriticalSectionLock hold(&m_lock);
  return m_previousState;
}

void CSIPAccount::setState(int newState) {
  CCriticalSectionLock hold(&m_lock);
  // Setting the same state again leaves the previous one alone: REGISTERED, REGISTERING,
  // REGISTERING still reports REGISTERED as the state before.
  if (newState != m_state) m_previousState = m_state;
  // Calls may come now: the thread readies its heap for them after this round.
  if (newState == SIP_ACCOUNT_STATE_REGISTERED && m_state != newState && m_registry != nullptr)
    m_registry->warmHeapAfterRound();
  m_state = newState;
  // The next registration looks for its route anew and starts again with the first server of the
  // list. This is also what gets an account out of a list it has walked to the end.
  if (newState == SIP_ACCOUNT_STATE_UNREGISTERED) {
    m_localAddress.clear();
    m_registrarIndex = -1;
  }
}

bool CSIPAccount::hasRegistrarList() const {
  CCriticalSectionLock hold(&m_lock);
  return !m_registrars.empty();
}

uint32_t CSIPAccount::registerTimeoutSeconds() const {
  CCriticalSectionLock hold(&m_lock);
  return m_registerTimeout;
}

std::string CSIPAccount::registrarRealm() const {
  CCriticalSectionLock hold(&m_lock);
  return m_registrarRealm;
}

void CSIPAccount::learnRegistrarRealm(const std::string& realm) {
  CCriticalSectionLock hold(&m_lock);
  m_registrarRealm = realm;
}

// Records the registrar's answer. A grant of 0 seconds clears the binding and sets its end to -1;
// 3600 seconds granted at clock 10000 ends it at 3610000.
void CSIPAccount::holdBinding(const std::string& contact, uint32_t seconds) {
  CCriticalSectionLock hold(&m_lock);
  m_heldContact = seconds != 0 ? contact : std::string();
  m_heldUntil = m_heldContact.empty() ? -1 : m_clock->nowMs() + int64_t{seconds} * 1000;
  // Kept apart from m_heldUntil because beginRegister drops this one when the account unregisters,
  // while the Contact must stay known for its removal.
  m_boundUntil = m_heldUntil;
  // Answered: nothing is left in doubt.
  m_askedContact.clear();
  m_askedUntil = -1;
}

void CSIPAccount::bindingRefused(uint32_t transactionId) {
  CCriticalSectionLock hold(&m_lock);
  // A challenge is refused after its answer went out: that one still asks.
  if (transactionId != m_askedBy) return;
  m_askedContact.clear();
  m_askedUntil = -1;
}

// True as well for a REGISTER that has no answer yet, since the registrar may have stored it. Both
// times lapse by themselves; no timer has to clear them.
bool CSIPAccount::holdsBinding() const {
  CCriticalSectionLock hold(&m_lock);
  const int64_t now = m_clock->nowMs();
  return (!m_heldContact.empty() && now < m_heldUntil) || (!m_askedContact.empty() && now < m_askedUntil);
}

CSIPTransaction* CSIPAccount::removeBinding() {
  {
    // The route to the registrar may leave by another address now.
    CCriticalSectionLock hold(&m_lock);
    m_localAddress.clear();
  }
  // The removal is built while the earlier registrations still exist, because
  // newRegisterTransaction takes Call-ID and local tag from a live one. They are ended afterwards,
  // and not at all when no removal could be started.
  CSIPTransaction* removal = registerAccount(false);
  if (removal != nullptr) m_transactions.endRegistrations(removal);
  return removal;
}

// Calls and registrations wait in the same lookup list, so a call whose host is still being looked
// up makes this true as well.
bool CSIPAccount::registrationUnderWay() const { return lookupPending() || m_transactions.registrationUnderWay(); }

// Tells that the destination is known and a local address leads to it, not that the registrar
// answers.
bool CSIPAccount::registrarReachable() const {
  in_addr local{};
  return m_session.isDestinationValid() && qx::outgoingAddressFor(m_session.destination().sin_addr, local);
}

void CSIPAccount::setServiceRoute(const std::string& route) {
  CCriticalSectionLock hold(&m_lock);
  m_serviceRoute = route;
}

void CSIPAccount::setEntityTag(const std::string& tag) {
  CCriticalSectionLock hold(&m_lock);
  m_entityTag = tag;
}

// accountView reports this value as the registration interval, so it takes effect with the next
// request built from a fresh view.
void CSIPAccount::setMinExpires(uint32_t seconds) {
  {
    CCriticalSectionLock hold(&m_lock);
    m_expires = seconds;
  }
  CTraces scope("CSIPAccount::setMinExpires()");
  scope.trace("'Expires:' header tag value is now: '%u'", seconds);
}

// Entries are tried in the order they are added, and a duplicate is tried twice.
void CSIPAccount::addRegistrarAddress(const std::string& host, const std::string& port) {
  CCriticalSectionLock hold(&m_lock);
  m_registrars.emplace_back(host, port);
}

void CSIPAccount::clearRegistrarAddresses() {
  CCriticalSectionLock hold(&m_lock);
  m_registrars.clear();
  m_registrarIndex = -1;
}

// Gives host and port to register at, and in `listed` whether they come from the server list,
// which decides how beginRegister looks the name up. Returns false, with host and port untouched,
// when the list is used up or the account names no registrar.
bool CSIPAccount::currentRegistrar(std::string& host, std::string& port, bool& listed) {
  CCriticalSectionLock hold(&m_lock);
  listed = !m_registrars.empty();
  if (listed) {
    // The SRV answer names where the domain's SIP service is: it wins
    // over the domain's own name (which need not be a host at all).
    if (m_registrarIndex < 0) m_registrarIndex = 0;
    // Past the last entry means every server has had its turn. beginRegister then sets
    // UNREGISTERED, which puts the index back to the start.
    if (m_registrarIndex >= static_cast<int>(m_registrars.size())) return false;
    host = m_registrars[static_cast<size_t>(m_registrarIndex)].first;
    port = m_registrars[static_cast<size_t>(m_registrarIndex)].second;
    return true;
  }
  host = m_texts[kParamRegistrarAddress];
  port = m_texts[kParamRegistrarPort];
  return !host.empty();
}

// Moves to the following server and registers there. With two servers the first call goes to entry
// 1; the second sets the index to 2, for which beginRegister finds no server and returns null.
CSIPTransaction* CSIPAccount::registerAtNextRegistrar() {
  {
    CCriticalSectionLock hold(&m_lock);
    if (m_registrars.empty()) return nullptr;
    // A failure on the way may have started the list again: the first
    // entry then stayed silent.
    m_registrarIndex = std::max(m_registrarIndex, 0) + 1;
  }
  return registerAccount(true);
}

bool CSIPAccount::lookupPending() const {
  CCriticalSectionLock hold(&m_lock);
  return !m_lookups.empty();
}

void CSIPAccount::setRegistrarBySrv(bool on) {
  CCriticalSectionLock hold(&m_lock);
  // The list is dropped on a real change from on to off. Switching off what was off keeps servers
  // that were added through addRegistrarAddress.
  if (m_registrarBySrv && !on) {
    m_registrars.clear();
    m_registrarIndex = -1;
  }
  m_registrarBySrv = on;
}

std::string CSIPAccount::registrarInUse() const {
  CCriticalSectionLock hold(&m_lock);
  // An index of -1 or one past the end names no entry, so the account's own registrar is reported
  // instead, provided the session has a destination.
  if (m_registrarIndex >= 0 && m_registrarIndex < static_cast<int>(m_registrars.size())) {
    const auto& entry = m_registrars[static_cast<size_t>(m_registrarIndex)];
    return entry.first + ":" + entry.second;
  }
  const std::string& host = m_texts[kParamRegistrarAddress];
  if (host.empty() || !m_session.isDestinationValid()) return std::string();
  const std::string& port = m_texts[kParamRegistrarPort];
  return host + ":" + (port.empty() ? std::string("5060") : port);
}

// Begins a registration from scratch. Refreshes and challenge answers go through registerAccount,
// which asks for no SRV records and stays with the server already chosen.
CSIPTransaction* CSIPAccount::startRegistration() {
  bool bySrv = false;
  {
    CCriticalSectionLock hold(&m_lock);
    // Asked anew each time: the provider may have moved its servers.
    bySrv = m_registrarBySrv && !m_texts[kParamRealm].empty();
    // With the list empty, currentRegistrar yields the account's own host and port. beginRegister
    // passes these to the search as what to use when the domain has no usable SRV record.
    if (bySrv) {
      m_registrars.clear();
      m_registrarIndex = -1;
    }
  }
  return beginRegister(true, nullptr, false, bySrv);
}

CSIPTransaction* CSIPAccount::registerAccount(bool registering, CSIPTransaction* previous, bool refresh) {
  return beginRegister(registering, previous, refresh, false);
}

// Either sends the REGISTER now or creates its transaction and lets finishLookup send it when the
// lookup thread is done. In both cases the transaction is returned; null means nothing was
// started. `previous` lends its challenges, and `refresh` makes a failed lookup arm the retry
// timer.
CSIPTransaction* CSIPAccount::beginRegister(bool registering, CSIPTransaction* previous, bool refresh, bool bySrv) {
  CTraces scope("CSIPAccount::registerAccount()");
  std::string host, port;
  bool listed = false;
  uint16_t number = 5060;  // where a registrar given without port listens
  if (registering) {
    if (text(kParamUserName).empty()) {
      setState(SIP_ACCOUNT_STATE_UNREGISTERED);
      return nullptr;
    }
    // A search by SRV may find servers where the account names none.
    const bool named = currentRegistrar(host, port, listed);
    // An unreadable port stops even a search by SRV, because host and port are its fallback. An
    // empty port leaves `number` at 5060.
    if ((!named && !bySrv) || (!port.empty() && !qx::parsePortText(port.c_str(), number))) {
      scope.trace("Error - unable to resolve IP address.");
      setState(SIP_ACCOUNT_STATE_UNREGISTERED);
      return nullptr;
    }
  } else {
    // An account that unregisters must not come back on its own, and takes
    // no new call while it goes.
    setReRegister(0);
    {
      // The Contact stays known, for its removal.
      CCriticalSectionLock hold(&m_lock);
      m_boundUntil = -1;
    }
    // Without a destination there is no registrar to take the Contact from.
    if (!m_session.isDestinationValid()) return nullptr;
  }
  const SipAccountView view = accountView();
  const bool discover = stunDiscoveryDue(view);
  // A dotted registrar needs no lookup, but a REGISTER waits behind an
  // external address still being found: it names that address.
  if (!discover && !bySrv && (!registering || (isNumericHost(host) && !discoveryAhead()))) {
    // Unregistering keeps the session's destination, so the removal goes to the server that took
    // the registration.
    if (registering && !setRegistrarDestination(host, port)) return nullptr;
    CSIPRegisterTransaction* transaction = newRegisterTransaction(previous);
    if (sendRegister(transaction, registering) != nullptr) return transaction;
    // Nothing went out and no caller has seen the transaction yet, so it is destroyed here.
    delete transaction;
    return nullptr;
  }
  // A name lookup or a STUN discovery may take seconds: the lookup thread
  // does them and the round after sends the REGISTER.
  std::function<void()> before;
  if (discover) {
    // The view is captured by value: the job runs on the lookup thread after this call has
    // returned, and reads no field of the account.
    before = [view] { discoverStunServer(view, [](const std::string& name) { return lookupSrv(name); }); };
  }
  std::shared_ptr<RegistrarSearch> search;
  std::shared_ptr<CHostLookup> lookup;
  if (bySrv) {
    // Shared between the job that fills it and the PendingLookup that reads it, so it lives on if
    // the account drops the lookup before the job has run.
    search = std::make_shared<RegistrarSearch>();
    lookup = findLater([search, realm = text(kParamRealm), host,
                        number] { return findRegistrarBySrv(realm, host, number, *search); },
                       std::move(before));
  } else {
    // An unregister hands over an empty host: it waits for the discovery ahead of it, and
    // finishLookup does not look at the address. A listed server is looked up where its SRV record
    // was found, one named by the account by resolveNamedRegistrar.
    lookup = lookUpLater(registering ? host : std::string(), number, std::move(before),
                         listed ? &resolveListedRegistrar : &resolveNamedRegistrar);
  }
  if (!lookup) {
    scope.trace("Error - unable to resolve IP address.");
    if (registering) setState(SIP_ACCOUNT_STATE_UNREGISTERED);
    return nullptr;
  }
  CSIPRegisterTransaction* transaction = newRegisterTransaction(previous);
  // Its time starts when the REGISTER goes out.
  transaction->timers().reset();
  // Set before the REGISTER goes out, so the account counts as registering during the lookup, and
  // takesIncomingCalls accepts calls meanwhile.
  if (registering) setState(SIP_ACCOUNT_STATE_REGISTERING);
  // Pointer and id are both kept. The transaction may be deleted while the lookup runs and a new
  // one may be placed at the same address; finishLookups tells the two apart by the id.
  addLookup({lookup, transaction, transaction->id(),
             registering ? PendingLookup::Kind::Register : PendingLookup::Kind::Unregister, refresh, std::string(),
             search});
  return transaction;
}

CSIPRegisterTransaction* CSIPAccount::newRegisterTransaction(CSIPTransaction* previous) {
  // Looked up before the new transaction is created, so that the search cannot find the new one.
  CSIPTransaction* live = m_transactions.findRegistration();
  auto* transaction = new CSIPRegisterTransaction(this, live == nullptr);
  if (live != nullptr) {
    // Registrations of one client to a registrar share a Call-ID (RFC 3261 10.2), with the CSeq
    // counting up. A fresh Call-ID would make a refresh look like a different client.
    transaction->callId = live->callId;
    transaction->localTag = live->localTag;
  }
  // With the earlier challenges at hand the request can carry credentials without being challenged
  // once more.
  if (previous != nullptr && previous != transaction) transaction->challenges() = previous->challenges();
  return transaction;
}

CSIPTransaction* CSIPAccount::sendRegister(CSIPRegisterTransaction* transaction, bool registering) {
  CTraces scope("CSIPAccount::registerAccount()");
  // The destination is noted in the transaction because handleDatagram drops responses that come
  // from any other address or port.
  transaction->setDestination(m_session.destination());
  auto request = prepareRegisterRequest(transaction->registerDialog(), registering);
  if (!request) {
    scope.trace("Failed to call 'prepareRegisterRequest'.");
    return nullptr;
  }
  if (registering) {
    setState(SIP_ACCOUNT_STATE_REGISTERING);
    // Until its answer comes, the registrar may hold what it asks for: a
    // shutdown before then removes it too.
    const std::string contact = request->getHeader(SIP_HEADER_CONTACT);
    // A missing or unreadable Expires reads as 0 and counts as nothing asked for. Long values are
    // capped at one day: 3600 stays 3600, 604800 becomes 86400.
    const uint32_t seconds = static_cast<uint32_t>(
        std::min<unsigned long>(std::strtoul(request->getHeader(SIP_HEADER_EXPIRES).c_str(), nullptr, 10), 86400UL));
    CCriticalSectionLock hold(&m_lock);
    // Noted before the message is sent. Afterwards the answer could already have cleared these
    // fields in holdBinding, and the late write would bring the doubt back.
    m_askedContact = seconds != 0 ? contact : std::string();
    m_askedUntil = m_askedContact.empty() ? -1 : m_clock->nowMs() + int64_t{seconds} * 1000;
    m_askedBy = transaction->id();
  }
  // The transaction may have waited for a lookup since it was created, and that time must not
  // count against the registrar.
  transaction->restartRetryTimer();
  return transaction->sendMessage(std::move(request)) ? transaction : nullptr;
}

// Returns false when the request cannot be built or sent. The call object stays with the caller:
// createCall deletes it, finishLookup reports it as disconnected.
bool CSIPAccount::sendInvite(CSIPTransaction* call, const sockaddr_in& to, const std::string& dialled) {
  call->setDestination(to);
  auto invite = prepareInviteRequest(call->dialog(), dialled);
  return invite && call->sendMessage(std::move(invite));
}

void CSIPAccount::addLookup(PendingLookup pending) {
  {
    CCriticalSectionLock hold(&m_lock);
    // The lock ends with this block, before the round is woken, so the round does not run into it.
    m_lookups.push_back(std::move(pending));
  }
  // The thread may sleep past the answer: it looks at the lookups again.
  wakeRound();
}

void CSIPAccount::finishLookups() {
  std::vector<PendingLookup> done;
  {
    CCriticalSectionLock hold(&m_lock);
    if (m_lookups.empty()) return;
    // Moves the finished lookups behind the waiting ones and keeps both in order: of A waiting, B
    // ready, C waiting, D ready, the account keeps A and C, while B and D are handled now.
    const auto ready = std::stable_partition(m_lookups.begin(), m_lookups.end(),
                                             [](const PendingLookup& p) { return !p.lookup->ready(); });
    done.assign(std::make_move_iterator(ready), std::make_move_iterator(m_lookups.end()));
    m_lookups.erase(ready, m_lookups.end());
  }
  // Handled without the lock, since finishing sends messages and notifies the application, which
  // may call back into the account.
  for (const PendingLookup& pending : done) {
    // A transaction that went meanwhile (its account's calls hung up and
    // deleted) has nothing left to send.
    if (!m_transactions.containsTransaction(pending.transaction) || pending.transaction->id() != pending.transactionId)
      continue;
    finishLookup(pending);
  }
}

void CSIPAccount::finishLookup(const PendingLookup& pending) {
  CTraces scope("CSIPAccount::finishLookup()");
  const std::optional<sockaddr_in> address = pending.lookup->address();
  CSIPTransaction* transaction = pending.transaction;
  if (pending.kind == PendingLookup::Kind::Call) {
    // A call hung up while it waited sends nothing.
    if (transaction->isDisconnected()) return;
    if (!address || !sendInvite(transaction, *address, pending.dialled)) {
      scope.trace(address ? "Unable to send the INVITE." : "Unable to resolve the called host.");
      // createCall has already given the call to the application, so the failure is told by a
      // notification. Deleting it here would leave the application with a dead handle.
      transaction->notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
    }
    return;
  }
  const bool registering = pending.kind == PendingLookup::Kind::Register;
  if (registering && pending.search) {
    // Refreshes, challenges and a silent server's successor follow the list.
    CCriticalSectionLock hold(&m_lock);
    // The list is taken over even when no server had an address. The index is then -1 and the
    // registration fails below.
    m_registrars = pending.search->servers;
    m_registrarIndex = address ? pending.search->used : -1;
  }
  // An unregister passes without an address, as the session still has its destination; a REGISTER
  // needs the address found.
  bool sent = !registering || (address && m_session.setDestination(*address, true));
  if (sent) {
    if (registering) {
      CCriticalSectionLock hold(&m_lock);
      m_localAddress.clear();
    }
    sent = sendRegister(static_cast<CSIPRegisterTransaction*>(transaction), registering) != nullptr;
  }
  if (sent) return;
  scope.trace("Error - unable to resolve IP address.");
  if (registering) setState(SIP_ACCOUNT_STATE_UNREGISTERED);
  // processInput cleared the timer when it started this refresh, so it has to be armed again here
  // or the account would not try once more. A first registration that fails is left to the
  // application.
  if (pending.refresh) {
    CCriticalSectionLock hold(&m_lock);
    m_reRegisterAt = m_clock->nowMs() + kReRegisterRetryMs;
  }
  // For a REGISTER the state has been set by now, so an application that asks for it during the
  // notification sees UNREGISTERED.
  transaction->notifyApplication(SIP_NOTIFY_STATE_REGISTER_ERROR);
  transaction->setTerminated();
}

// Plans the next REGISTER ten seconds before the granted time ends: a grant of 3600 fires after
// 3590 seconds. Zero or less switches the timer off.
void CSIPAccount::setReRegister(int64_t seconds) {
  CTraces scope("CSIPAccount::setReRegister()");
  {
    CCriticalSectionLock hold(&m_lock);
    if (seconds <= 0) {
      scope.trace("resetting re-register timer.");
      m_reRegisterAt = -1;
      // No wake is needed to cancel: at worst the thread wakes at the old time and finds nothing
      // due.
      return;
    }
    // The preferred interval is a ceiling and never lengthens a grant. It is stored ten seconds
    // larger than it was given, which the subtraction below takes off again.
    if (m_preferredInterval != 0 && seconds >= m_preferredInterval) seconds = m_preferredInterval;
    // With 10 seconds or fewer nothing would be left after the margin, so a fixed interval is
    // used; a grant of 11 fires after one second.
    if (seconds <= 10) {
      scope.trace("Oops - re-register timer interval '%d' too short ( < 10 sec).", static_cast<int>(seconds));
      scope.trace("Using default expires: %u sec.", kShortGrantFallback);
      m_reRegisterAt = m_clock->nowMs() + int64_t{kShortGrantFallback} * 1000;
    } else {
      scope.trace("setting re-register timer to '%u' seconds.", static_cast<unsigned>(seconds - 10));
      m_reRegisterAt = m_clock->nowMs() + (seconds - 10) * 1000;
    }
  }
  // The thread may be asleep until a later deadline and has to work out its wait again. Done once
  // the lock is released.
  wakeRound();
  debugDump();
}

// -1 means no binding, 0 one that has run out. Measured by m_boundUntil, so an account that is
// unregistering reports -1 although its Contact is still remembered.
int64_t CSIPAccount::bindingRemainingMs() const {
  CCriticalSectionLock hold(&m_lock);
  if (m_boundUntil < 0) return -1;
  return std::max<int64_t>(0, m_boundUntil - m_clock->nowMs());
}

bool takenFromAnySource(int requestType, int dialogRequestType) {
  // Both types have to fit: a NOTIFY that arrives within an INVITE's dialog must still come from
  // the call's peer.
  return requestType == SIP_MESSAGE_NOTIFY && dialogRequestType == SIP_MESSAGE_SUBSCRIBE;
}

// Without a registrar an account takes calls in every state. Otherwise a granted binding outlives
// a failed refresh: granted for 3600 seconds and refreshed without success after 3590, the account
// is UNREGISTERED but takes calls for the last 10 seconds.
bool ownsIncomingCalls(const IncomingCallOwner& in) {
  // A registrar saves the binding before its 200 reaches us, and may route
  // a call to it at once.
  if (!in.hasRegistrar || in.state == SIP_ACCOUNT_STATE_REGISTERED || in.state == SIP_ACCOUNT_STATE_REGISTERING)
    return true;
  return in.boundUntil >= 0 && in.now < in.boundUntil;
}

bool CSIPAccount::takesIncomingCalls() const {
  CCriticalSectionLock hold(&m_lock);
  return ownsIncomingCalls({.state = m_state,
                            .hasRegistrar = !m_texts[kParamRegistrarAddress].empty(),
                            .boundUntil = m_boundUntil,
                            .now = m_clock->nowMs()});
}

int64_t CSIPAccount::reRegisterRemainingMs() const {
  CCriticalSectionLock hold(&m_lock);
  if (m_reRegisterAt < 0) return -1;
  return std::max<int64_t>(0, m_reRegisterAt - m_clock->nowMs());
}

// Zero removes the ceiling. A value of 60 is stored as 70, which setReRegister turns into a timer
// of 60 seconds.
void CSIPAccount::setPreferredRegisterInterval(uint32_t seconds) {
  bool now = false;
  {
    CCriticalSectionLock hold(&m_lock);
    m_preferredInterval = seconds == 0 ? 0 : seconds + 10;
    // A running registration was planned with the old interval, so it is renewed at once. An
    // account without an armed timer picks the value up at its next grant.
    now = seconds != 0 && m_state == SIP_ACCOUNT_STATE_REGISTERED && m_reRegisterAt >= 0;
  }
  if (!now) return;
  if (registerAccount(true) != nullptr) {
    CCriticalSectionLock hold(&m_lock);
    // The REGISTER just started replaces the planned one; the old timer would send a second.
    m_reRegisterAt = -1;
  } else {
    setState(SIP_ACCOUNT_STATE_UNREGISTERED);
  }
}

// A registered account sends the INVITE to its registrar, any other straight to the host in the
// target. Null means that nothing was started. A returned call may still wait for its host, and a
// failure after that reaches the application as a notification.
CSIPTransaction* CSIPAccount::createCall(const std::string& target, bool audio, bool video, bool anonymous) {
  CTraces scope("CSIPAccount::createCall()");
  if (target.empty()) return nullptr;
  sockaddr_in destination{};
  std::shared_ptr<CHostLookup> lookup;
  if (state() == SIP_ACCOUNT_STATE_REGISTERED) {
    destination = m_session.destination();
  } else {
    // [user@]host[:port]: the call goes to that host only; the account's
    // registrar stays as it is.
    const size_t at = target.find('@');
    // "sip:bob@pbx:5070;x=1" is cut to "pbx:5070;x=1" here, then to "pbx:5070", and gives host
    // "pbx" with port 5070.
    std::string hostPort = at == std::string::npos ? target : target.substr(at + 1);
    // The scheme is still there when the target has no user part, as in "sip:pbx"; otherwise it
    // went with the text before the "@".
    if (hostPort.rfind("sip:", 0) == 0) hostPort = hostPort.substr(4);
    hostPort = hostPort.substr(0, hostPort.find_first_of(";>?"));
    const size_t colon = hostPort.find(':');
    const std::string host = hostPort.substr(0, colon);
    uint16_t port = 5060;
    if (colon != std::string::npos && !qx::parsePortText(hostPort.c_str() + colon + 1, port, true)) return nullptr;
    // Port 0 in the target stands for the port our own socket uses, so "pbx:0" calls the other
    // side on the same port number as ours.
    if (port == 0 && m_socketThread != nullptr) port = m_socketThread->localPort();
    // A dotted address is taken at once; a name on the lookup thread.
    if (!host.empty()) lookup = lookUpLater(host, port);
    // Three cases end here: an empty host, a lookup that could not be queued, and one that is
    // ready without an address. One still running is no failure.
    if (!lookup || (lookup->ready() && !lookup->address())) {
      scope.trace("Unable to resolve '%s'.", host.c_str());
      return nullptr;
    }
    if (lookup->ready()) {
      destination = *lookup->address();
      // From here on a set `lookup` means that the address is still to come.
      lookup.reset();
    }
  }
  auto* call = new CSIPOutgoingDialog(this, audio, video);
  call->anonymous = anonymous;
  const std::string dialled = flag(kParamCanonical) ? canonicalNumber(target) : target;
  if (lookup) {
    addLookup({lookup, call, call->id(), PendingLookup::Kind::Call, false, dialled, nullptr});
    return call;
  }
  // The caller has no handle to the call yet, so it is deleted and null says it all.
  if (!sendInvite(call, destination, dialled)) {
    scope.trace("Unable to send the INVITE.");
    delete call;
    return nullptr;
  }
  return call;
}

// The earliest deadline on the account's clock, or a negative value when nothing is planned. Unset
// ones are negative and skipped: 5000, -1 and 3000 give 3000.
int64_t CSIPAccount::nextDeadline() const {
  int64_t next = m_transactions.nextDeadline();
  const auto consider = [&next](int64_t at) {
    if (at >= 0 && (next < 0 || at < next)) next = at;
  };
  CCriticalSectionLock hold(&m_lock);
  consider(m_keepAliveAt);
  consider(m_reRegisterAt);
  return next;
}

void CSIPAccount::armKeepAlive() {
  CCriticalSectionLock hold(&m_lock);
  m_keepAliveAt = m_clock->nowMs() + m_keepAliveMs;
}

// One round of the account. Due timers are read and moved on under the lock, but the sending
// happens after it is released. The receive buffer is shared by the whole loop below, so rounds of
// one account must not overlap; processAll sees to that by holding the registry's lock.
void CSIPAccount::processInput() {
  const int64_t now = m_clock->nowMs();
  bool keepAlive = false;
  bool reRegister = false;
  std::string registrar;
  {
    CCriticalSectionLock hold(&m_lock);
    registrar = m_texts[kParamRegistrarAddress];
    if (m_keepAliveAt >= 0 && now >= m_keepAliveAt) {
      keepAlive = true;
      // An interval shorter than a round sends one per round, as it always
      // did, rather than keep the thread from sleeping at all.
      m_keepAliveAt = now + std::max<int64_t>(m_keepAliveMs, CSIPAccountThread::kRoundMs);
    }
    if (m_reRegisterAt >= 0 && now >= m_reRegisterAt) {
      reRegister = true;
      // Cleared before the REGISTER is started, so that one expiry starts one refresh, even if the
      // next round comes before its answer.
      m_reRegisterAt = -1;
    }
  }
  // Without a registrar the timer runs on, but nothing is sent.
  if (keepAlive && !registrar.empty()) {
    CTraces scope("Sending keep alive packet on SIP channel.");
    scope.trace("Registrar: '%s'", registrar.c_str());
    static const unsigned char kPing[] = {'p', 'n', 'g'};
    queueDatagram(kPing, sizeof(kPing), nullptr);
  }
  if (reRegister) {
    CTraces scope("CSIPAccount::processInput()");
    scope.trace("Sending re-register message.");
    // Marked as a refresh, so a lookup that fails later arms the retry in finishLookup. A failure
    // right here arms it below.
    if (registerAccount(true, nullptr, true) == nullptr) {
      {
        CCriticalSectionLock hold(&m_lock);
        m_reRegisterAt = m_clock->nowMs() + kReRegisterRetryMs;
      }
      setState(SIP_ACCOUNT_STATE_UNREGISTERED);
    }
    debugDump();
  }

  finishLookups();
  // After the lookups, so that a REGISTER or INVITE which has just gone out is polled in this same
  // round.
  m_transactions.pollTimers();

  sockaddr_in from{};
  size_t length = 0;
  // Empties the queue in one go. Each datagram is offered to the account and then settled, taken
  // or not, because the socket waits for every account's word.
  while (m_session.getIncomingData(from, reinterpret_cast<unsigned char*>(m_buffer.get()),
                                   CUDPSocketThread::kMaxDatagram, length)) {
    const bool taken = canTakeDatagrams() && handleDatagram(m_buffer.get(), length, from);
    // A request nobody takes is answered by the socket once every account spoke.
    if (m_socketThread != nullptr) m_socketThread->settle(from, std::string_view(m_buffer.get(), length), taken);
    bool arm = false;
    {
      CCriticalSectionLock hold(&m_lock);
      // The keep-alive starts with the first datagram read while the account is registered,
      // whether or not the account took it. Once it runs, processInput moves it on by itself.
      arm = m_keepAliveAt < 0 && m_state == SIP_ACCOUNT_STATE_REGISTERED;
    }
    if (arm) armKeepAlive();
  }
}

bool CSIPAccount::canTakeDatagrams() const {
  // Every request rule asks for the user name; responses and in-dialog
  // requests need a transaction. A slot set up with nothing (a local
  // session sees every datagram) need not read them.
  return m_transactions.size() > 0 || !text(kParamUserName).empty();
}

// Returns whether the datagram is dealt with here. False leaves it to the other accounts, and for
// a request nobody takes, to the socket's own answer.
bool CSIPAccount::handleDatagram(const char* data, size_t length, const sockaddr_in& from) {
  if (data == nullptr || length < CUDPSocketThread::kMinSipDatagram) return false;
  const std::string_view datagram(data, length);
  // A SIP message has an empty line after its headers even without a body; text that lacks it is
  // not parsed at all.
  if (datagram.find("\r\n\r\n") == std::string_view::npos) return false;
  CTraces scope("CSIPAccount::handleDatagram()");
  std::unique_ptr<CSIPMessage> message = CSIPMessage::fromDatagram(datagram, &from);
  if (!message || !(message->isRequest() || message->isResponse())) {
    scope.trace("Dropping a datagram that is no SIP message (%u bytes).", static_cast<unsigned>(length));
    return false;
  }
  CSIPTransaction* transaction = nullptr;
  if (message->isResponse()) {
    // A response can only belong to a request of ours, so an unmatched one never creates a
    // transaction.
    transaction = m_transactions.matchResponse(*message);
    // Only the peer a request went to may answer it.
    if (transaction != nullptr) {
      const sockaddr_in& to = transaction->destination();
      if (to.sin_addr.s_addr != 0 &&
          (to.sin_addr.s_addr != from.sin_addr.s_addr || to.sin_port != from.sin_port)) {
        scope.trace("Dropping a response from an address the request did not go to.");
        return false;
      }
    }
  } else {
    transaction = m_transactions.matchRequest(*message);
    if (transaction != nullptr) {
      // Requests inside a call come from the call's peer only; a NOTIFY of
      // a subscription is its by the dialog's Call-ID and tags, whichever
      // of the provider's hosts sends it.
      const sockaddr_in& peer = transaction->destination();
      // A transaction without a stored request counts as UNKNOWN, so it does not get the exception
      // for subscriptions.
      const CSIPMessage* dialogRequest = transaction->storedRequest();
      const bool anySource = takenFromAnySource(message->getMessageType(), dialogRequest != nullptr
                                                                             ? dialogRequest->getMessageType()
                                                                             : SIP_MESSAGE_UNKNOWN);
      if (!anySource && peer.sin_addr.s_addr != 0 &&
          (peer.sin_addr.s_addr != from.sin_addr.s_addr || peer.sin_port != from.sin_port)) {
        scope.trace("Dropping a request from outside the call.");
        // Reported as taken although it is dropped: the request belongs to this account's dialog,
        // and false would have it treated as one that nobody knows.
        return true;
      }
    } else {
      transaction = matchRequest(*message);
    }
  }
  if (transaction == nullptr) return false;
  // What the transaction sends next goes to the address this message came from. For a subscription
  // that may be another host than before.
  transaction->setDestination(from);
  // Everything the message brings is stored before the state switches, because the switch may send
  // the next request. An answer to a 401, for instance, needs the challenge, which is stored
  // below.
  transaction->storeReceived(*message);
  const std::string contact = message->getHeader(SIP_HEADER_CONTACT);
  // A message without a Contact keeps the target learnt earlier.
  if (!contact.empty()) transaction->remoteTarget = contact;
  const std::string info = message->getHeader(SIP_HEADER_AUTHENTICATION_INFO);
  if (!info.empty()) transaction->challenges().storeAuthenticationInfo(info);
  const std::vector<std::string> www = message->getHeaderValues("WWW-Authenticate:");
  if (!www.empty()) transaction->challenges().store(ChallengeKind::WWW, www);
  const std::vector<std::string> proxy = message->getHeaderValues("Proxy-Authenticate:");
  if (!proxy.empty()) transaction->challenges().store(ChallengeKind::Proxy, proxy);
  // Comes last, as the reaction to the message builds on the target and the challenges stored
  // above.
  transaction->switchStateOnIncomingMessage(*message);
  return true;
}

CSIPTransaction* CSIPAccount::matchRequest(const CSIPMessage& request) {
  if (CSIPTransaction* found = m_transactions.matchRequest(request)) return found;
  CSIPTransaction* created = createTransactionFor(request);
  if (created != nullptr) {
    CTraces scope("CSIPAccount::matchRequest()");
    scope.trace("No existing transaction found for '%s'. A new transaction has been created.",
                mapSIPMessageType(request.getMessageType()));
  }
  return created;
}

// Whether a request comes from the registrar or the configured proxy, by address and port. Called
// for requests outside a known dialog, so a false answer makes createTransactionFor ignore the
// notification, transfer or message.
bool CSIPAccount::fromOurServer(const sockaddr_in& source) const {
  std::string host, port;
  bool registrar = false;
  {
    CCriticalSectionLock hold(&m_lock);
    registrar = !m_texts[kParamRegistrarAddress].empty();
    host = m_texts[kParamProxyAddress];
    port = m_texts[kParamProxyPort];
  }
  if (registrar) {
    // A session bound to the registrar hears only the registrar; one made
    // without (as the application makes its accounts) hears every address.
    if (!m_session.isLocal()) return true;
    const sockaddr_in server = m_session.destination();
    if (m_session.isDestinationValid() && server.sin_addr.s_addr == source.sin_addr.s_addr &&
        server.sin_port == source.sin_port)
      return true;
  }
  uint16_t number = 5060;
  // Without a proxy setting, or with an unreadable port, nobody else counts as our server.
  if (host.empty() || (!port.empty() && !qx::parsePortText(port.c_str(), number))) return false;
  // Looked up once per proxy setting (again only after a failed lookup),
  // on the lookup thread: until it has answered nothing comes from the
  // proxy, and the sender's retransmission is taken.
  const std::string key = host + ":" + std::to_string(number);
  // Held from the check to the new lookup, so that two callers do not both start one for the same
  // proxy.
  CCriticalSectionLock hold(&m_lock);
  const bool failed = m_proxyLookup && m_proxyLookup->ready() && !m_proxyLookup->address();
  // A new lookup starts for a changed host or port, for the first use, and after a failure. One
  // that is still running is left alone and asked again by the next request.
  if (m_proxyKey != key || !m_proxyLookup || failed) {
    m_proxyKey = key;
    m_proxyLookup = lookUpLater(host, number);
  }
  const std::optional<sockaddr_in> proxy = m_proxyLookup ? m_proxyLookup->address() : std::nullopt;
  return proxy && proxy->sin_addr.s_addr == source.sin_addr.s_addr && proxy->sin_port == source.sin_port;
}

// Opens a transaction for a request that belongs to none, or returns null when this account does
// not want it. With several accounts on one socket the null lets the next one look at the request.
CSIPTransaction* CSIPAccount::createTransactionFor(const CSIPMessage& request) {
  CTraces scope("CSIPAccount::matchRequest()");
  const std::string user = text(kParamUserName);
  const bool forUs = !user.empty() && requestUser(request) == user;
  const int type = request.getMessageType();
  // Without a registrar anybody can reach us: notifications, transfers and
  // messages are taken only from the configured proxy.
  if ((type == SIP_MESSAGE_NOTIFY || type == SIP_MESSAGE_REFER || type == SIP_MESSAGE_MESSAGE) &&
      !fromOurServer(request.source())) {
    scope.trace("Ignoring '%s' from outside.", mapSIPMessageType(type));
    return nullptr;
  }
  switch (request.getMessageType()) {
    case SIP_MESSAGE_CANCEL:
    case SIP_MESSAGE_BYE: {
      const std::string to = angleOrWhole(request.getHeader(SIP_HEADER_TO));
      // The "@" ends the comparison, so user "100" is not found in "sip:1001@pbx". The To header
      // is used here, not the Request-URI as for the other types.
      if (user.empty() || to.find("sip:" + user + "@") == std::string::npos) return nullptr;
      return new CSIPClientTransaction(this);
    }
    case SIP_MESSAGE_NOTIFY:
      return forUs ? new CSIPClientTransaction(this) : nullptr;
    case SIP_MESSAGE_MESSAGE: {
      if (!forUs) return nullptr;
      auto* message = new CSIPMessageTransaction(this, true);
      // The branch identifies a server transaction (RFC 3261 17.2.3). It is kept here, and for
      // REFER and INVITE below, so that a retransmission can be told from a new request.
      message->branch = request.getBranch();
      return message;
    }
    case SIP_MESSAGE_REFER: {
      if (!forUs) return nullptr;
      auto* refer = new CSIPReferTransaction(this);
      refer->branch = request.getBranch();
      return refer;
    }
    case SIP_MESSAGE_INFO:
      scope.trace("Warning: unmatched INFO message detected.");
      // An INFO makes sense inside a call alone, so one without a call opens nothing.
      return nullptr;
    case SIP_MESSAGE_INVITE: {
      scope.trace("Incoming call for account:");
      debugDump();
      if (!forUs) return nullptr;
      // A refresh leaves the state REGISTERING (or UNREGISTERED while it
      // waits to be retried) but not the registrar's binding: its calls
      // are still ours.
      if (!takesIncomingCalls()) {
        scope.trace("Account not registered - ignoring incoming INVITE message.");
        return nullptr;
      }
      auto* call = new CSIPInviteServerTransactionUser(this);
      call->branch = request.getBranch();
      return call;
    }
    case SIP_MESSAGE_OPTIONS:
      return forUs ? new CSIPServerTransaction(this) : nullptr;
    default:
      return nullptr;
  }
}

// Copies the fields under the lock and writes the trace after releasing it, so slow trace output
// does not hold up the account.
void CSIPAccount::debugDump() {
  CTraces scope("CSIPAccount::debugDump()");
  std::string address, port, user;
  int current = 0;
  bool deleted = false, external = false;
  uint32_t interval = 0, timeout = 0;
  {
    CCriticalSectionLock hold(&m_lock);
    address = m_texts[kParamRegistrarAddress];
    port = m_texts[kParamRegistrarPort];
    user = m_texts[kParamUserName];
    current = m_state;
    deleted = m_deleted;
    external = m_useExternal;
    interval = m_preferredInterval;
    timeout = m_registerTimeout;
  }
  const int64_t remaining = reRegisterRemainingMs();
  scope.trace("      Registrar: '%s':%s", address.c_str(), port.c_str());
  scope.trace("       Username: '%s'", user.c_str());
  scope.trace(" Register state: %s", stateName(current));
  scope.trace("        Deleted: %s", deleted ? "true" : "false");
  // Whole seconds, rounded down; a timer that is not set shows as 0, the same as one that is due.
  scope.trace("    Re-Register: %u sec", static_cast<unsigned>(remaining < 0 ? 0 : remaining / 1000));
  scope.trace("       Interval: %u sec", interval);
  scope.trace("        Timeout: %u sec", timeout);
  scope.trace("Use external IP: %s", external ? "yes" : "no");
  scope.trace("%s", "");
  m_transactions.debugDump(&scope);
}

// ---- Settings -------------------------------------------------------------

void CSIPAccount::setText(int id, const char* value) {
  // An id outside the text parameters is ignored without a word; setParam sorts these out before
  // it calls.
  if (id < 0 || id >= kParamTextCount) return;
  CCriticalSectionLock hold(&m_lock);
  m_texts[static_cast<size_t>(id)] = value != nullptr ? value : "";
  // The session finds the new registrar at the next registration.
  if (id == kParamRegistrarAddress) m_localAddress.clear();
}

std::string CSIPAccount::text(int id) const {
  if (id < 0 || id >= kParamTextCount) return std::string();
  CCriticalSectionLock hold(&m_lock);
  return m_texts[static_cast<size_t>(id)];
}

void CSIPAccount::setCallId(const std::string& id) {
  CCriticalSectionLock hold(&m_lock);
  m_callId = id;
}

// Both texts change under one lock, so fromOurServer, which reads them the same way, does not pair
// a new host with an old port.
void CSIPAccount::setOutboundProxy(const std::string& address, const std::string& port) {
  CCriticalSectionLock hold(&m_lock);
  m_texts[kParamProxyAddress] = address;
  m_texts[kParamProxyPort] = port;
}

void CSIPAccount::setFlag(int id, bool on) {
  CCriticalSectionLock hold(&m_lock);
  if (id == kParamDeregisterAll) m_deregisterAll = on;
  if (id == kParamCanonical) m_canonical = on;
  if (id == kParamUseExternal) m_useExternal = on;
}

bool CSIPAccount::flag(int id) const {
  CCriticalSectionLock hold(&m_lock);
  if (id == kParamDeregisterAll) return m_deregisterAll;
  if (id == kParamCanonical) return m_canonical;
  if (id == kParamUseExternal) return m_useExternal;
  return false;
}

void CSIPAccount::setNumber(int id, uint32_t value) {
  CCriticalSectionLock hold(&m_lock);
  // A keep-alive already planned keeps its time; the new interval counts from the next one on.
  if (id == kParamKeepAliveInterval) m_keepAliveMs = value;
  if (id == kParamRegisterTimeout) m_registerTimeout = value;
}

void CSIPAccount::setDtmf(const std::array<bool, 4>& flags) {
  CCriticalSectionLock hold(&m_lock);
  m_dtmf = flags;
}

std::array<bool, 4> CSIPAccount::dtmf() const {
  CCriticalSectionLock hold(&m_lock);
  return m_dtmf;
}

uintptr_t CSIPAccount::userData() const {
  CCriticalSectionLock hold(&m_lock);
  return m_userData;
}

void CSIPAccount::setUserData(uintptr_t value) {
  CCriticalSectionLock hold(&m_lock);
  m_userData = value;
}

// Sets a parameter from its text and returns false for an id that cannot be set, such as the
// state, which getParam can read. The value itself is not judged: "abc" sets a number to 0 and a
// flag to off.
bool CSIPAccount::setParam(int id, const char* value) {
  if (id >= 0 && id < kParamTextCount) {
    setText(id, value);
    return true;
  }
  switch (id) {
    case kParamDeregisterAll:
    case kParamCanonical:
    case kParamUseExternal:
      setFlag(id, leadingNumber(value) != 0);
      return true;
    case kParamPreferredInterval:
      setPreferredRegisterInterval(leadingNumber(value));
      return true;
    case kParamUserData:
      // Read with 64 bits, because the value may be a pointer and leadingNumber stops at 32.
      setUserData(value != nullptr ? static_cast<uintptr_t>(std::strtoull(value, nullptr, 10)) : 0);
      return true;
    case kParamKeepAliveInterval:
    case kParamRegisterTimeout:
      setNumber(id, leadingNumber(value));
      return true;
    default:
      return false;
  }
}

// No value means an unknown id, which is different from a text parameter that is empty.
std::optional<std::string> CSIPAccount::getParam(int id) const {
  if (id >= 0 && id < kParamTextCount) return text(id);
  CCriticalSectionLock hold(&m_lock);
  switch (id) {
    case kParamDeregisterAll:
      return std::string(m_deregisterAll ? "1" : "0");
    case kParamCanonical:
      return std::string(m_canonical ? "1" : "0");
    case kParamUseExternal:
      return std::string(m_useExternal ? "1" : "0");
    case kParamPreferredInterval:
      return std::to_string(m_preferredInterval);
    case kParamKeepAliveInterval:
      return std::to_string(m_keepAliveMs);
    case kParamState:
      return std::to_string(m_state);
    case kParamUserData:
      return std::to_string(m_userData);
    case kParamRegisterTimeout:
      return std::to_string(m_registerTimeout);
    default:
      return std::nullopt;
  }
}

// ---- Registry -------------------------------------------------------------

CSIPAccounts::~CSIPAccounts() { destroyRetiring(); }

void CSIPAccounts::insert(CSIPAccount* account) {
  {
    CCriticalSectionLock hold(&m_lock);
    // Null and an account already listed are ignored, so no account gets two turns in a round.
    if (account == nullptr || std::find(m_accounts.begin(), m_accounts.end(), account) != m_accounts.end()) return;
    m_accounts.push_back(account);
  }
  dump();
}

// An account that is not listed is no error: a retired one comes here again from its destructor.
void CSIPAccounts::remove(CSIPAccount* account) {
  bool removed = false;
  {
    CCriticalSectionLock hold(&m_lock);
    const auto end = std::remove(m_accounts.begin(), m_accounts.end(), account);
    removed = end != m_accounts.end();
    m_accounts.erase(end, m_accounts.end());
  }
  if (removed) dump();
}

// Compares the pointer without following it, so a handle whose account has long been deleted can
// be checked too.
bool CSIPAccounts::contains(const void* handle) const {
  CCriticalSectionLock hold(&m_lock);
  return handle != nullptr && std::find(m_accounts.begin(), m_accounts.end(), handle) != m_accounts.end();
}

bool CSIPAccounts::containsTransaction(const void* handle) const { return ownerOf(handle) != nullptr; }

// Searches the listed accounts, not the retiring ones: once an account is retired, the handles of
// its transactions count as unknown.
CSIPAccount* CSIPAccounts::ownerOf(const void* transaction) const {
  CCriticalSectionLock hold(&m_lock);
  if (transaction == nullptr) return nullptr;
  for (CSIPAccount* account : m_accounts) {
    if (account->transactions().containsTransaction(transaction)) return account;
  }
  return nullptr;
}

// Accounts move up when one before them is removed, so an index holds only until the next removal.
CSIPAccount* CSIPAccounts::at(int index) const {
  CCriticalSectionLock hold(&m_lock);
  if (index < 0 || index >= static_cast<int>(m_accounts.size())) return nullptr;
  return m_accounts[static_cast<size_t>(index)];
}

int CSIPAccounts::count() const {
  CCriticalSectionLock hold(&m_lock);
  return static_cast<int>(m_accounts.size());
}

// Takes the account over from the caller. It gets rounds until it has left the REGISTERED state or
// the time limit is up, and processAll or destroyRetiring deletes it.
void CSIPAccounts::retire(CSIPAccount* account, qx::Clock& clock) {
  if (account == nullptr) return;
  remove(account);
  {
    CCriticalSectionLock hold(&m_lock);
    m_retiring.push_back({account, &clock, clock.nowMs() + kRetireLimitMs});
  }
  wake();
}

size_t CSIPAccounts::retiringCount() const {
  CCriticalSectionLock hold(&m_lock);
  return m_retiring.size();
}

void CSIPAccounts::destroyRetiring() {
  std::vector<Retiring> doomed;
  {
    CCriticalSectionLock hold(&m_lock);
    // Swapped out so that the accounts are deleted without the registry's lock: each destructor
    // may wait up to 200 ms for its last messages, and would keep everybody else out for that
    // long.
    doomed.swap(m_retiring);
  }
  for (const Retiring& r : doomed) delete r.account;
}

// Holds the registry's lock for the whole round, so no account is removed while it is being
// processed. The lock has to be re-entrant, because deleting a retired account below calls
// remove() on the same thread.
void CSIPAccounts::processAll() {
  CCriticalSectionLock hold(&m_lock);
  // From here on a wake needs a round of its own.
  m_wakePending.exchange(false, std::memory_order_acq_rel);
  // Reset by the destructor of the local object, so that an exception leaving the round does not
  // leave the flag set and silence this thread's wakes for good.
  t_inRound = true;
  struct RoundEnd {
    ~RoundEnd() { t_inRound = false; }
  } roundEnd;
  // An account's round never adds or removes accounts: index for safety.
  for (size_t i = 0; i < m_accounts.size(); ++i) m_accounts[i]->processInput();
  for (size_t i = 0; i < m_retiring.size();) {
    Retiring& r = m_retiring[i];
    r.account->processInput();
    if (r.account->state() != SIP_ACCOUNT_STATE_REGISTERED || r.clock->nowMs() >= r.deadline) {
      CSIPAccount* done = r.account;
      // Erased first, with the pointer saved, because `r` no longer refers to this entry
      // afterwards. The index stays, since the next entry has moved into its place.
      m_retiring.erase(m_retiring.begin() + static_cast<std::ptrdiff_t>(i));
      delete done;
    } else {
      ++i;
    }
  }
}

// How long the thread may sleep, or -1 when no account has anything planned. A deadline already
// past counts as 0, so the next round follows at once.
int64_t CSIPAccounts::nextDueMs() const {
  int64_t wait = -1;
  const auto consider = [&wait](int64_t ms) {
    if (ms >= 0 && (wait < 0 || ms < wait)) wait = ms;
  };
  // A deadline on a clock a test moves by hand cannot be slept to in real
  // time: such waits are kept to one short round.
  const auto until = [&consider](int64_t at, const qx::Clock& clock) {
    if (at < 0) return;
    const int64_t ms = std::max<int64_t>(0, at - clock.nowMs());
    consider(qx::realWaitMs(clock, ms, CSIPAccountThread::kRoundMs));
  };
  const auto account = [&](CSIPAccount* a) {
    // A lookup's answer lands without telling anybody.
    if (a->lookupPending()) consider(CSIPAccountThread::kRoundMs);
    until(a->nextDeadline(), *a->clock());
  };
  // Taken after the helpers are set up; every deadline is then read with the registry's lock held,
  // so that no account goes away in between.
  CCriticalSectionLock hold(&m_lock);
  for (CSIPAccount* a : m_accounts) account(a);
  for (const Retiring& r : m_retiring) {
    account(r.account);
    until(r.deadline, *r.clock);
  }
  return wait;
}

void CSIPAccounts::warmHeapAfterRound() { m_warmHeap.store(true, std::memory_order_relaxed); }

// The exchange takes the request back as it is read, so several accounts that register in one
// round warm the heap once.
bool CSIPAccounts::warmHeapIfAsked() {
  if (!m_warmHeap.exchange(false, std::memory_order_relaxed)) return false;
  qx::warmThreadHeap(kAnswerHeapBytes);
  return true;
}

void CSIPAccounts::wake() {
  // The flag belongs to the thread, so a wake from any other thread still gets through during a
  // round.
  if (t_inRound) return;
  // The round that takes the pending wake sees what this caller did before.
  if (m_wakePending.exchange(true, std::memory_order_acq_rel)) return;
  // Held over the call into the thread object. detachThread needs the same lock, so the thread
  // cannot be destroyed between the check and the wake.
  std::lock_guard<std::mutex> hold(m_threadLock);
  // The pending mark stays set without a thread. That loses nothing: a thread started later runs a
  // round before it first waits, and the round clears the mark.
  if (m_thread == nullptr) return;
  m_thread->wake();
  m_wakesPassedOn.fetch_add(1, std::memory_order_relaxed);
}

void CSIPAccounts::attachThread(CWorkerThread* thread) {
  std::lock_guard<std::mutex> hold(m_threadLock);
  m_thread = thread;
}

void CSIPAccounts::detachThread(CWorkerThread* thread) {
  std::lock_guard<std::mutex> hold(m_threadLock);
  // A thread that ends detaches itself and not a successor that has been attached meanwhile.
  if (m_thread == thread) m_thread = nullptr;
}

void CSIPAccounts::dump() const {
  CCriticalSectionLock hold(&m_lock);
  CTraces scope("CSIPAccounts::debugDump()");
  scope.trace("%u accounts:", static_cast<unsigned>(m_accounts.size()));
  for (size_t i = 0; i < m_accounts.size(); ++i) {
    scope.trace("#%02d: '%s'", static_cast<int>(i), m_accounts[i]->text(kParamRegistrarAddress).c_str());
  }
}

// ---- Thread ---------------------------------------------------------------

CSIPAccountThread::CSIPAccountThread(CSIPAccounts& accounts) : m_accounts(accounts) { m_accounts.attachThread(this); }

CSIPAccountThread::~CSIPAccountThread() {
  // The loop uses this object's members, so it must have ended before they go; after that nobody
  // may wake it any more.
  stopAndJoin();
  m_accounts.detachThread(this);
}

void CSIPAccountThread::run() {
  CTraces scope("CSIPAccountThread::run()");
  while (!isStopRequested()) {
    m_accounts.processAll();
    ++m_rounds;
    // Done after the round, when the registry's lock is free and what the round had to send is
    // queued.
    m_accounts.warmHeapIfAsked();
    // Input and exports wake the wait; otherwise the next timer ends it.
    if (waitForWork({}, m_accounts.nextDueMs())) break;
  }
  scope.trace("terminated.");
}

namespace {

// Set up at compile time, so it is usable from other static initialisers whatever their order.
constinit CWorkerSingleton<CSIPAccountThread> g_thread;

}  // namespace

CSIPAccounts& accountRegistry() {
  // Built at first use, which the language makes safe against several threads arriving together.
  static CSIPAccounts registry;
  return registry;
}

bool startAccountThread() { return g_thread.start(accountRegistry()); }

void stopAccountThread() { g_thread.stop(); }

bool accountThreadRunning() { return g_thread.running(); }

// ---- Numbers --------------------------------------------------------------

std::string canonicalNumber(const std::string& target, const std::string& countryCode) {
  // An international number keeps its plus sign and its digits: "+49 (30) 12-34" becomes
  // "+49301234".
  if (!target.empty() && target[0] == '+') {
    std::string digits = "+";
    for (size_t i = 1; i < target.size(); ++i) {
      if (target[i] >= '0' && target[i] <= '9') digits += target[i];
    }
    return digits;
  }
  const size_t at = target.find('@');
  const std::string user = target.substr(0, at);
  // A user part with anything but digits is a name and not a number, so the target goes back
  // unchanged, with its host.
  if (user.empty() || user.find_first_not_of("0123456789") != std::string::npos) return target;
  // The leading zero gives way to the country code: "030123" with the code "+49" becomes
  // "+4930123".
  if (user[0] == '0') return countryCode + target.substr(1);
  return user;
}

}  // namespace halvek
