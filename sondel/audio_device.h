#pragma once
// One sound device of the library (microphone, speaker or ring output) in
// the fixed format: PCM, mono, 8000 Hz, 16-bit, packets of one sample
// length (320 bytes = 20 ms by default). The device owns a stream of the
// platform's sound card; the audio thread services it every few ms:
// recorded packets run through the input path into the data queue, and
// packets from the data queue (or silence) are written ahead to outputs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio_device.h"
#include "shared/worker_thread.h"
#include "sondel/audio_levels.h"
#include "sondel/data_queue.h"
#include "sondel/echo_canceller.h"

namespace sondel {

// Takes what the microphone recorded, on the thread that recorded it: the
// line mixer's rounds run there, so a packet reaches the lines without a
// hand-over to another thread.
class CRecordedConsumer {
 public:
  virtual ~CRecordedConsumer() = default;
  // Packets were queued since the last call; no device lock is held.
  virtual void takeRecorded() = 0;
  // The device started or stopped (under its lock: only a wake-up).
  virtual void inputChanged() = 0;
};

class CAudioDevice {
 public:
  static constexpr unsigned long kDefaultSampleLength = 320;
  // Bytes of audio per millisecond in the fixed format.
  static constexpr unsigned long kBytesPerMs = 16;
  // Audio the device buffers: 200 ms.
  static constexpr unsigned long kBufferedMs = 200;

  CAudioDevice(bool input, CAudioLibraryState& state);
  virtual ~CAudioDevice();
  CAudioDevice(const CAudioDevice&) = delete;
  CAudioDevice& operator=(const CAudioDevice&) = delete;

  // (Re)allocates the packet buffers for the sample length: 200 ms worth of
  // packets, and as many in the data queue; false for an unusable length.
  bool allocateSystemBuffer();
  // Opens the stream on the stored identifier; true when it opened.
  bool openDevice();
  // Opens and starts the device; outputs begin with 200 ms of silence.
  // False when already running or it cannot be opened.
  bool start();
  // Closes the device; false when it was not running.
  bool stop();
  // False (identifier kept) when id is not below the device count; a
  // running device is reopened on the new identifier.
  bool setDeviceID(unsigned long id);
  // A running device is stopped, reallocated and started again.
  void setSampleLength(unsigned long length);
  void setAECFilter(bool on, float noiseFloorDb);
  // Echo suppression while the canceller adapts, in 1/1000.
  void setAECSuppression(int permille);
  void markAsOpened(bool opened);

  // Whether recorded packets are queued / queued packets played at all.
  void setQueueData(bool on) { m_queueData.store(on); }
  bool queueData() const { return m_queueData.load(); }
  // Microphone filter of the input path, used while the echo canceller is off.
  void setMicFilter(bool on) { m_micFilter.store(on); }
  bool micFilter() const { return m_micFilter.load(); }
  // Only the device whose sound the microphone hears feeds the echo
  // reference; otherwise two outputs would double the reference stream.
  void setFeedsEchoReference(bool on) { m_feedsEchoReference.store(on); }
  bool feedsEchoReference() const { return m_feedsEchoReference.load(); }

  // Whether the device's peaks are the level meters' readings; the ring
  // device's are not, or its silence would zero the speaker meter.
  void setMetered(bool on) { m_metered.store(on); }
  bool metered() const { return m_metered.load(); }

  unsigned long getDeviceID() const { return m_deviceId.load(); }
  unsigned long getSampleLength() const { return m_sampleLength.load(); }
  // Packets the device buffers (10 at 320 bytes, 5 at 640).
  unsigned long getBufferCount() const { return m_bufferCount.load(); }
  // Auto-reset event, set whenever a packet was recorded or written.
  CEvent* getEvent() { return &m_doneEvent; }
  // The thread that services the device, woken when it starts.
  void setServiceThread(CWorkerThread* thread) { m_serviceThread = thread; }

  bool isInput() const { return m_input; }
  bool isRunning() const { return m_running.load(); }
  bool isOpened() const { return m_opened.load(); }
  CDataQueue& dataQueue() { return m_AudioDataQueue; }
  CEchoCanceller& echoCanceller() { return m_echoCanceller; }

