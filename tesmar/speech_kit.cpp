#include "tesmar/speech_kit.h"

#include <algorithm>
#include <array>
#include <cstring>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <libavutil/samplefmt.h>
}
#include <spandsp.h>

#include <string>
#include <vector>

#include "platform/libraries_on_first_use.h"
#include "tesmar/av_handles.h"
#include "tesmar/g728/g728.h"
#include "tesmar/g7221/g7221.h"
#include "tesmar/g7221/wideband.h"

#ifndef QX_LIBSPANDSP_FILE
#error "QX_LIBSPANDSP_FILE must name spandsp's runtime file"
#endif
#ifndef QX_LIBBCG729_FILE
#error "QX_LIBBCG729_FILE must name bcg729's runtime file"
#endif

namespace tesmar {
namespace {

// spandsp (G.722, G.726) is loaded with the first such coder, not with the
// library: it brings libtiff and its image codecs along.
#define QX_SPANDSP_FUNCTIONS(X) \
  X(g722_encode_init)           \
  X(g722_encode)                \
  X(g722_encode_free)           \
  X(g722_decode_init)           \
  X(g722_decode)                \
  X(g722_decode_free)           \
  X(g726_init)                  \
  X(g726_encode)                \
  X(g726_decode)                \
  X(g726_free)

QX_LIBRARY_FUNCTIONS(SpandspFunctions, QX_SPANDSP_FUNCTIONS);

// Null when spandsp cannot be had; the coders made with it use it freely.
const SpandspFunctions* spandspLibrary() {
  static qx::LibraryFunctionsOnFirstUse<SpandspFunctions> library("spandsp", QX_LIBSPANDSP_FILE);
  return library.functions(nullptr);
}
const SpandspFunctions& spandsp() { return *spandspLibrary(); }

// bcg729 (G.729) is loaded with the first such coder too: an idle phone
// need not map it.
#define QX_BCG729_FUNCTIONS(X) \
  X(initBcg729EncoderChannel)  \
  X(closeBcg729EncoderChannel) \
  X(bcg729Encoder)             \
  X(initBcg729DecoderChannel)  \
  X(closeBcg729DecoderChannel) \
  X(bcg729Decoder)

QX_LIBRARY_FUNCTIONS(Bcg729Functions, QX_BCG729_FUNCTIONS);

// Null when bcg729 cannot be had.
const Bcg729Functions* bcg729Library() {
  static qx::LibraryFunctionsOnFirstUse<Bcg729Functions> library("bcg729", QX_LIBBCG729_FILE);
  return library.functions(nullptr);
}
const Bcg729Functions& bcg729() { return *bcg729Library(); }

constexpr size_t kSamples10ms = 80;
constexpr size_t kSamples30ms = 240;

// Indexed by SpeechCodecId.
// can be made of it.
const SpeechCodecInfo kInfos[] = {
    {SpeechCodecId::G711A, "G.711 A-law", true, 160, 80, {64000}},
    {SpeechCodecId::G711U, "G.711 u-law", true, 160, 80, {64000}},
    {SpeechCodecId::G722, "G.722", true, 160, 80, {48000, 56000, 64000}},
    // 20 ms: 160 line samples, coded at 16 kHz; 60 or 80 bytes.
    {SpeechCodecId::G7221, "G.722.1", true, 320, 80, {24000, 32000}},
    {SpeechCodecId::G7231, "G.723.1", true, 480, 24, {5300, 6300}},
    {SpeechCodecId::G726, "G.726", true, 160, 50, {16000, 24000, 32000, 40000}},
    // 10 ms: four 2.5 ms vectors of 10 bits.
    {SpeechCodecId::G728, "G.728", true, 160, 20, {16000}},
    {SpeechCodecId::G729, "G.729", true, 160, 10, {8000}},
};

bool hasRate(const SpeechCodecInfo& info, int bitRate) {
  return std::find(info.bitRates.begin(), info.bitRates.end(), bitRate) != info.bitRates.end();
}

void setStatus(SpeechStatus* status, SpeechStatus value) {
  if (status != nullptr) *status = value;
}

// Shared argument checks; on failure nothing is used or written.
SpeechStatus checkEncode(const int16_t* pcm, const uint8_t* out, size_t* written, int* frameType) {
  if (written != nullptr) *written = 0;
  if (frameType != nullptr) *frameType = kSpeechFrameUntransmitted;
  if (pcm == nullptr || out == nullptr || written == nullptr) return kSpeechBadDataPointer;
  return kSpeechOk;
}

SpeechStatus checkDecode(const uint8_t* data, const int16_t* pcm, size_t* used,
                         size_t* pcmWritten) {
  if (used != nullptr) *used = 0;
  if (pcmWritten != nullptr) *pcmWritten = 0;
  if (data == nullptr || pcm == nullptr || used == nullptr || pcmWritten == nullptr) {
    return kSpeechBadDataPointer;
  }
  return kSpeechOk;
}

// The waveform codecs code sample by sample, so a payload may end on any
// whole group of codes (a byte for G.711, 3 bytes = 8 codes for G.726-24).
// A decode takes at most one frame's worth, or the shorter whole-group
// tail; a partial group is a truncated payload.
struct Grouping {
  size_t frameBytes;    // payload bytes of a full 10 ms frame
  size_t groupBytes;    // smallest whole group of codes
  size_t groupSamples;  // samples that group decodes to
};

class WaveDecoder : public SpeechDecoder {
 public:
  explicit WaveDecoder(Grouping g) : g_(g) {}

