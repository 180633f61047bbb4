// Codec states through their descriptions: the chunk queues, the fall-back
// decoding, and every row's encode and decode with its frame sizes.
#include "tesmar/codec_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <speex/speex.h>

#include "shared/tests/trace_capture.h"
#include "tesmar/codec_table.h"

namespace tesmar {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes tonePacket(size_t samples, size_t offset, double hz = 440.0, double amplitude = 8000.0) {
  Bytes out(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    const auto s = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(offset + i) / 8000.0));
    std::memcpy(out.data() + 2 * i, &s, 2);
  }
  return out;
}

double energy(const Bytes& pcm) {
  double sum = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, pcm.data() + i, 2);
    sum += static_cast<double>(s) * s;
  }
  return pcm.empty() ? 0 : sum / static_cast<double>(pcm.size() / 2);
}

// Real frames of a tone (the codecs that check their bits need them), cut
// to bytes; empty when the state codes nothing.
Bytes encodedPayload(CCodecState& state, int payloadType, size_t bytes) {
  Bytes payload;
  for (size_t at = 0; payload.size() < bytes; at += 160) {
    const Bytes pcm = tonePacket(160, at);
    uint8_t frame[512];
    const size_t n = state.encode(pcm.data(), pcm.size(), frame, sizeof frame, payloadType);
    if (n == 0) return {};
    payload.insert(payload.end(), frame, frame + n);
  }
  payload.resize(bytes);
  return payload;
}

TEST(CodecStateQueues, FramesComeOutAsSoonAsTheyAreWhole) {
  auto media = createAudioDescription(70);
  CCodecState* state = media->createCodecState();
  const Bytes packet(320, 1);
  // 320-byte frames: one per packet, none held back.
  std::vector<bool> ready;
  for (int i = 0; i < 5; ++i) {
    ready.push_back(state->addInputData(packet.data(), packet.size()));
    const Bytes frame = state->takeFrame(state->frameSize(), state->inputQueue());
    EXPECT_EQ(frame.empty(), !ready.back()) << i;
  }
  EXPECT_EQ(ready, (std::vector<bool>{true, true, true, true, true}));
  EXPECT_TRUE(state->inputQueue().empty());

  // 480-byte frames (iLBC 30 ms): two for every three packets.
  auto ilbc = createAudioDescription(40);
  CCodecState* wide = ilbc->createCodecState();
  ASSERT_EQ(wide->frameSize(), 480u);
  std::vector<int> framesAfter;
  for (int i = 1; i <= 10; ++i) {
    wide->addInputData(packet.data(), packet.size());
    if (!wide->takeFrame(480, wide->inputQueue()).empty()) framesAfter.push_back(i);
  }
  EXPECT_EQ(framesAfter, (std::vector<int>{2, 3, 5, 6, 8, 9}));

  // Playback keeps nothing in reserve; a part chunk is dropped and a
  // half packet waits for its other half.
  EXPECT_TRUE(state->addOutputData(packet.data(), 320));
  EXPECT_EQ(state->takeFrame(320, state->outputQueue()).size(), 320u);
  EXPECT_TRUE(state->outputQueue().empty());
  EXPECT_FALSE(state->addOutputData(packet.data(), 250));
  EXPECT_EQ(state->outputQueue().size(), 1u);
  EXPECT_TRUE(state->takeFrame(320, state->outputQueue()).empty());
  EXPECT_TRUE(state->addOutputData(packet.data(), 160));
  EXPECT_EQ(state->takeFrame(320, state->outputQueue()).size(), 320u);
}

