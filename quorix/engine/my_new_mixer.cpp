#include "quorix/engine/my_new_mixer.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <QSocketNotifier>
#include <algorithm>

#include "quorix/engine/audio_settings.h"
#include "quorix/foundation/log_system.h"

namespace quorix::engine {

namespace {

void Log(const std::string& text) { foundation::ProgramLog().Log(1, "MX", text); }

// Where each line is looked for, in order of preference.
const std::vector<std::string> kPlaybackMain = {"Master", "Speaker", "Headphone", "Front"};
const std::vector<std::string> kPlaybackWav = {"PCM"};
const std::vector<std::string> kRecordingMain = {"Mic", "Internal Mic", "Front Mic", "Capture"};
const std::vector<std::string> kRecordingWav = {"Capture"};

}  // namespace

std::string MixerControlFor(const std::string& pcmName) {
  const size_t card = pcmName.find("CARD=");
  if (card != std::string::npos) {
    const size_t end = pcmName.find(',', card);
    return "hw:" + pcmName.substr(card, end == std::string::npos ? std::string::npos : end - card);
  }
  const size_t colon = pcmName.find(':');
  std::string base = pcmName.substr(0, colon);
  const std::string args = colon == std::string::npos ? std::string() : pcmName.substr(colon + 1);
  // "hw:1,0" and "plughw:1": the card number.
  if ((base == "hw" || base == "plughw") && !args.empty()) return "hw:" + args.substr(0, args.find(','));
  return base;
}

TMyNewMixer::TMyNewMixer(TMode mode, int deviceIndex, TDeviceLister lister, QObject* parent)
    : QObject(parent), m_mode(mode) {
  if (!lister) lister = ListEnvironmentAudioDevices;
  const auto devices =
      lister(mode == TMode::Recording ? qx::AudioDirection::Capture : qx::AudioDirection::Playback);
  if (deviceIndex < 0 || size_t(deviceIndex) >= devices.size()) return;
  // The virtual card has no mixer; its devices are not ALSA's.
  if (qx::audioBackendFromEnvironment() != qx::AudioBackend::Alsa) return;
  if (!open(MixerControlFor(devices[size_t(deviceIndex)].name))) return;
  m_device = deviceIndex;
  findLines();
}

TMyNewMixer::~TMyNewMixer() {
  m_notifiers.clear();
  if (m_mixer) snd_mixer_close(m_mixer);
}

bool TMyNewMixer::open(const std::string& control) {
  snd_mixer_t* mixer = nullptr;
  int err = snd_mixer_open(&mixer, 0);
  if (err >= 0) err = snd_mixer_attach(mixer, control.c_str());
  if (err >= 0) err = snd_mixer_selem_register(mixer, nullptr, nullptr);
  if (err >= 0) err = snd_mixer_load(mixer);
  if (err < 0) {
    Log("No mixer on \"" + control + "\": " + snd_strerror(err));
    if (mixer) snd_mixer_close(mixer);
    return false;
  }
  m_mixer = mixer;
  m_control = control;
  const int count = snd_mixer_poll_descriptors_count(mixer);
  std::vector<pollfd> fds(size_t(std::max(count, 0)));
  const int filled = fds.empty() ? 0 : snd_mixer_poll_descriptors(mixer, fds.data(), unsigned(fds.size()));
  for (int i = 0; i < filled; ++i) {
    auto n = std::make_unique<QSocketNotifier>(fds[size_t(i)].fd, QSocketNotifier::Read);
    connect(n.get(), &QSocketNotifier::activated, this, [this] { HandleEvents(); });
    m_notifiers.push_back(std::move(n));
  }
  return true;
}

void TMyNewMixer::findLines() {
  const bool rec = m_mode == TMode::Recording;
  auto find = [&](const std::vector<std::string>& names) -> snd_mixer_elem_t* {
    for (const std::string& name : names)
      for (snd_mixer_elem_t* e = snd_mixer_first_elem(m_mixer); e; e = snd_mixer_elem_next(e)) {
        if (!snd_mixer_selem_is_active(e) || name != snd_mixer_selem_get_name(e)) continue;
        const bool usable = rec ? snd_mixer_selem_has_capture_volume(e) || snd_mixer_selem_has_capture_switch(e)
                                : snd_mixer_selem_has_playback_volume(e) || snd_mixer_selem_has_playback_switch(e);
        if (usable) return e;
      }
    return nullptr;
  };
  snd_mixer_elem_t* elems[2] = {find(rec ? kRecordingMain : kPlaybackMain), find(rec ? kRecordingWav : kPlaybackWav)};
  if (elems[kWav] == elems[kDefault]) elems[kWav] = nullptr;  // one element is one line
  for (int i : {kDefault, kWav}) {
    TLine& l = m_lines[i];
    l = TLine{};
    snd_mixer_elem_t* e = elems[i];
    if (!e) continue;
    l.elem = e;
    snd_mixer_elem_set_callback_private(e, this);
    snd_mixer_elem_set_callback(e, &TMyNewMixer::onElementEvent);
    l.name = snd_mixer_selem_get_name(e);
    l.hasVolume = rec ? snd_mixer_selem_has_capture_volume(e) : snd_mixer_selem_has_playback_volume(e);
    l.hasMute = rec ? snd_mixer_selem_has_capture_switch(e) : snd_mixer_selem_has_playback_switch(e);
    if (l.hasVolume) {
      if (rec)
        snd_mixer_selem_get_capture_volume_range(e, &l.min, &l.max);
      else
        snd_mixer_selem_get_playback_volume_range(e, &l.min, &l.max);
      if (l.max <= l.min) l.hasVolume = false;
    }
    refresh(i);
  }
  Log("Mixer \"" + m_control + "\" (" + (rec ? "recording" : "playback") + "): Default \"" +
      m_lines[kDefault].name + "\", Wav \"" + m_lines[kWav].name + "\"");
}

int TMyNewMixer::onElementEvent(snd_mixer_elem_t* elem, unsigned int mask) {
  if (mask != SND_CTL_EVENT_MASK_REMOVE) return 0;
  // The element is freed after this call: the line goes with it.
  auto* self = static_cast<TMyNewMixer*>(snd_mixer_elem_get_callback_private(elem));
  for (TLine& l : self->m_lines)
    if (l.elem == elem) {
      Log("Mixer line \"" + l.name + "\" is gone");
      l = TLine{};
    }
  return 0;
}

void TMyNewMixer::refresh(int line) {
  TLine& l = m_lines[line];
  const bool rec = m_mode == TMode::Recording;
  const auto ch = SND_MIXER_SCHN_FRONT_LEFT;
  if (l.hasVolume) {
    long v = l.min;
    const int err = rec ? snd_mixer_selem_get_capture_volume(l.elem, ch, &v)
                        : snd_mixer_selem_get_playback_volume(l.elem, ch, &v);
    // Measured from the control's own minimum.
    l.volume = err < 0 ? 0 : int((std::clamp(v, l.min, l.max) - l.min) * 100 / (l.max - l.min));
  }
  if (l.hasMute) {
    int on = 1;
    const int err = rec ? snd_mixer_selem_get_capture_switch(l.elem, ch, &on)
                        : snd_mixer_selem_get_playback_switch(l.elem, ch, &on);
    l.muted = err >= 0 && on == 0;  // the switch is on while the sound passes
  }
}

int TMyNewMixer::readVolume(int line) {
  if (!m_lines[line].hasVolume) return 0;
  HandleEvents();
  return m_lines[line].volume;
}

bool TMyNewMixer::readMute(int line) {
  if (!m_lines[line].hasMute) return false;
  HandleEvents();
  return m_lines[line].muted;
}

void TMyNewMixer::writeVolume(int line, int percent) {
  TLine& l = m_lines[line];
  if (!l.hasVolume) return;
  percent = std::clamp(percent, 0, 100);
  if (percent == l.volume) return;
  const long raw = l.min + (l.max - l.min) * percent / 100;
  const int err = m_mode == TMode::Recording ? snd_mixer_selem_set_capture_volume_all(l.elem, raw)
                                             : snd_mixer_selem_set_playback_volume_all(l.elem, raw);
  if (err < 0) {
    Log("Setting the volume of \"" + l.name + "\" failed: " + snd_strerror(err));
    return;
  }
  refresh(line);  // what the device holds now, so its own event brings no news
}

void TMyNewMixer::writeMute(int line, bool muted) {
  TLine& l = m_lines[line];
  if (!l.hasMute) return;
  const int err = m_mode == TMode::Recording ? snd_mixer_selem_set_capture_switch_all(l.elem, muted ? 0 : 1)
                                             : snd_mixer_selem_set_playback_switch_all(l.elem, muted ? 0 : 1);
  if (err < 0) {
    Log("Setting the mute of \"" + l.name + "\" failed: " + snd_strerror(err));
    return;
  }
  refresh(line);
}

void TMyNewMixer::HandleEvents() {
  if (!m_mixer) return;
  snd_mixer_handle_events(m_mixer);
  // Element callbacks would tell which element changed; the two lines
  // are read again instead, and only real changes are told.
  for (int i : {kDefault, kWav}) {
    TLine& l = m_lines[i];
    if (!l.elem) continue;
    const int volume = l.volume;
    const bool muted = l.muted;
    refresh(i);
    const auto& onVolume = i == kDefault ? OnDefaultVolumeChange : OnWavVolumeChange;
    const auto& onMute = i == kDefault ? OnDefaultMuteChange : OnWavMuteChange;
    if (l.hasVolume && l.volume != volume && onVolume) onVolume(l.volume);
    if (l.hasMute && l.muted != muted && onMute) onMute(l.muted);
  }
}

}  // namespace quorix::engine
