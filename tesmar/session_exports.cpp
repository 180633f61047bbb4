// The session exports of libtesmar.so: a registry of media sessions under
// one lock, and the library-wide callback slots.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/traces.h"
#include "tesmar/codec_table.h"
#include "tesmar/library_state.h"
#include "tesmar/media_worker.h"
#include "tesmar/session_manager.h"
#include "tesmar/tesmar.h"

namespace tesmar {

LibraryCallbacks& libraryCallbacks() {
  static LibraryCallbacks callbacks;
  return callbacks;
}

namespace {

struct Registry {
  std::recursive_mutex lock;
  std::vector<CRTPSessionManager*> sessions;  // newest first
};

Registry& registry() {
  static Registry instance;
  return instance;
}

CRTPSessionManager* findLocked(void* handle) {
  if (handle == nullptr) return nullptr;
  const auto it = std::find(registry().sessions.begin(), registry().sessions.end(), static_cast<CRTPSessionManager*>(handle));
  return it == registry().sessions.end() ? nullptr : *it;
}

// Runs f on a registered session under the lock; fallback otherwise or
// when f throws.
template <class R, class F>
R withSession(void* handle, R fallback, F&& f) noexcept {
  try {
    std::lock_guard<std::recursive_mutex> hold(registry().lock);
    CRTPSessionManager* session = findLocked(handle);
    return session == nullptr ? fallback : f(*session);
  } catch (...) {
    return fallback;
  }
}

// An SDP text of a registered session; traces a handle it does not know.
template <class F>
const char* sdpText(void* handle, const char* scopeName, F&& f) {
  bool known = false;
  const char* result = withSession(handle, static_cast<const char*>(nullptr), [&](CRTPSessionManager& s) {
    known = true;
    return f(s);
  });
  if (!known) {
    CTraces scope(scopeName);
    scope.trace("Error: invalid session handle '%p'", handle);
  }
  return result;
}
}  // namespace

void touchSessionRegistry() { registry(); }

// Library shut-down: the sessions the caller left are deleted.
void deleteAllSessions() {
  std::vector<CRTPSessionManager*> left;
  {
    std::lock_guard<std::recursive_mutex> hold(registry().lock);
    left.swap(registry().sessions);
    for (CRTPSessionManager* session : left) delete session;
  }
}

}  // namespace tesmar

using tesmar::CRTPSessionManager;
using tesmar::CTraces;
using tesmar::withSession;

