// libsondel.so as its clients load it: the loader, the C exports, the virtual
// sound card (and ALSA over file PCMs) in real time.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bindings/library_exports.h"
#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"
#include "sondel/sondel.h"
#include "tests/support/pulse_server.h"

namespace {

using qx_audio_test::TempDir;
using qx_audio_test::testSignal;
using Samples = std::vector<int16_t>;

constexpr uint32_t kPacket = 320;
constexpr size_t kFrames = 160;

// Waits end as soon as done() holds; the bound is for a hang only, so a
// busy machine that is slow to play never fails a test.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 60000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Samples constant(size_t frames, int16_t value) { return Samples(frames, value); }
const unsigned char* bytesOf(const Samples& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Samples readWav(const std::string& path) {
  Samples samples;
  std::string error;
  EXPECT_TRUE(qx::readWavFile(path, &samples, &error)) << path << ": " << error;
  return samples;
}

size_t countValue(const Samples& s, int16_t value) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), value));
}

// How many packets are unchanged pieces of source (looped), each lying
// right after the one before: a loaded machine may lose a device period
// (an overrun), which breaks the run but never changes a sample.
struct Pieces {
  size_t found = 0;       // packets that are pieces of the source
  size_t continuous = 0;  // of those, ones that follow their predecessor
};
Pieces piecesOf(const Samples& source, const std::vector<Samples>& packets) {
  Pieces p;
  size_t expected = SIZE_MAX;
  for (const Samples& packet : packets) {
    const auto at = std::search(source.begin(), source.end(), packet.begin(), packet.end());
    if (at == source.end()) continue;
    const auto pos = static_cast<size_t>(at - source.begin());
    ++p.found;
    if (pos == expected) ++p.continuous;
    expected = (pos + packet.size()) % source.size();
  }
  return p;
}

// Packets whose every sample is value.
size_t packetsOf(const std::vector<Samples>& packets, int16_t value) {
  size_t n = 0;
  for (const Samples& s : packets) n += countValue(s, value) == s.size() ? 1 : 0;
  return n;
}

// Where the recorded callbacks write; the callbacks carry no context.
struct Recorded {
  std::mutex lock;
  std::vector<Samples> packets;
  std::vector<uint32_t> lengths;
  std::atomic<int> levelCalls{0};
  std::atomic<int> lastInputPeak{-1};
  std::atomic<uintptr_t> lastUser{0};
  std::atomic<int> playbackDone{0};
  std::atomic<void*> playbackUser{nullptr};
  std::atomic<uint32_t> playbackReason{99};
  std::set<std::string> roundThreads;  // names of the threads that mixed
};
Recorded* g_recorded = nullptr;

std::string threadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

void onRecord(const unsigned char* data, uint32_t len) {
  std::lock_guard<std::mutex> hold(g_recorded->lock);
  g_recorded->roundThreads.insert(threadName());
  g_recorded->lengths.push_back(len);
  const auto* s = reinterpret_cast<const int16_t*>(data);
  g_recorded->packets.emplace_back(s, s + len / 2);
}

void onLevels(int32_t inputPeak, int32_t, uintptr_t user) {
  g_recorded->lastInputPeak.store(inputPeak);
  g_recorded->lastUser.store(user);
  g_recorded->levelCalls.fetch_add(1);
}

void onPlaybackDone(void* user, uint32_t reason) {
  g_recorded->playbackUser.store(user);
  g_recorded->playbackReason.store(reason);
  g_recorded->playbackDone.fetch_add(1);
}

class SondelLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    ::unsetenv(qx::kVirtualMicEnv);
    ::setenv(qx::kVirtualSpeakerEnv, speakerPath().c_str(), 1);
    ::setenv(qx::kVirtualRingEnv, ringPath().c_str(), 1);
    g_recorded = &m_recorded;
  }
  void TearDown() override {
    m_lib.unload();
    g_recorded = nullptr;
  }

  void load() {
    std::string error;
    ASSERT_TRUE(m_lib.load(QX_SONDEL_PATH, &error)) << error;
  }

  // A microphone that plays samples, looped.
  void setMicrophone(const Samples& samples) {
    const std::string path = m_dir.file("mic.wav");
    ASSERT_TRUE(qx_audio_test::writeWav(path, samples)) << path;
    ::setenv(qx::kVirtualMicEnv, path.c_str(), 1);
  }

  std::string speakerPath() const { return m_dir.file("speaker.wav"); }

  // The speaker plays 200 ms and more behind the mixer: wait until it has
  // written at least frames samples of value before the lines go.
  // Waits until the output's file holds frames samples of value.
  bool waitForFile(const std::string& path, int16_t value, size_t frames) {
    return waitFor([&] {
      Samples samples;
      std::string error;
      return qx::readWavFile(path, &samples, &error) && countValue(samples, value) >= frames;
    });
  }
  bool waitForSpeaker(int16_t value, size_t frames) { return waitForFile(speakerPath(), value, frames); }
  std::string ringPath() const { return m_dir.file("ring.wav"); }
  // Samples the speaker has written; 0 before the audio thread opened it
  // (the first line's devices start there, a moment after the line).
  size_t speakerFrames() const {
    Samples samples;
    std::string error;
    return qx::readWavFile(speakerPath(), &samples, &error) ? samples.size() : 0;
  }

  // Reads a line's outgoing packets until count have arrived.
  std::vector<Samples> collectLineData(void* line, size_t count, int timeoutMs = 60000) {
    std::vector<Samples> packets;
    waitFor([&] {
      Samples packet(kFrames);
      uint32_t len = kPacket;
      while (packets.size() < count &&
             m_lib.sipAudioGetLineData(line, reinterpret_cast<unsigned char*>(packet.data()), &len)) {
        EXPECT_EQ(len, kPacket);
        packets.push_back(packet);
        len = kPacket;
      }
      return packets.size() >= count;
    }, timeoutMs);
    return packets;
  }

  TempDir m_dir;
  qx::Library<qx::SondelExports> m_lib;
  Recorded m_recorded;
};

