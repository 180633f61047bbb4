// The call exports: start, answer, reject, end, hold and transfer calls,
// DTMF and the media hooks, and what the application asks after each
// notification. Each holds the library lock while it checks and uses a
// handle, so the account thread cannot delete the call in between.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "halvek/export_guard.h"
#include "halvek/halvek.h"
#include "halvek/sip_account.h"
#include "halvek/sip_call.h"
#include "halvek/sip_frame.h"
#include "shared/traces.h"

using halvek::CCriticalSectionLock;
using halvek::CSIPAccount;
using halvek::CSIPTransaction;
using halvek::CTraces;
using halvek::keptText;
using halvek::withAccount;
using halvek::withTransaction;

namespace {

halvek::CSIPAccounts& registry() { return halvek::accountRegistry(); }

// Letters count only in upper case, so sipSendDTMF folds the digit before it asks: 'b' becomes 'B'
// and passes, while 'e' becomes 'E' and is refused.
bool isDtmfDigit(char c) { return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D'); }

// Tells the direction of a call from its stored request: an INVITE we received is incoming, one we
// sent is outgoing. With no stored request, or one of another method, both sipIsIncomingCall and
// sipIsOutgoingCall answer false, so a false from one does not imply a true from the other.
bool storedInvite(const CSIPTransaction& t, bool received) {
  const halvek::CSIPMessage* stored = t.storedRequest();
  return stored != nullptr && stored->getMessageType() == SIP_MESSAGE_INVITE && stored->isReceived() == received;
}

}  // namespace

extern "C" {

void* sipCreateCall(void* account, const char* target, bool audio, bool video, bool anonymous) {
  const std::string text = halvek::boundedText(target, 4095);
  return withAccount<void*>(account, nullptr, [&](CSIPAccount& a) -> void* {
    return a.createCall(text, audio, video, anonymous);
  });
}

bool sipAcceptCall(void* call) {
  return withTransaction(call, false, [](CSIPTransaction& t) { return t.acceptCall(); });
}

bool sipRejectCall(void* call) {
  return withTransaction(call, false, [](CSIPTransaction& t) { return t.rejectCall(); });
}

bool sipHangupCall(void* call) {
  return withTransaction(call, false, [](CSIPTransaction& t) { return t.hangupCall(); });
}

// True only says that the handle was accepted; holdCall reports nothing back here. The unhold,
// playback buffer, detach and line record exports follow the same rule.
bool sipHoldCall(void* call, const unsigned char* sound, uint32_t len) {
  return withTransaction(call, false, [&](CSIPTransaction& t) {
    t.holdCall(sound, len);
    return true;
  });
}

bool sipUnholdCall(void* call) {
  return withTransaction(call, false, [](CSIPTransaction& t) {
    t.unholdCall();
    return true;
  });
}

bool sipTransferCall(void* call, const char* target) {
  const std::string text = halvek::boundedText(target, 4095);
  // An empty target is refused before the handle is looked at, so transferCall can count on some
  // text.
  if (text.empty()) return false;
  return withTransaction(call, false, [&](CSIPTransaction& t) { return t.transferCall(text); });
}

// Needs two handles valid at the same moment, so it takes the registry lock itself and keeps it
// over both checks and the transfer. With a lock per check, the first call could be deleted while
// the second is looked up.
bool sipTransferCallEx(void* call, void* otherCall) {
  try {
    CTraces scope("sipTransferCallEx()");
    CCriticalSectionLock hold(&registry().lock());
    if (registry().ownerOf(call) == nullptr) {
      scope.trace("Invalid source handle.");
      return false;
    }
    if (registry().ownerOf(otherCall) == nullptr) {
      scope.trace("Invalid target handle.");
      return false;
    }
    // Both casts are reached only after ownerOf found an owner for each pointer. The two owners
    // are not compared, so calls of different accounts get this far, and so does the same handle
    // given twice.
    return static_cast<CSIPTransaction*>(call)->transferCallEx(static_cast<CSIPTransaction*>(otherCall));
  } catch (...) {
    // No exception may pass through the C interface into the application, so it ends as the same
    // false a bad handle gives.
    return false;
  }
}

bool sipSendDTMF(void* call, char digit) {
  // The cast to unsigned char matters where char is signed: toupper is undefined for negative
  // values other than EOF.
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(digit)));
  if (!isDtmfDigit(upper)) return false;
  return withTransaction(call, false, [&](CSIPTransaction& t) { return t.sendDTMF(upper); });
}

