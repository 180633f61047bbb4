#pragma once
// A media session's codec preferences: the audio and the video list of
// codec descriptions, built from the two ranking strings (KV codec ids in
// decimal, most wanted first, separated by blanks). The audio list ends
// with the telephone-event entry.
#include <memory>
#include <string>
#include <vector>

#include "tesmar/codec_table.h"

namespace tesmar {

class CMediaData {
 public:
  using MediaList = std::vector<std::unique_ptr<CMediaDescription>>;

  // Null or empty rankings leave their list empty.
  CMediaData(const char* audioRanking, const char* videoRanking);
  ~CMediaData();
  CMediaData(const CMediaData&) = delete;
  CMediaData& operator=(const CMediaData&) = delete;

  void setAudioCodecRank(const char* ranking);
  void setVideoCodecRank(const char* ranking);
  // Whether an audio entry has this payload type.
  bool checkForEqualPayloadType(int payloadType) const;
  bool hasTelephoneEvent() const;
  // The payload type of the first telephone-event entry; -1 without one.
  int getTelephoneEventPayloadType() const;
  // Our telephone-event row of the audio list, null when there is none.
  const CMediaDescription* telephoneEvent() const;

  MediaList sAudioMediaList;
  MediaList sVideoMediaList;
};

// The ranking's tokens that are decimal ids, in order; blanks (spaces and
// tabs, in runs) separate tokens. Tokens that are not all digits are left
// out and reported in skipped.
std::vector<int> parseCodecRanking(const char* ranking, std::vector<std::string>* skipped = nullptr);

}  // namespace tesmar
