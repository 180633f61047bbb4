#pragma once
// Hand-over times of a marked sound through the audio path, for the
// mouth-to-ear benchmark (bench/mouth_ear_bench.cpp). Off unless the
// environment variable QUORIX_AUDIO_PROBE names a file; then every stage
// that reports its packets appends one line per onset it sees:
//   <stage> <CLOCK_MONOTONIC microseconds>
// An onset is the first loud sample after a stretch of quiet ones, so a
// tone burst played into the microphone is found again at each hand-over
// (device, queues, mixer, stream, socket, and back). Processes on one
// machine share the monotonic clock, so a caller's and a callee's files
// can be compared.
#include <cstddef>
#include <cstdint>

#include "platform/export.h"

namespace qx {

inline constexpr const char* kAudioProbeEnv = "QUORIX_AUDIO_PROBE";

// Whether probing is on (read once per process).
QX_PLATFORM_API bool audioProbeEnabled();

// Reports count samples handed over by stage (a string literal) now, or,
// with firstSampleUs >= 0, played or recorded from that monotonic time on,
// one sample per 125 µs: a device's own time line. Nothing when off.
QX_PLATFORM_API void audioProbe(const char* stage, const int16_t* samples, size_t count, int64_t firstSampleUs = -1);
// The same for little-endian 16-bit samples in bytes.
QX_PLATFORM_API void audioProbeBytes(const char* stage, const uint8_t* data, size_t bytes, int64_t firstSampleUs = -1);

// Monotonic microseconds.
QX_PLATFORM_API int64_t monotonicUs();

// The onset finder of one stage: a loud sample after at least
// kQuietSamples that were not. Filters and codecs on the way round off a
// burst's first samples differently, but not its loud ones.
class QX_PLATFORM_API AudioOnsetFinder {
 public:
  static constexpr int kLoud = 2000;
  static constexpr size_t kQuietSamples = 800;  // 100 ms

  // Index of the first onset in samples, or -1.
  long find(const int16_t* samples, size_t count);
  // The same over count little-endian 16-bit samples in bytes.
  long findBytes(const uint8_t* data, size_t count);

 private:
  template <typename Samples>
  long scan(const Samples& samples, size_t count);
  size_t m_quietRun = 0;
};

}  // namespace qx
