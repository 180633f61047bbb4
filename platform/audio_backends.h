#pragma once
// Inside the platform library: the backends behind audio_device.h.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_device.h"

namespace qx::audio_detail {

// Listed again only when what ALSA builds the list from has changed (see
// alsaListSources): listing takes ALSA 20-50 ms, and every stream's open
// looks its device up in the list.
std::vector<AudioDeviceInfo> alsaDevices(AudioDirection direction);
// What the ALSA list is made of: the cards present (/proc/asound/cards,
// the device nodes in /dev/snd) and ALSA's configuration files (those of
// ALSA_CONFIG_PATH or the system's, the configuration folders, the user's
// asoundrc), each by its name, size and modification time.
QX_PLATFORM_API std::string alsaListSources();
// How often this process has had ALSA list its devices (tests).
QX_PLATFORM_API uint64_t alsaDeviceListings();
// ALSA's rate, channel and bridge plug-ins, which are no devices of their
// own (lavrate, samplerate, speexrate and their variants, upmix, vdownmix,
// jack, oss, and the surround channel maps of a card).
QX_PLATFORM_API bool isAlsaConverterPlugin(const std::string& name);
std::unique_ptr<AudioStream> makeAlsaStream(Clock& clock);

// The sound server's entry that follows its default device.
inline constexpr const char* kPulseDefaultName = kServerDefaultDevice;
bool pulseServerAnswers();
std::vector<AudioDeviceInfo> pulseDevices(AudioDirection direction);
std::unique_ptr<AudioStream> makePulseStream();
// Connections made ahead for a call's streams (prepareAudioStreams).
void preparePulseStreams();
// Connections waiting for a stream, and how many this process has made
// (tests).
QX_PLATFORM_API size_t pulseKeptConnections();
QX_PLATFORM_API uint64_t pulseConnectionsMade();
// How often a connection handed the server what the client library had
// queued for it (its sends, a stream's writes among them; tests).
QX_PLATFORM_API uint64_t pulseSendRuns();
// How often a connection asked the kernel what one of its descriptors is
// (tests).
QX_PLATFORM_API uint64_t pulseDescriptorChecks();
// How often a stream called the client library for its audio or its room
// (writable size, write, peek, drop; tests): each call costs a system call.
QX_PLATFORM_API uint64_t pulseStreamCalls();

std::vector<AudioDeviceInfo> virtualDevices(AudioDirection direction);
std::unique_ptr<AudioStream> makeVirtualStream(Clock& clock);

}  // namespace qx::audio_detail
