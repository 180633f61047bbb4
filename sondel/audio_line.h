#pragma once
// One call's end of the audio path: received packets for the speaker, the
// packets to send, a sound to play into either direction, mute with an
// on-hold sound, and whether the line uses the system audio devices at all.
// Lines are owned and driven by the line mixer, which holds its registry
// lock around every call; a line's own lock guards its playback state
// (order: registry, line, queue).
#include <cstdint>
#include <vector>

#include "shared/worker_thread.h"
#include "sondel/data_queue.h"

namespace sondel {

// Called once when a counted playback has played its last packet; the
// second argument is always 0.
using PlaybackDoneCallback = void (*)(void* user, uint32_t reason);

// Sample arithmetic of the mixer: limited to -32767..32767.
int16_t saturate(int32_t value);
// Adds b into a sample by sample, saturating.
void addSaturated(int16_t* a, const int16_t* b, int samples);
// a becomes a * (1 - p/100) + b * (p/100), truncated and saturated.
void blend(int16_t* a, const int16_t* b, int samples, int percent);

// The conference: each line's mix of the packets the other lines gave, bit
// for bit what summing them one by one in line order gives (the first copied
// as it is, each next one added saturating), in time linear in the lines.
// heard[i] is line i's packet, null when it gave none; others[i] takes line
// i's mix, null when it takes none. held[i] tells whether another line gave a
// packet; others[i] is written only then.
void mixOtherLines(const int16_t* const* heard, int16_t* const* others, bool* held, int lines, int samples);

class CAudioLine {
 public:
  static constexpr int kQueuePackets = 10;
  static constexpr int kDefaultPlaybackPercent = 50;

  // A playback-done call that the mixer makes after it has left its locks.
  struct PlaybackDone {
    PlaybackDoneCallback callback = nullptr;
    void* user = nullptr;
  };

  // packetSize in bytes, even and above 0.
  explicit CAudioLine(int packetSize);
  virtual ~CAudioLine();
  CAudioLine(const CAudioLine&) = delete;
  CAudioLine& operator=(const CAudioLine&) = delete;

  int packetSize() const { return m_packetSize; }

  // Hold: empties the received and outgoing queues.
  void setMute(bool mute);
  bool isMuted() const { return m_muted; }
  // Queues one received packet for the speaker; false when muted or len is
  // not exactly one packet.
  bool setLineData(const unsigned char* packet, uint32_t len);
  // The next outgoing packet (zeros while muted); len becomes the packet
  // size. False when len is below a packet or nothing is queued.
  bool getLineData(unsigned char* buffer, uint32_t& len);

  // Replaces the playback sound (false while muted). Percents 0..100
  // replace the current ones, other values keep them; repeat 0 plays
  // endlessly, otherwise the sound is played repeat times and then the
  // callback is called. A null sound or one shorter than a packet clears
  // the playback; a partial last packet is ignored.
  bool setPlaybackBuffer(void* user, const unsigned char* sound, uint32_t len, int micPercent,
                         int speakerPercent, int repeat, PlaybackDoneCallback callback);
  int micPlaybackPercent() const;
  int speakerPlaybackPercent() const;
  // -1 while the playback is endless or cleared.
  int playbackPacketsLeft() const;

  // The sound played to the far end while muted; null or 0 leaves none.
  bool setOnHoldBuffer(const unsigned char* sound, uint32_t len);
  // The next on-hold packet, repeating endlessly.
  bool getOnHoldPacket(unsigned char* buffer, uint32_t& len);
  bool hasOnHoldSound() const;

  void setUseSystemAudioDevices(bool attached);
  bool usesSystemAudioDevices() const { return m_attached; }

  // Auto-reset; set each time an outgoing packet is queued.
  CEvent* getDataReadyEvent() { return &m_dataReady; }

  // --- One mixer round; called by the mixer under its registry lock. ---

  // Whether the line takes part in the mixing (not on hold without sound).
  bool takesPart() const { return !m_muted || hasOnHoldSound(); }
  // Builds and queues this round's outgoing packet from the microphone, the
  // other lines' audio of the last round and the playback. True when the
  // playback has just ended with a callback to make (written to done).
  bool takeMicrophone(const int16_t* mic, PlaybackDone& done);
  // The next received packet with the speaker playback blended in.
  bool takeSpeakerPacket(int16_t* buffer);
  // Whether the line hears the other lines (attached and taking part).
  bool hearsOtherLines() const { return m_attached && takesPart(); }
  // This round's received packet, for the conference.
  int16_t* roundHeard() { return m_heard.data(); }
  // Where the conference writes the other lines' mix of this round.
  int16_t* roundOthers() { return m_others.data(); }
  // Hands roundOthers() to the next round's outgoing packet.
  void keepOtherLines() { m_othersHeld = true; }

 private:
  void clearPlaybackLocked();
  int samples() const { return m_packetSize / 2; }

  mutable CCriticalSection m_lock;
  CEvent m_dataReady{false, false};
  const int m_packetSize;
  bool m_muted = false;
  bool m_attached = true;
  std::vector<int16_t> m_work;          // this round's outgoing packet
  // The conference's buffers: the round's own thread alone touches them, under
  // the registry lock, so they need no lock of their own. A line that takes
  // part takes what it was given at the start of each round, before the
  // conference writes the next, so one packet is all that is ever kept.
  std::vector<int16_t> m_heard;   // this round's received packet
  std::vector<int16_t> m_others;  // the other lines' mix for the next round
  bool m_othersHeld = false;
  std::vector<int16_t> m_scratch;  // a packet taken from a queue
  CDataQueue m_inputQueue{"m_InputQueue"};
  CDataQueue m_outputQueue{"m_OutputQueue"};
  CDataQueue m_spkPlaybackQueue{"m_SpkPlaybackQueue"};
  int m_spkPlaybackPercent = kDefaultPlaybackPercent;
  CDataQueue m_micPlaybackQueue{"m_MicPlaybackQueue"};
  int m_micPlaybackPercent = kDefaultPlaybackPercent;
  int m_playbackPacketsLeft = -1;
  PlaybackDoneCallback m_playbackDone = nullptr;
  void* m_playbackUser = nullptr;
  CDataQueue m_onHoldQueue{"m_OnHoldQueue"};
};

}  // namespace sondel
