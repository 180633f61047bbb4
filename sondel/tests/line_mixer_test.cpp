#include "sondel/line_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace sondel {
namespace {

constexpr int kSamples = 160;
constexpr uint32_t kBytes = 320;
using Packet = std::array<int16_t, kSamples>;

Packet filled(int value) {
  Packet p;
  p.fill(static_cast<int16_t>(value));
  return p;
}
const unsigned char* bytesOf(const Packet& p) { return reinterpret_cast<const unsigned char*>(p.data()); }

// Stands in for the wave devices: a microphone fed by the test, a speaker
// that keeps what it is given.
class FakeDevices : public CMixerDevices {
 public:
  uint32_t sampleLength() override { return kBytes; }
  bool startDevices() override {
    ++starts;
    running = true;
    return true;
  }
  void stopDevices() override {
    ++stops;
    running = false;
  }
  bool inputRunning() override { return running && inputWorks; }
  bool popMicrophone(unsigned char* packet, uint32_t len) override {
    std::lock_guard<std::mutex> hold(lock);
    if (mic.empty() || len != kBytes) return false;
    std::copy_n(reinterpret_cast<const unsigned char*>(mic.front().data()), kBytes, packet);
    mic.pop_front();
    return true;
  }
  void pushSpeaker(const unsigned char* packet, uint32_t len) override {
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(len, kBytes);
    Packet p;
    std::copy_n(packet, kBytes, reinterpret_cast<unsigned char*>(p.data()));
    speaker.push_back(p);
  }
  void pushMic(int value) {
    std::lock_guard<std::mutex> hold(lock);
    mic.push_back(filled(value));
  }
  size_t speakerCount() {
    std::lock_guard<std::mutex> hold(lock);
    return speaker.size();
  }

  std::mutex lock;
  std::deque<Packet> mic;
  std::vector<Packet> speaker;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> running{false};
  std::atomic<bool> inputWorks{true};
};

// The record callback has no context argument: it lands here.
std::mutex g_recordLock;
std::vector<Packet> g_records;

void recordPacket(const unsigned char* data, uint32_t len) {
  ASSERT_EQ(len, kBytes);
  Packet p;
  std::copy_n(data, kBytes, reinterpret_cast<unsigned char*>(p.data()));
  std::lock_guard<std::mutex> hold(g_recordLock);
  g_records.push_back(p);
}

size_t recordCount() {
  std::lock_guard<std::mutex> hold(g_recordLock);
  return g_records.size();
}

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> hold(g_recordLock);
      g_records.clear();
    }
    mixer.setRecordCallback(recordPacket);
  }

  void* create() {
    void* line = mixer.createLine();
    EXPECT_NE(line, nullptr);
    return line;
  }
  // One microphone-clocked round.
  void round(int mic) {
    devices.pushMic(mic);
    ASSERT_TRUE(mixer.runRound());
  }
  bool receive(void* line, int value) {
    const Packet p = filled(value);
    return mixer.setLineData(line, bytesOf(p), kBytes);
  }
  std::optional<Packet> sent(void* line) {
    Packet p{};
    uint32_t len = kBytes;
    if (!mixer.getLineData(line, reinterpret_cast<unsigned char*>(p.data()), len)) return std::nullopt;
    EXPECT_EQ(len, kBytes);
    return p;
  }
  // The first sample of the next outgoing packet; -99999 when none.
  int sentValue(void* line) {
    const std::optional<Packet> p = sent(line);
    return p ? (*p)[0] : -99999;
  }
  std::vector<unsigned char> sound(std::initializer_list<int> values) {
    std::vector<unsigned char> out;
    for (int v : values) {
      const Packet p = filled(v);
      out.insert(out.end(), bytesOf(p), bytesOf(p) + kBytes);
    }
    return out;
  }

  FakeDevices devices;
  qx::ManualClock clock;
  CAudioLineMixer mixer{devices, clock};
};

// --- Registry and handles ---

TEST_F(MixerTest, HoldsNinetyNineLinesAndTakesANewOneAfterADelete) {
  std::vector<void*> lines;
  for (int i = 0; i < CAudioLineMixer::kMaxLines; ++i) lines.push_back(create());
  std::vector<void*> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(mixer.createLine(), nullptr);
  EXPECT_EQ(mixer.lineCount(), 99);

  ASSERT_TRUE(mixer.deleteLine(lines[40]));
  void* again = mixer.createLine();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(mixer.createLine(), nullptr);
  EXPECT_EQ(mixer.packetSize(), kBytes);

  // All 99 still mix: each sends the microphone.
  round(7);
  lines[40] = again;
  for (void* line : lines) EXPECT_EQ(sentValue(line), 7);
}

TEST_F(MixerTest, DevicesStartWithTheFirstLineAndStopWithTheLast) {
  void* a = create();
  void* b = create();
  EXPECT_EQ(devices.starts, 1);
  EXPECT_TRUE(mixer.deleteLine(a));
  EXPECT_EQ(devices.stops, 0);
  EXPECT_FALSE(mixer.deleteLine(a));
  EXPECT_TRUE(mixer.deleteLine(b));
  EXPECT_EQ(devices.stops, 1);
  EXPECT_FALSE(mixer.runRound());

  create();
  EXPECT_EQ(devices.starts, 2);
  {
    FakeDevices other;
    {
      CAudioLineMixer owner(other, clock);
      owner.createLine();
    }
    EXPECT_EQ(other.starts, 1);
    EXPECT_EQ(other.stops, 1);
  }
}

