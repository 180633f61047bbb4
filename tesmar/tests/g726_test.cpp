// G.726 against spandsp and the RFC 3551 packing.
//
// Oracle: spandsp's g726 with G726_ENCODING_LINEAR and G726_PACKING_NONE
// (one code per byte) matches ours bit for bit at all four rates, both the
// encoder's codes and the decoder's samples, except that spandsp lets the
// decoder output wrap when the reconstructed signal leaves 14 bits, where
// ours saturates. G726_PACKING_RIGHT is the RFC 3551 byte order and matches
// g726Pack byte for byte.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tesmar/g726.h"

namespace {

using tesmar::G726State;

constexpr int kAllBits[] = {2, 3, 4, 5};

int bitRate(int bits) { return bits * 8000; }

struct SpanG726Free {
  void operator()(g726_state_t* s) const { g726_free(s); }
};
using SpanG726 = std::unique_ptr<g726_state_t, SpanG726Free>;

SpanG726 spanG726(int bits, int packing) {
  return SpanG726(g726_init(nullptr, bitRate(bits), G726_ENCODING_LINEAR, packing));
}

// Tones plus noise at several levels, a full-scale square wave and a burst of
// silence, so that the quantizer, the predictors and the speed control all
// see their extremes.
std::vector<int16_t> testSignal() {
  std::vector<int16_t> s;
  std::mt19937 rng(12345);
  std::normal_distribution<double> noise(0.0, 1.0);
  const double amplitudes[] = {30.0, 300.0, 3000.0, 12000.0, 32767.0};
  for (double amp : amplitudes) {
    for (int i = 0; i < 4000; ++i) {
      const double t = i / 8000.0;
      double v = amp * (0.5 * std::sin(2 * M_PI * 440 * t) + 0.3 * std::sin(2 * M_PI * 1270 * t)) +
                 amp * 0.2 * noise(rng);
      if (amp >= 32767.0) v *= 1.5;  // drive into clipping
      s.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
  }
  for (int i = 0; i < 2000; ++i) s.push_back((i / 20) % 2 ? 32767 : -32768);
  for (int i = 0; i < 1000; ++i) s.push_back(0);
  // A pure tone long enough to trip the tone detector, then a jump.
  for (int i = 0; i < 3000; ++i) s.push_back(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0)));
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<int16_t>(30000 * std::sin(2 * M_PI * 300 * i / 8000.0)));
  for (int i = 0; i < 4000; ++i) s.push_back(static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(rng)));
  return s;
}

std::vector<uint8_t> encodeOurs(const std::vector<int16_t>& pcm, int bits) {
  G726State st;
  std::vector<uint8_t> codes(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) codes[i] = static_cast<uint8_t>(tesmar::g726Encode(st, pcm[i], bits));
  return codes;
}

class G726Rate : public ::testing::TestWithParam<int> {};

TEST_P(G726Rate, MatchesSpandspBitForBit) {
  const int bits = GetParam();
  const std::vector<int16_t> pcm = testSignal();

  const SpanG726 enc = spanG726(bits, G726_PACKING_NONE);
  const SpanG726 dec = spanG726(bits, G726_PACKING_NONE);
  ASSERT_TRUE(enc && dec);
  std::vector<uint8_t> theirCodes(pcm.size());
  ASSERT_EQ(g726_encode(enc.get(), theirCodes.data(), pcm.data(), static_cast<int>(pcm.size())), static_cast<int>(pcm.size()));

  const std::vector<uint8_t> ourCodes = encodeOurs(pcm, bits);
  for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(ourCodes[i], theirCodes[i]) << "bits " << bits << " sample " << i;

  std::vector<int16_t> theirPcm(pcm.size());
  ASSERT_EQ(g726_decode(dec.get(), theirPcm.data(), theirCodes.data(), static_cast<int>(theirCodes.size())),
            static_cast<int>(pcm.size()));
  G726State st;
  int saturated = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const int16_t ours = tesmar::g726Decode(st, ourCodes[i], bits);
    if (ours == 32767 || ours == -32768) {
      ++saturated;
      continue;
    }
    ASSERT_EQ(ours, theirPcm[i]) << "bits " << bits << " sample " << i;
  }
  // Most of the signal is not at the rails; the comparison above must bite.
  EXPECT_LT(saturated, static_cast<int>(pcm.size() / 20));
}

