#pragma once
// The speech-codec kit behind the "I" rows of the codec table: one small
// interface over the installed codec libraries (spandsp for G.711, G.722
// and G.726; libavcodec for G.723.1; bcg729 for G.729 annex B). G.722.1
// and G.728 have no installable library: they report themselves
// unavailable and create nothing.
//
// Audio is 16-bit linear at 8000 samples per second. An encoder takes
// exactly one PCM frame per call; a decoder takes the next frame from the
// front of a payload and says how many bytes it used.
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
  size_t pcmFrameBytes;       // PCM bytes one encode call takes
  size_t maxPayloadBytes;     // largest coded frame
  std::vector<int> bitRates;  // the rates it supports, ascending
};

// The kit's table; every id has an entry.
const SpeechCodecInfo& speechCodecInfo(SpeechCodecId id);

class SpeechEncoder {
 public:
  virtual ~SpeechEncoder() = default;
  // Encodes one frame of info.pcmFrameBytes. Writes at most capacity bytes
  // (0 for an untransmitted frame) and the frame type.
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
  // fit is not decoded (kSpeechBadArgument, nothing used).
  virtual SpeechStatus decode(const uint8_t* data, size_t length, int frameType, int16_t* pcm,
                              size_t pcmCapacity, size_t* used, size_t* pcmWritten) = 0;
};

// Null with *status set when the codec is unavailable, the bit rate is not
// one of its rates, or the library refuses. vad asks for discontinuous
// transmission where the codec has it (G.729 annex B, G.723.1 is ignored).
std::unique_ptr<SpeechEncoder> createSpeechEncoder(SpeechCodecId id, int bitRate, bool vad,
                                                   SpeechStatus* status);
std::unique_ptr<SpeechDecoder> createSpeechDecoder(SpeechCodecId id, int bitRate,
                                                   SpeechStatus* status);

// "USC_BadDataPointer" ...; empty for kSpeechOk; null for other values.
const char* speechStatusText(int status);

}  // namespace tesmar