  SpeechStatus decode(const uint8_t* data, size_t length, int /*frameType*/, int16_t* pcm,
                      size_t pcmCapacity, size_t* used, size_t* pcmWritten) override {
    SpeechStatus st = checkDecode(data, pcm, used, pcmWritten);
    if (st != kSpeechOk) return st;
    size_t take = std::min(length, g_.frameBytes);
    take -= take % g_.groupBytes;
    if (take == 0) return kSpeechBadArgument;
    size_t samples = take / g_.groupBytes * g_.groupSamples;
    if (pcmCapacity < samples * sizeof(int16_t)) return kSpeechBadArgument;
    size_t got = run(data, take, pcm);
    if (got != samples) return kSpeechNoOperation;  // the library disagrees; use nothing
    *used = take;
    *pcmWritten = samples * sizeof(int16_t);
    return kSpeechOk;
  }

 protected:
  // Decodes exactly bytes (whole groups) into pcm; returns samples made.
  virtual size_t run(const uint8_t* data, size_t bytes, int16_t* pcm) = 0;

 private:
  Grouping g_;
};

// ---- G.711 ----

class G711Encoder : public SpeechEncoder {
 public:
  explicit G711Encoder(bool alaw) : alaw_(alaw) {}
  SpeechStatus encode(const int16_t* pcm, uint8_t* out, size_t capacity, size_t* written,
                      int* frameType) override {
    SpeechStatus st = checkEncode(pcm, out, written, frameType);
    if (st != kSpeechOk) return st;
    if (capacity < kSamples10ms) return kSpeechBadArgument;
    for (size_t i = 0; i < kSamples10ms; ++i) {
      out[i] = alaw_ ? linear_to_alaw(pcm[i]) : linear_to_ulaw(pcm[i]);
    }
    *written = kSamples10ms;
    if (frameType != nullptr) *frameType = kSpeechFrameActive;
    return kSpeechOk;
  }

 private:
  bool alaw_;
};

class G711Decoder : public WaveDecoder {
 public:
  explicit G711Decoder(bool alaw) : WaveDecoder({kSamples10ms, 1, 1}), alaw_(alaw) {}

 protected:
  size_t run(const uint8_t* data, size_t bytes, int16_t* pcm) override {
    for (size_t i = 0; i < bytes; ++i) {
      pcm[i] = alaw_ ? alaw_to_linear(data[i]) : ulaw_to_linear(data[i]);
    }
    return bytes;
  }

