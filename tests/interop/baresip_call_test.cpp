// Real calls between the SIP library (loaded as the program loads it, on the
// virtual sound card) and baresip, both registered at kamailio on loopback,
// which challenges every request either starts outside a call (407) as a
// provider does: set-up from either side, audio both ways, hang-up from
// either side, hold from either side, DTMF and MESSAGE, and video calls
// with H.263 pictures both ways.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/tests/sip_peer.h"
#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "tests/interop/alice_fixture.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/halvek_loader.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/tone_check.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using qxtest::expectNoTone;
using qxtest::expectTone;

constexpr double kOurTone = 1000;    // our microphone
constexpr double kTheirTone = 700;   // baresip's source
constexpr int kTalkMs = 3000;        // audio time per checked stretch

enum class Side { kUs, kBaresip };

const char* name(Side s) { return s == Side::kUs ? "Us" : "Baresip"; }
void PrintTo(Side s, std::ostream* os) { *os << (s == Side::kUs ? "we call" : "baresip calls"); }

// ---- Fixture ----

class BaresipCall : public qxtest::AliceAtKamailio {
 protected:
  void SetUp() override {
    std::string why;
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(startAlice("qx-bcall-", kOurTone));
  }
  void stopPeers() override { baresip.stop(); }
  void dumpPeers() override { std::cerr << "--- baresip ---\n" << baresip.logText() << "\n"; }

  void startBaresip(const qxtest::BaresipOptions& options = qxtest::BaresipOptions()) {
    std::string error;
    ASSERT_TRUE(baresip.start(kamailio.port(), options, &error)) << error;
    ASSERT_TRUE(kamailio.waitForBindings("bob", 1, std::chrono::seconds(10))) << "baresip did not register";
  }

  // A connected call to or from baresip; null (with a failure) otherwise.
  void* connect(Side caller, bool video = false) {
    void* call = nullptr;
    if (caller == Side::kUs) {
      call = sip.sipCreateCall(alice, "bob", true, video, false);
      EXPECT_NE(call, nullptr);
      if (call == nullptr) return nullptr;
      EXPECT_NE(waitPost(SIP_NOTIFY_STATE_OUTGOING_CALL, 1, 5000, call), 0) << "no outgoing-call post";
    } else {
      std::string error;
      EXPECT_TRUE(baresip.command("dial", "sip:alice@example.test", &error)) << error;
      call = reinterpret_cast<void*>(waitPost(SIP_NOTIFY_STATE_INCOMING_CALL));
      EXPECT_NE(call, nullptr) << "no incoming-call post";
      if (call == nullptr) return nullptr;
      EXPECT_TRUE(sip.sipAcceptCall(call));
    }
    EXPECT_NE(waitPost(SIP_NOTIFY_STATE_CONNECTED, 1, 10000, call), 0) << "not connected";
    EXPECT_TRUE(baresip.waitEvent("CALL_ESTABLISHED")) << "baresip did not establish the call";
    if (::testing::Test::HasFailure()) return nullptr;
    return call;
  }

  // baresip's log from byte `from` on, once it holds needle (or the limit passed).
  std::string waitLog(size_t from, const std::string& needle, int timeoutMs = 5000) {
    std::string tail;
    const auto end = Clock::now() + milliseconds(timeoutMs);
    for (int i = 0; i < 1000; ++i) {
      const std::string log = baresip.logText();
      tail = log.size() > from ? log.substr(from) : std::string();
      if (tail.find(needle) != std::string::npos || Clock::now() >= end) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return tail;
  }
  // The first re-INVITE in baresip's log after `from`, up to its answer's end.
  std::string reinviteAfter(size_t from) {
    std::string tail = waitLog(from, "INVITE sip:");
    const size_t at = tail.find("INVITE sip:");
    if (at == std::string::npos) return {};
    tail = waitLog(from + at, "SIP/2.0 200");
    const size_t ok = tail.find("SIP/2.0 200");
    if (ok == std::string::npos) return tail;
    // baresip may have logged the status line before the body: wait for the
    // answer's media line, then until the log stands still.
    waitLog(from + at + ok, "m=audio");
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
      const std::string now = waitLog(from + at, "");
      if (now.size() == tail.size()) break;
      tail = now;
    }
    return tail;
  }

