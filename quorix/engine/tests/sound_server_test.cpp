// The phone's sounds and device choice on a sound server: a PulseAudio
// daemon, or PipeWire with pipewire-pulse, of the test's own whose null
// sinks stand in for the laptop's speakers and a USB headset. parec
// records what each sink plays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "platform/audio_device.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/sound_engine.h"
#include "quorix/engine/tests/virtual_card.h"
#include "quorix/foundation/audio_device_watcher.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "tests/support/pulse_server.h"

namespace quorix::engine {
namespace {

using foundation::TAudioChange;
using qx_audio_test::readBytes;
using qx_audio_test::toSamples;

constexpr std::chrono::milliseconds kServerWait{20000};

class ServerCalls final : public TSoundCallView {
 public:
  std::optional<TSoundCallInfo> selected, ringing;
  std::optional<TSoundCallInfo> SelectedCall() const override { return selected; }
  std::optional<TSoundCallInfo> RingingCall() const override { return ringing; }
  bool HasAnyCall() const override { return selected || ringing; }
  std::optional<bool> AccountPlaysRingBack(int) const override { return true; }
  void SendDtmf(const TSoundCallInfo&, char) override {}
};

TSoundCallInfo ServerCall(int line, uint8_t state) {
  TSoundCallInfo c;
  c.line = line;
  c.state = state;
  c.accountSlot = 0;
  c.sipHandle = 100 + line;
  return c;
}

// The share of the recording's energy at hz (0 for no recording), block by
// block: the tone's bursts, and a gap under load, come at any phase, and one
// filter over the whole recording would let them cancel.
double ToneShareOf(const std::string& rawFile, double hz) {
  const auto bytes = readBytes(rawFile);
  const auto samples = toSamples(bytes.data(), bytes.size());
  return samples.size() < 1600 ? 0 : qx_audio_test::measureTone(samples, 0, samples.size(), hz).share;
}

double Level(const std::string& rawFile) {
  const auto bytes = readBytes(rawFile);
  const auto samples = toSamples(bytes.data(), bytes.size());
  return samples.empty() ? 0 : test::Rms(samples.data(), samples.size());
}

class SoundServer : public ::testing::TestWithParam<qxtest::SoundServerKind> {
 protected:
  void SetUp() override {
    if (!server.ready()) GTEST_SKIP() << server.why();
    test::EnsureCoreApplication();
    speakers = server.loadSink("Laptop_Speakers", "Laptop Speakers", 48000);
    headset = server.loadSink("USB_Headset", "USB Headset", 44100);
    ASSERT_GE(speakers, 0);
    ASSERT_GE(headset, 0);
    ASSERT_TRUE(server.pactl({"set-default-sink", "Laptop_Speakers"}));
  }

