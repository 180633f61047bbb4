// The SIP library's video capture and port exports. Their answers are
// fixed: cameras run through the media library's capture exports, and the
// video ports come from each call's media session.
#include <atomic>

#include "halvek/halvek.h"

namespace {

// Stored for the interface's sake; nothing reads them.
std::atomic<uint16_t> videoLocalPort{0};
std::atomic<uint16_t> videoRemotePort{0};
std::atomic<bool> videoSessionsEnabled{false};

}  // namespace

extern "C" {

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
