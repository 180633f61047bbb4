// The answering machine and the call recorder end to end: the engine as
// the program runs it, registered at kamailio, called by baresip. The local
// machine plays the user's announcement and the beep, records the caller
// and keeps the message twice (beside the message id and beside the call's
// history item), or plays announcement 2 and ends the call when nothing is
// to be recorded; the forwarding kind hands the caller to a second baresip,
// and hangs up when the target is unknown. A recorded call holds both
// sides' tones.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"
#include "quorix/engine/answering_machine.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/call_companions.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/tests/engine_harness.h"
#include "quorix/foundation/announcements.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/common_tools.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/sipp_peer.h"
#include "tests/interop/tone_check.h"

namespace quorix::engine::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr double kMachineOurTone = 1000;  // our microphone
constexpr double kMachineBobTone = 700;   // the caller's
constexpr double kAnnouncement1Hz = 300;
constexpr double kAnnouncement2Hz = 1200;
constexpr double kBeepHz = 500;
const char* const kAnnouncementId = "{5A3C0D11-7E2B-4C41-9A77-0123456789AB}";

// A WAV image of ms of a tone.
foundation::TMemoryStream ToneWave(double hz, int ms) {
  std::vector<uint8_t> pcm(size_t(ms) * 16);
  for (size_t i = 0; i < pcm.size() / 2; ++i) {
    const auto s = uint16_t(int16_t(8000 * std::sin(2 * M_PI * hz * double(i) / 8000.0)));
    pcm[2 * i] = uint8_t(s & 0xFF);
    pcm[2 * i + 1] = uint8_t(s >> 8);
  }
  const foundation::TMemoryStream raw(pcm);
  foundation::TMemoryStream wav;
  foundation::WriteWaveFile(&raw, &wav);
  wav.Seek(0);
  return wav;
}

// The first 20 ms block at or after from where hz clearly dominates; npos
// when none.
size_t FirstToneBlock(const std::vector<int16_t>& s, size_t from, double hz) {
  for (size_t at = from; at + qxtest::kToneBlock <= s.size(); at += qxtest::kToneBlock) {
    const qxtest::ToneMeasure m = qxtest::measureTone(s, at, at + qxtest::kToneBlock, hz);
    if (m.toneBlocks == 1) return at;
  }
  return std::string::npos;
}

// The WAV value of a voice-message file, read back by the kstore tool.
std::vector<uint8_t> KstoreWave(const std::string& file, const std::string& work, std::string* error) {
  const std::string text = work + "/dump.txt";
  const std::string command = std::string(QX_KSTORE_PATH) + " --bin-dir bins dump '" + file + "' '" + text + "'";
  if (std::system(command.c_str()) != 0) {
    *error = "kstore failed: " + command;
    return {};
  }
  std::ifstream in(text);
  const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::smatch m;
  if (std::regex_search(dump, m, std::regex("binary WAV tag=3 = file:\"([^\"]+)\""))) {
    std::ifstream bin(work + "/" + m[1].str(), std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  }
  if (std::regex_search(dump, m, std::regex("binary WAV tag=3 = hex:([0-9a-fA-F]+)"))) {
    std::vector<uint8_t> out;
    const std::string hex = m[1].str();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  *error = "no WAV value with tag 3 in:\n" + dump;
  return {};
}

class AnsweringMachineE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error;
    ASSERT_TRUE(bob.startRegistered(kamailio, bobOptions, &error)) << error;
    engine.SetAccount(0, {"alice", "secret", "127.0.0.1", kamailio.port(), "example.test", "Alice"});
    engine.UseSounds();
    foundation::TSettings& v = engine.Settings().Vars;
    v.MaxLines = 2;
    v.CallsAllowVideo = false;
    v.AllowRecording = true;
  }
  void TearDown() override {
    if (HasFailure()) {
      engine.DumpLog();
      std::cerr << "--- bob ---\n" << bob.logText() << "\n";
      if (carol.pid() > 0) std::cerr << "--- carol ---\n" << carol.logText() << "\n";
    }
    engine.ShutDown();
    bob.stop();
    carol.stop();
  }

  void VoiceMail(int kind, int minutes, const std::string& url = "") {
    foundation::TMyRegistry& s = engine.Settings().Store();
    foundation::TStoreKeyGuard keep(s);
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\VoiceMail\\", true));
    s.WriteBool("Enabled", true);
    s.WriteInteger("Kind", kind);
    s.WriteInteger("ActiveAfterSeconds", 1);
    s.WriteString("RemoteForwardURL", url);
    s.WriteInteger("LocalRecordTime", minutes);
    s.WriteString("AnnouncementID", kAnnouncementId);
  }

  void Start() {
    std::string error;
    ASSERT_TRUE(engine.Start(&error)) << error;
    ASSERT_TRUE(PumpUntil([&] { return engine.AccountState(0) == masRegistered; }, seconds(15)));
    ASSERT_TRUE(kamailio.waitForBindings("alice", 1, seconds(5)));
    // The user's announcement: a low tone before the beep, a high one after.
    foundation::TMyAnnouncementItem* item = engine.Engine().Announcements().Add();
    ASSERT_TRUE(foundation::ParseGuidText(QString::fromLatin1(kAnnouncementId), item->ID));
    item->SetDesignation("E2E");
    item->GetAnnouncement1Stream() = ToneWave(kAnnouncement1Hz, 1000);
    item->GetAnnouncement2Stream() = ToneWave(kAnnouncement2Hz, 1000);
  }

  TLineManager& Lines() { return *engine.Lines(); }
  TMyCall* TheCall() { return Lines().GetCallCount() > 0 ? Lines().FindCallByLine(2) : nullptr; }
  TAnsweringMachineState MachineState() {
    TMyCall* call = TheCall();
    return call ? static_cast<TMyCallCompanions&>(call->Companions()).Machine().GetState() : amsInactiv;
  }
  bool WaitEvent(qxtest::BaresipPeer& peer, const std::string& type, size_t n = 1,
                 milliseconds limit = milliseconds(15000)) {
    return PumpUntil([&] { return peer.eventCount(type) >= n; }, limit);
  }
  std::vector<std::string> VoiceFiles(const char* extension) const {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(engine.DataFolder() + "/Recording", ec))
      if (e.path().extension() == extension) files.push_back(e.path().string());
    return files;
  }
  std::vector<int16_t> BobHeard() {
    std::vector<int16_t> s;
    std::string error;
    EXPECT_TRUE(bob.receivedAudio(&s, &error)) << error;
    return s;
  }

  qxtest::KamailioRegistrar kamailio;
  qxtest::BaresipOptions bobOptions;
  qxtest::BaresipPeer bob;
  qxtest::BaresipPeer carol;
  EngineHarness engine{kMachineOurTone, "qx-e2e-am"};
};

