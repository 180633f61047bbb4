// The sound pages on the virtual sound card: the test sound lands in the
// chosen output's file, the microphone's file moves the level meter.
#include "mixbo/wizard_audio.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <cmath>
#include <fstream>
#include <iterator>

#include "mixbo/wizard_form.h"
#include "mixbo/wizard_state.h"
#include "platform/audio_device.h"
#include "platform/wav_file.h"
#include "quorix/foundation/tests/test_support.h"

namespace {

using namespace mixbo;
using quorix::foundation::test::WaitFor;

// The non-silent samples of a virtual output's file so far.
size_t Sounding(const std::string& path) {
  std::vector<int16_t> samples;
  std::string error;
  if (!qx::readWavFile(path, &samples, &error)) return 0;
  return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [](int16_t s) { return s != 0; }));
}

class WizardSound : public ::testing::Test {
 protected:
  void SetUp() override {
    quorix::foundation::test::CreateApplicationOnce<QApplication>("mixbo_tests");
    speaker = dir.path() + "/speaker.wav";
    ring = dir.path() + "/ring.wav";
    mic = dir.path() + "/mic.wav";
    // A loud 400 Hz tone on the virtual microphone.
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(12000 * std::sin(i * 2 * M_PI * 400 / 8000));
    qx::WavWriter w;
    std::string error;
    ASSERT_TRUE(w.create(mic, &error)) << error;
    w.append(tone.data(), tone.size());
    w.close();
    setenv(qx::kAudioBackendEnv, "virtual", 1);
    setenv(qx::kVirtualSpeakerEnv, speaker.c_str(), 1);
    setenv(qx::kVirtualRingEnv, ring.c_str(), 1);
    setenv(qx::kVirtualMicEnv, mic.c_str(), 1);
    std::ifstream in(QX_RESOURCES_DIR "/sounds/mixboard.ogg", std::ios::binary);
    WizardState().SetConfig(
        "[Audio]\r\nOutputDeviceSpeaker=\"virtual-speaker\"\r\n"
        "OutputDeviceRing=\"virtual-ring\"\r\nInputDevice=\"virtual-mic\"\r\n\r\n");
    WizardState().testSound.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_GT(WizardState().testSound.size(), 100u);
    form = std::make_unique<TfrmMixboardMain>(MakeDeviceAudio());
    form->ApplyLanguage();
  }
  void TearDown() override {
    form.reset();
    for (const char* env : {qx::kAudioBackendEnv, qx::kVirtualSpeakerEnv, qx::kVirtualRingEnv, qx::kVirtualMicEnv})
      unsetenv(env);
    WizardState().SetConfig("");
    WizardState().testSound.clear();
  }
  void Click(const char* name) { form->findChild<QPushButton*>(name)->click(); }

  quorix::foundation::test::TempDir dir{"qx-wizsound"};
  std::string speaker, ring, mic;
  std::unique_ptr<TfrmMixboardMain> form;
};

TEST_F(WizardSound, TestSoundPlaysOnTheChosenRingDevice) {
  form->ShowPage(3);
  auto* ringList = form->findChild<QComboBox*>("cmbDeviceRing");
  EXPECT_EQ(ringList->currentText().toStdString(), "virtual-ring");
  Click("btnPlayRing");
  // More than the sound's one second: it loops.
  ASSERT_TRUE(WaitFor([&] { return Sounding(ring) > 10000; })) << Sounding(ring);
  EXPECT_GT(form->findChild<QProgressBar*>("MMLevelAudioOut")->value(), 0) << "the output meter moves";
  Click("btnPlayRing");
  EXPECT_EQ(Sounding(speaker), 0u);
  Click("btnPlaySpeaker");
  ASSERT_TRUE(WaitFor([&] { return Sounding(speaker) > 2000; }));
  form->ShowPage(4);  // leaving the page stops it
  const size_t stopped = Sounding(speaker);
  QApplication::processEvents();
  EXPECT_EQ(Sounding(speaker), stopped);
}

TEST_F(WizardSound, MicrophoneLevelFollowsTheVirtualMicrophoneAndTheSlider) {
  form->ShowPage(4);
  auto* meter = form->findChild<QProgressBar*>("MMLevelAudioIn");
  auto* slider = form->findChild<QSlider*>("SliderVolMicro");
  slider->setValue(100);
  Click("btnMicroStartStop");
  ASSERT_TRUE(meter->isVisibleTo(form.get())) << "the microphone opened";
  ASSERT_TRUE(WaitFor([&] { return meter->value() > 11000; })) << meter->value();
  slider->setValue(50);
  ASSERT_TRUE(WaitFor([&] { return meter->value() > 5000 && meter->value() < 6500; })) << meter->value();
  Click("btnMicroStartStop");
  EXPECT_FALSE(meter->isVisibleTo(form.get()));
}

}  // namespace
