// The codec state each table row makes on demand. Kept apart from the table
// so the table only describes codecs and the states only read descriptions.
#include "tesmar/codec_state.h"
#include "tesmar/codec_table.h"

namespace tesmar {

// Both here, where the codec state is a complete type.
CMediaDescription::CMediaDescription() = default;

// The state reads its description while it goes: free it first.
CMediaDescription::~CMediaDescription() { codec.reset(); }

CCodecState* CMediaDescription::createCodecState() { return nullptr; }

CCodecState* CMediaG711a::createCodecState() {
  return makeOnce<CCodec_PCM_G711a>();
}

CCodecState* CMediaG711u::createCodecState() {
  return makeOnce<CCodec_PCM_G711u>();
}

CCodecState* CMediaG726::createCodecState() {
  return makeOnce<CCodec_PCM_G726>();
}

CCodecState* CMediaGSM::createCodecState() {
  return makeOnce<CCodec_PCM_GSM>();
}

CCodecState* CMediaiLBC::createCodecState() {
  return makeOnce<CCodec_PCM_iLBC>(packetTime == 20 ? 20 : 30);
}

CCodecState* CMediaIPP::createCodecState() {
  return makeOnce<CCodec_PCM_IPP>();
}

bool CMediaIPP::isAvailable() const {
  SpeechCodecId id;
  bool vad;
  return CCodec_PCM_IPP::kitCodecOf(kvCodecId, &id, &vad) && speechCodecInfo(id).available;
}

CCodecState* CMediaPCM16::createCodecState() {
  return makeOnce<CCodec_PCM_PCM16>();
}

CCodecState* CMediaSpeex::createCodecState() {
  return makeOnce<CCodec_PCM_Speex>();
}

CCodecState* CMediaH263::createCodecState() {
  return makeOnce<CCodec_BITMAP_H263>();
}

}  // namespace tesmar
