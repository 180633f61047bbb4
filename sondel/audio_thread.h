#pragma once
// The audio thread: it services the input, lets the line mixer take what
// was recorded, then services the output and the secondary output device,
// whenever one of them has work: a recorded packet, a packet to write
// ahead, or one queued to play (devices that cannot tell are looked at
// every 5 ms), or news on a stream's descriptors (audio a sound server
// recorded); while none runs it sleeps until one starts. The line mixer
// takes microphone packets from inputQueue(), in rounds this thread runs
// as they are recorded, and gives mixed packets to queueOutputPacket().
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "shared/worker_thread.h"
#include "sondel/audio_device.h"
#include "sondel/audio_levels.h"
#include "sondel/data_queue.h"

namespace sondel {

class CAudioThread : public CWorkerThread {
 public:
  static constexpr int kRoundMs = 5;
  // The longest sleep while devices run.
  static constexpr int64_t kMaxSleepMs = 20;
  // The same while a stream's descriptors will wake the thread.
  static constexpr int64_t kMaxSleepOnNewsMs = 50;

  explicit CAudioThread(CAudioLibraryState& state);
  ~CAudioThread() override;

  CAudioLibraryState& state() { return m_state; }
  CAudioDevice& inputDevice() { return m_input; }
  CAudioDevice& outputDevice() { return m_output; }
  CAudioDevice& secondaryDevice() { return m_secondary; }

  // The devices' data queues: recorded packets, and packets to play.
  CDataQueue& inputQueue() { return m_input.dataQueue(); }
  CDataQueue& outputQueue() { return m_output.dataQueue(); }
  CDataQueue& secondaryQueue() { return m_secondary.dataQueue(); }

  // Takes the next recorded packet; false when none is queued or the
  // buffer is shorter than a packet.
  bool popInputPacket(unsigned char* data, size_t capacity);
  // Queues one packet to play on the output device, and on the secondary
  // output when that is running with its queue-data flag set, and writes
  // it ahead at once when the device has room for it. The result
  // is the output device's: false when it is not running, does not queue
  // data, or len is shorter than its packet.
  bool queueOutputPacket(const unsigned char* data, size_t len);

  // Starts the input device, then the secondary and the main output; the
  // result is the main output's (a missing microphone leaves calls playing).
  bool startDevices();
  // The first line's start: the running thread opens and starts the
  // devices itself, woken now, so the caller (a call's answer) pays for no
  // device open. Without a running thread they start here. False only when
  // a start made here failed; the thread traces its own failure.
  bool requestStartDevices();
  // Makes a start asked for and not yet made (the thread's loop, before
  // each round).
  void startRequestedDevices();
  // Stops the input device, then the secondary and the main output, and
  // drops a start asked for and not yet made: a line made and deleted
  // before the thread looked leaves the devices stopped.
  void stopDevices();

  // One round over the three devices (the thread's loop body): the input,
  // its consumer (the mixer) takes what the microphone recorded, then the
  // outputs.
  void serviceDevices();
  // Milliseconds until a running device has work (at most kMaxSleepMs);
  // -1 while none runs.
  int64_t dueInMs();
  // The thread's waits so far: each is a sleep or a look at the devices'
  // descriptors (a system call at least).
  uint64_t waitCount() const { return m_waits.load(std::memory_order_relaxed); }

 protected:
  const char* threadName() const override { return "sd-audio"; }
  void run() override;

 private:
  // The mixer answers each recorded packet with one for the outputs, in
  // the same look: the input runs and has the mixer as its consumer.
  bool roundsFeedOutputs() const;
  // dueInMs() without the longest sleep.
  int64_t dueUncapped();
  // The three devices' sends held through a round, or let go.
  void holdSends(bool on);

  CAudioLibraryState& m_state;
  CAudioDevice m_input;
  CAudioDevice m_output;
  CAudioDevice m_secondary;
  std::atomic<uint64_t> m_waits{0};
  // A start asked for; the lock orders it with stopDevices().
  std::mutex m_startLock;
  std::atomic<bool> m_startAsked{false};
  std::vector<int> m_wakeFds;  // the streams' descriptors for one wait
};

}  // namespace sondel
