/*
 * Turns 16-bit line sound into the payload of a call's packets and back, with a common base class
 * under the codec classes. Sound can be cut into chunks that wait in a queue until a frame is
 * full; encode() then codes it, and decode() writes as many frames as the output buffer takes. The
 * audio classes compare the payload type with their media's and leave foreign packets to the base,
 * which writes zeros, reports telephone events or makes noise. Their constructors build the codec
 * through initCodec(), their destructors release it through cleanupCodec(), and a size of 0 means
 * that nothing usable came out.
 */
#include "tesmar/codec_state.h"

#include <gsm.h>
#include <speex/speex.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/libraries_on_first_use.h"
#include "platform/random.h"
#include "shared/traces.h"
#include "tesmar/codec_table.h"
#include "tesmar/g711.h"
#include "tesmar/ilbc/ilbc.h"

#ifndef QX_LIBGSM_FILE
#error "QX_LIBGSM_FILE must name libgsm's runtime file"
#endif
#ifndef QX_LIBSPEEX_FILE
#error "QX_LIBSPEEX_FILE must name libspeex's runtime file"
#endif

namespace tesmar {

namespace {

// libgsm and libspeex are loaded with the first such codec, not with the
// library: an idle phone, or one whose calls never use them, need not map
// them.
#define QX_GSM_FUNCTIONS(X) \
  X(gsm_create)             \
  X(gsm_destroy)            \
  X(gsm_encode)             \
  X(gsm_decode)

// The members of speex() come from this list, so a libspeex function must be named here before a
// codec below can call it.
#define QX_SPEEX_FUNCTIONS(X) \
  X(speex_lib_get_mode)       \
  X(speex_bits_init)          \
  X(speex_bits_destroy)       \
  X(speex_bits_reset)         \
  X(speex_bits_write)         \
  X(speex_bits_nbytes)        \
  X(speex_bits_read_from)     \
  X(speex_bits_remaining)     \
  X(speex_bits_peek_unsigned) \
  X(speex_encoder_init)       \
  X(speex_encoder_ctl)        \
  X(speex_encoder_destroy)    \
  X(speex_encode_int)         \
  X(speex_decoder_init)       \
  X(speex_decoder_ctl)        \
  X(speex_decoder_destroy)    \
  X(speex_decode_int)

QX_LIBRARY_FUNCTIONS(GsmFunctions, QX_GSM_FUNCTIONS);
QX_LIBRARY_FUNCTIONS(SpeexFunctions, QX_SPEEX_FUNCTIONS);

// Null when the library cannot be had; the codecs made with it use it freely.
const GsmFunctions* gsmLibrary() {
  // A local static: built by the first call, even with several threads, and then shared by every
  // GSM codec of the process.
  static qx::LibraryFunctionsOnFirstUse<GsmFunctions> library("libgsm", QX_LIBGSM_FILE);
  return library.functions(nullptr);
}
// Dereferences without a check. Use it only after gsmLibrary() gave non-null, or while holding a
// gsm handle, which proves the same.
const GsmFunctions& gsm() { return *gsmLibrary(); }

// Speex's initCodec() tests this for null before it makes anything, so its bit buffers and handles
// double as proof that speex() may be called.
const SpeexFunctions* speexLibrary() {
  static qx::LibraryFunctionsOnFirstUse<SpeexFunctions> library("libspeex", QX_LIBSPEEX_FILE);
  return library.functions(nullptr);
}
const SpeexFunctions& speex() { return *speexLibrary(); }

// At 8000 samples a second, 20 ms are 160 samples or 320 bytes. G.711, G.726, GSM, Speex and
// linear PCM take exactly this much per encode(), and the base's noise has this length too.
constexpr size_t kLinePacket = 320;  // 20 ms of 16-bit samples
constexpr size_t kLineSamples = kLinePacket / 2;

// count is in samples, not bytes. The bytes are copied rather than read through a cast pointer
// because a packet buffer need not be aligned for int16_t.
void loadSamples(const uint8_t* bytes, size_t count, int16_t* samples) {
  std::memcpy(samples, bytes, count * 2);
}

void storeSamples(const int16_t* samples, size_t count, uint8_t* bytes) {
  std::memcpy(bytes, samples, count * 2);
}

}  // namespace

// ---- Base --------------------------------------------------------------

CCodecState::CCodecState(CMediaDescription* media) : m_media(media), m_noiseSeed(qx::randomU32() | 1u) {}

CCodecState::~CCodecState() = default;

// -1 stands for a missing media. The encoders return before they compare when m_media is null, so
// a caller's -1 cannot pass for a match there.
int CCodecState::ownPayloadType() const { return m_media == nullptr ? -1 : m_media->payloadType; }

bool CCodecState::isOwnPayloadType(int payloadType, bool traceMismatch) const {
  const int own = ownPayloadType();
  if (payloadType == own) return true;
  if (traceMismatch) {
    CTraces scope;
    scope.trace("Packet with payload type '%d' received. '%d' expected.", payloadType, own);
  }
  return false;
}

// Reached from the codec classes when the payload type is not theirs. The result is as long as the
// input, not as a coded frame: 320 bytes in give 320 zeros, or fewer if out is smaller.
size_t CCodecState::encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity, int) {
  CTraces scope("CCodecState::encode()");
  if (input == nullptr || out == nullptr) return 0;
  const size_t n = std::min(length, capacity);
  std::memset(out, 0, n);
  return n;
}

