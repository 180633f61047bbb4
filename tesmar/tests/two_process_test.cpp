// A call between two processes, each with its own libtesmar.so and audio
// library on a virtual sound card: A's microphone plays a 500 Hz tone, B's a
// 1300 Hz tone, and each speaker file must carry the other side's tone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr double kToneA = 500.0;
constexpr double kToneB = 1300.0;
constexpr size_t kBlock = 160;  // 20 ms; both tones fall on exact bins
constexpr size_t kRate = 8000;
// Under the sanitizers loading a library pair takes a while.
constexpr int kStartMs = 20000;
constexpr int kReplyMs = 5000;

void sleepMs(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// A tone looped by the virtual microphone; one second holds whole periods.
std::vector<int16_t> tone(double hz) {
  std::vector<int16_t> s(kRate);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * i / kRate));
  return s;
}

// tesmar_media_peer with pipes on stdin and stdout; stderr goes to a file.
class PeerProcess {
 public:
  PeerProcess(const std::string& name, const std::vector<std::string>& settings, const std::string& logPath)
      : m_name(name), m_log(logPath) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    // Our environment without any sound card choice, then the peer's own.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("QUORIX_AUDIO=", 0) == 0 || entry.rfind("QUORIX_VIRTUAL_", 0) == 0) continue;
      env.push_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = QX_MEDIA_PEER;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }

  ~PeerProcess() {
    closeInput();
    if (m_out >= 0) ::close(m_out);
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const { return m_pid > 0; }
  const std::string& name() const { return m_name; }

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (m_in >= 0 && done < text.size()) {
      const ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == text.size();
  }

  // The next line of any kind, or nothing when the time runs out or the
  // peer closed its output.
  std::optional<std::string> readLine(int timeoutMs) {
    const auto end = Clock::now() + milliseconds(timeoutMs);
    for (;;) {
      const size_t eol = m_buffer.find('\n');
      if (eol != std::string::npos) {
        std::string line = m_buffer.substr(0, eol);
        m_buffer.erase(0, eol + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0 || m_out < 0) return std::nullopt;
      pollfd p{m_out, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      m_buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next line that is not a telephone event; events are kept aside.
  std::string reply(int timeoutMs = kReplyMs) {
    const auto end = Clock::now() + milliseconds(timeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      auto line = readLine(static_cast<int>(std::max<long>(left, 0)));
      if (!line) return "<no reply from " + m_name + ">";
      if (line->rfind("DTMF ", 0) == 0 && line->size() == 6) {
        m_digits.push_back((*line)[5]);
        continue;
      }
      return *line;
    }
  }

  std::string request(const std::string& line, int timeoutMs = kReplyMs) {
    if (!send(line)) return "<" + m_name + " does not listen>";
    return reply(timeoutMs);
  }

  // Waits until the events received hold digit, or the time runs out.
  bool awaitDigit(char digit, int timeoutMs) {
    const auto end = Clock::now() + milliseconds(timeoutMs);
    while (std::find(m_digits.begin(), m_digits.end(), digit) == m_digits.end()) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      auto line = readLine(static_cast<int>(left));
      if (!line) return false;
      if (line->rfind("DTMF ", 0) == 0 && line->size() == 6) m_digits.push_back((*line)[5]);
    }
    return true;
  }

  const std::vector<char>& digits() const { return m_digits; }

  // Asks the peer to end and waits for it; kills it when the time runs out.
  // True when it said goodbye and exited with 0.
  bool quit(int timeoutMs) {
    if (m_pid <= 0) return false;
    send("quit");
    const bool bye = reply(timeoutMs) == "BYE";
    closeInput();
    const auto end = Clock::now() + milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) break;
      if (Clock::now() >= end) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return false;
      }
      sleepMs(10);
    }
    m_pid = -1;
    return bye && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string log() const {
    const auto bytes = qx_audio_test::readBytes(m_log);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  void closeInput() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }

  std::string m_name;
  std::string m_log;
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
  std::vector<char> m_digits;
};

// Goertzel over 20 ms blocks of a speaker recording.
struct ToneReport {
  size_t blocks = 0;
  size_t toneBlocks = 0;  // loud blocks where the wanted tone dominates
  double energy = 0;
  double wantedShare = 0;  // of all the energy, at the wanted tone
  double otherShare = 0;   // of all the energy, at the other side's own tone
};

double goertzel(const int16_t* x, double hz) { return qx_audio_test::toneEnergy(x, kBlock, hz, kRate); }

ToneReport analyse(const std::vector<int16_t>& s, size_t from, size_t to, double wanted, double other) {
  ToneReport r;
  to = std::min(to, s.size());
  double wantedPower = 0, otherPower = 0;
  for (size_t at = from; at + kBlock <= to; at += kBlock) {
    double e = 0;
    for (size_t k = 0; k < kBlock; ++k) e += static_cast<double>(s[at + k]) * s[at + k];
    const double w = goertzel(&s[at], wanted);
    ++r.blocks;
    r.energy += e;
    wantedPower += w;
    otherPower += goertzel(&s[at], other);
    // Loud: an RMS above 500, where the tones are sent at about 5600.
    if (e > kBlock * 500.0 * 500.0 && w > 0.5 * e) ++r.toneBlocks;
  }
  if (r.energy > 0) {
    r.wantedShare = wantedPower / r.energy;
    r.otherShare = otherPower / r.energy;
  }
  return r;
}

std::ostream& operator<<(std::ostream& o, const ToneReport& r) {
  return o << "{blocks " << r.blocks << ", tone blocks " << r.toneBlocks << ", rms "
           << (r.blocks ? std::sqrt(r.energy / (r.blocks * kBlock)) : 0.0) << ", wanted share " << r.wantedShare
           << ", other share " << r.otherShare << "}";
}

// Samples in a speaker file written so far (the header follows every append).
size_t speakerSamples(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_size < static_cast<off_t>(qx::kWavHeaderBytes)) return 0;
  return (static_cast<size_t>(st.st_size) - qx::kWavHeaderBytes) / 2;
}

