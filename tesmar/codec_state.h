#pragma once
// Codec states: 16-bit linear audio at 8000 Hz to one RTP payload and
// back. The base class holds two queues of 10 ms chunks that decouple the
// audio line's packet size from the codec's frame size (and keep 20 ms in
// reserve on the playback side), and decodes what is not the codec's own:
// telephone events to their codes, other payload types to comfort noise.
// Used by one thread at a time (the media worker); no locks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tesmar/g726.h"
#include "tesmar/speech_kit.h"

struct gsm_state;
struct SpeexBits;

namespace tesmar::ilbc {
class Encoder;
class Decoder;
}  // namespace tesmar::ilbc

namespace tesmar {

class CMediaDescription;

class CCodecState {
 public:
  static constexpr size_t kChunkBytes = 160;  // 10 ms
  static constexpr size_t kDefaultFrameSize = 320;
  // The largest frame of any codec (30 ms): what a packet's frame buffer holds.
  static constexpr size_t kMaxFrameBytes = 480;
  using Chunk = std::array<uint8_t, kChunkBytes>;
  // A queue of chunks in one block that grows when full and is reused from
  // then on: a call's packets pass through it without an allocation (a
  // deque took and freed a block every few chunks).
  class ChunkQueue {
   public:
    bool empty() const { return m_count == 0; }
    size_t size() const { return m_count; }
    size_t capacity() const { return m_slots.size(); }
    const Chunk& front() const { return m_slots[m_head]; }
    void pop_front() {
      m_head = (m_head + 1) % m_slots.size();
      --m_count;
    }
    void push_back(const Chunk& chunk);

   private:
    std::vector<Chunk> m_slots;
    size_t m_head = 0;
    size_t m_count = 0;
  };

  explicit CCodecState(CMediaDescription* media);
  virtual ~CCodecState();
  CCodecState(const CCodecState&) = delete;
  CCodecState& operator=(const CCodecState&) = delete;

  virtual bool initCodec() { return false; }
  virtual bool cleanupCodec() { return false; }
  // Codes linear input into out (capacity bytes); the bytes written.
  virtual size_t encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                        int payloadType);
  // Decodes a payload into out (capacity bytes): only whole frames that
  // fit. The bytes written; 1 for a telephone-event code.
  virtual size_t decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                        int payloadType);
  // Audio in place of `frames` lost frames of the peer's (the codec's own
  // concealment), into out (capacity bytes); the bytes written. Codecs
  // without one write nothing.
  virtual size_t concealLoss(int frames, uint8_t* out, size_t capacity);
  // The codec's frames in a payload of length bytes as decode splits it;
  // 0 when it is not whole frames of the codec's own (and for codecs
  // without a concealment, which need not know).
  virtual int framesIn(size_t length, int payloadType) const;
  // Cut data into 10 ms chunks (a remainder is dropped). addInputData is
  // true when a frame can be taken; addOutputData when 20 ms can be.
  virtual bool addInputData(const uint8_t* data, size_t length);
  virtual bool addOutputData(const uint8_t* data, size_t length);
  // size bytes from the front of queue when it holds more than that
  // (strictly: a chunk always stays); empty otherwise.
  std::vector<uint8_t> takeFrame(size_t size, ChunkQueue& queue);
  // The same into out (capacity bytes), for the per-packet path: the bytes
  // written, 0 when no whole frame is queued or it does not fit.
  size_t takeFrame(size_t size, ChunkQueue& queue, uint8_t* out, size_t capacity);

  // Whether the codec can code at all (its library set up).
  virtual bool isReady() const { return true; }
  size_t frameSize() const { return m_frameSize; }
  ChunkQueue& inputQueue() { return m_inputQueue; }
  ChunkQueue& outputQueue() { return m_outputQueue; }
  CMediaDescription* media() const { return m_media; }
  // The negotiated telephone-event payload type; until one is set, every
  // payload type above 96 counts as telephone events.
  void setTelephoneEventPayloadType(int payloadType) { m_telephoneEventPayloadType = payloadType; }

 protected:
  // The payload type of the codec's own packets (its description's).
  int ownPayloadType() const;
  bool isOwnPayloadType(int payloadType, bool traceMismatch) const;
  // Queues cut chunks while this is true for the queue's size.
  static bool cutInto(ChunkQueue& queue, const uint8_t* data, size_t length);

  size_t m_frameSize = kDefaultFrameSize;
  CMediaDescription* m_media;

 private:
  ChunkQueue m_inputQueue;
  ChunkQueue m_outputQueue;
  int m_telephoneEventPayloadType = -1;
  uint32_t m_noiseSeed;
};

// G.711 of either law; the two classes below pick theirs.
class CCodec_PCM_G711 : public CCodecState {
 public:
  using Encode = void (*)(const int16_t*, size_t, uint8_t*);
  using Decode = void (*)(const uint8_t*, size_t, int16_t*);
  ~CCodec_PCM_G711() override;
  bool initCodec() override;
  bool cleanupCodec() override;
  size_t encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  size_t decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;

 protected:
  CCodec_PCM_G711(CMediaDescription* media, const char* className, Encode encode, Decode decode);