 private:
  bool alaw_;
};

// ---- G.722 ----
// spandsp's 8 kHz mode takes one narrowband sample per code, so a 10 ms
// frame is 80 codes of 8, 7 or 6 bits. Below 64 kbit/s the codes are
// packed least significant bits first, as spandsp's own packed mode does,
// so the payload shrinks with the rate. We pack here rather than in
// spandsp: its packed decoder holds the last code of a buffer back until
// more bytes come, which breaks frame-at-a-time decoding.

int g722Bits(int bitRate) { return bitRate / 8000; }

Grouping g722Grouping(int bitRate) {
  switch (g722Bits(bitRate)) {
    case 7: return {70, 7, 8};
    case 6: return {60, 3, 4};
    default: return {80, 1, 1};
  }
}

class G722Encoder : public SpeechEncoder {
 public:
  G722Encoder(g722_encode_state_t* s, int bitRate)
      : s_(s), bits_(g722Bits(bitRate)), bytes_(g722Grouping(bitRate).frameBytes) {}
  ~G722Encoder() override { spandsp().g722_encode_free(s_); }
  SpeechStatus encode(const int16_t* pcm, uint8_t* out, size_t capacity, size_t* written,
                      int* frameType) override {
    SpeechStatus st = checkEncode(pcm, out, written, frameType);
    if (st != kSpeechOk) return st;
    if (capacity < bytes_) return kSpeechBadArgument;
    uint8_t codes[kSamples10ms];
    int n = spandsp().g722_encode(s_, codes, pcm, static_cast<int>(kSamples10ms));
    if (n != static_cast<int>(kSamples10ms)) return kSpeechNoOperation;
    uint32_t acc = 0;
    int have = 0;
    size_t o = 0;
    for (uint8_t code : codes) {
      acc |= static_cast<uint32_t>(code) << have;
      for (have += bits_; have >= 8; have -= 8, acc >>= 8) out[o++] = static_cast<uint8_t>(acc);
    }
    *written = o;  // == bytes_: 80 codes fill whole bytes at every rate
    if (frameType != nullptr) *frameType = kSpeechFrameActive;
    return kSpeechOk;
  }

 private:
  g722_encode_state_t* s_;
  int bits_;
  size_t bytes_;
};

class G722Decoder : public WaveDecoder {
 public:
  G722Decoder(g722_decode_state_t* s, int bitRate)
      : WaveDecoder(g722Grouping(bitRate)), s_(s), bits_(g722Bits(bitRate)) {}
  ~G722Decoder() override { spandsp().g722_decode_free(s_); }

 protected:
  size_t run(const uint8_t* data, size_t bytes, int16_t* pcm) override {
    // Whole groups only, so the unpacked codes never straddle a call.
    uint8_t codes[kSamples10ms];
    size_t count = 0;
    uint32_t acc = 0;
    int have = 0;
    const uint32_t mask = (1u << bits_) - 1;
    for (size_t i = 0; i < bytes; ++i) {
      acc |= static_cast<uint32_t>(data[i]) << have;
      for (have += 8; have >= bits_ && count < kSamples10ms; have -= bits_, acc >>= bits_) {
        codes[count++] = static_cast<uint8_t>(acc & mask);
      }
    }
    int n = spandsp().g722_decode(s_, pcm, codes, static_cast<int>(count));
    return n < 0 ? 0 : static_cast<size_t>(n);
  }

