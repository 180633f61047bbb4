#include "halvek/sip_event_transactions.h"

#include <algorithm>
#include <cstdlib>

#include "halvek/sip_builders.h"
#include "halvek/sip_frame.h"
#include "shared/traces.h"

namespace halvek {
namespace {

bool isChallenge(int status) { return status == 401 || status == 407; }

// The Expires value of a message; 0 when absent or not a number.
uint32_t expiresOf(const CSIPMessage& message) {
  const std::string text = message.getHeader(SIP_HEADER_EXPIRES);
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos || text[first] < '0' || text[first] > '9') return 0;
  const unsigned long value = std::strtoul(text.c_str() + first, nullptr, 10);
  return value > 0xFFFFFFFFUL ? 0xFFFFFFFFU : static_cast<uint32_t>(value);
}

uint32_t takeCSeq(CSIPTransactionOwner* owner) { return owner != nullptr ? owner->takeRegisterCSeq() : 1; }

uint32_t secondsOf(int32_t expires) { return expires < 0 ? 0U : static_cast<uint32_t>(expires); }

// A new request of an outside-dialog client exchange (the first one, a
// retry with credentials or a refresh) is stored and gets fresh E and F.
void restartClient(CSIPClientTransaction& t, const CSIPMessage& request) {
  t.setStoredRequest(std::make_unique<CSIPMessage>(&request));
  t.cancelLinger();
  t.timers().clear(kTimerK);
  if (t.state() == SIP_TRANSACTIONSTATE_TRYING) {
    t.timers().arm(kTimerF, CSIPClientTransaction::kTimeoutMs);
    t.timers().arm(kTimerE, kT1, kT2);
  } else {
    t.setState(SIP_TRANSACTIONSTATE_TRYING);
  }
}

}  // namespace

// ---- Lingering client exchanges -------------------------------------------

bool CSIPLingeringTransaction::setState(int newState) {
  if (newState == SIP_TRANSACTIONSTATE_TERMINATED) {
    // Kept a while for late answers and NOTIFYs, then deleted.
    if (!CSIPTransaction::setState(newState)) return false;
    timers().reset();
    lingerThenEnd();
    return true;
  }
  if (!CSIPClientTransaction::setState(newState)) return false;
  if (newState == SIP_TRANSACTIONSTATE_COMPLETED) {
    timers().clear(kTimerE);
    timers().clear(kTimerF);
    lingerThenEnd();
  }
  return true;
}

void CSIPLingeringTransaction::onTimer(int slot) {
  if (slot == kTimerK) {
    timers().clear(slot);
    return;
  }
  CSIPClientTransaction::onTimer(slot);
}

// ---- Subscription ----------------------------------------------------------

CSIPSubscribeTransaction::CSIPSubscribeTransaction(CSIPTransactionOwner* owner, int kind)
    : CSIPLingeringTransaction(owner), m_kind(kind) {
  callId = generateCallId();
  localTag = newTag();
  branch = newBranch();
  cseq = takeCSeq(owner);
}

bool CSIPSubscribeTransaction::isRunning() const {
  return !isTerminated() && state() != SIP_TRANSACTIONSTATE_TERMINATED;
}

bool CSIPSubscribeTransaction::subscribe(Build build, const std::string& event) {
  if (!build) return false;
  // A refresh is a new client transaction.
  if (state() != SIP_TRANSACTIONSTATE_CREATED) branch = newBranch();
  std::unique_ptr<CSIPMessage> request = build(*this);
  if (!request) return false;
  m_build = std::move(build);
  m_event = event;
  m_answeredChallenge = false;
  m_staleRetries = 0;
  // A send that fails is retransmitted; timer F reports it at worst.
  sendMessage(std::move(request));
  return true;
}

bool CSIPSubscribeTransaction::matchRequest(const CSIPMessage& request) {
  if (request.getMessageType() != SIP_MESSAGE_NOTIFY || storedRequest() == nullptr) return false;
  if (request.getCallId() != callId || request.getToTag() != localTag) return false;
  // The notifier is known from its first NOTIFY or from the 2xx.
  return remoteTag.empty() || request.getFromTag() == remoteTag;
}

bool CSIPSubscribeTransaction::switchStateOnOutgoingMessage(const CSIPMessage& message) {
  if (message.getMessageType() == SIP_MESSAGE_SUBSCRIBE) restartClient(*this, message);
  return true;
}

