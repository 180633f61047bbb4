#pragma once
// The one running instance of a library's worker: started on demand, stopped
// and joined at unload, reachable without a lock in between.
#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <utility>

#include "shared/namespace.h"

namespace QX_SHARED_NS {

// T has start() (bool or void) and stopAndJoin(); when it also has
// isFinished(), a worker that ended by itself is replaced at the next start;
// when it has wake(), stop wakes it between the request and the join.
template <class T>
class CWorkerSingleton {
 public:
  // Constant-initialized, and nothing is stopped at static destruction: the
  // library stops its workers in its own order from its unload hook.
  constexpr CWorkerSingleton() = default;
  CWorkerSingleton(const CWorkerSingleton&) = delete;
  CWorkerSingleton& operator=(const CWorkerSingleton&) = delete;

  // True when an instance runs, already or now; one instance at most.
  template <class... Args>
  bool start(Args&&... args) {
    std::unique_ptr<T> ended;
    {
      std::lock_guard<std::mutex> hold(m_lifecycle);
      if (T* current = m_instance.load()) {
        if (!finished(*current)) return true;
        ended.reset(take());
      }
      auto fresh = std::make_unique<T>(std::forward<Args>(args)...);
      if (!startOne(*fresh)) return false;
      std::lock_guard<std::mutex> slot(m_slot);
      m_instance.store(fresh.release());
    }
    // A replaced instance had finished: deleting it joins at once.
    return true;
  }

  // Stops and joins the instance, then deletes it; harmless without one.
  // The join runs outside the lock, so the worker may call start(), get()
  // or with() while it ends (with() then finds nothing).
  void stop() {
    std::unique_ptr<T> instance;
    {
      std::lock_guard<std::mutex> hold(m_lifecycle);
      instance.reset(take());
    }
    if (!instance) return;
    if constexpr (requires(T& t) { t.wake(); }) {
      instance->requestStop();
      instance->wake();
    }
    instance->stopAndJoin();
  }

  // The running instance or null; it stays valid only until stop().
  T* get() const { return m_instance.load(std::memory_order_acquire); }

  bool running() const {
    std::lock_guard<std::mutex> hold(m_lifecycle);
    const T* current = m_instance.load();
    return current != nullptr && !finished(*current);
  }

  // Calls f(instance) while stop() cannot take the instance away; false
  // when none runs.
  template <class F>
  bool with(F&& f) {
    std::lock_guard<std::mutex> slot(m_slot);
    T* current = m_instance.load();
    if (current == nullptr) return false;
    std::forward<F>(f)(*current);
    return true;
  }

 private:
  static bool finished(const T& t) {
    if constexpr (requires { { t.isFinished() } -> std::convertible_to<bool>; }) {
      return t.isFinished();
    } else {
      return false;
    }
  }

  static bool startOne(T& t) {
    if constexpr (std::same_as<decltype(t.start()), void>) {
      t.start();
      return true;
    } else {
      return t.start();
    }
  }

  T* take() {
    std::lock_guard<std::mutex> slot(m_slot);
    return m_instance.exchange(nullptr);
  }

  mutable std::mutex m_lifecycle;  // start and stop, one at a time
  std::mutex m_slot;               // the pointer against with()
  std::atomic<T*> m_instance{nullptr};
};

}  // namespace QX_SHARED_NS
