// The account exports: create, configure, register, query and delete
// accounts, and shut the library's accounts down. Each export holds the
// library lock while it checks and uses a handle, so the account thread
// cannot process or delete the account in between.
#include <cstdlib>
#include <cstring>
#include <string>

#include "halvek/dns_client.h"
#include "halvek/export_guard.h"
#include "halvek/halvek.h"
#include "halvek/sip_account.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_socket_thread.h"
#include "platform/net.h"
#include "shared/traces.h"

using halvek::CSIPAccount;
using halvek::CCriticalSectionLock;
using halvek::CSIPAccounts;
using halvek::CTraces;
using halvek::withAccount;

namespace {

// Turns C calls with opaque handles into work on CSIPAccount objects held in one shared registry.
// withAccount checks a handle and runs a lambda on the account, giving the stated fallback for an
// unknown handle. Slow work such as name lookups and waiting for the registrar runs with the
// library lock released, so code that comes back from it checks the handle again before touching
// the account. Deletion has two ways out: at once, or by retiring an account that is still
// registered. Shutdown combines these: per account it ends calls, removes the binding and deletes,
// then stops the account thread.
constexpr size_t kTextLimit = 4095;
// Polling interval of the wait loops. With kWaitLimitMs at 2000 a wait makes about 20 checks
// before it gives up.
constexpr int64_t kWaitStepMs = 100;
constexpr int64_t kWaitLimitMs = 2000;
// A removal waits up to kWaitLimitMs for each answer of the registrar, and
// this long in all: a registrar that a busy machine makes slow gets the
// time each step (a challenge, a stale nonce) takes.
constexpr int64_t kRemovalLimitMs = 12000;

CSIPAccounts& registry() { return halvek::accountRegistry(); }

bool resolves(const std::string& host) {
  // An empty name is looked up as this host's own, which always resolves.
  if (host.empty()) return true;
  sockaddr_in address{};
  // Only success counts and the address found is dropped, as the caller stores the proxy by name.
  // Port 0 will do because nothing is sent to this address.
  return qx::resolveIPv4(host.c_str(), 0, address);
}

// Hangs up the account's calls from the last to the first.
int hangUpCalls(CSIPAccount& account, bool trace) {
  const int calls = account.transactions().getNumberOfCalls();
  // Goes backwards so that a call leaving the list during its hang-up cannot shift the ones still
  // to be visited: three calls are taken as 2, 1, 0. The returned count is the one from before the
  // hang-ups.
  for (int i = calls - 1; i >= 0; --i) {
    halvek::CSIPTransaction* call = account.transactions().getCallHandle(i);
    if (call == nullptr) continue;
    // The trace text names sipShutdown(), so only that caller asks for it; deleteAccount passes
    // false.
    if (trace) {
      CTraces scope("sipShutdown()");
      scope.trace("terminating call.");
    }
    call->hangupCall();
  }
  return calls;
}

// Returns true once the account is out of the registry or retired. True therefore does not mean
// that its memory is already freed, nor that the registrar has confirmed anything.
bool deleteAccount(void* handle) {
  CSIPAccount* victim = nullptr;
  {
    CCriticalSectionLock hold(&registry().lock());
    // The pointer comes from the caller and may be stale, so it is looked up by value before the
    // cast and the first access.
    if (!registry().contains(handle)) return false;
    CSIPAccount& account = *static_cast<CSIPAccount*>(handle);
    account.markDeleted();
    if (halvek::settings().autoCallTermination) hangUpCalls(account, false);
    if (account.state() == SIP_ACCOUNT_STATE_REGISTERED) {
      // Processed on, out of the exports' sight, until the registrar has
      // answered the de-registration (a challenge included).
      account.registerAccount(false);
      // From here the retired account is no longer this function's to free, so it returns without
      // reaching the delete below.
      registry().retire(&account, *account.clock());
      return true;
    }
    // Taken out under the lock, so no later handle check finds it; the destructor then runs after
    // the lock is released.
    registry().remove(&account);
    victim = &account;
  }
  delete victim;
  return true;
}

// Waits with the library unlocked so the account thread goes on.
template <class F>
bool waitUntil(F&& done) {
  // The condition is tested before the deadline, so it is checked at least once, and once more
  // after the last sleep. It runs with the lock held and should stay short.
  const qx::Deadline end = qx::Deadline::in(qx::systemClock(), kWaitLimitMs);
  for (;;) {
    {
      CCriticalSectionLock hold(&registry().lock());
      if (done()) return true;
    }
    if (end.expired(qx::systemClock())) return false;
    qx::sleepMs(kWaitStepMs);
  }
}

// Waits as waitUntil does while answers() stays put; each new answer
// gives another kWaitLimitMs, up to kRemovalLimitMs in all.
template <class F, class A>
bool waitWhileAnswered(F&& done, A&& answers) {
  // Two deadlines run side by side: end moves with each new answer, limit never does. Answers seen
  // at 1500 ms and 3000 ms move end to about 3500 and then 5000 ms, while limit stays at 12000 ms.
  const qx::Deadline limit = qx::Deadline::in(qx::systemClock(), kRemovalLimitMs);
  qx::Deadline end = qx::Deadline::in(qx::systemClock(), kWaitLimitMs);
  uint32_t seen = 0;
  {
    CCriticalSectionLock hold(&registry().lock());
    // The baseline is read before the loop, so only answers that arrive during the wait extend it,
    // not those the account had counted earlier.
    seen = answers();
  }
  for (;;) {
    uint32_t now = 0;
    {
      CCriticalSectionLock hold(&registry().lock());
      if (done()) return true;
      now = answers();
    }
    if (now != seen) {
      seen = now;
      end = qx::Deadline::in(qx::systemClock(), kWaitLimitMs);
    }
    // Whichever deadline passes first ends the wait: silence for kWaitLimitMs, or a registrar that
    // keeps answering without the removal ever finishing.
    if (end.expired(qx::systemClock()) || limit.expired(qx::systemClock())) return false;
    qx::sleepMs(kWaitStepMs);
  }
}

}  // namespace

