#include "quorix/engine/my_audio_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "quorix/engine/tests/virtual_card.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine {
namespace {

using test::VirtualCard;

using qx_audio_test::wavImage;

std::vector<uint8_t> Le16(const std::vector<int16_t>& s) { return qx_audio_test::toBytes(s); }

foundation::TMemoryStream Stream(const std::vector<uint8_t>& bytes) { return foundation::TMemoryStream(bytes); }

TEST(AudioDecode, LayoutsBecomeEightKilohertzMonoAndBadDataIsRefused) {
  std::vector<int16_t> out;
  std::string error;
  // 8-bit sound is unsigned around 128: 128 is silence, not half scale.
  const std::vector<uint8_t> eight{128, 255, 0, 192};
  ASSERT_TRUE(DecodeSound(wavImage(1, 1, 8000, 8, eight).data(), wavImage(1, 1, 8000, 8, eight).size(), 0, &out, &error)) << error;
  EXPECT_EQ(out, (std::vector<int16_t>{0, 127 * 256, -128 * 256, 64 * 256}));
  // Stereo is averaged.
  const auto stereo = wavImage(1, 2, 8000, 16, Le16({1000, 3000, -400, 0}));
  ASSERT_TRUE(DecodeSound(stereo.data(), stereo.size(), 1, &out, &error)) << error;
  EXPECT_EQ(out, (std::vector<int16_t>{2000, -200}));
  // 16 kHz: half as many frames, the tone's pitch kept.
  const auto wide = wavImage(1, 1, 16000, 16, Le16(qx_audio_test::sine(1000, 16000, 10000, 16000)));
  ASSERT_TRUE(DecodeSound(wide.data(), wide.size(), 0, &out, &error)) << error;
  EXPECT_EQ(out.size(), 8000u);
  EXPECT_GT(test::ToneShare(out.data(), out.size(), 1000), 0.95);

  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Bad> bad = {
      {"not a sound", std::vector<uint8_t>(100, 'x')},
      {"ADPCM", wavImage(2, 1, 8000, 4, std::vector<uint8_t>(10))},
      {"24 bits", wavImage(1, 1, 8000, 24, std::vector<uint8_t>(9))},
      {"no channels", wavImage(1, 0, 8000, 16, std::vector<uint8_t>(10))},
      {"no data chunk", wavImage(1, 1, 8000, 16, {}, false)},
      {"short", {'R', 'I', 'F', 'F', 0, 0}},
      {"Ogg header only", {'O', 'g', 'g', 'S', 0, 2, 0, 0}},
  };
  for (const Bad& b : bad) {
    error.clear();
    EXPECT_FALSE(DecodeSound(b.bytes.data(), b.bytes.size(), 0, &out, &error)) << b.what;
    EXPECT_TRUE(out.empty()) << b.what;
    EXPECT_FALSE(error.empty()) << b.what;
  }
  // A format chunk that claims more than the file holds.
  auto cut = wavImage(1, 1, 8000, 16, {});
  cut.resize(30);
  EXPECT_FALSE(DecodeSound(cut.data(), cut.size(), 0, &out, &error));
}

TEST(AudioDecode, PlayTimeTexts) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0:00"}, {59999, "0:59"}, {61000, "1:01"}, {3600000, "1:00:00"},
      {86399000, "23:59:59"}, {90061000, "1:01:01:01"}, {-5, "0:00"}};
  for (const auto& [ms, text] : cases) EXPECT_EQ(FormatPlayTime(ms), text) << ms;
}