// The per-packet path takes its frames into a buffer on the stack (no
// allocation a packet): every codec's frame must fit it, and a frame that
// does not fit stays queued instead of being cut or lost.
TEST(CodecStateQueues, EveryFrameFitsThePacketBufferAndOneThatDoesNotStaysQueued) {
  for (int id = 0; id < CMediaDescription::kTelephoneEventId; ++id) {
    auto media = createAudioDescription(id);
    if (!media) continue;
    CCodecState* state = media->createCodecState();
    EXPECT_LE(state->frameSize(), CCodecState::kMaxFrameBytes) << "codec " << id;
  }
  auto media = createAudioDescription(40);  // iLBC 30 ms: the largest frame
  CCodecState* state = media->createCodecState();
  const Bytes packet = tonePacket(160, 0);
  for (int i = 0; i < 2; ++i) state->addInputData(packet.data(), packet.size());
  uint8_t frame[CCodecState::kMaxFrameBytes];
  EXPECT_EQ(state->takeFrame(480, state->inputQueue(), frame, 479), 0u);
  EXPECT_EQ(state->takeFrame(480, state->inputQueue(), nullptr, sizeof frame), 0u);
  ASSERT_EQ(state->inputQueue().size(), 4u) << "a refused frame stays queued";
  ASSERT_EQ(state->takeFrame(480, state->inputQueue(), frame, sizeof frame), 480u);
  EXPECT_TRUE(std::equal(packet.begin(), packet.end(), frame));
  EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + 160, frame + 320));
  EXPECT_EQ(state->inputQueue().size(), 1u);
}

// A call's packets pass through the chunk queues without an allocation:
// once grown to what a packet needs, the queues keep their block, and
// chunks come out in order across its wrap and its growth.
TEST(CodecStateQueues, ChunksKeepTheirOrderAndTheQueuesStopGrowingOnceAPacketFits) {
  CCodecState::ChunkQueue queue;
  const auto chunk = [](int n) {
    CCodecState::Chunk c{};
    c.fill(static_cast<uint8_t>(n));
    return c;
  };
  int pushed = 0, popped = 0;
  // Uneven pushes and pops: it wraps, then grows while wrapped.
  for (const auto& [push, pop] : std::vector<std::pair<int, int>>{{3, 2}, {3, 3}, {9, 4}, {2, 7}, {1, 2}}) {
    for (int i = 0; i < push; ++i) queue.push_back(chunk(pushed++));
    for (int i = 0; i < pop; ++i) {
      ASSERT_FALSE(queue.empty());
      EXPECT_EQ(queue.front()[0], static_cast<uint8_t>(popped++));
      queue.pop_front();
    }
    EXPECT_EQ(queue.size(), static_cast<size_t>(pushed - popped));
  }
  EXPECT_TRUE(queue.empty());

  // Both directions of a call, G.711 and iLBC 30 ms: after the first
  // packets nothing grows.
  for (int id : {70, 40}) {
    SCOPED_TRACE(id);
    auto media = createAudioDescription(id);
    CCodecState* state = media->createCodecState();
    const Bytes packet = tonePacket(160, 0);
    uint8_t frame[CCodecState::kMaxFrameBytes];
    size_t inputCapacity = 0, outputCapacity = 0;
    for (int i = 0; i < 500; ++i) {
      state->addInputData(packet.data(), packet.size());
      while (state->takeFrame(state->frameSize(), state->inputQueue(), frame, sizeof frame) > 0) {
      }
      state->addOutputData(packet.data(), packet.size());
      while (state->takeFrame(320, state->outputQueue(), frame, sizeof frame) > 0) {
      }
      if (i == 10) {
        inputCapacity = state->inputQueue().capacity();
        outputCapacity = state->outputQueue().capacity();
      }
    }
    EXPECT_EQ(state->inputQueue().capacity(), inputCapacity);
    EXPECT_EQ(state->outputQueue().capacity(), outputCapacity);
  }
}

