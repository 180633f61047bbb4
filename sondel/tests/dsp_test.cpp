// The microphone filter and the echo canceller against golden vectors made by
// an independent reference model (tests/reference/dsp_reference.py). Both
// sides use IEEE double arithmetic without fused multiply-adds; the canceller
// sums its estimate in partial sums by range where the model sums left to
// right, so their doubles may part in the last bits, but every 16-bit output
// sample must agree exactly. Between the canceller's vector widths even the
// doubles agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sondel/echo_canceller.h"
#include "sondel/mic_filter.h"
#include "shared/tests/trace_capture.h"

namespace sondel {
namespace {

using testing::TraceCapture;

// A vector file: "# comment" lines, "key value" settings, "columns ...",
// "samples N", then N rows of integers.
struct Golden {
  std::map<std::string, std::string> settings;
  std::vector<std::vector<int>> rows;

  std::vector<int> column(size_t c) const {
    std::vector<int> out;
    for (const auto& row : rows) out.push_back(row.at(c));
    return out;
  }
  bool has(const std::string& key) const { return settings.count(key) != 0; }
};

Golden loadGolden(const std::string& name) {
  Golden g;
  std::ifstream in(std::string(SONDEL_GOLDEN_DIR) + "/" + name);
  EXPECT_TRUE(in.good()) << "missing golden vector " << name;
  std::string line;
  size_t expected = 0;
  size_t columns = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    if (line[0] != '-' && !std::isdigit(static_cast<unsigned char>(line[0]))) {
      std::string key;
      std::string value;
      fields >> key;
      std::getline(fields >> std::ws, value);
      if (key == "samples") expected = std::stoul(value);
      if (key == "columns") {
        std::istringstream names(value);
        std::string n;
        while (names >> n) ++columns;
      }
      g.settings[key] = value;
      continue;
    }
    std::vector<int> row;
    int v;
    while (fields >> v) row.push_back(v);
    EXPECT_EQ(row.size(), columns) << name << ": " << line;
    g.rows.push_back(row);
  }
  EXPECT_GT(expected, 0u) << name;
  EXPECT_EQ(g.rows.size(), expected) << name;
  return g;
}

double rms(const std::vector<int>& v, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// Index of the first difference, or -1.
long firstMismatch(const std::vector<int>& expected, const std::vector<int>& actual) {
  if (expected.size() != actual.size()) return 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != actual[i]) return static_cast<long>(i);
  }
  return -1;
}

std::vector<unsigned char> packetOf(const std::vector<int>& samples, size_t from, size_t count) {
  std::vector<unsigned char> bytes(count * 2);
  for (size_t i = 0; i < count; ++i) {
    const int16_t s = static_cast<int16_t>(samples[from + i]);
    std::memcpy(bytes.data() + 2 * i, &s, 2);
  }
  return bytes;
}

void appendSamples(std::vector<int>& out, const std::vector<unsigned char>& bytes) {
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, bytes.data() + i, 2);
    out.push_back(s);
  }
}

// ------------------------------------------------------------ microphone filter

class MicFilterGoldenTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MicFilterGoldenTest, MatchesReferenceSampleForSample) {
  const Golden g = loadGolden(GetParam());
  const std::vector<int> in = g.column(0);
  const std::vector<int> expected = g.column(1);

  CMicFilter bySample;
  std::vector<int> out;
  for (int u : in) out.push_back(bySample.processSample(u));
  const long at = firstMismatch(expected, out);
  EXPECT_EQ(at, -1) << "sample " << at << ": expected " << expected[at < 0 ? 0 : at] << ", got "
                    << out[at < 0 ? 0 : at];

  // In packets of 20 ms the state carries over from packet to packet.
  CMicFilter byPacket;
  std::vector<int> packed;
  for (size_t from = 0; from < in.size(); from += 160) {
    const size_t n = std::min<size_t>(160, in.size() - from);
    std::vector<unsigned char> packet = packetOf(in, from, n);
    byPacket.processPacket(packet.data(), packet.size());
    appendSamples(packed, packet);
  }
  EXPECT_EQ(firstMismatch(expected, packed), -1);

  // Packets of any size (longer than the filter's block of 256 samples
  // too), sample by sample in between: the same state carries over.
  CMicFilter mixed;
  std::vector<int> mixedOut;
  const size_t sizes[] = {1, 7, 160, 300, 513, 12, 13};
  for (size_t from = 0, turn = 0; from < in.size(); ++turn) {
    const size_t n = std::min(sizes[turn % std::size(sizes)], in.size() - from);
    if (turn % 3 == 2) {
      for (size_t i = 0; i < n; ++i) mixedOut.push_back(mixed.processSample(in[from + i]));
    } else {
      std::vector<unsigned char> packet = packetOf(in, from, n);
      mixed.processPacket(packet.data(), packet.size());
      appendSamples(mixedOut, packet);
    }
    from += n;
  }
  EXPECT_EQ(firstMismatch(expected, mixedOut), -1);

