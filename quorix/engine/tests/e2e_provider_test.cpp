// Provider set-up end to end: the engine on the real libraries at kamailio.
// The custom login waits for the user while the rest of the phone works (a
// call from baresip rings on another account meanwhile), and its answer
// registers the slot; with provisioning, the typed values go to a local
// provisioning server whose reply (made by kstore) is merged and slot 0
// registers with it, the password never in the log. The fetch and the
// terminate request are the ones the program's root wires.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "quorix/engine/custom_login.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/tests/engine_harness.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/tests/provisioning_server.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::engine::test {
namespace {

using std::chrono::seconds;

class ProviderSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error;
    foundation::TSettings& v = engine.Settings().Vars;
    v.CustomLogin_Enabled = true;
    v.AccountIndex = 0;
    v.RequireUsername = v.RequirePassword = true;
    v.RememberUsername = true;
    v.PreferredRegisterInterval = 10;
    v.PreferredRegisterTimeoutSec = 2;
    // Slot 0: the user name is remembered, the password is typed at start.
    engine.SetAccount(0, {"alice", "", "127.0.0.1", kamailio.port()});
  }
  void TearDown() override {
    if (HasFailure()) {
      engine.DumpLog();
      std::cerr << "--- kamailio ---\n" << kamailio.logText() << "\n";
    }
    engine.ShutDown();
  }
  // The program's account manager asks this dialog from now on.
  void UseDialog() {
    ASSERT_NE(engine.Accounts(), nullptr);
    engine.Accounts()->Context().customLoginDialog = [this]() -> TCustomLoginDialog* { return &dialog; };
  }

  qxtest::KamailioRegistrar kamailio;
  EngineHarness engine{1000, "qx-e2e-provider"};
  FakeLoginDialog dialog;
};

TEST_F(ProviderSetUp, ACallRingsWhileTheLoginWaitsAndTheAnswerRegisters) {
  std::string why;
  if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
  qxtest::BaresipPeer bob;
  std::string error;
  ASSERT_TRUE(bob.startRegistered(kamailio, qxtest::BaresipOptions(), &error)) << error;
  engine.SetAccount(1, {"carol", "secret3", "127.0.0.1", kamailio.port()});
  ASSERT_TRUE(engine.Start(&error)) << error;
  UseDialog();
  ASSERT_TRUE(PumpUntil([&] { return dialog.LoginShowing(); }, seconds(10)));
  EXPECT_EQ(dialog.shown[0], (TCustomLoginValues{"alice", "", "", ""}));
  ASSERT_TRUE(PumpUntil([&] { return engine.AccountState(1) == masRegistered; }, seconds(15)));

  // The phone works on while the login waits: bob's call to carol rings.
  ASSERT_TRUE(bob.command("dial", "sip:carol@example.test", &error)) << error;
  ASSERT_TRUE(PumpUntil([&] { return engine.Lines()->GetOfferingCount() == 1; }, seconds(10)))
      << "no incoming call rings";
  EXPECT_TRUE(dialog.LoginShowing());
  EXPECT_EQ(engine.AccountState(0), masUnregistered);
  EXPECT_TRUE(kamailio.bindingsOf("alice").empty());
  bob.command("hangup");
  ASSERT_TRUE(PumpUntil([&] { return engine.Lines()->GetCallCount() == 0; }, seconds(10)));

  dialog.Answer(TCustomLoginResult::Ok, {"alice", "", "", "secret"});
  ASSERT_TRUE(PumpUntil([&] { return engine.AccountState(0) == masRegistered; }, seconds(15)))
      << AccountStateName(engine.AccountState(0));
  EXPECT_TRUE(kamailio.waitForBindings("alice", 1, seconds(5)));
  EXPECT_EQ(dialog.shown.size(), 1u);
  bob.stop();
}

// Cancel with TerminateOnCancel: the values not to be remembered are
// forgotten and the program ends through its orderly shutdown.
TEST_F(ProviderSetUp, CancelEndsTheProgram) {
  engine.Settings().Vars.TerminateOnCancel = true;
  engine.Settings().Vars.RememberUsername = false;
  std::string error;
  ASSERT_TRUE(engine.Start(&error)) << error;
  UseDialog();
  ASSERT_TRUE(PumpUntil([&] { return dialog.LoginShowing(); }, seconds(10)));
  dialog.Answer(TCustomLoginResult::Cancel, {});
  ASSERT_TRUE(PumpUntil([&] { return !engine.Running(); }, seconds(30)));
  foundation::TMyRegistry& store = engine.Settings().Store();
  foundation::TStoreKeyGuard keep(store);
  ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_0\\", false));
  EXPECT_EQ(store.ReadString("Username", "<none>"), "");
  EXPECT_TRUE(kamailio.bindingsOf("alice").empty());
}

TEST_F(ProviderSetUp, TheTypedValuesGoToProvisioningAndSlot0RegistersWithTheReply) {
  foundation::test::ProvisioningServer server;
  const std::string base = server.Start(engine.Home() + "/prov");
  ASSERT_FALSE(base.empty());
  const std::string reply = foundation::test::KstoreReply(
      "[\\Brand]\nint PartnerID = -1\n[\\Accounts\\Account_0]\nstring Server = \"127.0.0.1\"\nint Port = " +
          std::to_string(kamailio.port()) +
          "\nstring Username = \"alice\"\nstring Password = \"secret\"\nstring Realm = \"example.test\"\n"
          "string DisplayName = \"Alice Provisioned\"\n",
      engine.Home());
  ASSERT_FALSE(reply.empty());
  server.Serve("prov", reply);
  foundation::TMyRegistry& store = engine.Settings().Store();
  {
    foundation::TStoreKeyGuard keep(store);
    ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
    foundation::TMemoryStream urls(base + "/prov?u=%%userid%%&p=%%password%%\r\n");
    store.WriteBinaryData("FetchURLs", urls);
  }
  engine.Settings().Vars.UseAutoProvFetchURL = true;
  engine.Settings().RunFlag = true;
  engine.Settings().FileName = engine.Home() + "/quorix.krg";
  std::string error;
  ASSERT_TRUE(engine.Start(&error)) << error;
  // The fetch is the root's: its merge makes slot 0 register again.
  UseDialog();
  ASSERT_TRUE(PumpUntil([&] { return dialog.LoginShowing(); }, seconds(10)));
  dialog.Answer(TCustomLoginResult::Ok, {"alice", "", "", "typed-pw"});
  ASSERT_TRUE(PumpUntil([&] { return server.LastQuery().rfind("/prov?u=", 0) == 0; }, seconds(30)));
  // The password in the query is enciphered under the parameter salt.
  EXPECT_EQ(server.LastQuery().find("typed-pw"), std::string::npos) << server.LastQuery();
  ASSERT_TRUE(PumpUntil(
      [&] {
        return engine.AccountState(0) == masRegistered &&
               engine.Accounts()->GetAccount(0)->Settings().displayName == "Alice Provisioned";
      },
      seconds(30)))
      << AccountStateName(engine.AccountState(0));
  EXPECT_TRUE(kamailio.waitForBindings("alice", 1, seconds(5)));
  EXPECT_EQ(engine.Accounts()->GetAccount(0)->Settings().password, "secret");
  bool read = false;
  for (const std::string& line : engine.LogLines()) {
    read |= line.find("READING AUTOPROVISIONING DATA OK") != std::string::npos;
    EXPECT_EQ(line.find("typed-pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"secret\""), std::string::npos) << line;
  }
  EXPECT_TRUE(read);
}

}  // namespace
}  // namespace quorix::engine::test
