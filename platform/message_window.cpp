// Message windows: a registry of callbacks and one delivery thread that
// drains a single FIFO queue, so messages arrive in post order.
//
// Lifetime notes:
//  - The registry mutex is a plain global (trivially destructible), so calls
//    that arrive during static destruction still find a working lock; the
//    rest of the state lives on the heap and is released at unload.
//  - The delivery thread starts with the first window and is stopped when the
//    last one goes. A window created while the thread is winding down simply
//    keeps it running, so there is never more than one delivery thread.
//  - At library unload (exit or dlclose) the thread is stopped and joined,
//    since its code would vanish with the library.
//  - After fork the child starts with no windows and no thread: the parent's
//    delivery thread does not exist there.
#include "platform/message_window.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qx {
namespace {

static_assert(sizeof(QxWindow) >= sizeof(uint64_t), "handles come from a 64-bit counter");

struct Window {
  QxWindowProc proc = nullptr;
  void* context = nullptr;
  int pending = 0;
};

struct Message {
  QxWindow window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

struct Registry {
  std::unordered_map<QxWindow, Window> windows;
  std::deque<Message> queue;
  std::condition_variable wake;  // the delivery thread waits here
  std::condition_variable idle;  // callback finished or thread exited
  std::thread worker;
  std::thread::id workerId;
  bool stopRequested = false;
  bool workerExited = false;
  QxWindow delivering = 0;  // window whose callback runs now, 0 when none
  int waiters = 0;          // threads blocked on idle
};

// Guards everything below. std::mutex has a trivial destructor here, so it
// stays usable for the whole life of the process.
std::mutex g_mutex;
Registry* g_registry = nullptr;
bool g_unloaded = false;
uint64_t g_lastHandle = 0;

void deliveryLoop(Registry* reg) {
  pthread_setname_np(pthread_self(), "qx-messages");
  std::unique_lock<std::mutex> lock(g_mutex);
  // Forked from inside a callback, this thread goes on in the child but is no
  // longer the registered delivery thread; it must then leave quietly.
  const auto stillWorker = [reg] { return reg->workerId == std::this_thread::get_id(); };
  for (;;) {
    reg->wake.wait(lock, [&] {
      return !reg->queue.empty() || reg->stopRequested || !stillWorker();
    });
    if (!stillWorker()) return;
    if (reg->queue.empty()) break;  // stop requested and nothing left
    const Message msg = reg->queue.front();
    reg->queue.pop_front();
    auto it = reg->windows.find(msg.window);
    if (it == reg->windows.end()) continue;
    --it->second.pending;
    const QxWindowProc proc = it->second.proc;
    void* const context = it->second.context;
    reg->delivering = msg.window;
    lock.unlock();
    try {
      proc(context, msg.window, msg.message, msg.wParam, msg.lParam);
    } catch (...) {
      // An exception must not end delivery for every other window.
      std::fputs("qxplatform: a message window callback threw; ignored\n", stderr);
    }
    lock.lock();
    reg->delivering = 0;
    reg->idle.notify_all();
  }
  reg->workerExited = true;
  reg->idle.notify_all();
}

bool onDeliveryThread(const Registry* reg) {
  return reg->worker.joinable() && reg->workerId == std::this_thread::get_id();
}

// Waits (lock held, released while waiting) until no callback of window runs.
void waitUntilNotDelivering(Registry* reg, std::unique_lock<std::mutex>& lock, QxWindow window) {
  if (reg->delivering != window || onDeliveryThread(reg)) return;
  ++reg->waiters;
  reg->idle.wait(lock, [reg, window] { return reg->delivering != window; });
  --reg->waiters;
}

// Asks the delivery thread to finish; joins it unless called on it (then the
// next create or the unload joins it). Returns the thread to join outside the lock.
std::thread stopWorker(Registry* reg, std::unique_lock<std::mutex>& lock) {
  if (!reg->worker.joinable()) return {};
  reg->stopRequested = true;
  reg->queue.clear();
  reg->wake.notify_all();
  if (onDeliveryThread(reg)) return {};
  ++reg->waiters;
  reg->idle.wait(lock, [reg] { return reg->workerExited || !reg->stopRequested; });
  --reg->waiters;
  // Revived by a create in the meantime, or already taken by another stopper.
  if (!reg->workerExited || !reg->worker.joinable()) return {};
  reg->workerId = {};
  return std::move(reg->worker);
}

void forkPrepare() { g_mutex.lock(); }
void forkParent() { g_mutex.unlock(); }
void forkChild() {
  // Only the forking thread exists in the child. The parent's delivery thread
  // handle must be forgotten, not joined or destroyed.
  if (g_registry) {
    new (&g_registry->worker) std::thread();
    g_registry->workerId = {};
    g_registry->windows.clear();
    g_registry->queue.clear();
    g_registry->stopRequested = false;
    g_registry->workerExited = false;
    g_registry->delivering = 0;
    g_registry->waiters = 0;
    // Threads that waited in the parent do not exist here; fresh condition
    // variables avoid inheriting their waiter state.
    new (&g_registry->wake) std::condition_variable();
    new (&g_registry->idle) std::condition_variable();
  }
  g_mutex.unlock();
}

// Registers the fork handlers and shuts the registry down at unload.
struct Lifetime {
  Lifetime() { pthread_atfork(forkPrepare, forkParent, forkChild); }
  ~Lifetime() {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_unloaded = true;
    Registry* reg = g_registry;
    if (!reg) return;
    reg->windows.clear();
    std::thread worker = stopWorker(reg, lock);
    const bool self = onDeliveryThread(reg);
    lock.unlock();
    if (worker.joinable()) worker.join();
    lock.lock();
    if (self) {
      // exit() from inside a callback: the thread cannot join itself.
      reg->worker.detach();
      return;
    }
    if (reg->worker.joinable()) {
      // Exited earlier on its own (last window destroyed from a callback).
      std::thread old = std::move(reg->worker);
      lock.unlock();
      old.join();
      lock.lock();
    }
    // A thread still blocked inside the registry keeps it; leak rather than
    // pull memory from under it.
    if (reg->waiters == 0 && reg->delivering == 0) {
      g_registry = nullptr;
      delete reg;
    }
  }
};
Lifetime g_lifetime;

}  // namespace

QxWindow createMessageWindow(QxWindowProc proc, void* context) {
  if (!proc) return 0;
  std::thread stale;
  QxWindow handle = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_unloaded) return 0;
    if (!g_registry) g_registry = new Registry();
    Registry* reg = g_registry;
    if (reg->worker.joinable() && reg->workerExited) {
      // A thread that stopped itself from its own callback; it has left the
      // loop and no longer needs the lock, so joining it here is quick.
      stale = std::move(reg->worker);
      reg->workerId = {};
    }
    if (reg->worker.joinable()) {
      reg->stopRequested = false;  // keep the winding-down thread running
      reg->idle.notify_all();
    } else {
      reg->stopRequested = false;
      reg->workerExited = false;
      reg->worker = std::thread(deliveryLoop, reg);
      reg->workerId = reg->worker.get_id();
    }
    handle = static_cast<QxWindow>(++g_lastHandle);
    reg->windows.emplace(handle, Window{proc, context, 0});
  }
  if (stale.joinable()) stale.join();
  return handle;
}

