// The H.263 video stream without the worker: what it accepts from the
// application, what it sends, and what a second stream makes of it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/clock.h"
#include "shared/tests/address_util.h"
#include "tesmar/library_state.h"
#include "tesmar/media_worker.h"
#include "tesmar/rtp_packet.h"
#include "tesmar/tests/stream_test_util.h"
#include "tesmar/video_stream.h"

namespace tesmar {
namespace {

using Bytes = std::vector<uint8_t>;

// Bottom-up BGR with a block that moves with t.
Bytes frame(int width, int height, int t) {
  Bytes b(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>((i / 3 % width + t * 3) & 0xFF);
  return b;
}

// The fields of a sent RTP packet the tests look at.
struct SentVideo {
  int payloadType;
  bool marker;
  uint32_t timestamp;
  Bytes payload;
};

using streamtest::drain;

// What the application's callback got, per user.
struct Received {
  TesmarBitmapInfo header{};
  size_t length = 0;
  Bytes bits;
  int count = 0;
};
std::map<void*, Received>& received() {
  static std::map<void*, Received> r;
  return r;
}
void onPicture(void* user, TesmarBitmapInfo header, const unsigned char* bits, uint32_t length) {
  Received& r = received()[user];
  r.header = header;
  r.length = length;
  r.bits.assign(bits, bits + length);
  ++r.count;
}

class VideoStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    libraryCallbacks().reset();
    received().clear();
    sender.setPayloadType(34);
    ASSERT_TRUE(sender.setDestinationAddress("127.0.0.1", 5004));
    drain(sender.session());  // the hello
    sender.setOnHold(false, nullptr, 0);
    receiver.setPayloadType(34);
    receiver.setOnHold(false, nullptr, 0);
  }
  void TearDown() override {
    callbackQueue().purge(&receiverUser);
    libraryCallbacks().reset();
  }

  // RTP packets the sender's worker pass produces.
  std::vector<SentVideo> sendPass() {
    std::vector<SentVideo> out;
    for (const Bytes& d : drain(sender.session())) {
      CRTPPacket p;
      EXPECT_TRUE(p.parse(d.data(), d.size()));
      size_t length = 0;
      const uint8_t* payload = p.getPayload(&length);
      out.push_back({p.payloadType(), p.marker(), p.timestamp(), Bytes(payload, payload + length)});
    }
    return out;
  }
  // Hands datagrams to the receiver and runs its pass and the callbacks.
  void deliver(const std::vector<Bytes>& datagrams) {
    const sockaddr_in from = qxtest::loopbackAddress(5004);
    for (const Bytes& d : datagrams) {
      receiver.session().addIncomingData(&from, d.data(), d.size());
      receiver.process();
    }
    callbackQueue().deliver();
  }
  bool offer(int width, int height, int t, uint32_t sizeImage = 1) {
    TesmarBitmapInfo info = bitmapInfoFor(width, height);
    if (sizeImage != 1) info.biSizeImage = sizeImage;
    const Bytes bits = frame(width, height, t);
    return sender.setVideoStreamData(info, bits.data(), bits.size());
  }

