// The running program on the real libraries and a sound server of the
// test's own (PulseAudio, or PipeWire with pipewire-pulse) whose null sinks
// stand in for the laptop's speakers and a USB headset. The headset, picked
// in the settings dialog by its description, plays a call with a baresip
// through kamailio. It is unplugged mid-call: the call plays on on the
// default sink, the log says so, and the dialog's speaker list keeps the
// choice, marked as not connected. It is plugged in again: the call returns
// to it and the mark goes. parec records what each sink plays.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QComboBox>
#include <QPushButton>
#include <iostream>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/ui/media_panels.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/tone_check.h"
#include "tests/support/pulse_server.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;
namespace fd = quorix::foundation;
using test::WaitFor;

constexpr int kServerWaitMs = 20000;
constexpr double kBobHz = 700;
constexpr const char* kHeadset = "USB_Headset";
constexpr const char* kSpeakers = "Laptop_Speakers";
// What a sink plays now: the last half second of its recording (8 kHz).
constexpr size_t kRecentSamples = 4000;

std::vector<int16_t> Recorded(const std::string& rawFile) {
  const auto bytes = qx_audio_test::readBytes(rawFile);
  return qx_audio_test::toSamples(bytes.data(), bytes.size());
}

// Bob's tone fills the recording's last half second.
bool PlaysBobNow(const std::string& rawFile) {
  const std::vector<int16_t> s = Recorded(rawFile);
  if (s.size() < kRecentSamples) return false;
  const qxtest::ToneMeasure m = qxtest::measureTone(s, s.size() - kRecentSamples, s.size(), kBobHz);
  return m.share > 0.8 && m.toneBlocks + 2 >= m.blocks;
}

// The 20 ms blocks of the recording that carry bob's tone.
size_t BobBlocks(const std::string& rawFile) {
  const std::vector<int16_t> s = Recorded(rawFile);
  return qxtest::measureTone(s, 0, s.size(), kBobHz).toneBlocks;
}

QStringList ItemTexts(const QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

class ServerSoundInTheProgram : public test::RegistrarProgramFixture,
                                public ::testing::WithParamInterface<qxtest::SoundServerKind> {
 protected:
  ServerSoundInTheProgram() : RegistrarProgramFixture("qx-server-sound", en::MakeFolderLoader()) {}

  void SetUp() override {
    RegistrarProgramFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!m_server.ready()) GTEST_SKIP() << m_server.why();
    std::string why;
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    ASSERT_GE(m_server.loadSink(kSpeakers, "Laptop Speakers", 48000), 0);
    m_headset = m_server.loadSink(kHeadset, "USB Headset", 44100);
    ASSERT_GE(m_headset, 0);
    ASSERT_TRUE(m_server.pactl({"set-default-sink", kSpeakers}));
  }
  void TearDown() override {
    m_program.reset();
    if (HasFailure()) {
      std::cerr << "--- kamailio ---\n"
                << m_registrar.logText() << "\n--- bob ---\n"
                << m_bob.logText() << "\n--- sound server ---\n"
                << m_server.daemonLog() << "\n--- program log ---\n"
                << m_log.Text();
    }
    m_bob.stop();
    RegistrarProgramFixture::TearDown();
  }

  TfrmSettingsEditor* OpenMediaPage() {
    // Through the program's own menu: the dialog may be made on first use.
    m_program->findChild<QAction*>("Action_ShowSettings")->trigger();
    TfrmSettingsEditor* d = OpenSettingsDialog();
    if (d) {
      d->ShowWorkPage(TfrmSettingsEditor::kMediaPage, 0, true);
      QApplication::processEvents();
    }
    return d;
  }
  static QComboBox* SpeakerList(TfrmSettingsEditor* d) { return d->AudioPanel()->Column(TAudioPanel::kOutput).list; }

  // Records the sink until what it plays now is bob's; false when it never
  // is.
  bool HeardOn(const char* on, const std::string& tag) {
    const std::string onFile = m_server.file(tag + "-on.raw");
    const pid_t r = m_server.record(on, onFile);
    const bool heard = WaitFor([&] { return PlaysBobNow(onFile); }, kServerWaitMs);
    m_server.stop(r);
    return heard;
  }

  qxtest::PulseServer m_server{"", GetParam()};
  fd::test::EnvGuard m_backend{qx::kAudioBackendEnv, "pulse"};
  test::ProgramLogCapture m_log;
  qxtest::BaresipPeer m_bob;
  test::RunningProgram m_program{nullptr};
  int m_headset = -1;
};

