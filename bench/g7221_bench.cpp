// Our G.722.1 per 20 ms frame at 24 and 32 kbit/s: the coder alone at
// 16 kHz, the speech kit's frame with the 8 kHz line's rate conversion,
// and FFmpeg's Siren decoder on the same frames (there is no other G.722.1
// encoder or decoder at hand; siren reads the same frame layout).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/speech_signal.h"
#include "tesmar/g7221/g7221.h"
#include "tesmar/speech_kit.h"

namespace {

// Times G.722.1 coding three ways: the bare coder, the speech kit that wraps it with rate
// conversion, and FFmpeg's Siren decoder. The decode cases first encode the shared signal into 100
// frames outside the timed loop, then cycle through them with one long-lived decoder. Since Siren
// turns some frames down, a second pair of cases first filters the stream through Siren and times
// both decoders on what is left. Arguments are bit rates, and they become part of the names that
// main pairs up.
constexpr size_t kFrame = tesmar::g7221::kFrameSamples;
constexpr int kFrames = 100;

// The same tones at 16 kHz: half the radians a sample.
const std::vector<int16_t>& pcm() {
  static const std::vector<int16_t> s = qxbench::speechLike(kFrame * kFrames, {.lowStep = 0.035, .highStep = 0.27});
  return s;
}

// Encodes the whole signal with a single encoder, in order, so that any state it carries from
// frame to frame runs on as in a real call. Each call repeats the work, so callers do it before
// their timed loop.
std::vector<std::vector<uint8_t>> stream(int rate) {
  tesmar::g7221::Encoder enc(rate);
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < kFrames; ++f) {
    // Adds a zeroed frame of the coder's size for this rate, which encode then fills in place:
    // 24000 bit/s over 20 ms is 60 bytes, 32000 is 80.
    frames.emplace_back(enc.frameBytes());
    enc.encode(&pcm()[static_cast<size_t>(f) * kFrame], frames.back().data());
  }
  return frames;
}