TEST(CodecStateFallback, TelephoneEventsAndComfortNoise) {
  auto media = createAudioDescription(70);  // PCMU
  CCodecState* state = media->createCodecState();
  uint8_t out[400];
  const uint8_t end[] = {0x0B, 0x8A, 0x03, 0x20};
  const uint8_t notEnd[] = {0x0B, 0x0A, 0x03, 0x20};
  EXPECT_EQ(state->decode(end, 4, out, sizeof out, 101), 1u);
  EXPECT_EQ(out[0], 0x0B);
  EXPECT_EQ(state->decode(notEnd, 4, out, sizeof out, 101), 0u);
  EXPECT_EQ(state->decode(end, 3, out, sizeof out, 101), 0u);

  // A PCMA packet at a PCMU state: 20 ms of comfort noise in -16..16.
  const Bytes alaw(160, 0xD5);
  ASSERT_EQ(state->decode(alaw.data(), alaw.size(), out, sizeof out, 8), 320u);
  int16_t lowest = 0, highest = 0;
  for (size_t i = 0; i < 160; ++i) {
    int16_t s;
    std::memcpy(&s, out + 2 * i, 2);
    lowest = std::min(lowest, s);
    highest = std::max(highest, s);
  }
  EXPECT_GE(lowest, -16);
  EXPECT_LE(highest, 16);
  EXPECT_LT(lowest, highest) << "noise, not a constant";
  EXPECT_EQ(state->decode(alaw.data(), alaw.size(), out, 319, 8), 0u) << "no room for 20 ms";

  // Once negotiated, events travel on their own payload type only.
  state->setTelephoneEventPayloadType(100);
  EXPECT_EQ(state->decode(end, 4, out, sizeof out, 100), 1u);
  EXPECT_EQ(state->decode(end, 4, out, sizeof out, 101), 320u);
}

struct RowSizes {
  int id;
  size_t pcmIn;    // bytes one encode takes
  size_t payload;  // bytes it gives for a tone
  size_t pcmOut;   // bytes one payload decodes to
};

// Every row with a codec on this system, at its frame size.
const RowSizes kAvailable[] = {
    {0, 320, 160, 320},  {1, 320, 160, 320},  {10, 320, 160, 320}, {11, 320, 80, 320},  {12, 480, 24, 480},
    {20, 320, 100, 320}, {21, 320, 80, 320},  {22, 320, 60, 320},  {23, 320, 40, 320},  {24, 320, 100, 320},
    {25, 320, 80, 320},  {26, 320, 60, 320},  {27, 320, 40, 320},  {30, 320, 33, 320},  {40, 480, 50, 480},
    {50, 320, 62, 320},  {60, 320, 320, 320}, {70, 320, 160, 320}, {71, 320, 160, 320}, {80, 320, 20, 320},
    {81, 320, 40, 320},
};

TEST(CodecStateRows, EveryAvailableRowCodesItsFrames) {
  for (const RowSizes& row : kAvailable) {
    SCOPED_TRACE(row.id);
    auto media = createAudioDescription(row.id);
    CCodecState* state = media->createCodecState();
    ASSERT_TRUE(state->isReady());
    EXPECT_EQ(state->frameSize(), row.pcmIn);
    const int pt = media->payloadType;
    Bytes decoded;
    Bytes input;
    for (size_t frame = 0; frame < 25; ++frame) {
      const Bytes pcm = tonePacket(row.pcmIn / 2, frame * row.pcmIn / 2);
      uint8_t payload[1024];
      const size_t n = state->encode(pcm.data(), pcm.size(), payload, sizeof payload, pt);
      ASSERT_EQ(n, row.payload) << "frame " << frame;
      uint8_t out[4096];
      const size_t m = state->decode(payload, n, out, sizeof out, pt);
      ASSERT_EQ(m, row.pcmOut) << "frame " << frame;
      if (frame >= 5) {
        decoded.insert(decoded.end(), out, out + m);
        input.insert(input.end(), pcm.begin(), pcm.end());
      }
    }
    // The tone comes back at about its power (codec delay aside).
    const double ratio = energy(decoded) / energy(input);
    EXPECT_GT(ratio, 0.5);
    EXPECT_LT(ratio, 2.0);
    // The wrong input size codes nothing.
    const Bytes odd(row.pcmIn + 2, 0);
    uint8_t payload[1024];
    EXPECT_EQ(state->encode(odd.data(), odd.size(), payload, sizeof payload, pt), 0u);
  }
}