// The result tells the cases apart: an event code is 1 byte, noise is 320 bytes, and 0 means there
// is nothing to play.
size_t CCodecState::decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                           int payloadType) {
  if (out == nullptr) return 0;
  // With an event type set, only that number counts. Without one (negative), any type above 96 is
  // taken for an event: 101 is, while 96 and 13 go on to the noise.
  const bool event = m_telephoneEventPayloadType >= 0 ? payloadType == m_telephoneEventPayloadType
                                                      : payloadType > 96;
  // An event never falls through to the noise, even when its packet is malformed or not the end of
  // the event; it gives 0 bytes then.
  if (event) {
    // Only the end of an event reports its code, once.
    if (payload == nullptr || length != 4 || (payload[1] & 0x80) == 0 || capacity < 1) return 0;
    out[0] = payload[0];
    return 1;
  }
  // Anything else we cannot decode becomes comfort noise in -16..16.
  CTraces scope("CCodecState::decode()");
  if (capacity < kLinePacket) return 0;
  int16_t noise[kLineSamples];
  for (int16_t& sample : noise) {
    // The unsigned product wraps around at 32 bits by definition. The seed is a member, so the
    // noise runs on from packet to packet instead of repeating.
    m_noiseSeed = m_noiseSeed * 1103515245u + 12345u;
    // Takes upper bits, since the low bits of such a generator repeat after short periods.
    const int r = static_cast<int>((m_noiseSeed >> 16) & 0x7FFF);
    // Maps 0..32767 onto 16 down to -16: r = 0 gives 16, r = 16384 gives 16 - 16 = 0 and r = 32767
    // gives -16.
    sample = static_cast<int16_t>(16 - r * 32 / 32767);
  }
  storeSamples(noise, kLineSamples, out);
  return kLinePacket;
}

// 0 tells the caller that the codec has no concealment of its own; iLBC overrides this and
// framesIn().
size_t CCodecState::concealLoss(int, uint8_t*, size_t) { return 0; }

int CCodecState::framesIn(size_t, int) const { return 0; }

// The queue is a ring: m_head is the oldest chunk, m_count the number in use, and the free slot
// follows from both. max() covers a queue without slots, where doubling would stay at 0 and the %
// below would divide by zero.
void CCodecState::ChunkQueue::push_back(const Chunk& chunk) {
  if (m_count == m_slots.size()) {
    // Full: unrolled into a block twice the size, the oldest first.
    std::vector<Chunk> grown(std::max<size_t>(4, m_slots.size() * 2));
    // With four slots and the head at 3, the order 3, 0, 1, 2 becomes 0, 1, 2, 3, and the new
    // chunk lands in slot 4 of eight.
    for (size_t i = 0; i < m_count; ++i) grown[i] = m_slots[(m_head + i) % m_slots.size()];
    m_slots = std::move(grown);
    m_head = 0;
  }
  m_slots[(m_head + m_count) % m_slots.size()] = chunk;
  ++m_count;
}

// A tail shorter than kChunkBytes is dropped, not kept for the next call, so callers must pass
// multiples of it to lose no sound. Only a null pointer gives false.
bool CCodecState::cutInto(ChunkQueue& queue, const uint8_t* data, size_t length) {
  if (data == nullptr) return false;
  for (size_t at = 0; at + kChunkBytes <= length; at += kChunkBytes) {
    Chunk chunk;
    std::memcpy(chunk.data(), data + at, kChunkBytes);
    queue.push_back(chunk);
  }
  return true;
}

// The answer concerns the queue, not this call's data: true whenever a whole frame of m_frameSize
// bytes waits, even if data was null. Codecs with other frame lengths set m_frameSize in
// initCodec().
bool CCodecState::addInputData(const uint8_t* data, size_t length) {
  cutInto(m_inputQueue, data, length);
  return m_inputQueue.size() >= m_frameSize / kChunkBytes;
}

bool CCodecState::addOutputData(const uint8_t* data, size_t length) {
  cutInto(m_outputQueue, data, length);
  return m_outputQueue.size() >= 2;
}

// The buffer is sized for whole chunks, then cut to what the other overload took: a queue that is
// too short gives an empty vector and keeps its chunks.
std::vector<uint8_t> CCodecState::takeFrame(size_t size, ChunkQueue& queue) {
  std::vector<uint8_t> frame(size / kChunkBytes * kChunkBytes);
  frame.resize(takeFrame(size, queue, frame.data(), frame.size()));
  return frame;
}

