// libtesmar.so against ffmpeg on 127.0.0.1: ffmpeg encodes a tone and sends
// it as RTP to our session, and ffmpeg receives and decodes what our session
// sends; the same for H.263 video (RFC 2190). Where ffmpeg's RTP muxer or demuxer lacks a payload format, the test
// carries the packets itself and ffmpeg only encodes or decodes the raw
// frames, so the codec bitstreams still meet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bindings/library_exports.h"
#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"
#include "shared/tests/address_util.h"
#include "tesmar/h263_codec.h"
#include "tesmar/rtp_packet.h"
#include "tests/interop/peer_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using tesmar::CRTPPacket;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr double kToneToUs = 1000.0;      // what ffmpeg plays to us
constexpr double kToneToFfmpeg = 700.0;   // what our microphone plays
constexpr int kSeconds = 2;               // audio per case
constexpr auto kFfmpegLimit = std::chrono::seconds(15);

// ---- ffmpeg as a child process ----

// One ffmpeg run; its output goes to a log file.
class Child {
 public:
  bool start(const std::vector<std::string>& args, const std::string& log) {
    m_log = log;
    return m_process.start(args, log, nullptr);
  }
  // The exit code, or nullopt when it overran (it is then killed).
  std::optional<int> wait(Clock::duration limit) {
    const auto status = m_process.wait(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!status) m_process.stop(std::chrono::milliseconds(0));
    return status;
  }
  // The exit code when it has ended; it runs on otherwise.
  std::optional<int> poll() { return m_process.wait(std::chrono::milliseconds(0)); }
  std::string log() const { return qxtest::readTextFile(m_log); }
  pid_t pid() const { return m_process.pid(); }

 private:
  qxtest::ChildProcess m_process;
  std::string m_log;
};

std::vector<std::string> ffmpegCommand(const std::string& arguments) {
  std::vector<std::string> args{kFfmpeg, "-nostdin", "-hide_banner", "-loglevel", "error"};
  std::istringstream words(arguments);
  for (std::string w; words >> w;) args.push_back(w);
  return args;
}

// Whether `ffmpeg -<list>` names the component (encoders, decoders, demuxers).
bool ffmpegHas(const char* list, const std::string& name) {
  qx_audio_test::TempDir dir;
  Child c;
  if (!c.start({kFfmpeg, "-hide_banner", std::string("-") + list}, dir.file("list.txt"))) return false;
  if (c.wait(std::chrono::seconds(10)) != 0) return false;
  std::istringstream lines(c.log());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string flags, word;
    words >> flags >> word;
    if (word == name) return true;
  }
  return false;
}

// ---- UDP ----

int boundSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = qxtest::loopbackAddress(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Runs ffmpeg listening on a port pair picked free (`start` writes its SDP
// and starts it) and waits until ffmpeg itself holds the port. Another test
// may take the port between the pick and ffmpeg's bind; ffmpeg then ends at
// once and another pair is picked. Returns the port, or 0 with the reason.
uint16_t startListening(Child& ffmpeg, const std::function<bool(uint16_t)>& start, std::string* why) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = qxtest::freeUdpPortPair();
    if (port == 0) {
      *why = "no free UDP port pair on 127.0.0.1";
      return 0;
    }
    if (!start(port)) {
      *why = "ffmpeg does not start";
      return 0;
    }
    // Bounded only against a hang: a loaded machine starts ffmpeg slowly.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && !ffmpeg.poll()) {
      if (qxtest::udpPortBoundBy(ffmpeg.pid(), port)) return port;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ffmpeg.wait(std::chrono::milliseconds(0));
    const std::string log = ffmpeg.log();
    if (log.find("Address already in use") == std::string::npos) {
      *why = "ffmpeg does not listen; log:\n" + log;
      return 0;
    }
  }
  *why = "every port pair picked was taken before ffmpeg bound it";
  return 0;
}

