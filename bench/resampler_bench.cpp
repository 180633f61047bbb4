// One 20 ms packet through the resampler between the 8 kHz audio path and
// a sound server device's 48 kHz, each way: a call on a server pays both
// every packet.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/audio_resampler.h"

namespace {

void BM_ResamplerPacket(benchmark::State& state) {
  const auto from = static_cast<uint32_t>(state.range(0));
  const auto to = static_cast<uint32_t>(state.range(1));
  qx::AudioResampler resampler(from, to);
  std::vector<int16_t> in(from / 50);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(8000 * std::sin(0.3 * double(i)));
  std::vector<int16_t> out;
  out.reserve(to / 50 + 16);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    out.clear();
    resampler.process(in.data(), in.size(), &out);
    benchmark::DoNotOptimize(out.data());
  }
  // How much of its 20 ms packet it takes, in percent.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["budget_percent"] = 100.0 * elapsed.count() / static_cast<double>(state.iterations()) / 20e-3;
}
BENCHMARK(BM_ResamplerPacket)->Args({8000, 48000})->Args({48000, 8000})->Unit(benchmark::kMicrosecond);

}  // namespace
