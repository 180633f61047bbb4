#include "tesmar/codec_table.h"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

#include "tesmar/codec_state.h"

namespace tesmar {
namespace {

struct Row {
  int id;
  const char* className;
  int payloadType;
  const char* name;
  int clockRate;
  int packetTime;
  int bitRate;
  const char* fmtp;
  const char* description;
  bool available;
};

const Row kRows[] = {
    {0, "CMediaG711a", 8, "PCMA", 8000, 20, 64000, "", "PCMA (G.711 a)", true},
    {1, "CMediaIPP", 8, "PCMA", 8000, 20, 64000, "", "PCMA (G.711 a) I", true},
    {10, "CMediaIPP", 9, "G722", 8000, 20, 64000, "bitrate=64000", "G.722 I", true},
    {11, "CMediaIPP", 105, "G7221", 16000, 20, 32000, "bitrate=32000", "G.722.1 I", true},
    {12, "CMediaIPP", 4, "G723", 8000, 20, 6300, "bitrate=6300", "G.723.1 6,3 kBit I", true},
    {20, "CMediaG726", 102, "G726-40", 8000, 10, 40000, "bitrate=40000", "G.726 40 kBit", true},
    {21, "CMediaG726", 2, "G726-32", 8000, 10, 32000, "bitrate=32000", "G.726 32 kBit", true},
    {22, "CMediaG726", 103, "G726-24", 8000, 10, 24000, "bitrate=24000", "G.726 24 kBit", true},
    {23, "CMediaG726", 104, "G726-16", 8000, 10, 16000, "bitrate=16000", "G.726 16 kBit", true},
    {24, "CMediaIPP", 102, "G726-40", 8000, 20, 40000, "bitrate=40000", "G.726 40 kBit I", true},
    {25, "CMediaIPP", 2, "G726-32", 8000, 20, 32000, "bitrate=32000", "G.726 32 kBit", true},
    {26, "CMediaIPP", 103, "G726-24", 8000, 20, 24000, "bitrate=24000", "G.726 24 kBit I", true},
    {27, "CMediaIPP", 104, "G726-16", 8000, 20, 16000, "bitrate=16000", "G.726 16 kBit I", true},
    {30, "CMediaGSM", 3, "GSM", 8000, 10, -1, "", "GSM 6.10", true},
    {40, "CMediaiLBC", 98, "iLBC", 8000, 30, -1, "mode=30", "iLBC", true},
    {50, "CMediaSpeex", 97, "SPEEX", 8000, 20, -1, "", "Speex", true},
    {60, "CMediaPCM16", 11, "PCM", 8000, 0, 16000, "", "PCM 16", true},
    {70, "CMediaG711u", 0, "PCMU", 8000, 20, 64000, "", "PCMU (G.711 u) I", true},
    {71, "CMediaIPP", 0, "PCMU", 8000, 20, 64000, "", "PCMU (G.711 u) I", true},
    {80, "CMediaIPP", 18, "G729", 8000, 20, 8000, "annexb=yes", "G.729 I", true},
    {81, "CMediaIPP", 15, "G728", 8000, 20, 16000, "", "G.728 I", true},
};

std::string classOf(const CMediaDescription& m) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(m).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : typeid(m).name();
  std::free(name);
  const std::string prefix = "tesmar::";
  return out.rfind(prefix, 0) == 0 ? out.substr(prefix.size()) : out;
}

TEST(CodecTable, EveryAudioRow) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.id);
    auto m = createAudioDescription(row.id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(classOf(*m), row.className);
    EXPECT_EQ(m->kvCodecId, row.id);
    EXPECT_EQ(m->mediaType, 0);
    EXPECT_EQ(m->payloadType, row.payloadType);
    EXPECT_EQ(m->encodingName, row.name);
    EXPECT_EQ(m->clockRate, row.clockRate);
    EXPECT_EQ(m->packetTime, row.packetTime);
    EXPECT_EQ(m->bitRate, row.bitRate);
    EXPECT_EQ(m->formatParameters, row.fmtp);
    EXPECT_EQ(m->packetTimeText, "");
    EXPECT_EQ(m->description, row.description);
    EXPECT_EQ(m->isAvailable(), row.available);
    EXPECT_EQ(m->remoteRank, -1);
    EXPECT_EQ(m->remotePort, 0);
    EXPECT_EQ(m->localPort, 0);
    EXPECT_EQ(m->remoteAddress, "");
    EXPECT_EQ(audioPayloadTypeOf(row.id), row.payloadType);
  }
  for (int unknown : {-1, 2, 99, 101, 110, 1000}) {
    EXPECT_EQ(createAudioDescription(unknown), nullptr) << unknown;
    EXPECT_EQ(audioPayloadTypeOf(unknown), -1) << unknown;
  }
}

