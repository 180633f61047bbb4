#include "tesmar/codec_table.h"

#include <cctype>
#include <cstdlib>

namespace tesmar {

namespace {

enum class Family { G711a, G711u, G726, GSM, iLBC, IPP, PCM16, Speex };

struct AudioRow {
  int id;
  Family family;
  int payloadType;
  const char* encodingName;
  int clockRate;
  int packetTime;
  int bitRate;
  const char* formatParameters;
  const char* description;
};

// Every audio row, none with a ptime text. The clock is the payload's RTP
// clock, not the rate the codec samples at: G.722 stays at 8000 (RFC 3551),
// G.722.1 counts 16000 (RFC 5577).
constexpr AudioRow kAudioRows[] = {
    {0, Family::G711a, 8, "PCMA", 8000, 20, 64000, "", "PCMA (G.711 a)"},
    {1, Family::IPP, 8, "PCMA", 8000, 20, 64000, "", "PCMA (G.711 a) I"},
    {10, Family::IPP, 9, "G722", 8000, 20, 64000, "bitrate=64000", "G.722 I"},
    {11, Family::IPP, 105, "G7221", 16000, 20, 32000, "bitrate=32000", "G.722.1 I"},
    {12, Family::IPP, 4, "G723", 8000, 20, 6300, "bitrate=6300", "G.723.1 6,3 kBit I"},
    {20, Family::G726, 102, "G726-40", 8000, 10, 40000, "bitrate=40000", "G.726 40 kBit"},
    {21, Family::G726, 2, "G726-32", 8000, 10, 32000, "bitrate=32000", "G.726 32 kBit"},
    {22, Family::G726, 103, "G726-24", 8000, 10, 24000, "bitrate=24000", "G.726 24 kBit"},
    {23, Family::G726, 104, "G726-16", 8000, 10, 16000, "bitrate=16000", "G.726 16 kBit"},
    {24, Family::IPP, 102, "G726-40", 8000, 20, 40000, "bitrate=40000", "G.726 40 kBit I"},
    {25, Family::IPP, 2, "G726-32", 8000, 20, 32000, "bitrate=32000", "G.726 32 kBit"},
    {26, Family::IPP, 103, "G726-24", 8000, 20, 24000, "bitrate=24000", "G.726 24 kBit I"},
    {27, Family::IPP, 104, "G726-16", 8000, 20, 16000, "bitrate=16000", "G.726 16 kBit I"},
    {30, Family::GSM, 3, "GSM", 8000, 10, -1, "", "GSM 6.10"},
    {40, Family::iLBC, 98, "iLBC", 8000, 30, -1, "mode=30", "iLBC"},
    {50, Family::Speex, 97, "SPEEX", 8000, 20, -1, "", "Speex"},
    {60, Family::PCM16, 11, "PCM", 8000, 0, 16000, "", "PCM 16"},
    {70, Family::G711u, 0, "PCMU", 8000, 20, 64000, "", "PCMU (G.711 u) I"},
    {71, Family::IPP, 0, "PCMU", 8000, 20, 64000, "", "PCMU (G.711 u) I"},
    {80, Family::IPP, 18, "G729", 8000, 20, 8000, "annexb=yes", "G.729 I"},
    {81, Family::IPP, 15, "G728", 8000, 20, 16000, "", "G.728 I"},
};

const AudioRow* findRow(int id) {
  for (const AudioRow& row : kAudioRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::unique_ptr<CMediaDescription> makeOf(Family family) {
  switch (family) {
    case Family::G711a: return std::make_unique<CMediaG711a>();
    case Family::G711u: return std::make_unique<CMediaG711u>();
    case Family::G726: return std::make_unique<CMediaG726>();
    case Family::GSM: return std::make_unique<CMediaGSM>();
    case Family::iLBC: return std::make_unique<CMediaiLBC>();
    case Family::IPP: return std::make_unique<CMediaIPP>();
    case Family::PCM16: return std::make_unique<CMediaPCM16>();
    case Family::Speex: return std::make_unique<CMediaSpeex>();
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<CMediaDescription> createAudioDescription(int kvCodecId) {
  const AudioRow* row = findRow(kvCodecId);
  if (row == nullptr) return nullptr;
  auto media = makeOf(row->family);
  media->mediaType = 0;
  media->payloadType = row->payloadType;
  media->encodingName = row->encodingName;
  media->clockRate = row->clockRate;
  media->packetTime = row->packetTime;
  media->bitRate = row->bitRate;
  media->formatParameters = row->formatParameters;
  media->description = row->description;
  media->kvCodecId = row->id;
  return media;
}

std::unique_ptr<CMediaDescription> createTelephoneEventDescription() {
  auto media = std::make_unique<CMediaDescription>();
  media->mediaType = 0;
  media->payloadType = CMediaDescription::kTelephoneEventPayloadType;
  media->encodingName = "telephone-event";
  media->clockRate = 8000;
  media->packetTime = 0;
  media->formatParameters = "0-15";
  media->packetTimeText = "30";
  media->description = "DTMF";
  media->kvCodecId = CMediaDescription::kTelephoneEventId;
  return media;
}

std::unique_ptr<CMediaDescription> createVideoDescription() {
  auto media = std::make_unique<CMediaH263>();
  media->mediaType = 1;
  media->payloadType = 34;
  media->encodingName = "H263";
  media->clockRate = 90000;
  media->packetTime = 0;
  media->description = "H.263 Video compression";
  media->kvCodecId = 0;
  return media;
}

int sentPacketMs(const CMediaDescription& media) {
  if (media.kvCodecId == 40) return media.packetTime == 20 ? 20 : 30;
  if (media.kvCodecId == 12) return 30;
  return 20;
}

std::string formatParameter(const std::string& formatParameters, const std::string& name) {
  size_t at = 0;
  while (at <= formatParameters.size()) {
    size_t end = formatParameters.find(';', at);
    if (end == std::string::npos) end = formatParameters.size();
    const std::string item = formatParameters.substr(at, end - at);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) {
      auto trim = [](std::string t) {
        const size_t first = t.find_first_not_of(" \t");
        const size_t last = t.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : t.substr(first, last - first + 1);
      };
      const std::string key = trim(item.substr(0, eq));
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return trim(item.substr(eq + 1));
      }
    }
    at = end + 1;
  }
  return "";
}

bool adoptFormatParameters(CMediaDescription* media, const std::string* formatParameters) {
  constexpr int kG7221 = 11;
  if (media == nullptr || media->kvCodecId != kG7221) return true;
  if (formatParameters == nullptr) return true;
  const std::string rate = formatParameter(*formatParameters, "bitrate");
  if (rate.empty()) return true;
  if (rate != "24000" && rate != "32000") return false;
  media->bitRate = std::atoi(rate.c_str());
  media->formatParameters = "bitrate=" + rate;
  return true;
}

const StaticPayload* staticPayloadType(int payloadType) {
  // RFC 3551, tables 4 and 5. Type 2 is left out: RFC 1890 gave it to
  // G.721, RFC 3551 marks it reserved, and peers that still send it pack
  // G.726-32 either of two bit orders; a peer that means G726-32 names it
  // in an rtpmap line, as we do.
  static constexpr StaticPayload kTypes[] = {
      {0, "PCMU", 8000},    {3, "GSM", 8000},      {4, "G723", 8000},     {5, "DVI4", 8000},
      {6, "DVI4", 16000},   {7, "LPC", 8000},      {8, "PCMA", 8000},     {9, "G722", 8000},
      {10, "L16", 44100},   {11, "L16", 44100},    {12, "QCELP", 8000},   {13, "CN", 8000},
      {14, "MPA", 90000},   {15, "G728", 8000},    {16, "DVI4", 11025},   {17, "DVI4", 22050},
      {18, "G729", 8000},   {25, "CelB", 90000},   {26, "JPEG", 90000},   {28, "nv", 90000},
      {31, "H261", 90000},  {32, "MPV", 90000},    {33, "MP2T", 90000},   {34, "H263", 90000},
  };
  for (const StaticPayload& type : kTypes) {
    if (type.payloadType == payloadType) return &type;
  }
  return nullptr;
}

bool takesClockRate(const CMediaDescription& media, int clockRate) {
  constexpr int kG7221 = 11;
  if (clockRate == media.clockRate) return true;
  // Older copies of this program wrote G.722.1 at 8000 and count their
  // timestamps at that rate: a call with one is taken at its clock.
  return media.kvCodecId == kG7221 && (clockRate == 8000 || clockRate == 16000);
}

uint32_t rtpTimestampStep(size_t frameBytes, int clockRate) {
  const uint32_t lineSamples = static_cast<uint32_t>(frameBytes / 2);
  if (clockRate <= 0) return lineSamples;
  return static_cast<uint32_t>(uint64_t{lineSamples} * static_cast<uint32_t>(clockRate) / 8000);
}

int audioPayloadTypeOf(int kvCodecId) {
  const AudioRow* row = findRow(kvCodecId);
  return row == nullptr ? -1 : row->payloadType;
}

std::vector<int> audioCodecIds() {
  std::vector<int> ids;
  for (const AudioRow& row : kAudioRows) ids.push_back(row.id);
  return ids;
}

}  // namespace tesmar
