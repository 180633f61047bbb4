/*
 * Carries SIP requests other than INVITE from the first send to the final answer, and adds the
 * rules of REGISTER on top. The first outgoing message is stored and starts the timers; a response
 * has to match by branch and CSeq, switchStateOnIncomingMessage picks the next state from its
 * status, and setState does what entering that state requires. The registration class overrides
 * these hooks and hands each event to its base as well, updating the account around that call. The
 * stored request is the shared reference for resends, for challenges and for telling a
 * registration from a de-registration. A repeated REGISTER runs as a new transaction obtained from
 * the owner, while the old one completes.
 */
#include "halvek/sip_client_transaction.h"

#include <algorithm>
#include <cstdlib>

#include "halvek/sip_builders.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_lookup.h"
#include "halvek/sip_socket_thread.h"
#include "shared/traces.h"

namespace halvek {
namespace {

bool isChallenge(int status) { return status == 401 || status == 407; }

// A decimal header value; 0 when absent or no number.
uint32_t numberOf(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // The digit check has to come before strtoul, which accepts a sign and would turn "-1" into a
  // huge value. Parsing stops at the first non-digit, so " 3600;x" gives 3600.
  if (first == std::string::npos || text[first] < '0' || text[first] > '9') return 0;
  const unsigned long value = std::strtoul(text.c_str() + first, nullptr, 10);
  // Too large a value saturates instead of wrapping: 4294967296 becomes 4294967295. Where unsigned
  // long has 32 bits, strtoul already stops at that maximum.
  return value > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<uint32_t>(value);
}

// Changes ASCII letters only and ignores the locale, so header text compares the same on every
// system.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// The URI of a Contact entry without its parameters, for comparing.
std::string contactKey(const std::string& entry) {
  std::string uri = angleOrWhole(entry);
  // Without a ';' find gives npos and substr keeps the whole string. Lowering covers the user part
  // too, so URIs that differ only in case count as the same contact.
  uri = uri.substr(0, uri.find(';'));
  return lowered(uri);
}

// The value of ";expires=" among an entry's parameters after its URI; -1
// when it has none.
int64_t expiresParameter(const std::string& entry) {
  const size_t close = entry.find('>');
  // The search starts at the '>' so that a parameter inside the URI is not taken for the entry's
  // own: "<sip:a@host;expires=9>;expires=60" gives 60. An entry without brackets is searched
  // whole.
  const std::string params = lowered(close == std::string::npos ? entry : entry.substr(close));
  size_t at = params.find(";expires=");
  if (at == std::string::npos) return -1;
  // Skips the 9 characters of ";expires=". A value that does not start with a digit, such as a
  // quoted one, counts as missing, while "expires=0" gives 0 and stays distinct from -1.
  at += 9;
  if (at >= params.size() || params[at] < '0' || params[at] > '9') return -1;
  return numberOf(params.substr(at));
}

// Both ends of one dialog: the same Call-ID and our tag on the other side.
bool sameDialog(const CSIPMessage& stored, const CSIPMessage& request) {
  if (stored.getCallId() != request.getCallId()) return false;
  const std::string storedFrom = stored.getFromTag();
  const std::string storedTo = stored.getToTag();
  // One matching tag is enough, because a stored request that opens a dialog has no To tag yet. If
  // we sent it with From tag "a1", the peer's request carries "a1" in To. The empty checks keep
  // two missing tags from counting as a match.
  return (!storedFrom.empty() && storedFrom == request.getToTag()) ||
         (!storedTo.empty() && storedTo == request.getFromTag());
}

}  // namespace

// ---- Non-INVITE client ---------------------------------------------------

CSIPClientTransaction::CSIPClientTransaction(CSIPTransactionOwner* owner) : CSIPTransaction(owner) {}

bool CSIPClientTransaction::matchResponse(const CSIPMessage& response) {
  const CSIPMessage* stored = storedRequest();
  if (stored == nullptr) return false;
  CTraces scope("CSIPClientTransaction::matchResponse()");
  // The comparison uses the current branch member, not the Via of the stored request. Once
  // resendWithCredentials has taken a new branch, late responses to the earlier request no longer
  // match.
  if (response.getBranch() != branch) {
    scope.trace("Expected branch ID: '%s' packet: '%s' - ignoring message", branch.c_str(),
                response.getBranch().c_str());
    return false;
  }
  if (response.getCSeqMethod() != stored->getCSeqMethod()) {
    scope.trace("Expected message name: '%s' packet: '%s'", stored->getCSeqMethod().c_str(),
                response.getCSeqMethod().c_str());
    return false;
  }
  return response.getCSeqNumber() >= stored->getCSeqNumber();
}

bool CSIPClientTransaction::matchRequest(const CSIPMessage& request) {
  const CSIPMessage* stored = storedRequest();
  if (stored == nullptr) return false;
  CTraces scope("CSIPClientTransaction::matchRequest()");
  switch (request.getMessageType()) {
    case SIP_MESSAGE_INFO:
      scope.trace("Incoming INFO message.");
      return sameDialog(*stored, request);
    case SIP_MESSAGE_NOTIFY:
      scope.trace("Incoming NOTIFY message.");
      if (sameDialog(*stored, request)) {
        scope.trace("Processing message.");
        return true;
      }
      scope.trace("Ignoring message.");
      return false;
    case SIP_MESSAGE_INVITE:
    case SIP_MESSAGE_BYE:
      // Matching has a side effect here: a request of this dialog is handled before the result is
      // returned. A false result for a BYE therefore does not mean that nothing happened.
      if (!sameDialog(*stored, request)) return false;
      handleIncomingMessage(request);
      // A BYE is answered by a transaction of its own.
      return request.getMessageType() == SIP_MESSAGE_INVITE;
    default:
      return false;
  }
}

bool CSIPClientTransaction::setState(int newState) {
  // The base decides whether the change is accepted. When it refuses, no timer is touched and the
  // caller gets false.
  if (!CSIPTransaction::setState(newState)) return false;
  switch (newState) {
    case SIP_TRANSACTIONSTATE_TRYING:
      timers().arm(kTimerF, kTimeoutMs);
      // Timer E starts at T1 and is bounded by T2, while timer F limits the whole wait, however
      // many resends fit into it.
      timers().arm(kTimerE, kT1, kT2);
      break;
    case SIP_TRANSACTIONSTATE_COMPLETED:
      // Timer K keeps the transaction for T4 so that repeated final responses still find it and
      // are absorbed. If E or F still fires meanwhile, onTimer sees neither TRYING nor PROCEEDING
      // and only clears the slot.
      timers().arm(kTimerK, kT4);
      break;
    case SIP_TRANSACTIONSTATE_TERMINATED: {
      timers().reset();
      CTraces scope("CSIPClientTransaction::setState()");
      scope.trace("State terminated reached.");
      setTerminated();
      break;
    }
    default:
      break;
  }
  return true;
}

void CSIPClientTransaction::onTimer(int slot) {
  switch (slot) {
    case kTimerE:
      if (storedRequest() != nullptr && state() == SIP_TRANSACTIONSTATE_TRYING) {
        // A copy goes out, so the stored request remains for the next round. Being a request, it
        // changes no state in switchStateOnOutgoingMessage.
        sendMessage(std::make_unique<CSIPMessage>(storedRequest()), true);
        timers().advance(kTimerE);  // doubles up to T2
      } else if (storedRequest() != nullptr && state() == SIP_TRANSACTIONSTATE_PROCEEDING) {
        sendMessage(std::make_unique<CSIPMessage>(storedRequest()), true);
        // After a provisional response the interval no longer grows: the request is repeated at a
        // steady T2.
        timers().arm(kTimerE, kT2);
      } else {
        timers().clear(slot);
      }
      break;
    case kTimerF:
      timers().clear(slot);
      // A provisional response does not stop timer F; only a final one does, by moving the state
      // to COMPLETED before it fires.
      if (state() == SIP_TRANSACTIONSTATE_TRYING || state() == SIP_TRANSACTIONSTATE_PROCEEDING) {
        setState(SIP_TRANSACTIONSTATE_TERMINATED);
      }
      break;
    case kTimerK:
      timers().clear(slot);
      if (state() == SIP_TRANSACTIONSTATE_COMPLETED) setState(SIP_TRANSACTIONSTATE_TERMINATED);
      break;
    default:
      CSIPTransaction::onTimer(slot);
      break;
  }
}

bool CSIPClientTransaction::switchStateOnOutgoingMessage(const CSIPMessage& message) {
  const int current = state();
  if (current == SIP_TRANSACTIONSTATE_CREATED) {
    // Stored before the state changes, because timer E, armed on entering TRYING, resends this
    // copy and matchResponse rejects everything while it is missing.
    setStoredRequest(std::make_unique<CSIPMessage>(&message));
    setState(SIP_TRANSACTIONSTATE_TRYING);
    return true;
  }
  if (!message.isResponse()) return true;
  const int status = message.getStatusCode();
  if (current == SIP_TRANSACTIONSTATE_TRYING && isChallenge(status)) {
    setStoredRequest(std::make_unique<CSIPMessage>(&message));
  } else if (current == SIP_TRANSACTIONSTATE_TRYING || current == SIP_TRANSACTIONSTATE_PROCEEDING) {
    if (status >= 100 && status <= 199) setState(SIP_TRANSACTIONSTATE_PROCEEDING);
    if (status >= 200 && status <= 699) setState(SIP_TRANSACTIONSTATE_COMPLETED);
  }
  return true;
}

bool CSIPClientTransaction::storedIsRegister() const {
  return storedRequest() != nullptr && storedRequest()->getMessageType() == SIP_MESSAGE_REGISTER;
}

bool CSIPClientTransaction::storedRegisters() const {
  // numberOf gives 0 for a missing header as well, so a REGISTER without Expires counts as one
  // that removes the binding.
  return storedIsRegister() && numberOf(storedRequest()->getHeader(SIP_HEADER_EXPIRES)) != 0;
}

bool CSIPClientTransaction::hasCredentials(const CSIPMessage& message) {
  return !message.getHeader(SIP_HEADER_AUTHORIZATION).empty() ||
         !message.getHeader(SIP_HEADER_PROXY_AUTHORIZATION).empty();
}

bool CSIPClientTransaction::storedHasCredentials() const {
  return storedRequest() != nullptr && hasCredentials(*storedRequest());
}

bool CSIPClientTransaction::resendWithCredentials(const std::function<std::unique_ptr<CSIPMessage>()>& build) {
  const bool had = storedHasCredentials();
  // A stale nonce permits another try even though credentials were sent: m_staleRetries of 0 and 1
  // pass, 2 does not. Without staleness, stored credentials or an earlier answer end the exchange.
  const bool stale = had && challenges().isStale() && m_staleRetries < kMaxStaleRetries;
  if ((had || m_answeredChallenge) && !stale) return false;
  // Taken before build runs, so that the new request can carry it and its responses match.
  branch = newBranch();
  std::unique_ptr<CSIPMessage> request = build();
  // Both the retry count and m_answeredChallenge stay as they were when nothing is sent.
  if (!request || !hasCredentials(*request)) return false;
  if (stale) ++m_staleRetries;
  m_answeredChallenge = true;
  sendMessage(std::move(request));
  return true;
}

bool CSIPClientTransaction::registerAgain() {
  // The stored Expires decides the kind of repeat, so a challenged de-registration is repeated as
  // a de-registration.
  return m_owner != nullptr && m_owner->registerAgain(storedRegisters(), this) != nullptr;
}

bool CSIPClientTransaction::switchStateOnIncomingMessage(const CSIPMessage& message) {
  const int current = state();
  if (current == SIP_TRANSACTIONSTATE_CREATED) {
    // An incoming message in CREATED means the peer began the exchange, so this instance takes the
    // answering side. It keeps the message and, for the methods below, replies and goes straight
    // to COMPLETED.
    setStoredRequest(std::make_unique<CSIPMessage>(&message));
    if (message.getMessageType() == SIP_MESSAGE_NOTIFY) {
      // The notification is stored before the event is raised, so the application can find it when
      // told.
      storeNotification(message);
      notifyApplication(SIP_NOTIFY_STATE_NOTIFICATION);
      sendMessage(prepareResponse(dialog(), 200, &message, true), true);
      setState(SIP_TRANSACTIONSTATE_COMPLETED);
    } else if (message.getMessageType() == SIP_MESSAGE_BYE || message.getMessageType() == SIP_MESSAGE_CANCEL) {
      // Calls answer their own BYE and CANCEL: this one names no call.
      sendMessage(prepareResponse(dialog(), 481, storedRequest(), true), true);
      setState(SIP_TRANSACTIONSTATE_COMPLETED);
    }
    return true;
  }
  // From COMPLETED on, further messages are swallowed, so a repeated final response triggers no
  // second retry or event.
  if (current != SIP_TRANSACTIONSTATE_TRYING && current != SIP_TRANSACTIONSTATE_PROCEEDING) return true;
  if (!message.isResponse()) {
    if (current == SIP_TRANSACTIONSTATE_TRYING && message.getMessageType() == SIP_MESSAGE_BYE) {
      setState(SIP_TRANSACTIONSTATE_TERMINATED);
    }
    return true;
  }
  const int status = message.getStatusCode();
  if (isChallenge(status) && storedIsRegister()) {
    // Without credentials the REGISTER goes again with them; with them the
    // password is wrong, unless the server only says the nonce ran out.
    const bool stale = storedHasCredentials() && challenges().isStale();
    if (!storedHasCredentials() || (stale && m_staleRetries < kMaxStaleRetries)) {
      CSIPTransaction* next = m_owner != nullptr ? m_owner->registerAgain(storedRegisters(), this) : nullptr;
      // Must be set before setState below: the registration's setState reads it to tell an
      // answered challenge from a wrong password.
      m_answeredChallenge = next != nullptr;
      if (auto* client = dynamic_cast<CSIPClientTransaction*>(next)) {
        // The repeat is a new object whose count would start at 0, so the count is handed on. Two
        // stale answers lead to 1 and then 2; a third is not retried and is reported as an error.
        client->m_staleRetries = m_staleRetries + (stale ? 1 : 0);
      }
    }
    setState(SIP_TRANSACTIONSTATE_COMPLETED);
    return true;
  }
  if (status == 405 && storedIsRegister()) {
    const std::string via = storedRequest()->getHeader(SIP_HEADER_VIA);
    const SipAccountView view = accountViewOf(*this);
    const std::string& local = view.localAddress;
    // Retry only when the Via the retry builds names another address.
    if (!via.empty() && via.find(local) != std::string::npos && addressAndPort(view).first != local) {
      registerAgain();
      setState(SIP_TRANSACTIONSTATE_COMPLETED);
    } else if (current == SIP_TRANSACTIONSTATE_PROCEEDING) {
      setState(SIP_TRANSACTIONSTATE_COMPLETED);
    }
    return true;
  }
  // A challenged REGISTER has returned above. Other methods stay in TRYING, so the exchange can
  // continue with resendWithCredentials in this same transaction.
  if (isChallenge(status) && current == SIP_TRANSACTIONSTATE_TRYING) return true;
  if (status >= 100 && status <= 199) {
    setState(SIP_TRANSACTIONSTATE_PROCEEDING);
  } else if (status >= 200 && status <= 699) {
    setState(SIP_TRANSACTIONSTATE_COMPLETED);
  }
  return true;
}

// ---- Registration --------------------------------------------------------

CSIPRegisterTransaction::CSIPRegisterTransaction(CSIPTransactionOwner* owner, bool firstRegistration)
    : CSIPClientTransaction(owner), m_firstRegistration(firstRegistration) {
  callId = registrationCallId();
  localTag = newTag();
  branch = newBranch();
  timers().arm(kTimerRegistrationRetry, retryIntervalMs());
  // Both timers run from construction on, even while the REGISTER still waits to be sent. With a
  // registrar list the life is 8 s instead of 32 s, so a silent registrar is left sooner.
  armLifeTimer(owner != nullptr && owner->hasRegistrarList() ? kListLifeMs : kLifeMs);
}

int64_t CSIPRegisterTransaction::retryIntervalMs() const {
  const uint32_t seconds = m_owner != nullptr ? m_owner->registerTimeoutSeconds() : 0;
  if (seconds == 0) return kDefaultRetryMs;
  // Widened before multiplying, since 5000000 s is 5000000000 ms and does not fit in 32 bits. The
  // cap keeps the warning from coming later than the timer F limit.
  return std::min<int64_t>(static_cast<int64_t>(seconds) * 1000, kTimeoutMs);
}

void CSIPRegisterTransaction::armLifeTimer(int64_t ms) { timers().arm(kTimerJ, ms); }

void CSIPRegisterTransaction::restartRetryTimer() {
  // An answer to an earlier send must not hide silence after this one: the retry and life timers
  // both check this flag.
  m_responseReceived = false;
  timers().arm(kTimerRegistrationRetry, retryIntervalMs());
  // A REGISTER that waited for a lookup lives its full time from now.
  armLifeTimer(m_owner != nullptr && m_owner->hasRegistrarList() ? kListLifeMs : kLifeMs);
}

// Suppose the answer lists other contacts with 60 and 3600 and an Expires header of 1800: the
// result is 1800, or 60 without the header. If our own contact is listed with 600, that wins at
// once. If it is listed without expires=, it is skipped and the header decides.
uint32_t CSIPRegisterTransaction::grantedSeconds(const CSIPMessage& response, const std::string& ourContact) {
  const std::string ours = contactKey(ourContact);
  int64_t shortest = -1;
  for (const std::string& line : response.getHeaderValues("Contact:")) {
    for (const std::string& entry : splitHeaderList(line)) {
      const int64_t expires = expiresParameter(entry);
      if (expires < 0) continue;
      // Other devices' bindings of the same address run on their own time.
      if (!ours.empty() && contactKey(entry) == ours) return static_cast<uint32_t>(expires);
      if (shortest < 0 || expires < shortest) shortest = expires;
    }
  }
  const uint32_t header = numberOf(response.getHeader(SIP_HEADER_EXPIRES));
  if (header != 0) return header;
  return shortest < 0 ? 0 : static_cast<uint32_t>(shortest);
}

bool CSIPRegisterTransaction::switchStateOnIncomingMessage(const CSIPMessage& response) {
  // Set before anything else, since setState and notifyApplication, reached from the base call
  // below, read it. A provisional response counts as an answer too.
  m_responseReceived = true;
  if (m_owner != nullptr) m_owner->registrarAnswered();
  const std::string info = response.getHeader(SIP_HEADER_AUTHENTICATION_INFO);
  if (!info.empty()) challenges().storeAuthenticationInfo(info);
  if (m_owner != nullptr) {
    m_owner->setServiceRoute(response.getAllHeaderValues("Service-Route:"));
    // Only the registrar reaches this transaction: its realm is the one our
    // credentials may answer.
    if (isChallenge(response.getStatusCode())) {
      const ChallengeKind kind = response.getStatusCode() == 401 ? ChallengeKind::WWW : ChallengeKind::Proxy;
      // The challenge comes from the slot, not from the response, so it must have been stored
      // there before this method runs.
      const DigestChallenge challenge = parseChallenge(challenges().slot(kind));
      if (challenge.valid && !challenge.realm.empty()) m_owner->learnRegistrarRealm(challenge.realm);
    }
  }
  // Called last because it may send the REGISTER again, and by then the realm and the
  // authentication info have been recorded.
  return CSIPClientTransaction::switchStateOnIncomingMessage(response);
}

bool CSIPRegisterTransaction::setState(int newState) {
  if (!CSIPClientTransaction::setState(newState)) {
    CTraces scope("CSIPRegisterTransaction::setState()");
    scope.trace("CSIPClientTransaction::setState() returns false.");
    return false;
  }
  CTraces scope("CSIPRegisterTransaction::setState()");
  if (newState == SIP_TRANSACTIONSTATE_COMPLETED && lastResponse() != nullptr) {
    const CSIPMessage& response = *lastResponse();
    const int status = response.getStatusCode();
    if (status >= 200 && status <= 299) {
      const bool registering = storedRegisters();
      notifyApplication(registering ? SIP_NOTIFY_STATE_REGISTERED : SIP_NOTIFY_STATE_UNREGISTERED);
      // A de-registration schedules no refresh, and leaves no binding. The
      // grant is how long the registrar holds the Contact it was asked for.
      if (registering && m_owner != nullptr) {
        const std::string contact = storedRequest()->getHeader(SIP_HEADER_CONTACT);
        const uint32_t granted = grantedSeconds(response, contact);
        // If 3600 was asked and 600 granted, both the refresh and the held binding use 600. If no
        // grant is named, the binding is held for 3600 and setReRegister is not called.
        if (granted != 0) m_owner->setReRegister(granted);
        // Without a grant named, the registrar keeps what we asked for.
        m_owner->holdBinding(contact, granted != 0 ? granted : numberOf(storedRequest()->getHeader(SIP_HEADER_EXPIRES)));
      } else if (m_owner != nullptr) {
        m_owner->holdBinding(std::string(), 0);
      }
      const std::string received = response.getReceived();
      // The received value is the address the registrar saw us at, so even a successful
      // registration can reveal that our external address changed.
      if (!received.empty()) checkExternalAddress(received);
    } else {
      scope.trace("Status code: %d", status);
      if (m_owner != nullptr && storedRegisters()) m_owner->bindingRefused(id());
      if (isChallenge(status)) {
        // A first challenge without credentials is a normal step and raises no error. One that
        // follows credentials does, unless a repeat is already under way.
        if (storedHasCredentials() && !m_answeredChallenge) {
          scope.trace("'TagAuthorization' present in original request. Wrong password?");
          notifyApplication(SIP_NOTIFY_STATE_REGISTER_ERROR);
        }
        if (!m_firstRegistration) armLifeTimer(kLifeMs);
      } else if (status == 423) {
        const uint32_t minimum = numberOf(response.getHeader(SIP_HEADER_MIN_EXPIRES));
        const uint32_t current = m_owner != nullptr ? accountViewOf(*this).registrationInterval : 0;
        // A 423 names the shortest interval the registrar accepts: with 60 configured and a
        // minimum of 300, the account takes 300 and registers again. A minimum equal to the
        // current interval would only repeat the refused request, so it is reported instead.
        if (minimum != 0 && minimum != current && m_owner != nullptr) {
          m_owner->setMinExpires(minimum);
          if (!registerAgain()) notifyApplication(SIP_NOTIFY_STATE_REGISTER_ERROR);
        } else {
          notifyApplication(SIP_NOTIFY_STATE_REGISTER_ERROR);
        }
      } else if (status > 198) {
        notifyApplication(SIP_NOTIFY_STATE_REGISTER_ERROR);
      }
      // Reached for every answer outside 2xx, even when a repeat has been sent; a later 2xx that
      // names a grant sets the refresh again.
      if (m_owner != nullptr) m_owner->setReRegister(0);
    }
  } else if (newState == SIP_TRANSACTIONSTATE_TERMINATED) {
    if (!m_responseReceived) {
      scope.trace("No answer from server. Informing application.");
      notifyApplication(SIP_NOTIFY_STATE_REGISTER_ERROR);
      checkExternalAddress(std::string());
    }
    // Has to follow the base call, which reset every timer on entering TERMINATED. Without it the
    // life timer would not fire, and with it the step to the next registrar would be lost.
    armLifeTimer(kLifeMs);
  }
  return true;
}

void CSIPRegisterTransaction::notifyApplication(int notifyState) {
  if (m_owner != nullptr) {
    switch (notifyState) {
      case SIP_NOTIFY_STATE_REGISTERED:
        m_owner->setAccountState(SIP_ACCOUNT_STATE_REGISTERED);
        break;
      case SIP_NOTIFY_STATE_UNREGISTERED:
        m_owner->setAccountState(SIP_ACCOUNT_STATE_UNREGISTERED);
        break;
      case SIP_NOTIFY_STATE_REGISTER_ERROR:
        // Reads the account state before it is overwritten below. Silence casts doubt on the
        // external address only if the account was registered until now.
        if (!m_responseReceived && m_owner->accountState() == SIP_ACCOUNT_STATE_REGISTERED) {
          checkExternalAddress(std::string());
        }
        m_owner->setAccountState(SIP_ACCOUNT_STATE_UNREGISTERED);
        break;
      default:
        break;
    }
  }
  // The application is told after the account state is set, so a handler that asks the account
  // sees the new state. The life timer then starts over, keeping the transaction for another 32 s.
  CSIPTransaction::notifyApplication(notifyState);
  armLifeTimer(kLifeMs);
}

void CSIPRegisterTransaction::onTimer(int slot) {
  CSIPClientTransaction::onTimer(slot);
  // This only reports; the state stays as it is, so an answer that arrives later can still
  // complete the registration.
  if (slot == kTimerRegistrationRetry && !m_responseReceived) {
    CTraces scope("CSIPRegisterTransaction::onTimer()");
    scope.trace("timer %d fired. No answer received. Informing application.", slot);
    notifyApplication(SIP_NOTIFY_STATE_REGISTER_ERROR);
  } else if (slot == kTimerJ) {
    setTerminated();
    // An SRV-listed registrar that stayed silent: the next one in the list.
    if (!m_responseReceived && m_owner != nullptr && m_owner->hasRegistrarList()) {
      if (m_owner->registerAtNextRegistrar() == nullptr) {
        CTraces scope("CSIPRegisterTransaction::onTimer()");
        scope.trace("m_pSIPAccount->registerAccount() failed.");
        notifyApplication(SIP_NOTIFY_STATE_REGISTER_ERROR);
      }
    }
  }
}

void CSIPRegisterTransaction::checkExternalAddress(const std::string& received) {
  const LibrarySettings s = settings();
  // Only an address learned from a STUN server can go stale.
  if (s.stunServer.empty() || s.externalAddress.empty()) return;
  // An empty value stands for silence, which also counts as a possible change; only an equal
  // address ends the check here.
  if (!received.empty() && received == s.externalAddress) return;
  CTraces scope("CSIPRegisterTransaction::checkExternalAddress()");
  scope.trace("Change in external IP address detected. IP was '%s' and now is '%s'.", s.externalAddress.c_str(),
              received.c_str());
  // Cleared before the new discovery is queued, so further checks return early until an address is
  // known again and do not queue the same job twice.
  updateSettings([](LibrarySettings& settings) {
    settings.externalAddress.clear();
    settings.externalPort.clear();
  });
  // The exchange takes up to seconds: not in the account's round.
  postLookupJob([] {
    if (CUDPSocketThread* thread = sipSocketThread()) thread->discoverExternal();
  });
}

}  // namespace halvek
