#include "quorix/engine/audio_settings.h"

#include <algorithm>

namespace quorix::engine {

using foundation::TAudioChange;

TAudioSettings::TAudioSettings(TDeviceLister lister) : m_lister(std::move(lister)) {
  if (!m_lister)
    m_lister = [](qx::AudioDirection direction) {
      return qx::listAudioDevices(qx::audioBackendFromEnvironment(), direction);
    };
}

void TAudioSettings::SetSpeakerAttenuation(int value) {
  value = std::clamp(value, 0, kMaxSpeaker);
  if (value == m_speaker) return;
  m_speaker = value;
  notify(TAudioChange::Levels);
}

void TAudioSettings::SetMicrophoneAttenuation(int value) {
  value = std::clamp(value, 0, kMaxMicrophone);
  if (value == m_microphone) return;
  m_microphone = value;
  notify(TAudioChange::Levels);
}

void TAudioSettings::setName(std::string& field, const std::string& name) {
  if (field == name) return;
  field = name;
  notify(TAudioChange::DeviceList);
}

void TAudioSettings::EndUpdate() {
  if (m_updateDepth == 0) return;
  if (--m_updateDepth == 0 && m_deviceChangeHeld) {
    m_deviceChangeHeld = false;
    notify(TAudioChange::DeviceList);
  }
}

int TAudioSettings::resolve(const std::string& name, qx::AudioDirection direction) const {
  const std::vector<qx::AudioDeviceInfo> devices = m_lister(direction);
  if (devices.empty()) return kNoDevice;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == name) return int(i);
  return 0;
}

int TAudioSettings::GetInputDeviceID() const { return resolve(m_input, qx::AudioDirection::Capture); }
int TAudioSettings::GetOutputDeviceID() const { return resolve(m_output, qx::AudioDirection::Playback); }
int TAudioSettings::GetRingDeviceID() const { return resolve(m_ring, qx::AudioDirection::Playback); }

int TAudioSettings::AddObserver(std::function<void(TAudioChange)> observer) {
  if (!observer) return 0;
  const int id = m_nextObserverId++;
  m_observers.emplace_back(id, std::move(observer));
  return id;
}

void TAudioSettings::RemoveObserver(int id) {
  std::erase_if(m_observers, [id](const auto& o) { return o.first == id; });
}

void TAudioSettings::notify(TAudioChange change) {
  if (change == TAudioChange::DeviceList && m_updateDepth > 0) {
    m_deviceChangeHeld = true;
    return;
  }
  // A copy: an observer may remove itself or others meanwhile.
  const auto observers = m_observers;
  for (const auto& [id, observer] : observers) {
    const bool stillThere =
        std::any_of(m_observers.begin(), m_observers.end(), [id = id](const auto& o) { return o.first == id; });
    if (stillThere) observer(change);
  }
}

}  // namespace quorix::engine
