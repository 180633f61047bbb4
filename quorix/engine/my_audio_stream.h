#pragma once
// The audio player: one sound held in memory (a WAV image or Ogg Vorbis),
// played once or looped on one output device of the platform's audio
// devices, with volume, fade-in, seeking and device changes while playing.
// A feeder thread keeps the device's buffer filled; everything the player
// tells its owner arrives on the thread that made it, through its hidden
// window.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/message_window.h"
#include "quorix/foundation/byte_stream.h"

namespace quorix::engine {

// Decodes a RIFF/WAVE image (PCM or extensible PCM, 8 or 16 bits, any
// channel count and rate) or an Ogg Vorbis stream into the audio path's
// format, 8000 Hz mono 16-bit: channels are averaged, other rates are
// resampled (filtered, qx::AudioResampler), 8-bit samples (unsigned, centred on 128) become signed.
// kind: 0 detect, 1 WAV, 2 Ogg. False with a reason for anything else.
bool DecodeSound(const uint8_t* data, size_t size, int kind, std::vector<int16_t>* samples,
                 std::string* error);

// "m:ss" below an hour, "h:mm:ss" below a day, "d:hh:mm:ss" beyond.
std::string FormatPlayTime(int64_t ms);

class TMyAudioStream {
 public:
  static constexpr int kNoDevice = -99;
  static constexpr uint32_t kPacketBytes = 320;   // 20 ms
  static constexpr uint32_t kBufferedPackets = 10;
  // Fade-in: from 10 % up by 1 % per 20 ms of sound played.
  static constexpr int kFadeStart = 10;

  // fixed: the stored device; askAtStart: OnGetDevice names it at every
  // start (and again after a device failure).
  enum class TDeviceMode { Fixed = 1, AskAtStart = 2 };

  explicit TMyAudioStream(qx::Clock& clock = qx::systemClock());
  ~TMyAudioStream();
  TMyAudioStream(const TMyAudioStream&) = delete;
  TMyAudioStream& operator=(const TMyAudioStream&) = delete;

  // Replaces the sound (stopping first). False, and nothing loaded, for
  // data that is not a readable WAV or Ogg sound.
  bool LoadFromStream(const foundation::TMemoryStream& stream, int kind = 0);
  bool LoadFromFile(const std::string& path);
  // Starts playing from the start (or from a pending seek). Nothing without
  // a sound, without a device, or while playing. A device that cannot be
  // opened raises OnError and leaves the player loaded and silent.
  void Play();
  // Stops at once and rewinds; OnStop follows, then the unload when asked.
  void Stop();
  // Forgets the sound (stopping first).
  void Unload();

  // A new device while playing moves the sound there, keeping position
  // and fade.
  void SetDeviceID(int id);
  int GetDeviceID() const;
  void SetDeviceMode(TDeviceMode mode) { m_mode = mode; }
  // What the sound is to the desktop (a ring tone is an event); taken at
  // the next start.
  void SetRole(qx::AudioRole role) { m_role = role; }
  qx::AudioRole GetRole() const { return m_role; }
  // 0..100; larger values are ignored.
  void SetVolume(int volume);
  int GetVolume() const;
  void SetLoop(bool loop);
  void SetFadeIn(bool fadeIn) { m_fadeIn = fadeIn; }
  void SetUnloadAfterStop(bool unload) { m_unloadAfterStop = unload; }
  // Only while playing: the next packet starts at frame.
  void Seek(int64_t frame);

  bool IsPlaying() const;
  bool HasData() const { return !m_samples.empty(); }
  // Frames of the sound handed to the device (rewound at each loop).
  int64_t GetPosition() const;
  int64_t GetLength() const { return int64_t(m_samples.size()); }
  std::string GetPositionText() const;
  std::string GetLengthText() const;
  // The device's buffer holds all it can take, or the rest of a sound
  // played once: nothing is due from the player until the device plays on.
  // False once such a sound has run out and its end is on the way.
  bool IsBufferFilled() const;

  std::function<void()> OnStart, OnStop, OnLoop, OnError;
  std::function<void(int& device)> OnGetDevice;
  // After the device took more sound (the position moved on).
  std::function<void()> OnBufferDone;
  // The position and length texts, at the start and whenever the position
  // text changes.
  std::function<void(const std::string& position, const std::string& length)> OnPositionText;

 private:
  enum Message : uint32_t { kMsgEnded = 1028, kMsgLooped = 1029, kMsgFailed = 1025, kMsgBufferDone = 1030 };
  void positionText();
  void onMessage(uint32_t msg, uintptr_t generation);
  bool openOutputLocked(int device, std::string* error);
  void feed(uint64_t generation);
  void fillPacketLocked(int16_t* out, uint32_t frames, bool* looped);
  void post(uint32_t msg, uint64_t generation);
  void stopFeeder();

  qx::Clock& m_clock;
  QxWindow m_window = 0;
  std::vector<int16_t> m_samples;  // written only while no feeder runs
  TDeviceMode m_mode = TDeviceMode::Fixed;
  qx::AudioRole m_role = qx::AudioRole::Phone;
  bool m_fadeIn = false;
  bool m_unloadAfterStop = false;

  // Shared with the feeder thread.
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::unique_ptr<qx::AudioStream> m_out;
  std::thread m_feeder;
  uint64_t m_generation = 0;  // one per start; stale messages are dropped
  bool m_quit = false;
  bool m_finished = false;  // a sound played once has been handed over
  int m_device = 0;
  int m_volume = 100;
  int m_fade = 100;
  bool m_loop = false;
  int64_t m_position = 0;
  int64_t m_pendingSeek = -1;
  // Owner's thread only.
  std::string m_positionText;
};

}  // namespace quorix::engine
