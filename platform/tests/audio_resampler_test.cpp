// Sample-rate conversion between the 8 kHz audio path and a device's rate:
// what lies above the lower rate's band must not fold back into it.
#include "platform/audio_resampler.h"

#include <gtest/gtest.h>
#include <speex/speex_resampler.h>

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

// The library's own 16-bit entry, a packet at a time: what the path gave
// before it converted samples itself.
std::vector<int16_t> libraryInt16(const std::vector<int16_t>& in, uint32_t from, uint32_t to, size_t packet) {
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, from, to, AudioResampler::kQuality, &err);
  std::vector<int16_t> out;
  for (size_t at = 0; at < in.size(); at += packet) {
    const size_t n = std::min(packet, in.size() - at);
    std::vector<int16_t> block(n * to / from + 2);
    spx_uint32_t inLen = static_cast<spx_uint32_t>(n), outLen = static_cast<spx_uint32_t>(block.size());
    speex_resampler_process_int(st, 0, in.data() + at, &inLen, block.data(), &outLen);
    out.insert(out.end(), block.begin(), block.begin() + outLen);
  }
  speex_resampler_destroy(st);
  return out;
}

// The samples are converted to and from the filter's floats here, eight
// at a time: the path sounds as the library's 16-bit entry did, to the
// last bit but for a rare half-way rounding, and a full-scale edge, on
// which the filter rings past full scale, saturates instead of wrapping
// round to the other sign (a loud click). Odd packet sizes take the
// one-at-a-time tail.
TEST(AudioResampler, SoundsAsTheLibrarysOwn16BitPath) {
  std::vector<int16_t> square(48000 / 5);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 37) % 2 ? int16_t(-32768) : int16_t(32767);
  std::vector<int16_t> speech = sine(300, 48000 / 5, 9000, 8000);
  const std::vector<int16_t> high = sine(3100, 48000 / 5, 12000, 8000);
  for (size_t i = 0; i < speech.size(); ++i) speech[i] = int16_t(speech[i] + high[i]);
  struct Case {
    const char* what;
    const std::vector<int16_t>* in;
    uint32_t from, to;
    size_t packet;
  };
  const Case cases[] = {
      {"full-scale square, 8 kHz -> 48 kHz", &square, 8000, 48000, 160},
      {"full-scale square, 48 kHz -> 8 kHz", &square, 48000, 8000, 960},
      {"two tones, 8 kHz -> 48 kHz", &speech, 8000, 48000, 160},
      {"two tones, 48 kHz -> 8 kHz", &speech, 48000, 8000, 960},
      {"two tones, 8 kHz -> 44.1 kHz, odd packets", &speech, 8000, 44100, 157},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioResampler r(c.from, c.to);
    std::vector<int16_t> ours;
    for (size_t at = 0; at < c.in->size(); at += c.packet)
      r.process(c.in->data() + at, std::min(c.packet, c.in->size() - at), &ours);
    const std::vector<int16_t> theirs = libraryInt16(*c.in, c.from, c.to, c.packet);
    ASSERT_EQ(ours.size(), theirs.size());
    size_t offByOne = 0, clipped = 0;
    int worstJump = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_LE(std::abs(ours[i] - theirs[i]), 1) << "sample " << i;
      offByOne += ours[i] != theirs[i];
      clipped += ours[i] == 32767 || ours[i] == -32768;
      if (i > 0) worstJump = std::max(worstJump, std::abs(ours[i] - ours[i - 1]));
    }
    EXPECT_LE(offByOne, ours.size() / 100);
    if (c.in == &square && c.to > c.from) {
      EXPECT_GT(clipped, 0u) << "the edges ring past full scale";
      EXPECT_LT(worstJump, 50000) << "a sample wrapped round";
    }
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
