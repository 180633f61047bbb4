// The audio panel's device lists on a sound server: a PulseAudio daemon of
// the test's own whose null sinks stand in for the laptop's speakers and a
// USB headset. The lists show the descriptions a user knows and select by
// the stable node names; a chosen device unplugged stays in its list,
// marked, while the default plays; a device plugged in appears.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QComboBox>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include "platform/audio_device.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/mixboard.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/media_panels.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/whole_entries.h"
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
      }))
      << ItemTexts(speaker).join(" | ").toStdString();
  EXPECT_EQ(speaker->currentText(), "Not connected: USB_Headset (the default device plays)");
  EXPECT_EQ(audio.GetOutputDeviceName(), "USB_Headset");
  EXPECT_EQ(audio.GetOutputDeviceID(), 0);
  EXPECT_EQ(ring->currentText(), "Laptop Speakers");

  // Another device plugged in shows; the headset back is chosen again.
  ASSERT_GE(server.loadSink("Desk_Speakers", "Desk Speakers"), 0);
  ASSERT_TRUE(WaitFor([&] { return ItemTexts(ring).contains("Desk Speakers"); }));
  ASSERT_GE(server.loadSink("USB_Headset", "USB Headset", 44100), 0);
  ASSERT_TRUE(WaitFor([&] { return speaker->currentText() == "USB Headset"; }))
      << ItemTexts(speaker).join(" | ").toStdString();
  EXPECT_EQ(ItemTexts(speaker),
            (QStringList{"Default output (Laptop Speakers)", "Laptop Speakers", "Desk Speakers", "USB Headset"}));
  panel.StopFollowing();
}

// Descriptions as desktops give them, longer than the page's narrow columns:
// each column's open list shows every entry whole, and the entry, its tool
// tip and what a screen reader reads carry the whole description and the
// node name it is stored by.
TEST_F(ServerAudioPanel, TheOpenListsShowWholeDescriptions) {
  struct Device {
    const char *name, *description;
    bool source;
  };
  const Device devices[] = {
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", false},
      {"alsa_output.usb-GN_Netcom_A_S_Jabra_EVOLVE_20_MS-00.mono", "Jabra EVOLVE 20 MS Mono", false},
      {"bluez_output.00_1B_66_A1_B2_C3.headset-head-unit", "WH-1000XM4 (Headset Head Unit, HFP mSBC)", false},
      {"alsa_input.usb-GN_Netcom_A_S_Jabra_EVOLVE_20_MS-00.mono-fallback", "Jabra EVOLVE 20 MS Mono Microphone", true},
  };
  for (const Device& d : devices) {
    if (!d.source) {
      ASSERT_GE(server.loadSink(d.name, d.description), 0) << d.name;
      continue;
    }
    ASSERT_TRUE(server.pactl({"load-module", "module-null-source", std::string("source_name=") + d.name,
                              std::string("description='") + d.description + "'"}))
        << d.name;
  }
  en::TAudioSettings audio;
  audio.SetOutputDeviceName(devices[2].name);
  // A device chosen once and not here: its entry is the longest.
  audio.SetRingDeviceName("alsa_output.usb-Logitech_USB_Headset-00.analog-stereo");
  // Fusion widens a list by itself; a style that draws it as a plain list
  // does not.
  test::ForEachListStyle([&](QStyle* style, const QString& key) {
    TAudioPanel panel([&] { return &audio; }, false);
    for (int c : {TAudioPanel::kInput, TAudioPanel::kOutput, TAudioPanel::kRing}) panel.Column(c).list->setStyle(style);
    panel.resize(460, 400);
    panel.show();
    panel.FillAudioDevices();
    for (int c : {TAudioPanel::kInput, TAudioPanel::kOutput, TAudioPanel::kRing}) {
      QComboBox* list = panel.Column(c).list;
      SCOPED_TRACE(list->objectName().toStdString());
      list->showPopup();
      QAbstractItemView* view = list->view();
      ASSERT_TRUE(view->isVisible());
      const QFontMetrics metrics = view->fontMetrics();
      for (int i = 0; i < list->count(); ++i) {
        const QString text = list->itemText(i);
        EXPECT_GE(view->viewport()->width(), metrics.horizontalAdvance(text)) << text.toStdString() << " is cut";
        EXPECT_TRUE(list->itemData(i, Qt::ToolTipRole).toString().startsWith(text)) << text.toStdString();
      }
      if (c == TAudioPanel::kRing) test::SaveScreenshot(view->window(), "audio_ring_list_open_" + key.toStdString());
      list->hidePopup();
    }
    panel.StopFollowing();
  });
  TAudioPanel panel([&] { return &audio; }, false);
  panel.FillAudioDevices();
  // Each description the server gave is listed whole, and tells its node
  // name in its tool tip and to a screen reader.
  for (const Device& d : devices) {
    QComboBox* list = panel.Column(d.source ? TAudioPanel::kInput : TAudioPanel::kOutput).list;
    const int item = list->findData(QString(d.name));
    ASSERT_GE(item, 0) << d.name;
    EXPECT_EQ(list->itemText(item), d.description);
    EXPECT_EQ(list->itemData(item, Qt::ToolTipRole).toString(), QString(d.description) + "\n" + d.name);
    EXPECT_EQ(list->itemData(item, Qt::AccessibleDescriptionRole).toString(), d.name);
  }
  // The box says the entry it shows, however narrow it is.
  QComboBox* speaker = panel.Column(TAudioPanel::kOutput).list;
  EXPECT_EQ(speaker->currentText(), devices[2].description);
  EXPECT_EQ(speaker->toolTip(), devices[2].description);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(speaker);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->text(QAccessible::Description), devices[2].description);
  QComboBox* ring = panel.Column(TAudioPanel::kRing).list;
  EXPECT_TRUE(ring->toolTip().contains("alsa_output.usb-Logitech_USB_Headset-00.analog-stereo"));
  panel.StopFollowing();
}

