#include "tesmar/rtp_packet.h"

#include <cstring>
#include <initializer_list>

namespace tesmar {

namespace {
uint32_t read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void write32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
}  // namespace

CRTPPacket::CRTPPacket() { reset(); }

CRTPPacket::~CRTPPacket() = default;

void CRTPPacket::reset() {
  std::memset(m_wire, 0, kHeaderSize);
  m_wire[0] = 0x80;
  m_length = 0;
  m_csrcBytes = 0;
  for (Section* s : {&m_extension, &m_payload, &m_padding}) {
    s->length = 0;
    s->isReference = false;
    s->offset = 0;
  }
}

bool CRTPPacket::copyInto(Section& section, const uint8_t* data, size_t length) {
  if (length > kSectionSize || (data == nullptr && length > 0)) return false;
  if (length > 0) std::memcpy(section.data, data, length);
  section.length = length;
  section.isReference = false;
  section.offset = 0;
  return true;
}

const uint8_t* CRTPPacket::bytesOf(const Section& section) const {
  return section.isReference ? m_wire + section.offset : section.data;
}

bool CRTPPacket::setExtension(const uint8_t* data, size_t length) { return copyInto(m_extension, data, length); }

bool CRTPPacket::setPayload(const uint8_t* data, size_t length) { return copyInto(m_payload, data, length); }

bool CRTPPacket::appendPayload(const uint8_t* data, size_t length) {
  if (m_payload.isReference || (data == nullptr && length > 0)) return false;
  if (length > kSectionSize - m_payload.length) return false;
  if (length > 0) std::memcpy(m_payload.data + m_payload.length, data, length);
  m_payload.length += length;
  return true;
}

bool CRTPPacket::setPadding(const uint8_t* data, size_t length) {
  if (length + 1 > kMaxPadding || (data == nullptr && length > 0)) return false;
  if (length > 0) std::memcpy(m_padding.data, data, length);
  m_padding.data[length] = static_cast<uint8_t>(length + 1);
  m_padding.length = length + 1;
  m_padding.isReference = false;
  m_padding.offset = 0;
  return true;
}

bool CRTPPacket::assemble() {
  const size_t start = kHeaderSize + m_csrcBytes;
  const size_t total = start + m_extension.length + m_payload.length + m_padding.length;
  if (total > kBufferSize) return false;
  m_wire[0] = static_cast<uint8_t>((m_wire[0] & ~0x30) | (m_extension.length > 0 ? 0x10 : 0) |
                                   (m_padding.length > 0 ? 0x20 : 0));
  // Sections that refer into the wire buffer may overlap their target.
  size_t at = start;
  for (const Section* s : {&m_extension, &m_payload, &m_padding}) {
    if (s->length > 0) std::memmove(m_wire + at, bytesOf(*s), s->length);
    at += s->length;
  }
  m_length = total;
  return true;
}

bool CRTPPacket::parse(const uint8_t* data, size_t length) {
  reset();
  if (data == nullptr || length < kHeaderSize || length > kBufferSize) return false;
  if ((data[0] >> 6) != 2) return false;
  const size_t csrcBytes = 4u * (data[0] & 0x0F);
  if (kHeaderSize + csrcBytes > length) return false;
  size_t padding = 0;
  if ((data[0] & 0x20) != 0) {
    padding = data[length - 1];
    // The count includes itself and must lie after the CSRC list.
    if (padding == 0 || padding > length - kHeaderSize - csrcBytes) return false;
  }
  std::memcpy(m_wire, data, length);
  m_length = length;
  m_csrcBytes = csrcBytes;
  m_payload.isReference = true;
  m_payload.offset = kHeaderSize + csrcBytes;
  m_payload.length = length - kHeaderSize - csrcBytes - padding;
  if (padding > 0) {
    m_padding.isReference = true;
    m_padding.offset = length - padding;
    m_padding.length = padding;
  }
  return true;
}

const uint8_t* CRTPPacket::getPayload(size_t* length) const {
  if (length != nullptr) *length = m_payload.length;
  return bytesOf(m_payload);
}

const uint8_t* CRTPPacket::getPadding(size_t* length) const {
  if (length != nullptr) *length = m_padding.length;
  return bytesOf(m_padding);
}

const uint8_t* CRTPPacket::getExtension(size_t* length) const {
  if (length != nullptr) *length = m_extension.length;
  return bytesOf(m_extension);
}

void CRTPPacket::setMarker(bool on) {
  m_wire[1] = static_cast<uint8_t>((m_wire[1] & 0x7F) | (on ? 0x80 : 0));
}

void CRTPPacket::setPayloadType(int payloadType) {
  m_wire[1] = static_cast<uint8_t>((m_wire[1] & 0x80) | (payloadType & 0x7F));
}

uint16_t CRTPPacket::sequenceNumber() const { return static_cast<uint16_t>(m_wire[2] << 8 | m_wire[3]); }

void CRTPPacket::setSequenceNumber(uint16_t sequence) {
  m_wire[2] = static_cast<uint8_t>(sequence >> 8);
  m_wire[3] = static_cast<uint8_t>(sequence);
}

uint32_t CRTPPacket::timestamp() const { return read32(m_wire + 4); }

void CRTPPacket::setTimestamp(uint32_t timestamp) { write32(m_wire + 4, timestamp); }

uint32_t CRTPPacket::ssrc() const { return read32(m_wire + 8); }

void CRTPPacket::setSsrc(uint32_t ssrc) { write32(m_wire + 8, ssrc); }

}  // namespace tesmar
