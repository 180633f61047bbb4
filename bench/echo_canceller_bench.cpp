// The echo canceller per 20 ms packet, beside speexdsp's canceller with the
// same tail (2560 taps = 320 ms) on the same signal.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/ratio_reporter.h"
#include "sondel/echo_canceller.h"

namespace {

// Measures an echo canceller's cost per 160-sample packet and speexdsp's on the same synthetic
// call. One shared signal is built on first use and then only read; the timed loops that use it
// walk its 100 packets in order and start again at the first. Our canceller gets the microphone
// packet through a writable pointer, so it is handed a scratch copy, while speexdsp reads the
// signal directly and writes elsewhere. A third case trains the canceller untimed and then times
// silence alone.
constexpr int kFrame = 160;
constexpr int kPackets = 100;

// A far-end signal and a microphone that hears it 40 ms later, damped, with
// a little near-end noise.
struct Signal {
  std::vector<int16_t> far;
  std::vector<int16_t> mic;
  Signal() : far(kFrame * kPackets), mic(kFrame * kPackets) {
    // The seed is fixed, so every run and both cancellers get identical samples.
    uint32_t seed = 12345;
    for (size_t i = 0; i < far.size(); ++i) {
      seed = seed * 1103515245u + 12345u;
      // Bits 16 to 30 give 0 to 32767, so the noise lies in -0.5 up to just under 0.5.
      const double noise = static_cast<double>((seed >> 16) & 0x7fff) / 32768.0 - 0.5;
      // The peak is 8000 plus 2000 * 0.5, or 9000, which fits int16_t without clipping.
      far[i] = static_cast<int16_t>(8000.0 * std::sin(0.07 * static_cast<double>(i)) + 2000.0 * noise);
    }
    for (size_t i = 0; i < mic.size(); ++i) {
      // At 8 kHz 320 samples are 40 ms. The first 320 microphone samples carry no echo, which also
      // keeps the index from going below zero.
      const double echo = i >= 320 ? 0.4 * far[i - 320] : 0.0;
      // The near-end part runs from -100 to 99: at i = 1, 7919 % 200 is 119, giving 19. With an
      // echo of at most 3600 the sum stays well inside int16_t.
      mic[i] = static_cast<int16_t>(echo + static_cast<double>((i * 7919) % 200) - 100.0);
    }
  }
};

const Signal& signal() {
  static const Signal s;
  return s;
}

void runCanceller(benchmark::State& state, sondel::CEchoCanceller::Width width) {
  // Asked before the canceller is built, so an unsupported width is reported as skipped and never
  // run.
  if (!sondel::CEchoCanceller::runs(width)) {
    state.SkipWithError("this CPU lacks the vector width");
    return;
  }
  sondel::CEchoCanceller aec(width);
  aec.setAECFilter(true, -55.0f);
  const Signal& s = signal();
  std::vector<int16_t> packet(kFrame);
  size_t n = 0;
  for (auto _ : state) {
    // Packet 99 starts at sample 15840 and packet 100 wraps to 0. The canceller is not reset
    // there, so its state carries across the jump.
    const size_t at = (n++ % kPackets) * kFrame;
    // The copy is inside the timed loop, so its small cost counts towards our figure.
    std::memcpy(packet.data(), &s.mic[at], kFrame * sizeof(int16_t));
    // The length is in bytes: 160 samples are 320.
    aec.processPacket(reinterpret_cast<unsigned char*>(packet.data()),
                      reinterpret_cast<const unsigned char*>(&s.far[at]), kFrame * sizeof(int16_t));
    benchmark::DoNotOptimize(packet.data());
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The widest pass this CPU runs, as the phone uses it.
void BM_EchoCancellerPacket(benchmark::State& state) { runCanceller(state, sondel::CEchoCanceller::Width::kWidest); }
BENCHMARK(BM_EchoCancellerPacket);

// Each vector width (doubles per vector), for machines without the widest.
void BM_EchoCancellerPacketWidth(benchmark::State& state) {
  using Width = sondel::CEchoCanceller::Width;
  // An argument other than 8 or 4 falls through to two doubles.
  runCanceller(state, state.range(0) == 8 ? Width::kEight : state.range(0) == 4 ? Width::kFour : Width::kTwo);
}
BENCHMARK(BM_EchoCancellerPacketWidth)->Arg(2)->Arg(4)->Arg(8);

// The widest pass while the loudspeaker is quiet, a second after it spoke:
// the hangover has cleared the weights and nothing adapts.
void BM_EchoCancellerQuietPacket(benchmark::State& state) {
  sondel::CEchoCanceller aec;
  aec.setAECFilter(true, -55.0f);
  const Signal& s = signal();
  std::vector<int16_t> packet(kFrame);
  // Feeds the whole signal once, 2 seconds of sound, so the canceller has heard an active
  // loudspeaker before the silence.
  for (int n = 0; n < kPackets; ++n) {
    std::memcpy(packet.data(), &s.mic[static_cast<size_t>(n) * kFrame], kFrame * sizeof(int16_t));
    aec.processPacket(reinterpret_cast<unsigned char*>(packet.data()),
                      reinterpret_cast<const unsigned char*>(&s.far[static_cast<size_t>(n) * kFrame]),
                      kFrame * sizeof(int16_t));
  }
  const std::vector<int16_t> quiet(kFrame);
  const auto quietPacket = [&] {
    // Zeroed before each call, because the canceller may have written to the packet in the
    // previous one.
    std::fill(packet.begin(), packet.end(), 0);
    aec.processPacket(reinterpret_cast<unsigned char*>(packet.data()),
                      reinterpret_cast<const unsigned char*>(quiet.data()), kFrame * sizeof(int16_t));
  };
  // 50 packets of 20 ms are the one second of silence, spent before timing starts.
  for (int n = 0; n < 50; ++n) quietPacket();
  // Confirms the state to be measured; with hangover left, the loop would time a mix of two
  // behaviours.
  if (aec.hangover() != 0) {
    state.SkipWithError("the hangover did not run out");
    return;
  }
  for (auto _ : state) {
    quietPacket();
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_EchoCancellerQuietPacket);

void BM_SpeexEchoPacket(benchmark::State& state) {
  // The tail of 2560 samples is 16 frames of 160.
  SpeexEchoState* echo = speex_echo_state_init(kFrame, 2560);
  int rate = 8000;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  const Signal& s = signal();
  std::vector<int16_t> out(kFrame);
  size_t n = 0;
  for (auto _ : state) {
    const size_t at = (n++ % kPackets) * kFrame;
    // The microphone comes first, then the far end; swapping them would still compile.
    speex_echo_cancellation(echo, &s.mic[at], &s.far[at], out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  speex_echo_state_destroy(echo);
}
BENCHMARK(BM_SpeexEchoPacket);

}  // namespace

int main(int argc, char** argv) {
  // These strings must equal the registered names, where Arg(2) adds "/2". The quiet case has no
  // partner.
  return qxbench::runWithRatios(argc, argv,
                                {{"BM_EchoCancellerPacket", "BM_SpeexEchoPacket"},
                                 {"BM_EchoCancellerPacketWidth/2", "BM_SpeexEchoPacket"},
                                 {"BM_EchoCancellerPacketWidth/4", "BM_SpeexEchoPacket"},
                                 {"BM_EchoCancellerPacketWidth/8", "BM_SpeexEchoPacket"}});
}
