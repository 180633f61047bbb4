// The exports of the application's datagram socket.
#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>

#include "halvek/app_datagram_thread.h"
#include "halvek/halvek.h"
#include "platform/net.h"
#include "shared/traces.h"

namespace {

// The datagram handed out last; plain storage, so nothing has to be
// destroyed at unload. The lock makes taking and copying one step, and
// keeps the sender query from seeing a take half done.
std::mutex g_readLock;
char g_readBuffer[halvek::CUDPAddSocketThread::kMaxDatagram + 1];

}  // namespace

extern "C" {

bool sipSetApplicationPort(uint16_t port, uint32_t userValue) {
  try {
    halvek::CUDPAddSocketThread* thread = halvek::appDatagramThread();
    if (thread == nullptr) return false;
    halvek::CTraces scope("sipSetApplicationPort()");
    scope.trace("Setting application port to: '%u'", static_cast<unsigned>(port));
    return thread->setPort(port, userValue);
  } catch (...) {
    return false;
  }
}

bool sipSendApplicationMessage(const char* host, uint16_t port, const char* data, uint32_t len) {
  try {
    halvek::CUDPAddSocketThread* thread = halvek::appDatagramThread();
    if (thread == nullptr || port == 0) return false;
    if (data == nullptr && len != 0) return false;
    if (len > halvek::CUDPAddSocketThread::kMaxSendLength) return false;
    sockaddr_in to{};
    if (!qx::resolveIPv4(host, port, to)) return false;
    // The socket would refuse it later, after we had reported success.
    if (to.sin_addr.s_addr == htonl(INADDR_ANY)) return false;
    return thread->send(to, data, len);
  } catch (...) {
    return false;
  }
}

const char* sipReadApplicationMessage(uint32_t* len) {
  uint32_t length = 0;
  std::lock_guard<std::mutex> hold(g_readLock);
  try {
    g_readBuffer[0] = '\0';
    halvek::AppDatagram datagram;
    halvek::CUDPAddSocketThread* thread = halvek::appDatagramThread();
    if (thread != nullptr && thread->take(datagram)) {
      // The thread never queues more than fits.
      length = static_cast<uint32_t>(datagram.data.size());
      if (length > 0) std::memcpy(g_readBuffer, datagram.data.data(), length);
      g_readBuffer[length] = '\0';
    }
  } catch (...) {
    length = 0;
    g_readBuffer[0] = '\0';
  }
  if (len != nullptr) *len = length;
  return g_readBuffer;
}

bool sipGetApplicationMessageSender(char* host, uint32_t hostSize, uint16_t* port) {
  try {
    std::lock_guard<std::mutex> hold(g_readLock);
    sockaddr_in sender{};
    halvek::CUDPAddSocketThread* thread = halvek::appDatagramThread();
    if (thread == nullptr || !thread->lastTakenFrom(sender)) return false;
    if (host != nullptr) {
      const std::string text = qx::dottedIPv4(sender.sin_addr);
      if (text.size() + 1 > hostSize) return false;
      std::memcpy(host, text.c_str(), text.size() + 1);
    }
    if (port != nullptr) *port = ntohs(sender.sin_port);
    return true;
  } catch (...) {
    return false;
  }
}

}  // extern "C"
