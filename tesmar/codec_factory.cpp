// The codec state each table row makes on demand. Kept apart from the table
// so the table only describes codecs and the states only read descriptions.
#include <map>
#include <mutex>

#include "tesmar/codec_state.h"
#include "tesmar/codec_table.h"

namespace tesmar {

// Both here, where the codec state is a complete type.
CMediaDescription::CMediaDescription() = default;

// The state reads its description while it goes: free it first.
CMediaDescription::~CMediaDescription() { codec.reset(); }

CCodecState* CMediaDescription::createCodecState() { return nullptr; }

bool CMediaDescription::isAvailable() const {
  // A codec works here when a fresh row of its id makes a state that is
  // ready; asked once per id and process. Rows without a codec (telephone
  // events) are always there.
  static std::mutex lock;
  static std::map<int, bool> known;
  std::lock_guard<std::mutex> hold(lock);
  const auto it = known.find(kvCodecId);
  if (it != known.end()) return it->second;
  std::unique_ptr<CMediaDescription> probe = mediaType == 0 ? createAudioDescription(kvCodecId) : nullptr;
  bool works = true;
  if (probe) {
    const CCodecState* state = probe->createCodecState();
    works = state != nullptr && state->isReady();
  }
  known.emplace(kvCodecId, works);
  return works;
}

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
