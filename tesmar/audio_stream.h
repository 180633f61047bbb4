#pragma once
// The RTP stream that carries a call's audio. It owns one audio line of the
// audio library: microphone packets from the line are encoded with the
// negotiated codec and sent; received packets are decoded and written into
// the line. Around that: in-band DTMF tones, received telephone events
// reported to the application (once each) with a short local tone, hold
// material while held, and a recorder that pairs the two directions.
#include <mutex>
#include <string>

#include "tesmar/codec_state.h"
#include "tesmar/rtp_stream.h"

namespace tesmar {

class CRTPAudioStream : public CRTPStream {
 public:
  static constexpr size_t kLinePacket = 320;
  static constexpr size_t kToneQueueSize = 2048;
  static constexpr int kTonePackets = 12;
  // The most packets lost in a row that the codec's concealment fills in;
  // a longer gap is a break in the stream, not a loss.
  static constexpr int kMaxConcealedPackets = 5;

  // Takes over line (an audio line of the audio library, deleted with the
  // stream), or creates its own; without any the stream runs silent.
  explicit CRTPAudioStream(void* user, qx::Clock* clock = nullptr, void* line = nullptr);
  ~CRTPAudioStream() override;

  // The negotiated codec (owned by its description); the timestamp step
  // follows its frame size.
  void setCodecState(CCodecState* codec);
  // Telephone events arrive on these payload types (-1: none).
  void setTelephoneEventPayloadTypes(int local, int remote);

  bool setOnHold(bool hold, const uint8_t* data, size_t length) override;
  bool sendDTMF(int eventPayloadType, char digit, bool rfc2833, bool inband) override;
  bool setPlaybackBuffer(const uint8_t* sound, size_t length, int micPercent, int speakerPercent, int repeat,
                         TesmarPlaybackDoneCallback done) override;
  bool setDetachAudioLine(bool detach) override;
  bool setLineRecordCallback(TesmarLineRecordCallback callback) override;

  bool hasLine() const { return m_line != nullptr; }
  // One sample of the DTMF tone of digit at phase t (0 for no tone).
  static int16_t toneSample(char digit, int phase);

 protected:
  bool readLocalMedia() override;
  bool encodeData(const uint8_t* input, size_t length, uint8_t* out, size_t* outLength, int payloadType) override;
  bool sendPacketData(bool marker) override;
  bool decodeData(const uint8_t* input, size_t length, uint8_t* out, size_t* outLength,
                  int receivedPayloadType) override;

 private:
  // The codec's concealment for the packets lost right before this one
  // into out, leaving room for this packet's audio behind it; the bytes.
  size_t concealLost(size_t length, int payloadType, uint8_t* out, size_t capacity);
  void fillTone(char digit, uint8_t* packet, size_t length, int* phase);
  void recordLocal(const uint8_t* data, size_t length);
  void recordRemote(const uint8_t* data, size_t length);
  void record(bool local, const uint8_t* data, size_t length);
  void deliverRecord(const uint8_t* data, size_t length);

  void* m_line = nullptr;
  CCodecState* m_codecState = nullptr;
  std::mutex m_toneLock;
  std::string m_toneQueue;
  int m_tonePhase = 0;
  std::vector<uint8_t> m_localBlock, m_remoteBlock;
  bool m_localBlockPending = false, m_remoteBlockPending = false;
  bool m_playLocalEventTone = true;
  int m_localEventPayloadType = -1;
  int m_remoteEventPayloadType = -1;
  bool m_eventReported = false;
  uint32_t m_lastEventTimestamp = 0;
};

}  // namespace tesmar
