#include "tesmar/h263_rtp.h"

#include <algorithm>

namespace tesmar::h263 {

namespace {

constexpr int kSizes[][2] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};

// Reads bits most significant first; past the end reads as a failure.
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t length) : m_data(data), m_bits(length * 8) {}
  bool read(int count, uint32_t* value) {
    if (m_at + static_cast<size_t>(count) > m_bits) return false;
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++m_at) v = v << 1 | ((m_data[m_at / 8] >> (7 - m_at % 8)) & 1u);
    *value = v;
    return true;
  }

 private:
  const uint8_t* m_data;
  size_t m_bits;
  size_t m_at = 0;
};

}  // namespace

bool sourceFormatSize(int format, int* width, int* height) {
  if (format < 1 || format > 5) return false;
  *width = kSizes[format - 1][0];
  *height = kSizes[format - 1][1];
  return true;
}

int sourceFormatOf(int width, int height) {
  for (int f = 1; f <= 5; ++f) {
    if (kSizes[f - 1][0] == width && kSizes[f - 1][1] == height) return f;
  }
  return 0;
}

bool startsWithPictureStartCode(const uint8_t* data, size_t length) {
  return length >= 3 && data[0] == 0 && data[1] == 0 && (data[2] & 0xFC) == 0x80;
}

bool parsePictureHeader(const uint8_t* data, size_t length, PictureHeader* out) {
  if (!startsWithPictureStartCode(data, length)) return false;
  BitReader bits(data, length);
  uint32_t psc, tr, marker, zero, skip, format, inter, umv, sac, ap, pb;
  if (!bits.read(22, &psc) || !bits.read(8, &tr) || !bits.read(1, &marker) || !bits.read(1, &zero) ||
      !bits.read(3, &skip) || !bits.read(3, &format) || !bits.read(1, &inter) || !bits.read(1, &umv) ||
      !bits.read(1, &sac) || !bits.read(1, &ap) || !bits.read(1, &pb)) {
    return false;
  }
  if (marker != 1 || zero != 0 || format < 1 || format > 5) return false;
  *out = PictureHeader{static_cast<int>(tr), static_cast<int>(format), inter != 0, umv != 0,
                       sac != 0, ap != 0, pb != 0};
  return true;
}

bool parsePayloadHeader(const uint8_t* payload, size_t length, PayloadHeader* out) {
  if (length < 1) return false;
  PayloadHeader h;
  const bool f = (payload[0] & 0x80) != 0;
  const bool p = (payload[0] & 0x40) != 0;
  h.mode = !f ? PayloadMode::kA : (!p ? PayloadMode::kB : PayloadMode::kC);
  h.size = !f ? 4 : (!p ? 8 : 12);
  if (length <= h.size) return false;
  h.sbit = (payload[0] >> 3) & 7;
  h.ebit = payload[0] & 7;
  h.sourceFormat = payload[1] >> 5;
  // Mode A: I follows SRC; modes B and C: it opens the second word.
  if (h.mode == PayloadMode::kA) h.intra = (payload[1] & 0x10) == 0;
  if (h.mode == PayloadMode::kB) h.intra = (payload[4] & 0x80) == 0;
  if (length - h.size == 1 && h.sbit + h.ebit >= 8) return false;
  *out = h;
  return true;
}

std::array<uint8_t, 4> modeAHeader(const PictureHeader& picture) {
  const auto bit = [](bool b, int shift) { return static_cast<uint8_t>(b ? 1 << shift : 0); };
  return {0,
          static_cast<uint8_t>((picture.sourceFormat & 7) << 5 | bit(picture.inter, 4) |
                               bit(picture.unrestrictedMotionVectors, 3) | bit(picture.arithmeticCoding, 2) |
                               bit(picture.advancedPrediction, 1)),
          0, 0};
}

std::vector<std::vector<uint8_t>> packetize(const uint8_t* picture, size_t length) {
  std::vector<std::vector<uint8_t>> out;
  PictureHeader header;
  if (!parsePictureHeader(picture, length, &header)) return out;
  const std::array<uint8_t, 4> mode = modeAHeader(header);
  for (size_t at = 0; at < length; at += kMaxFragment) {
    const size_t n = std::min(kMaxFragment, length - at);
    std::vector<uint8_t>& payload = out.emplace_back(mode.begin(), mode.end());
    payload.insert(payload.end(), picture + at, picture + at + n);
  }
  return out;
}

Reassembler::Outcome Reassembler::discard(const char* why, bool lost) {
  m_buffer.clear();
  m_lastEbit = 0;
  if (lost) m_waitingForIntra = true;
  m_why = why;
  return Outcome::kDiscarded;
}

Reassembler::Outcome Reassembler::add(const uint8_t* payload, size_t length, uint16_t sequence, bool marker,
                                      int decoderFormat) {
  m_done.clear();
  // A packet missing since the last one: what was collected is broken.
  const bool gap = m_haveSequence && sequence != static_cast<uint16_t>(m_lastSequence + 1);
  m_haveSequence = true;
  m_lastSequence = sequence;
  PayloadHeader h;
  if (!parsePayloadHeader(payload, length, &h)) return discard("Invalid RFC 2190 header or no data.", true);
  const uint8_t* data = payload + h.size;
  size_t n = length - h.size;
  if (gap && !m_buffer.empty()) {
    discard("Packet loss: picture discarded.", true);
  } else if (gap) {
    m_waitingForIntra = true;
  }
  if (m_buffer.empty()) {
    // Only a picture's first packet can open one.
    if (h.sbit != 0 || !startsWithPictureStartCode(data, n)) {
      return discard(gap ? "Packet loss: picture discarded." : "Not a valid picture start code. Discarding video frame.",
                     gap);
    }
  } else if ((m_lastEbit + h.sbit) % 8 != 0) {
    return discard("SBIT does not continue the last EBIT: picture discarded.", true);
  }
  if (m_buffer.size() + n > kMaxPictureBytes) return discard("Picture too large: discarded.", true);
  if (h.sbit > 0) {
    // The first byte completes the last one.
    const uint8_t mask = static_cast<uint8_t>((1u << (8 - h.sbit)) - 1);
    m_buffer.back() = static_cast<uint8_t>((m_buffer.back() & ~mask) | (data[0] & mask));
    ++data;
    --n;
  }
  m_buffer.insert(m_buffer.end(), data, data + n);
  m_lastEbit = h.ebit;
  if (!marker) return Outcome::kCollecting;

  PictureHeader picture;
  if (!parsePictureHeader(m_buffer.data(), m_buffer.size(), &picture)) {
    return discard("Invalid picture header. Discarding video frame.", true);
  }
  if (picture.sourceFormat != h.sourceFormat) {
    return discard("Invalid packet - image resolution invalid.", true);
  }
  if (m_waitingForIntra) {
    if (picture.inter && picture.sourceFormat != decoderFormat) {
      return discard("Waiting for next I-Frame due to packet loss... Discarding frame.", false);
    }
    m_waitingForIntra = false;
  }
  if (m_lastEbit != 0) {
    // The ignored bits of the last byte are no part of the picture.
    m_buffer.back() = static_cast<uint8_t>(m_buffer.back() & (0xFF << m_lastEbit));
  }
  m_pictureHeader = picture;
  m_done.swap(m_buffer);
  m_buffer.clear();
  m_lastEbit = 0;
  return Outcome::kPicture;
}

}  // namespace tesmar::h263