size_t CCodecState::takeFrame(size_t size, ChunkQueue& queue, uint8_t* out, size_t capacity) {
  const size_t chunks = size / kChunkBytes;
  // A whole frame goes at once: a chunk kept back would delay every
  // packet of the call by a packet, both ways.
  if (chunks == 0 || queue.size() < chunks || out == nullptr || chunks * kChunkBytes > capacity) return 0;
  // All checks are done by now, so the loop cannot stop halfway and leave the queue in the middle
  // of a frame.
  for (size_t i = 0; i < chunks; ++i) {
    std::memcpy(out + i * kChunkBytes, queue.front().data(), kChunkBytes);
    queue.pop_front();
  }
  return chunks * kChunkBytes;
}

// ---- G.711 -------------------------------------------------------------

CCodec_PCM_G711::CCodec_PCM_G711(CMediaDescription* media, const char* className, Encode encode, Decode decode)
    : CCodecState(media), m_className(className), m_encode(encode), m_decode(decode) {
  // Needs m_className, which the initialiser list has set by now. From a constructor the call
  // reaches this class's initCodec(), never an override in a derived class.
  initCodec();
}

CCodec_PCM_G711::~CCodec_PCM_G711() { cleanupCodec(); }

CCodec_PCM_G711a::CCodec_PCM_G711a(CMediaDescription* media)
    : CCodec_PCM_G711(media, "CCodec_PCM_G711a", alawEncode, alawDecode) {}

CCodec_PCM_G711u::CCodec_PCM_G711u(CMediaDescription* media)
    : CCodec_PCM_G711(media, "CCodec_PCM_G711u", ulawEncode, ulawDecode) {}

bool CCodec_PCM_G711::initCodec() {
  CTraces scope((std::string(m_className) + "::initCodec()").c_str());
  return true;
}

bool CCodec_PCM_G711::cleanupCodec() {
  CTraces scope((std::string(m_className) + "::cleanupCodec()").c_str());
  return true;
}

// One byte per sample: a line packet of 320 bytes gives 160. Any other length is refused rather
// than coded in part.
size_t CCodec_PCM_G711::encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                               int payloadType) {
  if (m_media == nullptr) return 0;
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::encode(input, length, out, capacity, payloadType);
  if (input == nullptr || out == nullptr || length != kLinePacket || capacity < kLineSamples) return 0;
  int16_t samples[kLineSamples];
  loadSamples(input, kLineSamples, samples);
  m_encode(samples, kLineSamples, out);
  return kLineSamples;
}

size_t CCodec_PCM_G711::decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                               int payloadType) {
  if (!isOwnPayloadType(payloadType, true)) return CCodecState::decode(payload, length, out, capacity, payloadType);
  if (payload == nullptr || out == nullptr) return 0;
  // One byte is one sample: as many as fit.
  const size_t count = std::min(length, capacity / 2);
  // A fixed block on the stack lets a payload of any length be decoded without allocating: 600
  // samples go as 256, 256 and 88.
  int16_t samples[256];
  for (size_t done = 0; done < count;) {
    const size_t n = std::min<size_t>(count - done, 256);
    m_decode(payload + done, n, samples);
    storeSamples(samples, n, out + 2 * done);
    done += n;
  }
  return 2 * count;
}

// ---- G.726 -------------------------------------------------------------

CCodec_PCM_G726::CCodec_PCM_G726(CMediaDescription* media) : CCodecState(media) { initCodec(); }
CCodec_PCM_G726::~CCodec_PCM_G726() { cleanupCodec(); }

// The codec id alone sets the code width of 5, 4, 3 or 2 bits, which at 8000 samples a second
// makes 40, 32, 24 or 16 kbit/s. Width 0 marks an unknown id or a missing media; encode() then
// gives 0 bytes, and so does decode() for its own payload type.
bool CCodec_PCM_G726::initCodec() {
  CTraces scope("CCodec_PCM_G726::initCodec()");
  m_encoder.reset();
  m_decoder.reset();
  switch (m_media == nullptr ? -1 : m_media->kvCodecId) {
    case 20: m_bits = 5; break;
    case 21: m_bits = 4; break;
    case 22: m_bits = 3; break;
    case 23: m_bits = 2; break;
    default: m_bits = 0; break;
  }
  return m_bits != 0;
}

bool CCodec_PCM_G726::cleanupCodec() {
  CTraces scope("CCodec_PCM_G726::cleanupCodec()");
  return true;
}

size_t CCodec_PCM_G726::encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                               int payloadType) {
  if (m_media == nullptr || m_bits == 0) return 0;
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::encode(input, length, out, capacity, payloadType);
  if (input == nullptr || out == nullptr || length != kLinePacket) return 0;
  // 160 samples of 5 bits are 800 bits, so 100 bytes; with 2 bits they are 40 bytes.
  const size_t bytes = g726PackedBytes(kLineSamples, m_bits);
  if (capacity < bytes) return 0;
  int16_t samples[kLineSamples];
  loadSamples(input, kLineSamples, samples);
  // Holds one code per byte; g726Pack() then joins them at m_bits each.
  uint8_t codes[kLineSamples];
  g726EncodeBlock(m_encoder, samples, kLineSamples, m_bits, codes);
  return g726Pack(codes, kLineSamples, m_bits, out);
}

