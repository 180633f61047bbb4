// RTP streams without the worker: what process() and the senders queue on
// the stream's UDP session, and what they make of received datagrams.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "platform/clock.h"
#include "shared/tests/address_util.h"
#include "tesmar/audio_stream.h"
#include "tesmar/codec_table.h"
#include "tesmar/library_state.h"
#include "tesmar/media_worker.h"
#include "tesmar/rtp_packet.h"
#include "tesmar/rtp_stream.h"
#include "tesmar/tests/stream_test_util.h"

namespace tesmar {
namespace {

using Bytes = std::vector<uint8_t>;

sockaddr_in peerAddress(uint16_t port = 40000) { return qxtest::loopbackAddress(port); }

using streamtest::drain;

Bytes rtp(uint16_t sequence, int payloadType, const Bytes& payload, uint32_t timestamp = 1000, bool marker = false) {
  CRTPPacket p;
  p.setPayloadType(payloadType);
  p.setMarker(marker);
  p.setSequenceNumber(sequence);
  p.setTimestamp(timestamp);
  p.setSsrc(0x11223344);
  p.setPayload(payload.data(), payload.size());
  p.assemble();
  return Bytes(p.data(), p.data() + p.length());
}

// A base stream whose protected senders the tests may call.
class TestStream : public CRTPStream {
 public:
  explicit TestStream(qx::Clock* clock) : CRTPStream(nullptr, false, clock) {}
  using CRTPStream::getIncomingPacket;
  using CRTPStream::sendEncodedData;
  void setStep(uint32_t step) { m_timestampStep = step; }
};

class RtpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    libraryCallbacks().reset();
  }
  void TearDown() override { libraryCallbacks().reset(); }
  qx::ManualClock m_clock;
};

TEST_F(RtpStreamTest, DestinationHelloAndKeepAlive) {
  TestStream stream(&m_clock);
  EXPECT_FALSE(stream.setDestinationAddress("no.such.host.invalid", 5004));
  EXPECT_TRUE(drain(stream.session()).empty());
  ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
  auto sent = drain(stream.session());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), "hello");
  EXPECT_TRUE(stream.setDestinationAddress("", 0));
  EXPECT_TRUE(drain(stream.session()).empty()) << "no hello without an address";

  // A new stream is held: nothing but a "png" every 10 s.
  ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
  drain(stream.session());
  stream.process();
  m_clock.advance(9999);
  stream.process();
  EXPECT_TRUE(drain(stream.session()).empty());
  m_clock.advance(1);
  stream.process();
  sent = drain(stream.session());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), "png");
  stream.setOnHold(false, nullptr, 0);
  m_clock.advance(20000);
  stream.process();
  stream.process();
  EXPECT_TRUE(drain(stream.session()).empty()) << "no keep-alive while media flows";
}

