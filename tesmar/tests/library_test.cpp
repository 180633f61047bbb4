// libtesmar.so as the SIP stack uses it: loaded by name, sessions driven
// through the exports, a scripted RTP peer on 127.0.0.1 and the audio
// library's virtual sound card.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/library_exports.h"
#include "platform/audio_device.h"
#include "platform/tests/audio_test_util.h"
#include "platform/wav_file.h"
#include "shared/tests/address_util.h"
#include "tesmar/g711.h"
#include "tesmar/rtp_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tesmar::CRTPPacket;

// A UDP socket on 127.0.0.1 playing the far end.
class Peer {
 public:
  // The bound address is read back with getsockname, so m_port holds the port really in use. ntohs
  // puts it in host order, ready to be printed into an SDP m= line.
  Peer() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = qxtest::loopbackAddress();
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
    m_port = ntohs(a.sin_port);
  }
  ~Peer() { ::close(m_fd); }
  uint16_t port() const { return m_port; }

  // Waits for one datagram of any kind. A timeout, a poll error and a failed recv all give
  // nullopt, while an empty datagram gives an empty Bytes. Anything beyond 4096 bytes is cut off
  // by recv.
  std::optional<Bytes> receive(int timeoutMs) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes b(4096);
    const ssize_t n = ::recv(m_fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }
  // Sends from the bound socket, so the source port is the same one that port() puts into the
  // offer.
  void send(uint16_t port, const Bytes& data) {
    sockaddr_in a = qxtest::loopbackAddress(port);
    ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // RTP packets (parsed) arriving within timeoutMs, at most count.
  std::vector<Bytes> rtpPackets(size_t count, int timeoutMs) {
    std::vector<Bytes> out;
    // One deadline covers the whole call. Each receive gets only the time that is left, so a
    // steady stream of other datagrams cannot stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The remainder is cut down to whole milliseconds, so less than one millisecond left already
      // counts as over.
      if (left.count() <= 0) break;
      auto d = receive(static_cast<int>(left.count()));
      if (!d) break;
      CRTPPacket p;
      // Datagrams that do not parse as RTP are dropped without counting. A test that wants the
      // library's plain text messages must call receive() instead.
      if (p.parse(d->data(), d->size())) out.push_back(*d);
    }
    return out;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// Builds the peer's SDP with one codec. remoteOffer(4000, 0, "PCMU/8000") gives "m=audio 4000
// RTP/AVP 0 101" and the rtpmap lines for both types; a negative eventType leaves telephone events
// out altogether. The hold test passes the same text as an answer too.
std::string remoteOffer(uint16_t port, int payloadType, const char* rtpmap, int eventType = 101,
                        const char* direction = "sendrecv") {
  std::string s = "v=0\r\no=peer 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
  s += "m=audio " + std::to_string(port) + " RTP/AVP " + std::to_string(payloadType);
  if (eventType >= 0) s += " " + std::to_string(eventType);
  s += "\r\na=rtpmap:" + std::to_string(payloadType) + " " + rtpmap + "\r\n";
  if (eventType >= 0) {
    s += "a=rtpmap:" + std::to_string(eventType) + " telephone-event/8000\r\na=fmtp:" + std::to_string(eventType) +
         " 0-15\r\n";
  }
  s += std::string("a=") + direction + "\r\n";
  return s;
}

// The o= line's numbers change with the time: fix them for comparison.
std::string withoutSessionId(const std::string& sdp) {
  // The pattern wants "o=- " followed by two numbers, so an origin line with a user name such as
  // "o=peer" stays as it is.
  return std::regex_replace(sdp, std::regex("o=- [0-9]+ [0-9]+ IN"), "o=- N N IN");
}

// Builds one packet as the peer would send it. The fixed SSRC keeps the packets of a test in one
// stream. assemble() comes after the setters, and the bytes are copied out because p is gone on
// return.
Bytes rtp(uint16_t sequence, int payloadType, const Bytes& payload, uint32_t timestamp) {
  CRTPPacket p;
  p.setPayloadType(payloadType);
  p.setSequenceNumber(sequence);
  p.setTimestamp(timestamp);
  p.setSsrc(0x55667788);
  p.setPayload(payload.data(), payload.size());
  p.assemble();
  return Bytes(p.data(), p.data() + p.length());
}

// Digits reported through the callback. The test thread polls the vector while reports may still
// come in, so both sides take the lock.
struct Digits {
  std::mutex lock;
  std::vector<char> received;
};
Digits g_digits;
// The context pointer and the flag are ignored; the tests compare just the characters and their
// number.
void onDigit(void*, char digit, bool) {
  std::lock_guard<std::mutex> hold(g_digits.lock);
  g_digits.received.push_back(digit);
}

// Loads the library afresh for each test and checks afterwards that it really left the process.
// The virtual sound card is set up through environment variables, all of them in place before the
// load. The session helpers leave a new session held, so a test that wants media must lift the
// hold itself.
class TesmarLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_dir.path().empty());
    ::setenv(qx::kAudioBackendEnv, "virtual", 1);
    ::setenv(qx::kVirtualSpeakerEnv, m_dir.file("speaker.wav").c_str(), 1);
    ::unsetenv(qx::kVirtualRingEnv);
    // A steady tone on the microphone, so codecs with silence suppression
    // send speech frames.
    std::vector<int16_t> tone(8000);
    // One second at 8000 Hz holds exactly 440 whole cycles, so the end of the file meets its
    // beginning without a jump.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 8000.0));
    ASSERT_TRUE(qx_audio_test::writeWav(m_dir.file("mic.wav"), tone));
    ::setenv(qx::kVirtualMicEnv, m_dir.file("mic.wav").c_str(), 1);
    std::string error;
    ASSERT_TRUE(m_lib.load(QX_TESMAR_PATH, &error)) << error;
    {
      // g_digits is a global and outlives the fixture, so digits left by an earlier test must go
      // before this one counts its own.
      std::lock_guard<std::mutex> hold(g_digits.lock);
      g_digits.received.clear();
    }
  }
  void TearDown() override {
    // Unloaded by hand rather than left to m_lib's destructor, so that the check below can look at
    // the result.
    m_lib.unload();
    // Really gone: nothing (a thread-local object, a unique symbol) pins it.
    EXPECT_FALSE(qx::isLibraryLoaded(QX_TESMAR_PATH)) << "libtesmar.so stayed loaded";
  }

  // The export returns the port as text. std::stoi throws on text that does not start with a
  // number, which fails the test at once.
  uint16_t localAudioPort() { return static_cast<uint16_t>(std::stoi(m_lib.rtpGetLocalRTPPort())); }

  // A session that answered the peer's offer of one codec.
  void* answeredSession(const char* ranking, const std::string& offer, std::string* answer = nullptr) {
    // The empty second ranking asks for no video, which is why the video port below is 0. The
    // checks here are EXPECT, since ASSERT works only in functions that return void.
    void* s = m_lib.rtpCreateSessionManager(this, ranking, "", true);
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(m_lib.rtpSetSessionManagerAddrAndPort(s, "127.0.0.1", localAudioPort(), 0));
    const char* text = m_lib.rtpGetSDPPacket(s, offer.c_str(), 1);
    EXPECT_NE(text, nullptr);
    // The text is copied into the caller's string, so it no longer depends on the library's
    // pointer.
    if (answer != nullptr && text != nullptr) *answer = text;
    return s;
  }

  // Declared before m_lib and so destroyed after it: the sound files' directory outlives the
  // library.
  qx_audio_test::TempDir m_dir;
  qx::Library<qx::TesmarExports> m_lib;
};