 private:
  const char* m_className;
  Encode m_encode;
  Decode m_decode;
};

class CCodec_PCM_G711a : public CCodec_PCM_G711 {
 public:
  explicit CCodec_PCM_G711a(CMediaDescription* media);
};

class CCodec_PCM_G711u : public CCodec_PCM_G711 {
 public:
  explicit CCodec_PCM_G711u(CMediaDescription* media);
};

class CCodec_PCM_G726 : public CCodecState {
 public:
  explicit CCodec_PCM_G726(CMediaDescription* media);
  ~CCodec_PCM_G726() override;
  bool initCodec() override;
  bool cleanupCodec() override;
  size_t encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  size_t decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  bool isReady() const override { return m_bits != 0; }
  // Bits per code from the row's KV codec id (5, 4, 3, 2); 0 for none.
  int bitsPerCode() const { return m_bits; }

 private:
  int m_bits = 0;
  G726State m_encoder;
  G726State m_decoder;
};

class CCodec_PCM_GSM : public CCodecState {
 public:
  static constexpr size_t kFrameBytes = 33;
  explicit CCodec_PCM_GSM(CMediaDescription* media);
  ~CCodec_PCM_GSM() override;
  bool initCodec() override;
  bool cleanupCodec() override;
  size_t encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  size_t decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  bool isReady() const override { return m_encoder != nullptr && m_decoder != nullptr; }

 private:
  gsm_state* m_encoder = nullptr;
  gsm_state* m_decoder = nullptr;
};

// iLBC in its 20 or 30 ms mode (our own codec); follows the peer into the
// other mode when its packets change size.
class CCodec_PCM_iLBC : public CCodecState {
 public:
  CCodec_PCM_iLBC(CMediaDescription* media, int modeMs);
  ~CCodec_PCM_iLBC() override;
  bool initCodec() override;
  bool cleanupCodec() override;
  size_t encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  size_t decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  size_t concealLoss(int frames, uint8_t* out, size_t capacity) override;
  int framesIn(size_t length, int payloadType) const override;
  bool isReady() const override { return m_encoder != nullptr && m_decoder != nullptr; }
  int modeMs() const { return m_modeMs; }
  // Bytes of linear audio and of payload in one frame of the mode.
  size_t pcmBytes() const;
  size_t payloadBytes() const;

 private:
  int m_modeMs;
  std::unique_ptr<ilbc::Encoder> m_encoder;
  std::unique_ptr<ilbc::Decoder> m_decoder;
};

class CCodec_PCM_Speex : public CCodecState {
 public:
  static constexpr int kQuality = 10;
  static constexpr int kComplexity = 3;
  static constexpr int kEnhancement = 1;
  explicit CCodec_PCM_Speex(CMediaDescription* media);
  ~CCodec_PCM_Speex() override;
  bool initCodec() override;
  bool cleanupCodec() override;
  size_t encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  size_t decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  bool isReady() const override { return m_encoder != nullptr && m_decoder != nullptr; }

 private:
  void* m_encoder = nullptr;
  void* m_decoder = nullptr;
  std::unique_ptr<SpeexBits> m_encoderBits;
  std::unique_ptr<SpeexBits> m_decoderBits;
  int m_encoderFrameSize = 0;
  int m_decoderFrameSize = 0;
};

class CCodec_PCM_PCM16 : public CCodecState {
 public:
  explicit CCodec_PCM_PCM16(CMediaDescription* media);
  ~CCodec_PCM_PCM16() override;
  bool initCodec() override;
  bool cleanupCodec() override;
  size_t encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  size_t decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
};

// The rows coded by the speech-codec kit; the codec follows the row's KV id.
class CCodec_PCM_IPP : public CCodecState {
 public:
  explicit CCodec_PCM_IPP(CMediaDescription* media);
  ~CCodec_PCM_IPP() override;
  bool initCodec() override;
  bool cleanupCodec() override;
  size_t encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  size_t decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                int payloadType) override;
  bool isReady() const override { return m_encoder != nullptr && m_decoder != nullptr; }
  int selectedBitRate() const { return m_bitRate; }

  // The kit codec of a KV codec id; false for ids that are no kit row.
  static bool kitCodecOf(int kvCodecId, SpeechCodecId* id, bool* vad);

 private:
  bool initEncoder(bool vad);
  bool initDecoder();

  bool m_selected = false;
  SpeechCodecId m_codec = SpeechCodecId::G711A;
  int m_bitRate = 0;
  int m_lastFrameType = 2;
  std::unique_ptr<SpeechEncoder> m_encoder;
  std::unique_ptr<SpeechDecoder> m_decoder;
  std::vector<int16_t> m_pcm = std::vector<int16_t>(2048);  // aligned frame room
};

// Video is coded by the video stream itself; this state codes nothing.
class CCodec_BITMAP_H263 : public CCodecState {
 public:
  explicit CCodec_BITMAP_H263(CMediaDescription* media);
  ~CCodec_BITMAP_H263() override;
  size_t encode(const uint8_t*, size_t, uint8_t*, size_t, int) override { return 0; }
  size_t decode(const uint8_t*, size_t, uint8_t*, size_t, int) override { return 0; }
};

}  // namespace tesmar
