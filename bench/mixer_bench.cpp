// One round of the line mixer: the microphone to every line, every line's
// received packet to the speaker and to the other lines (a conference), the
// record callback. With 1, 10 and 99 attached lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "sondel/line_mixer.h"

namespace {

constexpr uint32_t kBytes = 320;

// Devices that always have a microphone packet and drop the speaker mix.
class BenchDevices : public sondel::CMixerDevices {
 public:
  uint32_t sampleLength() override { return kBytes; }
  bool startDevices() override { return true; }
  void stopDevices() override {}
  bool inputRunning() override { return true; }
  bool popMicrophone(unsigned char* packet, uint32_t len) override {
    for (uint32_t i = 0; i < len; ++i) packet[i] = static_cast<unsigned char>(i * 7);
    return true;
  }
  void pushSpeaker(const unsigned char* packet, uint32_t) override {
    benchmark::DoNotOptimize(packet);
  }
};

void recordSink(const unsigned char* data, uint32_t) { benchmark::DoNotOptimize(data); }

void BM_MixerRound(benchmark::State& state) {
  BenchDevices devices;
  sondel::CAudioLineMixer mixer(devices);
  mixer.setRecordCallback(recordSink);
  std::vector<void*> lines;
  for (int64_t i = 0; i < state.range(0); ++i) lines.push_back(mixer.createLine());
  std::vector<unsigned char> received(kBytes);
  for (uint32_t i = 0; i < kBytes; ++i) received[i] = static_cast<unsigned char>(i * 13);
  std::vector<unsigned char> sent(kBytes);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // What the media library does per line and packet: one received packet
    // in, one packet to send out.
    for (void* line : lines) mixer.setLineData(line, received.data(), kBytes);
    mixer.runRound();
    for (void* line : lines) {
      uint32_t len = kBytes;
      mixer.getLineData(line, sent.data(), len);
    }
  }
  // How much of its 20 ms packet a round takes, in percent.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  state.counters["budget_percent"] =
      100.0 * elapsed.count() / static_cast<double>(state.iterations()) / 20e-3;
  for (void* line : lines) mixer.deleteLine(line);
}
BENCHMARK(BM_MixerRound)->Arg(1)->Arg(10)->Arg(99)->Unit(benchmark::kMicrosecond);

}  // namespace
