// bench_mouth_ear: how long a sound takes from one phone's microphone to the
// other phone's ear, on loopback with virtual sound cards, beside baresip
// in the same run; and what one call costs (CPU, wake-ups).
//
// The caller's microphone plays tone bursts (200 ms of 1 kHz every second or so).
// qxphone <-> qxphone: both run with QUORIX_AUDIO_PROBE set, so every
// hand-over of the audio path writes the monotonic time at which it saw a
// burst's onset (platform/audio_probe.h): the microphone and the speaker
// on their own time lines (the sample's time), the others when they pass
// the packet on. Per burst: mouth-to-ear, mouth to wire, and the budget of
// each hand-over.
// baresip <-> baresip (kamailio between them): its file modules are its
// devices; aufile plays the bursts, and the times come from its sndfile
// dumps as they grow (polled every millisecond): the caller's encoder input
// is its mouth, the callee's decoder output its ear (its player is not
// driven). So the two are compared at the decoder's output, and our own
// speaker's figure is held against the 100 ms goal.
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_probe.h"
#include "platform/wav_file.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_stats.h"
#include "tests/interop/phone_process.h"

#ifndef QX_PHONE_PATH
#error "QX_PHONE_PATH must name qxphone"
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
  int callSeconds = 12;
  std::string json;
  std::string only;
};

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
  std::optional<qxtest::ProcessLoad> callLoad;         // the caller during the call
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

// ---- qxphone <-> qxphone ----

