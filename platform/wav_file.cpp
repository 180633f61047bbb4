/*
 * Reads and writes 8000 Hz mono 16-bit PCM WAV files. Reading loads the whole file into memory and
 * then walks its chunks. A WavWriter holds one open file: create or openAppend must succeed before
 * samples can be appended. Samples go out at the file position, while the header is rewritten at
 * offset 0 without moving that position, from a running count of data bytes.
 */
#include "platform/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qx {

namespace {

constexpr uint32_t kMaxDataBytes = 0xFFFFFFFFu - 36u - 1u;  // keeps the RIFF size in range, even

// The casts come before the shifts: a byte of 0x80 or more shifted by 24 as a plain int would not
// fit.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// For error messages: bytes outside printable ASCII become '?', so a damaged chunk id cannot
// garble the text.
std::string chunkName(const uint8_t* p) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(p[i]);
    s += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return s;
}

// Reads errno, so it must run before a close or other call that may change it.
std::string errnoText(const char* what, const std::string& path) {
  return std::string(what) + " '" + path + "': " + std::strerror(errno);
}

// Writes at the file position and carries on after short writes and interrupted calls. On false,
// part of the data may already be in the file.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Like writeAll but at a given offset; pwrite leaves the file position alone, so appending goes on
// at the end after a header update.
bool pwriteAll(int fd, const uint8_t* data, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

}  // namespace

// With samples null the data is only checked. Samples are filled just before success, so they stay
// empty on failure.
bool parseWav(const uint8_t* data, size_t size, std::vector<int16_t>* samples, std::string* error) {
  if (samples) samples->clear();
  if (!data || size < 12) return fail(error, "not a WAV file: shorter than a RIFF header");
  if (std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0)
    return fail(error, "not a WAV file: no RIFF/WAVE signature");
  // The size field leaves out the 8 bytes before its end, hence + 8. In 64 bits, neither this nor
  // the chunk sums below can wrap.
  const uint64_t riffEnd = static_cast<uint64_t>(le32(data + 4)) + 8;
  if (riffEnd < 12) return fail(error, "bad RIFF size");
  // Bytes after the RIFF chunk are not part of it; a RIFF size past the end
  // of the file only happens to a cut file, handled at the data chunk.
  const uint64_t limit = riffEnd < size ? riffEnd : size;

  bool haveFmt = false;
  uint64_t pos = 12;
  while (true) {
    if (pos + 8 > limit) return fail(error, haveFmt ? "no data chunk" : "no fmt chunk");
    const uint8_t* head = data + pos;
    const uint64_t body = pos + 8;
    const uint64_t chunkSize = le32(head + 4);
    const bool isData = std::memcmp(head, "data", 4) == 0;
    // A chunk other than data must fit whole, which also keeps the fmt reads below in bounds. Data
    // may run past the end, since a recording can be cut off.
    if (body + chunkSize > limit && !isData)
      return fail(error, "chunk '" + chunkName(head) + "' runs past the end of the file");
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (haveFmt) return fail(error, "more than one fmt chunk");
      if (chunkSize < 16) return fail(error, "fmt chunk too short");
      const uint8_t* f = data + body;
      const uint16_t tag = le16(f), channels = le16(f + 2), blockAlign = le16(f + 12),
                     bits = le16(f + 14);
      const uint32_t rate = le32(f + 4), byteRate = le32(f + 8);
      if (tag != 1)
        return fail(error, "not plain PCM (format tag " + std::to_string(tag) + ")");
      if (channels != 1 || rate != kWavSampleRate || bits != 16)
        return fail(error, "8000 Hz mono 16-bit needed, the file has " +
                               std::to_string(channels) + " channel(s), " + std::to_string(rate) +
                               " Hz, " + std::to_string(bits) + " bits");
      if (blockAlign != 2 || byteRate != 2 * kWavSampleRate)
        return fail(error, "inconsistent fmt chunk (block align " + std::to_string(blockAlign) +
                               ", byte rate " + std::to_string(byteRate) + ")");
      haveFmt = true;
    } else if (isData) {
      if (!haveFmt) return fail(error, "data chunk before the fmt chunk");
      uint64_t bytes = chunkSize;
      if (body + bytes > size) bytes = size - body;  // cut recording: take what is there
      // Half a sample is dropped: 7 bytes give 3 samples.
      bytes &= ~static_cast<uint64_t>(1);
      if (samples) {
        samples->resize(bytes / 2);
        const uint8_t* s = data + body;
        for (size_t i = 0; i < samples->size(); ++i)
          (*samples)[i] = static_cast<int16_t>(le16(s + 2 * i));
      }
      return true;
    }
    // A 5-byte chunk whose body starts at 44 puts the next header at 50.
    pos = body + chunkSize + (chunkSize & 1);  // chunks are padded to even sizes
  }
}

bool readWavFile(const std::string& path, std::vector<int16_t>* samples, std::string* error) {
  if (samples) samples->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error, errnoText("cannot open", path));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(error, "not a regular file: '" + path + "'");
  }
  // Checked before the buffer is allocated, so the file's size cannot ask for unbounded memory.
  if (static_cast<uint64_t>(st.st_size) > kWavMaxFileBytes) {
    ::close(fd);
    return fail(error, "file too large: '" + path + "'");
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = errnoText("cannot read", path);
      ::close(fd);
      return fail(error, why);
    }
    if (n == 0) break;  // shrank while reading
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string why;
  // Only the bytes really read are parsed; a file that shrank is treated like a cut recording.
  if (!parseWav(bytes.data(), got, samples, &why)) return fail(error, "'" + path + "': " + why);
  return true;
}

