// The C exports of libsondel.so. Each one looks the library objects up,
// checks its arguments and never lets an exception out.
#include <type_traits>

#include "sondel/audio_library.h"
#include "sondel/sondel.h"

namespace sondel {
namespace {

// The internal headers declare these callback types a second time, and the exports hand the
// caller's pointer on without a cast. If either side changes a parameter type, these checks stop
// the build here.
static_assert(std::is_same_v<SondelPlaybackDoneCallback, PlaybackDoneCallback>);
static_assert(std::is_same_v<SondelAudioLevelsCallback, AudioLevelsCallback>);
static_assert(std::is_same_v<SondelAudioRecordCallback, CAudioLineMixer::RecordCallback>);
static_assert(std::is_same_v<SondelLineDataCallback, CAudioLineMixer::LineDataCallback>);

// Runs f on the library objects; fallback when they are gone or f throws.
template <class R, class F>
R guarded(R fallback, F&& f) noexcept {
  // The lookup sits inside the try as well, because both helpers are noexcept: an exception that
  // got past the catch would end the process instead of reaching the C caller.
  try {
    CAudioLibrary* library = audioLibrary();
    // R is deduced from the fallback, so f's result is converted to the fallback's type. Callers
    // that fall back to nullptr name R themselves, since deduction would give std::nullptr_t.
    return library == nullptr ? fallback : f(*library);
  } catch (...) {
    // Only the result is replaced. Whatever f did before it threw, such as writing through an out
    // pointer, stays done.
    return fallback;
  }
}

// For exports without a result. The caller gets no sign that the library was gone or that f threw;
// the call then simply ends.
template <class F>
void guardedVoid(F&& f) noexcept {
  try {
    if (CAudioLibrary* library = audioLibrary()) f(*library);
  } catch (...) {
  }
}

}  // namespace
}  // namespace sondel

using sondel::CAudioLibrary;
using sondel::guarded;
using sondel::guardedVoid;

