// The exports of the SIP socket: its local port.
#include <cstdio>
#include <cstring>

#include "halvek/halvek.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_lookup.h"
#include "halvek/sip_socket_thread.h"
#include "platform/net.h"
#include "shared/traces.h"

extern "C" {

const char* sipGetLocalSIPPort(void) {
  // A plain per-thread array: a thread-local object with a destructor would
  // keep the library from unloading.
  thread_local char buffer[8];
  buffer[0] = '\0';
  try {
    if (halvek::CUDPSocketThread* thread = halvek::sipSocketThread()) {
      std::snprintf(buffer, sizeof buffer, "%u", static_cast<unsigned>(thread->localPort()));
    }
  } catch (...) {
  }
  return buffer;
}

const char* sipGetStunResult(void) {
  // A plain per-thread array, as above.
  thread_local char buffer[640];
  buffer[0] = '\0';
  try {
    std::snprintf(buffer, sizeof buffer, "%s", halvek::settings().stunResult.c_str());
  } catch (...) {
  }
  return buffer;
}

bool sipSetLocalSIPPort(const char* port) {
  try {
    halvek::CUDPSocketThread* thread = halvek::sipSocketThread();
    if (thread == nullptr || port == nullptr || *port == '\0') return false;
    // A text that is no port asks for a free one.
    uint16_t value = 0;
    if (!qx::parsePortText(port, value, true)) value = 0;
    halvek::CTraces scope("sipSetLocalSIPPort()");
    scope.trace("Setting local SIP port to: '%u'", static_cast<unsigned>(value));
    // With a STUN server the exchange takes seconds, so it runs on the lookup
    // thread: the caller (the program's thread) never waits for it.
    const bool stun = !halvek::settings().stunServer.empty();
    if (!thread->rebind(value, !stun)) return false;
    if (stun) {
      halvek::postDiscoveryJob([] {
        if (halvek::CUDPSocketThread* t = halvek::sipSocketThread()) t->discoverExternal();
      });
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // extern "C"
