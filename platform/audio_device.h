#pragma once
// Sound devices: one enumeration shared by the audio library and the main
// program (so a device index means the same to both), and capture and
// playback streams behind one interface, over a sound server (PulseAudio,
// or PipeWire through pipewire-pulse), ALSA or a virtual sound card.
//
// Backend choice (read at each call, see docs/architecture.md):
//   QUORIX_AUDIO unset   the sound server when one answers, else ALSA
//   QUORIX_AUDIO=pulse   the sound server (streams fail without one)
//   QUORIX_AUDIO=alsa    ALSA
//   QUORIX_AUDIO=virtual the virtual card (tests, machines without sound)
// The virtual card's files: QUORIX_VIRTUAL_MIC, QUORIX_VIRTUAL_SPEAKER,
// QUORIX_VIRTUAL_RING.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/export.h"

namespace qx {

inline constexpr const char* kAudioBackendEnv = "QUORIX_AUDIO";
inline constexpr const char* kVirtualMicEnv = "QUORIX_VIRTUAL_MIC";
inline constexpr const char* kVirtualSpeakerEnv = "QUORIX_VIRTUAL_SPEAKER";
inline constexpr const char* kVirtualRingEnv = "QUORIX_VIRTUAL_RING";

struct AudioDeviceInfo {
  // What a stream opens and what settings store: the ALSA PCM name, or the
  // sound server's node name (stable across restarts and re-plugging);
  // unique in its list.
  std::string name;
  std::string description;  // for people; may be empty
  // A sound server's default entry: the description of the device it plays
  // on now (empty elsewhere), for a caption in the user's language.
  std::string defaultOf;
};

// The sound server's entry that follows whatever device the desktop makes
// its default.
inline constexpr const char* kServerDefaultDevice = "default";

enum class AudioDirection { Capture, Playback };
enum class AudioBackend { Alsa, Virtual, Pulse };
// What a stream carries, for the desktop's policies (ducking music while a
// call or a ring goes on, a volume per role). The server sees "phone" or
// "event"; ALSA and the virtual card ignore it.
enum class AudioRole { Phone, Event };

QX_PLATFORM_API AudioBackend audioBackendFromEnvironment();
QX_PLATFORM_API const char* audioBackendName(AudioBackend backend);
// Whether a sound server answers now at the address the environment gives
// (PULSE_SERVER, else the runtime folder's socket); never starts one. An
// answer is kept for the process; no answer is asked again after a few
// seconds (a desktop may start its server after the phone).
QX_PLATFORM_API bool soundServerAnswers();

// Does ahead what the first streams' open would pay, without opening any
// device (no microphone in use while idle): on a sound server, the
// connections for a call's streams, kept idle (no wake-up) and taken by
// the next streams; one the server dropped meanwhile is replaced then.
// For a thread with time to spare (the audio thread as it starts); a few
// milliseconds, nothing on ALSA or the virtual card.
QX_PLATFORM_API void prepareAudioStreams();

// Device lists in a stable order; index 0 is the system default.
// Sound server: {"default"} (follows the server's default), then its sinks
// or its sources (monitors of sinks left out) by their node names and
// descriptions, in the server's order (a device added comes last). Empty
// without a server.
// ALSA: "default" first, then the PCMs of snd_device_name_hint("pcm") that
// can work in the direction, in ALSA's order ("null" left out). Empty when
// ALSA's configuration cannot be read.
// Virtual: inputs {"virtual-mic"}; outputs {"virtual-speaker", "virtual-ring"}.
QX_PLATFORM_API std::vector<AudioDeviceInfo> listAudioDevices(AudioBackend backend,
                                                              AudioDirection direction);
// The same for the backend the environment selects.
QX_PLATFORM_API std::vector<AudioDeviceInfo> listAudioInputs();
QX_PLATFORM_API std::vector<AudioDeviceInfo> listAudioOutputs();

inline constexpr uint32_t kAudioSampleRate = 8000;
inline constexpr uint32_t kAudioMaxPacketBytes = 16000;  // one second
inline constexpr uint32_t kAudioMinBufferedPackets = 2;
inline constexpr uint32_t kAudioMaxBufferedPackets = 100;
// The virtual card writes what an output plays to its file this many
// frames (100 ms) at a time, and the rest when the output closes: a
// reader following an open file is up to that much behind.
inline constexpr size_t kVirtualFileWriteFrames = kAudioSampleRate / 10;

// Format is fixed: signed 16-bit little-endian, mono. A packet is
// packetBytes / 2 frames; every read and write moves whole packets.
struct AudioStreamParams {
  AudioDirection direction = AudioDirection::Capture;
  uint32_t deviceIndex = 0;      // into the list of that direction
  uint32_t sampleRate = kAudioSampleRate;  // only 8000 is accepted
  uint32_t packetBytes = 320;    // even, 2..kAudioMaxPacketBytes
  uint32_t bufferedPackets = 10; // device buffer, kAudioMinBufferedPackets..kAudioMaxBufferedPackets
  AudioRole role = AudioRole::Phone;
};

// One open device. Nothing blocks: reads and writes move what the device
// can take or give now. Xruns are recovered inside (counted by xrunCount);
// a capture overrun loses audio, a playback underrun plays silence.
// Not thread-safe: one thread at a time per stream (the owner's lock);
// different streams may be used from different threads.
class QX_PLATFORM_API AudioStream {
 public:
  virtual ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Opens the device at params.deviceIndex of the current list; a stream
  // that is open is closed first. False with lastError() set on failure.
  virtual bool open(const AudioStreamParams& params) = 0;
  // Stops and releases the device; safe to call at any time.
  virtual void close() = 0;
  // Capture starts recording now. Playback starts its clock with the first
  // packet written. False when not open or the device refuses.
  virtual bool start() = 0;
  // Stops at once; queued playback and unread capture are dropped. The
  // stream stays open and can be started again.
  virtual void stop() = 0;

