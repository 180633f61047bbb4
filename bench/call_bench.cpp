// bench_calls: qxphone beside baresip on loopback, each registered at
// kamailio and called by SIPp: call set-up times, the cost of an idle
// registered account, and the cost of held G.711 calls with RTP flowing
// (SIPp echoes every packet back). Figures go to stdout, with ratios and
// the goals, and to a JSON file for the summary of all benchmarks.
//
// Set-up times come from the timestamps of SIPp's message log (-trace_msg,
// microseconds): first INVITE sent to first 100 / 200 received. SIPp calls
// each phone straight (a proxy would answer the 100 itself); a registered
// qxphone takes SIP from its registrar only, so it takes the calls as a
// second process without one.
// baresip plays its tone with aufile, which keeps the whole file in memory
// for each call and runs a thread per call that wakes every 4 ms; no user
// runs it so. Both are measured and taken off its held calls' figures: the
// file's samples from its memory per call, and from its CPU and wake-ups
// every wake-up of its per-call threads beyond one a packet (what a sound
// card's reader wakes for), each at what such an empty wake-up costs: the
// same loop run on as many threads of ours, beside the calls, right after
// the window. The old estimate (the threads' CPU in proportion to those
// wake-ups) is kept for the record. Wake-ups are voluntary context
// switches; forced ones (another thread taking a running one's CPU) are
// counted apart. The report says what each phone ran with.
// A peer that is not installed is named and its figures are skipped.
// --audio-server runs both phones on a sound server the benchmark starts
// (PulseAudio, or PipeWire with pipewire-pulse) with null devices, in
// place of the virtual sound card and aufile: a fresh server for each
// phone; the server's own cost is not counted. baresip then runs as a
// desktop user's does, its alsa module on ALSA's pulse plug-in for both
// microphone and speaker, and nothing is taken off its figures; the quorix
// program runs there too (offscreen, a home of its own, registered as
// carol and called through kamailio, since a registered account takes SIP
// from its registrar only; at a kamailio of its own).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_load.h"
#include "bench/sound_server.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_stats.h"
#include "tests/interop/phone_process.h"
#include "tests/interop/program_home.h"
#include "tests/interop/sipp_peer.h"

#ifndef QX_PHONE_PATH
#error "QX_PHONE_PATH must name qxphone"
#endif
#ifndef QX_QUORIX_PATH
#error "QX_QUORIX_PATH must name the quorix program"
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The goals this benchmark checks.
constexpr double kSetupRatioGoal = 1.5;      // our median / baresip's
constexpr double kIdleCpuGoal = 0.1;         // % of a core
constexpr double kIdleWakeupGoal = 20;       // per second
// Our CPU at 99 held calls over baresip's, before the threads woke on
// input: 43.7 % against 65.8 % measured with this benchmark. A ratio, so
// the goal holds on any machine: no worse than that.
constexpr double kHeldCpuRatioGoal = 0.67;
constexpr double kHeldRssPerCallGoal = 0.15; // MB

volatile sig_atomic_t g_interrupted = 0;

void onSignal(int) { g_interrupted = 1; }

// Sleeps in short steps; false once interrupted.
bool pauseFor(milliseconds length) {
  const auto end = Clock::now() + length;
  while (!g_interrupted && Clock::now() < end) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
    std::this_thread::sleep_for(std::min(milliseconds(100), left));
  }
  return !g_interrupted;
}

struct Options {
  int idleSeconds = 20;
  int setupCalls = 200;
  int setupRate = 10;
  int heldWindowSeconds = 10;
  std::vector<int> held = {1, 99};
  std::string json;
  std::string only;  // one phone's figures alone
  bool keepLogs = false;
  std::optional<qxtest::SoundServerKind> audioServer;  // else the virtual card
};

// ---- Figures ----

struct IdleFigures {
  double cpuPercent = 0, wakeups = 0, rssMb = 0;
  uint64_t threads = 0;
  int seconds = 0;
  double forced = 0;  // switches per second other threads forced on it
};
struct SetupFigures {
  size_t calls = 0, answered = 0, tried = 0;
  double tryingMedian = 0, tryingP95 = 0, answerMedian = 0, answerP95 = 0;
  double provisionalMedian = 0, provisionalP95 = 0;
  // The first call after the phone's start against the ones after it.
  std::optional<qxtest::FirstAnswer> first;
};
struct HeldFigures {
  int calls = 0, established = 0;
  double cpuPercent = 0, rssMb = 0, wakeups = 0;
  double forced = 0;  // per second
  // The threads other than the process's first: a peer's per-call threads.
  double otherCpuPercent = 0, otherWakeups = 0, otherForced = 0;
  size_t otherThreads = 0;
  std::string busiest;  // the threads that woke most, with their CPU
  // What an empty wake-up of the peer's pacing loop cost, measured beside
  // the calls (a phone without a test source has none).
  std::optional<qxbench::PacingLoop::Cost> emptyWakeup;
};

// A peer's test source that no user runs, and what it costs over a sound
// card's: baresip's file source keeps the whole file in memory for each
// call, and its thread (one per call) wakes every 4 ms where a sound card's
// wakes once a packet. Both are measured and taken off its figures.
struct SourceHarness {
  double packetsPerSecond = 50;  // what a sound card's reader would wake for
  double fileMbPerCall = 0;      // the file's samples, held per call
  std::chrono::microseconds sleep{4000};  // its thread's sleep between looks at the clock
};
// What the test source's pacing costs of held calls' figures: measured,
// and in proportion to wake-ups as before (for the record).
qxbench::PacingShare harnessShare(const HeldFigures& h, const SourceHarness& source) {
  return qxbench::measuredPacingShare(h.otherCpuPercent, h.otherWakeups, h.otherThreads, source.packetsPerSecond,
                                      h.emptyWakeup ? h.emptyWakeup->nsPerWakeup : 0);
}
qxbench::PacingShare proportionalShare(const HeldFigures& h, const SourceHarness& source) {
  return qxbench::pacingShare(h.otherCpuPercent, h.otherWakeups + h.otherForced, h.otherThreads,
                              source.packetsPerSecond);
}
// How long the pacing loop runs beside the held calls after the window.
constexpr milliseconds kPacingCalibration(5000);

