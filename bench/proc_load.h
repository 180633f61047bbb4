#pragma once
// What one process costs over a window, read from /proc by every benchmark
// that runs peers: CPU of all its threads (the kernel keeps the time of
// threads that ended in the process's own), and wake-ups (context switches)
// thread by thread. A thread's counts go with it when it ends, so the
// threads are looked at all through the window, not only at its two ends:
// one that ends keeps what it did up to the last look, one that starts
// counts from zero.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qxbench {

// Context switches of each thread of a process at one look, by thread id.
struct ThreadLook {
  std::string name;  // its comm
  uint64_t switches = 0;
  // Time on a CPU in ns (schedstat), exact where the clock-tick counts of
  // /proc/<pid>/stat come in 10 ms steps; 0 where the kernel keeps none.
  uint64_t runNs = 0;
};
using ThreadLooks = std::map<pid_t, ThreadLook>;

// The threads of pid now; empty when the process is gone.
ThreadLooks lookAtThreads(pid_t pid);

// Wake-ups of a window from successive looks at a process's threads.
class WakeupCount {
 public:
  // The look the window starts from.
  void begin(const ThreadLooks& first);
  // Every later look, the window's last included.
  void look(const ThreadLooks& now);
  uint64_t total() const;
  // Wake-ups by thread name (threads of one name added up).
  std::map<std::string, uint64_t> byName() const;
  // Time on a CPU, counted the same way.
  uint64_t runNs() const;
  std::map<std::string, uint64_t> runNsByName() const;
  // Wake-ups and time on a CPU of the one thread tid (0 when unseen).
  uint64_t doneOf(pid_t tid) const;
  uint64_t ranOf(pid_t tid) const;
  // How many threads the window saw, ended ones included.
  size_t threadsSeen() const { return m_threads.size() + m_ended.size(); }

 private:
  struct Thread {
    std::string name;
    uint64_t base = 0, last = 0;
    uint64_t runBase = 0, runLast = 0;
    uint64_t done() const { return last > base ? last - base : 0; }
    uint64_t ran() const { return runLast > runBase ? runLast - runBase : 0; }
  };
  std::map<std::string, uint64_t> byNameOf(uint64_t (Thread::*figure)() const) const;
  uint64_t totalOf(uint64_t (Thread::*figure)() const) const;

  std::map<pid_t, Thread> m_threads;
  std::vector<Thread> m_ended;  // whose id a new thread took
};

struct Load {
  double seconds = 0;
  double cpuPercent = 0;                          // of one core
  double wakeupsPerSecond = 0;                    // each context switch is one sleep ended
  double rssMb = 0;                               // at the window's end
  uint64_t threads = 0;                           // at the window's end
  std::map<std::string, double> wakeupsByThread;  // per second, by thread name
  std::map<std::string, double> cpuByThread;      // % of one core, by thread name
  // The process's first thread (its id is the process's) against all the
  // others the window saw: a peer's per-call threads are told apart so.
  double mainCpuPercent = 0;
  double mainWakeupsPerSecond = 0;
  size_t otherThreadsSeen = 0;
};

// Watches one process from construction to finish(), looking at its
// threads every `every` on a thread of its own.
class LoadWatch {
 public:
  explicit LoadWatch(pid_t pid, std::chrono::milliseconds every = std::chrono::milliseconds(50));
  ~LoadWatch();
  LoadWatch(const LoadWatch&) = delete;
  LoadWatch& operator=(const LoadWatch&) = delete;
  // The load since construction; nullopt when the process was gone at
  // either end.
  std::optional<Load> finish();
  // How many looks the watch has taken so far.
  uint64_t looks() const { return m_looks.load(); }

 private:
  void run(std::chrono::milliseconds every);
  void stopLooking();

  pid_t m_pid;
  std::chrono::steady_clock::time_point m_from;
  std::optional<double> m_cpuFrom;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  WakeupCount m_count;
  std::atomic<uint64_t> m_looks{0};
  std::thread m_looker;
};

// A short text of the threads that woke most: "name 123.4/s, ...".
std::string busiestThreads(const Load& load, size_t count = 6);

// What a peer's pacing threads cost over a sound card's: a test source
// whose thread wakes every 4 ms where a sound card wakes its reader once a
// packet. Of `threads` threads' wake-ups and CPU, the wake-ups beyond
// `packetsPerSecond` each, and the CPU in their proportion: the threads'
// own average cost of a wake-up (on a virtual machine a wake-up's cost
// dwarfs a G.711 packet's work, so the threads' CPU goes with their
// wake-ups).
struct PacingShare {
  double cpuPercent = 0;  // of one core
  double wakeupsPerSecond = 0;
};
PacingShare pacingShare(double cpuPercent, double wakeupsPerSecond, size_t threads, double packetsPerSecond);

}  // namespace qxbench
