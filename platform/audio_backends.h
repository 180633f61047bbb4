#pragma once
// Inside the platform library: the backends behind audio_device.h.
#include <memory>
#include <vector>

#include "platform/audio_device.h"

namespace qx::audio_detail {

std::vector<AudioDeviceInfo> alsaDevices(AudioDirection direction);
// ALSA's rate, channel and bridge plug-ins, which are no devices of their
// own (lavrate, samplerate, speexrate and their variants, upmix, vdownmix,
// jack, oss, and the surround channel maps of a card).
QX_PLATFORM_API bool isAlsaConverterPlugin(const std::string& name);
std::unique_ptr<AudioStream> makeAlsaStream(Clock& clock);

// The sound server's entry that follows its default device.
inline constexpr const char* kPulseDefaultName = "default";
bool pulseServerAnswers();
std::vector<AudioDeviceInfo> pulseDevices(AudioDirection direction);
std::unique_ptr<AudioStream> makePulseStream();

std::vector<AudioDeviceInfo> virtualDevices(AudioDirection direction);
std::unique_ptr<AudioStream> makeVirtualStream(Clock& clock);

}  // namespace qx::audio_detail
