// Device layer on the virtual sound card, driven by a manual clock: the
// tests call the audio thread's round themselves, so nothing sleeps.
#include "platform/audio_device.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"
#include "shared/tests/trace_capture.h"
#include "sondel/audio_device.h"
#include "sondel/audio_levels.h"
#include "sondel/audio_library.h"
#include "sondel/audio_thread.h"
#include "sondel/line_mixer.h"
#include "tests/support/pulse_server.h"

namespace sondel {
namespace {

constexpr size_t kPacket = 320;
constexpr size_t kFrames = kPacket / 2;

using Samples = std::vector<int16_t>;

std::vector<unsigned char> toBytes(const Samples& s) {
  std::vector<unsigned char> out(s.size() * 2);
  std::memcpy(out.data(), s.data(), out.size());
  return out;
}

Samples toSamples(const unsigned char* p, size_t bytes) {
  Samples out(bytes / 2);
  std::memcpy(out.data(), p, out.size() * 2);
  return out;
}

// A packet whose samples say which packet it is and where in it they lie.
Samples numberedPacket(int n) {
  Samples s(kFrames);
  for (size_t i = 0; i < kFrames; ++i)
    s[i] = static_cast<int16_t>((n * 1000 + static_cast<int>(i) * 7) * ((i % 2) ? -1 : 1));
  return s;
}

class AudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sondel-device-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    m_dir = made;
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    ::unsetenv(qx::kVirtualMicEnv);
    ::setenv(qx::kVirtualSpeakerEnv, (m_dir + "/speaker.wav").c_str(), 1);
    ::setenv(qx::kVirtualRingEnv, (m_dir + "/ring.wav").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }

  void setMic(const Samples& samples) {
    const std::string path = m_dir + "/mic.wav";
    ASSERT_TRUE(qx_audio_test::writeWav(path, samples)) << path;
    ::setenv(qx::kVirtualMicEnv, path.c_str(), 1);
  }

  Samples readOutput(const char* name) {
    Samples out;
    std::string error;
    EXPECT_TRUE(qx::readWavFile(m_dir + "/" + name, &out, &error)) << error;
    return out;
  }

  // Lets ms of audio time pass and runs one round of the audio thread.
  void step(CAudioThread& thread, int ms = 20) {
    m_clock.advance(ms);
    thread.serviceDevices();
  }

  std::string m_dir;
  qx::ManualClock m_clock;
  CAudioLibraryState m_state{&m_clock};
};

// --- Levels and peaks ------------------------------------------------------

TEST(AudioLevelsTest, PeakIsLargestMagnitudeWithMinus32768As32768) {
  struct Case {
    Samples samples;
    int peak;
  } cases[] = {
      {{0, 0, 0, 0}, 0},
      {{-32768, 5}, 32768},
      {{32767, -32767}, 32767},
      {{-5, 7, 3}, 7},
      {{-9, 7, 3}, 9},
  };
  for (const Case& c : cases) {
    const auto bytes = toBytes(c.samples);
    EXPECT_EQ(packetPeak(bytes.data(), bytes.size()), c.peak);
  }
  EXPECT_EQ(packetPeak(nullptr, 10), 0);
}

TEST(AudioLevelsTest, ScalingSaturatesAndTruncatesTowardZero) {
  struct Case {
    int percent;
    int16_t in;
    int16_t out;
  } cases[] = {
      {150, 30000, 32767},  {150, -30000, -32767}, {0, 12345, 0},     {-5, -12345, 0},
      {100, -32768, -32768}, {200, 100, 200},        {50, -3, -1},      {99, 101, 99},
      {200, -32768, -32767}, {1, 199, 1},
  };
  for (const Case& c : cases) {
    auto bytes = toBytes({c.in});
    scalePacket(bytes.data(), bytes.size(), c.percent);
    EXPECT_EQ(toSamples(bytes.data(), bytes.size())[0], c.out)
        << c.in << " at " << c.percent << " %";
  }
}

TEST(AudioLevelsTest, LevelsOutsideZeroTo200AreIgnoredEachOnItsOwn) {
  CAudioLibraryState state;
  EXPECT_EQ(state.inputLevel(), 100);
  EXPECT_EQ(state.outputLevel(), 100);
  state.setDeviceLevels(150, 201);
  EXPECT_EQ(state.inputLevel(), 150);
  EXPECT_EQ(state.outputLevel(), 100);
  state.setDeviceLevels(-1, 0);
  EXPECT_EQ(state.inputLevel(), 150);
  EXPECT_EQ(state.outputLevel(), 0);
  state.setDeviceLevels(200, 200);
  EXPECT_EQ(state.inputLevel(), 200);
  EXPECT_EQ(state.outputLevel(), 200);
}

TEST(AudioLevelsTest, MinimumLookAheadIsAtLeastFour) {
  CAudioLibraryState state;
  EXPECT_EQ(state.minLookAhead(), 4u);
  state.setMinLookAhead(2);
  EXPECT_EQ(state.minLookAhead(), 4u);
  state.setMinLookAhead(7);
  EXPECT_EQ(state.minLookAhead(), 7u);
}

TEST(AudioLevelsTest, MeterShowsAPeakAtOnceHoldsItAndFallsToZero) {
  constexpr int64_t kHold = CPeakMeter::kHoldMs, kFall = CPeakMeter::kFallMs;
  constexpr int kNone = -99;  // a read without a packet
  struct Step {
    int64_t atMs;
    int note;
    int reads;
    const char* what;
  } steps[] = {
      {0, kNone, 0, "nothing noted yet"},
      {0, 8000, 8000, "a packet shows at once"},
      {20, 0, 8000, "silence does not lower it"},
      {40, 3000, 8000, "nor does a quieter packet"},
      {kHold, kNone, 8000, "held"},
      {kHold + kFall / 2, kNone, 4000, "half way down"},
      {kHold + kFall / 2, 5000, 5000, "a packet louder than the falling reading"},
      {kHold + kFall / 2 + kHold, kNone, 5000, "held from the new packet on"},
      {kHold + kFall / 2 + kHold + kFall, kNone, 0, "fell to 0"},
      {kHold * 5, 40000, 32768, "clamped to the largest peak"},
      {kHold * 5 + 20, 32768, 32768, "the same peak again renews the hold"},
      {kHold * 6 + 20, kNone, 32768, "still held"},
      {kHold * 20, -5, 0, "a negative peak counts as silence"},
  };
  CPeakMeter meter;
  const int64_t start = -50;  // a clock may start below 0
  for (const Step& s : steps) {
    if (s.note != kNone) meter.note(s.note, start + s.atMs);
    EXPECT_EQ(meter.read(start + s.atMs), s.reads) << s.what;
  }
  meter.note(20000, 0);
  meter.reset();
  EXPECT_EQ(meter.read(0), 0) << "reset";
}

struct CallbackLog {
  int calls = 0;
  int inputPeak = -1;
  int outputPeak = -1;
  uintptr_t user = 0;
};
CallbackLog g_log;

void recordLevels(int in, int out, uintptr_t user) {
  ++g_log.calls;
  g_log.inputPeak = in;
  g_log.outputPeak = out;
  g_log.user = user;
}

void throwingLevels(int, int, unsigned long) {
  ++g_log.calls;
  throw std::runtime_error("meter gone");
}

class LevelsCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override { g_log = CallbackLog(); }
  // One recorded packet every 20 ms.
  void packets(int count) {
    for (int i = 0; i < count; ++i) {
      m_state.checkLevelsCallback();
      m_clock.advance(20);
    }
  }
  qx::ManualClock m_clock;
  CAudioLibraryState m_state{&m_clock};
};