  // Capture: whole packets ready to read now.
  virtual size_t readablePackets() = 0;
  // Capture: reads up to maxPackets whole packets into data
  // (maxPackets * packetBytes bytes); returns the number read.
  virtual size_t read(uint8_t* data, size_t maxPackets) = 0;

  // Playback: whole packets write() would take now.
  virtual size_t writablePackets() = 0;
  // Playback: packets queued ahead of the speaker (rounded up).
  virtual size_t queuedPackets() = 0;
  // Playback: writes up to packets whole packets; returns the number taken.
  virtual size_t write(const uint8_t* data, size_t packets) = 0;

  // Milliseconds until the stream is ready for its owner: capture, until a
  // whole packet can be read; playback, until fewer than queuedBelow
  // packets are queued (0: now). -1 when the stream cannot tell (a device
  // with its own clock): the owner then looks again after a short while.
  virtual int64_t readyInMs(size_t queuedBelow = 0);
  // Descriptors that turn readable when the device has news that moves
  // readyInMs() (a sound server's messages), appended to fds; the owner
  // waits on them beside readyInMs(), whose answer then is only a
  // fallback. Call it after readyInMs(): news that came between the two
  // keeps its descriptor readable. Returns the milliseconds within which
  // the owner must look again whatever the descriptors say (0: at once),
  // -1 for no such limit. The base, for devices whose times readyInMs()
  // tells alone, appends nothing and returns -1.
  virtual int64_t addWakeFds(std::vector<int>* fds);
  // Playback: the owner has nothing but silence to play for now (on), or
  // has sound again (off). A device that plays silence by itself at no
  // cost (a sound server's stream, paused) then rests: it takes no packets
  // and asks for none (writablePackets() and queuedPackets() 0, readyInMs()
  // and addWakeFds() -1) until woken, when it starts again from empty, as
  // after start(). What was queued is dropped. Returns whether the stream
  // rests now; the base cannot rest (its device must be fed silence), so
  // false. May be called before start().
  virtual bool setResting(bool on);
  bool isResting() const { return m_resting; }
  // Playback: while held, write() does not send what it hands a sound
  // server; addWakeFds() or holdSends(false) does, so an owner's round
  // reaches the server in one burst just before the owner sleeps: each
  // message wakes the server, which took the CPU from the round midway
  // (on PipeWire twice a packet). Off, each write goes at once. The base
  // sends nothing of its own.
  virtual void holdSends(bool on);

  bool isOpen() const { return m_open; }
  bool isRunning() const { return m_running; }
  const AudioStreamParams& params() const { return m_params; }
  uint32_t packetFrames() const { return m_params.packetBytes / 2; }
  // The device name as opened (may carry a "plug:" prefix under ALSA; the
  // server's node name, or "default").
  const std::string& deviceName() const { return m_deviceName; }
  const std::string& lastError() const { return m_error; }
  uint64_t xrunCount() const { return m_xruns; }
  virtual AudioBackend backend() const = 0;

  // Checks a parameter set; false with a reason in error.
  static bool validateParams(const AudioStreamParams& params, std::string* error);

 protected:
  AudioStream() = default;
  bool setError(const std::string& text);

  AudioStreamParams m_params;
  bool m_open = false;
  bool m_running = false;
  bool m_resting = false;
  std::string m_deviceName;
  std::string m_error;
  uint64_t m_xruns = 0;
};

// An unopened stream of the given backend. The clock paces the virtual card
// and ALSA's clockless PCMs; a test may pass a ManualClock.
QX_PLATFORM_API std::unique_ptr<AudioStream> createAudioStream(AudioBackend backend,
                                                               Clock& clock = systemClock());
// The same for the backend the environment selects.
QX_PLATFORM_API std::unique_ptr<AudioStream> createAudioStream(Clock& clock = systemClock());
// Creates and opens; null with the reason in error when opening fails.
QX_PLATFORM_API std::unique_ptr<AudioStream> openAudioStream(const AudioStreamParams& params,
                                                             std::string* error = nullptr,
                                                             Clock& clock = systemClock());

}  // namespace qx