size_t CCodec_PCM_G726::decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                               int payloadType) {
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::decode(payload, length, out, capacity, payloadType);
  if (payload == nullptr || out == nullptr || m_bits == 0) return 0;
  // Whole packing groups (a group ends on a byte boundary), as many as the
  // payload holds and the output takes: 20 ms, 30 ms or any other ptime.
  const size_t groupCodes = m_bits == 4 ? 2 : m_bits == 2 ? 4 : 8;
  // A group is the fewest codes that fill whole bytes: 8 codes of 5 bits make 5 bytes, 8 of 3 bits
  // make 3, and 2 of 4 bits or 4 of 2 bits make one.
  const size_t groupBytes = g726PackedBytes(groupCodes, m_bits);
  // With 3-bit codes 61 bytes are refused, while 60 bytes are 20 groups of 16 output bytes each,
  // 320 in all.
  if (length % groupBytes != 0) return 0;
  const size_t groups = std::min(length / groupBytes, capacity / (2 * groupCodes));
  uint8_t codes[64];
  int16_t samples[64];
  size_t written = 0;
  for (size_t g = 0; g < groups; ++g) {
    const size_t n = g726Unpack(payload + g * groupBytes, groupBytes, m_bits, codes, groupCodes);
    // The decoder adapts with each code, so groups must be decoded in order, and its state carries
    // over from one packet to the next.
    g726DecodeBlock(m_decoder, codes, n, m_bits, samples);
    storeSamples(samples, n, out + written);
    written += 2 * n;
  }
  return written;
}

// ---- GSM 06.10 ------------------------------------------------------------

CCodec_PCM_GSM::CCodec_PCM_GSM(CMediaDescription* media) : CCodecState(media) { initCodec(); }
CCodec_PCM_GSM::~CCodec_PCM_GSM() { cleanupCodec(); }

// Overwrites the handles without freeing them, so cleanupCodec() must run before any second call.
// Each direction has its own handle because each keeps its own signal history.
bool CCodec_PCM_GSM::initCodec() {
  CTraces scope("CCodec_PCM_GSM::initCodec()");
  if (gsmLibrary() == nullptr) return false;
  m_encoder = gsm().gsm_create();
  m_decoder = gsm().gsm_create();
  return isReady();
}

bool CCodec_PCM_GSM::cleanupCodec() {
  CTraces scope("CCodec_PCM_GSM::cleanupCodec()");
  // The null tests cover a library that could not be loaded, where gsm() must not be called, and
  // an init that got only one of the two handles.
  if (m_encoder != nullptr) gsm().gsm_destroy(m_encoder);
  if (m_decoder != nullptr) gsm().gsm_destroy(m_decoder);
  m_encoder = m_decoder = nullptr;
  return true;
}

size_t CCodec_PCM_GSM::encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                              int payloadType) {
  if (m_media == nullptr || !isReady()) return 0;
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::encode(input, length, out, capacity, payloadType);
  if (input == nullptr || out == nullptr || length != kLinePacket || capacity < kFrameBytes) return 0;
  gsm_signal samples[kLineSamples];
  loadSamples(input, kLineSamples, samples);
  gsm().gsm_encode(m_encoder, samples, out);
  return kFrameBytes;
}

size_t CCodec_PCM_GSM::decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                              int payloadType) {
  if (!isOwnPayloadType(payloadType, true)) return CCodecState::decode(payload, length, out, capacity, payloadType);
  if (payload == nullptr || out == nullptr || !isReady()) return 0;
  if (length == 0 || length % kFrameBytes != 0) {
    CTraces scope;
    scope.trace("Invalid packet size. '%d' bytes received. '%d' bytes expected.", static_cast<int>(length),
                static_cast<int>(kFrameBytes));
    return 0;
  }
  size_t written = 0;
  // Stops at the first frame that fails or no longer fits, and keeps the sound decoded before it.
  for (size_t at = 0; at < length && written + kLinePacket <= capacity; at += kFrameBytes) {
    gsm_signal samples[kLineSamples];
    if (gsm().gsm_decode(m_decoder, const_cast<gsm_byte*>(payload + at), samples) != 0) break;
    storeSamples(samples, kLineSamples, out + written);
    written += kLinePacket;
  }
  return written;
}

// ---- iLBC ---------------------------------------------------------------------

CCodec_PCM_iLBC::CCodec_PCM_iLBC(CMediaDescription* media, int modeMs)
    : CCodecState(media), m_modeMs(modeMs == 20 ? 20 : 30) {
  initCodec();
}
CCodec_PCM_iLBC::~CCodec_PCM_iLBC() { cleanupCodec(); }

// Also runs when decode() changes the mode, so everything that depends on m_modeMs is set here.
// m_frameSize makes addInputData() wait for 320 bytes in 20 ms mode and for 480 in 30 ms mode.
bool CCodec_PCM_iLBC::initCodec() {
  CTraces scope("CCodec_PCM_iLBC::initCodec()");
  m_encoder = std::make_unique<ilbc::Encoder>(m_modeMs);
  m_decoder = std::make_unique<ilbc::Decoder>(m_modeMs);
  m_frameSize = pcmBytes();
  return true;
}

bool CCodec_PCM_iLBC::cleanupCodec() {
  CTraces scope("CCodec_PCM_iLBC::cleanupCodec()");
  m_encoder.reset();
  m_decoder.reset();
  return true;
}

