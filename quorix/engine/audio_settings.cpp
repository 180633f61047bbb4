#include "quorix/engine/audio_settings.h"

#include <strings.h>

#include <algorithm>

#include "quorix/foundation/audio_device_watcher.h"
#include "quorix/foundation/log_system.h"

namespace quorix::engine {

using foundation::TAudioChange;

namespace {

constexpr const char* kWhat[] = {"InputDevice", "OutputDevice", "RingDevice"};

void Log(const std::string& text) { foundation::ProgramLog().Log(1, "AS", text); }

}  // namespace

std::vector<qx::AudioDeviceInfo> ListEnvironmentAudioDevices(qx::AudioDirection direction) {
  return qx::listAudioDevices(qx::audioBackendFromEnvironment(), direction);
}

TDeviceMove DeviceMove(const std::string& preferred, const std::string& was, const std::string& now) {
  if (!was.empty() && now.empty()) return TDeviceMove::Lost;
  if (preferred.empty() || was == now) return TDeviceMove::None;
  const auto is = [&](const std::string& name) { return strcasecmp(name.c_str(), preferred.c_str()) == 0; };
  if (is(was) && !is(now)) return TDeviceMove::Gone;
  if (!is(was) && is(now)) return TDeviceMove::Back;
  return TDeviceMove::None;
}

TAudioSettings::TAudioSettings(TDeviceLister lister) : m_lister(std::move(lister)) {
  if (!m_lister) m_lister = ListEnvironmentAudioDevices;
}

TAudioSettings::~TAudioSettings() = default;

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

void TAudioSettings::setName(int which, const std::string& name) {
  TPick& pick = m_picks[size_t(which)];
  if (pick.preferred == name) return;
  Log(std::string("Setting ") + kWhat[which] + "Name: \"" + pick.preferred + "\" -> \"" + name + "\"");
  pick.preferred = name;
  pick.seen = current(which);
  notify(TAudioChange::DeviceList);
}

bool TAudioSettings::CheckDevices() {
  bool moved = false;
  // Each direction is listed once a pass; output and ring pick from one list.
  const std::vector<qx::AudioDeviceInfo> inputs = m_lister(qx::AudioDirection::Capture);
  const std::vector<qx::AudioDeviceInfo> outputs = m_lister(qx::AudioDirection::Playback);
  for (int which : {kInput, kOutput, kRing}) {
    TPick& seen = m_picks[size_t(which)];
    const TInUse now = pick(which, which == kInput ? inputs : outputs);
    if (now == seen.seen) continue;
    Log(std::string(kWhat[which]) + " \"" + seen.preferred + "\": now " + std::to_string(now.id) + " \"" +
        now.name + "\" (was " + std::to_string(seen.seen.id) + " \"" + seen.seen.name + "\")");
    // The user hears of a chosen device that went or came back (the
    // settings' lists show it too); each line with its level, as every
    // other line of the log.
    const TDeviceMove move = DeviceMove(seen.preferred, seen.seen.name, now.name);
    if (move == TDeviceMove::Lost)
      foundation::ProgramLog().Log(foundation::TLogSystem::kWarning, "AS",
                                   std::string(kWhat[which]) + " \"" + seen.seen.name +
                                       "\" is gone and no device is left: the sound server or the card went away");
    else if (move == TDeviceMove::Gone)
      foundation::ProgramLog().Log(
          foundation::TLogSystem::kWarning, "AS",
          std::string(kWhat[which]) + " \"" + seen.preferred + "\" is not connected: using the default device");
    else if (move == TDeviceMove::Back)
      foundation::ProgramLog().Log(foundation::TLogSystem::kMessage, "AS",
                                   std::string(kWhat[which]) + " \"" + seen.preferred + "\" is back");
    seen.seen = now;
    moved = true;
  }
  const std::vector<qx::AudioDeviceInfo> present[] = {inputs, outputs};
  const bool listsChanged =
      !std::equal(std::begin(present), std::end(present), std::begin(m_present), std::end(m_present),
                  [](const auto& a, const auto& b) {
                    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const qx::AudioDeviceInfo& x, const qx::AudioDeviceInfo& y) {
                                        return x.name == y.name && x.description == y.description;
                                      });
                  });
  m_present[0] = inputs;
  m_present[1] = outputs;
  if (moved)
    notify(TAudioChange::DeviceList);
  else if (listsChanged)
    notify(TAudioChange::DevicesPresent);
  return moved;
}

void TAudioSettings::StartDeviceWatch(int pollMs) {
  // The devices as they are now are what the engine opens at its start: the
  // first look reports a move from them, not from "none". A selection left
  // at the system's default (no name) would else be heard as moved on the
  // first look and reopened under a running call.
  const std::vector<qx::AudioDeviceInfo> inputs = m_lister(qx::AudioDirection::Capture);
  const std::vector<qx::AudioDeviceInfo> outputs = m_lister(qx::AudioDirection::Playback);
  for (int which : {kInput, kOutput, kRing})
    m_picks[size_t(which)].seen = pick(which, which == kInput ? inputs : outputs);
  m_present[0] = inputs;
  m_present[1] = outputs;
  m_watcher = std::make_unique<foundation::TAudioDeviceWatcher>([this] { CheckDevices(); },
                                                                foundation::TAudioDeviceWatcher::TMode::Auto, pollMs);
}

void TAudioSettings::EndUpdate() {
  if (m_updateDepth == 0) return;
  if (--m_updateDepth == 0 && m_deviceChangeHeld) {
    m_deviceChangeHeld = false;
    notify(TAudioChange::DeviceList);
  }
}

TAudioSettings::TInUse TAudioSettings::current(int which) const {
  return pick(which, m_lister(which == kInput ? qx::AudioDirection::Capture : qx::AudioDirection::Playback));
}

TAudioSettings::TInUse TAudioSettings::pick(int which, const std::vector<qx::AudioDeviceInfo>& devices) const {
  const std::string& name = m_picks[size_t(which)].preferred;
  if (devices.empty()) return {};
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == name) return {int(i), name};
  // A name saved in other letters still finds its device.
  for (size_t i = 0; i < devices.size(); ++i)
    if (!name.empty() && strcasecmp(devices[i].name.c_str(), name.c_str()) == 0) return {int(i), devices[i].name};
  return {0, devices[0].name};
}

int TAudioSettings::GetInputDeviceID() const { return current(kInput).id; }
int TAudioSettings::GetOutputDeviceID() const { return current(kOutput).id; }
int TAudioSettings::GetRingDeviceID() const { return current(kRing).id; }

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
