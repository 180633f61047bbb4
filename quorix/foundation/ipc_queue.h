#pragma once
// Named message queues between processes of one user, built on the
// request/answer channels of ipc_channel.h: one user-only socket per queue
// name, one worker that takes the messages in, a bounded queue, and every
// message handed to the program's thread in arrival order. A sender of
// another user is refused by the channel.
#include <QObject>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorix/foundation/ipc_channel.h"

namespace quorix::foundation {

// Work handed from other threads to the thread that made the gate (the
// program's thread), through its Qt event loop.
class TProgramThreadGate {
 public:
  TProgramThreadGate();
  ~TProgramThreadGate();
  TProgramThreadGate(const TProgramThreadGate&) = delete;
  TProgramThreadGate& operator=(const TProgramThreadGate&) = delete;

  // Runs fn on the program's thread and waits for it at most timeoutMs;
  // false when it did not run (time-out or closed): it then never runs.
  // On the program's thread itself fn runs at once.
  bool Run(const std::function<void()>& fn, int timeoutMs);
  // Queues fn without waiting; dropped once the gate is closed.
  void Post(std::function<void()> fn);
  // Nothing runs any more; waiters return at once. Program's thread.
  void Close();

 private:
  struct State;
  std::shared_ptr<State> m_state;
  std::unique_ptr<QObject> m_context;
};

// A length byte and its text, as the records carry texts. Reading clamps the
// length byte to the field; writing cuts UTF-8 bytes to fit (never inside a
// character) and zero-fills the rest.
std::string GetPackedText(const uint8_t* field, size_t fieldWidth);
void PutPackedText(uint8_t* field, size_t fieldWidth, const std::string& text);

// A message as the queue hands it on.
using TIpcQueueMessage = std::vector<uint8_t>;
// Program's thread, one message at a time.
using TIpcQueueHandler = std::function<void(const TIpcQueueMessage& message)>;
// The worker's answer to a sender that waits for one; it sees only the
// message (the engine is not touched off the program's thread).
using TIpcQueueAnswer =
    std::function<void(const uint8_t* message, uint32_t length, uint8_t* answer, uint32_t answerLength)>;

class TMyIpcQueue {
 public:
  static constexpr size_t kMaxQueued = 4096;
  // Largest message plus answer a sender may hand in.
  static constexpr uint32_t kBufferSize = 8192;

  // Made on the program's thread. Inactive when another process holds the
  // name or the name is empty.
  TMyIpcQueue(std::string name, TIpcQueueHandler handler, TIpcQueueAnswer answer = {},
              const std::string& folder = IpcFolder(), size_t maxQueued = kMaxQueued);
  ~TMyIpcQueue();
  TMyIpcQueue(const TMyIpcQueue&) = delete;
  TMyIpcQueue& operator=(const TMyIpcQueue&) = delete;

  const std::string& Name() const { return m_name; }
  bool IsActive() const;
  // Why the queue is inactive, for the log; empty when active.
  std::string Fault() const;
  // Messages turned away because the queue was full.
  uint64_t Dropped() const { return m_dropped.load(); }

 private:
  void Receive(const uint8_t* message, uint32_t length, uint8_t* answer, uint32_t answerLength);
  void Drain();

  std::string m_name;
  TIpcQueueHandler m_handler;
  TIpcQueueAnswer m_answer;
  size_t m_maxQueued;
  std::mutex m_mutex;
  std::deque<TIpcQueueMessage> m_queue;
  std::atomic<uint64_t> m_dropped{0};
  std::shared_ptr<bool> m_alive;
  // The gate outlives the channel's worker, which posts to it.
  TProgramThreadGate m_gate;
  std::unique_ptr<TMyIpcChannel> m_channel;
};

// Sends one message to a queue and waits for its answer (answerLength
// bytes, zero for none); every wait bounded by the channel's limits.
bool SendIpcQueueMessage(const std::string& name, const void* message, uint32_t length, void* answer = nullptr,
                         uint32_t answerLength = 0, int connectWaitMs = 100, const std::string& folder = IpcFolder());

}  // namespace quorix::foundation
