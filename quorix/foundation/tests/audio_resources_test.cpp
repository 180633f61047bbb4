#include "quorix/foundation/audio_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"

namespace quorix::foundation {
namespace {

using qx_audio_test::TempDir;
using qx_audio_test::toneEnergy;

std::vector<int16_t> SamplesOf(const TMemoryStream& wav) {
  std::vector<int16_t> s;
  std::string error;
  EXPECT_TRUE(qx::parseWav(wav.Bytes().data(), wav.Size(), &s, &error)) << error;
  return s;
}

// Per 10 ms block: 'T' when the block is the tone at hz (its energy holds
// nearly all of the block's), '.' when silent, '?' otherwise.
std::string Cadence(const std::vector<int16_t>& s, double hz) {
  std::string out;
  for (size_t at = 0; at + 80 <= s.size(); at += 80) {
    double total = 0;
    for (size_t k = at; k < at + 80; ++k) total += double(s[k]) * s[k];
    const double tone = toneEnergy(s.data() + at, 80, hz);
    out += total == 0 ? '.' : tone > 0.8 * total ? 'T' : '?';
  }
  return out;
}

TEST(GenerateTones, SlotsHaveTheirSizeCadenceAndFrequency) {
  TAudioResources res;
  const struct {
    int slot;
    size_t bytes;
    double hz;
    std::string cadence;  // in 10 ms blocks
  } cases[] = {
      {2, 8044, 500, std::string(50, 'T')},
      {4, 58444, 425, std::string(110, 'T') + std::string(255, '.')},
      {11, 58444, 425, std::string(110, 'T') + std::string(255, '.')},
      // 80 ms, 50 ms off, 80 ms, 1700 ms off: blocks straddling an edge are mixed.
      {8, 30604, 425, std::string(8, 'T') + std::string(5, '.') + std::string(8, 'T') +
                          std::string(170, '.')},
      {9, 14444, 425, std::string(50, 'T') + std::string(40, '.')},
      {10, 32044, 425, std::string(200, 'T')},
  };
  for (const auto& c : cases) {
    TMemoryStream* wav = res.Slot(c.slot).GetStream();
    ASSERT_EQ(wav->Size(), c.bytes) << "slot " << c.slot;
    EXPECT_EQ(res.Slot(c.slot).GetStreamKind(), 1);
    const auto samples = SamplesOf(*wav);
    EXPECT_EQ(Cadence(samples, c.hz), c.cadence) << "slot " << c.slot;
    // Over the first 80 ms the tone sits on its frequency, not 30 Hz beside it.
    const double on = toneEnergy(samples.data(), 640, c.hz);
    EXPECT_GT(on, 20 * toneEnergy(samples.data(), 640, c.hz + 30)) << "slot " << c.slot;
    EXPECT_GT(on, 20 * toneEnergy(samples.data(), 640, c.hz - 30)) << "slot " << c.slot;
  }
  for (int empty : {0, 1, 3, 5, 6, 7}) EXPECT_EQ(res.Slot(empty).GetStream()->Size(), 0u) << empty;
}

// The tones are made when first played, each once: a phone that never
// rings or dials holds none of them.
TEST(GenerateTones, EachToneIsMadeOnFirstUseAndKept) {
  TAudioResources res;
  EXPECT_EQ(res.HeldBytes(), 0u);
  EXPECT_EQ(res.Slot(5).GetStream()->Size(), 0u);
  EXPECT_EQ(res.HeldBytes(), 0u);
  const uint8_t* ring = res.Slot(4).GetStream()->Bytes().data();
  EXPECT_EQ(res.HeldBytes(), 58444u);
  // Asked again: the same stream, not a second copy.
  EXPECT_EQ(res.Slot(4).GetStream()->Bytes().data(), ring);
  EXPECT_EQ(res.RingSlotFor(0), 4);
  EXPECT_EQ(res.HeldBytes(), 58444u);
  res.Dtmf(5);
  res.Dtmf(5);
  EXPECT_EQ(res.HeldBytes(), 58444u + 4044u);
  // What a phone took in place of a tone stays.
  TMemoryStream mine(std::vector<uint8_t>{1, 2, 3});
  res.Slot(9).LoadFromStream(&mine);
  EXPECT_EQ(res.Slot(9).GetStream()->Size(), 3u);
}

TEST(GenerateTones, DtmfKeysCarryTheirTwoFrequenciesThenSilence) {
  TAudioResources res;
  const double allFreqs[] = {697, 770, 852, 941, 1209, 1336, 1477};
  for (int key = 0; key < 12; ++key) {
    const auto s = SamplesOf(res.Dtmf(key));
    ASSERT_EQ(res.Dtmf(key).Size(), 4044u);
    ASSERT_EQ(s.size(), 2000u);
    const double lo = kDtmfFrequencies[size_t(key)][0], hi = kDtmfFrequencies[size_t(key)][1];
    double total = 0;
    for (size_t k = 0; k < 1600; ++k) total += double(s[k]) * s[k];
    for (double f : allFreqs) {
      const double share = toneEnergy(s.data(), 1600, f) / total;
      if (f == lo || f == hi) EXPECT_NEAR(share, 0.5, 0.05) << key << " " << f;
      else EXPECT_LT(share, 0.02) << key << " " << f;
    }
    for (size_t k = 1600; k < 2000; ++k) ASSERT_EQ(s[k], 0) << key << " at " << k;
  }
  // Key "5": 770 Hz + 1336 Hz at amplitude 8191.75 each (libm may differ by one).
  const auto five = SamplesOf(res.Dtmf(5));
  for (size_t n = 0; n < 1600; n += 37) {
    const double want = std::trunc(8191.75 * std::sin(2 * M_PI * 770 * double(n) / 8000) +
                                   8191.75 * std::sin(2 * M_PI * 1336 * double(n) / 8000));
    EXPECT_NEAR(five[n], want, 1.0) << n;
  }
  EXPECT_EQ(kDtmfFrequencies[10], (std::array<uint32_t, 2>{941, 1209}));  // "*"
  EXPECT_EQ(kDtmfFrequencies[11], (std::array<uint32_t, 2>{941, 1477}));  // "#"
  // The keys' characters name those entries; every other character none.
  const std::string keys = "0123456789*#";
  for (int c = -128; c < 128; ++c) {
    const size_t at = c == 0 ? std::string::npos : keys.find(char(c));
    EXPECT_EQ(DtmfKeyIndex(char(c)), at == std::string::npos ? -1 : int(at)) << c;
  }
}

TEST(GenerateTones, SilenceClampingRawOutputAndLastIndex) {
  TMemoryStream out;
  GenerateTones({{0, 0, 1}}, 0, false, &out, 25);
  EXPECT_EQ(out.Bytes(), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(out.Position(), 0u);

  GenerateTones({{1000, 1000, 10}}, 0, false, &out, 100);
  const auto s = qx_audio_test::toSamples(out.Bytes().data(), out.Size());
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32767);
  EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32767);