 private:
  g722_decode_state_t* s_;
  int bits_;
};

// ---- G.726 ----
// RFC 3551 packs the G726-xx codes least significant bits first, which is
// spandsp's "right" packing.
constexpr int kG726Packing = G726_PACKING_RIGHT;

Grouping g726Grouping(int bitRate) {
  int bits = bitRate / 8000;
  // 8 codes always fill whole bytes; 2 and 4 bits fill one byte sooner.
  size_t groupBytes = static_cast<size_t>(bits);
  size_t groupSamples = 8;
  if (bits == 2 || bits == 4) {
    groupBytes = 1;
    groupSamples = static_cast<size_t>(8 / bits);
  }
  return {kSamples10ms * static_cast<size_t>(bits) / 8, groupBytes, groupSamples};
}

class G726Encoder : public SpeechEncoder {
 public:
  G726Encoder(g726_state_t* s, int bitRate) : s_(s), bytes_(g726Grouping(bitRate).frameBytes) {}
  ~G726Encoder() override { spandsp().g726_free(s_); }
  SpeechStatus encode(const int16_t* pcm, uint8_t* out, size_t capacity, size_t* written,
                      int* frameType) override {
    SpeechStatus st = checkEncode(pcm, out, written, frameType);
    if (st != kSpeechOk) return st;
    if (capacity < bytes_) return kSpeechBadArgument;
    // 80 codes are whole groups at every rate, so no bits stay behind in
    // the packer between frames.
    int n = spandsp().g726_encode(s_, out, pcm, static_cast<int>(kSamples10ms));
    if (n != static_cast<int>(bytes_)) return kSpeechNoOperation;
    *written = bytes_;
    if (frameType != nullptr) *frameType = kSpeechFrameActive;
    return kSpeechOk;
  }

 private:
  g726_state_t* s_;
  size_t bytes_;
};

class G726Decoder : public WaveDecoder {
 public:
  G726Decoder(g726_state_t* s, int bitRate) : WaveDecoder(g726Grouping(bitRate)), s_(s) {}
  ~G726Decoder() override { spandsp().g726_free(s_); }

 protected:
  size_t run(const uint8_t* data, size_t bytes, int16_t* pcm) override {
    int n = spandsp().g726_decode(s_, pcm, data, static_cast<int>(bytes));
    return n < 0 ? 0 : static_cast<size_t>(n);
  }

 private:
  g726_state_t* s_;
};

// ---- G.729 annex B ----
constexpr size_t kG729Speech = 10;
constexpr size_t kG729Sid = 2;

class G729Encoder : public SpeechEncoder {
 public:
  explicit G729Encoder(bcg729EncoderChannelContextStruct* s) : s_(s) {}
  ~G729Encoder() override { bcg729().closeBcg729EncoderChannel(s_); }
  SpeechStatus encode(const int16_t* pcm, uint8_t* out, size_t capacity, size_t* written,
                      int* frameType) override {
    SpeechStatus st = checkEncode(pcm, out, written, frameType);
    if (st != kSpeechOk) return st;
    // The frame type is only known afterwards, so room for speech is needed.
    if (capacity < kG729Speech) return kSpeechBadArgument;
    uint8_t bits[kG729Speech] = {};
    uint8_t length = 0;
    bcg729().bcg729Encoder(s_, pcm, bits, &length);
    if (length != kG729Speech && length != kG729Sid && length != 0) return kSpeechNoOperation;
    std::memcpy(out, bits, length);
    *written = length;
    if (frameType != nullptr) {
      *frameType = length == kG729Speech ? kSpeechFrameActive
                   : length == kG729Sid  ? kSpeechFrameSID
                                         : kSpeechFrameUntransmitted;
    }
    return kSpeechOk;
  }

