// bench_program: the quorix program itself on loopback (the offscreen Qt
// platform, the virtual sound card): how long its start takes and what it
// costs while it idles with one account registered at kamailio; then idle
// again on an X server (Xvfb, the xcb platform), as a user's desktop runs
// it, with the largest mappings of its resident memory.
//
// Start: the program is started several times on the same settings (the
// first start only warms the disk and is not counted); the account's server
// is a UDP socket of this benchmark, so the moment the first REGISTER
// arrives is known to the microsecond; the phone window's first show is the
// log line the program writes then ("Phone window shown"), its time stamp
// (the log is saved as the program ends) against the wall clock read before
// the start.
// Idle: the program registered at kamailio, left alone for 60 s; CPU,
// wake-ups (voluntary context switches of all its threads), RSS and threads from
// /proc. Figures go to stdout with the goals, and to a JSON file for the
// summary of all benchmarks.
// Calls: the idle program (answering on its own) is then called by SIPp
// through kamailio, one call after another: INVITE -> 200 of the first
// call after its start against the calls after it, from SIPp's message log.
// History: the same calls to the program started afresh, once with an
// empty call history and once with a full one (rows written to
// callhistory.xml before the start): the program's CPU per call (less
// what it spends idle in as long) and INVITE -> 200, full against empty,
// and its memory with each.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_sip.h"
#include "bench/proc_load.h"
#include "quorix/foundation/call_lists.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"
#include "tests/interop/peer_stats.h"
#include "tests/interop/program_home.h"
#include "tests/interop/sipp_peer.h"

#ifndef QX_QUORIX_PATH
#error "QX_QUORIX_PATH must name the quorix program"
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// The goals this benchmark checks.
constexpr double kIdleCpuGoal = 0.2;      // % of a core
constexpr double kIdleWakeupGoal = 5;     // per second
constexpr double kIdleRssGoal = 45;       // MB
// Idle with voice messages waiting: what the indicator costs on top.
constexpr double kMessagesWaitingCpuGoal = 0.05;  // % of a core
constexpr double kWindowShownGoal = 500;  // ms from the start
constexpr double kRegisterGoal = 600;     // ms from the start to the REGISTER sent
constexpr double kFirstAnswerGoal = 1.5;  // the first call's INVITE -> 200 over the later calls' median
constexpr double kHistoryCallGoal = 1.2;  // a call's CPU and answer with a full history over an empty one's

constexpr const char* kWindowShownLine = "Phone window shown";

volatile sig_atomic_t g_interrupted = 0;
void onSignal(int) { g_interrupted = 1; }

bool pauseFor(milliseconds length) {
  const auto end = Steady::now() + length;
  while (!g_interrupted && Steady::now() < end) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Steady::now());
    std::this_thread::sleep_for(std::min(milliseconds(100), left));
  }
  return !g_interrupted;
}

struct Options {
  std::string program = QX_QUORIX_PATH;
  int idleSeconds = 60;
  int starts = 5;
  int calls = 20;  // called one after another once the idle window is over
  std::string json;
  bool keepLogs = false;
  bool rssBreakdown = false;
  bool xServer = true;
  bool peer = true;  // twinkle idle on the same X server
  bool messagesWaiting = true;  // idle again with voice messages waiting
  int proxyWorkers = 1;  // kamailio's UDP workers; 0: its default
  int historyRows = 5000;  // the full history's calls; 0: no history runs
  int historyRounds = 3;   // empty and full in turns, so the machine's load falls on both alike
};

struct StartFigures {
  std::vector<double> windowMs, registerMs;
};
// What one thread of the program did while it idled.
struct ThreadLoad {
  std::string tid, name;
  double cpuPercent = 0, wakeups = 0;  // per second
};
struct IdleFigures {
  double cpuPercent = 0, wakeups = 0, rssMb = 0;
  uint64_t threads = 0;
  int seconds = 0;
  std::vector<ThreadLoad> perThread;
  // The largest resident mappings by name (kB), largest first.
  std::vector<std::pair<std::string, uint64_t>> largest;
};
struct CallFigures {
  size_t calls = 0;
  qxtest::FirstAnswer first;
  std::vector<double> answerMs;  // each call's INVITE -> 200, in the order they were made
  // As the loopback interface saw them pass (empty without CAP_NET_RAW):
  // SIPp's INVITE -> the 200 back to it, and the program's own share, the
  // proxy's INVITE to it -> its 200.
  std::vector<double> wireMs, programMs;
  std::string programNote;
  // The first call of a second round made after the same idle time as the
  // first: what any call after a quiet spell pays, beside the first call
  // after the start (a cold machine, not first-time work, if they match).
  std::optional<double> againMs, againWireMs, againProgramMs;
};

// The calls of one history run: what each call cost the program.
struct HistoryRun {
  int rows = 0;  // calls in the history at the start
  size_t calls = 0;
  double cpuMsPerCall = 0;  // the program's CPU over the calls, less its idle rate, per call
  double idleCpuPercent = 0;
  double answerMedianMs = 0;                           // SIPp's INVITE -> 200, the calls after the first
  std::optional<double> programAnswerMedianMs;         // the program's share, where the wire was watched
  double rssBeforeMb = 0, rssAfterMb = 0;              // idle before the calls, and after them
  int historyAfter = -1;                               // calls in the saved history after the run; -1: unreadable
  std::optional<double> windowShownMs;                 // from the start, the history loaded
  std::map<std::string, double> cpuMsPerCallByThread;  // by thread name, idle not taken off
};
// Each kind's runs, in the order made, and their medians.
struct HistoryFigures {
  std::vector<HistoryRun> emptyRuns, fullRuns;
  HistoryRun empty, full;
};

using qxtest::ProgramHome;

