/*
 * Recognises, decodes and synthesises short sounds and keeps them in numbered slots. A sound
 * enters a slot through LoadFromStream, which holds it in m_raw until it is asked for; MakeReady
 * then moves it to m_ready, the stream GetStream hands out. Slots with a tone list and the DTMF
 * keys are filled on first access by GenerateTones, with a flag per entry marking that this is
 * done. Ogg data is read through callbacks over the bytes in memory, shared by the format check
 * and the conversion to WAV.
 */
#include "quorix/foundation/audio_resources.h"

#include <sys/stat.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>

#include "platform/wav_file.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"

namespace quorix::foundation {
namespace {

// Ogg Vorbis read from memory through libvorbisfile's callbacks.
struct MemoryReader {
  const uint8_t* data;
  size_t size;
  // Never above size: ReadCb advances by no more than is left and SeekCb refuses a target past the
  // end, so size - pos cannot wrap.
  size_t pos;
};

// Works like fread: whole items, 0 at the end. With 100 bytes left, a request for 8500 items of 1
// byte gives 100.
size_t ReadCb(void* ptr, size_t size, size_t nmemb, void* source) {
  auto* r = static_cast<MemoryReader*>(source);
  if (size == 0) return 0;
  const size_t n = std::min(nmemb, (r->size - r->pos) / size);
  std::memcpy(ptr, r->data + r->pos, n * size);
  r->pos += n * size;
  return n;
}

int SeekCb(void* source, ogg_int64_t offset, int whence) {
  auto* r = static_cast<MemoryReader*>(source);
  ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? ogg_int64_t(r->pos)
                                                                 : ogg_int64_t(r->size);
  const ogg_int64_t to = base + offset;
  // The end itself is a valid target: libvorbisfile seeks there and asks TellCb for the position
  // to learn the length.
  if (to < 0 || to > ogg_int64_t(r->size)) return -1;
  r->pos = size_t(to);
  return 0;
}

long TellCb(void* source) { return long(static_cast<MemoryReader*>(source)->pos); }

// Opens the stream; the caller clears vf when true.
bool OpenVorbis(const TMemoryStream& s, MemoryReader* reader, OggVorbis_File* vf) {
  *reader = {s.Bytes().data(), s.Size(), 0};
  // No close callback, as the bytes belong to the stream.
  const ov_callbacks cb{ReadCb, SeekCb, nullptr, TellCb};
  return ov_open_callbacks(reader, vf, nullptr, 0, cb) == 0;
}

}  // namespace

int DetectAudioStreamType(const TMemoryStream& stream) {
  if (stream.Size() < 3) return 0;
  const std::string head = UpperAscii(std::string(stream.Bytes().begin(), stream.Bytes().begin() + 3));
  if (head == "RIF") return 1;
  if (head == "OGG") return 2;
  return 0;
}

bool IsPcm8kMonoStream(const TMemoryStream& stream) {
  switch (DetectAudioStreamType(stream)) {
    case 1: {
      std::vector<int16_t> samples;
      std::string error;
      return qx::parseWav(stream.Bytes().data(), stream.Size(), &samples, &error) &&
             !samples.empty();
    }
    case 2: {
      MemoryReader reader;
      OggVorbis_File vf;
      if (!OpenVorbis(stream, &reader, &vf)) return false;
      const vorbis_info* info = ov_info(&vf, -1);
      // The total needs a seekable source, which SeekCb provides; an error is negative and fails
      // the test too.
      const bool ok = info && info->rate == 8000 && info->channels == 1 &&
                      ov_pcm_total(&vf, -1) > 0;
      ov_clear(&vf);
      return ok;
    }
    default:
      return false;
  }
}

// The output is cleared before ogg is read, so the two must be different streams. A header is
// written even when ogg cannot be opened: 8000 Hz mono with no samples.
bool ConvertOggToWav(const TMemoryStream& ogg, TMemoryStream* wav) {
  if (!wav) return false;
  wav->Clear();
  MemoryReader reader;
  OggVorbis_File vf;
  TMemoryStream pcm;
  bool complete = false;
  int channels = 1;
  long rate = 8000;
  if (OpenVorbis(ogg, &reader, &vf)) {
    if (const vorbis_info* info = ov_info(&vf, -1)) {
      channels = info->channels;
      rate = info->rate;
    }
    char buf[4096];
    int section = 0;
    for (;;) {
      // 0, 2, 1 ask for little-endian, 16-bit, signed samples, as a PCM WAV holds them. n counts
      // bytes, not samples.
      const long n = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &section);
      if (n == 0) {
        complete = true;
        break;
      }
      if (n < 0) break;  // damaged: keep what was decoded
      // The size fields are 32-bit.
      if (pcm.Size() + size_t(n) > UINT32_MAX - 36) break;
      pcm.Write(buf, size_t(n));
    }
    ov_clear(&vf);
  }
  // Channels below 1 are ruled out before the division. The rate limit keeps the byte rate below
  // within 31 bits; 44100 Hz stereo gives 44100 * 4 = 176400.
  if (channels < 1 || channels > 0xFFFF || rate <= 0 || rate > 0x7FFFFFFF / 2 / channels) {
    channels = 1;
    rate = 8000;
  }
  uint8_t header[qx::kWavHeaderBytes];
  qx::makeWavHeader(uint32_t(pcm.Size()), header);
  // The common header is 8 kHz mono: the real layout goes in.
  const uint16_t ch = uint16_t(channels), align = uint16_t(2 * channels);
  const uint32_t r = uint32_t(rate), bps = r * align;
  std::memcpy(header + 22, &ch, 2);
  std::memcpy(header + 24, &r, 4);
  std::memcpy(header + 28, &bps, 4);
  std::memcpy(header + 32, &align, 2);
  wav->Write(header, sizeof header);
  wav->Write(pcm.Bytes().data(), pcm.Size());
  wav->Seek(0);
  return complete;
}

