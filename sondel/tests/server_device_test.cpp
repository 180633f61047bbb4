// The library's devices on a sound server of the test's own (PulseAudio,
// and PipeWire with pipewire-pulse), the audio thread running as in the
// library: the ring output costs the server nothing through a call it does
// not play, and plays the call when asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_backends.h"
#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "sondel/audio_levels.h"
#include "sondel/audio_thread.h"
#include "tests/support/pulse_server.h"

namespace sondel {
namespace {

constexpr const char* kScript =
    "load-module module-null-sink sink_name=Laptop_Speakers rate=48000 "
    "sink_properties='device.description=\"Laptop Speakers\"'\n"
    "load-module module-null-sink sink_name=USB_Headset rate=48000 "
    "sink_properties='device.description=\"USB Headset\"'\n"
    "load-module module-null-sink sink_name=Feed rate=48000 sink_properties='device.description=\"Feed\"'\n"
    "load-module module-remap-source master=Feed.monitor source_name=Headset_Mic channels=1 channel_map=mono "
    "source_properties='device.description=\"Headset Microphone\"'\n"
    "set-default-sink Laptop_Speakers\n"
    "set-default-source Headset_Mic\n";

using qxtest::waitFor;

double toneDbfs(const std::string& rawFile, double hz) {
  const auto bytes = qx_audio_test::readBytes(rawFile);
  const auto x = qx_audio_test::toSamples(bytes.data(), bytes.size());
  if (x.empty()) return -200;
  const double e = qx_audio_test::toneEnergy(x.data(), x.size(), hz, 8000);
  return 20 * std::log10(std::max(std::sqrt(2 * e / double(x.size())), 1e-3) / 32768.0);
}

// The tone's level in the loudest second of a recording: a recording that
// spans set-ups and pauses (longer on a loaded machine) is judged where the
// sound is, not diluted by the silence around it.
double loudestSecondToneDbfs(const std::string& rawFile, double hz) {
  const auto bytes = qx_audio_test::readBytes(rawFile);
  const auto x = qx_audio_test::toSamples(bytes.data(), bytes.size());
  constexpr size_t kSecond = 8000;
  double best = -200;
  for (size_t at = 0; at + kSecond <= x.size(); at += kSecond / 2) {
    const double e = qx_audio_test::toneEnergy(x.data() + at, kSecond, hz, 8000);
    best = std::max(best, 20 * std::log10(std::max(std::sqrt(2 * e / double(kSecond)), 1e-3) / 32768.0));
  }
  return best;
}

// The library's devices on a server of the test's own, set up by script.
class OnServer : public ::testing::TestWithParam<qxtest::SoundServerKind> {
 protected:
  explicit OnServer(const char* script) : m_server(script, GetParam()) {}
  void SetUp() override {
    if (!m_server.ready()) GTEST_SKIP() << m_server.why();
    ::setenv(qx::kAudioBackendEnv, "pulse", 1);
  }
  void TearDown() override { ::unsetenv(qx::kAudioBackendEnv); }

  qxtest::PulseServer m_server;
};

class ServerDevices : public OnServer {
 protected:
  ServerDevices() : OnServer(kScript) {}

  // How many of the server's playback streams are paused, and how many play.
  std::pair<int, int> corkedAndPlaying() {
    std::string text;
    EXPECT_TRUE(m_server.pactl({"list", "sink-inputs"}, &text));
    std::pair<int, int> n{0, 0};
    for (size_t at = text.find("Corked: "); at != std::string::npos; at = text.find("Corked: ", at + 1))
      ++(text.compare(at + 8, 3, "yes") == 0 ? n.first : n.second);
    return n;
  }
};

TEST_P(ServerDevices, TheRingOutputRestsThroughACallItDoesNotPlay) {
  const auto outputs = qx::listAudioOutputs();
  unsigned long headset = 0;
  for (size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].name == "USB_Headset") headset = i;
  ASSERT_NE(headset, 0u);
  const std::string speakerRaw = m_server.file("speaker.raw"), ringRaw = m_server.file("ring.raw");
  m_server.record("Laptop_Speakers", speakerRaw);
  m_server.record("USB_Headset", ringRaw);

  CAudioLibraryState state;
  CAudioThread thread(state);
  ASSERT_TRUE(thread.secondaryDevice().setDeviceID(headset));
  ASSERT_FALSE(thread.secondaryDevice().queueData());
  ASSERT_TRUE(thread.start());
  ASSERT_TRUE(thread.startDevices());
  // The call's tone, fed as the mixer would: a few packets ahead.
  const std::vector<int16_t> tone = qx_audio_test::sine(1000, 160 * 50, 12000);
  size_t next = 0;
  const auto feed = [&] {
    while (thread.outputQueue().getNumberOfPackets() < 2) {
      thread.queueOutputPacket(reinterpret_cast<const unsigned char*>(tone.data() + next * 160), 320);
      next = (next + 1) % 50;
    }
  };

