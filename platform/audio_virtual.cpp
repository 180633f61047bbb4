// The virtual sound card: a clock, a microphone that plays a WAV file (or
// silence) and outputs that write WAV files. For tests and for machines
// without a sound card.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/audio_backends.h"
#include "platform/audio_pacer.h"
#include "platform/audio_probe.h"
#include "platform/wav_file.h"

namespace qx::audio_detail {

namespace {

constexpr const char* kMicName = "virtual-mic";
constexpr const char* kSpeakerName = "virtual-speaker";
constexpr const char* kRingName = "virtual-ring";
// A process stalled for longer than this (a debugger) skips the gap instead
// of writing all of it as silence.
constexpr int64_t kMaxCatchUpFrames = 10 * kAudioSampleRate;
// Played frames go to an output's file kVirtualFileWriteFrames at a time: a
// write after the thread slept costs 10-20 us, as much as the rest of a
// packet's work on the card. A stream that leaves flushes.

std::string envPath(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string describe(const char* what, const char* env) {
  const std::string path = envPath(env);
  return std::string(what) + (path.empty() ? " (no file)" : " (" + path + ")");
}

void putSample(uint8_t* p, int16_t s) {
  const auto u = static_cast<uint16_t>(s);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
}

int16_t getSample(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

class VirtualPlayback;

// One output of the card. Streams opened on the same output (or on two
// outputs given the same file) are mixed, as a sound server would.
class VirtualSink {
 public:
  VirtualSink(Clock& clock) : m_pacer(clock, kAudioSampleRate, 0, kMaxCatchUpFrames) {}
  ~VirtualSink() { flushLocked(); }

  std::mutex mutex;
  WavWriter writer;  // not open: the audio is discarded

  // Writes the frames due since the last call, mixed from every joined stream.
  void pumpLocked();
  void joinLocked(VirtualPlayback* s) {
    if (m_members.empty()) m_pacer.restart();  // the time line starts now
    m_members.push_back(s);
  }
  void leaveLocked(VirtualPlayback* s) {
    m_members.erase(std::remove(m_members.begin(), m_members.end(), s), m_members.end());
    flushLocked();
  }
  // What the pumps played and the file does not hold yet.
  void flushLocked() {
    if (writer.isOpen() && !m_unwritten.empty()) writer.append(m_unwritten.data(), m_unwritten.size());
    m_unwritten.clear();
  }

 private:
  AudioPacer m_pacer;
  std::vector<VirtualPlayback*> m_members;
  std::vector<int32_t> m_mix;
  std::vector<int16_t> m_out;
  // Played frames the file does not hold yet (kVirtualFileWriteFrames).
  std::vector<int16_t> m_unwritten;
};

struct SinkRegistry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<VirtualSink>> sinks;
  std::set<std::string> createdFiles;  // later opens append to these
};

SinkRegistry& registry() {
  static auto* r = new SinkRegistry();  // outlives streams closed at exit
  return *r;
}

std::shared_ptr<VirtualSink> acquireSink(const std::string& device, const std::string& path,
                                         Clock& clock, std::string* error) {
  SinkRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string key = path.empty() ? "device:" + device : "file:" + path;
  if (auto existing = r.sinks[key].lock()) return existing;
  auto fresh = std::make_unique<VirtualSink>(clock);
  if (!path.empty()) {
    bool ok = false;
    std::string why;
    if (r.createdFiles.count(path)) ok = fresh->writer.openAppend(path, &why);
    if (!ok) ok = fresh->writer.create(path, &why);
    if (!ok) {
      *error = "virtual " + device + ": " + why;
      return nullptr;
    }
    r.createdFiles.insert(path);
    // Tests and benchmarks follow the file as it grows; a header rewritten
    // on every pump would double the card's system calls.
    (void)fresh->writer.sizesAtCloseOnly();
  }
  // The last owner closes the file under the registry's lock, so a new
  // sink never opens it half-closed.
  std::shared_ptr<VirtualSink> sink(fresh.release(), [](VirtualSink* s) {
    std::lock_guard<std::mutex> l(registry().mutex);
    delete s;
  });
  r.sinks[key] = sink;
  return sink;
}

class VirtualPlayback final : public AudioStream {
 public:
  explicit VirtualPlayback(Clock& clock) : m_clock(clock) {}
  ~VirtualPlayback() override { close(); }
  AudioBackend backend() const override { return AudioBackend::Virtual; }

  bool open(const AudioStreamParams& params) override {
    close();
    m_error.clear();
    if (!validateParams(params, &m_error)) return false;
    if (params.deviceIndex > 1)
      return setError("no virtual output device " + std::to_string(params.deviceIndex));
    const bool ring = params.deviceIndex == 1;
    const std::string device = ring ? kRingName : kSpeakerName;
    auto sink = acquireSink(device, envPath(ring ? kVirtualRingEnv : kVirtualSpeakerEnv), m_clock,
                            &m_error);
    if (!sink) return false;
    m_params = params;
    m_sink = std::move(sink);
    m_fifo.assign(static_cast<size_t>(packetFrames()) * params.bufferedPackets, 0);
    m_head = m_size = 0;
    m_deviceName = device;
    m_open = true;
    return true;
  }

  void close() override {
    stop();
    m_sink.reset();
    m_open = false;
  }

  bool start() override {
    if (!m_open) return setError("not open");
    m_running = true;
    return true;
  }

  void stop() override {
    if (!m_running) return;
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    m_sink->pumpLocked();
    m_xruns = m_underruns;
    if (m_joined) m_sink->leaveLocked(this);
    m_joined = false;
    m_playing = false;
    m_head = m_size = 0;
    m_running = false;
  }

  size_t readablePackets() override { return 0; }
  size_t read(uint8_t*, size_t) override { return 0; }

  int64_t readyInMs(size_t queuedBelow) override {
    if (!m_running) return -1;
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    m_sink->pumpLocked();
    m_xruns = m_underruns;
    const size_t pf = packetFrames();
    // Fewer than queuedBelow packets once at most (queuedBelow - 1) * pf
    // frames are left; a stream not yet joined plays nothing down.
    const size_t keep = queuedBelow > 0 ? (queuedBelow - 1) * pf : 0;
    if (m_size <= keep || queuedBelow == 0) return 0;
    if (!m_joined) return -1;
    return static_cast<int64_t>((m_size - keep) * 1000 + kAudioSampleRate - 1) / kAudioSampleRate;
  }

  size_t writablePackets() override {
    if (!m_running) return 0;
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    m_sink->pumpLocked();
    m_xruns = m_underruns;
    return (m_fifo.size() - m_size) / packetFrames();
  }

  size_t queuedPackets() override {
    if (!m_running) return 0;
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    m_sink->pumpLocked();
    m_xruns = m_underruns;
    return (m_size + packetFrames() - 1) / packetFrames();
  }

  size_t write(const uint8_t* data, size_t packets) override {
    if (!m_running || !data) return 0;
    std::lock_guard<std::mutex> lock(m_sink->mutex);
    m_sink->pumpLocked();
    m_xruns = m_underruns;
    const size_t pf = packetFrames();
    const size_t n = std::min(packets, (m_fifo.size() - m_size) / pf);
    // In runs up to the ring's end: no division a sample.
    for (size_t done = 0; done < n * pf;) {
      const size_t tail = (m_head + m_size) % m_fifo.size();
      const size_t run = std::min(n * pf - done, m_fifo.size() - tail);
      const uint8_t* from = data + 2 * done;
      for (size_t i = 0; i < run; ++i) m_fifo[tail + i] = getSample(from + 2 * i);
      m_size += run;
      done += run;
    }
    if (n > 0) m_playing = true;
    if (n > 0 && !m_joined) {
      m_sink->joinLocked(this);  // the speaker's clock runs from the first packet
      m_joined = true;
    }
    return n;
  }

  // Adds up to count queued frames into mix; the rest of mix gets nothing
  // (an underrun plays silence). Called under the sink's lock.
  void drainInto(int32_t* mix, size_t count) {
    const size_t n = std::min(count, m_size);
    for (size_t done = 0; done < n;) {
      const size_t run = std::min(n - done, m_fifo.size() - m_head);
      for (size_t i = 0; i < run; ++i) mix[done + i] += m_fifo[m_head + i];
      m_head = (m_head + run) % m_fifo.size();
      done += run;
    }
    m_size -= n;
    if (n < count && m_playing) {
      ++m_underruns;  // ran dry: silence until the next packet
      m_playing = false;
    }
  }

 private:
  Clock& m_clock;
  std::shared_ptr<VirtualSink> m_sink;
  std::vector<int16_t> m_fifo;
  size_t m_head = 0;
  size_t m_size = 0;
  bool m_joined = false;
  bool m_playing = false;  // has queued audio since the last underrun
  uint64_t m_underruns = 0;  // under the sink's lock: any stream's call may pump
};

void VirtualSink::pumpLocked() {
  if (m_members.empty()) return;
  int64_t due = m_pacer.credit();
  m_pacer.takeDropped();
  while (due > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(due, 1024));
    m_mix.assign(n, 0);
    for (VirtualPlayback* s : m_members) s->drainInto(m_mix.data(), n);
    m_out.resize(n);
    for (size_t i = 0; i < n; ++i)
      m_out[i] = static_cast<int16_t>(std::clamp<int32_t>(m_mix[i], -32768, 32767));
    if (writer.isOpen()) {
      m_unwritten.insert(m_unwritten.end(), m_out.begin(), m_out.end());
      if (m_unwritten.size() >= kVirtualFileWriteFrames) flushLocked();
    }
    if (audioProbeEnabled()) {
      audioProbe("speaker", m_out.data(), n, m_pacer.startMs() * 1000 + m_pacer.framesPassed() * 125);
    }
    m_pacer.consume(static_cast<int64_t>(n));
    due -= static_cast<int64_t>(n);
  }
}

// The microphone: the file's samples from the start, looped, in real time.
class VirtualCapture final : public AudioStream {
 public:
  explicit VirtualCapture(Clock& clock) : m_clock(clock) {}
  AudioBackend backend() const override { return AudioBackend::Virtual; }

