// bench_mouth_ear: how long a sound takes from one phone's microphone to the
// other phone's ear, on loopback with virtual sound cards, beside baresip
// in the same run; and what one call costs (CPU, wake-ups).
//
// The caller's microphone plays tone bursts (200 ms of 1 kHz every second or so).
// qxphone -> qxphone: both run with QUORIX_AUDIO_PROBE set, so every
// hand-over of the audio path writes the monotonic time at which it saw a
// burst's onset (platform/audio_probe.h): the microphone and the speaker
// on their own time lines (the sample's time), the others when they pass
// the packet on. Per burst: mouth-to-ear, mouth to wire, and the budget of
// each hand-over.
// qxphone -> the quorix program: the program runs offscreen with its engine
// on the virtual card, answering on its own; the same probes give its ear
// against qxphone's. Both callees are registered at kamailio and called
// through it, so each card starts after the caller's alike.
// The cost of one call: CPU and wake-ups (thread by thread) of both ends
// over the call's settled middle; the program as callee beside baresip's
// callee.
// baresip <-> baresip (kamailio between them): its file modules are its
// devices; aufile plays the bursts, and the times come from its sndfile
// dumps as they grow (polled every millisecond): the caller's encoder input
// is its mouth, the callee's decoder output its ear (its player is not
// driven). So the two are compared at the decoder's output, and our own
// speaker's figure is held against the 100 ms goal. aufile's thread (one per
// call) wakes every 4 ms where a sound card's reader wakes once a packet:
// its wake-ups beyond that are taken off baresip's figures of a call's
// cost, each at what an empty wake-up of that loop costs, measured on
// threads of ours running it beside the call just after the window (its
// CPU in proportion to those wake-ups, as taken before, is kept for the
// record); the dumps' writes (a few microseconds a packet) are not.
// Wake-ups are voluntary context switches; forced ones are counted apart.
// --audio-server runs qxphone -> qxphone alone on a sound server the
// benchmark starts as bench_calls does (a fresh one each call), each phone
// on devices of its own: the caller's microphone records the null sink a
// client of the benchmark plays the bursts into, the callee plays into
// another null sink, whose monitor that client records. The two ends are
// timed on the server's clock (bench/server_mouth_ear.h), so the figure
// counts what the server holds for the phones; the phones' own hand-overs
// in between come from their probes as on the virtual card.
// Figures go to stdout with the goals, and to a JSON file for summary.py.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include <tuple>
#include <vector>

#include "bench/proc_load.h"
#include "bench/server_mouth_ear.h"
#include "bench/sound_server.h"
#include "platform/audio_probe.h"
#include "platform/wav_file.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_stats.h"
#include "tests/interop/phone_process.h"
#include "tests/interop/program_home.h"

#ifndef QX_PHONE_PATH
#error "QX_PHONE_PATH must name qxphone"
#endif
#ifndef QX_QUORIX_PATH
#error "QX_QUORIX_PATH must name the quorix program"
#endif

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr double kMouthToEarLimitMs = 100;  // on virtual devices
constexpr double kMouthToWireLimitMs = 20;
constexpr int kBurstPeriodMs = 1000;
// A little over a second, so the bursts start at every place of a 20 ms
// packet as a talker's words do (67 samples further each time).
constexpr size_t kBurstPeriodSamples = kBurstPeriodMs * 8 + 67;
constexpr int kBurstMs = 200;
constexpr int kLeadMs = 300;  // silence before the first burst
constexpr double kBurstHz = 1000;

volatile sig_atomic_t g_interrupted = 0;
void onSignal(int) { g_interrupted = 1; }

bool pauseFor(milliseconds length) {
  const auto end = Clock::now() + length;
  while (!g_interrupted && Clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
  return !g_interrupted;
}

struct Options {
  // A call's cost is taken over all but its first and last 2 s: a longer
  // window evens out where the threads happen to run.
  int callSeconds = 24;
  // Each pair calls this often, in turns: one call's figures depend on
  // where the two cards' packets fall against each other and on where the
  // threads happen to run.
  int calls = 5;
  std::string json;
  std::string only;
  std::string program = QX_QUORIX_PATH;
  std::optional<qxtest::SoundServerKind> audioServer;  // else the virtual card
};

// Beside the microphone and speakers every benchmark's server has, the
// callee's own: its speaker, whose monitor is its ear, and a silent
// microphone.
constexpr const char* kCalleeDevices =
    "load-module module-null-sink sink_name=Ear rate=48000 sink_properties='device.description=\"Ear\"'\n"
    "load-module module-null-sink sink_name=Hush rate=48000 sink_properties='device.description=\"Hush\"'\n";
constexpr const char* kMouthSink = "Feed";  // the caller's microphone records its monitor
constexpr const char* kEarSink = "Ear";

bool writeWav(const std::string& path, const std::vector<int16_t>& samples, std::string* error) {
  qx::WavWriter w;
  if (!w.create(path, error)) return false;
  if (!w.append(samples.data(), samples.size())) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool writeBursts(const std::string& path, int seconds, std::string* error) {
  std::vector<int16_t> s(static_cast<size_t>(seconds) * 8000, 0);
  for (size_t i = 0; i < s.size(); ++i) {
    // Period starts at the burst; the file starts kLeadMs before one.
    const long at =
        static_cast<long>((i + kBurstPeriodSamples - static_cast<size_t>(kLeadMs) * 8) % kBurstPeriodSamples);
    if (at < kBurstMs * 8) s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kBurstHz * at / 8000.0));
  }
  return writeWav(path, s, error);
}