// A socket on 127.0.0.1 standing in for ffmpeg's end where ffmpeg lacks the
// RTP payload format.
class Relay {
 public:
  explicit Relay(uint16_t port) : m_fd(boundSocket(port)) {}
  ~Relay() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  void send(uint16_t port, const Bytes& data) {
    sockaddr_in a = qxtest::loopbackAddress(port);
    ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The payloads of type payloadType arriving until the deadline, joined.
  Bytes collect(int payloadType, Clock::time_point end, size_t* packets) {
    Bytes out;
    *packets = 0;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      pollfd p{m_fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
      if (::poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
      Bytes b(2048);
      const ssize_t n = ::recv(m_fd, b.data(), b.size(), 0);
      CRTPPacket rtp;
      if (n <= 0 || !rtp.parse(b.data(), static_cast<size_t>(n)) || rtp.payloadType() != payloadType) continue;
      size_t len = 0;
      const uint8_t* payload = rtp.getPayload(&len);
      out.insert(out.end(), payload, payload + len);
      ++*packets;
    }
    return out;
  }

 private:
  int m_fd = -1;
};

// ---- Tone measurement ----

struct ToneMeasure {
  double share = 0;     // power at the tone over all power
  double total = 0;     // all power (sum of squares)
  size_t toneBlocks = 0;  // 20 ms blocks where the tone is loud and dominant
};

// Goertzel over 20 ms blocks at 8 kHz.
ToneMeasure measureTone(const std::vector<int16_t>& samples, double frequency) {
  ToneMeasure m;
  double tone = 0;
  for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
    double block = 0;
    for (size_t k = 0; k < 160; ++k) block += static_cast<double>(samples[at + k]) * samples[at + k];
    const double power = qx_audio_test::toneEnergy(&samples[at], 160, frequency);
    tone += power;
    m.total += block;
    // At least amplitude 1000 (block power 160 * 1000^2 / 2) and mostly tone.
    if (power > 8e7 && power > 0.5 * block) ++m.toneBlocks;
  }
  m.share = m.total > 0 ? tone / m.total : 0;
  return m;
}

// ---- Cases ----

// How a direction is carried: ffmpeg's own RTP, or the test's relay with
// ffmpeg working on a raw frame file.
enum class Carrier { kRtp, kRaw };

struct Codec {
  const char* label;
  const char* kvId;
  int payloadType;
  const char* rtpmap;
  int ffmpegRate;         // ffmpeg's sample rate for the codec
  const char* encoder;    // null: ffmpeg cannot encode it
  const char* encoderArgs;
  const char* decoder;
  Carrier toUs;
  Carrier toFfmpeg;
  const char* rawFormat;  // ffmpeg's raw muxer/demuxer for kRaw
  size_t frameBytes;      // per RTP packet when the relay sends
  uint32_t frameSamples;
  double minShareToUs;
  double minShareToFfmpeg;
};

const Codec kCodecs[] = {
    {"PCMU", "70", 0, "PCMU/8000", 8000, "pcm_mulaw", "", "pcm_mulaw", Carrier::kRtp, Carrier::kRtp, "", 0, 0, 0.9,
     0.9},
    {"PCMA", "0", 8, "PCMA/8000", 8000, "pcm_alaw", "", "pcm_alaw", Carrier::kRtp, Carrier::kRtp, "", 0, 0, 0.9, 0.9},
    {"G722", "10", 9, "G722/8000", 16000, "g722", "", "g722", Carrier::kRtp, Carrier::kRtp, "", 0, 0, 0.9, 0.9},
    {"G726_32", "21", 2, "G726-32/8000", 8000, "g726le", "-b:a 32k", "g726le", Carrier::kRtp, Carrier::kRtp, "", 0, 0,
     0.8, 0.8},
    {"GSM", "30", 3, "GSM/8000", 8000, "libgsm", "", "gsm", Carrier::kRaw, Carrier::kRtp, "gsm", 33, 160, 0.6, 0.6},
    {"SPEEX", "50", 97, "SPEEX/8000", 8000, "libspeex", "", "speex", Carrier::kRtp, Carrier::kRtp, "", 0, 0, 0.6,
     0.6},
    {"G729", "80", 18, "G729/8000", 8000, nullptr, "", "g729", Carrier::kRaw, Carrier::kRaw, "g729", 20, 160, 0.6,
     0.6},
    {"G723", "12", 4, "G723/8000", 8000, "g723_1", "-b:a 6300", "g723_1", Carrier::kRaw, Carrier::kRtp, "g723_1", 24,
     240, 0.5, 0.5},
};

// Failure messages name the codec, not the struct's bytes.
void PrintTo(const Codec& c, std::ostream* os) { *os << c.label; }

enum class Direction { kToUs, kToFfmpeg };

using Param = std::tuple<Codec, Direction>;

std::string remoteOffer(uint16_t port, const Codec& c) {
  const std::string pt = std::to_string(c.payloadType);
  return "v=0\r\no=ffmpeg 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
         std::to_string(port) + " RTP/AVP " + pt + "\r\na=rtpmap:" + pt + " " + c.rtpmap + "\r\na=sendrecv\r\n";
}

class FfmpegRtp : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (::access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << kFfmpeg << " is not installed: no ffmpeg interop";
    ASSERT_FALSE(m_dir.path().empty());
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    ::setenv(qx::kVirtualSpeakerEnv, m_dir.file("speaker.wav").c_str(), 1);
    ::unsetenv(qx::kVirtualRingEnv);
    // 700 whole periods in one second: the loop joins without a click.
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneToFfmpeg * static_cast<double>(i) / 8000.0));
    }
    ASSERT_TRUE(qx_audio_test::writeWav(m_dir.file("mic.wav"), tone));
    ::setenv(qx::kVirtualMicEnv, m_dir.file("mic.wav").c_str(), 1);
    std::string error;
    ASSERT_TRUE(m_lib.load(QX_TESMAR_PATH, &error)) << error;
  }
  void TearDown() override {
    if (m_session != nullptr) m_lib.rtpDeleteSessionManager(m_session);
    m_lib.unload();
  }

  // Our session answering ffmpeg's offer: media flows to and is taken from
  // 127.0.0.1:peerPort only.
  void startSession(const Codec& c, uint16_t peerPort) {
    m_session = m_lib.rtpCreateSessionManager(this, c.kvId, "", false);
    ASSERT_NE(m_session, nullptr);
    ASSERT_TRUE(m_lib.rtpSetSessionManagerAddrAndPort(m_session, "127.0.0.1", ourPort(), 0));
    const char* answer = m_lib.rtpGetSDPPacket(m_session, remoteOffer(peerPort, c).c_str(), 1);
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(std::string(answer).find("RTP/AVP " + std::to_string(c.payloadType)), std::string::npos) << answer;
    ASSERT_EQ(m_lib.rtpGetAudioKVCodecID(m_session), std::stoi(c.kvId));
    ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(m_session, false, nullptr, 0));
  }
  void endSession() {
    m_lib.rtpDeleteSessionManager(m_session);
    m_session = nullptr;
  }
  uint16_t ourPort() { return static_cast<uint16_t>(std::stoi(m_lib.rtpGetLocalRTPPort())); }

  void ffmpegToUs(const Codec& c);
  void usToFfmpeg(const Codec& c);

  qx_audio_test::TempDir m_dir;
  qx::Library<qx::TesmarExports> m_lib;
  void* m_session = nullptr;
};