  bool open(const AudioStreamParams& params) override {
    close();
    m_error.clear();
    if (!validateParams(params, &m_error)) return false;
    if (params.deviceIndex > 0)
      return setError("no virtual input device " + std::to_string(params.deviceIndex));
    std::vector<int16_t> samples;
    const std::string path = envPath(kVirtualMicEnv);
    std::string why;
    if (!path.empty() && !readWavFile(path, &samples, &why))
      return setError("virtual microphone: " + why);
    m_params = params;
    m_samples = std::move(samples);
    m_position = 0;
    m_pacer.emplace(m_clock, params.sampleRate, 0,
                    static_cast<int64_t>(packetFrames()) * params.bufferedPackets);
    m_deviceName = kMicName;
    m_open = true;
    return true;
  }

  void close() override {
    m_open = false;
    m_running = false;
    m_pacer.reset();
  }

  bool start() override {
    if (!m_open) return setError("not open");
    if (!m_running) m_pacer->restart();
    m_running = true;
    return true;
  }

  void stop() override { m_running = false; }

  size_t readablePackets() override {
    if (!m_running) return 0;
    return static_cast<size_t>(available() / packetFrames());
  }

  int64_t readyInMs(size_t) override {
    if (!m_running) return -1;
    const int64_t missing = static_cast<int64_t>(packetFrames()) - available();
    if (missing <= 0) return 0;
    return (missing * 1000 + params().sampleRate - 1) / params().sampleRate;
  }

