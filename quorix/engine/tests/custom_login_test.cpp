// The custom login on the account manager, with the scripted library, a
// hand-moved clock and a dialog that answers when the test says: the slot
// asks for what it lacks, waits without holding anything up, takes the
// answer (or hands it to the provisioning fetch), and forgets what it must
// not remember; after it registers, the provider's message is fetched.
#include "quorix/engine/custom_login.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sip_event.h"
#include "quorix/engine/tests/calls_fixture.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/provisioning_server.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine::test {
namespace {

class CustomLoginTest : public AccountManagerFixture {
 protected:
  void SetUp() override {
    AccountManagerFixture::SetUp();
    foundation::TSettings& v = settings.Vars;
    v.CustomLogin_Enabled = true;
    v.AccountIndex = 0;
    v.RequireUsername = v.RequirePassword = true;
    v.RememberUsername = true;
    v.RememberPassword = false;
    v.TerminateOnCancel = false;
    settings.FileName = tmp.path() + "/quorix.krg";
    settings.RunFlag = true;
    // Slot 0: a server and a remembered user name, no password, switched off.
    foundation::TMyRegistry& s = settings.Store();
    EXPECT_TRUE(s.OpenKey("\\Accounts\\Account_0\\", true));
    s.WriteBool("Enabled", false);
    s.WriteString("Server", "127.0.0.1");
    s.WriteInteger("Port", 5070);
    s.WriteString("Username", "ann");
    s.WriteString("DisplayName", "Ann");
    s.WriteString("Password", "");
    s.CloseKey();
  }
  void Make() {
    TAccountContext context = Context();
    context.customLoginDialog = [this]() -> TCustomLoginDialog* { return withDialog ? &dialog : nullptr; };
    context.patchAccountUseWeb = [this](const std::vector<std::string>& values) { patched.push_back(values); };
    context.requestAppTerminate = [this] { ++terminates; };
    context.customMessage = [this](const std::string& xml) { messages.push_back(xml); };
    MakeManager(std::move(context));
  }
  TUserAccount& Slot0() { return *manager->GetAccount(0); }
  std::string Stored(const char* name) {
    return foundation::test::StoredString(settings.Store(), "\\Accounts\\Account_0\\", name);
  }
  bool StoredEnabled() {
    foundation::TStoreKeyGuard keep(settings.Store());
    return settings.Store().OpenKey("\\Accounts\\Account_0\\", false) && settings.Store().ReadBool("Enabled", false);
  }

  foundation::test::TempDir tmp{"qx-login"};
  FakeLoginDialog dialog;
  bool withDialog = true;
  std::vector<std::vector<std::string>> patched;
  std::vector<std::string> messages;
  int terminates = 0;
};

TEST_F(CustomLoginTest, AsksForWhatIsMissingWaitsAndRegistersWithTheAnswer) {
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
  Make();
  Poll();
  ASSERT_EQ(dialog.shown.size(), 1u);
  // The remembered user name comes pre-filled; the password is not kept.
  EXPECT_EQ(dialog.shown[0], (TCustomLoginValues{"ann", "", "", ""}));
  EXPECT_EQ(dialog.masks[0], clfUserName | clfPassword);
  EXPECT_TRUE(Slot0().CustomLoginShowing());
  // While it shows, the slot waits: no second dialog, no REGISTER.
  clock.advance(60000);
  Poll(5);
  EXPECT_EQ(dialog.shown.size(), 1u);
  EXPECT_TRUE(fake.CallsOf("sipRegisterAccount").empty());
  EXPECT_EQ(Slot0().GetState(), masUnregistered);

  // OK: the required values (the password with its blanks) go into the
  // account, which is switched on, saved and registered.
  dialog.Answer(TCustomLoginResult::Ok, {"ann", "ignored", "ignored", " pw "});
  EXPECT_EQ(Stored("Password"), " pw ");
  EXPECT_EQ(Stored("AuthUsername"), "") << "not required, so not taken";
  EXPECT_TRUE(StoredEnabled());
  EXPECT_TRUE(patched.empty());
  Poll(3);
  EXPECT_EQ(Slot0().GetState(), masRegistered);
  ASSERT_EQ(fake.CallsOf("sipRegisterAccount").size(), 1u);
  EXPECT_EQ(fake.AccountParam(Slot0().Handle(), 5), " pw ");
  EXPECT_EQ(dialog.shown.size(), 1u);
}

TEST_F(CustomLoginTest, WithProvisioningTheValuesGoToTheFetch) {
  settings.Vars.UseAutoProvFetchURL = true;
  Make();
  Poll();
  ASSERT_EQ(dialog.shown.size(), 1u);
  dialog.Answer(TCustomLoginResult::Ok, {"bob", "", "", "s3cret"});
  ASSERT_EQ(patched.size(), 1u);
  EXPECT_EQ(patched[0], (std::vector<std::string>{"Username=bob", "AuthUsername=", "Displayname=", "Password=s3cret"}));
  // The typed values are kept too; the fetch replaces them when it merges.
  EXPECT_EQ(Stored("Username"), "bob");
  EXPECT_TRUE(Slot0().IsReapplyPending());
}

TEST_F(CustomLoginTest, CancelAsksAgainOrEndsTheProgram) {
  Make();
  Poll();
  ASSERT_EQ(dialog.shown.size(), 1u);
  // Without TerminateOnCancel: nothing changes, and the next poll asks again.
  dialog.Answer(TCustomLoginResult::Cancel, {});
  EXPECT_EQ(terminates, 0);
  Poll();
  ASSERT_EQ(dialog.shown.size(), 2u);

  // With it: the login is cancelled, the values not to be remembered are
  // emptied and saved, and the program is asked to end.
  settings.Vars.TerminateOnCancel = true;
  settings.Vars.RememberUsername = false;
  foundation::test::LogCapture log;
  dialog.Answer(TCustomLoginResult::Cancel, {});
  EXPECT_EQ(terminates, 1);
  EXPECT_TRUE(Slot0().IsLoginCancelled());
  EXPECT_EQ(Stored("Username"), "");
  EXPECT_EQ(Stored("DisplayName"), "") << "not remembered either";
  bool logged = false;
  for (const std::string& line : log.Lines()) logged |= line.find("Custom Login canceled") != std::string::npos;
  EXPECT_TRUE(logged);
  Poll(3);
  EXPECT_EQ(dialog.shown.size(), 2u) << "a cancelled login never asks again";
  EXPECT_TRUE(fake.CallsOf("sipRegisterAccount").empty());
}

TEST_F(CustomLoginTest, NewSettingsCloseTheDialogAndAFailedRegistrationAsksAgain) {
  Make();
  Poll();
  ASSERT_TRUE(Slot0().CustomLoginShowing());
  // The provisioning fetch or the web link re-applies the slot: the dialog
  // closes by the program and nothing is taken from it.
  manager->ReapplyAccount(0);
  EXPECT_EQ(dialog.closedByProgram, 1);
  EXPECT_FALSE(Slot0().CustomLoginShowing());
  EXPECT_EQ(Stored("Password"), "");

  // The registrar refuses the values typed next: the dialog comes again.
  {
    foundation::TMyRegistry& s = settings.Store();
    foundation::TStoreKeyGuard keep(s);
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\", false));
    s.WriteString("Password", "wrong");
  }
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTER_ERROR);
  Poll(2);
  ASSERT_EQ(dialog.shown.size(), 1u) << "the values are there: no dialog";
  ASSERT_TRUE(PumpUntil([&] { return Slot0().GetState() == masRegisterError; }));
  Poll();
  ASSERT_EQ(dialog.shown.size(), 2u);
  EXPECT_EQ(dialog.shown[1], (TCustomLoginValues{"ann", "", "", ""}));
}

