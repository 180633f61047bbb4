// The codec state each table row makes on demand. Kept apart from the table
// so the table only describes codecs and the states only read descriptions.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "tesmar/codec_state.h"
#include "tesmar/codec_table.h"

namespace tesmar {

// Both here, where the codec state is a complete type.
CMediaDescription::CMediaDescription() = default;

// The state reads its description while it goes: free it first.
CMediaDescription::~CMediaDescription() { codec.reset(); }

CCodecState* CMediaDescription::createCodecState() { return nullptr; }

namespace {

// What is known of each audio id's codec in this process: probed here, or
// taken from a probe another process made of the same codecs.
struct KnownCodecs {
  std::mutex lock;
  std::map<int, bool> works;
};

KnownCodecs& knownCodecs() {
  static KnownCodecs known;
  return known;
}

// A fresh row of the id makes a state that is ready. Rows without a codec
// (telephone events) are always there.
bool probeHere(int kvCodecId, int mediaType) {
  std::unique_ptr<CMediaDescription> probe = mediaType == 0 ? createAudioDescription(kvCodecId) : nullptr;
  if (!probe) return true;
  const CCodecState* state = probe->createCodecState();
  return state != nullptr && state->isReady();
}

}  // namespace

bool CMediaDescription::isAvailable() const {
  // Asked once per id and process: setting a codec up may load its library.
  KnownCodecs& known = knownCodecs();
  std::lock_guard<std::mutex> hold(known.lock);
  const auto it = known.works.find(kvCodecId);
  if (it != known.works.end()) return it->second;
  const bool works = probeHere(kvCodecId, mediaType);
  known.works.emplace(kvCodecId, works);
  return works;
}

std::string probeAudioCodecs() {
  std::string answer;
  for (int id : audioCodecIds()) {
    const std::unique_ptr<CMediaDescription> row = createAudioDescription(id);
    if (!answer.empty()) answer += ' ';
    answer += std::to_string(id) + (row->isAvailable() ? ":1" : ":0");
  }
  return answer;
}

bool takeAudioCodecAvailability(const char* answer) {
  if (answer == nullptr) return false;
  std::map<int, bool> told;
  const std::string text(answer);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    const std::string token = text.substr(at, end - at);
    at = end + 1;
    if (token.empty()) continue;
    // "<id>:1" or "<id>:0", the id one of the table's audio rows.
    const size_t colon = token.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 4 || token.size() != colon + 2) return false;
    int id = 0;
    for (size_t i = 0; i < colon; ++i) {
      if (token[i] < '0' || token[i] > '9') return false;
      id = id * 10 + (token[i] - '0');
    }
    const char works = token[colon + 1];
    if ((works != '0' && works != '1') || audioPayloadTypeOf(id) < 0 || told.count(id) != 0) return false;
    told.emplace(id, works == '1');
  }
  if (told.empty()) return false;
  KnownCodecs& known = knownCodecs();
  std::lock_guard<std::mutex> hold(known.lock);
  // What this process found itself stands.
  for (const auto& [id, works] : told) known.works.emplace(id, works);
  return true;
}

void forgetAudioCodecAvailability() {
  KnownCodecs& known = knownCodecs();
  std::lock_guard<std::mutex> hold(known.lock);
  known.works.clear();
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