  size_t read(uint8_t* data, size_t maxPackets) override {
    if (!m_running || !data) return 0;
    const size_t pf = packetFrames();
    const size_t n = std::min(maxPackets, static_cast<size_t>(available() / pf));
    const int64_t firstUs = m_pacer->startMs() * 1000 + m_pacer->framesPassed() * 125;
    fill(data, n * pf);
    audioProbeBytes("mic", data, n * pf * 2, firstUs);
    m_pacer->consume(static_cast<int64_t>(n * pf));
    return n;
  }

  size_t writablePackets() override { return 0; }
  size_t queuedPackets() override { return 0; }
  size_t write(const uint8_t*, size_t) override { return 0; }

 private:
  int64_t available() {
    const int64_t credit = m_pacer->credit();
    if (const int64_t lost = m_pacer->takeDropped()) {
      // Nobody read for longer than the buffer: the oldest audio is gone,
      // and the file plays on as time did.
      ++m_xruns;
      if (!m_samples.empty()) m_position = (m_position + static_cast<size_t>(lost % static_cast<int64_t>(m_samples.size()))) % m_samples.size();
    }
    return credit;
  }

  // The file's next count samples, looped, in runs up to its end.
  void fill(uint8_t* data, size_t count) {
    if (m_samples.empty()) {
      std::fill(data, data + 2 * count, uint8_t{0});
      return;
    }
    for (size_t done = 0; done < count;) {
      const size_t run = std::min(count - done, m_samples.size() - m_position);
      for (size_t i = 0; i < run; ++i) putSample(data + 2 * (done + i), m_samples[m_position + i]);
      m_position = (m_position + run) % m_samples.size();
      done += run;
    }
  }

