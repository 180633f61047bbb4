#pragma once
// One RTP media stream of a call (audio or video): it stamps and sends RTP
// packets, receives, checks and decrypts them, sends RFC 2833 telephone
// events and keeps the hold state. No RTCP. Datagrams travel through the
// embedded UDP session, which the media worker serves; the worker runs
// process() under the session's lock whenever it wakes: for received
// datagrams, for packets the audio line has to send, and when dueInMs()
// says a timer of the stream is due. The setters run on export threads,
// take the same lock and wake the worker when they change its timers.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "shared/udp_session.h"
#include "tesmar/rtp_packet.h"
#include "tesmar/tesmar.h"

namespace tesmar {

class CRTPStream : public CUDPSessionStream {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kMaxChunk = 1000;
  static constexpr int64_t kKeepAliveMs = 10000;
  static constexpr const char* kEventDigits = "0123456789*#ABCD";
  // Telephone events (RFC 4733) go out in real time, one packet per packet
  // time: a start packet, updates of growing duration, then the end packet
  // three times. A digit lasts 100 ms and holds the stream for 140 ms;
  // queued digits follow each other after a short pause.
  static constexpr int64_t kEventPacketMs = 20;
  static constexpr uint16_t kEventPacketSamples = 160;  // 20 ms at 8000 Hz
  static constexpr int kEventTonePackets = 5;           // the last of them ends the tone
  static constexpr int kEventEndCopies = 3;
  static constexpr int64_t kEventPauseMs = 40;
  static constexpr size_t kMaxQueuedEvents = 64;

  // Registers the embedded session with the media worker (when it runs).
  CRTPStream(void* user, bool video, qx::Clock* clock = nullptr);
  ~CRTPStream() override;
  CRTPStream(const CRTPStream&) = delete;
  CRTPStream& operator=(const CRTPStream&) = delete;

  virtual bool setEncryption(bool on);  // the previous value
  bool getEncryption() const;
  virtual bool setOnHold(bool hold, const uint8_t* data, size_t length);  // the previous value
  bool isOnHold() const;
  // The peer holds the call (its SDP): nothing is sent to it but keep-alives.
  virtual void setRemoteHold(bool held);
  bool isRemoteHold() const;
  // Queues the digit's telephone event (when rfc2833); false for a
  // character that is no event or a full queue.
  virtual bool sendDTMF(int eventPayloadType, char digit, bool rfc2833, bool inband);
  // An event is being sent or waits to be.
  bool eventsPending() const;
  virtual bool setDestinationAddress(const char* address, uint16_t port);
  virtual void setPayloadType(int payloadType);
  int getPayloadType() const;
  virtual bool setPlaybackBuffer(const uint8_t*, size_t, int, int, int, TesmarPlaybackDoneCallback) { return false; }
  bool isKeepAliveDue();
  virtual bool setDetachAudioLine(bool) { return false; }
  virtual bool setLineRecordCallback(TesmarLineRecordCallback callback);
  virtual bool setVideoRecordCallback(TesmarVideoRecordCallback callback);
  virtual bool setVideoStreamData(const TesmarBitmapInfo&, const uint8_t*, size_t) { return false; }
  virtual bool resetVideoStreamEncoder() { return false; }
  // Queues "png" to the destination.
  bool sendPing();

  // One pass of the media worker (session lock held by the caller).
  void process() override;
  // The keep-alive while held and the telephone events.
  int64_t dueInMs() override;

  CUDPSession& session() { return m_session; }
  void* user() const { return m_user; }
  uint32_t packetsSent() const { return m_packetsSent; }
  uint32_t packetsReceived() const { return m_packetsReceived; }

 protected:
  virtual bool readLocalMedia() { return false; }
  // Received media still reaches decodeData while held (which then plays
  // nothing): a decoder that needs the picture before keeps up.
  virtual bool decodesWhileHeld() const { return false; }
  // out arrives with its capacity in *outLength and leaves with the bytes
  // written.
  virtual bool encodeData(const uint8_t* input, size_t length, uint8_t* out, size_t* outLength, int payloadType);
  virtual bool sendEncodedData(const uint8_t* data, size_t length);
  virtual bool setPacketData(const uint8_t* data, size_t length);
  virtual bool sendPacketData(bool marker);
  virtual bool getIncomingPacket();
  virtual bool decodeData(const uint8_t* input, size_t length, uint8_t* out, size_t* outLength,
                          int receivedPayloadType);
  // Marker of the packet being sent; the audio stream clears it except on
  // the first packet of a telephone event.
  bool sendingEventStart() const { return m_sendingEventStart; }
  // Sends the running event's packet when its time has come, starting the
  // next queued event when none runs; true while an event holds the
  // stream (its audio is then not sent).
  bool sendDueEvent();

  qx::Clock& clock() const { return *m_clock; }
  CCriticalSection& lock() const { return m_session.sessionLock(); }

  void* const m_user;
  const bool m_video;
  qx::Clock* m_clock;
  CUDPSession m_session;
  sockaddr_in m_destination{};
  CRTPPacket m_outgoingPacket;
  CRTPPacket m_incomingPacket;
  std::vector<uint8_t> m_localMedia;
  size_t m_localMediaLength = 0;  // bytes of the packet read
  std::vector<uint8_t> m_encodedData;
  std::vector<uint8_t> m_receivedData;
  std::vector<uint8_t> m_decoded;
  bool m_encryptionEnabled = false;
  bool m_onHold = true;
  bool m_remoteHold = false;
  TesmarLineRecordCallback m_lineRecordCallback = nullptr;
  TesmarVideoRecordCallback m_videoRecordCallback = nullptr;
  int m_remotePayloadType = 0;
  uint16_t m_lastSequence = 0;
  // Packets missing (by sequence number) right before the one taken last.
  int m_packetsLostBefore = 0;
  uint32_t m_remoteSsrc = 0;
  bool m_receiving = false;  // a first packet was taken
  int m_payloadType = 0;
  uint16_t m_sequenceNumber;
  uint32_t m_ssrc;
  uint32_t m_timestamp;
  uint32_t m_timestampStep = 0;
  int64_t m_keepAliveDeadline = -1;
  int64_t m_createdAt;
  uint32_t m_packetsSent = 0, m_bytesSent = 0, m_packetsReceived = 0, m_bytesReceived = 0;
  int64_t m_lastReceiveTime = -1;
  bool m_sendingEventStart = false;
  struct QueuedEvent {
    uint8_t code;
    int payloadType;
  };
  std::deque<QueuedEvent> m_events;
  // The event on the wire: its packets all carry the audio timestamp of
  // its start.
  struct RunningEvent {
    bool active = false;
    QueuedEvent event{};
    uint32_t timestamp = 0;
    int64_t nextAt = 0;  // clock ms of its next packet
    int packetsSent = 0;
    bool audioReplaced = false;  // the audio clock moved on under the event
  } m_running;
  int64_t m_nextEventAt = 0;  // no event starts before (clock ms)
  bool m_registered = false;
};

}  // namespace tesmar
