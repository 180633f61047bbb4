// Our iLBC per frame in both modes (encode, decode with and without the
// enhancer), beside FFmpeg's iLBC decoder on the same frames.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/speech_signal.h"
#include "tesmar/ilbc/ilbc.h"

namespace {

// Times the tesmar iLBC encoder and decoder, and libavcodec's decoder, at one frame per iteration.
// pcm() supplies the samples and stream() encodes them for both decoders, ahead of the timed
// loops. The codec objects live across iterations, so they keep their state when the input wraps
// from the last frame to the first.
constexpr int kFrames = 100;

// Quieter than the other benchmarks' signal: iLBC's own test level.
std::vector<int16_t> pcm(int samples) {
  return qxbench::speechLike(static_cast<size_t>(samples) * kFrames,
                             {.lowAmplitude = 6000.0, .highAmplitude = 3000.0, .noiseAmplitude = 2000.0});
}

std::vector<uint8_t> stream(int ms) {
  tesmar::ilbc::Encoder encoder(ms);
  const auto& mode = encoder.mode();
  const std::vector<int16_t> in = pcm(mode.blockSamples);
  std::vector<uint8_t> out(mode.frameBytes * kFrames);
  // In 20 ms mode a frame is 160 samples in and 38 bytes out, so frame 2 reads from sample 320 and
  // writes from byte 76.
  for (int f = 0; f < kFrames; ++f) encoder.encode(in.data() + f * mode.blockSamples, out.data() + f * mode.frameBytes);
  return out;
}

void BM_OursIlbcEncode(benchmark::State& state, int ms) {
  tesmar::ilbc::Encoder encoder(ms);
  const auto& mode = encoder.mode();
  const std::vector<int16_t> in = pcm(mode.blockSamples);
  // Room for either mode: a 30 ms frame takes 50 bytes, a 20 ms one 38.
  uint8_t frame[50];
  int f = 0;
  for (auto _ : state) {
    encoder.encode(in.data() + f * mode.blockSamples, frame);
    benchmark::DoNotOptimize(frame);
    f = (f + 1) % kFrames;
  }
}
BENCHMARK_CAPTURE(BM_OursIlbcEncode, 20ms, 20);
BENCHMARK_CAPTURE(BM_OursIlbcEncode, 30ms, 30);

void BM_OursIlbcDecode(benchmark::State& state, int ms, bool enhancer) {
  const std::vector<uint8_t> frames = stream(ms);
  tesmar::ilbc::Decoder decoder(ms, enhancer);
  const auto& mode = decoder.mode();
  // Sized for the longest block, so one buffer serves both modes.
  int16_t out[tesmar::ilbc::kMaxBlock];
  int f = 0;
  for (auto _ : state) {
    decoder.decode(frames.data() + f * mode.frameBytes, out);
    benchmark::DoNotOptimize(out);
    f = (f + 1) % kFrames;
  }
}
// FFmpeg's decoder has no enhancer: "plain" is the like-for-like pair.
BENCHMARK_CAPTURE(BM_OursIlbcDecode, 20ms_plain, 20, false);
BENCHMARK_CAPTURE(BM_OursIlbcDecode, 30ms_plain, 30, false);
BENCHMARK_CAPTURE(BM_OursIlbcDecode, 20ms_enhanced, 20, true);
BENCHMARK_CAPTURE(BM_OursIlbcDecode, 30ms_enhanced, 30, true);

void BM_FfmpegIlbcDecode(benchmark::State& state, int ms) {
  const std::vector<uint8_t> frames = stream(ms);
  const auto& mode = tesmar::ilbc::modeParams(ms);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ILBC);
  // A missing decoder leaves ctx null as a failed allocation does, so the one check below covers
  // both.
  AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (ctx == nullptr) {
    state.SkipWithError("no iLBC decoder in libavcodec");
    return;
  }
  ctx->sample_rate = 8000;
  // libavcodec's decoder tells the mode from the block size, 38 bytes for 20 ms and 50 for 30 ms,
  // so this must be set before avcodec_open2.
  ctx->block_align = static_cast<int>(mode.frameBytes);
  av_channel_layout_default(&ctx->ch_layout, 1);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    state.SkipWithError("libavcodec refused the iLBC decoder");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Allocated once at the mode's fixed frame size; the loop only overwrites its bytes.
  av_new_packet(packet, static_cast<int>(mode.frameBytes));
  int f = 0;
  for (auto _ : state) {
    std::memcpy(packet->data, frames.data() + f * mode.frameBytes, mode.frameBytes);
    avcodec_send_packet(ctx, packet);
    // Reads until the decoder has no more frames to give, so that it can accept the next packet.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      benchmark::DoNotOptimize(frame->data[0]);
      av_frame_unref(frame);
    }
    f = (f + 1) % kFrames;
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
}
BENCHMARK_CAPTURE(BM_FfmpegIlbcDecode, 20ms, 20);
BENCHMARK_CAPTURE(BM_FfmpegIlbcDecode, 30ms, 30);

}  // namespace
