/*
 * Runs a voice call from its INVITE to hang-up, for the caller's side on an INVITE client and for
 * the callee's side on an INVITE server. A message claimed by matchRequest() or matchResponse() is
 * handled by switchStateOnIncomingMessage(), which sends ACKs, stores SDP and moves the state;
 * handleIncomingMessage() then acts on the new state, reporting to the application and steering
 * the media. BYE, CANCEL and REFER share one retransmitting request object, hold re-INVITEs have
 * their own, and on the callee's side both wait until the caller has acknowledged our 2xx. These
 * helpers share the transaction's timer slots, so a slot is offered to them first and to the base
 * classes last. The tags, target, CSeq and hold markers in the transaction are common to them all,
 * and the message builders read them, so they must be up to date before a builder is called.
 */
#include "halvek/sip_call.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "halvek/sdp_offer_check.h"
#include "halvek/sip_builders.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_request_check.h"
#include "shared/traces.h"

namespace halvek {
namespace {

// Both codes ask for credentials: the answer gets the short ACK (full is false) and a repeated
// INVITE instead of being taken as a failure.
bool isChallenge(int status) { return status == 401 || status == 407; }

// sendMessage() takes ownership of what it is given, so a message that may have to go out again is
// kept and a copy is sent. Null stays null, which lets callers pass a stored message without
// testing it first.
std::unique_ptr<CSIPMessage> copyOf(const CSIPMessage* message) {
  return message != nullptr ? std::make_unique<CSIPMessage>(message) : nullptr;
}

// Answers the peer's re-INVITE in a call with our answer to its offer (so a
// hold is taken as recvonly), and reports its hold or resume. False when no
// answer could be made.
bool answerReinvite(CSIPTransaction& call, const CSIPMessage& request) {
  // Nothing is sent until both the response and its SDP exist. On false the peer is still without
  // an answer, and the callers differ: the outgoing call hangs up, the incoming one only traces
  // it.
  auto ok = prepareResponse(call.dialog(), 200, &request, true);
  // A re-INVITE without a body leaves the last stored SDP in place, and our answer is then made
  // against that one.
  if (!request.getBody().empty()) call.remoteSdp = request.getBody();
  const char* sdp = call.mediaSession != nullptr
                        ? rtpGetCurrentSDPPacket(call.mediaSession,
                                                 call.remoteSdp.empty() ? nullptr : call.remoteSdp.c_str(),
                                                 static_cast<int32_t>(request.getCSeqNumber()))
                        : nullptr;
  if (!ok || sdp == nullptr || *sdp == '\0') return false;
  ok->addHeader("Content-Type:", "application/sdp");
  ok->setBody(sdp);
  call.sendMessage(std::move(ok), true);
  // An INVITE without SDP says nothing about the direction of the media, so neither hold nor
  // resume is reported for it.
  if (!request.getBody().empty()) {
    call.notifyApplication(holdsOurAudio(request.getBody()) ? SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD
                                                      : SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD);
  }
  return true;
}

}  // namespace

// ---- A dialog's own requests ---------------------------------------------

DialogFate dialogFateAfter(const std::string& method, int status) {
  // A BYE that fails must not end the dialog again: kEndsWithBye would lead to hangupCall() and so
  // to another BYE. An ACK has no response at all.
  if (method == "BYE" || method == "CANCEL" || method == "ACK") return DialogFate::kGoesOn;
  // The far end has no such dialog any more, so a BYE would find nobody: only the application is
  // told.
  if (status == 481) return DialogFate::kEndsQuietly;
  // Status 0 stands for no answer at all; the timer handlers pass it when they give up. It counts
  // like a 408: a REFER that stays unanswered ends the call with a BYE.
  if (status == 408 || status == 0) return DialogFate::kEndsWithBye;
  return DialogFate::kGoesOn;
}

// Several paths may find the dialog dead, for example a REFER and a hold re-INVITE that both time
// out. The isDisconnected() test lets the first one act and makes the others do nothing.
void endDialog(CSIPTransaction& t, DialogFate fate) {
  if (fate == DialogFate::kGoesOn || t.isDisconnected()) return;
  CTraces scope("endDialog()");
  scope.trace(fate == DialogFate::kEndsWithBye ? "The far end did not answer in the dialog: ending the call."
                                               : "The far end knows no such dialog: ending the call.");
  if (fate == DialogFate::kEndsWithBye) {
    t.hangupCall();
  } else {
    // In both call classes this notification also gives the media session back and starts the
    // linger before the dialog goes, so nothing else has to be cleaned up here.
    t.notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
  }
}

// There is room for one request at a time: a new one replaces method, branch and message, so a BYE
// sent while a REFER is unanswered stops the REFER's retransmissions. The REFER's late answer then
// no longer matches here and reaches the transfer through switchStateOnIncomingMessage(). A null
// message, one the builder could not make, gives false and leaves the pending request alone.
bool CDialogRequest::send(CSIPTransaction& t, std::unique_ptr<CSIPMessage> message) {
  if (!message) return false;
  m_method = message->getMethodWord();
  m_branch = message->getBranch();
  // Marked before the REFER goes out, because the peer's first NOTIFY can overtake the answer to
  // the REFER and would be ignored if no transfer were running.
  if (m_method == "REFER") m_transfer.started();
  // Finished before it is copied, so that the first sending and the retransmissions come from the
  // same finished message.
  message->finish();
  m_message = std::make_unique<CSIPMessage>(message.get());
  // Retransmitted from when it goes out, which may be later.
  const std::shared_ptr<CSIPMessage> wire(std::move(message));
  // The closure may be kept in a std::function, which needs a copyable closure; hence the
  // shared_ptr, since a captured unique_ptr would not compile. It refers to t directly and must be
  // run or dropped while t exists.
  return t.startInDialog(m_method == "BYE", [&t, wire] {
    const bool sent = t.sendMessage(copyOf(wire.get()), true);
    // Timer C paces the retransmissions and timer D ends them. Both are started even when
    // sendMessage() fails, so that the next tick of C tries again.
    t.timers().arm(kTimerC, kT1, kT2);
    t.timers().arm(kTimerD, k64T1);
    return sent;
  });
}

// The method is compared as well as the branch, because in SIP a CANCEL carries the branch of the
// INVITE it cancels: a 487 to that INVITE must not be taken for the answer to the CANCEL. After
// the final answer m_message is null, and repeated answers match no longer.
bool CDialogRequest::matches(const CSIPMessage& response) const {
  return m_message != nullptr && response.isResponse() && response.getBranch() == m_branch &&
         response.getCSeqMethod() == m_method;
}

// Expects a response that matches() has accepted. True means that the request is finished, false
// that a final answer is still to come. The transfer sees the response first and ignores those to
// other methods than REFER.
bool CDialogRequest::take(CSIPTransaction& t, const CSIPMessage& response) {
  m_transfer.answer(t, response);
  if (response.getStatusCode() < 200) {
    // A provisional answer: the peer has it, ask again only every T2.
    t.timers().arm(kTimerC, kT2);
    return false;
  }
  // The request is cleared away before endDialog(), which may call hangupCall() and so send a BYE
  // through this very object. Clearing afterwards would wipe out the BYE and its timers. m_method
  // is still valid after the reset.
  m_message.reset();
  t.timers().clear(kTimerC);
  t.timers().clear(kTimerD);
  endDialog(t, dialogFateAfter(m_method, response.getStatusCode()));
  return true;
}

// True means that the slot belongs to this object and has been dealt with; the caller then passes
// it no further. With no message left, a stray tick of C only clears its timer.
bool CDialogRequest::onTimer(CSIPTransaction& t, int slot) {
  if (slot == kTimerC) {
    if (m_message) {
      t.sendMessage(std::make_unique<CSIPMessage>(m_message.get()), true);
      t.timers().advance(kTimerC);
    } else {
      t.timers().clear(kTimerC);
    }
    return true;
  }
  if (slot == kTimerD) {
    // Read before the reset, and the reset comes before endDialog(), for the same reason as in
    // take(). A REFER without an answer gives kEndsWithBye, and the BYE starts C and D afresh; a
    // BYE without an answer gives kGoesOn and just stops.
    const bool unanswered = m_message != nullptr;
    m_message.reset();
    t.timers().clear(kTimerC);
    t.timers().clear(kTimerD);
    if (unanswered) endDialog(t, dialogFateAfter(m_method, 0));
    return true;
  }
  return false;
}

// ---- Requests awaiting the ACK of our 2xx ----------------------------------

bool CAwaitedAck::start(bool ending, std::function<bool()> send) {
  // With no 2xx open the request goes out at once and its result is returned. A queued one returns
  // true, which means accepted, not sent: release() drops the later result.
  if (!m_awaiting) return send();
  CTraces scope("CAwaitedAck::start()");
  scope.trace("Our 2xx awaits its ACK: the request waits.");
  // A BYE makes a waiting REFER or re-INVITE pointless, so it takes the place of whatever is
  // queued.
  if (ending) m_waiting.clear();
  m_waiting.push_back(std::move(send));
  return true;
}

// The flag falls before the queue runs, so a request started by one of these sends goes out
// directly instead of into a queue that nobody would empty. The order of asking is kept. Called
// for the ACK, and also when the wait for it is given up.
void CAwaitedAck::release() {
  m_awaiting = false;
  // A request sent may start another (its answer comes later): take the
  // list first.
  std::vector<std::function<bool()>> waiting;
  waiting.swap(m_waiting);
  for (auto& send : waiting) send();
}

// For a dialog the peer has ended: what waited is discarded, and whoever asked for it, having been
// told true by start(), hears nothing more.
void CAwaitedAck::drop() {
  m_awaiting = false;
  m_waiting.clear();
}

// ---- Transfer --------------------------------------------------------------

namespace {

// The first token of a header value (before any parameter), lower case.
std::string tokenOf(const std::string& value) {
  // "Refer;id=93" gives "refer". Without a semicolon find() returns npos and substr() takes the
  // whole value.
  std::string token = value.substr(0, value.find(';'));
  const size_t first = token.find_first_not_of(" \t");
  const size_t last = token.find_last_not_of(" \t");
  // A value that is empty or blank becomes an empty string, which the callers treat like a missing
  // header.
  token = first == std::string::npos ? std::string() : token.substr(first, last - first + 1);
  // tolower() is undefined for negative values, and a char above 0x7F may be negative, hence the
  // cast to unsigned char.
  for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return token;
}

}  // namespace

// Reads the status out of the body of a transfer NOTIFY: "SIP/2.0 200 OK" gives 200. The result is
// 0 when there is no usable status line, and notify() takes 0 as no news rather than as a failure.
int sipfragStatus(const std::string& body) {
  // Only the start line counts; a sane one is short.
  constexpr size_t kMaxLine = 512;
  const size_t end = body.find_first_of("\r\n");
  // A body without a line end is one single line, so its whole size is measured; otherwise only
  // the first line counts, however long the rest is.
  if (end == std::string::npos ? body.size() > kMaxLine : end > kMaxLine) return 0;
  const std::string line = body.substr(0, end);
  if (messageTypeOf(line) != SIP_MESSAGE_STATUS) return 0;
  // "SIP/2.0 " fills positions 0 to 7, so the digits stand at 8 to 10: '2', '0', '2' give 200 + 0
  // + 2 = 202. The indexing depends on messageTypeOf() having accepted the line as a status line.
  const int status = (line[8] - '0') * 100 + (line[9] - '0') * 10 + (line[10] - '0');
  return status >= 100 && status <= 699 ? status : 0;
}

// Two flags because two things are awaited independently: the answer to the REFER, and the outcome
// told by NOTIFY. Either may come first. m_lastNotifyCSeq is not reset, so NOTIFYs left over from
// an earlier transfer in the same dialog stay ignored.
void CCallTransfer::started() {
  m_running = true;
  m_awaitingAnswer = true;
}

// Can be reached from take() or with a late answer. m_awaitingAnswer makes the first final answer
// count and later copies of it do nothing; a provisional one changes nothing.
void CCallTransfer::answer(CSIPTransaction& t, const CSIPMessage& response) {
  if (response.getCSeqMethod() != "REFER" || !m_awaitingAnswer) return;
  const int status = response.getStatusCode();
  CTraces scope("CCallTransfer::answer()");
  scope.trace("Answer: '%d' to REFER request.", status);
  if (status < 200) return;
  m_awaitingAnswer = false;
  if (status <= 299) {
    // A NOTIFY may have told the outcome already.
    if (m_running) t.notifyApplication(SIP_NOTIFY_STATE_CALL_TRANSFER_ACCEPTED);
  } else if (m_running) {
    // A refused REFER leaves the call up. When the refusal also says that the dialog is gone (481
    // or 408), take() ends the call after this report.
    fail(t);
  }
}

void CCallTransfer::notify(CSIPTransaction& t, const CSIPMessage& request) {
  CTraces scope("CCallTransfer::notify()");
  const std::string event = request.getHeader(SIP_HEADER_EVENT);
  const std::string subscription = request.getHeader(SIP_HEADER_SUBSCRIPTION_STATE);
  scope.trace("NOTIFY message received.");
  scope.trace("Event: '%s'", event.c_str());
  scope.trace("Subscription state: '%s'", subscription.c_str());
  // Answered first: what it tells may end the call.
  scope.trace("Sending 200 OK response...");
  t.sendMessage(prepareResponse(t.dialog(), 200, &request, true), true);
  // A NOTIFY without an Event header counts as one for the transfer. One for another event is
  // stored and handed to the application, and does not touch the transfer.
  if (!event.empty() && tokenOf(event) != "refer") {
    t.storeNotification(request);
    t.notifyApplication(SIP_NOTIFY_STATE_NOTIFICATION);
    return;
  }
  const uint32_t number = request.getCSeqNumber();
  // The peer's CSeq grows within the dialog, so a number not above the last one is a repeat: after
  // number 5, another 5 has got its 200 again above but is not reported twice.
  if (!m_running || number <= m_lastNotifyCSeq) {
    scope.trace("No transfer awaits this NOTIFY - ignoring it.");
    return;
  }
  m_lastNotifyCSeq = number;
  int status = 0;
  const std::string type = tokenOf(request.getHeader(SIP_HEADER_CONTENT_TYPE));
  // A missing Content-Type is read as message/sipfrag. With another type the status stays 0, and
  // only the subscription state can still decide.
  if (type.empty() || type == "message/sipfrag") status = sipfragStatus(request.getBody());
  if (status == 0 && !request.getBody().empty()) scope.trace("No status line in the body - ignoring it.");
  // A final status goes before the subscription state. "200 OK" succeeds and "603 Decline" fails,
  // whether or not the subscription has ended; "180 Ringing" reports progress while it is active,
  // but counts as failure once it is terminated, since no more news will come.
  if (status >= 200 && status <= 299) {
    succeed(t);
  } else if (status >= 300) {
    fail(t);
  } else if (tokenOf(subscription) == "terminated") {
    scope.trace("Subscription ended without a final status.");
    fail(t);
  } else {
    t.notifyApplication(SIP_NOTIFY_STATE_CALL_TRANSFER_ACTIVE);
  }
}

// The flag is cleared before anything is reported, so a further NOTIFY or a late answer to the
// REFER finds no transfer running and reports nothing.
void CCallTransfer::succeed(CSIPTransaction& t) {
  m_running = false;
  t.notifyApplication(SIP_NOTIFY_STATE_CALL_TRANSFER_TERMINATED);
  // The transferee talks to the target now: our part of the call is over
  // (unless the transferee hung up first).
  if (!t.isDisconnected()) t.hangupCall();
}

// The call itself is left as it is: the user still has the peer on the line and can go on talking
// or try another target.
void CCallTransfer::fail(CSIPTransaction& t) {
  m_running = false;
  t.notifyApplication(SIP_NOTIFY_STATE_CALL_TRANSFER_REJECTED);
}

// ---- Hold ------------------------------------------------------------------

bool CCallHold::busy(const CSIPTransaction& t) const {
  // A marker holds the branch of our re-INVITE while that exchange is under way. A second
  // re-INVITE must not start before it is over, so hold() and unhold() ask here first.
  if (t.holdMarker.empty() && t.unholdMarker.empty()) return false;
  CTraces scope("CCallHold");
  scope.trace("Call already busy with on/off hold transaction.");
  return true;
}

// marker is the transaction's holdMarker or unholdMarker, and later tells which of the two the
// answer confirms. When the message cannot be built the marker stays empty and hold does not
// become busy.
void CCallHold::sendReinvite(CSIPTransaction& t, std::string& marker) {
  t.branch = newBranch();
  auto invite = prepareInviteRequestForHold(t.dialog(), nullptr);
  if (!invite) return;
  // Set before the request is handed over, so the exchange counts as under way even while the
  // re-INVITE still waits for the ACK of our 2xx.
  marker = t.branch;
  m_reinvite = copyOf(invite.get());
  // Stays false while the re-INVITE is queued: nothing has been sent yet, so neither a
  // retransmission nor giving up applies to it.
  m_awaitingAnswer = false;
  const std::shared_ptr<CSIPMessage> wire(std::move(invite));
  // Retransmitted from when it goes out, which may be after the ACK.
  t.startInDialog(false, [this, &t, wire] {
    m_awaitingAnswer = true;
    t.timers().arm(kTimerReinviteA, kT1);
    t.timers().arm(kTimerReinviteB, k64T1);
    return t.sendMessage(copyOf(wire.get()));
  });
}

// Gives kGoesOn for anything but an answer to our last re-INVITE, told by method and branch, so it
// can be called for every response. For a final answer 481 ends the dialog quietly, 408 ends it
// with a BYE, and a 488 only means that the change was refused.
DialogFate CCallHold::answered(CSIPTransaction& t, const CSIPMessage& response) {
  if (m_reinvite == nullptr || !response.isResponse() || response.getCSeqMethod() != "INVITE" ||
      response.getBranch() != m_reinvite->getBranch()) {
    return DialogFate::kGoesOn;
  }
  // Any answer ends the retransmissions; a provisional one says the far
  // end is there and the final answer will come.
  m_awaitingAnswer = false;
  t.timers().clear(kTimerReinviteA);
  t.timers().clear(kTimerReinviteB);
  const int status = response.getStatusCode();
  return status >= 200 ? dialogFateAfter("INVITE", status) : DialogFate::kGoesOn;
}

// True when the slot is one of the two hold timers. gaveUp is set only if the re-INVITE was still
// unanswered when timer B ran out; the caller then ends the dialog.
bool CCallHold::onTimer(CSIPTransaction& t, int slot, bool& gaveUp) {
  gaveUp = false;
  if (slot == kTimerReinviteA) {
    if (m_awaitingAnswer && m_reinvite != nullptr) {
      t.sendMessage(copyOf(m_reinvite.get()), true);
      t.timers().advance(kTimerReinviteA);
    } else {
      t.timers().clear(kTimerReinviteA);
    }
    return true;
  }
  if (slot == kTimerReinviteB) {
    t.timers().clear(kTimerReinviteA);
    t.timers().clear(kTimerReinviteB);
    // Reads the flag and clears it in one step, so giving up is reported once.
    gaveUp = std::exchange(m_awaitingAnswer, false);
    return true;
  }
  return false;
}

// Needs running media. False can also mean that an exchange is under way and the wish has been
// noted for exchangeOver(); otherwise the result is that of the media session.
bool CCallHold::hold(CSIPTransaction& t, bool mediaUp, const uint8_t* holdData, uint32_t length, bool reportNow) {
  if (!mediaUp) return false;
  if (busy(t)) {
    // Under way is an unhold (or this very hold): a hold without a sound
    // follows it; a sound's buffer is the caller's, not ours to keep.
    const bool byReinvite = holdData == nullptr || length == 0;
    // The last wish wins. During an unhold m_onHold is already false, so a hold is remembered.
    // During a hold it is true, so asking again gives kNone, which also takes back an unhold asked
    // for in between.
    m_wish = !m_onHold && byReinvite ? Wish::kHold : Wish::kNone;
    m_wishReportNow = reportNow;
    return false;
  }
  m_wish = Wish::kNone;
  CTraces scope("CCallHold::hold()");
  scope.trace("setting connection to state 'hold'.");
  // The caller's side reports the hold here, the callee's side only when the peer's 2xx has come.
  if (reportNow) t.notifyApplication(SIP_NOTIFY_STATE_CALL_ON_HOLD);
  m_onHold = true;
  const bool result = rtpSetSessionHoldStatus(t.mediaSession, true, holdData, length);
  // With a sound to play the peer hears it; without, the peer is told.
  if (holdData == nullptr || length == 0) {
    // Remembered so that unhold() sends a re-INVITE only when the peer was told of the hold. After
    // a hold with a sound the media session alone is switched back.
    m_byReinvite = true;
    sendReinvite(t, t.holdMarker);
  }
  return result;
}

// Also called when the media starts and nothing is on hold: then it only releases the media
// session, without a report and without a re-INVITE.
bool CCallHold::unhold(CSIPTransaction& t, bool mediaUp) {
  if (!mediaUp) return false;
  if (busy(t)) {
    // Mirrors hold(): while a hold is under way an unhold is remembered; while an unhold is under
    // way there is nothing to wish for, and a remembered hold is withdrawn.
    m_wish = m_onHold ? Wish::kUnhold : Wish::kNone;
    return false;
  }
  m_wish = Wish::kNone;
  CTraces scope("CCallHold::unhold()");
  scope.trace("setting connection to state 'unhold'.");
  const bool result = rtpSetSessionHoldStatus(t.mediaSession, false, nullptr, 0);
  if (m_onHold) {
    t.notifyApplication(SIP_NOTIFY_STATE_CALL_UN_HOLD);
    m_onHold = false;
  }
  if (m_byReinvite) {
    sendReinvite(t, t.unholdMarker);
    m_byReinvite = false;
  }
  return result;
}

// Called after the clean-up timer, and does nothing while a marker is still set. The wish is taken
// out before it is carried out, so it runs once. Example: the user presses hold, then unhold
// before the answer; the wish is kUnhold, and the second re-INVITE goes out from here.
void CCallHold::exchangeOver(CSIPTransaction& t, bool mediaUp) {
  if (!t.holdMarker.empty() || !t.unholdMarker.empty()) return;
  switch (std::exchange(m_wish, Wish::kNone)) {
    case Wish::kHold:
      hold(t, mediaUp, nullptr, 0, m_wishReportNow);
      break;
    case Wish::kUnhold:
      unhold(t, mediaUp);
      break;
    case Wish::kNone:
      break;
  }
}

// ---- INVITE client ---------------------------------------------------------

CSIPInviteClientTransaction::CSIPInviteClientTransaction(CSIPTransactionOwner* owner) : CSIPClientTransaction(owner) {}

// In a request from the peer the tags are the other way round from ours: To carries our tag, From
// the peer's. Until a response has told us the peer's tag, any From tag passes.
bool CSIPInviteClientTransaction::inDialog(const CSIPMessage& request) const {
  if (storedRequest() == nullptr || request.getCallId() != callId) return false;
  if (request.getToTag() != localTag) return false;
  return remoteTag.empty() || request.getFromTag() == remoteTag;
}

// Must run before the state moves, because the state tells a response to the first INVITE from one
// to a re-INVITE. The first kind, from 101 to 299 and with a To tag, sets tag, route and target;
// the second, a 2xx, may only move the target. A 100 names nobody.
void CSIPInviteClientTransaction::takeDialog(const CSIPMessage& response, int status) {
  const std::string contact = response.getHeader(SIP_HEADER_CONTACT);
  const bool unconfirmed = state() == SIP_TRANSACTIONSTATE_CALLING || state() == SIP_TRANSACTIONSTATE_PROCEEDING;
  if (unconfirmed && status > 100 && status <= 299 && !response.getToTag().empty()) {
    // A challenge or a failure comes from whoever refused (a proxy): only
    // a response of the callee names its side of the dialog.
    remoteTag = response.getToTag();
    routeSet = response.getAllHeaderValues("Record-Route:");
    m_dialogTarget = contact;
  } else if (!unconfirmed && status >= 200 && status <= 299 && !contact.empty()) {
    m_dialogTarget = contact;
  }
  // Put back for every answer, so a challenge or a refusal cannot leave its own Contact behind as
  // the target.
  remoteTarget = m_dialogTarget;
}

// A re-INVITE has a higher CSeq than the INVITE before it. With 2 acknowledged, a 2xx with 2 is a
// repeat, while one with 3 is new and goes through the full handling.
bool CSIPInviteClientTransaction::answeredBefore(const CSIPMessage& response) const {
  return m_ack != nullptr && response.getCSeqNumber() <= m_ackedCSeq;
}

// A repeated 2xx with the same To tag gets the same ACK once more. One with another tag comes from
// a different callee and needs an ACK of its own, built afresh. ACKs of refusals are not kept.
void CSIPInviteClientTransaction::acknowledge(const CSIPMessage& response, int status) {
  const bool success = status >= 200 && status <= 299;
  if (success && answeredBefore(response) && response.getToTag() == m_ackedTag) {
    sendMessage(copyOf(m_ack.get()), true);
    return;
  }
  auto ack = prepareAckRequest(dialog(), &response, !isChallenge(status));
  if (success && ack) {
    ack->finish();
    m_ack = copyOf(ack.get());
    // The larger number is kept, so a late 2xx to an older INVITE cannot lower the mark and make a
    // repeated answer look new.
    m_ackedCSeq = std::max(m_ackedCSeq, response.getCSeqNumber());
    m_ackedTag = response.getToTag();
  }
  sendMessage(std::move(ack), true);
  // Starts the short wait after which a hold exchange is taken as over; the outgoing call then
  // carries out a hold or unhold asked for meanwhile.
  timers().arm(kTimerHoldCleanup, kT1);
}

// The pending BYE, CANCEL or REFER is asked first, as its branch need not be the one the
// transaction currently holds.
bool CSIPInviteClientTransaction::matchResponse(const CSIPMessage& response) {
  if (m_request.matches(response)) return true;
  return CSIPClientTransaction::matchResponse(response);
}

bool CSIPInviteClientTransaction::matchRequest(const CSIPMessage& request) {
  switch (request.getMessageType()) {
    case SIP_MESSAGE_INFO:
    case SIP_MESSAGE_NOTIFY:
    case SIP_MESSAGE_INVITE:
    case SIP_MESSAGE_BYE:
    case SIP_MESSAGE_ACK:
      // The call answers its own in-dialog requests, once each.
      return inDialog(request);
    default:
      return false;
  }
}

// Timers start only when the base class has accepted the change. An INVITE repeated with
// credentials comes through CALLING again and so gets its full time anew.
bool CSIPInviteClientTransaction::setState(int newState) {
  if (!CSIPTransaction::setState(newState)) return false;
  if (newState == SIP_TRANSACTIONSTATE_CALLING) {
    timers().arm(kTimerA, kT1);
    timers().arm(kTimerB, k64T1);
  }
  return true;
}

void CSIPInviteClientTransaction::onTimer(int slot) {
  if (m_request.onTimer(*this, slot)) return;
  switch (slot) {
    case kTimerA:
      // Any provisional answer moves the state out of CALLING, and the next tick of A then ends
      // the retransmissions.
      if (state() == SIP_TRANSACTIONSTATE_CALLING && storedRequest() != nullptr) {
        sendMessage(copyOf(storedRequest()), true);
        timers().advance(kTimerA);
      } else {
        timers().clear(slot);
      }
      break;
    case kTimerB:
      timers().clear(slot);
      // B ends only a call that has heard nothing at all. Once the far end has answered with a
      // 1xx, ringing may last longer than this timer.
      if (state() == SIP_TRANSACTIONSTATE_CALLING) {
        notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
        setTerminated();
      }
      break;
    default:
      CSIPClientTransaction::onTimer(slot);
      break;
  }
}

// Keeps the INVITE as sent, for retransmission by timer A and for a repeat with credentials. The
// first message out also starts the transaction.
bool CSIPInviteClientTransaction::switchStateOnOutgoingMessage(const CSIPMessage& message) {
  if (!message.getBody().empty()) localSdp = message.getBody();
  if (state() == SIP_TRANSACTIONSTATE_CREATED) {
    setStoredRequest(copyOf(&message));
    setState(SIP_TRANSACTIONSTATE_CALLING);
  } else if (state() == SIP_TRANSACTIONSTATE_CALLING && message.getMessageType() == SIP_MESSAGE_INVITE) {
    setStoredRequest(copyOf(&message));
  }
  return true;
}

// TERMINATED is the state of the INVITE transaction, not of the call: after a 2xx the call is up,
// and it takes a BYE to end it. Before the answer a CANCEL does, but only once a provisional
// answer has come.
bool CSIPInviteClientTransaction::hangupCall() {
  if (state() == SIP_TRANSACTIONSTATE_PROCEEDING) return sendInDialog(prepareCancelRequest(dialog()));
  if (state() == SIP_TRANSACTIONSTATE_TERMINATED) return sendInDialog(prepareByeRequest(dialog()));
  return false;
}

// The order of the steps counts. Answers to our own requests, INFO and NOTIFY leave early; for an
// answer to the INVITE the dialog is taken first, since the ACK is built from it, then come the
// ACK, the SDP and the state.
bool CSIPInviteClientTransaction::switchStateOnIncomingMessage(const CSIPMessage& message) {
  // The dispatcher took this message's Contact as the target: the call's
  // target changes only with its dialog (below).
  remoteTarget = m_dialogTarget;
  // Answers to our BYE or CANCEL end those requests and nothing else.
  if (m_request.matches(message)) {
    m_request.take(*this, message);
    return true;
  }
  CTraces scope("CSIPInviteClientTransaction::switchStateOnIncomingMessage()");
  // 0 stands for a request, and the state switch below relies on it.
  const int status = message.isResponse() ? message.getStatusCode() : 0;
  scope.trace("Current state: '%s' status code: '%u'", mapSIPTransactionState(state()), static_cast<unsigned>(status));

  if (message.getMessageType() == SIP_MESSAGE_INFO) {
    setInfoMessage(message.getBody());
    sendMessage(prepareResponse(dialog(), 200, &message, true), true);
    return true;
  }
  // A late answer to our REFER (another request of ours went out since).
  if (message.getCSeqMethod() == "REFER" && message.isResponse()) {
    m_request.transfer().answer(*this, message);
    return true;
  }
  if (message.getMessageType() == SIP_MESSAGE_NOTIFY) {
    m_request.transfer().notify(*this, message);
    return true;
  }
  // The peer acknowledging our 200 to its re-INVITE: nothing waits for it on this side.
  if (message.getMessageType() == SIP_MESSAGE_ACK) return true;
  const bool inviteAnswer = message.isResponse() && message.getCSeqMethod() == "INVITE";
  if (inviteAnswer && status >= 200 && status <= 299 && answeredBefore(message)) {
    // Our ACK was lost (or another branch answered as well): acknowledge
    // again, the call has already been reported.
    acknowledge(message, status);
    return true;
  }
  if (inviteAnswer) {
    takeDialog(message, status);
  } else if (message.getMessageType() == SIP_MESSAGE_INVITE) {
    // The peer's re-INVITE may move its target.
    const std::string contact = message.getHeader(SIP_HEADER_CONTACT);
    if (!contact.empty()) m_dialogTarget = remoteTarget = contact;
  }
  if (inviteAnswer && status > 199) acknowledge(message, status);
  const std::string body = message.getBody();
  // A 183 and the 200 after it often carry the same SDP, which is then not applied twice. The body
  // of a request is always stored, and its offer is answered later in answerReinvite().
  if (!body.empty() && (body != remoteSdp || message.isRequest())) {
    scope.trace("Storing 'answer'/SDP from server.");
    remoteSdp = body;
    if (message.isResponse()) applyRemoteSdp();
  }

  // A call the user ended before the callee answered ends as soon as it can.
  auto endAnsweredCall = [&] {
    // Covers a 200 that crossed our CANCEL, and one that came without a provisional answer before
    // it, when no CANCEL had been sent. The call is up at the far end by then, so only a BYE ends
    // it.
    if (m_endOnAnswer && status >= 200 && status <= 299) {
      m_endOnAnswer = false;
      m_hangupPending = false;
      sendInDialog(prepareByeRequest(dialog()));
    }
  };
  // Sends the stored INVITE's target a new INVITE in a transaction of its own, hence the fresh
  // branch. Going back to CREATED makes switchStateOnOutgoingMessage() store the new message and
  // enter CALLING with fresh timers. If it cannot be built, the state stays as it was.
  auto retryWithCredentials = [&] {
    if (storedRequest() == nullptr || storedRequest()->getMessageType() != SIP_MESSAGE_INVITE) return;
    branch = newBranch();
    auto invite = prepareInviteRequest(dialog(), storedRequest()->getToUri());
    if (!invite) return;
    CSIPTransaction::setState(SIP_TRANSACTIONSTATE_CREATED);
    sendMessage(std::move(invite));
  };

  switch (state()) {
    case SIP_TRANSACTIONSTATE_CALLING:
    case SIP_TRANSACTIONSTATE_PROCEEDING: {
      // Read beforehand, as the repeat with credentials changes the state.
      const bool calling = state() == SIP_TRANSACTIONSTATE_CALLING;
      if (isChallenge(status) && inviteAnswer) {
        retryWithCredentials();
        if (calling) handleIncomingMessage(message);
      } else if (status >= 100 && status <= 199) {
        setState(SIP_TRANSACTIONSTATE_PROCEEDING);
        // The CANCEL that hangupCall() held back goes out with the first provisional answer. The
        // flag is cleared first, so the next 1xx does not send another.
        if (m_hangupPending) {
          m_hangupPending = false;
          sendInDialog(prepareCancelRequest(dialog()));
        }
        handleIncomingMessage(message);
      } else if (status >= 200 && status <= 299) {
        // The state moves before handleIncomingMessage() is called, because that chooses its
        // report by the state: it meets a 200 in TERMINATED and a 486 in COMPLETED.
        setState(SIP_TRANSACTIONSTATE_TERMINATED);
        endAnsweredCall();
        handleIncomingMessage(message);
      } else if (status >= 300 && status <= 699) {
        m_hangupPending = false;
        setState(SIP_TRANSACTIONSTATE_COMPLETED);
        handleIncomingMessage(message);
      } else if (status == 0) {
        handleIncomingMessage(message);
      }
      break;
    }
    case SIP_TRANSACTIONSTATE_TERMINATED:
      // A challenge within the running call, to our hold re-INVITE. It is answered only when the
      // account has a user name and a password; otherwise it is left to be handled as a refusal.
      if (isChallenge(status) && inviteAnswer) {
        const SipAccountView view = accountViewOf(*this);
        if (!view.userName.empty() && !view.password.empty()) {
          sendMessage(prepareInviteRequestForHold(dialog(), &message));
        }
      }
      handleIncomingMessage(message);
      break;
    default:
      break;
  }
  return true;
}

// ---- Outgoing call -----------------------------------------------------------

CSIPOutgoingDialog::CSIPOutgoingDialog(CSIPTransactionOwner* owner, bool withAudio, bool withVideo)
    : CSIPInviteClientTransaction(owner) {
  callId = generateCallId();
  localTag = newTag();
  branch = newBranch();
  cseq = 0;
  // Held in locals so that the c_str() pointers stay valid during the call below. Without an owner
  // the lists are empty; a null list asks for no media of that kind.
  const std::string audio = owner != nullptr ? owner->codecRanking(false) : std::string();
  const std::string video = owner != nullptr ? owner->codecRanking(true) : std::string();
  mediaSession = rtpCreateSessionManager(this, withAudio ? audio.c_str() : nullptr, withVideo ? video.c_str() : nullptr,
                                         owner != nullptr && owner->dtmfSessionFlag());
}

// The application hears of the end at once, whatever still has to happen on the network. True also
// covers the cases where nothing has to be sent now.
bool CSIPOutgoingDialog::hangupCall() {
  bool sent = false;
  switch (state()) {
    case SIP_TRANSACTIONSTATE_CREATED:
    case SIP_TRANSACTIONSTATE_CALLING:
      // No CANCEL before a provisional answer: it goes with the first one.
      m_hangupPending = true;
      // Together the flags cover each way the far end may still react: m_hangupPending sends the
      // CANCEL with the first 1xx, m_endOnAnswer sends a BYE if a 2xx comes after all, and
      // m_cancelled records that the user gave up.
      m_endOnAnswer = true;
      m_cancelled = true;
      sent = true;
      break;
    case SIP_TRANSACTIONSTATE_PROCEEDING:
      m_endOnAnswer = true;
      m_cancelled = true;
      sent = sendInDialog(prepareCancelRequest(dialog()));
      break;
    case SIP_TRANSACTIONSTATE_TERMINATED:
      // A call already reported as ended gets no second BYE.
      sent = isDisconnected() || sendInDialog(prepareByeRequest(dialog()));
      break;
    default:
      sent = true;
      break;
  }
  notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
  return sent;
}

// The last argument makes the hold known to the application as soon as it is asked for, before the
// peer has answered.
bool CSIPOutgoingDialog::holdCall(const uint8_t* holdData, uint32_t length) {
  return m_hold.hold(*this, m_mediaUp, holdData, length, true);
}

bool CSIPOutgoingDialog::unholdCall() { return m_hold.unhold(*this, m_mediaUp); }

void CSIPOutgoingDialog::applyRemoteSdp() {
  if (mediaSession == nullptr || remoteSdp.empty()) return;
  rtpGetSDPPacket(mediaSession, remoteSdp.c_str(), static_cast<int32_t>(cseq));
  // Set before unholdCall(), which refuses to do anything while the media is not up.
  m_mediaUp = true;
  // An exchange under way has set the media's hold already, and a hold
  // asked meanwhile waits for it to end.
  if (!m_hold.onHold() && holdMarker.empty() && unholdMarker.empty()) unholdCall();
}

// When the hold re-INVITE was never answered, status 0 leads to kEndsWithBye: the call is hung up
// rather than left with a silent peer.
void CSIPOutgoingDialog::onTimer(int slot) {
  bool gaveUp = false;
  if (m_hold.onTimer(*this, slot, gaveUp)) {
    if (gaveUp) endDialog(*this, dialogFateAfter("INVITE", 0));
    return;
  }
  CSIPInviteClientTransaction::onTimer(slot);
  // Comes after the base class has handled the slot: exchangeOver() does nothing as long as a hold
  // marker is set.
  if (slot == kTimerHoldCleanup) m_hold.exchangeOver(*this, m_mediaUp);
}

void CSIPOutgoingDialog::notifyApplication(int notifyState) {
  CSIPTransaction::notifyApplication(notifyState);
  if (notifyState == SIP_NOTIFY_STATE_CONNECTED) {
    // Keep the ACK's clean-up and a BYE on its way.
    const bool holdCleanup = timers().isArmed(kTimerHoldCleanup);
    // The INVITE's own timers have no more work once the call is connected.
    timers().reset();
    if (holdCleanup) timers().arm(kTimerHoldCleanup, kT1);
    if (lastResponse() != nullptr) {
      // We placed the call, so the callee stands in To and we stand in From; the incoming call
      // takes the two the other way round. Names already set are kept.
      if (remoteParty.empty()) remoteParty = lastResponse()->getHeader(SIP_HEADER_TO);
      if (localParty.empty()) localParty = lastResponse()->getHeader(SIP_HEADER_FROM);
    }
  } else if (notifyState == SIP_NOTIFY_STATE_DISCONNECTED) {
    // The media session holds one of the few audio lines: it goes now, not
    // with the dialog 32 s later.
    m_mediaUp = false;
    deleteMediaSession();
    lingerThenEnd();
  }
}

void CSIPOutgoingDialog::handleIncomingMessage(const CSIPMessage& message) {
  CTraces scope("CSIPOutgoingDialog::handleIncomingMessage()");
  scope.trace("Message: '%s'", message.getStartLine().c_str());
  const std::string accessUrl = message.getHeaderByName("Access-URL:");
  if (!accessUrl.empty()) setAccessURL(accessUrl);

  switch (message.getMessageType()) {
    case SIP_MESSAGE_BYE:
      notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
      sendMessage(prepareResponse(dialog(), 200, &message, true), true);
      return;
    case SIP_MESSAGE_CANCEL:
      m_cancelled = true;
      notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
      return;
    case SIP_MESSAGE_INVITE:
      // Unlike the incoming call, this side hangs up when it cannot answer a re-INVITE.
      if (!answerReinvite(*this, message)) hangupCall();
      return;
    default:
      break;
  }
  if (!message.isResponse()) return;
  const int status = message.getStatusCode();
  // A call that has ended reports nothing more; a hold answer still counts.
  if (isDisconnected()) return;
  switch (state()) {
    case SIP_TRANSACTIONSTATE_PROCEEDING:
      // A 100 only says that the next hop has the INVITE, so ringing is reported from 101 upwards.
      if (status >= 101 && status <= 199) notifyApplication(SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING);
      if (status >= 100 && status <= 199 && !m_mediaUp && !remoteSdp.empty()) applyRemoteSdp();
      break;
    case SIP_TRANSACTIONSTATE_COMPLETED: {
      // A refused call has no media; its audio line is free for the next.
      m_mediaUp = false;
      deleteMediaSession();
      // Codes with a report of their own; other failures are reported as a plain disconnect. A 486
      // gives OUTGOING_CALL and then OUTGOING_CALL_BUSY, a 500 gives OUTGOING_CALL and then
      // DISCONNECTED.
      int report = 0;
      if (status == 403) report = SIP_NOTIFY_STATE_INVALID_NUMBER;
      if (status == 404) report = SIP_NOTIFY_STATE_USER_UNKNOWN;
      if (status == 480) report = SIP_NOTIFY_STATE_USER_UNAVAILABLE;
      if (status == 486) report = SIP_NOTIFY_STATE_OUTGOING_CALL_BUSY;
      if (report != 0 && !isDisconnected()) {
        notifyApplication(SIP_NOTIFY_STATE_OUTGOING_CALL);
        notifyApplication(report);
      } else if (!isDisconnected()) {
        notifyApplication(SIP_NOTIFY_STATE_OUTGOING_CALL);
        notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
      } else {
        notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
      }
      break;
    }
    case SIP_TRANSACTIONSTATE_TERMINATED: {
      if (message.getCSeqMethod() != "INVITE") break;
      // Asked before anything is reported: a 481 or 408 to a hold re-INVITE ends the call instead
      // of counting as a failed hold.
      const DialogFate fate = m_hold.answered(*this, message);
      if (fate != DialogFate::kGoesOn) {
        endDialog(*this, fate);
        break;
      }
      if (status >= 200 && status <= 299) {
        if (!holdMarker.empty()) {
          notifyApplication(SIP_NOTIFY_STATE_CALL_ON_HOLD);
        } else if (!unholdMarker.empty()) {
          notifyApplication(SIP_NOTIFY_STATE_CALL_UN_HOLD);
        }
        // Once a re-INVITE of ours has gone out, a 2xx answers that one and not the first INVITE,
        // so the call is not reported as connected again.
        if (m_hold.sentReinvite()) break;
        if (m_cancelled || isDisconnected()) {
          notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
          break;
        }
        notifyApplication(SIP_NOTIFY_STATE_OUTGOING_CALL);
        if (!m_mediaUp && !remoteSdp.empty()) applyRemoteSdp();
        unholdCall();
        notifyApplication(SIP_NOTIFY_STATE_CONNECTED);
      } else if (status >= 300 && status <= 699) {
        // With a marker set the refusal concerns the hold only and the call goes on; without one
        // it is taken as the end of the call.
        if (holdMarker.empty() && unholdMarker.empty()) {
          notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
        } else {
          scope.trace("Hold seems to have failed. Silently discarding message.");
        }
      }
      break;
    }
    default:
      break;
  }
}

// ---- Server transactions -----------------------------------------------------

CSIPServerTransaction::CSIPServerTransaction(CSIPTransactionOwner* owner) : CSIPTransaction(owner) {}

// The caller's later requests repeat the Call-ID and From tag of its first one. A To tag has to be
// ours if it is there, but may be missing, and passes too while we have not yet set one.
bool CSIPServerTransaction::fromPeer(const CSIPMessage& request) const {
  const CSIPMessage* stored = storedRequest();
  if (stored == nullptr || request.getCallId() != stored->getCallId()) return false;
  if (request.getFromTag() != stored->getFromTag()) return false;
  const std::string toTag = request.getToTag();
  return toTag.empty() || localTag.empty() || toTag == localTag;
}

bool CSIPServerTransaction::matchRequest(const CSIPMessage& request) {
  CTraces scope("CSIPServerTransaction::matchRequest()");
  if (request.isResponse()) {
    scope.trace("not a request message.");
    return false;
  }
  const CSIPMessage* stored = storedRequest();
  if (stored == nullptr) {
    scope.trace("no original request stored.");
    return false;
  }
  // ACK, BYE, NOTIFY, INFO and INVITE are recognised by their dialog, because a new request brings
  // a branch of its own. A CANCEL is recognised by the branch, which it shares with the INVITE it
  // cancels, and other methods count only as repeats of the stored request.
  switch (request.getMessageType()) {
    case SIP_MESSAGE_ACK:
    case SIP_MESSAGE_BYE:
    case SIP_MESSAGE_NOTIFY:
    case SIP_MESSAGE_INFO:
      return fromPeer(request);
    case SIP_MESSAGE_INVITE:
      return stored->getMessageType() == SIP_MESSAGE_INVITE && fromPeer(request);
    case SIP_MESSAGE_CANCEL:
      if (request.getBranch() != branch || request.getCallId() != stored->getCallId()) {
        scope.trace("invalid branch ID.");
        return false;
      }
      if (request.getFromTag() != stored->getFromTag()) {
        scope.trace("invalid 'From:' tag. Expected: '%s', received: '%s'", stored->getFromTag().c_str(),
                    request.getFromTag().c_str());
        return false;
      }
      return true;
    default:
      if (request.getBranch() != branch) {
        scope.trace("invalid branch ID.");
        return false;
      }
      return request.getMessageType() == stored->getMessageType();
  }
}

// Responses reach a server transaction when it has sent a request itself, such as a hold
// re-INVITE. branch is then that of this request, and a CSeq below the caller's first one cannot
// belong to it.
bool CSIPServerTransaction::matchResponse(const CSIPMessage& response) {
  const CSIPMessage* stored = storedRequest();
  return stored != nullptr && response.getBranch() == branch &&
         response.getCSeqMethod() == stored->getCSeqMethod() &&
         response.getCSeqNumber() >= stored->getCSeqNumber();
}

bool CSIPServerTransaction::switchStateOnIncomingMessage(const CSIPMessage& message) {
  if (message.getMessageType() == SIP_MESSAGE_NOTIFY) {
    storeNotification(message);
    notifyApplication(SIP_NOTIFY_STATE_NOTIFICATION);
    sendMessage(prepareResponse(dialog(), 200, &message, true), true);
  } else if (message.getMessageType() == SIP_MESSAGE_OPTIONS) {
    // Only the first OPTIONS is stored; it is what matchRequest() compares repeats with.
    if (state() == SIP_TRANSACTIONSTATE_CREATED) setStoredRequest(copyOf(&message));
    // A repeated OPTIONS gets the same answer.
    sendMessage(prepareResponse(dialog(), 200, &message, true), true);
    setState(SIP_TRANSACTIONSTATE_TERMINATED);
    lingerThenEnd();
  }
  return true;
}

void CSIPServerTransaction::onTimer(int slot) {
  const CSIPMessage* stored = storedRequest();
  // An OPTIONS has its answer and nothing is retransmitted by timer; a repeated request fetches
  // the answer again.
  if (stored != nullptr && stored->getMessageType() == SIP_MESSAGE_OPTIONS) {
    timers().clear(slot);
    return;
  }
  CSIPTransaction::onTimer(slot);
}

// ---- INVITE server -------------------------------------------------------------

CSIPInviteServerTransaction::CSIPInviteServerTransaction(CSIPTransactionOwner* owner) : CSIPServerTransaction(owner) {}

bool CSIPInviteServerTransaction::matchResponse(const CSIPMessage& response) {
  return m_request.matches(response) || CSIPServerTransaction::matchResponse(response);
}

// COMPLETED means that we have refused: G repeats the refusal until the ACK, H bounds the wait for
// it. CONFIRMED means that the ACK has come, so both stop.
bool CSIPInviteServerTransaction::setState(int newState) {
  if (!CSIPServerTransaction::setState(newState)) return false;
  if (newState == SIP_TRANSACTIONSTATE_COMPLETED) {
    timers().arm(kTimerG, kT1, kT2);
    timers().arm(kTimerH, k64T1);
  } else if (newState == SIP_TRANSACTIONSTATE_CONFIRMED) {
    timers().clear(kTimerG);
    timers().clear(kTimerH);
    timers().arm(kTimerI, kT4);
  }
  return true;
}

// What is repeated depends on how far the call has got: the last provisional answer before we
// decide, the final one afterwards. False when nothing has been sent yet.
bool CSIPInviteServerTransaction::resendLastResponse() {
  if (!m_sentResponse) return false;
  CTraces scope("CSIPInviteServerTransaction::resendLastResponse()");
  scope.trace("Retransmitting last response.");
  return sendMessage(copyOf(m_sentResponse.get()), true);
}

void CSIPInviteServerTransaction::onTimer(int slot) {
  if (m_request.onTimer(*this, slot)) return;
  switch (slot) {
    case kTimerG:
      if (state() == SIP_TRANSACTIONSTATE_COMPLETED) {
        resendLastResponse();
        timers().advance(kTimerG);
      } else {
        timers().clear(slot);
      }
      break;
    case kTimerH:
      timers().clear(slot);
      // No ACK came for our refusal: the transaction stops waiting, and G finds another state and
      // clears itself.
      if (state() == SIP_TRANSACTIONSTATE_COMPLETED) setState(SIP_TRANSACTIONSTATE_TERMINATED);
      break;
    case kTimerI:
      timers().clear(slot);
      break;
    default:
      CSIPServerTransaction::onTimer(slot);
      break;
  }
}

bool CSIPInviteServerTransaction::switchStateOnIncomingMessage(const CSIPMessage& message) {
  if (m_request.matches(message)) {
    m_request.take(*this, message);
    // The final answer to our BYE is passed on, so that the call is reported as ended; a
    // provisional one is not.
    if (message.getCSeqMethod() == "BYE" && message.getStatusCode() >= 200) handleIncomingMessage(message);
    return true;
  }
  CTraces scope("CSIPInviteServerTransaction::switchStateOnIncomingMessage()");
  const int status = message.isResponse() ? message.getStatusCode() : 0;
  // On the callee's side an answer to an INVITE can only belong to a re-INVITE of ours. Each final
  // one needs its ACK, and the clean-up timer then closes the hold exchange.
  if (message.isResponse() && message.getCSeqMethod() == "INVITE" && status > 199) {
    sendMessage(prepareAckRequest(dialog(), &message, !isChallenge(status)), true);
    timers().arm(kTimerHoldCleanup, kT1);
  }
  // A late answer to our REFER (another request of ours went out since).
  if (message.getCSeqMethod() == "REFER" && message.isResponse()) {
    m_request.transfer().answer(*this, message);
    return true;
  }
  switch (message.getMessageType()) {
    case SIP_MESSAGE_REFER:
      scope.trace("Incoming REFER message detected.");
      scope.trace("I should call '%s'", message.getHeader(SIP_HEADER_REFER_TO).c_str());
      return true;
    case SIP_MESSAGE_NOTIFY:
      m_request.transfer().notify(*this, message);
      return true;
    case SIP_MESSAGE_INFO:
      setInfoMessage(message.getBody());
      sendMessage(prepareResponse(dialog(), 200, &message, true), true);
      return true;
    default:
      break;
  }
  // Stored ahead of the state switch, so that accepting the call or answering a re-INVITE works
  // with the latest offer.
  if (message.isRequest() && !message.getBody().empty() && message.getMessageType() == SIP_MESSAGE_INVITE) {
    scope.trace("Storing 'offer'/SDP from the caller.");
    remoteSdp = message.getBody();
  }
  const bool invite = message.getMessageType() == SIP_MESSAGE_INVITE;
  const CSIPMessage* stored = storedRequest();
  // The same INVITE again (our answer was lost), not a new offer.
  const bool retransmission = invite && stored != nullptr && message.getBranch() == stored->getBranch() &&
                              message.getCSeqNumber() == stored->getCSeqNumber();
  switch (state()) {
    case SIP_TRANSACTIONSTATE_CREATED: {
      if (!invite) return true;
      setStoredRequest(copyOf(&message));
      // Our own count starts from the caller's number, so the requests we number upwards from it
      // stay above the lower bound in matchResponse().
      cseq = message.getCSeqNumber();
      remoteTarget = message.getHeader(SIP_HEADER_CONTACT);
      // Entered before anything is answered, as switchStateOnOutgoingMessage() records responses
      // and acts on them only in PROCEEDING.
      setState(SIP_TRANSACTIONSTATE_PROCEEDING);
      // A call we could not hear is refused before any 1xx: nothing rings.
      if (refuseOfferWithoutAudio()) break;
      auto trying = prepareResponse(dialog(), 100, storedRequest(), true);
      if (!trying) return true;
      m_sentResponse = copyOf(trying.get());
      sendMessage(std::move(trying));
      handleIncomingMessage(message);
      break;
    }
    case SIP_TRANSACTIONSTATE_PROCEEDING:
      if (retransmission) {
        // The caller has not heard us: it gets the latest provisional answer again, and the
        // application is not told of a second call.
        resendLastResponse();
      } else if (message.getMessageType() == SIP_MESSAGE_CANCEL || message.getMessageType() == SIP_MESSAGE_BYE) {
        handleIncomingMessage(message);
      }
      break;
    case SIP_TRANSACTIONSTATE_COMPLETED:
      if (message.getMessageType() == SIP_MESSAGE_ACK) {
        setState(SIP_TRANSACTIONSTATE_CONFIRMED);
      } else if (retransmission) {
        resendLastResponse();
      }
      break;
    case SIP_TRANSACTIONSTATE_TERMINATED:
      // Our 2xx is already out. A repeated first INVITE fetches it again; anything else, a
      // re-INVITE included, belongs to the running call.
      if (retransmission) {
        resendLastResponse();
      } else {
        handleIncomingMessage(message);
      }
      break;
    default:
      break;
  }
  return true;
}

// True when the call has been refused and must go no further. Without a media session it returns
// false, and handleIncomingMessage() then answers 486.
bool CSIPInviteServerTransaction::refuseOfferWithoutAudio() {
  if (mediaSession == nullptr) return false;
  const std::string& offer = storedRequest()->getBody();
  const char* answer = nullptr;
  if (!offer.empty()) {
    // Made on a copy of the call's codec lists: the call's own answer is
    // made when it is taken, and no media starts before that.
    setMediaAddress();
    // Stays null for an INVITE without an offer; checkBeforeRinging() is given the empty offer
    // along with it and decides.
    answer = rtpGetCurrentSDPPacket(mediaSession, offer.c_str(), static_cast<int32_t>(cseq));
  }
  const SdpVerdict verdict = checkBeforeRinging(offer, answer);
  if (verdict.usable()) return false;
  CTraces scope("CSIPInviteServerTransaction::refuseOfferWithoutAudio()");
  scope.trace("No audio codec of ours in the offer. Refusing the call with %d.", verdict.code);
  auto refused = prepareResponse(dialog(), verdict.code, storedRequest(), true);
  // When no refusal can be built the call goes on as if it had been usable; acceptCall() checks
  // our answer again before sending it.
  if (!refused) return false;
  refused->addHeader("Warning:", warningValue(verdict, uriHostPort(storedRequest()->getRequestUriWithoutScheme())));
  // The application never hears of it; the audio line goes back at once.
  markDisconnected();
  deleteMediaSession();
  sendMessage(std::move(refused));
  lingerThenEnd();
  return true;
}

bool CSIPInviteServerTransaction::switchStateOnOutgoingMessage(const CSIPMessage& message) {
  // The first message out is a response to the caller, so its From tag is the peer's and its To
  // tag ours. In a request of ours the sides are swapped, hence the isResponse() test for
  // localTag.
  if (remoteTag.empty()) remoteTag = message.getFromTag();
  if (localTag.empty() && message.isResponse()) localTag = message.getToTag();
  if (!message.getBody().empty()) localSdp = message.getBody();
  // Later responses, such as the 200 to an INFO, must not replace the final answer to the INVITE,
  // which may still have to be repeated.
  if (state() != SIP_TRANSACTIONSTATE_PROCEEDING) return true;
  if (!message.isResponse()) {
    CTraces scope("CSIPInviteServerTransaction::switchStateOnOutgoingMessage()");
    scope.trace("Outgoing message != STATUS detected.");
    return true;
  }
  m_sentResponse = copyOf(&message);
  const int status = message.getStatusCode();
  if (status >= 200 && status <= 299) {
    setState(SIP_TRANSACTIONSTATE_TERMINATED);
  } else if (status >= 300 && status <= 699) {
    setState(SIP_TRANSACTIONSTATE_COMPLETED);
    handleIncomingMessage(message);
  }
  return true;
}

bool CSIPInviteServerTransaction::hangupCall() {
  CTraces scope("CSIPInviteServerTransaction::hangupCall()");
  bool sent = false;
  // A BYE belongs to a call that we have answered. In any other state only the report is made;
  // refusing a ringing call with a 486 is the work of rejectCall().
  if (state() == SIP_TRANSACTIONSTATE_TERMINATED && !isDisconnected()) {
    sent = sendInDialog(prepareByeRequest(dialog()));
  }
  notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
  return sent;
}

// ---- Incoming call -------------------------------------------------------------

CSIPInviteServerTransactionUser::CSIPInviteServerTransactionUser(CSIPTransactionOwner* owner)
    : CSIPInviteServerTransaction(owner) {
  const std::string audio = owner != nullptr ? owner->codecRanking(false) : std::string();
  const std::string video = owner != nullptr ? owner->codecRanking(true) : std::string();
  // An empty video ranking is passed as null, so a session without video is asked for.
  // handleIncomingMessage() refuses the call if no session comes back.
  mediaSession = rtpCreateSessionManager(this, audio.c_str(), video.empty() ? nullptr : video.c_str(),
                                         owner != nullptr && owner->dtmfSessionFlag());
}

void CSIPInviteServerTransactionUser::applyRemoteSdp() {
  // The caller's offer is answered once, when the call is accepted; a
  // later offer (a re-INVITE) is answered where it is handled.
}

// The whole answer is built and checked before the call is reported as connected, so each failure
// can still become a refusal. Accepting works only while the call is ringing: a second accept, or
// one after the caller's CANCEL, returns false.
bool CSIPInviteServerTransactionUser::acceptCall() {
  CTraces scope("CSIPInviteServerTransactionUser::acceptCall()");
  if (state() != SIP_TRANSACTIONSTATE_PROCEEDING) return false;
  auto ok = prepareResponse(dialog(), 200, storedRequest(), true);
  if (!ok) return false;
  ok->addHeader("Content-Type:", "application/sdp");
  ok = prepareMessageBody(std::move(ok));
  if (!ok) {
    scope.trace("Unable to prepareMessageBody(). Terminating call.");
    rejectCall();
    return false;
  }
  const SdpVerdict answer = checkOwnAnswer(ok->getBody());
  if (!answer.usable()) {
    // No codec in common (or nothing we could write): a call without audio
    // is refused, never answered.
    scope.trace("No audio in our answer. Refusing the call.");
    auto refused = prepareResponse(dialog(), answer.code, storedRequest(), true);
    if (!refused) return false;
    refused->addHeader("Warning:", warningValue(answer, uriHostPort(storedRequest()->getRequestUriWithoutScheme())));
    // Reported before the refusal is sent. The report clears timers G and H, while the refusal
    // moves the state to COMPLETED, which starts them; the other way round the refusal would not
    // be repeated until its ACK.
    notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
    return sendMessage(std::move(refused));
  }
  // The proxies that asked to stay in the path are kept as the route for our own later requests in
  // the dialog.
  const std::string recordRoute = ok->getAllHeaderValues("Record-Route:");
  if (!recordRoute.empty()) routeSet = recordRoute;
  // Without a local audio port the caller would hear nothing, so it gets a busy answer instead of
  // the 200 already built.
  if (localAudioPort() == 0) {
    scope.trace("No local port for RTP communication found. Terminating the call.");
    auto busy = prepareResponse(dialog(), 486, storedRequest(), true);
    notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
    return sendMessage(std::move(busy));
  }
  // unholdCall() does nothing until m_mediaUp is set. Nothing is on hold here, so it just lets the
  // media run and sends no re-INVITE.
  m_mediaUp = true;
  unholdCall();
  notifyApplication(SIP_NOTIFY_STATE_CONNECTED);
  return sendMessage(std::move(ok));
}

bool CSIPInviteServerTransactionUser::rejectCall() {
  CTraces scope("CSIPInviteServerTransactionUser::rejectCall()");
  if (state() == SIP_TRANSACTIONSTATE_PROCEEDING) {
    scope.trace("Sending status response...");
    auto busy = prepareResponse(dialog(), 486, storedRequest(), true);
    if (!busy) return false;
    // The same order as in acceptCall(): the report clears the timers which the refusal then
    // starts.
    notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
    return sendMessage(std::move(busy));
  }
  if (state() == SIP_TRANSACTIONSTATE_COMPLETED || state() == SIP_TRANSACTIONSTATE_CONFIRMED) {
    // Already refused: nothing left to send.
    notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
    return true;
  }
  // Reached in the remaining states, above all for an answered call, which is ended with a BYE.
  return CSIPInviteServerTransaction::hangupCall();
}

bool CSIPInviteServerTransactionUser::holdCall(const uint8_t* holdData, uint32_t length) {
  // A callee's hold is reported when the caller has answered it.
  return m_hold.hold(*this, m_mediaUp, holdData, length, false);
}

bool CSIPInviteServerTransactionUser::unholdCall() { return m_hold.unhold(*this, m_mediaUp); }

bool CSIPInviteServerTransactionUser::setState(int newState) {
  if (!CSIPInviteServerTransaction::setState(newState)) return false;
  // Our 2xx goes again until the caller's ACK; our own requests in the
  // dialog wait for it.
  if (newState == SIP_TRANSACTIONSTATE_TERMINATED && !isDisconnected()) {
    timers().arm(kTimerG, kT1);
    // From now on our requests in the dialog are queued until release() or drop().
    m_awaitedAck.answered();
  }
  return true;
}

void CSIPInviteServerTransactionUser::onTimer(int slot) {
  bool gaveUp = false;
  if (m_hold.onTimer(*this, slot, gaveUp)) {
    if (gaveUp) endDialog(*this, dialogFateAfter("INVITE", 0));
    return;
  }
  // In TERMINATED timer G repeats the 2xx; in COMPLETED the base class uses the same slot to
  // repeat a refusal.
  if (slot == kTimerG && state() == SIP_TRANSACTIONSTATE_TERMINATED) {
    if (m_ackReceived || !m_sentResponse) {
      timers().clear(slot);
      return;
    }
    resendLastResponse();
    // Tested after the repetition: below the limit the timer moves on to its next interval, and
    // once it is reached the 2xx just sent was the last.
    if (timers().interval(kTimerG) < 8000) {
      timers().advance(kTimerG);
    } else {
      // No ACK ever came: what waited for it goes out, and as the caller
      // cannot hear us, the call ends.
      timers().clear(slot);
      // Released before hanging up, as the BYE would otherwise be queued behind an ACK that will
      // not come. If the user has hung up already, the waiting BYE goes out here and hangupCall()
      // sends no second one.
      m_awaitedAck.release();
      hangupCall();
    }
    return;
  }
  CSIPInviteServerTransaction::onTimer(slot);
  if (slot == kTimerHoldCleanup) m_hold.exchangeOver(*this, m_mediaUp);
}

void CSIPInviteServerTransactionUser::notifyApplication(int notifyState) {
  CSIPTransaction::notifyApplication(notifyState);
  if (notifyState == SIP_NOTIFY_STATE_CONNECTED) {
    if (storedRequest() != nullptr) {
      // The caller placed this call, so From names the remote party and To names us.
      if (remoteParty.empty()) remoteParty = storedRequest()->getHeader(SIP_HEADER_FROM);
      // Our side of the dialog carries the tag our answer gave it.
      if (localParty.empty()) {
        localParty = storedRequest()->getHeader(SIP_HEADER_TO);
        if (storedRequest()->getToTag().empty() && !localTag.empty()) localParty += ";tag=" + localTag;
      }
    }
  } else if (notifyState == SIP_NOTIFY_STATE_DISCONNECTED) {
    // Our answer stops repeating, unless our BYE waits for its ACK; a BYE
    // on its way goes on.
    if (!m_awaitedAck.holding()) timers().clear(kTimerG);
    // No refusal is pending at this point, or it is sent after the report and starts H again.
    timers().clear(kTimerH);
    if (m_mediaUp) m_mediaUp = false;
    deleteMediaSession();
    lingerThenEnd();
  }
}

void CSIPInviteServerTransactionUser::handleIncomingMessage(const CSIPMessage& message) {
  CTraces scope("CSIPInviteServerTransactionUser::handleIncomingMessage()");
  const std::string accessUrl = message.getHeaderByName("Access-URL:");
  if (!accessUrl.empty()) setAccessURL(accessUrl);
  const int type = message.getMessageType();
  auto answerCancel = [&](bool beforeAnswer) {
    sendMessage(prepareResponse(dialog(), 200, &message, true), true);
    // The CANCEL and the INVITE are answered separately: the CANCEL gets its 200 in any case, the
    // INVITE its 487 only if it has no final answer yet.
    if (!beforeAnswer) return;
    m_cancelled = true;
    notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
    // Sent after the report, which clears the timers that repeat this 487 until its ACK.
    sendMessage(prepareResponse(dialog(), 487, storedRequest(), true));
  };
  if (state() == SIP_TRANSACTIONSTATE_PROCEEDING) {
    if (type == SIP_MESSAGE_INVITE && mediaSession == nullptr) {
      // No media session (every audio line is taken): a call we could not
      // hear. Busy here, and the application never sees it.
      scope.trace("No media session for the call. Refusing it.");
      markDisconnected();
      sendMessage(prepareResponse(dialog(), 486, storedRequest(), true));
      lingerThenEnd();
    } else if (type == SIP_MESSAGE_INVITE) {
      auto ringing = prepareResponse(dialog(), 180, storedRequest(), true);
      notifyApplication(SIP_NOTIFY_STATE_INCOMING_CALL);
      sendMessage(std::move(ringing));
    } else if (type == SIP_MESSAGE_CANCEL) {
      answerCancel(true);
    } else if (type == SIP_MESSAGE_BYE) {
      // A caller that gives up with BYE before our answer.
      notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
      sendMessage(prepareResponse(dialog(), 200, &message, true), true);
      // The BYE has its own 200, but the INVITE is still open and needs a final answer too.
      sendMessage(prepareResponse(dialog(), 487, storedRequest(), true));
    }
    return;
  }
  // A call that we have refused has nothing left to report or to answer here.
  if (state() != SIP_TRANSACTIONSTATE_TERMINATED) return;
  if (message.isResponse()) {
    const int status = message.getStatusCode();
    // Asked first: when the far end no longer knows the dialog, the hold reports below would be
    // wrong.
    const DialogFate fate = m_hold.answered(*this, message);
    if (fate != DialogFate::kGoesOn) {
      endDialog(*this, fate);
      return;
    }
    if (message.getCSeqMethod() == "BYE") {
      notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
    } else if (status >= 200 && status <= 299) {
      // The answer to our re-INVITE: the media follows what it says (a
      // peer that holds us takes our unhold with sendonly or inactive).
      if (message.getCSeqMethod() == "INVITE" && !message.getBody().empty()) {
        remoteSdp = message.getBody();
        if (mediaSession != nullptr) {
          rtpGetSDPPacket(mediaSession, remoteSdp.c_str(), static_cast<int32_t>(message.getCSeqNumber()));
        }
      }
      if (!holdMarker.empty()) {
        notifyApplication(SIP_NOTIFY_STATE_CALL_ON_HOLD);
      } else if (!unholdMarker.empty()) {
        notifyApplication(SIP_NOTIFY_STATE_CALL_UN_HOLD);
      }
    } else if (status >= 300 && (!holdMarker.empty() || !unholdMarker.empty())) {
      scope.trace("Hold seems to have failed. Silently discarding message.");
      if (mediaSession != nullptr) rtpSetSessionHoldStatus(mediaSession, false, nullptr, 0);
    }
    return;
  }
  switch (type) {
    case SIP_MESSAGE_INVITE: {
      scope.trace("INVITE received in terminated state... Possibly a RE-Invite?");
      if (!answerReinvite(*this, message)) scope.trace("Error - unable to retrieve a message body.");
      break;
    }
    case SIP_MESSAGE_ACK:
      if (!isDisconnected()) m_ackReceived = true;
      // The caller has our answer, so it stops repeating, and what was held back goes out, such as
      // the BYE of a user who hung up right after accepting. The ACK of a re-INVITE comes here as
      // well and finds the queue empty.
      timers().clear(kTimerG);
      m_awaitedAck.release();
      break;
    case SIP_MESSAGE_CANCEL:
      // After our answer a CANCEL changes nothing: it only gets its 200.
      answerCancel(false);
      break;
    case SIP_MESSAGE_BYE:
      // The dialog is over: nothing of ours that waited for the ACK goes.
      m_awaitedAck.drop();
      notifyApplication(SIP_NOTIFY_STATE_DISCONNECTED);
      sendMessage(prepareResponse(dialog(), 200, &message, true), true);
      break;
    default:
      break;
  }
}

// ---- Remote party --------------------------------------------------------------

namespace {

// Three bytes long in UTF-8, and counted as such in the limits below, which are in bytes and not
// in characters.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// A caller's text as the application may show it: control characters
// (a NUL among them, which would end the text wherever it is read as a C
// string) become blanks.
std::string shownText(std::string text) {
  // Bytes from 0x80 up are left alone, as they are parts of UTF-8 characters. Without the cast
  // they could be negative and would pass for control characters.
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return text;
}

// Where text may be cut at or before at without splitting a UTF-8 sequence.
size_t characterStart(const std::string& text, size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// text cut to at most max bytes, its end replaced by an ellipsis.
std::string cutEnd(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // Not even the ellipsis fits, so nothing is shown.
  if (max < kEllipsis.size()) return std::string();
  // With 9 bytes of plain ASCII and max 8, the first 5 bytes stay and the ellipsis adds 3. In
  // front of a multi-byte character the cut moves back, and the result is a little shorter.
  return text.substr(0, characterStart(text, max - kEllipsis.size())) + std::string(kEllipsis);
}

// text cut to at most max bytes in its middle: the start and the end (an
// address's host) stay.
std::string cutMiddle(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // Below 5 bytes there is no room for a byte on each side of the ellipsis.
  if (max < kEllipsis.size() + 2) return cutEnd(text, max);
  const size_t keep = max - kEllipsis.size();
  // Half of what is left goes to the end of the text: 20 bytes without "@" and max 13 give keep
  // 10, thus 5 bytes at each end.
  size_t tailBytes = keep / 2;
  // A host that leaves room for some of the user part stays whole.
  const size_t at = text.rfind('@');
  // The 4 bytes are the least that must remain for the user part. With 26 bytes, "@" at 14 and max
  // 20, keep is 17; "@" and host take 12, and 12 + 4 fits, so the tail is 12 and the head 5. With
  // a longer host the even split stays.
  if (at != std::string::npos && text.size() - at + 4 <= keep) tailBytes = std::max(tailBytes, text.size() - at);
  size_t tail = text.size() - tailBytes;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  // The head moves back and the tail forward to the start of a character, so the result can be
  // shorter than max but not longer.
  const size_t head = characterStart(text, keep - tailBytes);
  return text.substr(0, head) + std::string(kEllipsis) + text.substr(tail);
}

}  // namespace

// Gives "name (address)", the address alone when there is no name or too little room, or the name
// alone for an anonymous caller. The limit is in bytes and includes the frame and any ellipsis.
std::string remotePartyText(const std::string& headerValue, size_t maxBytes) {
  // The whole header is read: a cut one would leave a quote or bracket open
  // and lose the address.
  const SIPNameAddr party = parseNameAddr(headerValue);
  // Shown without "sip:"; another scheme stays, so the address still says what it is.
  std::string address = party.uri;
  if (address.size() >= 4 && strncasecmp(address.c_str(), "sip:", 4) == 0) address.erase(0, 4);
  address = shownText(std::move(address));
  // The text is read as "name (address)" up to its first parenthesis: a
  // name's own parentheses would pass what they hold off as the address.
  std::string name = shownText(party.displayName);
  std::replace(name.begin(), name.end(), '(', '[');
  std::replace(name.begin(), name.end(), ')', ']');
  if (name.empty()) return cutMiddle(address, maxBytes);
  // The address of such a caller is a placeholder and is left out. Only the first nine letters are
  // compared, in any case, so "Anonymous caller" counts too.
  if (name.size() >= 9 && strncasecmp(name.c_str(), "anonymous", 9) == 0) return cutEnd(name, maxBytes);
  // The address stays whole where it fits beside a little of the name; the
  // name gives way first.
  constexpr std::string_view kOpen = " (", kClose = ")";
  constexpr size_t kNameShown = 32;
  const size_t frame = kOpen.size() + kClose.size();
  // The frame takes 3 bytes and an ellipsis 3 more, so up to 6 bytes there would be no room for
  // any of the name.
  if (maxBytes <= frame + kEllipsis.size()) return cutMiddle(address, maxBytes);
  // The name is promised its own length, but at most 32 bytes and at most half the room. With
  // maxBytes 40, a name of 5 and an address of 30, the address may take 32 and stays whole. With a
  // name of 50 it is cut to 17, and 20 are left for the name. At the smallest size, 7, the sum is
  // 7 - 3 - 3 = 1, so it cannot wrap below zero.
  address = cutMiddle(address, maxBytes - frame - std::min(name.size(), std::min(kNameShown, maxBytes / 2)));
  // The name gets whatever the address did not use, which can be more than it was promised.
  return cutEnd(name, maxBytes - frame - address.size()) + std::string(kOpen) + address + std::string(kClose);
}

}  // namespace halvek