bool writeSilence(const std::string& path, int seconds, std::string* error) {
  return writeWav(path, std::vector<int16_t>(static_cast<size_t>(seconds) * 8000, 0), error);
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- Probe files ----

using StageTimes = std::map<std::string, std::vector<int64_t>>;  // stage -> onset µs

StageTimes readProbe(const std::string& path) {
  StageTimes out;
  std::ifstream in(path);
  std::string stage;
  long long us = 0;
  while (in >> stage >> us) out[stage].push_back(us);
  return out;
}

// The first time of `times` in [from, from + window).
std::optional<int64_t> firstAfter(const std::vector<int64_t>& times, int64_t from, int64_t windowUs) {
  for (int64_t t : times) {
    if (t >= from && t < from + windowUs) return t;
  }
  return std::nullopt;
}

struct CallFigures {
  std::string note;
  std::vector<double> mouthToEar;      // per burst after the first second, ms
  std::vector<double> mouthToWire;     // per burst, ms
  std::vector<double> mouthToDecoder;  // to the callee's decoder output, per burst after the first second
  std::vector<std::pair<std::string, double>> budget;  // stage, median ms after the one before
  double firstMs = NAN, lastMs = NAN;                  // first and last burst's mouth-to-ear
  std::optional<qxbench::Load> callerLoad, calleeLoad;  // each end over the settled call
  // What a test source's pacing took of each end's load (baresip's aufile
  // thread wakes every 4 ms, a sound card's reader once a packet); the
  // figures compared are the loads less these. Measured, and in proportion
  // to the wake-ups as before (for the record).
  qxbench::PacingShare callerPacing, calleePacing;
  qxbench::PacingShare callerProportional, calleeProportional;
  // What an empty wake-up of the pacing loop cost beside the call.
  std::optional<qxbench::PacingLoop::Cost> emptyWakeup;
  // Each end as the figures were taken before: all switches counted as
  // wake-ups, the pacing taken off in proportion, and of several calls the
  // median by that CPU (for the record).
  struct AsBefore {
    double cpuPercent = NAN, switchesPerSecond = NAN;
  };
  AsBefore callerAsBefore, calleeAsBefore;
  // Merged from several calls: each call's own median ear and each end's CPU.
  std::vector<double> earPerCall, callerCpuPerCall, calleeCpuPerCall;
  // On a sound server: its devices' and the measuring streams' latencies,
  // each call's (the merged figures hold every call's).
  std::vector<qxbench::ServerLatencies> server;
  double medianMouthToEar() const { return median(mouthToEar); }
  double medianMouthToWire() const { return median(mouthToWire); }
  double medianMouthToDecoder() const { return median(mouthToDecoder); }
};

// The hand-overs in the order a sound takes them: the caller's, then the callee's.
const char* const kCallerStages[] = {"mic", "device-queued", "mixer-mic", "stream-out", "socket-queued"};
const char* const kCalleeStages[] = {"stream-in", "mixer-speaker", "device-written", "speaker"};

void figuresFromProbes(const StageTimes& caller, const StageTimes& callee, CallFigures* f) {
  const auto mic = caller.find("mic");
  if (mic == caller.end() || mic->second.empty()) {
    f->note = "no burst left the caller's microphone";
    return;
  }
  const int64_t window = static_cast<int64_t>(kBurstPeriodMs - 100) * 1000;
  std::map<std::string, std::vector<double>> hops;
  const int64_t callStart = mic->second.front();
  for (int64_t m : mic->second) {
    std::vector<std::pair<std::string, int64_t>> seen = {{"mic", m}};
    bool complete = true;
    for (const char* s : kCallerStages) {
      if (std::strcmp(s, "mic") == 0) continue;
      const auto it = caller.find(s);
      const auto t = it == caller.end() ? std::nullopt : firstAfter(it->second, seen.back().second, window);
      if (!t) {
        complete = false;
        break;
      }
      seen.emplace_back(s, *t);
    }
    if (!complete) continue;
    f->mouthToWire.push_back((seen.back().second - m) / 1000.0);
    for (const char* s : kCalleeStages) {
      const auto it = callee.find(s);
      const auto t = it == callee.end() ? std::nullopt : firstAfter(it->second, seen.back().second, window);
      if (!t) {
        complete = false;
        break;
      }
      seen.emplace_back(s, *t);
    }
    if (!complete) continue;
    const double ear = (seen.back().second - m) / 1000.0;
    if (std::isnan(f->firstMs)) f->firstMs = ear;
    f->lastMs = ear;
    // The first second of a call may still settle.
    if (m - callStart < 1000000) continue;
    f->mouthToEar.push_back(ear);
    for (const auto& [stage, t] : seen) {
      if (stage == "stream-in") f->mouthToDecoder.push_back((t - m) / 1000.0);
    }
    for (size_t i = 1; i < seen.size(); ++i) {
      hops[seen[i].first].push_back((seen[i].second - seen[i - 1].second) / 1000.0);
    }
  }
  for (const char* s : kCallerStages) {
    if (hops.count(s)) f->budget.emplace_back(s, median(hops[s]));
  }
  for (const char* s : kCalleeStages) {
    if (hops.count(s)) f->budget.emplace_back(s, median(hops[s]));
  }
  if (f->mouthToEar.empty() && f->note.empty()) f->note = "no burst reached the callee's speaker";
}

// aufile's thread: it sleeps 4 ms, then looks at the clock for a packet due.
constexpr std::chrono::microseconds kAufileSleep(4000);
constexpr int kPacketsPerSecond = 50;
// How long the pacing loop runs beside a baresip call after the window.
constexpr std::chrono::seconds kPacingCalibration(4);

// What a call costs at each end over its settled middle: from 2 s after it
// connected, for all but the last 2 s of it. Given a test source's sleep,
// that source's loop then runs on as many threads of ours as the two ends
// had besides their first, beside the call, for what its empty wake-ups
// cost.
class CallCost {
 public:
  CallCost(pid_t caller, pid_t callee, const Options& o,
           std::optional<std::chrono::microseconds> pacingSleep = std::nullopt)
      : m_caller(caller),
        m_callee(callee),
        m_from(Clock::now() + std::chrono::seconds(2)),
        m_to(m_from + std::chrono::seconds(std::max(1, o.callSeconds - 4))),
        m_pacingSleep(pacingSleep) {}
  // Called often while the call runs; true once the figures are in.
  bool poll(CallFigures* f) {
    const auto now = Clock::now();
    if (!m_callerWatch && !m_done && !m_loop && now >= m_from) {
      m_callerWatch = std::make_unique<qxbench::LoadWatch>(m_caller);
      m_calleeWatch = std::make_unique<qxbench::LoadWatch>(m_callee);
    }
    if (m_callerWatch && now >= m_to) {
      f->callerLoad = m_callerWatch->finish();
      f->calleeLoad = m_calleeWatch->finish();
      m_callerWatch.reset();
      m_calleeWatch.reset();
      size_t threads = 0;
      for (const auto* load : {&f->callerLoad, &f->calleeLoad}) threads += *load ? (*load)->otherThreadsSeen : 0;
      if (m_pacingSleep && threads > 0) {
        m_loop = std::make_unique<qxbench::PacingLoop>(threads, *m_pacingSleep);
        m_loopEnd = now + kPacingCalibration;
      } else {
        m_done = true;
      }
    }
    if (m_loop && now >= m_loopEnd) {
      f->emptyWakeup = m_loop->finish();
      m_loop.reset();
      m_done = true;
    }
    return m_done;
  }
  // Waits for the figures; false when interrupted.
  bool wait(CallFigures* f) {
    while (!poll(f)) {
      if (!pauseFor(milliseconds(20))) return false;
    }
    return true;
  }

 private:
  pid_t m_caller, m_callee;
  Clock::time_point m_from, m_to;
  std::unique_ptr<qxbench::LoadWatch> m_callerWatch, m_calleeWatch;
  std::optional<std::chrono::microseconds> m_pacingSleep;
  std::unique_ptr<qxbench::PacingLoop> m_loop;
  Clock::time_point m_loopEnd;
  bool m_done = false;
};

// ---- qxphone <-> qxphone ----

// Both registered at kamailio, the caller calls through it: the INVITE
// takes the same road as the one to the program, so each callee's sound
// card starts as far behind the caller's as the other's. (A mixer round
// waits up to a packet for what arrived before it, depending on where the
// two cards' packets fall against each other.)
CallFigures measureQxphones(const std::string& dir, const Options& o) {
  CallFigures f;
  if (!qxtest::KamailioRegistrar::available()) {
    f.note = "kamailio is not installed";
    return f;
  }
  std::string error;
  if (!writeBursts(dir + "/bursts.wav", 30, &error) || !writeSilence(dir + "/silence.wav", 2, &error)) {
    f.note = error;
    return f;
  }
  qxtest::KamailioRegistrar registrar;
  if (!registrar.start(&error)) {
    f.note = "kamailio did not start: " + error;
    return f;
  }
  const std::string at = "127.0.0.1:" + std::to_string(registrar.port());
  const std::string callerProbe = dir + "/caller.probe", calleeProbe = dir + "/callee.probe";
  std::filesystem::remove(callerProbe);
  std::filesystem::remove(calleeProbe);
  // On a server each phone takes the devices PULSE_SINK and PULSE_SOURCE
  // name as its defaults: the caller the server's, the callee its own.
  std::optional<qxtest::PulseServer> server;
  std::vector<std::string> callerAudio = {"QUORIX_AUDIO=virtual", "QUORIX_VIRTUAL_MIC=" + dir + "/bursts.wav"};
  std::vector<std::string> calleeAudio = {"QUORIX_AUDIO=virtual", "QUORIX_VIRTUAL_MIC=" + dir + "/silence.wav",
                                          "QUORIX_VIRTUAL_SPEAKER=" + dir + "/callee-speaker.wav"};
  if (o.audioServer) {
    server.emplace(std::string(qxbench::kServerDevices) + kCalleeDevices, *o.audioServer);
    if (!server->ready()) {
      f.note = server->why();
      return f;
    }
    callerAudio = {"QUORIX_AUDIO=pulse"};
    calleeAudio = {"QUORIX_AUDIO=pulse", std::string("PULSE_SINK=") + kEarSink, "PULSE_SOURCE=Hush.monitor"};
  }
  callerAudio.push_back("QUORIX_AUDIO_PROBE=" + callerProbe);
  calleeAudio.push_back("QUORIX_AUDIO_PROBE=" + calleeProbe);
  qxtest::PhoneProcess callee(QX_PHONE_PATH), caller(QX_PHONE_PATH);
  if (!callee.start({"--user", "alice", "--password", "secret", "--realm", qxtest::KamailioRegistrar::kRealm,
                     "--registrar", at, "--auto-answer"},
                    calleeAudio, dir + "/callee.out", &error)) {
    f.note = "callee did not start: " + error;
    return f;
  }
  if (!registrar.waitForBindings("alice", 1, milliseconds(10000))) {
    f.note = "the callee did not register:\n" + callee.output();
    return f;
  }
  // The server's mouth plays from before the call: what its microphone
  // hears before the call counts for nothing.
  qxbench::ServerMouthEar serverEnds;
  if (server && !serverEnds.start(kMouthSink, kEarSink, &error)) {
    f.note = "the benchmark's own client of " + std::string(qxtest::SoundServerName(*o.audioServer)) + ": " + error;
    return f;
  }
  if (!caller.start({"--user", "bob", "--password", "secret2", "--realm", qxtest::KamailioRegistrar::kRealm,
                     "--registrar", at, "--call", "alice", "--hangup-after", std::to_string(o.callSeconds)},
                    callerAudio, dir + "/caller.out", &error)) {
    f.note = "caller did not start: " + error;
    return f;
  }
  if (!caller.waitLine("connected ", milliseconds(15000))) {
    f.note = "the call did not connect:\n" + caller.output() + callee.output();
    return f;
  }
  const int64_t connectedUs = qx::monotonicUs();
  serverEnds.countFrom(connectedUs);
  CallCost(caller.pid(), callee.pid(), o).wait(&f);
  caller.waitLine("disconnected ", milliseconds(1000 * o.callSeconds + 5000));
  caller.stop(milliseconds(3000));
  callee.stop(milliseconds(3000));
  StageTimes callerStages = readProbe(callerProbe), calleeStages = readProbe(calleeProbe);
  if (server) {
    serverEnds.stop();
    // The ends on the server's clock stand for the devices' own.
    std::vector<int64_t>& mouth = callerStages["mic"];
    for (int64_t t : serverEnds.mouthOnsets()) {
      if (t >= connectedUs) mouth.push_back(t);
    }
    std::sort(mouth.begin(), mouth.end());
    calleeStages["speaker"] = serverEnds.earOnsets();
    std::sort(calleeStages["speaker"].begin(), calleeStages["speaker"].end());
    f.server.push_back(serverEnds.latencies());
  }
  figuresFromProbes(callerStages, calleeStages, &f);
  return f;
}

// ---- qxphone -> the program ----

// The quorix program answers on its own, registered at kamailio; qxphone,
// registered there too, calls it through kamailio. The program's ear is its
// virtual card's speaker file, found by the same probe as qxphone's.
CallFigures measureProgram(const std::string& dir, const Options& o) {
  CallFigures f;
  if (!qxtest::KamailioRegistrar::available()) {
    f.note = "kamailio is not installed";
    return f;
  }
  std::string error;
  if (!writeBursts(dir + "/bursts.wav", 30, &error) || !writeSilence(dir + "/silence.wav", 2, &error)) {
    f.note = error;
    return f;
  }
  qxtest::KamailioRegistrar registrar;
  if (!registrar.start(&error)) {
    f.note = "kamailio did not start: " + error;
    return f;
  }
  const std::string callerProbe = dir + "/program-caller.probe", programProbe = dir + "/program.probe";
  std::filesystem::remove(callerProbe);
  std::filesystem::remove(programProbe);
  qxtest::ProgramHome home(dir + "/program", o.program);
  // Calls are answered at once.
  if (!home.writeSettings(registrar.port(), &error, "[\\System]\nbool Remember_AA = true\nbool State_AA = true\n")) {
    f.note = "program settings: " + error;
    return f;
  }
  qxtest::ChildProcess program;
  if (!home.start(program, &error,
                  {"QUORIX_VIRTUAL_MIC=" + dir + "/silence.wav",
                   "QUORIX_VIRTUAL_SPEAKER=" + dir + "/program-speaker.wav", "QUORIX_AUDIO_PROBE=" + programProbe})) {
    f.note = "the program did not start: " + error;
    return f;
  }
  if (!registrar.waitForBindings("alice", 1, milliseconds(20000))) {
    f.note = "the program did not register:\n" + home.log().substr(0, 2000) + home.output().substr(0, 1000);
    return f;
  }
  qxtest::PhoneProcess caller(QX_PHONE_PATH);
  if (!caller.start(
          {"--user", "bob", "--password", "secret2", "--realm", qxtest::KamailioRegistrar::kRealm, "--registrar",
           "127.0.0.1:" + std::to_string(registrar.port()), "--call", "alice", "--hangup-after",
           std::to_string(o.callSeconds)},
          {"QUORIX_AUDIO=virtual", "QUORIX_VIRTUAL_MIC=" + dir + "/bursts.wav", "QUORIX_AUDIO_PROBE=" + callerProbe},
          dir + "/program-caller.out", &error)) {
    f.note = "caller did not start: " + error;
    return f;
  }
  if (!caller.waitLine("connected ", milliseconds(15000))) {
    f.note = "the call to the program did not connect:\n" + caller.output() + home.log().substr(0, 2000);
    return f;
  }
  CallCost(caller.pid(), program.pid(), o).wait(&f);
  caller.waitLine("disconnected ", milliseconds(1000 * o.callSeconds + 5000));
  caller.stop(milliseconds(3000));
  program.stop(milliseconds(5000));
  figuresFromProbes(readProbe(callerProbe), readProbe(programProbe), &f);
  return f;
}

// ---- baresip <-> baresip ----

// Watches a growing WAV file of 8 kHz mono 16-bit and notes when onsets
// appear in it.
class WavWatcher {
 public:
  explicit WavWatcher(bool mouth) : m_mouth(mouth) {}
  void poll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    if (m_dataAt == 0) {
      char head[512] = {};
      in.read(head, sizeof head);
      const std::string h(head, static_cast<size_t>(in.gcount()));
      const size_t data = h.find("data");
      if (data == std::string::npos || data + 8 > h.size()) return;
      m_dataAt = data + 8;
      m_read = m_dataAt;
      in.clear();
    }
    in.seekg(static_cast<std::streamoff>(m_read));
    std::vector<char> bytes(65536);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const size_t got = static_cast<size_t>(in.gcount()) & ~size_t{1};
    if (got == 0) return;
    const int64_t now = qx::monotonicUs();
    m_read += got;
    std::vector<int16_t> s(got / 2);
    std::memcpy(s.data(), bytes.data(), got);
    const long k = m_finder.find(s.data(), s.size());
    if (k < 0) return;
    // The mouth spoke the chunk before handing it over; the ear plays it from now on.
    m_onsets.push_back(m_mouth ? now - static_cast<int64_t>(s.size() - static_cast<size_t>(k)) * 125 : now + k * 125);
  }
  const std::vector<int64_t>& onsets() const { return m_onsets; }

 private:
  bool m_mouth;
  size_t m_dataAt = 0, m_read = 0;
  qx::AudioOnsetFinder m_finder;
  std::vector<int64_t> m_onsets;
};