// A static payload type offered without an rtpmap line means what RFC
// 3551 gives it; the reserved and the dynamic numbers mean nothing.
TEST(CodecTable, StaticPayloadTypes) {
  struct Case {
    int payloadType;
    const char* name;  // null: none
    int clockRate;
  };
  const Case cases[] = {
      {0, "PCMU", 8000},  {3, "GSM", 8000},   {4, "G723", 8000},   {8, "PCMA", 8000},  {9, "G722", 8000},
      {6, "DVI4", 16000}, {11, "L16", 44100}, {13, "CN", 8000},    {15, "G728", 8000}, {18, "G729", 8000},
      {34, "H263", 90000}, {1, nullptr, 0},   {2, nullptr, 0},     {19, nullptr, 0},   {20, nullptr, 0},
      {35, nullptr, 0},   {96, nullptr, 0},   {101, nullptr, 0},   {127, nullptr, 0},  {-1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payloadType);
    const StaticPayload* type = staticPayloadType(c.payloadType);
    if (c.name == nullptr) {
      EXPECT_EQ(type, nullptr);
      continue;
    }
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->encodingName, c.name);
    EXPECT_EQ(type->clockRate, c.clockRate);
  }
  // Every row with a static number means by it what the table says.
  for (int id : audioCodecIds()) {
    auto row = createAudioDescription(id);
    const StaticPayload* type = staticPayloadType(row->payloadType);
    if (type == nullptr || row->payloadType == 11) continue;  // our linear PCM is no L16/44100
    EXPECT_EQ(row->encodingName, type->encodingName) << id;
    EXPECT_EQ(row->clockRate, type->clockRate) << id;
  }
}

TEST(CodecTable, ClockRatesARowTakes) {
  struct Case {
    int kvCodecId;
    int clockRate;
    bool taken;
  };
  const Case cases[] = {
      {70, 8000, true},  {70, 16000, false}, {10, 8000, true},   {10, 16000, false},
      {11, 16000, true}, {11, 8000, true},   {11, 32000, false}, {11, 48000, false},
  };
  for (const Case& c : cases) {
    auto row = createAudioDescription(c.kvCodecId);
    EXPECT_EQ(takesClockRate(*row, c.clockRate), c.taken) << c.kvCodecId << " at " << c.clockRate;
  }
}

TEST(CodecTable, TimestampStepPerFrame) {
  struct Case {
    size_t frameBytes;
    int clockRate;
    uint32_t step;
  };
  for (const Case& c : {Case{320, 8000, 160}, Case{480, 8000, 240}, Case{320, 16000, 320}, Case{480, 16000, 480},
                        Case{320, 0, 160}, Case{320, -1, 160}, Case{0, 16000, 0}}) {
    EXPECT_EQ(rtpTimestampStep(c.frameBytes, c.clockRate), c.step) << c.frameBytes << " bytes at " << c.clockRate;
  }
}

TEST(CodecTable, TelephoneEventAndVideoRows) {
  auto dtmf = createTelephoneEventDescription();
  EXPECT_EQ(classOf(*dtmf), "CMediaDescription");
  EXPECT_EQ(dtmf->payloadType, 101);
  EXPECT_EQ(dtmf->encodingName, "telephone-event");
  EXPECT_EQ(dtmf->clockRate, 8000);
  EXPECT_EQ(dtmf->formatParameters, "0-15");
  EXPECT_EQ(dtmf->packetTimeText, "30");
  EXPECT_EQ(dtmf->description, "DTMF");
  EXPECT_EQ(dtmf->kvCodecId, 110);
  EXPECT_EQ(dtmf->createCodecState(), nullptr);
  EXPECT_EQ(dtmf->getCodecState(), nullptr);

  auto video = createVideoDescription();
  EXPECT_EQ(classOf(*video), "CMediaH263");
  EXPECT_EQ(video->mediaType, 1);
  EXPECT_EQ(video->payloadType, 34);
  EXPECT_EQ(video->encodingName, "H263");
  EXPECT_EQ(video->clockRate, 90000);
  EXPECT_EQ(video->packetTime, 0);
  EXPECT_EQ(video->bitRate, -1);
  EXPECT_EQ(video->formatParameters, "");
  EXPECT_EQ(video->description, "H.263 Video compression");
  EXPECT_EQ(video->kvCodecId, 0);
  CCodecState* state = video->createCodecState();
  ASSERT_NE(state, nullptr);
  uint8_t in[320] = {}, out[320];
  EXPECT_EQ(state->encode(in, 320, out, sizeof out, 34), 0u);
  EXPECT_EQ(state->decode(in, 320, out, sizeof out, 34), 0u);

  CMediaDescription bare;
  EXPECT_EQ(bare.payloadType, 128);
  EXPECT_EQ(bare.mediaType, -1);
  EXPECT_EQ(bare.clockRate, -1);
  EXPECT_EQ(bare.kvCodecId, -1);
}

TEST(CodecTable, CodecStateIsMadeOnceAndLivesWithItsRow) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.id);
    auto m = createAudioDescription(row.id);
    EXPECT_EQ(m->getCodecState(), nullptr);
    CCodecState* state = m->createCodecState();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(m->createCodecState(), state);
    EXPECT_EQ(m->getCodecState(), state);
    EXPECT_EQ(state->media(), m.get());
    EXPECT_EQ(state->isReady(), row.available);
  }
}

TEST(CodecTable, ILbcModeFollowsThePacketTime) {
  struct Case {
    int packetTime;
    size_t frameSize;
  };
  for (const Case c : {Case{20, 320}, Case{30, 480}, Case{-1, 480}, Case{40, 480}}) {
    auto m = createAudioDescription(40);
    m->packetTime = c.packetTime;
    auto* state = dynamic_cast<CCodec_PCM_iLBC*>(m->createCodecState());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->frameSize(), c.frameSize) << c.packetTime;
  }
}

}  // namespace
}  // namespace tesmar
