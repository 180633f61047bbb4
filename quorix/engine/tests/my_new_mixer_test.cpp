// The mixer against ALSA's real mixer path. This machine (and CI) has no
// sound card, and ALSA's softvol PCM needs a card's control device for its
// volume control, so the card's mixer comes from a control plug-in built
// with the tests (tests/alsa_test_mixer_plugin.cpp): a test configuration
// (ALSA_CONFIG_PATH) names it as the control device "qxmixer" beside a
// null PCM of the same name, which the device list shows.
#include "quorix/engine/my_new_mixer.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/tests/audio_test_util.h"
#include "quorix/engine/tests/engine_test_support.h"

namespace quorix::engine {
namespace {

using Mode = TMyNewMixer::TMode;

// Named first in ALSA_CONFIG_PATH, so the standard ALSA definitions load and the test's own file
// only adds to them.
constexpr const char* kSystemConf = "/usr/share/alsa/alsa.conf";

// Each test looks at the card from two sides: the mixer under test, and raw, a separate control
// handle that plays the other program. The plug-in's state lives as long as the process, so SetUp
// resets it and every test starts from the same levels whatever ran before.
class MixerCard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kSystemConf)) GTEST_SKIP() << "ALSA is not installed";
    test::EnsureCoreApplication();
    const std::string conf = dir.file("asound.conf");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before ALSA reads it.
    std::ofstream(conf) << "ctl_type.qxtest { lib \"" QX_TEST_CTL_PLUGIN "\" }\n"
                        << "ctl.qxmixer { type qxtest }\n"
                        << "pcm.qxmixer { type null hint { show on description \"Test card\" } }\n";
    // Before this process's first ALSA call.
    setenv("ALSA_CONFIG_PATH", (std::string(kSystemConf) + ":" + conf).c_str(), 1);
    setenv(qx::kAudioBackendEnv, "alsa", 1);
    // Opening the control also loads the plug-in into the process, which the RTLD_NOLOAD lookup
    // below depends on.
    ASSERT_GE(snd_ctl_open(&raw, "qxmixer", 0), 0) << "the test control plug-in loads";
    // An earlier test of this process may have unplugged the card or
    // changed its values.
    void* plugin = dlopen(QX_TEST_CTL_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD finds only a library already in memory, so the reset reaches the copy ALSA uses
    // and not a fresh one.
    ASSERT_TRUE(plugin);
    auto reset = reinterpret_cast<void (*)()>(dlsym(plugin, "qxtest_reset"));
    ASSERT_TRUE(reset);
    reset();
    // Gives back only the reference taken here; ALSA's own keeps the plug-in loaded while raw is
    // open.
    dlclose(plugin);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when raw may still be null.
    if (raw) snd_ctl_close(raw);
  }

  // Gives the position in the list for that direction, which is what the mixer's constructor
  // takes, or -1 when the card is not listed.
  static int IndexOf(qx::AudioDirection d) {
    const auto list = qx::listAudioDevices(qx::AudioBackend::Alsa, d);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].name == "qxmixer") return int(i);
    return -1;
  }

  // The control's value as another program sees it.
  long Raw(const char* name, unsigned channel = 0) {
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_interface(v, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_value_set_name(v, name);
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_GE(snd_ctl_elem_read(raw, v), 0) << name;
    return snd_ctl_elem_value_get_integer(v, channel);
  }
  // The value starts zeroed, so channels must cover all of the control's channels: one left out is
  // sent as 0.
  void SetRaw(const char* name, long value, unsigned channels) {
    snd_ctl_elem_value_t* v;
    snd_ctl_elem_value_alloca(&v);
    snd_ctl_elem_value_set_interface(v, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_value_set_name(v, name);
    for (unsigned c = 0; c < channels; ++c) snd_ctl_elem_value_set_integer(v, c, value);
    ASSERT_GE(snd_ctl_elem_write(raw, v), 0) << name;
  }

  qx_audio_test::TempDir dir;
  snd_ctl_t* raw = nullptr;
};

TEST_F(MixerCard, LinesAndLevelsAreReadFromTheControlsOwnRange) {
  const int out = IndexOf(qx::AudioDirection::Playback), in = IndexOf(qx::AudioDirection::Capture);
  ASSERT_GT(out, 0);
  ASSERT_GT(in, 0);
  TMyNewMixer playback(Mode::Playback, out);
  EXPECT_EQ(playback.ControlName(), "qxmixer");
  EXPECT_EQ(playback.GetDefaultLineName(), "Master");
  EXPECT_EQ(playback.GetWavLineName(), "PCM");
  EXPECT_TRUE(playback.HasDefaultVolume());
  EXPECT_TRUE(playback.HasDefaultMute());
  EXPECT_TRUE(playback.HasWavVolume());
  EXPECT_FALSE(playback.HasWavMute());
  // Percentages round down: 49151 * 100 / 65535 is 74.99, which reads as 74.
  EXPECT_EQ(playback.GetDefaultVolume(), 74);  // 49151 of 0..65535
  EXPECT_EQ(playback.GetWavVolume(), 50);      // 70 of 20..120, not 70 %
  EXPECT_FALSE(playback.GetDefaultMute());
  // A line without a switch reads as not muted.
  EXPECT_FALSE(playback.GetWavMute());

  TMyNewMixer recording(Mode::Recording, in);
  EXPECT_EQ(recording.GetDefaultLineName(), "Mic");
  EXPECT_EQ(recording.GetWavLineName(), "Capture");
  EXPECT_EQ(recording.GetDefaultVolume(), 100);
  EXPECT_EQ(recording.GetWavVolume(), 100);
  SetRaw("Capture Volume", 34, 2);  // half of 5..63 (29 of 58)
  // No event loop ran since the write, so the getter has to pick up the new value by itself.
  EXPECT_EQ(recording.GetWavVolume(), 50);
}

TEST_F(MixerCard, WritesShowInAlsaAndEveryWriteIsMade) {
  TMyNewMixer mixer(Mode::Playback, IndexOf(qx::AudioDirection::Playback));
  int told = 0;
  // All callbacks share one counter, so a single report from any of them fails the test.
  mixer.OnDefaultVolumeChange = [&](int) { ++told; };
  mixer.OnDefaultMuteChange = [&](bool) { ++told; };
  mixer.OnWavVolumeChange = [&](int) { ++told; };
  struct Step {
    const char* what;
    int percent;
    long raw;
  };
  // Raw values round down too: 50 % of 65535 is 32767.5 and gives 32767. Percentages outside
  // 0..100 are clamped to the ends of the range.
  const Step steps[] = {
      {"half", 50, 32767},
      // Back to the first value before any event came in: written too.
      {"back", 74, 48495},
      {"above range", 150, 65535},
      {"below range", -5, 0},
      {"thirty", 30, 19660},
  };
  for (const Step& s : steps) {
    mixer.SetDefaultVolume(s.percent);
    EXPECT_EQ(Raw("Master Playback Volume", 0), s.raw) << s.what;
    EXPECT_EQ(Raw("Master Playback Volume", 1), s.raw) << s.what;
  }
  // Rounding down twice loses a point: 30 % is written as 19660, and that is 29.99 % when read
  // back.
  EXPECT_EQ(mixer.GetDefaultVolume(), 29);  // 19660 of 65535
  mixer.SetWavVolume(30);
  // The range starts at 20, so 30 % of its 100 steps lands on 20 + 30 = 50.
  EXPECT_EQ(Raw("PCM Playback Volume"), 50);
  mixer.SetDefaultMute(true);
  // The switch is the inverse of mute: 0 is muted, 1 is sounding.
  EXPECT_EQ(Raw("Master Playback Switch", 0), 0);
  EXPECT_EQ(Raw("Master Playback Switch", 1), 0);
  EXPECT_TRUE(mixer.GetDefaultMute());
  mixer.SetDefaultMute(false);
  EXPECT_EQ(Raw("Master Playback Switch", 1), 1);
  mixer.SetWavMute(true);  // no such control: nothing
  // The mixer's own writes come back as events but are no news.
  test::PumpFor(std::chrono::milliseconds(100));
  // Handles whatever the loop left waiting, so a count of zero does not just mean that the events
  // were still unread.
  mixer.HandleEvents();
  EXPECT_EQ(told, 0);
}

TEST_F(MixerCard, ChangesMadeElsewhereAreToldOnceEach) {
  TMyNewMixer mixer(Mode::Playback, IndexOf(qx::AudioDirection::Playback));
  std::vector<std::string> told;
  mixer.OnDefaultVolumeChange = [&](int p) { told.push_back("default " + std::to_string(p)); };
  mixer.OnWavVolumeChange = [&](int p) { told.push_back("wav " + std::to_string(p)); };
  mixer.OnDefaultMuteChange = [&](bool m) { told.push_back(m ? "muted" : "unmuted"); };
  SetRaw("PCM Playback Volume", 120, 1);
  // Waiting here before the next writes fixes "wav 100" as the first entry.
  ASSERT_TRUE(test::PumpUntil([&] { return !told.empty(); })) << "the event loop hears the change";
  SetRaw("Master Playback Switch", 0, 2);
  SetRaw("Master Playback Volume", 6553, 2);
  ASSERT_TRUE(test::PumpUntil([&] { return told.size() >= 3; }));
  // Leaves time for a second report of the same change, which the exact comparison below would
  // catch.
  test::PumpFor(std::chrono::milliseconds(50));
  // The switch was written before the volume, yet the volume is told first: changes that arrive
  // together come in the mixer's order, not the order of writing. Both channels changed, but each
  // control is told once. 6553 of 65535 is 9.99 %, so 9.
  EXPECT_EQ(told, (std::vector<std::string>{"wav 100", "default 9", "muted"}));
  EXPECT_EQ(mixer.GetWavVolume(), 100);
}

TEST_F(MixerCard, AnUnpluggedCardTakesItsLinesAway) {
  TMyNewMixer mixer(Mode::Playback, IndexOf(qx::AudioDirection::Playback));
  ASSERT_TRUE(mixer.HasDefaultVolume());
  // The plug-in ALSA loaded for this process.
  void* plugin = dlopen(QX_TEST_CTL_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_TRUE(plugin);
  auto unplug = reinterpret_cast<void (*)()>(dlsym(plugin, "qxtest_unplug"));
  ASSERT_TRUE(unplug);
  unplug();
  // HandleEvents is not called here: the event loop alone must notice the loss.
  ASSERT_TRUE(test::PumpUntil([&] { return !mixer.HasDefaultVolume() && !mixer.HasWavVolume(); }));
  EXPECT_FALSE(mixer.HasDefaultMute());
  EXPECT_EQ(mixer.GetDefaultLineName(), "");
  EXPECT_EQ(mixer.GetDefaultVolume(), 0);
  // With the lines gone, the setters and HandleEvents must simply return.
  mixer.SetDefaultVolume(20);
  mixer.SetDefaultMute(true);
  mixer.HandleEvents();
  dlclose(plugin);
}

TEST_F(MixerCard, NoDeviceOrNoMixerLeavesAnEmptyObject) {
  struct Case {
    const char* what;
    const char* backend;
    int index;
  };
  const Case cases[] = {
      {"index past the list", "alsa", 999},
      {"no device", "alsa", TMyNewMixer::kNoDevice},
      {"the virtual card", "virtual", 0},
  };
  for (const Case& c : cases) {
    foundation::test::EnvGuard backend(qx::kAudioBackendEnv, c.backend);
    TMyNewMixer mixer(Mode::Playback, c.index);
    // An index that leads to no mixer is not kept; the object reports kNoDevice instead.
    EXPECT_EQ(mixer.DeviceIndex(), TMyNewMixer::kNoDevice) << c.what;
    EXPECT_FALSE(mixer.HasDefaultVolume() || mixer.HasDefaultMute() || mixer.HasWavVolume() || mixer.HasWavMute())
        << c.what;
    EXPECT_EQ(mixer.GetDefaultVolume(), 0) << c.what;
    EXPECT_FALSE(mixer.GetWavMute()) << c.what;
    EXPECT_EQ(mixer.GetDefaultLineName(), "") << c.what;
    mixer.SetDefaultVolume(10);
    mixer.HandleEvents();
  }
  // Master still has its value from the reset, so none of the writes of 10 above reached the card.
  EXPECT_EQ(Raw("Master Playback Volume"), 49151);
}

// Needs no card or fixture, as only names are translated. A card given by CARD= or by number
// becomes "hw:" with that card, and the device part is dropped: "hw:1,0" gives "hw:1". Names
// without a card pass through unchanged.
TEST(MixerControl, PcmNamesLeadToTheirCardsControls) {
  const std::pair<const char*, const char*> cases[] = {
      {"default", "default"},
      {"hw:CARD=PCH,DEV=0", "hw:CARD=PCH"},
      {"plughw:CARD=USB,DEV=1", "hw:CARD=USB"},
      {"sysdefault:CARD=Headset", "hw:CARD=Headset"},
      {"front:CARD=PCH,DEV=0", "hw:CARD=PCH"},
      {"hw:1,0", "hw:1"},
      {"plughw:2", "hw:2"},
      {"pulse", "pulse"},
      {"qxmixer", "qxmixer"},
  };
  for (const auto& [pcm, ctl] : cases) EXPECT_EQ(MixerControlFor(pcm), ctl) << pcm;
}

}  // namespace
}  // namespace quorix::engine