void CSIPSubscribeTransaction::handleNotify(const CSIPMessage& notify) {
  CTraces scope("CSIPSubscribeTransaction::handleNotify()");
  // A lost 200 brings the same NOTIFY again: answer it, report it once.
  const bool repeat = m_haveNotify && notify.getCSeqNumber() == m_notifyCSeq && notify.getFromTag() == m_notifyFromTag;
  if (repeat) {
    scope.trace("Repeated NOTIFY - answering again.");
  } else {
    m_haveNotify = true;
    m_notifyCSeq = notify.getCSeqNumber();
    m_notifyFromTag = notify.getFromTag();
    if (remoteTag.empty()) remoteTag = m_notifyFromTag;
    // A NOTIFY ahead of the 2xx sets up the route too; kept the way an
    // answer's list is, so our requests use it backwards (RFC 6665 4.1.2.4).
    const std::string recordRoute = notify.getAllHeaderValues("Record-Route:");
    if (routeSet.empty() && !recordRoute.empty()) routeSet = reverseList(recordRoute);
    storeNotification(notify);
    notifyApplication(SIP_NOTIFY_STATE_NOTIFICATION);
  }
  sendMessage(prepareResponse(dialog(), 200, &notify, true), true);
}

void CSIPSubscribeTransaction::fail() {
  notifyApplication(SIP_NOTIFY_STATE_SUBSCRIBE_FAILED);
  setState(SIP_TRANSACTIONSTATE_TERMINATED);
}


bool CSIPSubscribeTransaction::switchStateOnIncomingMessage(const CSIPMessage& message) {
  if (!message.isResponse()) {
    if (message.getMessageType() == SIP_MESSAGE_NOTIFY) handleNotify(message);
    return true;
  }
  const int current = state();
  if (current != SIP_TRANSACTIONSTATE_TRYING && current != SIP_TRANSACTIONSTATE_PROCEEDING) return true;
  const int status = message.getStatusCode();
  if (status >= 100 && status <= 199) {
    setState(SIP_TRANSACTIONSTATE_PROCEEDING);
  } else if (status >= 200 && status <= 299) {
    if (remoteTag.empty()) remoteTag = message.getToTag();
    // Refreshes and the unsubscription go along the proxies' route.
    const std::string recordRoute = message.getAllHeaderValues("Record-Route:");
    if (!recordRoute.empty()) routeSet = recordRoute;
    setState(SIP_TRANSACTIONSTATE_COMPLETED);
    if (expiresOf(message) == 0) setState(SIP_TRANSACTIONSTATE_TERMINATED);
  } else if (isChallenge(status)) {
    if (!m_build || !resendWithCredentials([this] { return m_build(*this); })) fail();
  } else if (status >= 300) {
    fail();
  }
  return true;
}

bool CSIPSubscribeTransaction::setState(int newState) {
  if (!CSIPLingeringTransaction::setState(newState)) return false;
  if (newState == SIP_TRANSACTIONSTATE_COMPLETED) {
    const CSIPMessage* response = lastResponse();
    if (response != nullptr && response->getStatusCode() >= 200 && response->getStatusCode() <= 299) {
      const uint32_t expires = expiresOf(*response);
      if (expires != 0) {
        notifyApplication(SIP_NOTIFY_STATE_SUBSCRIBE_OK);
        lingerThenEnd(static_cast<int64_t>(expires) * 1000);
      } else {
        lingerThenEnd(kDefaultLifeMs);
      }
    }
  }
  return true;
}

void CSIPSubscribeTransaction::onTimer(int slot) {
  // No final answer in time: the application learns the subscription failed.
  if (slot == kTimerF) {
    timers().clear(slot);
    if (state() == SIP_TRANSACTIONSTATE_TRYING || state() == SIP_TRANSACTIONSTATE_PROCEEDING) fail();
    return;
  }
  CSIPLingeringTransaction::onTimer(slot);
}

// ---- Publication -----------------------------------------------------------

CSIPPublishTransaction::CSIPPublishTransaction(CSIPTransactionOwner* owner) : CSIPLingeringTransaction(owner) {
  callId = generateCallId();
  localTag = newTag();
  branch = newBranch();
  cseq = takeCSeq(owner);
}