// --- Lines -----------------------------------------------------------------

TEST_F(SondelLibrary, NinetyNineLinesAndForeignHandlesRefused) {
  load();
  std::vector<void*> lines;
  for (int i = 0; i < 99; ++i) {
    void* line = m_lib.sipAudioCreateLine();
    ASSERT_NE(line, nullptr) << i;
    lines.push_back(line);
  }
  EXPECT_EQ(m_lib.sipAudioCreateLine(), nullptr);

  void* deleted = lines.back();
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(deleted));
  lines.pop_back();
  int local = 0;
  const Samples packet = constant(kFrames, 100);
  for (void* foreign : {static_cast<void*>(nullptr), deleted, static_cast<void*>(&local),
                        reinterpret_cast<void*>(uintptr_t{0x1001})}) {
    SCOPED_TRACE(foreign);
    Samples buffer(kFrames);
    uint32_t len = kPacket;
    auto* out = reinterpret_cast<unsigned char*>(buffer.data());
    EXPECT_FALSE(m_lib.sipAudioDeleteLine(foreign));
    m_lib.sipAudioSetLineMute(foreign, true);
    EXPECT_FALSE(m_lib.sipAudioSetLineData(foreign, bytesOf(packet), kPacket));
    EXPECT_FALSE(m_lib.sipAudioGetLineData(foreign, out, &len));
    EXPECT_FALSE(m_lib.sipAudioSetPlaybackBuffer(foreign, nullptr, bytesOf(packet), kPacket, 50, 50, 1,
                                                 onPlaybackDone));
    EXPECT_FALSE(m_lib.sipAudioSetOnHoldBuffer(foreign, bytesOf(packet), kPacket));
    EXPECT_FALSE(m_lib.sipAudioGetOnHoldPacket(foreign, out, &len));
    EXPECT_FALSE(m_lib.sipAudioSetLineDetach(foreign, true));
    EXPECT_EQ(m_lib.sipAudioGetLineDataReadyEvent(foreign), nullptr);
    EXPECT_EQ(len, kPacket);
  }
  // A freed place is taken by a new line with a new handle.
  void* again = m_lib.sipAudioCreateLine();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, deleted);
  EXPECT_EQ(m_lib.sipAudioCreateLine(), nullptr);
  EXPECT_NE(m_lib.sipAudioGetLineDataReadyEvent(again), nullptr);
  lines.push_back(again);
  for (void* line : lines) EXPECT_TRUE(m_lib.sipAudioDeleteLine(line));
}

TEST_F(SondelLibrary, LineDataSizesMuteAndOnHold) {
  load();
  void* line = m_lib.sipAudioCreateLine();
  ASSERT_NE(line, nullptr);
  const Samples big(kFrames + 1, 7);
  struct Case {
    uint32_t len;
    bool ok;
  };
  for (const Case& c : {Case{319, false}, Case{321, false}, Case{0, false}, Case{kPacket, true}}) {
    EXPECT_EQ(m_lib.sipAudioSetLineData(line, bytesOf(big), c.len), c.ok) << c.len;
  }
  EXPECT_FALSE(m_lib.sipAudioSetLineData(line, nullptr, kPacket));

  Samples buffer(kFrames + 10);
  auto* out = reinterpret_cast<unsigned char*>(buffer.data());
  uint32_t len = 100;
  EXPECT_FALSE(m_lib.sipAudioGetLineData(line, out, &len));
  EXPECT_FALSE(m_lib.sipAudioGetLineData(line, out, nullptr));
  // A larger buffer is fine: len becomes the packet size.
  ASSERT_TRUE(waitFor([&] {
    len = kPacket + 20;
    return m_lib.sipAudioGetLineData(line, out, &len);
  }));
  EXPECT_EQ(len, kPacket);

  // Muted: received audio is refused and nothing is sent until an on-hold
  // sound is set; then the line sends zeros and the sound loops packet by
  // packet for the caller to send instead.
  m_lib.sipAudioSetLineMute(line, true);
  EXPECT_FALSE(m_lib.sipAudioSetLineData(line, bytesOf(big), kPacket));
  EXPECT_FALSE(m_lib.sipAudioSetPlaybackBuffer(line, nullptr, bytesOf(big), kPacket, 50, 50, 1, nullptr));
  len = kPacket;
  EXPECT_FALSE(m_lib.sipAudioGetOnHoldPacket(line, out, &len)) << "no on-hold sound yet";
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  len = kPacket;
  EXPECT_FALSE(m_lib.sipAudioGetLineData(line, out, &len)) << "a muted line without on-hold sound rests";

  Samples hold(2 * kFrames);
  std::fill(hold.begin(), hold.begin() + kFrames, int16_t{11});
  std::fill(hold.begin() + kFrames, hold.end(), int16_t{22});
  ASSERT_TRUE(m_lib.sipAudioSetOnHoldBuffer(line, bytesOf(hold), 2 * kPacket));
  std::fill(buffer.begin(), buffer.end(), int16_t{5});
  ASSERT_TRUE(waitFor([&] {
    len = kPacket;
    return m_lib.sipAudioGetLineData(line, out, &len);
  }));
  EXPECT_EQ(countValue(Samples(buffer.begin(), buffer.begin() + kFrames), 0), kFrames);
  for (int16_t expected : {11, 22, 11}) {
    len = kPacket;
    ASSERT_TRUE(m_lib.sipAudioGetOnHoldPacket(line, out, &len));
    EXPECT_EQ(len, kPacket);
    EXPECT_EQ(buffer[0], expected);
    EXPECT_EQ(buffer[kFrames - 1], expected);
  }
  len = 100;
  EXPECT_FALSE(m_lib.sipAudioGetOnHoldPacket(line, out, &len));
  len = kPacket;
  EXPECT_FALSE(m_lib.sipAudioGetOnHoldPacket(line, nullptr, &len));

  m_lib.sipAudioSetLineMute(line, false);
  EXPECT_TRUE(m_lib.sipAudioSetLineData(line, bytesOf(big), kPacket));
  EXPECT_TRUE(m_lib.sipAudioDeleteLine(line));
  EXPECT_FALSE(m_lib.sipAudioDeleteLine(line));
}

