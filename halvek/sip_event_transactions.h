#pragma once
// The exchanges outside calls: event subscriptions (message waiting,
// presence, watcher information, any named event) with their NOTIFY
// requests, presence publication, instant messages both ways, and REFER
// requests that arrive outside a call. Plus the operations the event
// exports run on an account, under the library lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "halvek/sip_client_transaction.h"

namespace halvek {

// A client exchange outside calls that, once over (completed or
// terminated), lingers a while for late answers and NOTIFYs before it is
// deleted (timer K plays no part).
class CSIPLingeringTransaction : public CSIPClientTransaction {
 public:
  using CSIPClientTransaction::CSIPClientTransaction;

  // K is ignored.
  void onTimer(int slot) override;
  // TERMINATED and COMPLETED linger; COMPLETED ends the retransmissions.
  bool setState(int state) override;
};

class CSIPSubscribeTransaction : public CSIPLingeringTransaction {
 public:
  static constexpr int kKindMessageWaiting = 1;
  static constexpr int kKindOther = 2;
  // A 2xx without a usable expiry keeps the subscription this long.
  static constexpr int64_t kDefaultLifeMs = 300000;

  using Build = std::function<std::unique_ptr<CSIPMessage>(CSIPTransaction&)>;

  CSIPSubscribeTransaction(CSIPTransactionOwner* owner, int kind);

  // Builds the SUBSCRIBE with build (kept for a challenge's retry) and
  // sends it: the first one, or a refresh / unsubscribe on this
  // subscription. False when it could not be built or queued.
  bool subscribe(Build build, const std::string& event);

  // A NOTIFY of this subscription: same Call-ID, our tag as its To tag
  // and, once the notifier is known, its tag as the From tag.
  bool matchRequest(const CSIPMessage& request) override;
  bool switchStateOnIncomingMessage(const CSIPMessage& message) override;
  bool switchStateOnOutgoingMessage(const CSIPMessage& message) override;
  void onTimer(int slot) override;
  bool setState(int state) override;

  int kind() const { return m_kind; }
  const std::string& event() const { return m_event; }
  // Whether it still runs (a reused subscription must).
  bool isRunning() const;

 private:
  void handleNotify(const CSIPMessage& notify);
  void fail();

  const int m_kind;
  std::string m_event;
  Build m_build;
  bool m_haveNotify = false;
  std::string m_notifyFromTag;
  uint32_t m_notifyCSeq = 0;
};

class CSIPPublishTransaction : public CSIPLingeringTransaction {
 public:
  static constexpr const char* kContentType = "application/pidf+xml";

  explicit CSIPPublishTransaction(CSIPTransactionOwner* owner);

  // Builds and sends the PUBLISH of body; false when it could not be built
  // or queued.
  bool publish(const std::string& body);

  bool matchRequest(const CSIPMessage&) override { return false; }
  bool switchStateOnIncomingMessage(const CSIPMessage& message) override;
  bool switchStateOnOutgoingMessage(const CSIPMessage& message) override;

  // The SIP-ETag of the last 2xx; empty after a 4xx that voids it.
  const std::string& entityTag() const { return m_entityTag; }

 private:
  std::string m_body;
  std::string m_entityTag;
};

// One MESSAGE, sent or received. A sent one is a client exchange like the
// others (retransmitted, a challenge answered with credentials) whose final
// result is reported once: USER_MESSAGE with this transaction, the outcome
// read as its last status code (2xx: delivered; a timeout reads 408). A
// received one is answered 200 and queued for the application.
class CSIPMessageTransaction : public CSIPLingeringTransaction {
 public:
  CSIPMessageTransaction(CSIPTransactionOwner* owner, bool incoming);

  // Builds and sends a MESSAGE with text to target; false when it could not
  // be built or queued.
  bool send(const std::string& target, const std::string& text);

  bool matchRequest(const CSIPMessage& request) override;
  // The answers of the sent MESSAGE until its result is known.
  bool matchResponse(const CSIPMessage& response) override;
  bool switchStateOnIncomingMessage(const CSIPMessage& message) override;
  bool switchStateOnOutgoingMessage(const CSIPMessage& message) override;
  void onTimer(int slot) override;

  bool isIncoming() const { return m_incoming; }

 private:
  void handleResponse(const CSIPMessage& response);
  void handleRequest(const CSIPMessage& request);
  // The final result, once: reported, then the transaction lingers.
  void finish(bool delivered);

  const bool m_incoming;
  std::string m_target, m_text;
  bool m_answered = false;
  uint32_t m_lastCSeq = 0;
};

// A REFER outside any call: we take no transfers there, so it is declined
// (and retransmissions answered alike) and the transaction ends 64*T1 later.
class CSIPReferTransaction : public CSIPClientTransaction {
 public:
  static constexpr int kAnswer = 603;

  explicit CSIPReferTransaction(CSIPTransactionOwner* owner);

  // A retransmission of the REFER this transaction answered.
  bool matchRequest(const CSIPMessage& request) override;
  bool matchResponse(const CSIPMessage&) override { return false; }
  bool switchStateOnIncomingMessage(const CSIPMessage& message) override;
  void notifyApplication(int notifyState) override;
};

// ---- What the event exports do on an account (library lock held) ------

// A subscription of kind 2 to event at target (empty: our own address);
// a body goes out only with its content type.
bool subscribeToEvent(CSIPTransactionOwner& account, int32_t expires, const std::string& event,
                      const std::string& target, const std::string& accept, const std::string& supported,
                      const std::string& body, const std::string& contentType = std::string());
bool subscribeForMessageWaiting(CSIPTransactionOwner& account, bool subscribe);
// Refreshes or ends a running presence subscription to the same target,
// else starts one.
bool subscribeToPresence(CSIPTransactionOwner& account, const std::string& target, bool subscribe,
                         int32_t expires);
bool subscribeToWatcherInfo(CSIPTransactionOwner& account, int32_t expires);
bool publishPresence(CSIPTransactionOwner& account, const std::string& body);
bool sendUserMessage(CSIPTransactionOwner& account, const std::string& target, const std::string& text);

}  // namespace halvek
