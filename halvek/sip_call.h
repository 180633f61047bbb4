#pragma once
// Calls. The INVITE client transaction and the outgoing call dialog built on
// it; the server transaction (OPTIONS, and the base of the INVITE server),
// the INVITE server transaction and the incoming call dialog built on it.
// A dialog owns the call's media session and lives on after the answer as
// the call; its BYE, CANCEL and re-INVITE go out through it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvek/sip_client_transaction.h"

namespace halvek {

// What became of a transfer the call asked for with its REFER (RFC 3515):
// the answer to the REFER, then the NOTIFYs of the implicit subscription,
// whose message/sipfrag body holds the status of the transferee's call to
// the target. A 2xx there is success: reported, and the call ends with our
// BYE (RFC 5589, the transferor hangs up). A final failure, or the end of
// the subscription without a final status, is reported and the call left
// as it is (held, as a rule) for the application to resume or end.
class CCallTransfer {
 public:
  // A REFER of the call went out: its answer and outcome are awaited.
  void started();
  // A response to the call's REFER: 2xx accepted, above 299 rejected.
  void answer(CSIPTransaction& t, const CSIPMessage& response);
  // A NOTIFY inside the call: answered 200, then read. Other event
  // packages than refer are queued for the application.
  void notify(CSIPTransaction& t, const CSIPMessage& request);
  bool running() const { return m_running; }

 private:
  void succeed(CSIPTransaction& t);
  void fail(CSIPTransaction& t);

  bool m_running = false;
  bool m_awaitingAnswer = false;
  // The NOTIFYs of a transfer come in CSeq order; a repeat changes nothing.
  uint32_t m_lastNotifyCSeq = 0;
};

// The status code of a message/sipfrag body's first line ("SIP/2.0 200
// OK"); 0 when it is no status line (or an overlong one).
int sipfragStatus(const std::string& body);

// What becomes of a call after the final answer to a request of ours inside
// its dialog (status 0: no answer came at all). A 408 or no answer means
// the far end is gone: the call ends, with a BYE for whatever still holds
// the dialog; a 481 says the far end knows no such dialog, so the call
// ends without one. The BYE's and CANCEL's own answers change nothing more.
enum class DialogFate { kGoesOn, kEndsWithBye, kEndsQuietly };
DialogFate dialogFateAfter(const std::string& method, int status);

// A request a dialog sends on its own (BYE, CANCEL, REFER): retransmitted on
// timer C until a final answer or 32 s have passed, its answers taken by
// branch and method. A REFER starts the transfer kept here.
class CDialogRequest {
 public:
  // Finishes and sends message; false when it could not be queued.
  bool send(CSIPTransaction& t, std::unique_ptr<CSIPMessage> message);
  bool matches(const CSIPMessage& response) const;
  // A response that matches: true when it was final (the request is done).
  bool take(CSIPTransaction& t, const CSIPMessage& response);
  // Timer C (retransmission) and D (give up); false for other slots.
  bool onTimer(CSIPTransaction& t, int slot);
  bool pending() const { return m_message != nullptr; }
  const std::string& method() const { return m_method; }
  CCallTransfer& transfer() { return m_transfer; }

 private:
  std::unique_ptr<CSIPMessage> m_message;
  std::string m_branch;
  std::string m_method;
  CCallTransfer m_transfer;
};

// Our requests in a dialog whose INVITE we answered with a 2xx, while that
// 2xx awaits its ACK: a re-INVITE, BYE or REFER sent then may overtake the
// 2xx on its way (a proxy with several workers), and the caller drops the
// call. They wait for the ACK, or for the 2xx's retransmissions to give up,
// and then go out in the order they were asked for.
class CAwaitedAck {
 public:
  // Our 2xx went out: requests wait from now on.
  void answered() { m_awaiting = true; }
  bool awaiting() const { return m_awaiting; }
  // Whether a request waits.
  bool holding() const { return !m_waiting.empty(); }
  // Runs send at once, or keeps it while the ACK is awaited; ending (a BYE)
  // drops what waits before it, the call ends anyway. True when sent or kept.
  bool start(bool ending, std::function<bool()> send);
  // The ACK came, or the 2xx gave up: what waits goes out.
  void release();
  // The dialog ended from the other side: nothing that waits goes out.
  void drop();

