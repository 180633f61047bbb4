#pragma once
// What a list of sound devices shows a person: one implementation for the
// settings' lists and the set-up wizard's.
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace quorix::foundation {

// Whether a backend's lists read by their descriptions: a sound server's
// (ALSA's descriptions name the card for each of its many PCMs, the names
// tell them apart).
bool ListsDevicesByDescription(qx::AudioBackend backend);

// The texts a device list shows, one per device: the descriptions a user
// knows where byDescription holds, a description shared by two devices
// with the device's name after it (two headsets of a kind); the names
// themselves elsewhere. With byDescription, the sound server's own default
// entry reads serverDefault (a text in the user's language) with the device
// it plays on now, when serverDefault is given.
std::vector<std::string> AudioDeviceTexts(const std::vector<qx::AudioDeviceInfo>& devices, bool byDescription,
                                          const std::string& serverDefault = {});

}  // namespace quorix::foundation
