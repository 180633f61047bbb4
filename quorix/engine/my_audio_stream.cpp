#include "quorix/engine/my_audio_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/audio_resampler.h"
#include "platform/wav_file.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/util_window.h"

namespace quorix::engine {

namespace {

constexpr uint32_t kRate = qx::kAudioSampleRate;
constexpr uint32_t kPacketFrames = TMyAudioStream::kPacketBytes / 2;
// Larger sounds are refused: a ring tone or a recording, not an album.
constexpr size_t kMaxSoundBytes = 64u * 1024 * 1024;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

bool decodeWav(const uint8_t* data, size_t size, std::vector<int16_t>* out, std::string* error) {
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    return fail(error, "not a RIFF/WAVE image");
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  const uint8_t* pcm = nullptr;
  size_t pcmBytes = 0;
  size_t at = 12;
  while (at + 8 <= size) {
    const uint8_t* chunk = data + at;
    const size_t len = le32(chunk + 4);
    const size_t avail = size - at - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (len < 16 || len > avail) return fail(error, "damaged format chunk");
      format = le16(chunk + 8);
      channels = le16(chunk + 10);
      rate = le32(chunk + 12);
      bits = le16(chunk + 22);
      // Extensible: the sub-format's first two bytes hold the real tag.
      if (format == 0xFFFE && len >= 40) format = le16(chunk + 32);
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      pcm = chunk + 8;
      pcmBytes = std::min(len, avail);  // a file cut short keeps what is there
      break;
    }
    if (len > avail) break;
    at += 8 + len + (len & 1);
  }
  if (format != 1) return fail(error, "not PCM (format " + std::to_string(format) + ")");
  if (channels < 1 || channels > 16 || (bits != 8 && bits != 16) || rate < 1000 || rate > 384000)
    return fail(error, "unsupported layout: " + std::to_string(channels) + " channels, " +
                           std::to_string(bits) + " bits, " + std::to_string(rate) + " Hz");
  if (!pcm) return fail(error, "no data chunk");
  const size_t frameBytes = size_t(channels) * bits / 8;
  const size_t frames = pcmBytes / frameBytes;
  // Mono at the source rate; 8-bit samples are unsigned around 128.
  std::vector<int16_t> mono(frames);
  for (size_t f = 0; f < frames; ++f) {
    const uint8_t* p = pcm + f * frameBytes;
    int32_t sum = 0;
    for (uint16_t c = 0; c < channels; ++c)
      sum += bits == 8 ? (int32_t(p[c]) - 128) * 256 : int32_t(int16_t(le16(p + 2 * c)));
    mono[f] = int16_t(sum / channels);
  }
  if (rate == kRate) {
    *out = std::move(mono);
    return true;
  }
  // Through a filter, so what lies above 4 kHz does not fold back.
  *out = qx::AudioResampler::convert(mono.data(), frames, rate, kRate);
  return true;
}

}  // namespace

bool DecodeSound(const uint8_t* data, size_t size, int kind, std::vector<int16_t>* samples,
                 std::string* error) {
  samples->clear();
  if (size > kMaxSoundBytes) return fail(error, "sound too large");
  // The type shows in the first bytes; only Ogg needs a stream of its own.
  if (kind == 0)
    kind = foundation::DetectAudioStreamType(
        foundation::TMemoryStream(std::vector<uint8_t>(data, data + std::min<size_t>(size, 4))));
  if (kind == 1) return decodeWav(data, size, samples, error);
  if (kind == 2) {
    const foundation::TMemoryStream stream(std::vector<uint8_t>(data, data + size));
    foundation::TMemoryStream wav;
    if (!foundation::ConvertOggToWav(stream, &wav) && wav.Size() <= qx::kWavHeaderBytes)
      return fail(error, "unreadable Ogg Vorbis stream");
    return decodeWav(wav.Bytes().data(), wav.Size(), samples, error);
  }
  return fail(error, "neither WAV nor Ogg");
}