TEST_F(SondelLibrary, PlaybackRepeatsThenCallsBackOnce) {
  load();
  void* line = m_lib.sipAudioCreateLine();
  ASSERT_NE(line, nullptr);
  // Speaker playback is blended into received audio: give the line some.
  const Samples quiet = constant(kFrames, 0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m_lib.sipAudioSetLineData(line, bytesOf(quiet), kPacket));
  // Three packets, twice, fully into both directions.
  Samples sound(3 * kFrames, 5000);
  int user = 0;
  ASSERT_TRUE(m_lib.sipAudioSetPlaybackBuffer(line, &user, bytesOf(sound), 3 * kPacket, 100, 100, 2,
                                              onPlaybackDone));
  const auto sent = collectLineData(line, 20);
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ(packetsOf(sent, 5000), 6u);
  ASSERT_TRUE(waitFor([&] { return m_recorded.playbackDone.load() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(m_recorded.playbackDone.load(), 1);
  EXPECT_EQ(m_recorded.playbackUser.load(), &user);
  EXPECT_EQ(m_recorded.playbackReason.load(), 0u);

  // The speaker played the sound while it lasted; the round that ends it
  // may already have cleared it.
  EXPECT_TRUE(waitForSpeaker(5000, 5 * kFrames));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));
  EXPECT_LE(countValue(readWav(speakerPath()), 5000), 6 * kFrames);
}

// --- Mixing ------------------------------------------------------------------

TEST_F(SondelLibrary, LinesAreMixedToTheSpeakerWithSaturation) {
  load();
  void* a = m_lib.sipAudioCreateLine();
  void* b = m_lib.sipAudioCreateLine();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  struct Phase {
    int16_t a, b, mixed;
  };
  const Phase phases[] = {{1000, 2000, 3000}, {20000, 20000, 32767}, {-20000, -20000, -32767}};
  // The output's first 200 ms of silence have played: what is queued from
  // now on plays in full (while that silence plays, the output's queue
  // would stand and catch up).
  ASSERT_TRUE(waitFor([&] { return speakerFrames() >= 10 * kFrames; }));
  // The packets a sent meanwhile are taken, so collecting 12 below waits
  // for 12 rounds: each phase is mixed in full before the next.
  collectLineData(a, 10, 3000);  // a line queues 10 packets
  for (const Phase& p : phases) {
    const Samples pa = constant(kFrames, p.a), pb = constant(kFrames, p.b);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(m_lib.sipAudioSetLineData(a, bytesOf(pa), kPacket));
      ASSERT_TRUE(m_lib.sipAudioSetLineData(b, bytesOf(pb), kPacket));
    }
    // Both queues drained: the next phase starts on empty lines.
    collectLineData(a, 12, 3000);
  }
  EXPECT_TRUE(waitForSpeaker(-32767, 9 * kFrames));
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(a));
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(b));

  // A round may fall between filling the two lines: one packet each may
  // play unmixed, never more.
  const Samples speaker = readWav(speakerPath());
  for (const Phase& p : phases) {
    EXPECT_GE(countValue(speaker, p.mixed), 9 * kFrames) << p.mixed;
    EXPECT_LE(countValue(speaker, p.mixed), 10 * kFrames) << p.mixed;
  }
  EXPECT_EQ(countValue(speaker, -32768), 0u);
}

TEST_F(SondelLibrary, ConferenceLeavesDetachedLineOut) {
  load();
  void* a = m_lib.sipAudioCreateLine();
  void* b = m_lib.sipAudioCreateLine();
  void* detached = m_lib.sipAudioCreateLine();
  ASSERT_TRUE(m_lib.sipAudioSetLineDetach(detached, true));
  const Samples pa = constant(kFrames, 1000), pb = constant(kFrames, 2000), pd = constant(kFrames, 7000);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(m_lib.sipAudioSetLineData(a, bytesOf(pa), kPacket));
    ASSERT_TRUE(m_lib.sipAudioSetLineData(b, bytesOf(pb), kPacket));
    ASSERT_TRUE(m_lib.sipAudioSetLineData(detached, bytesOf(pd), kPacket));
  }
  // Read the three lines side by side so no queue overflows.
  std::vector<std::vector<Samples>> sent(3);
  void* lines[] = {a, b, detached};
  ASSERT_TRUE(waitFor([&] {
    bool all = true;
    for (size_t i = 0; i < 3; ++i) {
      Samples packet(kFrames);
      uint32_t len = kPacket;
      while (m_lib.sipAudioGetLineData(lines[i], reinterpret_cast<unsigned char*>(packet.data()), &len)) {
        sent[i].push_back(packet);
        len = kPacket;
      }
      all = all && sent[i].size() >= 10;
    }
    return all;
  }));
  // Each attached line hears the other one, nobody hears the detached line,
  // and the detached line hears nobody.
  EXPECT_GE(packetsOf(sent[0], 2000), 4u);
  EXPECT_GE(packetsOf(sent[1], 1000), 4u);
  for (int16_t v : {7000, 8000, 9000}) {
    EXPECT_EQ(packetsOf(sent[0], v), 0u) << v;
    EXPECT_EQ(packetsOf(sent[1], v), 0u) << v;
  }
  EXPECT_EQ(packetsOf(sent[2], 0), sent[2].size());
  EXPECT_TRUE(waitForSpeaker(3000, 4 * kFrames));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  for (void* line : lines) ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));

  const Samples speaker = readWav(speakerPath());
  for (int16_t v : {7000, 8000, 9000, 10000}) EXPECT_EQ(countValue(speaker, v), 0u) << v;
}

