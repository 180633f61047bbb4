// Sample-rate conversion between the 8 kHz audio path and a device's rate:
// what lies above the lower rate's band must not fold back into it.
#include "platform/audio_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "platform/tests/audio_test_util.h"

namespace {

using qx::AudioResampler;
using qx_audio_test::sine;

// The level of the component at hz in dB below full scale.
double toneDbfs(const std::vector<int16_t>& x, size_t skip, double hz, double rate) {
  const size_t n = x.size() > skip ? x.size() - skip : 0;
  const double energy = qx_audio_test::toneEnergy(x.data() + skip, n, hz, rate);
  const double amplitude = std::sqrt(2.0 * energy / static_cast<double>(n));
  return 20.0 * std::log10(std::max(amplitude, 1e-3) / 32768.0);
}

// Linear interpolation onto the other grid, without a filter: how the path
// converted before (ALSA's plug layer, and the sound files).
std::vector<int16_t> linear(const std::vector<int16_t>& in, uint32_t from, uint32_t to) {
  const size_t n = static_cast<size_t>(uint64_t(in.size()) * to / from);
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double pos = double(i) * from / to;
    const size_t k = size_t(pos);
    const double t = pos - double(k);
    const int a = in[std::min(k, in.size() - 1)], b = in[std::min(k + 1, in.size() - 1)];
    out[i] = int16_t(a + (b - a) * t);
  }
  return out;
}

// In 20 ms packets, as the streams convert.
std::vector<int16_t> streamed(const std::vector<int16_t>& in, uint32_t from, uint32_t to) {
  AudioResampler r(from, to);
  EXPECT_TRUE(r.valid());
  std::vector<int16_t> out;
  const size_t packet = from / 50;
  for (size_t at = 0; at + packet <= in.size(); at += packet) r.process(in.data() + at, packet, &out);
  return out;
}

struct AliasCase {
  const char* what;
  uint32_t from, to;
  double toneHz;   // played at `from`
  double aliasHz;  // where its fold or image lands at `to`
};

// A full-scale tone above the 8 kHz path's band (or its image above it)
// through both ways of the path: the alias stays below -60 dBFS, where
// linear interpolation leaves it far above.
TEST(AudioResampler, AliasStaysBelowMinus60Dbfs) {
  const AliasCase cases[] = {
      {"48 kHz -> 8 kHz, 6 kHz tone", 48000, 8000, 6000, 2000},
      {"44.1 kHz -> 8 kHz, 6 kHz tone", 44100, 8000, 6000, 2000},
      {"8 kHz -> 48 kHz, 2 kHz tone's image", 8000, 48000, 2000, 6000},
      {"8 kHz -> 44.1 kHz, 2 kHz tone's image", 8000, 44100, 2000, 6000},
  };
  for (const AliasCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<int16_t> tone = sine(c.toneHz, c.from, 32000, c.from);  // one second
    const size_t settle = c.to / 50;                                          // the filter's start
    const double clean = toneDbfs(streamed(tone, c.from, c.to), settle, c.aliasHz, c.to);
    const double before = toneDbfs(linear(tone, c.from, c.to), settle, c.aliasHz, c.to);
    std::printf("%s: alias %.1f dBFS (linear interpolation: %.1f dBFS)\n", c.what, clean, before);
    EXPECT_LT(clean, -60.0);
    // The measurement sees the fault it guards against.
    EXPECT_GT(before, -60.0);
  }
}

// What lies in the band passes: 1 kHz keeps its level both ways, whole or
// in packets, and the band's top (3.4 kHz) loses little.
TEST(AudioResampler, BandPassesAtItsLevel) {
  for (double hz : {1000.0, 3400.0}) {
    const double loss = hz < 2000 ? 0.5 : 1.5;
    for (auto [from, to] : {std::pair<uint32_t, uint32_t>{48000, 8000}, {8000, 48000}, {44100, 8000}, {8000, 16000}}) {
      SCOPED_TRACE(std::to_string(hz) + " Hz, " + std::to_string(from) + " -> " + std::to_string(to));
      const std::vector<int16_t> tone = sine(hz, from, 16000, from);
      const double level = toneDbfs(tone, 0, hz, from);
      EXPECT_NEAR(toneDbfs(streamed(tone, from, to), to / 50, hz, to), level, loss);
      EXPECT_NEAR(toneDbfs(AudioResampler::convert(tone.data(), tone.size(), from, to), 0, hz, to), level, loss);
    }
  }
}

// Packets in keep time: a second in gives a second out, give or take the
// filter's delay, which stays a few milliseconds.
TEST(AudioResampler, StreamKeepsTimeAndDelayIsSmall) {
  for (auto [from, to] : {std::pair<uint32_t, uint32_t>{48000, 8000}, {8000, 48000}, {8000, 44100}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const std::vector<int16_t> in(from, 0);
    const std::vector<int16_t> out = streamed(in, from, to);
    AudioResampler r(from, to);
    const double delayMs = 1000.0 * r.outputDelay() / to;
    std::printf("%u -> %u: delay %.2f ms\n", from, to, delayMs);
    EXPECT_LE(delayMs, 3.0);
    EXPECT_NEAR(double(out.size()), double(to) - r.outputDelay(), to / 100.0);
  }
}

// A whole sound keeps its length and its start: a click stays where it was.
TEST(AudioResampler, ConvertKeepsLengthAndStart) {
  std::vector<int16_t> in(4800, 0);
  for (size_t i = 2400; i < 2448; ++i) in[i] = 20000;  // 1 ms pulse at 50 ms
  const std::vector<int16_t> out = AudioResampler::convert(in.data(), in.size(), 48000, 8000);
  ASSERT_EQ(out.size(), 800u);
  const auto peak = std::max_element(out.begin(), out.end()) - out.begin();
  EXPECT_NEAR(double(peak), 403.0, 3.0);
  // Odd lengths round up; nothing and rates out of range give no crash.
  EXPECT_EQ(AudioResampler::convert(in.data(), 7, 44100, 8000).size(), 2u);
  EXPECT_TRUE(AudioResampler::convert(nullptr, 0, 48000, 8000).empty());
  EXPECT_EQ(AudioResampler::convert(in.data(), 100, 10, 8000).size(), 80000u);
  AudioResampler bad(0, 8000);
  EXPECT_FALSE(bad.valid());
  std::vector<int16_t> sink;
  bad.process(in.data(), in.size(), &sink);
  EXPECT_TRUE(sink.empty());
}

}  // namespace
