// The offers standard peers write, made to the real program: the quorix
// program as a process (offscreen, the virtual sound card with a tone on
// its microphone, the shipped settings with every codec, one account at
// kamailio, auto-answer on) called through kamailio.
//
// SIPp offers one codec at a time: static payload types by their number
// alone, G.722.1 at its clock of 16000 at both rates and as older copies of
// the program wrote it (8000); each call is answered 200 naming that codec,
// and the program's RTP, read on a socket of the test's own, carries it
// with timestamps in its clock. An offer with nothing in common is refused
// 488 with a Warning before anything rings: kamailio logs every answer the
// program gave (the 100s it keeps to itself included), the program's log
// tells of no incoming call. linphonec offering GSM alone (its static type
// without an rtpmap line) is answered and both sides hear each other.
//
// Every wait ends as soon as its condition holds; its bound is against a
// hang only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "quorix/foundation/tests/test_support.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/linphone_fixture.h"
#include "tests/interop/peer_process.h"
#include "tests/interop/program_home.h"
#include "tests/interop/rtp_sink.h"
#include "tests/interop/sipp_peer.h"
#include "tests/interop/tone_check.h"

#if !defined(QX_QUORIX_PATH) || !defined(QX_LSAN_DESKTOP_SUPP)
#error "QX_QUORIX_PATH must name the quorix program, QX_LSAN_DESKTOP_SUPP scripts/lsan-desktop.supp"
#endif

namespace {

using quorix::foundation::test::kHangMs;
using std::chrono::milliseconds;

constexpr const char* kAutoAnswer = "[\\System]\nbool Remember_AA = true\nbool State_AA = true\n";
constexpr double kProgramTone = 1000;  // on the program's microphone
constexpr double kLinphoneTone = 700;
// RTP packets read of each call: enough to see the clock step.
constexpr size_t kPacketsRead = 10;

bool says(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The last lines of a log, for a failure's output.
std::string tail(const std::string& text, size_t lines = 60) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines && at > 0; ++n) {
    const size_t nl = text.rfind('\n', at - 1);
    if (nl == std::string::npos) return text;
    at = nl;
  }
  return text.substr(at);
}