// The path end to end: the microphone WAV reaches the line unchanged, and
// what the line receives comes out of the speaker WAV.
TEST_F(SondelLibrary, MicrophoneReachesLineAndLineReachesSpeaker) {
  const Samples mic = testSignal(8000, 7);
  setMicrophone(mic);
  load();
  ASSERT_TRUE(m_lib.sipAudioSetInputAudioDeviceID(0, false));
  void* line = m_lib.sipAudioCreateLine();
  ASSERT_NE(line, nullptr);
  // Received once the output's start silence has played (audio that waits
  // through it is caught up, not played late).
  ASSERT_TRUE(waitFor([&] { return speakerFrames() >= 10 * kFrames; }));
  const Samples far = testSignal(10 * kFrames, 99);
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(m_lib.sipAudioSetLineData(line, bytesOf(Samples(far.begin() + i * kFrames,
                                                                  far.begin() + (i + 1) * kFrames)), kPacket));
  }
  const auto sent = collectLineData(line, 60);
  ASSERT_EQ(sent.size(), 60u);
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));

  // Unchanged, sample for sample, and in order (a badly loaded machine may
  // lose a period to an overrun, never a changed sample).
  const Pieces pieces = piecesOf(mic, sent);
  EXPECT_EQ(pieces.found, sent.size());
  EXPECT_GE(pieces.continuous, sent.size() * 9 / 10);

  // Every received packet plays unchanged and in order; the output's
  // catch-up may drop one, when the device ran a packet further ahead than
  // it needs.
  const Samples speaker = readWav(speakerPath());
  auto from = speaker.begin();
  size_t played = 0;
  for (size_t i = 0; i < 10; ++i) {
    const auto packet = far.begin() + static_cast<std::ptrdiff_t>(i * kFrames);
    const auto at = std::search(from, speaker.end(), packet, packet + kFrames);
    if (at == speaker.end()) continue;
    ++played;
    from = at + kFrames;
  }
  EXPECT_GE(played, 9u) << "the received audio is not in the speaker file";
}

TEST_F(SondelLibrary, MicrophoneFilterIsOnUntilSwitchedOff) {
  setMicrophone(constant(kFrames, 8000));
  load();
  void* line = m_lib.sipAudioCreateLine();
  // DC is removed: the constant microphone fades away.
  auto sent = collectLineData(line, 40);
  ASSERT_EQ(sent.size(), 40u);
  EXPECT_LT(std::abs(sent.back()[kFrames - 1]), 800);
  ASSERT_TRUE(m_lib.sipAudioSetInputAudioDeviceID(0, false));
  ASSERT_TRUE(waitFor([&] {
    const auto more = collectLineData(line, 1);
    return !more.empty() && countValue(more[0], 8000) == kFrames;
  }));
  EXPECT_TRUE(m_lib.sipAudioDeleteLine(line));
}

TEST_F(SondelLibrary, RecordCallbackGetsEveryRound) {
  setMicrophone(constant(kFrames, 300));
  load();
  ASSERT_TRUE(m_lib.sipAudioSetInputAudioDeviceID(0, false));
  m_lib.sipSetAudioRecordCallback(onRecord);
  EXPECT_EQ(m_lib.sipGetAudioRecordCallback(), &onRecord);
  void* line = m_lib.sipAudioCreateLine();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> hold(m_recorded.lock);
    return m_recorded.packets.size() >= 5;
  }));
  const Samples far = constant(kFrames, 1000);
  ASSERT_TRUE(m_lib.sipAudioSetLineData(line, bytesOf(far), kPacket));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> hold(m_recorded.lock);
    return m_recorded.packets.size() >= 30;
  }));
  m_lib.sipSetAudioRecordCallback(nullptr);
  EXPECT_EQ(m_lib.sipGetAudioRecordCallback(), nullptr);
  size_t count;
  {
    std::lock_guard<std::mutex> hold(m_recorded.lock);
    count = m_recorded.packets.size();
    // Rounds without far-end audio still carry the microphone.
    for (uint32_t len : m_recorded.lengths) EXPECT_EQ(len, kPacket);
    EXPECT_EQ(packetsOf(m_recorded.packets, 1300), 1u);
    EXPECT_GE(packetsOf(m_recorded.packets, 300), count - 1);
    // Each recorded packet is mixed by the thread that recorded it.
    EXPECT_EQ(m_recorded.roundThreads, std::set<std::string>{"sd-audio"});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> hold(m_recorded.lock);
  EXPECT_EQ(m_recorded.packets.size(), count) << "no call after the callback was removed";
  m_lib.sipAudioDeleteLine(line);
}

