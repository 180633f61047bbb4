/*
 * Tests the WAV code from both ends, for mono 16-bit PCM at 8 kHz. The parser gets RIFF images
 * built in memory: riff() joins Chunk entries and can be told to write false sizes, so a damaged
 * or cut file is described in one line. The writer tests work on real files in a TempDir and read
 * them back through qx::readWavFile(), in several places while the writer still holds the file
 * open. Both header modes are covered, sizes rewritten at each append and sizes left for close(),
 * and openAppend() has to continue files from either.
 */
#include "platform/wav_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "platform/tests/audio_test_util.h"

namespace {

using qx_audio_test::readBytes;
using qx_audio_test::TempDir;
using qx_audio_test::testSignal;
using qx_audio_test::writeBytes;

// Writes v little-endian over four bytes that must already exist, since b is not grown: 8000
// (0x1f40) becomes 40 1f 00 00.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One chunk as riff() will write it. declaredSize replaces the size field without touching the
// body, so a chunk can claim more bytes than it has; an explicit 0 is written as 0.
struct Chunk {
  std::string id;
  std::vector<uint8_t> body;
  int64_t declaredSize = -1;  // -1: the body's size
};

// Fields are set at fixed offsets, so size must not go below the basic 16; bytes beyond that stay
// zero. The tag gets both its bytes (0xfffe has to survive), while channels, blockAlign and bits
// get their low byte alone and have to stay below 256.
std::vector<uint8_t> fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                             uint16_t blockAlign, uint32_t byteRate, size_t size = 16) {
  std::vector<uint8_t> b(size, 0);
  b[0] = static_cast<uint8_t>(tag);
  b[1] = static_cast<uint8_t>(tag >> 8);
  b[2] = static_cast<uint8_t>(channels);
  put32(b, 4, rate);
  put32(b, 8, byteRate);
  b[12] = static_cast<uint8_t>(blockAlign);
  b[14] = static_cast<uint8_t>(bits);
  return b;
}

// The accepted format: one channel of 16 bits makes a block of 2 bytes, and 8000 blocks a second
// make 16000 bytes.
std::vector<uint8_t> pcmFmt() { return fmtBody(1, 1, 8000, 16, 2, 16000); }

// A RIFF image from chunks; riffSize -1 computes the right one.
std::vector<uint8_t> riff(const std::vector<Chunk>& chunks, int64_t riffSize = -1) {
  // The four zeros hold the place of the RIFF size, which is known once the chunks are in.
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const Chunk& c : chunks) {
    const size_t at = b.size();
    // Grow first, then take data(), because resize() may move the buffer. memcpy reads four
    // characters unchecked, so an id needs all four, as in "fmt " with its space.
    b.resize(at + 8);
    std::memcpy(b.data() + at, c.id.data(), 4);
    put32(b, at + 4, static_cast<uint32_t>(c.declaredSize >= 0 ? c.declaredSize : c.body.size()));
    b.insert(b.end(), c.body.begin(), c.body.end());
    // RIFF chunks start at even offsets. The pad byte is left out of the chunk's own size but
    // counts in the RIFF size: a 3 byte LIST body declares 3 and takes 4.
    if (c.body.size() % 2) b.push_back(0);
  }
  // The RIFF size leaves out the first 8 bytes, the signature and this field. The minimal image
  // below has 50 bytes and a size of 42.
  put32(b, 4, static_cast<uint32_t>(riffSize >= 0 ? riffSize : static_cast<int64_t>(b.size()) - 8));
  return b;
}

const std::vector<uint8_t> kSix = {1, 0, 2, 0, 0xff, 0xff};  // samples 1, 2, -1

