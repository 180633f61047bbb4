// Our iLBC: the bit stream, the round trip of speech and tones, lost and
// damaged frames, and FFmpeg's decoder (written by others) on our streams.
#include "tesmar/ilbc/ilbc.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

namespace tesmar::ilbc {
namespace {

using Samples = std::vector<int16_t>;
using Bytes = std::vector<uint8_t>;

Samples speech() {
  std::ifstream in(QX_ILBC_SPEECH, std::ios::binary);
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Samples out(raw.size() / 2);
  std::memcpy(out.data(), raw.data(), out.size() * 2);
  return out;
}

Samples tone(double hz, double amplitude, size_t samples) {
  Samples out(samples);
  for (size_t n = 0; n < samples; ++n) {
    const double fade = std::min(1.0, static_cast<double>(n) / 400.0);
    out[n] = static_cast<int16_t>(fade * amplitude * std::sin(2 * M_PI * hz * static_cast<double>(n) / 8000.0));
  }
  return out;
}

Bytes encodeAll(int ms, const Samples& pcm) {
  Encoder encoder(ms);
  const ModeParams& mode = encoder.mode();
  Bytes out;
  uint8_t frame[50];
  for (size_t at = 0; at + mode.blockSamples <= pcm.size(); at += mode.blockSamples) {
    encoder.encode(pcm.data() + at, frame);
    out.insert(out.end(), frame, frame + mode.frameBytes);
  }
  return out;
}

Samples decodeAll(int ms, const Bytes& stream, bool enhancer = false) {
  Decoder decoder(ms, enhancer);
  const ModeParams& mode = decoder.mode();
  Samples out;
  int16_t block[kMaxBlock];
  for (size_t at = 0; at + mode.frameBytes <= stream.size(); at += mode.frameBytes) {
    decoder.decode(stream.data() + at, block);
    out.insert(out.end(), block, block + mode.blockSamples);
  }
  return out;
}

// FFmpeg's iLBC decoder through libavcodec; empty when it is not there.
Samples ffmpegDecode(int ms, const Bytes& stream) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ILBC);
  if (codec == nullptr) return {};
  std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(avcodec_alloc_context3(codec),
                                                                 [](AVCodecContext* c) { avcodec_free_context(&c); });
  const ModeParams& mode = modeParams(ms);
  ctx->sample_rate = 8000;
  ctx->block_align = static_cast<int>(mode.frameBytes);
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Samples out;
  for (size_t at = 0; at + mode.frameBytes <= stream.size(); at += mode.frameBytes) {
    av_new_packet(packet, static_cast<int>(mode.frameBytes));
    std::memcpy(packet->data, stream.data() + at, mode.frameBytes);
    if (avcodec_send_packet(ctx.get(), packet) == 0) {
      while (avcodec_receive_frame(ctx.get(), frame) == 0) {
        const auto* s = reinterpret_cast<const int16_t*>(frame->data[0]);
        if (frame->format == AV_SAMPLE_FMT_S16) out.insert(out.end(), s, s + frame->nb_samples);
        av_frame_unref(frame);
      }
    }
    av_packet_unref(packet);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  return out;
}

// Signal to difference ratio in dB of b against a, from sample `from` on.
double snrDb(const Samples& a, const Samples& b, size_t from, int delay = 0) {
  double signal = 0.0, noise = 0.0;
  for (size_t n = from; n < a.size(); ++n) {
    const long m = static_cast<long>(n) + delay;
    if (m < 0 || m >= static_cast<long>(b.size())) continue;
    signal += static_cast<double>(a[n]) * a[n];
    const double d = static_cast<double>(a[n]) - b[static_cast<size_t>(m)];
    noise += d * d;
  }
  return noise <= 0.0 ? 200.0 : 10.0 * std::log10(signal / noise);
}

double rms(const int16_t* x, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

// The strongest frequency between 100 and 3900 Hz (10 Hz steps).
double dominantHz(const Samples& x, size_t from) {
  double best = 0.0, bestHz = 0.0;
  for (double hz = 100; hz < 3900; hz += 10) {
    double re = 0.0, im = 0.0;
    for (size_t n = from; n < x.size(); ++n) {
      re += x[n] * std::cos(2 * M_PI * hz * static_cast<double>(n) / 8000.0);
      im += x[n] * std::sin(2 * M_PI * hz * static_cast<double>(n) / 8000.0);
    }
    if (re * re + im * im > best) {
      best = re * re + im * im;
      bestHz = hz;
    }
  }
  return bestHz;
}

TEST(IlbcBitStream, ModesAndFrameSizes) {
  struct Case {
    int ms;
    int samples;
    size_t bytes;
    int subframes;
  };
  for (const Case c : {Case{20, 160, 38, 4}, Case{30, 240, 50, 6}}) {
    const ModeParams& mode = modeParams(c.ms);
    EXPECT_EQ(mode.blockSamples, c.samples);
    EXPECT_EQ(mode.frameBytes, c.bytes);
    EXPECT_EQ(mode.subframes, c.subframes);
    // The bit allocation fills the frame but its last bit (303 and 399).
    const BitAllocation& b = *mode.bits;
    int bits = 0;
    auto add = [&](const BitClasses& x) { bits += x.c[0] + x.c[1] + x.c[2]; };
    for (int k = 0; k < 3 * mode.lpcSets; ++k) add(b.lsf[k]);
    add(b.start);
    add(b.stateFirst);
    add(b.scale);
    bits += mode.stateShort * 3;
    for (int k = 0; k < 3; ++k) {
      add(b.extraIndex[k]);
      add(b.extraGain[k]);
      for (int i = 0; i < mode.codedSubframes; ++i) {
        add(b.index[i][k]);
        add(b.gain[i][k]);
      }
    }
    EXPECT_EQ(bits + 1, static_cast<int>(c.bytes * 8)) << c.ms;
  }
  EXPECT_EQ(&modeParams(40), &modeParams(30)) << "anything but 20 is the 30 ms mode";
}

TEST(IlbcBitStream, PackAndUnpackAreInverse) {
  std::mt19937 random(7);
  for (int ms : {20, 30}) {
    const ModeParams& mode = modeParams(ms);
    for (int round = 0; round < 200; ++round) {
      // Random values within every field's width, as an encoder writes them.
      FrameParams p;
      auto pick = [&](int bits) { return static_cast<int>(random() % (1u << bits)); };
      for (int k = 0; k < 3 * mode.lpcSets; ++k) p.lsf[k] = pick(mode.bits->lsf[k].c[0]);
      p.start = 1 + static_cast<int>(random() % static_cast<unsigned>(mode.subframes - 1));
      p.stateFirst = pick(1);
      p.scale = pick(6);
      for (int k = 0; k < mode.stateShort; ++k) p.state[k] = pick(3);
      for (int k = 0; k < 3; ++k) {
        p.extraIndex[k] = static_cast<int>(random() % static_cast<unsigned>(ms == 20 ? 126 : 128));
        p.extraGain[k] = pick(k == 0 ? 5 : k == 1 ? 4 : 3);
        for (int i = 0; i < mode.codedSubframes; ++i) {
          p.index[i][k] = pick(8);
          p.gain[i][k] = pick(k == 0 ? 5 : k == 1 ? 4 : 3);
        }
      }
      // The first subframe's later stages reach only the 128 entries over
      // real memory.
      for (int k = 1; k < 3; ++k) {
        const int i = static_cast<int>(random() % 128);
        p.index[0][k] = i < 44 ? i : i < 108 ? i + 64 : i + 128;
      }
      uint8_t frame[50];
      packFrame(mode, p, frame);
      EXPECT_EQ(frame[mode.frameBytes - 1] & 1, 0) << "the empty-frame bit is clear";
      FrameParams q;
      ASSERT_TRUE(unpackFrame(mode, frame, &q));
      EXPECT_EQ(q.lsf, p.lsf);
      EXPECT_EQ(q.start, p.start);
      EXPECT_EQ(q.stateFirst, p.stateFirst);
      EXPECT_EQ(q.scale, p.scale);
      EXPECT_EQ(q.state, p.state);
      EXPECT_EQ(q.extraIndex, p.extraIndex);
      EXPECT_EQ(q.extraGain, p.extraGain);
      for (int i = 0; i < mode.codedSubframes; ++i) {
        EXPECT_EQ(q.index[i], p.index[i]);
        EXPECT_EQ(q.gain[i], p.gain[i]);
      }
    }
  }
}

TEST(IlbcBitStream, BitsGoMostSignificantFirstClassByClass) {
  // The 30 ms mode starts with the six LSF indices' class-1 bits (6 7 7 6
  // 7 7), then the start (3 bits): all-ones LSF 0 and start 5 only.
  FrameParams p;
  p.lsf = {63, 0, 0, 0, 0, 0};
  p.start = 5;
  p.stateFirst = 0;
  uint8_t frame[50];
  packFrame(modeParams(30), p, frame);
  EXPECT_EQ(frame[0], 0xFC);
  EXPECT_EQ(frame[1], 0x00);
  EXPECT_EQ(frame[4] & 0x03, 0x00);  // bits 34..39: the last LSF bits
  EXPECT_EQ(frame[5] >> 5, 5) << "start follows the 40 LSF bits";
}

TEST(IlbcBitStream, DamagedFramesAreRefused) {
  const ModeParams& m20 = modeParams(20);
  const ModeParams& m30 = modeParams(30);
  FrameParams p;
  uint8_t frame[50];
  packFrame(m30, p, frame);
  FrameParams q;
  EXPECT_TRUE(unpackFrame(m30, frame, &q));
  frame[49] |= 1;  // marked empty
  EXPECT_FALSE(unpackFrame(m30, frame, &q));
  struct Case {
    const ModeParams* mode;
    int start;
    int extra;
    bool ok;
  };
  for (const Case c :
       {Case{&m20, 0, 0, false}, Case{&m20, 3, 0, true}, Case{&m20, 1, 125, true}, Case{&m20, 1, 126, false},
        Case{&m20, 1, 127, false}, Case{&m30, 6, 0, false}, Case{&m30, 7, 0, false}, Case{&m30, 5, 127, true}}) {
    FrameParams bad;
    bad.start = c.start;
    bad.extraIndex = {c.extra, 0, 0};
    packFrame(*c.mode, bad, frame);
    EXPECT_EQ(unpackFrame(*c.mode, frame, &q), c.ok) << c.mode->ms << " start " << c.start << " extra " << c.extra;
  }
}

TEST(IlbcParts, LsfsAndTheirFilterAreInverse) {
  // Stable LSF sets (the mean and dequantised ones of random indices) come
  // back from their filter.
  std::mt19937 random(5);
  std::vector<std::array<float, kOrder>> sets(1);
  std::copy(kLsfMean, kLsfMean + kOrder, sets[0].begin());
  for (int round = 0; round < 20; ++round) {
    FrameParams p;
    for (int k = 0; k < 6; ++k) p.lsf[k] = static_cast<int>(random() % static_cast<unsigned>(kLsfSplitSize[k % 3]));
    float lsf[2 * kOrder];
    dequantizeLsf(modeParams(30), p, lsf);
    for (int set = 0; set < 2; ++set) {
      sets.emplace_back();
      std::copy(lsf + set * kOrder, lsf + (set + 1) * kOrder, sets.back().begin());
    }
  }
  for (const auto& lsf : sets) {
    float a[kOrder + 1], back[kOrder];
    lsfToLpc(lsf.data(), a);
    ASSERT_TRUE(lpcToLsf(a, back));
    for (int k = 0; k < kOrder; ++k) EXPECT_NEAR(back[k], lsf[k], 1e-4f) << k;
  }
  // A filter with a pole outside the unit circle has no LSFs.
  const float unstable[kOrder + 1] = {1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.5f};
  float lsf[kOrder];
  EXPECT_FALSE(lpcToLsf(unstable, lsf));
}

TEST(IlbcParts, CodebookSearchFindsAScaledVectorOfTheBook) {
  // A target that is a codebook vector at a gain of the first stage's
  // table: the search names that vector and gain and rebuilds the target,
  // through a flat and a speech-like weighting filter alike.
  std::mt19937 random(9);
  std::normal_distribution<float> noise(0.0f, 1000.0f);
  float memory[kMemory];
  for (float& m : memory) m = noise(random);
  float flat[kOrder + 1] = {1.0f};
  float shaped[kOrder + 1];
  lsfToLpc(kLsfMean, shaped);
  for (int k = 1; k <= kOrder; ++k) shaped[k] *= std::pow(0.4222f, static_cast<float>(k));
  struct Case {
    int lMem;
    int length;
    std::vector<int> indices;  // memory, periodic and filtered vectors
  };
  for (const Case& c : {Case{kMemory, kSubframe, {0, 1, 57, 107, 108, 120, 127, 128, 129, 200, 235, 236, 255}},
                        Case{kStateMemory, 23, {0, 1, 40, 62, 63, 64, 100, 125}}}) {
    ASSERT_EQ(codebookSize(c.lMem, c.length), c.lMem == kMemory ? 256 : 126);
    const float* mem = memory + kMemory - c.lMem;
    for (const float* weight : {flat, shaped}) {
      for (int i : c.indices) {
        SCOPED_TRACE(::testing::Message() << "memory " << c.lMem << " vector " << i << (weight == flat ? " flat" : ""));
        float target[kSubframe], decoded[kSubframe];
        codebookVector(mem, c.lMem, i, c.length, target);
        for (int n = 0; n < c.length; ++n) target[n] *= kGain5[20];
        int index[kStages], gain[kStages];
        searchCodebook(target, c.length, mem, c.lMem, weight, false, index, gain, decoded);
        EXPECT_EQ(index[0], i);
        EXPECT_EQ(gain[0], 20);
        for (int n = 0; n < c.length; ++n) ASSERT_NEAR(decoded[n], target[n], 1.0f) << n;
      }
    }
  }
}

TEST(IlbcCodec, SpeechAndTonesComeThroughBothModes) {
  const Samples voice = speech();
  ASSERT_GT(voice.size(), 16000u);
  for (int ms : {20, 30}) {
    SCOPED_TRACE(ms);
    for (bool enhancer : {false, true}) {
      const Samples out = decodeAll(ms, encodeAll(ms, voice), enhancer);
      const int delay = enhancer ? (ms == 20 ? 40 : 80) : 0;
      // A 13-15 kbit/s waveform coder: its speech is near, not equal.
      EXPECT_GT(snrDb(voice, out, 800, delay), 4.0) << "enhancer " << enhancer;
    }
    for (double hz : {440.0, 1000.0, 2500.0}) {
      const Samples in = tone(hz, 8000.0, 8000);
      const Samples out = decodeAll(ms, encodeAll(ms, in), true);
      EXPECT_EQ(dominantHz(out, 800), hz) << hz;
      const double level = rms(out.data() + 800, out.size() - 800) / rms(in.data() + 800, in.size() - 800);
      EXPECT_GT(level, 0.7) << hz;
      EXPECT_LT(level, 1.3) << hz;
    }
  }
}

TEST(IlbcCodec, FfmpegDecodesOurStreamsAsWeDo) {
  // FFmpeg's decoder (fixed point, no enhancer) on our encoder's streams,
  // against our decoder without the enhancer. Its first frames start from
  // other filter states; the measure begins at the third frame.
  const Samples voice = speech();
  for (int ms : {20, 30}) {
    SCOPED_TRACE(ms);
    const Bytes stream = encodeAll(ms, voice);
    const Samples theirs = ffmpegDecode(ms, stream);
    if (theirs.empty()) GTEST_SKIP() << "no iLBC decoder in libavcodec";
    const Samples ours = decodeAll(ms, stream, false);
    ASSERT_EQ(theirs.size(), ours.size());
    const size_t from = 3 * static_cast<size_t>(modeParams(ms).blockSamples);
    const double speechSnr = snrDb(ours, theirs, from);
    EXPECT_GT(speechSnr, 30.0) << "speech";
    // Tones: their fixed-point decoder keeps less of the input than ours.
    const Samples in = tone(440.0, 4000.0, 8000);
    const Bytes toneStream = encodeAll(ms, in);
    const Samples theirTone = ffmpegDecode(ms, toneStream);
    const Samples ourTone = decodeAll(ms, toneStream, false);
    const double toneSnr = snrDb(ourTone, theirTone, from);
    EXPECT_GT(toneSnr, 12.0) << "tone";
    std::printf("    %d ms: FFmpeg against ours, SNR %.1f dB on speech, %.1f dB on a 440 Hz tone\n", ms, speechSnr,
                toneSnr);
    EXPECT_EQ(dominantHz(theirTone, from), 440.0);
  }
}

TEST(IlbcCodec, LostFramesAreConcealedThenFade) {
  for (int ms : {20, 30}) {
    SCOPED_TRACE(ms);
    const Samples in = tone(300.0, 6000.0, 4800);
    const Bytes stream = encodeAll(ms, in);
    Decoder decoder(ms);
    const ModeParams& mode = decoder.mode();
    int16_t block[kMaxBlock];
    for (size_t at = 0; at + mode.frameBytes <= stream.size(); at += mode.frameBytes) {
      decoder.decode(stream.data() + at, block);
    }
    const double before = rms(block, mode.blockSamples);
    // The first lost frame carries on at about the level before.
    decoder.conceal(block);
    const double first = rms(block, mode.blockSamples);
    EXPECT_GT(first, 0.3 * before);
    EXPECT_LT(first, 2.0 * before);
    // A long loss fades to silence.
    for (int i = 0; i < 10; ++i) decoder.conceal(block);
    EXPECT_LT(rms(block, mode.blockSamples), 1.0);
    // Good frames afterwards decode as before.
    bool ok = true;
    for (size_t at = 0; at + mode.frameBytes <= stream.size(); at += mode.frameBytes) {
      ok = decoder.decode(stream.data() + at, block) && ok;
    }
    EXPECT_TRUE(ok);
    EXPECT_GT(rms(block, mode.blockSamples), 0.5 * before);
  }
}

TEST(IlbcCodec, GarbageFramesNeverBreakTheDecoder) {
  std::mt19937 random(11);
  for (int ms : {20, 30}) {
    Decoder decoder(ms);
    const ModeParams& mode = decoder.mode();
    uint8_t frame[50];
    int16_t block[kMaxBlock];
    int good = 0;
    for (int round = 0; round < 300; ++round) {
      for (size_t i = 0; i < mode.frameBytes; ++i) frame[i] = static_cast<uint8_t>(random());
      if (round % 3 == 0) frame[mode.frameBytes - 1] &= 0xFE;
      good += decoder.decode(frame, block) ? 1 : 0;
      for (int n = 0; n < mode.blockSamples; ++n) ASSERT_GE(block[n], -32768);
    }
    EXPECT_GT(good, 0) << "random frames with a clear last bit mostly decode";
    EXPECT_FALSE(decoder.decode(nullptr, block)) << "no frame: concealed";
  }
}

TEST(IlbcCodec, EncoderIsDeterministicAndSilenceStaysQuiet) {
  const Samples silence(2400, 0);
  for (int ms : {20, 30}) {
    const Bytes a = encodeAll(ms, silence);
    EXPECT_EQ(a, encodeAll(ms, silence));
    const Samples out = decodeAll(ms, a, true);
    EXPECT_LT(rms(out.data(), out.size()), 20.0);
  }
}

}  // namespace
}  // namespace tesmar::ilbc
