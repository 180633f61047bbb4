/*
 * Checks that binding requests are built and their answers parsed correctly, without touching a
 * socket. The helpers assemble messages byte by byte in network order: a value is wrapped in type
 * and length, attributes are joined, and a 20-byte header goes in front. The parser tests begin
 * with a good MAPPED-ADDRESS answer, go on to unusual but valid layouts and then to damaged ones,
 * and end with random datagrams. The id handed to the parser must be the one inside the message,
 * so these tests share one fixed id.
 */
#include "shared/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/random.h"

using namespace QX_SHARED_NS;

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The bytes run from 0xA0 to 0xAF and all differ, so an id compared at a shifted position does not
// match by chance.
StunTransactionId sampleId() {
  StunTransactionId id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

// The length field counts the value without padding. A caller that puts another attribute behind
// an odd-sized value adds the zero bytes itself, as with 'a', 'b', 'c' and one 0.
Bytes attribute(uint16_t type, const Bytes& value) {
  Bytes b;
  put16(b, type);
  put16(b, static_cast<uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// MAPPED-ADDRESS value: reserved, family, port, address.
Bytes mappedValue(uint8_t family, uint16_t port, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Bytes v{0, family};
  // Port 40000 becomes 0x9C 0x40; with the two bytes before it and the four address bytes the
  // value is 8 bytes long.
  put16(v, port);
  v.insert(v.end(), {a, b, c, d});
  return v;
}

// A header whose length field covers attributes, followed by them.
Bytes answer(uint16_t type, const StunTransactionId& id, const Bytes& attributes) {
  Bytes b;
  put16(b, type);
  // The 20 header bytes are not counted: with kGoodMapped, 4 bytes of attribute header and 8 of
  // value, the field says 12.
  put16(b, static_cast<uint16_t>(attributes.size()));
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), attributes.begin(), attributes.end());
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kGoodMapped = attribute(0x0001, mappedValue(1, 40000, 203, 0, 113, 5));

}  // namespace

TEST(StunRequestTest, HasTheBindingFormWithAFreshIdEachTime) {
  StunTransactionId id1{}, id2{};
  const auto r1 = makeStunBindingRequest(&id1);
  const auto r2 = makeStunBindingRequest(&id2);
  ASSERT_EQ(r1.size(), 28u);
  // The length 8 covers the one attribute behind the 20-byte header: type 3, length 4 and four
  // zero bytes. That makes the 28 bytes checked above.
  const uint8_t head[4] = {0x00, 0x01, 0x00, 0x08};
  const uint8_t tail[8] = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
  for (const auto* r : {&r1, &r2}) {
    EXPECT_TRUE(std::equal(head, head + 4, r->begin()));
    EXPECT_TRUE(std::equal(tail, tail + 8, r->begin() + 20));
  }
  EXPECT_TRUE(std::equal(id1.begin(), id1.end(), r1.begin() + 4));
  EXPECT_TRUE(std::equal(id2.begin(), id2.end(), r2.begin() + 4));
  EXPECT_NE(id1, id2);
  // A caller that does not keep the id still gets a random one.
  const auto r3 = makeStunBindingRequest(nullptr);
  EXPECT_FALSE(std::equal(r3.begin() + 4, r3.begin() + 20, r1.begin() + 4));
}

TEST(StunAnswerTest, ReadsTheMappedAddressOfAGoodAnswer) {
  const StunTransactionId id = sampleId();
  // Another attribute with an unaligned, padded value comes first.
  const Bytes other = concat({attribute(0x8022, {'a', 'b', 'c'}), {0}});
  for (const Bytes& attrs : {kGoodMapped, concat({other, kGoodMapped}),
                             concat({kGoodMapped, attribute(0x0001, mappedValue(1, 1, 1, 1, 1, 1))})}) {
    const Bytes a = answer(0x0101, id, attrs);
    sockaddr_in mapped{};
    ASSERT_TRUE(parseStunBindingAnswer(a.data(), a.size(), id, &mapped));
    EXPECT_EQ(mapped.sin_family, AF_INET);
    EXPECT_EQ(ntohs(mapped.sin_port), 40000);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &mapped.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "203.0.113.5");
  }
}

