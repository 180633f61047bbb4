/*
 * Captures packets from an input device on a thread of its own and tells the owner about them
 * through window messages. Start fills the buffer with the initial bytes and launches the thread,
 * which appends packets up to the limit; Stop ends the thread and joins it. One mutex guards the
 * bytes, limit, level, quit flag and generation. Start and Stop both raise the generation, so
 * OnMessage can drop what an earlier capture posted.
 */
#include "quorix/engine/sound_recorder.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/audio_device.h"
#include "quorix/foundation/util_window.h"

namespace quorix::engine {

TSoundRecorder::TSoundRecorder(qx::Clock& clock) : m_clock(clock) {
  m_window = foundation::AllocateUtilWindow("SoundRecorder",
                                            [this](foundation::TMyWindowMessage& m) { OnMessage(m.msg, m.wParam); });
}

TSoundRecorder::~TSoundRecorder() {
  Stop();
  if (m_window) foundation::DeallocateUtilWindow(m_window);
}

bool TSoundRecorder::Start(int device, std::vector<uint8_t> initial, size_t limitBytes, std::string* error) {
  if (IsRecording()) {
    if (error) *error = "already recording";
    return false;
  }
  Stop();  // a capture that reached its limit and was not stopped yet
  {
    // The buffer is replaced before the device is opened, so the initial bytes are there even when
    // the start fails.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes = std::move(initial);
    m_limit = limitBytes;
    m_level = 0;
  }
  if (device < 0) {
    if (error) *error = "no input device";
    return false;
  }
  qx::AudioStreamParams p;
  p.direction = qx::AudioDirection::Capture;
  p.deviceIndex = uint32_t(device);
  p.packetBytes = kPacketBytes;
  p.bufferedPackets = kBufferedPackets;
  std::string why;
  std::shared_ptr<qx::AudioStream> in(qx::openAudioStream(p, &why, m_clock).release());
  if (!in || !in->start()) {
    if (error) *error = in ? in->lastError() : why;
    return false;
  }
  // Held until Start returns, so the new thread waits at its own lock until m_thread is assigned.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_quit = false;
  const uint64_t generation = ++m_generation;
  m_thread = std::thread([this, in, generation] {
    std::vector<uint8_t> packet(kPacketBytes);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Initial bytes may already reach the limit; the limit is then reported without a single read.
    bool full = m_bytes.size() >= m_limit;
    if (full) qx::postWindowMessage(m_window, kMsgLimit, uintptr_t(generation), 0);
    while (!m_quit && !full) {
      // The device is read unlocked, so Stop and Bytes need not wait for it. Stop may run
      // meanwhile, hence the second look at m_quit.
      lock.unlock();
      const size_t got = in->read(packet.data(), 1);
      lock.lock();
      if (m_quit) break;
      if (got == 1) {
        int peak = 0;
        for (uint32_t i = 0; i + 1 < kPacketBytes; i += 2)
          peak = std::max(peak, std::abs(int(int16_t(uint16_t(packet[i]) | uint16_t(packet[i + 1]) << 8))));
        // The peak is an int, so a sample of -32768 counts as 32768 and gives exactly 100; a peak
        // of 16384 gives 50.
        m_level = peak * 100 / 32768;
        // The last packet is cut to fit: with a limit of 2500 and 2000 bytes held, 500 of its 1000
        // bytes are kept.
        const size_t room = m_limit > m_bytes.size() ? m_limit - m_bytes.size() : 0;
        m_bytes.insert(m_bytes.end(), packet.begin(), packet.begin() + std::min<size_t>(room, kPacketBytes));
        full = m_bytes.size() >= m_limit;
        qx::postWindowMessage(m_window, full ? kMsgLimit : kMsgData, uintptr_t(generation), 0);
        continue;
      }
      if (!in->lastError().empty() && !in->isRunning()) break;  // the device went away
      m_wake.wait_for(lock, std::chrono::milliseconds(qx::realWaitMs(m_clock, 10)));
    }
    lock.unlock();
    in->close();
  });
  return true;
}

void TSoundRecorder::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
    ++m_generation;  // its messages still queued are void
  }
  m_wake.notify_all();
  // Joined without the lock, because the thread needs the mutex to see m_quit.
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_level = 0;
}

bool TSoundRecorder::IsRecording() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_thread.joinable() && !m_quit;
}

std::vector<uint8_t> TSoundRecorder::Bytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes;
}

size_t TSoundRecorder::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bytes.size();
}

int TSoundRecorder::Level() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_level;
}

void TSoundRecorder::OnMessage(uint32_t msg, uintptr_t generation) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (generation != m_generation) return;
  }
  // The hooks run after the lock is released, so they may call Stop or Bytes, which take the same
  // mutex.
  if (msg == kMsgData && OnData) OnData();
  if (msg == kMsgLimit) {
    // The packet that fills the buffer is posted as kMsgLimit alone, so its data is announced
    // here.
    if (OnData) OnData();
    if (OnLimit) OnLimit();
  }
}

}  // namespace quorix::engine
