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

}  // extern "C"