TEST(AudioPlayer, LoadsARegularSoundFileAndDropsItsSoundOnAnyOtherPath) {
  foundation::test::TempDir dir;
  const std::string wav = dir.path() + "/tone.wav";
  {
    const auto image = wavImage(1, 1, 8000, 16, Le16(qx_audio_test::testSignal(4000)));
    std::ofstream out(wav, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  // Larger than any sound is allowed to be; sparse, so it costs no disk.
  const std::string huge = dir.path() + "/huge.wav";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, 64u * 1024 * 1024 + 1);
  VirtualCard card;
  TMyAudioStream player(card.clock);
  for (const std::string& bad : {dir.path() + "/missing.wav", dir.path(), huge}) {
    ASSERT_TRUE(player.LoadFromFile(wav));
    EXPECT_EQ(player.GetLength(), 4000);
    EXPECT_FALSE(player.LoadFromFile(bad)) << bad;
    EXPECT_FALSE(player.HasData()) << bad;
  }
}

TEST(AudioPlayer, PlaysOnceAtItsVolumeThenStopsOnTheProgramsThread) {
  VirtualCard card;
  TMyAudioStream player(card.clock);
  const std::vector<int16_t> sound = qx_audio_test::testSignal(4000);  // 500 ms
  ASSERT_TRUE(player.LoadFromStream(Stream(wavImage(1, 1, 8000, 16, Le16(sound)))));
  EXPECT_EQ(player.GetLength(), 4000);
  EXPECT_EQ(player.GetLengthText(), "0:00");
  player.SetVolume(60);
  player.SetVolume(150);  // out of range: the 60 stays
  EXPECT_EQ(player.GetVolume(), 60);
  int starts = 0, stops = 0;
  player.OnStart = [&] { ++starts; };
  player.OnStop = [&] { ++stops; };
  player.Seek(1000);  // ignored while stopped
  player.Play();
  EXPECT_TRUE(player.IsPlaying());
  EXPECT_EQ(starts, 1);
  card.Run(700, {&player});
  ASSERT_TRUE(test::PumpUntil([&] { return !player.IsPlaying(); }));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(player.HasData());  // kept for the next play
  const std::vector<int16_t> out = card.Speaker();
  ASSERT_GE(out.size(), sound.size());
  for (size_t i = 0; i < sound.size(); ++i)
    ASSERT_EQ(out[i], int16_t(sound[i] * 60 / 100)) << "sample " << i;
  for (size_t i = sound.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "after the end, " << i;
  EXPECT_TRUE(card.Ring().empty());
}

TEST(AudioPlayer, TellsItsPositionAsItPlays) {
  VirtualCard card;
  TMyAudioStream player(card.clock);
  ASSERT_TRUE(player.LoadFromStream(Stream(wavImage(1, 1, 8000, 16, Le16(std::vector<int16_t>(8000 * 75, 100))))));
  EXPECT_EQ(player.GetLengthText(), "1:15");
  std::vector<std::string> texts;
  std::vector<int64_t> positions;
  player.OnPositionText = [&](const std::string& position, const std::string& length) {
    texts.push_back(position + " - " + length);
  };
  player.OnBufferDone = [&] { positions.push_back(player.GetPosition()); };
  player.Play();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "0:00 - 1:15");
  card.Run(2500, {&player});
  ASSERT_TRUE(test::PumpUntil([&] { return texts.size() >= 3; }));
  // Every buffer moved the position on; the text changed with each second.
  ASSERT_GE(positions.size(), 10u);
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_GE(positions.back(), 8000 * 2);
  EXPECT_EQ(texts, (std::vector<std::string>{"0:00 - 1:15", "0:01 - 1:15", "0:02 - 1:15"}));
  // A seek moves the position, and the texts follow.
  player.Seek(8000 * 70);
  card.Run(100, {&player});
  // The buffer's message passes the delivery thread before it reaches ours.
  EXPECT_TRUE(test::PumpUntil([&] { return texts.back() == "1:10 - 1:15"; })) << texts.back();
  player.Stop();
}

TEST(AudioPlayer, EightBitSoundIsScaledAroundItsMiddle) {
  VirtualCard card;
  TMyAudioStream player(card.clock);
  // A square wave between 64 and 192: at half volume it swings +-32*256.
  std::vector<uint8_t> square(800);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 4) % 2 ? 192 : 64;
  ASSERT_TRUE(player.LoadFromStream(Stream(wavImage(1, 1, 8000, 8, square))));
  player.SetVolume(50);
  int errors = 0;
  player.OnError = [&] { ++errors; };
  player.Play();
  EXPECT_TRUE(player.IsPlaying());
  EXPECT_EQ(errors, 0);
  card.Run(200, {&player});
  const auto out = card.Speaker();
  ASSERT_GE(out.size(), square.size());
  for (size_t i = 0; i < square.size(); ++i) ASSERT_EQ(out[i], (square[i] == 192 ? 64 : -64) * 256 / 2) << i;
}

