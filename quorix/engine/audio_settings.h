#pragma once
// The audio settings object: the chosen microphone, speaker and ring
// devices (by name, resolved to the platform's device numbers) and the two
// levels. The hidden main form owns it; the engine hands its choice to the
// audio library and listens for changes.
//
// The names chosen are the preferred devices and are what is saved. While
// a preferred device is missing its selection falls back to device 0 (the
// system default) without forgetting the preference, and moves back when
// the device returns.
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_device.h"
#include "quorix/foundation/services.h"

namespace quorix::foundation {
class TAudioDeviceWatcher;
}

namespace quorix::engine {

// The platform's devices of a direction for the backend the environment
// selects (the default device lister of the settings and the mixers).
std::vector<qx::AudioDeviceInfo> ListEnvironmentAudioDevices(qx::AudioDirection direction);

// What a change of the device list did to the device in use, which went
// from was to now: it went with no device left in its place (the sound
// server or the card went away: whatever played or recorded on it, a call
// too, has nothing), or a chosen device (preferred) went while another
// stands in, or came back.
enum class TDeviceMove { None, Lost, Gone, Back };
TDeviceMove DeviceMove(const std::string& preferred, const std::string& was, const std::string& now);

class TAudioSettings final : public foundation::TMyNewAudioSettings {
 public:
  using TDeviceLister = std::function<std::vector<qx::AudioDeviceInfo>(qx::AudioDirection)>;
  static constexpr int kNoDevice = -99;
  static constexpr int kMaxMicrophone = 200;
  static constexpr int kMaxSpeaker = 100;

  // lister gives the device lists; by default the platform's enumeration
  // for the backend the environment selects.
  explicit TAudioSettings(TDeviceLister lister = {});
  ~TAudioSettings() override;

  int GetSpeakerAttenuation() const override { return m_speaker; }
  int GetMicrophoneAttenuation() const override { return m_microphone; }
  // Clamped to 0..100 / 0..200; observers hear of a change only.
  void SetSpeakerAttenuation(int value) override;
  void SetMicrophoneAttenuation(int value) override;

  // The preferred devices (saved as they are).
  std::string GetInputDeviceName() const override { return m_picks[kInput].preferred; }
  std::string GetOutputDeviceName() const override { return m_picks[kOutput].preferred; }
  std::string GetRingDeviceName() const override { return m_picks[kRing].preferred; }
  void SetInputDeviceName(const std::string& name) override { setName(kInput, name); }
  void SetOutputDeviceName(const std::string& name) override { setName(kOutput, name); }
  void SetRingDeviceName(const std::string& name) override { setName(kRing, name); }
  // The devices in use now: the preferred one, or the default standing in
  // for it; empty when there is none.
  std::string GetCurrentInputDeviceName() const { return current(kInput).name; }
  std::string GetCurrentOutputDeviceName() const { return current(kOutput).name; }
  std::string GetCurrentRingDeviceName() const { return current(kRing).name; }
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
  // Reads the device lists again; when a selection moved (its device went,
  // came back, or changed place) the observers hear of it (DeviceList).
  // True then. Lists that changed without moving one are DevicesPresent.
  bool CheckDevices();
  // Starts watching the system's devices (CheckDevices on every change),
  // from the devices in use now. pollMs: the timer where the system gives
  // no device events.
  void StartDeviceWatch(int pollMs = 2000);

 private:
  enum { kInput, kOutput, kRing };
  struct TInUse {
    int id = kNoDevice;
    std::string name;
    bool operator==(const TInUse&) const = default;
  };
  struct TPick {
    std::string preferred;
    TInUse seen;  // as the observers last heard of it
  };
  void setName(int which, const std::string& name);
  TInUse current(int which) const;
  // The device of which among devices (the list of its direction).
  TInUse pick(int which, const std::vector<qx::AudioDeviceInfo>& devices) const;
  void notify(foundation::TAudioChange change);

  TDeviceLister m_lister;
  int m_speaker = 75;
  int m_microphone = 75;
  std::array<TPick, 3> m_picks;
  std::vector<qx::AudioDeviceInfo> m_present[2];  // inputs, outputs as last read
  std::unique_ptr<foundation::TAudioDeviceWatcher> m_watcher;
  int m_updateDepth = 0;
  bool m_deviceChangeHeld = false;
  int m_nextObserverId = 1;
  std::vector<std::pair<int, std::function<void(foundation::TAudioChange)>>> m_observers;
};

}  // namespace quorix::engine
