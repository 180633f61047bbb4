// Preferred devices against the devices present: unplug, fallback, replug,
// through a fake device list and through ALSA's own configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/tests/audio_test_util.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/tests/device_lists.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/audio_device_watcher.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {
namespace {

using foundation::TAudioChange;

using test::Devices;
using Lists = test::ListerFixture;

struct Told {
  int devices = 0;
  explicit Told(TAudioSettings& audio) {
    audio.AddObserver([this](TAudioChange c) { devices += c == TAudioChange::DeviceList; });
  }
};

TEST(AudioDeviceWatch, ThePreferredDeviceSurvivesUnplugAndReplugAndIsSaved) {
  Lists lists;
  TAudioSettings audio(lists.lister());
  audio.SetOutputDeviceName("usb-headset");
  audio.SetRingDeviceName("hdmi");
  audio.SetInputDeviceName("USB-MIC");  // saved in other letters
  EXPECT_EQ(audio.GetInputDeviceID(), 1);
  EXPECT_EQ(audio.GetCurrentInputDeviceName(), "usb-mic");
  Told told(audio);
  const int listedBefore = lists.listed;
  EXPECT_FALSE(audio.CheckDevices());  // nothing moved
  EXPECT_EQ(lists.listed - listedBefore, 2) << "each direction is listed once a pass";

  struct Step {
    const char* what;
    std::vector<qx::AudioDeviceInfo> outputs;
    bool moved;
    int output, ring;
    const char* currentOutput;
  };
  const Step steps[] = {
      {"headset unplugged: the default stands in", Devices({"default", "hdmi"}), true, 0, 1, "default"},
      {"another device comes: nothing moves", Devices({"default", "hdmi", "bt-speaker"}), false, 0, 1, "default"},
      {"headset back at a new place", Devices({"default", "usb-headset", "hdmi", "bt-speaker"}), true, 1, 2, "usb-headset"},
      {"every device gone", {}, true, -99, -99, ""},
      {"all back", Devices({"default", "hdmi", "usb-headset"}), true, 2, 1, "usb-headset"},
  };
  int expectTold = 0;
  for (const Step& s : steps) {
    lists.outputs = s.outputs;
    EXPECT_EQ(audio.CheckDevices(), s.moved) << s.what;
    expectTold += s.moved;
    EXPECT_EQ(told.devices, expectTold) << s.what;
    EXPECT_EQ(audio.GetOutputDeviceID(), s.output) << s.what;
    EXPECT_EQ(audio.GetRingDeviceID(), s.ring) << s.what;
    EXPECT_EQ(audio.GetCurrentOutputDeviceName(), s.currentOutput) << s.what;
    EXPECT_EQ(audio.GetOutputDeviceName(), "usb-headset") << s.what;
    EXPECT_EQ(audio.GetRingDeviceName(), "hdmi") << s.what;
  }

  // Saved while the headset is away: the preference, not the stand-in.
  lists.outputs = Devices({"default"});
  lists.inputs = Devices({"default"});
  audio.CheckDevices();
  foundation::TMyRegistry store;
  foundation::TSettingsModel model(store);
  model.RunFlag = true;
  model.SaveAudioSettings(audio);
  TAudioSettings back(lists.lister());
  model.LoadAudioSettings(back);
  EXPECT_EQ(back.GetOutputDeviceName(), "usb-headset");
  EXPECT_EQ(back.GetRingDeviceName(), "hdmi");
  EXPECT_EQ(back.GetInputDeviceName(), "USB-MIC");
  EXPECT_EQ(back.GetOutputDeviceID(), 0);
}

TEST(AudioDeviceWatch, TheWatcherChecksTheDevicesWithoutBeingAsked) {
  test::EnsureCoreApplication();
  Lists lists;
  TAudioSettings audio(lists.lister());
  audio.SetOutputDeviceName("usb-headset");
  Told told(audio);
  // Without a udev daemon (containers, this test's usual home) it polls.
  audio.StartDeviceWatch(20);
  lists.outputs = Devices({"default"});
  EXPECT_TRUE(test::PumpUntil([&] { return told.devices == 1; }));
  EXPECT_EQ(audio.GetOutputDeviceID(), 0);
  lists.outputs = Devices({"default", "usb-headset"});
  EXPECT_TRUE(test::PumpUntil([&] { return told.devices == 2; }));
  EXPECT_EQ(audio.GetOutputDeviceID(), 1);

  // The watcher on its own: polling calls back at its interval.
  int calls = 0;
  foundation::TAudioDeviceWatcher poll([&] { ++calls; }, foundation::TAudioDeviceWatcher::TMode::Poll, 10);
  EXPECT_FALSE(poll.UsesDeviceEvents());
  EXPECT_TRUE(test::PumpUntil([&] { return calls >= 3; }));
}

TEST(AudioDeviceWatch, OnlyDevicesThatCanChangeAreWatched) {
  EXPECT_TRUE(foundation::AudioDevicesCanChange(qx::AudioBackend::Alsa));
  // Its fixed devices would only cost the idle program a look every poll.
  EXPECT_FALSE(foundation::AudioDevicesCanChange(qx::AudioBackend::Virtual));
}

// The watch starts from the devices in use when it starts: its first look
// reports a move only when one happened since, also for selections left at
// the system's default (no name), which the engine opens at its start. A
// move heard wrongly reopens the devices under a running call.
TEST(AudioDeviceWatch, TheFirstLookReportsOnlyAMoveSinceTheWatchStarted) {
  test::EnsureCoreApplication();
  const struct {
    const char* what;
    const char* outputName;  // the preferred output; "" the system's default
    std::vector<qx::AudioDeviceInfo> outputsAtStart, outputsAtLook;
    bool moved;
    int output;
  } cases[] = {
      {"default devices, nothing changed", "", Devices({"default", "hdmi"}), Devices({"default", "hdmi"}), false, 0},
      {"a named device, nothing changed", "hdmi", Devices({"default", "hdmi"}), Devices({"default", "hdmi"}), false, 1},
      {"another device comes after the default", "", Devices({"default"}), Devices({"default", "usb"}), false, 0},
      {"no device at the start, one comes", "", {}, Devices({"default"}), true, 0},
      {"the named device leaves", "hdmi", Devices({"default", "hdmi"}), Devices({"default"}), true, 0},
      {"the default's place taken by another", "", Devices({"default"}), Devices({"usb", "default"}), true, 0},
  };
  for (const auto& c : cases) {
    Lists lists;
    lists.outputs = c.outputsAtStart;
    TAudioSettings audio(lists.lister());
    if (*c.outputName != '\0') audio.SetOutputDeviceName(c.outputName);
    Told told(audio);
    audio.StartDeviceWatch(600000);  // only the checks below look
    lists.outputs = c.outputsAtLook;
    EXPECT_EQ(audio.CheckDevices(), c.moved) << c.what;
    EXPECT_EQ(told.devices, c.moved ? 1 : 0) << c.what;
    EXPECT_EQ(audio.GetOutputDeviceID(), c.output) << c.what;
    EXPECT_FALSE(audio.CheckDevices()) << c.what << ": heard once";
  }
}

// The device list as ALSA reads it from its configuration: a headset PCM
// (a file PCM over the null PCM) that the test takes out of the file and
// puts back, as a card would leave and return. ALSA reads its
// configuration again when the file changes.
TEST(AudioDeviceWatch, AlsaDevicesLeaveAndReturn) {
  constexpr const char* kSystemConf = "/usr/share/alsa/alsa.conf";
  if (!std::filesystem::exists(kSystemConf)) GTEST_SKIP() << "ALSA is not installed";
  qx_audio_test::TempDir dir;
  const std::string conf = dir.file("asound.conf");
  auto write = [&](bool headset) {
    std::ofstream out(conf, std::ios::trunc);
    out << "pcm.qx_speaker { type null hint { show on description \"Speaker\" } }\n";
    if (headset)
      out << "pcm.qx_headset { type file slave.pcm \"null\" file \"" << dir.file("headset.raw")
          << "\" format \"raw\" hint { show on description \"Headset\" } }\n";
  };
  write(true);
  foundation::test::EnvGuard config("ALSA_CONFIG_PATH", std::string(kSystemConf) + ":" + conf);
  foundation::test::EnvGuard backend(qx::kAudioBackendEnv, "alsa");
  TAudioSettings audio;  // the platform's enumeration
  audio.SetOutputDeviceName("qx_headset");
  const int placed = audio.GetOutputDeviceID();
  ASSERT_GT(placed, 0) << "the test configuration's headset is listed";
  Told told(audio);

  // The file's time stamp must change for ALSA to look again.
  auto touchLater = [&] {
    const auto t = std::filesystem::last_write_time(conf);
    std::filesystem::last_write_time(conf, t + std::chrono::seconds(2));
  };
  write(false);
  touchLater();
  EXPECT_TRUE(audio.CheckDevices());
  EXPECT_EQ(audio.GetOutputDeviceID(), 0);
  EXPECT_EQ(audio.GetCurrentOutputDeviceName(), "default");
  EXPECT_EQ(audio.GetOutputDeviceName(), "qx_headset");
  write(true);
  touchLater();
  EXPECT_TRUE(audio.CheckDevices());
  EXPECT_EQ(audio.GetOutputDeviceID(), placed);
  EXPECT_EQ(told.devices, 2);

  // The selection opens: the audio lands in the headset's file.
  std::string error;
  qx::AudioStreamParams p;
  p.direction = qx::AudioDirection::Playback;
  p.deviceIndex = uint32_t(audio.GetOutputDeviceID());
  auto stream = qx::openAudioStream(p, &error);
  ASSERT_TRUE(stream) << error;
  EXPECT_NE(stream->deviceName().find("qx_headset"), std::string::npos) << stream->deviceName();
}

}  // namespace
}  // namespace quorix::engine