// Rankings are the library's own codec numbers, not payload types: "70 0" comes out as PCMU (0)
// and then PCMA (8), and the video ranking "0" as H263 (34).
TEST_F(TesmarLibrary, OfferAndAnswerTexts) {
  void* s = m_lib.rtpCreateSessionManager(nullptr, "70 0", "0", true);
  ASSERT_TRUE(m_lib.rtpSetSessionManagerAddrAndPort(s, "192.0.2.10", 10000, 10002));
  const std::string offer = m_lib.rtpGetSDPPacket(s, nullptr, 1);
  EXPECT_EQ(withoutSessionId(offer),
            "v=0\r\no=- N N IN IP4 192.0.2.10\r\ns=SIPCall\r\ni=VoIPCall\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
            "m=audio 10000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n"
            "m=video 10002 RTP/AVP 34\r\na=rtpmap:34 H263/90000\r\na=sendrecv\r\n");
  // An empty remote text counts like a null one. The o= numbers are compared unmasked here, so a
  // text built anew at a later time would show.
  EXPECT_EQ(m_lib.rtpGetSDPPacket(s, "", 1), offer) << "an offer is built once";
  EXPECT_EQ(m_lib.rtpGetAudioKVCodecID(s), -1);
  EXPECT_STREQ(m_lib.rtpGetAudioCodecDesc(s), "");
  EXPECT_TRUE(m_lib.rtpDeleteSessionManager(s));

  // Answer: the common codecs in the peer's order, the peer's first wins.
  void* a = m_lib.rtpCreateSessionManager(nullptr, "70 0", "", true);
  ASSERT_TRUE(m_lib.rtpSetSessionManagerAddrAndPort(a, "192.0.2.10", 10000, 10002));
  const std::string remote =
      "v=0\r\no=peer 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n";
  // The session ranks PCMU first, but the peer lists 8 before 0, so the answer says "8 0 101". It
  // carries our own address and port, not the peer's.
  const char* answer = m_lib.rtpGetSDPPacket(a, remote.c_str(), 1);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(withoutSessionId(answer),
            "v=0\r\no=- N N IN IP4 192.0.2.10\r\ns=SIPCall\r\ni=VoIPCall\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
            "m=audio 10000 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n");
  // 0 is the ranking number of PCMA, not its payload type, which is 8.
  EXPECT_EQ(m_lib.rtpGetAudioKVCodecID(a), 0);
  EXPECT_STREQ(m_lib.rtpGetAudioCodecDesc(a), "PCMA (G.711 a)");
  EXPECT_TRUE(m_lib.rtpIsAudioSession(a));
  EXPECT_FALSE(m_lib.rtpIsVideoSession(a));

  // A session not yet unheld answers with its hold text.
  void* held = m_lib.rtpCreateSessionManager(nullptr, "70 0", "", true);
  ASSERT_TRUE(m_lib.rtpSetSessionManagerAddrAndPort(held, "192.0.2.10", 10000, 10002));
  const std::string heldAnswer = m_lib.rtpGetCurrentSDPPacket(held, remote.c_str(), 2);
  EXPECT_NE(heldAnswer.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << heldAnswer;
  EXPECT_NE(heldAnswer.find("a=sendonly\r\n"), std::string::npos) << heldAnswer;
  ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(held, false, nullptr, 0));
  const std::string active = m_lib.rtpGetCurrentSDPPacket(held, remote.c_str(), 3);
  EXPECT_NE(active.find("c=IN IP4 192.0.2.10\r\n"), std::string::npos) << active;
  EXPECT_NE(active.find("a=sendrecv\r\n"), std::string::npos) << active;
  m_lib.rtpDeleteSessionManager(a);
  m_lib.rtpDeleteSessionManager(held);
}