bool sipSetAudioPlaybackBuffer(void* call, const unsigned char* sound, uint32_t len, int32_t micPercent,
                               int32_t speakerPercent, int32_t repeat, TesmarPlaybackDoneCallback done) {
  return withTransaction(call, false, [&](CSIPTransaction& t) {
    t.setPlaybackBuffer(sound, len, micPercent, speakerPercent, repeat, done);
    return true;
  });
}

bool sipDetachAudioLine(void* call, bool detach) {
  return withTransaction(call, false, [&](CSIPTransaction& t) {
    t.detachAudioLine(detach);
    return true;
  });
}

bool sipSetLineRecordCallback(void* call, TesmarLineRecordCallback callback) {
  return withTransaction(call, false, [&](CSIPTransaction& t) {
    t.setLineRecordCallback(callback);
    return true;
  });
}

// Unlike the line record callback, the result is the transaction's own answer, so false can also
// come with a valid handle.
bool sipSetVideoRecordCallback(void* call, TesmarVideoRecordCallback callback) {
  return withTransaction(call, false, [&](CSIPTransaction& t) { return t.setVideoRecordCallback(callback); });
}

bool sipSetVideoStreamData(void* call, TesmarBitmapInfo format, const unsigned char* bits, uint32_t len) {
  return withTransaction(call, false, [&](CSIPTransaction& t) { return t.setVideoStreamData(format, bits, len); });
}

bool sipResetVideoStreamEncoder(void* call) {
  return withTransaction(call, false, [](CSIPTransaction& t) { return t.resetVideoStreamEncoder(); });
}

bool sipEnableCryptCallback(void* call, bool enable) {
  return withTransaction(call, false, [&](CSIPTransaction& t) { return t.enableEncryption(enable); });
}

bool sipSendSessionPing(void* call) {
  // A transaction may have no media session, so the pointer is tested before the rtp call; without
  // a session the ping counts as not sent.
  return withTransaction(call, false,
                  [](CSIPTransaction& t) { return t.mediaSession != nullptr && rtpSendSessionPing(t.mediaSession); });
}

bool sipSetTransactionUserData(void* transaction, uintptr_t userData) {
  return withTransaction(transaction, false, [&](CSIPTransaction& t) {
    t.userData = userData;
    return true;
  });
}

int32_t sipGetNumberOfCalls(void* account) {
  return withAccount(account, int32_t{0}, [](CSIPAccount& a) { return static_cast<int32_t>(a.transactions().getNumberOfCalls()); });
}

void* sipGetCallHandle(void* account, int32_t index) {
  return withAccount<void*>(account, nullptr, [&](CSIPAccount& a) -> void* { return a.transactions().getCallHandle(index); });
}

// The body does nothing with the transaction, as finding it is the whole test. The answer holds
// only while the lock is held: the call may be gone by the time the application acts on it.
bool sipIsValidHandle(void* handle) {
  return withTransaction(handle, false, [](CSIPTransaction&) { return true; });
}

bool sipIsIncomingCall(void* call) {
  return withTransaction(call, false, [](CSIPTransaction& t) { return storedInvite(t, true); });
}

bool sipIsOutgoingCall(void* call) {
  return withTransaction(call, false, [](CSIPTransaction& t) { return storedInvite(t, false); });
}

// Without a media session both this and sipIsVideoCall are false, so two false answers do not mean
// that the handle is invalid.
bool sipIsAudioCall(void* call) {
  return withTransaction(call, false,
                  [](CSIPTransaction& t) { return t.mediaSession != nullptr && rtpIsAudioSession(t.mediaSession); });
}

bool sipIsVideoCall(void* call) {
  return withTransaction(call, false,
                  [](CSIPTransaction& t) { return t.mediaSession != nullptr && rtpIsVideoSession(t.mediaSession); });
}

int32_t sipGetKVCodecID(void* call) {
  CTraces scope("sipGetKVCodecID()");
  // The fallback -2 is private to this function: it marks a handle that was not found, so that
  // case can be traced before it is turned into the -1 the application sees.
  const int32_t id = withTransaction(call, int32_t{-2}, [](CSIPTransaction& t) { return static_cast<int32_t>(t.getCodecId()); });
  if (id == -2) {
    scope.trace("Invalid transaction handle. Returning -1.");
    return -1;
  }
  scope.trace("Codec ID: %d", id);
  return id;
}