void expectTone(const std::string& wav, double frequency, double minShare, const char* who) {
  std::vector<int16_t> samples;
  std::string error;
  ASSERT_TRUE(qx::readWavFile(wav, &samples, &error)) << error;
  const ToneMeasure m = measureTone(samples, frequency);
  std::printf("    %s: %.0f Hz share %.3f, %zu tone blocks of %zu\n", who, frequency, m.share, m.toneBlocks,
              samples.size() / 160);
  ASSERT_GT(m.total, 1e9) << who << " played next to nothing";
  EXPECT_GT(m.share, minShare) << who << " does not play the " << frequency << " Hz tone";
  // Most of the sent seconds arrive, not a few stray packets (a loaded
  // machine may start late).
  EXPECT_GE(m.toneBlocks, static_cast<size_t>(kSeconds * 50 * 4 / 10)) << who;
}

void FfmpegRtp::ffmpegToUs(const Codec& c) {
  if (c.encoder == nullptr) GTEST_SKIP() << "ffmpeg has no " << c.label << " encoder";
  if (!ffmpegHas("encoders", c.encoder)) GTEST_SKIP() << "this ffmpeg lacks the " << c.encoder << " encoder";
  const uint16_t from = qxtest::freeUdpPortPair();
  const uint16_t rtcpSink = qxtest::freeUdpPortPair();
  ASSERT_NE(from, 0);
  ASSERT_NE(rtcpSink, 0);
  ASSERT_NO_FATAL_FAILURE(startSession(c, from));
  const std::string source = "-f lavfi -i sine=frequency=" + std::to_string(static_cast<int>(kToneToUs)) +
                             ":sample_rate=" + std::to_string(c.ffmpegRate) + " -t " + std::to_string(kSeconds) +
                             " -ac 1 -c:a " + c.encoder + " " + c.encoderArgs + " ";
  Child ffmpeg;
  const auto began = Clock::now();
  if (c.toUs == Carrier::kRtp) {
    // Sent from the port our answer names, paced by ffmpeg; its RTCP goes
    // to a port nobody reads.
    const std::string url = "rtp://127.0.0.1:" + std::to_string(ourPort()) + "?localrtpport=" + std::to_string(from) +
                            "&localrtcpport=" + std::to_string(from + 1) + "&rtcpport=" + std::to_string(rtcpSink);
    ASSERT_TRUE(ffmpeg.start(ffmpegCommand("-re " + source + "-payload_type " + std::to_string(c.payloadType) +
                                           " -f rtp " + url),
                             m_dir.file("ffmpeg.log")));
    const auto rc = ffmpeg.wait(kFfmpegLimit);
    ASSERT_TRUE(rc.has_value()) << "ffmpeg overran; log:\n" << ffmpeg.log();
    ASSERT_EQ(*rc, 0) << ffmpeg.log();
  } else {
    // ffmpeg's RTP muxer lacks this format: ffmpeg encodes to raw frames and
    // the relay sends them in real time.
    const std::string raw = m_dir.file("tone.raw");
    ASSERT_TRUE(ffmpeg.start(ffmpegCommand(source + "-f " + c.rawFormat + " -y " + raw), m_dir.file("ffmpeg.log")));
    const auto rc = ffmpeg.wait(kFfmpegLimit);
    ASSERT_TRUE(rc.has_value()) << "ffmpeg overran; log:\n" << ffmpeg.log();
    ASSERT_EQ(*rc, 0) << ffmpeg.log();
    const Bytes frames = qx_audio_test::readBytes(raw);
    ASSERT_GE(frames.size(), c.frameBytes * 10) << "ffmpeg wrote " << frames.size() << " bytes";
    Relay relay(from);
    ASSERT_TRUE(relay.ok());
    const auto period = std::chrono::microseconds(1000000LL * c.frameSamples / 8000);
    auto next = Clock::now();
    uint16_t sequence = 1000;
    uint32_t timestamp = 0;
    for (size_t at = 0; at + c.frameBytes <= frames.size(); at += c.frameBytes) {
      CRTPPacket p;
      p.setPayloadType(c.payloadType);
      p.setSequenceNumber(sequence++);
      p.setTimestamp(timestamp);
      p.setSsrc(0x0ff0ff0f);
      p.setPayload(frames.data() + at, c.frameBytes);
      ASSERT_TRUE(p.assemble());
      relay.send(ourPort(), Bytes(p.data(), p.data() + p.length()));
      timestamp += c.frameSamples;
      next += period;
      std::this_thread::sleep_until(next);
    }
  }
  std::printf("    ffmpeg -> us %s: %lld ms\n", c.label,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
  // Let the jitter buffer play out what arrived last.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  endSession();
  expectTone(m_dir.file("speaker.wav"), kToneToUs, c.minShareToUs, "our speaker");
}

void FfmpegRtp::usToFfmpeg(const Codec& c) {
  if (!ffmpegHas("decoders", c.decoder)) GTEST_SKIP() << "this ffmpeg lacks the " << c.decoder << " decoder";
  if (c.toFfmpeg == Carrier::kRaw && !ffmpegHas("demuxers", c.rawFormat)) {
    GTEST_SKIP() << "this ffmpeg lacks the raw " << c.rawFormat << " demuxer";
  }
  const std::string out = m_dir.file("ffmpeg.wav");
  const std::string decodeToWav =
      " -t " + std::to_string(kSeconds) + " -ac 1 -ar 8000 -c:a pcm_s16le -fflags +bitexact -y " + out;
  Child ffmpeg;
  const auto began = Clock::now();
  if (c.toFfmpeg == Carrier::kRtp) {
    // ffmpeg listens where the SDP file says; our session sends there. Our
    // stream starts only once ffmpeg listens: ffmpeg's G.723.1 decoder does
    // not recover when it joins a stream after its first frame.
    const std::string pt = std::to_string(c.payloadType);
    std::string why;
    const uint16_t port = startListening(
        ffmpeg,
        [&](uint16_t listen) {
          const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=quorix\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                                  std::to_string(listen) + " RTP/AVP " + pt + "\r\na=rtpmap:" + pt + " " + c.rtpmap +
                                  "\r\n";
          qx_audio_test::writeBytes(m_dir.file("in.sdp"), Bytes(sdp.begin(), sdp.end()));
          return ffmpeg.start(ffmpegCommand("-protocol_whitelist file,udp,rtp -i " + m_dir.file("in.sdp") + decodeToWav),
                              m_dir.file("ffmpeg.log"));
        },
        &why);
    ASSERT_NE(port, 0) << why;
    ASSERT_NO_FATAL_FAILURE(startSession(c, port));
    const auto rc = ffmpeg.wait(kFfmpegLimit);
    ASSERT_TRUE(rc.has_value()) << "ffmpeg overran; log:\n" << ffmpeg.log();
    ASSERT_EQ(*rc, 0) << ffmpeg.log();
    endSession();
  } else {
    // ffmpeg's RTP demuxer lacks this format: the relay takes our packets
    // and ffmpeg decodes their joined payloads.
    const uint16_t port = qxtest::freeUdpPortPair();
    ASSERT_NE(port, 0);
    Relay relay(port);
    ASSERT_TRUE(relay.ok());
    ASSERT_NO_FATAL_FAILURE(startSession(c, port));
    size_t packets = 0;
    const Bytes frames = relay.collect(c.payloadType, Clock::now() + std::chrono::seconds(kSeconds), &packets);
    endSession();
    ASSERT_GE(packets, kSeconds * 8000 / c.frameSamples * 8 / 10) << "our session sent too little";
    const std::string raw = m_dir.file("ours.raw");
    qx_audio_test::writeBytes(raw, frames);
    ASSERT_TRUE(ffmpeg.start(ffmpegCommand(std::string("-f ") + c.rawFormat + " -i " + raw + decodeToWav),
                             m_dir.file("ffmpeg.log")));
    const auto rc = ffmpeg.wait(kFfmpegLimit);
    ASSERT_TRUE(rc.has_value()) << "ffmpeg overran; log:\n" << ffmpeg.log();
    ASSERT_EQ(*rc, 0) << ffmpeg.log();
  }
  std::printf("    us -> ffmpeg %s: %lld ms\n", c.label,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
  expectTone(out, kToneToFfmpeg, c.minShareToFfmpeg, "ffmpeg's output");
}

TEST_P(FfmpegRtp, ToneArrives) {
  const auto& [codec, direction] = GetParam();
  if (direction == Direction::kToUs) {
    ffmpegToUs(codec);
  } else {
    usToFfmpeg(codec);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FfmpegRtp,
                         ::testing::Combine(::testing::ValuesIn(kCodecs),
                                            ::testing::Values(Direction::kToUs, Direction::kToFfmpeg)),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) == Direction::kToUs ? "_FfmpegToUs" : "_UsToFfmpeg");
                         });


