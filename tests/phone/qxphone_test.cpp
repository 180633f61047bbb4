// qxphone as people and scripts use it: separate processes with their own
// libraries and virtual sound cards, registering at a real kamailio and
// calling each other, driven through stdin or the script options.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/wav_file.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/peer_process.h"
#include "tests/interop/phone_process.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using qxtest::PhoneProcess;

constexpr milliseconds kWait(10000);

// The hex handle (third word) of a line such as "connected 0x... PCMA".
std::string handleOf(const std::optional<std::string>& line) {
  if (!line) return "";
  std::istringstream in(*line);
  std::string word, handle;
  in >> word >> handle;
  return handle;
}

// A 1 kHz tone (or another), loud enough to stand out from codec noise.
bool writeTone(const std::string& path, double hz = 1000.0) {
  qx::WavWriter writer;
  std::string error;
  if (!writer.create(path, &error)) return false;
  std::vector<int16_t> samples(8000);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000.0));
  }
  return writer.append(samples.data(), samples.size());
}

double rmsOf(const std::string& wavPath) {
  std::vector<int16_t> samples;
  std::string error;
  if (!qx::readWavFile(wavPath, &samples, &error) || samples.empty()) return 0;
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Share of the power of samples[from, end) at hz (Goertzel), and the count
// of 20 ms blocks in it where that tone carries most of the power.
struct ToneHeard {
  double share = 0;
  size_t blocks = 0;
};
ToneHeard toneIn(const std::vector<int16_t>& samples, size_t from, double hz) {
  auto energyAt = [hz](const int16_t* x, size_t n) {
    const double coeff = 2 * std::cos(2 * M_PI * hz / 8000.0);
    double s1 = 0, s2 = 0;
    for (size_t k = 0; k < n; ++k) {
      const double s0 = x[k] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return n == 0 ? 0 : (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (static_cast<double>(n) / 2.0);
  };
  ToneHeard heard;
  double tone = 0, total = 0;
  constexpr size_t kBlock = 160;
  for (size_t at = from; at + kBlock <= samples.size(); at += kBlock) {
    double power = 0;
    for (size_t i = at; i < at + kBlock; ++i) power += static_cast<double>(samples[i]) * samples[i];
    const double e = energyAt(&samples[at], kBlock);  // the energy of that tone in the block
    tone += e;
    total += power;
    if (power > 0 && e > 0.8 * power && power > kBlock * 1000.0 * 1000.0) ++heard.blocks;
  }
  heard.share = total > 0 ? tone / total : 0;
  return heard;
}

class QxPhone : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = qxtest::makeTempDir("qxphone");
    ASSERT_FALSE(m_dir.empty());
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& [name, phone] : m_started) std::cerr << "--- " << name << " ---\n" << phone->output() << "\n";
      if (m_kamailio) std::cerr << "--- kamailio ---\n" << m_kamailio->logText() << "\n";
    }
    m_started.clear();
    if (!m_dir.empty()) std::system(("rm -rf '" + m_dir + "'").c_str());
  }

  // Skips the test when kamailio is missing.
  bool startKamailio() {
    if (!qxtest::KamailioRegistrar::available()) return false;
    m_kamailio = std::make_unique<qxtest::KamailioRegistrar>();
    std::string error;
    EXPECT_TRUE(m_kamailio->start(&error)) << error;
    return error.empty();
  }
  std::vector<std::string> account(const std::string& user, const std::string& password) const {
    return {"--registrar", "127.0.0.1:" + std::to_string(m_kamailio->port()), "--user", user, "--password",
            password, "--realm", qxtest::KamailioRegistrar::kRealm};
  }
  // A phone on the virtual sound card; extra env entries as NAME=VALUE.
  PhoneProcess& phone(const std::string& name, std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("QUORIX_AUDIO=virtual");
    auto process = std::make_unique<PhoneProcess>(QX_PHONE_PATH);
    std::string error;
    EXPECT_TRUE(process->start(args, env, m_dir + "/" + name + ".out", &error)) << error;
    m_started.emplace_back(name, std::move(process));
    return *m_started.back().second;
  }
  std::string path(const std::string& name) const { return m_dir + "/" + name; }

  std::string m_dir;
  std::unique_ptr<qxtest::KamailioRegistrar> m_kamailio;
  std::vector<std::pair<std::string, std::unique_ptr<PhoneProcess>>> m_started;
};

