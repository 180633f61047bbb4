#pragma once
// Helpers shared by the audio tests.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/wav_file.h"

extern char** environ;

namespace qx_audio_test {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qxaudio-XXXXXX").string();
    if (mkdtemp(t.data())) m_path = t;
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }
  std::string file(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> toBytes(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b(2 * s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<uint16_t>(s[i]);
    b[2 * i] = static_cast<uint8_t>(u);
    b[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return b;
}

inline std::vector<int16_t> toSamples(const uint8_t* b, size_t bytes) {
  std::vector<int16_t> s(bytes / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(b[2 * i] | b[2 * i + 1] << 8);
  return s;
}

// ffmpeg encodes a WAV image to Ogg Vorbis at the given rate and channel
// count, through files in dir; empty when ffmpeg fails.
inline std::vector<uint8_t> encodeOgg(const TempDir& dir, const std::vector<uint8_t>& wav, int rate,
                                      int channels) {
  const std::string in = dir.file("in.wav"), out = dir.file("out.ogg");
  writeBytes(in, wav);
  const std::string r = std::to_string(rate), c = std::to_string(channels);
  std::vector<const char*> argv{"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                "-i", in.c_str(), "-ar", r.c_str(), "-ac", c.c_str(),
                                "-c:a", "libvorbis", out.c_str(), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv.data()), environ) == 0)
    waitpid(pid, &status, 0);
  if (status != 0) return {};
  return readBytes(out);
}

// A WAV image of any PCM layout on the audio path's header: data holds the
// raw sample bytes; without withData it ends after the format chunk.
inline std::vector<uint8_t> wavImage(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                                     const std::vector<uint8_t>& data, bool withData = true) {
  std::vector<uint8_t> out(qx::kWavHeaderBytes);
  qx::makeWavHeader(static_cast<uint32_t>(data.size()), out.data());
  const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  const uint32_t byteRate = rate * align;
  std::memcpy(&out[20], &format, 2);
  std::memcpy(&out[22], &channels, 2);
  std::memcpy(&out[24], &rate, 4);
  std::memcpy(&out[28], &byteRate, 4);
  std::memcpy(&out[32], &align, 2);
  std::memcpy(&out[34], &bits, 2);
  if (!withData) {
    out.resize(36);
    return out;
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// n samples of a sine tone of hz at rate.
inline std::vector<int16_t> sine(double hz, size_t n, double amplitude = 8000, double rate = 8000) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return s;
}

// Writes samples as a WAV file of the audio path's format.
inline bool writeWav(const std::string& path, const std::vector<int16_t>& samples) {
  qx::WavWriter writer;
  std::string error;
  return writer.create(path, &error) && writer.append(samples.data(), samples.size());
}

// The energy (sum of squares) of the component at hz in n samples (a
// Goertzel filter), scaled so that a pure tone on that frequency gives the
// samples' own energy.
inline double toneEnergy(const int16_t* x, size_t n, double hz, double rate = 8000.0) {
  const double coeff = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (size_t k = 0; k < n; ++k) {
    const double s0 = x[k] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return n == 0 ? 0 : (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (static_cast<double>(n) / 2.0);
}

// A tone measured over 20 ms blocks (20 periods of a 1 kHz tone at 8 kHz),
// each block on its own: a gap in the sound (an underrun on a loaded
// machine) shifts the tone's phase, and one filter over the whole stretch
// would let the parts before and after it cancel.
inline constexpr size_t kToneBlock = 160;  // 20 ms at 8 kHz

struct ToneMeasure {
  double share = 0;       // power at the frequency over all power
  double total = 0;       // sum of squares
  size_t toneBlocks = 0;  // blocks where the tone is loud and dominant
  size_t blocks = 0;
  double loudestDbfs = -200;  // the tone's level in its loudest block
};

inline ToneMeasure measureTone(const std::vector<int16_t>& s, size_t from, size_t to, double hz) {
  ToneMeasure m;
  to = std::min(to, s.size());
  double tone = 0, loudest = 0;
  for (size_t at = from; at + kToneBlock <= to; at += kToneBlock) {
    double block = 0;
    for (size_t k = 0; k < kToneBlock; ++k) block += static_cast<double>(s[at + k]) * s[at + k];
    const double power = toneEnergy(&s[at], kToneBlock, hz);
    tone += power;
    loudest = std::max(loudest, power);
    m.total += block;
    ++m.blocks;
    // At least amplitude 1000 (block power 160 * 1000^2 / 2) and mostly tone.
    if (power > 8e7 && power > 0.5 * block) ++m.toneBlocks;
  }
  m.share = m.total > 0 ? tone / m.total : 0;
  // A block's tone power is its amplitude squared times kToneBlock / 2.
  if (loudest > 0) m.loudestDbfs = 20 * std::log10(std::sqrt(2 * loudest / kToneBlock) / 32768.0);
  return m;
}

// A signal where every sample differs from its neighbours, so a shift or a
// dropped packet shows.
inline std::vector<int16_t> testSignal(size_t n, uint32_t seed = 1) {
  std::vector<int16_t> s(n);
  uint32_t x = seed;
  for (auto& v : s) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<int16_t>(x >> 16);
  }
  return s;
}

}  // namespace qx_audio_test
