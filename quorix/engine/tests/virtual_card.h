#pragma once
// The virtual sound card for the engine's sound tests: the speaker and the
// ring device write WAV files, a manual clock runs the card, and helpers
// read the files back as tones, levels and on/off cadences.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "platform/clock.h"
#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/engine/tests/engine_test_support.h"

namespace quorix::engine::test {

class VirtualCard {
 public:
  static constexpr int kSpeaker = 0;
  static constexpr int kRing = 1;

  VirtualCard()
      : m_backend(qx::kAudioBackendEnv, "virtual"),
        m_speaker(qx::kVirtualSpeakerEnv, m_dir.file("speaker.wav")),
        m_ring(qx::kVirtualRingEnv, m_dir.file("ring.wav")) {
    EnsureCoreApplication();
  }

  // Plays ms of card time in 10 ms steps; before each step every player
  // that plays has filled the device, so nothing underruns. between runs
  // after each step (an engine tick).
  void Run(int ms, std::initializer_list<const TMyAudioStream*> players,
           const std::function<void()>& between = {}) {
    for (int t = 0; t < ms; t += 10) {
      Settle(players);
      clock.advance(10);
      if (between) between();
    }
    Settle(players);
  }

  static void Settle(std::initializer_list<const TMyAudioStream*> players) {
    QCoreApplication::processEvents();  // the players' own messages first
    PumpUntil([&] {
      for (const TMyAudioStream* p : players)
        if (p->IsPlaying() && !p->IsBufferFilled()) return false;
      return true;
    });
  }

  std::vector<int16_t> Speaker() const { return Read("speaker.wav"); }
  std::vector<int16_t> Ring() const { return Read("ring.wav"); }
  std::string Dir() const { return m_dir.path(); }

  qx::ManualClock clock;

 private:
  std::vector<int16_t> Read(const char* name) const {
    std::vector<int16_t> samples;
    std::string error;
    if (!qx::readWavFile(m_dir.file(name), &samples, &error) && std::filesystem::exists(m_dir.file(name)))
      ADD_FAILURE() << name << ": " << error;
    return samples;
  }

  qx_audio_test::TempDir m_dir;
  foundation::test::EnvGuard m_backend, m_speaker, m_ring;
};

inline double Rms(const int16_t* x, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  return n ? std::sqrt(sum / double(n)) : 0;
}

// The share of the signal's energy at hz (1 for a pure tone on hz).
inline double ToneShare(const int16_t* x, size_t n, double hz) {
  const double total = Rms(x, n);
  return total > 0 ? qx_audio_test::toneEnergy(x, n, hz) / (total * total * double(n)) : 0;
}

// Runs of sound and silence in 10 ms blocks: {on, ms}, on = the block's RMS
// above threshold.
struct Run {
  bool on;
  int ms;
  bool operator==(const Run&) const = default;
};
inline std::vector<Run> Cadence(const std::vector<int16_t>& x, double threshold) {
  std::vector<Run> runs;
  for (size_t at = 0; at + 80 <= x.size(); at += 80) {
    const bool on = Rms(x.data() + at, 80) > threshold;
    if (runs.empty() || runs.back().on != on)
      runs.push_back({on, 10});
    else
      runs.back().ms += 10;
  }
  return runs;
}

// The first whole period of a repeating pattern: the runs after the first
// change, as many as pattern has, compared within 10 ms.
inline bool MatchesPattern(const std::vector<Run>& runs, const std::vector<Run>& pattern,
                           size_t periods, std::string* why) {
  // Skip to the first run that begins the pattern (the sound may start in
  // the middle of a run only at the very start).
  size_t at = 0;
  while (at < runs.size() && runs[at].on != pattern[0].on) ++at;
  for (size_t p = 0; p < periods * pattern.size(); ++p) {
    const Run& want = pattern[p % pattern.size()];
    if (at + p >= runs.size()) {
      *why = "only " + std::to_string(runs.size()) + " runs";
      return false;
    }
    const Run& got = runs[at + p];
    if (got.on != want.on || std::abs(got.ms - want.ms) > 10) {
      *why = "run " + std::to_string(p) + ": " + (got.on ? "on " : "off ") + std::to_string(got.ms) +
             " ms, want " + (want.on ? "on " : "off ") + std::to_string(want.ms) + " ms";
      return false;
    }
  }
  return true;
}

}  // namespace quorix::engine::test
