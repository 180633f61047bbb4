#include "bench/proc_load.h"

#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/interop/peer_process.h"
#include "tests/interop/peer_stats.h"

namespace qxbench {
namespace {

std::optional<double> cpuSeconds(pid_t pid) {
  const auto ticks = qxtest::statCpuTicks(qxtest::readTextFile("/proc/" + std::to_string(pid) + "/stat"));
  if (!ticks) return std::nullopt;
  return static_cast<double>(*ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

ThreadLooks lookAtThreads(pid_t pid) {
  ThreadLooks out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string dir = task.path().string();
    const std::string status = qxtest::readTextFile(dir + "/status");
    const auto voluntary = qxtest::statusField(status, "voluntary_ctxt_switches");
    if (!voluntary) continue;  // ended while being read
    // A thread that ends between these reads leaves empty files behind: taken
    // as they are, its name would be lost and its run time would seem to go
    // back (a new thread under the old id).
    const std::string schedstat = qxtest::readTextFile(dir + "/schedstat");
    std::string name = qxtest::readTextFile(dir + "/comm");
    if (schedstat.empty() || name.empty()) continue;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ThreadLook look;
    look.voluntary = *voluntary;
    look.forced = qxtest::statusField(status, "nonvoluntary_ctxt_switches").value_or(0);
    // "<ns on a CPU> <ns waiting> <slices>"
    look.runNs = std::strtoull(schedstat.c_str(), nullptr, 10);
    look.name = std::move(name);
    out[static_cast<pid_t>(std::atol(task.path().filename().c_str()))] = look;
  }
  return out;
}

void WakeupCount::begin(const ThreadLooks& first) {
  m_threads.clear();
  m_ended.clear();
  for (const auto& [tid, t] : first)
    m_threads[tid] = Thread{t.name, t.voluntary, t.voluntary, t.runNs, t.runNs, t.forced, t.forced};
}

void WakeupCount::look(const ThreadLooks& now) {
  for (const auto& [tid, t] : now) {
    auto [it, born] = m_threads.try_emplace(tid, Thread{t.name});
    // The id came back for a new thread: the old one keeps what it did.
    if (!born && (t.voluntary < it->second.last || t.runNs < it->second.runLast || t.forced < it->second.forcedLast)) {
      m_ended.push_back(it->second);
      it->second = Thread{t.name};
    }
    it->second.name = t.name;
    it->second.last = t.voluntary;
    it->second.runLast = t.runNs;
    it->second.forcedLast = t.forced;
  }
}

// One figure of every thread the window saw, by name.
std::map<std::string, uint64_t> WakeupCount::byNameOf(uint64_t (Thread::*figure)() const) const {
  std::map<std::string, uint64_t> out;
  for (const auto& [tid, t] : m_threads) out[t.name] += (t.*figure)();
  for (const Thread& t : m_ended) out[t.name] += (t.*figure)();
  return out;
}

uint64_t WakeupCount::totalOf(uint64_t (Thread::*figure)() const) const {
  uint64_t n = 0;
  for (const auto& [name, value] : byNameOf(figure)) n += value;
  return n;
}

uint64_t WakeupCount::doneOf(pid_t tid) const {
  const auto it = m_threads.find(tid);
  return it == m_threads.end() ? 0 : it->second.done();
}

uint64_t WakeupCount::ranOf(pid_t tid) const {
  const auto it = m_threads.find(tid);
  return it == m_threads.end() ? 0 : it->second.ran();
}

uint64_t WakeupCount::forcedOf(pid_t tid) const {
  const auto it = m_threads.find(tid);
  return it == m_threads.end() ? 0 : it->second.forced();
}

uint64_t WakeupCount::total() const { return totalOf(&Thread::done); }
std::map<std::string, uint64_t> WakeupCount::byName() const { return byNameOf(&Thread::done); }
uint64_t WakeupCount::forcedTotal() const { return totalOf(&Thread::forced); }
uint64_t WakeupCount::runNs() const { return totalOf(&Thread::ran); }
std::map<std::string, uint64_t> WakeupCount::runNsByName() const { return byNameOf(&Thread::ran); }

LoadWatch::LoadWatch(pid_t pid, std::chrono::milliseconds every) : m_pid(pid) {
  m_from = std::chrono::steady_clock::now();
  m_cpuFrom = cpuSeconds(pid);
  m_count.begin(lookAtThreads(pid));
  m_looker = std::thread([this, every] { run(every); });
}

LoadWatch::~LoadWatch() { stopLooking(); }

void LoadWatch::run(std::chrono::milliseconds every) {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_wake.wait_for(lock, every, [this] { return m_stop; })) {
    lock.unlock();
    const ThreadLooks now = lookAtThreads(m_pid);
    lock.lock();
    m_count.look(now);
    ++m_looks;
  }
}

void LoadWatch::stopLooking() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_looker.joinable()) m_looker.join();
}

