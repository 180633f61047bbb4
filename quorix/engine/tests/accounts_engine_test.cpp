// The account manager as the engine makes it: registered on the engine's
// binding from the run timer, and unregistered before the binding goes at
// shutdown.
#include <gtest/gtest.h>

#include "quorix/engine/accounts.h"
#include "quorix/engine/tests/engine_fixture.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/ui/program_wiring.h"

namespace quorix::engine::test {
namespace {

class AccountsInEngine : public EngineFixture {
 protected:
  AccountsInEngine() { fake.SetClock(clock); }
  ~AccountsInEngine() override { engine.reset(); }

  void StartWithAccounts() {
    ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_0\\", true));
    store.WriteBool("Enabled", true);
    store.WriteString("Server", "127.0.0.1");
    store.WriteString("Username", "alice");
    settings.Vars.PreferredRegisterInterval = 5;
    Make(&fake);
    engine->SetParts(wiring.EngineParts(*engine));
    engine->StartEngine();
  }
  TAccountManager* Manager() const { return wiring.Accounts(); }
  int FindCall(const std::string& prefix) const {
    const std::vector<std::string> j = fake.Journal();
    for (size_t i = 0; i < j.size(); ++i)
      if (j[i].rfind(prefix, 0) == 0) return int(i);
    return -1;
  }

  TFakeSipLibrary fake;
};

TEST_F(AccountsInEngine, RegistersFromTheRunTimerAndUnregistersBeforeTheBindingGoes) {
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
  fake.ScriptUnregister(500);
  StartWithAccounts();
  ASSERT_NE(Manager(), nullptr);
  for (int i = 0; i < 40 && Manager()->GetAccount(0)->GetState() != masRegistered; ++i) Tick();
  ASSERT_EQ(Manager()->GetAccount(0)->GetState(), masRegistered);
  EXPECT_EQ(fake.CallsOf("sipRegisterAccount").size(), 1u);

  engine->ShutDownEngine();
  RunUntil(ersShutdownDone);
  ASSERT_EQ(engine->RunState(), ersShutdownDone);
  const int unregister = FindCall("sipUnregisterAccount(");
  const int shutdown = FindCall("sipShutdown(");
  ASSERT_GE(unregister, 0);
  ASSERT_GE(shutdown, 0);
  EXPECT_LT(unregister, shutdown);
  // The engine waited for the un-REGISTER, not for its own time limit.
  EXPECT_FALSE(log.Contains("the accounts to unregister"));
}

TEST_F(AccountsInEngine, ARegisterErrorNotificationReachesTheSlot) {
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTER_ERROR);
  StartWithAccounts();
  ASSERT_NE(Manager(), nullptr);
  ASSERT_TRUE(PumpUntil([&] {
    Tick();
    // The tick may see the failed attempt before the notification.
    return Manager()->GetAccount(0)->GetState() == masRegisterError &&
           Manager()->GetAccount(0)->GetLastStatusCode() != 0;
  }));
  EXPECT_EQ(Manager()->GetAccount(0)->GetLastStatusCode(), 403);
  EXPECT_TRUE(Manager()->GetAccount(0)->IsLoginFailed());
}

}  // namespace
}  // namespace quorix::engine::test