void setRate(benchmark::State& state) {
  // kIsRate divides the count by the elapsed time, and one iteration is one frame, so this reads
  // as frames per second.
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OursG7221Encode(benchmark::State& state) {
  tesmar::g7221::Encoder enc(static_cast<int>(state.range(0)));
  // Sized for the larger rate: 32000 * 0.020 / 8 is 80 bytes. At 24000 only 60 are needed.
  uint8_t out[80];
  size_t n = 0;
  for (auto _ : state) {
    enc.encode(&pcm()[(n++ % kFrames) * kFrame], out);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK(BM_OursG7221Encode)->Arg(24000)->Arg(32000);

void BM_OursG7221Decode(benchmark::State& state) {
  // Encoded ahead of the loop, so only decoding is timed.
  const auto frames = stream(static_cast<int>(state.range(0)));
  tesmar::g7221::Decoder dec(static_cast<int>(state.range(0)));
  int16_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    dec.decode(frames[n++ % kFrames].data(), out);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK(BM_OursG7221Decode)->Arg(24000)->Arg(32000);

// Through the speech kit: 160 line samples up to 16 kHz and coded; a
// frame decoded and brought down to 160 line samples.
void BM_OursG7221KitEncode(benchmark::State& state) {
  auto enc =
      tesmar::createSpeechEncoder(tesmar::SpeechCodecId::G7221, static_cast<int>(state.range(0)), false, nullptr);
  uint8_t out[80];
  size_t written = 0;
  size_t n = 0;
  for (auto _ : state) {
    // Steps by 160 and not kFrame, because the kit takes 8 kHz line samples and raises the rate
    // itself. The 100 steps therefore cover only the first 16000 samples of the buffer.
    enc->encode(&pcm()[(n++ % kFrames) * 160], out, sizeof out, &written, nullptr);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK(BM_OursG7221KitEncode)->Arg(24000)->Arg(32000);

void BM_OursG7221KitDecode(benchmark::State& state) {
  const auto frames = stream(static_cast<int>(state.range(0)));
  auto dec = tesmar::createSpeechDecoder(tesmar::SpeechCodecId::G7221, static_cast<int>(state.range(0)), nullptr);
  // One 20 ms frame at the line's 8 kHz, half of what the bare decoder writes.
  int16_t out[160];
  size_t used = 0, made = 0;
  size_t n = 0;
  for (auto _ : state) {
    const auto& f = frames[n++ % kFrames];
    // The room is given in bytes, so sizeof out is 320 for 160 samples.
    dec->decode(f.data(), f.size(), 3, out, sizeof out, &used, &made);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK(BM_OursG7221KitDecode)->Arg(24000)->Arg(32000);

// FFmpeg's Siren decoder opened for one of our rates, or null.
AVCodecContext* openSiren(const AVCodec* codec, int rate) {
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // These fields have to be in place before avcodec_open2, which sets up the decoder from the
  // context as it stands.
  ctx->sample_rate = 16000;
  ctx->bit_rate = rate;
  ctx->ch_layout = (AVChannelLayout)AV_CHANNEL_LAYOUT_MONO;
  // avcodec_free_context also sets ctx to null, which is how a failed open reaches the caller as a
  // null return.
  if (avcodec_open2(ctx, codec, nullptr) < 0) avcodec_free_context(&ctx);
  return ctx;
}

// FFmpeg's Siren decoder, one packet per frame, float samples out.
void BM_FfmpegSirenDecode(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto frames = stream(rate);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SIREN);
  if (codec == nullptr) {
    state.SkipWithError("no siren decoder");
    return;
  }
  AVCodecContext* ctx = openSiren(codec, rate);
  if (ctx == nullptr) {
    state.SkipWithError("siren does not open");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t n = 0;
  // Counts packets the decoder turns down, since an early refusal costs less than a decode and
  // pulls the average down.
  int64_t refused = 0;
  for (auto _ : state) {
    const auto& f = frames[n++ % kFrames];
    // Allocates a payload with the zeroed padding FFmpeg's decoders require after the data. This
    // allocation and the copy are part of Siren's measured time.
    av_new_packet(packet, static_cast<int>(f.size()));
    std::memcpy(packet->data, f.data(), f.size());
    if (avcodec_send_packet(ctx, packet) < 0) ++refused;
    // Drops our reference whether or not the packet was taken; otherwise the next av_new_packet
    // would leak the buffer.
    av_packet_unref(packet);
    // Drains all output before the next packet, because a decoder with frames waiting may refuse
    // further input.
    while (avcodec_receive_frame(ctx, frame) == 0) {
      benchmark::DoNotOptimize(frame->data[0]);
      av_frame_unref(frame);
    }
  }
  // A share of the iterations, not a total: 30 refusals in 120 iterations show as 0.25. The floor
  // of 1 avoids dividing by zero.
  state.counters["refused"] =
      static_cast<double>(refused) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  setRate(state);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_FfmpegSirenDecode)->Arg(24000)->Arg(32000);

// Siren refuses many of our frames early (most at 24 kbit/s), which makes
// its average cheap: the fair pair is both decoders on the frames it takes.
std::vector<std::vector<uint8_t>> sirenAccepted(int rate) {
  std::vector<std::vector<uint8_t>> kept;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SIREN);
  // No decoder gives an empty list, the same result as no accepted frames, and both callers skip
  // on it.
  if (codec == nullptr) return kept;
  AVCodecContext* ctx = openSiren(codec, rate);
  if (ctx != nullptr) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // The frames go through one context in stream order, so each is judged with the decoder state
    // its predecessors left.
    for (const auto& f : stream(rate)) {
      av_new_packet(packet, static_cast<int>(f.size()));
      std::memcpy(packet->data, f.data(), f.size());
      bool took = avcodec_send_packet(ctx, packet) == 0;
      av_packet_unref(packet);
      bool made = false;
      while (avcodec_receive_frame(ctx, frame) == 0) {
        made = true;
        av_frame_unref(frame);
      }
      // Being taken is not enough: a frame is kept only if the decoder also produced output for
      // it.
      if (took && made) kept.push_back(f);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
  // Also reached with a null ctx after a failed open, which avcodec_free_context accepts.
  avcodec_free_context(&ctx);
  return kept;
}

// Times our decoder on only the frames Siren decodes, so that it does the same work as its partner
// below. The filtering happens before the loop. An empty set has to be caught first, because the
// loop takes the index modulo the number of frames.
void BM_OursG7221DecodeSirenSet(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto frames = sirenAccepted(rate);
  if (frames.empty()) {
    state.SkipWithError("siren takes none of the frames");
    return;
  }
  tesmar::g7221::Decoder dec(rate);
  int16_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    dec.decode(frames[n++ % frames.size()].data(), out);
    benchmark::DoNotOptimize(out);
  }
  // Shows how many of the 100 frames passed the filter, and so how much of the signal the
  // comparison rests on.
  state.counters["frames"] = static_cast<double>(frames.size());
  setRate(state);
}
BENCHMARK(BM_OursG7221DecodeSirenSet)->Arg(24000)->Arg(32000);

// The partner of the case above: it builds the same filtered set and runs it through a newly
// opened Siren context, so nothing from the filtering pass remains in the decoder.
void BM_FfmpegSirenDecodeSirenSet(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto frames = sirenAccepted(rate);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_SIREN);
  if (frames.empty() || codec == nullptr) {
    state.SkipWithError("siren takes none of the frames");
    return;
  }
  AVCodecContext* ctx = openSiren(codec, rate);
  if (ctx == nullptr) {
    state.SkipWithError("siren does not open");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  size_t n = 0;
  for (auto _ : state) {
    const auto& f = frames[n++ % frames.size()];
    av_new_packet(packet, static_cast<int>(f.size()));
    std::memcpy(packet->data, f.data(), f.size());
    avcodec_send_packet(ctx, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      benchmark::DoNotOptimize(frame->data[0]);
      av_frame_unref(frame);
    }
  }
  state.counters["frames"] = static_cast<double>(frames.size());
  setRate(state);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
}
BENCHMARK(BM_FfmpegSirenDecodeSirenSet)->Arg(24000)->Arg(32000);

}  // namespace

int main(int argc, char** argv) {
  // The kit's decoder is set against the same Siren figure as the bare one, so its ratio includes
  // the conversion to 8 kHz. The encoders have no partner and appear without a ratio.
  return qxbench::runWithRatios(argc, argv,
                                {{"BM_OursG7221Decode/24000", "BM_FfmpegSirenDecode/24000"},
                                 {"BM_OursG7221Decode/32000", "BM_FfmpegSirenDecode/32000"},
                                 {"BM_OursG7221KitDecode/24000", "BM_FfmpegSirenDecode/24000"},
                                 {"BM_OursG7221KitDecode/32000", "BM_FfmpegSirenDecode/32000"},
                                 {"BM_OursG7221DecodeSirenSet/24000", "BM_FfmpegSirenDecodeSirenSet/24000"},
                                 {"BM_OursG7221DecodeSirenSet/32000", "BM_FfmpegSirenDecodeSirenSet/32000"}});
}