std::string dumpOf(const std::string& dir, const char* suffix) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/dumps", ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 8 && name.compare(name.size() - 8, 8, suffix) == 0) return e.path().string();
  }
  return {};
}

CallFigures measureBaresips(const Options& o) {
  CallFigures f;
  std::string why;
  if (!qxtest::BaresipPeer::available(&why) || !qxtest::KamailioRegistrar::available()) {
    f.note = why.empty() ? "kamailio is not installed" : why;
    return f;
  }
  qxtest::KamailioRegistrar registrar;
  std::string error;
  if (!registrar.start(&error)) {
    f.note = "kamailio did not start: " + error;
    return f;
  }
  qxtest::BaresipPeer caller, callee;
  qxtest::BaresipOptions co, ce;
  co.user = "bob";
  co.password = "secret2";
  co.player = ce.player = "aubridge,bench";
  ce.user = "carol";
  ce.password = "secret3";
  if (!caller.startRegistered(registrar, co, &error) || !callee.startRegistered(registrar, ce, &error)) {
    f.note = "baresip did not start: " + error.substr(0, 400);
    return f;
  }
  // aufile opens its file when the call's audio starts.
  // Longer than the call and the pacing loop after its window: aufile ends
  // the call's sound at the end of its file.
  const int fileSeconds = std::max(30, o.callSeconds + static_cast<int>(kPacingCalibration.count()) + 4);
  if (!writeBursts(caller.dir() + "/tone.wav", fileSeconds, &error) ||
      !writeSilence(callee.dir() + "/tone.wav", fileSeconds, &error)) {
    f.note = error;
    return f;
  }
  if (!caller.command("dial", "sip:carol@" + std::string(qxtest::KamailioRegistrar::kRealm), &error)) {
    f.note = "dial: " + error;
    return f;
  }
  if (!caller.waitEvent("CALL_ESTABLISHED", 1, milliseconds(10000))) {
    f.note = "the baresip call did not connect";
    return f;
  }
  WavWatcher mouth(true), ear(false);
  const auto end = Clock::now() + std::chrono::seconds(o.callSeconds);
  CallCost cost(caller.pid(), callee.pid(), o, kAufileSleep);
  std::string enc, dec;
  bool costDone = false;
  while ((Clock::now() < end || !costDone) && !g_interrupted) {
    if (enc.empty()) enc = dumpOf(caller.dir(), "-enc.wav");
    if (dec.empty()) dec = dumpOf(callee.dir(), "-dec.wav");
    if (!enc.empty()) mouth.poll(enc);
    if (!dec.empty()) ear.poll(dec);
    costDone = cost.poll(&f);
    std::this_thread::sleep_for(milliseconds(1));
  }
  caller.command("hangup", "", &error);
  // Each end's threads but its first are its aufile source's (one per
  // call; its aubridge player has no source, so no thread): what they woke
  // beyond once a packet is the test source's.
  for (const auto& [load, pacing, proportional] : {std::tuple{&f.callerLoad, &f.callerPacing, &f.callerProportional},
                                                   std::tuple{&f.calleeLoad, &f.calleePacing, &f.calleeProportional}}) {
    if (!*load) continue;
    const qxbench::Load& l = **load;
    const double wakeups = std::max(0.0, l.wakeupsPerSecond - l.mainWakeupsPerSecond);
    const double switches = std::max(0.0, l.switchesPerSecond() - l.mainWakeupsPerSecond - l.mainForcedPerSecond);
    const double cpu = std::max(0.0, l.cpuPercent - l.mainCpuPercent);
    *pacing = qxbench::measuredPacingShare(cpu, wakeups, l.otherThreadsSeen, kPacketsPerSecond,
                                           f.emptyWakeup ? f.emptyWakeup->nsPerWakeup : 0);
    *proportional = qxbench::pacingShare(cpu, switches, l.otherThreadsSeen, kPacketsPerSecond);
  }
  StageTimes a, b;
  a["mic"] = mouth.onsets();
  a["socket-queued"] = mouth.onsets();  // its encoder input goes out at once
  b["speaker"] = ear.onsets();
  // Only the ends of the path are known.
  const int64_t window = static_cast<int64_t>(kBurstPeriodMs - 100) * 1000;
  for (int64_t m : mouth.onsets()) {
    const auto t = firstAfter(ear.onsets(), m, window);
    if (!t) continue;
    const double ms = (*t - m) / 1000.0;
    if (std::isnan(f.firstMs)) f.firstMs = ms;
    f.lastMs = ms;
    if (m - mouth.onsets().front() >= 1000000) f.mouthToDecoder.push_back(ms);
  }
  if (f.mouthToDecoder.empty()) f.note = "no burst found in baresip's dumps";
  return f;
}