TEST_F(MixerTest, StaleAndForeignHandlesFailWithoutTouchingLines) {
  void* stale = create();
  ASSERT_TRUE(mixer.deleteLine(stale));
  void* live = create();
  ASSERT_NE(live, stale);
  ASSERT_TRUE(receive(live, 1234));
  ASSERT_TRUE(mixer.setPlaybackBuffer(live, nullptr, nullptr, 0, 30, 40, 0, nullptr));

  int local = 0;
  const std::vector<unsigned char> snd = sound({5000});
  Packet buffer{};
  auto* raw = reinterpret_cast<unsigned char*>(buffer.data());
  for (void* bad : {stale, static_cast<void*>(&local), static_cast<void*>(nullptr),
                    reinterpret_cast<void*>(uintptr_t{1})}) {
    SCOPED_TRACE(bad);
    uint32_t len = kBytes;
    EXPECT_FALSE(mixer.setLineMute(bad, true));
    EXPECT_FALSE(receive(bad, 1));
    EXPECT_FALSE(mixer.getLineData(bad, raw, len));
    EXPECT_FALSE(mixer.setPlaybackBuffer(bad, nullptr, snd.data(), kBytes, 100, 100, 1, nullptr));
    EXPECT_FALSE(mixer.setOnHoldBuffer(bad, snd.data(), kBytes));
    EXPECT_FALSE(mixer.getOnHoldPacket(bad, raw, len));
    EXPECT_FALSE(mixer.setLineDetach(bad, true));
    EXPECT_EQ(mixer.getLineDataReadyEvent(bad), nullptr);
    int mic = 0, spk = 0, left = 0;
    EXPECT_FALSE(mixer.getPlaybackState(bad, mic, spk, left));
    EXPECT_FALSE(mixer.deleteLine(bad));
  }

  // The live line is as it was: attached, not muted, no on-hold sound, its
  // received packet and playback percents kept.
  EXPECT_EQ(mixer.lineCount(), 1);
  int mic = 0, spk = 0, left = 0;
  ASSERT_TRUE(mixer.getPlaybackState(live, mic, spk, left));
  EXPECT_EQ(mic, 30);
  EXPECT_EQ(spk, 40);
  round(10);
  ASSERT_EQ(devices.speaker.size(), 1u);
  EXPECT_EQ(devices.speaker[0][0], 1234);
  EXPECT_EQ(sentValue(live), 10);
}

// --- Line data, mute and on-hold ---

TEST_F(MixerTest, LineDataMustBeExactlyOnePacket) {
  void* line = create();
  std::vector<unsigned char> data(400, 0);
  for (uint32_t len : {0u, 1u, 319u, 321u, 640u}) {
    EXPECT_FALSE(mixer.setLineData(line, data.data(), len)) << len;
  }
  EXPECT_FALSE(mixer.setLineData(line, nullptr, kBytes));
  EXPECT_TRUE(mixer.setLineData(line, data.data(), kBytes));

  // Reading: nothing queued yet, then a buffer too short.
  EXPECT_FALSE(sent(line));
  round(5);
  Packet p{};
  uint32_t len = kBytes - 1;
  EXPECT_FALSE(mixer.getLineData(line, reinterpret_cast<unsigned char*>(p.data()), len));
  EXPECT_EQ(sentValue(line), 5);
}

TEST_F(MixerTest, MutedLineRefusesDataAndSendsZeros) {
  void* line = create();
  ASSERT_TRUE(receive(line, 900));
  round(100);  // one outgoing packet queued
  ASSERT_TRUE(receive(line, 900));
  ASSERT_TRUE(mixer.setLineMute(line, true));
  // Muting emptied both queues and refuses new data, whatever its length.
  EXPECT_FALSE(sent(line));
  EXPECT_FALSE(receive(line, 900));
  const std::vector<unsigned char> snd = sound({2000});
  EXPECT_FALSE(mixer.setPlaybackBuffer(line, nullptr, snd.data(), kBytes, 100, 100, 0, nullptr));

  // Without an on-hold sound the line sits the round out.
  round(100);
  EXPECT_FALSE(sent(line));

  // With one it sends again, but what is read is silence.
  ASSERT_TRUE(mixer.setOnHoldBuffer(line, snd.data(), snd.size()));
  round(100);
  const std::optional<Packet> out = sent(line);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, filled(0));

  ASSERT_TRUE(mixer.setLineMute(line, false));
  EXPECT_TRUE(receive(line, 900));
  round(100);
  EXPECT_EQ(sentValue(line), 100);
  ASSERT_FALSE(devices.speaker.empty());
  EXPECT_EQ(devices.speaker.back()[0], 900);
}