// ---- H.263 video ----

constexpr int kVideoWidth = 176;
constexpr int kVideoHeight = 144;
constexpr int kVideoSeconds = 3;
constexpr int kVideoFps = 25;

// Bottom-up BGR: the upper half red, the lower half blue, and a grey block
// that moves along the upper half with t.
Bytes videoPattern(int t) {
  Bytes b(static_cast<size_t>(kVideoWidth) * kVideoHeight * 3);
  const int block = (t * 4) % (kVideoWidth - 24);
  for (int row = 0; row < kVideoHeight; ++row) {
    const bool upper = row >= kVideoHeight / 2;  // the last rows are the top
    for (int x = 0; x < kVideoWidth; ++x) {
      uint8_t* p = &b[(static_cast<size_t>(row) * kVideoWidth + x) * 3];
      p[0] = upper ? 20 : 220;
      p[1] = 20;
      p[2] = upper ? 220 : 20;
      if (upper && row >= kVideoHeight - 40 && row < kVideoHeight - 16 && x >= block && x < block + 24) {
        p[0] = p[1] = p[2] = 128;
      }
    }
  }
  return b;
}

std::string videoOffer(uint16_t port) {
  return "v=0\r\no=ffmpeg 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
         std::to_string(port) + " RTP/AVP 34\r\na=rtpmap:34 H263/90000\r\na=sendrecv\r\n";
}

class FfmpegVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kFfmpeg, X_OK) != 0) GTEST_SKIP() << kFfmpeg << " is not installed: no ffmpeg interop";
    if (!ffmpegHas("encoders", "h263") || !ffmpegHas("decoders", "h263")) GTEST_SKIP() << "this ffmpeg lacks h263";
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    std::string error;
    ASSERT_TRUE(m_lib.load(QX_TESMAR_PATH, &error)) << error;
  }
  void TearDown() override {
    if (m_session != nullptr) m_lib.rtpDeleteSessionManager(m_session);
    m_lib.unload();
  }
  // A video-only session answering ffmpeg's offer from peerPort.
  void startSession(uint16_t peerPort) {
    m_session = m_lib.rtpCreateSessionManager(this, "", "0", false);
    ASSERT_NE(m_session, nullptr);
    ASSERT_TRUE(m_lib.rtpSetSessionManagerAddrAndPort(m_session, "127.0.0.1", 0, ourPort()));
    const char* answer = m_lib.rtpGetSDPPacket(m_session, videoOffer(peerPort).c_str(), 1);
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(std::string(answer).find("m=video " + std::to_string(ourPort()) + " RTP/AVP 34"), std::string::npos)
        << answer;
    ASSERT_TRUE(m_lib.rtpIsVideoSession(m_session));
    ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(m_session, false, nullptr, 0));
  }
  uint16_t ourPort() { return static_cast<uint16_t>(std::stoi(m_lib.rtpGetLocalRTPVideoPort())); }

  static void onPicture(void* user, TesmarBitmapInfo header, const unsigned char* bits, uint32_t len) {
    auto* self = static_cast<FfmpegVideo*>(user);
    std::lock_guard<std::mutex> hold(self->m_lock);
    self->m_pictures.push_back({header, Bytes(bits, bits + len)});
  }

  struct Picture {
    TesmarBitmapInfo header;
    Bytes bits;
  };
  std::mutex m_lock;
  std::vector<Picture> m_pictures;
  qx_audio_test::TempDir m_dir;
  qx::Library<qx::TesmarExports> m_lib;
  void* m_session = nullptr;
};

