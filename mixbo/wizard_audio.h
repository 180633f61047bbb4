#pragma once
// The wizard's sound on the program's devices (the shared enumeration of
// platform/audio_device.h, so an index means what it means to the phone):
// the test sound looping on an output, and the microphone read in buffers.
#include <memory>

#include "mixbo/wizard_form.h"

namespace mixbo {

std::unique_ptr<IWizardAudio> MakeDeviceAudio();

}  // namespace mixbo
