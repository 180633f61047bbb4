#pragma once
// A STUN server on 127.0.0.1 for tests: it answers every binding request
// with one MAPPED-ADDRESS, as a server outside a NAT would see the asker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "shared/tests/address_util.h"

namespace qxtest {

// The binding answer to a 28-byte request: MAPPED-ADDRESS address:port.
inline std::string stunBindingAnswer(const std::string& request, std::array<unsigned char, 4> address,
                                     uint16_t port) {
  std::string answer(32, '\0');
  answer[0] = 0x01;
  answer[1] = 0x01;
  answer[3] = 12;
  std::memcpy(&answer[4], request.data() + 4, 16);
  const unsigned char attribute[] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, static_cast<unsigned char>(port >> 8),
                                     static_cast<unsigned char>(port & 0xFF), address[0], address[1], address[2],
                                     address[3]};
  std::memcpy(&answer[20], attribute, sizeof attribute);
  return answer;
}

class StunResponder {
 public:
  // Every asker is told address:port; the dotted address is text().
  StunResponder(std::array<unsigned char, 4> address, uint16_t port) : m_address(address), m_mappedPort(port) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopbackAddress(0);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { loop(); });
  }
  ~StunResponder() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  uint16_t port() const { return m_port; }
  // "127.0.0.1:port", as a STUN server setting names it.
  std::string server() const { return "127.0.0.1:" + std::to_string(m_port); }
  int asked() const { return m_asked.load(); }

 private:
  void loop() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got != 28 || buffer[0] != 0x00 || buffer[1] != 0x01) continue;
      ++m_asked;
      const std::string answer = stunBindingAnswer(std::string(buffer, 28), m_address, m_mappedPort);
      ::sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
  }

  const std::array<unsigned char, 4> m_address;
  const uint16_t m_mappedPort;
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<int> m_asked{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace qxtest