// Driven through stdin: register, call, audio both ways, DTMF, a short
// message, hold, hang-up, quit; both sides report the same call.
TEST_F(QxPhone, InteractiveCallThroughKamailio) {
  if (!startKamailio()) GTEST_SKIP() << "kamailio is not installed";
  ASSERT_TRUE(writeTone(path("tone.wav")));
  auto bobArgs = account("bob", "secret2");
  bobArgs.push_back("--auto-answer");
  PhoneProcess& bob = phone("bob", bobArgs, {"QUORIX_VIRTUAL_SPEAKER=" + path("bob-speaker.wav")});
  PhoneProcess& alice = phone("alice", account("alice", "secret"), {"QUORIX_VIRTUAL_MIC=" + path("tone.wav")});
  ASSERT_TRUE(bob.waitLine("registered"));
  ASSERT_TRUE(alice.waitLine("registered"));
  EXPECT_TRUE(m_kamailio->waitForBindings("bob", 1, milliseconds(2000)));

  ASSERT_TRUE(alice.send("status"));
  const auto status = alice.waitLine("status ");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("status SIP_ACCOUNT_STATE_REGISTERED calls=0 current=0x0 port=", 0), 0u) << *status;

  ASSERT_TRUE(alice.send("call bob"));
  const std::string call = handleOf(alice.waitLine("calling "));
  ASSERT_FALSE(call.empty());
  const auto incoming = bob.waitLine("incoming ");
  ASSERT_TRUE(incoming);
  EXPECT_NE(incoming->find("alice@example.test"), std::string::npos) << *incoming;
  const std::string answered = handleOf(incoming);
  ASSERT_TRUE(bob.waitLine("connected " + answered));
  ASSERT_TRUE(alice.waitLine("connected " + call));
  EXPECT_TRUE(alice.waitLine("event SIP_NOTIFY_STATE_CONNECTED " + call, milliseconds(0)));
  EXPECT_TRUE(alice.waitLine("ringing " + call, milliseconds(0))) << "kamailio relays bob's 180";

  ASSERT_TRUE(alice.send("dtmf 19*#"));
  ASSERT_TRUE(alice.waitLine("ok dtmf 19*#"));
  ASSERT_TRUE(bob.waitLine("dtmf ", kWait, 4));
  std::string digits;
  for (const std::string& line : bob.lines()) {
    if (line.rfind("dtmf " + answered + " ", 0) == 0) digits += line.back();
  }
  EXPECT_EQ(digits, "19*#") << "each digit once, in order";

  ASSERT_TRUE(alice.send("message bob hello from alice"));
  const auto message = bob.waitLine("message ");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "message sip:alice@example.test hello from alice");

  // The library drops an unhold while the hold re-INVITE is still settling
  // (until half a second after its answer), so unhold is repeated, bounded,
  // until it is taken.
  ASSERT_TRUE(alice.send("hold"));
  EXPECT_TRUE(alice.waitLine("event SIP_NOTIFY_STATE_CALL_ON_HOLD " + call));
  bool unheld = false;
  for (int attempt = 0; attempt < 10 && !unheld; ++attempt) {
    ASSERT_TRUE(alice.send("unhold"));
    unheld = alice.waitLine("event SIP_NOTIFY_STATE_CALL_UN_HOLD " + call, milliseconds(500)).has_value();
  }
  EXPECT_TRUE(unheld);
  // A BYE sent while the unhold re-INVITE is still open sometimes never
  // ends the call at bob; let it complete first, as a person would.
  std::this_thread::sleep_for(milliseconds(1000));

  ASSERT_TRUE(alice.send("hangup"));
  ASSERT_TRUE(alice.waitLine("disconnected " + call));
  ASSERT_TRUE(bob.waitLine("disconnected " + answered));
  ASSERT_TRUE(alice.send("status"));
  const auto after = alice.waitLine("status ", kWait, 2);
  ASSERT_TRUE(after);
  EXPECT_NE(after->find(" calls=0 current=0x0 "), std::string::npos) << *after;

  ASSERT_TRUE(alice.send("quit"));
  EXPECT_EQ(alice.wait(kWait), 0);
  EXPECT_TRUE(alice.waitLine("unregistered", milliseconds(0))) << "quitting unregisters";
  EXPECT_EQ(alice.lines().back(), "bye");
  EXPECT_TRUE(m_kamailio->waitForBindings("alice", 0, milliseconds(3000)));
  EXPECT_EQ(bob.count("disconnected "), 1) << "the end is reported once";

  // Alice's tone reached bob's speaker (silence is the only other source).
  EXPECT_EQ(bob.stop(kWait), 0);
  EXPECT_GT(rmsOf(path("bob-speaker.wav")), 1000.0);
}