TEST_F(TesmarLibrary, UnknownAndDeletedHandles) {
  void* deleted = m_lib.rtpCreateSessionManager(nullptr, "70", "", true);
  ASSERT_TRUE(m_lib.rtpDeleteSessionManager(deleted));
  int local = 0;
  // Three kinds of bad handle: one that was valid once, a readable address that was never a
  // session, and null. Each export must answer with its own failure value: false, a null text, -1
  // or an empty string.
  for (void* h : {deleted, static_cast<void*>(&local), static_cast<void*>(nullptr)}) {
    EXPECT_FALSE(m_lib.rtpDeleteSessionManager(h));
    EXPECT_FALSE(m_lib.rtpSetSessionManagerAddrAndPort(h, "127.0.0.1", 1, 2));
    EXPECT_EQ(m_lib.rtpGetSDPPacket(h, nullptr, 1), nullptr);
    EXPECT_EQ(m_lib.rtpGetCurrentSDPPacket(h, nullptr, 1), nullptr);
    EXPECT_FALSE(m_lib.rtpSetSessionHoldStatus(h, true, nullptr, 0));
    EXPECT_FALSE(m_lib.rtpSendDTMF(h, '1', true, true, false));
    EXPECT_FALSE(m_lib.rtpEnableEncryption(h, true));
    EXPECT_FALSE(m_lib.rtpSetSessionPlaybackBuffer(h, nullptr, 0, 50, 50, 1, nullptr));
    EXPECT_EQ(m_lib.rtpGetAudioKVCodecID(h), -1);
    // The description is an empty string on failure, not null as with the SDP texts, so a caller
    // can print it unchecked.
    EXPECT_STREQ(m_lib.rtpGetAudioCodecDesc(h), "");
    EXPECT_FALSE(m_lib.rtpSetDetachAudioLine(h, true));
    EXPECT_FALSE(m_lib.rtpIsAudioSession(h));
    EXPECT_FALSE(m_lib.rtpIsVideoSession(h));
    EXPECT_FALSE(m_lib.rtpSendSessionPing(h));
    EXPECT_FALSE(m_lib.rtpSetLineRecordCallback(h, nullptr));
    EXPECT_FALSE(m_lib.rtpSetVideoRecordCallback(h, nullptr));
    EXPECT_FALSE(m_lib.rtpSetVideoStreamData(h, TesmarBitmapInfo{}, nullptr, 0));
    EXPECT_FALSE(m_lib.rtpResetVideoStreamEncoder(h));
  }
  void* live = m_lib.rtpCreateSessionManager(nullptr, "70", "", true);
  // One live side is not enough for a transfer; the deleted source makes it fail.
  EXPECT_FALSE(m_lib.rtpTransferMediaSession(deleted, live));
  EXPECT_TRUE(m_lib.rtpSetSessionHoldStatus(live, true, nullptr, 0)) << "no streams yet: still true";
  EXPECT_FALSE(m_lib.rtpSendDTMF(live, '1', true, true, false)) << "nothing negotiated";
  EXPECT_TRUE(m_lib.rtpDeleteSessionManager(live));
}