  // Only entries up to the last index; an index past the list is bounded.
  GenerateTones({{425, 0, 10}, {0, 0, 10}}, 0, true, &out, 25);
  EXPECT_EQ(out.Size(), 44u + 160u);
  GenerateTones({{425, 0, 10}}, 5, true, &out, 25);
  EXPECT_EQ(out.Size(), 44u + 160u);
  GenerateTones({}, -1, true, &out, 25);
  EXPECT_EQ(out.Size(), 44u);
}

// ---- Ring tones and announcements from files ----

using qx_audio_test::sine;

TMemoryStream WavImage(const std::vector<int16_t>& s, uint32_t rate, uint16_t channels) {
  return TMemoryStream(qx_audio_test::wavImage(1, channels, rate, 16, qx_audio_test::toBytes(s)));
}

// ffmpeg encodes a WAV file to Ogg Vorbis at the given rate and channels.
TMemoryStream EncodeOgg(const TempDir& dir, const TMemoryStream& wav, int rate, int channels) {
  std::vector<uint8_t> ogg = qx_audio_test::encodeOgg(dir, wav.Bytes(), rate, channels);
  EXPECT_FALSE(ogg.empty()) << "ffmpeg failed";
  return TMemoryStream(std::move(ogg));
}

TEST(AudioResource, ConvertingSlotsTakeOnly8kMonoAndStoreOggAsWav) {
  TempDir dir;
  const TMemoryStream wav8k = WavImage(sine(440, 8000), 8000, 1);
  TMemoryStream stereo = WavImage(sine(440, 2 * 44100, 8000, 44100), 44100, 2);
  TMemoryStream ogg8k = EncodeOgg(dir, wav8k, 8000, 1);
  TMemoryStream ogg44 = EncodeOgg(dir, wav8k, 44100, 2);
  ASSERT_EQ(DetectAudioStreamType(ogg8k), 2);

  EXPECT_TRUE(IsPcm8kMonoStream(wav8k));
  EXPECT_TRUE(IsPcm8kMonoStream(ogg8k));
  EXPECT_FALSE(IsPcm8kMonoStream(stereo));
  EXPECT_FALSE(IsPcm8kMonoStream(ogg44));
  EXPECT_FALSE(IsPcm8kMonoStream(WavImage({}, 8000, 1)));  // empty

  TMyAudioResource slot0(0, true);
  EXPECT_EQ(slot0.GetName(), "AM_SYS_Announcement1");
  slot0.LoadFromStream(&stereo);
  EXPECT_EQ(slot0.GetStream()->Size(), 0u);
  slot0.LoadFromStream(&ogg44);
  EXPECT_EQ(slot0.GetStreamKind(), 0);

  ogg8k.Seek(10);
  slot0.LoadFromStream(&ogg8k);
  EXPECT_EQ(ogg8k.Position(), 10u);  // the caller's position is kept
  ASSERT_EQ(slot0.GetStreamKind(), 1);
  const auto decoded = SamplesOf(*slot0.GetStream());
  EXPECT_NEAR(double(decoded.size()), 8000, 80);  // one second
  EXPECT_GT(toneEnergy(decoded.data() + 1000, 4000, 440),
            0.8 * toneEnergy(decoded.data() + 1000, 4000, 440) +
                toneEnergy(decoded.data() + 1000, 4000, 1000));

  // A refused stream keeps what the slot had.
  slot0.LoadFromStream(&stereo);
  EXPECT_EQ(slot0.GetStreamKind(), 1);

  // A non-converting slot keeps Ogg as it is.
  TMyAudioResource slot5(5, false);
  EXPECT_EQ(slot5.GetName(), "RingTone2");
  slot5.LoadFromStream(&ogg44);
  EXPECT_EQ(slot5.GetStreamKind(), 2);
  EXPECT_EQ(slot5.GetStream()->Bytes(), ogg44.Bytes());
}

TEST(AudioResource, DamagedOggDecodesWhatIsThere) {
  TempDir dir;
  const TMemoryStream ogg = EncodeOgg(dir, WavImage(sine(440, 16000), 8000, 1), 8000, 1);
  ASSERT_GT(ogg.Size(), 1000u);
  for (size_t cut : {size_t(3), size_t(60), ogg.Size() / 2, ogg.Size() - 1}) {
    std::vector<uint8_t> b(ogg.Bytes().begin(), ogg.Bytes().begin() + long(cut));
    TMemoryStream wav;
    ConvertOggToWav(TMemoryStream(b), &wav);
    ASSERT_GE(wav.Size(), 44u) << cut;
    std::vector<int16_t> s;
    std::string error;
    // A valid header at least; the samples are no more than the whole had.
    EXPECT_EQ(std::string(wav.Bytes().begin(), wav.Bytes().begin() + 4), "RIFF");
    if (qx::parseWav(wav.Bytes().data(), wav.Size(), &s, &error)) {
      EXPECT_LE(s.size(), 16000u) << cut;
    }
  }
  // Garbage after the "OggS" tag is no sound.
  TMemoryStream junk(std::string("OggS") + std::string(500, '\x55'));
  EXPECT_FALSE(IsPcm8kMonoStream(junk));
  TMyAudioResource slot1(1, true);
  slot1.LoadFromStream(&junk);
  EXPECT_EQ(slot1.GetStream()->Size(), 0u);
}

TEST(AudioResource, StreamKinds) {
  const struct {
    std::string bytes;
    int kind;
  } cases[] = {{"RIFFxxxx", 1}, {"riff", 1}, {"OggS", 2}, {"ogg", 2}, {"RI", 0}, {"", 0}, {"ID3", 0}};
  for (const auto& c : cases) EXPECT_EQ(DetectAudioStreamType(TMemoryStream(c.bytes)), c.kind) << c.bytes;
}

TEST(UserRingWave, OnlyABoundedRegularFileIsTaken) {
  TempDir dir;
  TAudioResources res;
  const TMemoryStream wav = WavImage(sine(600, 4000), 8000, 1);
  const std::string good = dir.file("ring.wav");
  qx_audio_test::writeBytes(good, wav.Bytes());
  EXPECT_EQ(res.RingSlotFor(4), 4);  // empty slot 7 rings with slot 4
  ASSERT_TRUE(res.LoadUserRingWave(good));
  EXPECT_EQ(res.Slot(7).GetStream()->Bytes(), wav.Bytes());
  EXPECT_EQ(res.RingSlotFor(4), 7);

  const std::string fifo = dir.file("fifo"), big = dir.file("big.wav");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qx_audio_test::writeBytes(big, wav.Bytes());
  ASSERT_EQ(truncate(big.c_str(), off_t(TAudioResources::kMaxUserRingBytes + 1)), 0);
  for (const std::string& bad : {fifo, big, dir.path(), dir.file("missing.wav"), std::string()}) {
    EXPECT_FALSE(res.LoadUserRingWave(bad)) << bad;
    EXPECT_EQ(res.Slot(7).GetStream()->Bytes(), wav.Bytes()) << bad;  // kept
  }
  res.ClearUserRingWave();
  EXPECT_EQ(res.Slot(7).GetStream()->Size(), 0u);
}

TEST(UserRingWave, RingToneSettingPicksItsSlot) {
  TAudioResources res;
  TMemoryStream tone = WavImage(sine(600, 800), 8000, 1);
  res.Slot(5).LoadFromStream(&tone);
  const struct {
    int setting, slot;
  } cases[] = {{0, 4}, {1, 4}, {2, 5}, {3, 4 /* slot 6 empty */}, {4, 4}, {5, 4}, {-1, 4}};
  for (const auto& c : cases) EXPECT_EQ(res.RingSlotFor(c.setting), c.slot) << c.setting;
}

}  // namespace
}  // namespace quorix::foundation
