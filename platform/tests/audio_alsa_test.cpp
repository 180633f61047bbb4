// The ALSA path without a sound card: tests/ci-asound.conf makes the
// default device capture from a raw file and play into one, over the null
// PCM, which has no clock of its own.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "platform/audio_backends.h"
#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"

namespace {

using qx::AudioDirection;
using qx::AudioStreamParams;
using qx_audio_test::TempDir;
using qx_audio_test::testSignal;
using qx_audio_test::toBytes;
using qx_audio_test::toSamples;

constexpr size_t kPacket = 320;
constexpr size_t kFrames = 160;
constexpr const char* kSystemConf = "/usr/share/alsa/alsa.conf";

class AlsaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    if (!std::filesystem::exists(kSystemConf)) GTEST_SKIP() << "ALSA is not installed (" << kSystemConf << ")";
    // Before this process's first ALSA call, which reads the configuration.
    const std::string path = std::string(kSystemConf) + ":" + QX_CI_ASOUND_CONF;
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    setenv("QUORIX_ALSA_TEST_DIR", dir.path().c_str(), 1);
    setenv(qx::kAudioBackendEnv, "alsa", 1);
    qx_audio_test::writeBytes(dir.file("capture.raw"), toBytes(signal));
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
      GTEST_SKIP() << "ALSA cannot open the test configuration";
    snd_pcm_close(pcm);
  }

  std::unique_ptr<qx::AudioStream> open(AudioDirection d, qx::Clock& clock) {
    AudioStreamParams p;
    p.direction = d;
    std::string error;
    auto s = qx::openAudioStream(p, &error, clock);
    EXPECT_TRUE(s) << error;
    if (s) {
      EXPECT_EQ(s->backend(), qx::AudioBackend::Alsa);
      EXPECT_TRUE(s->start()) << s->lastError();
    }
    return s;
  }

  TempDir dir;
  const std::vector<int16_t> signal = testSignal(100 * kFrames);
};

TEST_F(AlsaFiles, DefaultComesFirstInBothLists) {
  for (AudioDirection d : {AudioDirection::Capture, AudioDirection::Playback}) {
    const auto list = d == AudioDirection::Capture ? qx::listAudioInputs() : qx::listAudioOutputs();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].name, "default");
    EXPECT_FALSE(list[0].description.empty());
    std::set<std::string> names;
    for (const auto& dev : list) {
      EXPECT_TRUE(names.insert(dev.name).second) << "twice: " << dev.name;
      EXPECT_NE(dev.name, "null");
      EXPECT_EQ(dev.description.find('\n'), std::string::npos) << dev.description;
    }
    EXPECT_TRUE(names.count("qx_ci_capture")) << "the test configuration's devices are listed";
    // The same list every time: indices are stable.
    const auto again = qx::listAudioDevices(qx::AudioBackend::Alsa, d);
    ASSERT_EQ(again.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(again[i].name, list[i].name);
  }
}

TEST_F(AlsaFiles, CaptureDeliversTheSignalAtTheClocksPace) {
  qx::ManualClock clock;
  auto mic = open(AudioDirection::Capture, clock);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->deviceName(), "default");
  uint8_t buf[10 * kPacket];
  // The null PCM would give any amount at once; time allows nothing yet.
  EXPECT_EQ(mic->readablePackets(), 0u);
  EXPECT_EQ(mic->read(buf, 10), 0u);
  clock.advance(100);
  EXPECT_EQ(mic->readablePackets(), 5u);
  std::vector<int16_t> got;
  for (int round = 0; round < 200 && got.size() < signal.size(); ++round) {
    const size_t left = (signal.size() - got.size()) / kFrames;
    const size_t n = mic->read(buf, std::min<size_t>(10, left));
    const auto s = toSamples(buf, n * kPacket);
    got.insert(got.end(), s.begin(), s.end());
    if (n < left) {
      EXPECT_EQ(mic->readablePackets(), 0u);
    }
    clock.advance(round % 2 ? 20 : 40);
  }
  ASSERT_EQ(got.size(), signal.size());
  EXPECT_EQ(got, signal);
  EXPECT_EQ(mic->xrunCount(), 0u);
  mic->stop();
  EXPECT_EQ(mic->read(buf, 1), 0u);
}

TEST_F(AlsaFiles, PlaybackLandsInTheFileAtTheClocksPace) {
  qx::ManualClock clock;
  const auto bytes = toBytes(signal);
  {
    auto spk = open(AudioDirection::Playback, clock);
    ASSERT_TRUE(spk);
    // The whole buffer may be filled ahead, then only what time plays.
    EXPECT_EQ(spk->writablePackets(), 10u);
    EXPECT_EQ(spk->queuedPackets(), 0u);
    ASSERT_EQ(spk->write(bytes.data(), 12), 10u);
    EXPECT_EQ(spk->writablePackets(), 0u);
    EXPECT_EQ(spk->queuedPackets(), 10u);
    clock.advance(40);
    EXPECT_EQ(spk->writablePackets(), 2u);
    EXPECT_EQ(spk->queuedPackets(), 8u);
    size_t next = 10;
    for (int round = 0; round < 200 && next < 100; ++round) {
      next += spk->write(bytes.data() + next * kPacket, 100 - next);
      clock.advance(30);
    }
    EXPECT_EQ(next, 100u);
  }
  const auto out = qx_audio_test::readBytes(dir.file("playback.raw"));
  ASSERT_EQ(out.size(), bytes.size());
  EXPECT_EQ(out, bytes);
}

