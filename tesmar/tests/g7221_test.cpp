// Our G.722.1: its tables, transform, bit budget, quality on speech and
// tones, loss and damage, hostile frames, the 8 kHz path through the speech
// kit, and what FFmpeg's Siren decoder makes of our frames.
#include "tesmar/g7221/g7221.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/av_libraries.h"
#include "tesmar/av_handles.h"
#include "tesmar/g7221/g7221_tables.h"
#include "tesmar/g7221/wideband.h"
#include "tesmar/speech_kit.h"

namespace tesmar {
namespace {

using g7221::kFrameSamples;

constexpr double kWideRate = 16000;

std::vector<int16_t> tone(double hz, double amplitude, size_t samples, double rate = kWideRate) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
  }
  return out;
}

// Three seconds of espeak-ng speech at 16 kHz (raw, 16-bit little endian).
std::vector<int16_t> speech() {
  std::ifstream in(QX_G7221_SPEECH, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

double energy(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < std::min(to, x.size()); ++i) sum += static_cast<double>(x[i]) * x[i];
  return sum;
}

// Share of x[from, to)'s power at hz (Goertzel).
double toneShare(const std::vector<int16_t>& x, size_t from, size_t to, double hz, double rate = kWideRate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  const double c = 2 * std::cos(w);
  double p1 = 0, p2 = 0;
  for (size_t i = from; i < to; ++i) {
    const double p = x[i] + c * p1 - p2;
    p2 = p1;
    p1 = p;
  }
  const double power = (p1 * p1 + p2 * p2 - c * p1 * p2) * 2 / static_cast<double>(to - from);
  const double total = energy(x, from, to);
  return total > 0 ? power / total : 0;
}

// The codec delays by one frame (the transform's overlap).
double snr(const std::vector<int16_t>& in, const std::vector<int16_t>& out, size_t from) {
  double sig = 0, err = 0;
  for (size_t i = from; i + kFrameSamples < out.size() && i < in.size(); ++i) {
    const double e = out[i + kFrameSamples] - in[i];
    sig += static_cast<double>(in[i]) * in[i];
    err += e * e;
  }
  return 10 * std::log10(sig / std::max(err, 1e-9));
}

// Mean over 20 ms segments of the per-segment SNR (each clamped to
// -10..35 dB), skipping the near silent ones.
double segmentalSnr(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
  double sum = 0;
  int segments = 0;
  for (size_t at = 0; at + 2 * kFrameSamples <= out.size() && at + kFrameSamples <= in.size(); at += kFrameSamples) {
    double sig = 0, err = 0;
    for (size_t i = at; i < at + kFrameSamples; ++i) {
      const double e = out[i + kFrameSamples] - in[i];
      sig += static_cast<double>(in[i]) * in[i];
      err += e * e;
    }
    if (sig < kFrameSamples * 100.0 * 100.0) continue;
    sum += std::clamp(10 * std::log10(sig / std::max(err, 1e-9)), -10.0, 35.0);
    ++segments;
  }
  return segments > 0 ? sum / segments : -100;
}

struct Coded {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<g7221::FrameInfo> info;
  std::vector<int16_t> pcm;
  int damaged = 0;
};

Coded roundTrip(int rate, const std::vector<int16_t>& in) {
  g7221::Encoder enc(rate);
  g7221::Decoder dec(rate);
  Coded c;
  for (size_t at = 0; at + kFrameSamples <= in.size(); at += kFrameSamples) {
    std::vector<uint8_t> frame(enc.frameBytes());
    g7221::FrameInfo info;
    enc.encode(&in[at], frame.data(), &info);
    int16_t out[kFrameSamples];
    if (!dec.decode(frame.data(), out)) ++c.damaged;
    c.pcm.insert(c.pcm.end(), out, out + kFrameSamples);
    c.frames.push_back(std::move(frame));
    c.info.push_back(info);
  }
  return c;
}

// ---- Tables ------------------------------------------------------------------

// Every code table is a complete prefix code (its lengths fill the code
// space exactly) and tells apart as many values as the Recommendation's
// decoder trees have leaves; a slip in a transcribed code breaks one of
// these.
TEST(G7221Tables, CodeTablesAreCompletePrefixCodes) {
  struct Table {
    std::string name;
    const uint8_t* bits;
    const uint16_t* codes;
    size_t size;
    size_t distinct;  // leaves of the published decoder tree
  };
  std::vector<Table> tables;
  for (int r = 1; r < g7221::kRegions; ++r) {
    tables.push_back({"power row " + std::to_string(r), g7221::kPowerDiffBits[r], g7221::kPowerDiffCodes[r],
                      g7221::kPowerDiffLevels, 24});
  }
  const size_t leaves[] = {181, 94, 48, 520, 209, 192, 32};
  for (int c = 0; c < g7221::kCodedCategories; ++c) {
    const g7221::VectorCodebook& book = g7221::kCodebooks[c];
    tables.push_back({"category " + std::to_string(c), book.bits, book.codes, book.size, leaves[c]});
  }
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    std::set<std::pair<int, int>> codes;
    for (size_t i = 0; i < t.size; ++i) {
      ASSERT_GE(t.bits[i], 1);
      ASSERT_LE(t.bits[i], 16);
      ASSERT_LT(t.codes[i], 1u << t.bits[i]) << "value " << i;
      codes.insert({t.bits[i], t.codes[i]});
    }
    EXPECT_EQ(codes.size(), t.distinct);
    double kraft = 0;
    for (const auto& [bits, code] : codes) {
      kraft += std::ldexp(1.0, -bits);
      for (const auto& [longer, other] : codes) {
        if (longer > bits) {
          EXPECT_NE(other >> (longer - bits), code) << "prefix " << code << "/" << bits;
        }
      }
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0);
  }
  // Vector tables: one entry per combination of bins.
  const size_t combinations[] = {14 * 14, 10 * 10, 7 * 7, 5 * 5 * 5 * 5, 4 * 4 * 4 * 4, 3 * 3 * 3 * 3 * 3, 32};
  for (int c = 0; c < g7221::kCodedCategories; ++c) EXPECT_EQ(g7221::kCodebooks[c].size, combinations[c]);
}