TEST_F(SondelLibrary, LinesRunWithoutMicrophone) {
  // A microphone that cannot open: calls still send and play, on a 20 ms
  // clock of their own (an answering machine waits for its sound to end).
  qx_audio_test::writeBytes(m_dir.file("broken.wav"), {'n', 'o', 't', ' ', 'w', 'a', 'v'});
  ::setenv(qx::kVirtualMicEnv, m_dir.file("broken.wav").c_str(), 1);
  load();
  void* line = m_lib.sipAudioCreateLine();
  ASSERT_NE(line, nullptr);
  const Samples far = constant(kFrames, 4321);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m_lib.sipAudioSetLineData(line, bytesOf(far), kPacket));
  const Samples sound(kFrames, 600);
  ASSERT_TRUE(m_lib.sipAudioSetPlaybackBuffer(line, nullptr, bytesOf(sound), kPacket, 100, 0, 3,
                                              onPlaybackDone));
  m_lib.sipSetAudioRecordCallback(onRecord);
  const auto sent = collectLineData(line, 10);
  ASSERT_EQ(sent.size(), 10u);
  EXPECT_EQ(packetsOf(sent, 600), 3u);
  EXPECT_TRUE(waitFor([&] { return m_recorded.playbackDone.load() == 1; }));
  m_lib.sipSetAudioRecordCallback(nullptr);
  {
    // The mixer's own thread keeps the clock.
    std::lock_guard<std::mutex> hold(m_recorded.lock);
    EXPECT_EQ(m_recorded.roundThreads, std::set<std::string>{"sd-line-mixer"});
  }
  EXPECT_TRUE(waitForSpeaker(4321, 5 * kFrames));
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));
}

// --- Levels ----------------------------------------------------------------

TEST_F(SondelLibrary, LevelsAndPeaks) {
  setMicrophone(constant(kFrames, -12000));
  load();
  int32_t in = -1, out = -1;
  m_lib.sipGetAudioLevels(&in, &out);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);

  struct Case {
    int32_t in, out, wantIn, wantOut;
  };
  for (const Case& c : {Case{150, 201, 150, 100}, Case{-1, 0, 150, 0}, Case{200, 100, 200, 100},
                        Case{100, 100, 100, 100}}) {
    m_lib.sipSetAudioDeviceLevels(c.in, c.out);
    m_lib.sipGetAudioDeviceLevels(&in, &out);
    EXPECT_EQ(in, c.wantIn) << c.in << "," << c.out;
    EXPECT_EQ(out, c.wantOut) << c.in << "," << c.out;
  }
  m_lib.sipGetAudioDeviceLevels(nullptr, &out);
  m_lib.sipGetAudioDeviceLevels(&in, nullptr);
  m_lib.sipGetAudioLevels(nullptr, nullptr);

  ASSERT_TRUE(m_lib.sipAudioSetInputAudioDeviceID(0, false));
  void* line = m_lib.sipAudioCreateLine();
  const Samples far = constant(kFrames, 9000);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(m_lib.sipAudioSetLineData(line, bytesOf(far), kPacket));
  EXPECT_TRUE(waitFor([&] {
    m_lib.sipGetAudioLevels(&in, &out);
    return in == 12000 && out == 9000;
  })) << in << " " << out;
  // Half the input level halves what the line sends, not the peak.
  m_lib.sipSetAudioDeviceLevels(50, 100);
  EXPECT_TRUE(waitFor([&] {
    const auto sent = collectLineData(line, 1);
    return !sent.empty() && countValue(sent[0], -6000) == kFrames;
  }));
  m_lib.sipGetAudioLevels(&in, nullptr);
  EXPECT_EQ(in, 12000);
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));
  m_lib.sipGetAudioLevels(&in, &out);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
}

// A reader of the export every 80 ms, as the phone window's bars read it,
// while the microphone records one loud packet in five (100 ms: the looks
// drift across it) and the line receives a packet only every 80 ms (the
// speaker plays silence between): nearly every look sees both sounds; the
// last line's end zeroes both.
TEST_F(SondelLibrary, LevelsReadEvery80MsShowTheSoundBetweenSilentPackets) {
  constexpr int16_t kLoudMic = 7000, kLoudLine = -9000;
  Samples mic(5 * kFrames, 0);
  std::fill(mic.begin(), mic.begin() + kFrames, kLoudMic);
  setMicrophone(mic);
  load();
  ASSERT_TRUE(m_lib.sipAudioSetInputAudioDeviceID(0, false));
  void* line = m_lib.sipAudioCreateLine();
  ASSERT_NE(line, nullptr);
  const Samples far = constant(kFrames, kLoudLine);
  int32_t in = -1, out = -1;
  ASSERT_TRUE(waitFor([&] {
    m_lib.sipAudioSetLineData(line, bytesOf(far), kPacket);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_lib.sipGetAudioLevels(&in, &out);
    return in == kLoudMic && out == -kLoudLine;
  })) << in << " " << out;
  constexpr int kLooks = 20;
  int micSeen = 0, lineSeen = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < kLooks; ++i) {
    m_lib.sipAudioSetLineData(line, bytesOf(far), kPacket);
    next += std::chrono::milliseconds(80);
    std::this_thread::sleep_until(next);
    m_lib.sipGetAudioLevels(&in, &out);
    micSeen += in == kLoudMic ? 1 : 0;
    lineSeen += out == -kLoudLine ? 1 : 0;
  }
  // A loaded machine may hold a packet back past a look; rarely.
  EXPECT_GE(micSeen, kLooks * 3 / 4) << "microphone";
  EXPECT_GE(lineSeen, kLooks * 3 / 4) << "line";
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));
  m_lib.sipGetAudioLevels(&in, &out);
  EXPECT_EQ(in, 0);
  EXPECT_EQ(out, 0);
}

