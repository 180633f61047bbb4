#include "tesmar/speech_kit.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform/tests/audio_test_util.h"

namespace tesmar {
namespace {

using Id = SpeechCodecId;

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 8000;

std::vector<int16_t> tone(std::vector<double> freqs, double amplitude, size_t samples) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    double v = 0;
    for (double f : freqs) v += std::sin(2 * kPi * f * static_cast<double>(i) / kRate);
    out[i] = static_cast<int16_t>(std::lround(amplitude * v / static_cast<double>(freqs.size())));
  }
  return out;
}

// Best SNR (dB) of out against in over delays 0..maxDelay, measured from
// `from` on so the adaptation at the start does not count.
double bestSnr(const std::vector<int16_t>& in, const std::vector<int16_t>& out, size_t from,
               size_t maxDelay, size_t* delayFound = nullptr) {
  double best = -100;
  for (size_t d = 0; d <= maxDelay; ++d) {
    double sig = 0, err = 0;
    for (size_t i = from; i + d < out.size() && i < in.size(); ++i) {
      double e = out[i + d] - in[i];
      sig += static_cast<double>(in[i]) * in[i];
      err += e * e;
    }
    double snr = 10 * std::log10(sig / std::max(err, 1e-9));
    if (snr > best) {
      best = snr;
      if (delayFound != nullptr) *delayFound = d;
    }
  }
  return best;
}

// Share of the power of x[from, from+n) that lies at the given tones
// (Goertzel), 1.0 for clean tones on whole cycles.
double toneShare(const std::vector<int16_t>& x, size_t from, size_t n, std::vector<double> freqs) {
  double total = 0;
  for (size_t i = 0; i < n; ++i) total += static_cast<double>(x[from + i]) * x[from + i];
  if (total <= 0) return 0;
  double share = 0;
  for (double f : freqs) share += qx_audio_test::toneEnergy(&x[from], n, f, kRate) / total;
  return share;
}

struct Coded {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int> types;
  std::vector<int16_t> pcm;
};

// Encodes whole frames of pcm, then decodes every payload frame by frame
// the way the RTP side will: until the payload is used up.
Coded roundTrip(Id id, int rate, bool vad, const std::vector<int16_t>& pcm) {
  const SpeechCodecInfo& info = speechCodecInfo(id);
  SpeechStatus st = kSpeechNoOperation;
  auto enc = createSpeechEncoder(id, rate, vad, &st);
  EXPECT_EQ(st, kSpeechOk);
  auto dec = createSpeechDecoder(id, rate, &st);
  EXPECT_EQ(st, kSpeechOk);
  Coded c;
  if (!enc || !dec) return c;
  size_t frameSamples = info.pcmFrameBytes / 2;
  for (size_t at = 0; at + frameSamples <= pcm.size(); at += frameSamples) {
    std::vector<uint8_t> out(info.maxPayloadBytes);
    size_t written = 99;
    int type = -1;
    EXPECT_EQ(enc->encode(&pcm[at], out.data(), out.size(), &written, &type), kSpeechOk);
    out.resize(written);
    c.frames.push_back(out);
    c.types.push_back(type);
    size_t off = 0;
    while (off < out.size()) {
      std::vector<int16_t> buf(frameSamples);
      size_t used = 0, made = 0;
      SpeechStatus ds = dec->decode(out.data() + off, out.size() - off, type, buf.data(),
                                    buf.size() * 2, &used, &made);
      EXPECT_EQ(ds, kSpeechOk);
      if (ds != kSpeechOk || used == 0) break;
      off += used;
      c.pcm.insert(c.pcm.end(), buf.begin(), buf.begin() + static_cast<long>(made / 2));
    }
  }
  return c;
}

// ---------------------------------------------------------------- table