TEST_F(LevelsCallbackTest, IntervalOf100MsCallsOnEveryFifthPacket) {
  m_state.noteInputPeak(1234);
  m_state.noteOutputPeak(567);
  m_state.setLevelsCallback(recordLevels, 100, 0xBEEF);
  packets(1);
  EXPECT_EQ(g_log.calls, 1);  // the first packet after registering calls at once
  EXPECT_EQ(g_log.inputPeak, 1234);
  EXPECT_EQ(g_log.outputPeak, 567);
  EXPECT_EQ(g_log.user, 0xBEEFul);
  packets(4);
  EXPECT_EQ(g_log.calls, 1);
  packets(1);
  EXPECT_EQ(g_log.calls, 2);
  packets(10);
  EXPECT_EQ(g_log.calls, 4);
}

TEST_F(LevelsCallbackTest, OffWithoutCallbackOrWithAllBitsInterval) {
  for (unsigned long off : {CAudioLibraryState::kCallbackOff, 0xFFFFFFFFul}) {
    m_state.setLevelsCallback(recordLevels, off, 1);
    packets(20);
  }
  m_state.setLevelsCallback(nullptr, 20, 1);
  packets(20);
  EXPECT_EQ(g_log.calls, 0);
  // Re-registering restarts the interval: the next packet calls.
  m_state.setLevelsCallback(recordLevels, 1000, 1);
  packets(1);
  m_state.setLevelsCallback(recordLevels, 1000, 1);
  packets(1);
  EXPECT_EQ(g_log.calls, 2);
}

TEST_F(LevelsCallbackTest, ThrowingCallbackIsDroppedUntilANewOneIsSet) {
  m_state.setLevelsCallback(throwingLevels, 20, 42);
  packets(10);
  EXPECT_EQ(g_log.calls, 1);
  EXPECT_EQ(m_state.levelsCallback(), nullptr);
  EXPECT_EQ(m_state.levelsCallbackUser(), uintptr_t{0});
  m_state.setLevelsCallback(recordLevels, 20, 43);
  packets(3);
  EXPECT_EQ(g_log.calls, 4);
  EXPECT_EQ(g_log.user, 43ul);
}

// --- Input path ---------------------------------------------------------

TEST_F(AudioDeviceTest, MicrophonePassesUnchangedWithFiltersOffAtLevel100) {
  Samples mic;
  for (int n = 0; n < 5; ++n) {
    Samples p = numberedPacket(n + 1);
    mic.insert(mic.end(), p.begin(), p.end());
  }
  mic[3] = -32768;
  setMic(mic);
  CAudioThread thread(m_state);
  CAudioDevice& input = thread.inputDevice();
  input.setMicFilter(false);
  ASSERT_TRUE(input.start());
  EXPECT_FALSE(input.getEvent()->isSet());
  step(thread, 100);
  EXPECT_TRUE(input.getEvent()->wait(0));
  ASSERT_EQ(thread.inputQueue().getNumberOfPackets(), 5);
  Samples got;
  unsigned char buf[kPacket];
  while (thread.popInputPacket(buf, sizeof buf)) {
    Samples p = toSamples(buf, sizeof buf);
    got.insert(got.end(), p.begin(), p.end());
  }
  EXPECT_EQ(got, mic);
  // The meter holds the loudest of the five: the first packet's -32768.
  EXPECT_EQ(m_state.inputPeak(), 32768);
  // Nothing new before the next 20 ms.
  step(thread, 19);
  EXPECT_EQ(thread.inputQueue().getNumberOfPackets(), 0);
  step(thread, 1);
  EXPECT_EQ(thread.inputQueue().getNumberOfPackets(), 1);
}

TEST_F(AudioDeviceTest, InputLevelScalesAfterThePeakIsTaken) {
  struct Case {
    int level;
    int16_t in;
    int16_t out;
  } cases[] = {{150, 30000, 32767}, {150, -30000, -32767}, {0, 30000, 0}, {50, -30001, -15000}};
  for (const Case& c : cases) {
    setMic(Samples(kFrames, c.in));
    CAudioLibraryState state(&m_clock);
    state.setDeviceLevels(c.level, 100);
    CAudioDevice input(true, state);
    input.setMicFilter(false);
    ASSERT_TRUE(input.start());
    m_clock.advance(20);
    input.service();
    unsigned char buf[kPacket];
    ASSERT_TRUE(input.dataQueue().pop(buf, sizeof buf));
    EXPECT_EQ(toSamples(buf, sizeof buf), Samples(kFrames, c.out)) << c.level << " " << c.in;
    EXPECT_EQ(state.inputPeak(), std::abs(c.in));
    EXPECT_TRUE(input.stop());
    EXPECT_EQ(state.inputPeak(), 0);
  }
}