void makeWavHeader(uint32_t dataBytes, uint8_t out[kWavHeaderBytes]) {
  std::memcpy(out, "RIFF", 4);
  // The RIFF size counts what follows its own field: 1000 data bytes give 1036. Above
  // kMaxDataBytes the sum could wrap.
  put32(out + 4, 36 + dataBytes);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  put32(out + 16, 16);
  put16(out + 20, 1);
  put16(out + 22, 1);
  put32(out + 24, kWavSampleRate);
  put32(out + 28, 2 * kWavSampleRate);
  put16(out + 32, 2);
  put16(out + 34, 16);
  std::memcpy(out + 36, "data", 4);
  put32(out + 40, dataBytes);
}

WavWriter::~WavWriter() { close(); }

// Finishes any file still open first. The new descriptor is stored only once the empty header is
// written, so a failure leaves the writer closed.
bool WavWriter::create(const std::string& path, std::string* error, bool noFollow) {
  close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0), 0600);
  if (fd < 0) return fail(error, errnoText("cannot create", path));
  uint8_t header[kWavHeaderBytes];
  makeWavHeader(0, header);
  if (!writeAll(fd, header, sizeof header)) {
    const std::string why = errnoText("cannot write", path);
    ::close(fd);
    return fail(error, why);
  }
  m_fd = fd;
  m_dataBytes = 0;
  m_path = path;
  return true;
}

// Continues a file with this writer's exact header layout, or creates a missing one. The data
// length comes from the file size, not the header, so a file whose sizes were never brought up to
// date can be continued.
bool WavWriter::openAppend(const std::string& path, std::string* error) {
  close();
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return create(path, error);
    return fail(error, errnoText("cannot open", path));
  }
  uint8_t header[kWavHeaderBytes];
  uint8_t expected[kWavHeaderBytes];
  // The size fields at 4 and 40 are left out of the comparison below, as they vary with the data.
  makeWavHeader(0, expected);
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<uint64_t>(st.st_size) >= kWavHeaderBytes &&
                  ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                  std::memcmp(header, expected, 4) == 0 &&
                  std::memcmp(header + 8, expected + 8, 32) == 0;
  if (!ok) {
    ::close(fd);
    return fail(error, "'" + path + "' is not a WAV file this program can continue");
  }
  uint64_t data = static_cast<uint64_t>(st.st_size) - kWavHeaderBytes;
  // With 1003 bytes after the header, 1002 are kept and the last is cut off.
  data &= ~static_cast<uint64_t>(1);
  if (data > kMaxDataBytes) data = kMaxDataBytes;
  // A stray odd byte or a tail past the limit is cut, so appends line up.
  if (::ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + data)) != 0 ||
      ::lseek(fd, 0, SEEK_END) < 0) {
    const std::string why = errnoText("cannot prepare", path);
    ::close(fd);
    return fail(error, why);
  }
  // Set before writeSizes, which writes through these members.
  m_fd = fd;
  m_dataBytes = static_cast<uint32_t>(data);
  m_path = path;
  if (!writeSizes()) {
    const std::string why = errnoText("cannot write", path);
    close();
    return fail(error, why);
  }
  return true;
}

bool WavWriter::append(const int16_t* samples, size_t count) {
  if (m_fd < 0) return false;
  if (count == 0) return true;
  // With 4 bytes left there is room for 2 samples; of 5 given, 2 are written and the result is
  // false.
  const uint64_t room = (kMaxDataBytes - m_dataBytes) / 2;
  const bool cut = count > room;
  if (cut) count = static_cast<size_t>(room);
  uint8_t buf[2048];
  size_t done = 0;
  bool ok = true;
  while (done < count && ok) {
    const size_t n = std::min(count - done, sizeof buf / 2);
    for (size_t i = 0; i < n; ++i) put16(buf + 2 * i, static_cast<uint16_t>(samples[done + i]));
    ok = writeAll(m_fd, buf, 2 * n);
    if (ok) {
      done += n;
      // Counted only once the block is written whole, so the header does not claim samples from a
      // failed write.
      m_dataBytes += static_cast<uint32_t>(2 * n);
    }
  }
  // The sizes are written first in this test, so they cover the stored samples even after a failed
  // or shortened append.
  return (m_sizesAtClose || writeSizes()) && ok && !cut;
}

bool WavWriter::writeSizes() {
  // The whole header (the layout is this writer's own) in one write: both
  // sizes change together, at one system call per append.
  uint8_t header[kWavHeaderBytes];
  makeWavHeader(m_dataBytes, header);
  return pwriteAll(m_fd, header, sizeof header, 0);
}

// Saves the header write on each append. Until close the header claims the largest data size, and
// parseWav clips that to the file's real end, so a recording never closed still reads in full.
bool WavWriter::sizesAtCloseOnly() {
  if (m_fd < 0) return false;
  uint8_t header[kWavHeaderBytes];
  makeWavHeader(kMaxDataBytes, header);
  if (!pwriteAll(m_fd, header, sizeof header, 0)) return false;
  m_sizesAtClose = true;
  return true;
}

// Does nothing when no file is open, so repeated calls and the destructor are fine. Clearing the
// flag makes the next file update its sizes on each append again.
void WavWriter::close() {
  if (m_fd < 0) return;
  // Otherwise the sizes are already current.
  if (m_sizesAtClose) (void)writeSizes();
  ::close(m_fd);
  m_fd = -1;
  m_sizesAtClose = false;
}

}  // namespace qx
