// The kernel's word on network changes: rtnetlink messages read into
// changes (a table of real and broken messages), and the watch in a network
// namespace of the test's own, where a veth pair comes, goes up and down and
// gets and loses an address.
#include "platform/net_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/net_namespace.h"

namespace {

using qx::NetworkChange;

// Builds rtnetlink messages the way the kernel lays them out.
class Messages {
 public:
  // A link message: its flags and, unless empty, its name.
  Messages& link(uint16_t type, int index, unsigned flags, const std::string& name = "") {
    ifinfomsg info{};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = index;
    info.ifi_flags = flags;
    std::string body(reinterpret_cast<const char*>(&info), sizeof info);
    if (!name.empty()) body += attribute(IFLA_IFNAME, name + '\0');
    return add(type, body);
  }
  Messages& address(uint16_t type, int family, int index, const char* dotted, uint16_t attrType = IFA_LOCAL) {
    ifaddrmsg info{};
    info.ifa_family = static_cast<uint8_t>(family);
    info.ifa_prefixlen = 24;
    info.ifa_index = static_cast<uint32_t>(index);
    std::string body(reinterpret_cast<const char*>(&info), sizeof info);
    in_addr a{};
    ::inet_pton(AF_INET, dotted, &a);
    body += attribute(IFA_LABEL, "x\0");
    body += attribute(attrType, std::string(reinterpret_cast<const char*>(&a), sizeof a));
    return add(type, body);
  }
  Messages& route(uint16_t type, int family, uint8_t table) {
    rtmsg info{};
    info.rtm_family = static_cast<uint8_t>(family);
    info.rtm_table = table;
    return add(type, std::string(reinterpret_cast<const char*>(&info), sizeof info));
  }
  Messages& raw(const std::string& bytes) {
    m_bytes += bytes;
    return *this;
  }
  const std::string& bytes() const { return m_bytes; }

  static std::string attribute(uint16_t type, const std::string& payload) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
    std::string out(reinterpret_cast<const char*>(&a), sizeof a);
    out += payload;
    out.resize(RTA_SPACE(payload.size()), '\0');
    return out;
  }

 private:
  Messages& add(uint16_t type, const std::string& body) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
    std::string message(reinterpret_cast<const char*>(&h), sizeof h);
    message += body;
    message.resize(NLMSG_ALIGN(h.nlmsg_len), '\0');
    m_bytes += message;
    return *this;
  }
  std::string m_bytes;
};

NetworkChange Change(NetworkChange::Kind kind, int index, const std::string& name = "", const char* dotted = nullptr) {
  NetworkChange c;
  c.kind = kind;
  c.interfaceIndex = index;
  c.interfaceName = name;
  if (dotted) ::inet_pton(AF_INET, dotted, &c.address);
  return c;
}

std::vector<NetworkChange> Parse(const std::string& bytes) {
  return qx::parseNetlinkMessages(bytes.data(), bytes.size());
}

