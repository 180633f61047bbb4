#include "platform/net_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/net.h"

namespace qx {

namespace {

// Bigger than the largest message the kernel sends a listener (a page or
// two), so none is ever cut.
constexpr size_t kReceiveBuffer = 32 * 1024;
// Reads per take(); what is left keeps the socket readable.
constexpr int kMaxReads = 64;

// The payload of the first attribute of type in [attributes, end), or null.
const rtattr* findAttribute(const rtattr* a, size_t length, unsigned short type) {
  for (int guard = 0; RTA_OK(a, length) && guard < 1024; a = RTA_NEXT(a, length), ++guard) {
    if (a->rta_type == type) return a;
  }
  return nullptr;
}

bool readLink(const nlmsghdr* h, NetworkChange& change) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  change.interfaceIndex = info->ifi_index;
  if (h->nlmsg_type == RTM_DELLINK) {
    change.kind = NetworkChange::LinkGone;
  } else {
    const unsigned working = IFF_UP | IFF_RUNNING;
    change.kind = (info->ifi_flags & working) == working ? NetworkChange::LinkUp : NetworkChange::LinkDown;
  }
  const size_t length = h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg));
  if (const rtattr* name = findAttribute(IFLA_RTA(info), length, IFLA_IFNAME)) {
    const size_t size = RTA_PAYLOAD(name);
    const char* text = static_cast<const char*>(RTA_DATA(name));
    change.interfaceName.assign(text, strnlen(text, std::min<size_t>(size, IFNAMSIZ)));
  }
  return true;
}

// False for a message that is no IPv4 address.
bool readAddress(const nlmsghdr* h, NetworkChange& change) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  if (info->ifa_family != AF_INET) return false;
  change.kind = h->nlmsg_type == RTM_NEWADDR ? NetworkChange::AddressAdded : NetworkChange::AddressRemoved;
  change.interfaceIndex = static_cast<int>(info->ifa_index);
  const size_t length = h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg));
  // IFA_LOCAL is the interface's own address; on point-to-point links
  // IFA_ADDRESS is the far end's.
  const rtattr* a = findAttribute(IFA_RTA(info), length, IFA_LOCAL);
  if (a == nullptr) a = findAttribute(IFA_RTA(info), length, IFA_ADDRESS);
  if (a == nullptr || RTA_PAYLOAD(a) != sizeof(in_addr)) return false;
  std::memcpy(&change.address, RTA_DATA(a), sizeof(in_addr));
  return true;
}

bool readRoute(const nlmsghdr* h, NetworkChange& change) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // The local and broadcast tables follow every address; only the main
  // table says where traffic goes.
  if (info->rtm_family != AF_INET || info->rtm_table != RT_TABLE_MAIN) return false;
  change.kind = NetworkChange::RouteChanged;
  return true;
}

}  // namespace

std::string describeNetworkChange(const NetworkChange& c) {
  const std::string on = c.interfaceName.empty() ? std::to_string(c.interfaceIndex)
                                                 : std::to_string(c.interfaceIndex) + " (" + c.interfaceName + ")";
  switch (c.kind) {
    case NetworkChange::LinkUp: return "link " + on + " up";
    case NetworkChange::LinkDown: return "link " + on + " down";
    case NetworkChange::LinkGone: return "link " + on + " removed";
    case NetworkChange::AddressAdded: return "address " + dottedIPv4(c.address) + " added on " + on;
    case NetworkChange::AddressRemoved: return "address " + dottedIPv4(c.address) + " removed from " + on;
    case NetworkChange::RouteChanged: return "route changed";
    case NetworkChange::Lost: return "changes lost";
  }
  return "?";
}

std::vector<NetworkChange> parseNetlinkMessages(const void* data, size_t length) {
  std::vector<NetworkChange> changes;
  if (data == nullptr) return changes;
  // NLMSG_NEXT needs an aligned header; a copy keeps any buffer readable.
  std::vector<nlmsghdr> aligned((length + sizeof(nlmsghdr) - 1) / sizeof(nlmsghdr));
  if (length > 0) std::memcpy(aligned.data(), data, length);
  const nlmsghdr* h = aligned.data();
  unsigned int left = static_cast<unsigned int>(std::min<size_t>(length, UINT32_MAX));
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_DONE) break;
    if (h->nlmsg_type == NLMSG_OVERRUN) {
      changes.push_back(NetworkChange{});
      continue;
    }
    NetworkChange change;
    bool taken = false;
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: taken = readLink(h, change); break;
      case RTM_NEWADDR:
      case RTM_DELADDR: taken = readAddress(h, change); break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE: taken = readRoute(h, change); break;
      default: break;
    }
    if (taken) changes.push_back(std::move(change));
  }
  return changes;
}

NetworkWatch::NetworkWatch() {
  m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (m_fd < 0) {
    m_error = std::string("netlink socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    m_error = std::string("netlink bind: ") + std::strerror(errno);
    ::close(m_fd);
    m_fd = -1;
  }
}

NetworkWatch::~NetworkWatch() {
  if (m_fd >= 0) ::close(m_fd);
}

std::vector<NetworkChange> NetworkWatch::take() {
  std::vector<NetworkChange> changes;
  if (m_fd < 0) return changes;
  std::vector<char> buffer(kReceiveBuffer);
  for (int read = 0; read < kMaxReads; ++read) {
    sockaddr_nl from{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(m_fd, &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel could not queue some changes for us.
      if (errno != ENOBUFS) break;
      changes.push_back(NetworkChange{});
      continue;
    }
    // Only the kernel speaks for the network; a cut message is read as lost.
    if (from.nl_pid != 0) continue;
    if ((message.msg_flags & MSG_TRUNC) != 0) {
      changes.push_back(NetworkChange{});
      continue;
    }
    std::vector<NetworkChange> told = parseNetlinkMessages(buffer.data(), static_cast<size_t>(n));
    changes.insert(changes.end(), told.begin(), told.end());
  }
  return changes;
}

}  // namespace qx