size_t CCodec_PCM_iLBC::pcmBytes() const { return static_cast<size_t>(ilbc::modeParams(m_modeMs).blockSamples) * 2; }

size_t CCodec_PCM_iLBC::payloadBytes() const { return ilbc::modeParams(m_modeMs).frameBytes; }

size_t CCodec_PCM_iLBC::encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity, int payloadType) {
  if (m_media == nullptr || !isReady()) return 0;
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::encode(input, length, out, capacity, payloadType);
  // After decode() has switched the mode, blocks of the old size are refused until the caller
  // gathers blocks of the new one.
  if (input == nullptr || out == nullptr || length != pcmBytes() || capacity < payloadBytes()) return 0;
  int16_t samples[ilbc::kMaxBlock];
  loadSamples(input, length / 2, samples);
  m_encoder->encode(samples, out);
  return payloadBytes();
}

size_t CCodec_PCM_iLBC::decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                               int payloadType) {
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::decode(payload, length, out, capacity, payloadType);
  if (payload == nullptr || out == nullptr || length == 0 || !isReady()) return 0;
  const size_t own = payloadBytes();
  // iLBC frames have 38 bytes at 20 ms and 50 at 30 ms. In 20 ms mode 76 bytes are two frames,
  // while 50 leave a rest of 12 and fit the other mode. A length that divides by both, such as
  // 1900, stays in the current mode.
  if (length % own != 0) {
    // The peer codes the other mode: follow it from its next packet on.
    const int other = m_modeMs == 20 ? 30 : 20;
    if (length % ilbc::modeParams(other).frameBytes == 0) {
      CTraces scope;
      scope.trace(other == 20 ? "Incoming 20ms frame size detected. Switching codec state."
                              : "Incoming 30ms frame size detected. Switching codec state.");
      // Both directions are rebuilt, so our own packets take the peer's frame length too, and the
      // signal history starts afresh. m_modeMs must change before initCodec(), which reads it.
      cleanupCodec();
      m_modeMs = other;
      initCodec();
      return 0;
    }
    CTraces scope;
    scope.trace("Invalid incoming frame size %d detected. Ignoring packet.", static_cast<int>(length));
    return 0;
  }
  // A packet may carry several frames: as many as fit.
  size_t written = 0;
  int16_t samples[ilbc::kMaxBlock];
  for (size_t at = 0; at < length && written + pcmBytes() <= capacity; at += own) {
    m_decoder->decode(payload + at, samples);
    storeSamples(samples, pcmBytes() / 2, out + written);
    written += pcmBytes();
  }
  return written;
}

// Counts by length alone, without touching the decoder or knowing the room for output: 76 bytes in
// 20 ms mode are two frames.
int CCodec_PCM_iLBC::framesIn(size_t length, int payloadType) const {
  // A packet of the other mode switches the state and decodes nothing.
  if (!isReady() || !isOwnPayloadType(payloadType, false) || length % payloadBytes() != 0) return 0;
  return static_cast<int>(length / payloadBytes());
}

// Each conceal() fills one frame of the current mode and goes through m_decoder, the same object
// that decodes the packets after the gap. Fewer frames are written when out is short, and none
// when frames is zero or negative.
size_t CCodec_PCM_iLBC::concealLoss(int frames, uint8_t* out, size_t capacity) {
  if (out == nullptr || !isReady()) return 0;
  size_t written = 0;
  int16_t samples[ilbc::kMaxBlock];
  for (int i = 0; i < frames && written + pcmBytes() <= capacity; ++i) {
    m_decoder->conceal(samples);
    storeSamples(samples, pcmBytes() / 2, out + written);
    written += pcmBytes();
  }
  return written;
}

// ---- Speex ------------------------------------------------------------------

CCodec_PCM_Speex::CCodec_PCM_Speex(CMediaDescription* media) : CCodecState(media) { initCodec(); }
CCodec_PCM_Speex::~CCodec_PCM_Speex() { cleanupCodec(); }

