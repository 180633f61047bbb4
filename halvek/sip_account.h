#pragma once
// A SIP account: one identity at one registrar, its settings, its
// registration state, the datagram session all its SIP traffic goes
// through and its live transactions. The pointer is the account handle of
// the exports. The account registry holds every account; one worker thread
// drives them all: it runs a round when a datagram arrives, when an export
// asks for one and when the next timer is due. The registry's lock is the
// library lock every export holds while it uses a handle.
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvek/sip_transaction.h"
#include "platform/clock.h"
#include "shared/udp_session.h"
#include "shared/worker_thread.h"

namespace halvek {

class CUDPSocketThread;
class CSIPAccounts;
class CSIPRegisterTransaction;
class CHostLookup;

// The parameter ids of sipSetAccountParam / sipGetAccountParam.
enum AccountParam : int {
  kParamRegistrarAddress = 0,
  kParamRegistrarPort = 1,
  kParamProxyAddress = 2,
  kParamProxyPort = 3,
  kParamUserName = 4,
  kParamPassword = 5,
  kParamRealm = 6,
  kParamAlias = 7,
  kParamAuthUser = 8,
  kParamNine = 9,
  kParamTen = 10,
  kParamAudioRanking = 11,
  kParamVideoRanking = 12,
  kParamDeregisterAll = 13,
  kParamCanonical = 14,
  kParamUseExternal = 15,
  kParamPreferredInterval = 16,
  kParamKeepAliveInterval = 17,
  kParamState = 18,
  kParamUserData = 19,
  kParamRegisterTimeout = 20,
  kParamTextCount = 13,
};

// What the SRV lookup of an account's registrar found: the servers its
// records name, in their order, and the one whose address was taken (-1:
// none; without servers, the account's own registrar). Written by the
// lookup thread before its lookup completes, read after.
struct RegistrarSearch {
  std::vector<std::pair<std::string, std::string>> servers;  // host, port
  int used = -1;
};

class CSIPAccount : public CSIPTransactionOwner {
 public:
  static constexpr uint32_t kDefaultExpires = 3600;
  static constexpr uint32_t kDefaultKeepAliveMs = 10000;
  static constexpr int64_t kReRegisterRetryMs = 10000;
  static constexpr uint32_t kShortGrantFallback = 1790;

  struct Texts {
    std::string registrarAddress, registrarPort, userName, password, realm, alias, authUser, audioRanking,
        videoRanking;
  };

  // Joins registry (null: the library's) and the SIP socket thread
  // (null: the library's). clock: null for the system clock.
  CSIPAccount(const Texts& texts, uintptr_t userData, CSIPAccounts* registry = nullptr,
              CUDPSocketThread* socketThread = nullptr, qx::Clock* clock = nullptr);
  ~CSIPAccount() override;
  CSIPAccount(const CSIPAccount&) = delete;
  CSIPAccount& operator=(const CSIPAccount&) = delete;

  // ---- What the transactions ask of their account ----
  bool isDeleted() const override;
  CSIPTransactions& transactions() override { return m_transactions; }
  bool queueMessage(const std::string& wire, const sockaddr_in& to) override;
  qx::Clock* clock() override { return m_clock; }
  SipAccountView accountView() const override;
  uint32_t takeRegisterCSeq() override;
  CSIPTransaction* registerAgain(bool registering, CSIPTransaction* previous) override {
    return registerAccount(registering, previous);
  }
  void setReRegister(int64_t seconds) override;
  void setMinExpires(uint32_t seconds) override;
  void setServiceRoute(const std::string& route) override;
  int accountState() const override { return state(); }
  void setAccountState(int newState) override { setState(newState); }
  bool hasRegistrarList() const override;
  CSIPTransaction* registerAtNextRegistrar() override;
  uint32_t registerTimeoutSeconds() const override;
  std::string registrarRealm() const override;
  void learnRegistrarRealm(const std::string& realm) override;
  void holdBinding(const std::string& contact, uint32_t seconds) override;
  void bindingRefused(uint32_t transactionId) override;
  void registrarAnswered() override { m_registrarAnswers.fetch_add(1, std::memory_order_relaxed); }
  // How many answers the registrar has given our REGISTERs: a count that
  // moves shows a removal under way is being answered.
  uint32_t registrarAnswers() const { return m_registrarAnswers.load(std::memory_order_relaxed); }
  std::string codecRanking(bool video) const override {
    return text(video ? kParamVideoRanking : kParamAudioRanking);
  }
  bool dtmfSessionFlag() const override { return dtmf()[3]; }
  void setEntityTag(const std::string& tag) override;
  void wakeRound() override;

