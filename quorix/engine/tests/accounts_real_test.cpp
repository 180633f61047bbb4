// The account manager on the real libraries against kamailio on loopback:
// a slot registers with its stored settings, a wrong password is flagged,
// and shutdown removes the binding at the registrar.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sip_event.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::engine::test {
namespace {

// Joins a running registrar, a SIP engine and an account manager for each test. SetUp starts the
// first two, and the test then calls Make to store the account and build the manager. Events flow
// from the engine's callback to the manager, while the manager reaches the engine through its
// context. Nothing advances by itself: tests wait through PollUntil, which drives the manager.
class AccountsAtKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCoreApplication();
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does; its
    // resets accept the null pointers.
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    std::string error;
    ASSERT_TRUE(registrar.start(&error)) << error;
    loader = MakeFolderLoader(QX_LIBRARY_DIR);
    sip = std::make_unique<TMySipEngine>(*loader, [this](const TSipEvent& e) {
      // The manager is null until Make and again once TearDown resets it, so events outside that
      // span are dropped.
      if (manager) manager->HandleSipEvent(e);
    });
    ASSERT_TRUE(sip->IsBound());
    ASSERT_TRUE(sip->SetLocalSIPPort(qxtest::freeUdpPort()));
  }
  void TearDown() override {
    // The manager goes first because its context hands out the engine's pointer, which must not be
    // destroyed under it.
    manager.reset();
    sip.reset();
  }

  // The password is the only thing the tests vary. The account is stored before the manager is
  // built, so its settings are in place whenever it reads them.
  void Make(const std::string& password) {
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\", true));
    s.WriteBool("Enabled", true);
    s.WriteString("Server", qxtest::KamailioRegistrar::kHost);
    s.WriteInteger("Port", registrar.port());
    s.WriteString("Username", "alice");
    s.WriteString("Password", password);
    s.WriteString("Realm", qxtest::KamailioRegistrar::kRealm);
    settings.Vars.PreferredRegisterInterval = 60;
    TAccountContext context{settings, qx::systemClock(), {}, {}, {}, {}, {}};
    // Looks the engine up at each call instead of keeping a pointer, so it yields null once the
    // engine is reset.
    context.sip = [this] { return sip.get(); };
    manager = std::make_unique<TAccountManager>(std::move(context));
  }
  // Polls as the run timer does until done, within limit.
  bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return PumpUntil(
        [&] {
          // Polling comes before the check, so done sees the state this round produced.
          manager->PollAccounts();
          return done();
        },
        limit);
  }
  TUserAccount& Slot0() { return *manager->GetAccount(0); }

  qxtest::KamailioRegistrar registrar;
  std::unique_ptr<TLibraryLoader> loader;
  std::unique_ptr<TMySipEngine> sip;
  foundation::TMyRegistry store;
  // Built on store, so it must stay declared after it: members are constructed in this order and
  // destroyed in reverse.
  foundation::TSettingsModel settings{store};
  std::unique_ptr<TAccountManager> manager;
};

TEST_F(AccountsAtKamailio, RegistersAndShutdownRemovesTheBinding) {
  Make("secret");
  ASSERT_TRUE(PollUntil([&] { return Slot0().GetState() == masRegistered; })) << AccountStateName(Slot0().GetState());
  // The manager's own state is not enough; the registrar must hold exactly the one binding too.
  EXPECT_TRUE(registrar.waitForBindings("alice", 1, std::chrono::seconds(5)));
  EXPECT_FALSE(Slot0().IsLoginFailed());

  manager->ShutDown();
  // ShutDown does not finish the job by itself, so polling goes on until the manager reports every
  // account unregistered.
  ASSERT_TRUE(PollUntil([&] { return manager->AllUnregistered(); }));
  EXPECT_TRUE(registrar.waitForBindings("alice", 0, std::chrono::seconds(5)));
}

TEST_F(AccountsAtKamailio, AWrongPasswordIsALoginFailure) {
  Make("wrong");
  // The poll may see the failed attempt before its notification brings the
  // status: wait for both.
  ASSERT_TRUE(PollUntil([&] { return Slot0().GetState() == masRegisterError && Slot0().GetLastStatusCode() != 0; }))
      << AccountStateName(Slot0().GetState()) << " " << Slot0().GetLastStatusCode();
  EXPECT_TRUE(Slot0().IsLoginFailed());
  const int code = Slot0().GetLastStatusCode();
  // Either refusal code passes, so the test does not depend on which one ends the attempt.
  EXPECT_TRUE(code == 401 || code == 403) << code;
  EXPECT_TRUE(registrar.bindingsOf("alice").empty());
}

}  // namespace
}  // namespace quorix::engine::test
