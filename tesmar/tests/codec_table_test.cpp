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
  int packetTime;
  int bitRate;
  const char* fmtp;
  const char* description;
  bool available;
};

const Row kRows[] = {
    {0, "CMediaG711a", 8, "PCMA", 20, 64000, "", "PCMA (G.711 a)", true},
    {1, "CMediaIPP", 8, "PCMA", 20, 64000, "", "PCMA (G.711 a) I", true},
    {10, "CMediaIPP", 9, "G722", 20, 64000, "bitrate=64000", "G.722 I", true},
    {11, "CMediaIPP", 105, "G7221", 20, 32000, "bitrate=32000", "G.722.1 I", true},
    {12, "CMediaIPP", 4, "G723", 20, 6300, "bitrate=6300", "G.723.1 6,3 kBit I", true},
    {20, "CMediaG726", 102, "G726-40", 10, 40000, "bitrate=40000", "G.726 40 kBit", true},
    {21, "CMediaG726", 2, "G726-32", 10, 32000, "bitrate=32000", "G.726 32 kBit", true},
    {22, "CMediaG726", 103, "G726-24", 10, 24000, "bitrate=24000", "G.726 24 kBit", true},
    {23, "CMediaG726", 104, "G726-16", 10, 16000, "bitrate=16000", "G.726 16 kBit", true},
    {24, "CMediaIPP", 102, "G726-40", 20, 40000, "bitrate=40000", "G.726 40 kBit I", true},
    {25, "CMediaIPP", 2, "G726-32", 20, 32000, "bitrate=32000", "G.726 32 kBit", true},
    {26, "CMediaIPP", 103, "G726-24", 20, 24000, "bitrate=24000", "G.726 24 kBit I", true},
    {27, "CMediaIPP", 104, "G726-16", 20, 16000, "bitrate=16000", "G.726 16 kBit I", true},
    {30, "CMediaGSM", 3, "GSM", 10, -1, "", "GSM 6.10", true},
    {40, "CMediaiLBC", 98, "iLBC", 30, -1, "mode=30", "iLBC", true},
    {50, "CMediaSpeex", 97, "SPEEX", 20, -1, "", "Speex", true},
    {60, "CMediaPCM16", 11, "PCM", 0, 16000, "", "PCM 16", true},
    {70, "CMediaG711u", 0, "PCMU", 20, 64000, "", "PCMU (G.711 u) I", true},
    {71, "CMediaIPP", 0, "PCMU", 20, 64000, "", "PCMU (G.711 u) I", true},
    {80, "CMediaIPP", 18, "G729", 20, 8000, "annexb=yes", "G.729 I", true},
    {81, "CMediaIPP", 15, "G728", 20, 16000, "", "G.728 I", true},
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
    EXPECT_EQ(m->clockRate, 8000);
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