bool CCodec_PCM_Speex::initCodec() {
  CTraces scope("CCodec_PCM_Speex::initCodec()");
  if (speexLibrary() == nullptr) return false;
  // Parenthesised: speex.h makes the name a macro that reads speex_nb_mode.
  const SpeexMode* narrowband = (speex().speex_lib_get_mode)(SPEEX_MODEID_NB);
  m_encoderBits = std::make_unique<SpeexBits>();
  speex().speex_bits_init(m_encoderBits.get());
  m_encoder = speex().speex_encoder_init(narrowband);
  if (m_encoder != nullptr) {
    speex().speex_encoder_ctl(m_encoder, SPEEX_GET_FRAME_SIZE, &m_encoderFrameSize);
    // These are variables because speex_encoder_ctl() takes its argument by address.
    int quality = kQuality, complexity = kComplexity, off = 0;
    speex().speex_encoder_ctl(m_encoder, SPEEX_SET_QUALITY, &quality);
    speex().speex_encoder_ctl(m_encoder, SPEEX_SET_COMPLEXITY, &complexity);
    speex().speex_encoder_ctl(m_encoder, SPEEX_SET_VAD, &off);
    speex().speex_encoder_ctl(m_encoder, SPEEX_SET_ABR, &off);
    scope.trace("Init speex encoder (NB_Mode)\nSPEEX_SET_QUALITY: '%d'\nSPEEX_SET_COMPLEXITY: '%d'", quality,
                complexity);
  }
  m_decoderBits = std::make_unique<SpeexBits>();
  speex().speex_bits_init(m_decoderBits.get());
  m_decoder = speex().speex_decoder_init(narrowband);
  if (m_decoder != nullptr) {
    speex().speex_decoder_ctl(m_decoder, SPEEX_GET_FRAME_SIZE, &m_decoderFrameSize);
    int enhancement = kEnhancement;
    speex().speex_decoder_ctl(m_decoder, SPEEX_SET_ENH, &enhancement);
    scope.trace("Init speex decoder (NB_Mode)\nSPEEX_SET_ENH: '%d'", enhancement);
  }
  // 20 ms frames are what the line gives; anything else is unusable.
  if (m_encoderFrameSize != static_cast<int>(kLineSamples) || m_decoderFrameSize != static_cast<int>(kLineSamples)) {
    // encode() and decode() use buffers of 160 samples, which a longer frame would overrun, so a
    // codec with another frame size must not stay in use.
    cleanupCodec();
    return false;
  }
  return isReady();
}

bool CCodec_PCM_Speex::cleanupCodec() {
  CTraces scope("CCodec_PCM_Speex::cleanupCodec()");
  // speex_bits_destroy() frees the memory that a SpeexBits points to. Deleting the object alone
  // would leak it, so this comes before the reset() calls.
  if (m_encoderBits) speex().speex_bits_destroy(m_encoderBits.get());
  if (m_decoderBits) speex().speex_bits_destroy(m_decoderBits.get());
  m_encoderBits.reset();
  m_decoderBits.reset();
  if (m_encoder != nullptr) speex().speex_encoder_destroy(m_encoder);
  if (m_decoder != nullptr) speex().speex_decoder_destroy(m_decoder);
  m_encoder = m_decoder = nullptr;
  return true;
}

size_t CCodec_PCM_Speex::encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                                int payloadType) {
  if (m_media == nullptr || !isReady()) return 0;
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::encode(input, length, out, capacity, payloadType);
  if (input == nullptr || out == nullptr || length != kLinePacket || capacity == 0) return 0;
  spx_int16_t samples[kLineSamples];
  loadSamples(input, kLineSamples, samples);
  // The bit buffer is reused; without the reset the previous frame's bits would go out again ahead
  // of the new ones.
  speex().speex_bits_reset(m_encoderBits.get());
  speex().speex_encode_int(m_encoder, samples, m_encoderBits.get());
  // A frame that does not fit would be cut short: send nothing instead.
  if (static_cast<size_t>(speex().speex_bits_nbytes(m_encoderBits.get())) > capacity) return 0;
  const int bytes =
      speex().speex_bits_write(m_encoderBits.get(), reinterpret_cast<char*>(out), static_cast<int>(capacity));
  return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

size_t CCodec_PCM_Speex::decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                                int payloadType) {
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::decode(payload, length, out, capacity, payloadType);
  if (payload == nullptr || out == nullptr || length == 0 || !isReady()) return 0;
  // Bytes past the frames the output can take are never decoded.
  constexpr size_t kMaxFrameBytes = 62;  // a narrowband frame at its best quality
  // Room for one frame (320 bytes) admits 63 payload bytes, room for two admits 125.
  const size_t useful = std::min(length, (capacity / kLinePacket) * kMaxFrameBytes + 1);
  SpeexBits* bits = m_decoderBits.get();
  speex().speex_bits_reset(bits);
  speex().speex_bits_read_from(bits, const_cast<char*>(reinterpret_cast<const char*>(payload)),
                               static_cast<int>(useful));
  // A packet may carry several frames back to back; the padding after the
  // last one is too short for a frame or reads as the terminator.
  size_t written = 0;
  spx_int16_t samples[kLineSamples];
  while (written + kLinePacket <= capacity && speex().speex_bits_remaining(bits) >= 5) {
    // A narrowband frame starts with a 0 bit and a mode of 0..8. Anything
    // else (wideband layers, in-band requests, damage) ends the packet here
    // rather than in libspeex, which would report it on stderr.
    if (speex().speex_bits_peek_unsigned(bits, 5) > 8) break;
    if (speex().speex_decode_int(m_decoder, bits, samples) != 0) break;
    storeSamples(samples, kLineSamples, out + written);
    written += kLinePacket;
  }
  return written;
}

// ---- Linear PCM -----------------------------------------------------------

CCodec_PCM_PCM16::CCodec_PCM_PCM16(CMediaDescription* media) : CCodecState(media) { initCodec(); }
CCodec_PCM_PCM16::~CCodec_PCM_PCM16() { cleanupCodec(); }

bool CCodec_PCM_PCM16::initCodec() {
  CTraces scope("CCodec_PCM_PCM16::initCodec()");
  return true;
}

