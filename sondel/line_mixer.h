#pragma once
// The library-wide line mixer: up to 99 audio lines, each given the
// microphone plus the other lines' audio (a conference), all of them mixed
// to the speaker and to the record callback. One round per 20 ms packet:
// clocked by the microphone while the input device runs, by a 20 ms timer
// with a silent microphone while it does not, so calls still play and send
// without a working microphone.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "shared/worker_thread.h"
#include "sondel/audio_device.h"
#include "sondel/audio_line.h"

namespace sondel {

// What the mixer needs of the wave devices; packets are S16 mono, sampleLength()
// bytes long.
class CMixerDevices {
 public:
  virtual ~CMixerDevices() = default;
  // Bytes per packet of the input device; taken once, at the first line.
  virtual uint32_t sampleLength() = 0;
  // Starts the input device, then the output devices, or asks for their
  // start where that is made on another thread (first line created); false
  // when they did not start.
  virtual bool startDevices() = 0;
  // Stops them again (last line deleted).
  virtual void stopDevices() = 0;
  virtual bool inputRunning() = 0;
  // The next recorded packet; false when none is there yet.
  virtual bool popMicrophone(unsigned char* packet, uint32_t len) = 0;
  // One packet of the speaker mix, for the output and the secondary output.
  virtual void pushSpeaker(const unsigned char* packet, uint32_t len) = 0;
};

class CAudioLineMixer {
 public:
  static constexpr int kMaxLines = 99;
  static constexpr uint32_t kDefaultPacketSize = 320;
  static constexpr uint32_t kMaxPacketSize = 16000;  // one second
  static constexpr int64_t kPacketMs = 20;

  // Gets each round's microphone packet plus the speaker mix.
  using RecordCallback = void (*)(const unsigned char* data, uint32_t len);
  // Told after a round that gave lines packets to send, and at the start
  // of every round (the round callback).
  using LineDataCallback = void (*)(void* user);

  // The clock paces the silent rounds while the input device is stopped.
  explicit CAudioLineMixer(CMixerDevices& devices, qx::Clock& clock = qx::systemClock());
  // Deletes the lines left and stops the devices they started. The line
  // manager thread must have been stopped first.
  virtual ~CAudioLineMixer();
  CAudioLineMixer(const CAudioLineMixer&) = delete;
  CAudioLineMixer& operator=(const CAudioLineMixer&) = delete;

  // A new line's handle; null when 99 lines exist. Handles are never
  // reused, so a stale one cannot reach a later line.
  void* createLine();
  // False for an unknown handle.
  bool deleteLine(void* line);

  // Each of these fails (false, null) for an unknown handle, touching nothing.
  bool setLineMute(void* line, bool mute);
  bool setLineData(void* line, const unsigned char* packet, uint32_t len);
  bool getLineData(void* line, unsigned char* buffer, uint32_t& len);
  bool setPlaybackBuffer(void* line, void* user, const unsigned char* sound, uint32_t len,
                         int micPercent, int speakerPercent, int repeat,
                         PlaybackDoneCallback callback);
  bool setOnHoldBuffer(void* line, const unsigned char* sound, uint32_t len);
  bool getOnHoldPacket(void* line, unsigned char* buffer, uint32_t& len);
  // detach true: the line gets silence for a microphone and is left out of
  // the speaker mix and the conference.
  bool setLineDetach(void* line, bool detach);
  CEvent* getLineDataReadyEvent(void* line);
  // The playback state of a line: both percents and the packets left.
  bool getPlaybackState(void* line, int& micPercent, int& speakerPercent, int& packetsLeft);

  int lineCount() const;
  bool inputRunning() { return m_devices.inputRunning(); }
  qx::Clock& clock() const { return m_clock; }
  // 0 until the first line is created; taken again from the devices
  // whenever a line is created while none exists.
  uint32_t packetSize() const;
  // Runs f under the registry lock when no line exists, so no line can be
  // created meanwhile; false without calling f while lines exist.
  template <class F>
  bool whileNoLines(F&& f) {
    std::lock_guard<CCriticalSection> hold(m_lock);
    return m_lines.empty() && f();
  }

