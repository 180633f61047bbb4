#pragma once
// A small recorder of one input device: it captures into memory, in the
// audio path's format (16-bit mono 8000 Hz), until its limit is reached or
// its owner stops it. A capture thread reads the device; the owner hears of
// new sound and of the full limit through its own thread's event loop (a
// hidden message window), so the device is always stopped from the owner's
// thread, never from the capture.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/message_window.h"

namespace quorix::engine {

class TSoundRecorder {
 public:
  // Packets of the device: 1000 bytes (62.5 ms), 4 of them buffered.
  static constexpr uint32_t kPacketBytes = 1000;
  static constexpr uint32_t kBufferedPackets = 4;

  explicit TSoundRecorder(qx::Clock& clock = qx::systemClock());
  ~TSoundRecorder();
  TSoundRecorder(const TSoundRecorder&) = delete;
  TSoundRecorder& operator=(const TSoundRecorder&) = delete;

  // Captures from the input device with that index, after the bytes given,
  // up to limitBytes in all. False, with the reason, when the device cannot
  // be opened (nothing runs then) or a capture runs already.
  bool Start(int device, std::vector<uint8_t> initial, size_t limitBytes, std::string* error = nullptr);
  // Stops the capture (waits for its thread). What was captured stays.
  void Stop();
  bool IsRecording() const;
  // What was captured so far, the initial bytes first.
  std::vector<uint8_t> Bytes() const;
  size_t Size() const;
  // The loudest sample of the newest packet, 0..100.
  int Level() const;

  // On the owner's thread: new sound arrived; the limit is reached (the
  // owner stops the recorder).
  std::function<void()> OnData;
  std::function<void()> OnLimit;

 private:
  enum Message : uint32_t { kMsgData = 1, kMsgLimit = 2 };
  void Capture(uint64_t generation);
  void OnMessage(uint32_t msg, uintptr_t generation);

  qx::Clock& m_clock;
  QxWindow m_window = 0;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::thread m_thread;
  bool m_quit = false;
  uint64_t m_generation = 0;
  std::vector<uint8_t> m_bytes;
  size_t m_limit = 0;
  int m_level = 0;
  std::string m_error;
};

}  // namespace quorix::engine