// The block calls carry the state across calls of any length exactly as the
// per-sample calls do; odd chunk sizes put the boundaries everywhere.
TEST_P(G726Rate, BlocksInAnyChunksMatchSpandspAndSingleSamples) {
  const int bits = GetParam();
  const std::vector<int16_t> pcm = testSignal();
  const SpanG726 enc = spanG726(bits, G726_PACKING_NONE);
  ASSERT_TRUE(enc);
  std::vector<uint8_t> theirCodes(pcm.size());
  g726_encode(enc.get(), theirCodes.data(), pcm.data(), static_cast<int>(pcm.size()));

  const size_t chunks[] = {1, 160, 7, 0, 333, 2, 1000};
  G726State encoder;
  G726State decoder;
  std::vector<uint8_t> codes(pcm.size(), 0xEE);
  std::vector<int16_t> decoded(pcm.size());
  for (size_t at = 0, k = 0; at < pcm.size(); ++k) {
    const size_t n = std::min(chunks[k % std::size(chunks)], pcm.size() - at);
    ASSERT_EQ(tesmar::g726EncodeBlock(encoder, &pcm[at], n, bits, &codes[at]), n);
    ASSERT_EQ(tesmar::g726DecodeBlock(decoder, &codes[at], n, bits, &decoded[at]), n);
    at += n;
  }
  ASSERT_EQ(codes, theirCodes) << "bits " << bits;

  G726State single;
  for (size_t i = 0; i < pcm.size(); ++i)
    ASSERT_EQ(decoded[i], tesmar::g726Decode(single, codes[i], bits)) << "bits " << bits << " sample " << i;
  EXPECT_EQ(std::memcmp(&single, &decoder, sizeof single), 0);
}

TEST_P(G726Rate, PackingMatchesSpandspRightPacking) {
  const int bits = GetParam();
  std::vector<int16_t> pcm = testSignal();
  pcm.resize(160 * 50);  // whole 20 ms frames
  const SpanG726 enc = spanG726(bits, G726_PACKING_RIGHT);
  ASSERT_TRUE(enc);
  std::vector<uint8_t> theirs(pcm.size());
  const int n = g726_encode(enc.get(), theirs.data(), pcm.data(), static_cast<int>(pcm.size()));
  theirs.resize(static_cast<size_t>(n));

  const std::vector<uint8_t> codes = encodeOurs(pcm, bits);
  std::vector<uint8_t> ours(tesmar::g726PackedBytes(codes.size(), bits));
  ASSERT_EQ(tesmar::g726Pack(codes.data(), codes.size(), bits, ours.data()), ours.size());
  EXPECT_EQ(ours, theirs);
}

