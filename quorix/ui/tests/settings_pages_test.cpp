// The settings dialog's global pages on the offscreen platform, against a
// real store: the restart rule, phone behaviour and start at login, the
// provider templates, the video and echo canceller tabs, ring tones, the
// dialing rules, the language and version pages; and the device dialog.
#include "quorix/ui/settings_pages.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "platform/audio_device.h"
#include "platform/install_dirs.h"
#include "platform/version.h"
#include "platform/wav_file.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/my_video_capturer.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/dialing_rules.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/version_marker.h"
#include "quorix/ui/media_panels.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/special_audio_dialog.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/ui_text.h"
#include "tests/support/process_wait.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using fd::test::EnvGuard;
using fd::test::TempDir;
using test::WaitFor;

template <typename T = QWidget>
T* FindOnPage(QObject* parent, const char* name) {
  T* w = parent->findChild<T*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// A camera whose capture the test watches.
class TFakeCamera : public en::TCameraBackend {
 public:
  bool running = false;
  int starts = 0, stops = 0;
  std::vector<std::string> DeviceNames() override { return {"Cam A", "Cam B"}; }
  std::vector<QSize> FrameSizes(int) override { return {}; }
  bool Start(int, QSize, uint32_t, std::function<void(const qx::CameraFrame&)>) override {
    ++starts;
    return running = true;
  }
  void Stop() override {
    if (running) ++stops;
    running = false;
  }
  bool IsRunning() const override { return running; }
};

class SettingsPagesTest : public ::testing::Test {
 public:
  void SetUp() override {
    test::EnsureApplication();
    fd::CreateListenerList();
    std::string error;
    ASSERT_TRUE(fd::PackStoreText(test::ShippedSettingsText(), store, QX_RESOURCES_DIR, error)) << error;
    fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
    fd::LanguageTexts().CrossReference.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/CrossReference.ini"));
    model.LoadSettingsFromStore();
    model.Vars.SettingsEnabled = true;
    model.Vars.AccountSettingsVisible = true;
    model.Vars.MaxProxies = 1;
    auto cam = std::make_unique<TFakeCamera>();
    camera = cam.get();
    capturer = std::make_unique<en::TMyVideoCapturer>(std::move(cam));
  }
  void TearDown() override {
    dialog.reset();
    fd::LanguageTexts().CurrentTable.Clear();
    fd::LanguageTexts().CrossReference.Clear();
    fd::FreeListenerList();
  }

  TMediaContext Media() {
    TMediaContext m;
    m.audio = [this] { return &audio; };
    m.capturer = [this] { return capturer.get(); };
    m.setVideoFrameRate = [this](int fps) { frameRates.push_back(fps); };
    m.connectedVideoCalls = [this] { return videoCalls; };
    m.setEchoCanceller = [this](bool on, int filter, int suppression) { echo.push_back({on, filter, suppression}); };
    return m;
  }
  TSettingsDialogContext Context() {
    TSettingsDialogContext c(model);
    c.audio = [this] { return &audio; };
    c.sounds = [this] { return &sounds; };
    c.providers = [this] { return &providers; };
    c.media = Media();
    return c;
  }
  TfrmSettingsEditor& Open() {
    dialog = std::make_unique<TfrmSettingsEditor>(Context());
    dialog->LoadSettings();
    dialog->show();
    return *dialog;
  }
  void Settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  EnvGuard virtualAudio{qx::kAudioBackendEnv, "virtual"};
  fd::TMyRegistry store;
  fd::TSettingsModel model{store};
  en::TAudioSettings audio;
  fd::TAudioResources sounds;
  fd::TIniTable providers;
  TFakeCamera* camera = nullptr;
  std::unique_ptr<en::TMyVideoCapturer> capturer;
  std::vector<int> frameRates;
  int videoCalls = 0;
  struct Echo {
    bool on;
    int filter, suppression;
    bool operator==(const Echo&) const = default;
  };
  std::vector<Echo> echo;
  std::unique_ptr<TfrmSettingsEditor> dialog;
};

TEST_F(SettingsPagesTest, OnlyNetworkValuesInUseAskForARestart) {
  struct Row {
    const char* name;
    std::function<void(TfrmSettingsEditor&)> edit;
    bool restart;
  };
  const Row rows[] = {
      {"nothing", {}, false},
      {"a behaviour box", [](TfrmSettingsEditor& d) { FindOnPage<QCheckBox>(&d, "chkAllowKnock")->click(); }, false},
      {"SIP port while its box is off",
       [](TfrmSettingsEditor& d) { FindOnPage<QSpinBox>(&d, "spinLocalSipPort")->setValue(5999); }, false},
      {"SIP port box switched on",
       [](TfrmSettingsEditor& d) { FindOnPage<QCheckBox>(&d, "chkUseLocalSipPort")->click(); }, true},
      {"STUN text while STUN is off",
       [](TfrmSettingsEditor& d) { FindOnPage<QLineEdit>(&d, "txtStunServer")->setText("stun.example.test"); }, false},
      {"STUN switched on", [](TfrmSettingsEditor& d) { FindOnPage<QCheckBox>(&d, "chkUseStunServer")->click(); }, true},
      {"automatic address",
       [](TfrmSettingsEditor& d) { FindOnPage<QCheckBox>(&d, "chkUseStunServerDnsFallbackDomain")->click(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    model.Vars.UseLocalSipPort = false;
    model.Vars.UseStunServer = false;
    TfrmSettingsEditor& d = Open();
    if (row.edit) row.edit(d);
    d.SaveSettings();
    EXPECT_EQ(d.NetworkChanged(), row.restart);
  }
  // A value typed while its box is off is stored all the same.
  EXPECT_EQ(model.Vars.StunServer, "stun.example.test");
  EXPECT_EQ(model.Vars.LocalSipPort, 5999);

  // The boxes enable what they switch, and only that.
  TfrmSettingsEditor& d = Open();
  QCheckBox* rtp = FindOnPage<QCheckBox>(&d, "chkUseLocalRtpPort");
  const char* const rtpControls[] = {"spinLocalRtpPort",       "spinLocalRtpPortVideo", "lblLocalRtpPort",
                                     "lblLocalRtpPortDefault", "lblLocalRtpPortVideo",  "lblLocalRtpPortVideoDefault"};
  for (bool on : {true, false}) {
    if (rtp->isChecked() != on) rtp->click();
    for (const char* name : rtpControls) EXPECT_EQ(FindOnPage(&d, name)->isEnabled(), on) << name;
    EXPECT_EQ(FindOnPage(&d, "spinLocalSipPort")->isEnabled(), model.Vars.UseLocalSipPort);
    EXPECT_TRUE(FindOnPage(&d, "chkUseStunServerDnsFallbackDomain")->isEnabled());
  }
}

TEST_F(SettingsPagesTest, BehaviourBoxesAreHeldUntilOkAndStartAtLoginActsAtOnce) {
  TempDir home;
  EnvGuard config("XDG_CONFIG_HOME", home.path());
  model.Vars.IncomingCallAlert_Enabled = false;
  model.Vars.ShowIncomingAlertBox = true;
  model.Vars.AllowKnock = true;
  model.Vars.Remember_Mute = false;
  TfrmSettingsEditor& d = Open();
  EXPECT_TRUE(FindOnPage(&d, "chkShowIncomingAlertBox")->isHidden());
  EXPECT_FALSE(FindOnPage(&d, "chkStripSipSuffix")->isHidden());
  FindOnPage<QCheckBox>(&d, "chkAllowKnock")->click();
  FindOnPage<QCheckBox>(&d, "chkRememberMute")->click();
  EXPECT_TRUE(model.Vars.AllowKnock);  // held until OK
  d.SaveSettings();
  EXPECT_FALSE(model.Vars.AllowKnock);
  EXPECT_TRUE(model.Vars.Remember_Mute);
  // A hidden box writes its value back unchanged.
  EXPECT_TRUE(model.Vars.ShowIncomingAlertBox);

  // Start at login: the entry comes and goes at once, Cancel or not.
  const std::string entry = fd::AutostartFileName(fd::CurrentProgramPlace());
  EXPECT_EQ(entry.rfind(home.path(), 0), 0u) << entry;
  QCheckBox* login = FindOnPage<QCheckBox>(&d, "chkStartWithWindows");
  EXPECT_FALSE(login->isChecked());
  login->click();
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(login->isChecked());
  const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
  if (!validator.isEmpty()) {
    QProcess check;
    check.start(validator, {QString::fromStdString(entry)});
    ASSERT_TRUE(qxtest::WaitFinished(check, 30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
  }
  login->click();
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Without the permission the box only shows the state.
  fd::SetAutostart(fd::CurrentProgramPlace(), true);
  model.Vars.AllowChangeStartWithWindows = false;
  TfrmSettingsEditor& again = Open();
  EXPECT_FALSE(FindOnPage(&again, "chkStartWithWindows")->isEnabled());
  EXPECT_TRUE(FindOnPage<QCheckBox>(&again, "chkStartWithWindows")->isChecked());
}

TEST_F(SettingsPagesTest, ProviderTemplatesFillTheAccountPage) {
  providers.SetText(
      "[Main]\nProvider1=Beta\nProvider2=Alpha\nProvider4=Never\n"
      "[Beta]\nProxyName=\" Beta Voice \"\nSipProxy=  sip.beta.test  \nSipPort=5080\nSTUN=\nNeedUsername=1\n"
      "NeedPassword=1\nUseDNS=1\n"
      "[Alpha]\nProxyName=Alpha Net\nSipProxy=sip.alpha.test\nSipPort=five\nOutboundProxyPort=5070\n"
      "DomainRealm=\"alpha.test\nNATIP=1\n"
      "[Never]\nProxyName=Never\n");
  model.Vars.ProviderPreConfigEnabled = true;
  model.Vars.UseStunServer = false;
  TfrmSettingsEditor& d = Open();
  auto* list = FindOnPage<QComboBox>(&d, "cmbProviderPreConfig");
  ASSERT_EQ(list->count(), 2);
  // Sorted by text, identified by number.
  EXPECT_EQ(list->itemText(0), "Alpha Net");
  EXPECT_EQ(list->itemData(0).toInt(), 2);
  EXPECT_EQ(list->itemText(1), "Beta Voice");
  EXPECT_EQ(list->currentIndex(), -1);

  // Nothing chosen: nothing happens.
  FindOnPage<QToolButton>(&d, "btnProviderPreConfig")->click();
  EXPECT_EQ(FindOnPage<QLineEdit>(&d, "txtAccountProxyServer")->text(), "");

  list->setCurrentIndex(1);
  FindOnPage<QToolButton>(&d, "btnProviderPreConfig")->click();
  EXPECT_EQ(FindOnPage<QLineEdit>(&d, "txtAccountProxyName")->text(), "Beta Voice");
  EXPECT_EQ(FindOnPage<QLineEdit>(&d, "txtAccountProxyServer")->text(), "sip.beta.test");
  EXPECT_EQ(FindOnPage<QSpinBox>(&d, "spinAccountProxyPort")->value(), 5080);
  EXPECT_EQ(FindOnPage<QComboBox>(&d, "cmbAccountUseDNS")->currentIndex(), 1);
  EXPECT_EQ(FindOnPage<QComboBox>(&d, "cmbAccountActive")->currentIndex(), 1);
  // "STUN" with an empty value switches STUN on.
  EXPECT_TRUE(FindOnPage<QCheckBox>(&d, "chkUseStunServer")->isChecked());
  EXPECT_TRUE(FindOnPage<QLabel>(&d, "lblAccountUsername")->font().bold());
  EXPECT_FALSE(FindOnPage<QLabel>(&d, "lblAccountAuthUser")->font().bold());
  QApplication::processEvents();
  test::SaveScreenshot(&d, "settings_provider_template");
  // The record copy took the values at once.
  ASSERT_NE(d.CurrentAccountRecord(), nullptr);
  EXPECT_EQ(d.CurrentAccountRecord()->server, "sip.beta.test");

  // A port that is no number leaves its field; the rest applies.
  list->setCurrentIndex(0);
  FindOnPage<QToolButton>(&d, "btnProviderPreConfig")->click();
  EXPECT_EQ(FindOnPage<QSpinBox>(&d, "spinAccountProxyPort")->value(), 5080);
  EXPECT_EQ(FindOnPage<QSpinBox>(&d, "spinAccountOutboundProxyPort")->value(), 5070);
  EXPECT_EQ(FindOnPage<QLineEdit>(&d, "txtAccountDomainRealm")->text(), "alpha.test");
  EXPECT_EQ(FindOnPage<QComboBox>(&d, "cmbAccountUseLocalIP")->currentIndex(), 1);
  EXPECT_FALSE(FindOnPage<QLabel>(&d, "lblAccountUsername")->font().bold());

  // Cancel (the dialog goes without saving) stores nothing.
  dialog.reset();
  EXPECT_EQ(en::LoadAccountSettings(model, 0).server, "");
  EXPECT_FALSE(model.Vars.UseStunServer);

  // A read-only account cannot take a template.
  {
    fd::TStoreKeyGuard keep(store);
    ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_0\\", true));
    store.WriteBool("ReadOnly", true);
  }
  TfrmSettingsEditor& ro = Open();
  EXPECT_FALSE(FindOnPage(&ro, "cmbProviderPreConfig")->isEnabled());
  EXPECT_FALSE(FindOnPage(&ro, "btnProviderPreConfig")->isEnabled());
}

TEST(VideoMapping, ItemsFromStoredValues) {
  fd::TSettings v;
  struct Fps {
    int fps, item;
  };
  for (const Fps& r : {Fps{1, 0}, Fps{5, 0}, Fps{6, 1}, Fps{12, 2}, Fps{15, 2}, Fps{25, 4}, Fps{26, 5}, Fps{30, 5},
                       Fps{0, 5}, Fps{-3, 5}})
    EXPECT_EQ(VideoFrameRateItem(r.fps), r.item) << r.fps;
  struct Rate {
    int bitRate, item;
  };
  // Medium and high share a rate: high is never chosen.
  for (const Rate& r : {Rate{64000, 0}, Rate{100000, 1}, Rate{128000, 1}, Rate{200000, 3}, Rate{256000, 3},
                        Rate{300000, 4}, Rate{600000, 0}, Rate{0, 0}})
    EXPECT_EQ(VideoQualityItem(r.bitRate, v), r.item) << r.bitRate;
  EXPECT_EQ(VideoQualityBitRate(1, v, 7), 128000);
  EXPECT_EQ(VideoQualityBitRate(-1, v, 7), 7);
  for (const auto& [name, item] : std::vector<std::pair<std::string, int>>{
           {"qcif", 1}, {"SubQCIF", 0}, {"cif", 2}, {"4CIF", 3}, {"16cif", 4}, {"huge", 1}, {"", 1}})
    EXPECT_EQ(VideoResolutionItem(name), item) << name;
}

TEST_F(SettingsPagesTest, VideoTabShowsClassesAndOkRestartsOnlyARunningCapture) {
  model.Vars.VideoEnabled = true;
  model.Vars.FPS = 12;
  model.Vars.BitRate = 100000;
  model.Vars.Resolution = "qcif";
  model.Vars.DeviceName = "cam b";
  TfrmSettingsEditor& d = Open();
  TVideoPanel* video = d.VideoPanel();
  EXPECT_EQ(video->cmbVideoFPS->currentText(), "15");
  EXPECT_EQ(video->cmbVideoQuality->currentIndex(), 1);
  EXPECT_EQ(video->m_resolutions->checkedId(), 1);
  EXPECT_EQ(video->cmbVideoDevice->currentText(), "Cam B");
  // The first entry is no camera, and says so.
  EXPECT_EQ(video->cmbVideoDevice->itemText(0), LangText("SettingsDialog", "strNoCamera"));
  EXPECT_FALSE(video->cmbVideoDevice->itemText(0).isEmpty());
  EXPECT_EQ(video->cmbVideoDevice->itemData(0).toString(), "");
  // The camera is off: OK stores and selects, but starts nothing.
  d.SaveSettings();
  Settle();
  EXPECT_EQ(model.Vars.FPS, 15);
  EXPECT_EQ(model.Vars.BitRate, 128000);
  EXPECT_EQ(model.Vars.Resolution, "QCIF");
  EXPECT_EQ(model.Vars.DeviceName, "Cam B");
  EXPECT_EQ(frameRates, std::vector<int>{15});
  EXPECT_EQ(capturer->GetSelectedDeviceName(), "Cam B");
  EXPECT_EQ(camera->starts, 0);

  // A running capture restarts for a new size, not for the frame rate.
  capturer->StartCapture();
  ASSERT_TRUE(WaitFor([&] { return camera->running; }));
  TfrmSettingsEditor& d2 = Open();
  d2.VideoPanel()->cmbVideoFPS->setCurrentIndex(0);
  d2.SaveSettings();
  Settle();
  EXPECT_EQ(camera->stops, 0);
  EXPECT_EQ(model.Vars.FPS, 5);
  TfrmSettingsEditor& d3 = Open();
  d3.VideoPanel()->m_resolutions->button(2)->click();
  d3.SaveSettings();
  ASSERT_TRUE(WaitFor([&] { return camera->starts == 2; }));
  EXPECT_EQ(camera->stops, 1);
  EXPECT_EQ(model.Vars.Resolution, "CIF");

  // A connected video call: the controls go off, and OK stores nothing.
  TfrmSettingsEditor& d4 = Open();
  videoCalls = 1;
  fd::BroadcastEvent(fd::leCallStateChanged, nullptr, 0);
  EXPECT_FALSE(d4.VideoPanel()->cmbVideoFPS->isEnabled());
  d4.VideoPanel()->m_resolutions->button(0)->click();
  d4.SaveSettings();
  EXPECT_EQ(model.Vars.Resolution, "CIF");
  videoCalls = 0;
  fd::BroadcastEvent(fd::leCallStateChanged, nullptr, 0);
  EXPECT_TRUE(d4.VideoPanel()->cmbVideoFPS->isEnabled());
  capturer->StopCapture();
  Settle();
}

TEST_F(SettingsPagesTest, EchoCancellerActsAtOnceAndStaysOnCancel) {
  model.Vars.UseAEC = true;
  model.Vars.AEC_FilterValue = -55;
  model.Vars.AEC_SuppressionValue = 63;
  TfrmSettingsEditor& d = Open();
  auto* filter = FindOnPage<QSlider>(&d, "SliderAEC");
  auto* suppression = FindOnPage<QSlider>(&d, "SliderAEC_Suppression");
  EXPECT_EQ(filter->value(), 55);
  EXPECT_EQ(suppression->value(), 938);
  EXPECT_TRUE(echo.empty());  // loading applies nothing
  filter->setValue(100);
  suppression->setValue(1);
  EXPECT_EQ(model.Vars.AEC_FilterValue, -100);
  EXPECT_EQ(model.Vars.AEC_SuppressionValue, 1000);
  EXPECT_EQ(FindOnPage<QLabel>(&d, "lblAEC_Level")->text(), "-100");
  EXPECT_EQ(FindOnPage<QLabel>(&d, "lblAEC_SuppressionLevel")->text(), "1000");
  ASSERT_FALSE(echo.empty());
  EXPECT_EQ(echo.back(), (Echo{true, -100, 1000}));
  FindOnPage<QGroupBox>(&d, "gbMediaAEC")->setChecked(false);
  emit FindOnPage<QGroupBox>(&d, "gbMediaAEC")->clicked(false);
  EXPECT_EQ(echo.back(), (Echo{false, -100, 1000}));
  dialog.reset();  // Cancel
  EXPECT_FALSE(model.Vars.UseAEC);
  EXPECT_EQ(model.Vars.AEC_FilterValue, -100);
}

TEST_F(SettingsPagesTest, RingToneChoiceIsHeldTheUserFileActsAtOnce) {
  model.Vars.AllowUserRingTone = false;
  model.Vars.RingToneIndex = 4;
  TfrmSettingsEditor& d = Open();
  EXPECT_EQ(model.Vars.RingToneIndex, 1);
  EXPECT_TRUE(FindOnPage<QRadioButton>(&d, "Radio_RingSys1")->isChecked());
  EXPECT_FALSE(FindOnPage(&d, "Radio_RingUser")->isEnabled());
  EXPECT_FALSE(FindOnPage(&d, "txtRingUser")->isEnabled());

  model.Vars.AllowUserRingTone = true;
  model.Vars.RingToneIndex = 2;
  TfrmSettingsEditor& d2 = Open();
  EXPECT_TRUE(FindOnPage<QRadioButton>(&d2, "Radio_RingSys2")->isChecked());
  FindOnPage<QRadioButton>(&d2, "Radio_RingSys3")->click();
  EXPECT_EQ(model.Vars.RingToneIndex, 2);  // held until OK
  d2.SaveSettings();
  EXPECT_EQ(model.Vars.RingToneIndex, 3);
}

// The samples written so far to a virtual device's WAV file.
std::vector<int16_t> DeviceSamples(const std::string& file) {
  std::vector<int16_t> samples;
  std::string error;
  if (std::filesystem::exists(file)) qx::readWavFile(file, &samples, &error);
  return samples;
}

// How many of the samples after the first `from` have exactly this value.
size_t CountValue(const std::vector<int16_t>& samples, size_t from, int16_t value) {
  return size_t(std::count(samples.begin() + std::ptrdiff_t(std::min(from, samples.size())), samples.end(), value));
}

// A WAV file of 8 kHz mono 16-bit samples that all have one value: what
// plays from it is told apart from the generated tones.
void WriteFlatWav(const std::string& path, size_t samples, int16_t value) {
  std::vector<uint8_t> bytes(qx::kWavHeaderBytes + samples * 2);
  qx::makeWavHeader(uint32_t(samples * 2), bytes.data());
  for (size_t i = 0; i < samples; ++i) {
    bytes[qx::kWavHeaderBytes + 2 * i] = uint8_t(uint16_t(value) & 0xFF);
    bytes[qx::kWavHeaderBytes + 2 * i + 1] = uint8_t(uint16_t(value) >> 8);
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST_F(SettingsPagesTest, RingPreviewTogglesFollowsTheToneAndTheSpeakerLevel) {
  TempDir dir;
  const std::string ringFile = dir.path() + "/ring.wav";
  EnvGuard ringDevice(qx::kVirtualRingEnv, ringFile);
  EnvGuard speakerDevice(qx::kVirtualSpeakerEnv, dir.path() + "/speaker.wav");
  audio.SetRingDeviceName("virtual-ring");
  audio.SetSpeakerAttenuation(100);
  const std::string user = dir.path() + "/mine.wav";
  WriteFlatWav(user, 4000, 2000);
  ASSERT_TRUE(sounds.LoadUserRingWave(user));
  model.Vars.AllowUserRingTone = true;
  model.Vars.UserRingWave = user;
  model.Vars.RingToneIndex = 4;
  TfrmSettingsEditor& d = Open();
  auto* play = FindOnPage<QToolButton>(&d, "PngSpeedButton5");
  EXPECT_EQ(d.RingPreviewTone(), 0);

  // The user's tone plays in a loop on the ring device, at the phone's level.
  play->click();
  EXPECT_EQ(d.RingPreviewTone(), 4);
  ASSERT_TRUE(WaitFor([&] { return CountValue(DeviceSamples(ringFile), 0, 2000) > 6000; }))
      << "the user's tone did not loop on the ring device";
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/speaker.wav")) << "the preview played on the speaker";

  // Moving the phone's speaker level changes the running preview.
  size_t mark = DeviceSamples(ringFile).size();
  d.AudioPanel()->SliderAudioPhoneSpeakerVol->setValue(50);
  EXPECT_EQ(audio.GetSpeakerAttenuation(), 50);
  ASSERT_TRUE(WaitFor([&] { return CountValue(DeviceSamples(ringFile), mark, 1000) > 2000; }))
      << "the level did not reach the preview";

  // Another tone clicked while it plays: the preview switches to it.
  mark = DeviceSamples(ringFile).size();
  FindOnPage<QRadioButton>(&d, "Radio_RingSys1")->click();
  EXPECT_EQ(d.RingPreviewTone(), 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<int16_t> s = DeviceSamples(ringFile);
        const size_t flat = CountValue(s, mark, 1000) + CountValue(s, mark, 0);
        return s.size() > mark + 8000 && s.size() - mark > flat + 4000;
      }))
      << "the system tone did not follow";

  // The button again stops it; a tone clicked then starts nothing.
  play->click();
  EXPECT_EQ(d.RingPreviewTone(), 0);
  FindOnPage<QRadioButton>(&d, "Radio_RingSys2")->click();
  EXPECT_EQ(d.RingPreviewTone(), 0);
  // Pressed on the third tone it plays that one; clearing the user's file
  // leaves a system tone playing.
  FindOnPage<QRadioButton>(&d, "Radio_RingSys3")->click();
  play->click();
  EXPECT_EQ(d.RingPreviewTone(), 3);
  FindOnPage<QToolButton>(&d, "txtRingUserButton")->click();
  EXPECT_EQ(d.RingPreviewTone(), 3);
  // Playing the user's tone, clearing the file stops it.
  FindOnPage<QRadioButton>(&d, "Radio_RingUser")->click();
  EXPECT_EQ(d.RingPreviewTone(), 4);
  FindOnPage<QToolButton>(&d, "txtRingUserButton")->click();
  EXPECT_EQ(d.RingPreviewTone(), 0);
  EXPECT_TRUE(FindOnPage<QRadioButton>(&d, "Radio_RingSys1")->isChecked());
  // Closing the dialog ends a running preview.
  play->click();
  EXPECT_EQ(d.RingPreviewTone(), 1);
  dialog.reset();
}

TEST_F(SettingsPagesTest, UserRingFileIsChosenFromTheRingToneFolderAndRefusedFilesAreSaid) {
  TempDir home;
  EnvGuard config("XDG_CONFIG_HOME", home.path());
  const std::string folder = fd::GetDataFolders().back() + "Ringtones";
  std::filesystem::create_directories(folder);
  const std::string good = folder + "/bells.wav";
  WriteFlatWav(good, 800, 700);
  const std::string elsewhere = home.path() + "/other";
  std::filesystem::create_directories(elsewhere);
  const std::string huge = elsewhere + "/huge.wav";
  WriteFlatWav(huge, 10, 1);
  std::filesystem::resize_file(huge, fd::TAudioResources::kMaxUserRingBytes + 1);
  model.Vars.AllowUserRingTone = true;
  model.Vars.RingToneIndex = 1;
  TfrmSettingsEditor& d = Open();
  auto* text = FindOnPage<QLineEdit>(&d, "txtRingUser");
  auto* choose = FindOnPage<QToolButton>(&d, "txtRingUserAltButton");

  // Answers the file dialog the choice opens: notes where it started and
  // picks the file (none: cancels).
  QString startedIn;
  bool answered = false;
  const auto answer = [&](const std::string& pick) {
    answered = false;
    QTimer::singleShot(0, [&, pick] {
      answered = true;
      QFileDialog* box = nullptr;
      ASSERT_TRUE(WaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* f = qobject_cast<QFileDialog*>(w); f && f->isVisible()) box = f;
        return box != nullptr;
      }));
      startedIn = box->directory().absolutePath();
      if (pick.empty()) {
        box->reject();
        return;
      }
      box->selectFile(Q(pick));
      static_cast<QDialog*>(box)->accept();
    });
  };

  // The first choice starts in the user's ring-tone folder; the file is
  // taken at once, before OK.
  answer(good);
  choose->click();
  // The chooser does not hold the click up: it answers later.
  ASSERT_TRUE(WaitFor([&] { return answered; }));
  EXPECT_EQ(startedIn, QString::fromStdString(folder));
  EXPECT_EQ(model.Vars.UserRingWave, good);
  EXPECT_EQ(text->text(), "bells.wav");
  EXPECT_TRUE(FindOnPage<QRadioButton>(&d, "Radio_RingUser")->isChecked());
  EXPECT_EQ(sounds.RingSlotFor(4), fd::TAudioResources::kUserRingSlot);

  // A file over the size limit is refused and the page says so; the file
  // in use stays. The next choice starts where the last one ended.
  answer(huge);
  choose->click();
  ASSERT_TRUE(WaitFor([&] { return answered; }));
  EXPECT_EQ(text->text(), LangText("SettingsDialog", "strRingFileRefused"));
  EXPECT_EQ(model.Vars.UserRingWave, good);
  EXPECT_EQ(sounds.RingSlotFor(4), fd::TAudioResources::kUserRingSlot);
  answer("");
  choose->click();
  ASSERT_TRUE(WaitFor([&] { return answered; }));
  EXPECT_EQ(startedIn, QString::fromStdString(elsewhere));
  EXPECT_EQ(model.Vars.UserRingWave, good);

  // Clearing acts at once too, and a cancelled dialog keeps that.
  FindOnPage<QToolButton>(&d, "txtRingUserButton")->click();
  EXPECT_EQ(model.Vars.UserRingWave, "");
  EXPECT_EQ(text->text(), "");
  EXPECT_TRUE(FindOnPage<QRadioButton>(&d, "Radio_RingSys1")->isChecked());
  EXPECT_EQ(sounds.RingSlotFor(4), 4);
  dialog.reset();
  EXPECT_EQ(model.Vars.UserRingWave, "");
}

TEST_F(SettingsPagesTest, DialingRulesAreEditedInPlaceAndWrittenByOk) {
  TfrmSettingsEditor& d = Open();
  auto* tree = FindOnPage<QTreeWidget>(&d, "TreeDialingRules");
  auto* number = FindOnPage<QLabel>(&d, "lblDialingRulesPreviewNumber");
  auto* account = FindOnPage<QLabel>(&d, "lblDialingRulesPreviewProxy");
  EXPECT_EQ(tree->topLevelItemCount(), 0);
  EXPECT_EQ(account->text(), "#0");
  const QString plain = number->text();

  // A new rule: enabled, replacing, no account; its pattern is edited at once.
  FindOnPage<QToolButton>(&d, "btnDialingRulesAdd")->click();
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  QTreeWidgetItem* first = tree->topLevelItem(0);
  EXPECT_EQ(first->checkState(0), Qt::Checked);
  EXPECT_EQ(first->data(1, Qt::UserRole + 1).toInt(), int(fd::drReplace));
  EXPECT_EQ(first->text(3), "");
  EXPECT_NE(tree->findChild<QLineEdit*>("TreeInplaceEditDialingRules"), nullptr);
  tree->closePersistentEditor(first, 0);

  // Typing a sample alone changes no preview; a rule change does.
  FindOnPage<QLineEdit>(&d, "txtDialingRulesPreviewInput")->setText("0301234");
  EXPECT_EQ(number->text(), plain);
  first->setText(0, "0");
  first->setText(2, "+4930");
  EXPECT_EQ(number->text(), "+4930301234");

  // The account column's drop-down: " " none, "#3" account 3.
  QAbstractItemDelegate* delegate = tree->itemDelegate();
  const QModelIndex cell = tree->model()->index(0, 3);
  for (const auto& [item, expected] : std::vector<std::pair<int, QString>>{{4, "#3"}, {0, ""}}) {
    std::unique_ptr<QWidget> editor(delegate->createEditor(tree->viewport(), QStyleOptionViewItem(), cell));
    auto* combo = qobject_cast<QComboBox*>(editor.get());
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 11);
    combo->setCurrentIndex(item);
    delegate->setModelData(combo, tree->model(), cell);
    EXPECT_EQ(first->text(3), expected);
    if (item == 4) {
      EXPECT_EQ(account->text(), "#3");
    }
  }
  EXPECT_EQ(account->text(), "#0");

  // Up on the first row and down on the last do nothing.
  FindOnPage<QToolButton>(&d, "btnDialingRulesAdd")->click();
  tree->closePersistentEditor(tree->topLevelItem(1), 0);
  tree->topLevelItem(1)->setText(0, "9");
  tree->setCurrentItem(tree->topLevelItem(0));
  FindOnPage<QToolButton>(&d, "btnDialingRulesUp")->click();
  EXPECT_EQ(tree->topLevelItem(0)->text(0), "0");
  FindOnPage<QToolButton>(&d, "btnDialingRulesDown")->click();
  EXPECT_EQ(tree->topLevelItem(1)->text(0), "0");
  FindOnPage<QToolButton>(&d, "btnDialingRulesDown")->click();
  EXPECT_EQ(tree->topLevelItem(1)->text(0), "0");

  first->setCheckState(0, Qt::Unchecked);
  first->setCheckState(0, Qt::Checked);
  d.ShowWorkPage(7, 0, true);
  QApplication::processEvents();
  test::SaveScreenshot(&d, "settings_dialing_rules");
  // Cancel keeps what is stored; OK writes the list in its order.
  d.SaveSettings();
  fd::TMyDialingRules stored;
  ASSERT_TRUE(stored.LoadFromStore(store));
  ASSERT_EQ(stored.Count(), 2);
  EXPECT_EQ(stored.GetItem(fd::RuleKeyByIndex(0))->PrefixStr, "9");
  EXPECT_EQ(stored.GetItem(fd::RuleKeyByIndex(1))->WorkStr, "+4930");
  TfrmSettingsEditor& again = Open();
  auto* tree2 = FindOnPage<QTreeWidget>(&again, "TreeDialingRules");
  ASSERT_EQ(tree2->topLevelItemCount(), 2);
  tree2->setCurrentItem(tree2->topLevelItem(0));
  QTest::keyClick(tree2, Qt::Key_Delete);
  EXPECT_EQ(tree2->topLevelItemCount(), 1);
  dialog.reset();
  ASSERT_TRUE(stored.LoadFromStore(store));
  EXPECT_EQ(stored.Count(), 2);
}

// The in-place editor the rule list shows now, if any.
QLineEdit* OpenRuleEditor(QTreeWidget* tree) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (QLineEdit* e : tree->findChildren<QLineEdit*>("TreeInplaceEditDialingRules"))
    if (e->isVisible()) return e;
  return nullptr;
}

TEST_F(SettingsPagesTest, DialingRulesTakeTypedTextTheOperationChoiceAndF2) {
  TfrmSettingsEditor& d = Open();
  d.ShowWorkPage(7, 0, true);
  auto* tree = FindOnPage<QTreeWidget>(&d, "TreeDialingRules");
  auto* number = FindOnPage<QLabel>(&d, "lblDialingRulesPreviewNumber");
  FindOnPage<QLineEdit>(&d, "txtDialingRulesPreviewInput")->setText("0301234");
  const auto typeInto = [&](QLineEdit* edit, const QString& text, Qt::Key end) {
    ASSERT_NE(edit, nullptr);
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, end);
    // The view commits and closes its editor from the event queue.
    QCoreApplication::processEvents();
  };

  // Adding opens the pattern's editor at once; typing and Return take it.
  FindOnPage<QToolButton>(&d, "btnDialingRulesAdd")->click();
  QTreeWidgetItem* rule = tree->topLevelItem(0);
  typeInto(OpenRuleEditor(tree), "0", Qt::Key_Return);
  EXPECT_EQ(rule->text(0), "0");
  EXPECT_EQ(OpenRuleEditor(tree), nullptr);
  tree->editItem(rule, 2);
  typeInto(OpenRuleEditor(tree), "+49", Qt::Key_Return);
  EXPECT_EQ(rule->text(2), "+49");
  EXPECT_EQ(number->text(), "+49301234");

  // The operation column: a drop-down of the two pictures, showing the
  // rule's own; putting in front keeps the matched start.
  QAbstractItemDelegate* delegate = tree->itemDelegate();
  const QModelIndex operation = tree->model()->index(0, 1);
  const auto choose = [&](int item) {
    std::unique_ptr<QWidget> editor(delegate->createEditor(tree->viewport(), QStyleOptionViewItem(), operation));
    auto* combo = qobject_cast<QComboBox*>(editor.get());
    ASSERT_NE(combo, nullptr);
    ASSERT_EQ(combo->count(), 2);
    EXPECT_FALSE(combo->itemIcon(0).isNull());
    EXPECT_FALSE(combo->itemIcon(1).isNull());
    delegate->setEditorData(combo, operation);
    EXPECT_EQ(combo->currentIndex(), rule->data(1, Qt::UserRole + 1).toInt() - 1);
    combo->setCurrentIndex(item);
    delegate->setModelData(combo, tree->model(), operation);
  };
  const QImage replacePicture = rule->icon(1).pixmap(16, 16).toImage();
  struct Row {
    int item;
    fd::TMyDialingRuleOperation stored;
    const char* preview;
  };
  for (const Row& r : {Row{1, fd::drPrepend, "+490301234"}, Row{0, fd::drReplace, "+49301234"}}) {
    SCOPED_TRACE(r.item);
    ASSERT_NO_FATAL_FAILURE(choose(r.item));
    EXPECT_EQ(rule->data(1, Qt::UserRole + 1).toInt(), int(r.stored));
    EXPECT_EQ(rule->icon(1).pixmap(16, 16).toImage() == replacePicture, r.stored == fd::drReplace);
    EXPECT_EQ(number->text(), r.preview);
  }

  // F2 edits the selected rule's pattern; Escape leaves it as it was.
  tree->setCurrentItem(rule);
  QTest::keyClick(tree, Qt::Key_F2);
  QLineEdit* edit = OpenRuleEditor(tree);
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text(), "0");
  typeInto(edit, "03", Qt::Key_Return);
  EXPECT_EQ(rule->text(0), "03");
  EXPECT_EQ(number->text(), "+4901234");
  QTest::keyClick(tree, Qt::Key_F2);
  typeInto(OpenRuleEditor(tree), "9", Qt::Key_Escape);
  EXPECT_EQ(rule->text(0), "03");
  EXPECT_EQ(number->text(), "+4901234");
  // Without a selected rule F2 opens nothing.
  tree->setCurrentItem(nullptr);
  QTest::keyClick(tree, Qt::Key_F2);
  EXPECT_EQ(OpenRuleEditor(tree), nullptr);

  // OK writes what was typed and chosen.
  d.SaveSettings();
  fd::TMyDialingRules stored;
  ASSERT_TRUE(stored.LoadFromStore(store));
  ASSERT_EQ(stored.Count(), 1);
  const fd::TMyDialingRuleItem* saved = stored.GetItem(fd::RuleKeyByIndex(0));
  EXPECT_EQ(saved->PrefixStr, "03");
  EXPECT_EQ(saved->WorkStr, "+49");
  EXPECT_EQ(saved->Operation, fd::drReplace);
  EXPECT_TRUE(saved->Enabled);
}

