#pragma once
// Sounds the phone plays locally: the audio helpers (stream kind, format
// check, Ogg Vorbis to WAV), generated call-progress and DTMF tones, and the
// audio resource slots that hold them as complete WAV images in memory.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/byte_stream.h"

namespace quorix::foundation {

// 1 RIFF/WAVE, 2 Ogg, 0 anything else or shorter than 3 bytes (by the
// upper-cased first bytes; the position is kept).
int DetectAudioStreamType(const TMemoryStream& stream);
// True for a non-empty 8000 Hz mono 16-bit sound, as RIFF/WAVE or Ogg Vorbis.
bool IsPcm8kMonoStream(const TMemoryStream& stream);
// Decodes Ogg Vorbis into a 16-bit PCM RIFF/WAVE image (44-byte header) at
// the stream's rate and channel count. A stream that stops decoding early
// leaves what was decoded (possibly only the header); false then.
bool ConvertOggToWav(const TMemoryStream& ogg, TMemoryStream* wav);

struct TToneEntry {
  uint32_t Freq1;  // Hz, 0 is silence
  uint32_t Freq2;  // Hz, 0 for a single tone
  uint32_t DurationMs;
};

// Entries 0..lastIndex at 8000 Hz, each sample A sin(f1) + A sin(f2) with
// A = volume * 32767 / 100, truncated and clamped to +-32767; as a WAV image
// with asWave, bare samples otherwise. The output is replaced and left at 0.
void GenerateTones(const std::vector<TToneEntry>& list, int lastIndex, bool asWave,
                   TMemoryStream* out, int volume);

// The keys "0".."9", "*", "#" (index 10 and 11): low and high Hz.
extern const std::array<std::array<uint32_t, 2>, 12> kDtmfFrequencies;
// The key's index in kDtmfFrequencies, -1 for a character that is no DTMF key.
int DtmfKeyIndex(char c);

class TMyAudioResource {
 public:
  TMyAudioResource(uint8_t type, bool convert) : m_type(type), m_convert(convert) {}
  void Clear();
  // Takes the whole stream; with the convert flag only 8 kHz mono 16-bit
  // sound is taken (the resource keeps what it had otherwise) and Ogg is
  // stored as WAV.
  void LoadFromStream(TMemoryStream* stream);
  void MakeReady();
  TMemoryStream* GetStream();
  int GetStreamKind();
  std::string GetName() const;
  uint8_t Type() const { return m_type; }
  size_t HeldBytes() const { return m_raw.Size() + m_ready.Size(); }

 private:
  uint8_t m_type;
  bool m_convert;
  TMemoryStream m_raw;
  TMemoryStream m_ready;
};

// The generated tones and the twelve slots (slot number = type).
class TAudioResources {
 public:
  static constexpr int kSlots = 12;
  static constexpr int kUserRingSlot = 7;
  // A user's ring tone larger than this is refused.
  static constexpr size_t kMaxUserRingBytes = 16u * 1024 * 1024;

  TAudioResources();
  // The generated tones (the slots of ToneListOfSlot and the DTMF keys) are
  // made on first use: some 0.25 MB an idle phone need not hold, made in
  // well under a millisecond each.
  TMyAudioResource& Slot(int n);
  TMemoryStream& Dtmf(int key);
  // The bytes the slots and the keys hold now.
  size_t HeldBytes() const;

  // Reads path into slot 7 when it is a regular file no larger than
  // kMaxUserRingBytes; slot 7 keeps its content otherwise. True when taken.
  bool LoadUserRingWave(const std::string& path);
  void ClearUserRingWave() { Slot(kUserRingSlot).Clear(); }
  // The slot that rings for a ring tone setting: 5, 6, 7 for 2, 3, 4 when
  // not empty, 4 otherwise.
  int RingSlotFor(int ringToneSetting);

  // The tone lists of the generated slots 2, 4, 8, 9, 10 and 11.
  static std::vector<TToneEntry> ToneListOfSlot(int slot);

 private:
  std::vector<std::unique_ptr<TMyAudioResource>> m_slots;
  std::array<bool, kSlots> m_slotMade{};
  std::array<TMemoryStream, 12> m_dtmf;
  std::array<bool, 12> m_dtmfMade{};
};

}  // namespace quorix::foundation