  // Both recordings from these sample positions on.
  using Marks = qxtest::AudioMarks;
  Marks marks() { return qxtest::audioMarks(speakerPath(), baresip); }
  // Each side heard the other's tone (and not its own) since `from`.
  void expectAudioBothWays(const Marks& from, int minMs) {
    qxtest::expectAudioBothWays(speakerPath(), baresip, from, kOurTone, kTheirTone, minMs);
  }

  qxtest::BaresipPeer baresip;
};

// ---- Video calls ----

// What our call's picture callback got (it runs on the media thread).
struct ReceivedVideo {
  std::mutex lock;
  int pictures = 0;
  int wrongSize = 0;
  int changed = 0;  // pictures that differ from the one before
  std::vector<uint8_t> last;
};
ReceivedVideo& receivedVideo() {
  static ReceivedVideo r;
  return r;
}
void onVideoPicture(void*, TesmarBitmapInfo header, const unsigned char* bits, uint32_t len) {
  ReceivedVideo& r = receivedVideo();
  std::lock_guard<std::mutex> hold(r.lock);
  ++r.pictures;
  if (header.biWidth != 176 || header.biHeight != 144 || len != 176u * 144 * 3) {
    ++r.wrongSize;
    return;
  }
  if (!r.last.empty() && !std::equal(r.last.begin(), r.last.end(), bits)) ++r.changed;
  r.last.assign(bits, bits + len);
}

// The test-pattern camera's pictures go to the call, as the program hands
// them over: the capture callback has no context, so the call and the
// export that takes a picture wait here.
struct CameraFeed {
  std::atomic<decltype(qx::HalvekExports::sipSetVideoStreamData)> send{nullptr};
  std::atomic<void*> call{nullptr};
  std::atomic<int> offered{0};
  std::atomic<int> taken{0};
};
CameraFeed& cameraFeed() {
  static CameraFeed f;
  return f;
}
void onCameraPicture(TesmarBitmapInfo format, const unsigned char* bits, uint32_t len) {
  CameraFeed& f = cameraFeed();
  void* call = f.call.load();
  const auto send = f.send.load();
  if (call == nullptr || send == nullptr) return;
  ++f.offered;
  if (send(call, format, bits, len)) ++f.taken;
}

// The width and height a PNG's header names (0 x 0 for no PNG).
std::pair<uint32_t, uint32_t> pngSize(const std::string& path) {
  const std::vector<uint8_t> b = qx_audio_test::readBytes(path);
  if (b.size() < 24 || b[1] != 'P' || b[2] != 'N' || b[3] != 'G') return {0, 0};
  const auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
  };
  return {be32(16), be32(20)};
}

class BaresipVideoCall : public BaresipCall, public ::testing::WithParamInterface<Side> {};