  Clock& m_clock;
  std::vector<int16_t> m_samples;
  size_t m_position = 0;
  std::optional<AudioPacer> m_pacer;
};

class VirtualStream final : public AudioStream {
 public:
  explicit VirtualStream(Clock& clock) : m_clock(clock) {}
  AudioBackend backend() const override { return AudioBackend::Virtual; }

  bool open(const AudioStreamParams& params) override {
    close();
    if (params.direction == AudioDirection::Capture)
      m_impl = std::make_unique<VirtualCapture>(m_clock);
    else
      m_impl = std::make_unique<VirtualPlayback>(m_clock);
    const bool ok = m_impl->open(params);
    sync();
    if (!ok) m_impl.reset();
    return ok;
  }
  void close() override {
    if (m_impl) m_impl->close();
    m_impl.reset();
    m_open = m_running = false;
  }
  bool start() override {
    if (!m_impl) return setError("not open");
    const bool ok = m_impl->start();
    sync();
    return ok;
  }
  void stop() override {
    if (m_impl) m_impl->stop();
    sync();
  }
  size_t readablePackets() override { return m_impl ? after(m_impl->readablePackets()) : 0; }
  size_t read(uint8_t* d, size_t n) override { return m_impl ? after(m_impl->read(d, n)) : 0; }
  int64_t readyInMs(size_t queuedBelow) override {
    if (!m_impl) return -1;
    const int64_t ms = m_impl->readyInMs(queuedBelow);
    sync();
    return ms;
  }
  size_t writablePackets() override { return m_impl ? after(m_impl->writablePackets()) : 0; }
  size_t queuedPackets() override { return m_impl ? after(m_impl->queuedPackets()) : 0; }
  size_t write(const uint8_t* d, size_t n) override { return m_impl ? after(m_impl->write(d, n)) : 0; }

 private:
  size_t after(size_t r) {
    sync();
    return r;
  }
  void sync() {
    m_params = m_impl->params();
    m_open = m_impl->isOpen();
    m_running = m_impl->isRunning();
    m_deviceName = m_impl->deviceName();
    m_error = m_impl->lastError();
    m_xruns = m_impl->xrunCount();
  }

  Clock& m_clock;
  std::unique_ptr<AudioStream> m_impl;
};

}  // namespace

std::vector<AudioDeviceInfo> virtualDevices(AudioDirection direction) {
  if (direction == AudioDirection::Capture)
    return {{kMicName, describe("Virtual microphone", kVirtualMicEnv)}};
  return {{kSpeakerName, describe("Virtual speaker", kVirtualSpeakerEnv)},
          {kRingName, describe("Virtual ring device", kVirtualRingEnv)}};
}

std::unique_ptr<AudioStream> makeVirtualStream(Clock& clock) {
  return std::make_unique<VirtualStream>(clock);
}

}  // namespace qx::audio_detail