TEST_P(G726Rate, FrameSizeAndPartialGroupRoundTrip) {
  const int bits = GetParam();
  const size_t frameBytes[] = {0, 0, 40, 60, 80, 100};
  EXPECT_EQ(tesmar::g726PackedBytes(160, bits), frameBytes[bits]);

  std::mt19937 rng(static_cast<unsigned>(bits));
  for (size_t count = 0; count <= 19; ++count) {
    std::vector<uint8_t> codes(count);
    for (auto& c : codes) c = static_cast<uint8_t>(rng() & ((1u << bits) - 1));
    const size_t bytes = tesmar::g726PackedBytes(count, bits);
    EXPECT_EQ(bytes, (count * static_cast<size_t>(bits) + 7) / 8);
    std::vector<uint8_t> packed(bytes + 1, 0xEE);
    ASSERT_EQ(tesmar::g726Pack(codes.data(), count, bits, packed.data()), bytes);
    EXPECT_EQ(packed[bytes], 0xEE) << "wrote past the end";

    // Every whole code the bytes hold comes back; the padding bits give
    // extra zero codes only when a whole code fits in them.
    std::vector<uint8_t> back(count + 8, 0xEE);
    const size_t got = tesmar::g726Unpack(packed.data(), bytes, bits, back.data(), back.size());
    EXPECT_EQ(got, bytes * 8 / static_cast<size_t>(bits));
    ASSERT_GE(got, count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(back[i], codes[i]) << "count " << count << " code " << i;
    for (size_t i = count; i < got; ++i) EXPECT_EQ(back[i], 0);
    EXPECT_EQ(back[got], 0xEE) << "wrote past the codes";
  }
}

TEST_P(G726Rate, UnpackStopsAtCapacity) {
  const int bits = GetParam();
  const uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t codes[4] = {0, 0, 0, 0};
  EXPECT_EQ(tesmar::g726Unpack(bytes, sizeof bytes, bits, codes, 3), 3u);
  EXPECT_EQ(codes[3], 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(codes[i], (1 << bits) - 1);
}

TEST_P(G726Rate, EncoderAndDecoderStatesAreIndependent) {
  const int bits = GetParam();
  const std::vector<int16_t> pcm = testSignal();
  const size_t frame = 160;

  // Reference: two frames encoded back to back.
  G726State ref;
  std::vector<uint8_t> second;
  for (size_t i = 0; i < 2 * frame; ++i) {
    const int c = tesmar::g726Encode(ref, pcm[3 * frame + i], bits);
    if (i >= frame) second.push_back(static_cast<uint8_t>(c));
  }

  // Same, with a received frame decoded in between by the same codec.
  struct Codec {
    G726State enc, dec;
  } codec;
  for (size_t i = 0; i < frame; ++i) tesmar::g726Encode(codec.enc, pcm[3 * frame + i], bits);
  for (size_t i = 0; i < frame; ++i) tesmar::g726Decode(codec.dec, static_cast<int>(i * 7 % (1 << bits)), bits);
  std::vector<uint8_t> again;
  for (size_t i = frame; i < 2 * frame; ++i)
    again.push_back(static_cast<uint8_t>(tesmar::g726Encode(codec.enc, pcm[3 * frame + i], bits)));
  EXPECT_EQ(again, second);
  EXPECT_NE(codec.dec.yu, G726State().yu) << "the decoder state did move";
}

TEST_P(G726Rate, BadRateLeavesStateAlone) {
  G726State st;
  for (int i = 0; i < 50; ++i) tesmar::g726Encode(st, static_cast<int16_t>(i * 300), GetParam());
  const G726State before = st;
  for (int bad : {0, 1, 6, 8, -4}) {
    EXPECT_EQ(tesmar::g726Encode(st, 1234, bad), 0);
    EXPECT_EQ(tesmar::g726Decode(st, 1, bad), 0);
    EXPECT_EQ(tesmar::g726PackedBytes(10, bad), 0u);
    int16_t pcm[4] = {100, 200, 300, 400};
    uint8_t codes[4] = {1, 2, 3, 4};
    EXPECT_EQ(tesmar::g726EncodeBlock(st, pcm, 4, bad, codes), 0u);
    EXPECT_EQ(tesmar::g726DecodeBlock(st, codes, 4, bad, pcm), 0u);
    EXPECT_EQ(codes[0], 1);
    EXPECT_EQ(pcm[0], 100);
  }
  EXPECT_EQ(std::memcmp(&before, &st, sizeof st), 0);
}

INSTANTIATE_TEST_SUITE_P(AllRates, G726Rate, ::testing::ValuesIn(kAllBits),
                         [](const auto& info) { return std::to_string(info.param * 8) + "k"; });

TEST(G726, KnownPackedBytes) {
  struct Case {
    int bits;
    std::vector<uint8_t> codes;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {5, {1, 2, 3, 4, 5, 6, 7, 8}, {0x41, 0x0C, 0x52, 0xCC, 0x41}},
      {3, {1, 2, 3, 4, 5, 6, 7, 0}, {0xD1, 0x58, 0x1F}},
      {4, {1, 2, 3, 4}, {0x21, 0x43}},
      {2, {1, 2, 3, 0, 3, 3}, {0x39, 0x0F}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(tesmar::g726PackedBytes(c.codes.size(), c.bits));
    ASSERT_EQ(tesmar::g726Pack(c.codes.data(), c.codes.size(), c.bits, out.data()), c.bytes.size());
    EXPECT_EQ(out, c.bytes) << "bits " << c.bits;
    std::vector<uint8_t> back(c.codes.size());
    tesmar::g726Unpack(c.bytes.data(), c.bytes.size(), c.bits, back.data(), back.size());
    EXPECT_EQ(back, c.codes) << "bits " << c.bits;
  }
}

TEST(G726, DecoderSaturatesInsteadOfWrapping) {
  // A run of the largest code of one sign makes the output climb steadily
  // until the reconstructed signal leaves 14 bits. Saturation ends the climb
  // at the rail; a wrap would show up as a jump to the other sign first.
  for (int bits : kAllBits) {
    const int top = (1 << (bits - 1)) - 1;  // largest positive magnitude
    const int bottom = (1 << bits) - 1 - top;
    for (int code : {top, bottom}) {
      const int sign = code == top ? 1 : -1;
      const int rail = code == top ? 32767 : -32768;
      G726State st;
      int prev = 0;
      int steps = 0;
      for (; steps < 100; ++steps) {
        const int out = tesmar::g726Decode(st, code, bits);
        if (out == rail) break;
        ASSERT_GE(sign * out, sign * prev) << "bits " << bits << " code " << code << " step " << steps;
        prev = out;
      }
      EXPECT_LT(steps, 100) << "bits " << bits << " code " << code << " never reached the rail";
      EXPECT_GT(sign * prev, 8000) << "bits " << bits << " code " << code << " jumped to the rail";
    }
  }
}

}  // namespace
