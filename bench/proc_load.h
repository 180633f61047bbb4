#pragma once
// What one process costs over a window, read from /proc by every benchmark
// that runs peers: CPU of all its threads (the kernel keeps the time of
// threads that ended in the process's own), and context switches thread by
// thread: a voluntary one is a sleep ended (a wake-up), a forced one
// another thread taking the CPU from a running one (on a sound server, the
// server's threads preempting the phone at each message). A thread's counts go with it when it ends, so the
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
  uint64_t voluntary = 0;  // it went to sleep: one wake-up each
  // Time on a CPU in ns (schedstat), exact where the clock-tick counts of
  // /proc/<pid>/stat come in 10 ms steps; 0 where the kernel keeps none.
  uint64_t runNs = 0;
  uint64_t forced = 0;  // another thread took the CPU from it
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
  // Wake-ups (voluntary switches).
  uint64_t total() const;
  // Wake-ups by thread name (threads of one name added up).
  std::map<std::string, uint64_t> byName() const;
  // Forced switches and time on a CPU, counted the same way.
  uint64_t forcedTotal() const;
  uint64_t runNs() const;
  std::map<std::string, uint64_t> runNsByName() const;
  // Wake-ups, forced switches and time on a CPU of the one thread tid (0
  // when unseen).
  uint64_t doneOf(pid_t tid) const;
  uint64_t forcedOf(pid_t tid) const;
  uint64_t ranOf(pid_t tid) const;
  // How many threads the window saw, ended ones included.
  size_t threadsSeen() const { return m_threads.size() + m_ended.size(); }

 private:
  struct Thread {
    std::string name;
    uint64_t base = 0, last = 0;
    uint64_t runBase = 0, runLast = 0;
    uint64_t forcedBase = 0, forcedLast = 0;
    uint64_t done() const { return last > base ? last - base : 0; }
    uint64_t ran() const { return runLast > runBase ? runLast - runBase : 0; }
    uint64_t forced() const { return forcedLast > forcedBase ? forcedLast - forcedBase : 0; }
  };
  std::map<std::string, uint64_t> byNameOf(uint64_t (Thread::*figure)() const) const;
  uint64_t totalOf(uint64_t (Thread::*figure)() const) const;

  std::map<pid_t, Thread> m_threads;
  std::vector<Thread> m_ended;  // whose id a new thread took
};

struct Load {
  double seconds = 0;
  double cpuPercent = 0;        // of one core
  double wakeupsPerSecond = 0;  // voluntary switches: each is one sleep ended
  double forcedPerSecond = 0;   // switches other threads forced on running ones
  // Both, as wake-ups were counted before they were told apart.
  double switchesPerSecond() const { return wakeupsPerSecond + forcedPerSecond; }
  double rssMb = 0;                               // at the window's end
  uint64_t threads = 0;                           // at the window's end
  std::map<std::string, double> wakeupsByThread;  // per second, by thread name
  std::map<std::string, double> cpuByThread;      // % of one core, by thread name
  // The process's first thread (its id is the process's) against all the
  // others the window saw: a peer's per-call threads are told apart so.
  double mainCpuPercent = 0;
  double mainWakeupsPerSecond = 0;
  double mainForcedPerSecond = 0;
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
// whose thread wakes every 4 ms where a sound card's reader wakes once a
// packet; the wake-ups beyond `packetsPerSecond` each of `threads` threads.
struct PacingShare {
  double cpuPercent = 0;  // of one core
  double wakeupsPerSecond = 0;
};
// The extra wake-ups at what one was measured to cost when nothing is due
// (PacingLoop), never more than the threads' own CPU.
PacingShare measuredPacingShare(double cpuPercent, double wakeupsPerSecond, size_t threads, double packetsPerSecond,
                                double nsPerEmptyWakeup);
// The extra wake-ups with the threads' CPU in their proportion, as the
// figures were taken before the cost was measured; it overstates it (the
// wake-ups of a packet also read, encode and send). For the record.
PacingShare pacingShare(double cpuPercent, double wakeupsPerSecond, size_t threads, double packetsPerSecond);

// A peer's pacing loop run on threads of our own, to measure what one of its
// wake-ups costs when nothing is due: sleep, read the clock, sleep again
// (baresip 1.0's aufile thread: libre's sys_usleep(4000), a select on no
// descriptors, then tmr_jiffies, gettimeofday, against the next packet's
// time). Run beside the peer on the same cores; the CPU per wake-up comes
// from schedstat, as the peer's own figures do.
class PacingLoop {
 public:
  PacingLoop(size_t threads, std::chrono::microseconds sleep);
  ~PacingLoop();
  PacingLoop(const PacingLoop&) = delete;
  PacingLoop& operator=(const PacingLoop&) = delete;
  struct Cost {
    double nsPerWakeup = 0;
    double wakeupsPerSecond = 0;  // of all its threads
    size_t threads = 0;
  };
  // What the loop's threads cost since construction; nullopt when they
  // never woke.
  std::optional<Cost> finish();
  // Rounds of the loop so far, all threads together.
  uint64_t rounds() const { return m_rounds.load(); }

 private:
  ThreadLooks ownThreads() const;
  void stop();

  std::vector<std::thread> m_threads;
  std::vector<pid_t> m_tids;
  std::mutex m_mutex;
  std::condition_variable m_started;
  std::atomic<bool> m_run{true};
  std::atomic<uint64_t> m_rounds{0};
  std::chrono::steady_clock::time_point m_from;
  WakeupCount m_count;
};

}  // namespace qxbench