TEST_F(AudioDeviceTest, FilterChoiceEchoCancellerBeforeMicFilter) {
  Samples mic = numberedPacket(3);
  Samples ref = numberedPacket(9);
  const auto refBytes = toBytes(ref);

  // Microphone filter (on by default) when the canceller is off.
  {
    CAudioDevice input(true, m_state);
    EXPECT_TRUE(input.micFilter());
    auto bytes = toBytes(mic);
    input.processRecordedPacket(bytes.data(), bytes.size());
    CMicFilter expected;
    auto want = toBytes(mic);
    expected.processPacket(want.data(), want.size());
    EXPECT_EQ(bytes, want);
  }
  // Canceller on: it runs against the played reference, the filter does not.
  {
    CAudioLibraryState state(&m_clock);
    CAudioDevice input(true, state);
    input.setAECFilter(true, -55.0f);
    auto bytes = toBytes(mic);
    input.processRecordedPacket(bytes.data(), bytes.size());
    EXPECT_EQ(toSamples(bytes.data(), bytes.size()), mic);  // no reference: unchanged
    ASSERT_TRUE(state.echoReference().pushPlayed(refBytes.data(), refBytes.size()));
    input.processRecordedPacket(bytes.data(), bytes.size());
    CEchoCanceller expected;
    expected.setAECFilter(true, -55.0f);
    auto want = toBytes(mic);
    expected.processPacket(want.data(), refBytes.data(), want.size());
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(state.echoReference().queue().getNumberOfPackets(), 0);
  }
}

TEST_F(AudioDeviceTest, QueueDataFlagOffKeepsPeakButQueuesNothing) {
  setMic(Samples(kFrames, 1000));
  CAudioDevice input(true, m_state);
  input.setMicFilter(false);
  input.setQueueData(false);
  ASSERT_TRUE(input.start());
  m_clock.advance(60);
  input.service();
  EXPECT_EQ(input.dataQueue().getNumberOfPackets(), 0);
  EXPECT_EQ(m_state.inputPeak(), 1000);
}

TEST_F(AudioDeviceTest, LevelsCallbackSeesInputPeakOfEachRecordedPacket) {
  g_log = CallbackLog();
  setMic(Samples(kFrames, -2000));
  CAudioThread thread(m_state);
  thread.inputDevice().setMicFilter(false);
  m_state.setDeviceLevels(50, 100);
  m_state.setLevelsCallback(recordLevels, 100, 7);
  ASSERT_TRUE(thread.inputDevice().start());
  for (int i = 0; i < 10; ++i) step(thread);
  EXPECT_EQ(g_log.calls, 2);
  EXPECT_EQ(g_log.inputPeak, 2000);
  EXPECT_EQ(g_log.user, 7ul);
}

// --- Output path ------------------------------------------------------

TEST_F(AudioDeviceTest, OutputStartsWithSilenceThenPlaysQueueAndFeedsReference) {
  CAudioThread thread(m_state);
  CAudioDevice& output = thread.outputDevice();
  ASSERT_TRUE(output.start());
  // 200 ms of silence are queued at once and reach the reference.
  EXPECT_EQ(m_state.echoReference().queue().getNumberOfPackets(), 10);
  m_state.echoReference().reset();

  const Samples a = numberedPacket(1), b = numberedPacket(2), c = numberedPacket(3);
  for (const Samples* p : {&a, &b, &c}) {
    const auto bytes = toBytes(*p);
    ASSERT_TRUE(thread.queueOutputPacket(bytes.data(), bytes.size()));
  }
  std::vector<Samples> reference;
  std::vector<int> peaks;
  unsigned char buf[kPacket];
  for (int i = 0; i < 14; ++i) {
    step(thread);
    while (m_state.echoReference().queue().pop(buf, sizeof buf)) {
      reference.push_back(toSamples(buf, sizeof buf));
      peaks.push_back(m_state.outputPeak());
    }
  }
  // 14 x 20 ms played: the queued packets were written as the start
  // silence ran down to the look-ahead of 4, silence only once fewer than
  // 2 were left ahead.
  const Samples silence(kFrames, 0);
  const std::vector<Samples> expected = {a, b, c, silence, silence, silence};
  EXPECT_EQ(reference, expected);
  // The meter holds the loudest packet across the silence that follows it.
  const auto cBytes = toBytes(c);
  EXPECT_EQ(peaks.back(), packetPeak(cBytes.data(), cBytes.size()));
  EXPECT_EQ(output.dataQueue().getNumberOfPackets(), 0);
  EXPECT_TRUE(output.getEvent()->wait(0));
  ASSERT_TRUE(output.stop());

  // The speaker got the start silence, then the queued packets in order.
  const Samples played = readOutput("speaker.wav");
  ASSERT_EQ(played.size(), 14 * kFrames);
  EXPECT_EQ(Samples(played.begin(), played.begin() + 10 * kFrames), Samples(10 * kFrames, 0));
  Samples abc = a;
  abc.insert(abc.end(), b.begin(), b.end());
  abc.insert(abc.end(), c.begin(), c.end());
  EXPECT_EQ(Samples(played.begin() + 10 * kFrames, played.begin() + 13 * kFrames), abc);
  EXPECT_EQ(Samples(played.begin() + 13 * kFrames, played.end()), silence);
}

TEST_F(AudioDeviceTest, OutputQueueThatStoodThroughTheStartSilenceCatchesUp) {
  // The mixer hands over a packet every 20 ms from the first, while the
  // start silence still plays: without a catch-up those packets would
  // stand in the queue for the whole call. A device change starts anew.
  CAudioThread thread(m_state);
  CAudioDevice& output = thread.outputDevice();
  ASSERT_TRUE(output.start());
  unsigned char buf[kPacket];
  int number = 0;
  const auto run = [&](int rounds) {
    Samples last;
    for (int i = 0; i < rounds; ++i) {
      const auto packet = toBytes(Samples(kFrames, static_cast<int16_t>(++number)));
      ASSERT_TRUE(thread.queueOutputPacket(packet.data(), packet.size()));
      step(thread);
      while (m_state.echoReference().queue().pop(buf, sizeof buf)) last = toSamples(buf, sizeof buf);
    }
    // Within the first second the packet handed over is the one written.
    EXPECT_EQ(last, Samples(kFrames, static_cast<int16_t>(number)));
    EXPECT_EQ(output.dataQueue().getNumberOfPackets(), 0);
  };
  run(50);
  // Six stood in the queue (120 ms of start silence above the look-ahead),
  // and the device was a packet further ahead than it needs: dropped once,
  // then never again while the mixer keeps pace.
  const int drops = output.dataQueue().catchUpDrops();
  EXPECT_GE(drops, 7);
  EXPECT_LE(drops, 10);
  run(25);
  EXPECT_EQ(output.dataQueue().catchUpDrops(), drops);
  EXPECT_LE(output.dataQueue().catchUpDrops(), 10);
  ASSERT_TRUE(output.setDeviceID(0));
  run(50);
  EXPECT_GE(output.dataQueue().catchUpDrops(), 7);
  ASSERT_TRUE(output.stop());
}