// The settings' media page, as wide as the dialog makes it, on a server
// whose devices have the long descriptions desktops give: each closed
// device box shows its entry whole, the default's device named too. The
// ring tone's preview plays on the ring device as the ring does: an event
// stream to the server.
TEST_F(ServerAudioPanel, TheSettingsMediaPageShowsTheChosenDevicesWholeAndPreviewsTheRingAsAnEvent) {
  ASSERT_GE(server.loadSink("alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"), 0);
  ASSERT_TRUE(server.pactl({"set-default-sink", "alsa_output.pci-0000_00_1f.3.analog-stereo"}));
  ASSERT_TRUE(server.pactl({"load-module", "module-null-source",
                            "source_name=alsa_input.usb-GN_Netcom_A_S_Jabra_EVOLVE_20_MS-00.mono-fallback",
                            "description='Jabra EVOLVE 20 MS Mono Microphone'"}));
  en::TAudioSettings audio;
  audio.SetInputDeviceName("alsa_input.usb-GN_Netcom_A_S_Jabra_EVOLVE_20_MS-00.mono-fallback");
  audio.SetRingDeviceName("USB_Headset");
  fd::TMyRegistry store;
  fd::TSettingsModel model{store};
  std::string error;
  ASSERT_TRUE(fd::PackStoreText(test::ShippedSettingsText(), store, QX_RESOURCES_DIR, error)) << error;
  model.LoadSettingsFromStore();
  fd::TAudioResources sounds;  // the generated ring tone 1
  TSettingsDialogContext context(model);
  context.audio = [&] { return &audio; };
  context.sounds = [&] { return &sounds; };
  TfrmSettingsEditor dialog(context);
  dialog.LoadSettings();
  dialog.ShowWorkPage(TfrmSettingsEditor::kMediaPage, 0, true);
  dialog.show();
  QApplication::processEvents();
  const QString expected[] = {"Jabra EVOLVE 20 MS Mono Microphone", "Default output (Built-in Audio Analog Stereo)",
                              "USB Headset"};
  for (int c : {TAudioPanel::kInput, TAudioPanel::kOutput, TAudioPanel::kRing}) {
    auto* box = static_cast<TElidingComboBox*>(dialog.AudioPanel()->Column(c).list);
    SCOPED_TRACE(box->objectName().toStdString());
    EXPECT_EQ(box->currentText(), expected[c]);
    EXPECT_EQ(box->ShownText(), box->currentText()) << "the closed box cuts it";
  }
  test::SaveScreenshot(&dialog, "settings_media_server_devices");

  const std::string recorded = server.file("preview.raw");
  const pid_t recorder = server.record("USB_Headset", recorded);
  dialog.findChild<QToolButton*>("PngSpeedButton5")->click();
  ASSERT_NE(dialog.RingPreviewTone(), 0);
  std::string inputs;
  ASSERT_TRUE(WaitFor(
      [&] {
        inputs.clear();
        return server.pactl({"list", "sink-inputs"}, &inputs) && inputs.find("media.role") != std::string::npos;
      },
      20000))
      << inputs;
  EXPECT_NE(inputs.find("media.role = \"event\""), std::string::npos) << inputs;
  dialog.findChild<QToolButton*>("PngSpeedButton5")->click();
  server.stop(recorder);
  dialog.StopFollowing();
}

