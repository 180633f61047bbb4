#pragma once
// The non-INVITE client transaction (timers E, F and K of RFC 3261), the
// base of the registration, subscription, publication and transfer
// exchanges; plain instances also answer stray NOTIFY and BYE requests.
// And the registration transaction: one REGISTER of an account (register,
// refresh or unregister) with its challenge, refresh and error handling.
#include <functional>
#include <memory>

#include "halvek/sip_transaction.h"

namespace halvek {

class CSIPClientTransaction : public CSIPTransaction {
 public:
  // A non-INVITE transaction waits this long for its final answer (timer F).
  static constexpr int64_t kTimeoutMs = 64 * kT1;

  explicit CSIPClientTransaction(CSIPTransactionOwner* owner);

  // Branch, CSeq method and a CSeq number not below ours.
  bool matchResponse(const CSIPMessage& response) override;
  bool matchRequest(const CSIPMessage& request) override;
  bool switchStateOnIncomingMessage(const CSIPMessage& message) override;
  bool switchStateOnOutgoingMessage(const CSIPMessage& message) override;
  void onTimer(int slot) override;
  bool setState(int state) override;

 protected:
  // Whether the stored request is a REGISTER, and its Expires is not 0.
  bool storedIsRegister() const;
  bool storedRegisters() const;
  // Whether the stored request carried credentials.
  bool storedHasCredentials() const;
  static bool hasCredentials(const CSIPMessage& message);
  // After a challenge to the stored request: sends what build makes with
  // the credentials, once, or again (at most kMaxStaleRetries times) when
  // the server only says the nonce went stale. False when no answer may or
  // can be sent (a build without credentials is not sent: it would only be
  // challenged again).
  bool resendWithCredentials(const std::function<std::unique_ptr<CSIPMessage>()>& build);
  // The account sends the REGISTER again with this transaction's
  // challenges; false when that failed.
  bool registerAgain();

  // Set when a challenge to our REGISTER was answered with a new one.
  bool m_answeredChallenge = false;
  // A server may call a nonce stale again and again: answer a few times.
  static constexpr int kMaxStaleRetries = 2;
  int m_staleRetries = 0;
};

class CSIPRegisterTransaction : public CSIPClientTransaction {
 public:
  static constexpr int64_t kDefaultRetryMs = 27000;
  static constexpr int64_t kLifeMs = 32000;
  static constexpr int64_t kListLifeMs = 8000;

  CSIPRegisterTransaction(CSIPTransactionOwner* owner, bool firstRegistration);

  bool switchStateOnIncomingMessage(const CSIPMessage& message) override;
  bool setState(int state) override;
  void notifyApplication(int notifyState) override;
  void onTimer(int slot) override;

  // Called right before the REGISTER goes out: the retry and life timers
  // start again.
  void restartRetryTimer();
  // A registrar that saw us at another address than the one STUN gave:
  // forget it and ask the STUN server again.
  void checkExternalAddress(const std::string& received);

  bool responseReceived() const { return m_responseReceived; }
  bool isFirstRegistration() const { return m_firstRegistration; }

  // The seconds the server granted our binding: the expires= of our own
  // Contact, else the Expires header, else the shortest expires= of the
  // listed bindings; 0 when the answer names none.
  static uint32_t grantedSeconds(const CSIPMessage& response, const std::string& ourContact);

 private:
  void armLifeTimer(int64_t ms);
  int64_t retryIntervalMs() const;

  bool m_responseReceived = false;
  bool m_firstRegistration;
};

}  // namespace halvek