// Our own codecs offered alone on both sides and negotiated through
// kamailio: each phone hears the other's tone, and not its own.
struct OwnCodec {
  const char* id;    // the codec table's row, as qxphone ranks it
  const char* name;  // what the connected line names
};

class QxPhoneOwnCodec : public QxPhone, public ::testing::WithParamInterface<OwnCodec> {};

TEST_P(QxPhoneOwnCodec, CallCarriesEachTone) {
  const OwnCodec codec = GetParam();
  if (!startKamailio()) GTEST_SKIP() << "kamailio is not installed";
  constexpr double kAliceHz = 1000, kBobHz = 600;
  ASSERT_TRUE(writeTone(path("alice-tone.wav"), kAliceHz));
  ASSERT_TRUE(writeTone(path("bob-tone.wav"), kBobHz));
  auto bobArgs = account("bob", "secret2");
  bobArgs.insert(bobArgs.end(), {"--auto-answer", "--codecs", codec.id});
  auto aliceArgs = account("alice", "secret");
  aliceArgs.insert(aliceArgs.end(), {"--codecs", codec.id});
  PhoneProcess& bob = phone(
      "bob", bobArgs, {"QUORIX_VIRTUAL_MIC=" + path("bob-tone.wav"), "QUORIX_VIRTUAL_SPEAKER=" + path("bob-ear.wav")});
  PhoneProcess& alice =
      phone("alice", aliceArgs,
            {"QUORIX_VIRTUAL_MIC=" + path("alice-tone.wav"), "QUORIX_VIRTUAL_SPEAKER=" + path("alice-ear.wav")});
  ASSERT_TRUE(bob.waitLine("registered"));
  ASSERT_TRUE(alice.waitLine("registered"));
  EXPECT_TRUE(m_kamailio->waitForBindings("bob", 1, milliseconds(2000)));

  ASSERT_TRUE(alice.send("call bob"));
  const std::string call = handleOf(alice.waitLine("calling "));
  ASSERT_FALSE(call.empty());
  const auto answered = bob.waitLine("connected ");
  ASSERT_TRUE(answered);
  const auto connected = alice.waitLine("connected " + call);
  ASSERT_TRUE(connected);
  EXPECT_NE(connected->find(codec.name), std::string::npos) << *connected;
  EXPECT_NE(answered->find(codec.name), std::string::npos) << *answered;

  // Until both ears have heard a second of the far tone (bounded).
  auto read = [](const std::string& file) {
    std::vector<int16_t> samples;
    std::string error;
    qx::readWavFile(file, &samples, &error);
    return samples;
  };
  const auto deadline = Clock::now() + kWait;
  while (Clock::now() < deadline) {
    if (toneIn(read(path("alice-ear.wav")), 0, kBobHz).blocks >= 50 &&
        toneIn(read(path("bob-ear.wav")), 0, kAliceHz).blocks >= 50) {
      break;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(alice.send("hangup"));
  ASSERT_TRUE(alice.waitLine("disconnected " + call));
  ASSERT_TRUE(alice.send("quit"));
  EXPECT_EQ(alice.wait(kWait), 0);
  EXPECT_EQ(bob.stop(kWait), 0);

  for (const auto& [ear, far, own] :
       {std::tuple{"alice-ear.wav", kBobHz, kAliceHz}, std::tuple{"bob-ear.wav", kAliceHz, kBobHz}}) {
    SCOPED_TRACE(ear);
    const auto samples = read(path(ear));
    const ToneHeard heard = toneIn(samples, 0, far);
    const ToneHeard echo = toneIn(samples, 0, own);
    std::cout << ear << ": far tone share " << heard.share << " in " << heard.blocks << " blocks; own tone share "
              << echo.share << "\n";
    EXPECT_GE(heard.blocks, 50u);
    EXPECT_GE(heard.share, 0.9);
    EXPECT_LT(echo.share, 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, QxPhoneOwnCodec,
                         ::testing::Values(OwnCodec{"81", "G.728"}, OwnCodec{"11", "G.722.1"}, OwnCodec{"40", "iLBC"}),
                         [](const ::testing::TestParamInfo<OwnCodec>& info) {
                           std::string name = info.param.name;
                           name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
                           return name;
                         });

// The proxy challenges alice's INVITE; the requests bob, who was called,
// then sends inside the call (hold, unhold, BYE) belong to alice's call:
// reported as the remote hold and its end, never as a new call or 481.
TEST_F(QxPhone, CalleeHoldsAndHangsUpInTheChallengedCall) {
  if (!startKamailio()) GTEST_SKIP() << "kamailio is not installed";
  auto bobArgs = account("bob", "secret2");
  bobArgs.push_back("--auto-answer");
  PhoneProcess& bob = phone("bob", bobArgs);
  PhoneProcess& alice = phone("alice", account("alice", "secret"));
  ASSERT_TRUE(bob.waitLine("registered"));
  ASSERT_TRUE(alice.waitLine("registered"));
  ASSERT_TRUE(m_kamailio->waitForBindings("bob", 1, milliseconds(2000)));

  ASSERT_TRUE(alice.send("call bob"));
  const std::string call = handleOf(alice.waitLine("connected "));
  ASSERT_FALSE(call.empty());
  ASSERT_TRUE(bob.waitLine("connected "));
  EXPECT_NE(m_kamailio->logText().find("alice proven for INVITE"), std::string::npos)
      << "the INVITE was not challenged";

  ASSERT_TRUE(bob.send("hold"));
  EXPECT_TRUE(alice.waitLine("event SIP_NOTIFY_STATE_REMOTE_CALL_ON_HOLD " + call)) << "bob's hold missed our call";
  // As in the interactive test: an unhold right after the hold may be dropped.
  bool unheld = false;
  for (int attempt = 0; attempt < 10 && !unheld; ++attempt) {
    ASSERT_TRUE(bob.send("unhold"));
    unheld = alice.waitLine("event SIP_NOTIFY_STATE_REMOTE_CALL_UN_HOLD " + call, milliseconds(500)).has_value();
  }
  EXPECT_TRUE(unheld) << "bob's unhold missed our call";
  std::this_thread::sleep_for(milliseconds(1000));

  ASSERT_TRUE(bob.send("hangup"));
  EXPECT_TRUE(alice.waitLine("disconnected " + call)) << "bob's BYE did not end our call";
  EXPECT_TRUE(bob.waitLine("disconnected "));
  EXPECT_EQ(alice.count("incoming "), 0) << "bob's re-INVITE was taken as a new call";
}

// Driven by options alone, as scripts use it: bob answers by himself, alice
// calls once registered and hangs up after a second; both then exit.
TEST_F(QxPhone, ScriptedCallHangsUpAndExits) {
  if (!startKamailio()) GTEST_SKIP() << "kamailio is not installed";
  auto bobArgs = account("bob", "secret2");
  bobArgs.insert(bobArgs.end(), {"--auto-answer", "--exit-after", "30"});
  PhoneProcess& bob = phone("bob", bobArgs);
  bob.closeInput();  // end of input must not end a scripted phone
  ASSERT_TRUE(bob.waitLine("registered"));
  auto aliceArgs = account("alice", "secret");
  aliceArgs.insert(aliceArgs.end(), {"--call", "bob", "--hangup-after", "1", "--exit-after", "5"});
  PhoneProcess& alice = phone("alice", aliceArgs);
  alice.closeInput();

  const std::string call = handleOf(alice.waitLine("connected "));
  ASSERT_FALSE(call.empty());
  const std::string answered = handleOf(bob.waitLine("connected "));
  ASSERT_FALSE(answered.empty());
  const auto connectedAt = Clock::now();
  ASSERT_TRUE(alice.waitLine("disconnected " + call));
  EXPECT_GE(Clock::now() - connectedAt, milliseconds(800)) << "hung up before --hangup-after";
  EXPECT_TRUE(alice.waitLine("ok hangup " + call, milliseconds(0)));
  ASSERT_TRUE(bob.waitLine("disconnected " + answered));
  EXPECT_EQ(alice.count("calling "), 1) << "--call calls once";

  EXPECT_EQ(alice.wait(milliseconds(15000)), 0) << "--exit-after";
  EXPECT_EQ(alice.lines().back(), "bye");
  EXPECT_TRUE(bob.wait(milliseconds(0)) == std::nullopt) << "bob still waits for calls";
}

// Two phones with --video: each sends its moving test picture, counts what
// it receives and saves every Nth picture as a .bmp the other side drew.
TEST_F(QxPhone, VideoCallCountsAndSavesPicturesBothWays) {
  if (!startKamailio()) GTEST_SKIP() << "kamailio is not installed";
  const std::vector<std::string> video = {"--video", "--video-every", "10", "--video-save"};
  auto bobArgs = account("bob", "secret2");
  bobArgs.insert(bobArgs.end(), {"--auto-answer"});
  bobArgs.insert(bobArgs.end(), video.begin(), video.end());
  bobArgs.push_back(m_dir);
  PhoneProcess& bob = phone("bob", bobArgs);
  ASSERT_TRUE(bob.waitLine("registered"));
  const std::string aliceDir = path("alice-pictures");
  ASSERT_EQ(::mkdir(aliceDir.c_str(), 0700), 0);
  auto aliceArgs = account("alice", "secret");
  aliceArgs.insert(aliceArgs.end(), {"--call", "bob"});
  aliceArgs.insert(aliceArgs.end(), video.begin(), video.end());
  aliceArgs.push_back(aliceDir);
  PhoneProcess& alice = phone("alice", aliceArgs);

  const std::string call = handleOf(alice.waitLine("connected "));
  ASSERT_FALSE(call.empty());
  ASSERT_TRUE(alice.waitLine("video " + call + " started"));
  ASSERT_TRUE(bob.waitLine("video ")) << "bob's call carries no video";
  // 30 pictures each way arrive within a few seconds at 25 a second.
  const auto aliceLine = alice.waitLine("video " + call + " pictures=30 ");
  ASSERT_TRUE(aliceLine) << "alice received too few pictures";
  EXPECT_NE(aliceLine->find(" 176x144 saved=" + aliceDir + "/picture-000030.bmp"), std::string::npos) << *aliceLine;
  const auto bobLine = bob.waitLine("video 0x", kWait, 4);  // "started", then 10, 20, 30
  ASSERT_TRUE(bobLine) << "bob received too few pictures";
  EXPECT_NE(bobLine->find(" pictures=30 176x144 saved="), std::string::npos) << *bobLine;
  ASSERT_TRUE(alice.send("hangup"));
  ASSERT_TRUE(alice.waitLine("disconnected " + call));

  // The saved pictures are whole 24-bit bitmaps, and they differ: the
  // picture moves.
  std::vector<std::vector<uint8_t>> pictures;
  for (const char* name : {"/picture-000010.bmp", "/picture-000020.bmp"}) {
    std::ifstream in(aliceDir + name, std::ios::binary);
    pictures.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::vector<uint8_t>& b = pictures.back();
    ASSERT_EQ(b.size(), 54u + 176 * 144 * 3) << name;
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(b[1], 'M');
    EXPECT_EQ(b[14], 40);   // header size
    EXPECT_EQ(b[18], 176);  // width, low byte
    EXPECT_EQ(b[22], 144);  // height, low byte
    EXPECT_EQ(b[28], 24);   // bits per pixel
  }
  EXPECT_NE(pictures[0], pictures[1]) << "the picture does not move";
}

// A phone that is stopped by a signal mid-call ends the call at its peer and
// removes its binding before it exits.
TEST_F(QxPhone, SignalDuringCallHangsUpAndUnregisters) {
  if (!startKamailio()) GTEST_SKIP() << "kamailio is not installed";
  auto bobArgs = account("bob", "secret2");
  bobArgs.push_back("--auto-answer");
  PhoneProcess& bob = phone("bob", bobArgs);
  ASSERT_TRUE(bob.waitLine("registered"));
  auto aliceArgs = account("alice", "secret");
  aliceArgs.insert(aliceArgs.end(), {"--call", "bob"});
  PhoneProcess& alice = phone("alice", aliceArgs);
  const std::string call = handleOf(alice.waitLine("connected "));
  ASSERT_FALSE(call.empty());
  ASSERT_TRUE(bob.waitLine("connected "));
  ASSERT_TRUE(m_kamailio->waitForBindings("bob", 1, milliseconds(2000)));

  bob.signal(SIGINT);
  EXPECT_EQ(bob.wait(kWait), 0);
  EXPECT_EQ(bob.lines().back(), "bye");
  EXPECT_TRUE(alice.waitLine("disconnected " + call)) << "the BYE reached alice";
  EXPECT_TRUE(m_kamailio->waitForBindings("bob", 0, milliseconds(3000)));

  alice.signal(SIGTERM);
  EXPECT_EQ(alice.wait(kWait), 0);
}

// What goes wrong is reported as one line each: the registrar refusing the
// password, and calls the registrar refuses.
TEST_F(QxPhone, RefusalsAreReported) {
  if (!startKamailio()) GTEST_SKIP() << "kamailio is not installed";
  PhoneProcess& wrong = phone("wrong", account("bob", "not-his"));
  const auto error = wrong.waitLine("register-error ");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "register-error 401 Unauthorized");
  EXPECT_EQ(wrong.count("registered"), 0);
  EXPECT_TRUE(m_kamailio->bindingsOf("bob").empty());

  PhoneProcess& alice = phone("alice", account("alice", "secret"));
  ASSERT_TRUE(alice.waitLine("registered"));
  struct Case {
    const char* target;
    const char* failure;  // the expected failed line after the handle
  };
  // carol has no account; bob has one but no binding (his password was wrong).
  const Case cases[] = {{"carol", "404 Not Found"}, {"bob", "404 Not Found"}};
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(alice.send(std::string("call ") + c.target));
    const std::string call = handleOf(alice.waitLine("calling ", kWait, n));
    ASSERT_FALSE(call.empty());
    const auto failed = alice.waitLine("failed " + call);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, "failed " + call + " " + c.failure);
    EXPECT_TRUE(alice.waitLine("disconnected " + call)) << "a refused call is ended";
  }
  ASSERT_TRUE(alice.send("status"));
  const auto status = alice.waitLine("status ");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find(" calls=0 "), std::string::npos) << *status;
}