TEST_F(SondelLibrary, LevelsCallbackAtItsInterval) {
  setMicrophone(constant(kFrames, 4000));
  load();
  ASSERT_TRUE(m_lib.sipAudioSetInputAudioDeviceID(0, false));
  m_lib.sipSetAudioRecordCallback(onRecord);  // counts the rounds
  void* line = m_lib.sipAudioCreateLine();
  m_lib.sipSetAudioLevelsCallback(onLevels, 100, 0xC0FFEE);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> hold(m_recorded.lock);
    return m_recorded.packets.size() >= 50;
  }));
  m_lib.sipSetAudioLevelsCallback(nullptr, SONDEL_LEVELS_CALLBACK_OFF, 0);
  size_t packets;
  {
    std::lock_guard<std::mutex> hold(m_recorded.lock);
    packets = m_recorded.packets.size();
  }
  const int calls = m_recorded.levelCalls.load();
  // One call per 100 ms, about every fifth packet; the clock of a loaded
  // machine may bunch packets, never add calls.
  EXPECT_GE(calls, 3);
  EXPECT_LE(calls, static_cast<int>(packets / 5) + 2) << packets << " packets";
  EXPECT_EQ(m_recorded.lastUser.load(), uintptr_t{0xC0FFEE});
  EXPECT_EQ(m_recorded.lastInputPeak.load(), 4000);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(m_recorded.levelCalls.load(), calls) << "switched off";
  m_lib.sipSetAudioRecordCallback(nullptr);
  m_lib.sipAudioDeleteLine(line);
}

// --- Devices ---------------------------------------------------------------

TEST_F(SondelLibrary, DevicesOpenWithFirstLineAndCloseWithLast) {
  load();
  // Loaded but no line: no device was opened.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(std::filesystem::exists(speakerPath()));

  void* first = m_lib.sipAudioCreateLine();
  void* second = m_lib.sipAudioCreateLine();
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(speakerPath()); }));
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(first));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const auto whileOpen = std::filesystem::file_size(speakerPath());
  ASSERT_TRUE(waitFor([&] { return std::filesystem::file_size(speakerPath()) > whileOpen; }))
      << "the speaker runs while a line is left";

  ASSERT_TRUE(m_lib.sipAudioDeleteLine(second));
  const auto closed = std::filesystem::file_size(speakerPath());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(std::filesystem::file_size(speakerPath()), closed) << "closed with the last line";
  // A complete file: the header counts every sample written.
  const Samples speaker = readWav(speakerPath());
  EXPECT_EQ(speaker.size() * 2 + qx::kWavHeaderBytes, closed);
  EXPECT_GT(speaker.size(), 0u);
}

TEST_F(SondelLibrary, DeviceSelectionAndRingDevice) {
  load();
  EXPECT_EQ(m_lib.sipAudioGetInputAudioDeviceID(), 0u);
  EXPECT_FALSE(m_lib.sipAudioSetInputAudioDeviceID(1, true)) << "one virtual microphone";
  EXPECT_FALSE(m_lib.sipAudioSetOutputAudioDeviceID(2));
  EXPECT_EQ(m_lib.sipAudioGetOutputAudioDeviceID(), 0u);
  // A refused ring device still keeps its enable flag: it plays the mix
  // once it runs on a valid device.
  EXPECT_FALSE(m_lib.sipAudioSetSecondaryOutputAudioDeviceID(7, true));
  EXPECT_EQ(m_lib.sipAudioGetSecondaryOutputAudioDeviceID(), 0u);
  ASSERT_TRUE(m_lib.sipAudioSetSecondaryOutputAudioDeviceID(1, true));
  EXPECT_EQ(m_lib.sipAudioGetSecondaryOutputAudioDeviceID(), 1u);

  void* line = m_lib.sipAudioCreateLine();
  for (int i = 0; i < 4; ++i) {
    const Samples p = constant(kFrames, 2222);
    ASSERT_TRUE(m_lib.sipAudioSetLineData(line, bytesOf(p), kPacket));
  }
  ASSERT_TRUE(waitFor([&] {
    int32_t out = 0;
    m_lib.sipGetAudioLevels(nullptr, &out);
    return out == 2222;
  }));
  // Played, not slept for: a loaded machine starts the devices late.
  ASSERT_TRUE(waitForSpeaker(2222, 4 * kFrames));
  ASSERT_TRUE(waitForFile(ringPath(), 2222, 4 * kFrames));
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));
  EXPECT_EQ(countValue(readWav(speakerPath()), 2222), 4 * kFrames);
  EXPECT_EQ(countValue(readWav(ringPath()), 2222), 4 * kFrames);

  // Disabled, the ring device plays silence.
  ASSERT_TRUE(m_lib.sipAudioSetSecondaryOutputAudioDeviceID(1, false));
  line = m_lib.sipAudioCreateLine();
  const Samples p = constant(kFrames, 3333);
  ASSERT_TRUE(m_lib.sipAudioSetLineData(line, bytesOf(p), kPacket));
  ASSERT_TRUE(waitForSpeaker(3333, kFrames));
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));
  EXPECT_EQ(countValue(readWav(speakerPath()), 3333), kFrames);
  EXPECT_EQ(countValue(readWav(ringPath()), 3333), 0u);
}