TEST_F(MixerTest, OnHoldSoundRepeatsEndlessly) {
  void* line = create();
  Packet p{};
  auto* raw = reinterpret_cast<unsigned char*>(p.data());
  uint32_t len = kBytes;
  EXPECT_FALSE(mixer.getOnHoldPacket(line, raw, len));

  // The partial third packet is ignored.
  std::vector<unsigned char> snd = sound({1, 2});
  snd.resize(snd.size() + 100, 0);
  ASSERT_TRUE(mixer.setOnHoldBuffer(line, snd.data(), snd.size()));
  for (int expected : {1, 2, 1, 2}) {
    len = 1000;
    ASSERT_TRUE(mixer.getOnHoldPacket(line, raw, len));
    EXPECT_EQ(len, kBytes);
    EXPECT_EQ(p[0], expected);
  }
  len = kBytes - 1;
  EXPECT_FALSE(mixer.getOnHoldPacket(line, raw, len));
  len = 0;
  EXPECT_FALSE(mixer.getOnHoldPacket(line, raw, len));
  len = kBytes;
  EXPECT_FALSE(mixer.getOnHoldPacket(line, nullptr, len));

  ASSERT_TRUE(mixer.setOnHoldBuffer(line, nullptr, 0));
  EXPECT_FALSE(mixer.getOnHoldPacket(line, raw, len));
}

TEST_F(MixerTest, DataReadyEventIsSetPerOutgoingPacket) {
  void* line = create();
  CEvent* ready = mixer.getLineDataReadyEvent(line);
  ASSERT_NE(ready, nullptr);
  EXPECT_FALSE(ready->wait(0));
  round(1);
  EXPECT_TRUE(ready->wait(0));
  EXPECT_FALSE(ready->wait(0));  // auto-reset
}

// --- Sample arithmetic ---

TEST(MixerArithmetic, SaturatesAndBlendsTowardZero) {
  struct Case {
    int a, b, percent, expected;
  };
  const Case cases[] = {
      {1000, 3000, 50, 2000},  {1001, 0, 25, 750},        {-1001, 0, 25, -750},
      {5, 32767, 100, 32767},  {-32767, 32767, 0, -32767}, {-32768, 0, 0, -32767},
  };
  for (const Case& c : cases) {
    int16_t a = static_cast<int16_t>(c.a);
    const int16_t b = static_cast<int16_t>(c.b);
    blend(&a, &b, 1, c.percent);
    EXPECT_EQ(a, c.expected) << c.a << " " << c.b << " " << c.percent;
  }
  const int adds[][3] = {{30000, 30000, 32767}, {-30000, -30000, -32767}, {100, -300, -200}};
  for (const auto& c : adds) {
    int16_t a = static_cast<int16_t>(c[0]);
    const int16_t b = static_cast<int16_t>(c[1]);
    addSaturated(&a, &b, 1);
    EXPECT_EQ(a, c[2]);
  }
}

// The conference summed the plain way: for each receiver, the other lines'
// packets one by one in line order, the first copied, the rest added saturating.
void orderedOtherLines(const std::vector<const int16_t*>& heard, const std::vector<int16_t*>& others,
                       std::vector<char>& held, int samples) {
  for (size_t i = 0; i < others.size(); ++i) {
    held[i] = 0;
    if (others[i] == nullptr) continue;
    for (size_t j = 0; j < heard.size(); ++j) {
      if (j == i || heard[j] == nullptr) continue;
      if (held[i]) {
        addSaturated(others[i], heard[j], samples);
      } else {
        std::copy_n(heard[j], samples, others[i]);
        held[i] = 1;
      }
    }
  }
}

