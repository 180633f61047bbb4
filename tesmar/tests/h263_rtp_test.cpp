// RFC 2190 payload headers, the H.263 picture header fields they copy,
// cutting pictures into packets and putting received packets together.
#include "tesmar/h263_rtp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tesmar::h263 {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes bits most significant first.
class BitWriter {
 public:
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (m_bits % 8 == 0) m_bytes.push_back(0);
      if ((value >> i) & 1) m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
      ++m_bits;
    }
  }
  Bytes bytes() const { return m_bytes; }

 private:
  Bytes m_bytes;
  size_t m_bits = 0;
};

// A picture: its H.263 header, then `body` bytes that hold no start code.
Bytes picture(int format, bool inter, size_t body, int tr = 5) {
  BitWriter w;
  w.put(0x20, 22);       // PSC
  w.put(tr, 8);          // TR
  w.put(0b10, 2);        // PTYPE: marker, then 0
  w.put(0, 3);           // split screen, document camera, freeze release
  w.put(format, 3);
  w.put(inter ? 1 : 0, 1);
  w.put(0, 4);           // UMV, SAC, AP, PB
  w.put(9, 5);           // PQUANT
  w.put(0, 2);           // CPM, PEI
  Bytes b = w.bytes();
  for (size_t i = 0; i < body; ++i) b.push_back(static_cast<uint8_t>(0x31 + i % 200));
  return b;
}

