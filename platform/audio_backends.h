#pragma once
// Inside the platform library: the two backends behind audio_device.h.
#include <memory>
#include <vector>

#include "platform/audio_device.h"

namespace qx::audio_detail {

std::vector<AudioDeviceInfo> alsaDevices(AudioDirection direction);
std::unique_ptr<AudioStream> makeAlsaStream(Clock& clock);

std::vector<AudioDeviceInfo> virtualDevices(AudioDirection direction);
std::unique_ptr<AudioStream> makeVirtualStream(Clock& clock);

}  // namespace qx::audio_detail