// DtmfKeyIndex gives the row, so the order must follow it: '5' is row 5, 770 and 1336 Hz.
const std::array<std::array<uint32_t, 2>, 12> kDtmfFrequencies = {{
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336},
    {770, 1477}, {852, 1209}, {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477},
}};

int DtmfKeyIndex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c == '*') return 10;
  if (c == '#') return 11;
  return -1;
}

void GenerateTones(const std::vector<TToneEntry>& list, int lastIndex, bool asWave,
                   TMemoryStream* out, int volume) {
  if (!out) return;
  // At volume 25 this is 8191.75, so two tones together stay below 16384; clamping starts to
  // matter above volume 50. The product is taken in 64 bits so that a large volume cannot overflow
  // it.
  const double a = double(int64_t(volume) * 32767) / 100.0;
  TMemoryStream pcm;
  const int last = std::min(lastIndex, int(list.size()) - 1);
  for (int i = 0; i <= last; ++i) {
    const auto& e = list[size_t(i)];
    // 8 samples a millisecond: 200 ms make 1600 samples, 3200 bytes.
    const uint64_t count = uint64_t(e.DurationMs) * 8;
    for (uint64_t n = 0; n < count; ++n) {
      // A frequency of 0 gives sin(0) = 0 throughout, so silence and single tones need no case of
      // their own. Each entry starts again at phase 0.
      const double v = a * std::sin(2 * M_PI * e.Freq1 * double(n) / 8000.0) +
                       a * std::sin(2 * M_PI * e.Freq2 * double(n) / 8000.0);
      const double t = std::clamp(std::trunc(v), -32767.0, 32767.0);
      const int16_t s = int16_t(t);
      const uint8_t le[2] = {uint8_t(uint16_t(s) & 0xFF), uint8_t(uint16_t(s) >> 8)};
      pcm.Write(le, 2);
    }
  }
  out->Clear();
  if (asWave) WriteWaveFile(&pcm, out);
  else *out = std::move(pcm);
  out->Seek(0);
}

void TMyAudioResource::Clear() {
  m_raw.Clear();
  m_ready.Clear();
}

void TMyAudioResource::LoadFromStream(TMemoryStream* stream) {
  if (!stream) return;
  // A refused sound returns before either buffer is touched.
  if (m_convert && !IsPcm8kMonoStream(*stream)) return;
  m_raw = TMemoryStream(stream->Bytes());
  if (m_convert && DetectAudioStreamType(m_raw) == 2) {
    TMemoryStream wav;
    ConvertOggToWav(m_raw, &wav);
    m_raw = std::move(wav);
  }
  m_raw.Seek(0);
}