  // Milliseconds until service() has work: a recorded packet to take, or a
  // packet to write ahead (now, when a queued one fits the look-ahead).
  // -1 while not running; kUnknownDue when the stream cannot tell.
  // fedInMs: when a packet for this output is next expected (the mixer
  // answers each recorded packet with one); -1 when none is. An output
  // with nothing waiting that stays above empty until then is left to
  // the round that takes the recorded packet, not looked at on its own.
  static constexpr int64_t kUnknownDue = 5;
  static constexpr int64_t kFeedSlackMs = 5;
  int64_t dueInMs(int64_t fedInMs = -1);
  // The stream's descriptors that turn readable when it has news (a sound
  // server's), appended to fds, for the wait after dueInMs(); returns the
  // milliseconds within which to look again regardless (-1: no limit).
  int64_t addWakeFds(std::vector<int>* fds);
  // While held, the stream's writes reach a sound server at addWakeFds()
  // (just before the audio thread sleeps) or when let go, not midway
  // through the round (qx::AudioStream::holdSends).
  void holdSends(bool on);
  // Who takes the recorded packets (the line mixer): deliverRecorded()
  // hands them over once packets were queued since the last call.
  void setConsumer(CRecordedConsumer* consumer) { m_consumer.store(consumer); }
  // An output: whether the mixer feeds it in the microphone's rounds, each
  // packet written in the look that took the recorded one (set by the audio
  // thread at each look).
  void setFedByRounds(bool fed) { m_fedByRounds.store(fed); }
  bool hasConsumer() const { return m_consumer.load() != nullptr; }
  // The stream's xruns since it opened (a speaker run dry, a microphone
  // overrun); 0 while none is open.
  uint64_t xrunCount();
  void deliverRecorded();

  // One service round on the audio thread: reads every recorded packet, or
  // writes until the look-ahead is queued. Nothing while not running.
  void service();
  // The input path for one recorded packet, in place: echo canceller or
  // microphone filter, peak, input level, levels callback, queue.
  void processRecordedPacket(unsigned char* packet, size_t bytes);

 private:
  const char* kindName() const { return m_input ? "Input" : "Output"; }
  void closeStream();
  // An input tells its consumer that it started or stopped.
  void noteRunningChanged();
  void serviceInput();
  void serviceOutput();
  // Silence is written ahead only while fewer than this many packets are
  // queued in the device (half the look-ahead, one at least).
  static size_t silenceMark(size_t target);
  // Below how many packets silence is written when nothing waits.
  size_t silenceLevel(size_t target) const;
  // Notes how far ahead the device is as a packet is about to be written
  // (queued counts the pending packets of this look, not yet written);
  // true when the catch-up dropped that packet instead.
  bool catchUpAhead(size_t queued, size_t silenceBelow, size_t pending);
  // How close to a whole packet above the silence mark a lead may come and
  // still count as that packet standing: the rounds' own jitter.
  static constexpr int64_t kLeadEdgeMs = 2;
  // Next packet to play into m_packets (popped, scaled, or silence).
  void fillPlayPacket(unsigned char* packet, size_t bytes);

  CAudioLibraryState& m_state;
  const bool m_input;
  CCriticalSection m_lock;  // start, stop, reconfiguration and service
  std::unique_ptr<qx::AudioStream> m_stream;
  CEvent m_doneEvent;
  CWorkerThread* m_serviceThread = nullptr;
  std::atomic<CRecordedConsumer*> m_consumer{nullptr};
  std::atomic<bool> m_recorded{false};  // queued since the last deliverRecorded

  std::unique_ptr<unsigned char[]> m_packets;  // m_bufferCount packets
  std::atomic<unsigned long> m_sampleLength{kDefaultSampleLength};
  std::atomic<unsigned long> m_bufferCount{0};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_opened{false};
  int64_t m_lastServiceMs = -1;
  int m_writesLooked = 0;    // packets written in the current look
  size_t m_fewestAhead = 0;  // the fewest queued in the device at one of them
  int64_t m_fewestLeadMs = -1;  // the same in ms; -1 where not looked at
  std::atomic<bool> m_fedByRounds{false};

  CDataQueue m_AudioDataQueue;
  CEchoCanceller m_echoCanceller;
  std::atomic<unsigned long> m_deviceId{0};
  std::atomic<bool> m_micFilter{true};
  std::atomic<bool> m_queueData{true};
  std::atomic<bool> m_feedsEchoReference{false};
  std::atomic<bool> m_metered{true};
};

}  // namespace sondel