// bob plays the access number: it answers at once, is silent for a
// second, then speaks.
class PredialE2E : public AnsweringMachineE2E, public ::testing::WithParamInterface<const char*> {
 protected:
  PredialE2E() { bobOptions.silenceMs = kSilenceMs; }
  static constexpr int kSilenceMs = 1000;
};

// The number follows as DTMF once the far end is heard, not before: with
// either law of G.711 (whose silence is not all zeros).
TEST_P(PredialE2E, TheDigitsFollowOnlyOnceTheAccessNumberSpeaks) {
  {
    foundation::TMyRegistry& s = engine.Settings().Store();
    foundation::TStoreKeyGuard keep(s);
    ASSERT_TRUE(s.OpenKey("\\System\\Codecs\\", true));
    // G711a is 1000, G711u 1070: only the one under test.
    s.WriteBool("1000", std::string(GetParam()) == "PCMA");
    s.WriteBool("1070", std::string(GetParam()) == "PCMU");
  }
  foundation::TSettings& v = engine.Settings().Vars;
  v.PreDialing_Enabled = true;
  v.TelephoneNumber = "bob";
  v.MaxRecordCounter = 3;
  v.PredialingSendDTMFDelayMS = 150;
  ASSERT_NO_FATAL_FAILURE(Start());
  const int line = Lines().AddOutgoingCall({.target = "0301234", .dialImmediately = true, .skipDialingRules = true});
  ASSERT_TRUE(WaitEvent(bob, "CALL_ESTABLISHED")) << "the access number was not called";
  const auto established = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return bob.eventCount("CALL_DTMF_START") >= 1; }, seconds(10))) << "no digits";
  const auto firstDigit = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return bob.eventCount("CALL_DTMF_START") >= 7; }, seconds(10)));
  std::string digits;
  for (const qxtest::BaresipEvent& e : bob.events())
    if (e.type == "CALL_DTMF_START") digits += e.param;
  EXPECT_EQ(digits, "0301234");
  // The silence of its first second did not count as the far end speaking.
  EXPECT_GE(firstDigit - established, milliseconds(kSilenceMs * 8 / 10));
  // The call went to the access number.
  const std::string log = bob.logText();
  const size_t invite = log.find("INVITE sip:bob");
  ASSERT_NE(invite, std::string::npos) << log;
  // Its offer carries the law under test only.
  const size_t media = log.find("m=audio", invite);
  ASSERT_NE(media, std::string::npos) << log.substr(invite);
  const std::string sdp = log.substr(media, log.find("\n\n", media) - media);
  const bool ulaw = std::string(GetParam()) == "PCMU";
  EXPECT_NE(sdp.find(ulaw ? "PCMU/8000" : "PCMA/8000"), std::string::npos) << sdp;
  EXPECT_EQ(sdp.find(ulaw ? "PCMA/8000" : "PCMU/8000"), std::string::npos) << sdp;
  Lines().HangUpAll();
  (void)line;
}