TEST(CodecStateRows, UnavailableRowsCodeNothing) {
  // Rows whose codec this system lacks (none where every library is
  // installed), and a speech-kit row of an id the kit has no codec for.
  std::vector<std::unique_ptr<CMediaDescription>> rows;
  for (int id = 0; id < CMediaDescription::kTelephoneEventId; ++id) {
    auto media = createAudioDescription(id);
    if (media && !media->isAvailable()) rows.push_back(std::move(media));
  }
  auto unknown = createAudioDescription(10);
  unknown->kvCodecId = 13;
  rows.push_back(std::move(unknown));
  for (const auto& media : rows) {
    SCOPED_TRACE(media->kvCodecId);
    CCodecState* state = media->createCodecState();
    EXPECT_FALSE(state->isReady());
    const Bytes pcm = tonePacket(state->frameSize() / 2, 0);
    uint8_t out[4096];
    EXPECT_EQ(state->encode(pcm.data(), pcm.size(), out, sizeof out, media->payloadType), 0u)
        << "no zero-filled frames";
    // Received packets give nothing audible: nothing, or comfort noise.
    const Bytes payload(50, 0x11);
    const size_t n = state->decode(payload.data(), payload.size(), out, sizeof out, media->payloadType);
    EXPECT_LE(energy(Bytes(out, out + n)), 16.0 * 16.0);
  }
}

TEST(CodecStateRows, LongerPacketsDecodeWhole) {
  // Peers that honour a 30 ms ptime send one and a half of our frames.
  struct Case {
    int id;
    size_t payload;
    size_t pcm;
  };
  for (const Case c : {Case{21, 120, 480}, Case{20, 150, 480}, Case{22, 90, 480}, Case{23, 60, 480},
                       Case{30, 66, 640}, Case{60, 480, 480}, Case{70, 240, 480}, Case{0, 240, 480},
                       Case{80, 30, 480}, Case{81, 60, 480}}) {
    SCOPED_TRACE(c.id);
    auto media = createAudioDescription(c.id);
    CCodecState* state = media->createCodecState();
    const Bytes payload = encodedPayload(*state, media->payloadType, c.payload);
    ASSERT_EQ(payload.size(), c.payload);
    uint8_t out[4096];
    EXPECT_EQ(state->decode(payload.data(), payload.size(), out, sizeof out, media->payloadType), c.pcm);
  }
}

TEST(CodecStateRows, SpeexPacketsWithSeveralFrames) {
  // Two frames back to back in one packet, as a 40 ms sender packs them.
  void* encoder = speex_encoder_init(&speex_nb_mode);
  SpeexBits bits;
  speex_bits_init(&bits);
  for (int frame = 0; frame < 2; ++frame) {
    Bytes pcm = tonePacket(160, static_cast<size_t>(frame) * 160);
    speex_encode_int(encoder, reinterpret_cast<spx_int16_t*>(pcm.data()), &bits);
  }
  char packed[256];
  const int n = speex_bits_write(&bits, packed, sizeof packed);
  speex_bits_destroy(&bits);
  speex_encoder_destroy(encoder);
  auto media = createAudioDescription(50);
  CCodecState* state = media->createCodecState();
  uint8_t out[4096];
  EXPECT_EQ(state->decode(reinterpret_cast<uint8_t*>(packed), static_cast<size_t>(n), out, sizeof out, 97), 640u);
  EXPECT_EQ(state->decode(reinterpret_cast<uint8_t*>(packed), static_cast<size_t>(n), out, 500, 97), 320u);
  // A first bit of 1 (a wideband layer) is no frame of ours.
  const uint8_t wideband[] = {0xFF, 0x00, 0x11, 0x22};
  EXPECT_EQ(state->decode(wideband, sizeof wideband, out, sizeof out, 97), 0u);
}

TEST(CodecStateRows, DecodingStopsAtTheOutputCapacity) {
  struct Case {
    int id;
    size_t payload;
    size_t capacity;
    size_t pcm;
  };
  for (const Case c : {Case{70, 3000, 4096, 4096}, Case{0, 3000, 1001, 1000}, Case{21, 2000, 4096, 4096},
                       Case{30, 33 * 20, 4096, 3840}, Case{60, 4000, 3000, 3000}, Case{80, 200, 1000, 960}}) {
    SCOPED_TRACE(c.id);
    auto media = createAudioDescription(c.id);
    CCodecState* state = media->createCodecState();
    const Bytes payload = encodedPayload(*state, media->payloadType, c.payload);
    ASSERT_EQ(payload.size(), c.payload);
    std::vector<uint8_t> out(c.capacity + 64, 0xAB);
    EXPECT_EQ(state->decode(payload.data(), payload.size(), out.data(), c.capacity, media->payloadType), c.pcm);
    for (size_t i = c.capacity; i < out.size(); ++i) ASSERT_EQ(out[i], 0xAB) << "written past the capacity";
  }
}