// ---- Several calls of one pair ----

// The calls of one pair as one: every burst of every call, each hand-over's
// median over the calls' medians, and the load of the median call (by its
// CPU) at each end.
CallFigures mergeCalls(const std::vector<CallFigures>& calls) {
  CallFigures m;
  std::vector<double> firsts, lasts;
  std::map<std::string, std::vector<double>> stages;
  std::vector<std::string> order;
  struct End {
    qxbench::Load load;
    qxbench::PacingShare pacing, proportional;
    std::optional<qxbench::PacingLoop::Cost> emptyWakeup;
  };
  std::vector<End> callers, callees;
  for (const CallFigures& f : calls) {
    if (!f.note.empty()) m.note += (m.note.empty() ? "" : "; ") + f.note;
    m.mouthToEar.insert(m.mouthToEar.end(), f.mouthToEar.begin(), f.mouthToEar.end());
    m.mouthToWire.insert(m.mouthToWire.end(), f.mouthToWire.begin(), f.mouthToWire.end());
    m.mouthToDecoder.insert(m.mouthToDecoder.end(), f.mouthToDecoder.begin(), f.mouthToDecoder.end());
    if (!std::isnan(f.firstMs)) firsts.push_back(f.firstMs);
    if (!std::isnan(f.lastMs)) lasts.push_back(f.lastMs);
    for (const auto& [stage, ms] : f.budget) {
      if (!stages.count(stage)) order.push_back(stage);
      stages[stage].push_back(ms);
    }
    m.server.insert(m.server.end(), f.server.begin(), f.server.end());
    if (f.callerLoad) callers.push_back({*f.callerLoad, f.callerPacing, f.callerProportional, f.emptyWakeup});
    if (f.calleeLoad) callees.push_back({*f.calleeLoad, f.calleePacing, f.calleeProportional, f.emptyWakeup});
    if (!f.mouthToEar.empty()) m.earPerCall.push_back(f.medianMouthToEar());
    if (f.callerLoad) m.callerCpuPerCall.push_back(f.callerLoad->cpuPercent - f.callerPacing.cpuPercent);
    if (f.calleeLoad) m.calleeCpuPerCall.push_back(f.calleeLoad->cpuPercent - f.calleePacing.cpuPercent);
  }
  m.firstMs = median(firsts);
  m.lastMs = median(lasts);
  for (const std::string& stage : order) m.budget.emplace_back(stage, median(stages[stage]));
  // The median call by the CPU that is compared (less a test source's
  // pacing), and the one the figures took before (less it in proportion).
  const auto medianBy = [](std::vector<End> ends, qxbench::PacingShare End::*share) {
    std::sort(ends.begin(), ends.end(), [share](const End& a, const End& b) {
      return a.load.cpuPercent - (a.*share).cpuPercent < b.load.cpuPercent - (b.*share).cpuPercent;
    });
    return ends[(ends.size() - 1) / 2];
  };
  for (const auto& [ends, load, pacing, asBefore] :
       {std::tuple{&callers, &m.callerLoad, &m.callerPacing, &m.callerAsBefore},
        std::tuple{&callees, &m.calleeLoad, &m.calleePacing, &m.calleeAsBefore}}) {
    if (ends->empty()) continue;
    const End measured = medianBy(*ends, &End::pacing);
    *load = measured.load;
    *pacing = measured.pacing;
    if (measured.emptyWakeup) m.emptyWakeup = measured.emptyWakeup;
    const End before = medianBy(*ends, &End::proportional);
    asBefore->cpuPercent = before.load.cpuPercent - before.proportional.cpuPercent;
    asBefore->switchesPerSecond = before.load.switchesPerSecond() - before.proportional.wakeupsPerSecond;
  }
  return m;
}