INSTANTIATE_TEST_SUITE_P(BothLaws, PredialE2E, ::testing::Values("PCMU", "PCMA"));

// The caller hears the announcement and the beep, is recorded, and hangs
// up; the message is kept beside its id and beside the history item.
TEST_F(AnsweringMachineE2E, LocalMachineRecordsTheCallerUntilHeHangsUp) {
  ASSERT_NO_FATAL_FAILURE(VoiceMail(kVoiceMailLocal, 3));
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string error;
  ASSERT_TRUE(bob.command("dial", "sip:alice@example.test", &error)) << error;
  ASSERT_TRUE(WaitEvent(bob, "CALL_ESTABLISHED")) << "the machine did not answer";
  ASSERT_TRUE(PumpUntil([&] { return MachineState() == amsRecording; }, seconds(10))) << int(MachineState());
  PumpFor(seconds(3));
  ASSERT_TRUE(bob.command("hangup", "", &error)) << error;
  ASSERT_TRUE(PumpUntil([&] { return Lines().GetCallCount() == 0; }, seconds(10)));

  // What bob heard: announcement 1, then the beep.
  const std::vector<int16_t> heard = BobHeard();
  const size_t a1 = FirstToneBlock(heard, 0, kAnnouncement1Hz);
  ASSERT_NE(a1, std::string::npos) << "bob never heard announcement 1";
  const size_t beep = FirstToneBlock(heard, a1, kBeepHz);
  ASSERT_NE(beep, std::string::npos) << "bob never heard the beep";
  EXPECT_GE(beep - a1, size_t(8000 * 8 / 10)) << "the beep cut announcement 1 short";
  EXPECT_EQ(FirstToneBlock(heard, 0, kAnnouncement2Hz), std::string::npos) << "announcement 2 while recording";

  // The message, twice, holding bob's tone.
  ASSERT_TRUE(engine.ShutDown());
  const std::vector<std::string> kvm = VoiceFiles(".kvm");
  ASSERT_EQ(kvm.size(), 1u);
  foundation::TMyCallHistoryList list(engine.DataFolder() + "/Recording/");
  ASSERT_TRUE(list.LoadFromFile(engine.HistoryFile()));
  ASSERT_EQ(list.Count(), 1);
  const std::string cvm = list.GetItemAt(0)->MediaFile(".cvm");
  ASSERT_TRUE(std::filesystem::exists(cvm)) << cvm;
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(bytes(cvm), bytes(kvm[0])) << "the two copies differ";
  foundation::test::TempDir work("qx-e2e-kstore");
  const std::vector<uint8_t> fromKvm = KstoreWave(kvm[0], work.path(), &error);
  ASSERT_FALSE(fromKvm.empty()) << error;
  foundation::test::TempDir work2("qx-e2e-kstore");
  EXPECT_EQ(KstoreWave(cvm, work2.path(), &error), fromKvm) << error;
  std::vector<int16_t> message;
  ASSERT_TRUE(qx::parseWav(fromKvm.data(), fromKvm.size(), &message, &error)) << error;
  EXPECT_GE(message.size(), size_t(8000 * 2));
  qxtest::expectTone(message, 0, message.size(), kMachineBobTone, kMachineOurTone, 1500, "the message");
}

// Nothing to record: announcement 1, the beep, announcement 2, and the
// machine ends the call.
TEST_F(AnsweringMachineE2E, LocalMachineWithoutRecordTimePlaysBothAnnouncementsAndHangsUp) {
  ASSERT_NO_FATAL_FAILURE(VoiceMail(kVoiceMailLocal, 0));
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string error;
  ASSERT_TRUE(bob.command("dial", "sip:alice@example.test", &error)) << error;
  ASSERT_TRUE(WaitEvent(bob, "CALL_ESTABLISHED")) << "the machine did not answer";
  ASSERT_TRUE(WaitEvent(bob, "CALL_CLOSED", 1, seconds(20))) << "the machine did not hang up";
  ASSERT_TRUE(PumpUntil([&] { return Lines().GetCallCount() == 0; }, seconds(10)));
  const std::vector<int16_t> heard = BobHeard();
  const size_t a1 = FirstToneBlock(heard, 0, kAnnouncement1Hz);
  ASSERT_NE(a1, std::string::npos);
  const size_t beep = FirstToneBlock(heard, a1, kBeepHz);
  ASSERT_NE(beep, std::string::npos);
  const size_t a2 = FirstToneBlock(heard, beep, kAnnouncement2Hz);
  ASSERT_NE(a2, std::string::npos) << "bob never heard announcement 2";
  EXPECT_TRUE(VoiceFiles(".kvm").empty());
}

