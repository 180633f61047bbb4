#include "quorix/foundation/audio_device_texts.h"

#include <algorithm>

namespace quorix::foundation {

bool ListsDevicesByDescription(qx::AudioBackend backend) { return backend == qx::AudioBackend::Pulse; }

std::vector<std::string> AudioDeviceTexts(const std::vector<qx::AudioDeviceInfo>& devices, bool byDescription,
                                          const std::string& serverDefault) {
  std::vector<std::string> texts;
  for (const qx::AudioDeviceInfo& d : devices) {
    if (byDescription && d.name == qx::kServerDefaultDevice && !serverDefault.empty()) {
      texts.push_back(d.defaultOf.empty() ? serverDefault : serverDefault + " (" + d.defaultOf + ")");
      continue;
    }
    if (!byDescription || d.description.empty()) {
      texts.push_back(d.name);
      continue;
    }
    const auto same = std::count_if(devices.begin(), devices.end(),
                                    [&](const qx::AudioDeviceInfo& o) { return o.description == d.description; });
    texts.push_back(same > 1 ? d.description + " (" + d.name + ")" : d.description);
  }
  return texts;
}

}  // namespace quorix::foundation