// Both sides send moving H.263 QCIF pictures and decode the other's, with
// the audio flowing beside them.
TEST_P(BaresipVideoCall, PicturesAndAudioBothWays) {
  std::string why;
  if (!qxtest::BaresipPeer::videoAvailable(&why)) GTEST_SKIP() << why;
  qxtest::BaresipOptions options;
  options.videoSize = "176x144";
  ASSERT_NO_FATAL_FAILURE(startBaresip(options));
  ASSERT_TRUE(sip.sipSetAccountParam(alice, 12, "0")) << "video ranking: H.263";
  {
    ReceivedVideo& r = receivedVideo();
    std::lock_guard<std::mutex> hold(r.lock);
    r.pictures = r.wrongSize = r.changed = 0;
    r.last.clear();
  }
  void* call = connect(GetParam(), true);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(sip.sipIsVideoCall(call));
  ASSERT_TRUE(sip.sipSetVideoRecordCallback(call, onVideoPicture));

  // Our camera: the media library's test pattern, QCIF at 25 a second.
  ::setenv("QUORIX_VIDEO", "testpattern", 1);
  qx::Library<qx::TesmarExports> media;
  std::string error;
  ASSERT_TRUE(media.load(QX_TESMAR_PATH, &error)) << error;
  TesmarBitmapInfo info{};
  ASSERT_TRUE(media.sipInitBitmapInfo(1, &info));
  CameraFeed& feed = cameraFeed();
  feed.offered = feed.taken = 0;
  feed.send = sip.sipSetVideoStreamData;
  feed.call = call;
  media.sipSetVideoCaptureCallback(&onCameraPicture);
  const uintptr_t camera = media.sipCreateCaptureWindow(0, 0, info, 25);
  ASSERT_NE(camera, 0U) << "no test-pattern camera";
  ASSERT_TRUE(media.sipStartVideoCapture(camera));
  // baresip saves the next picture it decodes from us on request: one
  // asked for every 200 ms counts its pictures over the call.
  std::vector<std::string> snapshots;
  const int asks = kTalkMs / 200;
  for (int t = 0; t < asks; ++t) {
    std::this_thread::sleep_for(milliseconds(200));
    if (t >= 2 && t < asks - 2) {
      snapshots.push_back(dir() + "/bob-" + std::to_string(t));
      ASSERT_TRUE(baresip.command("snapshot_recv", snapshots.back(), &error)) << error;
    }
  }
  EXPECT_TRUE(media.sipStopVideoCapture(camera));
  EXPECT_TRUE(media.sipDeleteCaptureWindow(camera));
  media.sipSetVideoCaptureCallback(nullptr);
  feed.call = nullptr;
  const int sent = feed.taken.load();
  std::printf("    the camera offered %d pictures, the call took %d\n", feed.offered.load(), sent);
  EXPECT_GE(sent, kTalkMs / 40 / 2) << "the test-pattern camera's pictures did not reach the call";
  EXPECT_GE(sent, feed.offered.load() * 9 / 10);
  ASSERT_NO_FATAL_FAILURE(expectAudioBothWays(Marks{}, kTalkMs / 2));
  ASSERT_TRUE(sip.sipHangupCall(call));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0) << "no disconnected post";

  // baresip decoded our pictures all along, and they move.
  size_t shown = 0, moved = 0;
  std::vector<uint8_t> previous;
  for (const std::string& path : snapshots) {
    if (pngSize(path) != std::pair<uint32_t, uint32_t>{176, 144}) continue;
    ++shown;
    std::vector<uint8_t> png = qx_audio_test::readBytes(path);
    if (!previous.empty() && png != previous) ++moved;
    previous = std::move(png);
  }
  std::printf("    baresip saved %zu of %zu asked pictures of ours, %zu changed\n", shown, snapshots.size(), moved);
  EXPECT_GE(shown, snapshots.size() * 8 / 10) << "baresip decoded too few of our pictures";
  EXPECT_GE(moved + 1, shown) << "our picture does not move at baresip";

  // We decoded baresip's moving fake camera.
  ReceivedVideo& r = receivedVideo();
  std::lock_guard<std::mutex> hold(r.lock);
  std::printf("    we decoded %d pictures of baresip's, %d changed\n", r.pictures, r.changed);
  EXPECT_GE(r.pictures, sent / 2);
  EXPECT_EQ(r.wrongSize, 0);
  EXPECT_GE(r.changed, r.pictures / 2) << "baresip's picture does not move here";
}

INSTANTIATE_TEST_SUITE_P(Interop, BaresipVideoCall, ::testing::Values(Side::kUs, Side::kBaresip),
                         [](const ::testing::TestParamInfo<Side>& info) {
                           return std::string(name(info.param)) + "Call";
                         });