TEST_P(ServerSoundInTheProgram, TheCallFollowsTheChosenSpeakerOutAndBack) {
  qxtest::BaresipOptions options;
  options.toneHz = kBobHz;
  std::string error;
  ASSERT_TRUE(m_bob.startRegistered(m_registrar, options, &error)) << error;
  m_program = Running(RegistrarAccount("secret"));
  ASSERT_TRUE(m_program);
  ASSERT_TRUE(WaitFor([&] { return m_program.FirstAccountRegistered(); }, kServerWaitMs)) << "alice did not register";

  // The headset chosen as the speaker by the name a user knows.
  TfrmSettingsEditor* d = OpenMediaPage();
  ASSERT_NE(d, nullptr);
  QComboBox* speaker = SpeakerList(d);
  EXPECT_EQ(ItemTexts(speaker), (QStringList{"Default output (Laptop Speakers)", "Laptop Speakers", "USB Headset"}));
  const int headsetItem = speaker->findText("USB Headset");
  ASSERT_GE(headsetItem, 0);
  speaker->setCurrentIndex(headsetItem);
  const std::string shot = std::string("settings_speaker_") + qxtest::SoundServerName(GetParam());
  test::SaveScreenshot(d, shot + "_chosen");
  d->btnOK->click();

  ASSERT_TRUE(m_program.Wiring().Engine()->CallCommands().MakeCall("bob", 0, true, false));
  ASSERT_TRUE(WaitFor([&] { return m_bob.eventCount("CALL_ESTABLISHED") >= 1; }, kServerWaitMs))
      << "bob did not answer";
  {
    const std::string other = m_server.file("speakers-first.raw");
    const pid_t r = m_server.record(kSpeakers, other);
    ASSERT_TRUE(HeardOn(kHeadset, "headset-first")) << "the call is not heard on the chosen headset";
    m_server.stop(r);
    EXPECT_EQ(BobBlocks(other), 0u) << "the call plays on the speakers too";
  }

  // Unplugged mid-call, with the dialog open: the default plays the call,
  // the log tells, the list keeps the choice marked.
  d = OpenMediaPage();
  ASSERT_NE(d, nullptr);
  speaker = SpeakerList(d);
  ASSERT_TRUE(m_server.unloadModule(m_headset));
  ASSERT_TRUE(WaitFor(
      [&] {
        return m_log.Said("WARNING AS - OutputDevice \"USB_Headset\" is not connected: using the default device");
      },
      kServerWaitMs))
      << "the log is silent on the headset's going";
  EXPECT_TRUE(HeardOn(kSpeakers, "speakers")) << "the call did not move to the default sink";
  ASSERT_TRUE(WaitFor([&] { return speaker->currentText().startsWith("Not connected"); }, kServerWaitMs))
      << ItemTexts(speaker).join(" | ").toStdString();
  EXPECT_EQ(ItemTexts(speaker), (QStringList{"Default output (Laptop Speakers)", "Laptop Speakers",
                                             "Not connected: USB_Headset (the default device plays)"}));
  EXPECT_EQ(speaker->currentData().toString(), kHeadset);
  EXPECT_EQ(speaker->toolTip(), speaker->currentText()) << "the narrow box hides the rest of the entry";
  const QPalette& palette = speaker->palette();
  const QColor hint = speaker->itemData(speaker->currentIndex(), Qt::ForegroundRole).value<QColor>();
  EXPECT_TRUE(hint.isValid()) << "the missing device is not set apart";
  EXPECT_NE(hint, palette.color(QPalette::Text));
  test::SaveScreenshot(d, shot + "_unplugged");
  // OK on the marked item keeps the headset chosen.
  d->btnOK->click();

  // Plugged in again: the call returns to it and leaves the speakers.
  d = OpenMediaPage();
  ASSERT_NE(d, nullptr);
  speaker = SpeakerList(d);
  ASSERT_GE(m_server.loadSink(kHeadset, "USB Headset", 44100), 0);
  ASSERT_TRUE(WaitFor([&] { return m_log.Said("MESSAGE AS - OutputDevice \"USB_Headset\" is back"); }, kServerWaitMs))
      << "the log is silent on the headset's return";
  EXPECT_TRUE(HeardOn(kHeadset, "headset-again")) << "the call did not return to the headset";
  {
    const std::string other = m_server.file("speakers-after.raw");
    const pid_t r = m_server.record(kSpeakers, other);
    ASSERT_TRUE(WaitFor([&] { return Recorded(other).size() >= kRecentSamples; }, kServerWaitMs));
    m_server.stop(r);
    EXPECT_EQ(BobBlocks(other), 0u) << "the call still plays on the speakers";
  }
  ASSERT_TRUE(WaitFor([&] { return speaker->currentText() == "USB Headset"; }, kServerWaitMs))
      << ItemTexts(speaker).join(" | ").toStdString();
  EXPECT_EQ(ItemTexts(speaker), (QStringList{"Default output (Laptop Speakers)", "Laptop Speakers", "USB Headset"}));
  for (int i = 0; i < speaker->count(); ++i)
    EXPECT_FALSE(speaker->itemData(i, Qt::ForegroundRole).isValid()) << "item " << i << " still set apart";
  test::SaveScreenshot(d, shot + "_back");
  d->btnCancel->click();

  m_program.Wiring().Engine()->CallCommands().HangUpActiveLine();
  ASSERT_TRUE(WaitFor([&] { return m_bob.eventCount("CALL_CLOSED") >= 1; }, kServerWaitMs));
  ASSERT_TRUE(WaitFor([&] { return m_program.Wiring().Lines()->GetCallCount() == 0; }, kServerWaitMs));
  // The choice the program keeps for its next start is still the headset.
  m_program.reset();
  fd::TMyRegistry saved;
  ASSERT_TRUE(fd::LoadRegistryFile(SaveFile(), saved, fd::StoreKeyText(), fd::kStoreFileMarker));
  ASSERT_TRUE(saved.OpenKey("\\Media\\Audio\\", false));
  EXPECT_EQ(fd::UnquoteValue(saved.ReadString("SpeakerDevice", "")), kHeadset);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerSoundInTheProgram,
                         ::testing::Values(qxtest::SoundServerKind::PulseAudio, qxtest::SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(qxtest::SoundServerName(info.param)); });

}  // namespace
}  // namespace quorix::ui
