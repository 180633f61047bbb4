#pragma once
// A UDP socket of a test's own on 127.0.0.1 that collects the RTP packets a
// peer under test sends it (what the offer named as its audio address).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qxtest {

struct RtpPacket {
  int payloadType = -1;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
  std::chrono::steady_clock::time_point arrival;
};

class RtpSink {
 public:
  using milliseconds = std::chrono::milliseconds;
  RtpSink() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      m_port = ntohs(a.sin_port);
    }
  }
  ~RtpSink() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RtpSink(const RtpSink&) = delete;
  RtpSink& operator=(const RtpSink&) = delete;
  uint16_t port() const { return m_port; }

  // Reads packets until `limit` passes, or until `enough` holds (asked
  // after each packet); what is no RTP is skipped. Whether enough held.
  bool collect(milliseconds limit, const std::function<bool()>& enough = nullptr) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 100000; ++i) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
      uint8_t buf[2048];
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n < 12 || (buf[0] >> 6) != 2) continue;
      const size_t header = 12 + 4 * static_cast<size_t>(buf[0] & 0x0f);
      if (static_cast<size_t>(n) < header) continue;
      RtpPacket packet;
      packet.payloadType = buf[1] & 0x7f;
      packet.sequence = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
      packet.timestamp = (uint32_t{buf[4]} << 24) | (uint32_t{buf[5]} << 16) | (uint32_t{buf[6]} << 8) | buf[7];
      packet.payload.assign(buf + header, buf + n);
      packet.arrival = std::chrono::steady_clock::now();
      packets.push_back(std::move(packet));
      if (enough && enough()) return true;
    }
    return enough && enough();
  }

  // Sends a datagram from this socket (a request into a SIPp call).
  bool send(const std::string& text, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(text.size());
  }

  std::vector<RtpPacket> packets;

 private:
  int m_fd;
  uint16_t m_port = 0;
};

}  // namespace qxtest
