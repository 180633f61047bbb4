/*
 * Carries the work common to an account's SIP exchanges, and the registry that drives them. A
 * transaction enters its owner's registry when constructed, sends through the owner's queue and
 * switches its state with what it sends. The registry's round polls the timers of each
 * transaction; ending one only sets a flag, and the registry deletes flagged ones once the walk is
 * over, their destructors taking them off the list. New deadlines and endings wake the owner's
 * round, which can ask the registry's nextDeadline how long it may wait. One lock guards the list.
 */
#include "halvek/sip_transaction.h"

#include <algorithm>

#include "halvek/sip_builders.h"
#include "platform/net.h"
#include "shared/traces.h"

namespace halvek {

std::atomic<uint32_t> CSIPTransaction::s_nextId{0};

// Without an owner the transaction runs on the system clock and is in no registry, so nobody polls
// or deletes it on its behalf. The timer hook captures this, which ties the timer table to this
// object's address.
CSIPTransaction::CSIPTransaction(CSIPTransactionOwner* owner)
    : m_owner(owner),
      m_id(s_nextId.fetch_add(1)),
      m_timers(owner != nullptr ? owner->clock() : nullptr, [this] { wakeOwnerRound(); }) {
  CTraces scope;
  scope.trace("Transaction '%p' ID '%u' created.", static_cast<void*>(this), m_id);
  if (m_owner != nullptr) m_owner->transactions().addTransaction(this);
}

// Leaves the registry before the media session is released, so a lookup by handle no longer finds
// a transaction that is being torn down.
CSIPTransaction::~CSIPTransaction() {
  CTraces scope;
  scope.trace("Transaction '%p' ID '%u' deleted.", static_cast<void*>(this), m_id);
  if (m_owner != nullptr) m_owner->transactions().removeTransaction(this);
  if (mediaSession != nullptr) rtpDeleteSessionManager(mediaSession);
}

// The state switches even when queueing failed or there is no owner; the result tells only whether
// the message was queued. The message is destroyed on return, so callers must not keep a pointer
// into it.
bool CSIPTransaction::sendMessage(std::unique_ptr<CSIPMessage> message, bool noStateSwitch) {
  if (!message) return false;
  CTraces scope;
  scope.trace("Type: '%s'", mapSIPMessageType(message->getMessageType()));
  // A finished message's text is the whole datagram, body included.
  message->finish();
  const bool queued = m_owner != nullptr && m_owner->queueMessage(message->getText(), m_destination);
  if (!noStateSwitch) switchStateOnOutgoingMessage(*message);
  return queued;
}

void CSIPTransaction::deleteMediaSession() {
  if (mediaSession != nullptr) rtpDeleteSessionManager(mediaSession);
  // Null marks the media as gone: the media methods test for it, and the destructor would
  // otherwise delete the session a second time.
  mediaSession = nullptr;
}

int CSIPTransaction::getCodecId() {
  if (!mediaReady()) return -1;
  CTraces scope(isIncomingInvite() ? "sipGetKVCodecID() for incoming call" : "sipGetKVCodecID() for outgoing call");
  const int id = rtpGetAudioKVCodecID(mediaSession);
  scope.trace("Codec ID: '%d'", id);
  return id;
}

std::string CSIPTransaction::getCodecDesc() {
  if (!mediaReady()) return {};
  const char* text = rtpGetAudioCodecDesc(mediaSession);
  return text != nullptr ? text : "";
}

bool CSIPTransaction::setPlaybackBuffer(const uint8_t* sound, uint32_t length, int micPercent, int speakerPercent,
                                        int repeat, TesmarPlaybackDoneCallback done) {
  return mediaReady() &&
         rtpSetSessionPlaybackBuffer(mediaSession, sound, length, micPercent, speakerPercent, repeat, done);
}

bool CSIPTransaction::enableEncryption(bool on) {
  m_encryption = on;
  return mediaSession != nullptr ? rtpEnableEncryption(mediaSession, on) : true;
}

bool CSIPTransaction::sendDTMF(char digit) {
  if (mediaSession == nullptr || m_owner == nullptr) return false;
  const SipAccountView view = m_owner->accountView();
  return rtpSendDTMF(mediaSession, digit, view.dtmfAutomatic, view.dtmfRfc2833, view.dtmfInband);
}

bool CSIPTransaction::transferCallEx(CSIPTransaction* otherCall) {
  if (otherCall == nullptr || !canTransfer()) return false;
  // dialog() refreshes the account data and realm before the builder reads them, so it is called
  // anew for each request.
  return sendInDialog(prepareReplacesReferRequest(dialog(), *otherCall));
}

bool CSIPTransaction::transferCall(const std::string& target) {
  if (!canTransfer()) return false;
  return sendInDialog(prepareReferRequest(dialog(), target));
}

bool CSIPTransaction::detachAudioLine(bool detach) {
  return mediaSession != nullptr && rtpSetDetachAudioLine(mediaSession, detach);
}

bool CSIPTransaction::setLineRecordCallback(TesmarLineRecordCallback callback) {
  return mediaSession != nullptr && rtpSetLineRecordCallback(mediaSession, callback);
}

bool CSIPTransaction::setVideoRecordCallback(TesmarVideoRecordCallback callback) {
  return mediaSession != nullptr && rtpSetVideoRecordCallback(mediaSession, callback);
}

bool CSIPTransaction::setVideoStreamData(const TesmarBitmapInfo& format, const uint8_t* bits, uint32_t length) {
  return mediaSession != nullptr && rtpSetVideoStreamData(mediaSession, format, bits, length);
}

bool CSIPTransaction::resetVideoStreamEncoder() {
  return mediaSession != nullptr && rtpResetVideoStreamEncoder(mediaSession);
}

// Linger is handled here and not in onTimer, so a subclass that overrides onTimer cannot change
// how a transaction ends. The slot is cleared because poll reports an untouched slot again on the
// next round.
void CSIPTransaction::pollTimers() {
  m_timers.poll([this](int slot) {
    if (slot != kTimerLinger) {
      onTimer(slot);
      return;
    }
    m_timers.clear(slot);
    setTerminated();
  });
}

// Only flags the object, since callers may still be running inside it or walking the list. The
// wake-up matters because nextDeadline now reports 0 and a sleeping round would not notice by
// itself.
void CSIPTransaction::setTerminated() {
  m_terminated = true;
  wakeOwnerRound();
}

void CSIPTransaction::wakeOwnerRound() {
  if (m_owner != nullptr) m_owner->wakeRound();
}

void CSIPTransaction::lingerThenEnd(int64_t ms) { m_timers.arm(kTimerLinger, ms); }

void CSIPTransaction::cancelLinger() { m_timers.clear(kTimerLinger); }

// An override that neither calls this base nor clears, advances or re-arms the slot leaves it due,
// and it fires again on each poll.
void CSIPTransaction::onTimer(int slot) {
  if (slot == kTimerHoldCleanup) {
    holdMarker.clear();
    unholdMarker.clear();
  }
  CTraces scope;
  scope.trace("Resetting timer %u", static_cast<unsigned>(slot));
  m_timers.clear(slot);
}

bool CSIPTransaction::setState(int state) {
  if (state == m_state) return false;
  CTraces scope;
  scope.trace("Switching state from '%s' to '%s'", mapSIPTransactionState(m_state), mapSIPTransactionState(state));
  m_state = state;
  return true;
}

// A report the gate refuses leaves through the early return, so nothing after it runs. The pointer
// itself is posted as the handle, which the application may hand back later; containsTransaction
// can then tell whether it is still listed.
void CSIPTransaction::notifyApplication(int notifyState) {
  if (m_owner != nullptr && m_owner->isDeleted()) return;
  CTraces scope("CSIPTransaction::notifyApplication()");
  scope.trace("Transaction: '%p' - Message: '%s'", static_cast<void*>(this), mapSIPNotifyState(notifyState));
  if (!m_notify.admit(notifyState)) {
    scope.trace("Same state - not sending notification to application.");
    return;
  }
  scope.trace("Sending notification to application.");
  postNotification(notifyState, reinterpret_cast<intptr_t>(this));
  // From here isActiveCall is false, so the call drops out of the count and out of the handle
  // indexes while the object may live on.
  if (notifyState == SIP_NOTIFY_STATE_DISCONNECTED) m_disconnected = true;
}

void CSIPTransaction::setAccessURL(const std::string& text) {
  if (text == m_accessUrl) return;
  // An empty text is stored without a report, and it makes the next non-empty text count as new
  // even if it equals the one before.
  m_accessUrl = text;
  if (!m_accessUrl.empty()) notifyApplication(SIP_NOTIFY_STATE_ACCESS_URL_RECEIVED);
}

void CSIPTransaction::setInfoMessage(const std::string& text) {
  if (text == m_infoMessage) return;
  m_infoMessage = text;
  if (!m_infoMessage.empty()) notifyApplication(SIP_NOTIFY_STATE_INFO);
}

void CSIPTransaction::storeNotification(const CSIPMessage& message) {
  m_notifications.emplace_back(message.getText(), message.getBody());
}

// Copies the oldest entry and leaves it queued; removeNotification drops it. A null out just asks
// whether anything waits.
bool CSIPTransaction::frontNotification(TextPair* out) const {
  if (m_notifications.empty()) return false;
  if (out != nullptr) *out = m_notifications.front();
  return true;
}

bool CSIPTransaction::removeNotification() {
  if (m_notifications.empty()) return false;
  m_notifications.pop_front();
  return true;
}

bool CSIPTransaction::frontUserMessage(TextPair* out) const {
  if (m_userMessages.empty()) return false;
  if (out != nullptr) *out = m_userMessages.front();
  return true;
}

bool CSIPTransaction::removeUserMessage() {
  if (m_userMessages.empty()) return false;
  m_userMessages.pop_front();
  return true;
}

SipAccountView accountViewOf(const CSIPTransaction& t) {
  SipAccountView view;
  if (t.owner() != nullptr) {
    view = t.owner()->accountView();
  } else {
    view.registrationInterval = 1800;
  }
  // Applies with and without an owner, so request builders get the machine's address when the
  // account names none.
  if (view.localAddress.empty()) view.localAddress = localAddress();
  return view;
}

SipDialog& CSIPTransaction::dialog() {
  account = accountViewOf(*this);
  // Credentials answer the registrar's realm only; before the registrar
  // has challenged, the account's own realm.
  allowedRealm.clear();
  if (m_owner != nullptr) {
    allowedRealm = m_owner->registrarRealm();
    if (allowedRealm.empty()) allowedRealm = account.domain;
  }
  // Zeroed on each refresh so that a number taken for an earlier REGISTER is not reused;
  // registerDialog therefore takes its number after calling dialog().
  registerCSeq = 0;
  // Lets a request builder attach our SDP without knowing the media session. The callback holds
  // this, so it must not outlive the transaction.
  addSdp = [this](std::unique_ptr<CSIPMessage> message) { return prepareMessageBody(std::move(message)); };
  return *this;
}

SipDialog& CSIPTransaction::registerDialog() {
  dialog();
  if (m_owner != nullptr) registerCSeq = m_owner->takeRegisterCSeq();
  return *this;
}

bool CSIPTransaction::isIncomingInvite() const {
  return storedRequest() && storedRequest()->getMessageType() == SIP_MESSAGE_INVITE && storedRequest()->isReceived();
}

bool CSIPTransaction::isActiveCall() const {
  return storedRequest() && storedRequest()->getMessageType() == SIP_MESSAGE_INVITE && !m_disconnected;
}

// The ports are read from the media library once and then kept, while the choice between external
// and local address is made anew on each call. Address and ports switch together: an external
// address goes with the external ports, a local one with the local ports.
void CSIPTransaction::setMediaAddress() {
  if (mediaSession == nullptr) return;
  if (!m_portsRead) {
    auto port = [](const char* text) {
      uint16_t value = 0;
      // Text that does not parse as a port becomes 0.
      return qx::parsePortText(text, value, true) ? value : uint16_t{0};
    };
    m_localAudioPort = port(rtpGetLocalRTPPort());
    m_externalAudioPort = port(rtpGetExternalRTPPort());
    m_localVideoPort = port(rtpGetLocalRTPVideoPort());
    m_externalVideoPort = port(rtpGetExternalRTPVideoPort());
    m_portsRead = true;
  }
  const SipAccountView view = m_owner != nullptr ? m_owner->accountView() : SipAccountView();
  const std::string external = settings().externalAddress;
  if (!external.empty() && view.useExternalAddress) {
    rtpSetSessionManagerAddrAndPort(mediaSession, external.c_str(), m_externalAudioPort, m_externalVideoPort);
  } else {
    const std::string local = view.localAddress.empty() ? localAddress() : view.localAddress;
    rtpSetSessionManagerAddrAndPort(mediaSession, local.c_str(), m_localAudioPort, m_localVideoPort);
  }
}

// Takes ownership of the message, so a null result means it is already destroyed and the caller
// has nothing to send. The address is set first because the SDP is requested from that same
// session.
std::unique_ptr<CSIPMessage> CSIPTransaction::prepareMessageBody(std::unique_ptr<CSIPMessage> message) {
  if (!message || mediaSession == nullptr) return nullptr;
  setMediaAddress();
  // Only a received INVITE supplies an offer to answer. If it came without a body, null is passed,
  // as for an outgoing call, and the SDP is an offer of ours.
  const std::string offer = isIncomingInvite() ? storedRequest()->getBody() : std::string();
  const char* sdp = rtpGetSDPPacket(mediaSession, offer.empty() ? nullptr : offer.c_str(), static_cast<int32_t>(cseq));
  if (sdp == nullptr || *sdp == '\0') {
    CTraces scope;
    scope.trace("Error - unable retrieve a message body.");
    return nullptr;
  }
  localSdp = sdp;
  message->setBody(localSdp);
  return message;
}

// ---- Registry --------------------------------------------------------------

CSIPTransactions::~CSIPTransactions() { deleteAll(); }

void CSIPTransactions::addTransaction(CSIPTransaction* transaction) {
  CCriticalSectionLock hold(&m_lock);
  if (transaction != nullptr) m_list.push_back(transaction);
}

void CSIPTransactions::removeTransaction(CSIPTransaction* transaction) {
  CCriticalSectionLock hold(&m_lock);
  m_list.erase(std::remove(m_list.begin(), m_list.end(), transaction), m_list.end());
}

// Compares addresses and never dereferences the pointer, so a handle whose transaction is already
// deleted can be asked about.
bool CSIPTransactions::containsTransaction(const void* pointer) const {
  CCriticalSectionLock hold(&m_lock);
  return pointer != nullptr && std::find(m_list.begin(), m_list.end(), pointer) != m_list.end();
}

int CSIPTransactions::getNumberOfCalls() const {
  CCriticalSectionLock hold(&m_lock);
  return static_cast<int>(std::count_if(m_list.begin(), m_list.end(), [](CSIPTransaction* t) { return t->isActiveCall(); }));
}

// The index counts active calls only, in list order. With a REGISTER, call A and call B listed,
// index 1 skips the REGISTER, drops to 0 at A and returns B. A negative or too large index gives
// null.
CSIPTransaction* CSIPTransactions::getCallHandle(int index) const {
  CCriticalSectionLock hold(&m_lock);
  for (CSIPTransaction* t : m_list) {
    if (t->isActiveCall() && index-- == 0) return t;
  }
  return nullptr;
}

CSIPTransaction* CSIPTransactions::findRegistration() const {
  CCriticalSectionLock hold(&m_lock);
  for (CSIPTransaction* t : m_list) {
    if (t->storedRequest() != nullptr && t->storedRequest()->getMessageType() == SIP_MESSAGE_REGISTER) return t;
  }
  return nullptr;
}

namespace {

// Trying and Proceeding are the states before a final answer. A flagged transaction no longer
// counts, even while it still waits for deletion.
bool registerUnderWay(const CSIPTransaction& t) {
  const CSIPMessage* stored = t.storedRequest();
  return !t.isTerminated() && stored != nullptr && stored->getMessageType() == SIP_MESSAGE_REGISTER &&
         (t.state() == SIP_TRANSACTIONSTATE_TRYING || t.state() == SIP_TRANSACTIONSTATE_PROCEEDING);
}

}  // namespace

bool CSIPTransactions::registrationUnderWay() const {
  CCriticalSectionLock hold(&m_lock);
  return std::any_of(m_list.begin(), m_list.end(), [](const CSIPTransaction* t) { return registerUnderWay(*t); });
}

// A null keep spares none. Transactions are flagged and not deleted here, so the list stays
// unchanged during the walk.
void CSIPTransactions::endRegistrations(const CSIPTransaction* keep) {
  CCriticalSectionLock hold(&m_lock);
  for (CSIPTransaction* t : m_list) {
    if (t == keep || !registerUnderWay(*t)) continue;
    // Without the reset, a slot already due could still retransmit if a poll reached it before
    // deletion.
    t->timers().reset();
    t->setTerminated();
  }
}

CSIPTransaction* CSIPTransactions::findSubscription(const std::string& toUri) const {
  CCriticalSectionLock hold(&m_lock);
  for (CSIPTransaction* t : m_list) {
    const CSIPMessage* stored = t->storedRequest();
    if (stored != nullptr && stored->getMessageType() == SIP_MESSAGE_SUBSCRIBE && stored->getToUri() == toUri) return t;
  }
  return nullptr;
}

// The virtual matchers run with the lock held, and the first to accept wins, so an override should
// accept only what belongs to it.
CSIPTransaction* CSIPTransactions::matchRequest(const CSIPMessage& request) const {
  CCriticalSectionLock hold(&m_lock);
  for (CSIPTransaction* t : m_list) {
    if (t->matchRequest(request)) return t;
  }
  return nullptr;
}

CSIPTransaction* CSIPTransactions::matchResponse(const CSIPMessage& response) const {
  CCriticalSectionLock hold(&m_lock);
  for (CSIPTransaction* t : m_list) {
    if (t->matchResponse(response)) return t;
  }
  return nullptr;
}

// The lock is held while timers run, and a transaction created by one takes it again in
// addTransaction, so the lock must allow re-entry by the same thread. The size is read on each
// pass, so such a newcomer is polled in this round too.
void CSIPTransactions::pollTimers() {
  bool flagged = false;
  {
    CCriticalSectionLock hold(&m_lock);
    // A timer may create transactions (appended) while we walk: index, not
    // iterators.
    for (size_t i = 0; i < m_list.size(); ++i) {
      CSIPTransaction* t = m_list[i];
      t->pollTimers();
      flagged = flagged || t->isTerminated();
    }
  }
  // Deletion waits until the walk is done, because erasing an entry would shift the indexes and
  // skip a transaction.
  if (flagged) deleteTerminated();
}

int64_t CSIPTransactions::nextDeadline() const {
  CCriticalSectionLock hold(&m_lock);
  int64_t next = -1;
  for (const CSIPTransaction* t : m_list) {
    // An ended transaction is deleted by the next round: due at once.
    if (t->isTerminated()) return 0;
    const int64_t at = t->timers().nextDeadline();
    if (at >= 0 && (next < 0 || at < next)) next = at;
  }
  return next;
}

// Finds one victim under the lock, deletes it outside, then searches from the start, since its
// destructor erases it from the list and would invalidate an iterator. The loop ends only because
// of that removal.
void CSIPTransactions::deleteTerminated() {
  for (;;) {
    CSIPTransaction* victim = nullptr;
    {
      CCriticalSectionLock hold(&m_lock);
      for (CSIPTransaction* t : m_list) {
        if (t->isTerminated()) {
          victim = t;
          break;
        }
      }
    }
    if (victim == nullptr) return;
    delete victim;  // removes itself
  }
}

// Rereads the front each time, as each destructor shortens the list; transactions added meanwhile
// are deleted as well.
void CSIPTransactions::deleteAll() {
  for (;;) {
    CSIPTransaction* first = nullptr;
    {
      CCriticalSectionLock hold(&m_lock);
      if (m_list.empty()) return;
      first = m_list.front();
    }
    delete first;
  }
}

size_t CSIPTransactions::size() const {
  CCriticalSectionLock hold(&m_lock);
  return m_list.size();
}

void CSIPTransactions::debugDump(CTraces* scope) const {
  // size() takes and releases the lock itself, so tracing happens without it and the count may
  // already be out of date.
  const unsigned count = static_cast<unsigned>(size());
  if (scope != nullptr) {
    scope->trace("%u active transaction(s):", count);
    return;
  }
  CTraces own("CSIPTransactions::debugDump()");
  own.trace("%u active transaction(s):", count);
}

}  // namespace halvek