bool waitUntil(const std::function<bool()>& done, int limitMs = kHangMs) {
  const auto end = std::chrono::steady_clock::now() + milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// The message of a SIPp log that starts with `start`, with its body (up to
// the next message SIPp logged).
std::string loggedMessage(const std::string& log, const std::string& start) {
  const size_t at = log.find(start);
  if (at == std::string::npos) return {};
  const size_t end = log.find("\n----------------", at);
  return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A SIPp run's logs on the error output when its test has failed so far.
struct DumpOnFailure {
  qxtest::Sipp& sipp;
  ~DumpOnFailure() {
    if (::testing::Test::HasFailure()) sipp.dump();
  }
};

struct Offer {
  const char* name;
  std::string media;             // the offer's media lines after m=audio <port>
  int payloadType;               // answered and sent
  const char* rtpmap;            // the answer's line for it
  const char* fmtp;              // the answer's fmtp line for it, or null
  size_t payloadBytes;           // per 20 ms packet
  uint32_t step;                 // timestamp per packet
};

// The program on a home of its own, registered at one kamailio, shared by
// the suite's calls; its microphone plays kProgramTone, its speaker is a
// WAV file.
class ProgramOffers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!qxtest::KamailioRegistrar::available() || qxtest::findProgram("sipp").empty()) return;
    s_dir = qxtest::makeTempDir("qx-offers-");
    s_registrar = std::make_unique<qxtest::KamailioRegistrar>();
    s_process = std::make_unique<qxtest::ChildProcess>();
    s_program = std::make_unique<qxtest::ProgramHome>(s_dir + "/root", QX_QUORIX_PATH);
    std::string error;
    if (!qxtest::writeToneWav(s_dir + "/mic.wav", kProgramTone, 1, &error) || !s_registrar->start(&error) ||
        !s_program->writeSettings(s_registrar->port(), &error, kAutoAnswer)) {
      s_startError = error;
      return;
    }
    const char* own = std::getenv("LSAN_OPTIONS");
    const std::vector<std::string> environment = {
        std::string("LSAN_OPTIONS=suppressions=") + QX_LSAN_DESKTOP_SUPP +
            (own != nullptr && *own != '\0' ? std::string(":") + own : std::string()),
        std::string(qx::kVirtualMicEnv) + "=" + s_dir + "/mic.wav",
        std::string(qx::kVirtualSpeakerEnv) + "=" + speakerPath()};
    if (!s_program->start(*s_process, &error, environment)) {
      s_startError = error;
      return;
    }
    if (!s_registrar->waitForBindings("alice", 1, milliseconds(kHangMs))) s_startError = "the program did not register";
  }
  static void TearDownTestSuite() {
    if (s_process && s_process->running()) s_process->stop(milliseconds(5000));
    if (s_registrar) s_registrar->stop();
    s_process.reset();
    s_program.reset();
    s_registrar.reset();
    if (!s_dir.empty() && std::getenv("QX_KEEP_TEST_DIRS") == nullptr) std::filesystem::remove_all(s_dir);
  }

  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    ASSERT_EQ(s_startError, "") << "the program did not start:\n" << programLogs();
    ASSERT_TRUE(s_process->running() && !s_process->wait(milliseconds(0))) << "the program has ended\n"
                                                                           << programLogs();
  }
  void TearDown() override {
    if (!HasFailure()) return;
    std::cerr << "--- kamailio (last lines) ---\n" << tail(s_registrar->logText()) << "\n" << programLogs();
  }

  static std::string speakerPath() { return s_dir + "/speaker.wav"; }
  static std::string programLogs() {
    if (!s_program) return {};
    return "--- quorix.out (last lines) ---\n" + tail(s_program->output()) + "\n--- quorix.log (last lines) ---\n" +
           tail(s_program->log()) + "\n";
  }

  // SIPp calling alice through kamailio with the given media lines,
  // Call-ID "<callId>-1@127.0.0.1"; scenario caller_offer or
  // caller_offer_refused.
  bool call(qxtest::Sipp& sipp, const std::string& scenario, const std::string& callId, const std::string& media,
            std::string* error) {
    const std::string callees = s_dir + "/callees.csv";
    std::ofstream(callees) << "SEQUENTIAL\nalice;\n";
    sipp.setTimeout(std::chrono::seconds(kHangMs / 1000));
    return sipp.start(scenario,
                      {"-inf", callees, "-key", "domain", qxtest::KamailioRegistrar::kRealm, "-key", "media", media,
                       "-cid_str", callId + "-%u@%s", "-m", "1"},
                      error, std::string(qxtest::KamailioRegistrar::kHost) + ":" + std::to_string(s_registrar->port()));
  }

  // Ends a SIPp call of caller_offer: an INFO in it, then SIPp's BYE.
  static bool hangUp(qxtest::RtpSink& rtp, qxtest::Sipp& sipp, const std::string& callId) {
    const std::string info = "INFO sip:sipp@127.0.0.1:" + std::to_string(sipp.port()) +
                             " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(rtp.port()) +
                             ";branch=z9hG4bK-" + callId + "\r\nFrom: <sip:test@127.0.0.1>;tag=t1\r\n"
                             "To: <sip:sipp@caller.test>;tag=s1\r\nCall-ID: " + callId +
                             "-1@127.0.0.1\r\nCSeq: 1 INFO\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    return rtp.send(info, sipp.port());
  }

  // The offer answered with its codec, whose RTP the program then sends.
  void expectAnsweredAndSent(const Offer& offer, const std::string& callId) {
    SCOPED_TRACE(offer.name);
    qxtest::RtpSink rtp;
    ASSERT_NE(rtp.port(), 0);
    qxtest::Sipp sipp;
    const DumpOnFailure dump{sipp};
    std::string error;
    ASSERT_TRUE(call(sipp, "caller_offer", callId, "m=audio " + std::to_string(rtp.port()) + " RTP/AVP " + offer.media,
                     &error))
        << error;
    const auto ours = [&] {
      size_t n = 0;
      for (const qxtest::RtpPacket& p : rtp.packets) n += p.payloadType == offer.payloadType ? 1 : 0;
      return n >= kPacketsRead;
    };
    const bool read = rtp.collect(milliseconds(kHangMs), ours);
    EXPECT_TRUE(hangUp(rtp, sipp, callId));
    const int status = sipp.status();
    EXPECT_EQ(status, 0) << "the call did not go as scripted";
    ASSERT_TRUE(read) << rtp.packets.size() << " RTP packets, too few of payload type " << offer.payloadType;

    const std::string answer = loggedMessage(sipp.log("sipp.msg"), "SIP/2.0 200 OK");
    const std::string pt = std::to_string(offer.payloadType);
    EXPECT_TRUE(says(answer, "m=audio ")) << answer;
    EXPECT_TRUE(says(answer, " RTP/AVP " + pt + "\r") || says(answer, " RTP/AVP " + pt + " ")) << answer;
    EXPECT_TRUE(says(answer, std::string(offer.rtpmap) + "\r")) << answer;
    if (offer.fmtp != nullptr) {
      EXPECT_TRUE(says(answer, std::string(offer.fmtp) + "\r")) << answer;
    }

    // Whole frames of the codec, one packet after another in its clock.
    const qxtest::RtpPacket* previous = nullptr;
    int stepped = 0;
    for (const qxtest::RtpPacket& p : rtp.packets) {
      if (p.payloadType != offer.payloadType) continue;
      EXPECT_EQ(p.payload.size(), offer.payloadBytes);
      if (previous != nullptr && static_cast<uint16_t>(p.sequence - previous->sequence) == 1) {
        EXPECT_EQ(p.timestamp - previous->timestamp, offer.step) << "packet " << p.sequence;
        ++stepped;
      }
      previous = &p;
    }
    EXPECT_GE(stepped, static_cast<int>(kPacketsRead) / 2) << "too few packets in a row";
  }

  static inline std::string s_dir;
  static inline std::string s_startError;
  static inline std::unique_ptr<qxtest::KamailioRegistrar> s_registrar;
  static inline std::unique_ptr<qxtest::ChildProcess> s_process;
  static inline std::unique_ptr<qxtest::ProgramHome> s_program;
};