// The set-up wizard (the library the program runs) lists the server's
// devices with the very texts the settings' lists show.
TEST_F(ServerAudioPanel, TheSetUpWizardListsTheDevicesAsTheSettingsDo) {
  ASSERT_TRUE(server.pactl({"load-module", "module-null-source", "source_name=Desk_Mic", "description='Desk Microphone'"}));
  en::TAudioSettings audio;
  audio.SetRingDeviceName("USB_Headset");
  TAudioPanel panel([&] { return &audio; }, false);
  panel.FillAudioDevices();
  const QStringList settingsOutputs = ItemTexts(panel.Column(TAudioPanel::kOutput).list);
  const QStringList settingsInputs = ItemTexts(panel.Column(TAudioPanel::kInput).list);
  ASSERT_TRUE(settingsOutputs.contains("USB Headset")) << settingsOutputs.join(" | ").toStdString();
  ASSERT_TRUE(settingsInputs.contains("Desk Microphone")) << settingsInputs.join(" | ").toStdString();

  fd::TMyRegistry store;
  fd::TSettingsModel model{store};
  std::string error;
  ASSERT_TRUE(fd::PackStoreText(test::ShippedSettingsText(), store, QX_RESOURCES_DIR, error)) << error;
  model.LoadSettingsFromStore();
  QStringList speaker, ring, microphone;
  bool seen = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* wizard = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "frmMixboardMain" && w->isVisible()) wizard = w;
    if (!wizard) return;
    poll.stop();
    seen = true;
    auto* next = wizard->findChild<QPushButton*>("cxButton2");
    next->click();  // no measuring server: on to the speaker and ring
    speaker = ItemTexts(wizard->findChild<QComboBox*>("cmbDeviceSpeaker"));
    ring = ItemTexts(wizard->findChild<QComboBox*>("cmbDeviceRing"));
    next->click();
    microphone = ItemTexts(wizard->findChild<QComboBox*>("cmbDeviceMicrophone"));
    wizard->findChild<QPushButton*>("cxButton3")->click();
  });
  poll.start();
  EXPECT_EQ(fd::RunSetupWizard(model, audio, nullptr, {}), fd::TWizardResult::Cancelled);
  ASSERT_TRUE(seen) << "no wizard ran";
  EXPECT_EQ(speaker, settingsOutputs);
  EXPECT_EQ(ring, settingsOutputs);
  EXPECT_EQ(microphone, settingsInputs);
  panel.StopFollowing();
}

}  // namespace
}  // namespace quorix::ui