std::vector<int16_t> readSpeaker(const std::string& path) {
  std::vector<int16_t> s;
  std::string error;
  EXPECT_TRUE(qx::readWavFile(path, &s, &error)) << path << ": " << error;
  return s;
}

// Two peers on the virtual card, each with its tone and speaker file.
class TwoPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    ASSERT_TRUE(qx_audio_test::writeWav(m_dir.file("a-mic.wav"), tone(kToneA)));
    ASSERT_TRUE(qx_audio_test::writeWav(m_dir.file("b-mic.wav"), tone(kToneB)));
    m_a = spawn("A", "a");
    m_b = spawn("B", "b");
    for (PeerProcess* p : {m_a.get(), m_b.get()}) {
      ASSERT_TRUE(p->running()) << p->name() << " did not start";
      ASSERT_EQ(p->reply(kStartMs), "READY") << p->name() << ":\n" << p->log();
    }
  }

  void TearDown() override {
    if (HasFailure()) {
      for (PeerProcess* p : {m_a.get(), m_b.get()}) {
        if (p != nullptr) std::cout << "---- " << p->name() << " stderr:\n" << p->log() << "\n";
      }
    }
  }

  std::unique_ptr<PeerProcess> spawn(const std::string& name, const std::string& prefix) {
    return std::make_unique<PeerProcess>(
        name,
        std::vector<std::string>{std::string(qx::kAudioBackendEnv) + "=virtual",
                                 std::string(qx::kVirtualMicEnv) + "=" + m_dir.file(prefix + "-mic.wav"),
                                 std::string(qx::kVirtualSpeakerEnv) + "=" + speaker(prefix)},
        m_dir.file(prefix + ".log"));
  }

  std::string speaker(const std::string& prefix) const { return m_dir.file(prefix + "-speaker.wav"); }

  // A offers, B answers, A reads the answer, both start media.
  void connect(const std::string& ranking) {
    const std::string offer = m_a->request("offer " + ranking);
    ASSERT_EQ(offer.rfind("SDP ", 0), 0u) << offer;
    EXPECT_NE(offer.find("telephone-event/8000"), std::string::npos) << offer;
    const std::string answer = m_b->request("answer " + ranking + " " + offer.substr(4));
    ASSERT_EQ(answer.rfind("SDP ", 0), 0u) << answer;
    EXPECT_NE(answer.find("telephone-event/8000"), std::string::npos) << answer;
    ASSERT_EQ(m_a->request("remote " + answer.substr(4)), "OK");
    ASSERT_EQ(m_a->request("unhold"), "OK");
    ASSERT_EQ(m_b->request("unhold"), "OK");
  }

  void quitBoth() {
    EXPECT_TRUE(m_a->quit(kReplyMs)) << "A did not end cleanly";
    EXPECT_TRUE(m_b->quit(kReplyMs)) << "B did not end cleanly";
  }

  qx_audio_test::TempDir m_dir;
  std::unique_ptr<PeerProcess> m_a, m_b;
};

