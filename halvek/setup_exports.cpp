// The set-up exports: STUN server and fallback domain, tunnel server,
// automatic call termination and the protocol flag.
#include <unistd.h>

#include <string>

#include "halvek/halvek.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_lookup.h"
#include "halvek/sip_socket_thread.h"
#include "platform/net.h"
#include "shared/traces.h"
#include "shared/transport_settings.h"
#include "tesmar/tesmar.h"

extern "C" {

bool sipSetStunServerAddress(const char* server) {
  try {
    const std::string text = halvek::boundedText(server, 511);
    if (text.empty()) {
      rtpSetSTUNServerAddress("");
      return halvek::useStunServer(text);
    }
    if (!halvek::stunServerTextValid(text)) return false;
    // The name lookup and the exchanges with the server take seconds when it
    // is slow or silent: they run on the lookup thread, ahead of the requests
    // posted after them, and the caller (the program's thread) goes on.
    return halvek::postDiscoveryJob([text] {
      rtpSetSTUNServerAddress(text.c_str());
      halvek::useStunServer(text);
    });
  } catch (...) {
    return false;
  }
}

bool sipSetStunFallbackDomain(const char* domain) {
  try {
    const std::string text = halvek::boundedText(domain, 511);
    halvek::updateSettings([&](halvek::LibrarySettings& s) { s.stunFallbackDomain = text; });
    return true;
  } catch (...) {
    return false;
  }
}

bool sipSetTunnelServerAddrAndPort(const char* address, const char* port) {
  try {
    const std::string host = halvek::boundedText(address, 255);
    const std::string portText = halvek::boundedText(port, 255);
    halvek::updateSettings([&](halvek::LibrarySettings& s) {
      s.tunnelAddress = host;
      s.tunnelPort = portText;
    });
    // On only when both are given.
    halvek::CTransportSettings::setTunnelServer(host, portText);
    rtpSetTunnelServerAddressAndPort(host.c_str(), portText.c_str());
    return true;
  } catch (...) {
    return false;
  }
}

void sipSetAutoCallTermination(bool enable) {
  halvek::updateSettings([&](halvek::LibrarySettings& s) { s.autoCallTermination = enable; });
}

void sipEnableProtocol(bool enable, const char* path) {
  try {
    const bool given = path != nullptr;
    const std::string text = halvek::boundedText(path, 259);
    halvek::updateSettings([&](halvek::LibrarySettings& s) {
      if (given) s.protocolPath = text;
      s.protocolEnabled = enable;
    });
    // The application names its own file; switching off removes it.
    if (!enable && given && !text.empty()) ::unlink(text.c_str());
  } catch (...) {
  }
}

}  // extern "C"
