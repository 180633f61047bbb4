// The mouth-to-ear benchmark's hand-over probe: onsets found in samples and
// in little-endian bytes alike, one finder per stage name, and each onset's
// time from the device's time line or from the clock.
#include "platform/audio_probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/tests/audio_test_util.h"

namespace {

using qx_audio_test::TempDir;
using qx_audio_test::toBytes;

struct Line {
  std::string stage;
  long long us = 0;
};

std::vector<Line> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Line> lines;
  Line l;
  while (in >> l.stage >> l.us) lines.push_back(l);
  return lines;
}

constexpr size_t kProbePacket = 160;

// The probe reads its file's name once per process: CTest runs this suite on
// its own, before any other stage has looked.
TEST(AudioProbe, OnsetsInSamplesAndBytesOneFinderPerStageName) {
  TempDir dir;
  const std::string path = dir.file("probe.txt");
  setenv(qx::kAudioProbeEnv, path.c_str(), 1);
  if (!qx::audioProbeEnabled()) GTEST_SKIP() << "another suite of this process looked first; run it on its own";

  const std::vector<int16_t> quiet(kProbePacket, 1999);  // just below loud
  std::vector<int16_t> burst(kProbePacket, 0);
  for (size_t i = 37; i < kProbePacket; ++i) burst[i] = -2000;  // loud from sample 37 on, negative

  // Samples on a device's time line: 5 quiet packets (800 samples) and then
  // the burst; the onset is its first loud sample, 125 us a sample.
  for (int i = 0; i < 5; ++i) qx::audioProbe("device", quiet.data(), kProbePacket, 1'000'000 + i * 20'000);
  qx::audioProbe("device", burst.data(), kProbePacket, 1'100'000);
  qx::audioProbe("device", burst.data(), kProbePacket, 1'120'000);  // loud on: no new onset

  // The same stage name from another pointer shares the finder: 4 quiet
  // packets under one, 1 under the other, then the burst as bytes.
  const std::string sameName = "wire";
  const auto quietBytes = toBytes(quiet), burstBytes = toBytes(burst);
  for (int i = 0; i < 4; ++i) qx::audioProbeBytes("wire", quietBytes.data(), quietBytes.size());
  qx::audioProbeBytes(sameName.c_str(), quietBytes.data(), quietBytes.size());
  const long long before = qx::monotonicUs();
  qx::audioProbeBytes("wire", burstBytes.data(), burstBytes.size());
  const long long after = qx::monotonicUs();

  // Too short a quiet stretch finds nothing: 4 packets, then the burst.
  for (int i = 0; i < 4; ++i) qx::audioProbeBytes("short", quietBytes.data(), quietBytes.size());
  qx::audioProbeBytes("short", burstBytes.data(), burstBytes.size());
  // Nothing, or no samples, changes nothing.
  qx::audioProbe("device", nullptr, kProbePacket);
  qx::audioProbeBytes("device", burstBytes.data(), 0);

  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].stage, "device");
  EXPECT_EQ(lines[0].us, 1'100'000 + 37 * 125);
  EXPECT_EQ(lines[1].stage, "wire");
  EXPECT_GE(lines[1].us, before);
  EXPECT_LE(lines[1].us, after);
}

TEST(AudioOnsetFinder, BytesAndSamplesFindTheSameOnsets) {
  std::vector<int16_t> signal(3000, 0);
  for (size_t i = 900; i < 1000; ++i) signal[i] = 2000;    // after 900 quiet: onset
  for (size_t i = 1500; i < 1510; ++i) signal[i] = -3000;  // after 500 quiet: none
  for (size_t i = 2400; i < 2410; ++i) signal[i] = 32767;  // after 890 quiet: onset
  const auto bytes = toBytes(signal);
  qx::AudioOnsetFinder samples, fromBytes;
  std::vector<long> a, b;
  for (size_t at = 0; at < signal.size(); at += kProbePacket) {
    const size_t n = std::min(kProbePacket, signal.size() - at);
    const long x = samples.find(signal.data() + at, n);
    const long y = fromBytes.findBytes(bytes.data() + 2 * at, n);
    if (x >= 0) a.push_back(static_cast<long>(at) + x);
    if (y >= 0) b.push_back(static_cast<long>(at) + y);
  }
  EXPECT_EQ(a, (std::vector<long>{900, 2400}));
  EXPECT_EQ(b, a);
}

}  // namespace