// Without a registrar: a direct call to user@host:port, and every command
// that cannot work answers with an error line instead of acting.
TEST_F(QxPhone, DirectCallAndCommandErrors) {
  const uint16_t bobPort = qxtest::freeUdpPort();
  ASSERT_NE(bobPort, 0);
  PhoneProcess& bob = phone("bob", {"--user", "bob", "--port", std::to_string(bobPort), "--auto-answer"});
  ASSERT_TRUE(bob.waitLine("ready port=" + std::to_string(bobPort)));
  PhoneProcess& alice = phone("alice", {"--user", "alice"});
  ASSERT_TRUE(alice.waitLine("ready port="));

  struct Case {
    const char* command;
    const char* answer;
  };
  const Case errors[] = {
      {"answer", "error answer: no incoming call"},
      {"hangup", "error hangup: no call"},
      {"hold", "error hold: no call"},
      {"dtmf 1", "error dtmf: no call"},
      {"call", "error call: no target"},
      {"register", "error register: no registrar given"},
      {"message bob", "error message: usage: message TARGET TEXT"},
      {"dial bob", "error dial: unknown command (try help)"},
  };
  for (const Case& c : errors) ASSERT_TRUE(alice.send(c.command));
  for (const Case& c : errors) EXPECT_TRUE(alice.waitLine(c.answer)) << c.command;

  ASSERT_TRUE(alice.send("call bob@127.0.0.1:" + std::to_string(bobPort)));
  const std::string call = handleOf(alice.waitLine("connected "));
  ASSERT_FALSE(call.empty());
  ASSERT_TRUE(bob.waitLine("connected "));
  ASSERT_TRUE(alice.send("dtmf 7x"));
  EXPECT_TRUE(alice.waitLine("error dtmf: digit 'x' not sent"));
  EXPECT_TRUE(bob.waitLine("dtmf "));
  ASSERT_TRUE(alice.send("hangup"));
  EXPECT_TRUE(bob.waitLine("disconnected "));
  EXPECT_TRUE(alice.waitLine("disconnected " + call));

  // End of input quits an interactive phone.
  alice.closeInput();
  EXPECT_EQ(alice.wait(kWait), 0);
  EXPECT_EQ(alice.lines().back(), "bye");
}