 private:
  bcg729EncoderChannelContextStruct* s_;
};

class G729Decoder : public SpeechDecoder {
 public:
  explicit G729Decoder(bcg729DecoderChannelContextStruct* s) : s_(s) {}
  ~G729Decoder() override { bcg729().closeBcg729DecoderChannel(s_); }
  // A payload is speech frames followed by at most one SID frame
  // (RFC 3551), so what is left decides: 10 or more bytes is speech,
  // exactly 2 a SID; anything else is truncated.
  SpeechStatus decode(const uint8_t* data, size_t length, int /*frameType*/, int16_t* pcm,
                      size_t pcmCapacity, size_t* used, size_t* pcmWritten) override {
    SpeechStatus st = checkDecode(data, pcm, used, pcmWritten);
    if (st != kSpeechOk) return st;
    size_t take = length >= kG729Speech ? kG729Speech : length == kG729Sid ? kG729Sid : 0;
    if (take == 0) return kSpeechBadArgument;
    if (pcmCapacity < kSamples10ms * sizeof(int16_t)) return kSpeechBadArgument;
    // The library reads by frame type, not by length: give it a full buffer.
    uint8_t bits[kG729Speech] = {};
    std::memcpy(bits, data, take);
    bcg729().bcg729Decoder(s_, bits, static_cast<uint8_t>(take), 0, take == kG729Sid ? 1 : 0, 0, pcm);
    *used = take;
    *pcmWritten = kSamples10ms * sizeof(int16_t);
    return kSpeechOk;
  }

 private:
  bcg729DecoderChannelContextStruct* s_;
};

// ---- G.722.1 (our own, tesmar/g7221) ----
// The coder works on 20 ms at 16 kHz; the line's 8 kHz samples are
// doubled in rate before it and halved after it. Only the 0..4 kHz of the
// line thus reach the peer, as with G.722's 8 kHz mode.
constexpr size_t kSamples20ms = 160;

class G7221Encoder : public SpeechEncoder {
 public:
  explicit G7221Encoder(int bitRate) : m_coder(bitRate) {}
  SpeechStatus encode(const int16_t* pcm, uint8_t* out, size_t capacity, size_t* written, int* frameType) override {
    SpeechStatus st = checkEncode(pcm, out, written, frameType);
    if (st != kSpeechOk) return st;
    if (capacity < m_coder.frameBytes()) return kSpeechBadArgument;
    int16_t wide[g7221::kFrameSamples];
    m_up.run(pcm, kSamples20ms, wide);
    m_coder.encode(wide, out);
    *written = m_coder.frameBytes();
    if (frameType != nullptr) *frameType = kSpeechFrameActive;
    return kSpeechOk;
  }

 private:
  g7221::Encoder m_coder;
  Upsampler2 m_up;
};

// The rate is not in the frames: a payload is whole frames of the
// negotiated rate's size. A frame whose bits do not add up is played as
// the decoder's concealment, like a lost one.
class G7221Decoder : public SpeechDecoder {
 public:
  explicit G7221Decoder(int bitRate) : m_coder(bitRate) {}
  SpeechStatus decode(const uint8_t* data, size_t length, int /*frameType*/, int16_t* pcm, size_t pcmCapacity,
                      size_t* used, size_t* pcmWritten) override {
    SpeechStatus st = checkDecode(data, pcm, used, pcmWritten);
    if (st != kSpeechOk) return st;
    const size_t take = m_coder.frameBytes();
    if (length < take || pcmCapacity < kSamples20ms * sizeof(int16_t)) return kSpeechBadArgument;
    int16_t wide[g7221::kFrameSamples];
    m_coder.decode(data, wide);
    m_down.run(wide, g7221::kFrameSamples, pcm);
    *used = take;
    *pcmWritten = kSamples20ms * sizeof(int16_t);
    return kSpeechOk;
  }