TEST_F(AudioDeviceTest, OutputLevelAppliesAndPeakIsOfThePlayedPacket) {
  CAudioThread thread(m_state);
  ASSERT_TRUE(thread.outputDevice().start());
  m_state.setDeviceLevels(100, 150);
  const auto loud = toBytes(Samples(kFrames, -30000));
  ASSERT_TRUE(thread.queueOutputPacket(loud.data(), loud.size()));
  m_state.echoReference().reset();
  unsigned char buf[kPacket];
  bool seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    step(thread);
    seen = m_state.echoReference().queue().pop(buf, sizeof buf);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(toSamples(buf, sizeof buf), Samples(kFrames, -32767));
  EXPECT_EQ(m_state.outputPeak(), 32767);
  thread.outputDevice().stop();
  EXPECT_EQ(m_state.outputPeak(), 0);
}

TEST_F(AudioDeviceTest, LookAheadDecidesHowEarlyAQueuedPacketIsWritten) {
  struct Case {
    unsigned long lookAhead;
    int roundsUntilWritten;  // 20 ms rounds after the start
  } cases[] = {{2, 7}, {4, 7}, {6, 5}, {9, 2}};
  for (const Case& c : cases) {
    CAudioLibraryState state(&m_clock);
    state.setMinLookAhead(c.lookAhead);
    CAudioThread thread(state);
    ASSERT_TRUE(thread.outputDevice().start());
    state.echoReference().reset();
    const auto packet = toBytes(numberedPacket(4));
    ASSERT_TRUE(thread.queueOutputPacket(packet.data(), packet.size()));
    int rounds = 0;
    while (thread.outputQueue().getNumberOfPackets() > 0 && rounds < 20) {
      ++rounds;
      m_clock.advance(20);
      thread.serviceDevices();
    }
    EXPECT_EQ(rounds, c.roundsUntilWritten) << "look-ahead " << c.lookAhead;
  }
}

// The speaker's own wake-up at its silence mark is left to the round that
// takes the microphone's next packet (the mixer answers it with one for
// the speaker) when that comes first and the device still holds sound
// then; a packet waiting to fit keeps its own time.
TEST_F(AudioDeviceTest, TheSilenceMarkWaitsForTheMixersPacketWhenThatComesFirst) {
  m_state.setMinLookAhead(4);  // silence below 2 packets
  CAudioThread thread(m_state);
  CAudioDevice& speaker = thread.outputDevice();
  ASSERT_TRUE(speaker.start());  // 200 ms of start silence
  m_clock.advance(175);          // 25 ms held: the mark in 5 ms, dry in 25 ms
  const struct {
    int64_t fedInMs;
    int64_t due;
    const char* why;
  } rows[] = {
      {-1, 5, "nothing feeds it"},
      {10, 10, "the packet comes first, with 15 ms of sound left"},
      {20, 5, "the packet would come too close to running dry"},
      {3, 5, "the packet comes before the mark anyway"},
  };
  for (const auto& r : rows) EXPECT_EQ(speaker.dueInMs(r.fedInMs), r.due) << r.why;
  const auto packet = toBytes(numberedPacket(4));
  ASSERT_TRUE(speaker.dataQueue().push(packet.data(), packet.size()));
  EXPECT_EQ(speaker.dueInMs(10), 0) << "a waiting packet fits at once";
}

// The ring output while it does not play the calls gets no packets from the
// mixer, only silence. Whatever the phase of its clock against the rounds,
// the round tops it up: it never asks the audio thread for a wake-up of its
// own between two rounds, and never runs dry. (Kept at the silence mark,
// it ran short a few milliseconds after each round: two wake-ups a packet.)
TEST_F(AudioDeviceTest, TheRingOutputNotFedByTheMixerNeedsNoWakeUpBetweenRounds) {
  m_state.setMinLookAhead(4);
  for (int phase = 0; phase < 20; ++phase) {
    SCOPED_TRACE(phase);
    CAudioThread thread(m_state);
    CAudioDevice& ring = thread.secondaryDevice();
    ASSERT_TRUE(ring.setDeviceID(1));
    ASSERT_FALSE(ring.queueData());
    ASSERT_TRUE(ring.start());
    m_clock.advance(phase);
    for (int round = 0; round < 40; ++round) {
      m_clock.advance(20);
      thread.serviceDevices();
      // Past the start's silence: the next round, 20 ms on, does the work
      // (left to it only while the device holds sound past it).
      if (round >= 12) {
        EXPECT_EQ(ring.dueInMs(20), 20) << "round " << round;
      }
    }
    ring.stop();
  }
}

// The mixer answers each microphone packet with one for the speaker, in
// the same look of the audio thread. A speaker that holds just over its
// silence mark ahead of each round (its clock runs a little ahead of the
// microphone's) reaches the mark when a round comes a moment late: the
// packet the round is about to give must still be the next thing played,
// not a packet of silence put ahead of it (a gap, and 20 ms more delay
// until the catch-up drops a packet of the call).
TEST_F(AudioDeviceTest, ARoundAMomentLateGetsNoSilenceAheadOfItsPacket) {
  m_state.setMinLookAhead(4);  // silence below 2 packets ahead
  CAudioThread thread(m_state);
  struct Mixer : CRecordedConsumer {
    CAudioThread* thread = nullptr;
    int next = 1;
    void takeRecorded() override {
      unsigned char buf[kPacket];
      while (thread->popInputPacket(buf, sizeof buf)) {
        const auto p = toBytes(numberedPacket(next++));
        thread->queueOutputPacket(p.data(), p.size());
      }
    }
    void inputChanged() override {}
  } mixer;
  mixer.thread = &thread;
  thread.inputDevice().setConsumer(&mixer);
  ASSERT_TRUE(thread.outputDevice().start());
  m_clock.advance(19);  // the speaker's clock 19 ms ahead of the microphone's
  ASSERT_TRUE(thread.inputDevice().start());
  for (int i = 0; i < 60; ++i) step(thread);  // the start's silence caught up
  const int before = mixer.next;
  step(thread, 22);
  for (int i = 0; i < 30; ++i) step(thread);
  const int last = mixer.next - 3;  // the last two were still queued ahead
  thread.inputDevice().setConsumer(nullptr);
  thread.stopDevices();

  // From the packet before the late round on, the packets play one after
  // the other, none lost, no silence between them.
  const Samples played = readOutput("speaker.wav");
  const Samples first = numberedPacket(before - 1);
  auto at = std::search(played.begin(), played.end(), first.begin(), first.end());
  ASSERT_NE(at, played.end());
  for (int n = before - 1; n <= last; ++n) {
    const Samples packet = numberedPacket(n);
    ASSERT_GE(played.end() - at, static_cast<std::ptrdiff_t>(kFrames)) << "packet " << n << " not played";
    ASSERT_TRUE(std::equal(packet.begin(), packet.end(), at)) << "packet " << n << " is not next";
    at += kFrames;
  }
}

