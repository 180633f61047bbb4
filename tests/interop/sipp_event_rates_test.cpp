// Telephone events against a caller that offers them at several clock
// rates, as wideband phones do: SIPp calls our account directly with
// telephone-event at 48000, 16000 and 8000 Hz on three payload types, its
// media pointed at a UDP socket of this test. Our answer names the 8000 Hz
// type (SIPp checks), and the digits go out on it in real time, the audio
// around them continuous.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/tests/sip_peer.h"
#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "tests/interop/halvek_loader.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kMessage = 0x8001;
constexpr const char* kScenarioDir = QX_SIPP_SCENARIO_DIR;
constexpr int kSippTimeoutSeconds = 30;
constexpr int kEventType = 98;  // the offer's telephone-event/8000

// One RTP packet as it arrived at the caller's media socket.
struct Arrival {
  Clock::time_point at;
  int payloadType = -1;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  std::vector<uint8_t> payload;
};

// The RTP packets arriving at the caller's media socket within the time
// given (other datagrams, like the "hello" that opens the path, are passed
// over).
std::vector<Arrival> collect(qxtest::ScriptedPeer& socket, milliseconds during) {
  std::vector<Arrival> out;
  const auto end = Clock::now() + during;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    const auto d = socket.receive(static_cast<int>(std::chrono::duration_cast<milliseconds>(end - now).count()) + 1);
    if (!d) continue;
    const auto* b = reinterpret_cast<const uint8_t*>(d->text.data());
    const size_t n = d->text.size();
    if (n < 12 || (b[0] >> 6) != 2 || n < 12 + 4 * static_cast<size_t>(b[0] & 0x0F)) continue;
    Arrival a;
    a.at = Clock::now();
    a.marker = (b[1] & 0x80) != 0;
    a.payloadType = b[1] & 0x7F;
    a.sequence = static_cast<uint16_t>(b[2] << 8 | b[3]);
    a.timestamp = static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 |
                  static_cast<uint32_t>(b[6]) << 8 | b[7];
    a.payload.assign(b + 12 + 4 * static_cast<size_t>(b[0] & 0x0F), b + n);
    out.push_back(std::move(a));
  }
  return out;
}

long msBetween(Clock::time_point a, Clock::time_point b) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(b - a).count());
}

// Where the audio's timestamps stand against the arrival times: samples
// since zero's less 8 per millisecond since it arrived, the median over the
// packets.
double clockOffset(const std::vector<const Arrival*>& packets, const Arrival& zero) {
  std::vector<double> offsets;
  for (const Arrival* a : packets) {
    offsets.push_back(static_cast<double>(static_cast<int32_t>(a->timestamp - zero.timestamp)) -
                      8.0 * static_cast<double>(msBetween(zero.at, a->at)));
  }
  std::nth_element(offsets.begin(), offsets.begin() + static_cast<long>(offsets.size() / 2), offsets.end());
  return offsets[offsets.size() / 2];
}

class SippEventRates : public ::testing::Test {
 protected:
  void SetUp() override {
    m_sipp = qxtest::findProgram("sipp");
    if (m_sipp.empty()) GTEST_SKIP() << "sipp is not installed";
    m_dir = qxtest::makeTempDir("qx-sipp-events-");
    ASSERT_FALSE(m_dir.empty());
    // Our microphone plays a tone, so audio flows around the digits.
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 8000.0));
    }
    ASSERT_TRUE(qx_audio_test::writeWav(m_dir + "/mic.wav", tone));
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    ::setenv(qx::kVirtualMicEnv, (m_dir + "/mic.wav").c_str(), 1);
    ::setenv(qx::kVirtualSpeakerEnv, (m_dir + "/speaker.wav").c_str(), 1);
    ::unsetenv(qx::kVirtualRingEnv);
    std::string error;
    ASSERT_TRUE(sip.load(QX_HALVEK_PATH, &error)) << error;
    sip.sipSetNotificationMessage(posts.window(), kMessage);
    sip.sipSetUserAgent("QuorixTest/1");
    // No registrar: the account takes calls for alice from anybody.
    alice = sip.sipCreateAccount("", "", "alice", "secret", "example.test", "alice", nullptr, 7, "70 0", "");
    ASSERT_NE(alice, nullptr);
    ASSERT_TRUE(sip.sipSetAccountUseExternalAddress(alice, false));
  }

  void TearDown() override {
    if (sip.loaded()) sip.sipShutdown();
    m_sippProcess.stop(milliseconds(500));
    if (HasFailure()) {
      std::cerr << "--- notifications:";
      for (const auto& p : posts.seen()) std::cerr << " (" << p.first << ", " << p.second << ")";
      std::cerr << "\n";
      for (const char* name : {"sipp.out", "sipp.err", "sipp.msg"}) {
        std::cerr << "--- " << name << " ---\n" << qxtest::readTextFile(m_dir + "/" + name) << "\n";
      }
    }
    if (!m_dir.empty() && std::getenv("QX_KEEP_TEST_DIRS") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(m_dir, ec);
    }
  }

  // SIPp calls alice at our SIP port; its media goes to rtpPort.
  void startCaller(uint16_t rtpPort) {
    const uint16_t port = qxtest::freeUdpPort();
    const std::vector<std::string> argv = {m_sipp,
                                           "-sf", std::string(kScenarioDir) + "/caller_event_rates.xml",
                                           "-m", "1",
                                           "-s", "alice",
                                           "-i", "127.0.0.1",
                                           "-p", std::to_string(port),
                                           "-mp", std::to_string(qxtest::freeUdpPort()),
                                           "-key", "rtp_port", std::to_string(rtpPort),
                                           "-nostdin",
                                           "-timeout", std::to_string(kSippTimeoutSeconds),
                                           "-timeout_error",
                                           "-trace_msg", "-message_file", m_dir + "/sipp.msg",
                                           "-trace_err", "-error_file", m_dir + "/sipp.err",
                                           std::string("127.0.0.1:") + sip.sipGetLocalSIPPort()};
    std::string error;
    ASSERT_TRUE(m_sippProcess.start(argv, m_dir + "/sipp.out", &error)) << error;
  }

  int sippStatus() {
    const auto status = m_sippProcess.wait(seconds(kSippTimeoutSeconds + 5));
    return status ? *status : -1;
  }

  qxtest::HalvekLibrary sip;
  qxtest::NotificationWindow posts;
  void* alice = nullptr;

 private:
  qxtest::ChildProcess m_sippProcess;
  std::string m_sipp;
  std::string m_dir;
};

