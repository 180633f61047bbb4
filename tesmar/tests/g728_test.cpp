// Our G.728: packing, the backward analyses, encoder and decoder in step,
// quality against G.726 at 24 kbit/s on the same speech, tones, and
// damaged or lost frames.
#include "tesmar/g728/g728.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"
#include "tesmar/g728/g728_analysis.h"
#include "tesmar/g728/g728_tables.h"

namespace tesmar::g728 {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 8000;

std::vector<int16_t> tone(double hz, double amplitude, size_t samples) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * static_cast<double>(i) / kRate)));
  }
  return out;
}

// The repository's speech sample (two voices, 8 kHz), cut to whole frames.
std::vector<int16_t> speech() {
  std::vector<int16_t> samples;
  std::string error;
  EXPECT_TRUE(qx::readWavFile(QX_G728_SPEECH, &samples, &error)) << error;
  samples.resize(samples.size() / kFrameSamples * kFrameSamples);
  return samples;
}

std::vector<uint8_t> encodeAll(const std::vector<int16_t>& pcm, const EncoderOptions& options = {}) {
  Encoder encoder(options);
  std::vector<uint8_t> bits(pcm.size() / kFrameSamples * kFrameBytes);
  encoder.encodeFrames(pcm.data(), pcm.size() / kFrameSamples, bits.data());
  return bits;
}

std::vector<int16_t> decodeAll(const std::vector<uint8_t>& bits, bool postfilter) {
  Decoder decoder(postfilter);
  std::vector<int16_t> pcm(bits.size() / kFrameBytes * kFrameSamples);
  decoder.decodeFrames(bits.data(), bits.size() / kFrameBytes, pcm.data());
  return pcm;
}

// Segmental SNR (dB) over 20 ms segments that carry speech (RMS of at
// least 100); each segment's figure is held within -10..80 dB, as usual.
double segmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& out) {
  constexpr size_t kSegment = 160;
  double sum = 0;
  int count = 0;
  for (size_t at = 0; at + kSegment <= std::min(ref.size(), out.size()); at += kSegment) {
    double signal = 0, noise = 0;
    for (size_t i = at; i < at + kSegment; ++i) {
      const double d = static_cast<double>(out[i]) - ref[i];
      signal += static_cast<double>(ref[i]) * ref[i];
      noise += d * d;
    }
    if (signal < kSegment * 100.0 * 100.0) continue;
    sum += std::clamp(10 * std::log10(signal / std::max(noise, 1e-9)), -10.0, 80.0);
    ++count;
  }
  return count == 0 ? -100 : sum / count;
}

// SNR (dB) of out against ref over [from, to).
double snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, size_t from, size_t to) {
  double signal = 0, noise = 0;
  for (size_t i = from; i < to; ++i) {
    const double d = static_cast<double>(out[i]) - ref[i];
    signal += static_cast<double>(ref[i]) * ref[i];
    noise += d * d;
  }
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

// ---------------------------------------------------------------- packing

TEST(G728Packing, FourCodewordsFillFiveBytesMostSignificantBitFirst) {
  struct Case {
    std::vector<uint16_t> codewords;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {{0x3FF, 0x000, 0x000, 0x000}, {0xFF, 0xC0, 0x00, 0x00, 0x00}},
      {{0x000, 0x000, 0x000, 0x3FF}, {0x00, 0x00, 0x00, 0x03, 0xFF}},
      {{0x201, 0x000, 0x000, 0x000}, {0x80, 0x40, 0x00, 0x00, 0x00}},
      {{0x155, 0x2AA, 0x155, 0x2AA}, {0x55, 0x6A, 0xA5, 0x56, 0xAA}},
      {{0x123, 0x0AB, 0x3C4, 0x05F}, {0x48, 0xCA, 0xBF, 0x10, 0x5F}},
  };
  for (const Case& c : cases) {
    uint8_t out[kFrameBytes] = {};
    packFrame(c.codewords.data(), out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kFrameBytes), c.bytes);
    uint16_t back[kCodewordsPerFrame] = {};
    unpackFrame(c.bytes.data(), back);
    EXPECT_EQ(std::vector<uint16_t>(back, back + kCodewordsPerFrame), c.codewords);
  }
  // Bits above the tenth are not ours to send.
  const uint16_t wide[kCodewordsPerFrame] = {0xFC00, 0xFFFF, 0, 0};
  uint8_t out[kFrameBytes] = {};
  packFrame(wide, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + kFrameBytes), (std::vector<uint8_t>{0x00, 0x3F, 0xF0, 0x00, 0x00}));
}

