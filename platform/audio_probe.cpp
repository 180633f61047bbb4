#include "platform/audio_probe.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

namespace {

// One sample of little-endian 16-bit audio in bytes.
struct BytesAt {
  const uint8_t* data;
  int16_t operator[](size_t i) const { return static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8); }
};

}  // namespace

template <typename Samples>
long AudioOnsetFinder::scan(const Samples& samples, size_t count) {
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

long AudioOnsetFinder::find(const int16_t* samples, size_t count) { return scan(samples, count); }

long AudioOnsetFinder::findBytes(const uint8_t* data, size_t count) { return scan(BytesAt{data}, count); }

namespace {

struct ProbeState {
  std::mutex lock;
  FILE* file = nullptr;
  // One finder per stage name; two literals of one text share it.
  std::map<std::string, AudioOnsetFinder, std::less<>> finders;
  // The stages' literals as the callers pass them: a round's looks find
  // their finder without reading the text.
  std::vector<std::pair<const char*, AudioOnsetFinder*>> byLiteral;

  AudioOnsetFinder& finderFor(const char* stage) {
    for (const auto& [literal, finder] : byLiteral) {
      if (literal == stage) return *finder;
    }
    auto named = finders.find(std::string_view(stage));
    if (named == finders.end()) named = finders.emplace(stage, AudioOnsetFinder()).first;
    byLiteral.emplace_back(stage, &named->second);
    return named->second;
  }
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

// find or findBytes of the stage's finder, on its samples.
template <typename Find>
void probe(const char* stage, size_t count, int64_t firstSampleUs, Find find) {
  ProbeState* s = probeState();
  if (s == nullptr || count == 0) return;
  std::lock_guard<std::mutex> hold(s->lock);
  const long onset = find(s->finderFor(stage));
  if (onset < 0) return;
  // The clock is read only for an onset; the scan before it takes well
  // under a microsecond.
  const int64_t at = firstSampleUs >= 0 ? firstSampleUs + onset * 125 : monotonicUs();
  std::fprintf(s->file, "%s %lld\n", stage, static_cast<long long>(at));
  std::fflush(s->file);
}

}  // namespace

int64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool audioProbeEnabled() { return probeState() != nullptr; }

void audioProbe(const char* stage, const int16_t* samples, size_t count, int64_t firstSampleUs) {
  if (samples == nullptr) return;
  probe(stage, count, firstSampleUs, [&](AudioOnsetFinder& f) { return f.find(samples, count); });
}

void audioProbeBytes(const char* stage, const uint8_t* data, size_t bytes, int64_t firstSampleUs) {
  if (data == nullptr) return;
  probe(stage, bytes / 2, firstSampleUs, [&](AudioOnsetFinder& f) { return f.findBytes(data, bytes / 2); });
}

}  // namespace qx