  // A reset filter starts over exactly like a new one.
  bySample.reset();
  std::vector<int> again;
  for (int u : in) again.push_back(bySample.processSample(u));
  EXPECT_EQ(firstMismatch(expected, again), -1);
}

INSTANTIATE_TEST_SUITE_P(Vectors, MicFilterGoldenTest,
                         ::testing::Values("mic_impulse.txt", "mic_sine.txt", "mic_loud.txt"));

TEST(MicFilterTest, LoudInputSaturatesInsteadOfWrapping) {
  const Golden g = loadGolden("mic_loud.txt");
  const std::vector<int> expected = g.column(1);
  int top = 0;
  int bottom = 0;
  for (int v : expected) {
    top += v == 32767 ? 1 : 0;
    bottom += v == -32767 ? 1 : 0;
    EXPECT_NE(v, -32768);
  }
  // The vector really drives the filter past full scale both ways.
  EXPECT_GT(top, 0);
  EXPECT_GT(bottom, 0);

  // Full-scale samples whose signs follow the filter's taps give about
  // 1.6 x full scale.
  CMicFilter filter;
  const int taps[CMicFilter::kTaps] = {-1, 1, -1, 1, -1, 1, 1, 1, -1, 1, -1, 1, -1};
  int last = 0;
  for (int repeat = 0; repeat < 3; ++repeat) {
    for (int t : taps) last = filter.processSample(t > 0 ? 32767 : -32768);
  }
  EXPECT_EQ(last, 32767);
}

TEST(MicFilterTest, RemovesTheMeanBeforeFiltering) {
  // A constant input decays to nothing: the mean is updated first and then
  // taken away, so even the first sample is only 99 % of its value.
  CMicFilter filter;
  const int first = filter.processSample(30000);
  EXPECT_EQ(first, static_cast<int>(-0.06773047 * (30000 - 300.0)));
  int out = 0;
  for (int i = 0; i < 3000; ++i) out = filter.processSample(30000);
  EXPECT_EQ(out, 0);
  EXPECT_NEAR(filter.mean(), 30000.0, 1e-3);
}

// ------------------------------------------------------------ echo canceller

// Settings of a vector applied to a new canceller.
void configure(CEchoCanceller& aec, const Golden& g) {
  if (g.has("noisefloor")) aec.setAECFilter(true, std::stof(g.settings.at("noisefloor")));
  if (g.has("suppression")) aec.setSuppression(std::stoi(g.settings.at("suppression")));
}

class EchoCancellerGoldenTest : public ::testing::TestWithParam<const char*> {};

TEST_P(EchoCancellerGoldenTest, MatchesReferenceSampleForSample) {
  const Golden g = loadGolden(GetParam());
  const std::vector<int> mic = g.column(0);
  const std::vector<int> ref = g.column(1);
  const std::vector<int> expected = g.column(2);

  CEchoCanceller aec;
  configure(aec, g);
  std::vector<int> out;
  for (size_t i = 0; i < mic.size(); ++i) out.push_back(aec.processSample(mic[i], ref[i]));
  const long at = firstMismatch(expected, out);
  EXPECT_EQ(at, -1) << "sample " << at << ": expected " << expected[at < 0 ? 0 : at] << ", got "
                    << out[at < 0 ? 0 : at];
}

// The same vectors through the reference hand-over, as the device path runs
// them: the output side pushes each played packet, the input side cancels
// the recorded packet against it.
TEST_P(EchoCancellerGoldenTest, MatchesThroughTheReferenceQueue) {
  const Golden g = loadGolden(GetParam());
  const std::vector<int> mic = g.column(0);
  const std::vector<int> ref = g.column(1);
  const std::vector<int> expected = g.column(2);
  ASSERT_EQ(mic.size() % 160, 0u);

  CEchoCanceller aec;
  configure(aec, g);
  CEchoReference reference;
  ASSERT_TRUE(reference.allocate(320));
  std::vector<int> out;
  for (size_t from = 0; from < mic.size(); from += 160) {
    const std::vector<unsigned char> played = packetOf(ref, from, 160);
    ASSERT_TRUE(reference.pushPlayed(played.data(), played.size()));
    std::vector<unsigned char> recorded = packetOf(mic, from, 160);
    ASSERT_TRUE(reference.cancel(aec, recorded.data(), recorded.size()));
    appendSamples(out, recorded);
  }
  EXPECT_EQ(firstMismatch(expected, out), -1);
  EXPECT_EQ(reference.queue().getNumberOfPackets(), 0);
}

