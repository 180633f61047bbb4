#include "shared/worker_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <system_error>
#include <vector>

namespace QX_SHARED_NS {

namespace {

// Worker threads serve audio and datagrams, so they ask for a little more
// CPU than the rest of the process; without the right to do so (EPERM,
// EACCES) they simply run at the normal priority.
constexpr int kWorkerNice = -5;

void raiseThreadPriority() {
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (current > kWorkerNice) {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWorkerNice);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// CCriticalSectionLock

CCriticalSectionLock::CCriticalSectionLock(CCriticalSection* section) : m_section(section) {
  lock();
}

CCriticalSectionLock::~CCriticalSectionLock() { unlock(); }

void CCriticalSectionLock::lock() {
  if (m_section != nullptr) m_section->lock();
  m_locked = true;
}

void CCriticalSectionLock::unlock() {
  if (m_locked && m_section != nullptr) m_section->unlock();
  m_locked = false;
}

// ---------------------------------------------------------------------------
// CEvent

CEvent::CEvent(bool manualReset, bool initiallySet) : m_manual(manualReset), m_set(initiallySet) {}

void CEvent::set() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
  }
  m_cond.notify_all();
}

void CEvent::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_set = false;
}

bool CEvent::isSet() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_set;
}

bool CEvent::wait(int64_t ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto isSet = [this] { return m_set; };
  if (ms < 0) {
    m_cond.wait(lock, isSet);
  } else if (!m_cond.wait_for(lock, std::chrono::milliseconds(ms), isSet)) {
    return false;
  }
  if (!m_manual) m_set = false;
  return true;
}

// ---------------------------------------------------------------------------
// CWorkerThread

CWorkerThread::CWorkerThread() : m_wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CWorkerThread::~CWorkerThread() {
  // Last resort for an owner that did not stop the thread: by now the
  // derived part is gone, so a derived run() must have been stopped already.
  stopAndJoin();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

bool CWorkerThread::start(bool suspended) {
  std::lock_guard<std::mutex> joinLock(m_joinMutex);
  std::lock_guard<std::mutex> lock(m_mutex);
  // One thread per object, ever; the flags of that thread stay as they are.
  if (m_created) return false;
  m_finished = false;
  m_stopRequested = false;
  m_suspended = suspended;
  try {
    // The new thread waits for m_mutex before it looks at its gate, so it
    // sees the flags and its id as set here.
    m_thread = std::thread(&CWorkerThread::entry, this);
  } catch (const std::system_error&) {
    m_suspended = false;
    return false;
  }
  m_workerId = m_thread.get_id();
  m_created = true;
  return true;
}

void CWorkerThread::entry() {
  if (const char* name = threadName()) {
    char cut[16] = {};
    std::snprintf(cut, sizeof cut, "%s", name);
    pthread_setname_np(pthread_self(), cut);
  }
  raiseThreadPriority();
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return !m_suspended; });
  }
  run();
  setFinished();
}

void CWorkerThread::run() {
  while (!isStopRequested()) waitForStop(100);
}

void CWorkerThread::requestStop(bool resume) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopRequested = true;
    if (resume && m_created) m_suspended = false;
  }
  m_cond.notify_all();
  wake();
}

void CWorkerThread::wake() {
  if (m_wakeFd < 0) return;
  const uint64_t one = 1;
  // EAGAIN means the counter is full: a wake is pending anyway.
  while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool CWorkerThread::waitForWork(std::span<const int> fds, int64_t ms, std::span<bool> ready) {
  // Not known: every socket is asked.
  std::fill(ready.begin(), ready.end(), true);
  if (isStopRequested()) return true;
  if (m_wakeFd < 0) {
    // No eventfd (descriptor limit): fall back to short sleeps.
    return waitForStop(ms < 0 ? 10 : std::min<int64_t>(ms, 10));
  }
  pollfd small[8];
  std::vector<pollfd> large;
  pollfd* p = small;
  const size_t count = fds.size() + 1;
  if (count > std::size(small)) {
    large.resize(count);
    p = large.data();
  }
  p[0] = {m_wakeFd, POLLIN, 0};
  for (size_t i = 0; i < fds.size(); ++i) p[i + 1] = {fds[i], static_cast<short>(fds[i] >= 0 ? POLLIN : 0), 0};
  const int timeout = ms < 0 ? -1 : static_cast<int>(std::min<int64_t>(ms, INT_MAX));
  const int polled = ::poll(p, count, timeout);
  if (polled > 0 && (p[0].revents & POLLIN) != 0) {
    uint64_t drained = 0;
    // Only the wake matters; a failed read leaves nothing to drain.
    [[maybe_unused]] const ssize_t got = ::read(m_wakeFd, &drained, sizeof drained);
  }
  // A failed poll (EINTR) tells nothing: all stay asked.
  if (polled >= 0)
    for (size_t i = 0; i < fds.size() && i < ready.size(); ++i) ready[i] = p[i + 1].revents != 0;
  return isStopRequested();
}

bool CWorkerThread::isWorkerThread() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_created && std::this_thread::get_id() == m_workerId;
}

bool CWorkerThread::isStopRequested() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stopRequested;
}

bool CWorkerThread::isFinished() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_finished;
}

bool CWorkerThread::isStarted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_created;
}

void CWorkerThread::setFinished() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_finished = true;
}

bool CWorkerThread::waitForStop(int64_t ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const auto stopped = [this] { return m_stopRequested; };
  if (ms < 0) {
    m_cond.wait(lock, stopped);
    return true;
  }
  return m_cond.wait_for(lock, std::chrono::milliseconds(ms), stopped);
}

void CWorkerThread::join() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_created) return;
    // The worker cannot wait for itself; it is ending anyway once it asks.
    if (std::this_thread::get_id() == m_workerId) return;
    if (m_stopRequested && m_suspended) {
      m_suspended = false;
      m_cond.notify_all();
    }
  }
  std::lock_guard<std::mutex> joinLock(m_joinMutex);
  if (m_thread.joinable()) m_thread.join();
}

void CWorkerThread::stopAndJoin() {
  requestStop(true);
  join();
}

void terminateWorkerThread(CWorkerThread* thread) {
  if (thread == nullptr || !thread->isStarted()) return;
  // A finished thread only needs its (immediate) join; no stop is requested.
  if (!thread->isFinished() && !thread->isStopRequested()) thread->requestStop(true);
  thread->join();
}

}  // namespace QX_SHARED_NS
