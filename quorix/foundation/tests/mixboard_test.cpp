// The set-up wizard binding: the INI texts both ways, the start-up rule,
// and runs against a stand-in wizard library that records what it gets,
// calls the text callbacks back and answers as scripted.
#include "quorix/foundation/mixboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bindings/library_exports.h"
#include "platform/library_loader.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"
#include "test_support.h"

namespace {

using namespace quorix::foundation;
using test::FakeAudioSettings;
namespace fs = std::filesystem;

constexpr TDateTime kNow = 46000.25;  // 2025-12-09 06:00

class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    model.FileName = tmp.path() + "/quorix.krg";
    model.LoadSettingsFromStore();  // the defaults
    model.Vars.FPS = 15;
    model.Vars.BitRate = 99000;
    model.Vars.LastRunDate = 1.0;
    audio.output = "Speaker A";
    audio.ring = "Ring B";
    audio.input = "Mic C";
    audio.speaker = 30;
    audio.microphone = 150;
  }
  test::TempDir tmp{"qx-wizard"};
  TMyRegistry store;
  TSettingsModel model{store};
  FakeAudioSettings audio;
  test::LogCapture log;
};

TEST_F(Wizard, ConfigTextIsTheTableInOrder) {
  TSettings& v = model.Vars;
  v.VideoEnabled = true;
  v.SendVideoAutomatic = false;
  v.DeviceName = "USB Camera \"HD\"";
  v.BandWidthURL = "http://bw.example/test";
  audio.output = "Built-in Audio Analog Stereo";
  audio.input = "two\r\nlines";  // would start a key of its own
  const TWizardHost host{123, 456, 0, "/opt/quorix/res.krs", "Quorix Phone"};
  EXPECT_EQ(WriteWizardConfig(v, audio, host),
            "[Main]\r\nGetLangStrPtr=123\r\nGetSpecialLangStrPtr=456\r\nGetVideoCapturerPtr=0\r\n"
            "ResFile=/opt/quorix/res.krs\r\nVideoEnabled=1\r\nAppTitle=Quorix Phone\r\n\r\n"
            "[BandWidthMeter]\r\nURL=http://bw.example/test\r\nDS_TimeOut=8\r\nUS_TimeOut=8\r\nDS_KBS=0\r\n"
            "US_KBS=0\r\n\r\n"
            "[Video]\r\nSendVideoAutomatic=0\r\nDevice=\"USB Camera \"HD\"\"\r\n\r\n"
            "[Audio]\r\nOutputDeviceSpeaker=\"Built-in Audio Analog Stereo\"\r\nOutputDeviceRing=\"Ring B\"\r\n"
            "InputDevice=\"two  lines\"\r\nVolSpeaker=30\r\nVolMicro=150\r\n\r\n");

  // The program's own host: the callbacks' addresses in decimal, no capturer.
  v.ProductName = "Brand X";
  TIniTable ini;
  ini.SetText(WriteWizardConfig(v, audio, ProgramWizardHost(v)));
  EXPECT_EQ(uintptr_t(std::stoull(ini.ReadString("Main", "GetLangStrPtr", ""))),
            reinterpret_cast<uintptr_t>(&GetLangStrPChar));
  EXPECT_EQ(uintptr_t(std::stoull(ini.ReadString("Main", "GetSpecialLangStrPtr", ""))),
            reinterpret_cast<uintptr_t>(&GetSpecialLangStrPChar));
  EXPECT_EQ(ini.ReadString("Main", "GetVideoCapturerPtr", ""), "0");
  EXPECT_EQ(ini.ReadString("Main", "AppTitle", ""), "Brand X");
  EXPECT_EQ(fs::path(ini.ReadString("Main", "ResFile", "")).filename(), "res.krs");
}

