#pragma once
// SDP offer and answer (RFC 4566, RFC 3264) for one call: at most one audio
// and one video stream, RTP/AVP over IPv4. A CSDPPacket writes the body the
// SIP stack sends and reads the peer's body to choose, per medium, the codec
// and the remote address and port.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tesmar/codec_table.h"
#include "tesmar/media_data.h"

namespace tesmar {

enum class SdpDirection { SendRecv, SendOnly, RecvOnly, Inactive };

struct SdpRtpMap {
  int payloadType = -1;
  std::string encodingName;  // as written, e.g. "PCMU"
  int clockRate = 0;
};

// One m= section of a parsed body.
struct SdpMedia {
  std::string media;                // "audio", "video", "application" ...
  uint16_t port = 0;                // 0: the stream is declined
  std::string proto;                // "RTP/AVP" ...
  std::string formats;              // the m= line's format list as written
  std::vector<int> payloadTypes;    // its numeric formats, in order
  std::vector<SdpRtpMap> rtpmaps;   // the section's a=rtpmap lines
  std::map<int, std::string> fmtps; // payload type -> a=fmtp parameters
  int ptime = 0;                    // a=ptime, 0 when absent or not above 0
  std::string connection;           // the section's c= address, else the session's
  SdpDirection direction = SdpDirection::SendRecv;  // section, else session, else sendrecv

  // The rtpmap of a payload type; null when the section has none.
  const SdpRtpMap* rtpmapOf(int payloadType) const;
  // Whether the peer holds this stream: c=0.0.0.0, a=sendonly or a=inactive.
  bool isHeld() const;
};

struct SdpDescription {
  std::string connection;  // session-level c= address
  SdpDirection direction = SdpDirection::SendRecv;
  std::vector<SdpMedia> media;

  // The first section of a medium; null when there is none.
  const SdpMedia* find(const std::string& medium) const;
  // Whether the peer holds its stream of the medium (a declined stream,
  // port 0, is no stream to hold).
  bool holds(const std::string& medium) const;
  // The payload type of telephone-event at clock in the audio section; -1
  // when there is none.
  int telephoneEventPayloadType(int clock) const;
};

// Parses a body; lines end in CR LF or LF. False when it is no SDP at all
// (no v= line). Lines it does not know are skipped.
bool parseSdp(const std::string& text, SdpDescription* out);

class CSDPPacket {
 public:
  // address is the local connection address; a port of 0 leaves that
  // medium out. sessionId and sessionVersion go into the o= line.
  CSDPPacket(CMediaData* mediaData, const char* address, uint16_t audioPort, uint16_t videoPort,
             int64_t sessionId, int64_t sessionVersion);
  ~CSDPPacket();
  CSDPPacket(const CSDPPacket&) = delete;
  CSDPPacket& operator=(const CSDPPacket&) = delete;

  // Empty or null clears the address; "0.0.0.0" sets hold and keeps the
  // address; anything else clears hold and becomes the address.
  void setConnectionAddress(const char* address);
  void setHold(bool hold) { m_hold = hold; }
  bool isHold() const { return m_hold; }

  // The offer, built once; later calls return the same text.
  const char* printSDPOffer();
  // After an offer: reads the remote answer, sets both matches, returns
  // null. Otherwise: builds the answer to a remote offer once (matches set)
  // and returns it, one m= line per offered one (port 0 where declined);
  // later calls return the stored text (the hold text while on hold) and
  // leave the matches alone. Null (matches none) for an empty remote text,
  // a text that is no SDP or a packet without ports.
  const char* printSDPAnswer(const char* remote, CMediaDescription** videoMatch,
                             CMediaDescription** audioMatch);

  // What the last remote text read said (offer or answer).
  bool remoteRead() const { return m_remoteRead; }
  const SdpDescription& remote() const { return m_remote; }
  // The peer's payload type for telephone events at our events' clock rate
  // in its audio section; -1 when it has none at that rate.
  int remoteTelephoneEventPayloadType() const;
  // The peer holds the audio (or video) stream.
  bool remoteHolds(const std::string& medium) const;

 private:
  CMediaData::MediaList* listOf(const std::string& medium) const;
  uint16_t portOf(const std::string& medium) const;
  // v= to i=, and t=; the c= line goes between them.
  std::string sessionHead() const;
  // Both stored texts from one body: the c= line with our address and
  // with 0.0.0.0.
  void storeTexts(const std::string& head, const std::string& tail);
  // The descriptions a section lists: for an offer the whole list in
  // ranking order, for an answer those the peer offered in its order.
  std::vector<CMediaDescription*> sectionList(const std::string& medium, bool isAnswer) const;
  // Appends one media section; false (nothing appended) for an empty list.
  bool createSessionDesc(const std::string& medium, bool isAnswer, const char* direction, std::string* out) const;
  // Ranks the medium's descriptions by the peer's section and adopts its
  // dynamic payload types.
  bool patchPayLoadTypes(const SdpMedia& remote);
  // The codec of a stream: the first of the peer's payload types we have;
  // null when the peer has no such stream or declines it.
  CMediaDescription* findFirstMatch(const std::string& medium, const SdpMedia* remote, bool isAnswer);
  const char* buildAnswer(CMediaDescription** videoMatch, CMediaDescription** audioMatch);
  void readAnswer(CMediaDescription** videoMatch, CMediaDescription** audioMatch);

  CMediaData* m_mediaData;
  std::string m_address;
  uint16_t m_audioPort;
  uint16_t m_videoPort;
  int64_t m_sessionId;
  int64_t m_sessionVersion;
  bool m_offerMade = false;
  bool m_answerBuilt = false;
  bool m_hold = false;
  std::string m_normalText;
  std::string m_holdText;
  std::string m_empty;  // what an offer without ports returns
  bool m_remoteRead = false;
  SdpDescription m_remote;
};

}  // namespace tesmar