TEST(AudioPlayer, LoopsSeamlesslyUntilStoppedAndFadesIn) {
  VirtualCard card;
  TMyAudioStream player(card.clock);
  const std::vector<int16_t> sound(1000, 10000);  // 125 ms of a constant level
  ASSERT_TRUE(player.LoadFromStream(Stream(wavImage(1, 1, 8000, 16, Le16(sound)))));
  player.SetLoop(true);
  player.SetFadeIn(true);
  player.SetUnloadAfterStop(true);
  int loops = 0;
  player.OnLoop = [&] { ++loops; };
  player.Play();
  card.Run(2000, {&player});
  EXPECT_TRUE(player.IsPlaying());
  // 2 s of 125 ms rounds, counted as they are filled (and as their messages come).
  EXPECT_TRUE(test::PumpUntil([&] { return loops >= 14; })) << loops;
  player.Stop();
  EXPECT_FALSE(player.IsPlaying());
  EXPECT_FALSE(player.HasData());  // unloaded after the stop
  const auto out = card.Speaker();
  ASSERT_GE(out.size(), 16000u);
  // 10 % in the first 20 ms, one point more every 20 ms, full after 1.8 s;
  // no gap where the sound starts over.
  for (size_t i = 0; i < 16000; ++i) {
    const int level = std::min(100, 10 + int(i / 160));
    ASSERT_EQ(out[i], 10000 * level / 100) << "sample " << i;
  }
  const size_t before = card.Speaker().size();
  card.Run(200, {&player});
  EXPECT_EQ(card.Speaker().size(), before) << "nothing plays after the stop";
}

TEST(AudioPlayer, ADeviceChangeMovesTheSoundOnAndABadDeviceFails) {
  VirtualCard card;
  TMyAudioStream player(card.clock);
  const std::vector<int16_t> sound = qx_audio_test::testSignal(8000);
  ASSERT_TRUE(player.LoadFromStream(Stream(wavImage(1, 1, 8000, 16, Le16(sound)))));
  player.Play();
  card.Run(300, {&player});
  player.SetDeviceID(VirtualCard::kRing);
  EXPECT_EQ(player.GetDeviceID(), VirtualCard::kRing);
  card.Run(1000, {&player});
  ASSERT_TRUE(test::PumpUntil([&] { return !player.IsPlaying(); }));
  // What the speaker had not played yet was dropped with its buffer; the
  // ring device goes on from where the feeder was, to the end.
  const auto speaker = card.Speaker(), ring = card.Ring();
  ASSERT_GE(speaker.size(), 2400u);
  ASSERT_FALSE(ring.empty());
  for (size_t i = 0; i < 2400; ++i) ASSERT_EQ(speaker[i], sound[i]) << i;
  ASSERT_GE(ring.size(), 8u);
  size_t start = 0;
  while (start + 8 <= sound.size() && !std::equal(ring.begin(), ring.begin() + 8, sound.begin() + long(start)))
    ++start;
  ASSERT_LT(start + 8, sound.size());
  EXPECT_GE(start, 2400u);
  for (size_t i = start; i < sound.size(); ++i) ASSERT_EQ(ring[i - start], sound[i]) << i;

  // No such device: an error, the sound stays loaded and silent.
  int errors = 0;
  player.OnError = [&] { ++errors; };
  player.SetDeviceID(7);
  player.Play();
  EXPECT_EQ(errors, 1);
  EXPECT_FALSE(player.IsPlaying());
  EXPECT_TRUE(player.HasData());
  EXPECT_EQ(player.GetDeviceID(), TMyAudioStream::kNoDevice);
  player.Play();  // no device now: nothing, no second error
  EXPECT_EQ(errors, 1);

  // Asked at every start: the owner names the device.
  player.SetDeviceMode(TMyAudioStream::TDeviceMode::AskAtStart);
  int asked = 0;
  player.OnGetDevice = [&](int& device) {
    ++asked;
    device = VirtualCard::kSpeaker;
  };
  player.Play();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(player.IsPlaying());
  // Its device fails while playing: the error, then the owner's next pick.
  player.OnGetDevice = [&](int& device) {
    ++asked;
    device = VirtualCard::kRing;
  };
  player.SetDeviceID(5);
  ASSERT_TRUE(test::PumpUntil([&] { return errors == 2; }));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(player.IsPlaying());
  EXPECT_EQ(player.GetDeviceID(), VirtualCard::kRing);
  const size_t rang = card.Ring().size();
  card.Run(100, {&player});
  EXPECT_GE(card.Ring().size(), rang + 800);
  player.Stop();
}