TEST_F(AlsaFiles, RealTimeIsKept) {
  // Loose on purpose: it only shows that the null PCM does not run free.
  auto mic = open(AudioDirection::Capture, qx::systemClock());
  auto spk = open(AudioDirection::Playback, qx::systemClock());
  ASSERT_TRUE(mic && spk);
  const auto bytes = toBytes(signal);
  uint8_t buf[10 * kPacket];
  size_t read = 0, written = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const auto limit = t0 + std::chrono::seconds(5);
  while ((read < 25 || written < 35) && std::chrono::steady_clock::now() < limit) {
    read += mic->read(buf, 10);
    written += spk->write(bytes.data() + written * kPacket, std::min<size_t>(10, 35 - written));
    qx::sleepMs(2);
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(read, 25u);
  EXPECT_GE(written, 35u);
  // 500 ms of audio each way (playback after its 200 ms buffer).
  EXPECT_GE(took, std::chrono::milliseconds(400));
}

TEST_F(AlsaFiles, BadIndexAndUnopenedStream) {
  AudioStreamParams p;
  p.deviceIndex = 1000;
  auto s = qx::createAudioStream(qx::AudioBackend::Alsa);
  EXPECT_FALSE(s->open(p));
  EXPECT_NE(s->lastError().find("no audio input device 1000"), std::string::npos) << s->lastError();
  EXPECT_FALSE(s->start());
  uint8_t buf[kPacket] = {};
  EXPECT_EQ(s->read(buf, 1), 0u);
  EXPECT_EQ(s->readablePackets(), 0u);
  p.deviceIndex = 0;
  p.direction = AudioDirection::Playback;
  ASSERT_TRUE(s->open(p)) << s->lastError();
  // Not started: nothing moves, and reading a playback stream gives nothing.
  EXPECT_EQ(s->write(buf, 1), 0u);
  ASSERT_TRUE(s->start());
  EXPECT_EQ(s->read(buf, 1), 0u);
  EXPECT_EQ(s->write(buf, 1), 1u);
  s->close();
  s->close();
  EXPECT_FALSE(s->isOpen());
}

// Listing takes ALSA 20-50 ms and every open looks its device up: the list
// is made again only when a card or a configuration file it comes from has
// changed.
TEST_F(AlsaFiles, ListsAgainOnlyWhenItsSourcesChange) {
  const auto inputs = qx::listAudioInputs();
  const auto outputs = qx::listAudioOutputs();
  const uint64_t listed = qx::audio_detail::alsaDeviceListings();
  qx::ManualClock clock;
  for (AudioDirection d : {AudioDirection::Capture, AudioDirection::Playback}) {
    auto s = open(d, clock);
    ASSERT_TRUE(s);
    s->close();
  }
  const auto again = qx::listAudioInputs();
  ASSERT_EQ(again.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(again[i].name, inputs[i].name);
  EXPECT_EQ(qx::listAudioOutputs().size(), outputs.size());
  EXPECT_EQ(qx::audio_detail::alsaDeviceListings(), listed) << "nothing changed, nothing listed again";

  // The user's asoundrc appears (the private session's configuration
  // folder), then changes, then goes: each time both lists are made again.
  const char* config = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config, nullptr);
  const std::filesystem::path rc = std::filesystem::path(config) / "alsa" / "asoundrc";
  std::filesystem::create_directories(rc.parent_path());
  const std::string before = qx::audio_detail::alsaListSources();
  uint64_t expected = listed;
  for (const char* text : {"# one\n", "# one and two\n", ""}) {
    SCOPED_TRACE(text);
    if (*text != '\0') {
      qx_audio_test::writeBytes(rc.string(), std::vector<uint8_t>(text, text + std::strlen(text)));
      EXPECT_NE(qx::audio_detail::alsaListSources(), before);
    } else {
      std::filesystem::remove(rc);
    }
    EXPECT_EQ(qx::listAudioInputs().size(), inputs.size());
    EXPECT_EQ(qx::listAudioOutputs().size(), outputs.size());
    expected += 2;
    EXPECT_EQ(qx::audio_detail::alsaDeviceListings(), expected);
  }
  EXPECT_EQ(qx::audio_detail::alsaListSources(), before) << "gone again: as before";
}

// What a desktop's ALSA lists besides its devices: rate converters,
// channel mappers and bridges to other sound systems, with and without
// their arguments. They are left out of the device lists; the sound
// servers and the cards stay.
TEST(AlsaDeviceFilter, ConverterPlugInsAreNoDevices) {
  struct Row {
    const char* name;
    bool converter;
  };
  const Row rows[] = {
      {"lavrate", true},
      {"lavrate_higher", true},
      {"samplerate", true},
      {"samplerate_best", true},
      {"samplerate_medium:SLAVE=hw", true},
      {"speexrate", true},
      {"speexrate_medium", true},
      {"speex", true},
      {"upmix", true},
      {"vdownmix", true},
      {"jack", true},
      {"oss", true},
      {"surround40:CARD=PCH,DEV=0", true},
      {"surround71", true},
      {"default", false},
      {"pulse", false},
      {"pipewire", false},
      {"sysdefault:CARD=PCH", false},
      {"front:CARD=PCH,DEV=0", false},
      {"hw:CARD=PCH,DEV=0", false},
      {"plughw:CARD=PCH,DEV=0", false},
      {"dmix:CARD=PCH,DEV=0", false},
      {"hdmi:CARD=HDMI,DEV=0", false},
      {"usbstream:CARD=Headset", false},
      // Names that only start like a converter's are devices of their own.
      {"jackbox", false},
      {"ossy:CARD=X", false},
      {"upmixer", false},
      {"", false},
  };
  for (const Row& r : rows) EXPECT_EQ(qx::audio_detail::isAlsaConverterPlugin(r.name), r.converter) << r.name;
}

}  // namespace