// ---- Set-up, audio and hang-up from either side ----

struct CallCase {
  Side caller;
  Side hangsUp;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << name(c.caller) << " call, " << name(c.hangsUp) << " hang up"; }

std::string callCaseName(const ::testing::TestParamInfo<CallCase>& info) {
  return std::string(name(info.param.caller)) + "Call" + name(info.param.hangsUp) + "HangUp";
}

class BaresipCallFlow : public BaresipCall, public ::testing::WithParamInterface<CallCase> {};

TEST_P(BaresipCallFlow, ConnectsCarriesAudioBothWaysAndEnds) {
  const CallCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startBaresip());
  void* call = connect(c.caller);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(sip.sipGetKVCodecID(call), 70) << "both sides prefer PCMU";
  EXPECT_EQ(sip.sipGetNumberOfCalls(alice), 1);

  std::this_thread::sleep_for(milliseconds(kTalkMs));
  // A late start on a loaded machine still leaves most of the time.
  ASSERT_NO_FATAL_FAILURE(expectAudioBothWays(Marks{}, kTalkMs / 2));

  if (c.hangsUp == Side::kUs) {
    ASSERT_TRUE(sip.sipHangupCall(call));
  } else {
    std::string error;
    ASSERT_TRUE(baresip.command("hangup", "", &error)) << error;
  }
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0) << "no disconnected post";
  EXPECT_TRUE(baresip.waitEvent("CALL_CLOSED")) << "baresip's call did not end";
  // The BYE was answered, not timed out: baresip closed it with a status.
  EXPECT_EQ(baresip.logText().find("408 Request Timeout"), std::string::npos);

  const std::vector<int> states = statesOf(call);
  ASSERT_FALSE(states.empty());
  const auto at = [&](int state) { return std::find(states.begin(), states.end(), state) - states.begin(); };
  if (c.caller == Side::kUs) {
    // Ringing (if baresip rang first), the final answer, then connected.
    EXPECT_LT(at(SIP_NOTIFY_STATE_OUTGOING_CALL), at(SIP_NOTIFY_STATE_CONNECTED));
    EXPECT_LT(at(SIP_NOTIFY_STATE_OUTGOING_CALL_RINGING), at(SIP_NOTIFY_STATE_CONNECTED));
    EXPECT_EQ(std::count(states.begin(), states.end(), SIP_NOTIFY_STATE_INCOMING_CALL), 0);
  } else {
    EXPECT_EQ(states.front(), SIP_NOTIFY_STATE_INCOMING_CALL);
    EXPECT_EQ(std::count(states.begin(), states.end(), SIP_NOTIFY_STATE_OUTGOING_CALL), 0);
  }
  EXPECT_EQ(std::count(states.begin(), states.end(), SIP_NOTIFY_STATE_CONNECTED), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), SIP_NOTIFY_STATE_DISCONNECTED), 1);
  EXPECT_EQ(states.back(), SIP_NOTIFY_STATE_DISCONNECTED);
  for (int i = 0; i < 100 && sip.sipGetNumberOfCalls(alice) != 0; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(sip.sipGetNumberOfCalls(alice), 0);
}

INSTANTIATE_TEST_SUITE_P(Interop, BaresipCallFlow,
                         ::testing::Values(CallCase{Side::kUs, Side::kUs}, CallCase{Side::kUs, Side::kBaresip},
                                           CallCase{Side::kBaresip, Side::kBaresip},
                                           CallCase{Side::kBaresip, Side::kUs}),
                         callCaseName);

// ---- Through a proxy that challenges every new call, as providers do ----

// Set-up from either side answers the proxy's 407; afterwards baresip
// holds and resumes inside the call, and either side hangs up.
class BaresipChallengedCall : public BaresipCall, public ::testing::WithParamInterface<CallCase> {};

