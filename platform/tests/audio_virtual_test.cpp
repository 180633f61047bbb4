/*
 * Checks the virtual sound card: a microphone that plays a WAV file in a loop, and speaker and
 * ring outputs recorded into WAV files, paced by a clock the tests advance by hand. The fixture
 * selects the virtual backend and clears the variables that name the files. A test sets the ones
 * it needs before it opens a stream, since the stream takes its file at opening, then mixes reads
 * or writes with clock steps and compares samples. Recordings are written in pieces, so they are
 * compared in full only once their streams are closed or destroyed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"

namespace {

using qx::AudioDirection;
using qx::AudioStreamParams;
using qx_audio_test::TempDir;
using qx_audio_test::testSignal;
using qx_audio_test::toBytes;
using qx_audio_test::toSamples;

// Streams count in packets, buffers in bytes: 20 ms at 8 kHz is 160 samples of 2 bytes, so 320
// bytes.
constexpr size_t kVirtualPacket = 320;
constexpr size_t kVirtualFrames = 160;

// Uses EXPECT because ASSERT needs a void function: after a failed read the test goes on with
// whatever s holds.
std::vector<int16_t> readWav(const std::string& path) {
  std::vector<int16_t> s;
  std::string error;
  EXPECT_TRUE(qx::readWavFile(path, &s, &error)) << error;
  return s;
}

// A failed ASSERT leaves only this helper, not the test that called it.
void writeWav(const std::string& path, const std::vector<int16_t>& s) {
  qx::WavWriter w;
  ASSERT_TRUE(w.create(path, nullptr));
  ASSERT_TRUE(w.append(s.data(), s.size()));
}

// Gives each test its own folder and clock. The streams are locals of the test bodies, so they are
// gone before dir deletes the files they write to.
class VirtualCard : public ::testing::Test {
 protected:
  void SetUp() override {
    // TempDir leaves its path empty when the folder cannot be made; the test body is then skipped.
    ASSERT_FALSE(dir.path().empty());
    setenv(qx::kAudioBackendEnv, "virtual", 1);
    // The environment belongs to the process, so a file named by an earlier test would still be in
    // force here.
    unsetenv(qx::kVirtualMicEnv);
    unsetenv(qx::kVirtualSpeakerEnv);
    unsetenv(qx::kVirtualRingEnv);
  }

  // Opens and starts a stream on the fixture's clock. On failure it records the error and returns
  // null, so callers assert the result before they use it.
  std::unique_ptr<qx::AudioStream> open(AudioDirection d, uint32_t index = 0,
                                        uint32_t buffered = 10) {
    AudioStreamParams p;
    p.direction = d;
    p.deviceIndex = index;
    p.bufferedPackets = buffered;
    std::string error;
    auto s = qx::openAudioStream(p, &error, clock);
    EXPECT_TRUE(s) << error;
    if (s) {
      EXPECT_EQ(s->backend(), qx::AudioBackend::Virtual);
      EXPECT_TRUE(s->start());
    }
    return s;
  }

  // Writes count packets of signal starting at packet first.
  size_t put(qx::AudioStream& s, const std::vector<int16_t>& signal, size_t first, size_t count) {
    // Returns the packets accepted, which may be fewer than count. Nothing checks the range:
    // signal must hold first + count packets, as the pointer is moved by first * 320 bytes.
    const auto bytes = toBytes(signal);
    return s.write(bytes.data() + first * kVirtualPacket, count);
  }

  TempDir dir;
  qx::ManualClock clock;
};

TEST_F(VirtualCard, BackendChoiceAndDeviceLists) {
  // The upper-case rows show that case does not matter; an empty value counts as ALSA, just like
  // an unset one.
  const struct {
    const char* value;
    qx::AudioBackend backend;
  } cases[] = {{"virtual", qx::AudioBackend::Virtual}, {"VIRTUAL", qx::AudioBackend::Virtual},
               {"alsa", qx::AudioBackend::Alsa},       {"", qx::AudioBackend::Alsa},
               {"pulse", qx::AudioBackend::Pulse},     {"PULSE", qx::AudioBackend::Pulse},
               {nullptr, qx::AudioBackend::Alsa}};
  // No sound server answers in the test's private session: unset means ALSA.
  for (const auto& c : cases) {
    if (c.value)
      setenv(qx::kAudioBackendEnv, c.value, 1);
    else
      unsetenv(qx::kAudioBackendEnv);
    EXPECT_EQ(qx::audioBackendFromEnvironment(), c.backend) << (c.value ? c.value : "(unset)");
  }
  // The last row above left the variable unset, which would list ALSA's devices below.
  setenv(qx::kAudioBackendEnv, "virtual", 1);
  setenv(qx::kVirtualSpeakerEnv, dir.file("speaker.wav").c_str(), 1);
  const auto in = qx::listAudioInputs();
  const auto out = qx::listAudioOutputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].name, "virtual-mic");
  EXPECT_NE(in[0].description.find("no file"), std::string::npos) << in[0].description;
  // The order matters: a stream's deviceIndex picks from this list, 0 for the speaker and 1 for
  // the ring.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "virtual-speaker");
  EXPECT_NE(out[0].description.find("speaker.wav"), std::string::npos) << out[0].description;
  EXPECT_EQ(out[1].name, "virtual-ring");
  // Listing creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir.file("speaker.wav")));
}

TEST_F(VirtualCard, OpenRefusesBadParametersAndFiles) {
  // Each row spoils one value and keeps the rest valid, so the error text shows which check
  // refused it. 16002 is even, for instance, so only its size can be at fault.
  const struct {
    const char* what;
    AudioDirection direction;
    uint32_t index, rate, packet, buffered;
    const char* error;
  } cases[] = {
      {"rate", AudioDirection::Capture, 0, 16000, 320, 10, "sample rate"},
      {"empty packet", AudioDirection::Capture, 0, 8000, 0, 10, "packet size"},
      {"odd packet", AudioDirection::Playback, 0, 8000, 321, 10, "packet size"},
      {"huge packet", AudioDirection::Playback, 0, 8000, 16002, 10, "packet size"},
      {"one packet buffer", AudioDirection::Capture, 0, 8000, 320, 1, "buffer"},
      {"huge buffer", AudioDirection::Playback, 0, 8000, 320, 101, "buffer"},
      {"second input", AudioDirection::Capture, 1, 8000, 320, 10, "input device 1"},
      {"third output", AudioDirection::Playback, 2, 8000, 320, 10, "output device 2"},
  };
  for (const auto& c : cases) {
    AudioStreamParams p{c.direction, c.index, c.rate, c.packet, c.buffered};
    // Created and opened in two steps, because the object is still needed after open fails, to see
    // that it refuses to start, read or write.
    auto s = qx::createAudioStream(qx::AudioBackend::Virtual, clock);
    EXPECT_FALSE(s->open(p)) << c.what;
    EXPECT_FALSE(s->isOpen()) << c.what;
    EXPECT_NE(s->lastError().find(c.error), std::string::npos) << c.what << ": " << s->lastError();
    EXPECT_FALSE(s->start());
    uint8_t buf[kVirtualPacket] = {};
    EXPECT_EQ(s->read(buf, 1), 0u);
    EXPECT_EQ(s->write(buf, 1), 0u);
  }

  // A microphone file in another format, or missing, is an error, not silence.
  std::string error;
  setenv(qx::kVirtualMicEnv, dir.file("missing.wav").c_str(), 1);
  // Default parameters ask for the microphone, as the error text confirms.
  EXPECT_FALSE(qx::openAudioStream(AudioStreamParams{}, &error, clock));
  EXPECT_NE(error.find("virtual microphone"), std::string::npos) << error;
  EXPECT_NE(error.find("missing.wav"), std::string::npos) << error;
  const std::vector<uint8_t> stereo = {'R', 'I', 'F', 'F', 36 + 4, 0, 0, 0, 'W', 'A', 'V', 'E',
                                       'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
                                       0x40, 0x1f, 0, 0, 0, 0x7d, 0, 0, 4, 0, 16, 0,
                                       'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 2, 3, 4};
  qx_audio_test::writeBytes(dir.file("stereo.wav"), stereo);
  setenv(qx::kVirtualMicEnv, dir.file("stereo.wav").c_str(), 1);
  EXPECT_FALSE(qx::openAudioStream(AudioStreamParams{}, &error, clock));
  // The text must name the channel count, so an error about a missing file would not pass here.
  EXPECT_NE(error.find("2 channel"), std::string::npos) << error;

  // A speaker file that cannot be created.
  setenv(qx::kVirtualSpeakerEnv, dir.file("no/folder/speaker.wav").c_str(), 1);
  AudioStreamParams out;
  out.direction = AudioDirection::Playback;
  // The folders in that path are never made, so the file cannot be created.
  EXPECT_FALSE(qx::openAudioStream(out, &error, clock));
  EXPECT_NE(error.find("virtual-speaker"), std::string::npos) << error;
}

TEST_F(VirtualCard, MicrophoneDeliversTheFileLoopedInRealTime) {
  // 500 samples are three packets and 20 samples, so the fourth packet holds both the file's end
  // and its beginning.
  const auto file = testSignal(500);  // not a whole number of packets: the loop seam shows
  writeWav(dir.file("mic.wav"), file);
  setenv(qx::kVirtualMicEnv, dir.file("mic.wav").c_str(), 1);
  auto mic = open(AudioDirection::Capture);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->deviceName(), "virtual-mic");
  uint8_t buf[10 * kVirtualPacket];
  EXPECT_EQ(mic->readablePackets(), 0u);
  EXPECT_EQ(mic->read(buf, 10), 0u);
  clock.advance(19);
  EXPECT_EQ(mic->readablePackets(), 0u);
  clock.advance(1);
  EXPECT_EQ(mic->readablePackets(), 1u);
  // Now 65 ms in: three whole packets, and 5 ms of a fourth that must not be lost.
  clock.advance(45);
  EXPECT_EQ(mic->readablePackets(), 3u);

  std::vector<int16_t> got;
  auto take = [&](size_t max) {
    // buf has room for 10 packets, so max must not exceed that.
    const size_t n = mic->read(buf, max);
    const auto s = toSamples(buf, n * kVirtualPacket);
    got.insert(got.end(), s.begin(), s.end());
    return n;
  };
  EXPECT_EQ(take(2), 2u);
  EXPECT_EQ(take(10), 1u);
  EXPECT_EQ(take(10), 0u);
  // Two seconds in uneven steps: exactly what time allows, sample for sample.
  for (int i = 0; i < 100; ++i) {
    clock.advance(i % 3 == 0 ? 5 : 25);
    take(10);
  }
  // 65 ms from above, 34 steps of 5 and 66 of 25 make 1885 ms, or 15080 samples. The integer
  // division cuts that to 94 packets, 15040 samples, with 40 left waiting.
  const int64_t elapsedMs = 65 + 34 * 5 + 66 * 25;
  EXPECT_EQ(got.size(), static_cast<size_t>(elapsedMs * 8 / kVirtualFrames * kVirtualFrames));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], file[i % file.size()]) << i;
  EXPECT_EQ(mic->xrunCount(), 0u);

  // Unread for a second: only the buffer is kept, the newest audio, and the
  // file has played on meanwhile.
  const size_t before = got.size() + (elapsedMs * 8) % kVirtualFrames;
  got.clear();
  clock.advance(1000);
  EXPECT_EQ(mic->readablePackets(), 10u);
  EXPECT_EQ(take(10), 10u);
  // One overrun for the whole gap, however many packets were dropped in it.
  EXPECT_EQ(mic->xrunCount(), 1u);
  // 15080 samples had passed before the gap and 8000 more during it. The buffer keeps the last
  // 1600, so the first one read is number 21480, which is sample 480 of the file.
  const size_t start = before + 8000 - 1600;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], file[(start + i) % file.size()]) << i;

  // Stopped: nothing; started again: time counts from the start.
  mic->stop();
  clock.advance(100);
  // Had the stopped time counted, five packets would be ready here.
  EXPECT_EQ(mic->readablePackets(), 0u);
  ASSERT_TRUE(mic->start());
  EXPECT_EQ(mic->readablePackets(), 0u);
  clock.advance(20);
  EXPECT_EQ(mic->readablePackets(), 1u);
}

TEST_F(VirtualCard, StreamsTellWhenTheyAreReady) {
  // The audio thread sleeps until then: the microphone's next whole packet,
  // the speaker's fall below a number of queued packets.
  auto mic = open(AudioDirection::Capture);
  ASSERT_TRUE(mic);
  struct MicStep {
    int64_t advanceMs;
    int64_t ready;
  };
  // The steps add up: 0, 7, 20 and 25 ms since the start. Once a packet is whole the wait stays 0
  // until it is read.
  for (const MicStep& step : {MicStep{0, 20}, MicStep{7, 13}, MicStep{13, 0}, MicStep{5, 0}}) {
    clock.advance(step.advanceMs);
    EXPECT_EQ(mic->readyInMs(), step.ready) << "after " << step.advanceMs << " ms more";
  }
  uint8_t buf[kVirtualPacket];
  ASSERT_EQ(mic->read(buf, 1), 1u);
  EXPECT_EQ(mic->readyInMs(), 15) << "5 ms of the next packet were there";

  auto speaker = open(AudioDirection::Playback);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->readyInMs(4), 0) << "nothing queued";
  ASSERT_EQ(put(*speaker, testSignal(4 * kVirtualFrames), 0, 4), 4u);
  struct SpeakerCase {
    size_t below;
    int64_t ready;
  };
  // 80 ms queued: fewer than n packets once (n - 1) * 20 ms are left.
  for (const SpeakerCase c : {SpeakerCase{5, 0}, SpeakerCase{4, 20}, SpeakerCase{2, 60}, SpeakerCase{1, 80}}) {
    // For 4 the queue must fall from 80 to 60 ms, a wait of 20; for 1 it must run empty, a wait of
    // 80. Four packets are already fewer than 5, so there is no wait.
    EXPECT_EQ(speaker->readyInMs(c.below), c.ready) << "below " << c.below;
  }
  clock.advance(30);
  // 50 ms are left, and fewer than 2 packets means down to 20.
  EXPECT_EQ(speaker->readyInMs(2), 30);
  speaker->stop();
  mic->stop();
  // -1 sets a stopped stream apart from 0, which means ready now.
  EXPECT_EQ(speaker->readyInMs(2), -1) << "stopped";
  EXPECT_EQ(mic->readyInMs(), -1) << "stopped";
}

TEST_F(VirtualCard, MicrophoneWithoutFileGivesSilence) {
  auto mic = open(AudioDirection::Capture, 0, 4);
  ASSERT_TRUE(mic);
  clock.advance(60);
  uint8_t buf[4 * kVirtualPacket];
  // The fill pattern shows that the zeros come from read, and that it leaves the room for the
  // fourth packet untouched.
  std::memset(buf, 0x5a, sizeof buf);
  ASSERT_EQ(mic->read(buf, 4), 3u);
  for (size_t i = 0; i < 3 * kVirtualPacket; ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[3 * kVirtualPacket], 0x5a);
}

TEST_F(VirtualCard, SpeakerFileFollowsTheClock) {
  const std::string path = dir.file("speaker.wav");
  setenv(qx::kVirtualSpeakerEnv, path.c_str(), 1);
  const auto signal = testSignal(40 * kVirtualFrames);
  auto spk = open(AudioDirection::Playback);
  ASSERT_TRUE(spk);
  EXPECT_EQ(spk->deviceName(), "virtual-speaker");
  // Opening already creates a valid WAV file without samples.
  EXPECT_TRUE(readWav(path).empty());

  // Time before the first packet is not part of the output.
  clock.advance(500);
  EXPECT_EQ(spk->writablePackets(), 10u);
  EXPECT_EQ(spk->queuedPackets(), 0u);
  // Twelve offered, ten taken: write fills the buffer and reports the rest as not accepted.
  EXPECT_EQ(put(*spk, signal, 0, 12), 10u);
  EXPECT_EQ(spk->writablePackets(), 0u);
  EXPECT_EQ(spk->queuedPackets(), 10u);
  clock.advance(30);
  EXPECT_EQ(spk->queuedPackets(), 9u);  // 8.5 rounded up
  // A packet partly played still takes up its place, so 10 - 9 leaves room for one.
  EXPECT_EQ(spk->writablePackets(), 1u);
  // The file is complete while the device is open, to within 100 ms: it
  // is written that much at a time, not at every look.
  EXPECT_TRUE(readWav(path).empty()) << "30 ms written on their own";
  clock.advance(20);
  EXPECT_EQ(spk->queuedPackets(), 8u);
  EXPECT_TRUE(readWav(path).empty()) << "50 ms written on their own";

  // Keep it fed for a while, then let it run dry for 100 ms.
  size_t next = 10;
  for (int i = 0; i < 20; ++i) {
    clock.advance(20);
    next += put(*spk, signal, next, 1);
  }
  // next grows only by what write accepted, so 30 proves that none of the 20 packets was refused.
  EXPECT_EQ(next, 30u);
  std::vector<int16_t> out = readWav(path);
  // 30 + 20 ms from before the loop and 20 * 20 ms in it.
  const size_t played = 450 * 8;
  ASSERT_GT(out.size(), played - qx::kVirtualFileWriteFrames) << "less than 100 ms behind what was played";
  ASSERT_LE(out.size(), played);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), signal.begin()));
  // 30 packets are 600 ms, of which 450 have played. These 250 ms play the other 150 and leave 100
  // of underrun.
  clock.advance(10 * 20 + 100 - 30 - 20);  // drains the queue, then 100 ms of nothing
  EXPECT_EQ(spk->queuedPackets(), 0u);
  EXPECT_EQ(spk->xrunCount(), 1u);
  EXPECT_EQ(put(*spk, signal, 30, 2), 2u);
  clock.advance(40);
  // Closing writes out what is still held back, so the whole recording can be compared.
  spk->close();
  out = readWav(path);
  // 32 packets and the 100 ms gap, 800 samples: the underrun is recorded as silence, so the file
  // keeps step with the clock.
  ASSERT_EQ(out.size(), 32 * kVirtualFrames + 800u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 30 * kVirtualFrames, signal.begin()));
  for (size_t i = 30 * kVirtualFrames; i < 30 * kVirtualFrames + 800; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_TRUE(std::equal(out.begin() + 30 * kVirtualFrames + 800, out.end(), signal.begin() + 30 * kVirtualFrames));
}

TEST_F(VirtualCard, StopDropsTheQueueAndReopeningAppends) {
  const std::string path = dir.file("speaker.wav");
  setenv(qx::kVirtualSpeakerEnv, path.c_str(), 1);
  const auto signal = testSignal(20 * kVirtualFrames);
  {
    auto spk = open(AudioDirection::Playback);
    ASSERT_TRUE(spk);
    ASSERT_EQ(put(*spk, signal, 0, 4), 4u);
    clock.advance(40);
    spk->stop();  // two packets were still queued
    EXPECT_EQ(spk->queuedPackets(), 0u);
    EXPECT_EQ(spk->write(toBytes(signal).data(), 1), 0u);
    clock.advance(1000);  // stopped: no silence is written
    ASSERT_TRUE(spk->start());
    // Packets 4 and 5 follow, so the dropped 2 and 3 would show if they reached the file.
    ASSERT_EQ(put(*spk, signal, 4, 2), 2u);
    clock.advance(40);
  }
  EXPECT_EQ(readWav(path).size(), 4 * kVirtualFrames);
  {
    auto spk = open(AudioDirection::Playback);  // the same file goes on
    ASSERT_TRUE(spk);
    ASSERT_EQ(put(*spk, signal, 6, 3), 3u);
    clock.advance(60);
  }
  const auto out = readWav(path);
  // Two packets before the stop, two after it and three from the second stream.
  ASSERT_EQ(out.size(), 7 * kVirtualFrames);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 2 * kVirtualFrames, signal.begin()));
  // The file holds packets 0, 1, then 4 to 8 without a gap.
  EXPECT_TRUE(std::equal(out.begin() + 2 * kVirtualFrames, out.end(), signal.begin() + 4 * kVirtualFrames));
}

TEST_F(VirtualCard, OutputsSharingADeviceOrFileAreMixed) {
  const std::string speaker = dir.file("speaker.wav"), ring = dir.file("ring.wav");
  setenv(qx::kVirtualSpeakerEnv, speaker.c_str(), 1);
  setenv(qx::kVirtualRingEnv, ring.c_str(), 1);
  // Each loud value fits 16 bits alone, but two of them do not: 60000 and -60000 lie outside the
  // range.
  const std::vector<int16_t> loud(kVirtualFrames * 2, 30000), quiet(kVirtualFrames * 2, -1000),
      low(kVirtualFrames * 2, -30000);

  auto a = open(AudioDirection::Playback, 0);
  auto b = open(AudioDirection::Playback, 0);
  auto r = open(AudioDirection::Playback, 1);
  ASSERT_TRUE(a && b && r);
  EXPECT_EQ(r->deviceName(), "virtual-ring");
  put(*a, loud, 0, 2);
  put(*r, quiet, 0, 2);
  clock.advance(20);
  // b starts its packet 20 ms in, so it must be mixed at the clock's position and not at the
  // file's start.
  put(*b, loud, 0, 1);  // joins for the second packet only
  clock.advance(20);
  a.reset();
  b.reset();
  r.reset();
  auto out = readWav(speaker);
  ASSERT_EQ(out.size(), 2 * kVirtualFrames);
  EXPECT_EQ(out[0], 30000);
  EXPECT_EQ(out[kVirtualFrames - 1], 30000);
  EXPECT_EQ(out[kVirtualFrames], 32767);  // clipped, not wrapped
  EXPECT_EQ(out.back(), 32767);
  // The ring has its own file, so nothing from a or b may show in it.
  EXPECT_EQ(readWav(ring), quiet);

  // One file given for both outputs: both land in it, mixed.
  const std::string both = dir.file("both.wav");
  setenv(qx::kVirtualSpeakerEnv, both.c_str(), 1);
  setenv(qx::kVirtualRingEnv, both.c_str(), 1);
  auto s = open(AudioDirection::Playback, 0);
  auto t = open(AudioDirection::Playback, 1);
  ASSERT_TRUE(s && t);
  put(*s, low, 0, 1);
  put(*t, low, 0, 1);
  clock.advance(20);
  s.reset();
  t.reset();
  out = readWav(both);
  ASSERT_EQ(out.size(), kVirtualFrames);
  // -30000 twice is -60000, held at the lowest 16-bit value. The length of one packet shows that
  // the two were laid over each other, not put end to end.
  EXPECT_EQ(out[0], -32768);
}

TEST_F(VirtualCard, OutputsWithoutFileDiscardButKeepTime) {
  auto spk = open(AudioDirection::Playback, 1, 3);
  ASSERT_TRUE(spk);
  const auto signal = testSignal(5 * kVirtualFrames);
  // The buffer of three still limits the writes, though the samples go nowhere.
  EXPECT_EQ(put(*spk, signal, 0, 5), 3u);
  EXPECT_EQ(spk->writablePackets(), 0u);
  clock.advance(20);
  EXPECT_EQ(spk->writablePackets(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