extern "C" {

// ---- Audio lines ----

void* sipAudioCreateLine(void) {
  return guarded<void*>(nullptr, [](CAudioLibrary& lib) { return lib.mixer().createLine(); });
}

// The handle is passed on as it came, neither cast nor read here; the mixer decides whether it is
// one of its lines.
bool sipAudioDeleteLine(void* line) {
  return guarded(false, [&](CAudioLibrary& lib) { return lib.mixer().deleteLine(line); });
}

void sipAudioSetLineMute(void* line, bool mute) {
  guardedVoid([&](CAudioLibrary& lib) { lib.mixer().setLineMute(line, mute); });
}

bool sipAudioSetLineData(void* line, const unsigned char* data, uint32_t len) {
  return guarded(false, [&](CAudioLibrary& lib) { return lib.mixer().setLineData(line, data, len); });
}

bool sipAudioGetLineData(void* line, unsigned char* data, uint32_t* len) {
  // Must come before *len is formed: reading through a null pointer is no C++ exception, so the
  // guard could not catch it.
  if (len == nullptr) return false;
  return guarded(false, [&](CAudioLibrary& lib) { return lib.mixer().getLineData(line, data, *len); });
}

bool sipAudioSetPlaybackBuffer(void* line, void* user, const unsigned char* sound, uint32_t len,
                               int32_t micPercent, int32_t speakerPercent, int32_t repeat,
                               SondelPlaybackDoneCallback callback) {
  return guarded(false, [&](CAudioLibrary& lib) {
    return lib.mixer().setPlaybackBuffer(line, user, sound, len, micPercent, speakerPercent,
                                         repeat, callback);
  });
}

bool sipAudioSetOnHoldBuffer(void* line, const unsigned char* sound, uint32_t len) {
  return guarded(false, [&](CAudioLibrary& lib) { return lib.mixer().setOnHoldBuffer(line, sound, len); });
}

bool sipAudioGetOnHoldPacket(void* line, unsigned char* data, uint32_t* len) {
  if (len == nullptr) return false;
  return guarded(false, [&](CAudioLibrary& lib) { return lib.mixer().getOnHoldPacket(line, data, *len); });
}

bool sipAudioSetLineDetach(void* line, bool detach) {
  return guarded(false, [&](CAudioLibrary& lib) { return lib.mixer().setLineDetach(line, detach); });
}

void* sipAudioGetLineDataReadyEvent(void* line) {
  return guarded<void*>(nullptr, [&](CAudioLibrary& lib) {
    return static_cast<void*>(lib.mixer().getLineDataReadyEvent(line));
  });
}

// ---- Devices ----

bool sipAudioSetInputAudioDeviceID(uint32_t id, bool filter) {
  return guarded(false, [&](CAudioLibrary& lib) {
    // The identifier goes first, so a refused one also leaves the filter as it was. With a single
    // microphone, id 1 returns false and the filter argument is ignored.
    if (!lib.inputDevice().setDeviceID(id)) return false;
    // Both ways: a filter switched on can be switched off again.
    lib.inputDevice().setMicFilter(filter);
    return true;
  });
}

bool sipAudioSetOutputAudioDeviceID(uint32_t id) {
  return guarded(false, [&](CAudioLibrary& lib) { return lib.outputDevice().setDeviceID(id); });
}

bool sipAudioSetSecondaryOutputAudioDeviceID(uint32_t id, bool enable) {
  return guarded(false, [&](CAudioLibrary& lib) {
    // The flag holds even when the identifier is refused.
    lib.secondaryDevice().setQueueData(enable);
    // False therefore speaks of the identifier alone. With two outputs, id 2 and enable true give
    // false, yet the ring device now takes the speaker mix.
    return lib.secondaryDevice().setDeviceID(id);
  });
}

uint32_t sipAudioGetInputAudioDeviceID(void) {
  // The fallback 0 is also the default device's index, so a caller cannot tell a missing library
  // from the default microphone.
  return guarded(0u, [](CAudioLibrary& lib) { return static_cast<uint32_t>(lib.inputDevice().getDeviceID()); });
}

uint32_t sipAudioGetOutputAudioDeviceID(void) {
  return guarded(0u, [](CAudioLibrary& lib) { return static_cast<uint32_t>(lib.outputDevice().getDeviceID()); });
}

uint32_t sipAudioGetSecondaryOutputAudioDeviceID(void) {
  return guarded(0u, [](CAudioLibrary& lib) {
    return static_cast<uint32_t>(lib.secondaryDevice().getDeviceID());
  });
}

bool sipAudioSetSampleLength(uint32_t len) {
  return guarded(false, [&](CAudioLibrary& lib) { return lib.setSampleLength(len); });
}

uint32_t sipAudioGetSampleLength(void) {
  return guarded(0u, [](CAudioLibrary& lib) {
    // The input device's length stands for the whole library's; 0 means the library could not be
    // asked.
    return static_cast<uint32_t>(lib.inputDevice().getSampleLength());
  });
}

uint32_t sipAudioGetBufferSize(void) { return sipAudioGetSampleLength(); }

bool sipAudioStartInputDevice(void) {
  return guarded(false, [](CAudioLibrary& lib) { return lib.inputDevice().start(); });
}

bool sipAudioStopInputDevice(void) {
  return guarded(false, [](CAudioLibrary& lib) { return lib.inputDevice().stop(); });
}

bool sipAudioStartOutputDevice(void) {
  return guarded(false, [](CAudioLibrary& lib) {
    // The ring device's result is dropped, so its failure does not keep the speaker from starting.
    // A device that already runs returns false from start(), so a second call reports false while
    // the speaker plays on.
    lib.secondaryDevice().start();
    return lib.outputDevice().start();
  });
}

bool sipAudioStopOutputDevice(void) {
  return guarded(false, [](CAudioLibrary& lib) {
    // Both devices are told to stop whatever the first one answers. False can just mean that the
    // speaker was not running.
    lib.secondaryDevice().stop();
    return lib.outputDevice().stop();
  });
}

void* sipAudioGetSystemDataReadyEventHandle(void) {
  return guarded<void*>(nullptr, [](CAudioLibrary& lib) { return static_cast<void*>(lib.inputDevice().getEvent()); });
}

void* sipAudioGetSystemDataNeededEventHandle(void) {
  return guarded<void*>(nullptr, [](CAudioLibrary& lib) { return static_cast<void*>(lib.outputDevice().getEvent()); });
}

bool sipAudioGetInputDeviceData(unsigned char* data, uint32_t* len) {
  if (len == nullptr) return false;
  return guarded(false, [&](CAudioLibrary& lib) {
    const auto sampleLength = static_cast<uint32_t>(lib.inputDevice().getSampleLength());
    // A short buffer learns the size it needs.
    if (*len < sampleLength) {
      *len = sampleLength;
      // No packet is taken on this path. A caller may pass *len 0, even with null data, read back
      // 320 and fetch the same packet with a large enough buffer.
      return false;
    }
    // Null data is tested first, so the queue keeps its packet. The caller sees the same answer as
    // for an empty queue: false with *len 0.
    if (data == nullptr || !lib.audioThread().popInputPacket(data, *len)) {
      *len = 0;
      return false;
    }
    *len = sampleLength;
    // *len now holds the packet's size, not the buffer's: a 640-byte buffer comes back with 320 at
    // the default length.
    return true;
  });
}

bool sipAudioSetOutputDeviceData(const unsigned char* data, uint32_t len) {
  // Only the pointer is checked here; the length is left to queueOutputPacket, which refuses a
  // packet 2 bytes short.
  if (data == nullptr) return false;
  return guarded(false, [&](CAudioLibrary& lib) { return lib.audioThread().queueOutputPacket(data, len); });
}

// ---- Echo canceller and look-ahead ----

bool sipAudioSetAEC(uint32_t /*deviceId*/, bool on, int32_t noiseFloorDb) {
  return guarded(false, [&](CAudioLibrary& lib) {
    // The canceller limits the floor itself: 5 is kept as -10. The true below does not mean the
    // value was taken unchanged.
    lib.inputDevice().setAECFilter(on, static_cast<float>(noiseFloorDb));
    return true;
  });
}

void sipAudioSetAECSuppression(int32_t permille) {
  guardedVoid([&](CAudioLibrary& lib) { lib.inputDevice().setAECSuppression(permille); });
}

bool sipAudioSetMinLookAhead(uint32_t packets) {
  return guarded(false, [&](CAudioLibrary& lib) {
    lib.setMinLookAhead(packets);
    // Says that the call went through, not that the number was used as given; values below the
    // minimum of 4 are not reported.
    return true;
  });
}

// ---- Levels and recording ----

void sipSetAudioDeviceLevels(int32_t inputPercent, int32_t outputPercent) {
  guardedVoid([&](CAudioLibrary& lib) { lib.setDeviceLevels(inputPercent, outputPercent); });
}

void sipGetAudioDeviceLevels(int32_t* inputPercent, int32_t* outputPercent) {
  // When the library is gone neither target is written, so callers should set their variables
  // beforehand.
  guardedVoid([&](CAudioLibrary& lib) {
    if (inputPercent != nullptr) *inputPercent = lib.state().inputLevel();
    if (outputPercent != nullptr) *outputPercent = lib.state().outputLevel();
  });
}

void sipGetAudioLevels(int32_t* inputPeak, int32_t* outputPeak) {
  guardedVoid([&](CAudioLibrary& lib) {
    // The two meters are read one after the other, not as one snapshot, and reading does not clear
    // a held peak.
    if (inputPeak != nullptr) *inputPeak = lib.state().inputPeak();
    if (outputPeak != nullptr) *outputPeak = lib.state().outputPeak();
  });
}

void sipSetAudioLevelsCallback(SondelAudioLevelsCallback callback, uint32_t intervalMs, uintptr_t user) {
  // Registering the same callback again restarts its interval, so the next recorded packet calls
  // it at once.
  guardedVoid([&](CAudioLibrary& lib) { lib.setLevelsCallback(callback, intervalMs, user); });
}

void sipAudioSetLineDataCallback(SondelLineDataCallback callback, void* user) {
  guardedVoid([&](CAudioLibrary& lib) { lib.mixer().setLineDataCallback(callback, user); });
}

void sipAudioSetLineRoundCallback(SondelLineDataCallback callback, void* user) {
  guardedVoid([&](CAudioLibrary& lib) { lib.mixer().setRoundCallback(callback, user); });
}

void sipSetAudioRecordCallback(SondelAudioRecordCallback callback) {
  guardedVoid([&](CAudioLibrary& lib) { lib.mixer().setRecordCallback(callback); });
}

SondelAudioRecordCallback sipGetAudioRecordCallback(void) {
  // Null means either that recording is off or that the library is gone.
  return guarded<SondelAudioRecordCallback>(nullptr, [](CAudioLibrary& lib) { return lib.mixer().recordCallback(); });
}

}  // extern "C"