TEST(SpeechKitInfo, TableDescribesEveryCodec) {
  struct Row {
    Id id;
    const char* name;
    bool available;
    size_t pcm, payload;
    std::vector<int> rates;
  };
  const Row rows[] = {
      {Id::G711A, "G.711 A-law", true, 160, 80, {64000}},
      {Id::G711U, "G.711 u-law", true, 160, 80, {64000}},
      {Id::G722, "G.722", true, 160, 80, {48000, 56000, 64000}},
      {Id::G7221, "G.722.1", true, 320, 80, {24000, 32000}},
      {Id::G7231, "G.723.1", true, 480, 24, {5300, 6300}},
      {Id::G726, "G.726", true, 160, 50, {16000, 24000, 32000, 40000}},
      {Id::G728, "G.728", true, 160, 20, {16000}},
      {Id::G729, "G.729", true, 160, 10, {8000}},
  };
  for (const Row& r : rows) {
    const SpeechCodecInfo& info = speechCodecInfo(r.id);
    SCOPED_TRACE(r.name);
    EXPECT_EQ(info.id, r.id);
    EXPECT_STREQ(info.name, r.name);
    EXPECT_EQ(info.available, r.available);
    EXPECT_EQ(info.pcmFrameBytes, r.pcm);
    EXPECT_EQ(info.maxPayloadBytes, r.payload);
    EXPECT_EQ(info.bitRates, r.rates);
  }
}

TEST(SpeechKitInfo, StatusTexts) {
  const std::pair<int, const char*> rows[] = {
      {0, ""},
      {-1, "USC_BadDataPointer"},
      {-2, "USC_UnsupportedVADType"},
      {-3, "USC_UnsupportedFrameType"},
      {-4, "USC_UnsupportedBitRate"},
      {-5, "USC_UnsupportedPCMType"},
      {-6, "USC_NoOperation"},
      {-7, "USC_InvalidHandler"},
      {-8, "USC_NotInitialized"},
      {-9, "USC_UnsupportedEchoTail"},
      {-10, "USC_BadArgument"},
  };
  for (auto [value, text] : rows) EXPECT_STREQ(speechStatusText(value), text) << value;
  for (int value : {1, 3, -11, -100, 1000}) EXPECT_EQ(speechStatusText(value), nullptr) << value;
}

// ---------------------------------------------------------------- creation

TEST(SpeechKitCreate, RefusesRatesNotInTheList) {
  const std::pair<Id, int> rows[] = {
      {Id::G711A, 56000}, {Id::G711U, 0},   {Id::G722, 32000}, {Id::G722, 16000}, {Id::G726, 8000}, {Id::G726, 48000},
      {Id::G726, 0},      {Id::G729, 6300}, {Id::G729, 11800}, {Id::G7231, 8000}, {Id::G7231, -1},  {Id::G728, 12800},
  };
  for (auto [id, rate] : rows) {
    SCOPED_TRACE(std::string(speechCodecInfo(id).name) + " " + std::to_string(rate));
    SpeechStatus st = kSpeechOk;
    EXPECT_EQ(createSpeechEncoder(id, rate, false, &st), nullptr);
    EXPECT_EQ(st, kSpeechUnsupportedBitRate);
    st = kSpeechOk;
    EXPECT_EQ(createSpeechDecoder(id, rate, &st), nullptr);
    EXPECT_EQ(st, kSpeechUnsupportedBitRate);
  }
  // libavcodec only encodes 6.3k; 5.3k frames still decode.
  SpeechStatus st = kSpeechOk;
  EXPECT_EQ(createSpeechEncoder(Id::G7231, 5300, false, &st), nullptr);
  EXPECT_EQ(st, kSpeechUnsupportedBitRate);
  EXPECT_NE(createSpeechDecoder(Id::G7231, 5300, &st), nullptr);
  EXPECT_EQ(st, kSpeechOk);
}

TEST(SpeechKitCreate, EveryListedRateOfAnAvailableCodecWorks) {
  for (Id id : {Id::G711A, Id::G711U, Id::G722, Id::G726, Id::G729, Id::G7231, Id::G728}) {
    for (int rate : speechCodecInfo(id).bitRates) {
      SCOPED_TRACE(std::string(speechCodecInfo(id).name) + " " + std::to_string(rate));
      SpeechStatus st = kSpeechNoOperation;
      EXPECT_NE(createSpeechDecoder(id, rate, &st), nullptr);
      EXPECT_EQ(st, kSpeechOk);
      if (id == Id::G7231 && rate == 5300) continue;
      for (bool vad : {false, true}) {
        st = kSpeechNoOperation;
        EXPECT_NE(createSpeechEncoder(id, rate, vad, &st), nullptr);
        EXPECT_EQ(st, kSpeechOk);
      }
    }
  }
  // A null status pointer is allowed.
  EXPECT_NE(createSpeechEncoder(Id::G711A, 64000, false, nullptr), nullptr);
  EXPECT_EQ(createSpeechEncoder(Id::G711A, 1, false, nullptr), nullptr);
}

