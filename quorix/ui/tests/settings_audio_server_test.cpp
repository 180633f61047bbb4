// The audio panel's device lists on a sound server: a PulseAudio daemon of
// the test's own whose null sinks stand in for the laptop's speakers and a
// USB headset. The lists show the descriptions a user knows and select by
// the stable node names; a chosen device unplugged stays in its list,
// marked, while the default plays; a device plugged in appears.
#include <gtest/gtest.h>

#include <QComboBox>

#include "platform/audio_device.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/media_panels.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/support/pulse_server.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using test::WaitFor;

QStringList ItemTexts(const QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

class ServerAudioPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ready()) GTEST_SKIP() << server.why();
    test::EnsureApplication();
    fd::CreateListenerList();
    fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
    ASSERT_GE(server.loadSink("Laptop_Speakers", "Laptop Speakers"), 0);
    headset = server.loadSink("USB_Headset", "USB Headset", 44100);
    ASSERT_GE(headset, 0);
    ASSERT_TRUE(server.pactl({"set-default-sink", "Laptop_Speakers"}));
  }
  void TearDown() override {
    fd::LanguageTexts().CurrentTable.Clear();
    fd::FreeListenerList();
  }

  qxtest::PulseServer server{""};
  fd::test::EnvGuard backend{qx::kAudioBackendEnv, "pulse"};
  int headset = -1;
};

TEST_F(ServerAudioPanel, ListsByDescriptionAndMarksAChosenDeviceThatWent) {
  en::TAudioSettings audio;
  audio.SetOutputDeviceName("USB_Headset");
  audio.SetRingDeviceName("Laptop_Speakers");
  audio.StartDeviceWatch();
  TAudioPanel panel([&] { return &audio; }, false);
  panel.FillAudioDevices();
  QComboBox* speaker = panel.Column(TAudioPanel::kOutput).list;
  QComboBox* ring = panel.Column(TAudioPanel::kRing).list;
  EXPECT_EQ(ItemTexts(speaker), (QStringList{"Default output (Laptop Speakers)", "Laptop Speakers", "USB Headset"}));
  EXPECT_EQ(speaker->currentText(), "USB Headset");
  EXPECT_EQ(ring->currentText(), "Laptop Speakers");
  // The stored name is the node name, not the text shown.
  speaker->setCurrentIndex(1);
  EXPECT_EQ(audio.GetOutputDeviceName(), "Laptop_Speakers");
  speaker->setCurrentIndex(2);
  EXPECT_EQ(audio.GetOutputDeviceName(), "USB_Headset");

  // Unplugged: still chosen, marked, and the default plays in its place.
  ASSERT_TRUE(server.unloadModule(headset));
  ASSERT_TRUE(WaitFor(
      [&] {
        return speaker->count() == 3 && speaker->currentIndex() == 2 &&
               speaker->currentText().startsWith("Not connected");
      },
      20000))
      << ItemTexts(speaker).join(" | ").toStdString();
  EXPECT_EQ(speaker->currentText(), "Not connected: USB_Headset (the default device plays)");
  EXPECT_EQ(audio.GetOutputDeviceName(), "USB_Headset");
  EXPECT_EQ(audio.GetOutputDeviceID(), 0);
  EXPECT_EQ(ring->currentText(), "Laptop Speakers");

  // Another device plugged in shows; the headset back is chosen again.
  ASSERT_GE(server.loadSink("Desk_Speakers", "Desk Speakers"), 0);
  ASSERT_TRUE(WaitFor([&] { return ItemTexts(ring).contains("Desk Speakers"); }, 20000));
  ASSERT_GE(server.loadSink("USB_Headset", "USB Headset", 44100), 0);
  ASSERT_TRUE(WaitFor([&] { return speaker->currentText() == "USB Headset"; }, 20000))
      << ItemTexts(speaker).join(" | ").toStdString();
  EXPECT_EQ(ItemTexts(speaker),
            (QStringList{"Default output (Laptop Speakers)", "Laptop Speakers", "Desk Speakers", "USB Headset"}));
  panel.StopFollowing();
}

}  // namespace
}  // namespace quorix::ui