struct PhoneFigures {
  std::string note;  // why figures are missing
  std::string ranWith;
  std::optional<SourceHarness> harness;
  std::optional<IdleFigures> idle;
  std::optional<SetupFigures> setup;
  std::vector<HeldFigures> held;
  // RSS per held call between the smallest and the largest run.
  std::optional<double> rssPerCallMb() const {
    if (held.size() < 2 || held.back().calls <= held.front().calls) return std::nullopt;
    return (held.back().rssMb - held.front().rssMb) / (held.back().calls - held.front().calls);
  }
};

// ---- The phones ----

class Phone {
 public:
  virtual ~Phone() = default;
  virtual const char* name() const = 0;
  // Started and registered at the registrar.
  virtual bool start(qxtest::KamailioRegistrar& registrar, std::string* error) = 0;
  virtual pid_t pid() const = 0;
  virtual std::string user() const = 0;
  virtual uint16_t sipPort() const = 0;
  virtual std::string log() const = 0;
  // Ready to take calls straight from SIPp.
  virtual bool prepareCalls(std::string* /*error*/) { return true; }
  // Ready for the held calls once the set-up calls are over.
  virtual bool prepareHeld(qxtest::KamailioRegistrar& /*registrar*/, std::string* /*error*/) { return true; }
  // How it ran, for the summary.
  virtual std::string setup() const = 0;
  // How SIPp reaches it: the scenario, the arguments that name the callee,
  // and the address SIPp sends to (by default straight to the phone).
  struct Route {
    std::string scenario;
    std::vector<std::string> callee;
    std::string address;
  };
  virtual Route route() const { return {"caller_direct", {"-s", user()}, "127.0.0.1:" + std::to_string(sipPort())}; }
  // Its test source's cost over a sound card's, when it has one.
  virtual std::optional<SourceHarness> harness() const { return std::nullopt; }
};

// How qxphone reaches a sound server: its own back end, or ALSA's default
// device, which the pulse plug-in takes to the server, as the phone ran on
// a desktop before it had a back end of its own.
enum class ServerPath { kOwn, kAlsaPlugin };

class QuorixPhone : public Phone {
 public:
  QuorixPhone(std::string dir, std::optional<qxtest::SoundServerKind> server, ServerPath path = ServerPath::kOwn)
      : m_dir(std::move(dir)), m_server(server), m_path(path), m_process(QX_PHONE_PATH) {}
  const char* name() const override { return m_path == ServerPath::kAlsaPlugin ? "quorix-alsa" : "quorix"; }
  bool start(qxtest::KamailioRegistrar& registrar, std::string* error) override {
    // The same tone as baresip plays, from the virtual sound card.
    if (!qxtest::writeToneWav(m_dir + "/tone.wav", qxtest::BaresipOptions().toneHz, 40, error)) return false;
    return launch({"--registrar", "127.0.0.1:" + std::to_string(registrar.port()), "--password", "secret", "--realm",
                   qxtest::KamailioRegistrar::kRealm},
                  error);
  }
  // A registered account takes SIP from its registrar only; SIPp calls
  // straight, so the calls go to a phone without one.
  bool prepareCalls(std::string* error) override {
    m_process.stop(milliseconds(3000));
    return launch({}, error);
  }
  pid_t pid() const override { return m_process.pid(); }
  std::string user() const override { return "alice"; }
  uint16_t sipPort() const override { return m_port; }
  std::string log() const override { return m_process.output(); }
  std::string setup() const override {
    if (m_server && m_path == ServerPath::kAlsaPlugin)
      return std::string("qxphone, auto-answer, on ALSA's default device, which the pulse plug-in takes to ") +
             qxtest::SoundServerName(*m_server) + " (48 kHz null sinks; a silent microphone)";
    if (m_server)
      return std::string("qxphone, auto-answer, on ") + qxtest::SoundServerName(*m_server) +
             " (48 kHz null sinks; a silent microphone)";
    return "qxphone, auto-answer, the virtual sound card (a 40 s tone as its microphone, read a packet at a time)";
  }

 private:
  bool launch(std::vector<std::string> args, std::string* error) {
    const bool registering = !args.empty();
    args.insert(args.end(), {"--user", "alice", "--auto-answer"});
    const char* const backEnd = m_path == ServerPath::kAlsaPlugin ? "QUORIX_AUDIO=alsa" : "QUORIX_AUDIO=pulse";
    const std::vector<std::string> env =
        m_server ? std::vector<std::string>{backEnd}
                 : std::vector<std::string>{"QUORIX_AUDIO=virtual", "QUORIX_VIRTUAL_MIC=" + m_dir + "/tone.wav"};
    if (!m_process.start(args, env, m_dir + "/qxphone.out", error)) return false;
    const auto ready = m_process.waitLine("ready port=", milliseconds(10000));
    if (!ready) {
      *error = "qxphone did not start:\n" + m_process.output();
      return false;
    }
    m_port = static_cast<uint16_t>(std::atoi(ready->c_str() + std::strlen("ready port=")));
    if (registering && !m_process.waitLine("registered", milliseconds(10000))) {
      *error = "qxphone did not register:\n" + m_process.output();
      return false;
    }
    return true;
  }

  std::string m_dir;
  std::optional<qxtest::SoundServerKind> m_server;
  ServerPath m_path;
  qxtest::PhoneProcess m_process;
  uint16_t m_port = 0;
};

