#include "tesmar/media_data.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shared/tests/trace_capture.h"
#include "tesmar/codec_state.h"
#include "tesmar/codec_table.h"

namespace tesmar {
namespace {

using Entries = std::vector<std::pair<int, int>>;  // KV codec id, payload type

Entries entriesOf(const CMediaData::MediaList& list) {
  Entries out;
  for (const auto& m : list) out.emplace_back(m->kvCodecId, m->payloadType);
  return out;
}

TEST(CodecRanking, AudioLists) {
  struct Case {
    const char* ranking;
    Entries entries;
  };
  const Case cases[] = {
      {"70 0 101", {{70, 0}, {0, 8}, {110, 101}}},
      {"71 70", {{71, 0}, {110, 101}}},
      {"20 24", {{20, 102}, {110, 101}}},
      {"80 81", {{80, 18}, {81, 15}, {110, 101}}},  // both: payload types 18 and 15
      {"40 70", {{40, 98}, {70, 0}, {110, 101}}},   // iLBC is our own
      {"11 10", {{11, 105}, {10, 9}, {110, 101}}},  // G.722.1 is our own
      {"70  0\t\t30 ", {{70, 0}, {0, 8}, {30, 3}, {110, 101}}},
      {"abc 70 -70 7x 0", {{70, 0}, {0, 8}, {110, 101}}},  // not read as PCMA
      {"999 3 2", {{110, 101}}},
      {"  ", {{110, 101}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    CMediaData data(c.ranking, nullptr);
    EXPECT_EQ(entriesOf(data.sAudioMediaList), c.entries) << '"' << c.ranking << '"';
    EXPECT_TRUE(data.sVideoMediaList.empty());
  }
  CMediaData none(nullptr, nullptr);
  EXPECT_TRUE(none.sAudioMediaList.empty());
  EXPECT_FALSE(none.hasTelephoneEvent());
  EXPECT_EQ(none.getTelephoneEventPayloadType(), -1);
}

TEST(CodecRanking, TheMainProgramsRanking) {
  CMediaData data("0 12 20 21 22 23 30 40 50 60 70 80", "0");
  std::vector<int> payloadTypes;
  for (const auto& m : data.sAudioMediaList) payloadTypes.push_back(m->payloadType);
  EXPECT_EQ(payloadTypes, (std::vector<int>{8, 4, 102, 2, 103, 104, 3, 98, 97, 11, 0, 18, 101}));
  EXPECT_TRUE(data.hasTelephoneEvent());
  EXPECT_EQ(data.getTelephoneEventPayloadType(), 101);
  EXPECT_TRUE(data.checkForEqualPayloadType(97));
  EXPECT_TRUE(data.checkForEqualPayloadType(98));
  EXPECT_FALSE(data.checkForEqualPayloadType(105));
  ASSERT_EQ(data.sVideoMediaList.size(), 1u);
  EXPECT_EQ(data.sVideoMediaList[0]->payloadType, 34);
}

TEST(CodecRanking, RowsKeepTheirOwnValues) {
  CMediaData ipp("24", nullptr);
  ASSERT_EQ(ipp.sAudioMediaList.size(), 2u);
  EXPECT_EQ(ipp.sAudioMediaList[0]->encodingName, "G726-40");
  EXPECT_EQ(ipp.sAudioMediaList[0]->packetTime, 20);
  CMediaData own("20", nullptr);
  EXPECT_EQ(own.sAudioMediaList[0]->encodingName, "G726-40");
  EXPECT_EQ(own.sAudioMediaList[0]->packetTime, 10);
  // A telephone event moved to another payload type is still found.
  own.sAudioMediaList[1]->payloadType = 100;
  EXPECT_EQ(own.getTelephoneEventPayloadType(), 100);
}

TEST(CodecRanking, VideoLists) {
  struct Case {
    const char* ranking;
    size_t entries;
  };
  for (const Case c : {Case{"0 0", 2}, Case{"1 2", 0}, Case{"0", 1}, Case{"x 0", 1}, Case{"", 0}}) {
    CMediaData data(nullptr, c.ranking);
    EXPECT_EQ(data.sVideoMediaList.size(), c.entries) << c.ranking;
    for (const auto& m : data.sVideoMediaList) EXPECT_EQ(m->kvCodecId, 0);
  }
}

TEST(CodecRanking, OfferedExactlyWhenTheCodecWorks) {
  // Every audio row of the table: in the list from its id alone exactly
  // when a state of its own sets up and codes.
  for (int id = 0; id < 110; ++id) {
    auto row = createAudioDescription(id);
    if (!row) continue;
    SCOPED_TRACE(id);
    const CCodecState* state = row->createCodecState();
    const bool works = state != nullptr && state->isReady();
    EXPECT_EQ(row->isAvailable(), works);
    CMediaData data(std::to_string(id).c_str(), nullptr);
    const Entries expected = works ? Entries{{id, row->payloadType}, {110, 101}} : Entries{{110, 101}};
    EXPECT_EQ(entriesOf(data.sAudioMediaList), expected);
  }
}

TEST(CodecRanking, TracesWhatItSkips) {
  testing::TraceCapture traces;
  // A row whose codec is not here, while there is one.
  int missing = -1;
  for (int id = 0; id < CMediaDescription::kTelephoneEventId && missing < 0; ++id) {
    auto row = createAudioDescription(id);
    if (row && !row->isAvailable()) missing = id;
  }
  const std::string ranking = "70 71 " + std::to_string(missing < 0 ? 40 : missing) + " -70";
  CMediaData data(ranking.c_str(), "1");
  data.setAudioCodecRank("0");
  EXPECT_EQ(entriesOf(data.sAudioMediaList), (Entries{{0, 8}, {110, 101}}));
  EXPECT_EQ(traces.countNested("KVCodecRanking is: '" + ranking + "'"), 1);
  EXPECT_EQ(traces.countNested("skipping doubled class for payload type '0'"), 1);
  if (missing >= 0) {
    EXPECT_EQ(traces.countNested("skipping unavailable codec KVCodecID: '" + std::to_string(missing) + "' (" +
                                 createAudioDescription(missing)->description + ")"),
              1);
  }
  EXPECT_EQ(traces.countNested("skipping invalid KVCodecID '-70'"), 1);
  EXPECT_EQ(traces.countNested("Adding media KVCodecID: '70' with Payload type: '0' to sAudioMediaList"), 1);
  EXPECT_EQ(traces.countNested("Adding media KVCodecID: '110' with Payload type: '101' to sAudioMediaList"), 2);
  EXPECT_EQ(traces.countNested("Cleanup former sAudioMediaList"), 1);
}

TEST(CodecRanking, Tokens) {
  std::vector<std::string> skipped;
  EXPECT_EQ(parseCodecRanking(" 1  22\t333 x4 5x 000000001 1234567890 ", &skipped),
            (std::vector<int>{1, 22, 333, 1}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"x4", "5x", "1234567890"}));
  EXPECT_TRUE(parseCodecRanking(nullptr).empty());
}

}  // namespace
}  // namespace tesmar