void TMyAudioResource::MakeReady() {
  if (m_raw.Size() == 0) return;
  m_ready = std::move(m_raw);
  m_ready.Seek(0);
  // A moved-from stream need not be empty, and leftovers would replace the ready sound on the next
  // call.
  m_raw.Clear();
}

// The pointer stays the same for the life of the resource, but the first call after a new load
// replaces the contents behind it and rewinds; other calls leave the position where the last
// reader left it.
TMemoryStream* TMyAudioResource::GetStream() {
  MakeReady();
  return &m_ready;
}

int TMyAudioResource::GetStreamKind() {
  MakeReady();
  return DetectAudioStreamType(m_ready);
}

std::string TMyAudioResource::GetName() const {
  switch (m_type) {
    case 0: return "AM_SYS_Announcement1";
    case 1: return "AM_SYS_Announcement2";
    case 5: return "RingTone2";
    case 6: return "RingTone3";
    default: return {};
  }
}

TAudioResources::TAudioResources() {
  for (int i = 0; i < kSlots; ++i)
    m_slots.push_back(std::make_unique<TMyAudioResource>(uint8_t(i), i <= 3));
}

TMyAudioResource& TAudioResources::Slot(int n) {
  // Throws for a number outside 0..11, a negative one included, before the unchecked m_slotMade
  // index below.
  TMyAudioResource& slot = *m_slots.at(size_t(n));
  if (!m_slotMade[size_t(n)]) {
    // The tone is made before the slot is first handed out, so it cannot overwrite a sound loaded
    // later. The flag outlives Clear: a cleared tone is not made again.
    m_slotMade[size_t(n)] = true;
    if (const auto list = ToneListOfSlot(n); !list.empty()) {
      ProgramLog().Log(1, "RS", "Creating static wav resource " + std::to_string(n));
      TMemoryStream wav;
      GenerateTones(list, int(list.size()) - 1, true, &wav, 25);
      slot.LoadFromStream(&wav);
    }
  }
  return slot;
}

TMemoryStream& TAudioResources::Dtmf(int key) {
  TMemoryStream& stream = m_dtmf.at(size_t(key));
  if (!m_dtmfMade[size_t(key)]) {
    m_dtmfMade[size_t(key)] = true;
    // 200 ms of both tones and 50 ms of silence: 2000 samples, 4000 bytes before the header.
    const std::vector<TToneEntry> list{{kDtmfFrequencies[size_t(key)][0], kDtmfFrequencies[size_t(key)][1], 200},
                                       {0, 0, 50}};
    GenerateTones(list, 1, true, &stream, 25);
  }
  return stream;
}

size_t TAudioResources::HeldBytes() const {
  size_t bytes = 0;
  for (const auto& slot : m_slots) bytes += slot->HeldBytes();
  for (const TMemoryStream& key : m_dtmf) bytes += key.Size();
  return bytes;
}

std::vector<TToneEntry> TAudioResources::ToneListOfSlot(int slot) {
  switch (slot) {
    case 2: return {{500, 0, 500}};
    case 4:
    case 11: return {{425, 0, 1100}, {0, 0, 2550}};
    case 8: return {{425, 0, 80}, {0, 0, 50}, {425, 0, 80}, {0, 0, 1700}};
    case 9: return {{425, 0, 500}, {0, 0, 400}};
    case 10: return {{425, 0, 2000}};
    default: return {};
  }
}

bool TAudioResources::LoadUserRingWave(const std::string& path) {
  // Only a regular file of bounded size: a FIFO or a device would block or
  // never end, a huge file would take the memory.
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      size_t(st.st_size) > kMaxUserRingBytes)
    return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes(size_t(st.st_size));
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  // A file that shrank since stat gives fewer bytes and is refused, not loaded in part.
  if (size_t(in.gcount()) != bytes.size()) return false;
  TMemoryStream s(std::move(bytes));
  Slot(kUserRingSlot).LoadFromStream(&s);
  return true;
}

int TAudioResources::RingSlotFor(int ringToneSetting) {
  const int slot = ringToneSetting >= 2 && ringToneSetting <= 4 ? ringToneSetting + 3 : 4;
  // Slot 4 has a generated tone, so it can stand in for an empty choice.
  if (slot != 4 && Slot(slot).GetStream()->Size() == 0) return 4;
  return slot;
}

}  // namespace quorix::foundation
