// The sound server backend against a PulseAudio daemon, and PipeWire with
// pipewire-pulse, of the test's own, with null sinks for the speakers and a
// headset, and a source fed from a sink so that a test can play into the
// microphone.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio_backends.h"
#include "platform/audio_device.h"
#include "platform/audio_server_events.h"
#include "platform/tests/audio_test_util.h"
#include "tests/support/pulse_server.h"

namespace {

using qx::AudioDirection;
using qx_audio_test::readBytes;
using qx_audio_test::sine;
using qx_audio_test::toBytes;
using qx_audio_test::toSamples;

constexpr const char* kScript =
    "load-module module-null-sink sink_name=Laptop_Speakers rate=48000 "
    "sink_properties='device.description=\"Laptop Speakers\"'\n"
    "load-module module-null-sink sink_name=USB_Headset rate=44100 "
    "sink_properties='device.description=\"USB Headset\"'\n"
    "load-module module-null-sink sink_name=Feed rate=48000 sink_properties='device.description=\"Feed\"'\n"
    "load-module module-remap-source master=Feed.monitor source_name=Headset_Mic channels=1 channel_map=mono "
    "source_properties='device.description=\"Headset Microphone\"'\n"
    "set-default-sink Laptop_Speakers\n"
    "set-default-source Headset_Mic\n";

using qxtest::waitFor;

double toneDbfs(const std::vector<int16_t>& x, double hz, double rate = 8000) {
  if (x.empty()) return -200;
  const double e = qx_audio_test::toneEnergy(x.data(), x.size(), hz, rate);
  return 20 * std::log10(std::max(std::sqrt(2 * e / double(x.size())), 1e-3) / 32768.0);
}

// A raw recording's (8 kHz) tone at hz, block by block: a gap under load
// shifts the tone's phase, and a filter over the whole recording would let
// the parts before and after it cancel.
qx_audio_test::ToneMeasure recordedTone(const std::string& rawFile, double hz) {
  const auto b = readBytes(rawFile);
  const auto x = toSamples(b.data(), b.size());
  return qx_audio_test::measureTone(x, 0, x.size(), hz);
}

// A good second of the tone has been recorded.
constexpr size_t kHeardBlocks = 50;

int indexOf(const std::vector<qx::AudioDeviceInfo>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].name == name) return int(i);
  return -1;
}

class PulseBackend : public ::testing::TestWithParam<qxtest::SoundServerKind> {
 protected:
  void SetUp() override {
    unsetenv(qx::kAudioBackendEnv);
    if (!server.ready()) GTEST_SKIP() << server.why();
  }

  std::unique_ptr<qx::AudioStream> open(AudioDirection d, const std::string& device, qx::AudioRole role) {
    const auto listed = qx::listAudioDevices(qx::AudioBackend::Pulse, d);
    const int index = indexOf(listed, device);
    std::string names;
    for (const auto& x : listed) names += x.name + " ";
    EXPECT_GE(index, 0) << device << " in: " << names;
    return openAt(d, index, role);
  }

  // Opens and starts the device at a list index.
  static std::unique_ptr<qx::AudioStream> openAt(AudioDirection d, int index, qx::AudioRole role) {
    EXPECT_GE(index, 0);
    qx::AudioStreamParams p;
    p.direction = d;
    p.deviceIndex = uint32_t(std::max(index, 0));
    p.role = role;
    auto s = qx::createAudioStream(qx::AudioBackend::Pulse);
    EXPECT_TRUE(s->open(p)) << s->lastError();
    EXPECT_TRUE(s->start()) << s->lastError();
    return s;
  }

  qxtest::PulseServer server{kScript, GetParam()};
};

// With a server answering and nothing chosen, the phone takes the server;
// its lists show the devices by description and keep the stable node
// names; the default comes first and a sink's monitor is no microphone.
TEST_P(PulseBackend, ListsTheServersDevicesByDescription) {
  EXPECT_TRUE(qx::soundServerAnswers());
  EXPECT_EQ(qx::audioBackendFromEnvironment(), qx::AudioBackend::Pulse);
  const auto outputs = qx::listAudioOutputs();
  ASSERT_EQ(outputs.size(), 4u);
  const std::pair<const char*, const char*> wantOut[] = {{"default", "Default output (Laptop Speakers)"},
                                                         {"Laptop_Speakers", "Laptop Speakers"},
                                                         {"USB_Headset", "USB Headset"},
                                                         {"Feed", "Feed"}};
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].name, wantOut[i].first);
    EXPECT_EQ(outputs[i].description, wantOut[i].second);
  }
  const auto inputs = qx::listAudioInputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].name, "default");
  EXPECT_EQ(inputs[0].description, "Default input (Headset Microphone)");
  EXPECT_EQ(inputs[1].name, "Headset_Mic");
  EXPECT_EQ(inputs[1].description, "Headset Microphone");
  // QUORIX_AUDIO still chooses.
  setenv(qx::kAudioBackendEnv, "alsa", 1);
  EXPECT_EQ(qx::audioBackendFromEnvironment(), qx::AudioBackend::Alsa);
  unsetenv(qx::kAudioBackendEnv);
}

