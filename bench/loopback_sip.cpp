/*
 * Records when SIP INVITEs and their 200 answers pass the proxy's port on the loopback interface,
 * per Call-ID. start() sets up a filtered packet socket and a thread in run(), which takes the
 * kernel's time stamp and the UDP payload from each packet and passes them to take(). take()
 * parses the message and fills m_calls under m_lock, the lock calls() copies it under. stop() ends
 * the thread through a pipe.
 */
#include "bench/loopback_sip.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvek/sip_message.h"

namespace qxbench {

bool LoopbackSipWatch::start(std::string* error) {
  // SOCK_DGRAM strips the link-layer header, so packets start at the IP header; the filter's
  // offsets and run() both count from there.
  m_socket = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
  if (m_socket < 0) {
    *error = std::string("no packet socket (needs CAP_NET_RAW): ") + std::strerror(errno);
    return false;
  }
  sockaddr_ll bind{};
  bind.sll_family = AF_PACKET;
  bind.sll_protocol = htons(ETH_P_IP);
  bind.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
  const int on = 1;
  // Only UDP datagrams from or to the proxy reach this socket: the calls'
  // audio and whatever else runs on the machine's loopback would fill its
  // buffer and drop the datagrams watched for.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // the IP protocol
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 8),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),  // a fragment past the first has no ports
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 6, 0),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // the IP header's length
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),   // source port
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, m_proxyPort, 2, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),  // destination port
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, m_proxyPort, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 65535),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  // Jumps in the filter count from the next instruction: a protocol other than UDP skips 8 and
  // lands on the final "return 0", which drops the packet. Adding or removing an instruction means
  // recounting them.
  const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Index 0 means "lo" was not found, and binding with it would listen on every interface.
  if (bind.sll_ifindex == 0 ||
      ::setsockopt(m_socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
      ::bind(m_socket, reinterpret_cast<sockaddr*>(&bind), sizeof bind) != 0 ||
      ::setsockopt(m_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 || ::pipe(m_stopPipe) != 0) {
    *error = std::string("cannot watch the loopback interface: ") + std::strerror(errno);
    // Closes whatever was opened so far. The error text is built first, since closing may change
    // errno.
    stop();
    return false;
  }
  m_thread = std::thread([this] { run(); });
  return true;
}

// Joins before closing, so run() never polls a closed descriptor. A second call, such as the
// destructor's, finds no thread and descriptors of -1 and does nothing.
void LoopbackSipWatch::stop() {
  if (m_thread.joinable()) {
    const char byte = 0;
    if (::write(m_stopPipe[1], &byte, 1) < 0) {
    }
    m_thread.join();
  }
  for (int* fd : {&m_socket, &m_stopPipe[0], &m_stopPipe[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::map<std::string, LoopbackSipWatch::Call> LoopbackSipWatch::calls() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_calls;
}

void LoopbackSipWatch::run() {
  char packet[65536];
  char control[256];
  for (;;) {
    pollfd fds[2] = {{m_socket, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    // Waits without a time limit, so on a quiet interface only the pipe wakes the thread. After
    // EINTR both revents are still 0 and the loop polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_ll from{};
    iovec io{packet, sizeof packet};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(m_socket, &message, MSG_DONTWAIT);
    // Each loopback datagram passes twice, going out and coming in: the
    // coming in is kept.
    if (got <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
    int64_t ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
        timespec stamp{};
        // Copied out because the control data need not be aligned for a timespec.
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        ns = int64_t(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
      }
    }
    if (static_cast<size_t>(got) < sizeof(iphdr)) continue;
    iphdr ip{};
    std::memcpy(&ip, packet, sizeof ip);
    // ihl counts 32-bit words: 5 means a 20-byte header, which puts the UDP payload at byte 28.
    const size_t ipLength = size_t(ip.ihl) * 4;
    if (ip.protocol != IPPROTO_UDP || static_cast<size_t>(got) < ipLength + sizeof(udphdr)) continue;
    udphdr udp{};
    std::memcpy(&udp, packet + ipLength, sizeof udp);
    const size_t payload = ipLength + sizeof(udphdr);
    take(packet + payload, static_cast<size_t>(got) - payload, ntohs(udp.source), ntohs(udp.dest), ns);
  }
}

void LoopbackSipWatch::take(const char* data, size_t length, uint16_t from, uint16_t to, int64_t ns) {
  if (from != m_proxyPort && to != m_proxyPort) return;
  const auto message = halvek::CSIPMessage::fromDatagram(std::string(data, length));
  if (!message) return;
  const bool invite = message->isRequest() && message->getMethodWord() == "INVITE";
  // A 200 answers other requests too, such as BYE, so the CSeq method decides whether it belongs
  // to an INVITE.
  const bool answer =
      message->isResponse() && message->getStatusCode() == 200 && message->getCSeqMethod() == "INVITE";
  if (!invite && !answer) return;
  const std::string id = message->getCallId();
  if (id.empty()) return;
  std::lock_guard<std::mutex> hold(m_lock);
  Call& call = m_calls[id];
  const bool toProxy = to == m_proxyPort;
  // Towards the proxy, an INVITE is the caller's and a 200 the called phone's; away from it, the
  // INVITE goes to the called phone and the 200 back to the caller.
  int64_t& at =
      invite ? (toProxy ? call.callerInviteNs : call.inviteNs) : (toProxy ? call.answerNs : call.callerAnswerNs);
  // 0 stands for not seen yet, so a retransmission leaves the first time in place.
  if (at == 0) at = ns;
}

}  // namespace qxbench
