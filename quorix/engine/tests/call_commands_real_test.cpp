// The call commands on the real libraries with the program's parts, against
// kamailio and a baresip phone on loopback: a number typed on the keys is
// called, the hang-up key ends the call, and a call from baresip is answered
// by the off-hook key and ended by the hang-up hotkey.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quorix/engine/call_commands.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/tests/engine_harness.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "tests/interop/baresip_fixture.h"

namespace quorix::engine::test {
namespace {

using std::chrono::seconds;

TEST(CallCommandsAtKamailio, KeysCallBaresipAndAnswerItsCall) {
  std::string why, error;
  if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
  if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
  EngineHarness h(1000, "qx-commands-real");
  qxtest::KamailioRegistrar kamailio;
  ASSERT_TRUE(kamailio.start(&error)) << error;
  qxtest::BaresipPeer baresip;
  qxtest::BaresipOptions options;
  options.dumpAudio = false;
  ASSERT_TRUE(baresip.startRegistered(kamailio, options, &error)) << error;

  h.SetAccount(0, {"alice", "secret", qxtest::KamailioRegistrar::kHost, kamailio.port(),
                   qxtest::KamailioRegistrar::kRealm});
  ASSERT_TRUE(h.Start(&error)) << error;
  ASSERT_TRUE(PumpUntil([&] { return h.AccountState(0) == masRegistered; }, seconds(15)));
  TLineManager* lines = h.Lines();
  ASSERT_NE(lines, nullptr);
  auto stateOf = [&](int line) {
    TMyCall* call = lines->FindCallByLine(line);
    return call != nullptr ? call->GetState() : mlcsIdle;
  };
  TCallCommands& commands = h.Engine().CallCommands();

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

  ASSERT_TRUE(h.ShutDown(seconds(20)));
  baresip.stop();
}

}  // namespace
}  // namespace quorix::engine::test
