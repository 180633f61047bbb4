#pragma once
// The text of every message the library sends: responses, CANCEL, BYE, ACK,
// REGISTER, INVITE and the hold re-INVITE, SUBSCRIBE, MESSAGE, PUBLISH and
// the two REFERs of call transfer. Each builder reads a dialog (a
// transaction's, its account refreshed) and returns the message for
// sendMessage, which appends Content-Length and the body; null means it
// cannot be built (a stored message is missing, or a required line was
// refused, e.g. for a CR or LF in a value taken from outside).
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "halvek/sip_dialog.h"
#include "halvek/sip_message.h"

namespace halvek {

// ---- Common pieces -----------------------------------------------------

// Address and port we are reached at: the external (STUN) ones when known
// and the account wants them, else the account's local address and the
// local SIP port.
std::pair<std::string, std::string> addressAndPort(const SipAccountView& view);

// "SIP/2.0/UDP addr:port", with ";branch=<branch>;rport" when branch is given.
std::string makeVia(const SipAccountView& view, const std::string& branch = std::string());
// "<sip:user@addr:port>".
std::string makeContact(const SipAccountView& view);
// Our identity for From: the display name quoted, the address, and
// ";tag=<tag>" when tag is given.
std::string makeFromIdentity(const SipAccountView& view, const std::string& tag = std::string());
// The anonymous identity of a call with hidden caller ID.
std::string makeAnonymousIdentity(const std::string& tag);
// "<sip:user@domain>" ("<sip:user>" when the user name holds "@").
std::string makeOwnAddress(const SipAccountView& view);
// The same without angle brackets.
std::string makeOwnUri(const SipAccountView& view);
// "sip:" put in front unless present, "@domain" appended unless "@" is.
std::string normaliseTarget(const std::string& target, const std::string& domain);
// The comma-separated entries in reverse order, joined by ",". Commas in
// angle brackets or quotes do not separate.
std::string reverseList(const std::string& list);

// ---- Builders ----------------------------------------------------------

// A response to request, or to the stored request when request is null.
// Every response but 100 carries a To tag (ours, made when missing). reason
// replaces the standard phrase when given. From, To, Call-ID and CSeq are
// copied as far as the request has them.
std::unique_ptr<CSIPMessage> prepareResponse(SipDialog& t, int code, const CSIPMessage* request = nullptr,
                                             bool withContact = false, const std::string& reason = std::string());
std::unique_ptr<CSIPMessage> prepareCancelRequest(SipDialog& t);
// Sets a fresh branch and counts the CSeq up.
std::unique_ptr<CSIPMessage> prepareByeRequest(SipDialog& t);
// full: false for the ACK of a 401 or 407.
std::unique_ptr<CSIPMessage> prepareAckRequest(SipDialog& t, const CSIPMessage* response, bool full);
std::unique_ptr<CSIPMessage> prepareRegisterRequest(SipDialog& t, bool registerNotUnregister);
// serviceDomain: the one domain whose accounts dial numbers starting with
// "+" or "00" as telephone numbers (";user=phone"); empty turns that off.
// A target with "@" on an account without registrar reaches the dialled
// host: the host serves this call only (t.requestUri), the account is not
// touched. The SDP comes from t.addSdp.
std::unique_ptr<CSIPMessage> prepareInviteRequest(SipDialog& t, const std::string& target,
                                                  const std::string& serviceDomain = std::string());
// The re-INVITE for hold and unhold, with the media session's current SDP;
// challenge is the 401/407 it answers, or null. Null without media session.
std::unique_ptr<CSIPMessage> prepareInviteRequestForHold(SipDialog& t, const CSIPMessage* challenge);
// A body is written only with its content type; a body without one is
// refused (null).
std::unique_ptr<CSIPMessage> prepareSubscribeRequest(SipDialog& t, uint32_t expires, const std::string& event,
                                                     const std::string& target, const std::string& accept,
                                                     const std::string& supported, const std::string& body,
                                                     const std::string& contentType);
std::unique_ptr<CSIPMessage> prepareEventSubscribeRequest(SipDialog& t, const std::string& event,
                                                          const std::string& target, bool subscribe,
                                                          uint32_t expires);
std::unique_ptr<CSIPMessage> prepareMessageRequest(SipDialog& t, const std::string& target,
                                                   const std::string& text);
std::unique_ptr<CSIPMessage> preparePublishRequest(SipDialog& t, const std::string& body,
                                                   const std::string& contentType);
std::unique_ptr<CSIPMessage> prepareReferRequest(SipDialog& t, const std::string& target);
// The REFER of an attended transfer on t: the peer is to call other's peer
// with Replaces naming other's dialog.
std::unique_ptr<CSIPMessage> prepareReplacesReferRequest(SipDialog& t, const SipDialog& other);

}  // namespace halvek