TEST_F(RtpStreamTest, SequenceCheck) {
  struct Case {
    std::vector<uint16_t> sequence;
    int accepted;
  };
  for (const Case& c : {Case{{1000, 1001, 999}, 2}, Case{{1000, 1001, 900}, 3}, Case{{65535, 0}, 2},
                        Case{{5, 5}, 1}, Case{{10, 11, 12, 13}, 4}, Case{{100, 0}, 2}, Case{{100, 1}, 1}}) {
    TestStream stream(&m_clock);
    const sockaddr_in from = peerAddress();
    int accepted = 0;
    for (uint16_t s : c.sequence) {
      const Bytes d = rtp(s, 0, Bytes(160, 0xFF));
      stream.session().addIncomingData(&from, d.data(), d.size());
      accepted += stream.getIncomingPacket() ? 1 : 0;
    }
    EXPECT_EQ(accepted, c.accepted) << c.sequence.back();
  }
  // hello, png and junk are no packets.
  TestStream stream(&m_clock);
  const sockaddr_in from = peerAddress();
  for (const char* text : {"hello", "png", "abcdefghijklmnop"}) {
    stream.session().addIncomingData(&from, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    EXPECT_FALSE(stream.getIncomingPacket()) << text;
  }
}

TEST_F(RtpStreamTest, LargeUnitsAreCutIntoPackets) {
  TestStream stream(&m_clock);
  stream.setStep(160);
  stream.setPayloadType(34);
  ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
  drain(stream.session());
  const Bytes unit(2500, 7);
  stream.sendEncodedData(unit.data(), unit.size());
  const auto sent = drain(stream.session());
  ASSERT_EQ(sent.size(), 3u);
  CRTPPacket p[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p[i].parse(sent[static_cast<size_t>(i)].data(), sent[static_cast<size_t>(i)].size()));
  size_t n0, n1, n2;
  p[0].getPayload(&n0);
  p[1].getPayload(&n1);
  p[2].getPayload(&n2);
  EXPECT_EQ(n0, 1000u);
  EXPECT_EQ(n1, 1000u);
  EXPECT_EQ(n2, 500u);
  EXPECT_EQ(static_cast<uint16_t>(p[1].sequenceNumber() - p[0].sequenceNumber()), 1);
  EXPECT_EQ(static_cast<uint16_t>(p[2].sequenceNumber() - p[1].sequenceNumber()), 1);
  EXPECT_FALSE(p[0].marker());
  EXPECT_FALSE(p[1].marker());
  EXPECT_TRUE(p[2].marker());
  EXPECT_EQ(p[0].payloadType(), 34);
  EXPECT_EQ(p[1].ssrc(), p[0].ssrc());
}

// A base stream whose microphone gives one 20 ms packet per 20 ms of the
// test's clock, so that events and audio share one time line.
class ClockedSource : public TestStream {
 public:
  explicit ClockedSource(qx::ManualClock* clock) : TestStream(clock), m_nextPacketAt(clock->nowMs()) {
    setStep(160);
  }

 protected:
  bool readLocalMedia() override {
    if (clock().nowMs() < m_nextPacketAt) return false;
    m_nextPacketAt += 20;
    m_localMediaLength = 160;
    std::memset(m_localMedia.data(), 0x11, m_localMediaLength);
    return true;
  }

 private:
  int64_t m_nextPacketAt;
};

// An RTP packet the stream sent, with the test clock's time.
struct Sent {
  int64_t at = 0;
  int payloadType = -1;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  bool marker = false;
  bool padding = false;
  Bytes payload;

  bool parse(const Bytes& datagram) {
    CRTPPacket p;
    if (!p.parse(datagram.data(), datagram.size())) return false;
    payloadType = p.payloadType();
    sequence = p.sequenceNumber();
    timestamp = p.timestamp();
    marker = p.marker();
    padding = p.hasPadding();
    size_t n = 0;
    const uint8_t* data = p.getPayload(&n);
    payload.assign(data, data + n);
    return true;
  }
};

void xorEncrypt(void*, const unsigned char* in, uint32_t inLen, unsigned char* out, uint32_t* outLen,
                unsigned char* trailer, uint32_t* trailerLen) {
  for (uint32_t i = 0; i < inLen; ++i) out[i] = static_cast<unsigned char>(in[i] ^ 0x5A);
  *outLen = inLen;
  std::memcpy(trailer, "KEY", 3);
  *trailerLen = 3;
}

TEST_F(RtpStreamTest, TelephoneEventsArePacedAndReplaceTheAudio) {
  libraryCallbacks().encrypt = xorEncrypt;
  ClockedSource stream(&m_clock);
  stream.setOnHold(false, nullptr, 0);
  stream.setEncryption(true);
  ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
  drain(stream.session());
  EXPECT_FALSE(stream.sendDTMF(101, 'q', true, false));
  EXPECT_TRUE(stream.sendDTMF(101, '5', false, false));
  EXPECT_FALSE(stream.eventsPending()) << "no events without RFC 2833";

  // One pass per millisecond, as the worker runs; two digits come at 65 ms.
  const int64_t t0 = m_clock.nowMs();
  std::vector<Sent> sent;
  for (int ms = 0; ms < 600; ++ms) {
    if (ms == 65) {
      ASSERT_TRUE(stream.sendDTMF(101, '5', true, false));
      ASSERT_TRUE(stream.sendDTMF(101, '#', true, false));
    }
    stream.process();
    for (const Bytes& d : drain(stream.session())) {
      Sent s;
      s.at = m_clock.nowMs() - t0;
      ASSERT_TRUE(s.parse(d));
      sent.push_back(s);
    }
    m_clock.advance(1);
  }
  EXPECT_FALSE(stream.eventsPending());

  // One sequence: every packet, audio or event, follows the one before.
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(sent[i].sequence - sent[i - 1].sequence), 1) << i;
  }
  std::vector<const Sent*> events, audio;
  for (const Sent& s : sent) (s.payloadType == 101 ? events : audio).push_back(&s);
  ASSERT_EQ(events.size(), 14u) << "two digits of seven packets";
  const uint16_t durations[] = {160, 320, 480, 640, 800, 800, 800};
  for (size_t digit = 0; digit < 2; ++digit) {
    const uint8_t code = digit == 0 ? 5 : 11;
    const Sent& first = *events[digit * 7];
    // The event stands where the next audio packet would have: its
    // timestamp is that audio's.
    const Sent* before = nullptr;
    for (const Sent* a : audio) {
      if (a->at < first.at) before = a;
    }
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(first.timestamp, before->timestamp + 160) << digit;
    for (size_t k = 0; k < 7; ++k) {
      const Sent& e = *events[digit * 7 + k];
      EXPECT_EQ(e.at - first.at, static_cast<int64_t>(20 * k)) << "one packet per 20 ms: " << digit << "/" << k;
      const bool end = k >= 4;
      const Bytes expected = {code, static_cast<uint8_t>(end ? 0x8A : 0x0A), static_cast<uint8_t>(durations[k] >> 8),
                              static_cast<uint8_t>(durations[k])};
      EXPECT_EQ(e.payload, expected) << digit << "/" << k;
      EXPECT_EQ(e.timestamp, first.timestamp) << digit << "/" << k;
      EXPECT_EQ(e.marker, k == 0) << "the marker starts the event: " << digit << "/" << k;
      EXPECT_FALSE(e.padding) << "events are never encrypted";
    }
    // No audio while the digit holds the stream (140 ms).
    for (const Sent* a : audio) {
      EXPECT_FALSE(a->at >= first.at && a->at < first.at + 140) << "audio at " << a->at << " during digit " << digit;
    }
  }
  EXPECT_GE(events[7]->at - events[6]->at, 20 + 40) << "a pause between digits";
  EXPECT_NE(events[7]->timestamp, events[0]->timestamp);

  // The audio clock ran on under the events: timestamps follow the time.
  ASSERT_GT(audio.size(), 15u);
  for (size_t i = 1; i < audio.size(); ++i) {
    const int64_t elapsed = audio[i]->at - audio[i - 1]->at;
    EXPECT_EQ(elapsed % 20, 0);
    EXPECT_EQ(audio[i]->timestamp - audio[i - 1]->timestamp, static_cast<uint32_t>(8 * elapsed))
        << "audio " << i << " after " << elapsed << " ms";
    EXPECT_TRUE(audio[i]->padding) << "audio stays encrypted";
    EXPECT_EQ(audio[i]->payloadType, 0);
  }
}