// ---------------------------------------------------------------- quality

struct WaveCase {
  Id id;
  int rate;
  size_t payload;  // bytes per 10 ms frame
  double minSnr;   // dB, both test signals
};

TEST(SpeechKitRoundTrip, WaveformCodecsKeepTheWaveform) {
  const WaveCase cases[] = {
      {Id::G711A, 64000, 80, 33},  {Id::G711U, 64000, 80, 36},  {Id::G722, 64000, 80, 38},
      {Id::G722, 56000, 70, 32},   {Id::G722, 48000, 60, 26},   {Id::G726, 16000, 20, 13},
      {Id::G726, 24000, 30, 20},   {Id::G726, 32000, 40, 28},   {Id::G726, 40000, 50, 34},
  };
  const std::vector<std::vector<double>> signals = {{1000}, {600, 1400}};
  for (const WaveCase& c : cases) {
    for (const auto& freqs : signals) {
      std::string label = std::string(speechCodecInfo(c.id).name) + " " + std::to_string(c.rate) +
                          " tones " + std::to_string(freqs.size());
      SCOPED_TRACE(label);
      auto in = tone(freqs, 8000, 8000);
      Coded out = roundTrip(c.id, c.rate, false, in);
      ASSERT_EQ(out.frames.size(), 100u);
      for (size_t i = 0; i < out.frames.size(); ++i) {
        ASSERT_EQ(out.frames[i].size(), c.payload) << "frame " << i;
        ASSERT_EQ(out.types[i], kSpeechFrameActive);
      }
      ASSERT_EQ(out.pcm.size(), in.size());
      size_t delay = 0;
      double snr = bestSnr(in, out.pcm, 800, 100, &delay);
      std::cout << "[ quality  ] " << label << ": SNR " << snr << " dB, delay " << delay << "\n";
      EXPECT_GE(snr, c.minSnr);
    }
  }
}

TEST(SpeechKitRoundTrip, VocodersKeepTheTones) {
  struct Case {
    Id id;
    int rate;
    size_t payload;
  };
  const Case cases[] = {{Id::G729, 8000, 10},      {Id::G7231, 6300, 24},     {Id::G728, 16000, 20},
                        {Id::G7221, 24000, 60},    {Id::G7221, 32000, 80}};
  const std::vector<std::vector<double>> signals = {{1000}, {600, 1400}};
  for (const Case& c : cases) {
    for (const auto& freqs : signals) {
      std::string label = std::string(speechCodecInfo(c.id).name) + " tones " +
                          std::to_string(freqs.size());
      SCOPED_TRACE(label);
      size_t frameSamples = speechCodecInfo(c.id).pcmFrameBytes / 2;
      size_t frames = (8000 + frameSamples - 1) / frameSamples;
      auto in = tone(freqs, 8000, frames * frameSamples);
      Coded out = roundTrip(c.id, c.rate, false, in);
      ASSERT_EQ(out.frames.size(), frames);
      for (const auto& f : out.frames) ASSERT_EQ(f.size(), c.payload);
      ASSERT_EQ(out.pcm.size(), in.size());
      double share = toneShare(out.pcm, 3000, 4000, freqs);
      double inPower = 0, outPower = 0;
      for (size_t i = 3000; i < 7000; ++i) {
        inPower += static_cast<double>(in[i]) * in[i];
        outPower += static_cast<double>(out.pcm[i]) * out.pcm[i];
      }
      double level = 10 * std::log10(outPower / inPower);
      std::cout << "[ quality  ] " << label << ": tone share " << share << ", level " << level
                << " dB\n";
      EXPECT_GE(share, 0.8);
      EXPECT_NEAR(level, 0, 6);
    }
  }
}

// ---------------------------------------------------------------- G.726 packing

// RFC 3551: each code goes in least significant bits first.
std::vector<uint8_t> packLsbFirst(const std::vector<uint8_t>& codes, int bits) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int have = 0;
  for (uint8_t code : codes) {
    acc |= static_cast<uint32_t>(code) << have;
    have += bits;
    while (have >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      have -= 8;
    }
  }
  if (have > 0) out.push_back(static_cast<uint8_t>(acc));
  return out;
}