// The quorix program itself, offscreen with a home of its own, answering
// on its own; SIPp calls it through kamailio. It registers as alice, as its
// home's settings have it, at a kamailio of its own: qxphone's binding of
// alice at the shared one may outlive qxphone.
class ProgramPhone : public Phone {
 public:
  ProgramPhone(const std::string& dir, std::optional<qxtest::SoundServerKind> server)
      : m_dir(dir), m_server(server), m_home(dir + "/program", QX_QUORIX_PATH) {}
  const char* name() const override { return "program"; }
  bool start(qxtest::KamailioRegistrar& /*shared*/, std::string* error) override {
    if (!m_registrar.start(error)) return false;
    qxtest::KamailioRegistrar& registrar = m_registrar;
    m_registrarPort = registrar.port();
    if (!qxtest::writeToneWav(m_dir + "/program-tone.wav", qxtest::BaresipOptions().toneHz, 40, error)) return false;
    std::ofstream callees(m_dir + "/program-callees.csv");
    callees << "SEQUENTIAL\n" << kUser << ";\n";
    if (!callees) {
      *error = "cannot write " + m_dir + "/program-callees.csv";
      return false;
    }
    if (!m_home.writeSettings(registrar.port(), error, "[\\System]\nbool Remember_AA = true\nbool State_AA = true\n"))
      return false;
    const std::vector<std::string> env =
        m_server ? std::vector<std::string>{"QUORIX_AUDIO=pulse"}
                 : std::vector<std::string>{"QUORIX_VIRTUAL_MIC=" + m_dir + "/program-tone.wav"};
    if (!m_home.start(m_process, error, env)) return false;
    if (!registrar.waitForBindings(kUser, 1, milliseconds(20000))) {
      *error = "the program did not register:\n" + m_home.log().substr(0, 2000) + m_home.output().substr(0, 1000);
      return false;
    }
    return true;
  }
  pid_t pid() const override { return m_process.pid(); }
  std::string user() const override { return kUser; }
  uint16_t sipPort() const override { return m_registrarPort; }
  std::string log() const override { return m_home.log(); }
  Route route() const override {
    return {"caller_via_proxy",
            {"-inf", m_dir + "/program-callees.csv", "-key", "domain", qxtest::KamailioRegistrar::kRealm},
            "127.0.0.1:" + std::to_string(m_registrarPort)};
  }
  std::string setup() const override {
    if (m_server)
      return std::string("the quorix program, offscreen, auto-answer, on ") + qxtest::SoundServerName(*m_server) +
             " (the same null devices as qxphone's), called through kamailio";
    return "the quorix program, offscreen, auto-answer, the virtual sound card, called through kamailio";
  }

 private:
  static constexpr const char* kUser = "alice";
  std::string m_dir;
  std::optional<qxtest::SoundServerKind> m_server;
  qxtest::KamailioRegistrar m_registrar;  // outlives the program (declared first)
  qxtest::ProgramHome m_home;
  qxtest::ChildProcess m_process;
  uint16_t m_registrarPort = 0;
};

class BaresipPhone : public Phone {
 public:
  explicit BaresipPhone(std::optional<qxtest::SoundServerKind> server) : m_server(server) {}
  const char* name() const override { return "baresip"; }
  bool start(qxtest::KamailioRegistrar& registrar, std::string* error) override {
    m_peer = std::make_unique<qxtest::BaresipPeer>();
    qxtest::BaresipOptions options;
    options.maxCalls = 256;
    if (m_server) {
      // Debian's baresip has no pulse module: a desktop user's goes through
      // ALSA's pulse plug-in (PULSE_SERVER names the benchmark's server).
      options.source = kBaresipOnServer;
      options.player = kBaresipOnServer;
    } else {
      // The tone goes out paced by aufile; what comes back is decoded and
      // left unplayed, as nothing drives the lone aubridge player.
      options.player = "aubridge,bench";
    }
    options.dumpAudio = false;
    if (!m_peer->start(registrar.port(), options, error)) return false;
    if (!registrar.waitForBindings(options.user, 1, milliseconds(10000))) {
      *error = "baresip did not register:\n" + m_peer->logText();
      return false;
    }
    return true;
  }
  // On a server baresip's loop waits while the plug-in opens and closes a
  // call's streams (its first call is answered in about 60 ms, where 4 ms
  // without), so the set-up calls at 10/s pile up behind each other for
  // seconds; the held calls start on a fresh baresip, as qxphone's do.
  bool prepareHeld(qxtest::KamailioRegistrar& registrar, std::string* error) override {
    if (!m_server) return true;
    m_peer.reset();
    return start(registrar, error);
  }
  pid_t pid() const override { return m_peer ? m_peer->pid() : 0; }
  std::string user() const override { return "bob"; }
  uint16_t sipPort() const override { return m_peer ? m_peer->sipPort() : 0; }
  std::string log() const override { return m_peer ? m_peer->logText() : std::string(); }
  std::string setup() const override {
    if (m_server)
      return std::string("baresip 1.0, auto-answer, on ") + qxtest::SoundServerName(*m_server) +
             " through ALSA's pulse plug-in (alsa,pulse as microphone and speaker: two streams a call, each "
             "its own connection to the server, which takes 64 at most; the same null devices as qxphone; "
             "nothing taken off)";
    return "baresip 1.0, auto-answer, aufile playing a 40 s tone (its whole file per call and a thread per call "
           "waking every 4 ms: both taken off, the wake-ups beyond one a packet at an empty wake-up's cost measured "
           "beside the calls), received audio to an aubridge player without a source, so no thread of its own";
  }
  std::optional<SourceHarness> harness() const override {
    if (m_server) return std::nullopt;  // a real device reader
    // The fixture's tone: 40 s of 16-bit samples at 8 kHz.
    return SourceHarness{50, 40.0 * 8000 * 2 / (1024.0 * 1024.0)};
  }