TEST_F(RtpStreamTest, TelephoneEventQueueAndHold) {
  ClockedSource stream(&m_clock);
  stream.setOnHold(false, nullptr, 0);
  ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
  drain(stream.session());
  // The queue is bounded; what it cannot take is refused, not lost.
  for (size_t i = 0; i < CRTPStream::kMaxQueuedEvents; ++i) ASSERT_TRUE(stream.sendDTMF(101, '1', true, false)) << i;
  EXPECT_FALSE(stream.sendDTMF(101, '2', true, false));
  auto events = [&] {
    int n = 0;
    for (const Bytes& d : drain(stream.session())) {
      CRTPPacket p;
      if (p.parse(d.data(), d.size()) && p.payloadType() == 101) ++n;
    }
    return n;
  };
  stream.process();
  EXPECT_EQ(events(), 1);
  m_clock.advance(20);
  stream.process();
  EXPECT_EQ(events(), 1);
  // A worker held up 100 ms sends on from then: one packet, not a burst.
  m_clock.advance(100);
  stream.process();
  stream.process();
  EXPECT_EQ(events(), 1);
  m_clock.advance(19);
  stream.process();
  EXPECT_EQ(events(), 0);
  m_clock.advance(1);
  stream.process();
  EXPECT_EQ(events(), 1);
  // Held in the middle of a digit: the rest and the queue go.
  stream.setOnHold(true, nullptr, 0);
  for (int ms = 0; ms < 400; ++ms) {
    m_clock.advance(1);
    stream.process();
  }
  EXPECT_EQ(events(), 0);
  EXPECT_FALSE(stream.eventsPending());
  stream.setOnHold(false, nullptr, 0);
  for (int ms = 0; ms < 400; ++ms) {
    m_clock.advance(1);
    stream.process();
  }
  EXPECT_EQ(events(), 0) << "nothing left over after the hold";
}