// A call's sound plays on the sink chosen for it and nowhere else, with the
// role the desktop's policies go by: "phone" for calls, "event" for the
// ring tone. The sinks run at 48 and 44.1 kHz: the path is converted.
TEST_P(PulseBackend, PlaysOnTheChosenSinkWithItsRole) {
  struct Case {
    const char* sink;
    const char* other;
    qx::AudioRole role;
    const char* roleText;
  } cases[] = {{"USB_Headset", "Laptop_Speakers", qx::AudioRole::Phone, "phone"},
               {"Laptop_Speakers", "USB_Headset", qx::AudioRole::Event, "event"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink);
    const std::string chosenRaw = server.file(std::string(c.sink) + ".raw");
    const std::string otherRaw = server.file(std::string(c.other) + ".raw");
    const pid_t r1 = server.record(c.sink, chosenRaw), r2 = server.record(c.other, otherRaw);
    auto s = open(AudioDirection::Playback, c.sink, c.role);
    std::string inputs;
    ASSERT_TRUE(server.pactl({"list", "sink-inputs"}, &inputs));
    EXPECT_NE(inputs.find(std::string("media.role = \"") + c.roleText + "\""), std::string::npos) << inputs;
    // Two seconds of a 1 kHz tone, written as the device takes it.
    const std::vector<uint8_t> tone = toBytes(sine(1000, 16000, 12000));
    size_t sent = 0;
    ASSERT_TRUE(waitFor([&] {
      sent += s->write(tone.data() + sent * 320, std::min(s->writablePackets(), tone.size() / 320 - sent));
      return sent == tone.size() / 320;
    }));
    // Recorded once a good second of it has come through.
    qx_audio_test::ToneMeasure heard;
    ASSERT_TRUE(waitFor([&] {
      heard = recordedTone(chosenRaw, 1000);
      return heard.toneBlocks >= kHeardBlocks;
    })) << heard.toneBlocks
        << " of " << heard.blocks << " blocks carry the tone; " << s->xrunCount() << " underruns\n"
        << server.daemonLog();
    s.reset();
    server.stop(r1);
    server.stop(r2);
    EXPECT_LT(recordedTone(otherRaw, 1000).loudestDbfs, -80);
  }
}

// The microphone at 48 kHz is converted to the 8 kHz path without folding
// a 6 kHz tone back to 2 kHz: below -60 dBFS, while a 1 kHz tone passes.
TEST_P(PulseBackend, RecordsTheChosenSourceWithoutAliasing) {
  std::vector<int16_t> mix = sine(1000, 48000 * 3, 8000, 48000);
  const std::vector<int16_t> high = sine(6000, mix.size(), 20000, 48000);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = int16_t(mix[i] + high[i]);
  qx_audio_test::writeBytes(server.file("feed.raw"), toBytes(mix));
  auto s = open(AudioDirection::Capture, "Headset_Mic", qx::AudioRole::Phone);
  EXPECT_EQ(s->deviceName(), "Headset_Mic");
  const pid_t player = server.play("Feed", server.file("feed.raw"), 48000);
  std::vector<int16_t> got;
  std::vector<uint8_t> packet(320 * 10);
  // A second of the tone, after its start.
  ASSERT_TRUE(waitFor([&] {
    const size_t n = s->read(packet.data(), 10);
    const auto samples = toSamples(packet.data(), n * 320);
    for (int16_t v : samples)
      if (!got.empty() || std::abs(v) > 2000) got.push_back(v);
    return got.size() >= 8000 + 800;
  })) << server.daemonLog();
  server.stop(player);
  const std::vector<int16_t> second(got.begin() + 800, got.begin() + 800 + 8000);
  const double band = toneDbfs(second, 1000);
  // Measured in quarters of the second, their median: a gap a busy machine
  // makes in the stream spreads its energy over every frequency of the one
  // quarter it falls in, which says nothing of the resampler.
  std::vector<double> quarters;
  for (size_t q = 0; q < 4; ++q)
    quarters.push_back(toneDbfs(std::vector<int16_t>(second.begin() + q * 2000, second.begin() + (q + 1) * 2000), 2000));
  std::sort(quarters.begin(), quarters.end());
  const double alias = (quarters[1] + quarters[2]) / 2;
  std::printf("capture at 48 kHz: 1 kHz at %.1f dBFS, 6 kHz alias at 2 kHz %.1f dBFS (quarters %.1f to %.1f)\n", band,
              alias, quarters.front(), quarters.back());
  EXPECT_GT(band, -20);
  EXPECT_LT(alias, -60);
}