// ---- Output ----

std::string num(double v, int decimals = 1) {
  if (std::isnan(v)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

// "lowest-highest" of the calls' own figures; "-" without any.
std::string spread(const std::vector<double>& values, int decimals) {
  if (values.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  return num(*lo, decimals) + "-" + num(*hi, decimals);
}

double ratioOf(double a, double b) { return !std::isnan(a) && !std::isnan(b) && b > 0 ? a / b : NAN; }

std::string goalText(const std::string& goal, double ratio, double limit) {
  if (std::isnan(ratio)) return goal;
  return goal + ": " + (ratio <= limit ? "met" : "NOT met");
}

// A call's load at one end, less what a test source's pacing took.
double loadOf(const std::optional<qxbench::Load>& load, const qxbench::PacingShare& pacing, bool cpu) {
  if (!load) return NAN;
  return cpu ? load->cpuPercent - pacing.cpuPercent : load->wakeupsPerSecond - pacing.wakeupsPerSecond;
}

// q: qxphone -> qxphone, p: qxphone -> the program, b: baresip -> baresip.
// The medians over a pair's calls of what its sound server reported.
struct ServerMedians {
  double mouthSinkMs = NAN, earSinkMs = NAN, earSourceMs = NAN;
  int underruns = 0, overruns = 0;
};

ServerMedians serverMedians(const CallFigures& f) {
  ServerMedians m;
  std::vector<double> mouth, ear, source;
  for (const qxbench::ServerLatencies& l : f.server) {
    mouth.push_back(l.mouthSinkMs);
    ear.push_back(l.earSinkMs);
    source.push_back(l.earSourceMs);
    m.underruns += l.underruns;
    m.overruns += l.overruns;
  }
  m.mouthSinkMs = median(mouth);
  m.earSinkMs = median(ear);
  m.earSourceMs = median(source);
  return m;
}

void printReport(const CallFigures& q, const CallFigures& p, const CallFigures& b, const Options& o) {
  const int calls = o.calls;
  std::printf(
      "\nmouth-to-ear (%s, G.711 on loopback; medians over the bursts after the first second\n"
      "of %d call(s) of each pair)\n",
      o.audioServer ? (std::string("on ") + qxtest::SoundServerName(*o.audioServer) +
                       "'s null devices, both ends on the server's clock")
                          .c_str()
                    : "virtual sound cards",
      calls);
  const auto line = [](const std::string& label, double a, double c, double d, double ratio, const std::string& goal,
                       int decimals = 1) {
    std::printf("%-40s %9s %9s %9s %7s  %s\n", label.c_str(), num(a, decimals).c_str(), num(c, decimals).c_str(),
                num(d, decimals).c_str(), num(ratio, 2).c_str(), goal.c_str());
  };
  std::printf("%-40s %9s %9s %9s %7s  %s\n", "figure", "qxphone", "program", "baresip", "ratio", "goal");
  const double qm = q.medianMouthToEar(), pm = p.medianMouthToEar();
  std::string earGoal = "qxphone < " + num(kMouthToEarLimitMs, 0) + " ms";
  if (!std::isnan(qm)) earGoal += qm < kMouthToEarLimitMs ? ": met" : ": NOT met";
  line("mouth-to-ear (callee's speaker), ms", qm, pm, NAN, ratioOf(pm, qm),
       earGoal + "; " + goalText("program's ear <= qxphone's", ratioOf(pm, qm), 1.0));
  // Which way the comparison falls may be the calls' luck: how the 20 ms
  // of a round fall between the two directions is set at each call's start.
  std::printf("%-40s %9s %9s\n", "  each call's own, ms", spread(q.earPerCall, 1).c_str(),
              spread(p.earPerCall, 1).c_str());
  // baresip's player is not driven: its ear is its decoder's output.
  const double qd = q.medianMouthToDecoder(), pd = p.medianMouthToDecoder(), bd = b.medianMouthToDecoder();
  line("mouth to callee's decoder output, ms", qd, pd, bd, ratioOf(qd, bd),
       goalText("qxphone <= baresip's", ratioOf(qd, bd), 1.0));
  line("  first burst, ms", q.firstMs, p.firstMs, b.firstMs, NAN, "");
  line("  last burst, ms", q.lastMs, p.lastMs, b.lastMs, NAN, "");
  const double w = q.medianMouthToWire();
  line("mouth to wire, ms", w, p.medianMouthToWire(), NAN, NAN,
       goalText("<= " + num(kMouthToWireLimitMs, 0) + " ms", w / kMouthToWireLimitMs, 1.0));
  double window = 0;
  for (const CallFigures* f : {&q, &p, &b}) {
    if (f->callerLoad) window = std::max(window, f->callerLoad->seconds);
  }
  std::printf(
      "\none call, over %.0f s of its settled middle; of %d call(s) the one with the median CPU at each end\n"
      "(the program is the callee; ratio: ours / baresip's; wake-ups are voluntary switches; baresip less its\n"
      "aufile threads' wake-ups beyond one a packet at %s us each, an empty wake-up of that loop measured\n"
      "beside the call: caller %.2f %% and %.0f/s, callee %.2f %% and %.0f/s taken off)\n",
      window, calls, b.emptyWakeup ? num(b.emptyWakeup->nsPerWakeup / 1000, 1).c_str() : "-", b.callerPacing.cpuPercent,
      b.callerPacing.wakeupsPerSecond, b.calleePacing.cpuPercent, b.calleePacing.wakeupsPerSecond);
  const auto forced = [](const std::optional<qxbench::Load>& load) { return load ? load->forcedPerSecond : NAN; };
  for (bool cpu : {true, false}) {
    const int d = cpu ? 2 : 0;
    const double qc = loadOf(q.callerLoad, q.callerPacing, cpu), bc = loadOf(b.callerLoad, b.callerPacing, cpu);
    line(cpu ? "caller's CPU, % of a core" : "caller's wake-ups per second", qc, NAN, bc, ratioOf(qc, bc),
         goalText("qxphone <= baresip's", ratioOf(qc, bc), 1.0), d);
    if (cpu) {
      line("  as before (pacing in proportion)", q.callerAsBefore.cpuPercent, NAN, b.callerAsBefore.cpuPercent,
           ratioOf(q.callerAsBefore.cpuPercent, b.callerAsBefore.cpuPercent), "", d);
    } else {
      line("  forced switches per second", forced(q.callerLoad), NAN, forced(b.callerLoad),
           ratioOf(forced(q.callerLoad), forced(b.callerLoad)), "", d);
      line("  all switches, as before", q.callerAsBefore.switchesPerSecond, NAN, b.callerAsBefore.switchesPerSecond,
           ratioOf(q.callerAsBefore.switchesPerSecond, b.callerAsBefore.switchesPerSecond), "", d);
    }
  }
  for (bool cpu : {true, false}) {
    const int d = cpu ? 2 : 0;
    const double qe = loadOf(q.calleeLoad, q.calleePacing, cpu), pe = loadOf(p.calleeLoad, p.calleePacing, cpu),
                 be = loadOf(b.calleeLoad, b.calleePacing, cpu);
    line(cpu ? "callee's CPU, % of a core" : "callee's wake-ups per second", qe, pe, be, ratioOf(pe, be),
         goalText("program <= baresip's", ratioOf(pe, be), 1.0), d);
    if (cpu) {
      std::printf("%-40s %9s %9s %9s\n", "  each call's own", spread(q.calleeCpuPerCall, 2).c_str(),
                  spread(p.calleeCpuPerCall, 2).c_str(), spread(b.calleeCpuPerCall, 2).c_str());
      line("  as before (pacing in proportion)", q.calleeAsBefore.cpuPercent, p.calleeAsBefore.cpuPercent,
           b.calleeAsBefore.cpuPercent, ratioOf(p.calleeAsBefore.cpuPercent, b.calleeAsBefore.cpuPercent), "", d);
    } else {
      line("  forced switches per second", forced(q.calleeLoad), forced(p.calleeLoad), forced(b.calleeLoad),
           ratioOf(forced(p.calleeLoad), forced(b.calleeLoad)), "", d);
      line("  all switches, as before", q.calleeAsBefore.switchesPerSecond, p.calleeAsBefore.switchesPerSecond,
           b.calleeAsBefore.switchesPerSecond,
           ratioOf(p.calleeAsBefore.switchesPerSecond, b.calleeAsBefore.switchesPerSecond), "", d);
    }
  }
  for (const auto& [name, load] :
       {std::pair<const char*, const std::optional<qxbench::Load>*>{"program", &p.calleeLoad},
        {"qxphone callee", &q.calleeLoad},
        {"baresip callee", &b.calleeLoad}}) {
    if (*load) std::printf("  %s's busiest threads: %s\n", name, qxbench::busiestThreads(**load).c_str());
  }
  std::printf("\nbudget of a marked burst (median ms after the hand-over before; total in brackets)\n");
  std::printf("  %-16s %16s %16s\n", "hand-over", "qxphone", "-> program");
  double qs = 0, ps = 0;
  for (size_t i = 0; i < std::max(q.budget.size(), p.budget.size()); ++i) {
    const std::string stage = i < q.budget.size() ? q.budget[i].first : p.budget[i].first;
    std::string a = "-", c = "-";
    if (i < q.budget.size()) a = num(q.budget[i].second) + " (" + num(qs += q.budget[i].second) + ")";
    if (i < p.budget.size()) c = num(p.budget[i].second) + " (" + num(ps += p.budget[i].second) + ")";
    std::printf("  %-16s %16s %16s\n", stage.c_str(), a.c_str(), c.c_str());
  }
  for (const auto& [name, f] :
       {std::pair<const char*, const CallFigures*>{"qxphone", &q}, {"program", &p}, {"baresip", &b}}) {
    if (!f->note.empty()) std::printf("  %s: %s\n", name, f->note.c_str());
  }
  if (!q.server.empty()) {
    // The mouth is when the feeding sink plays a burst out; its monitor
    // (the microphone's master) has it when the sink renders it, up to
    // the sink's latency sooner.
    const ServerMedians m = serverMedians(q);
    std::printf(
        "\non the server (medians over the calls): the mouth's sink's latency %s ms (the figure may be low by up to\n"
        "that much), the ear's sink's %s ms and its monitor's %s ms; the mouth's stream ran dry %d time(s), the\n"
        "ear's overflowed %d time(s). A call's cost here is not a desktop's: the mouth's short latency makes the\n"
        "caller's microphone hand its sound over every few ms.\n",
        num(m.mouthSinkMs).c_str(), num(m.earSinkMs).c_str(), num(m.earSourceMs).c_str(), m.underruns, m.overruns);
  }
}

std::string jsonNumber(double v) { return std::isnan(v) ? "null" : num(v, 3); }

void writeJson(const std::string& path, const CallFigures& q, const CallFigures& p, const CallFigures& b,
               const Options& o) {
  std::ostringstream j;
  j << "{\n  \"goals\": {\"mouth_to_ear_ms\": " << kMouthToEarLimitMs
    << ", \"mouth_to_wire_ms\": " << kMouthToWireLimitMs << "},\n  \"calls\": " << o.calls << ",\n";
  if (o.audioServer) {
    const ServerMedians m = serverMedians(q);
    j << "  \"audio_server\": \"" << qxbench::audioServerOption(*o.audioServer)
      << "\",\n  \"server\": {\"mouth_sink_latency_ms\": " << jsonNumber(m.mouthSinkMs)
      << ", \"ear_sink_latency_ms\": " << jsonNumber(m.earSinkMs)
      << ", \"ear_monitor_latency_ms\": " << jsonNumber(m.earSourceMs) << ", \"mouth_underruns\": " << m.underruns
      << ", \"ear_overruns\": " << m.overruns << "},\n";
  }
  j << "  \"phones\": {";
  bool first = true;
  for (const auto& [name, f] :
       {std::pair<const char*, const CallFigures*>{"qxphone", &q}, {"program", &p}, {"baresip", &b}}) {
    j << (first ? "\n" : ",\n") << "    \"" << name << "\": {\"mouth_to_ear_ms\": " << jsonNumber(f->medianMouthToEar())
      << ", \"mouth_to_decoder_ms\": " << jsonNumber(f->medianMouthToDecoder())
      << ", \"mouth_to_wire_ms\": " << jsonNumber(f->medianMouthToWire())
      << ", \"first_ms\": " << jsonNumber(f->firstMs) << ", \"last_ms\": " << jsonNumber(f->lastMs)
      << ", \"bursts\": " << std::max(f->mouthToEar.size(), f->mouthToDecoder.size());
    // As run, and what a test source's pacing took of it (the summary
    // takes it off).
    // Wake-ups are voluntary switches, forced ones apart; "as before":
    // all switches and the pacing in proportion, for the record.
    if (f->callerLoad) {
      j << ", \"call_cpu_percent\": " << jsonNumber(f->callerLoad->cpuPercent)
        << ", \"call_wakeups_per_second\": " << jsonNumber(f->callerLoad->wakeupsPerSecond)
        << ", \"call_forced_switches_per_second\": " << jsonNumber(f->callerLoad->forcedPerSecond)
        << ", \"call_switches_per_second\": " << jsonNumber(f->callerLoad->switchesPerSecond())
        << ", \"caller_harness_cpu_percent\": " << jsonNumber(f->callerPacing.cpuPercent)
        << ", \"caller_harness_wakeups_per_second\": " << jsonNumber(f->callerPacing.wakeupsPerSecond)
        << ", \"caller_cpu_percent_as_before\": " << jsonNumber(f->callerAsBefore.cpuPercent)
        << ", \"caller_switches_per_second_as_before\": " << jsonNumber(f->callerAsBefore.switchesPerSecond);
    }
    if (f->calleeLoad) {
      j << ", \"callee_cpu_percent\": " << jsonNumber(f->calleeLoad->cpuPercent)
        << ", \"callee_wakeups_per_second\": " << jsonNumber(f->calleeLoad->wakeupsPerSecond)
        << ", \"callee_forced_switches_per_second\": " << jsonNumber(f->calleeLoad->forcedPerSecond)
        << ", \"callee_switches_per_second\": " << jsonNumber(f->calleeLoad->switchesPerSecond())
        << ", \"callee_harness_cpu_percent\": " << jsonNumber(f->calleePacing.cpuPercent)
        << ", \"callee_harness_wakeups_per_second\": " << jsonNumber(f->calleePacing.wakeupsPerSecond)
        << ", \"callee_cpu_percent_as_before\": " << jsonNumber(f->calleeAsBefore.cpuPercent)
        << ", \"callee_switches_per_second_as_before\": " << jsonNumber(f->calleeAsBefore.switchesPerSecond);
    }
    if (f->emptyWakeup) {
      j << ", \"empty_wakeup_us\": " << jsonNumber(f->emptyWakeup->nsPerWakeup / 1000)
        << ", \"calibration_threads\": " << f->emptyWakeup->threads;
    }
    for (const auto& [key, values] :
         {std::pair<const char*, const std::vector<double>*>{"ear_per_call_ms", &f->earPerCall},
          {"caller_cpu_per_call", &f->callerCpuPerCall},
          {"callee_cpu_per_call", &f->calleeCpuPerCall}}) {
      j << ", \"" << key << "\": [";
      for (size_t i = 0; i < values->size(); ++i) j << (i ? ", " : "") << jsonNumber((*values)[i]);
      j << "]";
    }
    j << ", \"budget\": {";
    for (size_t i = 0; i < f->budget.size(); ++i) {
      j << (i ? ", " : "") << "\"" << f->budget[i].first << "\": " << jsonNumber(f->budget[i].second);
    }
    j << "}}";
    first = false;
  }
  j << "\n  }\n}\n";
  std::ofstream out(path, std::ios::trunc);
  out << j.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--json" && i + 1 < argc) {
      o.json = argv[++i];
    } else if (arg == "--seconds" && i + 1 < argc) {
      o.callSeconds = std::max(5, std::atoi(argv[++i]));
    } else if (arg == "--calls" && i + 1 < argc) {
      o.calls = std::clamp(std::atoi(argv[++i]), 1, 9);
    } else if (arg == "--phone" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (arg == "--program" && i + 1 < argc) {
      o.program = argv[++i];
    } else if (arg == "--audio-server" && i + 1 < argc && qxbench::audioServerNamed(argv[i + 1])) {
      o.audioServer = qxbench::audioServerNamed(argv[++i]);
    } else {
      std::puts(
          "usage: bench_mouth_ear [--seconds N (24)] [--calls N (5)] [--json PATH]\n"
          "                       [--phone qxphone|program|baresip] [--program PATH]\n"
          "                       [--audio-server pulseaudio|pipewire]\n"
          "Mouth-to-ear and mouth to wire of qxphone -> qxphone, of qxphone -> the quorix program\n"
          "(offscreen, its engine on the virtual card), both callees registered at kamailio and\n"
          "called through it, and of baresip <->\n"
          "baresip on loopback with virtual sound cards, the budget per hand-over, and one call's\n"
          "cost at each end; each pair calls N times, in turns.\n"
          "--audio-server: qxphone -> qxphone alone, on a PulseAudio or PipeWire server of the\n"
          "benchmark's own, both ends timed on the server's clock.");
      return arg == "--help" ? 0 : 2;
    }
  }
  if (o.audioServer) {
    if (!o.only.empty() && o.only != "qxphone") {
      std::puts("--audio-server measures qxphone -> qxphone only");
      return 2;
    }
    o.only = "qxphone";
  }
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  const std::string dir = qxtest::makeTempDir("qx-mouthear-");
  std::vector<CallFigures> qs, ps, bs;
  for (int call = 1; call <= o.calls && !g_interrupted; ++call) {
    if (o.only.empty() || o.only == "qxphone") {
      std::printf("== qxphone -> qxphone, call %d\n", call);
      std::fflush(stdout);
      qs.push_back(measureQxphones(dir, o));
    }
    if (!g_interrupted && (o.only.empty() || o.only == "program")) {
      std::printf("== qxphone -> the program, call %d\n", call);
      std::fflush(stdout);
      ps.push_back(measureProgram(dir, o));
    }
    if (!g_interrupted && (o.only.empty() || o.only == "baresip")) {
      std::printf("== baresip -> baresip, call %d\n", call);
      std::fflush(stdout);
      bs.push_back(measureBaresips(o));
    }
  }
  const CallFigures q = mergeCalls(qs), p = mergeCalls(ps), b = mergeCalls(bs);
  if (std::getenv("QX_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("files kept in %s\n", dir.c_str());
  }
  if (g_interrupted) return 130;
  printReport(q, p, b, o);
  if (!o.json.empty()) writeJson(o.json, q, p, b, o);
  return 0;
}