// Each line's mix of the others, against the plain sum: bit for bit, the
// order of saturation kept, the first packet copied as it is (-32768 stays),
// lines that give or take nothing, and mixes longer than one pass.
TEST(MixerArithmetic, ConferenceIsTheOrderedSaturatingSumOfTheOtherLines) {
  struct Case {
    const char* name;
    // A line's value per sample; kNone: gives no packet. kDeaf: takes no mix.
    std::vector<int> values;
    std::vector<bool> deaf;
    std::vector<int> expected;  // each line's mix; kNone when not held
  };
  constexpr int kNone = 99999;
  const Case cases[] = {
      {"three lines", {1000, 2000, 4000}, {}, {6000, 5000, 3000}},
      // 20000 + 20000 saturates before -20000 comes: 12767, not 20000.
      {"saturation in line order", {20000, 20000, -20000, 0}, {}, {0, 0, 32767, 12767}},
      {"back from the top", {-20000, 30000, 30000, -30000}, {}, {2767, -20000, -20000, 32767}},
      {"a lone packet is copied", {-32768, kNone, kNone}, {}, {kNone, -32768, -32768}},
      {"two limits", {-32768, -32768, 5}, {}, {-32763, -32763, -32767}},
      {"no packets", {kNone, kNone}, {}, {kNone, kNone}},
      {"one giver hears nobody", {kNone, 700, kNone}, {}, {700, kNone, 700}},
      {"deaf lines still give", {100, 200, 400}, {true, false, true}, {kNone, 500, kNone}},
  };
  constexpr int kLong = 333;  // more than one pass of the mix, and a part
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.values.size();
    std::vector<std::vector<int16_t>> packets(n), mixes(n, std::vector<int16_t>(kLong, 7));
    std::vector<const int16_t*> heard(n);
    std::vector<int16_t*> others(n);
    for (size_t i = 0; i < n; ++i) {
      packets[i].assign(kLong, static_cast<int16_t>(c.values[i]));
      heard[i] = c.values[i] == kNone ? nullptr : packets[i].data();
      const bool deaf = i < c.deaf.size() && c.deaf[i];
      others[i] = deaf ? nullptr : mixes[i].data();
    }
    std::array<bool, 8> held{};
    mixOtherLines(heard.data(), others.data(), held.data(), static_cast<int>(n), kLong);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(held[i], c.expected[i] != kNone) << "line " << i;
      const int16_t want = c.expected[i] == kNone ? 7 : static_cast<int16_t>(c.expected[i]);
      EXPECT_EQ(mixes[i], std::vector<int16_t>(kLong, want)) << "line " << i;
    }
  }

  // Loud random lines, up to 99, against the plain sum.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int lines : {2, 3, 7, 40, 99}) {
    for (int samples : {1, 160, 161, 480}) {
      SCOPED_TRACE(testing::Message() << lines << " lines, " << samples << " samples");
      std::vector<std::vector<int16_t>> packets(static_cast<size_t>(lines), std::vector<int16_t>(samples));
      for (auto& p : packets) {
        // Now full scale, now quiet: sums that saturate and come back.
        const int scale = next() % 3 == 0 ? 600 : 32768;
        for (auto& v : p) v = static_cast<int16_t>(static_cast<int>(next() % (2 * scale)) - scale);
      }
      std::vector<const int16_t*> heard(static_cast<size_t>(lines));
      std::vector<int16_t*> mine(static_cast<size_t>(lines)), plain(static_cast<size_t>(lines));
      std::vector<std::vector<int16_t>> mineMix(heard.size(), std::vector<int16_t>(samples));
      std::vector<std::vector<int16_t>> plainMix = mineMix;
      for (size_t i = 0; i < heard.size(); ++i) {
        heard[i] = next() % 5 == 0 ? nullptr : packets[i].data();
        const bool deaf = next() % 7 == 0;
        mine[i] = deaf ? nullptr : mineMix[i].data();
        plain[i] = deaf ? nullptr : plainMix[i].data();
      }
      std::array<bool, CAudioLineMixer::kMaxLines> held{};
      std::vector<char> plainHeld(heard.size());
      mixOtherLines(heard.data(), mine.data(), held.data(), lines, samples);
      orderedOtherLines(heard, plain, plainHeld, samples);
      for (size_t i = 0; i < heard.size(); ++i) {
        ASSERT_EQ(held[i], plainHeld[i] != 0) << "line " << i;
        ASSERT_EQ(mineMix[i], plainMix[i]) << "line " << i;
      }
    }
  }
}

// --- Playback ---

struct DoneLog {
  std::vector<std::pair<void*, uint32_t>> calls;
  int roundsAtCall = -1;
  int rounds = 0;
};

void logDone(void* user, uint32_t reason) {
  auto* log = static_cast<DoneLog*>(user);
  log->calls.emplace_back(user, reason);
  log->roundsAtCall = log->rounds;
}

TEST_F(MixerTest, CountedPlaybackEndsWithTheCallbackAndClears) {
  void* line = create();
  DoneLog log;
  const std::vector<unsigned char> snd = sound({1000, 2000, 3000});
  ASSERT_TRUE(mixer.setPlaybackBuffer(line, &log, snd.data(), snd.size(), 100, 60, 2,
                                      logDone));
  std::vector<int> out;
  for (log.rounds = 1; log.rounds <= 8; ++log.rounds) {
    round(7);
    out.push_back(sentValue(line));
  }
  EXPECT_EQ(out, (std::vector<int>{1000, 2000, 3000, 1000, 2000, 3000, 7, 7}));
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].first, &log);
  EXPECT_EQ(log.calls[0].second, 0u);
  EXPECT_EQ(log.roundsAtCall, 6);
  int mic = -1, spk = -1, left = 0;
  ASSERT_TRUE(mixer.getPlaybackState(line, mic, spk, left));
  EXPECT_EQ(mic, 0);
  EXPECT_EQ(spk, 0);
  EXPECT_EQ(left, -1);
}

TEST_F(MixerTest, PlaybackPercentsAndEndlessSounds) {
  void* line = create();
  const std::vector<unsigned char> snd = sound({3000});
  // Out-of-range percents keep the defaults of 50.
  ASSERT_TRUE(mixer.setPlaybackBuffer(line, nullptr, snd.data(), snd.size(), -1, 101, 0, nullptr));
  int mic = 0, spk = 0, left = 0;
  ASSERT_TRUE(mixer.getPlaybackState(line, mic, spk, left));
  EXPECT_EQ(mic, 50);
  EXPECT_EQ(spk, 50);
  EXPECT_EQ(left, -1);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(receive(line, 1000));
    round(1000);
    EXPECT_EQ(sentValue(line), 2000);
    EXPECT_EQ(devices.speaker.back()[0], 2000);
  }
  // A sound shorter than a packet clears the playback.
  ASSERT_TRUE(mixer.setPlaybackBuffer(line, nullptr, snd.data(), kBytes - 1, 100, 100, 0, nullptr));
  round(1000);
  EXPECT_EQ(sentValue(line), 1000);
}