extern "C" {

void* sipCreateAccount(const char* registrar, const char* registrarPort, const char* userName,
                       const char* password, const char* realm, const char* alias, const char* authUser,
                       uintptr_t userData, const char* audioRanking, const char* videoRanking) {
  // Exceptions must not leave a function with C linkage that C code may call, so a failure such as
  // running out of memory becomes a null handle.
  try {
    halvek::startAccountThread();
    CSIPAccount::Texts texts;
    texts.registrarAddress = halvek::boundedText(registrar, kTextLimit);
    texts.registrarPort = halvek::boundedText(registrarPort, kTextLimit);
    texts.userName = halvek::boundedText(userName, kTextLimit);
    texts.password = halvek::boundedText(password, kTextLimit);
    texts.realm = halvek::boundedText(realm, kTextLimit);
    texts.alias = halvek::boundedText(alias, kTextLimit);
    texts.authUser = halvek::boundedText(authUser, kTextLimit);
    texts.audioRanking = halvek::boundedText(audioRanking, kTextLimit);
    texts.videoRanking = halvek::boundedText(videoRanking, kTextLimit);
    // Taken after the texts are copied and held through the constructor, so the account thread
    // cannot work on a half-built account.
    CCriticalSectionLock hold(&registry().lock());
    return new CSIPAccount(texts, userData);
  } catch (...) {
    return nullptr;
  }
}

// Returns the transaction as an opaque handle, the kind sipGetAccountHandle takes, not the
// account. Null means that the handle is unknown or no registration could be started; in the
// second case the account is also set to unregistered.
void* sipRegisterAccount(void* handle) {
  return withAccount<void*>(handle, nullptr, [](CSIPAccount& account) -> void* {
    halvek::CSIPTransaction* transaction = account.startRegistration();
    if (transaction == nullptr) {
      account.setState(SIP_ACCOUNT_STATE_UNREGISTERED);
      return nullptr;
    }
    account.setState(SIP_ACCOUNT_STATE_REGISTERING);
    account.debugDump();
    return transaction;
  });
}

bool sipUnregisterAccount(void* handle) {
  // True says only that a de-registration was started. The state is not changed here, so callers
  // follow the outcome through sipGetAccountState.
  return withAccount(handle, false, [](CSIPAccount& account) { return account.registerAccount(false) != nullptr; });
}

bool sipDeleteAccount(void* handle) {
  try {
    return deleteAccount(handle);
  } catch (...) {
    return false;
  }
}

void sipShutdown(void) {
  try {
    CTraces scope("sipShutdown()");
    scope.trace("%u account(s) found.", static_cast<unsigned>(registry().count()));
    // Takes index 0 every time, because deleteAccount at the end of each round removes or retires
    // that account and the next one moves up. The loop relies on this to end; number serves only
    // the trace.
    for (int number = 0;; ++number) {
      CSIPAccount* account = nullptr;
      int calls = 0;
      {
        CCriticalSectionLock hold(&registry().lock());
        account = registry().at(0);
        if (account == nullptr) break;
        calls = account->transactions().getNumberOfCalls();
        scope.trace("%d calls in account #%d", calls, number);
        hangUpCalls(*account, true);
      }
      if (calls > 0) {
        scope.trace("Waiting for call termination...");
        const bool ended = waitUntil([&] {
          // The account may be deleted while the lock is free between checks, so contains() must
          // come first: it keeps the pointer from being used once the account is gone.
          return !registry().contains(account) || account->transactions().getNumberOfCalls() == 0;
        });
        scope.trace(ended ? "All calls terminated." : "Oops - calls still active.");
      }
      // The registrar may hold our binding also when a refresh failed (the
      // network went, and the application rebuilds the library on its
      // return): it is removed, from wherever the host is now, so that no
      // call goes to an address we left.
      bool unregistering = false;
      bool reachable = false;
      {
        CCriticalSectionLock hold(&registry().lock());
        // Decided under the lock, while reopening the socket below happens without it. The same
        // order as elsewhere applies: contains() before any use of the pointer.
        reachable = registry().contains(account) &&
                    (account->state() == SIP_ACCOUNT_STATE_REGISTERED || account->holdsBinding()) &&
                    account->registrarReachable();
      }
      // A network error closed the socket; the way out is there again.
      if (reachable && halvek::sipSocketThread() != nullptr) reachable = halvek::sipSocketThread()->reopen();
      if (reachable) {
        // The lock was released while the socket was reopened, so the account is looked up again
        // before its binding is removed.
        CCriticalSectionLock hold(&registry().lock());
        unregistering = registry().contains(account) && account->removeBinding() != nullptr;
      }
      if (unregistering && !waitWhileAnswered(
                               [&] {
                                 // Done when the account is gone, or when it is no longer
                                 // registered and either holds no binding or has no registration
                                 // running. The last case ends the wait after a final refusal,
                                 // where the binding would otherwise keep it going until the time
                                 // limit.
                                 return !registry().contains(account) ||
                                        (account->state() != SIP_ACCOUNT_STATE_REGISTERED &&
                                         (!account->holdsBinding() || !account->registrationUnderWay()));
                               },
                               [&] { return registry().contains(account) ? account->registrarAnswers() : 0u; })) {
        scope.trace("Account de-registration not yet completed.");
      }
      // Runs whether or not the waits succeeded. It checks the pointer itself, so an account
      // deleted meanwhile only yields false; one still registered is retired.
      deleteAccount(account);
    }
    if (registry().count() > 0) {
      scope.trace("accounts still active...");
      if (!waitUntil([] { return registry().count() == 0; })) scope.trace("Oops - not all accounts are deleted.");
    }
    // The thread must stop before the retiring accounts are destroyed, since it is what still
    // processes them. Those whose registrar has not answered by now end here.
    halvek::stopAccountThread();
    registry().destroyRetiring();
    scope.trace("sipShutdown() terminated.");
  } catch (...) {
  }
}

uint32_t sipResolveRegistrarAddrAndPort(void* handle) {
  // Stands for each failure without a DNS code of its own: unknown handle, empty realm, no answer,
  // or an answer without targets. A DNS error such as rcode 3 is returned as 3, and 0 means that
  // at least one target was stored.
  constexpr uint32_t kNotFound = 13;
  try {
    CTraces scope("sipResolveRegistrarAddrAndPort()");
    std::string realm;
    if (!withAccount(handle, false, [&](CSIPAccount& account) {
          // Copied out so that the lookup can use the realm after the lock is released.
          realm = account.text(halvek::kParamRealm);
          return true;
        })) {
      scope.trace("invalid account handle.");
      return kNotFound;
    }
    if (realm.empty()) {
      scope.trace("Unable to resolve realm: realm not set.");
      return kNotFound;
    }
    // The lookup may take seconds: without the library lock.
    const halvek::SrvAnswer answer = halvek::lookupSrv("_sip._udp." + realm);
    if (!answer.answered || answer.rcode != 0) {
      scope.trace("Failed to resolve DNS SRV. Error: %u", static_cast<unsigned>(answer.rcode));
      // No answer at all is a failure too, not the success code 0.
      return answer.answered && answer.rcode != 0 ? static_cast<uint32_t>(answer.rcode) : kNotFound;
    }
    // The account may have been deleted during the lookup, so the handle is checked afresh.
    return withAccount(handle, kNotFound, [&](CSIPAccount& account) {
      // Reached only after a successful answer, so a failed lookup keeps the earlier addresses. An
      // answer without targets does clear them and still returns kNotFound.
      account.clearRegistrarAddresses();
      for (const halvek::SrvTarget& target : answer.targets) {
        const std::string port = std::to_string(target.port);
        scope.trace("Server addr: '%s'", target.host.c_str());
        scope.trace("Server port: '%s'", port.c_str());
        account.addRegistrarAddress(target.host, port);
      }
      return answer.targets.empty() ? kNotFound : 0U;
    });
  } catch (...) {
    return kNotFound;
  }
}

bool sipSetAccountRegistrarBySrv(void* handle, bool bySrv) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    account.setRegistrarBySrv(bySrv);
    return true;
  });
}

