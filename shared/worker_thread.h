#pragma once
// Base of every background thread of the libraries, with a cooperative stop.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "shared/namespace.h"

namespace QX_SHARED_NS {

// Critical sections are re-entrant: the same thread may enter one again.
using CCriticalSection = std::recursive_mutex;

// Holds a critical section for the rest of a block; the pointer may be null.
class CCriticalSectionLock {
 public:
  explicit CCriticalSectionLock(CCriticalSection* section);
  ~CCriticalSectionLock();
  CCriticalSectionLock(const CCriticalSectionLock&) = delete;
  CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;
  void lock();
  void unlock();  // harmless when not locked

 private:
  CCriticalSection* m_section;
  bool m_locked = false;
};

// A settable event; auto-reset events clear when a wait returns true.
class CEvent {
 public:
  explicit CEvent(bool manualReset = false, bool initiallySet = false);
  void set();
  void reset();
  bool isSet() const;
  // Waits up to ms milliseconds (negative: no limit); true when set.
  bool wait(int64_t ms);

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_manual;
  bool m_set;
};

class CWorkerThread {
 public:
  CWorkerThread();
  // Stops and joins a thread that still runs. A derived class whose run()
  // uses its own members must call stopAndJoin() in its own destructor,
  // since run() is virtual. A worker must not be destroyed by its own thread.
  virtual ~CWorkerThread();
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // Creates the thread (held at a start gate when suspended). False when a
  // thread was already created for this object; a pending stop is kept.
  virtual bool start(bool suspended = false);
  // Asks run() to end and wakes waitForStop(); with resume, a suspended
  // thread is let through its start gate so it can see the request.
  void requestStop(bool resume = true);
  bool isStopRequested() const;
  bool isFinished() const;
  bool isStarted() const;
  void setFinished();
  // Waits until the thread has ended (no limit); at once when none runs or
  // when called from the worker itself. A thread still held at its start
  // gate is let through first when a stop was requested, so it can end.
  void join();
  // requestStop(true), then join().
  void stopAndJoin();
  // Ends the current or next waitForWork() at once; from any thread. Wakes
  // coalesce: many before one wait end that one wait.
  void wake();
  // True when called by the worker's own thread, which needs no wake: it
  // looks at its work again before it waits.
  bool isWorkerThread() const;

 protected:
  // The loop; the base one sleeps 100 ms per round until a stop is requested.
  virtual void run();
  // The name the thread carries for ps, top and /proc (at most 15
  // characters are kept); null leaves the process's name.
  virtual const char* threadName() const { return nullptr; }
  // Sleeps up to ms, returning early (true) once a stop is requested; loops
  // sleep with it so stopping never waits out a full sleep.
  bool waitForStop(int64_t ms);
  // Sleeps until one of fds is readable, wake() is called, a stop is
  // requested or ms passes (negative: no limit); true once a stop is
  // requested. Loops that serve sockets wait here, so they use no CPU
  // while nothing happens and answer input at once.
  // ready, when given (as long as fds): which of fds the wait found with
  // something to read, so a round need not ask the others.
  bool waitForWork(std::span<const int> fds, int64_t ms, std::span<bool> ready = {});

 private:
  void entry();

  mutable std::mutex m_mutex;  // the flags and the worker's id
  std::condition_variable m_cond;  // start gate and waitForStop
  std::mutex m_joinMutex;          // the std::thread object itself
  std::thread m_thread;
  std::thread::id m_workerId;
  bool m_created = false;
  bool m_finished = false;
  bool m_stopRequested = false;
  bool m_suspended = false;
  int m_wakeFd = -1;  // eventfd behind wake(); -1 when none could be had
};

// Stops a worker and waits for it to end: returns at once for null, for a
// never-started thread and for a finished one.
void terminateWorkerThread(CWorkerThread* thread);

}  // namespace QX_SHARED_NS