TEST_F(SondelLibrary, DirectDeviceAccess) {
  setMicrophone(testSignal(800, 3));
  load();
  EXPECT_EQ(m_lib.sipAudioGetSampleLength(), kPacket);
  EXPECT_EQ(m_lib.sipAudioGetBufferSize(), kPacket);
  EXPECT_NE(m_lib.sipAudioGetSystemDataReadyEventHandle(), nullptr);
  EXPECT_NE(m_lib.sipAudioGetSystemDataNeededEventHandle(), nullptr);

  Samples buffer(kFrames);
  auto* data = reinterpret_cast<unsigned char*>(buffer.data());
  uint32_t len = 100;
  EXPECT_FALSE(m_lib.sipAudioGetInputDeviceData(data, &len));
  EXPECT_EQ(len, kPacket) << "a short buffer learns the size";
  len = kPacket;
  EXPECT_FALSE(m_lib.sipAudioGetInputDeviceData(data, &len));
  EXPECT_EQ(len, 0u) << "nothing recorded while stopped";
  EXPECT_FALSE(m_lib.sipAudioGetInputDeviceData(data, nullptr));

  ASSERT_TRUE(m_lib.sipAudioSetInputAudioDeviceID(0, false));
  ASSERT_TRUE(m_lib.sipAudioStartInputDevice());
  EXPECT_FALSE(m_lib.sipAudioStartInputDevice());
  ASSERT_TRUE(waitFor([&] {
    len = kPacket;
    return m_lib.sipAudioGetInputDeviceData(data, &len);
  }));
  EXPECT_EQ(len, kPacket);
  const Samples mic = testSignal(800, 3);
  EXPECT_NE(std::search(mic.begin(), mic.end(), buffer.begin(), buffer.end()), mic.end());
  EXPECT_TRUE(m_lib.sipAudioStopInputDevice());
  EXPECT_FALSE(m_lib.sipAudioStopInputDevice());

  // The output refuses packets while stopped and short packets always.
  const Samples p = constant(kFrames, 1234);
  EXPECT_FALSE(m_lib.sipAudioSetOutputDeviceData(bytesOf(p), kPacket));
  ASSERT_TRUE(m_lib.sipAudioStartOutputDevice());
  EXPECT_FALSE(m_lib.sipAudioSetOutputDeviceData(bytesOf(p), kPacket - 2));
  EXPECT_FALSE(m_lib.sipAudioSetOutputDeviceData(nullptr, kPacket));
  EXPECT_TRUE(m_lib.sipAudioSetOutputDeviceData(bytesOf(p), kPacket));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(m_lib.sipAudioStopOutputDevice());
  EXPECT_FALSE(m_lib.sipAudioStopOutputDevice());
  EXPECT_EQ(countValue(readWav(speakerPath()), 1234), kFrames);
}

TEST_F(SondelLibrary, SampleLengthLookAheadAndEchoSettings) {
  load();
  EXPECT_FALSE(m_lib.sipAudioSetSampleLength(321));
  ASSERT_TRUE(m_lib.sipAudioSetSampleLength(640));
  EXPECT_EQ(m_lib.sipAudioGetSampleLength(), 640u);
  void* line = m_lib.sipAudioCreateLine();
  const Samples p(2 * kFrames, 5);
  EXPECT_TRUE(m_lib.sipAudioSetLineData(line, bytesOf(p), 640));
  EXPECT_FALSE(m_lib.sipAudioSetLineData(line, bytesOf(p), kPacket));
  EXPECT_FALSE(m_lib.sipAudioSetSampleLength(kPacket)) << "refused while a line exists";
  EXPECT_EQ(m_lib.sipAudioGetSampleLength(), 640u);
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));
  EXPECT_TRUE(m_lib.sipAudioSetSampleLength(kPacket));

  EXPECT_TRUE(m_lib.sipAudioSetMinLookAhead(2));
  EXPECT_TRUE(m_lib.sipAudioSetMinLookAhead(6));
  EXPECT_TRUE(m_lib.sipAudioSetAEC(0, true, -55));
  m_lib.sipAudioSetAECSuppression(500);
  EXPECT_TRUE(m_lib.sipAudioSetAEC(12345, false, 5));
}

// --- Load and unload ---------------------------------------------------------

TEST_F(SondelLibrary, UnloadWithLinesLeftJoinsAndCloses) {
  load();
  ASSERT_NE(m_lib.sipAudioCreateLine(), nullptr);
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(speakerPath()); }));
  m_lib.unload();
  EXPECT_FALSE(qx::isLibraryLoaded(QX_SONDEL_PATH));
  const auto size = std::filesystem::file_size(speakerPath());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(std::filesystem::file_size(speakerPath()), size) << "nothing writes after unload";
  EXPECT_EQ(readWav(speakerPath()).size() * 2 + qx::kWavHeaderBytes, size);

  // Loaded again, the library starts from scratch.
  load();
  int32_t in = -1;
  m_lib.sipGetAudioDeviceLevels(&in, nullptr);
  EXPECT_EQ(in, 100);
  std::vector<void*> lines;
  for (void* line = m_lib.sipAudioCreateLine(); line != nullptr; line = m_lib.sipAudioCreateLine()) {
    lines.push_back(line);
  }
  EXPECT_EQ(lines.size(), 99u);
}

// --- ALSA over file PCMs -----------------------------------------------------

TEST_F(SondelLibrary, AlsaCaptureFileReachesLine) {
  constexpr const char* kSystemConf = "/usr/share/alsa/alsa.conf";
  if (!std::filesystem::exists(kSystemConf)) GTEST_SKIP() << "ALSA is not installed (" << kSystemConf << ")";
  const std::string conf = std::string(kSystemConf) + ":" + QX_CI_ASOUND_CONF;
  ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  ::setenv("QUORIX_ALSA_TEST_DIR", m_dir.path().c_str(), 1);
  ::unsetenv(qx::kAudioBackendEnv);
  const Samples capture = testSignal(400 * kFrames, 11);
  qx_audio_test::writeBytes(m_dir.file("capture.raw"), qx_audio_test::toBytes(capture));
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
    GTEST_SKIP() << "ALSA cannot open the test configuration";
  snd_pcm_close(pcm);

  load();
  ASSERT_TRUE(m_lib.sipAudioSetInputAudioDeviceID(0, false));
  void* line = m_lib.sipAudioCreateLine();
  ASSERT_NE(line, nullptr);
  const auto sent = collectLineData(line, 30);
  ASSERT_EQ(sent.size(), 30u);
  ASSERT_TRUE(m_lib.sipAudioDeleteLine(line));
  // Every packet is unchanged capture data, in order; an overrun on a
  // loaded machine may skip a period.
  const Pieces pieces = piecesOf(capture, sent);
  EXPECT_EQ(pieces.found, sent.size());
  EXPECT_GE(pieces.continuous, sent.size() * 2 / 3);
}

}  // namespace