// The colour at (x, row from the top) of a top-down RGB picture.
struct Rgb {
  int r, g, b;
};
Rgb topDownRgb(const Bytes& picture, size_t offset, int x, int row) {
  const uint8_t* p = &picture[offset + (static_cast<size_t>(row) * kVideoWidth + x) * 3];
  return {p[0], p[1], p[2]};
}

TEST_F(FfmpegVideo, FfmpegDecodesOurPictures) {
  const std::string out = m_dir.file("ffmpeg.rgb");
  Child ffmpeg;
  std::string why;
  const uint16_t port = startListening(
      ffmpeg,
      [&](uint16_t listen) {
        const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=quorix\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " +
                                std::to_string(listen) + " RTP/AVP 34\r\na=rtpmap:34 H263/90000\r\n";
        qx_audio_test::writeBytes(m_dir.file("in.sdp"), Bytes(sdp.begin(), sdp.end()));
        return ffmpeg.start(ffmpegCommand("-protocol_whitelist file,udp,rtp -i " + m_dir.file("in.sdp") + " -t " +
                                          std::to_string(kVideoSeconds) +
                                          " -f rawvideo -pix_fmt rgb24 -vsync passthrough -y " + out),
                            m_dir.file("ffmpeg.log"));
      },
      &why);
  ASSERT_NE(port, 0) << why;
  ASSERT_NO_FATAL_FAILURE(startSession(port));
  // Pictures at 25 per second until ffmpeg has its seconds (bounded).
  const TesmarBitmapInfo info = tesmar::bitmapInfoFor(kVideoWidth, kVideoHeight);
  std::optional<int> rc;
  auto next = Clock::now();
  int sent = 0;
  for (; sent < (kVideoSeconds + 8) * kVideoFps; ++sent) {
    const Bytes picture = videoPattern(sent);
    ASSERT_TRUE(m_lib.rtpSetVideoStreamData(m_session, info, picture.data(), static_cast<uint32_t>(picture.size())));
    next += std::chrono::milliseconds(1000 / kVideoFps);
    std::this_thread::sleep_until(next);
    if ((rc = ffmpeg.poll())) break;
  }
  if (!rc) rc = ffmpeg.wait(std::chrono::seconds(5));
  ASSERT_TRUE(rc.has_value()) << "ffmpeg overran; log:\n" << ffmpeg.log();
  ASSERT_EQ(*rc, 0) << ffmpeg.log();
  const Bytes frames = qx_audio_test::readBytes(out);
  const size_t frameBytes = static_cast<size_t>(kVideoWidth) * kVideoHeight * 3;
  const size_t count = frames.size() / frameBytes;
  std::printf("    ffmpeg decoded %zu pictures of %d sent\n", count, sent);
  EXPECT_EQ(frames.size() % frameBytes, 0u) << "ffmpeg's pictures are not " << kVideoWidth << "x" << kVideoHeight;
  EXPECT_GE(count, static_cast<size_t>(kVideoSeconds * kVideoFps * 6 / 10));
  size_t moved = 0;
  for (size_t i = 0; i < count; ++i) {
    // Upright: red on top, blue below.
    const Rgb top = topDownRgb(frames, i * frameBytes, 10, 10);
    const Rgb bottom = topDownRgb(frames, i * frameBytes, 10, kVideoHeight - 10);
    EXPECT_GT(top.r, 150) << "picture " << i;
    EXPECT_LT(top.b, 80) << "picture " << i;
    EXPECT_GT(bottom.b, 150) << "picture " << i;
    EXPECT_LT(bottom.r, 80) << "picture " << i;
    if (i > 0 && !std::equal(frames.begin() + (i - 1) * frameBytes, frames.begin() + i * frameBytes,
                             frames.begin() + i * frameBytes)) {
      ++moved;
    }
    if (HasFailure()) break;
  }
  EXPECT_GE(moved, count / 2) << "the picture does not move";
}

