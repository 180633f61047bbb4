#include "platform/audio_probe.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

namespace {

struct ProbeState {
  std::mutex lock;
  FILE* file = nullptr;
  // Looked up by the caller's text as it stands: no string is built for
  // the several looks of every audio round.
  std::map<std::string, AudioOnsetFinder, std::less<>> finders;
};

ProbeState* probeState() {
  // Leaked on purpose: stages may report from threads that outlive main.
  static ProbeState* state = [] {
    const char* path = std::getenv(kAudioProbeEnv);
    if (path == nullptr || *path == '\0') return static_cast<ProbeState*>(nullptr);
    auto* s = new ProbeState();
    s->file = std::fopen(path, "a");
    if (s->file == nullptr) {
      delete s;
      return static_cast<ProbeState*>(nullptr);
    }
    return s;
  }();
  return state;
}

}  // namespace

int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

long AudioOnsetFinder::find(const int16_t* samples, size_t count) {
  long onset = -1;
  for (size_t i = 0; i < count; ++i) {
    const int v = samples[i] < 0 ? -samples[i] : samples[i];
    if (v < kLoud) {
      ++m_quietRun;
      continue;
    }
    if (m_quietRun >= kQuietSamples && onset < 0) onset = static_cast<long>(i);
    m_quietRun = 0;
  }
  return onset;
}

bool audioProbeEnabled() { return probeState() != nullptr; }

void audioProbe(const char* stage, const int16_t* samples, size_t count, int64_t firstSampleUs) {
  ProbeState* s = probeState();
  if (s == nullptr || samples == nullptr || count == 0) return;
  const int64_t now = monotonicUs();
  std::lock_guard<std::mutex> hold(s->lock);
  auto finder = s->finders.find(std::string_view(stage));
  if (finder == s->finders.end()) finder = s->finders.emplace(stage, AudioOnsetFinder()).first;
  const long onset = finder->second.find(samples, count);
  if (onset < 0) return;
  const int64_t at = firstSampleUs >= 0 ? firstSampleUs + onset * 125 : now;
  std::fprintf(s->file, "%s %lld\n", stage, static_cast<long long>(at));
  std::fflush(s->file);
}

void audioProbeBytes(const char* stage, const uint8_t* data, size_t bytes, int64_t firstSampleUs) {
  if (!audioProbeEnabled() || data == nullptr) return;
  // Kept per thread: the probe runs on the audio threads at every round.
  thread_local std::vector<int16_t> samples;
  samples.resize(bytes / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8);
  }
  audioProbe(stage, samples.data(), samples.size(), firstSampleUs);
}

}  // namespace qx
