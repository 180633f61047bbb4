#pragma once
// The audio settings object: the chosen microphone, speaker and ring
// devices (by name, resolved to the platform's device numbers) and the two
// levels. The hidden main form owns it; the engine hands its choice to the
// audio library.
#include <string>

#include "quorix/foundation/services.h"

namespace quorix::engine {

class TAudioSettings final : public foundation::TMyNewAudioSettings {
 public:
  int GetSpeakerAttenuation() const override { return m_speaker; }
  int GetMicrophoneAttenuation() const override { return m_microphone; }
  void SetSpeakerAttenuation(int value) override { m_speaker = value; }
  void SetMicrophoneAttenuation(int value) override { m_microphone = value; }
  std::string GetInputDeviceName() const override { return m_input; }
  std::string GetOutputDeviceName() const override { return m_output; }
  std::string GetRingDeviceName() const override { return m_ring; }
  void SetInputDeviceName(const std::string& name) override { m_input = name; }
  void SetOutputDeviceName(const std::string& name) override { m_output = name; }
  void SetRingDeviceName(const std::string& name) override { m_ring = name; }
  void BeginUpdate() override {}
  void EndUpdate() override {}

 private:
  int m_speaker = 75;
  int m_microphone = 75;
  std::string m_input, m_output, m_ring;
};

}  // namespace quorix::engine
