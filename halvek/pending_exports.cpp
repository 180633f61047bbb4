// Exports still to be built, present now so the library offers its whole
// interface; and the video capture exports, whose answers are fixed because
// video capture runs through the media library.
//
// Not built yet: answers as for an unknown handle.
#include <atomic>

#include "halvek/halvek.h"

namespace {

// Stored for the interface's sake; nothing reads them.
std::atomic<uint16_t> videoLocalPort{0};
std::atomic<uint16_t> videoRemotePort{0};
std::atomic<bool> videoSessionsEnabled{false};

}  // namespace

extern "C" {

// ---- SIP socket ----

// ---- Set-up and settings ----

void sipVideoSetDimension(uint32_t, uint32_t, uint32_t) {}
void sipVideoDeleteCaptureWindow(void) {}
void sipVideoDisconnectCaptureDriver(void) {}
bool sipVideoConnectCaptureDriver(uint32_t) { return false; }
bool sipVideoCreateCaptureWindow(uintptr_t) { return false; }
bool sipVideoStartCapture(bool) { return false; }
bool sipVideoStopCapture(void) { return false; }

bool sipVideoSetPorts(uint16_t localPort, uint16_t remotePort) {
  // Only two equal odd ports are refused.
  if (localPort == remotePort && (localPort & 1U) != 0) {
    return false;
  }
  videoLocalPort.store(localPort);
  videoRemotePort.store(remotePort);
  return true;
}

void sipVideoEnableSessions(bool enable) { videoSessionsEnabled.store(enable); }

// ---- Calls ----
void* sipCreateCall(void*, const char*, bool, bool, bool) { return nullptr; }
bool sipAcceptCall(void*) { return false; }
bool sipRejectCall(void*) { return false; }
bool sipHangupCall(void*) { return false; }
bool sipHoldCall(void*, const unsigned char*, uint32_t) { return false; }
bool sipUnholdCall(void*) { return false; }
bool sipTransferCall(void*, const char*) { return false; }
bool sipTransferCallEx(void*, void*) { return false; }
bool sipSendDTMF(void*, char) { return false; }
bool sipSetAudioPlaybackBuffer(void*, const unsigned char*, uint32_t, int32_t, int32_t, int32_t,
                               TesmarPlaybackDoneCallback) {
  return false;
}
bool sipDetachAudioLine(void*, bool) { return false; }
bool sipSetLineRecordCallback(void*, TesmarLineRecordCallback) { return false; }
bool sipSetVideoRecordCallback(void*, TesmarVideoRecordCallback) { return false; }
bool sipSetVideoStreamData(void*, TesmarBitmapInfo, const unsigned char*, uint32_t) { return false; }
bool sipResetVideoStreamEncoder(void*) { return false; }
bool sipEnableCryptCallback(void*, bool) { return false; }
bool sipSendSessionPing(void*) { return false; }
bool sipSetTransactionUserData(void*, uintptr_t) { return false; }
int32_t sipGetNumberOfCalls(void*) { return 0; }
void* sipGetCallHandle(void*, int32_t) { return nullptr; }
bool sipIsValidHandle(void*) { return false; }
bool sipIsIncomingCall(void*) { return false; }
bool sipIsOutgoingCall(void*) { return false; }
bool sipIsAudioCall(void*) { return false; }
bool sipIsVideoCall(void*) { return false; }
int32_t sipGetKVCodecID(void*) { return -1; }
const char* sipGetKVCodecDesc(void*) { return ""; }
uintptr_t sipGetTransactionUserData(void*) { return 0; }
int32_t sipGetLastStatusCode(void*) { return -1; }
const char* sipGetLastStatusMessage(void*) { return nullptr; }
const char* sipGetLastStatusMessageHeader(void*) { return nullptr; }
const char* sipGetMessageBody(void*) { return nullptr; }
const char* sipGetTransactionAccessURL(void*) { return nullptr; }
const char* sipGetInfoMessage(void*) { return nullptr; }
const char* sipGetRemoteTarget(void*) { return nullptr; }

// ---- ENUM and DNS ----
bool sipGetDNSRecord(const char*, const char*, QUERYTYPE, char*, uint32_t) { return false; }
bool sipGetSRVRecord(const char*, const char*, char*, uint32_t) { return false; }
bool sipLookupEnum(const char*, const char*, bool, const char*, char*, uint32_t) { return false; }
bool sipLookupEnumSIPS(const char*, const char*, bool, const char*, char*, uint32_t) { return false; }

}  // extern "C"