bool CCodec_PCM_PCM16::cleanupCodec() {
  CTraces scope("CCodec_PCM_PCM16::cleanupCodec()");
  return true;
}

size_t CCodec_PCM_PCM16::encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                                int payloadType) {
  if (m_media == nullptr) return 0;
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::encode(input, length, out, capacity, payloadType);
  if (input == nullptr || out == nullptr || length != kLinePacket || capacity < kLinePacket) return 0;
  std::memcpy(out, input, kLinePacket);
  return kLinePacket;
}

size_t CCodec_PCM_PCM16::decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                                int payloadType) {
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::decode(payload, length, out, capacity, payloadType);
  if (payload == nullptr || out == nullptr || length % 2 != 0) return 0;
  // Clearing the lowest bit keeps the copy to whole samples: room for 321 bytes takes 320.
  const size_t n = std::min(length, capacity & ~size_t{1});
  std::memcpy(out, payload, n);
  return n;
}

// ---- Speech-codec kit -------------------------------------------------------

namespace {

struct KitRow {
  int kvCodecId;
  SpeechCodecId codec;
  const char* trace;
  bool vad;
};

// Several ids may share a codec: 24 to 27 all select G726, and the media's bit rate sets them
// apart in initEncoder(). An id must appear only once, as the search stops at its first match.
constexpr KitRow kKitRows[] = {
    {1, SpeechCodecId::G711A, "Selecting codec: IPP_G711A", true},
    {10, SpeechCodecId::G722, "Selecting codec: IPP_G722", false},
    {11, SpeechCodecId::G7221, "Selecting codec: IPP_G722.1", false},
    {12, SpeechCodecId::G7231, "Selecting codec: IPP_G723.1", true},
    {24, SpeechCodecId::G726, "Selecting codec: IPP_G726", false},
    {25, SpeechCodecId::G726, "Selecting codec: IPP_G726", false},
    {26, SpeechCodecId::G726, "Selecting codec: IPP_G726", false},
    {27, SpeechCodecId::G726, "Selecting codec: IPP_G726", false},
    {71, SpeechCodecId::G711U, "Selecting codec: IPP_G711U", true},
    {80, SpeechCodecId::G729, "Selecting codec: IPP_G729I", true},
    {81, SpeechCodecId::G728, "Selecting codec: IPP_G728", false},
};

// The pointer leads into the constant table, so it stays valid for the whole run; null means that
// the kit has no such id.
const KitRow* kitRowOf(int kvCodecId) {
  for (const KitRow& row : kKitRows) {
    if (row.kvCodecId == kvCodecId) return &row;
  }
  return nullptr;
}

void traceStatus(CTraces& scope, int status) {
  if (status == kSpeechOk) return;
  const char* text = speechStatusText(status);
  if (text != nullptr) {
    scope.trace("%s", text);
  } else {
    scope.trace("Unknown USC_Status code: '%d'", status);
  }
}

}  // namespace

// Answers from the table alone, without making a codec. id and vad must not be null, and they are
// written only when the result is true.
bool CCodec_PCM_IPP::kitCodecOf(int kvCodecId, SpeechCodecId* id, bool* vad) {
  const KitRow* row = kitRowOf(kvCodecId);
  if (row == nullptr) return false;
  *id = row->codec;
  *vad = row->vad;
  return true;
}

CCodec_PCM_IPP::CCodec_PCM_IPP(CMediaDescription* media) : CCodecState(media) { initCodec(); }
CCodec_PCM_IPP::~CCodec_PCM_IPP() { cleanupCodec(); }

bool CCodec_PCM_IPP::initCodec() {
  CTraces scope("CCodec_PCM_IPP::initCodec()");
  const KitRow* row = m_media == nullptr ? nullptr : kitRowOf(m_media->kvCodecId);
  m_selected = row != nullptr;
  if (!m_selected) return false;
  m_codec = row->codec;
  scope.trace("%s", row->trace);
  const SpeechCodecInfo& info = speechCodecInfo(m_codec);
  // G.723.1 works on 30 ms frames: 240 samples, 480 bytes.
  if (m_codec == SpeechCodecId::G7231) m_frameSize = 480;
  if (!info.available) {
    scope.trace("GetInfoSize() failed");
    return false;
  }
  // The encoder must come first: it picks m_bitRate, which initDecoder() reads. Both results are
  // stored before the &&, so a failed encoder does not keep the decoder from being made, and
  // decode() can still work.
  const bool encoder = initEncoder(row->vad);
  const bool decoder = initDecoder();
  return encoder && decoder;
}

bool CCodec_PCM_IPP::initEncoder(bool vad) {
  CTraces scope("CCodec_PCM_IPP::initEncoder()");
  if (!m_selected) {
    scope.trace("No codec loaded");
    return false;
  }
  const SpeechCodecInfo& info = speechCodecInfo(m_codec);
  // m_media is not null here, since initCodec() sets m_selected only when there is one.
  const int wanted = m_media->bitRate;
  const bool listed = std::find(info.bitRates.begin(), info.bitRates.end(), wanted) != info.bitRates.end();
  // A rate that is not listed becomes the last one listed: with 5300 and 6300, say, a wanted 8000
  // becomes 6300. If the list is empty, the wanted rate passes unchanged.
  m_bitRate = listed || info.bitRates.empty() ? wanted : info.bitRates.back();
  scope.trace("selected bitrate: '%d'", m_bitRate);
  SpeechStatus status = kSpeechOk;
  m_encoder = createSpeechEncoder(m_codec, m_bitRate, vad, &status);
  if (!m_encoder) {
    scope.trace("Init() failed");
    traceStatus(scope, status);
    return false;
  }
  scope.trace("init encoder successfully");
  return true;
}