extern "C" {

void* rtpCreateSessionManager(void* user, const char* audioRanking, const char* videoRanking, bool dtmfFlag) {
  try {
    auto session = std::make_unique<CRTPSessionManager>(user);
    session->setCodecRanking(audioRanking, videoRanking);
    session->setDtmfFlag(dtmfFlag);
    // A call without its audio line would run silent: no session at all.
    if (!session->takeAudioLine()) return nullptr;
    std::lock_guard<std::recursive_mutex> hold(tesmar::registry().lock);
    tesmar::registry().sessions.insert(tesmar::registry().sessions.begin(), session.get());
    return session.release();
  } catch (...) {
    return nullptr;
  }
}

bool rtpDeleteSessionManager(void* handle) {
  void* user = nullptr;
  bool found = false;
  try {
    std::lock_guard<std::recursive_mutex> hold(tesmar::registry().lock);
    CRTPSessionManager* session = tesmar::findLocked(handle);
    if (session == nullptr) return false;
    tesmar::registry().sessions.erase(std::find(tesmar::registry().sessions.begin(), tesmar::registry().sessions.end(), session));
    user = session->user();
    session->shutdown();
    delete session;
    found = true;
  } catch (...) {
    return false;
  }
  // Outside the session lock: a callback being delivered may call us.
  if (found) tesmar::callbackQueue().purge(user);
  return found;
}

bool rtpTransferMediaSession(void* source, void* target) {
  try {
    std::lock_guard<std::recursive_mutex> hold(tesmar::registry().lock);
    CRTPSessionManager* from = tesmar::findLocked(source);
    CRTPSessionManager* to = tesmar::findLocked(target);
    return from != nullptr && to != nullptr && to->takeOver(from);
  } catch (...) {
    return false;
  }
}

bool rtpSetSessionManagerAddrAndPort(void* handle, const char* address, uint16_t audioPort, uint16_t videoPort) {
  return withSession(handle, false, [&](CRTPSessionManager& s) {
    s.setAddrAndPort(address, audioPort, videoPort);
    return true;
  });
}

const char* rtpGetSDPPacket(void* handle, const char* remote, int32_t cseq) {
  return tesmar::sdpText(handle, "rtpGetSDPPacket()",
                         [&](CRTPSessionManager& s) -> const char* { return s.getSDPPacket(remote, cseq); });
}

const char* rtpGetCurrentSDPPacket(void* handle, const char* remote, int32_t cseq) {
  return tesmar::sdpText(handle, "rtpGetCurrentSDPPacket()",
                         [&](CRTPSessionManager& s) -> const char* { return s.getCurrentSessionSDP(remote, cseq); });
}

bool rtpSetSessionHoldStatus(void* handle, bool hold, const unsigned char* holdData, uint32_t len) {
  return withSession(handle, false, [&](CRTPSessionManager& s) {
    s.setHoldStatus(hold, holdData, len);
    return true;
  });
}

bool rtpSendDTMF(void* handle, char digit, bool automatic, bool rfc2833, bool inband) {
  return withSession(handle, false, [&](CRTPSessionManager& s) { return s.sendDTMF(digit, automatic, rfc2833, inband); });
}

bool rtpEnableEncryption(void* handle, bool on) {
  return withSession(handle, false, [&](CRTPSessionManager& s) {
    s.setEncryption(on);
    return true;
  });
}

bool rtpSetSessionPlaybackBuffer(void* handle, const unsigned char* sound, uint32_t len, int32_t micPercent,
                                 int32_t speakerPercent, int32_t repeat, TesmarPlaybackDoneCallback done) {
  return withSession(handle, false, [&](CRTPSessionManager& s) {
    if (s.audioStream() != nullptr) s.audioStream()->setPlaybackBuffer(sound, len, micPercent, speakerPercent, repeat, done);
    return true;
  });
}

int32_t rtpGetAudioKVCodecID(void* handle) {
  const int32_t id = withSession(handle, int32_t{-2}, [](CRTPSessionManager& s) {
    return s.audioDescription() != nullptr ? static_cast<int32_t>(s.audioDescription()->kvCodecId) : int32_t{-1};
  });
  if (id == -2) {
    CTraces scope("rtpGetAudioKVCodecID() -> no valid hSession");
    return -1;
  }
  if (id == -1) CTraces scope("rtpGetAudioKVCodecID() -> m_pAudioMediaDescription is NULL");
  return id;
}

const char* rtpGetAudioCodecDesc(void* handle) {
  bool known = false, described = false;
  const char* result = withSession(handle, "", [&](CRTPSessionManager& s) -> const char* {
    known = true;
    described = s.audioDescription() != nullptr;
    // Lives with the session's codec list.
    return described ? s.audioDescription()->description.c_str() : "";
  });
  if (!known)
    CTraces scope("rtpGetAudioCodecDesc() -> no valid hSession");
  else if (!described)
    CTraces scope("rtpGetAudioCodecDesc() -> m_pAudioMediaDescription is NULL");
  return result;
}

bool rtpSetDetachAudioLine(void* handle, bool detach) {
  return withSession(handle, false, [&](CRTPSessionManager& s) {
    return s.audioStream() != nullptr && s.audioStream()->setDetachAudioLine(detach);
  });
}

bool rtpIsAudioSession(void* handle) {
  return withSession(handle, false, [](CRTPSessionManager& s) { return s.audioStream() != nullptr; });
}

bool rtpIsVideoSession(void* handle) {
  return withSession(handle, false, [](CRTPSessionManager& s) { return s.videoStream() != nullptr; });
}

bool rtpSendSessionPing(void* handle) {
  return withSession(handle, false, [](CRTPSessionManager& s) {
    if (s.audioStream() != nullptr) s.audioStream()->sendPing();
    if (s.videoStream() != nullptr) s.videoStream()->sendPing();
    return true;
  });
}

bool rtpSetLineRecordCallback(void* handle, TesmarLineRecordCallback callback) {
  return withSession(handle, false, [&](CRTPSessionManager& s) {
    return s.audioStream() != nullptr && s.audioStream()->setLineRecordCallback(callback);
  });
}

bool rtpSetVideoRecordCallback(void* handle, TesmarVideoRecordCallback callback) {
  return withSession(handle, false, [&](CRTPSessionManager& s) {
    return s.videoStream() != nullptr && s.videoStream()->setVideoRecordCallback(callback);
  });
}

bool rtpSetVideoStreamData(void* handle, TesmarBitmapInfo format, const unsigned char* bits, uint32_t len) {
  return withSession(handle, false, [&](CRTPSessionManager& s) {
    return s.videoStream() != nullptr && s.videoStream()->setVideoStreamData(format, bits, len);
  });
}

bool rtpResetVideoStreamEncoder(void* handle) {
  return withSession(handle, false, [](CRTPSessionManager& s) {
    return s.videoStream() != nullptr && s.videoStream()->resetVideoStreamEncoder();
  });
}

void sipSetCryptCallback(TesmarEncryptCallback encrypt, TesmarDecryptCallback decrypt) {
  tesmar::libraryCallbacks().encrypt = encrypt;
  tesmar::libraryCallbacks().decrypt = decrypt;
}

bool sipSetDTMFCallback(TesmarDTMFCallback callback) {
  tesmar::libraryCallbacks().dtmf = callback;
  return true;
}

bool sipSetGlobalVideoRecordCallback(TesmarVideoRecordCallback callback) {
  tesmar::libraryCallbacks().globalVideoRecord = callback;
  return true;
}

bool sipSetVideoEncoderSettings(uint32_t bitRate) {
  tesmar::libraryCallbacks().videoEncoderBitRate = bitRate;
  return true;
}

bool rtpSetAudioCodecAvailability(const char* answer) {
  const bool taken = tesmar::takeAudioCodecAvailability(answer);
  CTraces scope;
  scope.trace("rtpSetAudioCodecAvailability('%s') -> %s", answer == nullptr ? "" : answer, taken ? "taken" : "refused");
  return taken;
}

}  // extern "C"
