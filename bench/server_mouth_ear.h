#pragma once
// Mouth and ear of a call on a sound server, on the server's own clock.
//
// A phone's microphone and speaker probes stop at its stream: what the
// server still holds (the stream's buffer, the device's latency) is not
// on their time lines. This client of the server plays tone bursts into
// a null sink a microphone records, and records another null sink's
// monitor (a speaker); each burst's onset is timed with the latency
// interface (pa_stream_get_time from a fresh timing report, asked for
// after each write and read while an onset is pending): the moment the mouth sink plays it out, and the moment the
// ear sink plays it out. Both are CLOCK_MONOTONIC, as the phones' probes.
//
// What that counts: everything from the mouth sink's output to the ear
// sink's output: the microphone's source chain, the phone's record
// stream, the phones and the network, the callee's playback stream and
// its sink. Not counted: a real device's converters, and the mouth sink's
// own latency (its monitor hands the sound on when the sink renders it, up
// to that latency before it "plays"; the figure may be low by at most
// that, which is reported).
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_probe.h"

namespace qxbench {

struct BurstShape {
  int rate = 48000;
  double hz = 1000;
  int burstMs = 200;
  int leadMs = 300;           // silence before the first burst
  long periodFrames = 48402;  // a little over a second: onsets fall at every place of a packet
};

// One onset's time on a stream's time line, from several of the server's
// reports (the median: a report may come while the stream settles).
struct OnsetTiming {
  int64_t frame = 0;            // position in the stream
  std::vector<int64_t> seenUs;  // estimates of when it was played
  int64_t firstSeenUs = 0;      // when the first estimate was made
};

// The median of a stream's latency reports, ms.
struct ServerLatencies {
  double mouthSinkMs = 0;  // the mouth sink's latency (what its monitor may run ahead)
  double earSinkMs = 0;    // the ear sink's latency, as the monitor's reports give it
  double earSourceMs = 0;  // the ear monitor's own
  int underruns = 0;       // of the mouth stream (each shifts its time line)
  int overruns = 0;        // of the ear stream
};

class ServerMouthEar {
 public:
  explicit ServerMouthEar(BurstShape shape = {}) : m_shape(shape) {}
  ~ServerMouthEar();
  ServerMouthEar(const ServerMouthEar&) = delete;
  ServerMouthEar& operator=(const ServerMouthEar&) = delete;

  // Connects to the server PULSE_SERVER names, plays the bursts into
  // mouthSink and records earSink's monitor. False with why.
  bool start(const std::string& mouthSink, const std::string& earSink, std::string* error);
  void stop();
  // Latencies and dropouts count from then on (monotonic µs): a null sink
  // runs far ahead while nothing asks it for less.
  void countFrom(int64_t us);

  // The onsets played out of the mouth sink and out of the ear sink,
  // monotonic µs, in order.
  std::vector<int64_t> mouthOnsets() const;
  std::vector<int64_t> earOnsets() const;
  ServerLatencies latencies() const;

  // Where a stream position plays: now, plus how far the position lies
  // past the stream's time now (negative: already played).
  static int64_t playedAtUs(int64_t nowUs, int64_t frame, int rate, uint64_t streamTimeUs) {
    return nowUs + frame * 1000000 / rate - static_cast<int64_t>(streamTimeUs);
  }

 private:
  static void onContextState(pa_context* c, void* self);
  static void onStreamState(pa_stream* s, void* self);
  static void onWrite(pa_stream* s, size_t bytes, void* self);
  static void onRead(pa_stream* s, size_t bytes, void* self);
  static void onLatency(pa_stream* s, void* self);
  static void onTiming(pa_stream* s, int success, void* self);
  static void onUnderflow(pa_stream* s, void* self);
  static void onOverflow(pa_stream* s, void* self);

  pa_stream* openStream(const char* name, bool record, const std::string& device, std::string* error);
  bool waitReady(pa_stream* s, std::string* error);
  // Asks the server for a fresh timing report while onsets are pending
  // (mainloop thread).
  void askTiming(pa_stream* s);
  // New estimates for the pending onsets of one stream (mainloop thread).
  void estimate(pa_stream* s, std::vector<OnsetTiming>* pending, std::vector<int64_t>* done);
  int16_t sampleAt(int64_t frame) const;

  BurstShape m_shape;
  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  pa_stream* m_mouth = nullptr;
  pa_stream* m_ear = nullptr;
  int64_t m_written = 0, m_read = 0;  // frames
  bool m_mouthAsked = false, m_earAsked = false;
  qx::AudioOnsetFinder m_earFinder;
  mutable std::mutex m_lock;  // the results below
  std::vector<OnsetTiming> m_mouthPending, m_earPending;
  std::vector<int64_t> m_mouthDone, m_earDone;
  std::vector<double> m_mouthSinkMs, m_earSinkMs, m_earSourceMs;
  int m_underruns = 0, m_overruns = 0;
  int64_t m_countFromUs = 0;
};

}  // namespace qxbench