TEST_F(FfmpegVideo, WeDecodeFfmpegsPictures) {
  const uint16_t from = qxtest::freeUdpPortPair();
  const uint16_t rtcpSink = qxtest::freeUdpPortPair();
  ASSERT_NE(from, 0);
  ASSERT_NE(rtcpSink, 0);
  ASSERT_TRUE(m_lib.sipSetGlobalVideoRecordCallback(&FfmpegVideo::onPicture));
  ASSERT_NO_FATAL_FAILURE(startSession(from));
  // A moving test picture above a blue half, sent from the port our answer
  // names.
  const std::string url = "rtp://127.0.0.1:" + std::to_string(ourPort()) + "?localrtpport=" + std::to_string(from) +
                          "&localrtcpport=" + std::to_string(from + 1) + "&rtcpport=" + std::to_string(rtcpSink);
  const std::string graph = "testsrc=size=176x72:rate=25[t];color=c=blue:size=176x72:rate=25[b];[t][b]vstack[out0]";
  Child ffmpeg;
  ASSERT_TRUE(ffmpeg.start(ffmpegCommand("-re -f lavfi -i " + graph + " -t " +
                                         std::to_string(kVideoSeconds) +
                                         " -c:v h263 -b:v 256k -g 25 -payload_type 34 -rtpflags rfc2190 -f rtp " + url),
                           m_dir.file("ffmpeg.log")));
  const auto rc = ffmpeg.wait(kFfmpegLimit);
  ASSERT_TRUE(rc.has_value()) << "ffmpeg overran; log:\n" << ffmpeg.log();
  ASSERT_EQ(*rc, 0) << ffmpeg.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  m_lib.rtpDeleteSessionManager(m_session);
  m_session = nullptr;
  m_lib.sipSetGlobalVideoRecordCallback(nullptr);

  std::lock_guard<std::mutex> hold(m_lock);
  std::printf("    we decoded %zu pictures of %d sent\n", m_pictures.size(), kVideoSeconds * kVideoFps);
  EXPECT_GE(m_pictures.size(), static_cast<size_t>(kVideoSeconds * kVideoFps * 6 / 10));
  size_t moved = 0;
  for (size_t i = 0; i < m_pictures.size(); ++i) {
    const Picture& p = m_pictures[i];
    ASSERT_EQ(p.header.biWidth, kVideoWidth);
    ASSERT_EQ(p.header.biHeight, kVideoHeight);
    ASSERT_EQ(p.header.biBitCount, 24);
    ASSERT_EQ(p.bits.size(), static_cast<size_t>(kVideoWidth) * kVideoHeight * 3);
    // Bottom-up BGR: the first rows in memory are the blue lower half.
    const uint8_t* low = &p.bits[(static_cast<size_t>(10) * kVideoWidth + 10) * 3];
    EXPECT_GT(low[0], 150) << "picture " << i;
    EXPECT_LT(low[2], 80) << "picture " << i;
    if (i > 0 && p.bits != m_pictures[i - 1].bits) ++moved;
    if (HasFailure()) break;
  }
  EXPECT_GE(moved, m_pictures.size() / 2) << "the picture does not move";
}

}  // namespace