// SIPp places overlapping calls to an answering qxphone with
// --hangup-after: each call gets its own timer, so every one of them ends
// with qxphone's BYE (SIPp fails a call whose BYE never comes).
constexpr const char* kOverlappingCaller = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="overlapping calls, each hung up by the callee">
  <send retrans="500">
    <![CDATA[
INVITE sip:qxphone@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]t[call_number]
To: <sip:qxphone@[remote_ip]:[remote_port]>
Call-ID: [call_id]
CSeq: 1 INVITE
Contact: <sip:sipp@[local_ip]:[local_port]>
Max-Forwards: 70
Content-Type: application/sdp
Content-Length: [len]

v=0
o=sipp 1 1 IN IP4 [local_ip]
s=-
c=IN IP4 [local_ip]
t=0 0
m=audio [media_port] RTP/AVP 0
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
ACK [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]t[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <recv request="BYE" timeout="15000"/>
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
</scenario>
)";

TEST_F(QxPhone, OverlappingCallsAreEachHungUp) {
  const std::string sipp = qxtest::findProgram("sipp");
  if (sipp.empty()) GTEST_SKIP() << "sipp is not installed";
  const uint16_t port = qxtest::freeUdpPort();
  ASSERT_NE(port, 0);
  PhoneProcess& callee = phone("callee", {"--port", std::to_string(port), "--auto-answer", "--hangup-after", "1"});
  ASSERT_TRUE(callee.waitLine("ready port=" + std::to_string(port)));
  std::ofstream(path("caller.xml")) << kOverlappingCaller;
  constexpr int kCalls = 12;
  qxtest::ChildProcess caller;
  std::string error;
  // All twelve start within 0.3 s and overlap for most of their second.
  ASSERT_TRUE(caller.start({sipp,
                            "127.0.0.1:" + std::to_string(port),
                            "-sf",
                            path("caller.xml"),
                            "-m",
                            std::to_string(kCalls),
                            "-r",
                            "40",
                            "-l",
                            std::to_string(kCalls),
                            "-i",
                            "127.0.0.1",
                            "-p",
                            std::to_string(qxtest::freeUdpPort()),
                            "-mp",
                            std::to_string(qxtest::freeUdpPortPair()),
                            "-nostdin",
                            "-timeout",
                            "40",
                            "-timeout_error",
                            "-trace_err",
                            "-error_file",
                            path("sipp.err")},
                           path("sipp.out"), &error))
      << error;
  const std::optional<int> status = caller.wait(milliseconds(45000));
  ASSERT_TRUE(status.has_value()) << "SIPp still runs";
  EXPECT_EQ(*status, 0) << qxtest::readTextFile(path("sipp.out")) << qxtest::readTextFile(path("sipp.err"));
  size_t hungUp = 0;
  for (const std::string& line : callee.lines()) hungUp += line.rfind("ok hangup ", 0) == 0;
  EXPECT_EQ(hungUp, size_t(kCalls));
}

// Without --user the phone still names a user in From and Contact.
constexpr const char* kAnsweringCallee = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="checks the caller's From and Contact">
  <recv request="INVITE">
    <action>
      <ereg regexp="sip:qxphone@" search_in="hdr" header="From:" check_it="true" assign_to="from"/>
      <ereg regexp="sip:qxphone@" search_in="hdr" header="Contact:" check_it="true" assign_to="contact"/>
    </action>
  </recv>
  <send>
    <![CDATA[
SIP/2.0 486 Busy Here
[last_Via:]
[last_From:]
[last_To:];tag=[pid]b[call_number]
[last_Call-ID:]
[last_CSeq:]
X-Seen: [$from] [$contact]
Content-Length: 0

    ]]>
  </send>
  <recv request="ACK"/>
</scenario>
)";

