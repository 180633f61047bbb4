#pragma once
// A test fixture for account-level protocol tests: a SIP socket thread on a
// free port, a scripted peer as the account's registrar on 127.0.0.1, a
// manual clock, a notification window, and helpers that pump the accounts'
// rounds until something is sent or has happened.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "halvek/sip_account.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_request_check.h"
#include "halvek/sip_socket_thread.h"
#include "halvek/tests/sip_peer.h"

namespace qxtest {

using halvek::CSIPAccount;
using halvek::CSIPAccounts;
using halvek::CUDPSocketThread;
using halvek::LibrarySettings;

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    halvek::resetSettings();
    halvek::setUserAgent("UA/1");
    halvek::updateSettings([&](LibrarySettings& s) {
      s.notificationWindow = posts.window();
      s.notificationMessage = 1025;
    });
    socket = std::make_unique<CUDPSocketThread>(true, nullptr);
    socket->setScreen(&halvek::requestScreen());
    ASSERT_TRUE(socket->start());
    ourAddress = loopback(socket->localPort());
  }
  void TearDown() override {
    while (CSIPAccount* account = registry.at(0)) delete account;
    registry.destroyRetiring();
    socket->stopAndJoin();
    halvek::resetSettings();
  }

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  CSIPAccount* makeAccount(const std::string& user = "alice", const std::string& alias = "") {
    CSIPAccount::Texts texts;
    texts.registrarAddress = "127.0.0.1";
    texts.registrarPort = std::to_string(peer.port());
    texts.userName = user;
    texts.password = "secret";
    texts.realm = "example.test";
    texts.alias = alias;
    texts.audioRanking = "70 0";  // PCMU, PCMA
    auto* account = new CSIPAccount(texts, 7, &registry, socket.get(), &clock);
    account->setFlag(halvek::kParamUseExternal, false);
    return account;
  }

  // One round of every account; then waits until the socket thread has
  // sent what the round queued, so that a datagram is seen in the step of
  // the manual clock that made it, however loaded the machine. The thread
  // takes a datagram off the queue before it sends it, both under its lock:
  // once the queue is empty, taking that lock waits for the last send.
  void pump() {
    registry.processAll();
    const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool pending = false;
      for (int k = 0; CSIPAccount* account = registry.at(k); ++k) pending = pending || account->session().hasOutgoingData();
      if (!pending || std::chrono::steady_clock::now() > hang) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    halvek::CCriticalSectionLock sent(&socket->threadLock());
  }

  // The next SIP datagram the account sends, pumping the account meanwhile.
  Datagram next(int timeoutMs = 10000) {
    std::optional<Datagram> got;
    qxtest::pumpUntil([&] { pump(); }, [&] { return (got = peer.receiveSip(2)).has_value(); }, timeoutMs);
    if (!got) ADD_FAILURE() << "nothing sent";
    return got.value_or(Datagram{});
  }

  // Sends text to the account and pumps until done() holds.
  bool deliver(const std::string& text, const std::function<bool()>& done) {
    peer.send(text, ourAddress);
    return qxtest::pumpUntil([&] { pump(); }, done);
  }

  // Registers account up to REGISTERED with a 200 granting seconds.
  Datagram registerWithGrant(CSIPAccount* account, const std::string& grantHeaders) {
    EXPECT_NE(account->registerAccount(true), nullptr);
    Datagram reg = next();
    EXPECT_TRUE(deliver(responseTo(reg.text, 200, "OK", grantHeaders),
                        [&] { return account->state() == SIP_ACCOUNT_STATE_REGISTERED; }));
    // Posts arrive on the window's own thread: let this one land.
    EXPECT_TRUE(posts.waitFor(SIP_NOTIFY_STATE_REGISTERED));
    return reg;
  }

  qxtest::NotificationWindow posts;
  qx::ManualClock clock;
  qxtest::ScriptedPeer peer;
  std::unique_ptr<CUDPSocketThread> socket;
  CSIPAccounts registry;
  sockaddr_in ourAddress{};
};

}  // namespace qxtest
