#pragma once
// The audio settings object: the chosen microphone, speaker and ring
// devices (by name, resolved to the platform's device numbers) and the two
// levels. The hidden main form owns it; the engine hands its choice to the
// audio library and listens for changes.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_device.h"
#include "quorix/foundation/services.h"

namespace quorix::engine {

class TAudioSettings final : public foundation::TMyNewAudioSettings {
 public:
  using TDeviceLister = std::function<std::vector<qx::AudioDeviceInfo>(qx::AudioDirection)>;
  static constexpr int kNoDevice = -99;
  static constexpr int kMaxMicrophone = 200;
  static constexpr int kMaxSpeaker = 100;

  // lister gives the device lists; by default the platform's enumeration
  // for the backend the environment selects.
  explicit TAudioSettings(TDeviceLister lister = {});

  int GetSpeakerAttenuation() const override { return m_speaker; }
  int GetMicrophoneAttenuation() const override { return m_microphone; }
  // Clamped to 0..100 / 0..200; observers hear of a change only.
  void SetSpeakerAttenuation(int value) override;
  void SetMicrophoneAttenuation(int value) override;

  std::string GetInputDeviceName() const override { return m_input; }
  std::string GetOutputDeviceName() const override { return m_output; }
  std::string GetRingDeviceName() const override { return m_ring; }
  void SetInputDeviceName(const std::string& name) override { setName(m_input, name); }
  void SetOutputDeviceName(const std::string& name) override { setName(m_output, name); }
  void SetRingDeviceName(const std::string& name) override { setName(m_ring, name); }
  void BeginUpdate() override { ++m_updateDepth; }
  void EndUpdate() override;

  // The name's place in the platform's list; an empty or unknown name
  // selects device 0 (the system default), an empty list gives -99.
  int GetInputDeviceID() const override;
  int GetOutputDeviceID() const override;
  int GetRingDeviceID() const override;

  int AddObserver(std::function<void(foundation::TAudioChange)> observer) override;
  void RemoveObserver(int id) override;
  // The platform's device list changed (a device came or went).
  void DeviceListChanged() { notify(foundation::TAudioChange::DeviceList); }

 private:
  void setName(std::string& field, const std::string& name);
  int resolve(const std::string& name, qx::AudioDirection direction) const;
  void notify(foundation::TAudioChange change);

  TDeviceLister m_lister;
  int m_speaker = 75;
  int m_microphone = 75;
  std::string m_input, m_output, m_ring;
  int m_updateDepth = 0;
  bool m_deviceChangeHeld = false;
  int m_nextObserverId = 1;
  std::vector<std::pair<int, std::function<void(foundation::TAudioChange)>>> m_observers;
};

}  // namespace quorix::engine
