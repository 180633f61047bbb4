/*
 * Moves messages from a channel's worker thread to the program's thread. Receive runs on the
 * worker, fills the answer and appends the message to a bounded queue; Drain, posted through the
 * gate, hands the messages to the handler one by one. The gate queues calls on a QObject that
 * lives in the thread that made it, and keeps its closed flag in a shared State that queued calls
 * and waiters hold too. Teardown has a fixed order: the worker ends first, then the gate closes.
 */
#include "quorix/foundation/ipc_queue.h"

#include <QMetaObject>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "quorix/foundation/common_tools.h"

namespace quorix::foundation {

// ---- The gate ------------------------------------------------------------------

struct TProgramThreadGate::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
};

namespace {

// One waited-for call: it runs only while its waiter still waits.
struct TGateCall {
  // All three flags are read and written under the mutex of the gate's State.
  bool running = false;
  bool done = false;
  bool abandoned = false;
};

}  // namespace

TProgramThreadGate::TProgramThreadGate() : m_state(std::make_shared<State>()), m_context(std::make_unique<QObject>()) {}

TProgramThreadGate::~TProgramThreadGate() { Close(); }

void TProgramThreadGate::Close() {
  std::lock_guard lock(m_state->mutex);
  m_state->closed = true;
  m_state->changed.notify_all();
}

void TProgramThreadGate::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->closed) return;
  }
  std::shared_ptr<State> state = m_state;
  QMetaObject::invokeMethod(
      m_context.get(),
      [state, fn = std::move(fn)] {
        {
          std::lock_guard lock(state->mutex);
          // Checked again when the call's turn comes, as the gate may have closed while it was
          // queued. The lock is released before fn, so fn may itself post or close.
          if (state->closed) return;
        }
        fn();
      },
      Qt::QueuedConnection);
}

bool TProgramThreadGate::Run(const std::function<void()>& fn, int timeoutMs) {
  // Waiting here would block the very event loop that has to run the call.
  if (QThread::currentThread() == m_context->thread()) {
    fn();
    return true;
  }
  std::shared_ptr<State> state = m_state;
  auto call = std::make_shared<TGateCall>();
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) return false;
  }
  QMetaObject::invokeMethod(
      m_context.get(),
      [state, call, fn] {
        {
          std::lock_guard lock(state->mutex);
          if (state->closed || call->abandoned) return;
          call->running = true;
        }
        fn();
        std::lock_guard lock(state->mutex);
        call->done = true;
        state->changed.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(state->mutex);
  state->changed.wait_for(lock, std::chrono::milliseconds(std::max(timeoutMs, 0)),
                          [&] { return call->done || (state->closed && !call->running); });
  if (call->done) return true;
  // The time-out bounds the start, not the end: with 200 ms, a call that begins after 190 ms and
  // takes 50 ms still returns true, after about 240 ms.
  if (call->running) {
    // Already under way on the program's thread: its buffers must outlive it.
    state->changed.wait(lock, [&] { return call->done; });
    return true;
  }
  // Set under the same lock in which the queued call tests it, so a false result guarantees that
  // fn will not run later.
  call->abandoned = true;
  return false;
}

// ---- Packed texts ---------------------------------------------------------------

std::string GetPackedText(const uint8_t* field, size_t fieldWidth) {
  if (fieldWidth == 0) return {};
  // One byte of the field is the length itself: in a field of 8, a length byte of 200 is cut to 7.
  const size_t length = std::min<size_t>(field[0], fieldWidth - 1);
  return std::string(reinterpret_cast<const char*>(field + 1), length);
}

void PutPackedText(uint8_t* field, size_t fieldWidth, const std::string& text) {
  if (fieldWidth == 0) return;
  std::memset(field, 0, fieldWidth);
  // The length must fit one byte, so even a field of 300 bytes holds 255 bytes of text at most.
  const std::string cut = CutUtf8(text, std::min<size_t>(fieldWidth - 1, 255));
  field[0] = static_cast<uint8_t>(cut.size());
  std::memcpy(field + 1, cut.data(), cut.size());
}

// ---- The queue --------------------------------------------------------------------

TMyIpcQueue::TMyIpcQueue(std::string name, TIpcQueueHandler handler, TIpcQueueAnswer answer, const std::string& folder,
                         size_t maxQueued)
    : m_name(std::move(name)),
      m_handler(std::move(handler)),
      m_answer(std::move(answer)),
      m_maxQueued(maxQueued),
      m_alive(std::make_shared<bool>(true)) {
  if (m_name.empty()) return;
  // Created after every other member is ready, because the worker may call Receive before this
  // constructor returns.
  m_channel = std::make_unique<TMyIpcChannel>(
      m_name, kBufferSize,
      [this](const uint8_t* message, uint32_t length, uint8_t* answerBuffer, uint32_t answerLength) {
        Receive(message, length, answerBuffer, answerLength);
      },
      folder);
}

TMyIpcQueue::~TMyIpcQueue() {
  // The worker ends first; then nothing is posted any more.
  m_channel.reset();
  // Turns a Drain still waiting in the event loop into a call that does nothing; the alive flag
  // cleared next stops one that is running now.
  m_gate.Close();
  *m_alive = false;
}

bool TMyIpcQueue::IsActive() const { return m_channel && m_channel->IsActive(); }

std::string TMyIpcQueue::Fault() const {
  if (!m_channel) return "no queue name";
  return m_channel->Fault();
}

void TMyIpcQueue::Receive(const uint8_t* message, uint32_t length, uint8_t* answer, uint32_t answerLength) {
  // Called before the queue is looked at, so the sender gets its answer even when the message is
  // then dropped.
  if (m_answer && answerLength > 0) m_answer(message, length, answer, answerLength);
  bool first = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_queue.size() >= m_maxQueued) {
      ++m_dropped;
      IpcLog(m_name + " QUEUE FULL, MESSAGE DROPPED");
      return;
    }
    first = m_queue.empty();
    m_queue.emplace_back(message, message + length);
  }
  // One Drain empties the whole queue, so only the message that finds it empty posts one. Drain
  // sees "empty" under the same mutex, so a message added after that posts anew and none is left
  // behind.
  if (first) m_gate.Post([this] { Drain(); });
}

void TMyIpcQueue::Drain() {
  // A handler may free the queue: stop as soon as it is gone.
  std::shared_ptr<bool> alive = m_alive;
  while (*alive) {
    TIpcQueueMessage message;
    {
      std::lock_guard lock(m_mutex);
      if (m_queue.empty()) return;
      message = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // Called without m_mutex, so the worker can go on queueing during a long handler.
    if (m_handler) m_handler(message);
  }
}

bool SendIpcQueueMessage(const std::string& name, const void* message, uint32_t length, void* answer,
                         uint32_t answerLength, int connectWaitMs, const std::string& folder) {
  std::vector<uint8_t> scratch(answerLength);
  // True means the exchange went through, not that the handler has run. The message and its answer
  // must fit kBufferSize together.
  return SendIpcRequest(name, message, length, answer ? answer : scratch.data(), answerLength, connectWaitMs, folder);
}

}  // namespace quorix::foundation