TEST_P(BaresipChallengedCall, HoldAndHangUpStayInsideTheCall) {
  const CallCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startBaresip());
  void* call = connect(c.caller);
  ASSERT_NE(call, nullptr);
  const std::string caller = c.caller == Side::kUs ? "alice" : "bob";
  EXPECT_NE(kamailio.logText().find(caller + " proven for INVITE"), std::string::npos);

  // baresip's hold is a re-INVITE of the same call: answered, no new call.
  std::string error;
  size_t logBefore = baresip.logText().size();
  ASSERT_TRUE(baresip.command("hold", "", &error)) << error;
  std::string reinvite = reinviteAfter(logBefore);
  EXPECT_NE(reinvite.find("SIP/2.0 200"), std::string::npos) << "our answer to baresip's hold";
  if (c.caller == Side::kUs) {
    EXPECT_NE(waitPost(SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD, 1, 5000, call), 0) << "no remote-hold post";
  }
  logBefore = baresip.logText().size();
  ASSERT_TRUE(baresip.command("resume", "", &error)) << error;
  reinvite = reinviteAfter(logBefore);
  EXPECT_NE(reinvite.find("SIP/2.0 200"), std::string::npos) << "our answer to baresip's resume";
  if (c.caller == Side::kUs) {
    EXPECT_NE(waitPost(SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD, 1, 5000, call), 0) << "no remote-unhold post";
  }
  EXPECT_EQ(sip.sipGetNumberOfCalls(alice), 1);

  if (c.hangsUp == Side::kUs) {
    ASSERT_TRUE(sip.sipHangupCall(call));
  } else {
    ASSERT_TRUE(baresip.command("hangup", "", &error)) << error;
  }
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0) << "no disconnected post";
  EXPECT_TRUE(baresip.waitEvent("CALL_CLOSED")) << "baresip's call did not end";
  const std::string log = baresip.logText();
  // The status line only: SDP versions may hold the digits "481 ".
  EXPECT_EQ(log.find("SIP/2.0 481 "), std::string::npos) << "a request of the call named no dialog";
  EXPECT_EQ(log.find("408 Request Timeout"), std::string::npos) << "the BYE was not answered";
  const std::vector<int> states = statesOf(call);
  EXPECT_EQ(std::count(states.begin(), states.end(), SIP_NOTIFY_STATE_CONNECTED), 1);
  EXPECT_EQ(std::count(states.begin(), states.end(), SIP_NOTIFY_STATE_DISCONNECTED), 1);
  size_t incoming = 0;
  for (const auto& post : posts.seen()) incoming += post.first == SIP_NOTIFY_STATE_INCOMING_CALL ? 1 : 0;
  EXPECT_EQ(incoming, c.caller == Side::kUs ? 0u : 1u) << "a re-INVITE was taken for a new call";
}

INSTANTIATE_TEST_SUITE_P(Interop, BaresipChallengedCall,
                         ::testing::Values(CallCase{Side::kUs, Side::kBaresip}, CallCase{Side::kUs, Side::kUs},
                                           CallCase{Side::kBaresip, Side::kUs},
                                           CallCase{Side::kBaresip, Side::kBaresip}),
                         callCaseName);

// ---- Hold, DTMF: in the dialog as caller and as callee ----

class BaresipInCall : public BaresipCall, public ::testing::WithParamInterface<Side> {};

