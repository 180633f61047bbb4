// The exports of the media ports, STUN and the tunnel. Nothing may throw out
// of them into a C caller.
#include <cstring>
#include <exception>
#include <string>

#include "platform/net.h"
#include "shared/traces.h"
#include "shared/transport_settings.h"
#include "tesmar/media_worker.h"
#include "tesmar/tesmar.h"

namespace tesmar {
namespace {

constexpr size_t kMaxText = 255;

// Decimal text of at most 65535; nothing else.
// "0" asks for a free port.
bool readPort(const char* text, uint16_t& port) { return qx::parsePortText(text, port, true); }

void traceFailure(const char* scopeName, const char* what) {
  try {
    CTraces t(scopeName);
    t.trace("Failed: %s", what);
  } catch (...) {
  }
}

enum class PortText { LocalAudio, LocalVideo, ExternalAudio, ExternalVideo };

// The text lives in a copy of the calling thread's own, valid until that
// thread calls the same getter again. A plain array: a thread-local object
// with a destructor would keep the library from ever unloading.
template <PortText Which>
const char* portText(const char* scopeName) {
  thread_local char buffer[16];
  std::string copy;
  try {
    CUDPSocketThread* worker = mediaWorker();
    if (worker == nullptr) {
      copy.clear();
    } else {
      const MediaPorts p = worker->ports();
      switch (Which) {
        case PortText::LocalAudio: copy = p.localAudio; break;
        case PortText::LocalVideo: copy = p.localVideo; break;
        case PortText::ExternalAudio: copy = p.externalAudio; break;
        case PortText::ExternalVideo: copy = p.externalVideo; break;
      }
    }
  } catch (const std::exception& e) {
    traceFailure(scopeName, e.what());
    copy.clear();
  }
  // Port texts are at most five digits.
  const size_t n = std::min(copy.size(), sizeof buffer - 1);
  std::memcpy(buffer, copy.data(), n);
  buffer[n] = '\0';
  return buffer;
}

}  // namespace
}  // namespace tesmar

using namespace tesmar;

extern "C" {

TESMAR_API bool sipSetLocalRTPPort(const char* audioPort, const char* videoPort) {
  try {
    CUDPSocketThread* worker = mediaWorker();
    uint16_t audio = 0, video = 0;
    if (worker == nullptr || !readPort(audioPort, audio) || !readPort(videoPort, video)) return false;
    CTraces scope("sipSetLocalRTPPort()");
    scope.trace("Setting local audio port to: '%d'", static_cast<int>(audio));
    scope.trace("Setting local video port to: '%d'", static_cast<int>(video));
    return worker->rebindSockets(audio, video);
  } catch (const std::exception& e) {
    traceFailure("sipSetLocalRTPPort()", e.what());
    return false;
  }
}

TESMAR_API void rtpSetSTUNServerAddress(const char* server) {
  try {
    const char* text = server != nullptr ? server : "";
    if (std::strlen(text) > kMaxText) {
      CTraces scope("rtpSetSTUNServerAddress()");
      scope.trace("STUN server text longer than %u characters refused.",
                  static_cast<unsigned>(kMaxText));
      return;
    }
    if (CUDPSocketThread* worker = mediaWorker()) worker->setStunServer(text);
  } catch (const std::exception& e) {
    traceFailure("rtpSetSTUNServerAddress()", e.what());
  }
}

TESMAR_API const char* rtpGetLocalRTPPort(void) {
  return portText<PortText::LocalAudio>("rtpGetLocalRTPPort()");
}

TESMAR_API const char* rtpGetLocalRTPVideoPort(void) {
  return portText<PortText::LocalVideo>("rtpGetLocalRTPVideoPort()");
}

TESMAR_API const char* rtpGetExternalRTPPort(void) {
  return portText<PortText::ExternalAudio>("rtpGetExternalRTPPort()");
}

TESMAR_API const char* rtpGetExternalRTPVideoPort(void) {
  return portText<PortText::ExternalVideo>("rtpGetExternalRTPVideoPort()");
}

TESMAR_API void rtpSetTunnelServerAddressAndPort(const char* address, const char* port) {
  try {
    const std::string a = address != nullptr ? address : "";
    const std::string p = port != nullptr ? port : "";
    if (CUDPSocketThread* worker = mediaWorker()) {
      worker->setTunnelServer(a, p);
    } else {
      CTransportSettings::setTunnelServer(a.substr(0, kMaxText), p.substr(0, kMaxText));
    }
  } catch (const std::exception& e) {
    traceFailure("rtpSetTunnelServerAddressAndPort()", e.what());
  }
}

}  // extern "C"
