#pragma once
// The base of every SIP exchange of the library (registration, call,
// subscription, publication, message, transfer, answered request): its
// messages, dialog identifiers, media session, digest challenges, timer
// slots and the last state it reported. The pointer is the handle the
// exports and the notifications carry. Each transaction belongs to one
// account and sits in that account's registry, which drives its timers.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "halvek/digest.h"
#include "halvek/sip_dialog.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_message.h"
#include "halvek/sip_timers.h"
#include "shared/traces.h"
#include "shared/worker_thread.h"
#include "tesmar/tesmar.h"

namespace halvek {

class CSIPTransaction;
class CSIPTransactions;

// What a transaction needs of its account. The account class implements it.
class CSIPTransactionOwner {
 public:
  virtual ~CSIPTransactionOwner() = default;
  // A deleted account's transactions report nothing.
  virtual bool isDeleted() const = 0;
  virtual CSIPTransactions& transactions() = 0;
  // Queues a finished message for the SIP socket; to 0.0.0.0 means the
  // account's own server.
  virtual bool queueMessage(const std::string& wire, const sockaddr_in& to) = 0;
  // The clock of the account's timers (tests inject a manual one).
  virtual qx::Clock* clock() { return nullptr; }
  virtual SipAccountView accountView() const { return {}; }
  // The account's CSeq counter for REGISTER; it grows by one per call.
  virtual uint32_t takeRegisterCSeq() { return 1; }

  // What the registration exchange asks of its account.
  // Sends a new REGISTER (register or unregister), handing over the
  // challenges of previous; the new transaction, or null.
  virtual CSIPTransaction* registerAgain(bool, CSIPTransaction*) { return nullptr; }
  // Arms the refresh for a grant of so many seconds; 0 stops it.
  virtual void setReRegister(int64_t) {}
  virtual void setMinExpires(uint32_t) {}
  virtual void setServiceRoute(const std::string&) {}
  virtual int accountState() const { return 0; }
  virtual void setAccountState(int) {}
  // Whether the registrar comes from an SRV list.
  virtual bool hasRegistrarList() const { return false; }
  // The listed registrar stayed silent: registers at the next entry of the
  // list; the new transaction, or null when none is left.
  virtual CSIPTransaction* registerAtNextRegistrar() { return nullptr; }
  // Seconds a REGISTER may wait for its answer (0: the default).
  virtual uint32_t registerTimeoutSeconds() const { return 0; }
  // The realm the registrar challenged with, learned from its first
  // challenge; credentials go to no other realm.
  virtual std::string registrarRealm() const { return {}; }
  virtual void learnRegistrarRealm(const std::string&) {}
  // The registrar accepted a REGISTER of ours: it holds this Contact for so
  // many seconds from now, and calls to it are ours till then; an empty
  // one or 0 seconds: it holds none.
  virtual void holdBinding(const std::string&, uint32_t) {}
  // The registrar answered the REGISTER of transaction id with a final
  // refusal: what it asked for is not held (unless a later REGISTER asks
  // again).
  virtual void bindingRefused(uint32_t) {}
  // The registrar answered a REGISTER of ours (any status).
  virtual void registrarAnswered() {}

  // What a call asks of its account: the KV codec rankings (empty: none)
  // and the DTMF flag handed to the media session.
  virtual std::string codecRanking(bool) const { return {}; }
  virtual bool dtmfSessionFlag() const { return false; }
  // The entity tag of our published presence (empty: none).
  virtual void setEntityTag(const std::string&) {}
  // A timer got a new deadline or a transaction ended: the account's round
  // has to look again. Any thread.
  virtual void wakeRound() {}
};

class CSIPTransaction : public SipDialog {
 public:
  using TextPair = std::pair<std::string, std::string>;  // message text, body

  explicit CSIPTransaction(CSIPTransactionOwner* owner);
  virtual ~CSIPTransaction();
  CSIPTransaction(const CSIPTransaction&) = delete;
  CSIPTransaction& operator=(const CSIPTransaction&) = delete;

  // Finishes, queues and deletes message; switches state unless told not
  // to. False for a null message or one that could not be queued.
  bool sendMessage(std::unique_ptr<CSIPMessage> message, bool noStateSwitch = false);