// A copy of the library beside "enabletraces.txt" traces why the codec
// queries answer with nothing: an unknown session, or a session whose
// codec is not negotiated yet.
TEST(TesmarTraces, CodecQueriesWithoutACodecSayWhy) {
  // Does not use the fixture, which would load the library from its build directory. The copy gets
  // a directory of its own, together with the two libraries copied along with it, and the log is
  // read from there.
  qx_audio_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::filesystem::path built = std::filesystem::path(QX_TESMAR_PATH).parent_path();
  for (const char* lib : {"libtesmar.so", "libsondel.so", "libqxplatform.so"})
    std::filesystem::copy_file(built / lib, dir.file(lib));
  // Written before the load, so the file is already there when the library starts.
  std::ofstream(dir.file("enabletraces.txt")) << "on\n";
  ::setenv(qx::kAudioBackendEnv, "virtual", 1);
  {
    qx::Library<qx::TesmarExports> lib;
    std::string error;
    ASSERT_TRUE(lib.load(dir.file("libtesmar.so"), &error)) << error;
    void* offered = lib.rtpCreateSessionManager(nullptr, "70 0", "", true);
    ASSERT_TRUE(lib.rtpSetSessionManagerAddrAndPort(offered, "192.0.2.10", 10000, 10002));
    // An offer alone does not settle a codec. That takes the peer's text, so both queries below
    // find nothing and trace it.
    ASSERT_NE(lib.rtpGetSDPPacket(offered, nullptr, 1), nullptr);
    EXPECT_STREQ(lib.rtpGetAudioCodecDesc(offered), "");
    EXPECT_EQ(lib.rtpGetAudioKVCodecID(offered), -1);
    EXPECT_TRUE(lib.rtpDeleteSessionManager(offered));
    // The same query on the deleted handle must leave a different message, the one about the
    // session.
    EXPECT_STREQ(lib.rtpGetAudioCodecDesc(offered), "");
    // The library is unloaded before the log is read, so nothing is still being written to it.
    lib.unload();
  }
  std::ifstream in(dir.file("libtesmar.log"));
  std::map<std::string, int> seen;
  for (std::string line; std::getline(in, line);)
    for (const char* t : {"rtpGetAudioCodecDesc() -> m_pAudioMediaDescription is NULL",
                          "rtpGetAudioKVCodecID() -> m_pAudioMediaDescription is NULL",
                          "rtpGetAudioCodecDesc() -> no valid hSession"})
      if (line.find(t) != std::string::npos) ++seen[t];
  // Comparing the whole map checks the counts too: a missing line fails, and so does a message
  // traced twice.
  EXPECT_EQ(seen, (std::map<std::string, int>{{"rtpGetAudioCodecDesc() -> m_pAudioMediaDescription is NULL", 1},
                                             {"rtpGetAudioKVCodecID() -> m_pAudioMediaDescription is NULL", 1},
                                             {"rtpGetAudioCodecDesc() -> no valid hSession", 1}}));
}

// One codec as the library and the wire see it: ranking is the library's number, payload the bytes
// in each packet, step the timestamp advance from one packet to the next.
struct CodecCase {
  const char* ranking;
  int payloadType;
  const char* rtpmap;
  size_t payload;
  uint32_t step;
};