const char* sipGetKVCodecDesc(void* call) {
  // One buffer serves every call handle, and the pointer stays the same between queries. The
  // application has to copy the text before it asks again; the other text queries below work the
  // same way, each with its own buffer.
  static char buffer[256];
  // An invalid handle gives an empty string here, where the other text queries give null.
  return withTransaction<const char*>(call, "", [&](CSIPTransaction& t) -> const char* { return keptText(buffer, t.getCodecDesc()); });
}

// 0 stands for an invalid handle as well as for user data that is 0, so an application that must
// tell them apart asks sipIsValidHandle.
uintptr_t sipGetTransactionUserData(void* transaction) {
  return withTransaction(transaction, uintptr_t{0}, [](CSIPTransaction& t) { return t.userData; });
}

int32_t sipGetLastStatusCode(void* transaction) {
  return withTransaction(transaction, int32_t{-1}, [](CSIPTransaction& t) {
    // -1 covers both an unknown handle and a transaction that has no response yet.
    return t.lastResponse() != nullptr ? static_cast<int32_t>(t.lastResponse()->getStatusCode()) : int32_t{-1};
  });
}

const char* sipGetLastStatusMessage(void* transaction) {
  static char buffer[1024];
  return withTransaction<const char*>(transaction, nullptr, [&](CSIPTransaction& t) -> const char* {
    return t.lastResponse() != nullptr ? keptText(buffer, t.lastResponse()->getStatusLine()) : nullptr;
  });
}

const char* sipGetLastStatusMessageHeader(void* transaction) {
  static char buffer[1500];
  return withTransaction<const char*>(transaction, nullptr, [&](CSIPTransaction& t) -> const char* {
    if (t.lastResponse() == nullptr) return nullptr;
    // A received response keeps its header lines without the empty line.
    const std::string text = t.lastResponse()->getText();
    // Cuts at the empty line but keeps the line end of the last header, hence the 2. For "A:
    // 1\r\n\r\nbody" the search gives 4 and the first 6 characters remain, "A: 1\r\n". Without an
    // empty line the text is kept whole.
    const size_t end = text.find("\r\n\r\n");
    return keptText(buffer, end == std::string::npos ? text : text.substr(0, end + 2));
  });
}

// The body of the last response goes before that of the stored request. An empty body counts as
// none, so a response without one still lets the request's body through; null means neither has
// any.
const char* sipGetMessageBody(void* transaction) {
  static char buffer[2048];
  return withTransaction<const char*>(transaction, nullptr, [&](CSIPTransaction& t) -> const char* {
    if (t.lastResponse() != nullptr && !t.lastResponse()->getBody().empty()) {
      return keptText(buffer, t.lastResponse()->getBody());
    }
    if (t.storedRequest() != nullptr && !t.storedRequest()->getBody().empty()) {
      return keptText(buffer, t.storedRequest()->getBody());
    }
    return nullptr;
  });
}

const char* sipGetTransactionAccessURL(void* transaction) {
  static char buffer[1024];
  return withTransaction<const char*>(transaction, nullptr, [&](CSIPTransaction& t) -> const char* { return keptText(buffer, t.accessURL()); });
}

const char* sipGetInfoMessage(void* transaction) {
  static char buffer[1500];
  return withTransaction<const char*>(transaction, nullptr, [&](CSIPTransaction& t) -> const char* { return keptText(buffer, t.infoMessage()); });
}

const char* sipGetRemoteTarget(void* transaction) {
  static char buffer[1024];
  return withTransaction<const char*>(transaction, nullptr, [&](CSIPTransaction& t) -> const char* {
    const halvek::CSIPMessage* stored = t.storedRequest();
    if (stored == nullptr) return nullptr;
    // The other party is in From when the request came to us and in To when we sent it.
    const std::string header = stored->getHeader(stored->isReceived() ? halvek::SIP_HEADER_FROM : halvek::SIP_HEADER_TO);
    // The limit of 1023 leaves room for the terminating zero in the 1024 byte buffer.
    return keptText(buffer, halvek::remotePartyText(header, sizeof buffer - 1));
  });
}

}  // extern "C"