// Every vector width this CPU runs gives the golden output and the same
// weights bit for bit, each in its own row layout, while the window passes
// every row position and many history moves.
TEST_P(EchoCancellerGoldenTest, EveryVectorWidthGivesTheSameBits) {
  const Golden g = loadGolden(GetParam());
  const std::vector<int> mic = g.column(0);
  const std::vector<int> ref = g.column(1);
  const std::vector<int> expected = g.column(2);
  std::vector<std::unique_ptr<CEchoCanceller>> cancellers;
  for (const CEchoCanceller::Width w :
       {CEchoCanceller::Width::kTwo, CEchoCanceller::Width::kFour, CEchoCanceller::Width::kEight}) {
    if (!CEchoCanceller::runs(w)) continue;
    cancellers.push_back(std::make_unique<CEchoCanceller>(w));
    ASSERT_EQ(cancellers.back()->width(), w);
    configure(*cancellers.back(), g);
  }
  for (size_t i = 0; i < mic.size(); ++i) {
    for (const auto& aec : cancellers) {
      ASSERT_EQ(aec->processSample(mic[i], ref[i]), expected[i])
          << "sample " << i << ", width " << static_cast<int>(aec->width());
    }
    // Every 7th sample meets every alignment and every place between moves.
    if (i % 7 != 0 && i + 1 != mic.size()) continue;
    for (size_t k = 1; k < cancellers.size(); ++k) {
      ASSERT_EQ(std::bit_cast<uint64_t>(cancellers[k]->energy()), std::bit_cast<uint64_t>(cancellers[0]->energy()));
      for (int tap = 0; tap < CEchoCanceller::kTaps; ++tap) {
        ASSERT_EQ(std::bit_cast<uint64_t>(cancellers[k]->weight(tap)),
                  std::bit_cast<uint64_t>(cancellers[0]->weight(tap)))
            << "sample " << i << ", tap " << tap << ", width " << static_cast<int>(cancellers[k]->width());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, EchoCancellerGoldenTest,
                         ::testing::Values("aec_impulse.txt", "aec_echo.txt", "aec_loud_echo.txt", "aec_talk.txt"));

TEST(EchoCancellerTest, GoldenVectorsShowTheExpectedBehaviour) {
  // Convergence: the echo shrinks by more than 20 dB within 1.5 s.
  const Golden echo = loadGolden("aec_echo.txt");
  const std::vector<int> mic = echo.column(0);
  const std::vector<int> out = echo.column(2);
  EXPECT_LT(rms(out, 10400, 12000), rms(mic, 10400, 12000) / 10);
  EXPECT_LT(rms(out, 10400, 12000), rms(out, 0, 1600) / 3);

  // Double talk passes unsuppressed; echo alone is suppressed and cancelled.
  const Golden talk = loadGolden("aec_talk.txt");
  const std::vector<int> tmic = talk.column(0);
  const std::vector<int> tout = talk.column(2);
  EXPECT_GT(rms(tout, 2000, 2400), rms(tmic, 2000, 2400) / 2);
  EXPECT_LT(rms(tout, 1000, 2000), rms(tmic, 1000, 2000) / 20);

  // Without a loudspeaker signal the impulse meets the high-pass's first
  // tap unsuppressed, after the mean moved by 1 % of it.
  const Golden impulse = loadGolden("aec_impulse.txt");
  EXPECT_EQ(impulse.rows.at(200).at(2), static_cast<int>(-0.034870606 * 9900.0));
}

TEST(EchoCancellerTest, WidthIsTheWidestTheCpuRunsUnlessChosen) {
  using Width = CEchoCanceller::Width;
  const CEchoCanceller widest;
  const Width expected = CEchoCanceller::runs(Width::kEight)  ? Width::kEight
                         : CEchoCanceller::runs(Width::kFour) ? Width::kFour
                                                              : Width::kTwo;
  EXPECT_EQ(widest.width(), expected);
  EXPECT_TRUE(CEchoCanceller::runs(Width::kTwo));
#if defined(__x86_64__) || defined(__i386__)
  // Four doubles a vector ask for AVX alone: a CPU with AVX but without
  // AVX2 still takes the four-wide pass rather than the two-lane one.
  __builtin_cpu_init();
  EXPECT_EQ(CEchoCanceller::runs(Width::kFour), __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ(CEchoCanceller::runs(Width::kEight), __builtin_cpu_supports("avx512f") != 0);
#endif
  // A width the CPU lacks falls back to the widest.
  for (const Width w : {Width::kTwo, Width::kFour, Width::kEight}) {
    const CEchoCanceller chosen(w);
    EXPECT_EQ(chosen.width(), CEchoCanceller::runs(w) ? w : expected) << static_cast<int>(w);
  }
}

// The loudspeaker as the canceller sees it, newest first: DC removed the
// same way, so the doubles are the same.
struct SpeakerHistory {
  double dc = 0.0;
  std::vector<double> values;  // oldest first
  void add(int s) {
    dc += 0.01 * (s - dc);
    values.push_back(s - dc);
  }
  double at(int age) const {
    return age < static_cast<int>(values.size()) ? values[values.size() - 1 - static_cast<size_t>(age)] : 0.0;
  }
  double whitened(int age) const { return 0.5 * (at(age) - at(age + 1)); }
};

// The vector widths this CPU runs; each keeps its weights and history in
// rows of its own width.
std::vector<CEchoCanceller::Width> runnableWidths() {
  std::vector<CEchoCanceller::Width> widths;
  for (const CEchoCanceller::Width w :
       {CEchoCanceller::Width::kTwo, CEchoCanceller::Width::kFour, CEchoCanceller::Width::kEight}) {
    if (CEchoCanceller::runs(w)) widths.push_back(w);
  }
  return widths;
}

// The first update is mu times the whitened loudspeaker window, up to its
// oldest tap, wherever it falls against the history's moves, in every
// width's row layout (silence first shifts the phase; it neither adapts nor
// counts).
TEST(EchoCancellerTest, FirstUpdateFollowsTheWhitenedWindowAtEveryPhase) {
  for (const CEchoCanceller::Width width : runnableWidths()) {
    for (int silence = 0; silence <= CEchoCanceller::kSpare + 1; ++silence) {
      SCOPED_TRACE(::testing::Message() << "width " << static_cast<int>(width) << ", silence " << silence);
      CEchoCanceller aec(width);
      SpeakerHistory speaker;
      for (int i = 0; i < silence; ++i) {
        aec.processSample(0, 0);
        speaker.add(0);
      }
      int n = 0;
      for (; n < 1000 && aec.step() <= 0.0f; ++n) {
        const int s = static_cast<int>(9000 * std::sin(0.37 * n)) + (n * 7919) % 1500;
        aec.processSample(s / 2 + 300, s);
        speaker.add(s);
      }
      ASSERT_GT(aec.step(), 0.0f) << "never adapted";
      const double mu = aec.weight(0) / speaker.whitened(0);
      ASSERT_NE(mu, 0.0);
      for (int tap = 0; tap < CEchoCanceller::kTaps; ++tap) {
        ASSERT_NEAR(aec.weight(tap), mu * speaker.whitened(tap), 1e-12 * std::fabs(mu) * 32768.0) << "tap " << tap;
      }
      EXPECT_EQ(aec.weight(-1), 0.0);
      EXPECT_EQ(aec.weight(CEchoCanceller::kTaps), 0.0);
    }
  }
}

// The window energy adds each whitened value as it enters and takes it off
// kTaps - 1 samples later, across every history move, whichever row layout
// holds the window's ends.
TEST(EchoCancellerTest, EnergyFollowsTheWhitenedWindow) {
  for (const CEchoCanceller::Width width : runnableWidths()) {
    SCOPED_TRACE(static_cast<int>(width));
    CEchoCanceller aec(width);
    SpeakerHistory speaker;
    for (int n = 0; n < 3 * CEchoCanceller::kTaps; ++n) {
      const int s = static_cast<int>(12000 * std::sin(0.05 * n) * std::sin(0.0031 * n)) + 2000;
      aec.processSample(0, s);
      speaker.add(s);
      if (n % 37 != 0) continue;
      double sum = 0.0;
      for (int age = 0; age < CEchoCanceller::kTaps - 1; ++age) sum += speaker.whitened(age) * speaker.whitened(age);
      ASSERT_NEAR(aec.energy() - aec.noiseFloorTerm(), sum, 1e-9 * sum + 1e-3) << "sample " << n;
    }
  }
}

TEST(EchoCancellerTest, QuietLoudspeakerNeitherAdaptsNorSuppresses) {
  CEchoCanceller aec;
  const double energy = aec.energy();
  for (int i = 0; i < 2000; ++i) {
    const int mic = static_cast<int>(8000 * std::sin(i * 0.3));
    aec.processSample(mic, 0);
    ASSERT_EQ(aec.step(), 0.0f);
  }
  EXPECT_TRUE(aec.weightsAreZero());
  EXPECT_EQ(aec.hangover(), 0);
  // Only zeros entered the history, so the energy is the noise floor alone.
  EXPECT_EQ(aec.energy(), energy);
}

TEST(EchoCancellerTest, SuppressionAppliesOnlyWhileAdapting) {
  const Golden g = loadGolden("aec_echo.txt");
  const std::vector<int> mic = g.column(0);
  const std::vector<int> ref = g.column(1);
  CEchoCanceller silenced;
  silenced.setSuppression(0);
  EXPECT_EQ(silenced.suppression(), 0.0);
  int adapting = 0;
  for (size_t i = 0; i < 4000; ++i) {
    const int out = silenced.processSample(mic[i], ref[i]);
    if (silenced.step() > 0.0f) {
      ++adapting;
      ASSERT_EQ(out, 0) << "sample " << i;
    }
  }
  EXPECT_GT(adapting, 3000);

  CEchoCanceller byDefault;
  EXPECT_DOUBLE_EQ(byDefault.suppression(), 0.063);
  byDefault.setSuppression(1000);
  EXPECT_EQ(byDefault.suppression(), 1.0);
}

TEST(EchoCancellerTest, HangoverClearsTheWeightsAfter240QuietSamples) {
  const Golden g = loadGolden("aec_echo.txt");
  const std::vector<int> mic = g.column(0);
  const std::vector<int> ref = g.column(1);
  CEchoCanceller aec;
  for (size_t i = 0; i < 2000; ++i) aec.processSample(mic[i], ref[i]);
  ASSERT_FALSE(aec.weightsAreZero());
  ASSERT_EQ(aec.hangover(), CEchoCanceller::kHangover);

  // The loudspeaker falls silent: the fast average decays below the
  // threshold, then the hangover counts down one per sample.
  int sample = 0;
  while (aec.hangover() == CEchoCanceller::kHangover && sample < 5000) {
    aec.processSample(0, 0);
    ++sample;
  }
  ASSERT_EQ(aec.hangover(), CEchoCanceller::kHangover - 1);
  for (int left = CEchoCanceller::kHangover - 2; left >= 0; --left) {
    ASSERT_FALSE(aec.weightsAreZero()) << left;
    aec.processSample(0, 0);
    ASSERT_EQ(aec.hangover(), left);
  }
  EXPECT_TRUE(aec.weightsAreZero());
}

// The weights a sample adapts are visible as soon as the sample returns,
// and stay so across the moves of the history window.
TEST(EchoCancellerTest, AdaptedWeightsShowAfterEverySample) {
  const Golden g = loadGolden("aec_echo.txt");
  const std::vector<int> mic = g.column(0);
  const std::vector<int> ref = g.column(1);
  CEchoCanceller aec;
  size_t i = 0;
  for (; i < mic.size() && aec.step() <= 0.0f; ++i) aec.processSample(mic[i], ref[i]);
  ASSERT_LT(i, mic.size()) << "the vector never adapts";
  EXPECT_FALSE(aec.weightsAreZero()) << "after the first adapting sample " << i - 1;
  // Past a few window moves (every kSpare + 1 samples).
  for (const size_t end = i + 3 * (CEchoCanceller::kSpare + 1); i < end && i < mic.size(); ++i) {
    aec.processSample(mic[i], ref[i]);
    ASSERT_FALSE(aec.weightsAreZero()) << "sample " << i;
  }
}

TEST(EchoCancellerTest, TalkVectorEndsWithClearedWeights) {
  const Golden g = loadGolden("aec_talk.txt");
  CEchoCanceller aec;
  configure(aec, g);
  const std::vector<int> mic = g.column(0);
  const std::vector<int> ref = g.column(1);
  for (size_t i = 0; i < mic.size(); ++i) aec.processSample(mic[i], ref[i]);
  EXPECT_EQ(aec.hangover(), 0);
  EXPECT_TRUE(aec.weightsAreZero());
}

// ------------------------------------------------------------ the packet pass

// A loudspeaker heard through a room (three reflections) with a little
// noise, near-end talk over it now and then, and one pause, long enough
// for the hangover to clear the weights, that ends `resume` samples after
// the clear. The clear's sample is found by running the canceller.
struct Room {
  std::vector<int> mic;
  std::vector<int> ref;
  size_t clear = 0;
};

Room room(size_t samples, size_t pauseAt, size_t resume) {
  Room r;
  r.mic.resize(samples);
  r.ref.resize(samples);
  uint32_t seed = 7;
  const auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
  };
  std::vector<double> far(samples);
  for (size_t n = 0; n < samples; ++n) {
    const double t = static_cast<double>(n);
    const double envelope = 0.55 + 0.45 * std::sin(t * 0.0009);
    far[n] = envelope * (5000.0 * std::sin(t * 0.071) + 2500.0 * std::sin(t * 0.23 + 1.0) + 3000.0 * noise());
  }
  for (size_t n = pauseAt; n < samples; ++n) far[n] = 0.0;
  const auto fill = [&](size_t from) {
    for (size_t n = from; n < samples; ++n) {
      r.ref[n] = static_cast<int>(far[n]);
      double echo = 0.0;
      if (n >= 320) echo += 0.45 * far[n - 320];
      if (n >= 700) echo -= 0.2 * far[n - 700];
      if (n >= 1900) echo += 0.1 * far[n - 1900];
      // near-end talk, a burst of 0.4 s every 3 s
      const double talk = (n / 3200) % 7 == 3 ? 6000.0 * std::sin(static_cast<double>(n) * 0.05) : 0.0;
      r.mic[n] = std::clamp(static_cast<int>(echo + talk + 60.0 * noise()), -32768, 32767);
    }
  };
  fill(0);
  CEchoCanceller probe;
  for (size_t n = 0; n < samples && r.clear == 0; ++n) {
    const int before = probe.hangover();
    probe.processSample(r.mic[n], r.ref[n]);
    if (before == 1 && probe.hangover() == 0) r.clear = n;
  }
  EXPECT_GT(r.clear, pauseAt) << "the pause never cleared the weights";
  // The loudspeaker speaks again; everything before stays as the probe saw it.
  seed = 99;
  for (size_t n = r.clear + resume; n < samples; ++n) {
    const double t = static_cast<double>(n);
    far[n] = 4000.0 * std::sin(t * 0.05) + 3000.0 * std::sin(t * 0.31) + 2000.0 * noise();
  }
  fill(r.clear + resume);
  return r;
}

// Runs the canceller over the room: the first `lead` samples one at a time,
// then packets of `packet` samples (and whatever is left), as the device
// path hands them over.
std::vector<int> runPackets(CEchoCanceller& aec, const Room& r, size_t lead, size_t packet) {
  std::vector<int> out;
  size_t n = 0;
  for (; n < lead; ++n) out.push_back(aec.processSample(r.mic[n], r.ref[n]));
  while (n < r.mic.size()) {
    const size_t count = std::min(packet, r.mic.size() - n);
    std::vector<unsigned char> bytes = packetOf(r.mic, n, count);
    const std::vector<unsigned char> played = packetOf(r.ref, n, count);
    aec.processPacket(bytes.data(), played.data(), bytes.size());
    appendSamples(out, bytes);
    n += count;
  }
  return out;
}

// Packets give what samples one at a time give: every output sample, the
// energy to the bit, the weights to rounding. The run passes a weight clear
// in the middle of a block with adaptation starting again after it in the
// same block, near-end talk, many refreshes of the cross sums, and every
// width's row layout; packets of fewer than kBlock samples, more (split),
// and short ones that go sample by sample.
TEST(EchoCancellerPacketTest, PacketsGiveWhatSamplesGive) {
  constexpr size_t kSamples = 96000;
  const Room r = room(kSamples, 40000, 40);
  ASSERT_GT(r.clear, 0u);
  // The clear lands on sample 60 of a 160-sample block.
  const size_t lead = (r.clear + 160 - 60) % 160;

  CEchoCanceller reference(CEchoCanceller::Width::kTwo);
  std::vector<int> expected;
  for (size_t n = 0; n < kSamples; ++n) expected.push_back(reference.processSample(r.mic[n], r.ref[n]));
  ASSERT_GT(reference.step(), 0.0f) << "adapting at the end";

  struct Case {
    size_t lead;
    size_t packet;
  };
  const Case cases[] = {{lead, 160}, {lead + 40, 80}, {0, 33}, {7, 500}, {0, 31}};
  // Each case's weights in the first width, which the others match bit for bit.
  std::map<size_t, std::vector<double>> firstWidth;
  for (const CEchoCanceller::Width width : runnableWidths()) {
    for (size_t which = 0; which < std::size(cases); ++which) {
      const Case& c = cases[which];
      SCOPED_TRACE(::testing::Message() << "width " << static_cast<int>(width) << ", lead " << c.lead << ", packets of "
                                        << c.packet);
      CEchoCanceller aec(width);
      const std::vector<int> out = runPackets(aec, r, c.lead, c.packet);
      ASSERT_TRUE(aec.hasPacketPass());
      const long at = firstMismatch(expected, out);
      EXPECT_EQ(at, -1) << "sample " << at << ": expected " << expected[at < 0 ? 0 : at] << ", got "
                        << out[at < 0 ? 0 : at];
      EXPECT_EQ(std::bit_cast<uint64_t>(aec.energy()), std::bit_cast<uint64_t>(reference.energy()));
      EXPECT_EQ(aec.hangover(), reference.hangover());
      double largest = 0.0;
      double apart = 0.0;
      for (int tap = 0; tap < CEchoCanceller::kTaps; ++tap) {
        largest = std::max(largest, std::fabs(reference.weight(tap)));
        apart = std::max(apart, std::fabs(aec.weight(tap) - reference.weight(tap)));
      }
      EXPECT_GT(largest, 0.01);
      EXPECT_LT(apart, 1e-9 * largest);
      std::vector<double> weights;
      for (int tap = 0; tap < CEchoCanceller::kTaps; ++tap) weights.push_back(aec.weight(tap));
      const auto [first, isFirst] = firstWidth.emplace(which, weights);
      if (!isFirst) {
        EXPECT_TRUE(first->second == weights) << "the widths part";
      }
    }
  }
}

// The clear in the middle of a block forgets what the block adapted before
// it: the weights after the block are those of its samples after the clear
// alone.
TEST(EchoCancellerPacketTest, AClearInsideABlockStartsTheWeightsAfresh) {
  const Room r = room(48000, 30000, 40);
  ASSERT_GT(r.clear, 0u);
  const size_t lead = (r.clear + 160 - 60) % 160;
  const size_t blockEnd = r.clear - 60 + 160;
  CEchoCanceller bySample;
  CEchoCanceller byPacket;
  for (size_t n = 0; n < lead; ++n) {
    bySample.processSample(r.mic[n], r.ref[n]);
    byPacket.processSample(r.mic[n], r.ref[n]);
  }
  for (size_t n = lead; n < blockEnd; n += 160) {
    std::vector<unsigned char> bytes = packetOf(r.mic, n, 160);
    const std::vector<unsigned char> played = packetOf(r.ref, n, 160);
    byPacket.processPacket(bytes.data(), played.data(), bytes.size());
    for (size_t k = n; k < n + 160; ++k) bySample.processSample(r.mic[k], r.ref[k]);
  }
  ASSERT_FALSE(bySample.weightsAreZero()) << "adapting again after the clear";
  ASSERT_GT(bySample.hangover(), 0);
  for (int tap = 0; tap < CEchoCanceller::kTaps; ++tap) {
    ASSERT_NEAR(byPacket.weight(tap), bySample.weight(tap), 1e-12 + 1e-9 * std::fabs(bySample.weight(tap))) << tap;
  }
}

// ------------------------------------------------------------ settings and traces

TEST(EchoCancellerSettingsTest, NoiseFloorIsClampedAndTraced) {
  struct Case {
    float db;
    float stored;
    const char* valueTrace;
    const char* amplitudeTrace;
  };
  const Case cases[] = {
      {5.0f, -10.0f, "| AEC noise filter value: -10.0.", "| db value: '10361.835209'"},
      {-120.0f, -90.0f, "| AEC noise filter value: -90.0.", "| db value: '1.036184'"},
      {-55.0f, -55.0f, "| AEC noise filter value: -55.0.", "| db value: '58.268881'"},
      {40.0f, -40.0f, "| AEC noise filter value: -40.0.", "| db value: '327.670000'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    TraceCapture traces;
    CEchoCanceller aec;
    aec.setAECFilter(true, c.db);
    EXPECT_TRUE(aec.isEnabled());
    EXPECT_EQ(aec.noiseFloorDb(), c.stored);
    EXPECT_EQ(traces.texts(),
              (std::vector<std::string>{"+- CAudioDevice::setAECFilter()", "| Activating AEC.", "| 1 AEC.",
                                        c.valueTrace, c.amplitudeTrace, "+-"}));
  }
}

TEST(EchoCancellerSettingsTest, NoiseFloorTermReplacesThePreviousOne) {
  CEchoCanceller aec;
  // The initial term stands for an amplitude of 58: 2559 x 58^2.
  EXPECT_EQ(aec.noiseFloorTerm(), 8608476.0f);
  EXPECT_EQ(aec.energy(), 8608476.0);

  aec.setAECFilter(true, -55.0f);
  EXPECT_NEAR(aec.noiseFloorTerm(), 8688477.0f, 1.0f);
  EXPECT_EQ(aec.energy(), static_cast<double>(aec.noiseFloorTerm()));

  // With signal energy in the window, only the term changes.
  CEchoCanceller busy;
  for (int i = 0; i < 500; ++i) busy.processSample(0, (i % 7) * 1000 - 3000);
  const double signal = busy.energy() - busy.noiseFloorTerm();
  ASSERT_GT(signal, 1e6);
  busy.setAECFilter(true, -20.0f);
  const double a = std::pow(10.0, -1.0) * 32767.0;
  EXPECT_EQ(busy.noiseFloorTerm(), static_cast<float>(2559 * a * a));
  EXPECT_NEAR(busy.energy() - busy.noiseFloorTerm(), signal, 1e-3);
}

TEST(EchoCancellerSettingsTest, SwitchingOffKeepsTheNoiseFloor) {
  CEchoCanceller aec;
  aec.setAECFilter(true, -30.0f);
  const double energy = aec.energy();
  TraceCapture traces;
  aec.setAECFilter(false, -80.0f);
  EXPECT_FALSE(aec.isEnabled());
  EXPECT_EQ(aec.noiseFloorDb(), -30.0f);
  EXPECT_EQ(aec.energy(), energy);
  EXPECT_EQ(traces.texts(), (std::vector<std::string>{"+- CAudioDevice::setAECFilter()", "| Deactivating AEC.",
                                                       "| 0 AEC.", "+-"}));
}

TEST(EchoCancellerSettingsTest, NotANumberFallsBackToTheDefaultFloor) {
  CEchoCanceller aec;
  aec.setAECFilter(true, std::nanf(""));
  EXPECT_EQ(aec.noiseFloorDb(), -55.0f);
  EXPECT_FALSE(std::isnan(aec.energy()));
}

// ------------------------------------------------------------ reference hand-over

TEST(EchoReferenceTest, RecordedPacketPassesUnchangedWithoutReference) {
  CEchoCanceller aec;
  CEchoReference reference;
  std::vector<unsigned char> packet(320, 0x11);
  const std::vector<unsigned char> original = packet;
  // Not allocated yet.
  EXPECT_FALSE(reference.cancel(aec, packet.data(), packet.size()));
  ASSERT_TRUE(reference.allocate(320));
  EXPECT_FALSE(reference.cancel(aec, packet.data(), packet.size()));
  EXPECT_EQ(packet, original);

  // A packet of another length is refused and the reference stays queued.
  ASSERT_TRUE(reference.pushPlayed(original.data(), original.size()));
  std::vector<unsigned char> odd(318, 0x11);
  EXPECT_FALSE(reference.cancel(aec, odd.data(), odd.size()));
  EXPECT_EQ(reference.queue().getNumberOfPackets(), 1);
  reference.reset();
  EXPECT_EQ(reference.queue().getNumberOfPackets(), 0);
}

TEST(EchoReferenceTest, AllocateRefusesUnusablePacketSizes) {
  CEchoReference reference;
  for (int bytes : {0, -320, 321}) {
    SCOPED_TRACE(bytes);
    EXPECT_FALSE(reference.allocate(bytes));
    EXPECT_FALSE(reference.queue().isAllocated());
  }
  ASSERT_TRUE(reference.allocate(640));
  EXPECT_EQ(reference.queue().capacity(), CEchoReference::kPackets);
  EXPECT_EQ(reference.queue().packetSize(), 640);
  reference.freeBuffer();
  EXPECT_FALSE(reference.queue().isAllocated());
}

TEST(EchoReferenceTest, KeepsTenPacketsAndNamesItselfWhenFull) {
  TraceCapture traces;
  CEchoReference reference;
  ASSERT_TRUE(reference.allocate(320));
  EXPECT_STREQ(reference.queue().name(), "g_AudioDoneQueue");
  std::vector<unsigned char> played(320);
  for (int i = 0; i < 11; ++i) {
    std::fill(played.begin(), played.end(), static_cast<unsigned char>(i));
    ASSERT_TRUE(reference.pushPlayed(played.data(), played.size()));
  }
  EXPECT_EQ(traces.count("| Queue name: 'g_AudioDoneQueue'"), 1);
  EXPECT_EQ(reference.queue().getNumberOfPackets(), 10);
}

}  // namespace
}  // namespace sondel