// An owner that waits as the audio thread does (each stream's time, and
// the descriptors of a stream waiting for the server) wakes about once per
// hand-over of the server: never spins on news it was woken for but did
// not take, nor on a playback time that passed before the server's
// request came. Counted in turns of the loop, not timed. And the speaker
// it feeds so plays without running dry. The server's messages cost no
// question about the connection's descriptors (an fstat for each part of
// each message on PipeWire, where the client library reads the socket).
TEST_P(PulseBackend, TheOwnerWaitsForTheServersNewsWithoutSpinning) {
  // Someone talks into the microphone: a server's idle source may hand
  // over nothing for a while.
  qx_audio_test::writeBytes(server.file("talk.raw"), toBytes(sine(440, 48000 * 10, 8000, 48000)));
  const pid_t talker = server.play("Feed", server.file("talk.raw"), 48000);
  auto mic = open(AudioDirection::Capture, "Headset_Mic", qx::AudioRole::Phone);
  auto speaker = open(AudioDirection::Playback, "Laptop_Speakers", qx::AudioRole::Phone);
  constexpr size_t kPackets = 50;  // a second of the microphone
  std::vector<uint8_t> packet(320 * 10, 0);
  size_t recorded = 0, turns = 0, turnsOnDescriptors = 0;
  uint64_t checks = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded < kPackets && std::chrono::steady_clock::now() < end) {
    // Turns and descriptor checks count from the first packet on.
    if (recorded > 0 && turns++ == 0) checks = qx::audio_detail::pulseDescriptorChecks();
    // Each recorded packet is answered with one to play, as the mixer does;
    // silence keeps the speaker at its mark between them.
    const size_t n = mic->read(packet.data(), 10);
    recorded += n;
    std::fill(packet.begin(), packet.end(), 0);
    if (n > 0) speaker->write(packet.data(), std::min(n, speaker->writablePackets()));
    while (speaker->readyInMs(2) == 0 && speaker->writablePackets() > 0) speaker->write(packet.data(), 1);
    int64_t due = std::min(mic->readyInMs(), speaker->readyInMs(2));
    std::vector<int> fds;
    for (qx::AudioStream* s : {mic.get(), speaker.get()}) {
      const int64_t look = s->addWakeFds(&fds);
      if (look >= 0) due = std::min(due, look);
    }
    if (recorded > 0 && !fds.empty()) ++turnsOnDescriptors;
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    ::poll(p.data(), p.size(), static_cast<int>(std::clamp<int64_t>(due, 0, 50)));
  }
  server.stop(talker);
  ASSERT_GE(recorded, kPackets) << server.daemonLog();
  EXPECT_GT(turnsOnDescriptors, 0u) << "the microphone waits on the server's descriptors";
  EXPECT_EQ(qx::audio_detail::pulseDescriptorChecks(), checks);
  std::printf("%zu packets recorded in %zu turns, %zu of them on descriptors; %llu speaker underruns\n", recorded,
              turns, turnsOnDescriptors, static_cast<unsigned long long>(speaker->xrunCount()));
  // Two wake-ups a packet (its audio, a request of the speaker's) with room
  // for the server's own jitter; a spin takes tens a millisecond.
  EXPECT_LE(turns, 4 * kPackets);
  // The speaker kept a packet or two ahead does not run dry: a server that
  // took the stream's latency from its buffer pulled 80 ms at a time and
  // ran it dry hundreds of times in this second. A handful is room for a
  // machine that stalls the loop, not a measure.
  EXPECT_LE(speaker->xrunCount(), 5u);
}

// A call's round asks the client library only what it does not know:
// each of its calls for a stream's audio or room costs a system call (its
// check whether the process forked). The room left after a write is the
// room before less what was written, and what is left to read is what the
// server's last message said less what was taken: a packet costs the
// speaker a question and a write, the microphone a look and a drop, where
// asking again after each write and looking once more for nothing made it
// 6 a packet. Counted, not timed.
TEST_P(PulseBackend, ARoundAsksTheClientLibraryOnlyWhatItDoesNotKnow) {
  qx_audio_test::writeBytes(server.file("talk.raw"), toBytes(sine(440, 48000 * 10, 8000, 48000)));
  const pid_t talker = server.play("Feed", server.file("talk.raw"), 48000);
  auto mic = open(AudioDirection::Capture, "Headset_Mic", qx::AudioRole::Phone);
  auto speaker = open(AudioDirection::Playback, "Laptop_Speakers", qx::AudioRole::Phone);
  constexpr size_t kPackets = 50;
  std::vector<uint8_t> packet(320, 0);
  size_t recorded = 0, played = 0;
  uint64_t calls = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (recorded < kPackets && std::chrono::steady_clock::now() < end) {
    // As the mixer's round: the recorded packets out, as many in to play,
    // what either stream wants to wait for asked, then the wait.
    const uint64_t before = qx::audio_detail::pulseStreamCalls();
    const size_t n = mic->read(packet.data(), 1);
    const size_t room = speaker->writablePackets();
    const size_t written = n > 0 && room > 0 ? speaker->write(packet.data(), 1) : 0;
    const int64_t due = std::min(mic->readyInMs(), speaker->readyInMs(2));
    speaker->queuedPackets();
    std::vector<int> fds;
    const int64_t micLook = mic->addWakeFds(&fds), speakerLook = speaker->addWakeFds(&fds);
    if (recorded > 0) {
      calls += qx::audio_detail::pulseStreamCalls() - before;
      played += written;
    }
    recorded += n;
    int64_t wait = due;
    for (int64_t look : {micLook, speakerLook})
      if (look >= 0) wait = std::min(wait, look);
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    ::poll(p.data(), p.size(), static_cast<int>(std::clamp<int64_t>(wait, 0, 50)));
  }
  server.stop(talker);
  ASSERT_GE(recorded, kPackets) << server.daemonLog();
  std::printf("%llu calls for %zu packets recorded and %zu played\n", static_cast<unsigned long long>(calls),
              recorded - 1, played);
  // Two a packet each way, with room for a packet's audio that came in
  // two parts (a look and a drop more) now and then.
  EXPECT_LE(calls, 2 * (recorded - 1) + 2 * played + kPackets);
  EXPECT_GE(calls, 2 * (recorded - 1)) << "each recorded packet was looked at and dropped";
}