TEST_P(BaresipInCall, HoldSilencesBothWaysAndUnholdResumes) {
  ASSERT_NO_FATAL_FAILURE(startBaresip());
  void* call = connect(GetParam());
  ASSERT_NE(call, nullptr);
  std::this_thread::sleep_for(milliseconds(1500));

  const size_t logBefore = baresip.logText().size();
  ASSERT_TRUE(sip.sipHoldCall(call, nullptr, 0));
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_CALL_ON_HOLD, 1, 5000, call), 0) << "no on-hold post";
  const std::string hold = reinviteAfter(logBefore);
  ASSERT_NE(hold.find("SIP/2.0 200"), std::string::npos) << "baresip did not accept a hold re-INVITE";
  // Our offer sends only (or to nowhere); baresip's answer receives only.
  EXPECT_TRUE(hold.find("a=sendonly") != std::string::npos || hold.find("c=IN IP4 0.0.0.0") != std::string::npos)
      << "the re-INVITE does not hold the stream";
  EXPECT_NE(hold.find("a=recvonly"), std::string::npos) << "baresip's answer does not hold the stream";

  // Queued audio drains first.
  std::this_thread::sleep_for(milliseconds(500));
  const Marks held = marks();
  std::this_thread::sleep_for(milliseconds(2000));
  const Marks heldEnd = marks();
  {
    std::vector<int16_t> ours, theirs;
    std::string error;
    ASSERT_TRUE(qxtest::readGrowingWav(speakerPath(), &ours, &error)) << error;
    ASSERT_TRUE(baresip.receivedAudio(&theirs, &error)) << error;
    expectNoTone(ours, held.ours, heldEnd.ours, kTheirTone, "our speaker on hold");
    expectNoTone(theirs, held.theirs, heldEnd.theirs, kOurTone, "baresip's decoder on hold");
  }
  EXPECT_EQ(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 0, call), 0) << "hold ended the call";

  const size_t logHeld = baresip.logText().size();
  ASSERT_TRUE(sip.sipUnholdCall(call));
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_CALL_UN_HOLD, 1, 5000, call), 0) << "no un-hold post";
  const std::string unhold = reinviteAfter(logHeld);
  ASSERT_NE(unhold.find("SIP/2.0 200"), std::string::npos) << "baresip did not accept an unhold re-INVITE";
  EXPECT_EQ(unhold.find("a=sendonly"), std::string::npos) << "the unhold offer still holds";
  EXPECT_EQ(unhold.find("a=recvonly"), std::string::npos) << "baresip's answer still holds";

  std::this_thread::sleep_for(milliseconds(500));
  const Marks resumed = marks();
  std::this_thread::sleep_for(milliseconds(kTalkMs));
  ASSERT_NO_FATAL_FAILURE(expectAudioBothWays(resumed, kTalkMs / 2));

  ASSERT_TRUE(sip.sipHangupCall(call));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0);
  EXPECT_TRUE(baresip.waitEvent("CALL_CLOSED")) << "baresip's call did not end";
}