TEST_F(TesmarLibrary, HelloThenRtpPerCodec) {
  // Payload and step go together. 20 ms at 8000 Hz is 160 samples: 160 bytes of G.711, 320 of
  // 16-bit PCM, 80 of G726-32 at 4 bits a sample, 100 of G726-40 at 5 bits. G723 has 30 ms frames,
  // so its step is 240. G722 samples at 16000 Hz, but its RTP clock runs at 8000, hence 160. Two
  // rankings may share a payload type, as 70 and 71 do.
  const CodecCase cases[] = {
      {"70", 0, "PCMU/8000", 160, 160},    {"0", 8, "PCMA/8000", 160, 160},    {"71", 0, "PCMU/8000", 160, 160},
      {"1", 8, "PCMA/8000", 160, 160},     {"30", 3, "GSM/8000", 33, 160},     {"21", 2, "G726-32/8000", 80, 160},
      {"20", 102, "G726-40/8000", 100, 160}, {"25", 2, "G726-32/8000", 80, 160}, {"80", 18, "G729/8000", 20, 160},
      {"12", 4, "G723/8000", 24, 240},    {"50", 97, "SPEEX/8000", 62, 160},  {"10", 9, "G722/8000", 160, 160},
      {"60", 11, "PCM/8000", 320, 160},
  };
  for (const CodecCase& c : cases) {
    SCOPED_TRACE(c.ranking);
    Peer peer;
    void* s = answeredSession(c.ranking, remoteOffer(peer.port(), c.payloadType, c.rtpmap));
    // The greeting goes out as soon as the offer is answered, while the session is still held. It
    // is plain text, so receive() must fetch it.
    auto hello = peer.receive(2000);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(std::string(hello->begin(), hello->end()), "hello");
    EXPECT_TRUE(peer.rtpPackets(1, 200).empty()) << "held until the call is connected";
    ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(s, false, nullptr, 0));
    const auto packets = peer.rtpPackets(4, 3000);
    ASSERT_EQ(packets.size(), 4u);
    CRTPPacket p[4];
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(p[i].parse(packets[i].data(), packets[i].size()));
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(p[i].payloadType(), c.payloadType);
      // The marker bit stays clear on the first packet of the stream as well.
      EXPECT_FALSE(p[i].marker());
      size_t n = 0;
      p[i].getPayload(&n);
      EXPECT_EQ(n, c.payload);
      EXPECT_EQ(p[i].ssrc(), p[0].ssrc());
      if (i > 0) {
        // The subtraction is done in int, so the cast back to 16 bits is what makes a wrap work:
        // from 65535 to 0 gives -65535, which becomes 1.
        EXPECT_EQ(static_cast<uint16_t>(p[i].sequenceNumber() - p[i - 1].sequenceNumber()), 1);
        EXPECT_EQ(p[i].timestamp() - p[i - 1].timestamp(), c.step);
      }
    }
    EXPECT_TRUE(m_lib.rtpDeleteSessionManager(s));
  }
}

TEST_F(TesmarLibrary, HoldStopsTheFlowAndUnholdRestoresIt) {
  Peer peer;
  void* s = answeredSession("70", remoteOffer(peer.port(), 0, "PCMU/8000"));
  ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(s, false, nullptr, 0));
  ASSERT_EQ(peer.rtpPackets(5, 3000).size(), 5u);
  ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(s, true, nullptr, 0));
  // A timed drain: at one packet every 20 ms, 150 ms bring about seven, so the count of 100 is not
  // reached and the call runs out its time. Without it, packets sent just before the hold would
  // fail the next check.
  peer.rtpPackets(100, 150);  // what was under way
  EXPECT_TRUE(peer.rtpPackets(1, 400).empty()) << "held: no media";
  // A ping still goes out while the media is held. It is not RTP, so receive() reads it.
  ASSERT_TRUE(m_lib.rtpSendSessionPing(s));
  auto ping = peer.receive(1000);
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(std::string(ping->begin(), ping->end()), "png");
  ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(s, false, nullptr, 0));
  EXPECT_EQ(peer.rtpPackets(5, 3000).size(), 5u);
  m_lib.rtpDeleteSessionManager(s);
}