TEST(AudioPlayer, OggVorbisOfAnyLayoutPlaysAtItsPitch) {
  VirtualCard card;
  qx_audio_test::TempDir dir;
  // ffmpeg makes a 44.1 kHz stereo Ogg Vorbis stream of a 1 kHz tone.
  const std::vector<uint8_t> ogg =
      qx_audio_test::encodeOgg(dir, wavImage(1, 1, 8000, 16, Le16(qx_audio_test::sine(1000, 4000, 8000))), 44100, 2);
  ASSERT_FALSE(ogg.empty()) << "ffmpeg failed";
  TMyAudioStream player(card.clock);
  ASSERT_TRUE(player.LoadFromStream(Stream(ogg)));
  EXPECT_NEAR(double(player.GetLength()), 4000, 40);
  player.Play();
  card.Run(600, {&player});
  ASSERT_TRUE(test::PumpUntil([&] { return !player.IsPlaying(); }));
  const auto out = card.Speaker();
  ASSERT_GE(out.size(), 3200u);
  EXPECT_GT(test::ToneShare(out.data() + 400, 2400, 1000), 0.95);
  // ffmpeg spreads the mono tone over both channels at -3 dB each; the
  // player's average of the two keeps that level.
  EXPECT_NEAR(test::Rms(out.data() + 400, 2400), 8000 / M_SQRT2 / M_SQRT2, 8000 * 0.05);
}

// ALSA without a card: the default device of platform/tests/ci-asound.conf
// plays through the plug layer into a raw file, in real time.
TEST(AudioPlayer, PlaysOnAlsaThroughThePlugLayer) {
  constexpr const char* kSystemConf = "/usr/share/alsa/alsa.conf";
  if (!std::filesystem::exists(kSystemConf)) GTEST_SKIP() << "ALSA is not installed";
  test::EnsureCoreApplication();
  qx_audio_test::TempDir dir;
  foundation::test::EnvGuard config("ALSA_CONFIG_PATH", std::string(kSystemConf) + ":" + QX_CI_ASOUND_CONF);
  foundation::test::EnvGuard files("QUORIX_ALSA_TEST_DIR", dir.path());
  foundation::test::EnvGuard backend(qx::kAudioBackendEnv, "alsa");
  TMyAudioStream player;
  const std::vector<int16_t> sound = qx_audio_test::testSignal(2400);  // 300 ms
  ASSERT_TRUE(player.LoadFromStream(Stream(wavImage(1, 1, 8000, 16, Le16(sound)))));
  int errors = 0;
  player.OnError = [&] { ++errors; };
  player.SetVolume(50);
  player.Play();
  ASSERT_EQ(errors, 0);
  ASSERT_TRUE(player.IsPlaying());
  ASSERT_TRUE(test::PumpUntil([&] { return !player.IsPlaying(); }));
  const auto raw = qx_audio_test::readBytes(dir.file("playback.raw"));
  const auto out = qx_audio_test::toSamples(raw.data(), raw.size());
  ASSERT_GE(out.size(), sound.size());
  for (size_t i = 0; i < sound.size(); ++i) ASSERT_EQ(out[i], int16_t(sound[i] * 50 / 100)) << i;
}

}  // namespace
}  // namespace quorix::engine