bool CSIPPublishTransaction::publish(const std::string& body) {
  std::unique_ptr<CSIPMessage> request = preparePublishRequest(dialog(), body, kContentType);
  if (!request) return false;
  m_body = body;
  m_answeredChallenge = false;
  sendMessage(std::move(request));
  return true;
}

bool CSIPPublishTransaction::switchStateOnOutgoingMessage(const CSIPMessage& message) {
  if (message.isRequest()) restartClient(*this, message);
  return true;
}


bool CSIPPublishTransaction::switchStateOnIncomingMessage(const CSIPMessage& message) {
  if (!message.isResponse()) return false;
  const int current = state();
  if (current != SIP_TRANSACTIONSTATE_TRYING && current != SIP_TRANSACTIONSTATE_PROCEEDING) return true;
  const int status = message.getStatusCode();
  if (status >= 100 && status <= 199) {
    setState(SIP_TRANSACTIONSTATE_PROCEEDING);
  } else if (status >= 200 && status <= 299) {
    const std::string tag = message.getHeader(SIP_HEADER_SIP_ETAG);
    if (!tag.empty()) {
      m_entityTag = tag;
      if (m_owner != nullptr) m_owner->setEntityTag(tag);
    }
    setState(SIP_TRANSACTIONSTATE_COMPLETED);
  } else if (isChallenge(status)) {
    if (!resendWithCredentials([this] { return preparePublishRequest(dialog(), m_body, kContentType); })) {
      setState(SIP_TRANSACTIONSTATE_TERMINATED);
    }
  } else {
    // 412 and the like: the server has forgotten what the tag named.
    if (status >= 400 && status <= 499) {
      m_entityTag.clear();
      if (m_owner != nullptr) m_owner->setEntityTag(std::string());
    }
    setState(SIP_TRANSACTIONSTATE_TERMINATED);
  }
  return true;
}

// ---- Message ---------------------------------------------------------------

CSIPMessageTransaction::CSIPMessageTransaction(CSIPTransactionOwner* owner, bool incoming)
    : CSIPLingeringTransaction(owner), m_incoming(incoming) {
  if (!incoming) {
    callId = generateCallId();
    localTag = newTag();
    branch = newBranch();
    cseq = takeCSeq(owner);
  }
}

bool CSIPMessageTransaction::send(const std::string& target, const std::string& text) {
  CTraces scope("CSIPMessageTransaction::send()");
  if (m_incoming || target.empty()) return false;
  std::unique_ptr<CSIPMessage> request = prepareMessageRequest(dialog(), target, text);
  if (!request) {
    scope.trace("Unable to build the MESSAGE request.");
    return false;
  }
  m_target = target;
  m_text = text;
  // A send that fails is retransmitted; timer F reports it at worst.
  sendMessage(std::move(request));
  return true;
}

bool CSIPMessageTransaction::matchRequest(const CSIPMessage& request) {
  const CSIPMessage* stored = storedRequest();
  if (!m_incoming || stored == nullptr || request.getMessageType() != SIP_MESSAGE_MESSAGE) return false;
  return request.getCallId() == stored->getCallId() && request.getFromTag() == stored->getFromTag();
}

bool CSIPMessageTransaction::matchResponse(const CSIPMessage& response) {
  if (m_incoming || response.getCallId() != callId) return false;
  // Answers after the result (late retransmissions) change nothing.
  if (state() != SIP_TRANSACTIONSTATE_TRYING && state() != SIP_TRANSACTIONSTATE_PROCEEDING) return false;
  return CSIPClientTransaction::matchResponse(response);
}

bool CSIPMessageTransaction::switchStateOnOutgoingMessage(const CSIPMessage& message) {
  if (!m_incoming && message.getMessageType() == SIP_MESSAGE_MESSAGE) restartClient(*this, message);
  return true;
}

bool CSIPMessageTransaction::switchStateOnIncomingMessage(const CSIPMessage& message) {
  if (message.isResponse()) {
    if (!m_incoming) handleResponse(message);
  } else if (m_incoming && message.getMessageType() == SIP_MESSAGE_MESSAGE) {
    handleRequest(message);
  }
  return true;
}

