#pragma once
// The plain state a request builder reads and advances: the dialog's
// identifiers, the messages it rests on, its digest challenges, and the
// account as it stands when the message is built. A transaction is one and
// refreshes the account part before every build (CSIPTransaction::dialog),
// so the builders need neither the transaction nor the network.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "halvek/digest.h"
#include "halvek/sip_message.h"

namespace halvek {

// The account settings the request builders read (a copy).
struct SipAccountView {
  std::string userName;
  std::string displayName;
  std::string domain;
  std::string authorizationName;
  std::string password;
  std::string localAddress;  // our interface towards the registrar
  bool useExternalAddress = true;
  bool deregisterAllContacts = false;
  uint32_t registrationInterval = 3600;
  std::string registrarAddress;  // empty: no registrar (direct calls)
  std::string serviceRoute;      // learned at registration
  std::string heldContact;       // the Contact the registrar holds for us (empty: none)
  std::string entityTag;         // learned by publication
  // How DTMF goes out: chosen by what the peer takes, or as telephone
  // events and/or in-band tones.
  bool dtmfAutomatic = true;
  bool dtmfRfc2833 = true;
  bool dtmfInband = false;
};

struct SipDialog {
  SipDialog() = default;
  SipDialog(const SipDialog&) = delete;
  SipDialog& operator=(const SipDialog&) = delete;

  // A copy of an incoming message: as the last request or last response.
  void storeReceived(const CSIPMessage& message);
  const CSIPMessage* storedRequest() const { return m_storedRequest.get(); }
  void setStoredRequest(std::unique_ptr<CSIPMessage> request) { m_storedRequest = std::move(request); }
  const CSIPMessage* lastResponse() const { return m_lastResponse.get(); }
  const CSIPMessage* lastReceivedRequest() const { return m_lastReceivedRequest.get(); }
  CDigestChallenges& challenges() { return m_challenges; }

  // Dialog identifiers and the texts the builders use.
  std::string callId, localTag, remoteTag, branch;
  uint32_t cseq = 0;
  std::string requestUri, routeSet, remoteTarget, remoteParty, localParty;
  std::string localSdp, remoteSdp;
  bool anonymous = false;
  void* mediaSession = nullptr;  // owned by the transaction

  // Set for each build. The account (its local address filled in).
  SipAccountView account;
  // The only realm credentials answer; empty: any.
  std::string allowedRealm;
  // The number of the next REGISTER when the account counts them; 0: this
  // dialog counts on.
  uint32_t registerCSeq = 0;
  // Adds our SDP to an INVITE; null without one.
  std::function<std::unique_ptr<CSIPMessage>(std::unique_ptr<CSIPMessage>)> addSdp;

 private:
  std::unique_ptr<CSIPMessage> m_storedRequest, m_lastReceivedRequest, m_lastResponse;
  CDigestChallenges m_challenges;
};

}  // namespace halvek
