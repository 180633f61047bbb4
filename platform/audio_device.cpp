/*
 * Picks one of three audio backends and hands out its device lists and streams, so callers deal
 * with AudioStream alone. Functions without a backend argument ask audioBackendFromEnvironment()
 * each time, so nothing here remembers the choice. openAudioStream() chains the choice, the
 * creation and open(). The base class's defaults for optional features live here too, with the
 * error store and the parameter check that backends share.
 */
#include "platform/audio_device.h"

#include <strings.h>

#include <cstdlib>

#include "platform/audio_backends.h"

namespace qx {

// Letter case is ignored. An unknown value counts as unset and leaves the choice to whether a
// server answers.
AudioBackend audioBackendFromEnvironment() {
  const char* v = std::getenv(kAudioBackendEnv);
  if (v && strcasecmp(v, "virtual") == 0) return AudioBackend::Virtual;
  if (v && strcasecmp(v, "pulse") == 0) return AudioBackend::Pulse;
  if (v && strcasecmp(v, "alsa") == 0) return AudioBackend::Alsa;
  return soundServerAnswers() ? AudioBackend::Pulse : AudioBackend::Alsa;
}

const char* audioBackendName(AudioBackend backend) {
  switch (backend) {
    case AudioBackend::Virtual: return "virtual";
    case AudioBackend::Pulse: return "pulse";
    case AudioBackend::Alsa: break;
  }
  return "alsa";
}

bool soundServerAnswers() { return audio_detail::pulseServerAnswers(); }

void prepareAudioStreams() {
  if (audioBackendFromEnvironment() == AudioBackend::Pulse) audio_detail::preparePulseStreams();
}

std::vector<AudioDeviceInfo> listAudioDevices(AudioBackend backend, AudioDirection direction) {
  // A backend that throws a standard exception looks to the caller like one without devices.
  try {
    switch (backend) {
      case AudioBackend::Virtual: return audio_detail::virtualDevices(direction);
      case AudioBackend::Pulse: return audio_detail::pulseDevices(direction);
      case AudioBackend::Alsa: break;
    }
    return audio_detail::alsaDevices(direction);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<AudioDeviceInfo> listAudioInputs() {
  return listAudioDevices(audioBackendFromEnvironment(), AudioDirection::Capture);
}

std::vector<AudioDeviceInfo> listAudioOutputs() {
  return listAudioDevices(audioBackendFromEnvironment(), AudioDirection::Playback);
}

AudioStream::~AudioStream() = default;

int64_t AudioStream::readyInMs(size_t) { return -1; }

int64_t AudioStream::addWakeFds(std::vector<int>*) { return -1; }

bool AudioStream::setResting(bool) { return false; }

void AudioStream::holdSends(bool) {}

// Always returns false, so a failing method can store its reason and return in one statement.
bool AudioStream::setError(const std::string& text) {
  m_error = text;
  return false;
}

// The first failed check gives the reason. Sizes must be even because a frame is 2 bytes: 320
// bytes are 160 frames, or 20 ms.
bool AudioStream::validateParams(const AudioStreamParams& p, std::string* error) {
  std::string why;
  if (p.sampleRate != kAudioSampleRate)
    why = "unsupported sample rate " + std::to_string(p.sampleRate) + " (only 8000)";
  else if (p.packetBytes < 2 || p.packetBytes > kAudioMaxPacketBytes || p.packetBytes % 2 != 0)
    why = "bad packet size " + std::to_string(p.packetBytes);
  else if (p.bufferedPackets < kAudioMinBufferedPackets ||
           p.bufferedPackets > kAudioMaxBufferedPackets)
    why = "bad buffer length " + std::to_string(p.bufferedPackets) + " packets";
  if (why.empty()) return true;
  if (error) *error = why;
  return false;
}

std::unique_ptr<AudioStream> createAudioStream(AudioBackend backend, Clock& clock) {
  switch (backend) {
    case AudioBackend::Virtual: return audio_detail::makeVirtualStream(clock);
    case AudioBackend::Pulse: return audio_detail::makePulseStream();
    case AudioBackend::Alsa: break;
  }
  return audio_detail::makeAlsaStream(clock);
}

std::unique_ptr<AudioStream> createAudioStream(Clock& clock) {
  return createAudioStream(audioBackendFromEnvironment(), clock);
}

std::unique_ptr<AudioStream> openAudioStream(const AudioStreamParams& params, std::string* error,
                                             Clock& clock) {
  auto stream = createAudioStream(clock);
  if (!stream->open(params)) {
    // The reason is copied out first, because returning null destroys the stream that holds it.
    if (error) *error = stream->lastError();
    return nullptr;
  }
  return stream;
}

}  // namespace qx
