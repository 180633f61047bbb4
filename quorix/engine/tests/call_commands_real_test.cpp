// The call commands on the real libraries with the program's parts, against
// kamailio and a baresip phone on loopback: a number typed on the keys is
// called, the hang-up key ends the call, and a call from baresip is answered
// by the off-hook key and ended by the hang-up hotkey.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio_device.h"
#include "platform/clock.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/program_parts.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "tests/interop/baresip_fixture.h"

namespace quorix::engine::test {
namespace {

using std::chrono::seconds;

TEST(CallCommandsAtKamailio, KeysCallBaresipAndAnswerItsCall) {
  EnsureCoreApplication();
  std::string why, error;
  if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
  if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
  foundation::test::EnvGuard backend(qx::kAudioBackendEnv, "virtual");
  foundation::test::TempDir dir("qx-commands-real");
  qxtest::KamailioRegistrar kamailio;
  ASSERT_TRUE(kamailio.start(&error)) << error;
  qxtest::BaresipPeer baresip;
  qxtest::BaresipOptions options;
  options.dumpAudio = false;
  ASSERT_TRUE(baresip.start(kamailio.port(), options, &error)) << error;
  ASSERT_TRUE(kamailio.waitForBindings("bob", 1, seconds(10))) << "baresip did not register";

  foundation::TMyRegistry store;
  foundation::TSettingsModel settings(store);
  // G.711 as both ends speak it.
  ASSERT_TRUE(store.OpenKey("\\System\\Codecs\\", true));
  for (const char* codec : {"1000", "1070"}) store.WriteBool(codec, true);
  ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_0\\", true));
  store.WriteString("AudioCodecRank", "1070 1000");
  store.WriteBool("Enabled", true);
  store.WriteString("Server", qxtest::KamailioRegistrar::kHost);
  store.WriteInteger("Port", kamailio.port());
  store.WriteString("Username", "alice");
  store.WriteString("Password", "secret");
  store.WriteString("Realm", qxtest::KamailioRegistrar::kRealm);
  settings.Vars.UseLocalSipPort = true;
  settings.Vars.LocalSipPort = qxtest::freeUdpPort();
  TAudioSettings audio;
  std::unique_ptr<TLibraryLoader> loader = MakeFolderLoader(QX_LIBRARY_DIR);
  {
    TPhoneEngine engine({settings, audio, *loader, qx::systemClock(), dir.path()});
    engine.SetParts(MakeProgramParts(engine, settings, qx::systemClock()));
    engine.StartEngine();
    auto* accounts = dynamic_cast<TAccountManager*>(engine.Accounts());
    ASSERT_NE(accounts, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return accounts->GetAccount(0)->GetState() == masRegistered; }, seconds(15)));
    auto* lines = dynamic_cast<TLineManager*>(engine.Lines());
    ASSERT_NE(lines, nullptr);
    auto stateOf = [&](int line) {
      TMyCall* call = lines->FindCallByLine(line);
      return call != nullptr ? call->GetState() : mlcsIdle;
    };
    TCallCommands& commands = engine.CallCommands();

    // "bob" typed and sent with Enter: baresip answers by itself.
    for (char c : std::string("bob")) commands.GuiKeyPress(c, true);
    EXPECT_TRUE(commands.GuiKeyDown(Qt::Key_Return, Qt::NoModifier));
    ASSERT_TRUE(PumpUntil([&] { return stateOf(1) == mlcsConnected; }, seconds(10)))
        << LineCallStateName(stateOf(1)) << "\n" << baresip.logText();
    EXPECT_TRUE(baresip.waitEvent("CALL_ESTABLISHED"));
    EXPECT_TRUE(commands.GuiKeyDown(Qt::Key_End, Qt::NoModifier));
    EXPECT_TRUE(baresip.waitEvent("CALL_CLOSED")) << "baresip's call did not end";
    ASSERT_TRUE(PumpUntil([&] { return lines->GetCallCount() == 0; }, seconds(5)));

    // baresip calls: the off-hook key answers, the hotkey hangs up.
    ASSERT_TRUE(baresip.command("dial", "sip:alice@example.test", &error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return lines->GetOfferingCount() == 1; }, seconds(10)));
    commands.AcceptOrDial();
    ASSERT_TRUE(PumpUntil([&] { return lines->HasConnectedCall(); }, seconds(10)));
    EXPECT_TRUE(baresip.waitEvent("CALL_ESTABLISHED", 2));
    commands.HotkeyPressed(TCallCommands::kHotkeyHangUp);
    EXPECT_TRUE(baresip.waitEvent("CALL_CLOSED", 2)) << "baresip's call did not end";
    ASSERT_TRUE(PumpUntil([&] { return lines->GetCallCount() == 0; }, seconds(5)));

    bool ended = false;
    QObject::connect(&engine, &TPhoneEngine::OnRealTerminate, [&] { ended = true; });
    engine.ShutDownEngine();
    ASSERT_TRUE(PumpUntil([&] { return ended; }, seconds(20)));
  }
  baresip.stop();
}

}  // namespace
}  // namespace quorix::engine::test
