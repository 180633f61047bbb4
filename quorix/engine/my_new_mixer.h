#pragma once
// The system mixer of one sound device: the device's main line ("Default":
// Master or Speaker when playing, Mic when recording) and its wave line
// ("Wav": PCM when playing, Capture when recording), each with an optional
// volume in percent and an optional mute, over ALSA's simple mixer
// elements. Changes other programs make are reported through the four
// events, on the thread that made the object.
#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_device.h"

typedef struct _snd_mixer snd_mixer_t;
typedef struct _snd_mixer_elem snd_mixer_elem_t;
class QSocketNotifier;

namespace quorix::engine {

// The ALSA control device that carries the mixer of a PCM device name:
// the card's "hw:CARD=x" for the card's PCMs, else the name itself up to
// its arguments ("default", "pulse", a configured device).
std::string MixerControlFor(const std::string& pcmName);

class TMyNewMixer final : public QObject {
 public:
  static constexpr int kNoDevice = -99;
  enum class TMode { Playback = 0, Recording = 1 };
  using TDeviceLister = std::function<std::vector<qx::AudioDeviceInfo>(qx::AudioDirection)>;

  // deviceIndex: into the platform's list of the mode's direction (the
  // numbers the audio settings hold). A missing device or mixer leaves an
  // object without lines: every Has* false, Get* 0 or false, Set* nothing.
  TMyNewMixer(TMode mode, int deviceIndex, TDeviceLister lister = {}, QObject* parent = nullptr);
  ~TMyNewMixer() override;

  int DeviceIndex() const { return m_device; }
  // The ALSA control device opened; empty without a mixer.
  const std::string& ControlName() const { return m_control; }

  std::string GetDefaultLineName() const { return m_lines[kDefault].name; }
  std::string GetWavLineName() const { return m_lines[kWav].name; }
  bool HasDefaultVolume() const { return m_lines[kDefault].hasVolume; }
  bool HasWavVolume() const { return m_lines[kWav].hasVolume; }
  bool HasDefaultMute() const { return m_lines[kDefault].hasMute; }
  bool HasWavMute() const { return m_lines[kWav].hasMute; }
  // Read from the device now.
  int GetDefaultVolume() { return readVolume(kDefault); }
  int GetWavVolume() { return readVolume(kWav); }
  bool GetDefaultMute() { return readMute(kDefault); }
  bool GetWavMute() { return readMute(kWav); }
  // Clamped to 0..100; written to every channel.
  void SetDefaultVolume(int percent) { writeVolume(kDefault, percent); }
  void SetWavVolume(int percent) { writeVolume(kWav, percent); }
  void SetDefaultMute(bool muted) { writeMute(kDefault, muted); }
  void SetWavMute(bool muted) { writeMute(kWav, muted); }

  // Changes made elsewhere, once per change of the value.
  std::function<void(int percent)> OnDefaultVolumeChange, OnWavVolumeChange;
  std::function<void(bool muted)> OnDefaultMuteChange, OnWavMuteChange;

  // Takes the mixer's pending events now (the event loop does this too).
  void HandleEvents();

 private:
  enum { kDefault = 0, kWav = 1 };
  struct TLine {
    snd_mixer_elem_t* elem = nullptr;
    std::string name;
    bool hasVolume = false, hasMute = false;
    long min = 0, max = 0;
    int volume = 0;  // percent as last read or written
    bool muted = false;
  };
  bool open(const std::string& control);
  void findLines();
  int readVolume(int line);
  bool readMute(int line);
  void writeVolume(int line, int percent);
  void writeMute(int line, bool muted);
  void refresh(int line);
  // ALSA's call when an element changes or goes (its card was unplugged).
  static int onElementEvent(snd_mixer_elem_t* elem, unsigned int mask);

  TMode m_mode;
  int m_device = kNoDevice;
  std::string m_control;
  snd_mixer_t* m_mixer = nullptr;
  TLine m_lines[2];
  std::vector<std::unique_ptr<QSocketNotifier>> m_notifiers;
};

}  // namespace quorix::engine