// RFC 3551's static types by their number alone, as linphone offers them.
TEST_F(ProgramOffers, StaticTypesWithoutRtpmapAreAnsweredAndSent) {
  const Offer offers[] = {
      {"GSM", "3", 3, "a=rtpmap:3 GSM/8000", nullptr, 33, 160},
      {"G.722", "9", 9, "a=rtpmap:9 G722/8000", nullptr, 160, 160},
      {"G.729", "18", 18, "a=rtpmap:18 G729/8000", nullptr, 20, 160},
      {"G.728", "15", 15, "a=rtpmap:15 G728/8000", nullptr, 40, 160},
  };
  for (const Offer& offer : offers) {
    expectAnsweredAndSent(offer, std::string("static-") + offer.media);
  }
}

// G.722.1 counts 16000 (RFC 5577) at either rate; an older copy of the
// program offers it at 8000 and is answered in kind, counted as it counts.
TEST_F(ProgramOffers, G7221IsTakenAtItsClockAndAsOlderCopiesOfferIt) {
  const Offer offers[] = {
      {"24000 at 16000", "100\r\na=rtpmap:100 G7221/16000\r\na=fmtp:100 bitrate=24000", 100,
       "a=rtpmap:100 G7221/16000", "a=fmtp:100 bitrate=24000", 60, 320},
      {"32000 at 16000", "100\r\na=rtpmap:100 G7221/16000\r\na=fmtp:100 bitrate=32000", 100,
       "a=rtpmap:100 G7221/16000", "a=fmtp:100 bitrate=32000", 80, 320},
      {"an older copy's offer", "105 101\r\na=rtpmap:105 G7221/8000\r\na=fmtp:105 bitrate=32000\r\n"
       "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:30", 105, "a=rtpmap:105 G7221/8000",
       "a=fmtp:105 bitrate=32000", 80, 160},
  };
  int n = 0;
  for (const Offer& offer : offers) {
    expectAnsweredAndSent(offer, "g7221-" + std::to_string(++n));
  }
}

// Nothing in common: 488 with a Warning, and no 1xx of the program's
// before it (kamailio logs each answer it had, the 100s it keeps too); the
// program shows no incoming call.
TEST_F(ProgramOffers, AnOfferWithNothingInCommonIsRefusedBeforeAnyRinging) {
  struct Case {
    const char* name;
    std::string media;
  };
  const Case cases[] = {
      {"opus", "m=audio 40000 RTP/AVP 96\r\na=rtpmap:96 opus/48000/2"},
      {"the reserved 2", "m=audio 40000 RTP/AVP 2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = "refused-" + std::to_string(++n);
    const int ringingBefore = occurrences(s_program->log(), "New incoming call signaled");
    qxtest::Sipp sipp;
    const DumpOnFailure dump{sipp};
    std::string error;
    ASSERT_TRUE(call(sipp, "caller_offer_refused", callId, c.media, &error)) << error;
    EXPECT_EQ(sipp.status(), 0) << "no 488, or something else before it";
    const std::string refusal = loggedMessage(sipp.log("sipp.msg"), "SIP/2.0 488");
    EXPECT_TRUE(says(refusal, "\"Incompatible media format\"")) << refusal;
    EXPECT_TRUE(says(refusal, "Warning: 305 ")) << refusal;

    const std::string fullId = callId + "-1@127.0.0.1";
    std::vector<std::string> answers;
    ASSERT_TRUE(waitUntil([&] {
      answers.clear();
      std::istringstream in(s_registrar->logText());
      for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("callee answered ");
        if (at != std::string::npos && says(line, " to " + fullId)) answers.push_back(line.substr(at + 16, 3));
      }
      return !answers.empty();
    })) << "kamailio logged no answer of the program";
    EXPECT_EQ(answers, std::vector<std::string>{"488"}) << "the program's answers to the INVITE, in order";
    EXPECT_EQ(occurrences(s_program->log(), "New incoming call signaled"), ringingBefore) << "the call rang";
  }
}