Bytes modeA(int sbit, int ebit, int format, bool inter, const Bytes& data) {
  Bytes p{static_cast<uint8_t>(sbit << 3 | ebit), static_cast<uint8_t>(format << 5 | (inter ? 0x10 : 0)), 0, 0};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

TEST(H263SizesTest, FiveSourceFormats) {
  const int sizes[][3] = {{1, 128, 96}, {2, 176, 144}, {3, 352, 288}, {4, 704, 576}, {5, 1408, 1152}};
  for (const auto& s : sizes) {
    int w = 0, h = 0;
    ASSERT_TRUE(sourceFormatSize(s[0], &w, &h));
    EXPECT_EQ(w, s[1]);
    EXPECT_EQ(h, s[2]);
    EXPECT_EQ(sourceFormatOf(s[1], s[2]), s[0]);
  }
  int w = 0, h = 0;
  for (int f : {0, 6, 7, -1}) EXPECT_FALSE(sourceFormatSize(f, &w, &h)) << f;
  EXPECT_EQ(sourceFormatOf(160, 120), 0);
  EXPECT_EQ(sourceFormatOf(144, 176), 0);
  EXPECT_EQ(sourceFormatOf(176, -144), 0);
}

TEST(H263PictureHeaderTest, FieldsAndRefusals) {
  PictureHeader h;
  ASSERT_TRUE(parsePictureHeader(picture(2, false, 0, 0x7B).data(), 7, &h));
  EXPECT_EQ(h.temporalReference, 0x7B);
  EXPECT_EQ(h.sourceFormat, 2);
  EXPECT_FALSE(h.inter);
  ASSERT_TRUE(parsePictureHeader(picture(3, true, 0).data(), 7, &h));
  EXPECT_TRUE(h.inter);
  EXPECT_EQ(h.sourceFormat, 3);

  // ffmpeg's first QCIF picture starts 00 00 80 02 08: intra, QCIF.
  const Bytes ffmpeg{0x00, 0x00, 0x80, 0x02, 0x08, 0x00};
  ASSERT_TRUE(parsePictureHeader(ffmpeg.data(), ffmpeg.size(), &h));
  EXPECT_EQ(h.sourceFormat, 2);
  EXPECT_FALSE(h.inter);

  struct Bad {
    const char* what;
    Bytes bytes;
  };
  Bytes noMarker = picture(2, false, 4);
  noMarker[3] &= 0xFD;  // the PTYPE bit that must be 1
  Bytes extended = picture(7, false, 4);
  for (const Bad& b : {Bad{"no start code", {0x00, 0x01, 0x80, 0x02, 0x08, 0x00}}, Bad{"too short", {0x00, 0x00, 0x80}},
                       Bad{"empty", {}}, Bad{"PTYPE marker bit 0", noMarker}, Bad{"extended PTYPE", extended},
                       Bad{"format 0", picture(0, false, 4)}, Bad{"header cut", slice(picture(2, false, 4), 0, 5)}}) {
    EXPECT_FALSE(parsePictureHeader(b.bytes.data(), b.bytes.size(), &h)) << b.what;
  }
}

TEST(H263PayloadHeaderTest, ModesAndSizes) {
  struct Case {
    const char* what;
    Bytes payload;
    bool ok;
    PayloadMode mode;
    size_t size;
    int sbit, ebit, format;
    bool intra;
  };
  const Bytes b8{0x80, 0x60, 0, 0, 0x00, 0, 0, 0, 0xAA};  // mode B, CIF, I = 0
  const Bytes b8p{0x80, 0x60, 0, 0, 0x80, 0, 0, 0, 0xAA};  // mode B, inter
  const Bytes c12{0xC0, 0x40, 0, 0, 0x00, 0, 0, 0, 0, 0, 0, 0, 0xAA};
  const Case cases[] = {
      {"A intra QCIF", {0x00, 0x40, 0, 0, 0xAA}, true, PayloadMode::kA, 4, 0, 0, 2, true},
      {"A inter QCIF", {0x00, 0x50, 0, 0, 0xAA}, true, PayloadMode::kA, 4, 0, 0, 2, false},
      {"A sbit 5 ebit 3", {0x2B, 0x20, 0, 0, 0xAA, 0xBB}, true, PayloadMode::kA, 4, 5, 3, 1, true},
      {"B intra", b8, true, PayloadMode::kB, 8, 0, 0, 3, true},
      {"B inter", b8p, true, PayloadMode::kB, 8, 0, 0, 3, false},
      {"C reads as inter", c12, true, PayloadMode::kC, 12, 0, 0, 2, false},
      {"A without data", {0x00, 0x40, 0, 0}, false, PayloadMode::kA, 0, 0, 0, 0, false},
      {"A cut", {0x00, 0x40}, false, PayloadMode::kA, 0, 0, 0, 0, false},
      {"B without data", slice(b8, 0, 8), false, PayloadMode::kA, 0, 0, 0, 0, false},
      {"B as long as A", slice(b8, 0, 5), false, PayloadMode::kA, 0, 0, 0, 0, false},
      {"C without data", slice(c12, 0, 12), false, PayloadMode::kA, 0, 0, 0, 0, false},
      {"C as long as B", slice(c12, 0, 9), false, PayloadMode::kA, 0, 0, 0, 0, false},
      {"empty", {}, false, PayloadMode::kA, 0, 0, 0, 0, false},
      {"one byte, no bit left", {0x2B, 0x20, 0, 0, 0xAA}, false, PayloadMode::kA, 0, 0, 0, 0, false},
      {"one byte, one bit left", {0x23, 0x20, 0, 0, 0xAA}, true, PayloadMode::kA, 4, 4, 3, 1, true},
  };
  for (const Case& c : cases) {
    PayloadHeader h;
    ASSERT_EQ(parsePayloadHeader(c.payload.data(), c.payload.size(), &h), c.ok) << c.what;
    if (!c.ok) continue;
    EXPECT_EQ(h.mode, c.mode) << c.what;
    EXPECT_EQ(h.size, c.size) << c.what;
    EXPECT_EQ(h.sbit, c.sbit) << c.what;
    EXPECT_EQ(h.ebit, c.ebit) << c.what;
    EXPECT_EQ(h.sourceFormat, c.format) << c.what;
    EXPECT_EQ(h.intra, c.intra) << c.what;
  }
}

TEST(H263PacketizeTest, ModeAFragmentsOfAThousandBytes) {
  // 2300 bytes: 1004, 1004 and 304 bytes on the wire, one header each.
  const Bytes intra = picture(2, false, 2300 - 7);
  ASSERT_EQ(intra.size(), 2300u);
  const auto packets = packetize(intra.data(), intra.size());
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].size(), 1004u);
  EXPECT_EQ(packets[1].size(), 1004u);
  EXPECT_EQ(packets[2].size(), 304u);
  Bytes joined;
  for (const Bytes& p : packets) {
    EXPECT_EQ(slice(p, 0, 4), (Bytes{0x00, 0x40, 0x00, 0x00}));
    joined.insert(joined.end(), p.begin() + 4, p.end());
  }
  EXPECT_EQ(joined, intra);

  const Bytes inter = picture(3, true, 993);
  const auto one = packetize(inter.data(), inter.size());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(slice(one[0], 0, 4), (Bytes{0x00, 0x70, 0x00, 0x00}));
  EXPECT_EQ(one[0].size(), 1004u);

  const Bytes junk{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_TRUE(packetize(junk.data(), junk.size()).empty());
}

