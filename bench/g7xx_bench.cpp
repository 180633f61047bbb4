// Our G.711 and G.726-32 per 20 ms frame, beside spandsp's block calls on
// the same speech-like signal.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/ratio_reporter.h"
#include "bench/speech_signal.h"
#include "tesmar/g711.h"
#include "tesmar/g726.h"

namespace {

constexpr int kFrame = 160;
constexpr int kFrames = 100;
constexpr int kBits = 4;
// 160 * 4 / 8 is 80 bytes, a whole number, so each frame can be addressed by itself in the stream.
constexpr int kPackedFrame = kFrame * kBits / 8;

const std::vector<int16_t>& pcm() {
  static const std::vector<int16_t> s = qxbench::speechLike(kFrame * kFrames);
  return s;
}

// Runs any encoder taking an input and an output pointer over the signal and returns the frames
// end to end. The calls go in frame order, which a coder with state depends on. The encoder must
// write no more than bytesPerFrame bytes, since the next frame starts right there and the last one
// ends the buffer.
template <typename Encode>
std::vector<uint8_t> encodeAll(Encode encode, size_t bytesPerFrame) {
  std::vector<uint8_t> out(bytesPerFrame * kFrames);
  for (int f = 0; f < kFrames; ++f) encode(&pcm()[static_cast<size_t>(f) * kFrame], &out[f * bytesPerFrame]);
  return out;
}

void setRate(benchmark::State& state) {
  // One iteration is one frame, so the iteration count over time is frames per second.
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// G.711 ----------------------------------------------------------------------

struct Law {
  // Both pointers take input, count and output in that order. G.711 uses one byte per sample, so
  // the same count serves samples and codes.
  void (*encode)(const int16_t*, size_t, uint8_t*);
  void (*decode)(const uint8_t*, size_t, int16_t*);
  // The constant that selects the same law in spandsp, kept here so that one entry drives both
  // sides of a pair.
  int spandspLaw;
};
const Law kAlaw{tesmar::alawEncode, tesmar::alawDecode, G711_ALAW};
const Law kUlaw{tesmar::ulawEncode, tesmar::ulawDecode, G711_ULAW};

// Encodes the signal under one law. The frame size in bytes equals the frame size in samples, 160,
// because each sample becomes one byte.
std::vector<uint8_t> g711Stream(const Law& law) {
  return encodeAll([&law](const int16_t* in, uint8_t* out) { law.encode(in, kFrame, out); }, kFrame);
}

void BM_OursG711Encode(benchmark::State& state, const Law& law) {
  uint8_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    // The pointer call happens once per 160 samples, so its overhead is spread over the frame.
    law.encode(&pcm()[(n++ % kFrames) * kFrame], kFrame, out);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK_CAPTURE(BM_OursG711Encode, alaw, kAlaw);
BENCHMARK_CAPTURE(BM_OursG711Encode, ulaw, kUlaw);

void BM_SpandspG711Encode(benchmark::State& state, const Law& law) {
  // With a null first argument spandsp allocates the state, so it has to be released after the
  // loop.
  g711_state_t* g = g711_init(nullptr, law.spandspLaw);
  uint8_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    g711_encode(g, out, &pcm()[(n++ % kFrames) * kFrame], kFrame);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
  g711_free(g);
}
BENCHMARK_CAPTURE(BM_SpandspG711Encode, alaw, kAlaw);
BENCHMARK_CAPTURE(BM_SpandspG711Encode, ulaw, kUlaw);

void BM_OursG711Decode(benchmark::State& state, const Law& law) {
  // Made by our encoder in spandsp's decode case too, so both decoders see the same bytes.
  const std::vector<uint8_t> codes = g711Stream(law);
  int16_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    law.decode(&codes[(n++ % kFrames) * kFrame], kFrame, out);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK_CAPTURE(BM_OursG711Decode, alaw, kAlaw);
BENCHMARK_CAPTURE(BM_OursG711Decode, ulaw, kUlaw);

void BM_SpandspG711Decode(benchmark::State& state, const Law& law) {
  const std::vector<uint8_t> codes = g711Stream(law);
  g711_state_t* g = g711_init(nullptr, law.spandspLaw);
  int16_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    g711_decode(g, out, &codes[(n++ % kFrames) * kFrame], kFrame);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
  g711_free(g);
}
BENCHMARK_CAPTURE(BM_SpandspG711Decode, alaw, kAlaw);
BENCHMARK_CAPTURE(BM_SpandspG711Decode, ulaw, kUlaw);

// G.726-32, packed as RFC 3551 (80 bytes a frame) --------------------------

void oursG726EncodeFrame(tesmar::G726State& st, const int16_t* in, uint8_t* packed) {
  // Scratch with one 4-bit code per byte; packing then puts two in each byte, 160 codes into 80
  // bytes.
  uint8_t codes[kFrame];
  tesmar::g726EncodeBlock(st, in, kFrame, kBits, codes);
  tesmar::g726Pack(codes, kFrame, kBits, packed);
}

void BM_OursG726Encode(benchmark::State& state) {
  // Declared outside the loop: the coder adapts from sample to sample, and a new state per frame
  // would time a permanent cold start.
  tesmar::G726State st;
  uint8_t out[kPackedFrame];
  size_t n = 0;
  for (auto _ : state) {
    oursG726EncodeFrame(st, &pcm()[(n++ % kFrames) * kFrame], out);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK(BM_OursG726Encode);

void BM_SpandspG726Encode(benchmark::State& state) {
  // 32000 bit/s is 4 bits for each of 8000 samples, matching kBits.
  g726_state_t* g = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
  uint8_t out[kPackedFrame];
  size_t n = 0;
  for (auto _ : state) {
    g726_encode(g, out, &pcm()[(n++ % kFrames) * kFrame], kFrame);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
  g726_free(g);
}
BENCHMARK(BM_SpandspG726Encode);

// Encodes the signal from a fresh state for both decode cases. The lambda holds that state by
// reference, so adaptation continues from one frame to the next; a copy per frame would give a
// different stream.
std::vector<uint8_t> g726Stream() {
  tesmar::G726State st;
  return encodeAll([&st](const int16_t* in, uint8_t* out) { oursG726EncodeFrame(st, in, out); }, kPackedFrame);
}

void BM_OursG726Decode(benchmark::State& state) {
  const std::vector<uint8_t> stream = g726Stream();
  // The decoder needs a state of its own, starting fresh as the encoder's did.
  tesmar::G726State st;
  uint8_t codes[kFrame];
  int16_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    // The reverse of encoding: 80 bytes are spread into 160 codes, then decoded. Both steps are
    // timed, as spandsp's call takes packed bytes.
    tesmar::g726Unpack(&stream[(n++ % kFrames) * kPackedFrame], kPackedFrame, kBits, codes, kFrame);
    tesmar::g726DecodeBlock(st, codes, kFrame, kBits, out);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
}
BENCHMARK(BM_OursG726Decode);

void BM_SpandspG726Decode(benchmark::State& state) {
  const std::vector<uint8_t> stream = g726Stream();
  // This decoder reads bytes laid out by our packer, so the packing order chosen here has to agree
  // with it.
  g726_state_t* g = g726_init(nullptr, 32000, G726_ENCODING_LINEAR, G726_PACKING_RIGHT);
  int16_t out[kFrame];
  size_t n = 0;
  for (auto _ : state) {
    g726_decode(g, out, &stream[(n++ % kFrames) * kPackedFrame], kPackedFrame);
    benchmark::DoNotOptimize(out);
  }
  setRate(state);
  g726_free(g);
}
BENCHMARK(BM_SpandspG726Decode);

}  // namespace

int main(int argc, char** argv) {
  // Ours comes first in each pair and spandsp second, with the law as suffix. A renamed benchmark
  // or capture must be changed here as well.
  return qxbench::runWithRatios(argc, argv,
                                {{"BM_OursG711Encode/alaw", "BM_SpandspG711Encode/alaw"},
                                 {"BM_OursG711Decode/alaw", "BM_SpandspG711Decode/alaw"},
                                 {"BM_OursG711Encode/ulaw", "BM_SpandspG711Encode/ulaw"},
                                 {"BM_OursG711Decode/ulaw", "BM_SpandspG711Decode/ulaw"},
                                 {"BM_OursG726Encode", "BM_SpandspG726Encode"},
                                 {"BM_OursG726Decode", "BM_SpandspG726Decode"}});
}