// The far side holds and resumes, and the call mirrors each hold with a
// re-INVITE of its own, as the phone does. The SIP stack answers the peer's
// offers from the current state and hands the peer's answers to our
// re-INVITEs to the session whose packet answered (callee) or read an
// answer (caller) long before: the media follows the last text all the
// same, round after round.
TEST_F(TesmarLibrary, MediaFollowsThePeersLastTextThroughMirroredHolds) {
  // Both directions are run because the session's first text differs: as caller it made an offer
  // and then read an answer, as callee it answered at once.
  for (const bool caller : {true, false}) {
    SCOPED_TRACE(caller ? "we called" : "the peer called");
    Peer peer;
    // Port, codec and event type stay the same in each text, so the direction is the only thing
    // that changes the media.
    const auto text = [&](const char* direction) {
      return remoteOffer(peer.port(), 0, "PCMU/8000", 101, direction);
    };
    const auto has = [](const char* sdp, const char* line) {
      return sdp != nullptr && std::string(sdp).find(line) != std::string::npos;
    };
    void* s = nullptr;
    if (caller) {
      s = m_lib.rtpCreateSessionManager(this, "70", "", true);
      ASSERT_TRUE(m_lib.rtpSetSessionManagerAddrAndPort(s, "127.0.0.1", localAudioPort(), 0));
      ASSERT_NE(m_lib.rtpGetSDPPacket(s, nullptr, 1), nullptr);
      // A session that has made an offer takes the peer's text as the answer to it. There is
      // nothing to send back, so the result is null.
      EXPECT_EQ(m_lib.rtpGetSDPPacket(s, text("sendrecv").c_str(), 1), nullptr);
    } else {
      s = answeredSession("70", text("sendrecv"));
    }
    ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(s, false, nullptr, 0));
    ASSERT_EQ(peer.rtpPackets(5, 3000).size(), 5u);
    // Number 1 went into the setup. The post-increment moves on after each offer, and an answer is
    // passed with the number the next offer will use. Round 1 runs 2, 3, 4 (answer), 4, 5, 6
    // (answer), and round 2 starts at 6.
    int cseq = 2;
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // The peer holds: we take it and send nothing.
      EXPECT_TRUE(has(m_lib.rtpGetCurrentSDPPacket(s, text("sendonly").c_str(), cseq++), "a=recvonly"));
      peer.rtpPackets(100, 150);  // what was under way
      EXPECT_TRUE(peer.rtpPackets(1, 400).empty()) << "media to a peer that holds";
      // Our own hold, answered inactive by the holding peer.
      ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(s, true, nullptr, 0));
      // Our own hold shows in the text although the peer's text says sendrecv.
      EXPECT_TRUE(has(m_lib.rtpGetCurrentSDPPacket(s, text("sendrecv").c_str(), cseq++), "a=sendonly"));
      m_lib.rtpGetSDPPacket(s, text("inactive").c_str(), cseq);
      // The peer resumes while we still hold.
      EXPECT_TRUE(has(m_lib.rtpGetCurrentSDPPacket(s, text("sendrecv").c_str(), cseq++), "a=sendonly"));
      // The peer's sendrecv alone must not restart the media, since our own hold still stands.
      EXPECT_TRUE(peer.rtpPackets(1, 300).empty()) << "media while we hold";
      // Our unhold, answered sendrecv: the media flows again.
      ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(s, false, nullptr, 0));
      EXPECT_TRUE(has(m_lib.rtpGetCurrentSDPPacket(s, text("sendrecv").c_str(), cseq++), "a=sendrecv"));
      // The return value is not looked at: what counts is that the media follows this answer, as
      // the packets below show.
      m_lib.rtpGetSDPPacket(s, text("sendrecv").c_str(), cseq);
      EXPECT_EQ(peer.rtpPackets(5, 3000).size(), 5u) << "no media after the resume";
    }
    // An answer that holds stops the media as an offer does.
    EXPECT_TRUE(has(m_lib.rtpGetCurrentSDPPacket(s, text("sendrecv").c_str(), cseq++), "a=sendrecv"));
    // The offer just before left the media flowing both ways, so the silence that follows can come
    // only from this answer.
    m_lib.rtpGetSDPPacket(s, text("sendonly").c_str(), cseq);
    peer.rtpPackets(100, 150);
    EXPECT_TRUE(peer.rtpPackets(1, 400).empty()) << "media to a peer whose answer holds";
    EXPECT_TRUE(m_lib.rtpDeleteSessionManager(s));
  }
}

