// The engine as the program runs it, on the real libraries, with two
// account slots at kamailio on loopback: both register from the run timer,
// register again when the registrar comes back from a restart (quickly, or
// after an outage the slots noticed), and the shutdown removes both
// bindings.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "quorix/engine/tests/engine_harness.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::engine::test {
namespace {

using std::chrono::seconds;

class EngineAccountsAtKamailio : public ::testing::Test {
 protected:
  static constexpr const char* kUsers[2] = {"alice", "bob"};

  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error;
    engine.SetAccount(0, {"alice", "secret", "127.0.0.1", kamailio.port()});
    engine.SetAccount(1, {"bob", "secret2", "127.0.0.1", kamailio.port()});
    foundation::TSettings& v = engine.Settings().Vars;
    // kamailio's shortest grant: refreshes come often, and a failed slot
    // tries again after as long.
    v.PreferredRegisterInterval = 10;
    v.PreferredRegisterTimeoutSec = 2;
    ASSERT_TRUE(engine.Start(&error)) << error;
  }
  void TearDown() override {
    if (HasFailure()) {
      engine.DumpLog();
      std::cerr << "--- kamailio ---\n" << kamailio.logText() << "\n";
    }
  }

  bool SlotsIn(TMyAccountState state) const {
    return engine.AccountState(0) == state && engine.AccountState(1) == state;
  }
  // Both slots registered and kamailio holds one binding for each, within
  // limit; kamailio is asked only once the slots say so.
  bool BothRegistered(std::chrono::milliseconds limit) {
    return PumpUntil(
        [&] {
          if (!SlotsIn(masRegistered)) return false;
          for (const char* user : kUsers)
            if (kamailio.bindingsOf(user).size() != 1) return false;
          return true;
        },
        limit);
  }
  std::string States() const {
    return std::string(AccountStateName(engine.AccountState(0))) + " / " + AccountStateName(engine.AccountState(1));
  }
  // The shutdown unregisters both before the binding goes.
  void ExpectShutdownUnregisters() {
    ASSERT_TRUE(engine.ShutDown());
    for (const char* user : kUsers) EXPECT_TRUE(kamailio.bindingsOf(user).empty()) << user;
  }

  qxtest::KamailioRegistrar kamailio;
  EngineHarness engine{1000, "qx-e2e-accounts"};
};

TEST_F(EngineAccountsAtKamailio, BothRegisterAndRegisterAgainAfterAQuickRestart) {
  ASSERT_TRUE(BothRegistered(seconds(15))) << States();
  for (int slot : {0, 1}) {
    EXPECT_GE(engine.HeardCount(foundation::leAccountStateChanged, slot), 2) << slot;  // registering, registered
    EXPECT_FALSE(engine.Accounts()->GetAccount(slot)->IsLoginFailed()) << slot;
  }
  // Each Contact names where we take SIP.
  const std::string ours = "127.0.0.1:" + std::to_string(engine.Settings().Vars.LocalSipPort);
  for (const char* user : kUsers) {
    const std::vector<std::string> contacts = kamailio.contactsOf(user);
    ASSERT_EQ(contacts.size(), 1u) << user;
    EXPECT_NE(contacts[0].find(ours), std::string::npos) << contacts[0];
  }

  // The registrar reboots and forgets both; the next refreshes bring them
  // back without the slots ever failing.
  std::string error;
  ASSERT_TRUE(kamailio.restart(&error)) << error;
  for (const char* user : kUsers) EXPECT_TRUE(kamailio.bindingsOf(user).empty()) << user;
  ASSERT_TRUE(BothRegistered(seconds(25))) << States();
  ExpectShutdownUnregisters();
}

TEST_F(EngineAccountsAtKamailio, AnOutageFailsBothSlotsAndTheyRegisterWhenTheRegistrarIsBack) {
  ASSERT_TRUE(BothRegistered(seconds(15))) << States();
  const int heardBefore = engine.HeardCount(foundation::leAccountStateChanged);

  kamailio.stop();
  // The next refresh finds nobody: each slot leaves masRegistered for an
  // error state and says so.
  const auto failed = [](TMyAccountState s) { return s == masRegisterError || s == masRegisterTimeOut; };
  ASSERT_TRUE(PumpUntil([&] { return failed(engine.AccountState(0)) && failed(engine.AccountState(1)); },
                               seconds(30)))
      << States();
  EXPECT_GT(engine.HeardCount(foundation::leAccountStateChanged), heardBefore + 1);
  // Credentials were not the problem.
  for (int slot : {0, 1}) EXPECT_FALSE(engine.Accounts()->GetAccount(slot)->IsLoginFailed()) << slot;

  std::string error;
  ASSERT_TRUE(kamailio.restart(&error)) << error;
  ASSERT_TRUE(BothRegistered(seconds(40))) << States();
  ExpectShutdownUnregisters();
}

}  // namespace
}  // namespace quorix::engine::test