bool CCodec_PCM_IPP::initDecoder() {
  CTraces scope("CCodec_PCM_IPP::initDecoder()");
  if (!m_selected) {
    scope.trace("No codec loaded");
    return false;
  }
  SpeechStatus status = kSpeechOk;
  m_decoder = createSpeechDecoder(m_codec, m_bitRate, &status);
  if (!m_decoder) {
    scope.trace("Init() failed");
    traceStatus(scope, status);
    return false;
  }
  scope.trace("init decoder successfully");
  return true;
}

bool CCodec_PCM_IPP::cleanupCodec() {
  CTraces scope("CCodec_PCM_IPP::cleanupCodec()");
  m_encoder.reset();
  m_decoder.reset();
  return true;
}

size_t CCodec_PCM_IPP::encode(const uint8_t* input, size_t length, uint8_t* out, size_t capacity,
                              int payloadType) {
  if (m_media == nullptr || !m_encoder) return 0;  // never zero-filled frames
  if (!isOwnPayloadType(payloadType, false)) return CCodecState::encode(input, length, out, capacity, payloadType);
  if (input == nullptr || out == nullptr) return 0;
  const size_t block = speechCodecInfo(m_codec).pcmFrameBytes;
  // Testing block for 0 first keeps the % from dividing by zero. Several blocks may come in one
  // call, unlike with the codecs that take a single line packet.
  if (block == 0 || length % block != 0) {
    CTraces scope;
    scope.trace("Number of blocks should be integral (block size = %d)", static_cast<int>(block));
    return 0;
  }
  if (block > m_pcm.size() * 2) return 0;
  size_t written = 0;
  for (size_t at = 0; at < length; at += block) {
    loadSamples(input + at, block / 2, m_pcm.data());
    size_t produced = 0;
    int frameType = kSpeechFrameActive;
    // Each frame is appended with the room that is left. An error in a later block gives up the
    // whole call: 0 is returned though out already holds earlier frames.
    const SpeechStatus status = m_encoder->encode(m_pcm.data(), out + written, capacity - written, &produced, &frameType);
    if (status != kSpeechOk) {
      CTraces scope;
      traceStatus(scope, status);
      return 0;
    }
    m_lastFrameType = frameType;
    written += produced;
  }
  return written;
}

size_t CCodec_PCM_IPP::decode(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity,
                              int payloadType) {
  // Without a decoder even a packet of the codec's own type goes to the base, which makes 20 ms of
  // noise unless it takes the type for an event.
  if (!m_decoder) return CCodecState::decode(payload, length, out, capacity, payloadType);
  if (!isOwnPayloadType(payloadType, true)) return CCodecState::decode(payload, length, out, capacity, payloadType);
  if (payload == nullptr || out == nullptr) return 0;
  // G7231 gets 0. The others get the type of the last frame that encode() made if it is above 1,
  // and 3 otherwise: 2 stays 2, while 1 becomes 3.
  const int frameType = m_codec == SpeechCodecId::G7231 ? 0 : (m_lastFrameType > 1 ? m_lastFrameType : 3);
  const size_t block = speechCodecInfo(m_codec).pcmFrameBytes;
  size_t at = 0;
  size_t written = 0;
  // Whole frames that fit; a decoder that takes nothing ends the loop.
  while (at < length && capacity - written >= block) {
    size_t used = 0;
    size_t pcmBytes = 0;
    // The sound lands in m_pcm first, so the room is limited by that buffer as well as by what is
    // left of out.
    const size_t room = std::min(capacity - written, m_pcm.size() * 2);
    const SpeechStatus status =
        m_decoder->decode(payload + at, length - at, frameType, m_pcm.data(), room, &used, &pcmBytes);
    if (status != kSpeechOk) {
      CTraces scope;
      traceStatus(scope, status);
      scope.trace("Used fametype: '%d'", frameType);
      break;
    }
    // With used at 0 the loop would try the same bytes forever. Keeping pcmBytes within room keeps
    // written at or below capacity, so the unsigned capacity - written in the loop condition
    // cannot wrap.
    if (used == 0 || pcmBytes > room) break;
    storeSamples(m_pcm.data(), pcmBytes / 2, out + written);
    at += used;
    written += pcmBytes;
  }
  return written;
}

// ---- Video: the video stream codes H.263 itself -------------------------------

CCodec_BITMAP_H263::CCodec_BITMAP_H263(CMediaDescription* media) : CCodecState(media) {}
CCodec_BITMAP_H263::~CCodec_BITMAP_H263() = default;

}  // namespace tesmar
