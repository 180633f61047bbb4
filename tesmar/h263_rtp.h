#pragma once
// H.263 over RTP (RFC 2190) without any codec: the picture header fields a
// payload header needs, the mode A/B/C payload headers, cutting an encoded
// picture into mode A payloads, and putting received payloads back
// together into whole pictures. Everything that comes from the network is
// checked here, so the decoder only ever sees a complete picture that
// starts with a picture start code and fits the cap.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesmar::h263 {

// A picture larger than this is no picture a phone sends (16CIF intra at
// a high rate stays well below): collecting stops there.
constexpr size_t kMaxPictureBytes = 256 * 1024;
// Encoded bytes per packet (the payload header comes on top).
constexpr size_t kMaxFragment = 1000;

// The H.263 source formats 1 (SQCIF) to 5 (16CIF); false for any other.
bool sourceFormatSize(int format, int* width, int* height);
// The source format of a picture size; 0 when it is none of the five.
int sourceFormatOf(int width, int height);

// The start of an H.263 picture layer, as far as RFC 2190 needs it.
struct PictureHeader {
  int temporalReference = 0;
  int sourceFormat = 0;  // 1 to 5; 7 (extended PTYPE) is not read
  bool inter = false;
  bool unrestrictedMotionVectors = false;
  bool arithmeticCoding = false;
  bool advancedPrediction = false;
  bool pbFrames = false;
};

// True when data starts with a picture start code (22 bits 0x20).
bool startsWithPictureStartCode(const uint8_t* data, size_t length);
// Reads the picture header at the start of data; false when there is no
// start code, the fixed PTYPE bits are wrong, the source format is not
// 1 to 5, or data is too short.
bool parsePictureHeader(const uint8_t* data, size_t length, PictureHeader* out);

enum class PayloadMode { kA, kB, kC };

struct PayloadHeader {
  PayloadMode mode = PayloadMode::kA;
  size_t size = 4;  // 4, 8 or 12 bytes
  int sbit = 0;
  int ebit = 0;
  int sourceFormat = 0;
  bool intra = false;  // mode C reads as inter
};

// Reads the RFC 2190 header at the start of a payload; false when the
// payload holds no byte after it, or a single byte whose SBIT and EBIT
// leave no bit.
bool parsePayloadHeader(const uint8_t* payload, size_t length, PayloadHeader* out);

// The mode A header for a picture: F, P, SBIT and EBIT 0, then SRC, I, U,
// S, A; the reserved bits, DBQ, TRB and TR 0 (no PB-frames are sent).
std::array<uint8_t, 4> modeAHeader(const PictureHeader& picture);

// An encoded picture cut into RTP payloads: the mode A header followed by
// at most kMaxFragment bytes each, in order. Empty when the picture has no
// valid header.
std::vector<std::vector<uint8_t>> packetize(const uint8_t* picture, size_t length);

// Collects the payloads of one picture after another.
class Reassembler {
 public:
  enum class Outcome {
    kCollecting,  // more packets of the picture to come
    kPicture,     // picture() holds a whole picture
    kDiscarded,   // the packet or the picture went; why() says why
  };

  // One received payload with its RTP sequence number and marker.
  // decoderFormat: the source format the decoder has a picture of (0:
  // none); a picture of that format after a loss need not wait for an intra
  // picture, as it has something to predict from.
  Outcome add(const uint8_t* payload, size_t length, uint16_t sequence, bool marker, int decoderFormat);

  // After kPicture, until the next add.
  const std::vector<uint8_t>& picture() const { return m_done; }
  const PictureHeader& pictureHeader() const { return m_pictureHeader; }
  // After kDiscarded: a fixed text for the trace.
  const char* why() const { return m_why; }
  bool waitingForIntra() const { return m_waitingForIntra; }
  size_t collected() const { return m_buffer.size(); }

 private:
  Outcome discard(const char* why, bool lost);

  std::vector<uint8_t> m_buffer;
  std::vector<uint8_t> m_done;
  PictureHeader m_pictureHeader;
  int m_lastEbit = 0;
  bool m_haveSequence = false;
  uint16_t m_lastSequence = 0;
  bool m_waitingForIntra = true;
  const char* m_why = "";
};

}  // namespace tesmar::h263