 private:
  g7221::Decoder m_coder;
  Downsampler2 m_down;
};

// ---- G.723.1 (libavcodec) ----
// Frame size by the low two bits of the first byte: 6.3k, 5.3k, SID,
// untransmitted.
constexpr std::array<size_t, 4> kG7231Sizes = {24, 20, 4, 1};

// libavcodec is loaded with the first G.723.1 coder (openG7231), before
// anything here calls it.
const qx::AvFunctions& av() { return *qx::avFunctions(); }

AvContext openG7231(bool encoder) {
  if (qx::avFunctions() == nullptr) return nullptr;
  const AVCodec* codec =
      encoder ? av().avcodec_find_encoder(AV_CODEC_ID_G723_1) : av().avcodec_find_decoder(AV_CODEC_ID_G723_1);
  if (codec == nullptr) return nullptr;
  AvContext ctx(av().avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->sample_rate = 8000;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  if (av().av_channel_layout_copy(&ctx->ch_layout, &mono) < 0) return nullptr;
  if (encoder) {
    ctx->sample_fmt = AV_SAMPLE_FMT_S16;
    ctx->bit_rate = 6300;
  }
  if (av().avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

class G7231Encoder : public SpeechEncoder {
 public:
  G7231Encoder(AvContext ctx, AvFrame frame, AvPacket packet)
      : ctx_(std::move(ctx)), frame_(std::move(frame)), packet_(std::move(packet)) {}
  SpeechStatus encode(const int16_t* pcm, uint8_t* out, size_t capacity, size_t* written,
                      int* frameType) override {
    SpeechStatus st = checkEncode(pcm, out, written, frameType);
    if (st != kSpeechOk) return st;
    if (capacity < kG7231Sizes[0]) return kSpeechBadArgument;
    if (av().av_frame_make_writable(frame_.get()) < 0) return kSpeechNoOperation;
    std::memcpy(frame_->data[0], pcm, kSamples30ms * sizeof(int16_t));
    frame_->pts = pts_;
    pts_ += static_cast<int64_t>(kSamples30ms);
    if (av().avcodec_send_frame(ctx_.get(), frame_.get()) < 0) return kSpeechNoOperation;
    if (av().avcodec_receive_packet(ctx_.get(), packet_.get()) < 0) return kSpeechNoOperation;
    size_t n = static_cast<size_t>(packet_->size);
    bool fits = n > 0 && n <= capacity;
    if (fits) std::memcpy(out, packet_->data, n);
    av().av_packet_unref(packet_.get());
    if (!fits) return kSpeechNoOperation;
    *written = n;
    if (frameType != nullptr) *frameType = kSpeechFrameActive;
    return kSpeechOk;
  }

 private:
  AvContext ctx_;
  AvFrame frame_;
  AvPacket packet_;
  int64_t pts_ = 0;
};

class G7231Decoder : public SpeechDecoder {
 public:
  G7231Decoder(AvContext ctx, AvFrame frame, AvPacket packet)
      : ctx_(std::move(ctx)), frame_(std::move(frame)), packet_(std::move(packet)) {}
  SpeechStatus decode(const uint8_t* data, size_t length, int /*frameType*/, int16_t* pcm,
                      size_t pcmCapacity, size_t* used, size_t* pcmWritten) override {
    SpeechStatus st = checkDecode(data, pcm, used, pcmWritten);
    if (st != kSpeechOk) return st;
    if (length == 0) return kSpeechBadArgument;
    size_t take = kG7231Sizes[data[0] & 3];
    if (length < take) return kSpeechBadArgument;
    if (pcmCapacity < kSamples30ms * sizeof(int16_t)) return kSpeechBadArgument;
    // av_new_packet pads and zeroes the tail the bit reader may touch.
    if (av().av_new_packet(packet_.get(), static_cast<int>(take)) < 0) return kSpeechNoOperation;
    std::memcpy(packet_->data, data, take);
    int rc = av().avcodec_send_packet(ctx_.get(), packet_.get());
    av().av_packet_unref(packet_.get());
    if (rc < 0) return kSpeechNoOperation;
    rc = av().avcodec_receive_frame(ctx_.get(), frame_.get());
    if (rc < 0) return kSpeechNoOperation;
    bool ok = frame_->nb_samples == static_cast<int>(kSamples30ms) &&
              (frame_->format == AV_SAMPLE_FMT_S16 || frame_->format == AV_SAMPLE_FMT_S16P);
    if (ok) std::memcpy(pcm, frame_->data[0], kSamples30ms * sizeof(int16_t));
    av().av_frame_unref(frame_.get());
    if (!ok) return kSpeechNoOperation;
    *used = take;
    *pcmWritten = kSamples30ms * sizeof(int16_t);
    return kSpeechOk;
  }

 private:
  AvContext ctx_;
  AvFrame frame_;
  AvPacket packet_;
};

// ---- G.728 (our own) ----
// A 10 ms frame is four 2.5 ms frames of 5 bytes; a payload may end after
// any whole 2.5 ms frame.
constexpr size_t kG728FrameBytes = kSamples10ms / g728::kFrameSamples * g728::kFrameBytes;

class G728Encoder : public SpeechEncoder {
 public:
  SpeechStatus encode(const int16_t* pcm, uint8_t* out, size_t capacity, size_t* written, int* frameType) override {
    SpeechStatus st = checkEncode(pcm, out, written, frameType);
    if (st != kSpeechOk) return st;
    if (capacity < kG728FrameBytes) return kSpeechBadArgument;
    m_encoder.encodeFrames(pcm, kSamples10ms / g728::kFrameSamples, out);
    *written = kG728FrameBytes;
    if (frameType != nullptr) *frameType = kSpeechFrameActive;
    return kSpeechOk;
  }

 private:
  g728::Encoder m_encoder;
};

class G728Decoder : public WaveDecoder {
 public:
  G728Decoder() : WaveDecoder({kG728FrameBytes, g728::kFrameBytes, g728::kFrameSamples}) {}

 protected:
  size_t run(const uint8_t* data, size_t bytes, int16_t* pcm) override {
    const size_t frames = bytes / g728::kFrameBytes;
    m_decoder.decodeFrames(data, frames, pcm);
    return frames * g728::kFrameSamples;
  }

 private:
  g728::Decoder m_decoder;
};

// Common front of both create functions: the codec must be there and the
// rate one of its own.
bool admit(SpeechCodecId id, int bitRate, SpeechStatus* status) {
  const SpeechCodecInfo& info = speechCodecInfo(id);
  if (!info.available) {
    setStatus(status, kSpeechNotInitialized);
    return false;
  }
  if (!hasRate(info, bitRate)) {
    setStatus(status, kSpeechUnsupportedBitRate);
    return false;
  }
  setStatus(status, kSpeechNotInitialized);  // until something is made
  return true;
}

}  // namespace

const SpeechCodecInfo& speechCodecInfo(SpeechCodecId id) {
  size_t i = static_cast<size_t>(id);
  return kInfos[i < std::size(kInfos) ? i : 0];
}

std::unique_ptr<SpeechEncoder> createSpeechEncoder(SpeechCodecId id, int bitRate, bool vad,
                                                   SpeechStatus* status) {
  if (!admit(id, bitRate, status)) return nullptr;
  std::unique_ptr<SpeechEncoder> enc;
  switch (id) {
    case SpeechCodecId::G711A:
    case SpeechCodecId::G711U:
      enc = std::make_unique<G711Encoder>(id == SpeechCodecId::G711A);
      break;
    case SpeechCodecId::G722:
      if (auto* s = spandspLibrary() ? spandsp().g722_encode_init(nullptr, bitRate, G722_SAMPLE_RATE_8000) : nullptr) {
        enc = std::make_unique<G722Encoder>(s, bitRate);
      }
      break;
    case SpeechCodecId::G726:
      if (auto* s =
              spandspLibrary() ? spandsp().g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, kG726Packing) : nullptr) {
        enc = std::make_unique<G726Encoder>(s, bitRate);
      }
      break;
    case SpeechCodecId::G729:
      if (auto* s = bcg729Library() ? bcg729().initBcg729EncoderChannel(vad ? 1 : 0) : nullptr)
        enc = std::make_unique<G729Encoder>(s);
      break;
    case SpeechCodecId::G728: enc = std::make_unique<G728Encoder>(); break;
    case SpeechCodecId::G7221: enc = std::make_unique<G7221Encoder>(bitRate); break;
    case SpeechCodecId::G7231: {
      // libavcodec only encodes the 6.3 kbit/s mode.
      if (bitRate != 6300) {
        setStatus(status, kSpeechUnsupportedBitRate);
        return nullptr;
      }
      AvContext ctx = openG7231(true);
      if (!ctx) break;  // no libavcodec, or no G.723.1 in it
      AvFrame frame(av().av_frame_alloc());
      AvPacket packet(av().av_packet_alloc());
      if (!ctx || !frame || !packet) break;
      frame->format = AV_SAMPLE_FMT_S16;
      frame->nb_samples = static_cast<int>(kSamples30ms);
      frame->sample_rate = 8000;
      if (av().av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout) < 0) break;
      if (av().av_frame_get_buffer(frame.get(), 0) < 0) break;
      enc = std::make_unique<G7231Encoder>(std::move(ctx), std::move(frame), std::move(packet));
      break;
    }
    default:
      break;
  }
  if (enc) setStatus(status, kSpeechOk);
  return enc;
}

std::unique_ptr<SpeechDecoder> createSpeechDecoder(SpeechCodecId id, int bitRate,
                                                   SpeechStatus* status) {
  if (!admit(id, bitRate, status)) return nullptr;
  std::unique_ptr<SpeechDecoder> dec;
  switch (id) {
    case SpeechCodecId::G711A:
    case SpeechCodecId::G711U:
      dec = std::make_unique<G711Decoder>(id == SpeechCodecId::G711A);
      break;
    case SpeechCodecId::G722:
      if (auto* s = spandspLibrary() ? spandsp().g722_decode_init(nullptr, bitRate, G722_SAMPLE_RATE_8000) : nullptr) {
        dec = std::make_unique<G722Decoder>(s, bitRate);
      }
      break;
    case SpeechCodecId::G726:
      if (auto* s =
              spandspLibrary() ? spandsp().g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, kG726Packing) : nullptr) {
        dec = std::make_unique<G726Decoder>(s, bitRate);
      }
      break;
    case SpeechCodecId::G729:
      if (auto* s = bcg729Library() ? bcg729().initBcg729DecoderChannel() : nullptr)
        dec = std::make_unique<G729Decoder>(s);
      break;
    case SpeechCodecId::G728: dec = std::make_unique<G728Decoder>(); break;
    case SpeechCodecId::G7221: dec = std::make_unique<G7221Decoder>(bitRate); break;
    case SpeechCodecId::G7231: {
      // Either rate: every frame says which it is.
      AvContext ctx = openG7231(false);
      if (!ctx) break;  // no libavcodec, or no G.723.1 in it
      AvFrame frame(av().av_frame_alloc());
      AvPacket packet(av().av_packet_alloc());
      if (!ctx || !frame || !packet) break;
      dec = std::make_unique<G7231Decoder>(std::move(ctx), std::move(frame), std::move(packet));
      break;
    }
    default:
      break;
  }
  if (dec) setStatus(status, kSpeechOk);
  return dec;
}

const char* speechStatusText(int status) {
  switch (status) {
    case kSpeechOk: return "";
    case kSpeechBadDataPointer: return "USC_BadDataPointer";
    case kSpeechUnsupportedVADType: return "USC_UnsupportedVADType";
    case kSpeechUnsupportedFrameType: return "USC_UnsupportedFrameType";
    case kSpeechUnsupportedBitRate: return "USC_UnsupportedBitRate";
    case kSpeechUnsupportedPCMType: return "USC_UnsupportedPCMType";
    case kSpeechNoOperation: return "USC_NoOperation";
    case kSpeechInvalidHandler: return "USC_InvalidHandler";
    case kSpeechNotInitialized: return "USC_NotInitialized";
    case kSpeechUnsupportedEchoTail: return "USC_UnsupportedEchoTail";
    case kSpeechBadArgument: return "USC_BadArgument";
    default: return nullptr;
  }
}

}  // namespace tesmar