TEST_F(MixerTest, SpeakerOnlyPlaybackStillEndsAndReports) {
  void* line = create();
  DoneLog log;
  const std::vector<unsigned char> snd = sound({3000, 3000});
  ASSERT_TRUE(mixer.setPlaybackBuffer(line, &log, snd.data(), snd.size(), 0, 100, 1, logDone));
  for (log.rounds = 1; log.rounds <= 3; ++log.rounds) {
    ASSERT_TRUE(receive(line, 10));
    round(10);
    EXPECT_EQ(sentValue(line), 10);  // nothing of the sound goes out
  }
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.roundsAtCall, 2);
  EXPECT_EQ(devices.speaker[0][0], 3000);
  EXPECT_EQ(devices.speaker[2][0], 10);
}

struct Chain {
  CAudioLineMixer* mixer = nullptr;
  void* line = nullptr;
  std::vector<unsigned char> next;
  int calls = 0;
  bool registryFree = false;
};

void chainNext(void* user, uint32_t) {
  auto* chain = static_cast<Chain*>(user);
  ++chain->calls;
  // Another thread must get the registry: the callback runs outside it.
  // Detached, so a registry held by mistake fails the test instead of
  // hanging it; the thread ends once the round lets go.
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> got = reached->get_future();
  CAudioLineMixer* mixer = chain->mixer;
  std::thread([mixer, reached] {
    mixer->lineCount();
    reached->set_value();
  }).detach();
  chain->registryFree = got.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!chain->registryFree) return;
  chain->mixer->setPlaybackBuffer(chain->line, nullptr, chain->next.data(), chain->next.size(),
                                  100, 100, 0, nullptr);
}

TEST_F(MixerTest, SoundChainedFromTheDoneCallbackIsKept) {
  void* line = create();
  Chain chain{&mixer, line, sound({5000}), 0, false};
  const std::vector<unsigned char> first = sound({1000});
  ASSERT_TRUE(mixer.setPlaybackBuffer(line, &chain, first.data(), first.size(), 100, 100, 1,
                                      chainNext));
  std::vector<int> out;
  for (int i = 0; i < 4; ++i) {
    round(7);
    out.push_back(sentValue(line));
  }
  EXPECT_EQ(chain.calls, 1);
  EXPECT_TRUE(chain.registryFree);
  EXPECT_EQ(out, (std::vector<int>{1000, 5000, 5000, 5000}));
  int mic = 0, spk = 0, left = 0;
  ASSERT_TRUE(mixer.getPlaybackState(line, mic, spk, left));
  EXPECT_EQ(mic, 100);
  EXPECT_EQ(left, -1);
}

// --- Mixing and conference ---

TEST_F(MixerTest, ReceivedPacketsThatStandCatchUpOnce) {
  // The peer's stream started 100 ms before our microphone: five packets
  // stand in the line's queue while one arrives per round.
  void* line = create();
  for (int v = 1; v <= 5; ++v) ASSERT_TRUE(receive(line, v));
  for (int r = 0; r < 20; ++r) {
    ASSERT_TRUE(receive(line, 100 + r));
    round(0);
  }
  std::vector<int> played;
  for (const Packet& p : devices.speaker) played.push_back(p[0]);
  // Ten rounds found six: the five oldest went at once, after that each
  // round plays what just came.
  std::vector<int> expected = {1, 2, 3, 4, 5, 100, 101, 102, 103};
  for (int r = 9; r < 20; ++r) expected.push_back(100 + r);
  EXPECT_EQ(played, expected);
  // Hold and resume start on an empty queue.
  ASSERT_TRUE(mixer.setLineMute(line, true));
  ASSERT_TRUE(mixer.setLineMute(line, false));
  ASSERT_TRUE(receive(line, 7));
  round(0);
  EXPECT_EQ(devices.speaker.back()[0], 7);
}

TEST_F(MixerTest, TwoFullScaleLinesSaturateAtTheSpeaker) {
  void* a = create();
  void* b = create();
  for (int value : {30000, -30000}) {
    ASSERT_TRUE(receive(a, value));
    ASSERT_TRUE(receive(b, value));
    round(0);
  }
  ASSERT_EQ(devices.speaker.size(), 2u);
  EXPECT_EQ(devices.speaker[0], filled(32767));
  EXPECT_EQ(devices.speaker[1], filled(-32767));
}

TEST_F(MixerTest, EachLineSendsTheMicrophonePlusTheOtherLines) {
  void* a = create();
  void* b = create();
  void* c = create();
  for (int r = 0; r < 2; ++r) {
    ASSERT_TRUE(receive(a, 1000));
    ASSERT_TRUE(receive(b, 2000));
    ASSERT_TRUE(receive(c, 4000));
    round(100);
  }
  // Round one: the microphone alone; round two adds last round's others.
  EXPECT_EQ(sentValue(a), 100);
  EXPECT_EQ(sentValue(b), 100);
  EXPECT_EQ(sentValue(c), 100);
  EXPECT_EQ(sentValue(a), 6100);
  EXPECT_EQ(sentValue(b), 5100);
  EXPECT_EQ(sentValue(c), 3100);
  ASSERT_EQ(devices.speaker.size(), 2u);
  EXPECT_EQ(devices.speaker[1][0], 7000);
}