  virtual bool matchRequest(const CSIPMessage&) { return false; }
  virtual bool matchResponse(const CSIPMessage&) { return false; }
  virtual bool switchStateOnIncomingMessage(const CSIPMessage&) { return true; }
  virtual bool switchStateOnOutgoingMessage(const CSIPMessage&) { return true; }
  virtual bool acceptCall() { return false; }
  virtual bool rejectCall() { return false; }
  virtual bool hangupCall() { return false; }
  // The REFER of an attended transfer to otherCall's party / of a blind one
  // to target, sent on this call.
  // Only a call that can (canTransfer) transfers; the REFER goes out
  // through sendInDialog.
  bool transferCallEx(CSIPTransaction* otherCall);
  bool transferCall(const std::string& target);
  virtual bool canTransfer() const { return isActiveCall(); }
  // Sends a request of the call's own (BYE, CANCEL, REFER); a call
  // retransmits it until answered.
  virtual bool sendInDialog(std::unique_ptr<CSIPMessage> message) { return sendMessage(std::move(message)); }
  // Starts a request of the call's own inside its dialog (re-INVITE, BYE,
  // REFER): send puts it on the wire. A call whose 2xx awaits its ACK keeps
  // it until then; ending (a BYE) drops what waits before it. False when it
  // could not be queued.
  virtual bool startInDialog(bool /*ending*/, std::function<bool()> send) { return send(); }
  // Whether the call's media run (a call's codec is known once they do).
  virtual bool mediaReady() const { return mediaSession != nullptr; }
  virtual bool holdCall(const uint8_t*, uint32_t) { return false; }
  virtual bool unholdCall() { return false; }
  virtual int getCodecId();
  virtual std::string getCodecDesc();
  virtual bool setPlaybackBuffer(const uint8_t* sound, uint32_t length, int micPercent, int speakerPercent,
                                 int repeat, TesmarPlaybackDoneCallback done);
  virtual bool enableEncryption(bool on);
  // With a media session and an account: the digit by the account's DTMF
  // options.
  virtual bool sendDTMF(char digit);
  virtual bool detachAudioLine(bool detach);
  virtual bool setLineRecordCallback(TesmarLineRecordCallback callback);
  virtual bool setVideoRecordCallback(TesmarVideoRecordCallback callback);
  virtual bool setVideoStreamData(const TesmarBitmapInfo& format, const uint8_t* bits, uint32_t length);
  virtual bool resetVideoStreamEncoder();
  // Runs onTimer for every due slot; a due linger ends the transaction.
  void pollTimers();
  // Keeps the transaction ms longer (late answers, retransmissions of what
  // it answered), then ends it; a later call starts the wait again.
  void lingerThenEnd(int64_t ms = k64T1);
  void cancelLinger();
  // Base: slot 15 frees the hold markers; the slot is cleared.
  virtual void onTimer(int slot);
  // False (nothing done) when the state does not change.
  virtual bool setState(int state);
  // Posts a notification by the posting rule; a deleted account's
  // transactions post nothing.
  virtual void notifyApplication(int notifyState);
  virtual void applyRemoteSdp() {}
  virtual void handleIncomingMessage(const CSIPMessage&) {}

  // A new, non-empty text is reported (22 / 23) even after the same report.
  void setAccessURL(const std::string& text);
  void setInfoMessage(const std::string& text);
  // NOTIFY and MESSAGE texts for the application.
  void storeNotification(const CSIPMessage& message);
  bool frontNotification(TextPair* out) const;
  bool removeNotification();
  bool frontUserMessage(TextPair* out) const;
  bool removeUserMessage();

  // The dialog with the account refreshed, for a request builder.
  SipDialog& dialog();
  // The same for a REGISTER: takes the account's next REGISTER number.
  SipDialog& registerDialog();

  bool isIncomingInvite() const;
  bool isActiveCall() const;
  // Adds the media session's SDP (the answer to a received INVITE's offer,
  // else our offer) as the body; null (the message deleted) without SDP.
  std::unique_ptr<CSIPMessage> prepareMessageBody(std::unique_ptr<CSIPMessage> message);
  // Gives the media session our address and RTP ports (the external ones
  // where the account uses its external address).
  void setMediaAddress();