TEST_F(TesmarLibrary, TelephoneEventsBothWays) {
  Peer peer;
  // Registered before the session exists, so no digit can come in unreported.
  ASSERT_TRUE(m_lib.sipSetDTMFCallback(onDigit));
  // The peer takes events at 48000 Hz on 101 (our own number) and at
  // 8000 Hz on 100: they go on 100, automatically.
  std::string offer = std::regex_replace(remoteOffer(peer.port(), 0, "PCMU/8000", 100),
                                         std::regex("RTP/AVP 0 100"), "RTP/AVP 0 101 100");
  // The helper described only type 100. This adds the mapping for 101, which the edited m= line
  // already lists ahead of it.
  offer += "a=rtpmap:101 telephone-event/48000\r\n";
  std::string answer;
  void* s = answeredSession("70", offer, &answer);
  // The answer names 100 alone. Type 101 is dropped although it is listed first, because its clock
  // is not 8000 Hz.
  EXPECT_NE(answer.find("m=audio " + std::to_string(localAudioPort()) + " RTP/AVP 0 100\r\n"), std::string::npos)
      << answer;
  ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(s, false, nullptr, 0));
  // Real time: seven packets 20 ms apart, the audio stopped meanwhile.
  struct Arrival {
    std::chrono::steady_clock::time_point at;
    uint16_t sequence;
    uint32_t timestamp;
    Bytes payload;
  };
  std::vector<Arrival> events, audio;
  // Audio must be flowing before the digit is sent. The last of these packets becomes the first
  // entry in audio, so there is one ahead of the event even if the digit goes out at once.
  const std::vector<Bytes> lead = peer.rtpPackets(2, 2000);
  ASSERT_EQ(lead.size(), 2u);
  {
    CRTPPacket p;
    ASSERT_TRUE(p.parse(lead.back().data(), lead.back().size()));
    audio.push_back({std::chrono::steady_clock::now(), p.sequenceNumber(), p.timestamp(), {}});
  }
  ASSERT_TRUE(m_lib.rtpSendDTMF(s, '5', true, false, false));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    // A short wait, so that the loop looks at its own deadline again even when nothing arrives.
    const auto d = peer.receive(100);
    CRTPPacket p;
    if (!d || !p.parse(d->data(), d->size())) continue;
    EXPECT_NE(p.payloadType(), 101) << "never the 48000 Hz type";
    size_t n = 0;
    const uint8_t* payload = p.getPayload(&n);
    (p.payloadType() == 100 ? events : audio)
        .push_back({std::chrono::steady_clock::now(), p.sequenceNumber(), p.timestamp(), Bytes(payload, payload + n)});
  }
  ASSERT_EQ(events.size(), 7u);
  // Event 5, then 0x8A with the end bit and volume 10, then the duration 0x0320 = 800 units, which
  // is 100 ms at 8000 Hz.
  EXPECT_EQ(events.back().payload, (Bytes{0x05, 0x8A, 0x03, 0x20}));
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(events.back().at - events.front().at);
  // Seven packets 20 ms apart make six gaps, 120 ms in all. The bound of 90 leaves room for jitter
  // but still catches a burst.
  EXPECT_GE(span.count(), 90) << "paced, not a burst";
  EXPECT_LE(span.count(), 2000) << "loose: the test machine may be busy";
  // The audio on either side of the digit: one sequence, and the event
  // stands at the audio's time. (Timestamps against the wall clock: the
  // unit tests on a manual clock and the interop test.)
  const Arrival* before = nullptr;
  const Arrival* after = nullptr;
  for (const Arrival& a : audio) {
    // before is overwritten until the first event, so it ends as the last audio packet ahead of
    // it; after keeps the first packet behind the last event.
    if (a.at < events.front().at) before = &a;
    if (after == nullptr && a.at > events.back().at) after = &a;
  }
  ASSERT_NE(before, nullptr);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(static_cast<uint16_t>(events.front().sequence - before->sequence), 1);
  EXPECT_EQ(static_cast<uint16_t>(after->sequence - events.back().sequence), 1);
  // The event starts exactly one 20 ms packet, 160 samples, after the last audio.
  EXPECT_EQ(events.front().timestamp, before->timestamp + 160);
  // The audio resumes a whole number of packets later, so the pause leaves its timestamps in the
  // same steps of 160.
  EXPECT_EQ((after->timestamp - before->timestamp) % 160, 0u);
  // 'q' is not a telephone digit, so it is refused even on a live session with events agreed.
  EXPECT_FALSE(m_lib.rtpSendDTMF(s, 'q', false, true, false));

  // The peer's '#': three end packets, one report. Its events on the
  // 48000 Hz type were not agreed: no digit.
  for (uint16_t seq = 490; seq < 493; ++seq) peer.send(localAudioPort(), rtp(seq, 101, {0x07, 0x8A, 0x03, 0x20}, 8000));
  // Same timestamp and end bit on all three: these are repeats of one event. Code 0x0B is 11, the
  // '#' key.
  for (uint16_t seq = 500; seq < 503; ++seq) peer.send(localAudioPort(), rtp(seq, 100, {0x0B, 0x8A, 0x03, 0x20}, 9000));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The lock is taken for each look and released before the sleep, so onDigit can get in between.
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> hold(g_digits.lock);
      if (!g_digits.received.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Leaves time for a wrong second report, which the exact comparison below would then catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> hold(g_digits.lock);
    EXPECT_EQ(g_digits.received, std::vector<char>{'#'});
  }
  m_lib.rtpDeleteSessionManager(s);

  // A peer without telephone events gets tones in the audio instead.
  Peer plain;
  // The -1 leaves events out of the offer, so nothing but payload type 0 is agreed.
  void* t = answeredSession("70", remoteOffer(plain.port(), 0, "PCMU/8000", -1));
  ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(t, false, nullptr, 0));
  plain.rtpPackets(2, 2000);
  ASSERT_TRUE(m_lib.rtpSendDTMF(t, '5', true, false, false));
  // Packets are collected for up to 600 ms while the digit is being sent, and each must carry the
  // audio type.
  for (const Bytes& d : plain.rtpPackets(20, 600)) {
    CRTPPacket p;
    ASSERT_TRUE(p.parse(d.data(), d.size()));
    EXPECT_EQ(p.payloadType(), 0);
  }
  // The callback is removed while the library is still loaded, before the last session goes.
  m_lib.sipSetDTMFCallback(nullptr);
  m_lib.rtpDeleteSessionManager(t);
}