// A speaker started in step with the microphone ends the catch-up of its
// start silence a whole packet above its silence mark, not over it: the
// lead at each round sits on the edge (here exactly on it). That packet of
// delay must not stand for the whole call: it is dropped once, within the
// first second, and the packets then play one after the other, a packet
// after they were handed over.
TEST_F(AudioDeviceTest, ASpeakerInStepWithTheRoundsKeepsNoPacketAboveItsMark) {
  m_state.setMinLookAhead(4);  // silence below 2 packets ahead
  CAudioThread thread(m_state);
  struct Mixer : CRecordedConsumer {
    CAudioThread* thread = nullptr;
    qx::ManualClock* clock = nullptr;
    int next = 1;
    std::vector<int64_t> handedAt{0};  // by packet number
    void takeRecorded() override {
      unsigned char buf[kPacket];
      while (thread->popInputPacket(buf, sizeof buf)) {
        const auto p = toBytes(numberedPacket(next++));
        handedAt.push_back(clock->nowMs());
        thread->queueOutputPacket(p.data(), p.size());
      }
    }
    void inputChanged() override {}
  } mixer;
  mixer.thread = &thread;
  mixer.clock = &m_clock;
  thread.inputDevice().setConsumer(&mixer);
  const int64_t start = m_clock.nowMs();
  ASSERT_TRUE(thread.outputDevice().start());
  ASSERT_TRUE(thread.inputDevice().start());
  for (int i = 0; i < 50; ++i) step(thread);
  const int dropsInTheFirstSecond = thread.outputQueue().catchUpDrops();
  const int fromSecondTwo = mixer.next;
  for (int i = 0; i < 100; ++i) step(thread);
  EXPECT_EQ(thread.outputQueue().catchUpDrops(), dropsInTheFirstSecond) << "dropped again after the first second";
  const int last = mixer.next - 3;
  thread.inputDevice().setConsumer(nullptr);
  thread.stopDevices();

  const Samples played = readOutput("speaker.wav");
  const Samples first = numberedPacket(fromSecondTwo);
  auto at = std::search(played.begin(), played.end(), first.begin(), first.end());
  ASSERT_NE(at, played.end());
  const int64_t playsAt = start + (at - played.begin()) / 8;
  EXPECT_LE(playsAt - mixer.handedAt[static_cast<size_t>(fromSecondTwo)], 20);
  for (int n = fromSecondTwo; n <= last; ++n) {
    const Samples packet = numberedPacket(n);
    ASSERT_GE(played.end() - at, static_cast<std::ptrdiff_t>(kFrames)) << "packet " << n << " not played";
    ASSERT_TRUE(std::equal(packet.begin(), packet.end(), at)) << "packet " << n << " is not next";
    at += kFrames;
  }
}

TEST_F(AudioDeviceTest, RingDeviceLeavesTheSpeakerMeterAlone) {
  CAudioThread thread(m_state);
  ASSERT_TRUE(thread.secondaryDevice().setDeviceID(1));
  ASSERT_TRUE(thread.outputDevice().start());
  ASSERT_TRUE(thread.secondaryDevice().start());
  const auto packet = toBytes(numberedPacket(3));
  ASSERT_TRUE(thread.queueOutputPacket(packet.data(), packet.size()));
  // The ring device plays silence in the same rounds as the speaker plays
  // the packet; the meter shows the speaker.
  for (int i = 0; i < 20 && thread.outputQueue().getNumberOfPackets() > 0; ++i) step(thread);
  EXPECT_EQ(m_state.outputPeak(), packetPeak(packet.data(), packet.size()));
  thread.secondaryDevice().stop();
  EXPECT_EQ(m_state.outputPeak(), packetPeak(packet.data(), packet.size()));
  thread.outputDevice().stop();
  EXPECT_EQ(m_state.outputPeak(), 0);
}

// The level bars' reader looks every 80 ms while the microphone records one
// loud packet in four and the speaker gets a packet only every fourth
// period (the play queue runs empty in between): every look sees both
// sounds. When the packets end the speaker meter falls to 0, so does the
// meter of a microphone that stalls, and a stopped device's reads 0 at once.
TEST_F(AudioDeviceTest, ReaderEvery80MsSeesTheLoudestPacketsBetweenSilentOnes) {
  constexpr int16_t kLoudMic = -7000, kLoudSpeaker = 9000;
  Samples mic(4 * kFrames, 0);
  std::fill(mic.begin(), mic.begin() + kFrames, kLoudMic);
  setMic(mic);
  CAudioThread thread(m_state);
  thread.inputDevice().setMicFilter(false);
  ASSERT_TRUE(thread.inputDevice().start());
  ASSERT_TRUE(thread.outputDevice().start());
  const auto played = toBytes(Samples(kFrames, kLoudSpeaker));
  for (int round = 1; round <= 40; ++round) {
    if (round % 4 == 1) {
      ASSERT_TRUE(thread.queueOutputPacket(played.data(), played.size()));
    }
    step(thread);
    // The first packet reaches the speaker once the start silence ran down.
    if (round % 4 == 0 && round > 12) {
      EXPECT_EQ(m_state.inputPeak(), -kLoudMic) << "round " << round;
      EXPECT_EQ(m_state.outputPeak(), kLoudSpeaker) << "round " << round;
    }
  }
  // Nothing more to play: down to 0 within the hold and the fall.
  for (int ms = 0; ms < CPeakMeter::kHoldMs + CPeakMeter::kFallMs + 100; ms += 20) step(thread);
  EXPECT_EQ(m_state.outputPeak(), 0);
  EXPECT_EQ(m_state.inputPeak(), -kLoudMic);
  // A microphone that stalls (no packet comes in) falls to 0 as well.
  m_clock.advance(CPeakMeter::kHoldMs + CPeakMeter::kFallMs);
  EXPECT_EQ(m_state.inputPeak(), 0) << "stalled";
  step(thread);
  ASSERT_NE(m_state.inputPeak(), 0);
  ASSERT_TRUE(thread.inputDevice().stop());
  EXPECT_EQ(m_state.inputPeak(), 0) << "stopped";
  // Stopped in the middle of its hold, the speaker meter too reads 0.
  ASSERT_TRUE(thread.queueOutputPacket(played.data(), played.size()));
  for (int i = 0; i < 10 && m_state.outputPeak() == 0; ++i) step(thread);
  ASSERT_EQ(m_state.outputPeak(), kLoudSpeaker);
  ASSERT_TRUE(thread.outputDevice().stop());
  EXPECT_EQ(m_state.outputPeak(), 0) << "stopped";
}

