// Feeds arbitrary RFC 2190 payloads to the reassembler, as any host that
// can reach our video port could send them, and every picture it completes
// to the H.263 decoder. Input: records of a flag byte (bit 0 marker, bit 1
// decoder ready, bit 2 a sequence number skipped), a 16-bit big-endian
// length and that many payload bytes. The whole input also goes through
// the packetiser and back, which must give the same picture.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tesmar/h263_codec.h"
#include "tesmar/h263_rtp.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void roundTrip(const uint8_t* data, size_t size) {
  const auto packets = tesmar::h263::packetize(data, size);
  if (packets.empty()) return;
  tesmar::h263::PictureHeader header;
  check(tesmar::h263::parsePictureHeader(data, size, &header));
  tesmar::h263::Reassembler r;
  for (size_t i = 0; i < packets.size(); ++i) {
    check(packets[i].size() <= 4 + tesmar::h263::kMaxFragment);
    const auto outcome = r.add(packets[i].data(), packets[i].size(), static_cast<uint16_t>(i), i + 1 == packets.size(),
                               header.sourceFormat);
    if (size > tesmar::h263::kMaxPictureBytes) continue;
    check(outcome == (i + 1 == packets.size() ? tesmar::h263::Reassembler::Outcome::kPicture
                                             : tesmar::h263::Reassembler::Outcome::kCollecting));
  }
  if (size <= tesmar::h263::kMaxPictureBytes) check(r.picture() == std::vector<uint8_t>(data, data + size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip(data, size);

  static auto* decoder = tesmar::CH263Decoder::create().release();
  check(decoder != nullptr);
  tesmar::h263::Reassembler r;
  uint16_t sequence = 1;
  std::vector<uint8_t> bgr;
  for (size_t at = 0; at + 3 <= size;) {
    const uint8_t flags = data[at];
    const size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (length > size - at) break;
    // A copy of exactly the payload, so any read beyond it is caught.
    const std::vector<uint8_t> payload(data + at, data + at + length);
    at += length;
    if (flags & 4) ++sequence;
    const auto outcome = r.add(payload.data(), payload.size(), sequence++, (flags & 1) != 0, (flags & 2) != 0 ? 2 : 0);
    check(r.collected() <= tesmar::h263::kMaxPictureBytes);
    if (outcome != tesmar::h263::Reassembler::Outcome::kPicture) continue;
    const std::vector<uint8_t>& picture = r.picture();
    check(tesmar::h263::startsWithPictureStartCode(picture.data(), picture.size()));
    check(picture.size() <= tesmar::h263::kMaxPictureBytes);
    if (decoder->decode(picture.data(), picture.size()) && decoder->toBgr(&bgr)) {
      check(bgr.size() == static_cast<size_t>(decoder->width()) * static_cast<size_t>(decoder->height()) * 3);
    }
  }
  return 0;
}