// Two rows show how sizes are weighed. The cut recording claims 6000 data bytes and a matching
// RIFF size of 36 + 6000, yet holds 6 and still gives its 3 samples, while a LIST or fmt chunk
// running past the end is refused. With a RIFF size of 14 the file ends at byte 8 + 14 = 22, right
// behind the LIST chunk (12 + 8 + 2), so the fmt chunk after it does not count.
TEST(WavParse, AcceptsOnlyValidMonoEightKilohertzPcm) {
  const struct {
    const char* what;
    std::vector<uint8_t> image;
    bool ok;
    size_t samples;
    const char* error;  // part of the message
  } cases[] = {
      {"minimal", riff({{"fmt ", pcmFmt()}, {"data", kSix}}), true, 3, ""},
      {"odd chunk before fmt, padded", riff({{"LIST", {1, 2, 3}}, {"fmt ", pcmFmt()}, {"data", kSix}}), true, 3, ""},
      {"fmt of 18 bytes", riff({{"fmt ", fmtBody(1, 1, 8000, 16, 2, 16000, 18)}, {"data", kSix}}), true, 3, ""},
      {"odd data byte ignored", riff({{"fmt ", pcmFmt()}, {"data", {1, 0, 2, 0, 7}}}), true, 2, ""},
      {"empty data", riff({{"fmt ", pcmFmt()}, {"data", {}}}), true, 0, ""},
      {"cut recording", riff({{"fmt ", pcmFmt()}, {"data", kSix, 6000}}, 6036), true, 3, ""},
      {"too short", {'R', 'I', 'F', 'F'}, false, 0, "shorter"},
      {"not RIFF", std::vector<uint8_t>(44, 'x'), false, 0, "signature"},
      {"RIFF size 0", riff({{"fmt ", pcmFmt()}, {"data", kSix}}, 0), false, 0, "RIFF size"},
      {"stereo", riff({{"fmt ", fmtBody(1, 2, 8000, 16, 4, 32000)}, {"data", kSix}}), false, 0, "2 channel"},
      {"44.1 kHz", riff({{"fmt ", fmtBody(1, 1, 44100, 16, 2, 88200)}, {"data", kSix}}), false, 0, "44100 Hz"},
      {"8 bits", riff({{"fmt ", fmtBody(1, 1, 8000, 8, 1, 8000)}, {"data", kSix}}), false, 0, "8 bits"},
      {"float", riff({{"fmt ", fmtBody(3, 1, 8000, 32, 4, 32000)}, {"data", kSix}}), false, 0, "format tag 3"},
      {"extensible", riff({{"fmt ", fmtBody(0xfffe, 1, 8000, 16, 2, 16000, 40)}, {"data", kSix}}), false, 0, "format tag 65534"},
      {"A-law", riff({{"fmt ", fmtBody(6, 1, 8000, 8, 1, 8000)}, {"data", kSix}}), false, 0, "format tag 6"},
      {"bad block align", riff({{"fmt ", fmtBody(1, 1, 8000, 16, 4, 16000)}, {"data", kSix}}), false, 0, "block align"},
      {"bad byte rate", riff({{"fmt ", fmtBody(1, 1, 8000, 16, 2, 8000)}, {"data", kSix}}), false, 0, "byte rate"},
      {"fmt too short", riff({{"fmt ", std::vector<uint8_t>(14, 0)}, {"data", kSix}}), false, 0, "too short"},
      {"two fmt", riff({{"fmt ", pcmFmt()}, {"fmt ", pcmFmt()}, {"data", kSix}}), false, 0, "more than one"},
      {"data before fmt", riff({{"data", kSix}, {"fmt ", pcmFmt()}}), false, 0, "before the fmt"},
      {"no fmt", riff({{"LIST", {1, 2}}}), false, 0, "no fmt"},
      {"no data", riff({{"fmt ", pcmFmt()}}), false, 0, "no data"},
      {"chunk past the end", riff({{"LIST", {1, 2}, 1000}, {"fmt ", pcmFmt()}, {"data", kSix}}), false, 0, "'LIST' runs past"},
      {"fmt past the end", riff({{"fmt ", pcmFmt(), 0x7fffffff}}), false, 0, "'fmt ' runs past"},
      {"fmt outside the RIFF size", riff({{"LIST", {1, 2}}, {"fmt ", pcmFmt()}, {"data", kSix}}, 14), false, 0, "no fmt"},
  };
  for (const auto& c : cases) {
    // The leftover value shows that parseWav() replaces what the vector held: refused images and
    // empty data must both end with size 0.
    std::vector<int16_t> samples = {42};
    std::string error;
    EXPECT_EQ(qx::parseWav(c.image.data(), c.image.size(), &samples, &error), c.ok) << c.what;
    EXPECT_EQ(samples.size(), c.samples) << c.what;
    if (c.ok) {
      // The odd data row stops at two samples, its fifth byte being half of a third.
      if (c.samples >= 2) {
        EXPECT_EQ(samples[0], 1) << c.what;
        EXPECT_EQ(samples[1], 2) << c.what;
      }
      if (c.samples == 3) {
        EXPECT_EQ(samples[2], -1) << c.what;
      }
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
  }
  // A null buffer is refused even with a nonzero size, and without writing through the null
  // outputs.
  EXPECT_FALSE(qx::parseWav(nullptr, 100, nullptr, nullptr));
}

TEST(WavParse, DamagedImagesNeverReadOutside) {
  // Every prefix and many byte changes of a valid image: parsing must stay
  // inside the buffer (the sanitizers watch) and a cut file still gives
  // the samples it holds.
  const auto signal = testSignal(40);
  std::vector<uint8_t> image = riff({{"LIST", {9, 9, 9}}, {"fmt ", pcmFmt()}, {"data", qx_audio_test::toBytes(signal)}});
  // The 40 samples are the last 80 bytes, so dataAt is the first length with a complete data
  // header: 12 + 12 (LIST with its pad) + 24 + 8 = 56 of 136.
  const size_t dataAt = image.size() - 80;
  for (size_t len = 0; len <= image.size(); ++len) {
    // A copy of exactly len bytes, so that a read past the cut leaves the allocation and the
    // sanitizers see it; passing image with a smaller length would hide it.
    std::vector<uint8_t> cut(image.begin(), image.begin() + static_cast<long>(len));
    std::vector<int16_t> samples;
    const bool ok = qx::parseWav(cut.data(), cut.size(), &samples, nullptr);
    // From dataAt on, whole samples count: 56 and 57 bytes give none, 58 gives one.
    EXPECT_EQ(ok, len >= dataAt) << len;
    if (ok) {
      ASSERT_EQ(samples.size(), (len - dataAt) / 2) << len;
      EXPECT_TRUE(std::equal(samples.begin(), samples.end(), signal.begin())) << len;
    }
  }
  // The fixed start makes every run damage the same bytes. The low bits of such a generator repeat
  // quickly, hence the shifts.
  uint32_t x = 7;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bad = image;
    for (int k = 0; k < 3; ++k) {
      x = x * 1103515245u + 12345u;
      bad[(x >> 8) % bad.size()] = static_cast<uint8_t>(x >> 24);
    }
    std::vector<int16_t> samples;
    std::string error;
    // A changed byte may hit a mere sample, so either outcome is allowed. Success must not yield
    // more samples than the image has room for, and refusal must give a reason.
    if (qx::parseWav(bad.data(), bad.size(), &samples, &error)) {
      EXPECT_LE(samples.size() * 2, bad.size());
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(WavFile, ReadErrorsAreReported) {
  TempDir dir;
  std::vector<int16_t> samples;
  std::string error;
  EXPECT_FALSE(qx::readWavFile(dir.file("missing.wav"), &samples, &error));
  EXPECT_NE(error.find("missing.wav"), std::string::npos) << error;
  EXPECT_FALSE(qx::readWavFile(dir.path(), &samples, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  // For a file that opens but does not parse, the message has to carry both the file name and the
  // parser's reason.
  writeBytes(dir.file("stereo.wav"), riff({{"fmt ", fmtBody(1, 2, 8000, 16, 4, 32000)}, {"data", kSix}}));
  EXPECT_FALSE(qx::readWavFile(dir.file("stereo.wav"), &samples, &error));
  EXPECT_NE(error.find("stereo.wav"), std::string::npos) << error;
  EXPECT_NE(error.find("2 channel"), std::string::npos) << error;
  EXPECT_TRUE(samples.empty());
}

// The file at path reads back as the first n samples of signal (also
// while its writer still has it open).
void expectReadsBack(const std::string& path, const std::vector<int16_t>& signal, size_t n) {
  std::vector<int16_t> back;
  std::string error;
  // ASSERT leaves this helper but not the calling test. The size check must precede std::equal,
  // which takes its length from back and would run past signal if back were longer.
  ASSERT_TRUE(qx::readWavFile(path, &back, &error)) << error;
  ASSERT_EQ(back.size(), n);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), signal.begin()));
}

TEST(WavWriter, HeaderIsValidAfterEveryAppend) {
  TempDir dir;
  const std::string path = dir.file("out.wav");
  const auto signal = testSignal(1000);
  qx::WavWriter w;
  std::string error;
  ASSERT_TRUE(w.create(path, &error)) << error;
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  size_t written = 0;
  // The totals pass through 0, 1, 160, 320 and 1000. The empty append has to succeed and leave a
  // valid header for no samples.
  for (size_t piece : {0u, 1u, 159u, 160u, 680u}) {
    ASSERT_TRUE(w.append(signal.data() + written, piece));
    written += piece;
    // Read while still open, as a crash would leave it.
    const auto bytes = readBytes(path);
    ASSERT_EQ(bytes.size(), 44 + 2 * written);
    uint8_t header[44];
    qx::makeWavHeader(static_cast<uint32_t>(2 * written), header);
    EXPECT_EQ(std::memcmp(bytes.data(), header, 44), 0) << written;
    expectReadsBack(path, signal, written);
  }
  EXPECT_EQ(w.dataBytes(), 2000u);
  w.close();
  EXPECT_FALSE(w.append(signal.data(), 1));
  std::vector<int16_t> back;
  ASSERT_TRUE(qx::readWavFile(path, &back, &error)) << error;
  EXPECT_EQ(back, signal);
}

// A file followed as it grows: its header claims the most the format
// holds until close() writes the true sizes; a reader takes the samples
// that are there at every moment, and a writer that went without closing
// leaves a file that is still read whole and continued.
TEST(WavWriter, SizesAtCloseOnlyKeepTheGrowingFileReadable) {
  TempDir dir;
  const std::string path = dir.file("out.wav");
  const auto signal = testSignal(1000);
  std::string error;
  {
    qx::WavWriter w;
    ASSERT_TRUE(w.create(path, &error)) << error;
    // Set before the first append, so that none of the appends below writes the true sizes.
    ASSERT_TRUE(w.sizesAtCloseOnly());
    size_t written = 0;
    for (size_t piece : {0u, 1u, 159u, 160u}) {
      ASSERT_TRUE(w.append(signal.data() + written, piece));
      written += piece;
      expectReadsBack(path, signal, written);
    }
    // The true header for 320 samples (640 bytes): it must differ from the file's before close()
    // and equal it after.
    uint8_t header[44];
    qx::makeWavHeader(uint32_t(2 * written), header);
    EXPECT_NE(std::memcmp(readBytes(path).data(), header, 44), 0) << "the sizes wait for close()";
    w.close();
    EXPECT_EQ(std::memcmp(readBytes(path).data(), header, 44), 0) << "close() writes the true sizes";
  }
  {
    // Continued, then left open at its end as a killed process leaves it.
    qx::WavWriter w;
    ASSERT_TRUE(w.openAppend(path, &error)) << error;
    ASSERT_TRUE(w.sizesAtCloseOnly());
    ASSERT_TRUE(w.append(signal.data() + 320, 680));
    // Opened while w still holds the file and has not written its sizes, so the 2000 has to come
    // from the file's length.
    qx::WavWriter later;
    std::vector<int16_t> back;
    ASSERT_TRUE(qx::readWavFile(path, &back, &error)) << error;
    EXPECT_EQ(back, signal);
    ASSERT_TRUE(later.openAppend(path, &error)) << error;
    EXPECT_EQ(later.dataBytes(), 2000u);
  }
}

TEST(WavWriter, AppendContinuesFromTheFileSize) {
  TempDir dir;
  const std::string path = dir.file("out.wav");
  const auto signal = testSignal(300);
  std::string error;
  {
    qx::WavWriter w;
    ASSERT_TRUE(w.create(path, &error)) << error;
    ASSERT_TRUE(w.append(signal.data(), 200));
  }
  // A crash before the sizes were written: the header says nothing is there,
  // and a stray odd byte trails.
  auto bytes = readBytes(path);
  // 36 and 0 are the sizes of a file without samples: 44 header bytes less 8, and no data.
  put32(bytes, 4, 36);
  put32(bytes, 40, 0);
  bytes.push_back(0x55);
  writeBytes(path, bytes);
  {
    qx::WavWriter w;
    ASSERT_TRUE(w.openAppend(path, &error)) << error;
    // 445 bytes less the 44 of the header leave 401, rounded down to 400. If the next append went
    // behind the stray byte, its samples would be read shifted by half a sample.
    EXPECT_EQ(w.dataBytes(), 400u);
    ASSERT_TRUE(w.append(signal.data() + 200, 100));
  }
  std::vector<int16_t> back;
  ASSERT_TRUE(qx::readWavFile(path, &back, &error)) << error;
  EXPECT_EQ(back, signal);

  // A missing file is created; a foreign one is refused and left alone.
  qx::WavWriter fresh;
  EXPECT_TRUE(fresh.openAppend(dir.file("new.wav"), &error)) << error;
  EXPECT_EQ(fresh.dataBytes(), 0u);
  writeBytes(dir.file("other.wav"), riff({{"fmt ", fmtBody(1, 2, 8000, 16, 4, 32000)}, {"data", kSix}}));
  qx::WavWriter other;
  EXPECT_FALSE(other.openAppend(dir.file("other.wav"), &error));
  EXPECT_FALSE(error.empty());
  // Still the 12 + 24 + 14 bytes written above.
  EXPECT_EQ(readBytes(dir.file("other.wav")).size(), 50u);
  // The parent folder does not exist, and create() does not make it.
  EXPECT_FALSE(other.create(dir.file("no/such/folder.wav"), &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

}  // namespace