void CSIPMessageTransaction::handleResponse(const CSIPMessage& response) {
  CTraces scope("CSIPMessageTransaction::handleResponse()");
  const int status = response.getStatusCode();
  scope.trace("Response %d to MESSAGE.", status);
  if (state() != SIP_TRANSACTIONSTATE_TRYING && state() != SIP_TRANSACTIONSTATE_PROCEEDING) return;
  if (status >= 100 && status <= 199) {
    setState(SIP_TRANSACTIONSTATE_PROCEEDING);
  } else if (status >= 200 && status <= 299) {
    finish(true);
  } else if (status >= 300 && status <= 699) {
    // Credentials go once per challenge (and for a stale nonce a few
    // times), to our realm only; anything else is the final answer.
    const bool retried = isChallenge(status) && resendWithCredentials([this] {
                           return prepareMessageRequest(dialog(), m_target, m_text);
                         });
    if (!retried) finish(false);
  }
}

void CSIPMessageTransaction::handleRequest(const CSIPMessage& message) {
  CTraces scope("CSIPMessageTransaction::handleRequest()");
  const CSIPMessage* stored = storedRequest();
  // The sender lost our 200: the same request again gets the same answer.
  const bool repeat = stored != nullptr && m_answered && message.getCSeqNumber() == m_lastCSeq &&
                      message.getCallId() == stored->getCallId() && message.getFromTag() == stored->getFromTag();
  if (repeat) {
    scope.trace("Repeated MESSAGE - answering again.");
  } else {
    setStoredRequest(std::make_unique<CSIPMessage>(&message));
    m_lastCSeq = message.getCSeqNumber();
    m_answered = true;
    storeNotification(message);
    notifyApplication(SIP_NOTIFY_STATE_USER_MESSAGE);
  }
  sendMessage(prepareResponse(dialog(), 200, storedRequest(), false), true);
  lingerThenEnd();
}

void CSIPMessageTransaction::finish(bool delivered) {
  CTraces scope("CSIPMessageTransaction::finish()");
  scope.trace(delivered ? "Message delivered." : "Message not delivered.");
  setState(delivered ? SIP_TRANSACTIONSTATE_COMPLETED : SIP_TRANSACTIONSTATE_TERMINATED);
  notifyApplication(SIP_NOTIFY_STATE_USER_MESSAGE);
}

void CSIPMessageTransaction::onTimer(int slot) {
  const bool running = state() == SIP_TRANSACTIONSTATE_TRYING || state() == SIP_TRANSACTIONSTATE_PROCEEDING;
  if (slot == kTimerF && running) {
    timers().clear(slot);
    // No final answer in time counts as a 408 (RFC 3261 8.1.3.1): that is
    // the status the application reads.
    if (std::unique_ptr<CSIPMessage> timeout = prepareResponse(dialog(), 408, storedRequest(), false)) {
      timeout->finish();
      storeReceived(*timeout);
    }
    finish(false);
    return;
  }
  CSIPLingeringTransaction::onTimer(slot);
}

// ---- Transfer outside a call -----------------------------------------------

CSIPReferTransaction::CSIPReferTransaction(CSIPTransactionOwner* owner) : CSIPClientTransaction(owner) { cseq = 1; }

bool CSIPReferTransaction::matchRequest(const CSIPMessage& request) {
  const CSIPMessage* stored = storedRequest();
  if (stored == nullptr || request.getMessageType() != SIP_MESSAGE_REFER) return false;
  return request.getCallId() == stored->getCallId() && request.getFromTag() == stored->getFromTag() &&
         request.getCSeqNumber() == stored->getCSeqNumber();
}

bool CSIPReferTransaction::switchStateOnIncomingMessage(const CSIPMessage& message) {
  if (message.isResponse() || message.getMessageType() != SIP_MESSAGE_REFER) return true;
  CTraces scope("CSIPReferTransaction::switchStateOnIncomingMessage()");
  if (storedRequest() == nullptr) {
    setStoredRequest(std::make_unique<CSIPMessage>(&message));
    CSIPTransaction::setState(SIP_TRANSACTIONSTATE_PROCEEDING);
    scope.trace("Declining a REFER outside a call.");
  } else {
    scope.trace("Repeated REFER - answering again.");
  }
  sendMessage(prepareResponse(dialog(), kAnswer, storedRequest(), false), true);
  CSIPTransaction::setState(SIP_TRANSACTIONSTATE_COMPLETED);
  // Absorbs retransmissions for 64*T1, then goes.
  lingerThenEnd();
  return true;
}