TEST(CodecStateRows, BadPayloadsAreRefused) {
  testing::TraceCapture traces;
  auto gsm = createAudioDescription(30);
  CCodecState* state = gsm->createCodecState();
  uint8_t out[4096];
  const Bytes shortFrame(32, 0);
  EXPECT_EQ(state->decode(shortFrame.data(), shortFrame.size(), out, sizeof out, 3), 0u);
  EXPECT_EQ(traces.countNested("Invalid packet size. '32' bytes received. '33' bytes expected."), 1);
  auto g726 = createAudioDescription(20);  // groups of 5 bytes
  EXPECT_EQ(g726->createCodecState()->decode(shortFrame.data(), 33, out, sizeof out, 102), 0u);
  auto pcm = createAudioDescription(60);
  EXPECT_EQ(pcm->createCodecState()->decode(shortFrame.data(), 31, out, sizeof out, 11), 0u);
  // A G.711 state told of a foreign packet says so.
  auto pcmu = createAudioDescription(70);
  pcmu->createCodecState()->decode(shortFrame.data(), 32, out, sizeof out, 8);
  EXPECT_EQ(traces.countNested("Packet with payload type '8' received. '0' expected."), 1);
}

TEST(CodecStateRows, IlbcFollowsThePeersFrameSize) {
  testing::TraceCapture traces;
  auto media = createAudioDescription(40);  // 30 ms: no ptime from the peer
  auto* state = dynamic_cast<CCodec_PCM_iLBC*>(media->createCodecState());
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(state->isReady());
  EXPECT_EQ(state->modeMs(), 30);
  // 20 ms frames from a peer that codes them.
  auto peerRow = createAudioDescription(40);
  peerRow->packetTime = 20;
  CCodecState* peer = peerRow->createCodecState();
  ASSERT_EQ(peer->frameSize(), 320u);
  const Bytes p1 = encodedPayload(*peer, 98, 38);
  const Bytes p2 = encodedPayload(*peer, 98, 38);
  ASSERT_EQ(p1.size(), 38u);
  uint8_t out[4096];
  // The first 38-byte packet switches the state and is dropped; the next
  // decodes to 20 ms, and the encoder now takes 20 ms frames.
  EXPECT_EQ(state->decode(p1.data(), p1.size(), out, sizeof out, 98), 0u);
  EXPECT_EQ(traces.countNested("Incoming 20ms frame size detected. Switching codec state."), 1);
  EXPECT_EQ(state->modeMs(), 20);
  EXPECT_EQ(state->frameSize(), 320u);
  EXPECT_EQ(state->decode(p2.data(), p2.size(), out, sizeof out, 98), 320u);
  const Bytes pcm20 = tonePacket(160, 0);
  EXPECT_EQ(state->encode(pcm20.data(), pcm20.size(), out, sizeof out, 98), 38u);
  const Bytes pcm30 = tonePacket(240, 0);
  EXPECT_EQ(state->encode(pcm30.data(), pcm30.size(), out, sizeof out, 98), 0u);
  // And back on 50-byte packets.
  const Bytes big(50, 0x10);
  EXPECT_EQ(state->decode(big.data(), big.size(), out, sizeof out, 98), 0u);
  EXPECT_EQ(traces.countNested("Incoming 30ms frame size detected. Switching codec state."), 1);
  EXPECT_EQ(state->frameSize(), 480u);
  // Sizes of neither mode are ignored.
  for (size_t bad : {1u, 37u, 49u, 51u, 99u}) {
    const Bytes junk(bad, 0x55);
    EXPECT_EQ(state->decode(junk.data(), junk.size(), out, sizeof out, 98), 0u) << bad;
  }
  EXPECT_EQ(traces.countNested("Invalid incoming frame size 37 detected. Ignoring packet."), 1);
  EXPECT_EQ(state->modeMs(), 30);
}