  // ---- Registration ----
  // Sends a REGISTER (registering) or a de-REGISTER; previous hands over
  // its challenges. The new transaction, or null. A registrar that needs a
  // name lookup, and the first REGISTER that waits for a STUN server to be
  // found, go out from the round after the lookup thread has answered; a
  // failed lookup then leaves the account UNREGISTERED and the transaction
  // reports REGISTER_ERROR. refresh: a failure retries later.
  CSIPTransaction* registerAccount(bool registering, CSIPTransaction* previous = nullptr, bool refresh = false);
  // A registration the application starts (sipRegisterAccount): as
  // registerAccount(true), but an account whose registrar is found by SRV
  // looks the records of its realm up anew first, on the lookup thread.
  CSIPTransaction* startRegistration();
  // Whether registrations the application starts find the registrar by
  // the SRV records of the realm (see RegistrarSearch). Off drops what an
  // earlier search listed.
  void setRegistrarBySrv(bool on);
  // Where the REGISTERs go, "host:port": the listed server in use, else
  // the account's registrar once its address is known; empty otherwise.
  std::string registrarInUse() const;
  // Points the session at host:port and takes datagrams only from there.
  bool setRegistrarDestination(const std::string& host, const std::string& port);
  // n seconds between refreshes while the server grants more (0: none).
  void setPreferredRegisterInterval(uint32_t seconds);
  int state() const;
  void setState(int newState);
  // Whether the registrar may hold a binding of ours: granted, neither
  // removed nor run out, or asked for by a REGISTER whose answer has not
  // come (the registrar may have bound it before its answer reached us). A
  // refresh that failed leaves it held.
  bool holdsBinding() const;
  // Removes that binding from where we are now (the Via names the address
  // we have now, the Contact the binding's): the REGISTERs still under way
  // end first, so none of them lays it down again. The de-REGISTER, or
  // null when it could not go out.
  CSIPTransaction* removeBinding();
  // Whether a REGISTER still waits for its answer (or for its lookup).
  bool registrationUnderWay() const;
  // Whether the host has a route to the registrar now.
  bool registrarReachable() const;
  int previousState() const;
  // ms until the refresh; -1 when none is due.
  int64_t reRegisterRemainingMs() const;
  // ms the registrar still holds our binding; -1 when it holds none.
  int64_t bindingRemainingMs() const;
  // Whether a new incoming call is this account's (see ownsIncomingCalls).
  bool takesIncomingCalls() const;

  // ---- Calls ----
  // An outgoing call to target: through the registrar when registered, else
  // straight to the host the target names. The call, or null. A host that
  // needs a name lookup is looked up on the lookup thread and the INVITE
  // goes in the round after; when it does not resolve the call is
  // reported DISCONNECTED.
  CSIPTransaction* createCall(const std::string& target, bool audio, bool video, bool anonymous);

  // ---- The account thread's round ----
  void processInput();
  // One datagram from the account's session; whether a transaction took it
  // (a request inside a call from elsewhere counts as taken: it is no
  // stranger's).
  bool handleDatagram(const char* data, size_t length, const sockaddr_in& from);
  // Whether handleDatagram could take anything: false for an account with
  // no user name and no transaction, whose round settles its copies unread.
  bool canTakeDatagrams() const;
  // The transaction an incoming request belongs to, or a new one for it.
  CSIPTransaction* matchRequest(const CSIPMessage& request);
  void debugDump();
  // The earliest time on the account's clock at which processInput has
  // something to do without new input (timers, keep-alive, refresh); -1
  // when only input or an export can bring work.
  int64_t nextDeadline() const;

  // ---- Settings ----
  // Parameters 0 to 20; false for a read-only or unknown id.
  bool setParam(int id, const char* text);
  // The value as text; nullopt for an unknown id.
  std::optional<std::string> getParam(int id) const;
  void setText(int id, const char* text);
  std::string text(int id) const;
  void setCallId(const std::string& id);
  void setOutboundProxy(const std::string& address, const std::string& port);
  void setFlag(int id, bool on);
  bool flag(int id) const;
  void setNumber(int id, uint32_t value);
  void setDtmf(const std::array<bool, 4>& flags);
  std::array<bool, 4> dtmf() const;
  uintptr_t userData() const;
  void setUserData(uintptr_t value);
  void markDeleted();

  // The SRV list of registrars.
  void addRegistrarAddress(const std::string& host, const std::string& port);
  void clearRegistrarAddresses();
  // Whether a REGISTER or INVITE still waits for its lookup.
  bool lookupPending() const;

  // Our interface towards the registrar, found on first use.
  std::string localAddress();
  CUDPSession& session() { return m_session; }