bool postWindowMessage(QxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (window == 0) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  Registry* reg = g_registry;
  if (!reg) return false;
  auto it = reg->windows.find(window);
  if (it == reg->windows.end()) return false;
  if (it->second.pending >= kMaxPendingMessages) return false;
  reg->queue.push_back(Message{window, message, wParam, lParam});
  ++it->second.pending;
  if (reg->queue.size() == 1) reg->wake.notify_one();
  return true;
}

bool isMessageWindow(QxWindow window) {
  if (window == 0) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_registry && g_registry->windows.count(window) != 0;
}

bool destroyMessageWindow(QxWindow window) {
  if (window == 0) return false;
  std::thread worker;
  bool found = false;
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    Registry* reg = g_registry;
    if (!reg) return false;
    auto it = reg->windows.find(window);
    if (it != reg->windows.end()) {
      found = true;
      const bool hadPending = it->second.pending > 0;
      reg->windows.erase(it);
      if (hadPending) {
        std::erase_if(reg->queue, [window](const Message& m) { return m.window == window; });
      }
    }
    // Also for a second, concurrent destroy of the same handle: return only
    // once its callback has finished.
    waitUntilNotDelivering(reg, lock, window);
    if (found && reg->windows.empty()) worker = stopWorker(reg, lock);
  }
  if (worker.joinable()) worker.join();
  return found;
}

}  // namespace qx
