#pragma once
// One RTP datagram with the fixed header of RFC 3550: built for sending
// (header fields set in place, then extension, payload and padding copied
// in by assemble) or taken apart on receipt (the sections then refer into
// the wire bytes). Received datagrams are checked before anything is
// trusted: version 2, the CSRC list and the padding inside the datagram.
#include <cstddef>
#include <cstdint>

namespace tesmar {

class CRTPPacket {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kHeaderSize = 12;
  static constexpr size_t kSectionSize = 2048;
  static constexpr size_t kMaxPadding = 255;

  CRTPPacket();
  virtual ~CRTPPacket();
  CRTPPacket(const CRTPPacket&) = delete;
  CRTPPacket& operator=(const CRTPPacket&) = delete;

  // Version 2, no flags, payload type 0, all fields 0, sections empty.
  void reset();

  // Each copies into the packet's own section; false (nothing changed) when
  // the section would exceed kSectionSize.
  virtual bool setExtension(const uint8_t* data, size_t length);
  virtual bool setPayload(const uint8_t* data, size_t length);
  // Does nothing (false) while the payload refers to a received datagram.
  virtual bool appendPayload(const uint8_t* data, size_t length);
  // n bytes plus one count byte of n + 1; false when n + 1 exceeds 255.
  virtual bool setPadding(const uint8_t* data, size_t length);
  // Writes the sections after the header and sets the extension and
  // padding bits; false when the whole would not fit the buffer.
  virtual bool assemble();
  // Takes a received datagram apart; false (and the packet reset) for one
  // that is not a well-formed RTP packet.
  virtual bool parse(const uint8_t* data, size_t length);

  const uint8_t* getPayload(size_t* length) const;
  const uint8_t* getPadding(size_t* length) const;
  const uint8_t* getExtension(size_t* length) const;

  // The wire bytes: the whole datagram after assemble or parse.
  const uint8_t* data() const { return m_wire; }
  size_t length() const { return m_length; }
  size_t csrcBytes() const { return m_csrcBytes; }

  // Header fields, read and written in place.
  int version() const { return m_wire[0] >> 6; }
  bool hasPadding() const { return (m_wire[0] & 0x20) != 0; }
  bool hasExtension() const { return (m_wire[0] & 0x10) != 0; }
  int csrcCount() const { return m_wire[0] & 0x0F; }
  bool marker() const { return (m_wire[1] & 0x80) != 0; }
  void setMarker(bool on);
  int payloadType() const { return m_wire[1] & 0x7F; }
  void setPayloadType(int payloadType);
  uint16_t sequenceNumber() const;
  void setSequenceNumber(uint16_t sequence);
  uint32_t timestamp() const;
  void setTimestamp(uint32_t timestamp);
  uint32_t ssrc() const;
  void setSsrc(uint32_t ssrc);

 private:
  // A section holds its own copy, or refers to bytes of the wire buffer.
  struct Section {
    size_t length = 0;
    bool isReference = false;
    size_t offset = 0;  // into the wire buffer, when a reference
    uint8_t data[kSectionSize];
  };
  const uint8_t* bytesOf(const Section& section) const;
  static bool copyInto(Section& section, const uint8_t* data, size_t length);

  uint8_t m_wire[kBufferSize];
  size_t m_length = 0;
  size_t m_csrcBytes = 0;
  Section m_extension;
  Section m_payload;
  Section m_padding;
};

}  // namespace tesmar