struct CodecCase {
  int id;
  const char* name;
  double minShare;  // least share of the speaker's energy at the far tone
};

std::ostream& operator<<(std::ostream& o, const CodecCase& c) { return o << c.name << " (" << c.id << ")"; }

// Thresholds sit well under what each codec delivers (a steady tone comes
// through every one of them at 0.98 to 0.999, even with eight calls running
// side by side) and far above what a silent, garbled or looped-back path gives.
const CodecCase kCodecs[] = {
    {0, "PCMA", 0.93},         {1, "PCMA_kit", 0.93},     {10, "G722", 0.93},        {12, "G723", 0.9},
    {20, "G726_40", 0.93},     {21, "G726_32", 0.93},     {22, "G726_24", 0.92},     {23, "G726_16", 0.9},
    {24, "G726_40_kit", 0.93}, {25, "G726_32_kit", 0.93}, {26, "G726_24_kit", 0.92}, {27, "G726_16_kit", 0.9},
    {30, "GSM", 0.9},          {50, "SPEEX", 0.9},        {60, "PCM", 0.93},         {70, "PCMU", 0.93},
    {71, "PCMU_kit", 0.93},    {80, "G729", 0.9},         {81, "G728", 0.9},         {11, "G7221", 0.9},
    {40, "iLBC", 0.9},
};

class CodecCall : public TwoPeers, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(CodecCall, EachSideHearsTheOther) {
  const CodecCase& c = GetParam();
  const std::string id = std::to_string(c.id);
  ASSERT_NO_FATAL_FAILURE(connect(id));
  sleepMs(1500);
  // A busy machine delivers the call's audio later than the wall clock says:
  // talk on until each side has heard the other for 0.8 s.
  const auto heard = [&](const char* who, double wanted, double other) {
    std::vector<int16_t> s;
    std::string error;
    return qx::readWavFile(speaker(who), &s, &error) && analyse(s, 0, s.size(), wanted, other).toneBlocks >= 40;
  };
  for (const auto end = Clock::now() + milliseconds(kStartMs);
       Clock::now() < end && !(heard("a", kToneB, kToneA) && heard("b", kToneA, kToneB));)
    sleepMs(100);
  EXPECT_EQ(m_a->request("codec"), "CODEC " + id);
  EXPECT_EQ(m_b->request("codec"), "CODEC " + id);
  quitBoth();