const char* sipGetAccountRegistrarInUse(void* handle) {
  // One buffer serves all accounts, so a caller should copy the text before calling this export
  // again.
  static char buffer[kTextLimit + 1];
  return withAccount<const char*>(handle, nullptr, [&](CSIPAccount& account) -> const char* {
    const std::string text = account.registrarInUse();
    return text.empty() ? nullptr : halvek::keptText(buffer, text);
  });
}

bool sipSetAccountParam(void* handle, uint32_t id, const char* value) {
  const std::string text = halvek::boundedText(value, kTextLimit);
  return withAccount(handle, false, [&](CSIPAccount& account) {
    // The range is tested while id is still unsigned, so 4294967295 is refused instead of turning
    // into -1 in the cast.
    return id <= 20 && account.setParam(static_cast<int>(id), text.c_str());
  });
}

const char* sipGetAccountParam(void* handle, uint32_t id) {
  static char buffer[kTextLimit + 1];
  return withAccount<const char*>(handle, nullptr, [&](CSIPAccount& account) -> const char* {
    if (id > 20) return nullptr;
    const std::optional<std::string> value = account.getParam(static_cast<int>(id));
    // A parameter that is set but empty gives an empty string, and null means no value. The
    // registrar address and port getters differ: they return null for empty text.
    return value ? halvek::keptText(buffer, *value) : nullptr;
  });
}