 private:
  bool m_awaiting = false;
  std::vector<std::function<bool()>> m_waiting;
};

// Hold and unhold of a call: the media session's hold state and, when no
// sound is played to the peer, a re-INVITE; one exchange at a time (the
// markers clear 500 ms after its ACK).
class CCallHold {
 public:
  // reportNow: post CALL_ON_HOLD at once rather than with the answer.
  bool hold(CSIPTransaction& t, bool mediaUp, const uint8_t* holdData, uint32_t length, bool reportNow);
  bool unhold(CSIPTransaction& t, bool mediaUp);
  bool onHold() const { return m_onHold; }
  // Whether a hold or unhold re-INVITE was ever sent on the call.
  bool sentReinvite() const { return m_reinvite != nullptr; }
  // The exchange under way is over: a hold or unhold that was refused
  // meanwhile, and asked the other way than that exchange, runs now (the
  // peer resumed just after we mirrored its hold), so the call ends as it
  // was asked last.
  void exchangeOver(CSIPTransaction& t, bool mediaUp);
  // A response of the call: when it answers our re-INVITE, its
  // retransmissions stop; a final one tells what becomes of the call.
  DialogFate answered(CSIPTransaction& t, const CSIPMessage& response);
  // Retransmission and give-up of our re-INVITE; false for other slots.
  // gaveUp is set when no answer came at all.
  bool onTimer(CSIPTransaction& t, int slot, bool& gaveUp);

 private:
  enum class Wish { kNone, kHold, kUnhold };
  bool busy(const CSIPTransaction& t) const;
  void sendReinvite(CSIPTransaction& t, std::string& marker);

  bool m_byReinvite = false;
  bool m_onHold = false;
  Wish m_wish = Wish::kNone;
  bool m_wishReportNow = false;
  std::unique_ptr<CSIPMessage> m_reinvite;
  // Our re-INVITE went out and no answer has come yet.
  bool m_awaitingAnswer = false;
};

// Ends the call as fate says; nothing for kGoesOn.
void endDialog(CSIPTransaction& t, DialogFate fate);

class CSIPInviteClientTransaction : public CSIPClientTransaction {
 public:
  explicit CSIPInviteClientTransaction(CSIPTransactionOwner* owner);

  bool matchResponse(const CSIPMessage& response) override;
  bool matchRequest(const CSIPMessage& request) override;
  bool switchStateOnIncomingMessage(const CSIPMessage& message) override;
  bool switchStateOnOutgoingMessage(const CSIPMessage& message) override;
  bool hangupCall() override;
  void onTimer(int slot) override;
  bool setState(int state) override;

 protected:
  // BYE, CANCEL and REFER go out as requests of their own.
  bool sendInDialog(std::unique_ptr<CSIPMessage> message) override { return m_request.send(*this, std::move(message)); }
  // A call transfers once it is connected.
  bool canTransfer() const override { return isActiveCall() && state() == SIP_TRANSACTIONSTATE_TERMINATED; }
  // Whether a request belongs to this call: Call-ID and both tags.
  bool inDialog(const CSIPMessage& request) const;
  // The peer's tag, target and route set from a response to our INVITE
  // that creates the dialog (a provisional one with a To tag, or the 2xx);
  // a later 2xx (re-INVITE) only moves the target.
  void takeDialog(const CSIPMessage& response, int status);
  // A 2xx to an INVITE that was answered before (a retransmission, or
  // another branch of a forked INVITE): only acknowledged again.
  bool answeredBefore(const CSIPMessage& response) const;
  void acknowledge(const CSIPMessage& response, int status);
  // Set when the user hung up before any provisional answer: the CANCEL
  // goes out with the first one, a late 2xx is acknowledged and ended.
  bool m_hangupPending = false;
  // Set when the user hung up before the answer: a 2xx that still comes is
  // acknowledged and ended with a BYE.
  bool m_endOnAnswer = false;

 private:
  CDialogRequest m_request;
  // The dialog's remote target; the account's dispatcher hands every
  // message's Contact to the transaction, the call keeps only this one.
  std::string m_dialogTarget;
  // The ACK of the last 2xx and that 2xx's CSeq number and To tag: a
  // repeated 2xx gets the same ACK again.
  std::unique_ptr<CSIPMessage> m_ack;
  uint32_t m_ackedCSeq = 0;
  std::string m_ackedTag;
};

class CSIPOutgoingDialog : public CSIPInviteClientTransaction {
 public:
  CSIPOutgoingDialog(CSIPTransactionOwner* owner, bool withAudio, bool withVideo);