  qx::ManualClock clock;
  int receiverUser = 0;
  CRTPVideoStream sender{nullptr, &clock};
  CRTPVideoStream receiver{&receiverUser, &clock};
};

TEST_F(VideoStreamTest, RefusesPicturesItCannotCarry) {
  const Bytes bits = frame(176, 144, 0);
  struct Case {
    const char* what;
    TesmarBitmapInfo info;
    size_t length;
    bool withBits;
  };
  TesmarBitmapInfo compressed = bitmapInfoFor(176, 144), bits32 = compressed, planes = compressed;
  compressed.biCompression = 1;
  bits32.biBitCount = 32;
  planes.biPlanes = 2;
  const Case cases[] = {
      {"compressed", compressed, bits.size(), true},
      {"32 bits", bits32, bits.size(), true},
      {"two planes", planes, bits.size(), true},
      {"160 x 120", bitmapInfoFor(160, 120), bits.size(), true},
      {"top-down", bitmapInfoFor(176, -144), bits.size(), true},
      {"one byte short", bitmapInfoFor(176, 144), bits.size() - 1, true},
      {"no bits", bitmapInfoFor(176, 144), bits.size(), false},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(sender.setVideoStreamData(c.info, c.withBits ? bits.data() : nullptr, c.length)) << c.what;
    EXPECT_FALSE(sender.hasEncoder()) << c.what;
  }
  EXPECT_TRUE(sendPass().empty());
  EXPECT_TRUE(offer(176, 144, 0));
  EXPECT_TRUE(sender.hasEncoder());
  // A refused picture leaves the encoder and the waiting picture alone.
  EXPECT_FALSE(sender.setVideoStreamData(bitmapInfoFor(160, 120), bits.data(), bits.size()));
  EXPECT_TRUE(sender.hasEncoder());
  EXPECT_FALSE(sendPass().empty());
}

TEST_F(VideoStreamTest, FragmentsTimestampsAndTheEncoderKept) {
  struct Step {
    int width, height;
    uint32_t sizeImage;  // 1: the right one
    int64_t advanceMs;
    bool reset;
    uint8_t headerByte1;  // SRC and I of the mode A header
    uint32_t timestampStep;
  };
  // An image size of 0 does not make a new encoder: inter pictures go on.
  // A reset or a new size starts with an intra picture. Timestamps follow
  // the clock at 90 kHz; a picture in the same millisecond gets one tick
  // more, and the clock takes over again after it.
  const Step steps[] = {
      {176, 144, 1, 0, false, 0x40, 0},      {176, 144, 0, 40, false, 0x50, 3600},
      {176, 144, 0, 100, false, 0x50, 9000}, {176, 144, 1, 0, false, 0x50, 1},
      {176, 144, 1, 40, true, 0x40, 3599},   {352, 288, 1, 40, false, 0x60, 3600},
      {352, 288, 0, 40, false, 0x70, 3600},
  };
  uint32_t lastTimestamp = 0;
  int t = 0;
  for (const Step& s : steps) {
    clock.advance(s.advanceMs);
    if (s.reset) {
      EXPECT_TRUE(sender.resetVideoStreamEncoder());
      EXPECT_FALSE(sender.hasEncoder());
    }
    ASSERT_TRUE(offer(s.width, s.height, t++, s.sizeImage));
    const auto packets = sendPass();
    ASSERT_FALSE(packets.empty()) << t;
    for (size_t i = 0; i < packets.size(); ++i) {
      const size_t length = packets[i].payload.size();
      const uint8_t* payload = packets[i].payload.data();
      ASSERT_GT(length, 4u);
      EXPECT_LE(length, 1004u);
      EXPECT_EQ(payload[0], 0) << t;
      EXPECT_EQ(payload[1], s.headerByte1) << t;
      EXPECT_EQ(payload[2] | payload[3], 0) << t;
      EXPECT_EQ(packets[i].payloadType, 34);
      EXPECT_EQ(packets[i].marker, i + 1 == packets.size()) << t;
      EXPECT_EQ(packets[i].timestamp, packets[0].timestamp) << t;
      if (i + 1 < packets.size()) {
        EXPECT_EQ(length, 1004u) << t;
      }
    }
    if (t > 1) {
      EXPECT_EQ(packets[0].timestamp - lastTimestamp, s.timestampStep) << t;
    }
    lastTimestamp = packets[0].timestamp;
    // One picture per offer: nothing more until the next one.
    EXPECT_TRUE(sendPass().empty());
  }
  EXPECT_EQ(sender.picturesSent(), 7u);
}

TEST_F(VideoStreamTest, EncoderBitRateSettingTakesEffectWithTheNextEncoder) {
  // A moving picture busy enough to fill the higher rate.
  int t = 0;
  auto noisy = [&] {
    Bytes b(176 * 144 * 3);
    for (size_t i = 0; i < b.size(); ++i) {
      const size_t x = i / 3 % 176, y = i / 528;
      b[i] = static_cast<uint8_t>((x * 7 + y * 5 + static_cast<size_t>(t) * 9) * (i % 3 + 1));
    }
    ++t;
    return b;
  };
  // The bytes of the second 25 pictures: rate control has settled by then.
  auto bytesOf25Pictures = [&] {
    size_t total = 0;
    for (int n = 0; n < 50; ++n) {
      clock.advance(40);
      const Bytes bits = noisy();
      EXPECT_TRUE(sender.setVideoStreamData(bitmapInfoFor(176, 144), bits.data(), bits.size()));
      for (const SentVideo& p : sendPass()) total += n >= 25 ? p.payload.size() : 0;
    }
    return total;
  };
  ASSERT_TRUE(sipSetVideoEncoderSettings(64000));
  const size_t low = bytesOf25Pictures();
  // The running encoder keeps its rate until it is made anew.
  ASSERT_TRUE(sipSetVideoEncoderSettings(1000000));
  const size_t stillLow = bytesOf25Pictures();
  ASSERT_TRUE(sender.resetVideoStreamEncoder());
  const size_t high = bytesOf25Pictures();
  std::printf("    25 pictures: %zu bytes at 64 kbit/s, %zu after the change, %zu at 1 Mbit/s\n", low, stillLow, high);
  // One second at 64 kbit/s is about 8000 bytes, at 1 Mbit/s 125000.
  EXPECT_LT(low, 16000u);
  EXPECT_LT(stillLow, 16000u);
  EXPECT_GT(high, 60000u);
}

TEST_F(VideoStreamTest, WaitingForAnIntraPictureAsksTheSenderOncePerSecond) {
  ASSERT_TRUE(receiver.setDestinationAddress("127.0.0.1", 6000));
  drain(receiver.session());  // the hello
  // What the receiver sends back: picture loss indications to 6001.
  auto requests = [&] {
    std::vector<sockaddr_in> to;
    const auto datagrams = drain(receiver.session(), &to);
    std::vector<Bytes> out;
    for (size_t i = 0; i < datagrams.size(); ++i) {
      EXPECT_EQ(ntohs(to[i].sin_port), 6001);
      out.push_back(datagrams[i]);
    }
    return out;
  };
  ASSERT_TRUE(offer(176, 144, 0));
  const auto intra = drain(sender.session());  // lost on the way
  ASSERT_FALSE(intra.empty());
  const uint8_t* senderSsrc = intra[0].data() + 8;
  EXPECT_TRUE(requests().empty()) << "nothing received, nothing asked";

  clock.advance(40);
  ASSERT_TRUE(offer(176, 144, 1));
  deliver(drain(sender.session()));
  auto asked = requests();
  ASSERT_EQ(asked.size(), 1u);
  const Bytes& pli = asked[0];
  ASSERT_EQ(pli.size(), 20u);
  // An empty receiver report, then PSFB (206) with FMT 1 naming the sender.
  EXPECT_EQ(Bytes(pli.begin(), pli.begin() + 4), (Bytes{0x80, 201, 0, 1}));
  EXPECT_EQ(Bytes(pli.begin() + 8, pli.begin() + 12), (Bytes{0x81, 206, 0, 2}));
  EXPECT_EQ(Bytes(pli.begin() + 4, pli.begin() + 8), Bytes(pli.begin() + 12, pli.begin() + 16));
  EXPECT_EQ(Bytes(pli.begin() + 16, pli.end()), Bytes(senderSsrc, senderSsrc + 4));

  // Once a second at most while the wait lasts.
  clock.advance(40);
  ASSERT_TRUE(offer(176, 144, 2));
  deliver(drain(sender.session()));
  EXPECT_TRUE(requests().empty());
  clock.advance(1000);
  ASSERT_TRUE(offer(176, 144, 3));
  deliver(drain(sender.session()));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(receiver.picturesDecoded(), 0u);

  // The intra picture ends the wait and the asking.
  clock.advance(1000);
  ASSERT_TRUE(sender.resetVideoStreamEncoder());
  ASSERT_TRUE(offer(176, 144, 4));
  deliver(drain(sender.session()));
  EXPECT_EQ(receiver.picturesDecoded(), 1u);
  clock.advance(1000);
  ASSERT_TRUE(offer(176, 144, 5));
  deliver(drain(sender.session()));
  EXPECT_EQ(receiver.picturesDecoded(), 2u);
  EXPECT_TRUE(requests().empty());
}

TEST_F(VideoStreamTest, OnlyTheNewestPictureWaitsAndHoldSendsNone) {
  sender.setOnHold(true, nullptr, 0);
  ASSERT_TRUE(offer(176, 144, 0));
  ASSERT_TRUE(offer(176, 144, 1));
  EXPECT_TRUE(sendPass().empty());
  sender.setRemoteHold(false);
  sender.setOnHold(false, nullptr, 0);
  sender.setRemoteHold(true);
  EXPECT_TRUE(sendPass().empty());
  sender.setRemoteHold(false);
  EXPECT_FALSE(sendPass().empty());
  EXPECT_TRUE(sendPass().empty());
  EXPECT_EQ(sender.picturesSent(), 1u);
}

TEST_F(VideoStreamTest, ReceivedPicturesReachTheCallbackBottomUp) {
  // No callback: pictures are decoded but go nowhere.
  ASSERT_TRUE(offer(176, 144, 0));
  deliver(drain(sender.session()));
  EXPECT_EQ(receiver.picturesDecoded(), 1u);
  EXPECT_TRUE(received().empty());

  // The global callback stands in for the stream's own.
  ASSERT_TRUE(sipSetGlobalVideoRecordCallback(onPicture));
  for (int t = 1; t < 10; ++t) {
    clock.advance(40);
    ASSERT_TRUE(offer(176, 144, t));
    deliver(drain(sender.session()));
  }
  Received& r = received()[&receiverUser];
  EXPECT_EQ(r.count, 9);
  EXPECT_EQ(r.header.biWidth, 176);
  EXPECT_EQ(r.header.biHeight, 144);
  EXPECT_EQ(r.header.biBitCount, 24);
  EXPECT_EQ(r.header.biSizeImage, 76032u);
  EXPECT_EQ(r.length, 76032u);
  // Close to what was sent, row for row.
  const Bytes sent = frame(176, 144, 9);
  double difference = 0;
  for (size_t i = 0; i < sent.size(); ++i) difference += std::abs(int{sent[i]} - int{r.bits[i]});
  EXPECT_LT(difference / static_cast<double>(sent.size()), 16.0);

  // A lost packet costs that picture; the decoder, with a QCIF picture to
  // predict from, takes the next one.
  EXPECT_TRUE(receiver.setVideoRecordCallback(onPicture));
  sipSetGlobalVideoRecordCallback(nullptr);
  auto loseOne = [](std::vector<Bytes> datagrams) {
    EXPECT_GE(datagrams.size(), 2u);
    if (datagrams.size() >= 2) datagrams.erase(datagrams.begin());
    return datagrams;
  };
  clock.advance(40);
  ASSERT_TRUE(sender.resetVideoStreamEncoder());
  ASSERT_TRUE(offer(176, 144, 10));  // intra: two packets at least
  deliver(loseOne(drain(sender.session())));
  EXPECT_EQ(r.count, 9);
  clock.advance(40);
  ASSERT_TRUE(offer(176, 144, 11));
  deliver(drain(sender.session()));
  EXPECT_EQ(r.count, 10);

  // A new size: its inter pictures wait for its first intra picture.
  clock.advance(40);
  ASSERT_TRUE(offer(352, 288, 20));
  deliver(loseOne(drain(sender.session())));
  clock.advance(40);
  ASSERT_TRUE(offer(352, 288, 21));
  deliver(drain(sender.session()));
  EXPECT_EQ(r.count, 10);
  clock.advance(40);
  ASSERT_TRUE(sender.resetVideoStreamEncoder());
  ASSERT_TRUE(offer(352, 288, 22));
  deliver(drain(sender.session()));
  EXPECT_EQ(r.count, 11);
  EXPECT_EQ(r.header.biWidth, 352);
  EXPECT_EQ(r.length, 352u * 288 * 3);

  // Held: nothing reaches the application, but pictures are still decoded,
  // so the first one after the unhold needs no intra picture.
  receiver.setOnHold(true, nullptr, 0);
  const uint32_t decoded = receiver.picturesDecoded();
  clock.advance(40);
  ASSERT_TRUE(sender.resetVideoStreamEncoder());
  ASSERT_TRUE(offer(352, 288, 23));
  deliver(drain(sender.session()));
  EXPECT_EQ(r.count, 11);
  EXPECT_EQ(receiver.picturesDecoded(), decoded + 1);
  receiver.setOnHold(false, nullptr, 0);
  clock.advance(40);
  ASSERT_TRUE(offer(352, 288, 24));
  deliver(drain(sender.session()));
  EXPECT_EQ(r.count, 12);
}

}  // namespace
}  // namespace tesmar