// The forwarding kind hands the caller on with a REFER.
TEST_F(AnsweringMachineE2E, ForwardingHandsTheCallerToTheTarget) {
  qxtest::BaresipOptions c;
  c.user = "carol";
  c.password = "secret3";
  c.toneHz = 500;
  std::string error;
  ASSERT_TRUE(carol.startRegistered(kamailio, c, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(VoiceMail(kVoiceMailForward, 3, "sip:carol@example.test"));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(bob.command("dial", "sip:alice@example.test", &error)) << error;
  ASSERT_TRUE(WaitEvent(carol, "CALL_ESTABLISHED", 1, seconds(20))) << "carol got no call";
  ASSERT_TRUE(PumpUntil([&] { return Lines().GetCallCount() == 0; }, seconds(10))) << "our line stayed";
  // carol's call comes from bob, who was never recorded.
  const std::string invite = qxtest::logged::messageStartingWith(carol.logText(), "INVITE sip:carol");
  EXPECT_NE(qxtest::logged::headerOf(invite, "From").value_or("").find("sip:bob@example.test"), std::string::npos)
      << invite;
  ASSERT_TRUE(engine.ShutDown());
  EXPECT_TRUE(VoiceFiles(".kvm").empty());
}

// A target the registrar does not know: the transfer fails and the machine
// ends the call rather than leave the caller hanging.
TEST_F(AnsweringMachineE2E, ForwardingToAnUnknownUserHangsUp) {
  ASSERT_NO_FATAL_FAILURE(VoiceMail(kVoiceMailForward, 3, "sip:nobody@example.test"));
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string error;
  ASSERT_TRUE(bob.command("dial", "sip:alice@example.test", &error)) << error;
  ASSERT_TRUE(WaitEvent(bob, "CALL_ESTABLISHED")) << "the machine did not answer";
  ASSERT_TRUE(PumpUntil([&] { return Lines().GetCallCount() == 0; }, seconds(20))) << "the call was kept";
}

// The record button's recording holds both sides of a call.
TEST_F(AnsweringMachineE2E, ARecordedCallHoldsBothTones) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::string> started, stopped;
  QObject::connect(&engine.Engine(), &TPhoneEngine::RecordingStarted,
                   [&](const QString& f) { started.push_back(f.toStdString()); });
  QObject::connect(&engine.Engine(), &TPhoneEngine::RecordingStopped,
                   [&](const QString& f) { stopped.push_back(f.toStdString()); });
  const int line = Lines().AddOutgoingCall({.target = "bob", .dialImmediately = true, .skipDialingRules = true});
  ASSERT_TRUE(PumpUntil(
      [&] { return Lines().FindCallByLine(line) && Lines().FindCallByLine(line)->GetState() == mlcsConnected; },
      seconds(15)));
  ASSERT_TRUE(WaitEvent(bob, "CALL_ESTABLISHED"));
  PumpFor(milliseconds(500));
  engine.Engine().CallCommands().ToggleRecording();
  ASSERT_EQ(started.size(), 1u);
  PumpFor(seconds(3));
  engine.Engine().CallCommands().ToggleRecording();
  ASSERT_EQ(stopped, started);
  std::vector<int16_t> samples;
  std::string error;
  ASSERT_TRUE(qx::readWavFile(started[0], &samples, &error)) << error;
  EXPECT_GE(samples.size(), size_t(8000 * 25 / 10));
  // Both tones, each clearly present in the mix.
  const qxtest::ToneMeasure ours = qxtest::measureTone(samples, 0, samples.size(), kMachineOurTone);
  const qxtest::ToneMeasure theirs = qxtest::measureTone(samples, 0, samples.size(), kMachineBobTone);
  std::printf("    recording: %zu samples, %.0f Hz share %.3f, %.0f Hz share %.3f\n", samples.size(), kMachineOurTone,
              ours.share, kMachineBobTone, theirs.share);
  EXPECT_GT(ours.share, 0.2);
  EXPECT_GT(theirs.share, 0.2);
  EXPECT_GT(ours.share + theirs.share, 0.8);
  EXPECT_EQ(engine.Engine().Recordings().Count(), 1);
}

}  // namespace
}  // namespace quorix::engine::test
