#pragma once
// The speech-codec kit behind the "I" rows of the codec table: one small
// interface over the installed codec libraries (spandsp for G.711, G.722
// and G.726; libavcodec for G.723.1; bcg729 for G.729 annex B) and our own
// G.728 (tesmar/g728) and G.722.1 (tesmar/g7221).
// itself unavailable and creates nothing.
//
// Audio is 16-bit linear at 8000 samples per second. An encoder takes
// exactly one PCM frame per call; a decoder takes the next frame from the
// front of a payload and says how many bytes it used.
//
// Payload formats (RTP, RFC 3551):
//  - G.711: one byte per sample.
//  - G.722: spandsp's 8 kHz mode, one code per narrowband sample: 8 bits
//    at 64 kbit/s; 7 or 6 bits at 56 and 48 kbit/s, packed least
//    significant bits first (as spandsp's packed mode).
//  - G.726: RFC 3551 packing, least significant bits first.
//  - G.729: 10-byte speech frames, the last of a payload may be a 2-byte
//    SID frame.
//  - G.723.1: 24 (6.3k), 20 (5.3k), 4 (SID) or 1 (untransmitted) bytes,
//    told by the low two bits of the first byte.
//  - G.728: four 10-bit codewords (2.5 ms) in 5 bytes, most significant
//    bit first; 20 bytes a 10 ms frame.
//  - G.722.1: RFC 5577, 60-byte (24k) or 80-byte (32k) frames of 20 ms;
//    the rate is not in the frames: a decoder takes its own rate's size.
// Sample-by-sample codecs (G.711, G.722, G.726) and G.728 decode at most
// one 10 ms frame per call, or a shorter tail of whole code groups (any byte
// for G.711, G.722-64 and G.726-16/32; 3 bytes for G.722-48 and G.726-24; 7
// for G.722-56; 5 for G.726-40 and for G.728).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tesmar {

enum class SpeechCodecId { G711A, G711U, G722, G7221, G7231, G726, G728, G729 };

// Status of a kit call; the values and texts of the codec kit interface.
enum SpeechStatus : int {
  kSpeechOk = 0,
  kSpeechBadDataPointer = -1,
  kSpeechUnsupportedVADType = -2,
  kSpeechUnsupportedFrameType = -3,
  kSpeechUnsupportedBitRate = -4,
  kSpeechUnsupportedPCMType = -5,
  kSpeechNoOperation = -6,
  kSpeechInvalidHandler = -7,
  kSpeechNotInitialized = -8,
  kSpeechUnsupportedEchoTail = -9,
  kSpeechBadArgument = -10,
};

// Frame types an encoder reports and a decoder may be given as a hint.
enum SpeechFrameType : int {
  kSpeechFrameUntransmitted = 0,  // nothing to send (discontinuous transmission)
  kSpeechFrameSID = 1,            // silence description
  kSpeechFrameActive = 3,         // speech
};

struct SpeechCodecInfo {
  SpeechCodecId id;
  const char* name;           // "G.729" ...
  bool available;             // false: no library; nothing can be created
  size_t pcmFrameBytes;       // PCM bytes one encode call takes (and one decode makes at most)
  size_t maxPayloadBytes;     // largest coded frame (at the highest rate)
  std::vector<int> bitRates;  // the rates it supports, ascending
};

// The kit's table; every id has an entry.
const SpeechCodecInfo& speechCodecInfo(SpeechCodecId id);

class SpeechEncoder {
 public:
  virtual ~SpeechEncoder() = default;
  // Encodes one frame of info.pcmFrameBytes. Writes at most capacity bytes
  // (0 for an untransmitted frame) and the frame type (frameType may be
  // null). capacity must hold the largest frame at this encoder's rate,
  // whatever the frame turns out to be; if not: kSpeechBadArgument and
  // the encoder state is unchanged. Null pcm, out or written:
  // kSpeechBadDataPointer.
  virtual SpeechStatus encode(const int16_t* pcm, uint8_t* out, size_t capacity, size_t* written,
                              int* frameType) = 0;
};

class SpeechDecoder {
 public:
  virtual ~SpeechDecoder() = default;
  // Decodes the frame at the front of data (length bytes). frameType is a
  // hint for codecs whose frames do not say what they are; codecs whose
  // frame size tells the type ignore it. Sets *used to the payload bytes
  // taken (above 0 on success) and *pcmWritten to the PCM bytes written
  // (at most pcmCapacity, a whole frame or nothing). A frame that does not
  // fit is not decoded (kSpeechBadArgument, nothing used). Neither is an
  // empty or truncated payload (kSpeechBadArgument): success always uses
  // something, so a caller's loop over a payload cannot spin. A null
  // pointer gives kSpeechBadDataPointer; a library failure
  // kSpeechNoOperation. On any error *used and *pcmWritten are 0.
  virtual SpeechStatus decode(const uint8_t* data, size_t length, int frameType, int16_t* pcm,
                              size_t pcmCapacity, size_t* used, size_t* pcmWritten) = 0;
};

// Null with *status set when the codec is unavailable
// (kSpeechNotInitialized), the bit rate is not one of its rates
// (kSpeechUnsupportedBitRate; also G.723.1 encoding at 5300, which
// libavcodec cannot do), or the library refuses (kSpeechNotInitialized).
// status may be null. vad asks for discontinuous transmission where the
// codec has it (G.729 annex B; ignored for the others, G.723.1 included).
// A decoder's rate matters only where the frames do not tell it.
std::unique_ptr<SpeechEncoder> createSpeechEncoder(SpeechCodecId id, int bitRate, bool vad,
                                                   SpeechStatus* status);
std::unique_ptr<SpeechDecoder> createSpeechDecoder(SpeechCodecId id, int bitRate,
                                                   SpeechStatus* status);

// "USC_BadDataPointer" ...; empty for kSpeechOk; null for other values.
const char* speechStatusText(int status);

}  // namespace tesmar
