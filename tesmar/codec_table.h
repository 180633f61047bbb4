#pragma once
// The codecs the media library can offer, numbered by their KV codec ids.
// Each row of the table becomes one CMediaDescription in a session's audio
// or video list: what SDP needs (payload type, rtpmap name, clock, fmtp and
// ptime texts), what the user is shown, and, on demand, the codec state
// that codes the payload.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tesmar {

class CCodecState;

class CMediaDescription {
 public:
  static constexpr int kTelephoneEventId = 110;
  static constexpr int kTelephoneEventPayloadType = 101;

  CMediaDescription();
  virtual ~CMediaDescription();
  CMediaDescription(const CMediaDescription&) = delete;
  CMediaDescription& operator=(const CMediaDescription&) = delete;

  // The row's codec state, made on the first call; null for rows without
  // one (telephone events).
  virtual CCodecState* createCodecState();
  // Null before the first createCodecState.
  CCodecState* getCodecState() const { return codec.get(); }
  // Whether this system can code the row: a row is offered exactly when
  // it can (its codec state sets up and is ready).
  virtual bool isAvailable() const;

  std::unique_ptr<CCodecState> codec;
  int remoteRank = -1;
  int mediaType = -1;  // 0 audio, 1 video
  int payloadType = 128;
  std::string encodingName;
  int clockRate = -1;
  int packetTime = -1;
  int bitRate = -1;
  std::string formatParameters;
  std::string packetTimeText;
  std::string description;
  int kvCodecId = -1;
  uint16_t remotePort = 0;
  std::string remoteAddress;
  uint16_t localPort = 0;
  std::string localAddress;

 protected:
  // The state of type State, made on the first call.
  template <class State, class... Args>
  CCodecState* makeOnce(Args... args) {
    if (!codec) codec = std::make_unique<State>(this, args...);
    return codec.get();
  }
};

class CMediaG711a : public CMediaDescription {
 public:
  CCodecState* createCodecState() override;
};

class CMediaG711u : public CMediaDescription {
 public:
  CCodecState* createCodecState() override;
};

class CMediaG726 : public CMediaDescription {
 public:
  CCodecState* createCodecState() override;
};

class CMediaGSM : public CMediaDescription {
 public:
  CCodecState* createCodecState() override;
};

class CMediaiLBC : public CMediaDescription {
 public:
  CCodecState* createCodecState() override;
};

// The rows coded through the speech-codec kit; the codec follows kvCodecId.
class CMediaIPP : public CMediaDescription {
 public:
  CCodecState* createCodecState() override;
};

class CMediaPCM16 : public CMediaDescription {
 public:
  CCodecState* createCodecState() override;
};

class CMediaSpeex : public CMediaDescription {
 public:
  CCodecState* createCodecState() override;
};

class CMediaH263 : public CMediaDescription {
 public:
  CCodecState* createCodecState() override;
};

// The audio row of a KV codec id (not the telephone-event row); null for
// an id without a row.
std::unique_ptr<CMediaDescription> createAudioDescription(int kvCodecId);
// The telephone-event row (payload type 101, "0-15", ptime text "30").
std::unique_ptr<CMediaDescription> createTelephoneEventDescription();
// The H.263 row, video id 0.
std::unique_ptr<CMediaDescription> createVideoDescription();
// What a static payload type means when the peer gives no rtpmap line:
// the encoding name and RTP clock of RFC 3551's tables. Null for dynamic
// and unassigned numbers and for the reserved 2.
struct StaticPayload {
  int payloadType;
  const char* encodingName;
  int clockRate;
};
const StaticPayload* staticPayloadType(int payloadType);
// Whether a row can carry the peer's payload at clockRate: its own clock,
// and for G.722.1 also the 8000 older copies of this program used.
bool takesClockRate(const CMediaDescription& media, int clockRate);
// How far the RTP timestamp moves for one frame of frameBytes of line
// audio (16-bit samples at 8000 Hz) at a payload's clock: 160 for 20 ms at
// 8000, 320 at 16000.
uint32_t rtpTimestampStep(size_t frameBytes, int clockRate);
// The payload type of a KV codec id's row, -1 without a row.
int audioPayloadTypeOf(int kvCodecId);
// The KV ids of every audio row, in the table's order.
std::vector<int> audioCodecIds();
// Whether each audio row's codec works in this process (see isAvailable):
// "<id>:1" or "<id>:0" for every row, separated by blanks. Sets up every
// codec, so it loads the libraries they are coded with.
std::string probeAudioCodecs();
// Takes what probeAudioCodecs gave in another process of this system, so
// isAvailable answers from it without setting the codecs up here (and
// without loading their libraries). Ids this process probed itself keep
// their own answer; ids the answer does not name are probed when asked.
// A text that is not such an answer (an unknown or repeated id, anything
// else than ":0" or ":1") is refused whole: false, nothing taken.
bool takeAudioCodecAvailability(const char* answer);
// Forgets what is known of every codec, as at load (tests).
void forgetAudioCodecAvailability();
// Milliseconds of audio in each packet we send with this row: the 20 ms of
// a line packet, or the 30 ms frame of iLBC's 30 ms mode and of G.723.1.
int sentPacketMs(const CMediaDescription& media);
// Whether a row can take the peer's format parameters (an a=fmtp text,
// null when there is none) for its payload type, taking on what they
// choose. Only G.722.1 reads them: its rate travels only there
// (RFC 5577, "bitrate=24000" or "bitrate=32000"), and the answer and both
// directions use the offered one; another rate makes the payload type
// unusable. Without the parameter the row keeps its own rate. Every other
// row takes any text.
bool adoptFormatParameters(CMediaDescription* media, const std::string* formatParameters);
// The value of one parameter ("name=value", separated by ';') of an fmtp
// text, names compared without case; empty when it is not there.
std::string formatParameter(const std::string& formatParameters, const std::string& name);

}  // namespace tesmar