namespace {

// A program may exit with the library loaded and its devices running.
TEST_F(SondelLibrary, ExitWithoutUnloadIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  load();
  EXPECT_EXIT(
      {
        ASSERT_NE(m_lib.sipAudioCreateLine(), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// --- On a sound server ------------------------------------------------------

// The share of a raw recording's (8 kHz, s16le) energy at hz, and its RMS;
// over its last `tail` samples only, where given (what plays now, whatever
// silence a starved machine recorded before it). The tone is measured a
// block at a time: a gap under load shifts its phase, and one filter over
// the whole stretch would let the parts around the gap cancel.
struct Heard {
  double share = 0;
  double rms = 0;
};
Heard heardIn(const std::string& rawFile, double hz, size_t tail = 0) {
  const auto bytes = qx_audio_test::readBytes(rawFile);
  Samples s = qx_audio_test::toSamples(bytes.data(), bytes.size());
  if (s.size() < 1600) return {};
  if (tail > 0 && s.size() > tail) s.erase(s.begin(), s.end() - static_cast<std::ptrdiff_t>(tail));
  const qx_audio_test::ToneMeasure m = qx_audio_test::measureTone(s, 0, s.size(), hz);
  return Heard{m.share, m.blocks > 0 ? std::sqrt(m.total / double(m.blocks * qx_audio_test::kToneBlock)) : 0};
}

// A call's far-end sound plays on the speaker device chosen among the
// server's sinks, and on no other. When that sink goes mid-call its stream
// ends under the library without a crash, and the call plays on the
// server's default once the phone chooses it (as the phone does when its
// chosen device goes).
TEST(SondelOnServer, CallPlaysOnTheChosenSinkAndMovesToTheDefaultWhenItGoes) {
  qxtest::PulseServer server{""};
  if (!server.ready()) GTEST_SKIP() << server.why();
  ::setenv(qx::kAudioBackendEnv, "pulse", 1);
  ASSERT_GE(server.loadSink("Laptop_Speakers", "Laptop Speakers"), 0);
  const int headset = server.loadSink("USB_Headset", "USB Headset", 44100);
  ASSERT_GE(headset, 0);
  ASSERT_TRUE(server.pactl({"set-default-sink", "Laptop_Speakers"}));
  const auto outputs = qx::listAudioOutputs();
  const auto at = std::find_if(outputs.begin(), outputs.end(), [](const auto& d) { return d.name == "USB_Headset"; });
  ASSERT_NE(at, outputs.end());

  qx::Library<qx::SondelExports> lib;
  std::string error;
  ASSERT_TRUE(lib.load(QX_SONDEL_PATH, &error)) << error;
  ASSERT_TRUE(lib.sipAudioSetOutputAudioDeviceID(uint32_t(at - outputs.begin())));
  void* line = lib.sipAudioCreateLine();
  ASSERT_NE(line, nullptr);
  // 1 kHz: every 20 ms packet of it is the same.
  const Samples tone = qx_audio_test::sine(1000, kFrames, 8000);
  constexpr size_t kRecentSamples = 4000;  // half a second
  Heard last;
  const auto heard = [&](const std::string& file) {
    return waitFor(
        [&] {
          lib.sipAudioSetLineData(line, bytesOf(tone), kPacket);
          last = heardIn(file, 1000, kRecentSamples);
          return last.share > 0.8 && last.rms > 2000;
        },
        20000);
  };
  const auto lastHeard = [&] {
    return " (the last half second: " + std::to_string(last.share) + " of it at 1 kHz, RMS " +
           std::to_string(last.rms) + ")";
  };

  const std::string onHeadset = server.file("headset.raw"), onSpeakers = server.file("speakers.raw");
  pid_t r1 = server.record("USB_Headset", onHeadset), r2 = server.record("Laptop_Speakers", onSpeakers);
  EXPECT_TRUE(heard(onHeadset)) << "the call is not heard on the chosen sink" << lastHeard();
  server.stop(r1);
  server.stop(r2);
  EXPECT_LT(heardIn(onSpeakers, 1000).rms, 50) << "the call plays on the other sink too";

  // The headset goes mid-call: no crash while the call goes on.
  ASSERT_TRUE(server.unloadModule(headset));
  ASSERT_TRUE(waitFor([&] {
    lib.sipAudioSetLineData(line, bytesOf(tone), kPacket);
    return qx::listAudioOutputs().size() == 2;
  }));
  for (int i = 0; i < 20; ++i) lib.sipAudioSetLineData(line, bytesOf(tone), kPacket);
  // The phone moves the call to the default.
  ASSERT_TRUE(lib.sipAudioSetOutputAudioDeviceID(0));
  r2 = server.record("Laptop_Speakers", onSpeakers);
  EXPECT_TRUE(heard(onSpeakers)) << "the call did not move to the default" << lastHeard();
  server.stop(r2);
  EXPECT_TRUE(lib.sipAudioDeleteLine(line));
  lib.unload();
  ::setenv(qx::kAudioBackendEnv, "virtual", 1);
}

}  // namespace