// baresip holds and resumes: its re-INVITEs belong to our call (however
// the call was set up and challenged), which answers them, reports the
// remote hold and its end, hears baresip again and sends to it again.
// (After its own resume baresip 1.0 takes its recorder out of the path it
// decodes into: its count of our RTP packets stands for its recording.)
TEST_P(BaresipInCall, HoldFromBaresipIsTheRemoteHoldOfOurCall) {
  ASSERT_NO_FATAL_FAILURE(startBaresip());
  void* call = connect(GetParam());
  ASSERT_NE(call, nullptr);
  std::this_thread::sleep_for(milliseconds(1000));

  std::string error;
  const size_t logBefore = baresip.logText().size();
  ASSERT_TRUE(baresip.command("hold", "", &error)) << error;
  const std::string hold = reinviteAfter(logBefore);
  ASSERT_NE(hold.find("SIP/2.0 200"), std::string::npos) << "we did not accept baresip's hold re-INVITE";
  EXPECT_NE(hold.find("a=sendonly"), std::string::npos) << "baresip's re-INVITE does not hold";
  EXPECT_TRUE(hold.find("a=recvonly") != std::string::npos || hold.find("a=inactive") != std::string::npos)
      << "our answer does not take the hold";
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD, 1, 5000, call), 0) << "no remote-hold post";

  const size_t logHeld = baresip.logText().size();
  ASSERT_TRUE(baresip.command("resume", "", &error)) << error;
  const std::string resume = reinviteAfter(logHeld);
  ASSERT_NE(resume.find("SIP/2.0 200"), std::string::npos) << "we did not accept baresip's resume re-INVITE";
  EXPECT_EQ(resume.find("a=recvonly"), std::string::npos) << "our answer still holds";
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD, 1, 5000, call), 0) << "no remote-unhold post";
  std::this_thread::sleep_for(milliseconds(500));
  const Marks resumed = marks();
  const std::optional<qxtest::BaresipPeer::RtpCounts> before = baresip.rtpCounts();
  ASSERT_TRUE(before.has_value()) << "baresip counts no RTP";
  std::this_thread::sleep_for(milliseconds(kTalkMs));
  {
    std::vector<int16_t> ours;
    ASSERT_TRUE(qxtest::readGrowingWav(speakerPath(), &ours, &error)) << error;
    expectTone(ours, resumed.ours, ours.size(), kTheirTone, kOurTone, kTalkMs / 2, "our speaker after the resume");
    const std::optional<qxtest::BaresipPeer::RtpCounts> after = baresip.rtpCounts();
    ASSERT_TRUE(after.has_value());
    // Packets of 20 ms for at least half the time.
    EXPECT_GE(after->received, before->received + kTalkMs / 40) << "our RTP does not reach baresip after its resume";
  }

  // Its re-INVITEs were no new calls, and the call is still the one call.
  EXPECT_EQ(postsOf({SIP_NOTIFY_STATE_INCOMING_CALL}), GetParam() == Side::kBaresip ? 1u : 0u)
      << "a re-INVITE was taken as a new call";
  EXPECT_EQ(sip.sipGetNumberOfCalls(alice), 1);
  EXPECT_EQ(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 0, call), 0) << "hold ended the call";

  ASSERT_TRUE(baresip.command("hangup", "", &error)) << error;
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0) << "baresip's BYE did not end our call";
  EXPECT_TRUE(baresip.waitEvent("CALL_CLOSED")) << "baresip's call did not end";
}

TEST_P(BaresipInCall, DtmfDigitsReachBaresipInOrder) {
  ASSERT_NO_FATAL_FAILURE(startBaresip());
  void* call = connect(GetParam());
  ASSERT_NE(call, nullptr);
  const std::string digits = "159*#0AD";
  for (const char d : digits) {
    ASSERT_TRUE(sip.sipSendDTMF(call, d)) << d;
    // One key at a time, as a user presses them.
    std::this_thread::sleep_for(milliseconds(400));
  }
  // Lower case is taken as upper case; anything else is refused.
  EXPECT_FALSE(sip.sipSendDTMF(call, 'x'));
  EXPECT_FALSE(sip.sipSendDTMF(call, 'E'));

  ASSERT_TRUE(baresip.waitEvent("CALL_DTMF_START", digits.size(), milliseconds(5000)))
      << "baresip got fewer than " << digits.size() << " digits";
  std::this_thread::sleep_for(milliseconds(800));
  std::string got;
  for (const auto& e : baresip.events()) {
    if (e.type == "CALL_DTMF_START") got += e.param;
  }
  EXPECT_EQ(got, digits) << "each digit once, in order";

  ASSERT_TRUE(sip.sipHangupCall(call));
  EXPECT_NE(waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 10000, call), 0);
}

INSTANTIATE_TEST_SUITE_P(Interop, BaresipInCall, ::testing::Values(Side::kUs, Side::kBaresip),
                         [](const ::testing::TestParamInfo<Side>& info) {
                           return std::string(name(info.param)) + "Called";
                         });

// ---- MESSAGE both ways, outside a call ----

