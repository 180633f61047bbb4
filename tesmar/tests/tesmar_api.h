#pragma once
// libtesmar.so bound by name, the way the SIP stack and the main program
// bind it; for the tests that load the library.
#include <dlfcn.h>

#include <string>

#include "tesmar/tesmar.h"

namespace tesmartest {

#define TESMAR_EXPORTS(X)                                                                           \
  X(rtpCreateSessionManager) X(rtpDeleteSessionManager) X(rtpTransferMediaSession)                   \
  X(rtpSetSessionManagerAddrAndPort) X(rtpGetSDPPacket) X(rtpGetCurrentSDPPacket)                    \
  X(rtpSetSessionHoldStatus) X(rtpSendDTMF) X(rtpEnableEncryption) X(rtpSetSessionPlaybackBuffer)    \
  X(rtpGetAudioKVCodecID) X(rtpGetAudioCodecDesc) X(rtpSetDetachAudioLine) X(rtpIsAudioSession)      \
  X(rtpIsVideoSession) X(rtpSendSessionPing) X(rtpSetLineRecordCallback) X(rtpSetVideoRecordCallback) \
  X(rtpSetVideoStreamData) X(rtpResetVideoStreamEncoder) X(sipSetCryptCallback) X(sipSetDTMFCallback) \
  X(sipSetGlobalVideoRecordCallback) X(sipSetVideoEncoderSettings) X(sipSetLocalRTPPort)              \
  X(rtpSetSTUNServerAddress) X(rtpGetLocalRTPPort) X(rtpGetLocalRTPVideoPort) X(rtpGetExternalRTPPort) \
  X(rtpGetExternalRTPVideoPort) X(rtpSetTunnelServerAddressAndPort)

struct Tesmar {
#define TESMAR_MEMBER(name) decltype(&::name) name = nullptr;
  TESMAR_EXPORTS(TESMAR_MEMBER)
#undef TESMAR_MEMBER
  void* handle = nullptr;
  std::string error;

  bool load(const char* path) {
    handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      error = ::dlerror();
      return false;
    }
    bool all = true;
#define TESMAR_BIND(name)                                                  \
  name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));      \
  if (name == nullptr) {                                                   \
    all = false;                                                           \
    error += std::string(#name) + " ";                                     \
  }
    TESMAR_EXPORTS(TESMAR_BIND)
#undef TESMAR_BIND
    return all;
  }

  void unload() {
    if (handle != nullptr) ::dlclose(handle);
    handle = nullptr;
  }
};

}  // namespace tesmartest