// Through the rounds: each line sends the microphone plus what the others
// received last round, summed in line order (20000 + 20000 saturates before
// -20000 comes); a detached line hears and gives nothing, a held one sends
// nothing.
TEST_F(MixerTest, EachLineSendsTheOthersSummedInLineOrder) {
  struct Line {
    int received;
    bool detached, muted;
    int sends;  // in the second round; -99999: nothing
  };
  const Line table[] = {
      {20000, false, false, 100}, {20000, false, false, 100}, {-20000, false, false, 32767},
      {0, false, false, 12867},   {7000, true, false, 0},     {5000, false, true, -99999},
  };
  std::vector<void*> lines;
  for (const Line& l : table) {
    lines.push_back(create());
    ASSERT_TRUE(mixer.setLineDetach(lines.back(), l.detached));
    ASSERT_TRUE(mixer.setLineMute(lines.back(), l.muted));
  }
  for (int r = 0; r < 2; ++r) {
    for (size_t i = 0; i < lines.size(); ++i) receive(lines[i], table[i].received);
    round(100);
    for (size_t i = 0; i < lines.size(); ++i) {
      // The first round sends the microphone alone (silence when detached).
      const int first = table[i].muted ? -99999 : table[i].detached ? 0 : 100;
      EXPECT_EQ(sentValue(lines[i]), r == 0 ? first : table[i].sends) << "line " << i << ", round " << r;
    }
  }
  ASSERT_EQ(devices.speaker.size(), 2u);
  EXPECT_EQ(devices.speaker[1], filled(12767));
}

TEST_F(MixerTest, DetachedLineIsLeftOutOfSpeakerAndConference) {
  void* a = create();
  void* b = create();
  void* d = create();
  ASSERT_TRUE(mixer.setLineDetach(d, true));
  const std::vector<unsigned char> snd = sound({3000});
  ASSERT_TRUE(mixer.setPlaybackBuffer(d, nullptr, snd.data(), snd.size(), 50, 0, 0, nullptr));
  for (int r = 0; r < 2; ++r) {
    ASSERT_TRUE(receive(a, 1000));
    ASSERT_TRUE(receive(d, 7000));
    round(100);
  }
  ASSERT_EQ(devices.speaker.size(), 2u);
  EXPECT_EQ(devices.speaker[1][0], 1000);
  EXPECT_EQ(sentValue(a), 100);
  EXPECT_EQ(sentValue(a), 100);  // nothing of d's 7000
  EXPECT_EQ(sentValue(b), 100);
  EXPECT_EQ(sentValue(b), 1100);
  // d hears silence instead of the microphone, and neither a's audio, but
  // its own playback still goes out.
  EXPECT_EQ(sentValue(d), 1500);
  EXPECT_EQ(sentValue(d), 1500);

  // Attached again it takes part from the next round.
  ASSERT_TRUE(mixer.setLineDetach(d, false));
  ASSERT_TRUE(receive(d, 7000));
  round(100);
  EXPECT_EQ(devices.speaker.back()[0], 7000);
}

TEST_F(MixerTest, SingleDetachedLineReachesNoSpeaker) {
  void* d = create();
  ASSERT_TRUE(mixer.setLineDetach(d, true));
  ASSERT_TRUE(receive(d, 7000));
  round(100);
  EXPECT_TRUE(devices.speaker.empty());
  EXPECT_EQ(sentValue(d), 0);
}

// --- Record callback ---

TEST_F(MixerTest, RecordCallbackGetsEveryRoundsMicrophoneAndSpeakerMix) {
  void* a = create();
  void* b = create();
  EXPECT_FALSE(mixer.runRound());  // no microphone packet: no round
  EXPECT_EQ(recordCount(), 0u);

  round(1);                      // nothing received
  ASSERT_TRUE(receive(a, 500));
  round(2);                      // one line received
  ASSERT_TRUE(receive(a, 30000));
  ASSERT_TRUE(receive(b, 30000));
  round(3);                      // saturated mix
  round(4);

  std::lock_guard<std::mutex> hold(g_recordLock);
  ASSERT_EQ(g_records.size(), 4u);
  EXPECT_EQ(g_records[0], filled(1));
  EXPECT_EQ(g_records[1], filled(502));
  EXPECT_EQ(g_records[2], filled(32767));
  EXPECT_EQ(g_records[3], filled(4));
}

TEST_F(MixerTest, RecordCallbackCanBeSwitchedOff) {
  create();
  EXPECT_EQ(mixer.recordCallback(), &recordPacket);
  mixer.setRecordCallback(nullptr);
  EXPECT_EQ(mixer.recordCallback(), nullptr);
  round(1);
  EXPECT_EQ(recordCount(), 0u);
}

// --- Clocking without a microphone ---

