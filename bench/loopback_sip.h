#pragma once
// SIP datagrams on the loopback interface as the kernel saw them pass
// (a packet socket with kernel time stamps): when a caller's INVITE reached
// a proxy and its 200 went back, and when the proxy handed the called phone
// the INVITE and the phone's 200 came back, per Call-ID. Needs
// CAP_NET_RAW (root); without it start() fails and nothing is watched.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qxbench {

class LoopbackSipWatch {
 public:
  // The proxy's UDP port: INVITEs from it, and 200s to INVITEs sent to it.
  explicit LoopbackSipWatch(uint16_t proxyPort) : m_proxyPort(proxyPort) {}
  ~LoopbackSipWatch() { stop(); }
  LoopbackSipWatch(const LoopbackSipWatch&) = delete;
  LoopbackSipWatch& operator=(const LoopbackSipWatch&) = delete;

  bool start(std::string* error);
  void stop();

  // In nanoseconds of the kernel's real-time clock: the caller's first
  // INVITE to the proxy and the first 200 the proxy relayed back (the whole
  // call set-up on the wire), and the first INVITE the proxy sent on and
  // the first 200 to it (the called phone's share).
  struct Call {
    int64_t callerInviteNs = 0, callerAnswerNs = 0;
    int64_t inviteNs = 0, answerNs = 0;
  };
  std::map<std::string, Call> calls() const;

 private:
  void run();
  void take(const char* data, size_t length, uint16_t from, uint16_t to, int64_t ns);

  uint16_t m_proxyPort;
  int m_socket = -1;
  int m_stopPipe[2] = {-1, -1};
  std::thread m_thread;
  mutable std::mutex m_lock;
  std::map<std::string, Call> m_calls;
};

}  // namespace qxbench