  uint32_t id() const { return m_id; }
  CSIPTransactionOwner* owner() const { return m_owner; }
  int state() const { return m_state; }
  int lastNotified() const { return m_notify.lastPosted(); }
  bool isTerminated() const { return m_terminated; }
  // The next round deletes it.
  void setTerminated();
  bool isDisconnected() const { return m_disconnected; }
  // Ends a call the application was never told of: it is no call to count.
  void markDisconnected() { m_disconnected = true; }
  void setDestination(const sockaddr_in& to) { m_destination = to; }
  const sockaddr_in& destination() const { return m_destination; }
  const std::string& accessURL() const { return m_accessUrl; }
  const std::string& infoMessage() const { return m_infoMessage; }
  CTimerTable& timers() { return m_timers; }
  const CTimerTable& timers() const { return m_timers; }

  std::string holdMarker, unholdMarker;
  uintptr_t userData = 0;        // the application's value (its line number)

  // Our audio port as the media library gave it when the SDP was made.
  uint16_t localAudioPort() const { return m_localAudioPort; }
  // Ends the call's media (the transaction may live on a while).
  void deleteMediaSession();

 protected:
  CSIPTransactionOwner* m_owner;

 private:
  void wakeOwnerRound();

  static std::atomic<uint32_t> s_nextId;
  const uint32_t m_id;
  int m_state = SIP_TRANSACTIONSTATE_CREATED;
  CNotifyGate m_notify;
  sockaddr_in m_destination{};
  std::string m_accessUrl, m_infoMessage;
  CTimerTable m_timers;
  bool m_encryption = false;
  bool m_portsRead = false;
  uint16_t m_localAudioPort = 0, m_externalAudioPort = 0, m_localVideoPort = 0, m_externalVideoPort = 0;
  bool m_terminated = false;
  bool m_disconnected = false;
  std::deque<TextPair> m_notifications, m_userMessages;
};

// The live transactions of one account, oldest first. Transactions add and
// remove themselves; the registry deletes finished ones.
// The account the transaction belongs to; without one, a registration
// interval of 1800 and the machine's local address.
SipAccountView accountViewOf(const CSIPTransaction& t);

class CSIPTransactions {
 public:
  CSIPTransactions() = default;
  ~CSIPTransactions();
  CSIPTransactions(const CSIPTransactions&) = delete;
  CSIPTransactions& operator=(const CSIPTransactions&) = delete;

  void addTransaction(CSIPTransaction* transaction);
  void removeTransaction(CSIPTransaction* transaction);
  bool containsTransaction(const void* pointer) const;
  int getNumberOfCalls() const;
  CSIPTransaction* getCallHandle(int index) const;
  CSIPTransaction* findRegistration() const;
  // Whether a REGISTER still waits for its final answer.
  bool registrationUnderWay() const;
  // Ends every REGISTER but keep that still waits for its answer, quietly:
  // none of its retransmissions follows what is sent next.
  void endRegistrations(const CSIPTransaction* keep);
  // The first transaction whose stored request is a SUBSCRIBE to toUri
  // (its To URI, already normalised by the caller); null when none.
  CSIPTransaction* findSubscription(const std::string& toUri) const;
  // The oldest transaction that takes the message.
  CSIPTransaction* matchRequest(const CSIPMessage& request) const;
  CSIPTransaction* matchResponse(const CSIPMessage& response) const;
  // Every transaction's timers, then the finished ones deleted.
  void pollTimers();
  // The earliest timer deadline of all transactions on their clock, 0 when
  // one has ended (the round deletes it), -1 when nothing is due.
  int64_t nextDeadline() const;
  void deleteTerminated();
  void deleteAll();
  size_t size() const;
  // Traces how many transactions the list holds, into scope, or into a
  // scope of its own when none is given.
  void debugDump(CTraces* scope = nullptr) const;
  CCriticalSection& lock() const { return m_lock; }

 private:
  mutable CCriticalSection m_lock;
  std::vector<CSIPTransaction*> m_list;
};

}  // namespace halvek