TEST(StunAnswerTest, AcceptsLongValuesUnpaddedEndsAndTrailingBytes) {
  const StunTransactionId id = sampleId();
  // The message may end right after an odd-length value, without padding.
  const Bytes unpadded = answer(0x0101, id, concat({kGoodMapped, attribute(0x8022, {'x'})}));
  // A MAPPED-ADDRESS of more than 8 bytes is read from its start.
  Bytes longValue = mappedValue(1, 40000, 203, 0, 113, 5);
  longValue.insert(longValue.end(), {9, 9, 9, 9});
  const Bytes longer = answer(0x0101, id, attribute(0x0001, longValue));
  // Bytes behind the message are not part of it.
  Bytes trailing = answer(0x0101, id, kGoodMapped);
  // The length field still says 12, so the parser gets 35 bytes for a message of 32 and has to go
  // by the field.
  trailing.insert(trailing.end(), {0xFF, 0xFF, 0xFF});
  for (const Bytes* a : std::initializer_list<const Bytes*>{&unpadded, &longer, &trailing}) {
    sockaddr_in mapped{};
    EXPECT_TRUE(parseStunBindingAnswer(a->data(), a->size(), id, &mapped));
    EXPECT_EQ(ntohs(mapped.sin_port), 40000);
  }
}

TEST(StunAnswerTest, RefusesBadAnswers) {
  const StunTransactionId id = sampleId();
  StunTransactionId otherId = id;
  // One flipped bit in the last byte: a comparison that covered fewer than 16 bytes would take the
  // wrong id for the right one.
  otherId[15] ^= 1;

  Bytes lyingLength = answer(0x0101, id, kGoodMapped);
  lyingLength[3] = static_cast<uint8_t>(lyingLength[3] + 4);  // claims 4 bytes more than sent

  Bytes truncated = answer(0x0101, id, kGoodMapped);
  // Byte 23 is the low byte of the attribute length, behind 20 header bytes, the type and the high
  // byte. It goes from 8 to 12 while 8 value bytes follow.
  truncated[23] = 12;  // the attribute claims more than the message holds

  const Bytes good = answer(0x0101, id, kGoodMapped);

  // Apart from the cut-down ones, the cases keep the rest of the message well formed, so the
  // refusal comes from the fault in the name.
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"wrong type (request)", answer(0x0001, id, kGoodMapped)},
      {"error response", answer(0x0111, id, kGoodMapped)},
      {"wrong transaction id", answer(0x0101, otherId, kGoodMapped)},
      {"truncated attribute", truncated},
      {"length field lying", lyingLength},
      {"datagram cut short", Bytes(good.begin(), good.end() - 1)},
      {"header only", Bytes(good.begin(), good.begin() + 20)},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 19)},
      {"family 2", answer(0x0101, id, attribute(0x0001, mappedValue(2, 40000, 203, 0, 113, 5)))},
      {"attribute length 4", answer(0x0101, id, attribute(0x0001, {0, 1, 0x9C, 0x40}))},
      {"no MAPPED-ADDRESS", answer(0x0101, id, attribute(0x0020, mappedValue(1, 40000, 1, 2, 3, 4)))},
      {"no attributes", answer(0x0101, id, {})},
      {"half an attribute header", answer(0x0101, id, {0x00, 0x01})},
  };
  for (const Case& c : cases) {
    sockaddr_in mapped{};
    mapped.sin_port = htons(7);
    EXPECT_FALSE(parseStunBindingAnswer(c.data.data(), c.data.size(), id, &mapped)) << c.name;
  }
  // The claimed 40 bytes do not exist; the null pointer has to be refused before anything is read
  // or written.
  EXPECT_FALSE(parseStunBindingAnswer(nullptr, 40, id, nullptr));
}

TEST(StunAnswerTest, RandomBytesNeverReadPastTheDatagram) {
  // Each datagram lives in a buffer of exactly its size, so the sanitizer
  // catches any read behind it. Half of them get a valid header so the
  // attribute walk runs on random attributes.
  const StunTransactionId id = sampleId();
  for (int round = 0; round < 20000; ++round) {
    const size_t size = qx::randomBelow(64);
    std::vector<uint8_t> buffer(size);
    if (size > 0) qx::randomBytes(buffer.data(), size);
    // Sizes under 20 have no room for a header and stay random in the odd rounds too.
    if ((round & 1) != 0 && size >= 20) {
      buffer[0] = 0x01;
      buffer[1] = 0x01;
      buffer[2] = 0;
      // The bound is exclusive, so the length is 0 to size - 20, which is what really follows the
      // header: 0 to 20 for a size of 40. The length check then passes and the attributes get
      // parsed.
      buffer[3] = static_cast<uint8_t>(qx::randomBelow(static_cast<uint32_t>(size - 19)));
      std::copy(id.begin(), id.end(), buffer.begin() + 4);
    }
    // An empty datagram still gets one byte of storage, while the size passed to the parser stays
    // 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
    std::copy(buffer.begin(), buffer.end(), exact.get());
    sockaddr_in mapped{};
    // Random attributes may happen to form a valid address, so success is no failure here; it just
    // has to come with a filled-in result.
    if (parseStunBindingAnswer(exact.get(), size, id, &mapped)) {
      EXPECT_EQ(mapped.sin_family, AF_INET);
    }
  }
}