TEST_F(AudioDeviceTest, MixedPacketsGoToSecondaryOnlyWhenItQueuesData) {
  CAudioThread thread(m_state);
  const auto packet = toBytes(numberedPacket(5));
  EXPECT_FALSE(thread.queueOutputPacket(packet.data(), packet.size()));  // nothing runs
  ASSERT_TRUE(thread.secondaryDevice().setDeviceID(1));  // the ring output
  ASSERT_TRUE(thread.outputDevice().start());
  ASSERT_TRUE(thread.secondaryDevice().start());
  EXPECT_FALSE(thread.secondaryDevice().queueData());
  EXPECT_FALSE(thread.queueOutputPacket(packet.data(), packet.size() - 2));
  EXPECT_TRUE(thread.queueOutputPacket(packet.data(), packet.size()));
  EXPECT_EQ(thread.outputQueue().getNumberOfPackets(), 1);
  EXPECT_EQ(thread.secondaryQueue().getNumberOfPackets(), 0);
  thread.secondaryDevice().setQueueData(true);
  EXPECT_TRUE(thread.queueOutputPacket(packet.data(), packet.size()));
  EXPECT_EQ(thread.outputQueue().getNumberOfPackets(), 2);
  EXPECT_EQ(thread.secondaryQueue().getNumberOfPackets(), 1);
  // Only the main output feeds the echo reference: 10 start packets.
  EXPECT_EQ(m_state.echoReference().queue().getNumberOfPackets(), 10);
  m_state.echoReference().reset();
  // The two packets, then silence once fewer than 2 are left ahead.
  for (int i = 0; i < 12; ++i) step(thread);
  EXPECT_EQ(m_state.echoReference().queue().getNumberOfPackets(), 4);
  thread.outputDevice().stop();
  thread.secondaryDevice().stop();
  const Samples ring = readOutput("ring.wav");
  ASSERT_GE(ring.size(), 11 * kFrames);
  EXPECT_EQ(Samples(ring.begin() + 10 * kFrames, ring.begin() + 11 * kFrames), numberedPacket(5));
}

// --- Lifecycle and configuration ---------------------------------------

TEST_F(AudioDeviceTest, DevicesOpenWithStartAndCloseWithStop) {
  testing::TraceCapture traces;
  setMic(Samples(kFrames, 10000));
  CAudioThread thread(m_state);
  CAudioDevice& input = thread.inputDevice();
  CAudioDevice& output = thread.outputDevice();
  EXPECT_FALSE(input.stop());
  EXPECT_FALSE(input.isOpened());
  ASSERT_TRUE(input.start());
  ASSERT_TRUE(output.start());
  EXPECT_TRUE(input.isRunning());
  EXPECT_TRUE(input.isOpened());
  EXPECT_TRUE(output.isOpened());
  EXPECT_FALSE(input.start());
  step(thread);
  step(thread, 30);
  EXPECT_NE(m_state.inputPeak(), 0);
  m_state.noteOutputPeak(5);
  EXPECT_TRUE(input.stop());
  EXPECT_FALSE(input.isRunning());
  EXPECT_FALSE(input.isOpened());
  // Each device's meter stops with it: the speaker's runs on.
  EXPECT_EQ(m_state.inputPeak(), 0);
  EXPECT_EQ(m_state.outputPeak(), 5);
  EXPECT_FALSE(input.stop());
  EXPECT_TRUE(output.stop());
  EXPECT_EQ(m_state.outputPeak(), 0);
  EXPECT_EQ(traces.countNested("::waveInOpen(0) returns: '0' (0x00000000)"), 1);
  EXPECT_EQ(traces.countNested("::waveOutOpen(0) returns: '0' (0x00000000)"), 1);
  EXPECT_EQ(traces.countNested("'Input' device is now 'opened'"), 1);
  EXPECT_EQ(traces.countNested("'Input' device is now 'closed'"), 1);
  EXPECT_EQ(traces.countNested("'Output' device is now 'closed'"), 1);
  EXPECT_EQ(traces.countNested("Max done delay: 30 ms."), 1);
  // A stopped device neither records nor plays.
  step(thread);
  EXPECT_EQ(thread.inputQueue().getNumberOfPackets(), 0);
  EXPECT_FALSE(input.dataQueue().isAllocated());
}

