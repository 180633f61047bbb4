#pragma once
// The sound server a benchmark runs phones on (--audio-server): PulseAudio,
// or PipeWire with pipewire-pulse, started as the tests start theirs
// (tests/support/pulse_server.h), with null devices for sound cards.
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/pulse_server.h"

namespace qxbench {

// Speakers, and a microphone that records a null sink (a device the lists
// offer, where a monitor is not): what is played into "Feed" is what the
// microphone hears.
inline constexpr const char* kServerDevices =
    "load-module module-null-sink sink_name=Speakers rate=48000 sink_properties='device.description=\"Speakers\"'\n"
    "load-module module-null-sink sink_name=Feed rate=48000 sink_properties='device.description=\"Feed\"'\n"
    "load-module module-remap-source master=Feed.monitor source_name=Microphone channels=1 channel_map=mono "
    "source_properties='device.description=\"Microphone\"'\n"
    "set-default-sink Speakers\n"
    "set-default-source Microphone\n";

inline constexpr const char* kAudioServerChoices = "pulseaudio|pipewire";

// The server an --audio-server value names; none for any other text.
inline std::optional<qxtest::SoundServerKind> audioServerNamed(const char* name) {
  if (std::strcmp(name, "pulseaudio") == 0) return qxtest::SoundServerKind::PulseAudio;
  if (std::strcmp(name, "pipewire") == 0) return qxtest::SoundServerKind::PipeWire;
  return std::nullopt;
}

// The name the option and the summary's files use.
inline const char* audioServerOption(qxtest::SoundServerKind kind) {
  return kind == qxtest::SoundServerKind::PipeWire ? "pipewire" : "pulseaudio";
}

}  // namespace qxbench