TEST_F(MixerTest, SilentClockDrivesRoundsWhileTheInputIsStopped) {
  devices.inputWorks = false;
  void* line = create();
  const std::vector<unsigned char> snd = sound({3000});
  ASSERT_TRUE(mixer.setPlaybackBuffer(line, nullptr, snd.data(), snd.size(), 100, 0, 0, nullptr));

  EXPECT_FALSE(mixer.poll());  // arms the clock
  clock.advance(19);
  EXPECT_FALSE(mixer.poll());
  clock.advance(1);
  EXPECT_TRUE(mixer.poll());
  EXPECT_FALSE(mixer.poll());
  clock.advance(20);
  ASSERT_TRUE(receive(line, 1200));
  EXPECT_TRUE(mixer.poll());
  // A long stall gives one round, not a burst.
  clock.advance(1000);
  EXPECT_TRUE(mixer.poll());
  EXPECT_FALSE(mixer.poll());

  EXPECT_EQ(recordCount(), 3u);
  EXPECT_EQ(sentValue(line), 3000);  // the sound goes out over silence
  ASSERT_EQ(devices.speaker.size(), 1u);
  EXPECT_EQ(devices.speaker[0][0], 1200);
  {
    std::lock_guard<std::mutex> hold(g_recordLock);
    EXPECT_EQ(g_records[1][0], 1200);  // silence plus the speaker mix
  }

  // Once the input runs, only its packets clock the mixer.
  devices.inputWorks = true;
  clock.advance(100);
  EXPECT_FALSE(mixer.poll());
  devices.pushMic(9);
  EXPECT_TRUE(mixer.poll());
  EXPECT_EQ(recordCount(), 4u);
}