TEST_F(SippEventRates, DigitsGoOnTheEightKilohertzTypePacedWithTheAudioContinuous) {
  qxtest::ScriptedPeer caller;  // the caller's media socket
  ASSERT_NO_FATAL_FAILURE(startCaller(caller.port()));
  void* call = reinterpret_cast<void*>(posts.waitPost(SIP_NOTIFY_STATE_INCOMING_CALL));
  ASSERT_NE(call, nullptr) << "no incoming-call post";
  ASSERT_TRUE(sip.sipAcceptCall(call));
  ASSERT_NE(posts.waitPost(SIP_NOTIFY_STATE_CONNECTED, 1, 10000, call), 0) << "not connected";
  ASSERT_FALSE(collect(caller, milliseconds(300)).empty()) << "no audio";

  // Two digits at once, amid the audio: they go one after the other.
  auto listening = std::async(std::launch::async, [&] { return collect(caller, milliseconds(3000)); });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(sip.sipSendDTMF(call, '1'));
  EXPECT_TRUE(sip.sipSendDTMF(call, '#'));
  const std::vector<Arrival> got = listening.get();

  std::vector<const Arrival*> events, audio;
  for (const Arrival& a : got) {
    EXPECT_TRUE(a.payloadType == 0 || a.payloadType == kEventType) << "payload type " << a.payloadType;
    (a.payloadType == kEventType ? events : audio).push_back(&a);
  }
  // One sequence for audio and events, nothing missing.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(static_cast<uint16_t>(got[i].sequence - got[i - 1].sequence), 1) << "packet " << i;
  }
  ASSERT_EQ(events.size(), 14u) << "two digits of seven packets";
  const uint16_t durations[] = {160, 320, 480, 640, 800, 800, 800};
  for (size_t digit = 0; digit < 2; ++digit) {
    SCOPED_TRACE(digit == 0 ? "digit 1" : "digit #");
    const uint8_t code = digit == 0 ? 1 : 11;
    const Arrival& first = *events[digit * 7];
    const Arrival& last = *events[digit * 7 + 6];
    for (size_t k = 0; k < 7; ++k) {
      const Arrival& e = *events[digit * 7 + k];
      ASSERT_EQ(e.payload.size(), 4u);
      EXPECT_EQ(e.payload[0], code) << k;
      EXPECT_EQ((e.payload[1] & 0x80) != 0, k >= 4) << "the end bit on the last three: " << k;
      EXPECT_EQ(e.payload[2] << 8 | e.payload[3], durations[k]) << k;
      EXPECT_EQ(e.timestamp, first.timestamp) << k;
      EXPECT_EQ(e.marker, k == 0) << "the marker on the first only: " << k;
    }
    // Seven packets 20 ms apart: 120 ms from first to last, not a burst
    // (loose bounds: the test machine is busy).
    const long span = msBetween(first.at, last.at);
    EXPECT_GE(span, 90);
    EXPECT_LE(span, 2000);
    // The digit replaces the audio, and stands at the audio's time.
    const Arrival* before = nullptr;
    const Arrival* after = nullptr;
    for (const Arrival* a : audio) {
      EXPECT_FALSE(a->at > first.at && a->at < last.at) << "audio during the digit";
      if (a->at < first.at) before = a;
      if (after == nullptr && a->at > last.at) after = a;
    }
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    // (Unless no audio came between the digits, the microphone starved by
    // a busy machine: then the digit follows the one before.)
    if (digit == 0 || before->at > events[digit * 7 - 1]->at) {
      EXPECT_EQ(first.timestamp, before->timestamp + 160) << "the event starts at the audio's time";
    }
    EXPECT_EQ((after->timestamp - before->timestamp) % 160, 0u);
  }
  EXPECT_NE(events[7]->timestamp, events[0]->timestamp);
  // The audio's clock runs on under the digits: against the time of
  // arrival it stands where it stood before them (the median of many
  // packets, as a busy machine delays or bunches a few; a jump would be
  // 120 ms or more per digit).
  std::vector<const Arrival*> earlier, later;
  for (const Arrival* a : audio) {
    if (a->at < events.front()->at) earlier.push_back(a);
    if (a->at > events.back()->at) later.push_back(a);
  }
  ASSERT_GE(earlier.size(), 5u);
  ASSERT_GE(later.size(), 5u);
  const Arrival& zero = *audio.front();
  EXPECT_NEAR(clockOffset(earlier, zero), clockOffset(later, zero), 640.0) << "the audio timestamps jumped";

  ASSERT_TRUE(sip.sipHangupCall(call));
  EXPECT_NE(posts.waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0);
  EXPECT_EQ(sippStatus(), 0) << "SIPp did not see the answer it expects";
}

}  // namespace
