/*
 * Plays a test sound in a loop on one output and hands the microphone's packets to a callback,
 * both driven by 10 ms Qt timers. Play() decodes the sound, opens a stream and fills it; from then
 * on the play timer calls Feed(), which tops the stream up until Stop(). StartInput() does the
 * same for capture, with Drain() passing packets on until StopInput(). The open stream is the
 * state: m_out and m_in are null when nothing runs, and Playing() and InputOpen() report just
 * that. The timers need a Qt event loop on the thread that made the object.
 */
#include "mixbo/wizard_audio.h"

#include <QTimer>
#include <algorithm>
#include <cstdlib>

#include "platform/audio_device.h"
#include "platform/wav_file.h"
#include "quorix/foundation/audio_device_texts.h"
#include "quorix/foundation/audio_device_watcher.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/byte_stream.h"

namespace mixbo {

namespace {

// At 16 bits a sample, a packet holds 160 samples; ten buffered packets make 200 ms, so a poll due
// every 10 ms can come late several times before the output runs dry.
constexpr uint32_t kPlayPacketBytes = 320;  // 20 ms
constexpr uint32_t kPlayBufferedPackets = 10;
constexpr int kPollMs = 10;
constexpr int kVolumeFull = 100;

class TDeviceAudio : public IWizardAudio {
 public:
  TDeviceAudio() {
    m_playTimer.setInterval(kPollMs);
    QObject::connect(&m_playTimer, &QTimer::timeout, [this] { Feed(); });
    m_inputTimer.setInterval(kPollMs);
    QObject::connect(&m_inputTimer, &QTimer::timeout, [this] { Drain(); });
  }
  ~TDeviceAudio() override {
    Stop();
    StopInput();
  }

  std::vector<qx::AudioDeviceInfo> OutputDevices() override { return qx::listAudioOutputs(); }
  std::vector<qx::AudioDeviceInfo> InputDevices() override { return qx::listAudioInputs(); }
  bool ListsByDescription() const override {
    return quorix::foundation::ListsDevicesByDescription(qx::audioBackendFromEnvironment());
  }
  void WatchDevices(std::function<void()> changed) override {
    // The old watcher goes before a new one is made, so passing an empty function is the way to
    // end the watch.
    m_watcher.reset();
    if (!changed || !quorix::foundation::AudioDevicesCanChange(qx::audioBackendFromEnvironment())) return;
    m_watcher = std::make_unique<quorix::foundation::TAudioDeviceWatcher>(std::move(changed));
  }

  void Play(int device, const std::string& ogg, int volume) override {
    Stop();
    if (device < 0) return;
    if (ogg != m_decodedFrom) {
      // The test sound is decoded once per run of the wizard.
      m_decodedFrom = ogg;
      // Cleared first, so nothing of the sound before remains if parseWav() yields no samples.
      m_samples.clear();
      const quorix::foundation::TMemoryStream in(std::vector<uint8_t>(ogg.begin(), ogg.end()));
      quorix::foundation::TMemoryStream wav;
      quorix::foundation::ConvertOggToWav(in, &wav);
      std::string error;
      qx::parseWav(wav.Bytes().data(), wav.Size(), &m_samples, &error);
    }
    // Feed() takes its position modulo the sample count, so it must not run with an empty list.
    if (m_samples.empty()) return;
    qx::AudioStreamParams p;
    p.direction = qx::AudioDirection::Playback;
    p.deviceIndex = static_cast<uint32_t>(device);
    p.packetBytes = kPlayPacketBytes;
    p.bufferedPackets = kPlayBufferedPackets;
    m_out = qx::openAudioStream(p);
    if (!m_out || !m_out->start()) {
      m_out.reset();
      return;
    }
    m_volume = volume;
    m_pos = 0;
    // The first packets are queued at once rather than at the timer's first tick.
    Feed();
    m_playTimer.start();
  }
  void Stop() override {
    m_playTimer.stop();
    if (m_out) m_out->close();
    m_out.reset();
  }
  bool Playing() const override { return m_out != nullptr; }
  void SetVolume(int volume) override { m_volume = volume; }
  int OutputLevel() const override { return m_out ? m_level : 0; }

  bool StartInput(int device, int bufferBytes, int buffers, std::function<void(int16_t*, size_t)> onBuffer) override {
    StopInput();
    if (device < 0) return false;
    qx::AudioStreamParams p;
    p.direction = qx::AudioDirection::Capture;
    p.deviceIndex = static_cast<uint32_t>(device);
    p.packetBytes = static_cast<uint32_t>(bufferBytes);
    p.bufferedPackets = static_cast<uint32_t>(buffers);
    m_in = qx::openAudioStream(p);
    if (!m_in || !m_in->start()) {
      m_in.reset();
      return false;
    }
    m_onBuffer = std::move(onBuffer);
    m_inputTimer.start();
    return true;
  }
  void StopInput() override {
    m_inputTimer.stop();
    if (m_in) m_in->close();
    m_in.reset();
    m_onBuffer = nullptr;
  }
  bool InputOpen() const override { return m_in != nullptr; }

 private:
  // Keeps the output's buffer filled with the sound, from the start again at its end.
  void Feed() {
    if (!m_out) return;
    const size_t frames = m_out->packetFrames();
    std::vector<int16_t> packet(frames);
    for (size_t n = m_out->writablePackets(); n > 0; --n) {
      int peak = 0;
      for (size_t i = 0; i < frames; ++i) {
        // Scaled in 32 bits, since sample times volume outgrows 16: 20000 at volume 50 gives
        // 1000000 / 100 = 10000.
        packet[i] = static_cast<int16_t>(static_cast<int32_t>(m_samples[m_pos]) * m_volume / kVolumeFull);
        peak = std::max(peak, std::abs(static_cast<int>(packet[i])));
        m_pos = (m_pos + 1) % m_samples.size();
      }
      // A sample of -32768 has the magnitude 32768, one above the top of the level's range.
      m_level = std::min(peak, 32767);
      if (m_out->write(reinterpret_cast<const uint8_t*>(packet.data()), 1) == 0) break;
    }
  }
  void Drain() {
    if (!m_in) return;
    const size_t frames = m_in->packetFrames();
    std::vector<int16_t> packet(frames);
    // m_in is tested again for each packet, as the callback runs inside the loop and could stop
    // the input.
    while (m_in && m_in->readablePackets() > 0) {
      if (m_in->read(reinterpret_cast<uint8_t*>(packet.data()), 1) == 0) break;
      if (m_onBuffer) m_onBuffer(packet.data(), packet.size());
    }
  }

  QTimer m_playTimer, m_inputTimer;
  std::unique_ptr<qx::AudioStream> m_out, m_in;
  std::string m_decodedFrom;
  std::vector<int16_t> m_samples;
  size_t m_pos = 0;
  int m_volume = kVolumeFull;
  int m_level = 0;
  std::function<void(int16_t*, size_t)> m_onBuffer;
  // Tells the wizard of devices that came or went; goes first.
  std::unique_ptr<quorix::foundation::TAudioDeviceWatcher> m_watcher;
};

}  // namespace

std::unique_ptr<IWizardAudio> MakeDeviceAudio() { return std::make_unique<TDeviceAudio>(); }

}  // namespace mixbo