std::optional<Load> LoadWatch::finish() {
  stopLooking();
  const std::string status = qxtest::readTextFile("/proc/" + std::to_string(m_pid) + "/status");
  const auto cpuTo = cpuSeconds(m_pid);
  const auto rss = qxtest::statusField(status, "VmRSS");
  const auto threads = qxtest::statusField(status, "Threads");
  m_count.look(lookAtThreads(m_pid));
  const auto to = std::chrono::steady_clock::now();
  if (!m_cpuFrom || !cpuTo || !rss || !threads) return std::nullopt;
  Load load;
  load.seconds = std::chrono::duration<double>(to - m_from).count();
  if (load.seconds <= 0) return std::nullopt;
  // The threads' own run time where the kernel keeps it: a call's few
  // percent of a core are a handful of 10 ms ticks over a window.
  const uint64_t ran = m_count.runNs();
  load.cpuPercent =
      ran > 0 ? 100.0 * static_cast<double>(ran) / 1e9 / load.seconds : 100.0 * (*cpuTo - *m_cpuFrom) / load.seconds;
  for (const auto& [name, ns] : m_count.runNsByName())
    load.cpuByThread[name] = 100.0 * static_cast<double>(ns) / 1e9 / load.seconds;
  load.wakeupsPerSecond = static_cast<double>(m_count.total()) / load.seconds;
  load.forcedPerSecond = static_cast<double>(m_count.forcedTotal()) / load.seconds;
  load.rssMb = static_cast<double>(*rss) / 1024.0;
  load.threads = *threads;
  for (const auto& [name, n] : m_count.byName()) load.wakeupsByThread[name] = static_cast<double>(n) / load.seconds;
  load.mainCpuPercent = 100.0 * static_cast<double>(m_count.ranOf(m_pid)) / 1e9 / load.seconds;
  load.mainWakeupsPerSecond = static_cast<double>(m_count.doneOf(m_pid)) / load.seconds;
  load.mainForcedPerSecond = static_cast<double>(m_count.forcedOf(m_pid)) / load.seconds;
  load.otherThreadsSeen =
      m_count.threadsSeen() -
      (m_count.doneOf(m_pid) > 0 || m_count.ranOf(m_pid) > 0 || m_count.forcedOf(m_pid) > 0 ? 1 : 0);
  return load;
}

namespace {
double wakeupsBeyondPackets(double wakeupsPerSecond, size_t threads, double packetsPerSecond) {
  return std::max(0.0, wakeupsPerSecond - packetsPerSecond * static_cast<double>(threads));
}
}  // namespace

PacingShare measuredPacingShare(double cpuPercent, double wakeupsPerSecond, size_t threads, double packetsPerSecond,
                                double nsPerEmptyWakeup) {
  const double excess = wakeupsBeyondPackets(wakeupsPerSecond, threads, packetsPerSecond);
  if (excess <= 0) return {};
  // ns a second, as a percentage of one core.
  const double cost = excess * std::max(0.0, nsPerEmptyWakeup) / 1e7;
  return {std::clamp(cost, 0.0, std::max(0.0, cpuPercent)), excess};
}

PacingShare pacingShare(double cpuPercent, double wakeupsPerSecond, size_t threads, double packetsPerSecond) {
  const double excess = wakeupsBeyondPackets(wakeupsPerSecond, threads, packetsPerSecond);
  if (excess <= 0 || wakeupsPerSecond <= 0) return {};
  return {cpuPercent * excess / wakeupsPerSecond, excess};
}

PacingLoop::PacingLoop(size_t threads, std::chrono::microseconds sleep) {
  const int64_t us = std::max<int64_t>(1, sleep.count());
  for (size_t i = 0; i < threads; ++i) {
    m_threads.emplace_back([this, us] {
      pthread_setname_np(pthread_self(), "qx-pacing");
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tids.push_back(static_cast<pid_t>(::gettid()));
      }
      m_started.notify_all();
      // What the peer's thread does between packets: sleep (libre's
      // sys_usleep is a select on no descriptors), then look at the clock
      // (its tmr_jiffies reads gettimeofday) for a packet not yet due.
      timeval now{};
      while (m_run.load(std::memory_order_relaxed)) {
        timeval wait{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        ::select(0, nullptr, nullptr, nullptr, &wait);
        ::gettimeofday(&now, nullptr);
        m_rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  m_started.wait(lock, [&] { return m_tids.size() == m_threads.size(); });
  m_from = std::chrono::steady_clock::now();
  m_count.begin(ownThreads());
}

PacingLoop::~PacingLoop() { stop(); }

ThreadLooks PacingLoop::ownThreads() const {
  ThreadLooks all = lookAtThreads(::getpid());
  ThreadLooks own;
  for (pid_t tid : m_tids) {
    const auto it = all.find(tid);
    if (it != all.end()) own[tid] = it->second;
  }
  return own;
}

void PacingLoop::stop() {
  m_run = false;
  for (std::thread& t : m_threads) {
    if (t.joinable()) t.join();
  }
}

std::optional<PacingLoop::Cost> PacingLoop::finish() {
  if (m_threads.empty()) return std::nullopt;
  // The threads are alive until this look: nothing of theirs is lost.
  m_count.look(ownThreads());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_from).count();
  stop();
  const uint64_t wakeups = m_count.total();
  if (wakeups == 0 || seconds <= 0) return std::nullopt;
  return Cost{static_cast<double>(m_count.runNs()) / static_cast<double>(wakeups),
              static_cast<double>(wakeups) / seconds, m_threads.size()};
}

std::string busiestThreads(const Load& load, size_t count) {
  std::vector<std::pair<double, std::string>> v;
  for (const auto& [name, rate] : load.wakeupsByThread) v.emplace_back(rate, name);
  std::sort(v.rbegin(), v.rend());
  std::string out;
  char b[128];
  for (size_t i = 0; i < v.size() && i < count; ++i) {
    const auto cpu = load.cpuByThread.find(v[i].second);
    std::snprintf(b, sizeof b, "%s%s %.1f/s %.2f %%", i ? ", " : "", v[i].second.c_str(), v[i].first,
                  cpu == load.cpuByThread.end() ? 0.0 : cpu->second);
    out += b;
  }
  return out;
}

}  // namespace qxbench
