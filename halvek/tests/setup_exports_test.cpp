// The set-up exports: STUN server, fallback domain, tunnel, automatic call
// termination and the protocol flag.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "halvek/halvek.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_lookup.h"
#include "halvek/sip_socket_thread.h"
#include "shared/tests/stun_responder.h"
#include "shared/transport_settings.h"

namespace halvek {
namespace {

class SetupExports : public ::testing::Test {
 protected:
  // Returns once the lookup thread has run everything posted before.
  static void drainLookups() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    ASSERT_TRUE(postLookupJob([done] { done->set_value(); }));
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  }

  void SetUp() override {
    ::setenv("QUORIX_AUDIO", "virtual", 1);
    resetSettings();
    ASSERT_TRUE(startSipSocketThread());
  }
  void TearDown() override {
    stopSipSocketThread();
    CTransportSettings::reset();
    resetSettings();
  }
};

TEST_F(SetupExports, StunServer) {
  // Empty: no server, and the external port is the local one.
  EXPECT_TRUE(sipSetStunServerAddress(""));
  EXPECT_EQ(settings().stunServer, "");
  EXPECT_EQ(settings().externalPort, sipGetLocalSIPPort());
  // A text that is no server is refused at once; a name nobody knows is
  // looked up off the caller's thread and changes nothing.
  updateSettings([](LibrarySettings& s) { s.stunServer = "kept"; });
  for (const char* bad : {":3478", "host:", "host:99999", "host:port"}) {
    EXPECT_FALSE(sipSetStunServerAddress(bad)) << bad;
  }
  EXPECT_STREQ(sipGetStunResult(), "");
  EXPECT_TRUE(sipSetStunServerAddress("no-such-host.invalid"));
  drainLookups();
  EXPECT_EQ(settings().stunServer, "kept");
  // The program's log says which server was asked and what came of it.
  EXPECT_STREQ(sipGetStunResult(), "no-such-host.invalid cannot be resolved");
  // A null text clears it too.
  EXPECT_TRUE(sipSetStunServerAddress(nullptr));
  EXPECT_EQ(settings().stunServer, "");
  EXPECT_STREQ(sipGetStunResult(), "");
  // A server that answers, and one that is silent.
  {
    qxtest::StunResponder server({198, 51, 100, 7}, 40000);
    EXPECT_TRUE(sipSetStunServerAddress(server.server().c_str()));
    drainLookups();
    EXPECT_EQ(std::string(sipGetStunResult()),
              server.server() + " (" + server.server() + "): external address 198.51.100.7:40000");
  }
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof bound;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  const std::string quiet = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  EXPECT_TRUE(sipSetStunServerAddress(quiet.c_str()));
  drainLookups();
  EXPECT_EQ(std::string(sipGetStunResult()), quiet + " (" + quiet + ") gave no answer");
  ::close(silent);
  EXPECT_TRUE(sipSetStunServerAddress(""));
}

TEST_F(SetupExports, TunnelFallbackTerminationAndProtocol) {
  EXPECT_TRUE(sipSetTunnelServerAddrAndPort("tunnel.example.com", ""));
  EXPECT_FALSE(CTransportSettings::tunnelMode()) << "both texts are needed";
  EXPECT_TRUE(sipSetTunnelServerAddrAndPort("127.0.0.1", "4443"));
  EXPECT_TRUE(CTransportSettings::tunnelMode());
  EXPECT_TRUE(sipSetTunnelServerAddrAndPort(nullptr, nullptr));
  EXPECT_FALSE(CTransportSettings::tunnelMode());

  EXPECT_TRUE(sipSetStunFallbackDomain(std::string(600, 'd').c_str()));
  EXPECT_EQ(settings().stunFallbackDomain.size(), 511u);
  EXPECT_TRUE(sipSetStunFallbackDomain(nullptr));
  EXPECT_EQ(settings().stunFallbackDomain, "");

  sipSetAutoCallTermination(true);
  EXPECT_TRUE(settings().autoCallTermination);
  sipSetAutoCallTermination(false);
  EXPECT_FALSE(settings().autoCallTermination);

  char path[] = "/tmp/qx-protocol-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  sipEnableProtocol(true, path);
  EXPECT_TRUE(settings().protocolEnabled);
  EXPECT_EQ(settings().protocolPath, path);
  sipEnableProtocol(false, nullptr);
  EXPECT_EQ(::access(path, F_OK), 0) << "no path given: nothing deleted";
  EXPECT_EQ(settings().protocolPath, path);
  sipEnableProtocol(false, path);
  EXPECT_NE(::access(path, F_OK), 0) << "switched off with its path: the file goes";
}

TEST(SetupVideoStubs, FixedResults) {
  EXPECT_FALSE(sipVideoSetPorts(5001, 5001));
  EXPECT_TRUE(sipVideoSetPorts(5000, 5002));
}

}  // namespace
}  // namespace halvek