TEST_F(QxPhone, WithoutAUserNameTheDefaultOneIsSent) {
  const std::string sipp = qxtest::findProgram("sipp");
  if (sipp.empty()) GTEST_SKIP() << "sipp is not installed";
  const uint16_t sippPort = qxtest::freeUdpPort();
  ASSERT_NE(sippPort, 0);
  std::ofstream(path("callee.xml")) << kAnsweringCallee;
  qxtest::ChildProcess callee;
  std::string error;
  ASSERT_TRUE(callee.start({sipp, "-sf", path("callee.xml"), "-m", "1", "-i", "127.0.0.1", "-p",
                            std::to_string(sippPort), "-mp", std::to_string(qxtest::freeUdpPortPair()), "-nostdin",
                            "-timeout", "20", "-timeout_error", "-trace_err", "-error_file", path("sipp.err")},
                           path("sipp.out"), &error))
      << error;
  PhoneProcess& caller = phone("caller", {});
  ASSERT_TRUE(caller.waitLine("ready port="));
  // An INVITE sent before SIPp listens is sent again.
  ASSERT_TRUE(caller.send("call bob@127.0.0.1:" + std::to_string(sippPort)));
  EXPECT_TRUE(caller.waitLine("failed ", milliseconds(20000)));
  const std::optional<int> status = callee.wait(milliseconds(20000));
  ASSERT_TRUE(status.has_value()) << "SIPp still runs";
  EXPECT_EQ(*status, 0) << qxtest::readTextFile(path("sipp.out")) << qxtest::readTextFile(path("sipp.err"));
}