TEST_F(TesmarLibrary, ReceivedAudioReachesTheSpeaker) {
  Peer peer;
  void* s = answeredSession("70", remoteOffer(peer.port(), 0, "PCMU/8000"));
  ASSERT_TRUE(m_lib.rtpSetSessionHoldStatus(s, false, nullptr, 0));
  // One second of a 1 kHz tone, paced like a real sender.
  const uint16_t port = localAudioPort();
  for (int i = 0; i < 50; ++i) {
    int16_t tone[160];
    // The sample index runs on across packets (i * 160 + k), so the sine has no jump at packet
    // borders that would spread its power to other frequencies.
    for (int k = 0; k < 160; ++k) tone[k] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * (i * 160 + k) / 8000.0));
    Bytes payload(160);
    tesmar::ulawEncode(tone, 160, payload.data());
    peer.send(port, rtp(static_cast<uint16_t>(100 + i), 0, payload, static_cast<uint32_t>(i * 160)));
    // Sent at the rate it plays. All 50 packets at once would test the receive buffer instead of
    // the playback.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Lets audio still buffered in the session reach the speaker before the session is deleted.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  m_lib.rtpDeleteSessionManager(s);
  std::vector<int16_t> speaker;
  std::string error;
  ASSERT_TRUE(qx::readWavFile(m_dir.file("speaker.wav"), &speaker, &error)) << error;
  // Goertzel over 20 ms blocks: the share of the signal's power at 1 kHz.
  double tonePower = 0, total = 0;
  // Only whole blocks count, for the total and the tone alike, so the ratio compares the same
  // samples. A block of 160 samples holds exactly 20 cycles of 1 kHz.
  for (size_t at = 0; at + 160 <= speaker.size(); at += 160) {
    for (size_t k = 0; k < 160; ++k) total += static_cast<double>(speaker[at + k]) * speaker[at + k];
    tonePower += qx_audio_test::toneEnergy(&speaker[at], 160, 1000.0);
  }
  // Also keeps the division below from running on silence. One second at amplitude 12000 comes to
  // about 8000 * 12000 * 12000 / 2 = 5.8e11, far above this floor.
  ASSERT_GT(total, 1e9) << "the speaker played something";
  EXPECT_GT(tonePower / total, 0.8) << "the speaker plays the 1 kHz tone";
}

TEST_F(TesmarLibrary, MediaPorts) {
  const std::string audio = m_lib.rtpGetLocalRTPPort();
  const std::string video = m_lib.rtpGetLocalRTPVideoPort();
  // The first digit must not be zero, so "0", meaning no port yet, does not pass.
  EXPECT_TRUE(std::regex_match(audio, std::regex("[1-9][0-9]*"))) << audio;
  EXPECT_TRUE(std::regex_match(video, std::regex("[1-9][0-9]*"))) << video;
  EXPECT_NE(audio, video);
  EXPECT_EQ(std::string(m_lib.rtpGetExternalRTPPort()), audio) << "no STUN server: external = local";
  EXPECT_EQ(std::string(m_lib.rtpGetExternalRTPVideoPort()), video);
  // One unusable port, empty or null, refuses the whole call. The other is not taken over either:
  // the audio port below is unchanged.
  EXPECT_FALSE(m_lib.sipSetLocalRTPPort("", "0"));
  EXPECT_FALSE(m_lib.sipSetLocalRTPPort("0", nullptr));
  EXPECT_EQ(std::string(m_lib.rtpGetLocalRTPPort()), audio);
  // "0" is a valid request, unlike an empty text, and afterwards there is still a port to report.
  ASSERT_TRUE(m_lib.sipSetLocalRTPPort("0", "0"));
  EXPECT_NE(std::string(m_lib.rtpGetLocalRTPPort()), "");
}

}  // namespace

namespace {

// A program may exit with the library still loaded and a call running: the
// exit must be clean (no thread left running on destroyed objects).
TEST_F(TesmarLibrary, ExitWithoutUnloadIsClean) {
  // In this style the child process starts the test program again and runs this test from the
  // beginning, SetUp included. A bare fork would copy only the calling thread and leave the
  // library's own threads behind. std::exit in the child skips TearDown, so the library is still
  // loaded and the call still running at exit; the parent unloads its own copy as usual.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Peer peer;
        void* s = answeredSession("70", remoteOffer(peer.port(), 0, "PCMU/8000"));
        m_lib.rtpSetSessionHoldStatus(s, false, nullptr, 0);
        peer.rtpPackets(3, 2000);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