  const auto a = readSpeaker(speaker("a"));
  const auto b = readSpeaker(speaker("b"));
  const ToneReport atA = analyse(a, 0, a.size(), kToneB, kToneA);
  const ToneReport atB = analyse(b, 0, b.size(), kToneA, kToneB);
  RecordProperty("a_share", std::to_string(atA.wantedShare));
  RecordProperty("b_share", std::to_string(atB.wantedShare));
  std::cout << c << " A hears " << atA << "\n" << c << " B hears " << atB << "\n";
  for (const auto& [who, r] : {std::pair{"A", atA}, std::pair{"B", atB}}) {
    SCOPED_TRACE(who);
    // At least 0.8 s of the call carries the far tone.
    EXPECT_GE(r.toneBlocks, 40u) << r;
    EXPECT_GE(r.wantedShare, c.minShare) << r;
    // The own tone must not come back: no loop between microphone and speaker.
    EXPECT_LT(r.otherShare, 0.02) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecCall, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<CodecCase>& info) {
                           return std::string(info.param.name) + "_" + std::to_string(info.param.id);
                         });

// Hold on one side stops the tone in the other's speaker; unhold brings it
// back. The speaker file keeps growing with silence meanwhile, so the hold
// shows as a window of it.
class HoldCall : public TwoPeers, public ::testing::WithParamInterface<int> {};

TEST_P(HoldCall, HoldSilencesTheFarSpeakerAndUnholdRestoresIt) {
  const std::string id = std::to_string(GetParam());
  ASSERT_NO_FATAL_FAILURE(connect(id));
  sleepMs(1000);
  const size_t held = speakerSamples(speaker("b"));
  ASSERT_EQ(m_a->request("hold"), "OK");
  sleepMs(700);
  const size_t resumed = speakerSamples(speaker("b"));
  ASSERT_EQ(m_a->request("unhold"), "OK");
  sleepMs(1000);
  quitBoth();

  const auto b = readSpeaker(speaker("b"));
  ASSERT_GE(resumed, held + kRate / 2) << "B's speaker kept running through the hold";
  // Audio already in flight or in B's jitter buffer may still play early in the hold.
  const size_t settle = 300 * kRate / 1000;
  const ToneReport before = analyse(b, 0, held, kToneA, kToneB);
  const ToneReport during = analyse(b, held + settle, resumed, kToneA, kToneB);
  const ToneReport after = analyse(b, resumed + settle, b.size(), kToneA, kToneB);
  std::cout << "before " << before << "\nduring " << during << "\nafter " << after << "\n";
  EXPECT_GE(before.toneBlocks, 25u) << before;
  EXPECT_EQ(during.toneBlocks, 0u) << during;
  EXPECT_LT(during.energy, 0.01 * before.energy * during.blocks / std::max<size_t>(before.blocks, 1)) << during;
  EXPECT_GE(after.toneBlocks, 25u) << after;
}

INSTANTIATE_TEST_SUITE_P(Codecs, HoldCall, ::testing::Values(70, 12, 80),
                         [](const ::testing::TestParamInfo<int>& info) { return "id" + std::to_string(info.param); });

// Telephone events: each digit sent arrives once as an event at the far end.
TEST_F(TwoPeers, DigitsArriveOnceAsEvents) {
  ASSERT_NO_FATAL_FAILURE(connect("70"));
  sleepMs(300);
  ASSERT_EQ(m_a->request("dtmf 5"), "OK");
  EXPECT_TRUE(m_b->awaitDigit('5', 3000));
  ASSERT_EQ(m_a->request("dtmf #"), "OK");
  EXPECT_TRUE(m_b->awaitDigit('#', 3000));
  ASSERT_EQ(m_b->request("dtmf *"), "OK");
  EXPECT_TRUE(m_a->awaitDigit('*', 3000));
  // Late repeats of an event's end packets must not report it again.
  sleepMs(600);
  quitBoth();
  EXPECT_EQ(m_b->digits(), (std::vector<char>{'5', '#'}));
  EXPECT_EQ(m_a->digits(), (std::vector<char>{'*'}));
}

}  // namespace