  // Null switches recording off; setting waits for a running call to return.
  void setRecordCallback(RecordCallback callback);
  RecordCallback recordCallback() const;
  // Null switches it off; setting waits for a running call to return.
  void setLineDataCallback(LineDataCallback callback, void* user);
  // Called at the start of every round that runs (the microphone's packet
  // taken), before the lines' received packets are taken and outside the
  // registry's lock: what arrived for the lines may be handed to them now
  // and play in this round. Null switches it off; setting waits for a
  // running call to return.
  void setRoundCallback(LineDataCallback callback, void* user);

  // The thread that polls the mixer, woken when a line is created; null
  // for none.
  void setPollingThread(CWorkerThread* thread);

  // One round: microphone to the lines, lines to the speaker and to each
  // other, then the record callback and any playback-done callbacks (those
  // outside the locks). Uses silence when the input device is not running;
  // false when no line exists or the running input has no packet yet.
  bool runRound();
  // One step of the line manager thread: a round when a microphone packet
  // is there, or every 20 ms of the clock while the input is not running.
  bool poll();
  // The input runs and clocks the rounds: the silent clock starts afresh
  // when it stops. On the thread that polls.
  void stopSilentClock() { m_silentClockArmed = false; }

 private:
  struct Entry {
    uintptr_t id = 0;
    std::unique_ptr<CAudioLine> line;
  };

  // The line for a handle; registry lock held.
  CAudioLine* findLocked(void* handle) const;
  // f (the line) under the registry lock; missing when there is no line
  // for the handle.
  template <class R, class F>
  R withLine(void* handle, R missing, F&& f) {
    std::lock_guard<CCriticalSection> hold(m_lock);
    CAudioLine* line = findLocked(handle);
    return line == nullptr ? missing : f(*line);
  }
  // Speaker mix of this round into m_mix; true when there is speaker audio.
  bool mixSpeakerLocked();
  int samples() const { return static_cast<int>(m_packetSize / 2); }

  CMixerDevices& m_devices;
  qx::Clock& m_clock;
  std::mutex m_roundLock;  // one round at a time; taken before the registry
  mutable CCriticalSection m_lock;  // the registry
  uint32_t m_packetSize = 0;
  uintptr_t m_nextId = 0;
  std::vector<Entry> m_lines;
  std::vector<int16_t> m_mic;
  std::vector<int16_t> m_silence;
  std::vector<int16_t> m_mix;
  std::vector<int16_t> m_record;
  std::array<CAudioLine::PlaybackDone, kMaxLines> m_done{};
  // The conference of a round: each line's received packet and its mix.
  std::array<const int16_t*, kMaxLines> m_heardOf{};
  std::array<int16_t*, kMaxLines> m_othersOf{};
  std::array<bool, kMaxLines> m_heldOf{};

  mutable std::mutex m_recordLock;
  RecordCallback m_recordCallback = nullptr;
  std::mutex m_lineDataLock;
  LineDataCallback m_lineDataCallback = nullptr;
  void* m_lineDataUser = nullptr;
  std::mutex m_roundCallbackLock;
  LineDataCallback m_roundCallback = nullptr;
  void* m_roundUser = nullptr;
  std::atomic<CWorkerThread*> m_pollingThread{nullptr};

  // Silent rounds while the input device is not running.
  bool m_silentClockArmed = false;
  int64_t m_nextSilentRoundMs = 0;
};

// The mixer's rounds: the audio thread runs one for each recorded
// microphone packet (takeRecorded); this thread runs the silent clock's
// rounds every 20 ms while lines exist and the input device does not run,
// and sleeps otherwise.
class CAudioLineManagerThread : public CWorkerThread, public CRecordedConsumer {
 public:
  static constexpr int64_t kIntervalMs = 5;
  static constexpr int kMaxRoundsPerWake = 16;

  explicit CAudioLineManagerThread(CAudioLineMixer& mixer);
  ~CAudioLineManagerThread() override;

  // Every microphone packet there gets its round now, on the caller's thread.
  void takeRecorded() override;
  void inputChanged() override { wake(); }

 protected:
  const char* threadName() const override { return "sd-line-mixer"; }
  void run() override;

 private:
  CAudioLineMixer& m_mixer;
};

}  // namespace sondel