const char* const kTexts[] = {"hello", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x8E 42"};

TEST_F(BaresipCall, MessageFromBaresipIsQueuedWithItsText) {
  qxtest::BaresipOptions options;
  options.contact = "sip:alice@example.test";
  ASSERT_NO_FATAL_FAILURE(startBaresip(options));
  size_t n = 0;
  for (const std::string text : kTexts) {
    SCOPED_TRACE(text);
    std::string error;
    ASSERT_TRUE(baresip.command("message", text, &error)) << error;
    const intptr_t t = waitPost(SIP_NOTIFY_STATE_USER_MESSAGE, ++n, 5000);
    ASSERT_NE(t, 0) << "no user-message post";
    void* transaction = reinterpret_cast<void*>(t);
    const char* message = nullptr;
    const char* body = nullptr;
    ASSERT_TRUE(sip.sipGetNotifyMessage(transaction, &message, &body)) << "the MESSAGE is not queued";
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(std::string(body), text);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message).rfind("MESSAGE ", 0), 0u) << message;
    EXPECT_TRUE(sip.sipRemoveNotifyMessage(transaction));
    EXPECT_FALSE(sip.sipGetNotifyMessage(transaction, &message, &body)) << "removed, yet still queued";
  }
  // Each got our 200, so baresip reported no failure.
  EXPECT_EQ(baresip.logText().find("message_send"), std::string::npos);
}

// Our MESSAGE is challenged by the proxy (407), sent again with
// credentials, reaches baresip once and is reported delivered.
TEST_F(BaresipCall, MessageToBaresipIsAcceptedAndReportedDelivered) {
  ASSERT_NO_FATAL_FAILURE(startBaresip());
  size_t n = 0;
  for (const std::string text : kTexts) {
    SCOPED_TRACE(text);
    const size_t from = baresip.logText().size();
    ASSERT_TRUE(sip.sipSendUserMessage(alice, "bob", text.c_str()));
    std::string tail = waitLog(from, "MESSAGE sip:bob");
    const size_t at = tail.find("MESSAGE sip:bob");
    ASSERT_NE(at, std::string::npos) << "baresip did not receive the MESSAGE";
    tail = waitLog(from + at, "CSeq:");
    EXPECT_NE(tail.find("\n" + text), std::string::npos) << "the text did not arrive whole";
    tail = waitLog(from + at, "SIP/2.0 ");
    const size_t status = tail.find("SIP/2.0 ");
    ASSERT_NE(status, std::string::npos) << "baresip did not answer";
    EXPECT_EQ(tail.substr(status, 11), "SIP/2.0 200") << tail.substr(status, 40);
    // The result comes back as a report on the message's own handle.
    const intptr_t t = waitPost(SIP_NOTIFY_STATE_USER_MESSAGE, ++n, 5000);
    ASSERT_NE(t, 0) << "no result post";
    EXPECT_EQ(sip.sipGetLastStatusCode(reinterpret_cast<void*>(t)), 200);
    EXPECT_FALSE(sip.sipGetNotifyMessage(reinterpret_cast<void*>(t), nullptr, nullptr)) << "a result queues nothing";
  }
  const std::string log = baresip.logText();
  size_t received = 0;
  for (size_t at = log.find("MESSAGE sip:bob"); at != std::string::npos; at = log.find("MESSAGE sip:bob", at + 1)) {
    ++received;
  }
  EXPECT_EQ(received, std::size(kTexts)) << "each MESSAGE once";
}

// A MESSAGE to a user nobody has registered: after the challenge the proxy
// answers 404, which is the reported result; a message is never silently lost.
TEST_F(BaresipCall, MessageToAnUnknownUserIsReportedRefused) {
  ASSERT_TRUE(sip.sipSendUserMessage(alice, "nobody", "hello?"));
  const intptr_t t = waitPost(SIP_NOTIFY_STATE_USER_MESSAGE, 1, 5000);
  ASSERT_NE(t, 0) << "no result post";
  EXPECT_EQ(sip.sipGetLastStatusCode(reinterpret_cast<void*>(t)), 404);
  EXPECT_NE(kamailio.logText().find("alice proven for MESSAGE to sip:nobody@"), std::string::npos)
      << "the MESSAGE was never sent with credentials";
}

}  // namespace