// When the worker has to run the stream again: now for what is due, the
// time left for a timer, never (-1) when only input can give it work.
TEST_F(RtpStreamTest, DueTimeFollowsTheKeepAliveAndTheEvents) {
  TestStream stream(nullptr);  // the system clock: real waits
  ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
  EXPECT_EQ(stream.dueInMs(), 0) << "held, the keep-alive not armed yet";
  // Real waits: the due time counts down from the interval by what the
  // (possibly loaded) machine took since the step.
  const auto dueAfterStep = [&stream](int interval) {
    const auto before = std::chrono::steady_clock::now();
    stream.process();
    const int due = stream.dueInMs();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    EXPECT_LE(due, interval);
    EXPECT_GE(due, interval - int(took.count()) - 1);
  };
  dueAfterStep(CRTPStream::kKeepAliveMs);
  stream.setOnHold(false, nullptr, 0);
  EXPECT_EQ(stream.dueInMs(), -1) << "media flows: nothing timed";
  ASSERT_TRUE(stream.sendDTMF(101, '7', true, false));
  EXPECT_EQ(stream.dueInMs(), 0);
  dueAfterStep(CRTPStream::kEventPacketMs);  // the first event packet
  stream.setRemoteHold(true);
  EXPECT_EQ(stream.dueInMs(), 0) << "the peer holds: keep-alive to arm, the digit to drop";
  // A clock of a test's own is looked at every millisecond.
  TestStream manual(&m_clock);
  manual.process();
  EXPECT_EQ(manual.dueInMs(), 1);
}