 private:
  // A REGISTER or INVITE waiting for its lookup.
  struct PendingLookup {
    enum class Kind { Register, Unregister, Call };
    std::shared_ptr<CHostLookup> lookup;
    CSIPTransaction* transaction;
    uint32_t transactionId;
    Kind kind;
    bool refresh;
    std::string dialled;  // a call's target
    std::shared_ptr<RegistrarSearch> search;  // a registrar found by SRV
  };

  CSIPTransaction* beginRegister(bool registering, CSIPTransaction* previous, bool refresh, bool bySrv);

  std::string localAddressLocked();
  // Queues a datagram for the socket thread and wakes it.
  bool queueDatagram(const unsigned char* data, size_t length, const sockaddr_in* to);
  // The registrar to register at: the entry of the SRV list in use when
  // the account has a list (listed is then true), else the configured one;
  // false when there is none, or the list has run out. Refreshes and
  // answers to challenges stay at the entry; only a silent one is left.
  bool currentRegistrar(std::string& host, std::string& port, bool& listed);
  CSIPRegisterTransaction* newRegisterTransaction(CSIPTransaction* previous);
  CSIPTransaction* sendRegister(CSIPRegisterTransaction* transaction, bool registering);
  bool sendInvite(CSIPTransaction* call, const sockaddr_in& to, const std::string& dialled);
  // Keeps pending until its lookup answers; the round looks for it.
  void addLookup(PendingLookup pending);
  // Sends what waited for a lookup that has answered, or reports its failure.
  void finishLookups();
  void finishLookup(const PendingLookup& pending);
  void armKeepAlive();
  CSIPTransaction* createTransactionFor(const CSIPMessage& request);
  // Whether source is the registrar (always, where the session filters by
  // it) or the configured outbound proxy.
  bool fromOurServer(const sockaddr_in& source) const;

  mutable CCriticalSection m_lock;  // the settings below
  CSIPTransactions m_transactions;
  CUDPSession m_session;
  CSIPAccounts* m_registry;
  CUDPSocketThread* m_socketThread;
  qx::Clock* m_clock;

  std::array<std::string, kParamTextCount> m_texts;
  std::string m_callId;
  std::string m_localAddress;
  std::string m_serviceRoute;
  std::string m_entityTag;
  std::string m_registrarRealm;
  std::string m_heldContact;  // the binding the registrar holds, until m_heldUntil
  int64_t m_heldUntil = -1;
  // What the REGISTER still waiting for its answer asked for, until when
  // the registrar would hold it (account clock).
  std::string m_askedContact;
  int64_t m_askedUntil = -1;
  uint32_t m_askedBy = 0;  // the transaction whose REGISTER asked
  std::atomic<uint32_t> m_registrarAnswers{0};
  mutable std::string m_proxyKey;  // the proxy "host:port" m_proxyLookup is for
  mutable std::shared_ptr<CHostLookup> m_proxyLookup;
  std::vector<PendingLookup> m_lookups;
  std::vector<std::pair<std::string, std::string>> m_registrars;
  int m_registrarIndex = -1;
  bool m_registrarBySrv = false;
  uintptr_t m_userData = 0;
  bool m_deregisterAll = true;
  bool m_canonical = false;
  bool m_deleted = false;
  bool m_useExternal = true;
  uint32_t m_cseq;
  std::array<bool, 4> m_dtmf{true, false, false, false};
  int m_state = 1;
  int m_previousState = 1;
  int64_t m_keepAliveAt = -1;
  uint32_t m_keepAliveMs = kDefaultKeepAliveMs;
  uint32_t m_expires = kDefaultExpires;
  uint32_t m_preferredInterval = 0;
  int64_t m_reRegisterAt = -1;
  // Until when incoming calls are ours: the registrar's grant, -1 once
  // we unregister (account clock).
  int64_t m_boundUntil = -1;
  uint32_t m_registerTimeout = 0;
  std::unique_ptr<char[]> m_buffer;
};

// Every account of the library, in creation order, and the accounts being
// retired: deleted while registered, they go on until their de-registration
// is answered (or a time limit passes) but no export sees them.
class CSIPAccounts {
 public:
  static constexpr int64_t kRetireLimitMs = 32000;

  CSIPAccounts() = default;
  // Destroys the retiring accounts (live ones belong to their creators).
  ~CSIPAccounts();
  CSIPAccounts(const CSIPAccounts&) = delete;
  CSIPAccounts& operator=(const CSIPAccounts&) = delete;