  // The speaker plays; the ring output is paused on the server, written
  // nothing, and the thread does not wait for it.
  EXPECT_TRUE(waitFor([&] { return corkedAndPlaying() == std::make_pair(1, 1); })) << m_server.daemonLog();
  EXPECT_EQ(thread.secondaryDevice().dueInMs(), -1);
  ASSERT_TRUE(waitFor([&] {
    feed();
    return toneDbfs(speakerRaw, 1000) > -20;
  }));
  EXPECT_LT(toneDbfs(ringRaw, 1000), -80);

  // Asked to play the call too (the loudspeaker), it wakes with the next
  // packet; and rests again when no longer asked.
  thread.secondaryDevice().setQueueData(true);
  ASSERT_TRUE(waitFor([&] {
    feed();
    return toneDbfs(ringRaw, 1000) > -20;
  }));
  EXPECT_EQ(corkedAndPlaying(), std::make_pair(0, 2));
  thread.secondaryDevice().setQueueData(false);
  EXPECT_TRUE(waitFor([&] {
    feed();
    return corkedAndPlaying() == std::make_pair(1, 1);
  }));
  thread.stopDevices();
  thread.stopAndJoin();
}

// A call on the server as the library runs it: the mixer answers each
// recorded packet with one for the speaker in the same round. The thread
// then waits about once a packet, for the microphone's audio: the
// speaker's requests are taken at the rounds, not waited for one by one.
// The round's packet reaches the server as the thread goes to sleep, not
// as the mixer hands it over: each message wakes the server, which took
// the CPU from the round midway (twice a packet on PipeWire, whose client
// library sends a write's header and body apart). The speaker must not
// run dry for it, and a speaker with no microphone to pace it (a tone
// alone) is still fed by its own requests.
TEST_P(ServerDevices, ACallWakesTheThreadAboutOnceAPacketAndTheSpeakerDoesNotRunDry) {
  qx_audio_test::writeBytes(m_server.file("talk.raw"),
                            qx_audio_test::toBytes(qx_audio_test::sine(440, 48000 * 30, 8000, 48000)));
  const pid_t talker = m_server.play("Feed", m_server.file("talk.raw"), 48000);
  const std::string speakerRaw = m_server.file("speaker.raw");
  m_server.record("Laptop_Speakers", speakerRaw);
  const std::vector<int16_t> tone = qx_audio_test::sine(1000, 160 * 50, 12000);

  struct Mixer : CRecordedConsumer {
    CAudioThread* thread = nullptr;
    const std::vector<int16_t>* tone = nullptr;
    std::atomic<size_t> packets{0};
    std::atomic<size_t> sentInRound{0};  // packets the server had before the round ended
    void takeRecorded() override {
      unsigned char buf[320];
      while (thread->popInputPacket(buf, sizeof buf)) {
        const size_t n = packets.fetch_add(1) % 50;
        const uint64_t sends = qx::audio_detail::pulseSendRuns();
        thread->queueOutputPacket(reinterpret_cast<const unsigned char*>(tone->data() + n * 160), 320);
        if (qx::audio_detail::pulseSendRuns() != sends) ++sentInRound;
      }
    }
    void inputChanged() override {}
  } mixer;

  struct Case {
    const char* what;
    bool microphone;
  };
  for (const Case c : {Case{"a call", true}, Case{"a tone alone", false}}) {
    SCOPED_TRACE(c.what);
    CAudioLibraryState state;
    CAudioThread thread(state);
    mixer.thread = &thread;
    mixer.tone = &tone;
    mixer.packets = 0;
    mixer.sentInRound = 0;
    if (c.microphone) thread.inputDevice().setConsumer(&mixer);
    ASSERT_TRUE(thread.start());
    if (c.microphone) {
      ASSERT_TRUE(thread.inputDevice().start());
    }
    ASSERT_TRUE(thread.outputDevice().start());
    // Without a microphone the tone is kept a few packets ahead from here,
    // as a tone's player does; the packets are counted as they go out.
    size_t fed = 0;
    const auto played = [&] {
      if (c.microphone) return mixer.packets.load();
      while (thread.outputQueue().getNumberOfPackets() < 2) {
        thread.queueOutputPacket(reinterpret_cast<const unsigned char*>(tone.data() + (fed % 50) * 160), 320);
        ++fed;
      }
      return fed;
    };
    // Counted from once the call has settled.
    constexpr size_t kSettle = 25, kPackets = 100;
    ASSERT_TRUE(waitFor([&] { return played() >= kSettle; })) << m_server.daemonLog();
    const size_t firstPacket = played();
    const uint64_t firstWait = thread.waitCount(), firstXruns = thread.outputDevice().xrunCount();
    ASSERT_TRUE(waitFor([&] { return played() >= firstPacket + kPackets; })) << m_server.daemonLog();
    const size_t packets = played() - firstPacket;
    const uint64_t waits = thread.waitCount() - firstWait, xruns = thread.outputDevice().xrunCount() - firstXruns;
    std::printf("%s: %zu packets, %llu waits, %llu speaker underruns\n", c.what, packets,
                static_cast<unsigned long long>(waits), static_cast<unsigned long long>(xruns));
    if (c.microphone) {
      // About once a packet; how often the server's news comes in two
      // parts depends on the machine's load (1.0-1.6 a packet seen on
      // PipeWire), so only a thread that spins or wakes for every stream's
      // news fails here; the figure itself is printed and benchmarked.
      EXPECT_LE(waits, packets * 3);
      EXPECT_EQ(mixer.sentInRound.load(), 0u) << "sent midway through the round";
    }
    // A handful is room for a machine that stalls the thread, not a measure.
    EXPECT_LE(xruns, 5u);
    thread.inputDevice().setConsumer(nullptr);
    thread.stopDevices();
    thread.stopAndJoin();
  }
  m_server.stop(talker);
  EXPECT_GT(loudestSecondToneDbfs(speakerRaw, 1000), -20);
}

// A room as a sound server makes one: the microphone is the monitor of the
// speaker, so it hears what was played, at the server's own delay and
// through its resampling to 48 kHz and back.
constexpr const char* kRoomScript =
    "load-module module-null-sink sink_name=Room rate=48000 sink_properties='device.description=\"Room\"'\n"
    "load-module module-remap-source master=Room.monitor source_name=Room_Mic channels=1 channel_map=mono "
    "source_properties='device.description=\"Room Microphone\"'\n"
    "set-default-sink Room\n"
    "set-default-source Room_Mic\n";

class ServerEcho : public OnServer {
 protected:
  ServerEcho() : OnServer(kRoomScript) {}
};

// The echo canceller on the device path: the far end's voice (noise that
// never repeats) goes to the speaker a packet for each recorded one, as in
// a call, and comes back in the microphone. What the library records is
// judged over its last seconds, with the canceller off and on: the
// reference queue must pair each recorded packet with what was played
// before its echo, within the filter's reach, or nothing is cancelled.
TEST_P(ServerEcho, TheCancellerTakesTheSpeakersEchoOutOfTheMicrophone) {
  constexpr size_t kPackets = 400;  // 8 s
  constexpr size_t kJudged = 150;   // the last 3 s
  const std::vector<int16_t> farEnd = qx_audio_test::testSignal(160 * kPackets + 160, 7);

  struct Mixer : CRecordedConsumer {
    CAudioThread* thread = nullptr;
    const std::vector<int16_t>* farEnd = nullptr;
    std::atomic<size_t> packets{0};
    std::vector<double> energy;  // of each recorded packet, as the line gets it
    void takeRecorded() override {
      unsigned char buf[320];
      while (thread->popInputPacket(buf, sizeof buf)) {
        const size_t n = packets.load();
        double e = 0;
        for (size_t i = 0; i < 160; ++i) {
          const double v = static_cast<int16_t>(buf[2 * i] | buf[2 * i + 1] << 8);
          e += v * v;
        }
        if (n < energy.size()) energy[n] = e;
        // A quarter of full scale: loud, and clear of the limiter.
        int16_t out[160];
        for (size_t i = 0; i < 160; ++i) out[i] = static_cast<int16_t>((*farEnd)[(n % kPackets) * 160 + i] / 4);
        thread->queueOutputPacket(reinterpret_cast<const unsigned char*>(out), sizeof out);
        packets.fetch_add(1);
      }
    }
    void inputChanged() override {}
  };

  // dB of the judged packets' energy.
  const auto levelWith = [&](bool cancel) {
    Mixer mixer;
    mixer.farEnd = &farEnd;
    mixer.energy.assign(kPackets, 0);
    CAudioLibraryState state;
    CAudioThread thread(state);
    mixer.thread = &thread;
    thread.outputDevice().setFeedsEchoReference(true);
    thread.inputDevice().setConsumer(&mixer);
    thread.inputDevice().setAECFilter(cancel, -55);
    EXPECT_TRUE(thread.start());
    EXPECT_TRUE(thread.inputDevice().start());
    EXPECT_TRUE(thread.outputDevice().start());
    const bool done = waitFor([&] { return mixer.packets.load() >= kPackets; }, 60);
    thread.inputDevice().setConsumer(nullptr);
    thread.stopDevices();
    thread.stopAndJoin();
    EXPECT_TRUE(done) << m_server.daemonLog();
    double e = 0;
    for (size_t i = kPackets - kJudged; i < kPackets; ++i) e += mixer.energy[i];
    return 10 * std::log10(std::max(e, 1.0) / double(kJudged * 160) / (32768.0 * 32768.0));
  };
  const double echo = levelWith(false);
  const double left = levelWith(true);
  std::printf("echo %.1f dBFS, with the canceller %.1f dBFS\n", echo, left);
  // The played noise reaches the microphone about as loud as it was played.
  EXPECT_GT(echo, -30);
  EXPECT_LT(left, echo - 10) << "the canceller took " << echo - left << " dB";
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerEcho,
                         ::testing::Values(qxtest::SoundServerKind::PulseAudio, qxtest::SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(qxtest::SoundServerName(info.param)); });

INSTANTIATE_TEST_SUITE_P(Servers, ServerDevices,
                         ::testing::Values(qxtest::SoundServerKind::PulseAudio, qxtest::SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(qxtest::SoundServerName(info.param)); });

}  // namespace
}  // namespace sondel
