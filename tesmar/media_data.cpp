/*
 * Turns a blank-separated ranking string into an ordered list of codec descriptions. Both setters
 * empty their list, parse the ranking through one tracing helper and refill the list in rank
 * order. Audio ids must also pass payload type, duplicate and availability checks. The
 * telephone-event queries read the audio list as the last call left it.
 */
#include "tesmar/media_data.h"

#include "shared/traces.h"

namespace tesmar {

// For "8  x9 0" the ids are 8 and 0, and "x9" goes to skipped. A sign is no digit, so "-1" is
// skipped too.
std::vector<int> parseCodecRanking(const char* ranking, std::vector<std::string>* skipped) {
  std::vector<int> ids;
  if (ranking == nullptr) return ids;
  const std::string text(ranking);
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    // Reached when the text ends in blanks; an empty token would pass the digit test and make
    // std::stoi throw.
    if (end == at) break;
    const std::string token = text.substr(at, end - at);
    at = end;
    // Ids are small: more than nine digits is no id either.
    bool digits = token.size() <= 9;
    for (char c : token) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      // Nine digits give at most 999999999, which fits a 32-bit int, so std::stoi cannot overflow.
      ids.push_back(std::stoi(token));
    } else if (skipped != nullptr) {
      skipped->push_back(token);
    }
  }
  return ids;
}

CMediaData::CMediaData(const char* audioRanking, const char* videoRanking) {
  CTraces scope("CMediaData::CMediaData()");
  // An empty ranking leaves out even the telephone-event entry, which a direct
  // setAudioCodecRank("") would add.
  if (audioRanking != nullptr && *audioRanking != '\0') setAudioCodecRank(audioRanking);
  if (videoRanking != nullptr && *videoRanking != '\0') setVideoCodecRank(videoRanking);
}

CMediaData::~CMediaData() = default;

namespace {

std::vector<int> rankedIds(CTraces& scope, const char* ranking) {
  scope.trace("KVCodecRanking is: '%s'", ranking == nullptr ? "" : ranking);
  std::vector<std::string> skipped;
  std::vector<int> ids = parseCodecRanking(ranking, &skipped);
  for (const std::string& token : skipped) scope.trace("skipping invalid KVCodecID '%s'", token.c_str());
  return ids;
}

}  // namespace

void CMediaData::setAudioCodecRank(const char* ranking) {
  CTraces scope("CMediaData::setAudioCodecRank()");
  // Must come before the loop, since the duplicate check below would match entries of the former
  // ranking. Pointers from telephoneEvent() die here.
  if (!sAudioMediaList.empty()) {
    sAudioMediaList.clear();
    scope.trace("Cleanup former sAudioMediaList");
  }
  auto add = [&](std::unique_ptr<CMediaDescription> media) {
    scope.trace("Adding media KVCodecID: '%d' with Payload type: '%d' to sAudioMediaList", media->kvCodecId,
                media->payloadType);
    sAudioMediaList.push_back(std::move(media));
  };
  for (int id : rankedIds(scope, ranking)) {
    const int payloadType = audioPayloadTypeOf(id);
    if (payloadType < 0) continue;
    // The higher-ranked id keeps the payload type. An unavailable codec was never added, so it
    // blocks no later id.
    if (checkForEqualPayloadType(payloadType)) {
      scope.trace("skipping doubled class for payload type '%d'", payloadType);
      continue;
    }
    std::unique_ptr<CMediaDescription> media = createAudioDescription(id);
    // Never offer a codec this system cannot code.
    if (!media->isAvailable()) {
      scope.trace("skipping unavailable codec KVCodecID: '%d' (%s)", id, media->description.c_str());
      continue;
    }
    add(std::move(media));
  }
  if (!checkForEqualPayloadType(CMediaDescription::kTelephoneEventPayloadType)) {
    add(createTelephoneEventDescription());
  }
}

void CMediaData::setVideoCodecRank(const char* ranking) {
  CTraces scope("CMediaData::setVideoCodecRank()");
  if (!sVideoMediaList.empty()) {
    sVideoMediaList.clear();
    scope.trace("Cleanup former sVideoMediaList");
  }
  for (int id : rankedIds(scope, ranking)) {
    if (id == 0) sVideoMediaList.push_back(createVideoDescription());
  }
}

bool CMediaData::checkForEqualPayloadType(int payloadType) const {
  for (const auto& media : sAudioMediaList) {
    if (media->payloadType == payloadType) return true;
  }
  return false;
}

bool CMediaData::hasTelephoneEvent() const { return getTelephoneEventPayloadType() >= 0; }

// Matches by codec id, not payload type; the list keeps ownership.
const CMediaDescription* CMediaData::telephoneEvent() const {
  for (const auto& media : sAudioMediaList) {
    if (media->kvCodecId == CMediaDescription::kTelephoneEventId) return media.get();
  }
  return nullptr;
}

int CMediaData::getTelephoneEventPayloadType() const {
  const CMediaDescription* event = telephoneEvent();
  return event != nullptr ? event->payloadType : -1;
}

}  // namespace tesmar