void CSIPReferTransaction::notifyApplication(int notifyState) {
  CTraces scope("CSIPReferTransaction::notifyApplication()");
  scope.trace("sending '%s' notification to application.", mapSIPNotifyState(notifyState));
  CSIPTransaction::notifyApplication(notifyState);
  lingerThenEnd();
}

// ---- Export operations -------------------------------------------------------

bool subscribeToEvent(CSIPTransactionOwner& account, int32_t expires, const std::string& event,
                      const std::string& target, const std::string& accept, const std::string& supported,
                      const std::string& body, const std::string& contentType) {
  if (event.empty()) return false;
  const uint32_t seconds = secondsOf(expires);
  auto* subscription = new CSIPSubscribeTransaction(&account, CSIPSubscribeTransaction::kKindOther);
  const bool sent = subscription->subscribe(
      [=](CSIPTransaction& t) {
        return prepareSubscribeRequest(t.dialog(), seconds, event, target, accept, supported, body, contentType);
      },
      event);
  if (!sent) delete subscription;
  return sent;
}

bool subscribeForMessageWaiting(CSIPTransactionOwner& account, bool subscribe) {
  // A refresh, and above all the unsubscription, go inside the running
  // subscription: a new one with Expires 0 would only fetch the state once.
  const std::string own = makeOwnUri(account.accountView());
  auto* subscription = dynamic_cast<CSIPSubscribeTransaction*>(account.transactions().findSubscription(own));
  const bool reused = subscription != nullptr && subscription->event() == "message-summary" &&
                      subscription->isRunning();
  if (!reused) subscription = new CSIPSubscribeTransaction(&account, CSIPSubscribeTransaction::kKindMessageWaiting);
  const bool sent = subscription->subscribe(
      [subscribe, own](CSIPTransaction& t) { return prepareEventSubscribeRequest(t.dialog(), "message-summary", own, subscribe, 60); },
      "message-summary");
  if (!sent && !reused) delete subscription;
  return sent;
}

bool subscribeToPresence(CSIPTransactionOwner& account, const std::string& target, bool subscribe,
                         int32_t expires) {
  if (target.empty()) return false;
  CTraces scope("sipSubscribeUserPresence()");
  const std::string uri = normaliseTarget(target, account.accountView().domain);
  auto* subscription = dynamic_cast<CSIPSubscribeTransaction*>(account.transactions().findSubscription(uri));
  // Only a live presence subscription is taken over; one that is ending
  // would take the refresh with it.
  const bool reused = subscription != nullptr && subscription->event() == "presence" && subscription->isRunning();
  if (reused) {
    scope.trace("re-using current subscription.");
  } else {
    scope.trace("creating new subscription transaction.");
    subscription = new CSIPSubscribeTransaction(&account, CSIPSubscribeTransaction::kKindOther);
  }
  const uint32_t seconds = secondsOf(expires);
  const bool sent = subscription->subscribe(
      [=](CSIPTransaction& t) { return prepareEventSubscribeRequest(t.dialog(), "presence", target, subscribe, seconds); },
      "presence");
  // A running subscription stays as it was.
  if (!sent && !reused) delete subscription;
  return sent;
}

bool subscribeToWatcherInfo(CSIPTransactionOwner& account, int32_t expires) {
  // RFC 3857: the event package is presence.winfo; the document type goes
  // in Accept.
  const uint32_t seconds = std::max<uint32_t>(secondsOf(expires), 10);
  auto* subscription = new CSIPSubscribeTransaction(&account, CSIPSubscribeTransaction::kKindOther);
  const bool sent = subscription->subscribe(
      [seconds](CSIPTransaction& t) {
        return prepareSubscribeRequest(t.dialog(), seconds, "presence.winfo", makeOwnUri(accountViewOf(t)),
                                       "application/watcherinfo+xml", std::string(), std::string(), std::string());
      },
      "presence.winfo");
  if (!sent) delete subscription;
  return sent;
}

bool publishPresence(CSIPTransactionOwner& account, const std::string& body) {
  auto* publication = new CSIPPublishTransaction(&account);
  const bool sent = publication->publish(body);
  if (!sent) delete publication;
  return sent;
}

bool sendUserMessage(CSIPTransactionOwner& account, const std::string& target, const std::string& text) {
  auto* message = new CSIPMessageTransaction(&account, false);
  const bool sent = message->send(target, text);
  if (!sent) delete message;
  return sent;
}

}  // namespace halvek