TEST(SpeechKitG726, HandPackerMatchesTheRfcExamples) {
  EXPECT_EQ(packLsbFirst({1, 2, 3, 4, 5, 6, 7, 8}, 5),
            (std::vector<uint8_t>{0x41, 0x0C, 0x52, 0xCC, 0x41}));
  EXPECT_EQ(packLsbFirst({1, 2, 3, 4, 5, 6, 7, 0}, 3), (std::vector<uint8_t>{0xD1, 0x58, 0x1F}));
}

// Decodes unpacked codes with spandsp directly: the reference the kit's
// packed payloads must agree with.
std::vector<int16_t> decodeCodes(int rate, const std::vector<uint8_t>& codes) {
  g726_state_t* s = g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
  std::vector<int16_t> out(codes.size());
  int n = g726_decode(s, out.data(), codes.data(), static_cast<int>(codes.size()));
  g726_free(s);
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

TEST(SpeechKitG726, DecoderReadsRfcPackedBytes) {
  // The RFC's own examples, padded to a 10 ms frame with more of the same.
  struct Case {
    int rate, bits;
    std::vector<uint8_t> codes;
    std::vector<uint8_t> packed;
  };
  const Case cases[] = {
      {40000, 5, {1, 2, 3, 4, 5, 6, 7, 8}, {0x41, 0x0C, 0x52, 0xCC, 0x41}},
      {24000, 3, {1, 2, 3, 4, 5, 6, 7, 0}, {0xD1, 0x58, 0x1F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    std::vector<uint8_t> codes, payload;
    for (int i = 0; i < 10; ++i) {
      codes.insert(codes.end(), c.codes.begin(), c.codes.end());
      payload.insert(payload.end(), c.packed.begin(), c.packed.end());
    }
    auto dec = createSpeechDecoder(Id::G726, c.rate, nullptr);
    ASSERT_NE(dec, nullptr);
    std::vector<int16_t> pcm(80);
    size_t used = 0, made = 0;
    ASSERT_EQ(dec->decode(payload.data(), payload.size(), kSpeechFrameActive, pcm.data(), 160,
                          &used, &made),
              kSpeechOk);
    EXPECT_EQ(used, payload.size());
    EXPECT_EQ(made, 160u);
    EXPECT_EQ(pcm, decodeCodes(c.rate, codes));
  }
}

TEST(SpeechKitG726, EncoderPacksLikeTheRfc) {
  auto in = tone({600, 1400}, 8000, 800);
  for (int rate : {16000, 24000, 32000, 40000}) {
    SCOPED_TRACE(rate);
    int bits = rate / 8000;
    auto enc = createSpeechEncoder(Id::G726, rate, false, nullptr);
    ASSERT_NE(enc, nullptr);
    g726_state_t* ref = g726_init(nullptr, rate, G726_ENCODING_LINEAR, G726_PACKING_NONE);
    for (size_t at = 0; at < in.size(); at += 80) {
      uint8_t out[50];
      size_t written = 0;
      int type = -1;
      ASSERT_EQ(enc->encode(&in[at], out, sizeof out, &written, &type), kSpeechOk);
      std::vector<uint8_t> codes(80);
      ASSERT_EQ(g726_encode(ref, codes.data(), &in[at], 80), 80);
      EXPECT_EQ(std::vector<uint8_t>(out, out + written), packLsbFirst(codes, bits))
          << "frame " << at / 80;
    }
    g726_free(ref);
  }
}

// ---------------------------------------------------------------- G.722 packing

// Below 64 kbit/s the codes are packed as spandsp's own packed mode packs
// them, so a spandsp peer reads our frames and we read its frames.
TEST(SpeechKitG722, PackedRatesMatchAPackedSpandspPeer) {
  auto in = tone({600, 1400}, 8000, 800);
  for (int rate : {48000, 56000, 64000}) {
    SCOPED_TRACE(rate);
    auto enc = createSpeechEncoder(Id::G722, rate, false, nullptr);
    auto dec = createSpeechDecoder(Id::G722, rate, nullptr);
    ASSERT_TRUE(enc && dec);
    g722_encode_state_t* peerEnc =
        g722_encode_init(nullptr, rate, G722_SAMPLE_RATE_8000 | G722_PACKED);
    // The peer's decode is checked against its unpacked decoder, which has
    // no bit buffer to hold codes back.
    g722_decode_state_t* refDec = g722_decode_init(nullptr, rate, G722_SAMPLE_RATE_8000);
    g722_encode_state_t* refEnc = g722_encode_init(nullptr, rate, G722_SAMPLE_RATE_8000);
    for (size_t at = 0; at < in.size(); at += 80) {
      uint8_t ours[80], peer[80], codes[80];
      size_t written = 0;
      int type = -1;
      ASSERT_EQ(enc->encode(&in[at], ours, sizeof ours, &written, &type), kSpeechOk);
      int n = g722_encode(peerEnc, peer, &in[at], 80);
      ASSERT_EQ(written, static_cast<size_t>(rate / 800));
      ASSERT_EQ(std::vector<uint8_t>(ours, ours + written), std::vector<uint8_t>(peer, peer + n))
          << "frame " << at / 80;

      ASSERT_EQ(g722_encode(refEnc, codes, &in[at], 80), 80);
      int16_t want[80], got[80];
      ASSERT_EQ(g722_decode(refDec, want, codes, 80), 80);
      size_t used = 0, made = 0;
      ASSERT_EQ(dec->decode(peer, static_cast<size_t>(n), kSpeechFrameActive, got, sizeof got,
                            &used, &made),
                kSpeechOk);
      EXPECT_EQ(used, static_cast<size_t>(n));
      ASSERT_EQ(made, sizeof got);
      EXPECT_EQ(0, std::memcmp(got, want, sizeof got)) << "frame " << at / 80;
    }
    g722_encode_free(peerEnc);
    g722_encode_free(refEnc);
    g722_decode_free(refDec);
  }
}

// ---------------------------------------------------------------- bounds

struct KitCodec {
  Id id;
  int rate;
};
const KitCodec kAvailable[] = {
    {Id::G711A, 64000}, {Id::G711U, 64000}, {Id::G722, 64000},  {Id::G722, 56000}, {Id::G722, 48000},
    {Id::G726, 16000},  {Id::G726, 24000},  {Id::G726, 32000},  {Id::G726, 40000}, {Id::G729, 8000},
    {Id::G7231, 6300},  {Id::G728, 16000},  {Id::G7221, 24000}, {Id::G7221, 32000},
};

std::string nameOf(const KitCodec& k) {
  return std::string(speechCodecInfo(k.id).name) + " " + std::to_string(k.rate);
}

TEST(SpeechKitBounds, BuffersTooSmallAreRefusedUntouched) {
  for (const KitCodec& k : kAvailable) {
    SCOPED_TRACE(nameOf(k));
    const SpeechCodecInfo& info = speechCodecInfo(k.id);
    auto enc = createSpeechEncoder(k.id, k.rate, false, nullptr);
    auto dec = createSpeechDecoder(k.id, k.rate, nullptr);
    ASSERT_TRUE(enc && dec);
    auto in = tone({1000}, 8000, info.pcmFrameBytes / 2);

    // An encoder needs room for its largest frame.
    std::vector<uint8_t> out(info.maxPayloadBytes + 8, 0xEE);
    size_t written = 7;
    int type = -1;
    size_t need = info.maxPayloadBytes * static_cast<size_t>(k.rate) /
                  static_cast<size_t>(info.bitRates.back());
    EXPECT_EQ(enc->encode(in.data(), out.data(), need - 1, &written, &type), kSpeechBadArgument);
    EXPECT_EQ(written, 0u);
    for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
    ASSERT_EQ(enc->encode(in.data(), out.data(), need, &written, &type), kSpeechOk);
    EXPECT_EQ(written, need);
    for (size_t i = need; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
    out.resize(written);

    // A decoder writes a whole frame or nothing.
    const size_t frameBytes = info.pcmFrameBytes;
    std::vector<int16_t> pcm(frameBytes / 2 + 4, 0x5A5A);
    size_t used = 9, made = 9;
    EXPECT_EQ(dec->decode(out.data(), out.size(), type, pcm.data(), frameBytes - 2, &used, &made),
              kSpeechBadArgument);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(made, 0u);
    for (int16_t v : pcm) ASSERT_EQ(v, 0x5A5A);
    ASSERT_EQ(dec->decode(out.data(), out.size(), type, pcm.data(), frameBytes, &used, &made),
              kSpeechOk);
    EXPECT_EQ(used, out.size());
    EXPECT_EQ(made, frameBytes);
    for (size_t i = frameBytes / 2; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], 0x5A5A);

    // Null pointers.
    EXPECT_EQ(enc->encode(nullptr, out.data(), need, &written, &type), kSpeechBadDataPointer);
    EXPECT_EQ(enc->encode(in.data(), nullptr, need, &written, &type), kSpeechBadDataPointer);
    EXPECT_EQ(enc->encode(in.data(), out.data(), need, nullptr, &type), kSpeechBadDataPointer);
    EXPECT_EQ(dec->decode(nullptr, 10, type, pcm.data(), frameBytes, &used, &made),
              kSpeechBadDataPointer);
    EXPECT_EQ(dec->decode(out.data(), out.size(), type, nullptr, frameBytes, &used, &made),
              kSpeechBadDataPointer);
    EXPECT_EQ(dec->decode(out.data(), out.size(), type, pcm.data(), frameBytes, nullptr, &made),
              kSpeechBadDataPointer);
    // Nothing to decode is not a success: a caller's loop must not spin.
    EXPECT_EQ(dec->decode(out.data(), 0, type, pcm.data(), frameBytes, &used, &made),
              kSpeechBadArgument);
    EXPECT_EQ(used, 0u);
  }
}

TEST(SpeechKitBounds, TruncatedPayloadsUseNothing) {
  struct Case {
    Id id;
    int rate;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {Id::G729, 8000, std::vector<uint8_t>(9, 0x55)},  // neither speech nor SID
      {Id::G729, 8000, std::vector<uint8_t>(1, 0x55)},   {Id::G729, 8000, std::vector<uint8_t>(3, 0x55)},
      {Id::G7231, 6300, std::vector<uint8_t>(23, 0x00)},  // 6.3k frame, 23 bytes
      {Id::G7231, 6300, std::vector<uint8_t>(19, 0x01)},  // 5.3k frame, 19 bytes
      {Id::G7231, 6300, std::vector<uint8_t>(3, 0x02)},   // SID, 3 bytes
      {Id::G726, 40000, std::vector<uint8_t>(4, 0x55)},   // 8 codes take 5 bytes
      {Id::G726, 24000, std::vector<uint8_t>(2, 0x55)},   // 8 codes take 3 bytes
      {Id::G722, 56000, std::vector<uint8_t>(6, 0x55)},   // 8 codes take 7 bytes
      {Id::G728, 16000, std::vector<uint8_t>(4, 0x55)},   // 4 codewords take 5 bytes
      {Id::G7221, 24000, std::vector<uint8_t>(59, 0xFF)},  // a frame is 60 bytes
      {Id::G7221, 32000, std::vector<uint8_t>(60, 0xFF)},  // a 24k frame at 32k
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(speechCodecInfo(c.id).name) + " " + std::to_string(c.data.size()));
    auto dec = createSpeechDecoder(c.id, c.rate, nullptr);
    ASSERT_NE(dec, nullptr);
    std::vector<int16_t> pcm(240);
    size_t used = 9, made = 9;
    EXPECT_EQ(dec->decode(c.data.data(), c.data.size(), kSpeechFrameActive, pcm.data(), 480,
                          &used, &made),
              kSpeechBadArgument);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(made, 0u);
  }
}

TEST(SpeechKitBounds, WaveformPayloadsEndOnAnyWholeGroup) {
  // RTP may carry any whole number of samples: 30 bytes of G.711 are 30
  // samples; 125 bytes of G.726-40 are a 50-byte frame, then 50, then 25.
  struct Case {
    Id id;
    int rate;
    size_t bytes;
    std::vector<size_t> uses, samples;
  };
  const Case cases[] = {
      {Id::G711U, 64000, 30, {30}, {30}},
      {Id::G711A, 64000, 161, {80, 80, 1}, {80, 80, 1}},
      {Id::G726, 40000, 125, {50, 50, 25}, {80, 80, 40}},
      {Id::G726, 16000, 21, {20, 1}, {80, 4}},
      {Id::G722, 48000, 63, {60, 3}, {80, 4}},
      {Id::G728, 16000, 45, {20, 20, 5}, {80, 80, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(speechCodecInfo(c.id).name) + " " + std::to_string(c.bytes));
    auto dec = createSpeechDecoder(c.id, c.rate, nullptr);
    ASSERT_NE(dec, nullptr);
    std::vector<uint8_t> payload(c.bytes, 0x33);
    size_t off = 0;
    for (size_t i = 0; i < c.uses.size(); ++i) {
      std::vector<int16_t> pcm(80);
      size_t used = 0, made = 0;
      ASSERT_EQ(dec->decode(payload.data() + off, payload.size() - off, kSpeechFrameActive,
                            pcm.data(), 160, &used, &made),
                kSpeechOk);
      EXPECT_EQ(used, c.uses[i]);
      EXPECT_EQ(made, c.samples[i] * 2);
      off += used;
    }
    EXPECT_EQ(off, payload.size());
  }
}

TEST(SpeechKitBounds, RandomPayloadsNeverCrash) {
  std::mt19937 rng(20261213);
  for (const KitCodec& k : kAvailable) {
    SCOPED_TRACE(nameOf(k));
    const SpeechCodecInfo& info = speechCodecInfo(k.id);
    auto dec = createSpeechDecoder(k.id, k.rate, nullptr);
    ASSERT_NE(dec, nullptr);
    for (int round = 0; round < 200; ++round) {
      // Exactly sized heap buffers, so any overrun trips the sanitizer.
      size_t length = rng() % 300;
      auto payload = std::make_unique<uint8_t[]>(length);
      for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(rng());
      size_t off = 0;
      int steps = 0;
      while (off < length) {
        ASSERT_LT(++steps, 1000) << "decoder does not advance";
        size_t cap = info.pcmFrameBytes;
        auto pcm = std::make_unique<int16_t[]>(cap / 2);
        size_t used = 0, made = 0;
        SpeechStatus st = dec->decode(payload.get() + off, length - off,
                                      static_cast<int>(rng() % 4), pcm.get(), cap, &used, &made);
        if (st == kSpeechOk) {
          ASSERT_GT(used, 0u);
          ASSERT_LE(used, length - off);
          ASSERT_LE(made, cap);
          off += used;
        } else {
          ASSERT_EQ(used, 0u);
          ASSERT_EQ(made, 0u);
          ++off;  // skip what cannot be read, as a receiver would
        }
      }
    }
  }
}

// ---------------------------------------------------------------- G.729 annex B

TEST(SpeechKitG729, SilenceWithVadGivesSidAndNothing) {
  // Half a second of tone, then a second of near silence.
  auto in = tone({1000}, 8000, 4000);
  std::mt19937 rng(7);
  for (int i = 0; i < 8000; ++i) in.push_back(static_cast<int16_t>(static_cast<int>(rng() % 9) - 4));

  for (bool vad : {true, false}) {
    SCOPED_TRACE(vad ? "vad" : "no vad");
    Coded out = roundTrip(Id::G729, 8000, vad, in);
    ASSERT_EQ(out.frames.size(), 150u);
    size_t speech = 0, sid = 0, none = 0;
    for (size_t i = 0; i < out.frames.size(); ++i) {
      size_t n = out.frames[i].size();
      int type = out.types[i];
      if (n == 10) {
        EXPECT_EQ(type, kSpeechFrameActive);
        ++speech;
      } else if (n == 2) {
        EXPECT_EQ(type, kSpeechFrameSID);
        ++sid;
      } else {
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(type, kSpeechFrameUntransmitted);
        ++none;
      }
      if (i < 50) {
        EXPECT_EQ(n, 10u) << "tone frame " << i;
      }
    }
    if (vad) {
      EXPECT_GE(sid, 1u);
      EXPECT_GE(none, 50u);  // most of the silence is not sent
      // The decoder made comfort noise from every SID, quiet like the input.
      EXPECT_EQ(out.pcm.size(), (speech + sid) * 80);
      // Comfort noise made from the SID frames is about as quiet as the
      // input noise (RMS 2.6); SID bits decoded as speech come out louder.
      auto dec = createSpeechDecoder(Id::G729, 8000, nullptr);
      double power = 0;
      for (const auto& f : out.frames) {
        if (f.empty()) continue;
        int16_t pcm[80];
        size_t used = 0, made = 0;
        ASSERT_EQ(dec->decode(f.data(), f.size(), kSpeechFrameActive, pcm, sizeof pcm, &used,
                              &made),
                  kSpeechOk);
        if (f.size() != 2) continue;
        for (int16_t v : pcm) power += static_cast<double>(v) * v;
      }
      double rms = std::sqrt(power / static_cast<double>(sid * 80));
      std::cout << "[ vad      ] G.729 comfort noise RMS " << rms << "\n";
      EXPECT_LT(rms, 8);
    } else {
      EXPECT_EQ(speech, 150u);
    }
    std::cout << "[ vad      ] G.729 " << (vad ? "vad" : "no vad") << ": speech " << speech
              << ", SID " << sid << ", untransmitted " << none << "\n";
  }
}

TEST(SpeechKitG729, PayloadOfSpeechThenSid) {
  auto enc = createSpeechEncoder(Id::G729, 8000, false, nullptr);
  auto dec = createSpeechDecoder(Id::G729, 8000, nullptr);
  ASSERT_TRUE(enc && dec);
  auto in = tone({1000}, 8000, 160);
  std::vector<uint8_t> payload(20);
  size_t written = 0;
  int type = 0;
  ASSERT_EQ(enc->encode(in.data(), payload.data(), 10, &written, &type), kSpeechOk);
  ASSERT_EQ(enc->encode(in.data() + 80, payload.data() + 10, 10, &written, &type), kSpeechOk);
  payload.resize(22);
  payload[20] = 0x3A;  // a SID frame: frame size says so, whatever the hint
  payload[21] = 0xC0;
  std::vector<size_t> uses;
  size_t off = 0;
  while (off < payload.size()) {
    std::vector<int16_t> pcm(80);
    size_t used = 0, made = 0;
    ASSERT_EQ(dec->decode(payload.data() + off, payload.size() - off, kSpeechFrameActive,
                          pcm.data(), 160, &used, &made),
              kSpeechOk);
    EXPECT_EQ(made, 160u);
    uses.push_back(used);
    off += used;
  }
  EXPECT_EQ(uses, (std::vector<size_t>{10, 10, 2}));
}

// ---------------------------------------------------------------- G.723.1

TEST(SpeechKitG7231, DecoderTakesEveryFrameKind) {
  auto enc = createSpeechEncoder(Id::G7231, 6300, false, nullptr);
  auto dec = createSpeechDecoder(Id::G7231, 6300, nullptr);
  ASSERT_TRUE(enc && dec);
  auto in = tone({1000}, 8000, 240);
  std::vector<uint8_t> payload(24);
  size_t written = 0;
  int type = -1;
  ASSERT_EQ(enc->encode(in.data(), payload.data(), payload.size(), &written, &type), kSpeechOk);
  ASSERT_EQ(written, 24u);
  EXPECT_EQ(payload[0] & 3, 0);  // 6.3k
  // Then a 5.3k frame, a SID frame and an untransmitted marker.
  std::mt19937 rng(53);
  std::vector<uint8_t> low(20);
  for (auto& b : low) b = static_cast<uint8_t>(rng());
  low[0] = static_cast<uint8_t>((low[0] & ~3) | 1);
  payload.insert(payload.end(), low.begin(), low.end());
  payload.insert(payload.end(), {0x02, 0x11, 0x22, 0x33});
  payload.push_back(0x03);

  std::vector<size_t> uses;
  size_t off = 0;
  while (off < payload.size()) {
    std::vector<int16_t> pcm(240);
    size_t used = 0, made = 0;
    ASSERT_EQ(dec->decode(payload.data() + off, payload.size() - off, kSpeechFrameActive,
                          pcm.data(), 480, &used, &made),
              kSpeechOk)
        << "at " << off;
    EXPECT_EQ(made, 480u);
    uses.push_back(used);
    off += used;
  }
  EXPECT_EQ(uses, (std::vector<size_t>{24, 20, 4, 1}));
}

}  // namespace
}  // namespace tesmar