 private:
  static constexpr const char* kBaresipOnServer = "alsa,pulse";
  std::optional<qxtest::SoundServerKind> m_server;
  std::unique_ptr<qxtest::BaresipPeer> m_peer;
};

// ---- Measurements ----

std::optional<IdleFigures> measureIdle(const Phone& phone, const Options& o) {
  // Registration and start-up settle first.
  if (!pauseFor(milliseconds(2000))) return std::nullopt;
  qxbench::LoadWatch watch(phone.pid());
  if (!pauseFor(seconds(o.idleSeconds))) return std::nullopt;
  const std::optional<qxbench::Load> load = watch.finish();
  if (!load) return std::nullopt;
  IdleFigures f{load->cpuPercent, load->wakeupsPerSecond, load->rssMb, load->threads, o.idleSeconds};
  f.forced = load->forcedPerSecond;
  return f;
}

// Waits for SIPp to finish its calls; false when it had to be stopped.
bool finishSipp(qxtest::Sipp& sipp, seconds limit) {
  const auto end = Clock::now() + limit;
  while (sipp.running()) {
    if (g_interrupted || Clock::now() >= end) {
      sipp.stop();
      return false;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

std::vector<std::string> callArgs(const Phone& phone, int calls, int rate, milliseconds hold) {
  std::vector<std::string> args = phone.route().callee;
  args.insert(args.end(), {"-m", std::to_string(calls), "-l", std::to_string(calls), "-r", std::to_string(rate), "-d",
                           std::to_string(hold.count())});
  return args;
}

std::optional<SetupFigures> measureSetup(const Phone& phone, const Options& o, std::string* error) {
  qxtest::Sipp sipp;
  const seconds limit(o.setupCalls / o.setupRate + 30);
  sipp.setTimeout(limit);
  if (!sipp.start(phone.route().scenario, callArgs(phone, o.setupCalls, o.setupRate, milliseconds(100)), error,
                  phone.route().address)) {
    return std::nullopt;
  }
  if (!finishSipp(sipp, limit + seconds(5)) && g_interrupted) return std::nullopt;
  const qxtest::SetupTimes times = qxtest::setupTimes(qxtest::parseSippMessageLog(sipp.log("sipp.msg")));
  SetupFigures f;
  f.calls = times.calls;
  f.answered = times.answerMs.size();
  f.tried = times.tryingMs.size();
  f.tryingMedian = qxtest::percentile(times.tryingMs, 50);
  f.tryingP95 = qxtest::percentile(times.tryingMs, 95);
  f.provisionalMedian = qxtest::percentile(times.provisionalMs, 50);
  f.provisionalP95 = qxtest::percentile(times.provisionalMs, 95);
  f.answerMedian = qxtest::percentile(times.answerMs, 50);
  f.answerP95 = qxtest::percentile(times.answerMs, 95);
  f.first = qxtest::firstAnswer(qxtest::parseSippMessageLog(sipp.log("sipp.msg")));
  if (f.answered == 0) {
    *error = "no call was answered:\n" + sipp.log("sipp.out") + sipp.log("sipp.err").substr(0, 2000);
    return std::nullopt;
  }
  return f;
}

std::optional<HeldFigures> measureHeld(const Phone& phone, int calls, const Options& o, std::string* error) {
  constexpr int kRate = 25;
  const milliseconds ramp(1000 * calls / kRate + 1000);
  const milliseconds settle(3000);
  const milliseconds window(1000 * o.heldWindowSeconds);
  const std::optional<SourceHarness> harness = phone.harness();
  const milliseconds calibration = harness ? kPacingCalibration : milliseconds(0);
  // Held until the window and the pacing loop beside it have passed, with
  // room to spare.
  const milliseconds hold = ramp + settle + window + calibration + milliseconds(5000);
  qxtest::Sipp sipp;
  const seconds limit = std::chrono::duration_cast<seconds>(hold + ramp) + seconds(30);
  sipp.setTimeout(limit);
  std::vector<std::string> args = callArgs(phone, calls, kRate, hold);
  args.push_back("-rtp_echo");
  if (!sipp.start(phone.route().scenario, args, error, phone.route().address)) return std::nullopt;
  HeldFigures f;
  f.calls = calls;
  const auto established = [&] {
    int n = 0;
    // SIPp acknowledges refusals too: only answered calls count.
    for (const auto& [id, call] : qxtest::parseSippMessageLog(sipp.log("sipp.msg"))) {
      n += call.answerReceived != 0 && call.ackSent ? 1 : 0;
    }
    return n;
  };
  const auto end = Clock::now() + ramp + seconds(10);
  while ((f.established = established()) < calls && Clock::now() < end && sipp.running()) {
    if (!pauseFor(milliseconds(200))) return std::nullopt;
  }
  if (f.established < calls) {
    *error = std::to_string(f.established) + " of " + std::to_string(calls) + " calls established";
    return std::nullopt;
  }
  if (!pauseFor(settle)) return std::nullopt;
  qxbench::LoadWatch watch(phone.pid());
  if (!pauseFor(window)) return std::nullopt;
  const std::optional<qxbench::Load> load = watch.finish();
  if (!load) return std::nullopt;
  f.cpuPercent = load->cpuPercent;
  f.rssMb = load->rssMb;
  f.wakeups = load->wakeupsPerSecond;
  f.forced = load->forcedPerSecond;
  f.otherCpuPercent = std::max(0.0, load->cpuPercent - load->mainCpuPercent);
  f.otherWakeups = std::max(0.0, load->wakeupsPerSecond - load->mainWakeupsPerSecond);
  f.otherForced = std::max(0.0, load->forcedPerSecond - load->mainForcedPerSecond);
  f.otherThreads = load->otherThreadsSeen;
  f.busiest = qxbench::busiestThreads(*load, 4);
  if (harness && f.otherThreads > 0) {
    // The peer's pacing loop on as many threads of ours, the calls still
    // up: what its wake-ups cost where nothing is due, on the same cores
    // under the same load.
    qxbench::PacingLoop loop(f.otherThreads, harness->sleep);
    if (!pauseFor(calibration)) return std::nullopt;
    f.emptyWakeup = loop.finish();
  }
  finishSipp(sipp, limit);
  return f;
}

PhoneFigures measurePhone(Phone& phone, qxtest::KamailioRegistrar& registrar, bool haveSipp, const Options& o) {
  PhoneFigures figures;
  figures.ranWith = phone.setup();
  figures.harness = phone.harness();
  std::string error;
  std::printf("== %s: starting and registering\n", phone.name());
  std::fflush(stdout);
  if (!phone.start(registrar, &error)) {
    figures.note = "did not start: " + error.substr(0, 400);
    std::printf("%s %s\n", phone.name(), figures.note.c_str());
    return figures;
  }
  std::printf("== %s: idle for %d s\n", phone.name(), o.idleSeconds);
  std::fflush(stdout);
  figures.idle = measureIdle(phone, o);
  if (!haveSipp || g_interrupted) return figures;
  std::printf("== %s: %d calls at %d/s\n", phone.name(), o.setupCalls, o.setupRate);
  std::fflush(stdout);
  if (!phone.prepareCalls(&error)) {
    figures.note = "not ready for calls: " + error.substr(0, 400);
    return figures;
  }
  if (o.setupCalls > 0) {
    figures.setup = measureSetup(phone, o, &error);
    if (!figures.setup && !g_interrupted) std::printf("%s set-up: %s\n", phone.name(), error.c_str());
    if (!phone.prepareHeld(registrar, &error)) {
      figures.note = "not ready for held calls: " + error.substr(0, 400);
      return figures;
    }
  }
  for (int calls : o.held) {
    if (g_interrupted || !pauseFor(milliseconds(2000))) break;
    std::printf("== %s: %d held calls\n", phone.name(), calls);
    std::fflush(stdout);
    error.clear();
    if (auto held = measureHeld(phone, calls, o, &error)) {
      figures.held.push_back(*held);
    } else if (!g_interrupted) {
      std::printf("%s held calls: %s\n", phone.name(), error.c_str());
      // The summary says why a count is missing.
      figures.note += (figures.note.empty() ? "" : "; ") + std::to_string(calls) + " held calls: " + error;
    }
  }
  if (o.keepLogs) std::printf("--- %s log ---\n%s\n", phone.name(), phone.log().c_str());
  return figures;
}

// ---- Output ----

std::string number(double v, int decimals) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string verdict(bool met) { return met ? "met" : "NOT met"; }

// A phone's held calls' CPU (% of a core) less its test source's pacing,
// measured or (for the record) in proportion.
std::optional<double> comparableCpu(const PhoneFigures& f, size_t i,
                                    qxbench::PacingShare (*share)(const HeldFigures&,
                                                                  const SourceHarness&) = harnessShare) {
  if (i >= f.held.size()) return std::nullopt;
  if (!f.harness) return f.held[i].cpuPercent;
  return f.held[i].cpuPercent - share(f.held[i], *f.harness).cpuPercent;
}

// RSS per held call less the test source's copy of its file.
std::optional<double> comparableRssPerCall(const PhoneFigures& f) {
  const auto perCall = f.rssPerCallMb();
  if (!perCall || !f.harness) return perCall;
  return *perCall - f.harness->fileMbPerCall;
}

void printReport(const PhoneFigures& q, const PhoneFigures& b) {
  std::printf("\n%-34s %14s %14s %8s  %s\n", "call figures", "quorix", "baresip", "ratio", "goal");
  const auto row = [](const std::string& label, std::optional<double> ours, std::optional<double> theirs,
                      int decimals, const std::string& goal) {
    std::string ratio = "-";
    if (ours && theirs && *theirs > 0) ratio = number(*ours / *theirs, 2);
    std::printf("%-34s %14s %14s %8s  %s\n", label.c_str(), ours ? number(*ours, decimals).c_str() : "-",
                theirs ? number(*theirs, decimals).c_str() : "-", ratio.c_str(), goal.c_str());
  };
  const auto setupRow = [&](const char* label, double SetupFigures::*median, double SetupFigures::*p95) {
    std::optional<double> ours, theirs;
    if (q.setup) ours = (*q.setup).*median;
    if (b.setup) theirs = (*b.setup).*median;
    std::string goal = "median within " + number(kSetupRatioGoal, 1) + "x of baresip";
    if (ours && theirs && *theirs > 0) goal += ": " + verdict(*ours / *theirs <= kSetupRatioGoal);
    row(std::string(label) + " median, ms", ours, theirs, 2, goal);
    row(std::string(label) + " p95, ms", q.setup ? std::optional<double>((*q.setup).*p95) : std::nullopt,
        b.setup ? std::optional<double>((*b.setup).*p95) : std::nullopt, 2, "");
  };
  // baresip sends no 100: its first answer is the 180.
  setupRow("INVITE -> first 1xx", &SetupFigures::provisionalMedian, &SetupFigures::provisionalP95);
  setupRow("INVITE -> 200", &SetupFigures::answerMedian, &SetupFigures::answerP95);
  for (const auto* f : {&q, &b}) {
    if (f->setup) {
      std::printf("  %s: %zu calls, %zu answered, %zu with a 100 (INVITE -> 100 median %.2f ms, p95 %.2f)\n",
                  f == &q ? "quorix" : "baresip", f->setup->calls, f->setup->answered, f->setup->tried,
                  f->setup->tryingMedian, f->setup->tryingP95);
    }
  }
  // The first call, made as soon as the phone has started, against the
  // calls after it (for the record: the goal is the program's, called after
  // it idled, in bench_program).
  const auto firstOf = [](const PhoneFigures& f, double qxtest::FirstAnswer::*field) {
    return f.setup && f.setup->first ? std::optional<double>((*f.setup->first).*field) : std::nullopt;
  };
  row("INVITE -> 200 of the first call, ms", firstOf(q, &qxtest::FirstAnswer::firstMs),
      firstOf(b, &qxtest::FirstAnswer::firstMs), 2, "");
  row("  of the later calls, median, ms", firstOf(q, &qxtest::FirstAnswer::laterMedianMs),
      firstOf(b, &qxtest::FirstAnswer::laterMedianMs), 2, "");
  const auto idle = [](const PhoneFigures& f, double IdleFigures::*field) {
    return f.idle ? std::optional<double>((*f.idle).*field) : std::nullopt;
  };
  const auto idleGoal = [&](double IdleFigures::*field, double goal, const char* text) {
    const auto v = idle(q, field);
    return std::string(text) + (v ? ": " + verdict(*v < goal) : std::string());
  };
  row("idle CPU, % of a core", idle(q, &IdleFigures::cpuPercent), idle(b, &IdleFigures::cpuPercent), 3,
      idleGoal(&IdleFigures::cpuPercent, kIdleCpuGoal, "< 0.1 %"));
  row("idle wake-ups per second", idle(q, &IdleFigures::wakeups), idle(b, &IdleFigures::wakeups), 1,
      idleGoal(&IdleFigures::wakeups, kIdleWakeupGoal, "< 20"));
  row("  forced switches per second", idle(q, &IdleFigures::forced), idle(b, &IdleFigures::forced), 1, "");
  row("idle RSS, MB", idle(q, &IdleFigures::rssMb), idle(b, &IdleFigures::rssMb), 1, "");
  row("idle threads", q.idle ? std::optional<double>(q.idle->threads) : std::nullopt,
      b.idle ? std::optional<double>(b.idle->threads) : std::nullopt, 0, "");
  const auto heldAt = [](const PhoneFigures& f, size_t i) {
    return i < f.held.size() ? std::optional<HeldFigures>(f.held[i]) : std::nullopt;
  };
  for (size_t i = 0; i < std::max(q.held.size(), b.held.size()); ++i) {
    const auto ours = heldAt(q, i);
    const auto theirs = heldAt(b, i);
    const int calls = ours ? ours->calls : theirs->calls;
    std::string goal;
    const auto ourCpu = comparableCpu(q, i), theirCpu = comparableCpu(b, i);
    if (calls >= 99 && ourCpu && theirCpu && *theirCpu > 0) {
      goal = "ratio <= " + number(kHeldCpuRatioGoal, 2) +
             " (before): " + verdict(*ourCpu / *theirCpu <= kHeldCpuRatioGoal);
    }
    row("CPU at " + std::to_string(calls) + " held calls, % (as run)",
        ours ? std::optional<double>(ours->cpuPercent) : std::nullopt,
        theirs ? std::optional<double>(theirs->cpuPercent) : std::nullopt, 2, "");
    row("  less the test source's pacing", ourCpu, theirCpu, 2, goal);
    row("  less it in proportion (as before)", comparableCpu(q, i, proportionalShare),
        comparableCpu(b, i, proportionalShare), 2, "");
    row("  wake-ups per second (as run)", ours ? std::optional<double>(ours->wakeups) : std::nullopt,
        theirs ? std::optional<double>(theirs->wakeups) : std::nullopt, 0, "");
    row("  forced switches per second", ours ? std::optional<double>(ours->forced) : std::nullopt,
        theirs ? std::optional<double>(theirs->forced) : std::nullopt, 0, "");
    if (ours && !ours->busiest.empty()) std::printf("  quorix's busiest threads: %s\n", ours->busiest.c_str());
    if (theirs && !theirs->busiest.empty()) std::printf("  baresip's busiest threads: %s\n", theirs->busiest.c_str());
    if (theirs && b.harness) {
      const qxbench::PacingShare share = harnessShare(*theirs, *b.harness);
      const qxbench::PacingShare before = proportionalShare(*theirs, *b.harness);
      std::printf(
          "  baresip's %zu per-call threads: %.2f %% and %.0f wake-ups/s; the %.0f wake-ups beyond one a "
          "packet are taken off at %s us each (the same loop on %zu threads of ours): %.2f %% (in proportion, "
          "as before: %.2f %%)\n",
          theirs->otherThreads, theirs->otherCpuPercent, theirs->otherWakeups, share.wakeupsPerSecond,
          theirs->emptyWakeup ? number(theirs->emptyWakeup->nsPerWakeup / 1000, 1).c_str() : "-",
          theirs->emptyWakeup ? theirs->emptyWakeup->threads : 0, share.cpuPercent, before.cpuPercent);
    }
    row("RSS at " + std::to_string(calls) + " held calls, MB", ours ? std::optional<double>(ours->rssMb) : std::nullopt,
        theirs ? std::optional<double>(theirs->rssMb) : std::nullopt, 1, "");
  }
  const auto perCall = q.rssPerCallMb();
  row("RSS per held call, MB (as run)", perCall, b.rssPerCallMb(), 3, "");
  row("  less the test source's file", comparableRssPerCall(q), comparableRssPerCall(b), 3,
      std::string("< 0.15") + (perCall ? ": " + verdict(*perCall < kHeldRssPerCallGoal) : std::string()));
  for (const auto* f : {&q, &b}) std::printf("  %s ran as %s\n", f == &q ? "quorix" : "baresip", f->ranWith.c_str());
  for (const auto* f : {&q, &b}) {
    if (!f->note.empty()) std::printf("  %s: %s\n", f == &q ? "quorix" : "baresip", f->note.c_str());
  }
}

// A phone measured beside the table's two (qxphone through ALSA's plug-in,
// the program): its figures alone.
void printAlone(const PhoneFigures& f) {
  std::printf("\n%s\n", f.ranWith.c_str());
  if (f.idle) {
    std::printf("  idle: CPU %.3f %%, %.1f wake-ups/s, %.1f forced switches/s, RSS %.1f MB\n", f.idle->cpuPercent,
                f.idle->wakeups, f.idle->forced, f.idle->rssMb);
  }
  for (const HeldFigures& h : f.held) {
    std::printf("  %d held call(s): CPU %.2f %%, %.0f wake-ups/s, %.0f forced switches/s, RSS %.1f MB\n", h.calls,
                h.cpuPercent, h.wakeups, h.forced, h.rssMb);
    if (!h.busiest.empty()) std::printf("    busiest threads: %s\n", h.busiest.c_str());
  }
  if (!f.note.empty()) std::printf("  %s\n", f.note.c_str());
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    out += c;
  }
  return out + "\"";
}

void writeJson(const std::string& path, const std::map<std::string, PhoneFigures>& phones) {
  std::ostringstream j;
  j << "{\n  \"goals\": {\"setup_ratio\": " << kSetupRatioGoal << ", \"idle_cpu_percent\": " << kIdleCpuGoal
    << ", \"idle_wakeups_per_second\": " << kIdleWakeupGoal << ", \"held_cpu_ratio\": " << kHeldCpuRatioGoal
    << ", \"held_rss_per_call_mb\": " << kHeldRssPerCallGoal << ", \"first_answer_ratio\": 1.5},\n";
  j << "  \"phones\": {";
  bool firstPhone = true;
  for (const auto& [name, f] : phones) {
    j << (firstPhone ? "\n" : ",\n") << "    " << jsonText(name) << ": {\"note\": " << jsonText(f.note)
      << ", \"ran_with\": " << jsonText(f.ranWith);
    firstPhone = false;
    if (f.idle) {
      j << ", \"idle\": {\"seconds\": " << f.idle->seconds << ", \"cpu_percent\": " << f.idle->cpuPercent
        << ", \"wakeups_per_second\": " << f.idle->wakeups << ", \"forced_switches_per_second\": " << f.idle->forced
        << ", \"switches_per_second\": " << f.idle->wakeups + f.idle->forced << ", \"rss_mb\": " << f.idle->rssMb
        << ", \"threads\": " << f.idle->threads << "}";
    }
    if (f.setup) {
      j << ", \"setup\": {\"calls\": " << f.setup->calls << ", \"answered\": " << f.setup->answered
        << ", \"trying_median_ms\": " << f.setup->tryingMedian << ", \"trying_p95_ms\": " << f.setup->tryingP95
        << ", \"answer_median_ms\": " << f.setup->answerMedian << ", \"answer_p95_ms\": " << f.setup->answerP95
        << ", \"with_trying\": " << f.setup->tried << ", \"provisional_median_ms\": " << f.setup->provisionalMedian
        << ", \"provisional_p95_ms\": " << f.setup->provisionalP95;
      if (f.setup->first) {
        j << ", \"first_answer_ms\": " << f.setup->first->firstMs
          << ", \"later_answer_median_ms\": " << f.setup->first->laterMedianMs;
      }
      j << "}";
    }
    j << ", \"held\": [";
    for (size_t i = 0; i < f.held.size(); ++i) {
      const HeldFigures& h = f.held[i];
      j << (i ? ", " : "") << "{\"calls\": " << h.calls << ", \"cpu_percent\": " << h.cpuPercent
        << ", \"rss_mb\": " << h.rssMb << ", \"wakeups_per_second\": " << h.wakeups
        << ", \"forced_switches_per_second\": " << h.forced << ", \"switches_per_second\": " << h.wakeups + h.forced
        << ", \"other_threads\": " << h.otherThreads << ", \"other_cpu_percent\": " << h.otherCpuPercent
        << ", \"other_wakeups_per_second\": " << h.otherWakeups
        << ", \"other_forced_switches_per_second\": " << h.otherForced;
      // What the test source's pacing took, measured and in proportion;
      // the summary takes it off.
      if (f.harness) {
        const qxbench::PacingShare share = harnessShare(h, *f.harness);
        const qxbench::PacingShare before = proportionalShare(h, *f.harness);
        j << ", \"harness_cpu_percent\": " << share.cpuPercent
          << ", \"harness_wakeups_per_second\": " << share.wakeupsPerSecond
          << ", \"proportional_harness_cpu_percent\": " << before.cpuPercent
          << ", \"proportional_harness_wakeups_per_second\": " << before.wakeupsPerSecond;
        if (h.emptyWakeup) {
          j << ", \"empty_wakeup_us\": " << h.emptyWakeup->nsPerWakeup / 1000
            << ", \"calibration_threads\": " << h.emptyWakeup->threads;
        }
      }
      j << "}";
    }
    j << "]";
    if (auto perCall = f.rssPerCallMb()) j << ", \"rss_per_call_mb\": " << *perCall;
    if (f.harness) j << ", \"harness_rss_per_call_mb\": " << f.harness->fileMbPerCall;
    j << "}";
  }
  j << "\n  }\n}\n";
  std::ofstream out(path, std::ios::trunc);
  out << j.str();
  if (!out) std::fprintf(stderr, "bench_calls: cannot write %s\n", path.c_str());
}

void usage() {
  std::puts(
      "usage: bench_calls [--long] [--idle-seconds N] [--held-window N] [--json PATH] [--phone NAME] [--logs]\n"
      "                   [--setup-calls N] [--held N,M,...] [--audio-server pulseaudio|pipewire]\n"
      "qxphone beside baresip on loopback: call set-up (SIPp, 200 calls at 10/s), an idle\n"
      "registered account (kamailio), 1 and 99 held G.711 calls with RTP echoed by SIPp.\n"
      "  --long            idle for 60 s instead of 20 (or QX_BENCH_LONG=1)\n"
      "  --idle-seconds N  idle window\n"
      "  --held-window N   seconds measured with the calls held (default 10)\n"
      "  --setup-calls N   calls of the set-up figures (default 200; 0: none)\n"
      "  --held N,M,...    held calls measured, each count in turn (default 1,99)\n"
      "  --json PATH       write the figures as JSON\n"
      "  --phone NAME      quorix, quorix-alsa, program or baresip alone (on a sound server only,\n"
      "                    beside the others: quorix-alsa, qxphone through ALSA's pulse plug-in,\n"
      "                    and the program)\n"
      "  --logs            print each phone's log\n"
      "  --audio-server S  both phones on a PulseAudio or PipeWire server of the benchmark's own\n"
      "                    (baresip through ALSA's pulse plug-in)");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* l = std::getenv("QX_BENCH_LONG"); l && *l && std::strcmp(l, "0") != 0) o.idleSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--long") {
      o.idleSeconds = 60;
    } else if (arg == "--idle-seconds" && hasValue) {
      o.idleSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--held" && hasValue) {
      o.held.clear();
      std::istringstream counts(argv[++i]);
      for (std::string n; std::getline(counts, n, ',');) {
        if (std::atoi(n.c_str()) > 0) o.held.push_back(std::atoi(n.c_str()));
      }
      if (o.held.empty()) {
        usage();
        return 2;
      }
    } else if (arg == "--setup-calls" && hasValue) {
      o.setupCalls = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--held-window" && hasValue) {
      o.heldWindowSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--json" && hasValue) {
      o.json = argv[++i];
    } else if (arg == "--phone" && hasValue) {
      o.only = argv[++i];
    } else if (arg == "--logs") {
      o.keepLogs = true;
    } else if (arg == "--audio-server" && hasValue && qxbench::audioServerNamed(argv[i + 1])) {
      o.audioServer = qxbench::audioServerNamed(argv[++i]);
    } else {
      usage();
      return arg == "--help" ? 0 : 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);

  std::map<std::string, PhoneFigures> results = {{"quorix", {}}, {"baresip", {}}};
  const bool haveSipp = !qxtest::findProgram("sipp").empty();
  std::string whyNoBaresip;
  const bool haveBaresip = qxtest::BaresipPeer::available(&whyNoBaresip);
  if (!haveSipp) std::puts("sipp is not installed: call set-up and held calls skipped");
  if (!haveBaresip) {
    std::printf("%s: baresip's figures skipped\n", whyNoBaresip.c_str());
    results["baresip"].note = whyNoBaresip;
  }
  const std::string dir = qxtest::makeTempDir("qx-callbench-");
  if (!qxtest::KamailioRegistrar::available()) {
    std::puts("kamailio is not installed: every call figure skipped");
    for (auto& [name, f] : results) f.note = "kamailio is not installed";
  } else if (dir.empty()) {
    std::puts("no temp directory: every call figure skipped");
  } else {
    qxtest::KamailioRegistrar registrar;
    std::string error;
    if (!registrar.start(&error)) {
      std::printf("kamailio did not start: %s\n", error.c_str());
      for (auto& [name, f] : results) f.note = "kamailio did not start";
    } else {
      // One phone at a time, each on a fresh server when asked: neither
      // disturbs the other's figures.
      const auto onServer = [&](Phone& phone) {
        std::optional<qxtest::PulseServer> server;
        if (o.audioServer) server.emplace(qxbench::kServerDevices, *o.audioServer);
        if (server && !server->ready()) {
          std::printf("%s\n", server->why().c_str());
          results[phone.name()].note = server->why();
          results[phone.name()].ranWith = phone.setup();
          return;
        }
        results[phone.name()] = measurePhone(phone, registrar, haveSipp, o);
        if (server && o.keepLogs) std::printf("--- sound server log ---\n%s\n", server->daemonLog().c_str());
      };
      if (o.only.empty() || o.only == "quorix") {
        QuorixPhone phone(dir, o.audioServer);
        onServer(phone);
      }
      // The same phone as it reached a server before its own back end:
      // the figures that back end is held to.
      if (!g_interrupted && o.audioServer && (o.only.empty() || o.only == "quorix-alsa")) {
        QuorixPhone phone(dir, o.audioServer, ServerPath::kAlsaPlugin);
        onServer(phone);
      }
      // The program beside them on a sound server, as its users run it
      // (bench_program and bench_mouth_ear measure it on the virtual card).
      if (!g_interrupted && ((o.only.empty() && o.audioServer) || o.only == "program")) {
        ProgramPhone phone(dir, o.audioServer);
        onServer(phone);
      }
      if (haveBaresip && !g_interrupted && (o.only.empty() || o.only == "baresip")) {
        BaresipPhone phone(o.audioServer);
        onServer(phone);
      }
    }
  }
  if (!dir.empty() && std::getenv("QX_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  if (g_interrupted) {
    std::puts("interrupted: every peer stopped");
    return 130;
  }
  printReport(results["quorix"], results["baresip"]);
  for (const char* alone : {"quorix-alsa", "program"}) {
    if (const auto f = results.find(alone); f != results.end()) printAlone(f->second);
  }
  if (!o.json.empty()) writeJson(o.json, results);
  return 0;
}
