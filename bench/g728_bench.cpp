// Our G.728 per 10 ms frame (the speech kit's frame: four 2.5 ms frames,
// 20 bytes), encode and decode, beside G.726 at 24 kbit/s (ours and
// spandsp's) on the same speech-like signal. No independent G.728 exists
// to race against; G.726 shows what a waveform coder of the same class of
// use costs.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/speech_signal.h"
#include "tesmar/g726.h"
#include "tesmar/g728/g728.h"

namespace {

// Times G.728 on 10 ms of speech-like sound per iteration and sets it beside G.726 at 24 kbit/s on
// the same samples. Each coder object lives through its whole timed loop, so it runs with adapted
// state and not from a cold start. Decode cases encode their 100-frame stream beforehand and then
// cycle through it. The ratios compare two different codecs, so they show relative cost and not
// which implementation of one codec is faster.
constexpr int kFrame = 80;  // 10 ms
constexpr int kFrames = 100;
// With 2.5 ms frames of 20 samples this is 80 / 20 = 4.
constexpr size_t kG728Frames = kFrame / tesmar::g728::kFrameSamples;
constexpr size_t kG728Bytes = kG728Frames * tesmar::g728::kFrameBytes;
// 3 bits for each of 8000 samples a second make 24 kbit/s.
constexpr int kG726Bits = 3;
// 80 * 3 / 8 is exactly 30 bytes, so a frame ends on a byte boundary and can be stored and decoded
// by itself.
constexpr size_t kG726Bytes = kFrame * kG726Bits / 8;

const std::vector<int16_t>& pcm() {
  static const std::vector<int16_t> s = qxbench::speechLike(kFrame * kFrames);
  return s;
}

// Wraps the running count round the signal, so frame 100 is frame 0 again and callers can pass an
// ever-growing n.
const int16_t* frameAt(size_t n) { return &pcm()[(n % kFrames) * kFrame]; }

void setRate(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// G.728 -------------------------------------------------------------------------

void BM_OursG728Encode(benchmark::State& state) {
  tesmar::g728::Encoder encoder;
  uint8_t out[kG728Bytes];
  size_t n = 0;
  for (auto _ : state) {
    encoder.encodeFrames(frameAt(n++), kG728Frames, out);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK(BM_OursG728Encode);

// Encodes the signal once with a fresh encoder, frame after frame, and lays the results end to
// end. Frame f starts at byte f * 20, which is the offset the decode loop relies on.
std::vector<uint8_t> g728Stream() {
  tesmar::g728::Encoder encoder;
  std::vector<uint8_t> out(kG728Bytes * kFrames);
  for (size_t f = 0; f < kFrames; ++f) encoder.encodeFrames(frameAt(f), kG728Frames, &out[f * kG728Bytes]);
  return out;
}

// The flag comes from the registrations below, so one body measures the decoder with and without
// its postfilter, and the difference is the filter's cost.
void BM_OursG728Decode(benchmark::State& state, bool postfilter) {
  const std::vector<uint8_t> stream = g728Stream();
  tesmar::g728::Decoder decoder(postfilter);
  int16_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    decoder.decodeFrames(&stream[(n++ % kFrames) * kG728Bytes], kG728Frames, out);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
// The second macro argument becomes the name's suffix, as in "BM_OursG728Decode/postfilter", which
// main has to spell the same way.
BENCHMARK_CAPTURE(BM_OursG728Decode, postfilter, true);
BENCHMARK_CAPTURE(BM_OursG728Decode, plain, false);

// G.726-24 ----------------------------------------------------------------------

void BM_OursG726At24Encode(benchmark::State& state) {
  tesmar::G726State st;
  uint8_t codes[kFrame];
  uint8_t out[kG726Bytes];
  size_t n = 0;
  for (auto _ : state) {
    // Two steps: one code per byte into scratch, then 80 codes packed into 30 bytes. Both are
    // timed, since spandsp's call also packs.
    tesmar::g726EncodeBlock(st, frameAt(n++), kFrame, kG726Bits, codes);
    tesmar::g726Pack(codes, kFrame, kG726Bits, out);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK(BM_OursG726At24Encode);

void BM_SpandspG726At24Encode(benchmark::State& state) {
  // A null first argument makes spandsp allocate the state, which g726_free releases after the
  // loop.
  g726_state_t* g = g726_init(nullptr, 24000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
  uint8_t out[kG726Bytes];
  size_t n = 0;
  for (auto _ : state) {
    g726_encode(g, out, frameAt(n++), kFrame);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
  g726_free(g);
}
BENCHMARK(BM_SpandspG726At24Encode);

void BM_SpandspG726At24Decode(benchmark::State& state) {
  g726_state_t* enc = g726_init(nullptr, 24000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
  std::vector<uint8_t> stream(kG726Bytes * kFrames);
  // The stream comes from spandsp's own encoder with the same settings, so rate and packing agree
  // with the decoder timed below.
  for (size_t f = 0; f < kFrames; ++f) g726_encode(enc, &stream[f * kG726Bytes], frameAt(f), kFrame);
  g726_free(enc);
  g726_state_t* g = g726_init(nullptr, 24000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
  int16_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    // The length is in packed bytes, not samples: 30 bytes yield 80 samples.
    g726_decode(g, out, &stream[(n++ % kFrames) * kG726Bytes], static_cast<int>(kG726Bytes));
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
  g726_free(g);
}
BENCHMARK(BM_SpandspG726At24Decode);

}  // namespace

int main(int argc, char** argv) {
  return qxbench::runWithRatios(argc, argv,
                                {{"BM_OursG728Encode", "BM_SpandspG726At24Encode"},
                                 {"BM_OursG728Decode/postfilter", "BM_SpandspG726At24Decode"},
                                 {"BM_OursG728Decode/plain", "BM_SpandspG726At24Decode"}});
}