// The library's worker runs a registered stream by itself: a digit sent
// goes out packet by packet as the stream's clock moves, and a held stream
// sends its keep-alive, with nothing but the clock and the wakes to drive it.
TEST_F(RtpStreamTest, TheWorkerRunsTheStreamsTimers) {
  ASSERT_TRUE(startMediaWorker());
  {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = qxtest::loopbackAddress(0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    const auto receive = [fd](int ms) -> std::optional<Bytes> {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return std::nullopt;
      Bytes data(2048);
      const ssize_t n = ::recv(fd, data.data(), data.size(), 0);
      if (n < 0) return std::nullopt;
      data.resize(static_cast<size_t>(n));
      return data;
    };
    TestStream stream(&m_clock);
    {
      CCriticalSectionLock hold(&stream.session().sessionLock());
      stream.session().setRTPStream(&stream);  // as the audio and video streams do
    }
    ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", ntohs(local.sin_port)));
    const auto hello = receive(2000);
    ASSERT_TRUE(hello);
    EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello");

    stream.setOnHold(false, nullptr, 0);
    ASSERT_TRUE(stream.sendDTMF(101, '3', true, false));
    int events = 0;
    for (int step = 0; step < 40 && events < 7; ++step) {
      while (const auto got = receive(50)) {
        CRTPPacket p;
        if (p.parse(got->data(), got->size()) && p.payloadType() == 101) ++events;
      }
      m_clock.advance(CRTPStream::kEventPacketMs);
    }
    EXPECT_EQ(events, 7) << "five tone packets and the end twice more";

    stream.setOnHold(true, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the keep-alive armed
    m_clock.advance(CRTPStream::kKeepAliveMs);
    std::optional<Bytes> ping;
    while ((ping = receive(2000)) && ping->size() != 3) {
    }
    ASSERT_TRUE(ping);
    EXPECT_EQ(std::string(ping->begin(), ping->end()), "png");
    ::close(fd);
  }
  stopMediaWorker();
}

TEST_F(RtpStreamTest, EncryptionUsesTheCallbacksAndPadding) {
  libraryCallbacks().encrypt = xorEncrypt;
  libraryCallbacks().decrypt = [](void*, const unsigned char* in, uint32_t inLen, const unsigned char* trailer,
                                  uint32_t trailerLen, unsigned char* out, uint32_t* outLen) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(trailer), trailerLen), "KEY");
    for (uint32_t i = 0; i < inLen; ++i) out[i] = static_cast<unsigned char>(in[i] ^ 0x5A);
    *outLen = inLen;
  };
  TestStream sender(&m_clock);
  sender.setEncryption(true);
  ASSERT_TRUE(sender.setDestinationAddress("127.0.0.1", 5004));
  drain(sender.session());
  const Bytes unit = {1, 2, 3, 4};
  sender.sendEncodedData(unit.data(), unit.size());
  const auto sent = drain(sender.session());
  ASSERT_EQ(sent.size(), 1u);
  CRTPPacket p;
  ASSERT_TRUE(p.parse(sent[0].data(), sent[0].size()));
  EXPECT_TRUE(p.hasPadding());
  size_t n = 0;
  const uint8_t* payload = p.getPayload(&n);
  EXPECT_EQ(Bytes(payload, payload + n), (Bytes{1 ^ 0x5A, 2 ^ 0x5A, 3 ^ 0x5A, 4 ^ 0x5A}));

  TestStream receiver(&m_clock);
  receiver.setEncryption(true);
  const sockaddr_in from = peerAddress();
  receiver.session().addIncomingData(&from, sent[0].data(), sent[0].size());
  ASSERT_TRUE(receiver.getIncomingPacket());
}

