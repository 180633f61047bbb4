#include "quorix/engine/audio_settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "quorix/engine/tests/device_lists.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine {
namespace {

using foundation::TAudioChange;

using test::Devices;
using test::ListerFixture;

TEST(AudioSettings, LevelsAreClampedAndOnlyChangesAreTold) {
  TAudioSettings audio([](qx::AudioDirection) { return std::vector<qx::AudioDeviceInfo>{}; });
  std::vector<TAudioChange> told;
  audio.AddObserver([&](TAudioChange c) { told.push_back(c); });
  struct Case {
    int microphone, speaker;
    int wantMicrophone, wantSpeaker;
  };
  const Case cases[] = {{150, 90, 150, 90}, {250, 140, 200, 100}, {-5, -1, 0, 0}, {200, 100, 200, 100}};
  for (const Case& c : cases) {
    audio.SetMicrophoneAttenuation(c.microphone);
    audio.SetSpeakerAttenuation(c.speaker);
    EXPECT_EQ(audio.GetMicrophoneAttenuation(), c.wantMicrophone) << c.microphone;
    EXPECT_EQ(audio.GetSpeakerAttenuation(), c.wantSpeaker) << c.speaker;
  }
  // 150/90, 200/100, 0/0, 200/100: each pair changed both values.
  EXPECT_EQ(told, std::vector<TAudioChange>(8, TAudioChange::Levels));
  told.clear();
  audio.SetMicrophoneAttenuation(300);  // clamps to the value it has
  audio.SetSpeakerAttenuation(100);
  EXPECT_TRUE(told.empty());
}

TEST(AudioSettings, DeviceNamesResolveToThePlatformsNumbers) {
  ListerFixture f;
  TAudioSettings audio(f.lister());
  audio.SetInputDeviceName("usb-mic");
  audio.SetOutputDeviceName("usb-headset");
  audio.SetRingDeviceName("hdmi");
  EXPECT_EQ(audio.GetInputDeviceID(), 1);
  EXPECT_EQ(audio.GetOutputDeviceID(), 2);
  EXPECT_EQ(audio.GetRingDeviceID(), 1);
  // A device that went away: the system default; the name is kept for
  // when it comes back.
  f.outputs = Devices({"default", "hdmi"});
  EXPECT_EQ(audio.GetOutputDeviceID(), 0);
  EXPECT_EQ(audio.GetOutputDeviceName(), "usb-headset");
  audio.SetInputDeviceName("");
  EXPECT_EQ(audio.GetInputDeviceID(), 0);
  // No devices at all: none.
  f.inputs.clear();
  f.outputs.clear();
  EXPECT_EQ(audio.GetInputDeviceID(), TAudioSettings::kNoDevice);
  EXPECT_EQ(audio.GetRingDeviceID(), -99);
}

TEST(AudioSettings, DeviceChangesAreHeldInAnUpdateBracketAndObserversCanLeave) {
  ListerFixture f;
  TAudioSettings audio(f.lister());
  int first = 0, second = 0;
  const int firstId = audio.AddObserver([&](TAudioChange c) { first += c == TAudioChange::DeviceList; });
  int secondId = 0;
  secondId = audio.AddObserver([&](TAudioChange) {
    ++second;
    audio.RemoveObserver(secondId);  // leaves during its own call
  });
  EXPECT_NE(firstId, secondId);
  audio.BeginUpdate();
  audio.BeginUpdate();
  audio.SetInputDeviceName("usb-mic");
  audio.SetOutputDeviceName("hdmi");
  audio.EndUpdate();
  EXPECT_EQ(first, 0);  // the outer bracket is still open
  audio.EndUpdate();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  audio.SetOutputDeviceName("hdmi");  // unchanged: nothing to tell
  audio.DeviceListChanged();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  audio.RemoveObserver(firstId);
  audio.DeviceListChanged();
  EXPECT_EQ(first, 2);
  audio.EndUpdate();  // an unbalanced end changes nothing
  audio.SetRingDeviceName("usb-headset");
  EXPECT_EQ(audio.GetRingDeviceID(), 2);
}

TEST(AudioSettings, TheVirtualCardIsThePlatformsDefaultList) {
  // Without a lister the platform's one enumeration is used.
  foundation::test::EnvGuard backend(qx::kAudioBackendEnv, "virtual");
  TAudioSettings audio;
  audio.SetRingDeviceName("virtual-ring");
  EXPECT_EQ(audio.GetRingDeviceID(), 1);
  EXPECT_EQ(audio.GetInputDeviceID(), 0);
}

}  // namespace
}  // namespace quorix::engine