  void insert(CSIPAccount* account);
  void remove(CSIPAccount* account);
  bool contains(const void* handle) const;
  bool containsTransaction(const void* handle) const;
  // The live account owning a transaction, or null.
  CSIPAccount* ownerOf(const void* transaction) const;
  CSIPAccount* at(int index) const;
  int count() const;
  // Takes the account out of the live list; it is processed on until its
  // state leaves REGISTERED or the limit passes, then destroyed.
  void retire(CSIPAccount* account, qx::Clock& clock);
  size_t retiringCount() const;
  void destroyRetiring();
  // One round: every live and retiring account's processInput.
  void processAll();
  // ms until the next round is due without input (0: at once), -1 when
  // none is. Waits on a clock other than the system's, and while a lookup
  // is pending, are capped at CSIPAccountThread::kRoundMs: those move on
  // without telling anybody.
  int64_t nextDueMs() const;
  // Makes the thread that serves the registry run a round soon; from any
  // thread. A call from inside a round does nothing: the thread looks at
  // the deadlines again after every round. Wakes asked for before the next
  // round starts are one: a datagram every account's session takes, or an
  // export's several changes, wake the thread once.
  void wake();
  // Wakes handed to the thread so far.
  uint64_t wakesPassedOn() const { return m_wakesPassedOn.load(std::memory_order_relaxed); }
  // What an answer's first moments allocate on the serving thread (the
  // call's transaction, media session and audio line): asked for when an
  // account registers, taken by the thread after its round, so the first
  // call's set-up finds those pages mapped (warmThreadHeap). True when it
  // was asked for.
  static constexpr size_t kAnswerHeapBytes = 32 * 1024;
  void warmHeapAfterRound();
  bool warmHeapIfAsked();
  // The thread that serves the registry, from its start to its end; a
  // detach by a thread that no longer serves changes nothing.
  void attachThread(CWorkerThread* thread);
  void detachThread(CWorkerThread* thread);
  void dump() const;
  // The library lock.
  CCriticalSection& lock() const { return m_lock; }

 private:
  struct Retiring {
    CSIPAccount* account;
    qx::Clock* clock;
    int64_t deadline;
  };
  mutable CCriticalSection m_lock;
  std::vector<CSIPAccount*> m_accounts;
  std::vector<Retiring> m_retiring;
  std::mutex m_threadLock;  // m_thread only, never held with m_lock taken after it
  CWorkerThread* m_thread = nullptr;
  std::atomic<bool> m_warmHeap{false};
  // Set by the wake that reached the thread, cleared as a round starts.
  std::atomic<bool> m_wakePending{false};
  std::atomic<uint64_t> m_wakesPassedOn{0};
};

// The worker that runs the rounds.
class CSIPAccountThread : public CWorkerThread {
 public:
  // The longest wait while time passes unseen (see nextDueMs).
  static constexpr int64_t kRoundMs = 10;
  explicit CSIPAccountThread(CSIPAccounts& accounts);
  ~CSIPAccountThread() override;
  // Rounds run so far.
  uint64_t rounds() const { return m_rounds.load(); }

 protected:
  const char* threadName() const override { return "hv-accounts"; }
  void run() override;

 private:
  CSIPAccounts& m_accounts;
  std::atomic<uint64_t> m_rounds{0};
};

// The library's registry (exists while the library is loaded).
CSIPAccounts& accountRegistry();
// Starts the library's account thread unless it runs; stops and joins it.
bool startAccountThread();
void stopAccountThread();
bool accountThreadRunning();

// What decides whether a new incoming call (an INVITE outside any call)
// belongs to an account.
struct IncomingCallOwner {
  int state = SIP_ACCOUNT_STATE_CREATED;
  bool hasRegistrar = false;
  int64_t boundUntil = -1;  // until when the registrar holds our binding; -1: none
  int64_t now = 0;
};
// Without a registrar anybody may call the account. With one, the calls
// the registrar routes to us are ours while a REGISTER of ours is on its
// way (the registrar may have saved the binding before its answer reaches
// us), while registered, and while a failed refresh waits to be tried
// again, up to the end of the last grant.
bool ownsIncomingCalls(const IncomingCallOwner& in);

// Whether a request inside a dialog (matched by its Call-ID and tags) is
// taken from any address, not only from where the dialog's request went:
// a NOTIFY of our subscription, which a provider may send from any of its
// hosts. Requests inside a call come from the call's peer.
bool takenFromAnySource(int requestType, int dialogRequestType);

// The number dialled as E.164 when an account asks for it: "+" and the
// digits of a number given with "+"; a national number ("0...") with the
// country code in place of its "0"; other digit strings without their host.
std::string canonicalNumber(const std::string& target, const std::string& countryCode = "+49");

}  // namespace halvek