TEST(G728Packing, CodewordIsShapeThenSignThenMagnitude) {
  EXPECT_EQ(makeCodeword(0, false, 0), 0x000);
  EXPECT_EQ(makeCodeword(127, true, 3), 0x3FF);
  EXPECT_EQ(makeCodeword(1, false, 0), 0x008);
  EXPECT_EQ(makeCodeword(0, true, 0), 0x004);
  EXPECT_EQ(makeCodeword(0, false, 2), 0x002);
  EXPECT_EQ(makeCodeword(0x55, false, 1), 0x2A9);
}

// ---------------------------------------------------------------- analysis

// The recursive window against the plain sum over everything pushed so
// far: a product whose later sample is older than the non-recursive part
// keeps the weights it got on entering the recursive part, decayed once
// per update since. The table's tail is that decay, to its rounding.
TEST(G728Analysis, HybridWindowEqualsTheWholeWindowedSum) {
  struct Case {
    const char* name;
    const int16_t* table;
    int n, l, m;
    double decay;  // per update, of the products
  };
  const Case cases[] = {
      {"synthesis", kSynthesisWindow, 35, 20, 50, 0.75},
      {"gain", kGainWindow, 20, 4, 10, 0.75},
      {"weighting", kWeightingWindow, 30, 20, 10, 0.5},
  };
  std::mt19937 rng(728);
  std::normal_distribution<double> noise(0, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double perSample = std::pow(c.decay, 1.0 / (2 * c.l));
    for (int a = c.n; a + 1 < c.n + c.l + c.m; ++a) {
      EXPECT_NEAR(static_cast<double>(c.table[a + 1]) / c.table[a], perSample, 1e-4) << a;
    }
    auto weight = [&](int a) { return c.table[a] / 32768.0; };

    HybridWindow window(c.table, c.n, c.l, c.m, c.decay, 0.0);
    std::vector<double> pushed;  // oldest first
    for (int update = 0; update < 30; ++update) {
      for (int i = 0; i < c.l; ++i) {
        pushed.push_back(noise(rng));
        window.push(pushed.back());
      }
      std::vector<double> r(static_cast<size_t>(c.m + 1));
      window.analyse(r.data());
      auto sample = [&](int age) { return pushed[pushed.size() - 1 - static_cast<size_t>(age)]; };
      const int count = static_cast<int>(pushed.size());
      for (int lag = 0; lag <= c.m; ++lag) {
        double want = 0;
        for (int a = 0; a + lag < count; ++a) {
          if (a < c.n) {
            want += weight(a) * sample(a) * weight(a + lag) * sample(a + lag);
          } else {
            const int entered = c.n + (a - c.n) % c.l;
            const int updates = (a - c.n) / c.l;
            want += std::pow(c.decay, updates) * weight(entered) * sample(a) * weight(entered + lag) * sample(a + lag);
          }
        }
        if (lag == 0) want *= kWhiteNoiseCorrection;
        ASSERT_NEAR(r[static_cast<size_t>(lag)], want, 1e-9 * std::fabs(r[0])) << "update " << update << " lag " << lag;
      }
    }
  }
}

TEST(G728Analysis, LevinsonFindsAKnownPredictor) {
  // x(n) = 1.3 x(n-1) - 0.6 x(n-2) + white noise: its autocorrelation from
  // the Yule-Walker equations, normalised to r0 = 1.
  const double a1 = 1.3, a2 = -0.6;
  const double r1 = a1 / (1 - a2);
  std::vector<double> r = {1.0, r1};
  for (int k = 2; k <= 12; ++k) r.push_back(a1 * r[static_cast<size_t>(k - 1)] + a2 * r[static_cast<size_t>(k - 2)]);

  std::vector<double> p(13, 99.0), mid(11, 99.0);
  double k1 = 0;
  ASSERT_TRUE(levinson(r.data(), 12, p.data(), 10, mid.data(), &k1));
  EXPECT_NEAR(p[1], a1, 1e-9);
  EXPECT_NEAR(p[2], a2, 1e-9);
  for (int i = 3; i <= 12; ++i) EXPECT_NEAR(p[static_cast<size_t>(i)], 0, 1e-9) << i;
  EXPECT_NEAR(mid[1], a1, 1e-9);
  EXPECT_NEAR(mid[2], a2, 1e-9);
  EXPECT_NEAR(k1, r1, 1e-12);

  // Nothing to analyse, or a signal predicted perfectly: the filter stays.
  const std::vector<std::vector<double>> bad = {{0, 0, 0}, {-1, 0.5, 0}, {1, 1, 1}, {1, 0.5, 2}};
  for (const auto& rb : bad) {
    std::vector<double> q(3, 7.0);
    EXPECT_FALSE(levinson(rb.data(), 2, q.data()));
    EXPECT_EQ(q, std::vector<double>(3, 7.0));
  }
}