bool sipSetAccountCredentials(void* handle, const char* userName, const char* password, const char* realm,
                              const char* alias, const char* authUser) {
  // All fields change under one hold of the lock, so the account thread never registers with a mix
  // of old and new credentials.
  return withAccount(handle, false, [&](CSIPAccount& account) {
    const struct {
      int id;
      const char* value;
    } fields[] = {{halvek::kParamUserName, userName},
                  {halvek::kParamPassword, password},
                  {halvek::kParamRealm, realm},
                  {halvek::kParamAlias, alias},
                  {halvek::kParamAuthUser, authUser}};
    for (const auto& field : fields) {
      // Null leaves a field as it is, while an empty string is stored. The single-field setters
      // below depend on this and pass null for the other four.
      if (field.value != nullptr) account.setText(field.id, halvek::boundedText(field.value, kTextLimit).c_str());
    }
    return true;
  });
}

bool sipSetUsername(void* handle, const char* userName) {
  return sipSetAccountCredentials(handle, userName, nullptr, nullptr, nullptr, nullptr);
}
bool sipSetPassword(void* handle, const char* password) {
  return sipSetAccountCredentials(handle, nullptr, password, nullptr, nullptr, nullptr);
}
bool sipSetRealm(void* handle, const char* realm) {
  return sipSetAccountCredentials(handle, nullptr, nullptr, realm, nullptr, nullptr);
}
bool sipSetAlias(void* handle, const char* alias) {
  return sipSetAccountCredentials(handle, nullptr, nullptr, nullptr, alias, nullptr);
}

bool sipSetCallID(void* handle, const char* callId) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    account.setCallId(halvek::boundedText(callId, kTextLimit));
    return true;
  });
}

bool sipSetOutboundProxyAddrAndPort(void* handle, const char* address, const char* port) {
  const std::string host = halvek::boundedText(address, kTextLimit);
  const std::string portText = halvek::boundedText(port, kTextLimit);
  // Checked first so that a bad handle does not cost a lookup, and checked again afterwards
  // because the account can go away while the name is resolved.
  if (!sipIsValidAccountHandle(handle)) return false;
  // The name lookup runs without the library lock.
  if (!resolves(host)) return false;
  return withAccount(handle, false, [&](CSIPAccount& account) {
    account.setOutboundProxy(host, portText);
    return true;
  });
}

bool sipSetAccountUseExternalAddress(void* handle, bool use) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    account.setFlag(halvek::kParamUseExternal, use);
    return true;
  });
}

bool sipGetAccountUseExternalAddress(void* handle, bool* use) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    // A null pointer is allowed and turns the call into a plain handle check.
    if (use != nullptr) *use = account.flag(halvek::kParamUseExternal);
    return true;
  });
}