// A language's name in the language in use, else in its own, else its id.
TEST(LanguageItem, NameInTheLanguageInUseElseItsOwnElseItsId) {
  fd::TIniTable cross;
  cross.SetText(
      "[1033]\n1033=\"English\"\n1031=\"German\"\n[1031]\n1031=\"Deutsch\"\n1036=\"Franz\u00f6sisch\"\n"
      "[1036]\n1036=\" Fran\u00e7ais \"\n");
  const struct {
    const char* current;
    const char* language;
    const char* text;
  } rows[] = {
      {"1033", "1031", "German"},  {"1031", "1031", "Deutsch"},       {"1031", "1033", "English"},
      {"1031", "1040", "1040"},    {"1033", "1036", "Fran\u00e7ais"}, {"1031", "1036", "Franz\u00f6sisch"},
      {"9999", "1031", "Deutsch"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(LanguageItemText(cross, r.current, r.language), QString::fromUtf8(r.text)) << r.current << r.language;
}

TEST_F(SettingsPagesTest, LanguageListAndActivation) {
  model.Vars.LanguageEnabled = true;
  model.Vars.CurrentLCID = 1033;
  TfrmSettingsEditor& d = Open();
  auto* list = FindOnPage<QComboBox>(&d, "cmbLanguageSelect");
  ASSERT_EQ(list->count(), 2);
  // Names a person knows, each entry carrying its language's id.
  EXPECT_EQ(list->itemText(0), "English");
  EXPECT_EQ(list->itemText(1), "German");
  EXPECT_EQ(list->itemData(1).toInt(), 1031);
  EXPECT_EQ(list->currentIndex(), 0);
  std::vector<int> switched;
  d.Context().selectLanguage = [&](int lcid) { switched.push_back(lcid); };
  // The language in use: nothing happens.
  FindOnPage<QPushButton>(&d, "btnActivateLanguage")->click();
  EXPECT_TRUE(switched.empty());
  list->setCurrentIndex(1);
  FindOnPage<QPushButton>(&d, "btnActivateLanguage")->click();
  EXPECT_EQ(switched, std::vector<int>{1031});
  // With the language list off, OK switches nothing.
  model.Vars.LanguageEnabled = false;
  TfrmSettingsEditor& off = Open();
  off.Context().selectLanguage = [&](int lcid) { switched.push_back(lcid); };
  EXPECT_EQ(FindOnPage<QComboBox>(&off, "cmbLanguageSelect")->count(), 0);
  off.SaveSettings();
  EXPECT_EQ(switched.size(), 1u);
}

// Every text the global pages, the media panels and the device dialog read
// from the "SettingsDialog" section is in the English table: the idents
// their sources name (Text("...") and the tables of names they apply), and
// the phone-behaviour boxes.
TEST(SettingsTexts, TheEnglishTableHoldsEveryTextThePagesRead) {
  fd::TIniTable english;
  english.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
  std::set<std::string> idents;
  const std::regex call(R"re(\bText\("([A-Za-z0-9_]+)"\))re");
  const std::regex table(R"re((?:kNamed|kDevice)\[\] = \{([^}]*)\})re");
  const std::regex literal(R"re("([A-Za-z0-9_]+)")re");
  for (const char* file :
       {"settings_global_pages.cpp", "settings_rules_providers.cpp", "media_panels.cpp", "special_audio_dialog.cpp"}) {
    const std::string source = test::ReadText(std::string(QX_RESOURCES_DIR "/../quorix/ui/") + file);
    ASSERT_FALSE(source.empty()) << file;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it)
      idents.insert((*it)[1]);
    for (auto t = std::sregex_iterator(source.begin(), source.end(), table); t != std::sregex_iterator(); ++t) {
      const std::string body = (*t)[1];
      for (auto it = std::sregex_iterator(body.begin(), body.end(), literal); it != std::sregex_iterator(); ++it)
        idents.insert((*it)[1]);
    }
  }
  for (const TBehaviourBox& b : kBehaviourBoxes) idents.insert(b.name);
  // The scan found the pages' texts at all.
  for (const char* known : {"strRingFileRefused", "Radio_RingSys1", "strOutputDevice", "chkAllowKnock"})
    EXPECT_TRUE(idents.count(known)) << known;
  for (const std::string& ident : idents)
    EXPECT_FALSE(english.ReadString("SettingsDialog", ident, "").empty()) << ident << " is not in the English table";
}

TEST(VersionMarker, FoundInTheBytesAndInTheBuiltLibraries) {
  struct Row {
    std::string bytes, version;
  };
  const Row rows[] = {
      {std::string("\0\0QRXVER:1.2.3.4\0", 17), "1.2.3.4"},
      {std::string("QRXVER:\0 QRXVER:0.1.0.0", 23), "0.1.0.0"},  // the search text itself is no marker
      {"QRXVER:1.2.3", ""},
      {"QRXVER:1.2.x.4 QRXVER:5.6.7.8", "5.6.7.8"},
      {"no marker", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(fd::FindVersionMarker(r.bytes), r.version) << r.bytes;
  // The build puts the marker in its libraries and tools.
  for (const char* file :
       {"/bin/libsondel.so", "/bin/libhalvek.so", "/bin/libtesmar.so", "/bin/libmixbo.so", "/bin/update", "/bin/vostrin"}) {
    const std::string path = std::string(QX_BUILD_DIR) + file;
    if (!std::filesystem::exists(path)) continue;
    EXPECT_EQ(fd::GetFileVersionString(path), qx::versionText()) << path;
  }
  EXPECT_EQ(fd::GetFileVersionString("/bin/sh"), "<NA>");
  EXPECT_EQ(fd::GetFileVersionString("/no/such/file"), "<NA>");
}

// Files are read in pieces of 1 MiB: a marker is found wherever it sits,
// also across the border of two pieces, and a longer number is not cut at
// the border.
TEST(VersionMarker, FoundAcrossTheFilesReadingPieces) {
  TempDir dir;
  constexpr size_t kPiece = 1 << 20;
  struct Row {
    size_t at;
    std::string marker, version;
  };
  const Row rows[] = {
      {0, "QRXVER:1.2.3.4", "1.2.3.4"},
      {kPiece - 5, "QRXVER:1.2.3.4", "1.2.3.4"},
      {kPiece - 14, "QRXVER:1.2.3.4567890", "1.2.3.4567890"},
      {kPiece - 60, "QRXVER:12.34.56.78", "12.34.56.78"},
      {3 * kPiece + 17, "QRXVER:9.8.7.6", "9.8.7.6"},
      {2 * kPiece, "QRXVER:1.2", "<NA>"},
  };
  for (const Row& r : rows) {
    const std::string path = dir.path() + "/lib.so";
    std::string bytes(r.at, 'x');
    bytes += r.marker;
    bytes += std::string(100, '\0');
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    EXPECT_EQ(fd::GetFileVersionString(path), r.version) << r.at << " " << r.marker;
  }
}

// An installed program's libraries lie in its library folder, not beside
// it; the tools and the rest are looked for beside the program.
TEST(VersionRowsTest, LibrariesMissingBesideTheProgramAreLookedForWhereTheyAreInstalled) {
  TempDir dir;
  const std::string folder = dir.path() + "/";
  std::ofstream(folder + "libsondel.so") << "beside";
  const std::string installed = qx::installedLibraryDir();
  for (const TVersionRow& row : VersionRows(folder + "quorix", folder)) {
    SCOPED_TRACE(row.file);
    const bool library = row.file.ends_with(".so");
    if (!library || row.file == "libsondel.so" || installed.empty())
      EXPECT_EQ(row.path, row.file == "quorix" ? folder + "quorix" : folder + row.file);
    else
      EXPECT_EQ(row.path, qx::joinNormalized(installed, row.file));
  }
}

TEST_F(SettingsPagesTest, VersionPageListsTheProgramAndItsFiles) {
  TfrmSettingsEditor& d = Open();
  auto* tree = FindOnPage<QTreeWidget>(&d, "TreeVersionInfo");
  ASSERT_EQ(tree->topLevelItemCount(), 7);
  EXPECT_EQ(tree->topLevelItem(0)->text(1), qx::versionText());
  // The other system's telephony provider is never here.
  EXPECT_EQ(tree->topLevelItem(5)->text(0), "dozuro32.doz");
  EXPECT_EQ(tree->topLevelItem(5)->text(1), "---");
  EXPECT_EQ(tree->topLevelItem(5)->data(0, Qt::UserRole).toInt(), 1);
}

TEST_F(SettingsPagesTest, DeviceDialogVideoPageAndItsOk) {
  model.Vars.VideoEnabled = true;
  TfrmSpecialAudioSettings dlg(model, Media());
  struct Row {
    int bitRate, item;
  };
  for (const Row& r : {Row{200000, 3}, Row{128000, 1}, Row{600000, 0}}) {
    model.Vars.BitRate = r.bitRate;
    dlg.ShowPage(true);
    EXPECT_EQ(dlg.PageControlMediaSettings->currentIndex(), TfrmSpecialAudioSettings::kVideoPage);
    EXPECT_EQ(dlg.Video()->cmbVideoQuality->currentIndex(), r.item) << r.bitRate;
  }
  // A video call: controls off, OK stores nothing and closes.
  videoCalls = 1;
  fd::BroadcastEvent(fd::leCallStateChanged, nullptr, 0);
  EXPECT_FALSE(dlg.Video()->cmbVideoQuality->isEnabled());
  dlg.Video()->cmbVideoQuality->setCurrentIndex(4);
  dlg.btnOK->click();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(model.Vars.BitRate, 600000);
  // Without it, OK takes the values.
  videoCalls = 0;
  dlg.ShowPage(true);
  EXPECT_TRUE(dlg.Video()->cmbVideoQuality->isEnabled());
  dlg.Video()->cmbVideoQuality->setCurrentIndex(4);
  dlg.btnOK->click();
  EXPECT_EQ(model.Vars.BitRate, 512000);
  // Video off: the audio page only.
  model.Vars.VideoEnabled = false;
  dlg.ShowPage(true);
  EXPECT_EQ(dlg.PageControlMediaSettings->currentIndex(), TfrmSpecialAudioSettings::kAudioPage);
  EXPECT_FALSE(dlg.PageControlMediaSettings->isTabVisible(TfrmSpecialAudioSettings::kVideoPage));
}

TEST_F(SettingsPagesTest, AudioPanelFollowsDevicesAndLevels) {
  TfrmSettingsEditor& d = Open();
  TAudioPanel* panel = d.AudioPanel();
  // The virtual card: one input, two outputs.
  EXPECT_EQ(panel->Column(TAudioPanel::kInput).list->count(), 1);
  ASSERT_EQ(panel->Column(TAudioPanel::kOutput).list->count(), 2);
  EXPECT_EQ(panel->Column(TAudioPanel::kOutput).list->currentIndex(), 0);
  // Choosing another output selects it at once and the lists follow.
  panel->Column(TAudioPanel::kOutput).list->setCurrentIndex(1);
  EXPECT_EQ(audio.GetOutputDeviceName(), "virtual-ring");
  ASSERT_TRUE(WaitFor([&] { return panel->Column(TAudioPanel::kOutput).list->currentIndex() == 1; }));
  // The phone levels: the sliders set them, and follow changes from elsewhere.
  panel->SliderAudioPhoneSpeakerVol->setValue(80);
  EXPECT_EQ(audio.GetSpeakerAttenuation(), 80);
  audio.SetMicrophoneAttenuation(150);
  ASSERT_TRUE(WaitFor([&] { return panel->SliderAudioPhoneMicroVol->value() == 150; }));
  // Without a mixer the line controls are off.
  EXPECT_FALSE(panel->Column(TAudioPanel::kRing).main.volume->isEnabled());
  EXPECT_FALSE(panel->Column(TAudioPanel::kRing).wave.mute->isEnabled());
}

// A panel told to stop following (its dialog closing, the program going)
// ignores the device news already posted to it: the settings it would read
// may be gone by the time the news is handled (a use after free when the
// program was torn down right after closing the dialog).
TEST_F(SettingsPagesTest, AudioPanelIgnoresNewsPostedBeforeItStoppedFollowing) {
  bool gone = false;
  TAudioPanel panel(
      [&]() -> fd::TMyNewAudioSettings* {
        EXPECT_FALSE(gone) << "the audio settings were asked for after they went";
        return gone ? nullptr : &audio;
      },
      false);
  audio.SetOutputDeviceName("virtual-ring");  // posts the news to the panel
  panel.StopFollowing();
  gone = true;
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
}

}  // namespace
}  // namespace quorix::ui