// The test-pattern camera feeds a direct call's video on both sides: the
// cameras are listed, calls offer H.263, and every picture is handed to the
// connected call until it ends.
TEST_F(QxPhone, CameraPicturesGoToTheCall) {
  const uint16_t bobPort = qxtest::freeUdpPort();
  ASSERT_NE(bobPort, 0);
  PhoneProcess& bob = phone("bob", {"--user", "bob", "--port", std::to_string(bobPort), "--auto-answer", "--camera",
                                    "testpattern", "--camera-size", "sqcif", "--video-every", "20"});
  ASSERT_TRUE(bob.waitLine("ready port=" + std::to_string(bobPort)));
  PhoneProcess& alice = phone("alice", {"--user", "alice", "--camera", "0", "--camera-fps", "25", "--video-every", "10"},
                              {"QUORIX_VIDEO=testpattern"});
  ASSERT_TRUE(alice.waitLine("ready port="));
  ASSERT_TRUE(alice.send("cameras"));
  EXPECT_TRUE(alice.waitLine("camera 0 Quorix test pattern"));
  ASSERT_TRUE(alice.waitLine("ok cameras"));
  EXPECT_EQ(alice.count("camera "), 1);

  ASSERT_TRUE(alice.send("call bob@127.0.0.1:" + std::to_string(bobPort)));
  const std::string call = handleOf(alice.waitLine("connected "));
  ASSERT_FALSE(call.empty());
  const std::string bobCall = handleOf(bob.waitLine("connected "));
  ASSERT_FALSE(bobCall.empty());
  // Each side's first report of received pictures: 20 of alice's at bob, 10
  // of bob's at alice; what was sent is at least what arrived.
  ASSERT_TRUE(bob.waitLine("video " + bobCall + " pictures="));
  ASSERT_TRUE(alice.waitLine("video " + call + " pictures="));
  ASSERT_TRUE(alice.send("hangup"));
  ASSERT_TRUE(alice.waitLine("disconnected " + call));
  ASSERT_TRUE(bob.waitLine("disconnected " + bobCall));
  for (auto [side, handle, least] : {std::tuple{&alice, call, 20}, std::tuple{&bob, bobCall, 10}}) {
    const auto sent = side->waitLine("video-sent " + handle + " ", milliseconds(100));
    ASSERT_TRUE(sent) << handle;
    unsigned long taken = 0, offered = 0;
    ASSERT_EQ(std::sscanf(sent->c_str(), "video-sent %*s taken=%lu offered=%lu", &taken, &offered), 2) << *sent;
    EXPECT_GE(offered, static_cast<unsigned long>(least)) << *sent;
    EXPECT_LE(taken, offered) << *sent;
    // The video stream takes what a camera of a matching size offers.
    EXPECT_GE(taken, offered * 9 / 10) << *sent;
  }
  alice.closeInput();
  EXPECT_EQ(alice.wait(kWait), 0);
}