// ---- Transform ---------------------------------------------------------------

TEST(G7221Transform, LappedTransformReconstructsAfterOneFrame) {
  std::mt19937 rng(7221);
  std::normal_distribution<float> noise(0, 3000);
  std::vector<float> x(kFrameSamples * 8);
  for (float& v : x) v = noise(rng);
  float previous[kFrameSamples] = {};
  float overlap[kFrameSamples / 2] = {};
  std::vector<float> y;
  double inEnergy = 0, coefEnergy = 0;
  for (size_t f = 0; f < 8; ++f) {
    float coefs[kFrameSamples];
    g7221::forwardMlt(previous, &x[f * kFrameSamples], coefs);
    std::copy(&x[f * kFrameSamples], &x[f * kFrameSamples] + kFrameSamples, previous);
    if (f >= 2 && f < 7) {
      for (size_t i = 0; i < kFrameSamples; ++i)
        inEnergy += double(x[f * kFrameSamples + i]) * x[f * kFrameSamples + i];
      for (float c : coefs) coefEnergy += double(c) * c;
    }
    float out[kFrameSamples];
    g7221::inverseMlt(coefs, overlap, out);
    y.insert(y.end(), out, out + kFrameSamples);
  }
  double worst = 0;
  for (size_t i = kFrameSamples; i < y.size(); ++i)
    worst = std::max(worst, double(std::fabs(y[i] - x[i - kFrameSamples])));
  EXPECT_LT(worst, 0.05);
  // Orthonormal: the coefficients carry the signal's energy.
  EXPECT_NEAR(coefEnergy / inEnergy, 1.0, 0.05);
}

// ---- Frames and bits -------------------------------------------------------------