// ---------------------------------------------------------------- in step

// The encoder's copy of the decoder and a real decoder make the same
// samples from the same codewords, for speech, a tone and noise.
TEST(G728Codec, DecoderInsideTheEncoderMatchesTheDecoder) {
  std::mt19937 rng(5);
  std::vector<int16_t> noise(16000);
  for (auto& v : noise) v = static_cast<int16_t>(static_cast<int>(rng() % 20001) - 10000);
  const std::vector<std::pair<const char*, std::vector<int16_t>>> inputs = {
      {"speech", speech()}, {"tone", tone(440, 12000, 16000)}, {"noise", noise}};
  for (const auto& [name, pcm] : inputs) {
    SCOPED_TRACE(name);
    Encoder encoder;
    Decoder decoder(false);
    size_t mismatches = 0;
    for (size_t at = 0; at + kVectorSamples <= pcm.size(); at += kVectorSamples) {
      const uint16_t codeword = encoder.encodeVector(&pcm[at]);
      ASSERT_LE(codeword, kCodewordMask);
      int16_t out[kVectorSamples];
      decoder.decodeVector(codeword, out);
      if (!std::equal(out, out + kVectorSamples, encoder.lastDecoded())) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

// ---------------------------------------------------------------- quality

// The yardstick: G.726 at 24 kbit/s (spandsp) on the same speech.
TEST(G728Quality, SpeechIsAtLeastAsGoodAsG726At24k) {
  const auto pcm = speech();
  ASSERT_GT(pcm.size(), 8000u * 3);

  g726_state_t* enc = g726_init(nullptr, 24000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
  g726_state_t* dec = g726_init(nullptr, 24000, G726_ENCODING_LINEAR, G726_PACKING_NONE);
  std::vector<uint8_t> codes(pcm.size());
  std::vector<int16_t> g726(pcm.size());
  g726_encode(enc, codes.data(), pcm.data(), static_cast<int>(pcm.size()));
  g726_decode(dec, g726.data(), codes.data(), static_cast<int>(pcm.size()));
  g726_free(enc);
  g726_free(dec);
  const double yardstick = segmentalSnr(pcm, g726);

  const auto bits = encodeAll(pcm);
  const double ours = segmentalSnr(pcm, decodeAll(bits, false));
  const double postfiltered = segmentalSnr(pcm, decodeAll(bits, true));
  const double recommendationWeighting = segmentalSnr(pcm, decodeAll(encodeAll(pcm, {0.9, 0.6}), false));
  std::cout << "[ quality  ] segmental SNR on speech: G.726-24 " << yardstick << " dB; G.728 " << ours
            << " dB (postfiltered " << postfiltered << " dB; with weighting 0.9/0.6 " << recommendationWeighting
            << " dB)\n";
  RecordProperty("g726_24_segsnr", std::to_string(yardstick));
  RecordProperty("g728_segsnr", std::to_string(ours));
  EXPECT_GE(ours, yardstick);
  // The postfilter trades waveform for sound, within reason.
  EXPECT_GT(postfiltered, ours - 5);
}

// The strongest frequency of the decoded (postfiltered) tone is the
// input's, and nearly all the power is there.
TEST(G728Quality, ToneComesThroughAtItsPitch) {
  for (double hz : {300.0, 1000.0, 2400.0}) {
    SCOPED_TRACE(hz);
    const auto in = tone(hz, 8000, 16000);
    const auto out = decodeAll(encodeAll(in), true);
    const size_t from = 8000, n = 4000;  // settled
    double bestEnergy = 0, bestHz = 0, total = 0;
    for (size_t i = from; i < from + n; ++i) total += static_cast<double>(out[i]) * out[i];
    for (double f = 100; f < 3900; f += 10) {
      const double e = qx_audio_test::toneEnergy(&out[from], n, f);
      if (e > bestEnergy) {
        bestEnergy = e;
        bestHz = f;
      }
    }
    const double share = qx_audio_test::toneEnergy(&out[from], n, hz) / total;
    double inPower = 0;
    for (size_t i = from; i < from + n; ++i) inPower += static_cast<double>(in[i]) * in[i];
    const double level = 10 * std::log10(total / inPower);
    std::cout << "[ quality  ] G.728 tone " << hz << " Hz: strongest " << bestHz << " Hz, share " << share << ", level "
              << level << " dB\n";
    EXPECT_NEAR(bestHz, hz, 10);
    EXPECT_GE(share, 0.95);
    EXPECT_NEAR(level, 0, 3);
  }
}

// ---------------------------------------------------------------- damage and loss

// Whatever arrives, the output stays audio-sized, and a decoder fed
// garbage follows the real stream again once it comes.
TEST(G728Robustness, GarbageNeverCrashesAndTheDecoderRecovers) {
  const auto pcm = speech();
  const auto bits = encodeAll(pcm);
  const auto clean = decodeAll(bits, true);

  std::mt19937 rng(99);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> garbage = {
      {"random",
       [&] {
         std::vector<uint8_t> g(8000 / 4);  // 1 s
         for (auto& b : g) b = static_cast<uint8_t>(rng());
         return g;
       }()},
      {"loudest", std::vector<uint8_t>(8000 / 4, 0xFF)},  // the largest shape at the largest gain, again and again
      {"zero", std::vector<uint8_t>(8000 / 4, 0x00)},
  };
  for (const auto& [name, junk] : garbage) {
    SCOPED_TRACE(name);
    Decoder decoder(true);
    std::vector<int16_t> out(junk.size() / kFrameBytes * kFrameSamples);
    decoder.decodeFrames(junk.data(), junk.size() / kFrameBytes, out.data());
    // Then the real stream.
    std::vector<int16_t> after(clean.size());
    decoder.decodeFrames(bits.data(), bits.size() / kFrameBytes, after.data());
    // The adaptation forgets the garbage within a second of speech.
    const double tail = snr(clean, after, 16000, clean.size());
    std::cout << "[ damage   ] after 1 s of " << name << " codewords: SNR to the clean decoding from 2 s on " << tail
              << " dB\n";
    EXPECT_GE(tail, 20);
  }
}

// Frames lost on the way: the decoder skips them (it is not told), its
// adaptation drifts from the encoder's and comes back.
TEST(G728Robustness, LostFramesAreForgotten) {
  const auto pcm = speech();
  const auto bits = encodeAll(pcm);
  const auto clean = decodeAll(bits, false);
  const size_t frames = bits.size() / kFrameBytes;
  for (size_t lost : {size_t{1}, size_t{8}, size_t{40}}) {  // 2.5, 20 and 100 ms from 0.5 s on
    SCOPED_TRACE(lost);
    Decoder decoder(false);
    std::vector<int16_t> out;
    const size_t first = 200;
    for (size_t f = 0; f < frames; ++f) {
      if (f >= first && f < first + lost) continue;  // never arrived
      int16_t frame[kFrameSamples];
      decoder.decodeFrames(&bits[f * kFrameBytes], 1, frame);
      out.insert(out.end(), frame, frame + kFrameSamples);
    }
    // Realign: the lost frames' time is missing from out.
    std::vector<int16_t> ref(clean.begin(), clean.begin() + static_cast<long>(first * kFrameSamples));
    ref.insert(ref.end(), clean.begin() + static_cast<long>((first + lost) * kFrameSamples), clean.end());
    ASSERT_EQ(ref.size(), out.size());
    const double tail = snr(ref, out, 16000, out.size());
    std::cout << "[ loss     ] " << lost << " frames lost at 0.5 s: SNR to the clean decoding from 2 s on " << tail
              << " dB\n";
    EXPECT_GE(tail, 20);
  }
}

}  // namespace
}  // namespace tesmar::g728