// A UDP socket on loopback that only notes when the first datagram came.
class FirstDatagram {
 public:
  FirstDatagram() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      m_port = ntohs(a.sin_port);
  }
  ~FirstDatagram() {
    if (m_fd >= 0) ::close(m_fd);
  }
  uint16_t port() const { return m_port; }
  void drain() {
    char b[4096];
    while (::recv(m_fd, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
  }
  // The time a datagram starting with prefix arrived, within limit.
  std::optional<Steady::time_point> wait(const std::string& prefix, milliseconds limit) {
    const auto end = Steady::now() + limit;
    char b[8192];
    while (!g_interrupted && Steady::now() < end) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(m_fd, b, sizeof b, 0);
      const auto when = Steady::now();
      if (n > 0 && std::string(b, size_t(n)).rfind(prefix, 0) == 0) return when;
    }
    return std::nullopt;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

double median(std::vector<double> v) { return v.empty() ? 0 : qxtest::percentile(std::move(v), 50); }

std::optional<StartFigures> measureStarts(ProgramHome& program, const Options& o, std::string* error) {
  FirstDatagram registrar;
  if (registrar.port() == 0) {
    *error = "no UDP socket";
    return std::nullopt;
  }
  if (!program.writeSettings(registrar.port(), error)) return std::nullopt;
  StartFigures f;
  // Start 0 warms the disk and the program's first-run files.
  for (int run = 0; run <= o.starts && !g_interrupted; ++run) {
    registrar.drain();
    qxtest::ChildProcess process;
    const auto wall0 = Wall::now();
    const auto steady0 = Steady::now();
    if (!program.start(process, error)) return std::nullopt;
    const auto registered = registrar.wait("REGISTER ", milliseconds(20000));
    // The window's line may follow the REGISTER; the log is written when
    // the program ends.
    pauseFor(milliseconds(2000));
    process.stop(milliseconds(10000));
    const std::optional<Wall::time_point> shown = program.logTime(kWindowShownLine);
    if (!registered || !shown) {
      *error = std::string(!registered ? "no REGISTER came" : "the window was not shown") + "; the log:\n" +
               program.log().substr(0, 4000) + program.output().substr(0, 2000);
      return std::nullopt;
    }
    if (run == 0) continue;
    f.registerMs.push_back(std::chrono::duration<double, std::milli>(*registered - steady0).count());
    f.windowMs.push_back(std::chrono::duration<double, std::milli>(*shown - wall0).count());
    std::printf("  start %d: window shown %.0f ms, REGISTER %.0f ms\n", run, f.windowMs.back(), f.registerMs.back());
    std::fflush(stdout);
  }
  return f;
}

// Where the resident memory of a process lies, from /proc/<pid>/smaps: by
// kind (libraries' code and data, heap, thread stacks, other anonymous
// memory, other files) and by mapping name.
struct RssUse {
  uint64_t rss = 0, privateDirty = 0, sharedClean = 0, privateClean = 0, count = 0;
};
struct RssMap {
  std::map<std::string, RssUse> byName, byKind;
};

RssMap rssMap(pid_t pid) {
  RssMap m;
  std::istringstream in(qxtest::readTextFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, name, kind;
  uint64_t size = 0;
  while (std::getline(in, line)) {
    unsigned long long from = 0, to = 0;
    char path[4096] = "";
    if (std::sscanf(line.c_str(), "%llx-%llx %*s %*s %*s %*s %4095[^\n]", &from, &to, path) >= 2) {
      name = path;
      size = (to - from) / 1024;
      if (name.find(".so") != std::string::npos) {
        kind = "libraries";
        name = std::filesystem::path(name).filename().string();
      } else if (name == "[heap]") {
        kind = "heap";
      } else if (name.empty()) {
        // glibc's thread stacks: 8 MiB of stack (the guard page is its own
        // mapping).
        kind = size == 8192 ? "thread stacks (8 MiB)" : "anonymous";
        name = kind;
      } else {
        kind = name[0] == '[' ? name : "other files";
      }
      ++m.byName[name].count;
      continue;
    }
    char field[64];
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str(), "%63[^:]: %llu kB", field, &kb) != 2) continue;
    const std::string f = field;
    for (RssUse* u : {&m.byName[name], &m.byKind[kind]}) {
      if (f == "Rss") u->rss += kb;
      if (f == "Private_Dirty") u->privateDirty += kb;
      if (f == "Shared_Clean") u->sharedClean += kb;
      if (f == "Private_Clean") u->privateClean += kb;
    }
  }
  return m;
}

std::vector<std::pair<std::string, RssUse>> largestFirst(const std::map<std::string, RssUse>& uses) {
  std::vector<std::pair<std::string, RssUse>> sorted(uses.begin(), uses.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  return sorted;
}

void printUses(const std::string& title, const std::map<std::string, RssUse>& uses, size_t rows) {
  const auto sorted = largestFirst(uses);
  std::printf("%-40s %9s %9s %9s %9s\n", title.c_str(), "RSS kB", "priv dirty", "sh clean", "pr clean");
  for (size_t i = 0; i < sorted.size() && i < rows; ++i) {
    const RssUse& u = sorted[i].second;
    std::printf("%-40s %9llu %9llu %9llu %9llu\n", sorted[i].first.substr(0, 40).c_str(),
                static_cast<unsigned long long>(u.rss), static_cast<unsigned long long>(u.privateDirty),
                static_cast<unsigned long long>(u.sharedClean), static_cast<unsigned long long>(u.privateClean));
  }
}

void printRssBreakdown(const RssMap& m) {
  uint64_t libraries = 0;
  for (const auto& [n, u] : m.byName) libraries += n.find(".so") != std::string::npos ? 1 : 0;
  std::printf("--- RSS of the idle program by kind (%llu libraries mapped) ---\n",
              static_cast<unsigned long long>(libraries));
  printUses("kind", m.byKind, 20);
  std::printf("--- the largest mappings by name ---\n");
  printUses("mapping", m.byName, 30);
}

// The number of the X display an Xvfb of our own took (":N"), kept for the
// benchmark's life; empty when Xvfb is not installed or did not start.
class XServer {
 public:
  explicit XServer(const std::string& dir) : m_output(dir + "/xvfb.out") {
    const std::string xvfb = qxtest::findProgram("Xvfb");
    if (xvfb.empty()) return;
    std::string error;
    // -noreset: the phones come one after another, and one connecting as the
    // last left would meet the server resetting.
    if (!m_process.start(
            {xvfb, "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"}, m_output,
            &error))
      return;
    // Xvfb writes the number on a line of its own once it listens (its
    // warnings share the file), or ends.
    const auto end = Steady::now() + seconds(20);
    while (!g_interrupted && Steady::now() < end && m_process.running()) {
      std::istringstream text(qxtest::readTextFile(m_output));
      for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && !text.eof()) {
          m_display = ":" + line;
          return;
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  const std::string& display() const { return m_display; }

 private:
  std::string m_output;
  qxtest::ChildProcess m_process;
  std::string m_display;
};

// One thread's counters as /proc shows them.
struct ThreadCounters {
  std::string name;
  uint64_t switches = 0;  // voluntary: each a sleep ended, as the process's wake-ups are counted
  uint64_t runNs = 0;     // time on a CPU (schedstat), to the nanosecond
};

// The counters of each thread of pid, by thread id.
std::map<std::string, ThreadCounters> threadCounters(pid_t pid) {
  std::map<std::string, ThreadCounters> out;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string dir = entry.path().string();
    const std::string text = qxtest::readTextFile(dir + "/status");
    ThreadCounters& c = out[entry.path().filename().string()];
    c.switches = qxtest::statusField(text, "voluntary_ctxt_switches").value_or(0);
    c.runNs = std::strtoull(qxtest::readTextFile(dir + "/schedstat").c_str(), nullptr, 10);
    c.name = qxtest::readTextFile(dir + "/comm");
    while (!c.name.empty() && (c.name.back() == '\n' || c.name.back() == ' ')) c.name.pop_back();
  }
  return out;
}

// CPU and wake-ups of each thread between two looks, busiest first (the
// threads alive at both; the whole program's figures are the watch's).
std::vector<ThreadLoad> threadLoads(const std::map<std::string, ThreadCounters>& from,
                                    const std::map<std::string, ThreadCounters>& to, double seconds) {
  std::vector<ThreadLoad> out;
  for (const auto& [tid, c] : to) {
    const auto before = from.find(tid);
    const ThreadCounters start = before == from.end() ? ThreadCounters{} : before->second;
    const uint64_t switches = c.switches > start.switches ? c.switches - start.switches : 0;
    const uint64_t ns = c.runNs > start.runNs ? c.runNs - start.runNs : 0;
    out.push_back({tid, c.name, double(ns) / 1e7 / seconds, double(switches) / seconds});
  }
  std::sort(out.begin(), out.end(),
            [](const ThreadLoad& a, const ThreadLoad& b) { return a.cpuPercent > b.cpuPercent; });
  return out;
}

// Waits for a SIPp run to end; false when it had to be stopped.
bool finishSipp(qxtest::Sipp& sipp, seconds limit) {
  const auto end = Steady::now() + limit;
  while (sipp.running() && !g_interrupted && Steady::now() < end) std::this_thread::sleep_for(milliseconds(100));
  const bool finished = !sipp.running();
  sipp.stop();
  return finished;
}

// bob registers a SIPp callee that answers one call.
bool registerBob(const qxtest::KamailioRegistrar& registrar, qxtest::Sipp& callee) {
  std::string error;
  qxtest::Sipp registration;
  return callee.start("callee_answer", {"-m", "1"}, &error) &&
         registration.start("register",
                            {"-s", "bob", "-au", "bob", "-ap", "secret2", "-key", "expires", "60", "-key",
                             "contact_port", std::to_string(callee.port()), "-m", "1"},
                            &error, "127.0.0.1:" + std::to_string(registrar.port())) &&
         finishSipp(registration, seconds(15)) && registration.status() == 0;
}

// SIPp calls the registered program through kamailio, one call at a time.
// The first call of both goes elsewhere first: kamailio's first INVITE (the
// location lookup, the transaction, the relay) and SIPp's own first call
// (its message log stamped a first INVITE several milliseconds off the
// moment it left) take milliseconds they never take again, and they are no
// part of the program's first call. So SIPp's first call goes to bob along
// the path the calls to the program take, and is not counted.
std::optional<CallFigures> measureCalls(const qxtest::KamailioRegistrar& registrar, const Options& o,
                                        std::string* error) {
  qxtest::Sipp callee;
  const bool warm = registerBob(registrar, callee);
  if (!warm) std::printf("  SIPp and the proxy were not warmed: bob did not register\n");
  // The callee of each call, one a line (SIPp's injection file).
  const std::string callees = qxtest::makeTempDir("qx-callees-");
  if (callees.empty()) {
    *error = "no temp directory";
    return std::nullopt;
  }
  {
    std::ofstream list(callees + "/callees.csv");
    list << "SEQUENTIAL\n" << (warm ? "bob;\n" : "");
    for (int i = 0; i < o.calls; ++i) list << "alice;\n";
  }
  // The program's share of each call, seen on the loopback interface.
  qxbench::LoopbackSipWatch watch(registrar.port());
  std::string watchError;
  const bool watching = watch.start(&watchError);
  qxtest::Sipp sipp;
  const seconds limit(o.calls + 30);
  sipp.setTimeout(limit);
  const bool started = sipp.start("caller_via_proxy",
                                  {"-inf", callees + "/callees.csv", "-key", "domain", "example.test", "-m",
                                   std::to_string(o.calls + (warm ? 1 : 0)), "-l", "1", "-r", "2", "-d", "300"},
                                  error, "127.0.0.1:" + std::to_string(registrar.port()));
  if (started) finishSipp(sipp, limit + seconds(5));
  finishSipp(callee, seconds(5));
  watch.stop();
  std::error_code ec;
  std::filesystem::remove_all(callees, ec);
  if (!started) return std::nullopt;
  const auto calls = qxtest::parseSippMessageLog(sipp.log("sipp.msg"));
  std::vector<std::pair<std::string, const qxtest::SippCall*>> byTime;
  for (const auto& [id, call] : calls) {
    if (call.inviteSent != 0 && call.answerReceived >= call.inviteSent) byTime.emplace_back(id, &call);
  }
  std::sort(byTime.begin(), byTime.end(),
            [](const auto& a, const auto& b) { return a.second->inviteSent < b.second->inviteSent; });
  // bob's call, the first one made, is none of the program's.
  if (warm && !byTime.empty()) byTime.erase(byTime.begin());
  if (byTime.size() < 2) {
    *error = "fewer than two calls were answered:\n" + sipp.log("sipp.out").substr(0, 2000);
    return std::nullopt;
  }
  CallFigures f;
  f.calls = calls.size() - (warm && !calls.empty() ? 1 : 0);
  for (const auto& [id, call] : byTime)
    f.answerMs.push_back(static_cast<double>(call->answerReceived - call->inviteSent) / 1000);
  if (watching) {
    const auto seen = watch.calls();
    for (const auto& [id, call] : byTime) {
      const auto it = seen.find(id);
      const qxbench::LoopbackSipWatch::Call* c = it != seen.end() ? &it->second : nullptr;
      if (c == nullptr || c->inviteNs == 0 || c->answerNs < c->inviteNs || c->callerInviteNs == 0 ||
          c->callerAnswerNs < c->callerInviteNs) {
        f.programMs.clear();
        f.wireMs.clear();
        f.programNote = "the program's share: a call was not seen on the loopback interface";
        break;
      }
      f.programMs.push_back(static_cast<double>(c->answerNs - c->inviteNs) / 1e6);
      f.wireMs.push_back(static_cast<double>(c->callerAnswerNs - c->callerInviteNs) / 1e6);
    }
  } else {
    f.programNote = "the program's share not measured: " + watchError;
  }
  f.first.firstMs = f.answerMs.front();
  f.first.later = f.answerMs.size() - 1;
  f.first.laterMedianMs = qxtest::percentile({f.answerMs.begin() + 1, f.answerMs.end()}, 50);
  return f;
}

// With calls, SIPp calls the idle program afterwards (see measureCalls).
// A process's idle window: 3 s to settle, then watched for the idle
// seconds; nothing when interrupted or when the process ended.
struct IdleWindow {
  qxbench::Load load;
  std::map<std::string, ThreadCounters> from, to;
};

std::optional<IdleWindow> watchIdle(pid_t pid, const Options& o) {
  if (!pauseFor(seconds(3))) return std::nullopt;
  qxbench::LoadWatch watch(pid);
  IdleWindow w;
  w.from = threadCounters(pid);
  if (!pauseFor(seconds(o.idleSeconds))) return std::nullopt;
  w.to = threadCounters(pid);
  std::optional<qxbench::Load> load = watch.finish();
  if (!load) return std::nullopt;
  w.load = std::move(*load);
  return w;
}

IdleFigures idleFigures(const IdleWindow& w, const RssMap& rss, const Options& o) {
  IdleFigures f{w.load.cpuPercent, w.load.wakeupsPerSecond, w.load.rssMb,
                w.load.threads,    o.idleSeconds,            threadLoads(w.from, w.to, o.idleSeconds)};
  for (const auto& [name, use] : largestFirst(rss.byName)) {
    if (f.largest.size() == 12) break;
    f.largest.emplace_back(name, use.rss);
  }
  return f;
}

// Whether the voicemail server's NOTIFY has its 200: the program knows of
// the messages waiting.
bool notifyAnswered(const qxtest::Sipp& voicemail) {
  const std::string log = voicemail.log("sipp.msg");
  const size_t notify = log.find("CSeq: 1 NOTIFY");
  return notify != std::string::npos && log.find("SIP/2.0 200", notify) != std::string::npos;
}

// messagesWaiting: kamailio relays the program's mailbox subscription to a
// voicemail server (SIPp) that reports 2 new voice messages, and the idle
// window starts once the program has them.
std::optional<IdleFigures> measureIdle(ProgramHome& program, const Options& o, std::string* error,
                                       std::optional<CallFigures>* calls = nullptr, std::string* callsError = nullptr,
                                       bool messagesWaiting = false) {
  qxtest::KamailioRegistrar registrar;
  // One worker, warmed by the call to bob before the measured calls: with
  // kamailio's default of eight the program's first call could meet a worker
  // that had relayed nothing yet, a cost of the proxy, not of the phone
  // (0.4-0.6 ms more in the first call in three runs side by side).
  registrar.setUdpWorkers(o.proxyWorkers);
  qxtest::Sipp voicemail;
  if (messagesWaiting) {
    voicemail.setTimeout(seconds(3600));
    if (!voicemail.start("voicemail_waiting", {"-m", "1"}, error)) return std::nullopt;
    registrar.setVoicemail("sip:voicemail@127.0.0.1:" + std::to_string(voicemail.port()));
  }
  if (!registrar.start(error)) return std::nullopt;
  // Calls are answered at once (for the calls after the idle window).
  if (!program.writeSettings(registrar.port(), error, "[\\System]\nbool Remember_AA = true\nbool State_AA = true\n"))
    return std::nullopt;
  qxtest::ChildProcess process;
  if (!program.start(process, error)) return std::nullopt;
  if (!registrar.waitForBindings("alice", 1, milliseconds(20000))) {
    *error = "the program did not register:\n" + program.log().substr(0, 4000);
    return std::nullopt;
  }
  if (messagesWaiting) {
    const auto end = Steady::now() + seconds(20);
    while (!notifyAnswered(voicemail) && Steady::now() < end && pauseFor(milliseconds(100))) {
    }
    if (!notifyAnswered(voicemail)) {
      *error = "the program did not take the voicemail server's NOTIFY:\n" + voicemail.log("sipp.msg").substr(0, 4000);
      return std::nullopt;
    }
  }
  // Its pid, for a profiler to look on while it idles.
  std::printf("  registered%s; the program's pid is %d\n", messagesWaiting ? ", 2 new voice messages" : "",
              int(process.pid()));
  std::fflush(stdout);
  const std::optional<IdleWindow> window = watchIdle(process.pid(), o);
  if (!window) {
    *error = "the program ended:\n" + program.log().substr(0, 4000);
    return std::nullopt;
  }
  if (o.keepLogs) std::printf("--- program log ---\n%s\n", program.log().c_str());
  std::printf("  busiest threads: %s\n", qxbench::busiestThreads(window->load).c_str());
  const RssMap rss = rssMap(process.pid());
  if (o.rssBreakdown) {
    printRssBreakdown(rss);
  } else {
    std::printf("--- the largest mappings by name ---\n");
    printUses("mapping", rss.byName, 12);
  }
  if (calls != nullptr && o.calls > 1 && !qxtest::findProgram("sipp").empty()) {
    std::printf("== quorix: %d calls through kamailio, one after another\n", o.calls);
    std::fflush(stdout);
    *calls = measureCalls(registrar, o, callsError);
    if (*calls && pauseFor(seconds(o.idleSeconds + 3))) {  // as long as before the first
      std::printf("== quorix: idle %d s again, then two calls\n", o.idleSeconds);
      std::fflush(stdout);
      Options again = o;
      again.calls = 2;
      std::string againError;
      if (const auto second = measureCalls(registrar, again, &againError)) {
        (*calls)->againMs = second->answerMs.front();
        if (!second->wireMs.empty()) (*calls)->againWireMs = second->wireMs.front();
        if (!second->programMs.empty()) (*calls)->againProgramMs = second->programMs.front();
      } else {
        std::printf("  the calls after the second idle failed: %s\n", againError.substr(0, 400).c_str());
      }
    }
  } else if (calls != nullptr && o.calls > 1) {
    *callsError = "sipp is not installed";
  }
  process.stop(milliseconds(5000));
  return idleFigures(*window, rss, o);
}

// Writes a call history of rows calls (the newest last), as months of
// use leave it, into file.
bool writeHistory(const std::string& file, int rows, std::string* error) {
  namespace fd = quorix::foundation;
  fd::TMyCallHistoryList list(std::filesystem::path(file).parent_path().string() + "/Recording/");
  const fd::TDateTime now = fd::NowDateTime();
  for (int i = 0; i < rows; ++i) {
    fd::TMyCallHistoryListItem* item = list.Add();
    item->ID = fd::NewGuid();
    item->Origin = i % 3 == 0 ? fd::coOutbound : fd::coInbound;
    item->Slot = 0;
    // A few dozen calls a day.
    item->CreatedTime = now - (rows - i) / 40.0;
    item->LocalParty = QStringLiteral("alice");
    item->RemoteParty = QStringLiteral("Caller %1 (030%2)").arg(i % 97).arg(1000000 + i % 9973);
    if (i % 4 != 0) {
      item->ConnectedTime = item->CreatedTime + 5 / 86400.0;
      item->DisconnectedTime = item->ConnectedTime + (30 + i % 600) / 86400.0;
    }
  }
  if (list.SaveToFile(file)) return true;
  *error = "cannot write " + file;
  return false;
}

int historyCount(const std::string& file) {
  quorix::foundation::TMyCallHistoryList list(std::filesystem::path(file).parent_path().string() + "/Recording/");
  return list.LoadFromFile(file) ? list.Count() : -1;
}

// The program started afresh with a history of rows calls, idle a while,
// then called o.calls times as measureCalls calls it.
std::optional<HistoryRun> measureHistoryRun(const std::string& dir, int rows, const Options& o, std::string* error) {
  ProgramHome program(dir, o.program);
  qxtest::KamailioRegistrar registrar;
  registrar.setUdpWorkers(o.proxyWorkers);
  if (!registrar.start(error)) return std::nullopt;
  if (!program.writeSettings(registrar.port(), error, "[\\System]\nbool Remember_AA = true\nbool State_AA = true\n"))
    return std::nullopt;
  if (rows > 0 && !writeHistory(program.home("callhistory.xml"), rows, error)) return std::nullopt;
  qxtest::ChildProcess process;
  const auto wall0 = Wall::now();
  if (!program.start(process, error)) return std::nullopt;
  if (!registrar.waitForBindings("alice", 1, milliseconds(20000))) {
    *error = "the program did not register:\n" + program.log().substr(0, 4000);
    return std::nullopt;
  }
  // Its pid, for a profiler to look on while it is called.
  std::printf("  registered; the program's pid is %d\n", int(process.pid()));
  std::fflush(stdout);
  HistoryRun run;
  run.rows = rows;
  // Its start behind it: what it spends idle, to take off the calls' window.
  if (!pauseFor(seconds(3))) return std::nullopt;
  std::optional<qxbench::Load> idle;
  {
    qxbench::LoadWatch watch(process.pid());
    if (!pauseFor(seconds(10))) return std::nullopt;
    idle = watch.finish();
  }
  if (!idle) {
    *error = "the program ended:\n" + program.log().substr(0, 4000);
    return std::nullopt;
  }
  run.idleCpuPercent = idle->cpuPercent;
  run.rssBeforeMb = idle->rssMb;
  std::optional<CallFigures> calls;
  std::optional<qxbench::Load> busy;
  {
    qxbench::LoadWatch watch(process.pid());
    calls = measureCalls(registrar, o, error);
    // The history's write after the last call (at most 5 s later).
    pauseFor(seconds(6));
    busy = watch.finish();
  }
  process.stop(milliseconds(5000));
  if (!calls || !busy) {
    if (!busy) *error = "the program ended:\n" + program.log().substr(0, 4000);
    return std::nullopt;
  }
  run.calls = calls->answerMs.size();
  const double cpuMs = (busy->cpuPercent - run.idleCpuPercent) / 100 * busy->seconds * 1000;
  run.cpuMsPerCall = run.calls > 0 ? cpuMs / double(run.calls) : 0;
  for (const auto& [name, percent] : busy->cpuByThread)
    if (run.calls > 0) run.cpuMsPerCallByThread[name] = percent / 100 * busy->seconds * 1000 / double(run.calls);
  run.answerMedianMs = calls->first.laterMedianMs;
  if (calls->programMs.size() >= 2)
    run.programAnswerMedianMs = qxtest::percentile({calls->programMs.begin() + 1, calls->programMs.end()}, 50);
  run.rssAfterMb = busy->rssMb;
  run.historyAfter = historyCount(program.home("callhistory.xml"));
  // The log is written as the program ends.
  if (const auto shown = program.logTime(kWindowShownLine))
    run.windowShownMs = std::chrono::duration<double, std::milli>(*shown - wall0).count();
  return run;
}

// The median run of runs by each figure.
HistoryRun medianRun(const std::vector<HistoryRun>& runs) {
  const auto of = [&](auto figure) {
    std::vector<double> v;
    for (const HistoryRun& r : runs) v.push_back(figure(r));
    return median(v);
  };
  HistoryRun m = runs.front();
  m.cpuMsPerCall = of([](const HistoryRun& r) { return r.cpuMsPerCall; });
  m.idleCpuPercent = of([](const HistoryRun& r) { return r.idleCpuPercent; });
  m.answerMedianMs = of([](const HistoryRun& r) { return r.answerMedianMs; });
  m.rssBeforeMb = of([](const HistoryRun& r) { return r.rssBeforeMb; });
  m.rssAfterMb = of([](const HistoryRun& r) { return r.rssAfterMb; });
  std::vector<double> shown;
  for (const HistoryRun& r : runs)
    if (r.windowShownMs) shown.push_back(*r.windowShownMs);
  m.windowShownMs = shown.empty() ? std::nullopt : std::optional<double>(median(shown));
  std::vector<double> share;
  for (const HistoryRun& r : runs)
    if (r.programAnswerMedianMs) share.push_back(*r.programAnswerMedianMs);
  m.programAnswerMedianMs = share.size() == runs.size() ? std::optional<double>(median(share)) : std::nullopt;
  return m;
}

std::optional<HistoryFigures> measureHistory(const std::string& dir, const Options& o, std::string* error) {
  HistoryFigures f;
  for (int round = 1; round <= o.historyRounds && !g_interrupted; ++round) {
    for (const int rows : {0, o.historyRows}) {
      std::printf("== quorix: %d calls through kamailio with %d calls in the history (round %d of %d)\n", o.calls, rows,
                  round, o.historyRounds);
      std::fflush(stdout);
      const std::string home = dir + "/history-" + std::to_string(rows) + "-" + std::to_string(round);
      const std::optional<HistoryRun> run = measureHistoryRun(home, rows, o, error);
      if (!run) return std::nullopt;
      std::printf(
          "  %zu calls: %.2f ms CPU a call (idle %.3f %% taken off), INVITE -> 200 median %.2f ms, "
          "RSS %.1f MB before, %.1f MB after; %d calls in the history after; window shown %.0f ms\n",
          run->calls, run->cpuMsPerCall, run->idleCpuPercent, run->answerMedianMs, run->rssBeforeMb, run->rssAfterMb,
          run->historyAfter, run->windowShownMs.value_or(-1));
      std::fflush(stdout);
      std::printf("    by thread, ms a call:");
      for (const auto& [name, ms] : run->cpuMsPerCallByThread)
        if (ms >= 0.05) std::printf(" %s %.2f,", name.c_str(), ms);
      std::printf("\n");
      std::fflush(stdout);
      (rows == 0 ? f.emptyRuns : f.fullRuns).push_back(*run);
    }
  }
  if (f.emptyRuns.empty() || f.fullRuns.size() != f.emptyRuns.size()) {
    *error = "interrupted";
    return std::nullopt;
  }
  f.empty = medianRun(f.emptyRuns);
  f.full = medianRun(f.fullRuns);
  return f;
}

// Another desktop phone on the same X server, idle and registered at the
// same kind of registrar, for the memory comparison: twinkle (Qt 5 widgets
// and Qt Quick), Debian's package. As it starts on a machine without a GPU,
// Qt gives it Mesa's software GL; `withGl` false starts it without any
// (QT_XCB_GL_INTEGRATION=none, Qt Quick's software renderer), its leanest.
struct PeerIdle {
  std::string name;
  bool withGl = false;
  IdleFigures idle;
};

std::optional<IdleFigures> measurePeerIdle(const std::string& dir, const std::string& display, bool withGl,
                                           const Options& o, std::string* error) {
  const std::string twinkle = qxtest::findProgram("twinkle");
  if (twinkle.empty()) {
    *error = "twinkle is not installed";
    return std::nullopt;
  }
  qxtest::KamailioRegistrar registrar;
  if (!registrar.start(error)) return std::nullopt;
  const std::string home = dir + (withGl ? "/twinkle-gl" : "/twinkle");
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::filesystem::create_directories(home + "/.twinkle", ec);
  std::filesystem::create_directories(home + "/run", ec);
  const std::string port = std::to_string(registrar.port());
  {
    std::ofstream profile(home + "/.twinkle/bob.cfg");
    profile << "user_name=bob\nuser_domain=example.test\nuser_display=Bob\nauth_realm=example.test\n"
               "auth_name=bob\nauth_pass=secret2\nregistrar=127.0.0.1:"
            << port << "\noutbound_proxy=sip:127.0.0.1:" << port
            << ";lr\nuse_outbound_proxy=yes\nregister_at_startup=yes\nregistration_time=3600\n";
    // No sound card here: the null device, not checked at start (a dialog).
    std::ofstream system(home + "/.twinkle/twinkle.sys");
    system << "validate_audio_dev=no\ndev_ringtone=alsa:null\ndev_speaker=alsa:null\ndev_mic=alsa:null\n"
              "gui_use_systray=no\nstart_hidden=no\n";
    if (!profile || !system) {
      *error = "cannot write twinkle's settings in " + home;
      return std::nullopt;
    }
  }
  qxtest::ChildProcess::Options options;
  options.environment.emplace();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name.rfind("XDG_", 0) == 0 || name.rfind("QT_", 0) == 0 || name == "HOME" || name == "DISPLAY" ||
        name == "WAYLAND_DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS")
      continue;
    options.environment->push_back(entry);
  }
  for (const std::string& e : {"HOME=" + home, "XDG_RUNTIME_DIR=" + home + "/run", std::string("QT_QPA_PLATFORM=xcb"),
                               "DISPLAY=" + display})
    options.environment->push_back(e);
  if (!withGl) {
    options.environment->push_back("QT_XCB_GL_INTEGRATION=none");
    options.environment->push_back("QT_QUICK_BACKEND=software");
  }
  qxtest::ChildProcess process;
  // Ports of their own, away from the registrar's and quorix's.
  if (!process.start({twinkle, "-f", "bob", "--force", "--sip-port", std::to_string(registrar.port() + 11),
                      "--rtp-port", std::to_string(registrar.port() + 1000)},
                     home + "/twinkle.out", error, options))
    return std::nullopt;
  if (!registrar.waitForBindings("bob", 1, milliseconds(20000))) {
    *error = "twinkle did not register:\n" + qxtest::readTextFile(home + "/twinkle.out").substr(0, 2000);
    return std::nullopt;
  }
  const std::optional<IdleWindow> window = watchIdle(process.pid(), o);
  if (!window) {
    *error = "twinkle ended:\n" + qxtest::readTextFile(home + "/twinkle.out").substr(0, 2000);
    return std::nullopt;
  }
  const RssMap rss = rssMap(process.pid());
  std::printf("--- twinkle%s: the largest mappings by name ---\n", withGl ? " (software GL)" : " (no GL)");
  printUses("mapping", rss.byName, 6);
  process.stop(milliseconds(5000));
  return idleFigures(*window, rss, o);
}

std::string verdict(bool met) { return met ? "met" : "NOT met"; }

void jsonText(std::ostringstream& j, const std::string& text) {
  for (char c : text) j << (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
}

void jsonIdle(std::ostringstream& j, const char* key, const IdleFigures& idle) {
  j << ",\n  \"" << key << "\": {\"seconds\": " << idle.seconds << ", \"cpu_percent\": " << idle.cpuPercent
    << ", \"wakeups_per_second\": " << idle.wakeups << ", \"rss_mb\": " << idle.rssMb
    << ", \"threads\": " << idle.threads << ", \"busiest_threads\": [";
  // The threads that did anything, busiest first.
  const char* comma = "";
  for (const ThreadLoad& t : idle.perThread) {
    if (t.cpuPercent <= 0 && t.wakeups <= 0) continue;
    j << comma << "{\"tid\": " << t.tid << ", \"name\": \"";
    jsonText(j, t.name);
    j << "\", \"cpu_percent\": " << t.cpuPercent << ", \"wakeups_per_second\": " << t.wakeups << "}";
    comma = ", ";
  }
  j << "], \"largest_mappings_kb\": [";
  comma = "";
  for (const auto& [name, kb] : idle.largest) {
    j << comma << "[\"";
    jsonText(j, name);
    j << "\", " << kb << "]";
    comma = ", ";
  }
  j << "]}";
}

void jsonHistoryRun(std::ostringstream& j, const char* key, const HistoryRun& r, const std::vector<HistoryRun>& runs) {
  j << "\"" << key << "\": {\"rows\": " << r.rows << ", \"calls\": " << r.calls << ", \"runs\": " << runs.size()
    << ", \"cpu_ms_per_call_each\": [";
  for (size_t i = 0; i < runs.size(); ++i) j << (i ? ", " : "") << runs[i].cpuMsPerCall;
  j << "], \"answer_median_ms_each\": [";
  for (size_t i = 0; i < runs.size(); ++i) j << (i ? ", " : "") << runs[i].answerMedianMs;
  j << "]"
    << ", \"cpu_ms_per_call\": " << r.cpuMsPerCall << ", \"idle_cpu_percent\": " << r.idleCpuPercent
    << ", \"answer_median_ms\": " << r.answerMedianMs;
  if (r.programAnswerMedianMs) j << ", \"program_answer_median_ms\": " << *r.programAnswerMedianMs;
  if (r.windowShownMs) j << ", \"window_shown_ms\": " << *r.windowShownMs;
  j << ", \"rss_before_mb\": " << r.rssBeforeMb << ", \"rss_after_mb\": " << r.rssAfterMb
    << ", \"history_after\": " << r.historyAfter << "}";
}

void writeJson(const std::string& path, const std::optional<StartFigures>& start,
               const std::optional<IdleFigures>& idle, const std::optional<IdleFigures>& idleMessages,
               const std::optional<IdleFigures>& idleX, const std::vector<PeerIdle>& peers,
               const std::optional<CallFigures>& calls, const std::optional<HistoryFigures>& history,
               const std::string& note) {
  std::ostringstream j;
  j << "{\n  \"goals\": {\"idle_cpu_percent\": " << kIdleCpuGoal << ", \"idle_wakeups_per_second\": " << kIdleWakeupGoal
    << ", \"idle_rss_mb\": " << kIdleRssGoal << ", \"window_shown_ms\": " << kWindowShownGoal
    << ", \"register_sent_ms\": " << kRegisterGoal << ", \"first_answer_ratio\": " << kFirstAnswerGoal
    << ", \"messages_waiting_cpu_percent\": " << kMessagesWaitingCpuGoal
    << ", \"history_call_ratio\": " << kHistoryCallGoal << "},\n  \"note\": \"";
  jsonText(j, note);
  j << "\"";
  if (start && !start->windowMs.empty()) {
    j << ",\n  \"start\": {\"runs\": " << start->windowMs.size()
      << ", \"window_shown_median_ms\": " << median(start->windowMs)
      << ", \"register_sent_median_ms\": " << median(start->registerMs) << "}";
  }
  if (idle) jsonIdle(j, "idle", *idle);
  // The same with 2 new voice messages waiting.
  if (idleMessages) jsonIdle(j, "idle_messages_waiting", *idleMessages);
  // On the X server (Xvfb, the xcb platform).
  if (idleX) jsonIdle(j, "idle_xcb", *idleX);
  // Another desktop phone on the same X server.
  for (const PeerIdle& p : peers) jsonIdle(j, p.withGl ? "twinkle_idle_xcb_gl" : "twinkle_idle_xcb", p.idle);
  if (calls) {
    j << ",\n  \"calls\": {\"calls\": " << calls->calls << ", \"first_answer_ms\": " << calls->first.firstMs
      << ", \"later_answer_median_ms\": " << calls->first.laterMedianMs << ", \"answer_ms\": [";
    for (size_t i = 0; i < calls->answerMs.size(); ++i) j << (i ? ", " : "") << calls->answerMs[i];
    j << "]";
    if (calls->programMs.size() >= 2) {
      j << ", \"program_first_answer_ms\": " << calls->programMs.front() << ", \"program_later_answer_median_ms\": "
        << qxtest::percentile({calls->programMs.begin() + 1, calls->programMs.end()}, 50)
        << ", \"program_answer_ms\": [";
      for (size_t i = 0; i < calls->programMs.size(); ++i) j << (i ? ", " : "") << calls->programMs[i];
      j << "], \"wire_first_answer_ms\": " << calls->wireMs.front() << ", \"wire_later_answer_median_ms\": "
        << qxtest::percentile({calls->wireMs.begin() + 1, calls->wireMs.end()}, 50);
    }
    if (calls->againMs) j << ", \"again_after_idle_answer_ms\": " << *calls->againMs;
    if (calls->againWireMs) j << ", \"again_after_idle_wire_ms\": " << *calls->againWireMs;
    if (calls->againProgramMs) j << ", \"again_after_idle_program_ms\": " << *calls->againProgramMs;
    j << "}";
  }
  if (history) {
    j << ",\n  \"history\": {";
    jsonHistoryRun(j, "empty", history->empty, history->emptyRuns);
    j << ", ";
    jsonHistoryRun(j, "full", history->full, history->fullRuns);
    j << "}";
  }
  j << "\n}\n";
  std::ofstream out(path, std::ios::trunc);
  out << j.str();
  if (!out) std::fprintf(stderr, "bench_program: cannot write %s\n", path.c_str());
}

void printIdle(const char* where, const IdleFigures& idle) {
  std::printf("%-36s %12s\n", where, "");
  std::printf("%-36s %12.3f  < %.1f %%: %s\n", "  idle CPU, % of a core", idle.cpuPercent, kIdleCpuGoal,
              verdict(idle.cpuPercent < kIdleCpuGoal).c_str());
  std::printf("%-36s %12.2f  < %.0f: %s\n", "  idle wake-ups per second", idle.wakeups, kIdleWakeupGoal,
              verdict(idle.wakeups < kIdleWakeupGoal).c_str());
  std::printf("%-36s %12.1f  <= %.0f MB: %s\n", "  idle RSS, MB", idle.rssMb, kIdleRssGoal,
              verdict(idle.rssMb <= kIdleRssGoal).c_str());
  std::printf("%-36s %12llu\n", "  idle threads", static_cast<unsigned long long>(idle.threads));
  std::printf("  per thread while idle:  %8s %10s  %s\n", "CPU %", "wake-ups/s", "thread (tid)");
  for (const ThreadLoad& t : idle.perThread)
    std::printf("  %24s %8.3f %10.2f  %s (%s)\n", "", t.cpuPercent, t.wakeups, t.name.c_str(), t.tid.c_str());
}

void usage() {
  std::puts(
      "usage: bench_program [--idle-seconds N] [--starts N] [--json PATH] [--program PATH] [--logs]\n"
      "                     [--rss-breakdown] [--no-x-server] [--no-peer] [--no-messages]\n"
      "                     [--history-rows N] [--history-rounds N]\n"
      "The quorix program offscreen on the virtual sound card: start to the phone window\n"
      "shown and to the first REGISTER (median of N starts after one that warms up), then\n"
      "idle with one account registered at kamailio (CPU, wake-ups, RSS over 60 s), then\n"
      "N calls (--calls, 20) from SIPp through kamailio, one after another: the first call's\n"
      "INVITE -> 200 against the later calls', then after as long idle two calls again (what\n"
      "a call after a quiet spell pays), idle again with 2 new voice messages waiting (a\n"
      "voicemail server behind kamailio, SIPp), and idle again on an X server of its own\n"
      "(Xvfb, the xcb platform), as a desktop runs it, and twinkle idle beside it there\n"
      "(another desktop phone: without GL, and with the software GL Qt gives it); then\n"
      "the N calls again to the program started afresh, with an empty call history and\n"
      "with a full one: the CPU and INVITE -> 200 of a call, and the memory, of each.\n"
      "  --program PATH  another build of quorix (its libraries and resources beside it)\n"
      "  --rss-breakdown where the idle program's memory lies (/proc/<pid>/smaps)\n"
      "  --no-x-server   offscreen only\n"
      "  --no-peer       no twinkle\n"
      "  --no-messages   no idle spell with voice messages waiting\n"
      "  --proxy-workers N  kamailio's UDP workers (1; 0: its default of 8)\n"
      "  --history-rows N   the calls of the full history the calls are made with\n"
      "                     beside an empty one (5000, the shipped limit; 0: none)\n"
      "  --history-rounds N empty and full in turns N times (3); the medians count");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--idle-seconds" && hasValue) {
      o.idleSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--calls" && hasValue) {
      o.calls = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--starts" && hasValue) {
      o.starts = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--json" && hasValue) {
      o.json = argv[++i];
    } else if (arg == "--program" && hasValue) {
      o.program = argv[++i];
    } else if (arg == "--logs") {
      o.keepLogs = true;
    } else if (arg == "--rss-breakdown") {
      o.rssBreakdown = true;
    } else if (arg == "--no-x-server") {
      o.xServer = false;
    } else if (arg == "--proxy-workers" && hasValue) {
      o.proxyWorkers = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--no-peer") {
      o.peer = false;
    } else if (arg == "--no-messages") {
      o.messagesWaiting = false;
    } else if (arg == "--history-rows" && hasValue) {
      o.historyRows = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--history-rounds" && hasValue) {
      o.historyRounds = std::max(1, std::atoi(argv[++i]));
    } else {
      usage();
      return arg == "--help" ? 0 : 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &action, nullptr);

  const std::string dir = qxtest::makeTempDir("qx-progbench-");
  if (dir.empty()) {
    std::puts("no temp directory");
    return 1;
  }
  std::string note, error;
  ProgramHome program(dir, o.program);
  std::printf("== quorix: %d starts\n", o.starts);
  std::fflush(stdout);
  const std::optional<StartFigures> start = measureStarts(program, o, &error);
  if (!start && !g_interrupted) {
    note = "start: " + error.substr(0, 400);
    std::printf("%s\n", error.c_str());
  }
  std::optional<IdleFigures> idle;
  std::optional<CallFigures> calls;
  std::string callsError;
  if (!g_interrupted && !qxtest::KamailioRegistrar::available()) {
    note += " kamailio is not installed";
  } else if (!g_interrupted) {
    std::printf("== quorix: idle for %d s, registered at kamailio\n", o.idleSeconds);
    std::fflush(stdout);
    error.clear();
    idle = measureIdle(program, o, &error, &calls, &callsError);
    if (!calls && !callsError.empty()) note += " calls: " + callsError.substr(0, 400);
    if (!idle && !g_interrupted) {
      note += " idle: " + error.substr(0, 400);
      std::printf("%s\n", error.c_str());
    }
  }
  std::optional<IdleFigures> idleMessages;
  if (!g_interrupted && o.messagesWaiting && qxtest::KamailioRegistrar::available()) {
    if (qxtest::findProgram("sipp").empty()) {
      note += " messages waiting: sipp is not installed";
    } else {
      std::printf("== quorix: idle for %d s with 2 new voice messages waiting, registered at kamailio\n",
                  o.idleSeconds);
      std::fflush(stdout);
      error.clear();
      idleMessages = measureIdle(program, o, &error, nullptr, nullptr, true);
      if (!idleMessages && !g_interrupted) {
        note += " messages waiting: " + error.substr(0, 400);
        std::printf("%s\n", error.c_str());
      }
    }
  }
  std::optional<IdleFigures> idleX;
  std::vector<PeerIdle> peers;
  if (!g_interrupted && o.xServer && qxtest::KamailioRegistrar::available()) {
    const XServer x(dir);
    if (x.display().empty()) {
      note += " no X server (Xvfb)";
    } else {
      std::printf("== quorix: idle for %d s on the X server %s (xcb), registered at kamailio\n", o.idleSeconds,
                  x.display().c_str());
      std::fflush(stdout);
      error.clear();
      program.useDisplay(x.display());
      idleX = measureIdle(program, o, &error);
      program.useDisplay({});
      if (!idleX && !g_interrupted) {
        note += " idle on the X server: " + error.substr(0, 400);
        std::printf("%s\n", error.c_str());
      }
      for (const bool withGl : {false, true}) {
        if (g_interrupted || !o.peer) break;
        std::printf("== twinkle%s: idle for %d s on the X server %s (xcb), registered at kamailio\n",
                    withGl ? " with software GL" : " without GL", o.idleSeconds, x.display().c_str());
        std::fflush(stdout);
        error.clear();
        std::optional<IdleFigures> figures = measurePeerIdle(dir, x.display(), withGl, o, &error);
        if (figures) {
          peers.push_back({"twinkle", withGl, *figures});
        } else if (!g_interrupted) {
          note += " twinkle: " + error.substr(0, 200);
          std::printf("%s\n", error.c_str());
        }
      }
    }
  }
  std::optional<HistoryFigures> history;
  if (!g_interrupted && o.historyRows > 0 && o.calls > 1 && qxtest::KamailioRegistrar::available() &&
      !qxtest::findProgram("sipp").empty()) {
    error.clear();
    history = measureHistory(dir, o, &error);
    if (!history && !g_interrupted) {
      note += " history: " + error.substr(0, 400);
      std::printf("%s\n", error.c_str());
    }
  }
  if (std::getenv("QX_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  if (g_interrupted) {
    std::puts("interrupted");
    return 130;
  }
  std::printf("\n%-36s %12s  %s\n", "program figures", "quorix", "goal");
  if (start) {
    const double w = median(start->windowMs), r = median(start->registerMs);
    std::printf("%-36s %12.0f  <= %.0f ms: %s\n", "start to window shown, median ms", w, kWindowShownGoal,
                verdict(w <= kWindowShownGoal).c_str());
    std::printf("%-36s %12.0f  <= %.0f ms: %s\n", "start to REGISTER sent, median ms", r, kRegisterGoal,
                verdict(r <= kRegisterGoal).c_str());
  }
  if (idle) printIdle("offscreen", *idle);
  if (idleMessages) {
    printIdle("offscreen, 2 new voice messages waiting", *idleMessages);
    std::printf("%-36s %12.3f  < %.2f %%: %s\n", "  CPU with messages waiting, %", idleMessages->cpuPercent,
                kMessagesWaitingCpuGoal, verdict(idleMessages->cpuPercent < kMessagesWaitingCpuGoal).c_str());
  }
  if (idleX) printIdle("on the X server (Xvfb, xcb)", *idleX);
  for (const PeerIdle& p : peers) {
    std::printf("%-36s %12.1f  CPU %.3f %%, %.2f wake-ups/s, %llu threads%s\n",
                (p.name + " idle RSS on X (" + (p.withGl ? "Mesa GL" : "no GL") + "), MB").c_str(), p.idle.rssMb,
                p.idle.cpuPercent, p.idle.wakeups, static_cast<unsigned long long>(p.idle.threads),
                idleX && !p.withGl ? (idleX->rssMb < p.idle.rssMb ? "; quorix below it: met" : "; quorix below it: NOT met")
                                   : "");
  }
  if (calls) {
    const double ratio = calls->first.laterMedianMs > 0 ? calls->first.firstMs / calls->first.laterMedianMs : 0;
    std::printf("%-36s %12.2f  <= %.1fx the later calls': %.2fx, %s\n", "first call's INVITE -> 200, ms",
                calls->first.firstMs, kFirstAnswerGoal, ratio, verdict(ratio <= kFirstAnswerGoal).c_str());
    std::printf("%-36s %12.2f  (%zu calls)\n", "later calls' INVITE -> 200, median ms", calls->first.laterMedianMs,
                calls->first.later);
    std::printf("  each call's INVITE -> 200, ms, in order:");
    for (double ms : calls->answerMs) std::printf(" %.2f", ms);
    std::printf("\n");
    if (calls->programMs.size() >= 2) {
      // The same calls on the loopback interface: SIPp's INVITE until the
      // 200 back to it, and from the proxy's INVITE to the program until
      // its 200 (SIPp's and kamailio's own share taken out).
      for (const auto& [name, values] :
           {std::pair{"on the wire", &calls->wireMs}, std::pair{"the program's share", &calls->programMs}}) {
        const double later = qxtest::percentile({values->begin() + 1, values->end()}, 50);
        std::printf("  %-34s %12.2f  %.2fx the later calls' median %.2f ms\n",
                    (std::string(name) + ", first call, ms").c_str(), values->front(),
                    later > 0 ? values->front() / later : 0, later);
        std::printf("    each call, ms, in order:");
        for (double ms : *values) std::printf(" %.2f", ms);
        std::printf("\n");
      }
    } else if (!calls->programNote.empty()) {
      std::printf("  %s\n", calls->programNote.c_str());
    }
    // A call after the same idle again: the first call's surplus is the
    // idle spell's if this one pays it too.
    const auto again = [](const char* name, const std::optional<double>& ms, const std::vector<double>& values) {
      if (!ms || values.size() < 2) return;
      const double later = qxtest::percentile({values.begin() + 1, values.end()}, 50);
      std::printf("  %-34s %12.2f  %.2fx the later calls' median %.2f ms (first call %.2f ms)\n", name, *ms,
                  later > 0 ? *ms / later : 0, later, values.front());
    };
    again("after the same idle again, SIPp, ms", calls->againMs, calls->answerMs);
    again("  on the wire, ms", calls->againWireMs, calls->wireMs);
    again("  the program's share, ms", calls->againProgramMs, calls->programMs);
  }
  if (history) {
    const HistoryRun &e = history->empty, &f = history->full;
    const double cpu = e.cpuMsPerCall > 0 ? f.cpuMsPerCall / e.cpuMsPerCall : 0;
    const double answer = e.answerMedianMs > 0 ? f.answerMedianMs / e.answerMedianMs : 0;
    std::printf("%-36s %12.2f  empty %.2f ms: %.2fx, <= %.1fx: %s\n",
                ("a call's CPU, " + std::to_string(f.rows) + " calls kept, ms").c_str(), f.cpuMsPerCall, e.cpuMsPerCall,
                cpu, kHistoryCallGoal, verdict(cpu > 0 && cpu <= kHistoryCallGoal).c_str());
    std::printf("%-36s %12.2f  empty %.2f ms: %.2fx, <= %.1fx: %s\n",
                ("INVITE -> 200, " + std::to_string(f.rows) + " calls kept, ms").c_str(), f.answerMedianMs,
                e.answerMedianMs, answer, kHistoryCallGoal, verdict(answer > 0 && answer <= kHistoryCallGoal).c_str());
    if (e.programAnswerMedianMs && f.programAnswerMedianMs)
      std::printf("  the program's share, median ms: %.2f, empty %.2f\n", *f.programAnswerMedianMs,
                  *e.programAnswerMedianMs);
    std::printf("  each round's CPU a call, ms, full / empty:");
    for (size_t i = 0; i < history->fullRuns.size(); ++i)
      std::printf(" %.2f/%.2f", history->fullRuns[i].cpuMsPerCall, history->emptyRuns[i].cpuMsPerCall);
    std::printf("\n");
    std::printf("%-36s %12.1f  empty %.1f MB (after the calls %.1f and %.1f MB)\n",
                ("idle RSS, " + std::to_string(f.rows) + " calls kept, MB").c_str(), f.rssBeforeMb, e.rssBeforeMb,
                f.rssAfterMb, e.rssAfterMb);
    if (e.windowShownMs && f.windowShownMs)
      std::printf("%-36s %12.0f  empty %.0f ms\n",
                  ("start to window shown, " + std::to_string(f.rows) + " kept, ms").c_str(), *f.windowShownMs,
                  *e.windowShownMs);
  }
  if (!note.empty()) std::printf("  %s\n", note.c_str());
  if (!o.json.empty()) writeJson(o.json, start, idle, idleMessages, idleX, peers, calls, history, note);
  return 0;
}