std::string FormatPlayTime(int64_t ms) {
  const int64_t s = std::max<int64_t>(ms, 0) / 1000;
  if (s < 86400) return foundation::FormatDuration(s);
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%2.2d:%2.2d:%2.2d", static_cast<long long>(s / 86400),
                int(s / 3600 % 24), int(s / 60 % 60), int(s % 60));
  return text;
}

TMyAudioStream::TMyAudioStream(qx::Clock& clock) : m_clock(clock) {
  m_window = foundation::AllocateUtilWindow("MyAudioPlayer", [this](foundation::TMyWindowMessage& m) {
    onMessage(m.msg, m.wParam);
  });
}

TMyAudioStream::~TMyAudioStream() {
  stopFeeder();
  if (m_window) foundation::DeallocateUtilWindow(m_window);
}

bool TMyAudioStream::LoadFromStream(const foundation::TMemoryStream& stream, int kind) {
  Unload();
  std::vector<int16_t> samples;
  std::string error;
  if (!DecodeSound(stream.Bytes().data(), stream.Size(), kind, &samples, &error)) return false;
  m_samples = std::move(samples);
  return true;
}

bool TMyAudioStream::LoadFromFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (!foundation::ReadWholeFile(path, bytes, kMaxSoundBytes)) {
    Unload();
    return false;
  }
  return LoadFromStream(foundation::TMemoryStream(std::move(bytes)));
}

bool TMyAudioStream::openOutputLocked(int device, std::string* error) {
  if (device < 0) return fail(error, "no device");
  qx::AudioStreamParams p;
  p.direction = qx::AudioDirection::Playback;
  p.deviceIndex = uint32_t(device);
  p.packetBytes = kPacketBytes;
  p.bufferedPackets = kBufferedPackets;
  p.role = m_role;
  auto out = qx::createAudioStream(m_clock);
  if (!out->open(p) || !out->start()) return fail(error, out->lastError());
  m_out = std::move(out);
  return true;
}

void TMyAudioStream::Play() {
  if (m_samples.empty() || IsPlaying()) return;
  stopFeeder();  // a sound that ended but whose end is not handled yet
  int device;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    device = m_device;
  }
  if (m_mode == TDeviceMode::AskAtStart) {
    device = kNoDevice;
    if (OnGetDevice) OnGetDevice(device);
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  m_device = device;
  std::string error;
  if (!openOutputLocked(device, &error)) {
    m_device = kNoDevice;
    lock.unlock();
    if (device != kNoDevice && OnError) OnError();
    return;
  }
  m_fade = m_fadeIn ? kFadeStart : 100;
  m_position = 0;
  m_finished = false;
  m_quit = false;
  const uint64_t generation = ++m_generation;
  m_feeder = std::thread([this, generation] { feed(generation); });
  lock.unlock();
  if (OnStart) OnStart();
  m_positionText.clear();
  positionText();
}

void TMyAudioStream::positionText() {
  if (!OnPositionText) return;
  const std::string text = GetPositionText();
  if (text == m_positionText) return;
  m_positionText = text;
  OnPositionText(text, GetLengthText());
}

void TMyAudioStream::stopFeeder() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
    ++m_generation;  // its messages still queued are void
  }
  m_wake.notify_all();
  if (m_feeder.joinable()) m_feeder.join();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_out.reset();
  m_position = 0;
  m_pendingSeek = -1;
}

void TMyAudioStream::Stop() {
  const bool wasPlaying = IsPlaying();
  stopFeeder();
  if (!wasPlaying) return;
  if (OnStop) OnStop();
  if (m_unloadAfterStop) m_samples.clear();
}

void TMyAudioStream::Unload() {
  Stop();
  m_samples.clear();
}

void TMyAudioStream::SetDeviceID(int id) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (id == m_device) return;
  m_device = id;
  if (!m_out) return;
  // Moves the running sound; the feeder carries on from the same place.
  m_out.reset();
  std::string error;
  if (!openOutputLocked(id, &error)) {
    // Handled as a failing device: the feeder reports it.
    m_device = kNoDevice;
    m_finished = true;
    m_wake.notify_all();
  }
}

int TMyAudioStream::GetDeviceID() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_device;
}

void TMyAudioStream::SetVolume(int volume) {
  if (volume < 0 || volume > 100) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_volume = volume;
}