// linphonec with GSM alone offers its static type without an rtpmap line;
// the program takes the call and both sides hear each other.
TEST_F(ProgramOffers, LinphoneWithGsmAloneIsAnsweredWithAudio) {
  std::string why;
  if (!qxtest::LinphonePeer::available(&why)) GTEST_SKIP() << why;
  qxtest::LinphonePeer linphone;
  qxtest::LinphoneOptions options;
  options.toneHz = kLinphoneTone;
  options.autoAnswer = false;
  options.onlyCodecs = {"GSM (8000)"};
  std::string error;
  ASSERT_TRUE(linphone.startRegistered(*s_registrar, options, &error)) << error << "\n" << tail(linphone.logText());
  const size_t logFrom = linphone.logText().size();
  const qxtest::AudioMarks marks = qxtest::audioMarks(speakerPath(), linphone);
  ASSERT_TRUE(linphone.command("call sip:alice@example.test"));
  const bool running = linphone.waitCallState("LinphoneCallStreamsRunning", 1, milliseconds(kHangMs));
  const std::string sip = linphone.logFrom(logFrom);
  ASSERT_TRUE(running) << "linphone's call did not start\n" << tail(sip, 200);
  // Its offer: GSM by number alone.
  const size_t invite = sip.find("INVITE sip:alice@");
  ASSERT_NE(invite, std::string::npos) << tail(sip, 200);
  const size_t mline = sip.find("m=audio ", invite);
  ASSERT_NE(mline, std::string::npos);
  const std::string offered = sip.substr(mline, sip.find('\n', mline) - mline);
  EXPECT_TRUE(says(offered, " RTP/AVP 3")) << offered;
  EXPECT_FALSE(says(sip.substr(invite, sip.find("SIP/2.0 200", invite) - invite), "a=rtpmap:3 ")) << offered;

  // Our speaker hears linphone's tone as it was sent. linphonec records
  // our GSM some 25 dB quieter than we send it (libgsm decodes the frames
  // on the wire at the tone's full level, and its own GSM it records
  // whole): there the tone is judged by its share of what it heard and a
  // level well above silence, not by the loudness the helpers ask for.
  std::vector<int16_t> ours, theirs;
  const bool heard = waitUntil([&] {
    std::string ignored;
    return qxtest::readGrowingWav(speakerPath(), &ours, &ignored) && linphone.receivedAudio(&theirs, &ignored) &&
           qxtest::measureTone(ours, marks.ours, ours.size(), kLinphoneTone).toneBlocks >= 50 &&
           qxtest::measureTone(theirs, marks.theirs, theirs.size(), kProgramTone).blocks >= 50;
  });
  ASSERT_TRUE(heard) << "no second of audio both ways within " << kHangMs << " ms";
  qxtest::expectTone(ours, marks.ours, ours.size(), kLinphoneTone, kProgramTone, 1000, "our speaker");
  const qxtest::ToneMeasure far = qxtest::measureTone(theirs, marks.theirs, theirs.size(), kProgramTone);
  const qxtest::ToneMeasure own = qxtest::measureTone(theirs, marks.theirs, theirs.size(), kLinphoneTone);
  std::printf("    the far end: %.0f Hz share %.3f, loudest %.1f dBFS; %.0f Hz share %.3f\n", kProgramTone, far.share,
              far.loudestDbfs, kLinphoneTone, own.share);
  EXPECT_GT(far.share, 0.8) << "the far end does not carry our tone";
  EXPECT_GT(far.loudestDbfs, -50.0) << "the far end heard next to nothing";
  EXPECT_LT(own.share, 0.05) << "the far end hears its own tone";
  if (HasFailure()) std::cerr << "--- linphonec (last lines) ---\n" << tail(linphone.logFrom(logFrom), 200) << "\n";

  const size_t released = linphone.callStates("LinphoneCallReleased");
  ASSERT_TRUE(linphone.command("terminate"));
  EXPECT_TRUE(linphone.waitCallState("LinphoneCallReleased", released + 1, milliseconds(kHangMs)));
}

}  // namespace
