#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(NetParse, DottedIPv4Table) {
  const struct {
    const char* text;
    bool ok;
    uint32_t host;  // expected value in host byte order
  } cases[] = {
      {"0.0.0.0", true, 0},
      {"127.0.0.1", true, 0x7f000001},
      {"192.168.10.200", true, 0xc0a80ac8},
      {"255.255.255.255", true, 0xffffffff},
      {"10.0.0.0", true, 0x0a000000},
      {"", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"256.1.1.1", false, 0},
      {"1.2.3.999", false, 0},
      {"1234.1.1.1", false, 0},
      {"01.2.3.4", false, 0},  // leading zeros: octal to some parsers
      {"1.2.3.00", false, 0},
      {"1..2.3", false, 0},
      {"1.2.3.", false, 0},
      {".1.2.3", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"1.2.3.4x", false, 0},
      {"+1.2.3.4", false, 0},
      {"1.2.-3.4", false, 0},
      {"0x7f.0.0.1", false, 0},
      {"127.1", false, 0},
      {"a.b.c.d", false, 0},
      {"localhost", false, 0},
  };
  for (const auto& c : cases) {
    in_addr out{};
    out.s_addr = 0xdeadbeef;
    EXPECT_EQ(qx::parseDottedIPv4(c.text, out), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(ntohl(out.s_addr), c.host) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(qx::dottedIPv4(out), c.text);
    }
  }
  in_addr out{};
  EXPECT_FALSE(qx::parseDottedIPv4(nullptr, out));
}

// sockaddr_in pre-filled with junk, to see that every byte is set.
sockaddr_in junk() {
  sockaddr_in sa;
  std::memset(&sa, 0xab, sizeof sa);
  return sa;
}

bool allZero(const sockaddr_in& sa) {
  const auto* p = reinterpret_cast<const unsigned char*>(&sa);
  for (size_t i = 0; i < sizeof sa; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(NetParse, PortText) {
  struct Case {
    const char* text;
    bool allowZero;
    bool ok;
    uint16_t port;
  };
  const Case cases[] = {
      {"5060", false, true, 5060}, {"65535", false, true, 65535}, {"65536", false, false, 0},
      {"0", false, false, 0},      {"0", true, true, 0},          {"", true, false, 0},
      {nullptr, true, false, 0},   {"12a", true, false, 0},       {"-1", true, false, 0},
      {" 80", true, false, 0},     {"99999999999999999999", true, false, 0}, {"00080", false, true, 80},
  };
  for (const Case& c : cases) {
    uint16_t port = 7;
    EXPECT_EQ(qx::parsePortText(c.text, port, c.allowZero), c.ok) << (c.text ? c.text : "null");
    EXPECT_EQ(port, c.ok ? c.port : 7) << (c.text ? c.text : "null");
  }
}

TEST(NetResolve, DottedTextGivesExactBytes) {
  sockaddr_in sa = junk();
  ASSERT_TRUE(qx::resolveIPv4("127.0.0.1", 5060, sa));
  EXPECT_EQ(sa.sin_family, AF_INET);
  const auto* port = reinterpret_cast<const unsigned char*>(&sa.sin_port);
  EXPECT_EQ(port[0], 0x13);
  EXPECT_EQ(port[1], 0xc4);
  const auto* addr = reinterpret_cast<const unsigned char*>(&sa.sin_addr);
  EXPECT_EQ(addr[0], 127);
  EXPECT_EQ(addr[1], 0);
  EXPECT_EQ(addr[2], 0);
  EXPECT_EQ(addr[3], 1);
  for (unsigned char b : sa.sin_zero) EXPECT_EQ(b, 0);
}

TEST(NetResolve, LocalhostByName) {
  sockaddr_in sa = junk();
  ASSERT_TRUE(qx::resolveIPv4("localhost", 80, sa));
  EXPECT_EQ(sa.sin_family, AF_INET);
  EXPECT_EQ(ntohs(sa.sin_port), 80);
  EXPECT_EQ(ntohl(sa.sin_addr.s_addr) >> 24, 127u);
  for (unsigned char b : sa.sin_zero) EXPECT_EQ(b, 0);
}

// Only input refused before any lookup, so no query leaves the machine.
TEST(NetResolve, BadInputFailsAndZeroes) {
  for (const char* host : {static_cast<const char*>(nullptr), "", "127.1", "0x7f.0.0.1",
                           "010.0.0.1", "1.2.3.256", "1.2.3.4 x"}) {
    sockaddr_in sa = junk();
    EXPECT_FALSE(qx::resolveIPv4(host, 5060, sa)) << (host ? host : "(null)");
    EXPECT_TRUE(allZero(sa)) << (host ? host : "(null)");
  }
}

TEST(NetLocal, InterfacesAndOutgoingAddress) {
  const auto list = qx::listInterfaces();
  bool sawLoopback = false;
  for (const auto& iface : list) {
    EXPECT_FALSE(iface.name.empty());
    if (ntohl(iface.address.s_addr) == INADDR_LOOPBACK) {
      sawLoopback = true;
      EXPECT_TRUE(iface.loopback);
      EXPECT_TRUE(iface.up);
      EXPECT_EQ(ntohl(iface.netmask.s_addr), 0xff000000u);
    }
  }
  EXPECT_TRUE(sawLoopback);

  in_addr to{};
  to.s_addr = htonl(INADDR_LOOPBACK);
  in_addr local{};
  ASSERT_TRUE(qx::outgoingAddressFor(to, local));
  EXPECT_EQ(ntohl(local.s_addr), INADDR_LOOPBACK);
}

TEST(NetLocal, PrimaryAddressIsRealAndNeverDebianHostAlias) {
  const in_addr primary = qx::primaryLocalAddress();
  EXPECT_NE(qx::dottedIPv4(primary), "127.0.1.1");
  EXPECT_EQ(qx::primaryLocalAddressText(), qx::dottedIPv4(primary));
  if (ntohl(primary.s_addr) == INADDR_LOOPBACK) return;
  bool found = false;
  for (const auto& iface : qx::listInterfaces()) {
    if (iface.address.s_addr == primary.s_addr) {
      found = true;
      EXPECT_TRUE(iface.up);
      EXPECT_FALSE(iface.loopback);
    }
  }
  EXPECT_TRUE(found) << qx::dottedIPv4(primary) << " is no interface address";
}

}  // namespace