// Bad command lines stop before anything is loaded; --help documents usage.
TEST_F(QxPhone, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: qxphone"},
      {{"--frobnicate"}, 2, "unknown option --frobnicate"},
      {{"--registrar", "127.0.0.1"}, 2, "--registrar needs --user"},
      {{"--user"}, 2, "--user needs a value"},
      {{"--user", "a", "--exit-after", "soon"}, 2, "--exit-after wants seconds"},
      {{"--user", "a", "--hangup-after", "-1"}, 2, "--hangup-after wants seconds"},
      {{"--user", "a", "--lib-dir", "/nonexistent"}, 1, "error load: /nonexistent/libhalvek.so"},
      {{"--user", "a", "--camera", "front"}, 2, "--camera wants a camera number or testpattern"},
      {{"--user", "a", "--camera-size", "vga"}, 2, "--camera-size wants sqcif, qcif or cif"},
      {{"--user", "a", "--camera-fps", "0"}, 2, "--camera-fps wants 1 to 30"},
      {{"--user", "a", "--camera", "40"}, 1, "error start: camera 40 does not capture"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " case " + std::to_string(n));
    PhoneProcess& p = phone("cmdline" + std::to_string(n++), c.args);
    p.closeInput();
    EXPECT_EQ(p.wait(kWait), c.status);
    EXPECT_NE(p.output().find(c.text), std::string::npos) << p.output();
  }
}

}  // namespace