// ---- Reassembly ----

struct Packet {
  uint16_t sequence;
  bool marker;
  Bytes payload;
  int decoderFormat = 0;  // the size the decoder has a picture of
};

using Outcome = Reassembler::Outcome;

std::vector<Outcome> feed(Reassembler& r, const std::vector<Packet>& packets) {
  std::vector<Outcome> out;
  for (const Packet& p : packets) out.push_back(r.add(p.payload.data(), p.payload.size(), p.sequence, p.marker, p.decoderFormat));
  return out;
}

TEST(H263ReassemblerTest, PicturesComeBackWhole) {
  Reassembler r;
  const Bytes intra = picture(2, false, 2300);
  const auto packets = packetize(intra.data(), intra.size());
  ASSERT_EQ(packets.size(), 3u);
  // Sequence numbers run over the 16-bit wrap.
  EXPECT_EQ(feed(r, {{65535, false, packets[0]}, {0, false, packets[1]}, {1, true, packets[2]}}),
            (std::vector<Outcome>{Outcome::kCollecting, Outcome::kCollecting, Outcome::kPicture}));
  EXPECT_EQ(r.picture(), intra);
  EXPECT_EQ(r.pictureHeader().sourceFormat, 2);
  EXPECT_FALSE(r.waitingForIntra());
  // The next picture, inter, one packet.
  const Bytes inter = picture(2, true, 100);
  EXPECT_EQ(feed(r, {{2, true, modeA(0, 0, 2, true, inter)}}), (std::vector<Outcome>{Outcome::kPicture}));
  EXPECT_EQ(r.picture(), inter);
  EXPECT_EQ(r.collected(), 0u);
}

TEST(H263ReassemblerTest, LossDiscardsAndWaitsForAnIntraPicture) {
  const Bytes intra = picture(2, false, 1500);
  const Bytes inter = picture(2, true, 1500);
  const auto i = packetize(intra.data(), intra.size());
  const auto p = packetize(inter.data(), inter.size());
  const Bytes single = modeA(0, 0, 2, true, picture(2, true, 50));
  {
    // 7, 8, 10: the picture collected is gone at 10; without a decoder
    // inter pictures wait for the next intra one.
    Reassembler r;
    EXPECT_EQ(feed(r, {{7, false, i[0]}, {8, false, i[1]}, {10, true, single}, {11, false, p[0]}, {12, true, p[1]},
                       {13, false, i[0]}, {14, true, i[1]}}),
              (std::vector<Outcome>{Outcome::kCollecting, Outcome::kCollecting, Outcome::kDiscarded,
                                    Outcome::kCollecting, Outcome::kDiscarded, Outcome::kCollecting,
                                    Outcome::kPicture}));
    EXPECT_EQ(r.picture(), intra);
  }
  {
    // A decoder with a picture of the size takes the next whole picture
    // after a loss; the packet after the gap opens it when it starts with a
    // start code. A decoder of another size has nothing to predict from.
    Reassembler r;
    EXPECT_EQ(feed(r, {{1, false, i[0]}, {2, true, i[1]}, {3, false, p[0]}, {5, true, single, 3}, {6, true, single, 2}}),
              (std::vector<Outcome>{Outcome::kCollecting, Outcome::kPicture, Outcome::kCollecting,
                                    Outcome::kDiscarded, Outcome::kPicture}));
    EXPECT_EQ(slice(r.picture(), 0, 5), slice(single, 4, 9));
  }
  {
    // The lost packet opened the picture: its rest is no picture.
    Reassembler r;
    EXPECT_EQ(feed(r, {{1, false, i[0]}, {2, true, i[1]}, {4, true, p[1], 2}, {5, true, single, 2}}),
              (std::vector<Outcome>{Outcome::kCollecting, Outcome::kPicture, Outcome::kDiscarded, Outcome::kPicture}));
  }
  {
    // The very first picture must be intra too.
    Reassembler r;
    EXPECT_EQ(feed(r, {{100, true, single}}), (std::vector<Outcome>{Outcome::kDiscarded}));
    EXPECT_TRUE(r.waitingForIntra());
  }
}