// The sink inputs the server lists, one block each.
std::vector<std::string> sinkInputs(qxtest::PulseServer& server) {
  std::string text;
  EXPECT_TRUE(server.pactl({"list", "sink-inputs"}, &text));
  std::vector<std::string> blocks;
  for (size_t at = text.find("Sink Input #"); at != std::string::npos;) {
    const size_t next = text.find("Sink Input #", at + 1);
    blocks.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return blocks;
}

bool corked(qxtest::PulseServer& server) {
  const auto inputs = sinkInputs(server);
  return inputs.size() == 1 && inputs[0].find("Corked: yes") != std::string::npos;
}

// A ring output through a call it does not play has only silence: its
// stream rests, paused on the server, takes nothing, asks for nothing and
// gives its owner nothing to wake on; woken, it plays at once, and it can
// rest again.
TEST_P(PulseBackend, AStreamWithOnlySilenceRestsUntilItHasSound) {
  const std::string raw = server.file("headset.raw");
  const pid_t recorder = server.record("USB_Headset", raw);
  qx::AudioStreamParams p;
  p.direction = AudioDirection::Playback;
  p.deviceIndex = uint32_t(indexOf(qx::listAudioOutputs(), "USB_Headset"));
  auto s = qx::createAudioStream(qx::AudioBackend::Pulse);
  ASSERT_TRUE(s->open(p)) << s->lastError();
  // Resting from the start: start() leaves it paused.
  ASSERT_TRUE(s->setResting(true));
  ASSERT_TRUE(s->start());
  EXPECT_TRUE(waitFor([&] { return corked(server); }));
  const std::vector<uint8_t> tone = toBytes(sine(1000, 16000, 12000));
  std::vector<int> fds;
  EXPECT_EQ(s->writablePackets(), 0u);
  EXPECT_EQ(s->queuedPackets(), 0u);
  EXPECT_EQ(s->write(tone.data(), 5), 0u);
  EXPECT_EQ(s->readyInMs(4), -1);
  EXPECT_EQ(s->addWakeFds(&fds), -1);
  EXPECT_TRUE(fds.empty());

  EXPECT_FALSE(s->setResting(false));
  // The owner keeps asking, as the audio thread does each round: on
  // PipeWire the wake often took effect only on a later turn (5 of 8 runs
  // stayed paused while nothing asked).
  EXPECT_TRUE(waitFor([&] {
    s->readyInMs(4);
    return !corked(server);
  }));
  size_t sent = 0;
  ASSERT_TRUE(waitFor([&] {
    sent += s->write(tone.data() + sent * 320, std::min(s->writablePackets(), tone.size() / 320 - sent));
    return sent == tone.size() / 320;
  }));
  ASSERT_TRUE(waitFor([&] { return recordedTone(raw, 1000).toneBlocks >= kHeardBlocks; })) << server.daemonLog();
  server.stop(recorder);

  EXPECT_TRUE(s->setResting(true));
  EXPECT_TRUE(waitFor([&] { return corked(server); }));
  EXPECT_EQ(s->writablePackets(), 0u);
  // stop() and start() keep it resting.
  s->stop();
  ASSERT_TRUE(s->start());
  EXPECT_TRUE(s->isResting());
  EXPECT_EQ(s->writablePackets(), 0u);
  EXPECT_TRUE(corked(server));
}

// The speaker's stream asks the server for a packet at a time, so the
// server runs the device with a packet of latency of its own (beside what
// the owner keeps queued), not with half the buffer: that kept up to 80 ms
// more between the phone and the ear.
TEST_P(PulseBackend, PlaybackAsksTheServerForAPacketAtATime) {
  auto s = open(AudioDirection::Playback, "USB_Headset", qx::AudioRole::Phone);  // 44.1 kHz
  const std::vector<uint8_t> silence(320 * 4, 0);
  EXPECT_EQ(s->write(silence.data(), 4), 4u);
  if (server.kind() == qxtest::SoundServerKind::PipeWire) {
    // pipewire-pulse tells the latency the stream's node asks for.
    const auto inputs = sinkInputs(server);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_NE(inputs[0].find("node.latency = \"882/44100\""), std::string::npos) << inputs[0];
    return;
  }
  // PulseAudio tells the latency the sink was configured with.
  std::string sinks;
  ASSERT_TRUE(server.pactl({"list", "sinks"}, &sinks));
  const size_t at = sinks.find("Name: USB_Headset");
  ASSERT_NE(at, std::string::npos);
  const size_t configured = sinks.find("configured ", at);
  ASSERT_NE(configured, std::string::npos);
  EXPECT_EQ(std::atoi(sinks.c_str() + configured + 11), 20000) << sinks.substr(at, 400);
}

// An owner's round sends the server its messages together, just before it
// sleeps: each message wakes the server, which took the CPU from the round
// midway. Held, a write is not sent by write() itself but by the owner's
// addWakeFds() or by letting go; not held, it goes at once. Counted in
// the loop's sends, not timed.
TEST_P(PulseBackend, AHeldWriteIsSentWhenTheOwnerWaits) {
  auto s = open(AudioDirection::Playback, "Laptop_Speakers", qx::AudioRole::Phone);
  const std::vector<uint8_t> silence(320, 0);
  // Started on the server (what is written before goes first).
  ASSERT_TRUE(waitFor([&] {
    s->write(silence.data(), std::min<size_t>(1, s->writablePackets()));
    const auto inputs = sinkInputs(server);
    return inputs.size() == 1 && inputs[0].find("Corked: no") != std::string::npos;
  })) << server.daemonLog();
  ASSERT_TRUE(waitFor([&] { return s->writablePackets() > 0; }));

  struct Case {
    const char* what;
    bool hold;
    bool byWait;  // let go by the owner's wait, else by holdSends(false)
  };
  for (const Case c : {Case{"held, sent by the wait", true, true}, Case{"held, sent when let go", true, false},
                       Case{"not held", false, false}}) {
    SCOPED_TRACE(c.what);
    s->holdSends(c.hold);
    ASSERT_TRUE(waitFor([&] { return s->writablePackets() > 0; }));
    const uint64_t before = qx::audio_detail::pulseSendRuns();
    ASSERT_EQ(s->write(silence.data(), 1), 1u);
    if (!c.hold) {
      EXPECT_GT(qx::audio_detail::pulseSendRuns(), before);
      continue;
    }
    EXPECT_EQ(qx::audio_detail::pulseSendRuns(), before) << "held: the write waits";
    std::vector<int> fds;
    if (c.byWait) {
      s->addWakeFds(&fds);
    } else {
      s->holdSends(false);
    }
    EXPECT_GT(qx::audio_detail::pulseSendRuns(), before);
  }
  EXPECT_LE(s->xrunCount(), 5u);
}

// Devices plugged in and out while the phone runs: the server's events
// say so, and the lists follow. A stream whose sink goes keeps working
// (the server moves it) or reports an error; it never crashes.
TEST_P(PulseBackend, DevicesComeAndGoWithEvents) {
  std::atomic<int> events{0};
  qx::AudioServerEvents watch([&] { ++events; });
  ASSERT_TRUE(watch.subscribed());
  auto s = open(AudioDirection::Playback, "USB_Headset", qx::AudioRole::Phone);
  const int module = server.loadSink("Desk_Speakers", "Desk Speakers");
  ASSERT_GE(module, 0);
  ASSERT_TRUE(waitFor([&] { return events.load() > 0; }));
  const auto outputs = qx::listAudioOutputs();
  ASSERT_FALSE(outputs.empty());
  EXPECT_EQ(outputs.back().name, "Desk_Speakers");
  EXPECT_EQ(outputs.back().description, "Desk Speakers");

  std::string modules;
  ASSERT_TRUE(server.pactl({"list", "short", "modules"}, &modules));
  const int before = events.load();
  // The headset goes while the stream plays on it.
  std::string sinks;
  server.pactl({"list", "short", "sinks"}, &sinks);
  int headsetModule = -1;
  {
    std::string owner;
    server.pactl({"list", "sinks"}, &owner);
    const size_t at = owner.find("Name: USB_Headset");
    const size_t mod = owner.find("Owner Module: ", at);
    ASSERT_NE(mod, std::string::npos);
    headsetModule = std::atoi(owner.c_str() + mod + 14);
  }
  ASSERT_TRUE(server.unloadModule(headsetModule));
  ASSERT_TRUE(waitFor([&] { return events.load() > before; }));
  EXPECT_EQ(indexOf(qx::listAudioOutputs(), "USB_Headset"), -1);
  const std::vector<uint8_t> silence(320 * 5, 0);
  s->write(silence.data(), std::min<size_t>(5, s->writablePackets()));
  s->queuedPackets();
  s->readyInMs(4);
  s.reset();
}

// The server stops and comes back (a desktop restarting it): the watcher
// tells of both, subscribes again by itself, and a device loaded afterwards
// is heard of and listed.
TEST_P(PulseBackend, TheWatcherSubscribesAgainWhenTheServerComesBack) {
  const auto outputs = [] { return qx::listAudioDevices(qx::AudioBackend::Pulse, AudioDirection::Playback); };
  std::atomic<int> events{0};
  qx::AudioServerEvents watch([&] { ++events; });
  ASSERT_TRUE(watch.subscribed());
  server.stopServer();
  ASSERT_TRUE(waitFor([&] { return !watch.subscribed() && events.load() > 0; }));
  EXPECT_TRUE(outputs().empty());
  const int whileAway = events.load();
  ASSERT_TRUE(server.startServer()) << server.why();
  ASSERT_TRUE(waitFor([&] { return watch.subscribed(); })) << server.daemonLog();
  EXPECT_GT(events.load(), whileAway) << "the owner reads the lists again when the server is back";
  const int back = events.load();
  ASSERT_GE(server.loadSink("Desk_Speakers", "Desk Speakers"), 0);
  ASSERT_TRUE(waitFor([&] { return events.load() > back; }));
  EXPECT_GE(indexOf(outputs(), "Desk_Speakers"), 0);
  EXPECT_GE(indexOf(outputs(), "USB_Headset"), 0) << "the start-up script's devices are back";
}

// Connections are made ahead, while idle, one for each direction, with no
// stream of the phone's on the server meanwhile (no microphone in use); a
// call's first streams open on them, and a closed call's connections wait
// for the next. The server
// restarting while it waits costs the next open a connection, not the
// stream.
TEST_P(PulseBackend, TheFirstStreamOpensOnAConnectionMadeAhead) {
  // The phone's streams on the server (its own loopback is not counted).
  const auto streamsOnServer = [this] {
    int n = 0;
    for (const char* kind : {"sink-inputs", "source-outputs"}) {
      std::string text;
      EXPECT_TRUE(server.pactl({"list", kind}, &text));
      for (size_t at = 0; (at = text.find("application.name = \"Quorix\"", at)) != std::string::npos; ++at) ++n;
    }
    return n;
  };
  qx::prepareAudioStreams();
  EXPECT_EQ(qx::audio_detail::pulseKeptConnections(), 2u);
  EXPECT_EQ(streamsOnServer(), 0);
  const uint64_t made = qx::audio_detail::pulseConnectionsMade();
  qx::prepareAudioStreams();
  EXPECT_EQ(qx::audio_detail::pulseConnectionsMade(), made) << "they are kept already";

  auto mic = open(AudioDirection::Capture, "Headset_Mic", qx::AudioRole::Phone);
  EXPECT_EQ(qx::audio_detail::pulseConnectionsMade(), made) << "the open paid no connection";
  EXPECT_EQ(qx::audio_detail::pulseKeptConnections(), 1u);
  std::vector<std::unique_ptr<qx::AudioStream>> call;
  call.push_back(std::move(mic));
  call.push_back(open(AudioDirection::Playback, "Laptop_Speakers", qx::AudioRole::Phone));
  call.push_back(open(AudioDirection::Playback, "USB_Headset", qx::AudioRole::Event));
  EXPECT_TRUE(waitFor([&] {
    for (auto& s : call) s->readyInMs(1);  // takes the server's news
    return streamsOnServer() == 3;
  }));
  call.clear();
  EXPECT_EQ(qx::audio_detail::pulseKeptConnections(), 2u);
  ASSERT_TRUE(waitFor([&] { return streamsOnServer() == 0; })) << "a closed stream leaves the server";

  ASSERT_TRUE(server.startServer()) << server.why();
  auto again = open(AudioDirection::Playback, "Laptop_Speakers", qx::AudioRole::Phone);
  EXPECT_GT(qx::audio_detail::pulseConnectionsMade(), made);
  std::vector<uint8_t> tone = toBytes(sine(440, 1600));
  EXPECT_GT(again->write(tone.data(), 1), 0u) << again->lastError();
  EXPECT_TRUE(waitFor([&] {
    again->readyInMs(1);
    return streamsOnServer() == 1;
  }));
}

// open() does not wait while the server makes the stream; one closed
// before it is made is ended when the server has made it, so no stream
// (above all no microphone) is left open for nobody.
TEST_P(PulseBackend, AStreamClosedBeforeTheServerMadeItLeavesNothingOpen) {
  const auto streamsOnServer = [this] {
    std::string text;
    EXPECT_TRUE(server.pactl({"list", "source-outputs"}, &text));
    return text.find("application.name = \"Quorix\"") != std::string::npos;
  };
  for (int i = 0; i < 3; ++i) {
    auto s = open(AudioDirection::Capture, "Headset_Mic", qx::AudioRole::Phone);
    s->close();
  }
  ASSERT_TRUE(waitFor([&] { return !streamsOnServer(); }));
  // Asked again after one more stream came and went: none was left behind.
  auto s = open(AudioDirection::Capture, "Headset_Mic", qx::AudioRole::Phone);
  ASSERT_TRUE(waitFor([&] {
    s->readyInMs(1);
    return streamsOnServer();
  }));
  s.reset();
  ASSERT_TRUE(waitFor([&] { return !streamsOnServer(); }));
}

// The client connections the phone's streams are on, one entry a stream
// (the server's "Client" of each sink input, then of each source output,
// of ours).
std::vector<std::string> clientsOfOurStreams(qxtest::PulseServer& server) {
  std::vector<std::string> clients;
  for (const char* kind : {"sink-inputs", "source-outputs"}) {
    std::string text;
    EXPECT_TRUE(server.pactl({"list", kind}, &text));
    const std::string head = std::string(kind) == "sink-inputs" ? "Sink Input #" : "Source Output #";
    for (size_t at = text.find(head); at != std::string::npos;) {
      const size_t next = text.find(head, at + 1);
      const std::string block = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
      const size_t client = block.find("Client: ");
      if (block.find("application.name = \"Quorix\"") != std::string::npos && client != std::string::npos)
        clients.push_back(block.substr(client + 8, block.find('\n', client) - client - 8));
      at = next;
    }
  }
  return clients;
}

// A call's streams (microphone, speaker, ring) open on the connections made
// ahead: none pays a connection of its own, the outputs share one (the
// server sees one client for both) and the microphone has its own (each
// message on it wakes the owner through the call). One output closed
// leaves the other streams working.
TEST_P(PulseBackend, ACallsOutputsShareOneConnectionAndOneClosedLeavesTheOthers) {
  const auto inputs = qx::listAudioInputs();
  const auto outputs = qx::listAudioOutputs();
  qx::prepareAudioStreams();
  const uint64_t made = qx::audio_detail::pulseConnectionsMade();
  auto mic = openAt(AudioDirection::Capture, indexOf(inputs, "Headset_Mic"), qx::AudioRole::Phone);
  auto speaker = openAt(AudioDirection::Playback, indexOf(outputs, "Laptop_Speakers"), qx::AudioRole::Phone);
  auto ring = openAt(AudioDirection::Playback, indexOf(outputs, "USB_Headset"), qx::AudioRole::Event);
  EXPECT_EQ(qx::audio_detail::pulseConnectionsMade(), made) << "the call's streams made no connection";
  std::vector<std::string> clients;
  ASSERT_TRUE(waitFor([&] {
    for (qx::AudioStream* s : {mic.get(), speaker.get(), ring.get()}) s->readyInMs(1);
    clients = clientsOfOurStreams(server);
    return clients.size() == 3;
  })) << clients.size()
      << " streams on the server";
  EXPECT_EQ(clients[0], clients[1]) << "speaker and ring";
  EXPECT_NE(clients[0], clients[2]) << "the microphone";

  // The ring goes; the speaker still plays on its sink, the microphone
  // still records.
  ring.reset();
  ASSERT_TRUE(waitFor([&] { return clientsOfOurStreams(server).size() == 2; }));
  const std::string raw = server.file("speakers.raw");
  const pid_t recorder = server.record("Laptop_Speakers", raw);
  const std::vector<uint8_t> tone = toBytes(sine(1000, 16000, 12000));
  std::vector<uint8_t> packet(320 * 10);
  size_t sent = 0, recorded = 0;
  ASSERT_TRUE(waitFor([&] {
    recorded += mic->read(packet.data(), 10);
    if (sent < tone.size() / 320)
      sent += speaker->write(tone.data() + sent * 320, std::min(speaker->writablePackets(), tone.size() / 320 - sent));
    return recorded >= 25 && recordedTone(raw, 1000).toneBlocks >= kHeardBlocks;
  })) << recorded
      << " packets recorded\n"
      << server.daemonLog();
  server.stop(recorder);
  EXPECT_TRUE(mic->lastError().empty()) << mic->lastError();
  EXPECT_TRUE(speaker->lastError().empty()) << speaker->lastError();
}

// The server goes away under a call: every stream on a shared connection
// finds its end, as each did on its own connection, and the streams opened
// again (the phone moves its devices) share new ones.
TEST_P(PulseBackend, ALostConnectionEndsEveryStreamOnItAndTheNextOpensShareANewOne) {
  auto mic = open(AudioDirection::Capture, "Headset_Mic", qx::AudioRole::Phone);
  auto speaker = open(AudioDirection::Playback, "Laptop_Speakers", qx::AudioRole::Phone);
  auto ring = open(AudioDirection::Playback, "USB_Headset", qx::AudioRole::Event);
  ASSERT_TRUE(waitFor([&] {
    for (qx::AudioStream* s : {mic.get(), speaker.get(), ring.get()}) s->readyInMs(1);
    return clientsOfOurStreams(server).size() == 3;
  }));
  const std::vector<uint8_t> silence(320 * 4, 0);
  EXPECT_GT(speaker->write(silence.data(), 4), 0u);
  server.stopServer();
  ASSERT_TRUE(server.startServer()) << server.why();
  for (qx::AudioStream* s : {mic.get(), speaker.get(), ring.get()}) {
    SCOPED_TRACE(s->params().direction == AudioDirection::Capture ? "microphone"
                 : s->params().role == qx::AudioRole::Event       ? "ring"
                                                                  : "speaker");
    // Nothing moves on a connection that ended; started again, it says so.
    std::vector<uint8_t> left(320 * 10);
    ASSERT_TRUE(waitFor([&] {
      s->readyInMs(1);
      while (s->read(left.data(), 10) > 0) {
      }
      return s->readablePackets() == 0 && s->writablePackets() == 0 && s->write(silence.data(), 1) == 0;
    }));
    s->stop();
    EXPECT_FALSE(s->start());
    EXPECT_NE(s->lastError().find("ended"), std::string::npos) << s->lastError();
  }
  mic = open(AudioDirection::Capture, "Headset_Mic", qx::AudioRole::Phone);
  speaker = open(AudioDirection::Playback, "Laptop_Speakers", qx::AudioRole::Phone);
  ring = open(AudioDirection::Playback, "USB_Headset", qx::AudioRole::Event);
  std::vector<std::string> clients;
  ASSERT_TRUE(waitFor([&] {
    for (qx::AudioStream* s : {mic.get(), speaker.get(), ring.get()}) s->readyInMs(1);
    clients = clientsOfOurStreams(server);
    return clients.size() == 3;
  })) << server.daemonLog();
  EXPECT_EQ(clients[0], clients[1]) << "speaker and ring";
  std::vector<uint8_t> packet(320 * 10);
  size_t recorded = 0;
  EXPECT_TRUE(waitFor([&] {
    recorded += mic->read(packet.data(), 10);
    return recorded >= 10;
  }));
}

// Streams on one connection used from two threads at once, as the audio
// thread services a call while a caller's thread opens and closes the
// ring: each thread's streams go on, and nothing is left open.
TEST_P(PulseBackend, StreamsOnOneConnectionServeTwoThreadsAtOnce) {
  const auto outputs = qx::listAudioOutputs();
  auto mic = open(AudioDirection::Capture, "Headset_Mic", qx::AudioRole::Phone);
  auto speaker = open(AudioDirection::Playback, "Laptop_Speakers", qx::AudioRole::Phone);
  std::atomic<bool> ringsDone{false};
  std::atomic<int> ringsPlayed{0};
  std::thread caller([&] {
    const std::vector<uint8_t> tone = toBytes(sine(700, 800, 12000));
    for (int i = 0; i < 5; ++i) {
      qx::AudioStreamParams p;
      p.direction = AudioDirection::Playback;
      p.deviceIndex = uint32_t(std::max(indexOf(outputs, "USB_Headset"), 0));
      p.role = qx::AudioRole::Event;
      auto ring = qx::createAudioStream(qx::AudioBackend::Pulse);
      if (!ring->open(p) || !ring->start()) break;
      size_t sent = 0;
      // Written as it takes it; the last ones closed before the server
      // has made them.
      if (i < 3 && waitFor([&] {
            sent += ring->write(tone.data() + sent * 320, std::min(ring->writablePackets(), tone.size() / 320 - sent));
            return sent == tone.size() / 320;
          }))
        ++ringsPlayed;
    }
    ringsDone = true;
  });
  // The owner's loop, as the audio thread runs it, until the caller is done
  // and a second more was recorded.
  std::vector<uint8_t> packet(320 * 10, 0);
  size_t recorded = 0, after = 0;
  const bool finished = waitFor([&] {
    const size_t n = mic->read(packet.data(), 10);
    recorded += n;
    if (ringsDone) after += n;
    std::fill(packet.begin(), packet.end(), 0);
    if (n > 0) speaker->write(packet.data(), std::min(n, speaker->writablePackets()));
    std::vector<int> fds;
    int64_t due = std::min(mic->readyInMs(), speaker->readyInMs(2));
    for (qx::AudioStream* s : {mic.get(), speaker.get()}) {
      const int64_t look = s->addWakeFds(&fds);
      if (look >= 0) due = std::min(due, look);
    }
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    ::poll(p.data(), p.size(), static_cast<int>(std::clamp<int64_t>(due, 0, 10)));
    return ringsDone && after >= 50;
  });
  caller.join();
  ASSERT_TRUE(finished) << recorded << " packets recorded";
  EXPECT_EQ(ringsPlayed.load(), 3);
  EXPECT_TRUE(waitFor([&] {
    mic->readyInMs(1);
    return clientsOfOurStreams(server).size() == 2;
  })) << "the rings left the server";
  EXPECT_TRUE(mic->lastError().empty()) << mic->lastError();
  EXPECT_TRUE(speaker->lastError().empty()) << speaker->lastError();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseBackend,
                         ::testing::Values(qxtest::SoundServerKind::PulseAudio, qxtest::SoundServerKind::PipeWire),
                         [](const auto& info) { return std::string(qxtest::SoundServerName(info.param)); });

// A recording whose tone stops for half a period and goes on (an underrun
// under load) is still heard: a filter over the whole of it lets the two
// parts cancel, the block-by-block measure counts every block of tone.
TEST(RecordedTone, AGapThatShiftsThePhaseDoesNotCancelTheTone) {
  std::vector<int16_t> x = sine(1000, 8000, 12000);
  const std::vector<int16_t> after = sine(1000, 8004, 12000);
  x.insert(x.end(), after.begin() + 4, after.end());  // half a period later: the phase turned over
  EXPECT_LT(toneDbfs(x, 1000), -40) << "the whole recording's filter cancels";
  const qx_audio_test::ToneMeasure m = qx_audio_test::measureTone(x, 0, x.size(), 1000);
  EXPECT_GE(m.toneBlocks, 99u);
  EXPECT_GT(m.loudestDbfs, -10);
}

// A watcher made while no server runs looks for one slowly and is told
// nothing until one answers.
TEST(PulseWithoutServer, AWatcherWithoutServerStaysQuiet) {
  setenv("PULSE_SERVER", "unix:/nonexistent/quorix-test-socket", 1);
  std::atomic<int> events{0};
  {
    qx::AudioServerEvents watch([&] { ++events; });
    EXPECT_FALSE(watch.subscribed());
  }
  EXPECT_EQ(events.load(), 0);
  unsetenv("PULSE_SERVER");
}

// Without a server: nothing answers, the lists are empty, a stream says why.
TEST(PulseWithoutServer, FallsBackToAlsa) {
  setenv("PULSE_SERVER", "unix:/nonexistent/quorix-test-socket", 1);
  unsetenv(qx::kAudioBackendEnv);
  EXPECT_FALSE(qx::soundServerAnswers());
  EXPECT_EQ(qx::audioBackendFromEnvironment(), qx::AudioBackend::Alsa);
  EXPECT_TRUE(qx::listAudioDevices(qx::AudioBackend::Pulse, AudioDirection::Playback).empty());
  auto s = qx::createAudioStream(qx::AudioBackend::Pulse);
  EXPECT_FALSE(s->open(qx::AudioStreamParams{}));
  EXPECT_NE(s->lastError().find("sound server"), std::string::npos) << s->lastError();
  qx::AudioServerEvents watch([] {});
  EXPECT_FALSE(watch.subscribed());
  unsetenv("PULSE_SERVER");
}

}  // namespace