bool sipSetAccountDTMFHandling(void* handle, bool automatic, bool rfc2833, bool inband, bool session) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    // The order automatic, rfc2833, inband, session must match the array in
    // sipGetAccountDTMFHandling, which reads the flags back by position.
    account.setDtmf({automatic, rfc2833, inband, session});
    return true;
  });
}

bool sipGetAccountDTMFHandling(void* handle, bool* automatic, bool* rfc2833, bool* inband, bool* session) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    const std::array<bool, 4> flags = account.dtmf();
    bool* out[] = {automatic, rfc2833, inband, session};
    for (size_t i = 0; i < 4; ++i) {
      if (out[i] != nullptr) *out[i] = flags[i];
    }
    return true;
  });
}

bool sipSetPreferredRegisterTimeout(void* handle, uint32_t seconds) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    account.setNumber(halvek::kParamRegisterTimeout, seconds);
    return true;
  });
}

void sipSetPreferredRegisterInterval(void* handle, uint32_t seconds) {
  withAccount(handle, false, [&](CSIPAccount& account) {
    account.setPreferredRegisterInterval(seconds);
    return true;
  });
}

bool sipSetUseCanonicalPhoneNumbers(void* handle, bool use) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    CTraces scope("setSIPUseCanonicalPhoneNumbers()");
    scope.trace("%s the use of canonical phone numbers (E.164 formatted numbers)", use ? "Activating" : "Deactivating");
    account.setFlag(halvek::kParamCanonical, use);
    return true;
  });
}

bool sipGetUseCanonicalPhoneNumbers(void* handle) {
  // False stands both for a flag that is off and for an unknown handle; sipIsValidAccountHandle
  // tells them apart.
  return withAccount(handle, false, [](CSIPAccount& account) { return account.flag(halvek::kParamCanonical); });
}

bool sipSetDeregisterAllContacts(void* handle, bool all) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    account.setFlag(halvek::kParamDeregisterAll, all);
    return true;
  });
}

bool sipSetAccountUserData(void* handle, uintptr_t userData) {
  return withAccount(handle, false, [&](CSIPAccount& account) {
    account.setUserData(userData);
    return true;
  });
}

const char* sipGetAccountRegistrarAddress(void* handle) {
  static char buffer[kTextLimit + 1];
  return withAccount<const char*>(handle, nullptr, [&](CSIPAccount& account) -> const char* {
    const std::string text = account.text(halvek::kParamRegistrarAddress);
    return text.empty() ? nullptr : halvek::keptText(buffer, text);
  });
}

const char* sipGetAccountRegistrarPort(void* handle) {
  static char buffer[kTextLimit + 1];
  return withAccount<const char*>(handle, nullptr, [&](CSIPAccount& account) -> const char* {
    const std::string text = account.text(halvek::kParamRegistrarPort);
    return text.empty() ? nullptr : halvek::keptText(buffer, text);
  });
}

SIPAccountState sipGetAccountState(void* handle) {
  return withAccount(handle, SIP_ACCOUNT_STATE_INVALID,
                     [](CSIPAccount& account) { return static_cast<SIPAccountState>(account.state()); });
}

bool sipIsValidAccountHandle(void* handle) {
  // The answer holds only for the moment of the call, which is why the other exports check the
  // handle themselves.
  return withAccount(handle, false, [](CSIPAccount&) { return true; });
}

int32_t sipGetNumberOfAccounts(void) {
  try {
    return registry().count();
  } catch (...) {
    return 0;
  }
}

void* sipGetAccountHandleByIndex(int32_t index) {
  try {
    // Indexes move up when an account is removed, so a loop that deletes by index should take 0
    // repeatedly or count down.
    return registry().at(index);
  } catch (...) {
    return nullptr;
  }
}

uintptr_t sipGetAccountUserDataByHandle(void* handle) {
  return withAccount(handle, uintptr_t{0}, [](CSIPAccount& account) { return account.userData(); });
}

uintptr_t sipGetAccountUserDataByIndex(int32_t index) {
  try {
    // Held from the lookup to the read, as at() gives a bare pointer that a deletion in between
    // would leave dangling. The result 0 can mean no such index or user data that is 0.
    CCriticalSectionLock hold(&registry().lock());
    CSIPAccount* account = registry().at(index);
    return account != nullptr ? account->userData() : 0;
  } catch (...) {
    return 0;
  }
}

void* sipGetAccountHandle(void* transaction) {
  try {
    return registry().ownerOf(transaction);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