TEST(G7221Frames, SizesAndBitBudgetPerRate) {
  struct Case {
    int rate;
    size_t bytes;
  };
  for (const Case& c : {Case{24000, 60}, Case{32000, 80}, Case{16000, 0}, Case{48000, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(g7221::frameBytesOf(c.rate), c.bytes);
    g7221::Encoder enc(c.rate);
    g7221::Decoder dec(c.rate);
    EXPECT_EQ(enc.valid(), c.bytes != 0);
    EXPECT_EQ(dec.valid(), c.bytes != 0);
    EXPECT_EQ(enc.frameBytes(), c.bytes);
  }
  // Speech and a loud tone: every frame spends at most its bits on the
  // envelope, the 4 rate control bits and the vectors (only rate
  // control's last choice may run over, and is cut), the envelope codes
  // what the first region's 5 bits and the difference codes allow, and
  // on speech rate control keeps nearly the whole frame in use.
  const std::vector<int16_t> loudTone = tone(1000, 30000, 16000);
  for (int rate : {24000, 32000}) {
    const std::vector<int16_t> voice = speech();
    for (const std::vector<int16_t>* in : std::initializer_list<const std::vector<int16_t>*>{&voice, &loudTone}) {
      const std::vector<int16_t>& input = *in;
      Coded c = roundTrip(rate, input);
      ASSERT_FALSE(c.info.empty());
      const int frameBits = rate / 50;
      double spent = 0;
      int speaking = 0;
      for (size_t i = 0; i < c.info.size(); ++i) {
        const g7221::FrameInfo& f = c.info[i];
        const int used = f.envelopeBits + 4 + f.vectorBits;
        if (f.rateControl < 15) {
          EXPECT_LE(used, frameBits);
        }
        EXPECT_GE(f.powerIndex[0], -6);
        EXPECT_LE(f.powerIndex[0], 24);
        for (int r = 1; r < 14; ++r) {
          EXPECT_GE(f.powerIndex[r] - f.powerIndex[r - 1], -12);
          EXPECT_LE(f.powerIndex[r] - f.powerIndex[r - 1], 11);
          EXPECT_GE(f.powerIndex[r], -15);
        }
        for (int cat : f.category) EXPECT_TRUE(cat >= 0 && cat <= 7);
        // Frames of plain speech (above -36 dBFS); a tone needs few bits.
        if (in == &voice && energy(input, i * kFrameSamples, (i + 1) * kFrameSamples) > kFrameSamples * 500.0 * 500.0) {
          spent += double(std::min(used, frameBits)) / frameBits;
          ++speaking;
        }
      }
      EXPECT_EQ(c.damaged, 0) << "our decoder refuses none of our frames";
      if (speaking > 0) {
        EXPECT_GT(spent / speaking, 0.95) << rate;
      }
    }
  }
}

// ---- Quality -------------------------------------------------------------------

TEST(G7221Quality, SpeechAndTonesComeThroughAtTheirPitch) {
  const std::vector<int16_t> voice = speech();
  ASSERT_GT(voice.size(), 16000u * 2) << "speech sample missing";
  std::map<int, double> speechSnr;
  for (int rate : {24000, 32000}) {
    SCOPED_TRACE(rate);
    Coded c = roundTrip(rate, voice);
    speechSnr[rate] = segmentalSnr(voice, c.pcm);
    std::cout << "[ quality  ] G.722.1 " << rate << " speech: segmental SNR " << speechSnr[rate] << " dB, SNR "
              << snr(voice, c.pcm, 0) << " dB\n";
    EXPECT_GT(speechSnr[rate], rate == 24000 ? 14.0 : 15.0);
    for (double hz : {200.0, 1000.0, 3000.0, 6000.0}) {
      SCOPED_TRACE(hz);
      std::vector<int16_t> in = tone(hz, 10000, 16000);
      Coded t = roundTrip(rate, in);
      const double share = toneShare(t.pcm, 3200, 16000, hz);
      const double level = 10 * std::log10(energy(t.pcm, 3520, 16000) / energy(in, 3200, 15680));
      std::cout << "[ quality  ] G.722.1 " << rate << " " << hz << " Hz: share " << share << ", SNR "
                << snr(in, t.pcm, 3200) << " dB, level " << level << " dB\n";
      EXPECT_GT(share, 0.95);
      EXPECT_NEAR(level, 0, 1.0);
      EXPECT_GT(snr(in, t.pcm, 3200), 15.0);
    }
    // Above 7 kHz nothing is coded.
    std::vector<int16_t> high = tone(7600, 10000, 16000);
    Coded h = roundTrip(rate, high);
    EXPECT_LT(energy(h.pcm, 3200, 16000), 0.01 * energy(high, 3200, 16000));
  }
  EXPECT_GT(speechSnr[32000], speechSnr[24000] + 0.5) << "more bits, better speech";
}

// ---- Loss and damage ---------------------------------------------------------------

TEST(G7221Loss, LostFrameRepeatsTheLastOnceThenSilence) {
  std::vector<int16_t> in = tone(1000, 10000, kFrameSamples * 20);
  g7221::Encoder enc(24000);
  g7221::Decoder dec(24000);
  uint8_t frame[60];
  int16_t out[kFrameSamples];
  for (size_t f = 0; f < 10; ++f) {
    enc.encode(&in[f * kFrameSamples], frame);
    ASSERT_TRUE(dec.decode(frame, out));
  }
  std::vector<int16_t> lost;
  for (int i = 0; i < 3; ++i) {
    dec.conceal(out);
    lost.insert(lost.end(), out, out + kFrameSamples);
  }
  // The first lost frame still sounds the tone; the third is silent (the
  // second only holds the first's fading overlap).
  EXPECT_GT(toneShare(lost, 0, kFrameSamples, 1000), 0.9);
  EXPECT_GT(energy(lost, 0, kFrameSamples), 0.5 * energy(in, 0, kFrameSamples));
  EXPECT_EQ(energy(lost, 2 * kFrameSamples, 3 * kFrameSamples), 0);
  // A null frame is a lost one.
  EXPECT_FALSE(dec.decode(nullptr, out));
  // Frames that come again are played again.
  std::vector<int16_t> back;
  for (size_t f = 10; f < 20; ++f) {
    enc.encode(&in[f * kFrameSamples], frame);
    ASSERT_TRUE(dec.decode(frame, out));
    back.insert(back.end(), out, out + kFrameSamples);
  }
  EXPECT_GT(toneShare(back, kFrameSamples * 2, back.size(), 1000), 0.95);
}

// A frame whose bits do not add up is played as a lost one would be: the
// decoder tells, and the samples equal the concealment.
TEST(G7221Loss, DamagedFramesAreConcealed) {
  const std::vector<int16_t> voice = speech();
  for (int rate : {24000, 32000}) {
    SCOPED_TRACE(rate);
    g7221::Encoder enc(rate);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<g7221::FrameInfo> infos;
    for (size_t at = 0; at + kFrameSamples <= voice.size(); at += kFrameSamples) {
      frames.emplace_back(enc.frameBytes());
      infos.emplace_back();
      enc.encode(&voice[at], frames.back().data(), &infos.back());
    }
    // A frame with fill bits at its end (ones): a zero there is damage.
    size_t target = 0;
    for (size_t i = 40; i < infos.size(); ++i) {
      if (infos[i].envelopeBits + 4 + infos[i].vectorBits <= rate / 50 - 8) {
        target = i;
        break;
      }
    }
    ASSERT_NE(target, 0u) << "no frame with spare bits";
    std::vector<uint8_t> damaged = frames[target];
    damaged.back() = 0x00;
    // A first region power out of range is damage too (its 5 bits 0).
    std::vector<uint8_t> badPower = frames[target];
    badPower[0] &= 0x07;
    for (const auto& bad : {damaged, badPower}) {
      g7221::Decoder a(rate), b(rate);
      int16_t outA[kFrameSamples], outB[kFrameSamples];
      for (size_t i = 0; i < target; ++i) {
        ASSERT_TRUE(a.decode(frames[i].data(), outA));
        ASSERT_TRUE(b.decode(frames[i].data(), outB));
      }
      EXPECT_FALSE(a.decode(bad.data(), outA));
      b.conceal(outB);
      EXPECT_TRUE(std::equal(outA, outA + kFrameSamples, outB));
    }
  }
}

// Random, empty and all-ones frames: never a crash or an overrun, and the
// decoder goes on decoding good frames after them.
TEST(G7221Hostile, GarbageFramesNeverCrash) {
  std::mt19937 rng(20260515);
  for (int rate : {24000, 32000}) {
    g7221::Decoder dec(rate);
    const size_t bytes = dec.frameBytes();
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
      auto frame = std::make_unique<uint8_t[]>(bytes);  // exactly sized: overruns trip the sanitizer
      const int kind = round % 3;
      for (size_t i = 0; i < bytes; ++i) frame[i] = kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<uint8_t>(rng());
      int16_t out[kFrameSamples];
      refused += dec.decode(frame.get(), out) ? 0 : 1;
    }
    EXPECT_GT(refused, 1000) << "most garbage is recognised as damage";
    g7221::Encoder enc(rate);
    std::vector<int16_t> in = tone(1000, 10000, kFrameSamples * 10);
    std::vector<int16_t> out;
    for (size_t f = 0; f < 10; ++f) {
      std::vector<uint8_t> frame(bytes);
      enc.encode(&in[f * kFrameSamples], frame.data());
      int16_t pcm[kFrameSamples];
      EXPECT_TRUE(dec.decode(frame.data(), pcm));
      out.insert(out.end(), pcm, pcm + kFrameSamples);
    }
    EXPECT_GT(toneShare(out, 2 * kFrameSamples, out.size(), 1000), 0.95);
  }
  // An encoder or decoder of no rate does nothing.
  g7221::Encoder none(12345);
  uint8_t frame[80] = {};
  int16_t pcm[kFrameSamples] = {};
  none.encode(pcm, frame);
  EXPECT_TRUE(std::all_of(frame, frame + 80, [](uint8_t b) { return b == 0; }));
  g7221::Decoder noDecoder(12345);
  EXPECT_FALSE(noDecoder.decode(frame, pcm));
}

// ---- The 8 kHz path -------------------------------------------------------------------

TEST(G7221Wideband, RateConversionKeepsTheVoiceBandAndDropsTheRest) {
  // 8 kHz -> 16 kHz: a 1 kHz tone stays 1 kHz at the same level, with no
  // image at 7 kHz. 16 kHz -> 8 kHz: 1 kHz stays, 6 kHz (which would fold
  // to 2 kHz) is gone.
  Upsampler2 up;
  std::vector<int16_t> narrow = tone(1000, 10000, 8000, 8000);
  std::vector<int16_t> wide(16000);
  for (size_t at = 0; at < narrow.size(); at += 160) up.run(&narrow[at], 160, &wide[2 * at]);
  EXPECT_GT(toneShare(wide, 1600, 16000, 1000), 0.99);
  EXPECT_LT(toneShare(wide, 1600, 16000, 7000), 1e-4);
  EXPECT_NEAR(energy(wide, 1600, 16000) / energy(narrow, 800, 8000), 2.0, 0.05);
  for (const auto& [hz, keep] : {std::pair{1000.0, true}, std::pair{6000.0, false}}) {
    Downsampler2 down;
    std::vector<int16_t> in = tone(hz, 10000, 16000);
    std::vector<int16_t> out(8000);
    for (size_t at = 0; at < in.size(); at += 320) down.run(&in[at], 320, &out[at / 2]);
    const double level = energy(out, 800, 8000) / energy(in, 1600, 16000) * 2;
    if (keep) {
      EXPECT_NEAR(level, 1.0, 0.05) << hz;
    } else {
      EXPECT_LT(level, 1e-6) << hz;
    }
  }
}

// Through the kit, as the codec state drives it: 20 ms of line audio in,
// one frame out; a payload of several frames decodes frame by frame.
TEST(G7221Wideband, KitCodesTheLineAndReadsPayloadsOfSeveralFrames) {
  for (int rate : {24000, 32000}) {
    SCOPED_TRACE(rate);
    const size_t frameBytes = g7221::frameBytesOf(rate);
    SpeechStatus st = kSpeechNoOperation;
    auto enc = createSpeechEncoder(SpeechCodecId::G7221, rate, false, &st);
    ASSERT_EQ(st, kSpeechOk);
    auto dec = createSpeechDecoder(SpeechCodecId::G7221, rate, &st);
    ASSERT_EQ(st, kSpeechOk);
    std::vector<int16_t> in = tone(1000, 10000, 8000, 8000);
    std::vector<uint8_t> payload;
    for (size_t at = 0; at + 160 <= in.size(); at += 160) {
      uint8_t frame[80];
      size_t written = 0;
      int type = -1;
      ASSERT_EQ(enc->encode(&in[at], frame, sizeof frame, &written, &type), kSpeechOk);
      ASSERT_EQ(written, frameBytes);
      EXPECT_EQ(type, kSpeechFrameActive);
      payload.insert(payload.end(), frame, frame + written);
    }
    // The whole second as one payload: 50 frames, 160 samples each.
    std::vector<int16_t> out;
    size_t at = 0;
    while (at < payload.size()) {
      int16_t pcm[160];
      size_t used = 0, made = 0;
      ASSERT_EQ(
          dec->decode(payload.data() + at, payload.size() - at, kSpeechFrameActive, pcm, sizeof pcm, &used, &made),
          kSpeechOk);
      ASSERT_EQ(used, frameBytes);
      ASSERT_EQ(made, 320u);
      out.insert(out.end(), pcm, pcm + 160);
      at += used;
    }
    ASSERT_EQ(out.size(), in.size());
    EXPECT_GT(toneShare(out, 1600, 8000, 1000, 8000), 0.95);
    const double level = 10 * std::log10(energy(out, 1600, 8000) / energy(in, 1600, 8000));
    EXPECT_NEAR(level, 0, 1.0);
  }
}

// ---- FFmpeg's Siren decoder ----------------------------------------------------------------
//
// FFmpeg's "siren" decoder reads the same frame layout as G.722.1 (bits
// most significant first, the first region's power in 5 bits, the same
// power and vector codes, 4 rate-control bits), but it was written for
// 16 kbit/s Siren: it leaves out the change G.722.1 makes to the
// categorisation when a frame has more than 320 bits for its vectors,
// which every 24 and 32 kbit/s frame has. It therefore decodes the low
// regions of our frames as we do, and not the rest. The check that
// matters for us: it accepts our frames and finds a low tone where we put
// it, which a fault in our bit order, envelope or first categories would
// break.
struct SirenDecoder {
  AvContext ctx;
  AvPacket packet;
  AvFrame frame;
  bool open(int rate) {
    const qx::AvFunctions* av = qx::avFunctions();
    if (av == nullptr) return false;
    const AVCodec* codec = av->avcodec_find_decoder(AV_CODEC_ID_SIREN);
    if (codec == nullptr) return false;
    ctx.reset(av->avcodec_alloc_context3(codec));
    packet.reset(av->av_packet_alloc());
    frame.reset(av->av_frame_alloc());
    if (!ctx || !packet || !frame) return false;
    ctx->sample_rate = 16000;
    ctx->bit_rate = rate;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (av->av_channel_layout_copy(&ctx->ch_layout, &mono) < 0) return false;
    return av->avcodec_open2(ctx.get(), codec, nullptr) >= 0;
  }
  // One frame; false when refused. Samples scaled to 16 bits.
  bool decode(const std::vector<uint8_t>& data, std::vector<int16_t>* out) {
    const qx::AvFunctions* av = qx::avFunctions();
    if (av->av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) return false;
    std::memcpy(packet->data, data.data(), data.size());
    const int rc = av->avcodec_send_packet(ctx.get(), packet.get());
    av->av_packet_unref(packet.get());
    if (rc < 0) return false;
    bool got = false;
    while (av->avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      const float* s = reinterpret_cast<const float*>(frame->data[0]);
      for (int i = 0; i < frame->nb_samples; ++i) {
        out->push_back(static_cast<int16_t>(std::lround(std::clamp(s[i] * 32768.0f, -32768.0f, 32767.0f))));
      }
      av->av_frame_unref(frame.get());
      got = true;
    }
    return got;
  }
};

TEST(G7221AgainstFfmpeg, SirenDecoderAcceptsOurFramesAndFindsLowTones) {
  for (int rate : {24000, 32000}) {
    for (double hz : {300.0, 1000.0}) {
      SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(hz));
      SirenDecoder siren;
      if (!siren.open(rate)) GTEST_SKIP() << "libavcodec has no siren decoder";
      Coded c = roundTrip(rate, tone(hz, 10000, 32000));
      std::vector<int16_t> theirs;
      size_t accepted = 0;
      for (const auto& frame : c.frames) accepted += siren.decode(frame, &theirs) ? 1 : 0;
      std::cout << "[ ffmpeg   ] siren on G.722.1 " << rate << ", " << hz << " Hz: " << accepted << " of "
                << c.frames.size() << " frames, tone share " << toneShare(theirs, 3200, theirs.size(), hz) << "\n";
      EXPECT_EQ(accepted, c.frames.size());
      EXPECT_GT(toneShare(theirs, 3200, theirs.size(), hz), 0.9);
    }
  }
}

}  // namespace
}  // namespace tesmar