TEST_F(AudioDeviceTest, MicrophoneThatCannotOpenLeavesDeviceStopped) {
  testing::TraceCapture traces;
  const std::string bad = m_dir + "/bad.wav";
  FILE* f = std::fopen(bad.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("not a wave file", f);
  std::fclose(f);
  ::setenv(qx::kVirtualMicEnv, bad.c_str(), 1);
  CAudioDevice input(true, m_state);
  EXPECT_FALSE(input.start());
  EXPECT_FALSE(input.isRunning());
  EXPECT_FALSE(input.isOpened());
  EXPECT_EQ(traces.countNested("::waveInOpen(0) returns: '1' (0x00000001)"), 1);
  // A later start succeeds once the microphone is usable.
  setMic(Samples(kFrames, 3));
  EXPECT_TRUE(input.start());
}

TEST_F(AudioDeviceTest, SetDeviceIdRefusesIdsAtOrBeyondTheDeviceCount) {
  testing::TraceCapture traces;
  CAudioDevice input(true, m_state);
  CAudioDevice output(false, m_state);
  EXPECT_FALSE(input.setDeviceID(1));  // one virtual microphone
  EXPECT_FALSE(output.setDeviceID(2));  // speaker and ring
  EXPECT_FALSE(output.setDeviceID(~0ul));
  EXPECT_EQ(input.getDeviceID(), 0ul);
  EXPECT_EQ(output.getDeviceID(), 0ul);
  EXPECT_EQ(traces.countNested("Invalid device ID"), 3);
  EXPECT_TRUE(output.setDeviceID(1));
  EXPECT_EQ(output.getDeviceID(), 1ul);
  EXPECT_EQ(traces.countNested("'Output' device ID: 1"), 1);
  EXPECT_EQ(traces.countNested("'Input' device ID: 1"), 1);
  EXPECT_EQ(traces.countNested("Device not yet running."), 1);
  EXPECT_FALSE(output.isOpened());
}

TEST_F(AudioDeviceTest, SetDeviceIdReopensARunningDevice) {
  testing::TraceCapture traces;
  CAudioThread thread(m_state);
  CAudioDevice& output = thread.outputDevice();
  ASSERT_TRUE(output.start());
  step(thread);
  ASSERT_TRUE(output.setDeviceID(1));
  EXPECT_TRUE(output.isRunning());
  EXPECT_TRUE(output.isOpened());
  EXPECT_EQ(traces.countNested("::waveOutOpen(1) returns: '0' (0x00000000)"), 1);
  EXPECT_EQ(traces.countNested("Device not yet running."), 0);
  const auto packet = toBytes(numberedPacket(6));
  ASSERT_TRUE(thread.queueOutputPacket(packet.data(), packet.size()));
  for (int i = 0; i < 12; ++i) step(thread);
  ASSERT_TRUE(output.stop());
  // The ring output (device 1) now plays: start silence, then the packet.
  const Samples ring = readOutput("ring.wav");
  ASSERT_GE(ring.size(), 11 * kFrames);
  EXPECT_EQ(Samples(ring.begin() + 10 * kFrames, ring.begin() + 11 * kFrames), numberedPacket(6));
}

TEST_F(AudioDeviceTest, SampleLengthSetsBufferCountAndReopensARunningDevice) {
  testing::TraceCapture traces;
  Samples mic;
  for (int n = 0; n < 4; ++n) {
    Samples p = numberedPacket(n);
    mic.insert(mic.end(), p.begin(), p.end());
  }
  setMic(mic);
  CAudioDevice input(true, m_state);
  input.setMicFilter(false);
  EXPECT_EQ(input.getSampleLength(), 320ul);
  EXPECT_EQ(input.getBufferCount(), 10ul);
  EXPECT_EQ(input.dataQueue().capacity(), 10);
  ASSERT_TRUE(input.start());
  input.setSampleLength(640);
  EXPECT_TRUE(input.isRunning());
  EXPECT_EQ(input.getBufferCount(), 5ul);
  EXPECT_EQ(input.dataQueue().capacity(), 5);
  EXPECT_EQ(input.dataQueue().packetSize(), 640);
  EXPECT_EQ(m_state.echoReference().queue().packetSize(), 640);
  m_clock.advance(40);
  input.service();
  unsigned char buf[640];
  ASSERT_TRUE(input.dataQueue().pop(buf, sizeof buf));
  EXPECT_EQ(toSamples(buf, sizeof buf), Samples(mic.begin(), mic.begin() + 320));
  EXPECT_TRUE(input.stop());

  input.setSampleLength(0);
  EXPECT_EQ(input.getBufferCount(), 0ul);
  EXPECT_EQ(traces.countNested("calculateInternalParameters() failed."), 1);
  EXPECT_FALSE(input.start());
  input.setSampleLength(320);
  EXPECT_EQ(input.getBufferCount(), 10ul);
  EXPECT_TRUE(input.start());
}

TEST_F(AudioDeviceTest, EchoCancellerSettingIsPerDevice) {
  CAudioThread thread(m_state);
  thread.inputDevice().setAECFilter(true, 5.0f);
  EXPECT_TRUE(thread.inputDevice().echoCanceller().isEnabled());
  EXPECT_FLOAT_EQ(thread.inputDevice().echoCanceller().noiseFloorDb(), -10.0f);
  EXPECT_FALSE(thread.outputDevice().echoCanceller().isEnabled());
}

TEST_F(AudioDeviceTest, StartAndStopDevicesTogether) {
  CAudioThread thread(m_state);
  ::setenv(qx::kVirtualMicEnv, (m_dir + "/missing.wav").c_str(), 1);
  // No microphone: the outputs still start, and the mixer sees the input
  // is not running.
  EXPECT_TRUE(thread.startDevices());
  EXPECT_FALSE(thread.inputDevice().isRunning());
  EXPECT_TRUE(thread.outputDevice().isRunning());
  EXPECT_TRUE(thread.secondaryDevice().isRunning());
  thread.stopDevices();
  EXPECT_FALSE(thread.outputDevice().isRunning());
  EXPECT_FALSE(thread.secondaryDevice().isRunning());
  setMic(Samples(kFrames, 5));
  EXPECT_TRUE(thread.startDevices());
  EXPECT_TRUE(thread.inputDevice().isRunning());
  thread.stopDevices();
  EXPECT_FALSE(thread.inputDevice().isRunning());
}

CAudioDevice* g_deviceToStop = nullptr;
void stoppingLevels(int, int, unsigned long) {
  ++g_log.calls;
  if (g_deviceToStop != nullptr) g_deviceToStop->stop();
}

TEST_F(AudioDeviceTest, LevelsCallbackThatStopsTheInputEndsTheRound) {
  g_log = CallbackLog();
  setMic(Samples(kFrames, 5));
  CAudioThread thread(m_state);
  g_deviceToStop = &thread.inputDevice();
  m_state.setLevelsCallback(stoppingLevels, 20, 0);
  ASSERT_TRUE(thread.inputDevice().start());
  step(thread, 100);  // five packets waiting; the first one stops the device
  g_deviceToStop = nullptr;
  EXPECT_EQ(g_log.calls, 1);
  EXPECT_FALSE(thread.inputDevice().isRunning());
  EXPECT_EQ(m_state.inputPeak(), 0);
}

// The thread on real time: loosely bounded, it must record and play on
// its own and stop promptly.
TEST_F(AudioDeviceTest, ThreadServicesDevicesOnItsOwn) {
  setMic(Samples(kFrames, 300));
  CAudioLibraryState state;  // system clock
  CAudioThread thread(state);
  thread.inputDevice().setMicFilter(false);
  ASSERT_TRUE(thread.inputDevice().start());
  ASSERT_TRUE(thread.outputDevice().start());
  ASSERT_TRUE(thread.start());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (thread.inputQueue().getNumberOfPackets() < 3 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(thread.inputQueue().getNumberOfPackets(), 3);
  EXPECT_EQ(state.inputPeak(), 300);
  thread.stopAndJoin();
  EXPECT_TRUE(thread.isFinished());
}

// --- The first line's device start ------------------------------------------

// Notes on which thread the microphone started or stopped.
class StartThreadSpy : public CRecordedConsumer {
 public:
  explicit StartThreadSpy(CAudioThread& thread) : m_thread(thread) {}
  void takeRecorded() override {}
  void inputChanged() override { (m_thread.isWorkerThread() ? onAudioThread : elsewhere).fetch_add(1); }

  std::atomic<int> onAudioThread{0};
  std::atomic<int> elsewhere{0};

 private:
  CAudioThread& m_thread;
};

bool anyRunning(CAudioThread& thread) {
  return thread.inputDevice().isRunning() || thread.outputDevice().isRunning() || thread.secondaryDevice().isRunning();
}
bool allRunning(CAudioThread& thread) {
  return thread.inputDevice().isRunning() && thread.outputDevice().isRunning() && thread.secondaryDevice().isRunning();
}

// The audio thread has looked at its work again (once more at least) since
// this call: a start asked for before it has been made or dropped.
bool lookedAgain(CAudioThread& thread) {
  const uint64_t before = thread.waitCount();
  for (uint64_t n = 1; n <= 2; ++n) {
    thread.wake();
    if (!qxtest::waitFor([&] { return thread.waitCount() >= before + n; })) return false;
  }
  return true;
}

// A call's answer makes the first line: the devices open on the audio
// thread, not on the caller's, and the line takes audio at once.
TEST_F(AudioDeviceTest, TheFirstLinesDevicesStartOnTheAudioThread) {
  setMic(Samples(kFrames * 50, 7));
  CAudioLibraryState state;  // system clock: the thread runs on its own
  CAudioThread thread(state);
  StartThreadSpy spy(thread);
  thread.inputDevice().setConsumer(&spy);
  ASSERT_TRUE(thread.start());
  CThreadMixerDevices devices(thread);
  CAudioLineMixer mixer(devices, state.clock());

  void* line = mixer.createLine();
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(spy.elsewhere.load(), 0) << "the caller opened the microphone";
  const Samples packet(kFrames, 1000);
  EXPECT_TRUE(mixer.setLineData(line, toBytes(packet).data(), kPacket)) << "the line works before the devices run";
  ASSERT_TRUE(qxtest::waitFor([&] { return allRunning(thread); }));
  EXPECT_EQ(spy.onAudioThread.load(), 1);

  // A second line finds them running; the last one gone stops them, at once.
  void* second = mixer.createLine();
  ASSERT_TRUE(mixer.deleteLine(line));
  EXPECT_TRUE(allRunning(thread));
  ASSERT_TRUE(mixer.deleteLine(second));
  EXPECT_FALSE(anyRunning(thread));
  ASSERT_TRUE(lookedAgain(thread));
  EXPECT_FALSE(anyRunning(thread));
  EXPECT_EQ(spy.onAudioThread.load(), 1) << "started once";
  thread.stopAndJoin();
  thread.inputDevice().setConsumer(nullptr);
}

// A line made and deleted before the audio thread looked at the start asked
// for: the devices stay stopped, both when the thread looks later (held at
// its start gate here) and with the thread running.
TEST_F(AudioDeviceTest, ALineDeletedBeforeItsDevicesStartedLeavesThemStopped) {
  setMic(Samples(kFrames * 50, 7));
  {
    CAudioThread held(m_state);
    ASSERT_TRUE(held.start(/*suspended=*/true));
    CThreadMixerDevices devices(held);
    CAudioLineMixer mixer(devices, m_clock);
    ASSERT_TRUE(mixer.deleteLine(mixer.createLine()));
    held.startRequestedDevices();  // the thread's look, late
    EXPECT_FALSE(anyRunning(held));
    // A start still asked for is made by that look.
    void* line = mixer.createLine();
    EXPECT_FALSE(anyRunning(held));
    held.startRequestedDevices();
    EXPECT_TRUE(allRunning(held));
    ASSERT_TRUE(mixer.deleteLine(line));
    EXPECT_FALSE(anyRunning(held));
    held.stopAndJoin();
  }
  CAudioLibraryState state;
  CAudioThread thread(state);
  ASSERT_TRUE(thread.start());
  CThreadMixerDevices devices(thread);
  CAudioLineMixer mixer(devices, state.clock());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(mixer.deleteLine(mixer.createLine())) << i;
  ASSERT_TRUE(lookedAgain(thread));
  EXPECT_FALSE(anyRunning(thread));
  thread.stopAndJoin();
}

// Devices that fail to start on the audio thread are traced as before, and
// the line lives on (the silent clock drives it).
TEST_F(AudioDeviceTest, DevicesThatFailOnTheAudioThreadAreTracedAndTheLineLives) {
  ::setenv(qx::kVirtualSpeakerEnv, (m_dir + "/missing/speaker.wav").c_str(), 1);
  testing::TraceCapture traces;
  CAudioLibraryState state;
  CAudioThread thread(state);
  ASSERT_TRUE(thread.start());
  CThreadMixerDevices devices(thread);
  CAudioLineMixer mixer(devices, state.clock());
  void* line = mixer.createLine();
  ASSERT_NE(line, nullptr);
  EXPECT_TRUE(qxtest::waitFor([&] { return traces.countNested("Audio devices did not start.") == 1; }));
  EXPECT_FALSE(thread.outputDevice().isRunning());
  EXPECT_EQ(mixer.lineCount(), 1);
  ASSERT_TRUE(mixer.deleteLine(line));
  thread.stopAndJoin();
}

}  // namespace
}  // namespace sondel
