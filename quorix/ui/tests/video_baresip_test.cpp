// A video call end to end: the program on the real libraries and the
// test-pattern camera calls baresip (its moving lavfi picture) through
// kamailio on loopback. The video window shows baresip's picture moving and
// the preview; baresip decodes the program's pictures while sending is on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QToolButton>
#include <filesystem>
#include <iostream>

#include "platform/audio_device.h"
#include "platform/camera.h"
#include "platform/paths.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/engine_video.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/my_video_capturer.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/video_window.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;
using quorix::foundation::test::EnvGuard;
using test::WaitFor;

constexpr int kVideoPeerMs = 20000;

// The bytes of a file; empty when it cannot be read.
std::vector<uint8_t> FileBytes(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray b = f.readAll();
  return std::vector<uint8_t>(b.begin(), b.end());
}

class VideoWithBaresip : public test::ProgramFixture {
 protected:
  VideoWithBaresip() : ProgramFixture("qx-video-bob", en::MakeFolderLoader()) {}

  void SetUp() override {
    ProgramFixture::SetUp();
    // The shipped skin, where the program looks for its own.
    std::filesystem::copy_file(QX_DEFAULT_KSK_PATH, m_dir.path() + "/home/" + qx::programBaseName() + ".ksk",
                               std::filesystem::copy_options::overwrite_existing);
    std::string why;
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (!qxtest::BaresipPeer::videoAvailable(&why)) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(m_kamailio.start(&error)) << error;
    qxtest::BaresipOptions bob;
    bob.videoSize = "176x144";
    ASSERT_TRUE(m_bob.startRegistered(m_kamailio, bob, &error)) << error;
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "--- bob ---\n" << m_bob.logText() << "\n";
    m_program.reset();
    ProgramFixture::TearDown();
  }

  std::string Settings() const {
    return "[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\nint Port = " +
           std::to_string(m_kamailio.port()) +
           "\nstring Username = \"alice\"\nstring Password = \"secret\"\nstring Realm = \"example.test\"\n"
           "[\\Network]\nbool UseLocalSipPort = true\nint LocalSipPort = " +
           std::to_string(qxtest::freeUdpPort()) +
           "\n[\\Media\\Video]\nbool VideoEnabled = true\nstring DeviceName = \"" + qx::kTestPatternName +
           "\"\nbool ShowRemoteVideo = true\nbool ShowLocalVideo = true\n";
  }
  TProgramWiring& Wiring() { return m_program.Wiring(); }
  en::TPhoneEngine& Engine() { return *Wiring().Engine(); }
  // The picture in the window's video area now.
  QImage Shown() { return Wiring().VideoWindow()->GetVideoCanvas()->copy(); }

  EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  EnvGuard m_camera{qx::kVideoBackendEnv, "testpattern"};
  qxtest::KamailioRegistrar m_kamailio;
  qxtest::BaresipPeer m_bob;
  test::RunningProgram m_program{nullptr};
};

TEST_F(VideoWithBaresip, BothSidesSeeTheOtherMovingAndSendingSwitches) {
  m_program = Running(Settings());
  ASSERT_TRUE(m_program);
  ASSERT_TRUE(WaitFor(
      [&] {
        en::TAccountManager* a = Wiring().Accounts();
        return a && a->GetAccount(0) && a->GetAccount(0)->GetState() == en::masRegistered;
      },
      kVideoPeerMs))
      << "alice did not register";

  // The video button opens the window; its camera starts.
  Wiring().PhoneWindow()->findChild<QToolButton*>("ToolButtonShowVideo")->click();
  ASSERT_NE(Wiring().VideoWindow(), nullptr);
  ASSERT_TRUE(Wiring().VideoWindow()->isVisible());
  ASSERT_TRUE(WaitFor([&] { return Wiring().Camera()->IsRunning(); }, kVideoPeerMs)) << "the camera did not start";

  Engine().CallCommands().MakeCall("bob", 0, true, false);
  ASSERT_TRUE(WaitFor([&] { return m_bob.eventCount("CALL_ESTABLISHED") >= 1; }, kVideoPeerMs)) << "bob did not answer";
  ASSERT_TRUE(
      WaitFor([&] { return Wiring().Lines() && Wiring().Lines()->GetConnectedVideoCallCount() == 1; }, kVideoPeerMs))
      << "no video in the call";
  emit Wiring().VideoWindow()->OnSendVideoClick();
  ASSERT_TRUE(Engine().Video()->SendVideoActive());

  // baresip's picture reaches the window and moves; the preview sits in
  // its corner.
  std::vector<QImage> shown;
  std::vector<std::string> snapshots;
  std::string error;
  for (int t = 0; t < 15; ++t) {
    WaitFor([] { return false; }, 200);
    shown.push_back(Shown());
    if (t >= 3) {
      snapshots.push_back(m_dir.path() + "/bob-" + std::to_string(t));
      EXPECT_TRUE(m_bob.command("snapshot_recv", snapshots.back(), &error)) << error;
    }
  }
  test::SaveScreenshot(Wiring().VideoWindow(), "video_baresip_call");
  int changed = 0;
  for (size_t i = 1; i < shown.size(); ++i) changed += shown[i] != shown[i - 1];
  EXPECT_GE(changed, 5) << "the window's picture did not move";
  const QRect preview =
      en::TSimpleRenderer::PreviewRect(shown.back().size(), Wiring().VideoWindow()->LocalPreviewPlacement());
  EXPECT_FALSE(preview.isEmpty());

  // baresip decoded the program's pictures, and they moved too.
  WaitFor([] { return false; }, 500);
  size_t saved = 0, moved = 0;
  std::vector<uint8_t> previous;
  for (const std::string& path : snapshots) {
    std::vector<uint8_t> png = FileBytes(path);
    if (png.size() < 24) continue;
    ++saved;
    if (!previous.empty() && png != previous) ++moved;
    previous = std::move(png);
  }
  std::printf("    baresip saved %zu of %zu asked pictures of ours, %zu changed\n", saved, snapshots.size(), moved);
  EXPECT_GE(saved, snapshots.size() / 2);
  EXPECT_GE(moved, 2u);

  // Sending off: after the stopped picture nothing more arrives, so
  // baresip has no new picture to save; on again, it has. A loaded machine
  // may still deliver pictures that were on their way at the switch: ask
  // until a request stays unanswered for a second.
  emit Wiring().VideoWindow()->OnSendVideoClick();
  EXPECT_FALSE(Engine().Video()->SendVideoActive());
  const std::string on = m_dir.path() + "/bob-on";
  std::string off;
  bool quiet = false;
  for (int ask = 0; ask < 60 && !quiet; ++ask) {
    off = m_dir.path() + "/bob-off-" + std::to_string(ask);
    EXPECT_TRUE(m_bob.command("snapshot_recv", off, &error)) << error;
    WaitFor([] { return false; }, 1000);
    quiet = FileBytes(off).empty();
  }
  EXPECT_TRUE(quiet) << "pictures still arrive with sending off";
  // The request still waiting is answered by the first new picture.
  emit Wiring().VideoWindow()->OnSendVideoClick();
  EXPECT_TRUE(m_bob.command("snapshot_recv", on, &error)) << error;
  EXPECT_TRUE(WaitFor([&] { return FileBytes(off).size() >= 24 || FileBytes(on).size() >= 24; }))
      << "no picture after sending on again";
  Engine().CallCommands().HangUpActiveLine();
  EXPECT_TRUE(WaitFor([&] { return Wiring().Lines()->GetCallCount() == 0; }, kVideoPeerMs));
}

}  // namespace
}  // namespace quorix::ui
