#pragma once
// WAV files in the one format the audio path uses: PCM, mono, 8000 Hz,
// 16-bit little-endian samples.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/export.h"

namespace qx {

inline constexpr uint32_t kWavSampleRate = 8000;
inline constexpr size_t kWavHeaderBytes = 44;
// Larger files are refused by readWavFile (about 2 h 20 min of audio).
inline constexpr size_t kWavMaxFileBytes = 128u * 1024 * 1024;

// Parses a whole RIFF/WAVE image. Every chunk must lie inside the file; the
// format must be PCM, 1 channel, 8000 Hz, 16 bits (block align 2, 16000
// bytes per second). The one tolerated damage is a data chunk that claims
// more bytes than the file holds (a recording cut short by a crash): the
// samples that are there are taken. An odd trailing byte is ignored. On
// failure samples is left empty and error names the reason.
QX_PLATFORM_API bool parseWav(const uint8_t* data, size_t size, std::vector<int16_t>* samples,
                              std::string* error);

// Reads and parses a file (see parseWav); refuses files over kWavMaxFileBytes.
QX_PLATFORM_API bool readWavFile(const std::string& path, std::vector<int16_t>* samples,
                                 std::string* error);

// The 44-byte header of a file holding dataBytes bytes of samples.
QX_PLATFORM_API void makeWavHeader(uint32_t dataBytes, uint8_t out[kWavHeaderBytes]);

// Writes a WAV file sample by sample. Samples go to the file at once (no
// buffering in the process) and the two size fields of the header are
// rewritten after every append, so the file is a complete WAV file whenever
// no append is running; a crash between the data write and the header write
// loses at most that last append to readers that trust the header. Files
// are created with mode 0600 (they hold call audio). Not thread-safe.
class QX_PLATFORM_API WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates or truncates path and writes an empty file's header.
  // noFollow: a symbolic link at path is refused, not followed (a file
  // another program named).
  bool create(const std::string& path, std::string* error, bool noFollow = false);
  // Continues a file with this writer's 44-byte layout; the sample count is
  // taken from the file size, not from the header. A missing file is
  // created. A file of another layout is refused.
  bool openAppend(const std::string& path, std::string* error);
  // False when the file is not open, a write fails, or the file has reached
  // the 4 GiB limit of the format (further samples are dropped).
  bool append(const int16_t* samples, size_t count);
  void close();
  // For a file readers follow while it grows (the virtual sound card's
  // outputs): the header claims the most the format holds, readers take
  // the samples that are there, and the true sizes are written by close();
  // an append is then one system call instead of two.
  bool sizesAtCloseOnly();

  bool isOpen() const { return m_fd >= 0; }
  uint64_t dataBytes() const { return m_dataBytes; }
  const std::string& path() const { return m_path; }

 private:
  bool writeSizes();

  int m_fd = -1;
  uint32_t m_dataBytes = 0;
  bool m_sizesAtClose = false;
  std::string m_path;
};

}  // namespace qx