TEST(H263ReassemblerTest, StartAndEndBitsJoinTheSharedByte) {
  const Bytes whole = picture(1, false, 40);
  // Cut inside byte 20: its top 3 bits end packet one (EBIT 5), its low 5
  // bits open packet two (SBIT 3). The bits each side ignores are junk.
  Bytes first = slice(whole, 0, 21);
  first.back() = static_cast<uint8_t>((whole[20] & 0xE0) | 0x15);
  Bytes second = slice(whole, 20, whole.size());
  second.front() = static_cast<uint8_t>((whole[20] & 0x1F) | 0xA0);
  {
    Reassembler r;
    EXPECT_EQ(feed(r, {{1, false, modeA(0, 5, 1, false, first)}, {2, true, modeA(3, 0, 1, false, second)}}),
              (std::vector<Outcome>{Outcome::kCollecting, Outcome::kPicture}));
    EXPECT_EQ(r.picture(), whole);
  }
  // SBIT that does not continue the EBIT before it: the picture is broken.
  for (const auto& [ebit, sbit] : {std::pair{5, 4}, std::pair{0, 3}, std::pair{5, 0}}) {
    Reassembler r;
    EXPECT_EQ(feed(r, {{1, false, modeA(0, ebit, 1, false, first)}, {2, true, modeA(sbit, 0, 1, false, second)},
                       {3, true, modeA(0, 0, 1, false, whole)}}),
              (std::vector<Outcome>{Outcome::kCollecting, Outcome::kDiscarded, Outcome::kPicture}))
        << ebit << "/" << sbit;
  }
  // The last packet's EBIT bits are cleared from the picture.
  Reassembler r;
  Bytes tail = whole;
  tail.back() |= 0x07;
  EXPECT_EQ(feed(r, {{1, true, modeA(0, 3, 1, false, tail)}}), (std::vector<Outcome>{Outcome::kPicture}));
  EXPECT_EQ(r.picture().back(), static_cast<uint8_t>(tail.back() & 0xF8));
}

TEST(H263ReassemblerTest, BadPacketsAndSizes) {
  const Bytes qcif = picture(2, false, 300);
  {
    // The payload header says CIF, the picture is QCIF.
    Reassembler r;
    EXPECT_EQ(feed(r, {{1, true, modeA(0, 0, 3, false, qcif)}}), (std::vector<Outcome>{Outcome::kDiscarded}));
    EXPECT_STREQ(r.why(), "Invalid packet - image resolution invalid.");
  }
  {
    // A continuation whose start was never seen, then a header too short
    // in the middle of a picture; the next whole picture still comes.
    Reassembler r;
    EXPECT_EQ(feed(r, {{1, true, modeA(0, 0, 2, false, slice(qcif, 10, 50))},
                       {2, false, modeA(0, 0, 2, false, slice(qcif, 0, 100))},
                       {3, false, Bytes{0x80, 0x40, 0, 0, 0, 0}},
                       {4, true, modeA(0, 0, 2, false, slice(qcif, 100, qcif.size()))},
                       {5, true, modeA(0, 0, 2, false, qcif)}}),
              (std::vector<Outcome>{Outcome::kDiscarded, Outcome::kCollecting, Outcome::kDiscarded,
                                    Outcome::kDiscarded, Outcome::kPicture}));
  }
  {
    // A mode C packet is collected after its 12-byte header.
    Reassembler r;
    Bytes c{0xC0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    c.insert(c.end(), qcif.begin(), qcif.end());
    EXPECT_EQ(feed(r, {{1, true, c}}), (std::vector<Outcome>{Outcome::kPicture}));
    EXPECT_EQ(r.picture(), qcif);
  }
  {
    // A sender that never sets the marker: collecting stops at the cap and
    // starts again with the next picture.
    Reassembler r;
    const Bytes chunk(1400, 0x55);
    uint16_t sequence = 1;
    EXPECT_EQ(r.add(modeA(0, 0, 2, false, qcif).data(), qcif.size() + 4, sequence++, false, 0), Outcome::kCollecting);
    size_t discarded = 0;
    for (int n = 0; n < 400; ++n) {
      const Bytes p = modeA(0, 0, 2, false, chunk);
      if (r.add(p.data(), p.size(), sequence++, false, 0) == Outcome::kDiscarded) ++discarded;
      ASSERT_LE(r.collected(), kMaxPictureBytes);
    }
    EXPECT_GE(discarded, 1u);
    EXPECT_STREQ(r.why(), "Not a valid picture start code. Discarding video frame.");
    EXPECT_EQ(r.add(modeA(0, 0, 2, false, qcif).data(), qcif.size() + 4, sequence++, true, 0), Outcome::kPicture);
  }
}

}  // namespace
}  // namespace tesmar::h263
