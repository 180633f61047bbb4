// The audio panel of the device dialog (the settings dialog's media page
// shares it) on ALSA's real device and mixer path. There is no sound card
// here, and ALSA's softvol PCM needs a card's control device for its
// control, so a test configuration names the engine tests' control
// plug-in as the card "qxmixer"'s mixer, beside file PCMs that play into
// files; a second card of the plug-in keeps its values in a file, so
// amixer in a process of its own reaches the same card; converter plug-ins are listed by the configuration but not by
// the panel. The settings dialog's ring preview plays into the ring device's file.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRadioButton>
#include <QSlider>
#include <QStandardPaths>
#include <QToolButton>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/audio_device.h"
#include "platform/wav_file.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/my_new_mixer.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/media_panels.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/special_audio_dialog.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/support/process_wait.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using fd::test::EnvGuard;
using fd::test::TempDir;
using test::WaitFor;

constexpr const char* kSystemConf = "/usr/share/alsa/alsa.conf";

// The path of a library this process has loaded whose name holds part;
// empty when none has.
std::string LoadedLibrary(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) return line.substr(slash);
  }
  return {};
}

class AlsaAudioPanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kSystemConf)) GTEST_SKIP() << "ALSA is not installed";
    test::EnsureApplication();
    fd::CreateListenerList();
    fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
    const std::string conf = dir.path() + "/asound.conf";
    std::ofstream(conf) << "ctl_type.qxtest { lib \"" QX_TEST_CTL_PLUGIN "\" }\n"
                        << "ctl.qxmixer { type qxtest }\n"
                        << FilePcm("qxmixer", "Test card", "card.raw")
                        << FilePcm("qxsecond", "Second card", "second.raw") << "ctl.qxshared { type qxtest state \""
                        << dir.path() << "/mixer.state\" }\n"
                        << FilePcm("qxshared", "Shared card", "shared.raw")
                        << "pcm.speexrate_qx { type null hint { show on description \"A rate converter\" } }\n"
                        << "pcm.surround40_qx { type null hint { show on description \"A channel mapper\" } }\n";
    alsaConfig.emplace("ALSA_CONFIG_PATH", std::string(kSystemConf) + ":" + conf);
    snd_config_update_free_global();
    ASSERT_GE(snd_ctl_open(&raw, "qxmixer", 0), 0) << "the test control plug-in loads";
    // Every test starts from the card's first values.
    void* plugin = dlopen(QX_TEST_CTL_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_TRUE(plugin);
    auto reset = reinterpret_cast<void (*)()>(dlsym(plugin, "qxtest_reset"));
    ASSERT_TRUE(reset);
    reset();
    dlclose(plugin);
  }
  void TearDown() override {
    settingsDialog.reset();
    dialog.reset();
    if (raw) snd_ctl_close(raw);
    fd::LanguageTexts().CurrentTable.Clear();
    fd::FreeListenerList();
  }

  std::string FilePcm(const char* name, const char* description, const char* file) {
    return std::string("pcm.") + name + " { type file slave.pcm \"null\" file \"" + dir.path() + "/" + file +
           "\" format \"raw\" hint { show on description \"" + description + "\" } }\n";
  }

  TfrmSpecialAudioSettings& Open() {
    TMediaContext media;
    media.audio = [this] { return &audio; };
    dialog = std::make_unique<TfrmSpecialAudioSettings>(model, media);
    dialog->ShowPage(false);
    return *dialog;
  }

  // The control's value as another program sees it, and a change another
  // program makes (amixer's way: its own handle on the card's controls).
  long Raw(const char* name, unsigned channel = 0) {
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_interface(v, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_value_set_name(v, name);
    EXPECT_GE(snd_ctl_elem_read(raw, v), 0) << name;
    return snd_ctl_elem_value_get_integer(v, channel);
  }
  void SetRaw(const char* name, long value, unsigned channels) {
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_interface(v, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_value_set_name(v, name);
    for (unsigned c = 0; c < channels; ++c) snd_ctl_elem_value_set_integer(v, c, value);
    ASSERT_GE(snd_ctl_elem_write(raw, v), 0) << name;
  }
  static QStringList Items(const QComboBox* list) {
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
    return items;
  }

  // The settings dialog on the shipped defaults, its ring tones from sounds.
  TfrmSettingsEditor& OpenSettings() {
    std::string error;
    EXPECT_TRUE(fd::PackStoreText(test::ShippedSettingsText(), store, QX_RESOURCES_DIR, error)) << error;
    model.LoadSettingsFromStore();
    model.Vars.SettingsEnabled = true;
    model.Vars.AllowUserRingTone = true;
    model.Vars.RingToneIndex = 4;
    TSettingsDialogContext c(model);
    c.audio = [this] { return &audio; };
    c.sounds = [this] { return &sounds; };
    c.media.audio = [this] { return &audio; };
    settingsDialog = std::make_unique<TfrmSettingsEditor>(c);
    settingsDialog->LoadSettings();
    settingsDialog->show();
    return *settingsDialog;
  }
  // The raw samples a file PCM has written so far.
  std::vector<int16_t> Played(const char* file) {
    std::vector<int16_t> samples;
    std::ifstream in(dir.path() + "/" + file, std::ios::binary);
    int16_t v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
    return samples;
  }

  TempDir dir{"qx-alsa-panel"};
  EnvGuard backend{qx::kAudioBackendEnv, "alsa"};
  std::optional<EnvGuard> alsaConfig;
  snd_ctl_t* raw = nullptr;
  fd::TMyRegistry store;
  fd::TSettingsModel model{store};
  en::TAudioSettings audio;
  std::unique_ptr<TfrmSpecialAudioSettings> dialog;
  fd::TAudioResources sounds;
  std::unique_ptr<TfrmSettingsEditor> settingsDialog;
};

TEST_F(AlsaAudioPanel, ListsTheCardsNotTheConvertersAndRebuildsTheMixerForAnotherDevice) {
  TfrmSpecialAudioSettings& d = Open();
  TAudioPanel* panel = d.Audio();
  const TAudioPanel::TColumnControls& out = panel->Column(TAudioPanel::kOutput);
  const QStringList outputs = Items(out.list);
  ASSERT_FALSE(outputs.isEmpty());
  EXPECT_EQ(outputs.front(), "default");
  EXPECT_TRUE(outputs.contains("qxmixer")) << outputs.join(", ").toStdString();
  EXPECT_TRUE(outputs.contains("qxsecond"));
  for (const char* converter : {"speexrate_qx", "surround40_qx", "null"})
    EXPECT_FALSE(outputs.contains(converter)) << converter;
  // The entry whole, then ALSA's description of the card.
  EXPECT_EQ(out.list->itemData(int(outputs.indexOf("qxmixer")), Qt::ToolTipRole).toString(), "qxmixer\nTest card");
  EXPECT_EQ(out.list->itemData(int(outputs.indexOf("qxmixer")), Qt::AccessibleDescriptionRole).toString(), "Test card");
  EXPECT_EQ(Items(panel->Column(TAudioPanel::kRing).list), outputs);

  // The card with a mixer: its lines, with the control's values.
  out.list->setCurrentIndex(int(outputs.indexOf("qxmixer")));
  EXPECT_EQ(audio.GetOutputDeviceName(), "qxmixer");
  ASSERT_TRUE(WaitFor([&] {
    return panel->Mixer(TAudioPanel::kOutput) && panel->Mixer(TAudioPanel::kOutput)->ControlName() == "qxmixer";
  })) << "the output's mixer was not rebuilt";
  EXPECT_EQ(out.main.name->text(), "Master");
  EXPECT_EQ(out.wave.name->text(), "PCM");
  EXPECT_TRUE(out.main.volume->isEnabled());
  EXPECT_EQ(out.main.volume->value(), 74);
  EXPECT_EQ(out.wave.volume->value(), 50);
  EXPECT_TRUE(out.main.mute->isEnabled());
  EXPECT_FALSE(out.wave.mute->isEnabled()) << "the PCM line has no switch";
  test::SaveScreenshot(&d, "device_dialog_alsa_card");

  // A device without a mixer: the lines go off.
  out.list->setCurrentIndex(int(outputs.indexOf("qxsecond")));
  ASSERT_TRUE(WaitFor([&] { return !out.main.volume->isEnabled(); })) << "the old card's mixer stayed";
  EXPECT_EQ(out.main.name->text(), "");
  EXPECT_FALSE(out.main.mute->isEnabled());
  EXPECT_EQ(panel->Column(TAudioPanel::kOutput).list->currentText(), "qxsecond");
}

TEST_F(AlsaAudioPanel, SlidersAndBoxesSetTheCardsControls) {
  audio.SetOutputDeviceName("qxmixer");
  audio.SetInputDeviceName("qxmixer");
  TfrmSpecialAudioSettings& d = Open();
  TAudioPanel* panel = d.Audio();
  const TAudioPanel::TColumnControls& out = panel->Column(TAudioPanel::kOutput);
  const TAudioPanel::TColumnControls& in = panel->Column(TAudioPanel::kInput);
  ASSERT_TRUE(out.main.volume->isEnabled());
  ASSERT_TRUE(in.main.volume->isEnabled());
  EXPECT_EQ(in.main.name->text(), "Mic");
  EXPECT_EQ(in.wave.name->text(), "Capture");
  struct Row {
    const char* what;
    QSlider* slider;
    int value;
    const char* control;
    long raw;
  };
  const Row rows[] = {
      {"speaker main", out.main.volume, 50, "Master Playback Volume", 32767},
      {"speaker wave", out.wave.volume, 30, "PCM Playback Volume", 50},
      {"microphone main", in.main.volume, 0, "Mic Capture Volume", 0},
      {"microphone wave", in.wave.volume, 50, "Capture Volume", 34},
  };
  for (const Row& r : rows) {
    r.slider->setValue(r.value);
    EXPECT_EQ(Raw(r.control), r.raw) << r.what;
  }
  EXPECT_EQ(Raw("Master Playback Volume", 1), 32767) << "every channel";
  out.main.mute->click();
  EXPECT_EQ(Raw("Master Playback Switch", 0), 0);
  EXPECT_EQ(Raw("Master Playback Switch", 1), 0);
  in.main.mute->click();
  EXPECT_EQ(Raw("Mic Capture Switch"), 0);
  out.main.mute->click();
  EXPECT_EQ(Raw("Master Playback Switch", 0), 1);
}

TEST_F(AlsaAudioPanel, ChangesMadeElsewhereMoveTheSliderUnlessTheUserHoldsIt) {
  audio.SetOutputDeviceName("qxmixer");
  TfrmSpecialAudioSettings& d = Open();
  const TAudioPanel::TColumnControls& out = d.Audio()->Column(TAudioPanel::kOutput);
  ASSERT_EQ(out.main.volume->value(), 74);

  SetRaw("Master Playback Volume", 6553, 2);
  ASSERT_TRUE(WaitFor([&] { return out.main.volume->value() == 9; })) << out.main.volume->value();
  SetRaw("Master Playback Switch", 0, 2);
  ASSERT_TRUE(WaitFor([&] { return out.main.mute->isChecked(); }));
  // Following the card writes nothing back.
  EXPECT_EQ(Raw("Master Playback Volume"), 6553);

  // Held with the mouse, the slider stays where the user has it; the next
  // change after it is let go moves it again.
  out.main.volume->setSliderDown(true);
  ASSERT_EQ(d.Audio()->DraggedSlider(), out.main.volume);
  SetRaw("Master Playback Volume", 65535, 2);
  SetRaw("PCM Playback Volume", 120, 1);
  ASSERT_TRUE(WaitFor([&] { return out.wave.volume->value() == 100; })) << "the other line follows";
  EXPECT_EQ(out.main.volume->value(), 9);
  out.main.volume->setSliderDown(false);
  EXPECT_EQ(d.Audio()->DraggedSlider(), nullptr);
  SetRaw("Master Playback Volume", 32768, 2);
  ASSERT_TRUE(WaitFor([&] { return out.main.volume->value() == 50; })) << out.main.volume->value();
}

TEST_F(AlsaAudioPanel, AmixerInAnotherProcessMovesTheSliderAndSeesTheUsersMoves) {
  const QString amixer = QStandardPaths::findExecutable("amixer");
  if (amixer.isEmpty()) GTEST_SKIP() << "amixer is not installed (alsa-utils)";
  audio.SetOutputDeviceName("qxshared");
  TfrmSpecialAudioSettings& d = Open();
  TAudioPanel* panel = d.Audio();
  const TAudioPanel::TColumnControls& out = panel->Column(TAudioPanel::kOutput);
  ASSERT_NE(panel->Mixer(TAudioPanel::kOutput), nullptr);
  ASSERT_EQ(panel->Mixer(TAudioPanel::kOutput)->ControlName(), "qxshared");
  ASSERT_EQ(out.main.volume->value(), 74);
  // In a sanitizer build the plug-in needs the sanitizer's runtime first in
  // amixer too.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const std::string runtime = LoadedLibrary("libasan.so");
  if (!runtime.empty()) {
    env.insert("LD_PRELOAD", QString::fromStdString(runtime));
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
  }
  const auto run = [&](const QStringList& args) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(amixer, QStringList{"-D", "qxshared"} + args);
    EXPECT_TRUE(qxtest::WaitFinished(p, 30000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
  };

  run({"cset", "name=Master Playback Volume", "32768"});
  ASSERT_TRUE(WaitFor([&] { return out.main.volume->value() == 50; })) << out.main.volume->value();
  run({"cset", "name=Master Playback Switch", "off"});
  ASSERT_TRUE(WaitFor([&] { return out.main.mute->isChecked(); }));

  // What the user sets, amixer reads.
  out.main.volume->setValue(30);
  out.main.mute->click();
  EXPECT_TRUE(run({"cget", "name=Master Playback Volume"}).contains(": values=19660,19660"));
  EXPECT_TRUE(run({"cget", "name=Master Playback Switch"}).contains(": values=on,on"));

  // Held with the mouse, the slider keeps the user's place while the other
  // line follows amixer.
  out.main.volume->setSliderDown(true);
  run({"cset", "name=Master Playback Volume", "65535"});
  run({"cset", "name=PCM Playback Volume", "120"});
  ASSERT_TRUE(WaitFor([&] { return out.wave.volume->value() == 100; })) << out.wave.volume->value();
  EXPECT_EQ(out.main.volume->value(), 30);
  out.main.volume->setSliderDown(false);
}

// A device chosen in the settings dialog changes its own role only: the
// roles left at the system default ("") stay there, not at "default", the
// entry that played for them (a later default, or a server's default entry,
// may differ).
TEST_F(AlsaAudioPanel, ChoosingOneRolesDeviceLeavesTheOthersAsTheyWere) {
  TfrmSettingsEditor& d = OpenSettings();
  auto* speaker = d.findChild<QComboBox*>("cmbAudioOutputDevice");
  auto* ring = d.findChild<QComboBox*>("cmbAudioRingDevice");
  auto* microphone = d.findChild<QComboBox*>("cmbAudioInputDevice");
  ASSERT_TRUE(speaker && ring && microphone);
  const QStringList outputs = Items(speaker);
  ASSERT_TRUE(outputs.contains("qxmixer") && outputs.contains("qxsecond")) << outputs.join(", ").toStdString();
  using Names = std::vector<std::string>;  // microphone, speaker, ring
  const auto names = [&] {
    return Names{audio.GetInputDeviceName(), audio.GetOutputDeviceName(), audio.GetRingDeviceName()};
  };
  ASSERT_EQ(names(), (Names{"", "", ""}));
  speaker->setCurrentIndex(int(outputs.indexOf("qxmixer")));
  EXPECT_EQ(names(), (Names{"", "qxmixer", ""}));
  ring->setCurrentIndex(int(outputs.indexOf("qxsecond")));
  EXPECT_EQ(names(), (Names{"", "qxmixer", "qxsecond"}));
  // Back to the default entry: that role is "default" now, as the user chose.
  speaker->setCurrentIndex(0);
  EXPECT_EQ(names(), (Names{"", "default", "qxsecond"}));
  EXPECT_EQ(microphone->currentText(), "default");
}

TEST_F(AlsaAudioPanel, TheRingPreviewPlaysOnTheRingDeviceAndFollowsTheTone) {
  // The user's tone: every sample 2000, played at the phone's level.
  const std::string user = dir.path() + "/mine.wav";
  {
    std::vector<uint8_t> bytes(qx::kWavHeaderBytes + 2 * 4000);
    qx::makeWavHeader(2 * 4000, bytes.data());
    for (size_t i = qx::kWavHeaderBytes; i < bytes.size(); i += 2) {
      bytes[i] = uint8_t(2000 & 0xFF);
      bytes[i + 1] = uint8_t(2000 >> 8);
    }
    std::ofstream(user, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ASSERT_TRUE(sounds.LoadUserRingWave(user));
  audio.SetRingDeviceName("qxsecond");
  audio.SetSpeakerAttenuation(50);
  TfrmSettingsEditor& d = OpenSettings();
  auto* play = d.findChild<QToolButton*>("PngSpeedButton5");
  ASSERT_NE(play, nullptr);
  const auto count = [](const std::vector<int16_t>& s, size_t from, int16_t value) {
    return size_t(std::count(s.begin() + std::ptrdiff_t(std::min(from, s.size())), s.end(), value));
  };

  play->click();
  EXPECT_EQ(d.RingPreviewTone(), 4);
  ASSERT_TRUE(WaitFor([&] { return count(Played("second.raw"), 0, 1000) > 6000; }))
      << "the user's tone did not loop on the ring device's file";
  EXPECT_TRUE(Played("card.raw").empty()) << "the preview played on another device";

  // A system tone clicked while it plays takes over.
  const size_t mark = Played("second.raw").size();
  d.findChild<QRadioButton*>("Radio_RingSys2")->click();
  EXPECT_EQ(d.RingPreviewTone(), 2);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<int16_t> s = Played("second.raw");
        return s.size() > mark + 8000 && s.size() - mark > count(s, mark, 1000) + count(s, mark, 0) + 4000;
      }))
      << "the system tone did not follow";
  play->click();
  EXPECT_EQ(d.RingPreviewTone(), 0);
}

}  // namespace
}  // namespace quorix::ui