TEST(CodecStateRows, IlbcPacketsOfSeveralFramesAndLosses) {
  auto media = createAudioDescription(40);
  CCodecState* state = media->createCodecState();
  // Two 30 ms frames in one packet (a 60 ms ptime): as many as fit.
  Bytes payload;
  uint8_t out[4096];
  for (size_t frame = 0; frame < 2; ++frame) {
    const Bytes pcm = tonePacket(240, frame * 240);
    const size_t n = state->encode(pcm.data(), pcm.size(), out, sizeof out, 98);
    ASSERT_EQ(n, 50u);
    payload.insert(payload.end(), out, out + n);
  }
  EXPECT_EQ(state->decode(payload.data(), payload.size(), out, sizeof out, 98), 960u);
  EXPECT_EQ(state->decode(payload.data(), payload.size(), out, 700, 98), 480u);
  EXPECT_EQ(state->decode(payload.data(), payload.size(), out, 400, 98), 0u);
  // A lost frame: the decoder's concealment, at a level near the audio's.
  const size_t n = state->concealLoss(1, out, sizeof out);
  ASSERT_EQ(n, 480u);
  EXPECT_GT(energy(Bytes(out, out + n)), 100.0 * 100.0);
  EXPECT_EQ(state->concealLoss(3, out, 1000), 960u) << "whole frames that fit";
  // How many frames a lost packet like one that came held: only whole
  // frames of the codec's own mode and payload type count.
  EXPECT_EQ(state->framesIn(100, 98), 2);
  EXPECT_EQ(state->framesIn(50, 98), 1);
  EXPECT_EQ(state->framesIn(38, 98), 0) << "the other mode";
  EXPECT_EQ(state->framesIn(50, 0), 0) << "another payload type";
  // Codecs without a concealment of their own write nothing.
  auto pcmu = createAudioDescription(70);
  EXPECT_EQ(pcmu->createCodecState()->concealLoss(1, out, sizeof out), 0u);
  EXPECT_EQ(pcmu->createCodecState()->framesIn(160, 0), 0);
}

TEST(CodecStateRows, KitRowsTraceTheirSelection) {
  testing::TraceCapture traces;
  auto g729 = createAudioDescription(80);
  auto* state = dynamic_cast<CCodec_PCM_IPP*>(g729->createCodecState());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->selectedBitRate(), 8000);
  auto g723 = createAudioDescription(12);
  EXPECT_EQ(g723->createCodecState()->frameSize(), 480u);
  // A bit rate the codec does not list falls back to its last rate.
  auto g726 = createAudioDescription(25);
  g726->bitRate = 12345;
  auto* fallback = dynamic_cast<CCodec_PCM_IPP*>(g726->createCodecState());
  EXPECT_EQ(fallback->selectedBitRate(), 40000);
  EXPECT_EQ(traces.countNested("Selecting codec: IPP_G729I"), 1);
  EXPECT_EQ(traces.countNested("Selecting codec: IPP_G723.1"), 1);
  EXPECT_EQ(traces.countNested("selected bitrate: '8000'"), 1);
  EXPECT_EQ(traces.countNested("selected bitrate: '40000'"), 1);
  EXPECT_GE(traces.countNested("init encoder successfully"), 3);
  EXPECT_GE(traces.countNested("init decoder successfully"), 3);
}

TEST(CodecStateRows, G726DirectionsAreIndependent) {
  auto a = createAudioDescription(21);
  auto b = createAudioDescription(21);
  CCodecState* sa = a->createCodecState();
  CCodecState* sb = b->createCodecState();
  uint8_t first[80], second[80], junk[4096];
  const Bytes p1 = tonePacket(160, 0), p2 = tonePacket(160, 160);
  ASSERT_EQ(sa->encode(p1.data(), 320, first, 80, 2), 80u);
  ASSERT_EQ(sb->encode(p1.data(), 320, first, 80, 2), 80u);
  // Decoding on one state between its two encodes changes nothing sent.
  for (int i = 0; i < 5; ++i) sa->decode(first, 80, junk, sizeof junk, 2);
  uint8_t other[80];
  ASSERT_EQ(sa->encode(p2.data(), 320, second, 80, 2), 80u);
  ASSERT_EQ(sb->encode(p2.data(), 320, other, 80, 2), 80u);
  EXPECT_EQ(0, std::memcmp(second, other, 80));
}

}  // namespace
}  // namespace tesmar
