/*
 * Checks CRTPPacket in both directions: setters followed by assemble() must give exact wire bytes,
 * and parse() must split a datagram into header, CSRC list, payload and padding or refuse it. What
 * the setters store is compared on the wire only after assemble() has succeeded, so each test
 * calls it before reading the bytes. Hand-picked datagrams cover the edges of the length checks,
 * and a seeded random run checks that the sections of accepted input add up to its length.
 */
#include "tesmar/rtp_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tesmar {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes wire(const CRTPPacket& p) { return Bytes(p.data(), p.data() + p.length()); }

// Returns a copy, so a payload saved before a call can be compared with the packet's state after
// it.
Bytes payloadOf(const CRTPPacket& p) {
  size_t n = 0;
  const uint8_t* data = p.getPayload(&n);
  return Bytes(data, data + n);
}

TEST(RtpPacket, AssemblesTheFixedHeaderAndSections) {
  CRTPPacket p;
  p.setPayloadType(18);
  p.setMarker(true);
  p.setSequenceNumber(0x1234);
  p.setTimestamp(0x01020304);
  p.setSsrc(0xA1B2C3D4);
  const Bytes payload = {'a', 'b', 'c'};
  ASSERT_TRUE(p.setPayload(payload.data(), payload.size()));
  ASSERT_TRUE(p.assemble());
  // 0x80 is version 2 in the top two bits; 0x92 is the marker bit 0x80 over payload type 18
  // (0x12). Multi-byte fields go out high byte first.
  EXPECT_EQ(wire(p), (Bytes{0x80, 0x92, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4, 'a', 'b', 'c'}));

  // Padding: n bytes and a count byte of n + 1; the P bit goes on.
  const Bytes pad(6, 0xEE);
  ASSERT_TRUE(p.setPadding(pad.data(), pad.size()));
  const Bytes ext = {1, 2, 3, 4};
  ASSERT_TRUE(p.setExtension(ext.data(), ext.size()));
  ASSERT_TRUE(p.assemble());
  const Bytes w = wire(p);
  // Header 12, extension 4, payload 3, padding 6 + 1, so 26 bytes. The extension is written as
  // given, with nothing added to it.
  ASSERT_EQ(w.size(), 12u + 4 + 3 + 7);
  EXPECT_EQ(w[0], 0x80 | 0x20 | 0x10);
  EXPECT_EQ(Bytes(w.begin() + 12, w.begin() + 16), ext);
  EXPECT_EQ(Bytes(w.begin() + 16, w.begin() + 19), payload);
  EXPECT_EQ(w.back(), 7);
  EXPECT_EQ(w[w.size() - 2], 0xEE);

  // reset: version 2 and nothing else.
  p.reset();
  ASSERT_TRUE(p.assemble());
  EXPECT_EQ(wire(p), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(RtpPacket, SectionsAreBounded) {
  CRTPPacket p;
  const Bytes big(CRTPPacket::kSectionSize + 1, 1);
  EXPECT_FALSE(p.setPayload(big.data(), big.size()));
  ASSERT_TRUE(p.setPayload(big.data(), CRTPPacket::kSectionSize - 1));
  // The refused append must leave the length alone, or the one-byte append that exactly fills the
  // section would fail too.
  EXPECT_FALSE(p.appendPayload(big.data(), 2));
  EXPECT_TRUE(p.appendPayload(big.data(), 1));
  EXPECT_FALSE(p.setPadding(big.data(), 255)) << "the count byte holds at most 255";
  EXPECT_TRUE(p.setPadding(big.data(), 254));
  ASSERT_TRUE(p.setExtension(big.data(), CRTPPacket::kSectionSize));
  EXPECT_FALSE(p.assemble()) << "header and three sections exceed the wire buffer";
}

// The last three fields are read only when ok is set. paddingLength includes the count byte: 40
// bytes with a count of 4 leave 40 - 12 - 4 = 24 of payload.
struct ParseCase {
  const char* name;
  Bytes datagram;
  bool ok;
  size_t payloadOffset;  // where the payload starts when ok
  size_t payloadLength;
  size_t paddingLength;
};

// The first byte carries the version, padding bit and CSRC count. A last of 0 leaves the filler
// 0x55 in place.
Bytes header(uint8_t first, size_t total, uint8_t last = 0) {
  Bytes b(total, 0x55);
  if (total > 0) b[0] = first;
  if (total > 1) b[1] = 0x08;
  if (total > 12 && last != 0) b[total - 1] = last;
  return b;
}

TEST(RtpPacket, ParsesAndRejects) {
  // Each CSRC takes 4 bytes: 0xA2 with 40 bytes and a count of 8 puts the payload at 12 + 8 = 20
  // and leaves 12 bytes. 0x8F claims 15 CSRCs, which need 72 bytes.
  const ParseCase cases[] = {
      {"eleven bytes", header(0x80, 11), false, 0, 0, 0},
      {"bare header", header(0x80, 12), true, 12, 0, 0},
      {"payload", header(0x80, 172), true, 12, 160, 0},
      {"two CSRCs", header(0x82, 40), true, 20, 20, 0},
      {"padding of four", header(0xA0, 40, 4), true, 12, 24, 4},
      {"CSRCs and padding", header(0xA2, 40, 8), true, 20, 12, 8},
      {"padding is everything", header(0xA0, 20, 8), true, 12, 0, 8},
      {"version 1", header(0x40, 20), false, 0, 0, 0},
      {"version 0", header(0x00, 20), false, 0, 0, 0},
      {"CSRC list past the end", header(0x8F, 40), false, 0, 0, 0},
      {"padding count 0", header(0xA0, 20, 0), false, 0, 0, 0},
      {"padding into the header", header(0xA0, 20, 9), false, 0, 0, 0},
      {"padding into the CSRCs", header(0xA1, 20, 5), false, 0, 0, 0},
      {"too long", header(0x80, CRTPPacket::kBufferSize + 1), false, 0, 0, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    CRTPPacket p;
    ASSERT_EQ(p.parse(c.datagram.data(), c.datagram.size()), c.ok);
    if (!c.ok) {
      EXPECT_EQ(p.length(), 0u);
      // Starts nonzero so that the 0 must come from getPayload().
      size_t n = 99;
      p.getPayload(&n);
      EXPECT_EQ(n, 0u);
      continue;
    }
    EXPECT_EQ(p.length(), c.datagram.size());
    size_t n = 0;
    const uint8_t* payload = p.getPayload(&n);
    EXPECT_EQ(n, c.payloadLength);
    // The payload is a pointer into the packet's own buffer, not a separate copy.
    EXPECT_EQ(payload, p.data() + c.payloadOffset);
    size_t padding = 0;
    const uint8_t* pad = p.getPadding(&padding);
    EXPECT_EQ(padding, c.paddingLength);
    if (padding > 0) {
      EXPECT_EQ(pad[padding - 1], padding);
    }
    EXPECT_EQ(p.payloadType(), 8);
  }
  CRTPPacket p;
  EXPECT_FALSE(p.parse(nullptr, 20));
}

TEST(RtpPacket, ReceivedPayloadIsNotAppendedToAndReassemblesAsItCame) {
  Bytes d = header(0x80, 20);
  d[12] = 'x';
  CRTPPacket p;
  ASSERT_TRUE(p.parse(d.data(), d.size()));
  const Bytes before = payloadOf(p);
  const uint8_t more[] = {1, 2};
  EXPECT_FALSE(p.appendPayload(more, 2));
  EXPECT_EQ(payloadOf(p), before);
  ASSERT_TRUE(p.assemble());
  EXPECT_EQ(wire(p), d);

  // The header fields of a received packet.
  const Bytes h = {0x80, 0xE5, 0xFF, 0xFE, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x12, 0x34};
  ASSERT_TRUE(p.parse(h.data(), h.size()));
  EXPECT_TRUE(p.marker());
  EXPECT_EQ(p.payloadType(), 101);
  EXPECT_EQ(p.sequenceNumber(), 0xFFFE);
  EXPECT_EQ(p.timestamp(), 0xDEADBEEFu);
  EXPECT_EQ(p.ssrc(), 0x1234u);
  EXPECT_EQ(p.version(), 2);
}

TEST(RtpPacket, RandomDatagramsStayInBounds) {
  std::mt19937 random(4475);
  CRTPPacket p;
  for (int i = 0; i < 20000; ++i) {
    Bytes d(random() % 80);
    for (auto& b : d) b = static_cast<uint8_t>(random());
    // Random first bytes have version 2 only one time in four; forcing it on even rounds sends
    // more input past the version check, with the low six bits still random.
    if (!d.empty() && (i % 2) == 0) d[0] = static_cast<uint8_t>(0x80 | (d[0] & 0x3F));
    if (!p.parse(d.data(), d.size())) continue;
    size_t payload = 0, padding = 0;
    p.getPayload(&payload);
    p.getPadding(&padding);
    // One packet object serves all rounds, so a length left over from an earlier parse would also
    // break this sum.
    ASSERT_EQ(CRTPPacket::kHeaderSize + p.csrcBytes() + payload + padding, d.size());
  }
}

}  // namespace
}  // namespace tesmar