TEST_F(CustomLoginTest, WithoutADialogTheSlotStaysAndAGoneManagerClosesIt) {
  withDialog = false;
  foundation::test::LogCapture log;
  Make();
  Poll(3);
  EXPECT_TRUE(fake.CallsOf("sipRegisterAccount").empty());
  int warnings = 0;
  for (const std::string& line : log.Lines()) warnings += line.find("no dialog") != std::string::npos;
  EXPECT_EQ(warnings, 1);

  withDialog = true;
  Poll();
  ASSERT_TRUE(dialog.LoginShowing());
  // A new binding makes a new manager: the old one's dialog closes and a
  // late answer finds nobody.
  manager.reset();
  EXPECT_FALSE(dialog.LoginShowing());
  EXPECT_EQ(dialog.closedByProgram, 1);
}

TEST_F(CustomLoginTest, TheProviderMessageFollowsTheLogin) {
  foundation::test::ProvisioningServer server;
  const std::string base = server.Start(tmp.path() + "/srv");
  ASSERT_FALSE(base.empty());
  const std::string xml = "<CustomMessage><MsgTitle Value=\"Welcome\"/></CustomMessage>";
  server.Serve("after-login.xml", xml);
  settings.Vars.AfterLoginCustomMessageInfoURL = base + "/after-login.xml?user=ann";
  {
    foundation::TMyRegistry& s = settings.Store();
    foundation::TStoreKeyGuard keep(s);
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\", false));
    s.WriteString("Password", "pw");
    s.WriteBool("Enabled", true);
  }
  fake.ScriptRegisterOutcome(SIP_NOTIFY_STATE_REGISTERED);
  Make();
  Poll(3);
  ASSERT_EQ(Slot0().GetState(), masRegistered);
  EXPECT_TRUE(dialog.shown.empty());
  EXPECT_TRUE(messages.empty()) << "fetched on a later tick";
  ASSERT_TRUE(PumpUntil([&] { return !messages.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(messages, std::vector<std::string>{xml});
  EXPECT_EQ(server.LastQuery(), "/after-login.xml?user=ann");

  // Another slot registering fetches nothing; a missing message is only
  // logged.
  settings.Vars.AccountIndex = 1;
  std::filesystem::remove(tmp.path() + "/srv/www/after-login.xml");
  manager->ReapplyAccount(0);
  Poll(6);
  ASSERT_EQ(Slot0().GetState(), masRegistered);
  settings.Vars.AccountIndex = 0;
  manager->FetchCustomMessage(settings.Vars.AfterLoginCustomMessageInfoURL);
  foundation::test::LogCapture log;
  ASSERT_TRUE(
      PumpUntil([&] { return log.Contains("FetchCustomMessage - HTTP-ERROR: 404"); }, std::chrono::seconds(30)));
  EXPECT_EQ(messages.size(), 1u);
}

}  // namespace
}  // namespace quorix::engine::test