// The audio stream over a real audio line on the virtual sound card.
class AudioStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    ::unsetenv(qx::kVirtualMicEnv);
    ::unsetenv(qx::kVirtualSpeakerEnv);
    ::unsetenv(qx::kVirtualRingEnv);
    libraryCallbacks().reset();
  }
  void TearDown() override { libraryCallbacks().reset(); }

  // Payloads the stream sends until count have gone out (real time: the
  // line gives a packet every 20 ms).
  std::vector<Bytes> payloadsSent(CRTPAudioStream& stream, size_t count) {
    std::vector<Bytes> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
      for (const Bytes& d : drain(stream.session())) {
        CRTPPacket p;
        if (!p.parse(d.data(), d.size())) continue;
        size_t n = 0;
        const uint8_t* payload = p.getPayload(&n);
        out.emplace_back(payload, payload + n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }
};

int16_t sampleAt(const Bytes& payload, size_t i) {
  int16_t s;
  std::memcpy(&s, payload.data() + 2 * i, 2);
  return s;
}

TEST_F(AudioStreamTest, InbandDigitIsTwelveTonePacketsThenTwelveSilent) {
  auto media = createAudioDescription(60);  // linear PCM: the samples as sent
  CRTPAudioStream stream(nullptr);
  ASSERT_TRUE(stream.hasLine());
  stream.setCodecState(media->createCodecState());
  stream.setPayloadType(11);
  stream.setOnHold(false, nullptr, 0);
  ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
  payloadsSent(stream, 3);  // the hello and the first packets
  ASSERT_TRUE(stream.sendDTMF(101, '5', false, true));
  std::vector<Bytes> sent = payloadsSent(stream, 30);
  ASSERT_GE(sent.size(), 26u);
  // The coder runs a chunk behind: find the first tone packet.
  size_t first = 0;
  while (first < sent.size() && sampleAt(sent[first], 1) == 0) ++first;
  ASSERT_LT(first + 24, sent.size());
  const int16_t start[] = {0, 23519, 29479, 15796, -3421};
  int tonePackets = 0;
  for (size_t i = first; i < sent.size() && sampleAt(sent[i], 1) != 0; ++i) ++tonePackets;
  EXPECT_NEAR(tonePackets, 12, 1) << "the digit plays for twelve 20 ms packets";
  // The tone starts at phase 0 within the first frame and runs on.
  const Bytes& f = sent[first];
  bool found = false;
  for (size_t off = 0; off + 5 <= f.size() / 2 && !found; ++off) {
    bool match = true;
    for (size_t k = 0; k < 5; ++k) match = match && std::abs(sampleAt(f, off + k) - start[k]) <= 1;
    found = match;
  }
  EXPECT_TRUE(found) << "0, 23519, 29479, 15796, -3421";
  for (size_t i = first + static_cast<size_t>(tonePackets); i < first + static_cast<size_t>(tonePackets) + 10; ++i) {
    for (size_t k = 0; k < sent[i].size() / 2; ++k) ASSERT_EQ(sampleAt(sent[i], k), 0) << "packet " << i;
  }
}

TEST_F(AudioStreamTest, OnlyAnEventsStartCarriesTheMarker) {
  auto media = createAudioDescription(70);
  qx::ManualClock clock;
  CRTPAudioStream stream(nullptr, &clock);
  ASSERT_TRUE(stream.hasLine());
  stream.setCodecState(media->createCodecState());
  stream.setOnHold(false, nullptr, 0);
  ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
  drain(stream.session());
  ASSERT_TRUE(stream.sendDTMF(101, '5', true, false));
  std::vector<bool> eventMarkers;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stream.eventsPending() && std::chrono::steady_clock::now() < end) {
    clock.advance(1);
    for (const Bytes& d : drain(stream.session())) {
      CRTPPacket p;
      ASSERT_TRUE(p.parse(d.data(), d.size()));
      if (p.payloadType() == 101) {
        eventMarkers.push_back(p.marker());
      } else {
        EXPECT_FALSE(p.marker()) << "audio never carries it";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(eventMarkers, (std::vector<bool>{true, false, false, false, false, false, false}));
}

TEST_F(AudioStreamTest, ReceivedEventIsReportedOnceAndHoldDropsMedia) {
  static std::vector<std::pair<char, bool>> digits;
  digits.clear();
  libraryCallbacks().dtmf = [](void*, char digit, bool tone) { digits.emplace_back(digit, tone); };
  auto media = createAudioDescription(70);
  int user = 0;
  CRTPAudioStream stream(&user);
  stream.setCodecState(media->createCodecState());
  stream.setTelephoneEventPayloadTypes(101, 100);
  const sockaddr_in from = peerAddress();
  auto feed = [&](uint16_t seq, int pt, const Bytes& payload, uint32_t ts) {
    const Bytes d = rtp(seq, pt, payload, ts);
    stream.session().addIncomingData(&from, d.data(), d.size());
    stream.process();
  };
  // Held: the event is dropped.
  feed(1, 100, {0x0B, 0x8A, 0x03, 0x20}, 500);
  callbackQueue().deliver();
  EXPECT_TRUE(digits.empty());
  stream.setOnHold(false, nullptr, 0);
  feed(10, 100, {0x0B, 0x0A, 0x01, 0x40}, 800);  // no end bit: nothing
  for (uint16_t s = 11; s < 14; ++s) feed(s, 100, {0x0B, 0x8A, 0x03, 0x20}, 800);
  feed(14, 101, {0x01, 0x8A, 0x03, 0x20}, 1600);  // our own type counts too
  feed(15, 0, Bytes(160, 0xFF), 2400);
  callbackQueue().deliver();
  ASSERT_EQ(digits.size(), 2u);
  EXPECT_EQ(digits[0], std::make_pair('#', true));
  EXPECT_EQ(digits[1], std::make_pair('1', true));
  EXPECT_EQ(stream.packetsReceived(), 6u);
  // Held again: sending digits does nothing.
  stream.setOnHold(true, nullptr, 0);
  ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
  drain(stream.session());
  EXPECT_TRUE(stream.sendDTMF(101, '5', true, false));
  EXPECT_TRUE(drain(stream.session()).empty());
}

// What the stream's recorder hears of the peer: its blocks in order, the
// silent microphone's of the virtual card left out.
std::vector<int16_t> g_heard;

void hear(void*, const unsigned char* data, uint32_t length) {
  std::vector<int16_t> block(length / 2);
  std::memcpy(block.data(), data, block.size() * 2);
  if (std::any_of(block.begin(), block.end(), [](int16_t s) { return s != 0; })) {
    g_heard.insert(g_heard.end(), block.begin(), block.end());
  }
}

double rmsOf(const std::vector<int16_t>& x, size_t from, size_t count) {
  double sum = 0.0;
  for (size_t i = from; i < from + count && i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(count));
}

TEST_F(AudioStreamTest, LostPacketsAreConcealedByACodecThatCan) {
  constexpr int kPackets = 16;
  constexpr uint16_t kFirstLost = 6;
  struct Case {
    int codecId;
    int ptime;
    int frames;  // in a packet
    int lost;    // packets in a row from kFirstLost on
    bool concealed;
  };
  const int tooMany = CRTPAudioStream::kMaxConcealedPackets + 1;
  for (const Case c : {Case{40, 20, 1, 1, true}, Case{40, 30, 1, 2, true}, Case{40, 30, 2, 1, true},
                       Case{40, 20, 1, tooMany, false}, Case{70, 20, 1, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << "codec " << c.codecId << " ptime " << c.ptime << " frames " << c.frames
                                      << " lost " << c.lost);
    // The peer's packets of a 440 Hz tone.
    auto peerRow = createAudioDescription(c.codecId);
    peerRow->packetTime = c.ptime;
    CCodecState* peer = peerRow->createCodecState();
    const size_t frameSamples = peer->frameSize() / 2;
    const size_t samples = frameSamples * static_cast<size_t>(c.frames);  // of a packet
    std::vector<Bytes> packets(kPackets);
    for (size_t at = 0; at < kPackets * samples; at += frameSamples) {
      Bytes pcm(frameSamples * 2);
      for (size_t n = 0; n < frameSamples; ++n) {
        const auto v = static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * 440.0 * static_cast<double>(at + n) / 8000.0));
        std::memcpy(pcm.data() + 2 * n, &v, 2);
      }
      uint8_t out[1024];
      const size_t n = peer->encode(pcm.data(), pcm.size(), out, sizeof out, peerRow->payloadType);
      ASSERT_GT(n, 0u);
      Bytes& packet = packets[at / samples];
      packet.insert(packet.end(), out, out + n);
    }
    // What a stream of the same codec hears of them, those from `from`
    // on for `lost` packets missing.
    auto heard = [&](uint16_t from, int lost) {
      auto row = createAudioDescription(c.codecId);
      row->packetTime = c.ptime;
      int user = 0;
      CRTPAudioStream stream(&user);
      EXPECT_TRUE(stream.hasLine());
      stream.setCodecState(row->createCodecState());
      stream.setTelephoneEventPayloadTypes(101, 101);  // iLBC's 98 is no event
      stream.setOnHold(false, nullptr, 0);
      stream.setLineRecordCallback(hear);
      g_heard.clear();
      const sockaddr_in address = peerAddress();
      for (uint16_t i = 0; i < kPackets; ++i) {
        if (i >= from && i < from + lost) continue;
        const Bytes d = rtp(static_cast<uint16_t>(500 + i), row->payloadType, packets[i],
                            1000 + static_cast<uint32_t>(i * samples));
        stream.session().addIncomingData(&address, d.data(), d.size());
        stream.process();
      }
      callbackQueue().deliver();
      return g_heard;
    };
    const std::vector<int16_t> all = heard(0, 0);
    const std::vector<int16_t> gap = heard(kFirstLost, c.lost);
    ASSERT_GT(all.size(), (kFirstLost + c.lost + 1) * samples);
    const size_t lostFrom = kFirstLost * samples, lostSamples = static_cast<size_t>(c.lost) * samples;
    if (c.concealed) {
      // The lost packets' time is filled with sound like the peer's.
      ASSERT_EQ(gap.size(), all.size());
      EXPECT_GT(rmsOf(gap, lostFrom, lostSamples), 0.3 * rmsOf(all, lostFrom, lostSamples));
    } else {
      // As before: what came, with nothing for what did not.
      ASSERT_EQ(gap.size(), all.size() - lostSamples);
      if (c.codecId == 70) {
        std::vector<int16_t> expected = all;
        expected.erase(expected.begin() + static_cast<long>(lostFrom),
                       expected.begin() + static_cast<long>(lostFrom + lostSamples));
        EXPECT_EQ(gap, expected);
      }
    }
  }
}

// The timestamp counts in the payload's clock: frames of 30 ms, G.722's
// 8000 Hz clock though it codes 16 kHz (RFC 3551), G.722.1's 16000 (RFC
// 5577) and the 8000 older copies of this program used for it.
TEST_F(AudioStreamTest, TimestampStepFollowsTheFrameAndTheClock) {
  struct Case {
    const char* name;
    int kvCodecId;
    int clockRate;  // 0: the row's own
    size_t payloadBytes;
    uint32_t step;
  };
  const Case cases[] = {
      {"G.723.1, 30 ms", 12, 0, 24, 240},          {"PCMU", 70, 0, 160, 160},
      {"G.722 at its 8000 Hz clock", 10, 0, 160, 160}, {"G.722.1 at 16000", 11, 0, 80, 320},
      {"G.722.1 at 8000 (older copies)", 11, 8000, 80, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto media = createAudioDescription(c.kvCodecId);
    if (c.clockRate != 0) media->clockRate = c.clockRate;
    CRTPAudioStream stream(nullptr);
    stream.setCodecState(media->createCodecState());
    stream.setPayloadType(media->payloadType);
    stream.setOnHold(false, nullptr, 0);
    ASSERT_TRUE(stream.setDestinationAddress("127.0.0.1", 5004));
    std::vector<CRTPPacket> packets(3);
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got < 3 && std::chrono::steady_clock::now() < end) {
      for (const Bytes& d : drain(stream.session())) {
        if (got < 3 && packets[got].parse(d.data(), d.size())) ++got;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(got, 3u);
    size_t n = 0;
    packets[0].getPayload(&n);
    EXPECT_EQ(n, c.payloadBytes);
    EXPECT_EQ(packets[1].timestamp() - packets[0].timestamp(), c.step);
    EXPECT_EQ(packets[2].timestamp() - packets[1].timestamp(), c.step);
    EXPECT_FALSE(packets[1].marker());
  }
}

}  // namespace
}  // namespace tesmar