int TMyAudioStream::GetVolume() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_volume;
}

void TMyAudioStream::SetLoop(bool loop) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_loop = loop;
}

void TMyAudioStream::Seek(int64_t frame) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_out || m_finished) return;
  m_pendingSeek = std::clamp<int64_t>(frame, 0, int64_t(m_samples.size()));
}

bool TMyAudioStream::IsPlaying() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_feeder.joinable() && !m_quit;
}

int64_t TMyAudioStream::GetPosition() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_position;
}

std::string TMyAudioStream::GetPositionText() const { return FormatPlayTime(GetPosition() * 1000 / kRate); }
std::string TMyAudioStream::GetLengthText() const { return FormatPlayTime(GetLength() * 1000 / kRate); }

bool TMyAudioStream::IsBufferFilled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_out) return false;
  // Asking also brings a clocked device up to its time.
  const size_t writable = m_out->writablePackets();
  if (m_finished) return m_out->queuedPackets() > 0;
  return writable == 0;
}

void TMyAudioStream::fillPacketLocked(int16_t* out, uint32_t frames, bool* looped) {
  if (m_pendingSeek >= 0) {
    m_position = m_pendingSeek;
    m_pendingSeek = -1;
  }
  const int64_t length = int64_t(m_samples.size());
  for (uint32_t i = 0; i < frames; ++i) {
    if (m_position >= length) {
      if (!m_loop) {
        std::fill(out + i, out + frames, int16_t(0));
        m_finished = true;
        break;
      }
      m_position = 0;  // seamless: the loop goes on inside the packet
      *looped = true;
    }
    out[i] = int16_t(int32_t(m_samples[size_t(m_position++)]) * m_volume * m_fade / 10000);
  }
  if (m_position >= length && !m_loop) m_finished = true;
  if (m_fade < 100) ++m_fade;
}

void TMyAudioStream::feed(uint64_t generation) {
  std::vector<int16_t> packet(kPacketFrames);
  std::vector<uint8_t> bytes(kPacketBytes);
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_quit) {
    if (m_out && !m_finished) {
      const size_t writable = m_out->writablePackets();
      for (size_t n = writable; n > 0 && !m_finished; --n) {
        bool looped = false;
        fillPacketLocked(packet.data(), kPacketFrames, &looped);
        for (uint32_t i = 0; i < kPacketFrames; ++i) {
          bytes[2 * i] = uint8_t(uint16_t(packet[i]));
          bytes[2 * i + 1] = uint8_t(uint16_t(packet[i]) >> 8);
        }
        if (m_out->write(bytes.data(), 1) == 0 && !m_out->lastError().empty()) {
          m_out.reset();  // the device is gone
          m_finished = true;
          break;
        }
        if (looped) post(kMsgLooped, generation);
      }
      if (writable > 0) post(kMsgBufferDone, generation);
    }
    // Played out (or the device is gone): the owner's thread stops us.
    if (m_finished && (!m_out || m_out->queuedPackets() == 0)) {
      post(m_out ? kMsgEnded : kMsgFailed, generation);
      break;
    }
    m_wake.wait_for(lock, std::chrono::milliseconds(qx::realWaitMs(m_clock, 5)));
  }
}

void TMyAudioStream::post(uint32_t msg, uint64_t generation) {
  qx::postWindowMessage(m_window, msg, uintptr_t(generation), 0);
}

void TMyAudioStream::onMessage(uint32_t msg, uintptr_t generation) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (generation != m_generation) return;
  }
  if (msg == kMsgLooped) {
    if (OnLoop) OnLoop();
    return;
  }
  if (msg == kMsgBufferDone) {
    if (OnBufferDone) OnBufferDone();
    positionText();
    return;
  }
  Stop();
  if (msg != kMsgFailed) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_device = kNoDevice;
  }
  if (OnError) OnError();
  // The device went away under a sound: with a device chosen per start the
  // owner may name a working one.
  if (m_mode == TDeviceMode::AskAtStart && !m_samples.empty()) Play();
}

}  // namespace quorix::engine