TEST_F(Wizard, ResultTextIsApplied) {
  TSettings& v = model.Vars;
  v.FPS_Low = 10, v.FPS_Medium = 15, v.FPS_High = 20;
  v.BitRate_Low = 64000, v.BitRate_Medium = 128000, v.BitRate_High = 256000;
  struct Case {
    std::string name, text;
    int fps, bitRate;
    std::string device;
    bool sendVideo;
    int speaker, microphone;
    std::string output, ring, input;
  };
  const std::string longName(200, 'n');
  const Case cases[] = {
      {"empty: the defaults", "", 10, 64000, "", false, 75, 75, "", "", ""},
      {"full", "[Video]\nPowerRating=3\nDevice=\"Cam One\"\nSendVideoAutomatic=1\n"
               "[Audio]\nVolSpeaker=20\nVolMicro=180\nOutputDeviceSpeaker=\"Spk 1\"\n"
               "OutputDeviceRing=\"Ring 2\"\nInputDevice=\"Mic \"3\"\"\nOther=ignored\n",
       20, 256000, "Cam One", true, 20, 180, "Spk 1", "Ring 2", "Mic \"3\""},
      {"medium, unquoted", "[Video]\nPowerRating=2\nDevice=cam\n[Audio]\nInputDevice=plain\n", 15, 128000, "cam",
       false, 75, 75, "", "", "plain"},
      {"rating 0 keeps the rates", "[Video]\nPowerRating=0\n", 7, 7000, "", false, 75, 75, "", "", ""},
      {"rating 4 keeps the rates", "[Video]\nPowerRating=4\n", 7, 7000, "", false, 75, 75, "", "", ""},
      {"not a number: defaults", "[Video]\nPowerRating=x\n[Audio]\nVolSpeaker=loud\n", 10, 64000, "", false, 75,
       75, "", "", ""},
      {"long device name", "[Video]\nPowerRating=9\nDevice=\"" + longName + "\"\n", 7, 7000,
       longName.substr(0, 128), false, 75, 75, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.FPS = 7, v.BitRate = 7000, v.LastRunDate = 1.0;
    audio.calls.clear();
    ApplyWizardResult(c.text, model, audio, nullptr, kNow);
    EXPECT_EQ(v.FPS, c.fps);
    EXPECT_EQ(v.BitRate, c.bitRate);
    EXPECT_EQ(v.DeviceName, c.device);
    EXPECT_EQ(v.SendVideoAutomatic, c.sendVideo);
    EXPECT_EQ(audio.speaker, c.speaker);
    EXPECT_EQ(audio.microphone, c.microphone);
    EXPECT_EQ(audio.calls, (std::vector<std::string>{"out:" + c.output, "ring:" + c.ring, "in:" + c.input, "end"}));
    EXPECT_EQ(v.LastRunDate, kNow);
  }
  // Without the run flag nothing may be written.
  EXPECT_FALSE(fs::exists(model.FileName));
}

TEST_F(Wizard, ResultReachesTheFileAndTheBackup) {
  model.RunFlag = true;
  TMyRegistry backup;
  ApplyWizardResult("[Video]\nPowerRating=1\nDevice=\"Cam 1\"\nSendVideoAutomatic=1\n"
                    "[Audio]\nVolSpeaker=40\nVolMicro=60\nOutputDeviceSpeaker=\"Spk A\"\n"
                    "OutputDeviceRing=\"Ring A\"\nInputDevice=\"Mic A\"\n",
                    model, audio, &backup, kNow);
  TMyRegistry saved;
  ASSERT_TRUE(LoadRegistryFile(model.FileName, saved, StoreKeyText(), kStoreFileMarker));
  for (TMyRegistry* r : {&saved, &backup}) {
    SCOPED_TRACE(r == &saved ? "file" : "backup");
    ASSERT_TRUE(r->OpenKey("\\Media\\Audio\\", false));
    EXPECT_EQ(r->ReadString("SpeakerDevice", ""), "\"Spk A\"");
    EXPECT_EQ(r->ReadString("RingDevice", ""), "\"Ring A\"");
    EXPECT_EQ(r->ReadString("MicrophoneDevice", ""), "\"Mic A\"");
    EXPECT_EQ(r->ReadInteger("AttenuationSpeaker", 0), 40);
    EXPECT_EQ(r->ReadInteger("AttenuationMicrophone", 0), 60);
    ASSERT_TRUE(r->OpenKey("\\Media\\Video\\", false));
    EXPECT_EQ(r->ReadString("DeviceName", ""), "\"Cam 1\"");
    EXPECT_TRUE(r->ReadBool("SendVideoAutomatic", false));
    EXPECT_EQ(r->ReadInteger("FPS", 0), model.Vars.FPS_Low);
    EXPECT_EQ(r->ReadInteger("BitRate", 0), model.Vars.BitRate_Low);
    ASSERT_TRUE(r->OpenKey("\\Media\\Wizard\\", false));
    EXPECT_EQ(r->ReadDateTime("LastRunDate", 0), kNow);
  }
  // The devices now count as configured and the wizard is not due again.
  EXPECT_TRUE(model.AudioDevicesConfigured());
}

TEST(WizardDue, StartUpRule) {
  struct Case {
    const char* name;
    bool startup;
    int interval;
    TDateTime lastRun;
    bool configured, due;
  };
  const Case cases[] = {
      {"never configured", true, 0, kNow, false, true},
      {"configured, no interval", true, 0, 1.0, true, false},
      {"negative interval", true, -3, 1.0, true, false},
      {"interval reached", true, 7, kNow - 7.0, true, true},
      {"one hour short", true, 7, kNow - 7.0 + 1.0 / 24, true, false},
      {"clock set back", true, 7, kNow + 30.0, true, true},
      {"never run, interval 1", true, 1, 1.0, true, true},
      {"off at start", false, 1, 1.0, false, false},
  };
  for (const Case& c : cases) {
    TSettings v{};
    v.StartupEnabled = c.startup;
    v.RestartIntervalDays = c.interval;
    v.LastRunDate = c.lastRun;
    EXPECT_EQ(WizardDueAtStart(v, kNow, c.configured), c.due) << c.name;
  }
}

TEST(WizardCallbacks, TextsStayUntilTheSameCallbackRunsAgain) {
  TLanguageTexts& texts = LanguageTexts();
  texts.CurrentTable.WriteString("LANGUAGE", "7", "\"Seven\"");
  texts.CurrentTable.WriteString("Mixboard", "Title", "\"Set-up\"");
  const char* seven = GetLangStrPChar(7);
  const char* title = GetSpecialLangStrPChar("Mixboard", "Title");
  EXPECT_STREQ(seven, "Seven");
  EXPECT_STREQ(title, "Set-up");
  EXPECT_STREQ(GetLangStrPChar(8), "");
  EXPECT_STREQ(title, "Set-up");
  EXPECT_STREQ(GetSpecialLangStrPChar(nullptr, "Title"), "");
  texts.Clear();
}

// The stand-in library's controls, reached through a second handle on it.
class PluginControl {
 public:
  explicit PluginControl(const std::string& path) {
    EXPECT_TRUE(m_lib.open(path, nullptr));
    m_script = reinterpret_cast<void (*)(const char*, bool, bool)>(m_lib.symbol("mixboTestScript"));
    m_state = reinterpret_cast<const char* (*)(const char*)>(m_lib.symbol("mixboTestState"));
  }
  void Script(const char* result, bool finish, bool hasWizard = true) { m_script(result, finish, hasWizard); }
  std::string State(const char* what) { return m_state(what); }

 private:
  qx::LoadedLibrary m_lib;
  void (*m_script)(const char*, bool, bool) = nullptr;
  const char* (*m_state)(const char*) = nullptr;
};

TEST_F(Wizard, RunsAgainstTheStandInLibrary) {
  LanguageTexts().CurrentTable.WriteString("LANGUAGE", "7", "\"Seven\"");
  LanguageTexts().CurrentTable.WriteString("Mixboard", "Title", "\"Set-up\"");
  model.RunFlag = true;
  PluginControl plugin(QX_MIXBO_TEST_PLUGIN_PATH);
  const std::vector<uint8_t> sound = {'O', 'g', 'g', 'S', 1, 2, 0xFF};

  // Finished: the result is applied and saved.
  plugin.Script("[Video]\r\nPowerRating=3\r\n[Audio]\r\nVolSpeaker=10\r\nOutputDeviceSpeaker=\"New Spk\"\r\n"
                "InputDevice=\"New Mic\"\r\n",
                true);
  const std::string expected = WriteWizardConfig(model.Vars, audio, ProgramWizardHost(model.Vars));
  EXPECT_EQ(RunSetupWizard(model, audio, nullptr, sound, QX_MIXBO_TEST_PLUGIN_PATH), TWizardResult::Finished);
  EXPECT_EQ(plugin.State("config"), expected);
  EXPECT_EQ(plugin.State("audio"), "OggS\1\2\xFF");
  EXPECT_EQ(plugin.State("kind"), "2");
  EXPECT_EQ(plugin.State("calls"), "lang7=Seven;lang99=;title=Set-up;null=;capturer=0");
  EXPECT_EQ(model.Vars.FPS, model.Vars.FPS_High);
  EXPECT_EQ(audio.speaker, 10);
  EXPECT_EQ(audio.output, "New Spk");
  EXPECT_GT(model.Vars.LastRunDate, 40000.0);
  EXPECT_TRUE(fs::exists(model.FileName));
  EXPECT_TRUE(log.Contains("MixboardConfig - Input:\n[Main]"));
  EXPECT_TRUE(log.Contains("MixboardConfig - Output:\n[Video]"));

  // Cancelled: nothing changes; at start the start ends.
  const TDateTime lastRun = model.Vars.LastRunDate;
  audio.calls.clear();
  plugin.Script("[Audio]\nVolSpeaker=99\n", false);
  EXPECT_EQ(RunSetupWizard(model, audio, nullptr, sound, QX_MIXBO_TEST_PLUGIN_PATH), TWizardResult::Cancelled);
  EXPECT_EQ(audio.speaker, 10);
  EXPECT_TRUE(audio.calls.empty());
  EXPECT_EQ(model.Vars.LastRunDate, lastRun);
  EXPECT_TRUE(log.Contains("Mixboard CANCELED!"));
  model.Vars.StartupEnabled = true;
  store.DeleteKey("\\Media\\Audio");  // never configured: due
  EXPECT_FALSE(RunSetupWizardAtStart(model, audio, nullptr, sound, QX_MIXBO_TEST_PLUGIN_PATH));

  // A library without a wizard: nothing to run, the start goes on.
  plugin.Script(nullptr, true, false);
  EXPECT_EQ(RunSetupWizard(model, audio, nullptr, sound, QX_MIXBO_TEST_PLUGIN_PATH), TWizardResult::Unavailable);
  EXPECT_TRUE(RunSetupWizardAtStart(model, audio, nullptr, sound, QX_MIXBO_TEST_PLUGIN_PATH));
  EXPECT_EQ(audio.speaker, 10);
  LanguageTexts().Clear();
}

TEST_F(Wizard, MissingOrDamagedLibraries) {
  {
    TMixboard none(tmp.path() + "/libmixbo.so");
    EXPECT_FALSE(none.Loaded());
    EXPECT_FALSE(none.HasWizard());
    none.SetConfig("[Main]\r\n");
    none.SetAudioStream({1, 2, 3}, 2);
    EXPECT_EQ(none.GetConfig(), "");
    EXPECT_FALSE(none.Execute());
  }
  {
    // Only absolute paths: never the library search.
    TMixboard relative("libmixbo.so");
    EXPECT_FALSE(relative.Loaded());
  }
  {
    TMixboard noExecute(QX_MIXBO_NOEXEC_PLUGIN_PATH);
    EXPECT_TRUE(noExecute.Loaded());
    EXPECT_FALSE(noExecute.HasWizard());
    EXPECT_FALSE(noExecute.Execute());
    noExecute.SetConfig("kept");  // the other entries still work
    EXPECT_EQ(noExecute.GetConfig(), "kept");
  }
  for (const std::string& path : {tmp.path() + "/libmixbo.so", std::string(QX_MIXBO_NOEXEC_PLUGIN_PATH)}) {
    EXPECT_EQ(RunSetupWizard(model, audio, nullptr, {}, path), TWizardResult::Unavailable) << path;
    EXPECT_TRUE(RunSetupWizardAtStart(model, audio, nullptr, {}, path)) << path;
  }
  EXPECT_EQ(model.Vars.LastRunDate, 1.0);
  EXPECT_TRUE(log.Contains("MixboardConfig - no set-up wizard"));

  // The wizard library of this build: the exchange works and it has pages.
  TMixboard built(QX_MIXBO_PATH);
  ASSERT_TRUE(built.Loaded());
  EXPECT_TRUE(built.HasWizard());
  built.SetConfig("[Main]\r\nAppTitle=x\r\n\r\n");  // as the host's table writes it
  EXPECT_EQ(built.GetConfig(), "[Main]\r\nAppTitle=x\r\n\r\n");
}

TEST_F(Wizard, LoadUnloadLoadAgain) {
  const std::string path = QX_MIXBO_TEST_PLUGIN_PATH;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      TMixboard mixboard(path);
      ASSERT_TRUE(mixboard.Loaded());
      EXPECT_TRUE(qx::isLibraryLoaded(path));
      EXPECT_EQ(mixboard.GetConfig(), "") << "a fresh library keeps nothing of the last load";
      mixboard.SetConfig("round " + std::to_string(round));
      EXPECT_EQ(mixboard.GetConfig(), "round " + std::to_string(round));
    }
    EXPECT_FALSE(qx::isLibraryLoaded(path));
  }
}

}  // namespace