  qxtest::PulseServer server{"", GetParam()};
  foundation::test::EnvGuard backend{qx::kAudioBackendEnv, "pulse"};
  int speakers = -1, headset = -1;
};

// "Ring on the speakers, talk on the headset": the ring tone plays on the
// ring device with the event role, the call's ring-back tone on the
// speaker device with the phone role, and neither on the other sink.
TEST_P(SoundServer, RingOnTheSpeakersCallTonesOnTheHeadsetEachWithItsRole) {
  TAudioSettings audio;
  audio.SetOutputDeviceName("USB_Headset");
  audio.SetRingDeviceName("Laptop_Speakers");
  audio.SetSpeakerAttenuation(80);
  foundation::TSettings vars{};
  vars.PlayRingBack = true;
  vars.RingToneIndex = 1;
  foundation::TAudioResources resources;
  ServerCalls calls;
  TSoundEngine engine(TSoundEngine::Context{vars, resources, audio, calls});

  struct Case {
    const char* what;
    TSoundCallInfo call;
    bool ringing;
    const char* sink;
    const char* other;
    const char* role;
  } cases[] = {{"ring tone", ServerCall(2, mlcsOffering), true, "Laptop_Speakers", "USB_Headset", "event"},
               {"ring-back", ServerCall(1, mlcsRingBack), false, "USB_Headset", "Laptop_Speakers", "phone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string chosen = server.file(std::string(c.what) + "-chosen.raw");
    const std::string other = server.file(std::string(c.what) + "-other.raw");
    const pid_t r1 = server.record(c.sink, chosen), r2 = server.record(c.other, other);
    calls.selected = c.call;
    if (c.ringing) calls.ringing = c.call;
    ASSERT_TRUE(test::PumpUntil(
        [&] {
          engine.Tick();
          return ToneShareOf(chosen, 425) > 0.5 && Level(chosen) > 500;
        },
        kServerWait))
        << "nothing of the tone on " << c.sink;
    std::string inputs;
    ASSERT_TRUE(server.pactl({"list", "sink-inputs"}, &inputs));
    EXPECT_NE(inputs.find(std::string("media.role = \"") + c.role + "\""), std::string::npos) << inputs;
    calls.selected.reset();
    calls.ringing.reset();
    engine.Tick();
    server.stop(r1);
    server.stop(r2);
    EXPECT_LT(Level(other), 50) << "the tone played on " << c.other << " too";
  }
}

// The chosen device goes while the phone runs: the phone uses the default
// and says so, keeps the choice, and returns to the device when it is
// back. A device added meanwhile shows in the lists.
TEST_P(SoundServer, TheChosenDeviceGoesToTheDefaultAndComesBack) {
  {
    foundation::TAudioDeviceWatcher watcher([] {});
    EXPECT_TRUE(watcher.UsesServerEvents());
  }
  TAudioSettings audio;
  audio.SetOutputDeviceName("USB_Headset");
  audio.SetRingDeviceName("Laptop_Speakers");
  audio.StartDeviceWatch();
  std::vector<TAudioChange> told;
  audio.AddObserver([&](TAudioChange c) { told.push_back(c); });
  const auto toldOf = [&](TAudioChange c) { return std::count(told.begin(), told.end(), c); };
  const int headsetAt = audio.GetOutputDeviceID();
  ASSERT_GT(headsetAt, 0);

  // A sink plugged in: in the list, and nothing chosen moves.
  ASSERT_GE(server.loadSink("Desk_Speakers", "Desk Speakers"), 0);
  ASSERT_TRUE(test::PumpUntil([&] { return toldOf(TAudioChange::DevicesPresent) > 0; }, kServerWait));
  const auto outputs = ListEnvironmentAudioDevices(qx::AudioDirection::Playback);
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.back().name, "Desk_Speakers");
  EXPECT_EQ(toldOf(TAudioChange::DeviceList), 0);
  EXPECT_EQ(audio.GetOutputDeviceID(), headsetAt);

  // The headset goes: the default plays, the choice is kept.
  ASSERT_TRUE(server.unloadModule(headset));
  ASSERT_TRUE(test::PumpUntil([&] { return toldOf(TAudioChange::DeviceList) > 0; }, kServerWait));
  EXPECT_EQ(audio.GetOutputDeviceID(), 0);
  EXPECT_EQ(audio.GetCurrentOutputDeviceName(), "default");
  EXPECT_EQ(audio.GetOutputDeviceName(), "USB_Headset");
  EXPECT_EQ(audio.GetCurrentRingDeviceName(), "Laptop_Speakers");

  // It comes back (last in the server's order now): the phone returns to it.
  ASSERT_GE(server.loadSink("USB_Headset", "USB Headset", 44100), 0);
  // (The current name reads the server at once: wait for the phone's own move.)
  ASSERT_TRUE(test::PumpUntil([&] { return toldOf(TAudioChange::DeviceList) == 2; }, kServerWait));
  EXPECT_EQ(audio.GetCurrentOutputDeviceName(), "USB_Headset");
  EXPECT_EQ(ListEnvironmentAudioDevices(qx::AudioDirection::Playback)[size_t(audio.GetOutputDeviceID())].name,
            "USB_Headset");
}

// The server stops during a call and comes back (a desktop restarting
// it): the log warns of the devices lost, the phone subscribes again, finds
// the headset anew and the call's tone plays on it again.
TEST_P(SoundServer, TheCallPlaysOnWhenTheServerComesBack) {
  foundation::test::LogCapture log;
  TAudioSettings audio;
  audio.SetOutputDeviceName("USB_Headset");
  audio.SetSpeakerAttenuation(80);
  audio.StartDeviceWatch();
  std::vector<TAudioChange> told;
  audio.AddObserver([&](TAudioChange c) { told.push_back(c); });
  foundation::TSettings vars{};
  vars.PlayRingBack = true;
  foundation::TAudioResources resources;
  ServerCalls calls;
  TSoundEngine engine(TSoundEngine::Context{vars, resources, audio, calls});
  calls.selected = ServerCall(1, mlcsRingBack);
  const auto heardOnHeadset = [&](const std::string& raw) {
    const pid_t r = server.record("USB_Headset", raw);
    const bool heard = test::PumpUntil(
        [&] {
          engine.Tick();
          return ToneShareOf(raw, 425) > 0.5 && Level(raw) > 500;
        },
        kServerWait);
    server.stop(r);
    if (!heard) std::printf("%s: 425 Hz share %.3f, level %.0f\n", raw.c_str(), ToneShareOf(raw, 425), Level(raw));
    return heard;
  };
  ASSERT_TRUE(heardOnHeadset(server.file("before.raw")));

  server.stopServer();
  ASSERT_TRUE(test::PumpUntil(
      [&] {
        engine.Tick();
        return std::count(told.begin(), told.end(), TAudioChange::DeviceList) > 0;
      },
      kServerWait))
      << "the phone did not hear of the server going";
  EXPECT_TRUE(log.Contains("WARNING AS - OutputDevice \"USB_Headset\" is gone and no device is left"));
  EXPECT_FALSE(log.Contains("is not connected: using the default device")) << "there is no default device either";
  ASSERT_TRUE(server.startServer()) << server.why();
  ASSERT_GE(server.loadSink("Laptop_Speakers", "Laptop Speakers", 48000), 0);
  ASSERT_GE(server.loadSink("USB_Headset", "USB Headset", 44100), 0);
  EXPECT_TRUE(heardOnHeadset(server.file("after.raw"))) << server.daemonLog();
  EXPECT_EQ(audio.GetCurrentOutputDeviceName(), "USB_Headset");
  EXPECT_TRUE(log.Contains("MESSAGE AS - OutputDevice \"USB_Headset\" is back"));
  calls.selected.reset();
  engine.Tick();
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServer,
                         ::testing::Values(qxtest::SoundServerKind::PulseAudio, qxtest::SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(qxtest::SoundServerName(info.param)); });

// What a move does to the chosen device, as the log tells it.
TEST(AudioDeviceMove, GoneAndBackAsTheLogTellsThem) {
  const struct {
    const char *preferred, *was, *now;
    TDeviceMove move;
  } cases[] = {{"USB_Headset", "USB_Headset", "default", TDeviceMove::Gone},
               // The server went: nothing stands in, chosen or not.
               {"USB_Headset", "USB_Headset", "", TDeviceMove::Lost},
               {"", "default", "", TDeviceMove::Lost},
               {"", "", "", TDeviceMove::None},
               {"USB_Headset", "", "USB_Headset", TDeviceMove::Back},
               {"USB_Headset", "default", "USB_Headset", TDeviceMove::Back},
               {"usb_headset", "default", "USB_Headset", TDeviceMove::Back},
               {"USB_Headset", "USB_Headset", "USB_Headset", TDeviceMove::None},
               {"", "default", "Laptop", TDeviceMove::None},
               {"Gone_Long_Ago", "default", "Laptop", TDeviceMove::None}};
  for (const auto& c : cases)
    EXPECT_EQ(DeviceMove(c.preferred, c.was, c.now), c.move) << c.preferred << ": " << c.was << " -> " << c.now;
}

}  // namespace
}  // namespace quorix::engine