CallFigures measureQxphones(const std::string& dir, const Options& o) {
  CallFigures f;
  std::string error;
  if (!writeBursts(dir + "/bursts.wav", 30, &error) || !writeSilence(dir + "/silence.wav", 2, &error)) {
    f.note = error;
    return f;
  }
  const std::string callerProbe = dir + "/caller.probe", calleeProbe = dir + "/callee.probe";
  std::filesystem::remove(callerProbe);
  std::filesystem::remove(calleeProbe);
  qxtest::PhoneProcess callee(QX_PHONE_PATH), caller(QX_PHONE_PATH);
  if (!callee.start({"--user", "bob", "--auto-answer"},
                    {"QUORIX_AUDIO=virtual", "QUORIX_VIRTUAL_MIC=" + dir + "/silence.wav",
                     "QUORIX_VIRTUAL_SPEAKER=" + dir + "/callee-speaker.wav", "QUORIX_AUDIO_PROBE=" + calleeProbe},
                    dir + "/callee.out", &error)) {
    f.note = "callee did not start: " + error;
    return f;
  }
  const auto ready = callee.waitLine("ready port=", milliseconds(10000));
  if (!ready) {
    f.note = "callee did not start:\n" + callee.output();
    return f;
  }
  const std::string port = ready->substr(std::strlen("ready port="));
  if (!caller.start(
          {"--user", "alice", "--call", "bob@127.0.0.1:" + port, "--hangup-after", std::to_string(o.callSeconds)},
          {"QUORIX_AUDIO=virtual", "QUORIX_VIRTUAL_MIC=" + dir + "/bursts.wav", "QUORIX_AUDIO_PROBE=" + callerProbe},
          dir + "/caller.out", &error)) {
    f.note = "caller did not start: " + error;
    return f;
  }
  if (!caller.waitLine("connected ", milliseconds(10000))) {
    f.note = "the call did not connect:\n" + caller.output() + callee.output();
    return f;
  }
  // The cost of the call, once it has settled.
  if (pauseFor(milliseconds(2000))) {
    const auto from = qxtest::sampleProcess(caller.pid());
    if (from && pauseFor(milliseconds(1000 * std::max(1, o.callSeconds - 4)))) {
      if (const auto to = qxtest::sampleProcess(caller.pid())) f.callLoad = qxtest::loadBetween(*from, *to);
    }
  }
  caller.waitLine("disconnected ", milliseconds(1000 * o.callSeconds + 5000));
  caller.stop(milliseconds(3000));
  callee.stop(milliseconds(3000));
  figuresFromProbes(readProbe(callerProbe), readProbe(calleeProbe), &f);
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
  if (!writeBursts(caller.dir() + "/tone.wav", 30, &error) || !writeSilence(callee.dir() + "/tone.wav", 30, &error)) {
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
  const auto loadFrom = Clock::now() + std::chrono::seconds(2);
  const auto loadTo = loadFrom + std::chrono::seconds(std::max(1, o.callSeconds - 4));
  std::optional<qxtest::ProcessSample> from;
  std::string enc, dec;
  while (Clock::now() < end && !g_interrupted) {
    if (enc.empty()) enc = dumpOf(caller.dir(), "-enc.wav");
    if (dec.empty()) dec = dumpOf(callee.dir(), "-dec.wav");
    if (!enc.empty()) mouth.poll(enc);
    if (!dec.empty()) ear.poll(dec);
    if (!from && Clock::now() >= loadFrom) from = qxtest::sampleProcess(caller.pid());
    if (from && !f.callLoad && Clock::now() >= loadTo) {
      if (const auto to = qxtest::sampleProcess(caller.pid())) f.callLoad = qxtest::loadBetween(*from, *to);
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  caller.command("hangup", "", &error);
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

// ---- Output ----

std::string num(double v, int decimals = 1) {
  if (std::isnan(v)) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

void printReport(const CallFigures& q, const CallFigures& b) {
  std::printf(
      "\nmouth-to-ear (virtual sound cards, G.711 on loopback; medians over the bursts after the first second)\n");
  std::printf("%-44s %10s %10s %7s  %s\n", "figure", "qxphone", "baresip", "ratio", "goal");
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  const double qm = q.medianMouthToEar();
  std::string goal = "< " + num(kMouthToEarLimitMs, 0) + " ms";
  if (!std::isnan(qm)) goal += std::string(": ") + verdict(qm < kMouthToEarLimitMs);
  std::printf("%-44s %10s %10s %7s  %s\n", "mouth-to-ear (callee's speaker), ms", num(qm).c_str(), "-", "-",
              goal.c_str());
  // baresip's player is not driven: its ear is its decoder's output.
  const double qd = q.medianMouthToDecoder(), bd = b.medianMouthToDecoder();
  const double r = !std::isnan(qd) && !std::isnan(bd) && bd > 0 ? qd / bd : NAN;
  std::printf("%-44s %10s %10s %7s  %s\n", "mouth to callee's decoder output, ms", num(qd).c_str(), num(bd).c_str(),
              num(r, 2).c_str(),
              (std::string("<= baresip's") + (std::isnan(r) ? "" : std::string(": ") + verdict(r <= 1.0))).c_str());
  std::printf("%-44s %10s %10s\n", "  first burst, ms", num(q.firstMs).c_str(), num(b.firstMs).c_str());
  std::printf("%-44s %10s %10s\n", "  last burst, ms", num(q.lastMs).c_str(), num(b.lastMs).c_str());
  const double w = q.medianMouthToWire();
  std::printf(
      "%-44s %10s %10s %7s  %s\n", "mouth to wire, ms", num(w).c_str(), "-", "-",
      (std::string("<= 20 ms") + (std::isnan(w) ? "" : std::string(": ") + verdict(w <= kMouthToWireLimitMs))).c_str());
  const auto load = [](const CallFigures& f, bool cpu) {
    return f.callLoad ? (cpu ? f.callLoad->cpuPercent : f.callLoad->wakeupsPerSecond) : NAN;
  };
  for (bool cpu : {true, false}) {
    const double a = load(q, cpu), c = load(b, cpu);
    const double ratio = !std::isnan(a) && !std::isnan(c) && c > 0 ? a / c : NAN;
    std::printf(
        "%-44s %10s %10s %7s  %s\n", cpu ? "one call, caller's CPU, % of a core" : "one call, caller's wake-ups/s",
        num(a, cpu ? 2 : 0).c_str(), num(c, cpu ? 2 : 0).c_str(), num(ratio, 2).c_str(),
        (std::string("<= baresip's") + (std::isnan(ratio) ? "" : std::string(": ") + verdict(ratio <= 1.0))).c_str());
  }
  std::printf("\nbudget of a marked burst, qxphone -> qxphone (median ms after the hand-over before)\n");
  double sum = 0;
  for (const auto& [stage, ms] : q.budget) {
    sum += ms;
    std::printf("  %-16s %7.1f   (%.1f)\n", stage.c_str(), ms, sum);
  }
  for (const auto* f : {&q, &b}) {
    if (!f->note.empty()) std::printf("  %s: %s\n", f == &q ? "qxphone" : "baresip", f->note.c_str());
  }
}

std::string jsonNumber(double v) { return std::isnan(v) ? "null" : num(v, 3); }

void writeJson(const std::string& path, const CallFigures& q, const CallFigures& b) {
  std::ostringstream j;
  j << "{\n  \"goals\": {\"mouth_to_ear_ms\": " << kMouthToEarLimitMs
    << ", \"mouth_to_wire_ms\": " << kMouthToWireLimitMs << "},\n  \"phones\": {";
  bool first = true;
  for (const auto& [name, f] : {std::pair<const char*, const CallFigures*>{"qxphone", &q}, {"baresip", &b}}) {
    j << (first ? "\n" : ",\n") << "    \"" << name << "\": {\"mouth_to_ear_ms\": " << jsonNumber(f->medianMouthToEar())
      << ", \"mouth_to_decoder_ms\": " << jsonNumber(f->medianMouthToDecoder())
      << ", \"mouth_to_wire_ms\": " << jsonNumber(f->medianMouthToWire())
      << ", \"first_ms\": " << jsonNumber(f->firstMs) << ", \"last_ms\": " << jsonNumber(f->lastMs)
      << ", \"bursts\": " << std::max(f->mouthToEar.size(), f->mouthToDecoder.size());
    if (f->callLoad) {
      j << ", \"call_cpu_percent\": " << jsonNumber(f->callLoad->cpuPercent)
        << ", \"call_wakeups_per_second\": " << jsonNumber(f->callLoad->wakeupsPerSecond);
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
    } else if (arg == "--phone" && i + 1 < argc) {
      o.only = argv[++i];
    } else {
      std::puts(
          "usage: bench_mouth_ear [--seconds N] [--json PATH] [--phone qxphone|baresip]\n"
          "Mouth-to-ear and mouth to wire of qxphone <-> qxphone beside baresip <-> baresip on\n"
          "loopback with virtual sound cards, the budget per hand-over, and one call's cost.");
      return arg == "--help" ? 0 : 2;
    }
  }
  struct sigaction action {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  const std::string dir = qxtest::makeTempDir("qx-mouthear-");
  CallFigures q, b;
  if (o.only.empty() || o.only == "qxphone") {
    std::puts("== qxphone -> qxphone");
    std::fflush(stdout);
    q = measureQxphones(dir, o);
  }
  if (!g_interrupted && (o.only.empty() || o.only == "baresip")) {
    std::puts("== baresip -> baresip");
    std::fflush(stdout);
    b = measureBaresips(o);
  }
  if (std::getenv("QX_KEEP_TEST_DIRS") == nullptr) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  } else {
    std::printf("files kept in %s\n", dir.c_str());
  }
  if (g_interrupted) return 130;
  printReport(q, b);
  if (!o.json.empty()) writeJson(o.json, q, b);
  return 0;
}