TEST(NetlinkMessages, EachKindOfChangeIsRead) {
  const unsigned working = IFF_UP | IFF_RUNNING;
  const struct {
    const char* what;
    std::string bytes;
    std::vector<NetworkChange> changes;
  } cases[] = {
      {"up with carrier",
       Messages().link(RTM_NEWLINK, 3, working, "wlan0").bytes(),
       {Change(NetworkChange::LinkUp, 3, "wlan0")}},
      {"up without carrier",
       Messages().link(RTM_NEWLINK, 3, IFF_UP, "wlan0").bytes(),
       {Change(NetworkChange::LinkDown, 3, "wlan0")}},
      {"down", Messages().link(RTM_NEWLINK, 4, 0).bytes(), {Change(NetworkChange::LinkDown, 4)}},
      {"removed",
       Messages().link(RTM_DELLINK, 4, working, "veth9").bytes(),
       {Change(NetworkChange::LinkGone, 4, "veth9")}},
      {"address added",
       Messages().address(RTM_NEWADDR, AF_INET, 2, "10.57.0.3").bytes(),
       {Change(NetworkChange::AddressAdded, 2, "", "10.57.0.3")}},
      {"address removed, named by IFA_ADDRESS alone",
       Messages().address(RTM_DELADDR, AF_INET, 2, "10.57.0.2", IFA_ADDRESS).bytes(),
       {Change(NetworkChange::AddressRemoved, 2, "", "10.57.0.2")}},
      {"an IPv6 address is not ours", Messages().address(RTM_NEWADDR, AF_INET6, 2, "10.0.0.1").bytes(), {}},
      {"a main-table route",
       Messages().route(RTM_DELROUTE, AF_INET, RT_TABLE_MAIN).bytes(),
       {Change(NetworkChange::RouteChanged, 0)}},
      {"the local table follows addresses", Messages().route(RTM_NEWROUTE, AF_INET, RT_TABLE_LOCAL).bytes(), {}},
      {"several in one buffer",
       Messages()
           .link(RTM_NEWLINK, 5, 0, "eth0")
           .address(RTM_DELADDR, AF_INET, 5, "192.0.2.1")
           .route(RTM_DELROUTE, AF_INET, RT_TABLE_MAIN)
           .bytes(),
       {Change(NetworkChange::LinkDown, 5, "eth0"), Change(NetworkChange::AddressRemoved, 5, "", "192.0.2.1"),
        Change(NetworkChange::RouteChanged, 0)}},
      {"done ends the buffer",
       Messages()
           .link(RTM_NEWLINK, 6, working)
           .raw(Messages().route(NLMSG_DONE, 0, 0).bytes())
           .link(RTM_NEWLINK, 7, working)
           .bytes(),
       {Change(NetworkChange::LinkUp, 6)}},
      {"an overrun asks for a new look", Messages().route(NLMSG_OVERRUN, 0, 0).bytes(), {NetworkChange{}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Parse(c.bytes), c.changes);
  }
}

// What a buffer cut short or lying about its lengths gives: what came
// before the bad message, never a read past the end.
TEST(NetlinkMessages, BrokenMessagesEndTheReading) {
  const std::string good = Messages().link(RTM_NEWLINK, 1, IFF_UP | IFF_RUNNING, "lo").bytes();
  const std::string link = Messages().link(RTM_NEWLINK, 2, 0, "eth0").bytes();
  const std::vector<NetworkChange> first = {Change(NetworkChange::LinkUp, 1, "lo")};
  // Every cut of the second message.
  for (size_t cut = 0; cut < link.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::vector<NetworkChange> got = Parse(good + link.substr(0, cut));
    EXPECT_EQ(got, first);
  }
  // A header claiming more than there is, or less than a header.
  for (uint32_t claimed : {0u, 4u, 15u, 100000u}) {
    std::string bad = link;
    std::memcpy(bad.data(), &claimed, sizeof claimed);
    EXPECT_EQ(Parse(good + bad), first) << claimed;
  }
  // A link message too short for its fixed part is skipped.
  nlmsghdr h{};
  h.nlmsg_type = RTM_NEWLINK;
  h.nlmsg_len = NLMSG_LENGTH(4);
  std::string shortLink(reinterpret_cast<const char*>(&h), sizeof h);
  shortLink.resize(NLMSG_ALIGN(h.nlmsg_len), '\0');
  EXPECT_EQ(Parse(shortLink + good), first);
  // A name attribute whose length runs past its message is ignored.
  std::string badName = link;
  const size_t attributeAt = NLMSG_LENGTH(sizeof(ifinfomsg));
  const unsigned short huge = 5000;
  std::memcpy(badName.data() + attributeAt, &huge, sizeof huge);
  EXPECT_EQ(Parse(badName), (std::vector<NetworkChange>{Change(NetworkChange::LinkDown, 2)}));
  // An address attribute of the wrong size names no address.
  Messages wrongSize;
  ifaddrmsg info{};
  info.ifa_family = AF_INET;
  info.ifa_index = 2;
  std::string body(reinterpret_cast<const char*>(&info), sizeof info);
  body += Messages::attribute(IFA_LOCAL, "abc");
  nlmsghdr ah{};
  ah.nlmsg_type = RTM_NEWADDR;
  ah.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
  std::string message(reinterpret_cast<const char*>(&ah), sizeof ah);
  message += body;
  EXPECT_TRUE(Parse(message).empty());
  EXPECT_TRUE(qx::parseNetlinkMessages(nullptr, 100).empty());
}

TEST(NetlinkMessages, ChangesReadAsLogLines) {
  EXPECT_EQ(qx::describeNetworkChange(Change(NetworkChange::LinkDown, 3, "qxp")), "link 3 (qxp) down");
  EXPECT_EQ(qx::describeNetworkChange(Change(NetworkChange::LinkUp, 3)), "link 3 up");
  EXPECT_EQ(qx::describeNetworkChange(Change(NetworkChange::AddressAdded, 3, "", "10.57.0.3")),
            "address 10.57.0.3 added on 3");
  EXPECT_EQ(qx::describeNetworkChange(NetworkChange{}), "changes lost");
}

// The watch in a namespace of the test's own: silent while nothing
// changes, then each change the veth pair goes through, as it happens.
class NetworkWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!m_ns.create(&why)) GTEST_SKIP() << why;
    m_ns.run([&] { m_watch = std::make_unique<qx::NetworkWatch>(); });
    ASSERT_TRUE(m_watch->valid()) << m_watch->error();
  }
  void TearDown() override { m_watch.reset(); }

  // Reads changes until one satisfies want; false after 5 s.
  bool Told(const std::function<bool(const NetworkChange&)>& want, std::vector<NetworkChange>* seen = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{m_watch->fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      for (const NetworkChange& c : m_watch->take()) {
        if (seen) seen->push_back(c);
        if (want(c)) return true;
      }
    }
    return false;
  }

  qxtest::NetNamespace m_ns;
  std::unique_ptr<qx::NetworkWatch> m_watch;
};