  bool hangupCall() override;
  bool holdCall(const uint8_t* holdData, uint32_t length) override;
  bool unholdCall() override;
  bool mediaReady() const override { return m_mediaUp && mediaSession != nullptr; }
  void notifyApplication(int notifyState) override;
  void applyRemoteSdp() override;
  void handleIncomingMessage(const CSIPMessage& message) override;
  void onTimer(int slot) override;

  bool mediaUp() const { return m_mediaUp; }
  bool isCancelled() const { return m_cancelled; }

 private:
  bool m_mediaUp = false;
  bool m_cancelled = false;
  CCallHold m_hold;
};

class CSIPServerTransaction : public CSIPTransaction {
 public:
  explicit CSIPServerTransaction(CSIPTransactionOwner* owner);

  bool matchRequest(const CSIPMessage& request) override;
  bool matchResponse(const CSIPMessage& response) override;
  bool switchStateOnIncomingMessage(const CSIPMessage& message) override;
  bool switchStateOnOutgoingMessage(const CSIPMessage&) override { return true; }
  void onTimer(int slot) override;

 protected:
  // The call's peer sent it: the Call-ID, the peer's tag (the From tag of
  // its INVITE) and, when it names one, our tag.
  bool fromPeer(const CSIPMessage& request) const;
};

class CSIPInviteServerTransaction : public CSIPServerTransaction {
 public:
  explicit CSIPInviteServerTransaction(CSIPTransactionOwner* owner);

  bool matchResponse(const CSIPMessage& response) override;
  bool switchStateOnIncomingMessage(const CSIPMessage& message) override;
  bool switchStateOnOutgoingMessage(const CSIPMessage& message) override;
  bool hangupCall() override;
  void onTimer(int slot) override;
  bool setState(int state) override;

  // The response this side sent last (100, 180, the final one).
  const CSIPMessage* sentResponse() const { return m_sentResponse.get(); }

 protected:
  bool resendLastResponse();
  // Answers the stored INVITE 488 when our answer to its offer would have
  // no audio; true when it did.
  bool refuseOfferWithoutAudio();
  bool sendInDialog(std::unique_ptr<CSIPMessage> message) override { return m_request.send(*this, std::move(message)); }
  // A call transfers once it is connected.
  bool canTransfer() const override { return isActiveCall() && state() == SIP_TRANSACTIONSTATE_TERMINATED; }
  CDialogRequest& dialogRequest() { return m_request; }
  std::unique_ptr<CSIPMessage> m_sentResponse;

 private:
  CDialogRequest m_request;
};

class CSIPInviteServerTransactionUser : public CSIPInviteServerTransaction {
 public:
  explicit CSIPInviteServerTransactionUser(CSIPTransactionOwner* owner);

  bool acceptCall() override;
  bool rejectCall() override;
  bool hangupCall() override { return rejectCall(); }
  bool holdCall(const uint8_t* holdData, uint32_t length) override;
  bool unholdCall() override;
  bool mediaReady() const override { return m_mediaUp && mediaSession != nullptr; }
  void onTimer(int slot) override;
  bool setState(int state) override;
  void notifyApplication(int notifyState) override;
  void applyRemoteSdp() override;
  void handleIncomingMessage(const CSIPMessage& message) override;

  bool mediaUp() const { return m_mediaUp; }
  bool ackReceived() const { return m_ackReceived; }
  bool startInDialog(bool ending, std::function<bool()> send) override {
    return m_awaitedAck.start(ending, std::move(send));
  }

 private:
  bool m_mediaUp = false;
  bool m_ackReceived = false;
  bool m_cancelled = false;
  CCallHold m_hold;
  CAwaitedAck m_awaitedAck;
};

// The text of a call's remote party for the application: "Name (user@host)",
// the name alone for an anonymous caller, else the address. Control
// characters show as blanks. At most maxBytes: a long name is cut at its
// end, a long address in its middle (its host stays), each marked with an
// ellipsis, and the address keeps its place beside the name.
inline constexpr size_t kRemotePartyTextMax = 1023;
std::string remotePartyText(const std::string& headerValue, size_t maxBytes = kRemotePartyTextMax);

}  // namespace halvek
