#pragma once
// Device lists for the audio settings' tests, in place of the platform's
// enumeration.
#include <initializer_list>
#include <vector>

#include "quorix/engine/audio_settings.h"

namespace quorix::engine::test {

inline std::vector<qx::AudioDeviceInfo> Devices(std::initializer_list<const char*> names) {
  std::vector<qx::AudioDeviceInfo> out;
  for (const char* n : names) out.push_back({n, ""});
  return out;
}

// Two microphones, three outputs; an empty list stands for a machine
// without sound devices.
struct ListerFixture {
  std::vector<qx::AudioDeviceInfo> inputs = Devices({"default", "usb-mic"});
  std::vector<qx::AudioDeviceInfo> outputs = Devices({"default", "hdmi", "usb-headset"});
  int listed = 0;  // how often a list was asked for
  TAudioSettings::TDeviceLister lister() {
    return [this](qx::AudioDirection d) {
      ++listed;
      return d == qx::AudioDirection::Capture ? inputs : outputs;
    };
  }
};

}  // namespace quorix::engine::test