// Without a running microphone the manager thread keeps the 20 ms clock;
// with one, the thread that recorded a packet runs its round (no hand-over
// to another thread), and the manager thread stays asleep until the input
// stops.
TEST_F(MixerTest, ManagerThreadKeepsTheSilentClockAndRecordedPacketsMixWhereRecorded) {
  devices.inputWorks = false;
  create();
  CAudioLineManagerThread thread(mixer);
  ASSERT_TRUE(thread.start());
  const auto silentRounds = [&](size_t count) {
    const size_t before = recordCount();
    for (int i = 0; i < 400 && recordCount() < before + count; ++i) {
      clock.advance(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return recordCount() - before;
  };
  EXPECT_GE(silentRounds(3), 3u);

  devices.inputWorks = true;
  thread.inputChanged();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // it looks, then sleeps
  const size_t before = recordCount();
  for (int v = 1; v <= 3; ++v) devices.pushMic(v);
  thread.takeRecorded();
  EXPECT_EQ(recordCount(), before + 3) << "every recorded packet mixed before takeRecorded returned";
  // The clock no longer drives rounds, and nothing else takes the packets.
  clock.advance(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(recordCount(), before + 3);
  devices.pushMic(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(recordCount(), before + 3) << "the manager thread took a recorded packet";
  thread.takeRecorded();
  EXPECT_EQ(recordCount(), before + 4);

  devices.inputWorks = false;
  thread.inputChanged();
  EXPECT_GE(silentRounds(2), 2u) << "the stopped input did not hand the clock back";
  thread.stopAndJoin();
}

// The thread sleeps while no line exists: a line created later still gets
// its rounds, so the creation woke it; so does the next line after the
// last one went.
TEST_F(MixerTest, ManagerThreadSleepsWithoutLinesAndWakesForANewOne) {
  devices.inputWorks = false;
  CAudioLineManagerThread thread(mixer);
  ASSERT_TRUE(thread.start());
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // asleep by now
    const size_t before = recordCount();
    void* line = create();
    for (int i = 0; i < 400 && recordCount() < before + 2; ++i) {
      clock.advance(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(recordCount(), before + 2);
    EXPECT_TRUE(mixer.deleteLine(line));
  }
  thread.stopAndJoin();
}

// After a round the lines' consumer is told once, however many lines sent;
// a held line without hold sound sends nothing and tells nobody.
TEST_F(MixerTest, LineDataCallbackOncePerRoundThatGaveLinesPackets) {
  static std::atomic<int> calls{0};
  calls = 0;
  int user = 0;
  static void* seenUser = nullptr;
  mixer.setLineDataCallback([](void* u) {
    seenUser = u;
    ++calls;
  }, &user);
  void* a = create();
  void* b = create();
  round(1);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(seenUser, &user);
  mixer.setLineMute(a, true);
  mixer.setLineMute(b, true);
  round(2);
  EXPECT_EQ(calls.load(), 1) << "no line had a packet to send";
  EXPECT_FALSE(sent(a));
  mixer.setLineMute(b, false);
  round(3);
  EXPECT_EQ(calls.load(), 2);
  mixer.setLineDataCallback(nullptr, nullptr);
  round(4);
  EXPECT_EQ(calls.load(), 2);
}

// What the round callback hands a line at the start of a round plays in
// that round: a receiver that fills the lines there need not wake between
// rounds. A round without a microphone packet does not run and does not
// ask it; once off, it is not called.
TEST_F(MixerTest, WhatTheRoundCallbackHandsALinePlaysInThatRound) {
  struct Feed {
    FakeDevices* devices;
    CAudioLineMixer* mixer;
    void* line;
    int value;
    int calls;
    size_t speakerAtCall;
  };
  void* line = create();
  Feed feed{&devices, &mixer, line, 0, 0, 0};
  mixer.setRoundCallback(
      [](void* u) {
        auto& f = *static_cast<Feed*>(u);
        ++f.calls;
        f.speakerAtCall = f.devices->speakerCount();
        const Packet p = filled(f.value);
        EXPECT_TRUE(f.mixer->setLineData(f.line, bytesOf(p), kBytes));
      },
      &feed);
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    feed.value = 1000 * i;
    round(1);
    EXPECT_EQ(feed.calls, i);
    EXPECT_EQ(feed.speakerAtCall, size_t(i - 1)) << "called before the round's speaker packet";
    ASSERT_EQ(devices.speakerCount(), size_t(i));
    EXPECT_EQ(devices.speaker.back(), filled(1000 * i)) << "played a round late";
    EXPECT_FALSE(mixer.runRound()) << "no microphone packet yet";
    EXPECT_EQ(feed.calls, i) << "asked for a round that did not run";
  }
  mixer.setRoundCallback(nullptr, nullptr);
  round(1);
  EXPECT_EQ(feed.calls, 4);
}

}  // namespace
}  // namespace sondel

namespace sondel {
namespace {

// Exports on two threads while the manager thread mixes: nothing may race
// or outlive its line (checked by the sanitizers).
TEST_F(MixerTest, ExportsAndRoundsRunConcurrently) {
  devices.inputWorks = false;
  void* keep = create();  // keeps the devices and the silent clock running
  std::atomic<bool> stop{false};
  CAudioLineManagerThread thread(mixer);
  ASSERT_TRUE(thread.start());
  std::thread ticker([&] {
    while (!stop) {
      clock.advance(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto churn = [&] {
    const std::vector<unsigned char> snd = sound({100, 200});
    for (int i = 0; i < 150; ++i) {
      void* line = mixer.createLine();
      if (line == nullptr) continue;
      receive(line, i);
      mixer.setPlaybackBuffer(line, nullptr, snd.data(), snd.size(), 50, 50, 1, nullptr);
      mixer.setLineDetach(line, i % 3 == 0);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      sent(line);
      mixer.setLineMute(line, i % 2 == 0);
      EXPECT_TRUE(mixer.deleteLine(line));
    }
  };
  std::thread a(churn);
  std::thread b(churn);
  a.join();
  b.join();
  stop = true;
  ticker.join();
  thread.stopAndJoin();
  EXPECT_EQ(mixer.lineCount(), 1);
  EXPECT_TRUE(mixer.deleteLine(keep));
  EXPECT_EQ(devices.starts, devices.stops);
}

}  // namespace
}  // namespace sondel

namespace sondel {
namespace {

// Lines created, attached, detached, held and deleted on two threads while
// the rounds run: the conference of the lines that stay is the same sum in
// every round (the churned lines give no packets), and nothing races
// (checked by the sanitizers).
TEST_F(MixerTest, LinesChurnedWhileRoundsRunLeaveTheOthersSumsAlone) {
  struct Feed {
    CAudioLineMixer* mixer;
    std::array<void*, 3> lines;
  };
  Feed feed{&mixer, {create(), create(), create()}};
  mixer.setRoundCallback(
      [](void* u) {
        auto& f = *static_cast<Feed*>(u);
        const std::array<int, 3> v = {1000, 2000, 30000};
        for (size_t i = 0; i < f.lines.size(); ++i) {
          const Packet p = filled(v[i]);
          EXPECT_TRUE(f.mixer->setLineData(f.lines[i], bytesOf(p), kBytes));
        }
      },
      &feed);
  std::atomic<int> running{2};
  auto churn = [&](int seed) {
    const std::vector<unsigned char> snd = sound({100, 200});
    for (int i = 0; i < 200; ++i) {
      void* line = mixer.createLine();
      if (line == nullptr) continue;
      mixer.setPlaybackBuffer(line, nullptr, snd.data(), snd.size(), 50, 50, 0, nullptr);
      mixer.setLineDetach(line, (i + seed) % 3 == 0);
      std::this_thread::yield();
      sent(line);
      mixer.setLineMute(line, (i + seed) % 2 == 0);
      mixer.setLineDetach(line, false);
      EXPECT_TRUE(mixer.deleteLine(line));
    }
    --running;
  };
  std::thread a(churn, 0);
  std::thread b(churn, 1);
  int rounds = 0;
  for (int mic = 1; running > 0 || rounds < 50; ++mic, ++rounds) {
    round(mic);
    const int others[] = {2000 + 30000, 1000 + 30000, 1000 + 2000};
    for (size_t i = 0; i < feed.lines.size(); ++i) {
      const int want = rounds == 0 ? mic : std::min(32767, mic + others[i]);
      ASSERT_EQ(sent(feed.lines[i]), filled(want)) << "line " << i << ", round " << rounds;
    }
    ASSERT_EQ(devices.speaker.back(), filled(32767));
  }
  a.join();
  b.join();
  mixer.setRoundCallback(nullptr, nullptr);
  EXPECT_EQ(mixer.lineCount(), 3);
}

}  // namespace
}  // namespace sondel