TEST_F(NetworkWatchTest, TellsLinksAddressesAndRoutesAsTheyChange) {
  // Nothing changes: the socket stays quiet.
  pollfd p{m_watch->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);
  EXPECT_TRUE(m_watch->take().empty());

  if (!m_ns.ip({"link", "add", "qxa", "type", "veth", "peer", "name", "qxb"}))
    GTEST_SKIP() << "this kernel makes no veth pairs";
  ASSERT_TRUE(m_ns.ip({"addr", "add", "192.0.2.7/24", "dev", "qxa"}));
  in_addr seven{};
  ::inet_pton(AF_INET, "192.0.2.7", &seven);
  const auto is = [](NetworkChange::Kind kind, const char* name) {
    return [kind, name](const NetworkChange& c) { return c.kind == kind && c.interfaceName == name; };
  };
  EXPECT_TRUE(Told([&](const NetworkChange& c) {
    return c.kind == NetworkChange::AddressAdded && c.address.s_addr == seven.s_addr;
  }));
  ASSERT_TRUE(m_ns.ip({"link", "set", "qxb", "up"}));
  ASSERT_TRUE(m_ns.ip({"link", "set", "qxa", "up"}));
  // The link comes up with its carrier, and the prefix route with it.
  bool up = false, route = false;
  EXPECT_TRUE(Told([&](const NetworkChange& c) {
    up = up || is(NetworkChange::LinkUp, "qxa")(c);
    route = route || c.kind == NetworkChange::RouteChanged;
    return up && route;
  })) << up
      << route;
  // The far end loses its carrier: our side is down without being taken down.
  ASSERT_TRUE(m_ns.ip({"link", "set", "qxb", "down"}));
  EXPECT_TRUE(Told(is(NetworkChange::LinkDown, "qxa")));
  ASSERT_TRUE(m_ns.ip({"addr", "del", "192.0.2.7/24", "dev", "qxa"}));
  EXPECT_TRUE(Told([&](const NetworkChange& c) {
    return c.kind == NetworkChange::AddressRemoved && c.address.s_addr == seven.s_addr;
  }));
  ASSERT_TRUE(m_ns.ip({"link", "del", "qxa"}));
  EXPECT_TRUE(Told(is(NetworkChange::LinkGone, "qxa")));
}

}  // namespace
