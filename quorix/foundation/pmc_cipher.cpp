/*
 * Derives a word cipher from a key text and uses it to wrap whole byte streams in an envelope.
 * PmcDeriveKey hashes the text into nine words, SetKey spreads them over generator states and
 * tables, SetNonce resets what Run changes, and Run works on words in place. Run carries generator
 * states from one call to the next but starts prev and g afresh, so deciphering must repeat the
 * same calls with the same counts in the same order. EncryptStream and DecryptStream keep to this:
 * one size word, four digest words, then the body.
 */
#include "quorix/foundation/pmc_cipher.h"

#include <nettle/md5.h>
#include <nettle/sha1.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/random.h"
#include "quorix/foundation/cipher_constants.h"

namespace quorix::foundation {

namespace {

// r must be below 32. Zero is split off because shifting a 32-bit value by 32 is undefined.
uint32_t rotl(uint32_t a, uint32_t r) { return r ? (a << r) | (a >> (32 - r)) : a; }
uint32_t rotr(uint32_t a, uint32_t r) { return r ? (a >> r) | (a << (32 - r)) : a; }

// The low two bits of index pick the operation, and mixDecipher undoes it given the same index, k
// and r. With index 0, a = 1, k = 2, r = 4 the sum 3 is rotated to 48; back again, 48 becomes 3
// and less 2 gives 1.
uint32_t mixEncipher(uint32_t index, uint32_t a, uint32_t k, uint32_t r) {
  switch (index & 3) {
    case 0: return rotl(a + k, r);
    case 1: return rotl(a ^ k, r);
    case 2: return rotl(a - k, r);
    default: return rotr(a ^ k, r);
  }
}

uint32_t mixDecipher(uint32_t index, uint32_t a, uint32_t k, uint32_t r) {
  switch (index & 3) {
    case 0: return rotr(a, r) - k;
    case 1: return rotr(a, r) ^ k;
    case 2: return rotr(a, r) + k;
    default: return rotl(a, r) ^ k;
  }
}

// A zero modulus (possible only in the key schedule) leaves the value as it is.
uint32_t modOrSelf(uint32_t t, uint32_t m) { return m ? t % m : t; }

uint32_t mulOf(uint32_t u) { return kCipherMul[u % 16]; }

// Put together byte by byte, so the result does not depend on the host's byte order: 78 56 34 12
// reads as 0x12345678.
uint32_t readLE(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLE(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

// The low five bits of i choose among 32 variants: 8 and 4 subtract the high half in z and w
// instead of adding it, 16 takes a2 instead of a1, 2 and 1 flip the signs in the final
// combination. The state moves on with each call, so an added or dropped call changes the draws
// that follow.
uint32_t PmcGenStep(unsigned i, TpmcGenState& st) {
  st.z = (i & 8) ? 36969u * (st.z & 0xFFFF) - (st.z >> 16) : 36969u * (st.z & 0xFFFF) + (st.z >> 16);
  st.w = (i & 4) ? 18000u * (st.w & 0xFFFF) - (st.w >> 16) : 18000u * (st.w & 0xFFFF) + (st.w >> 16);
  st.c = 69069u * st.c + ((i & 16) ? st.a2 : st.a1);
  st.s ^= st.s << 17;
  st.s ^= st.s >> 13;
  st.s ^= st.s << 5;
  const uint32_t j = (i & 2) ? (st.z << 16) - st.w : (st.z << 16) + st.w;
  return (i & 1) ? (j ^ st.c) - st.s : (j ^ st.c) + st.s;
}

// Turns d into a new value by one of 16 formulas; index is 0 to 15, as SetKey stores it in m_s.
// The draws from y have a fixed order, r1, i3, q, m, and the last three are made only for the
// formulas that use them. Reordering them or drawing without need would give another cipher.
uint32_t TpmcClass::Round(unsigned index, TpmcGenState& y, uint32_t d) {
  const auto& U = m_u;
  unsigned g;
  switch (index) {
    case 1: case 9: g = m_f[rotl(y.w - d, d % 16) % 32]; break;
    case 4: case 12: g = m_f[rotr(y.w - d, d % 16) % 32]; break;
    default: g = m_f[d % 32]; break;
  }
  const uint32_t r1 = PmcGenStep(g, y);
  // i1 reaches all 256 words of m_u, i2 only the first 16. Those are the words SetNonce rewrites,
  // so the nonce enters the formulas through i2.
  const uint32_t i1 = r1 % 256, i2 = (r1 >> 16) % 16;
  uint32_t i3 = 0, q = 0, m = 0;
  if (index == 5 || index == 7 || index == 13 || index == 15) i3 = PmcGenStep(g, y) % 256;
  if (index == 7 || index == 15) q = PmcGenStep(g, y);
  if (index != 4 && index != 12) m = kCipherMod[PmcGenStep(g, y) % 16];
  uint32_t v = 0;
  switch (index) {
    case 0: v = (U[i1] * mulOf(U[i2]) + d) % m; break;
    case 1: v = (U[i2] + U[i1] + d) % m; break;
    case 2: v = (U[i2] - U[i1] - d) % m; break;
    case 3: v = (U[i2] * mulOf(U[i2]) + U[i1] * d) % m; break;
    case 4: v = U[i2] ^ (U[i1] * d); break;
    case 5: v = (U[i2] * mulOf(U[i2]) + U[i1] * d - U[i3]) % m; break;
    case 6: v = (U[i2] * mulOf(U[i2]) + U[i1] + d * mulOf(U[i1])) % m; break;
    case 7: v = (U[i2] * mulOf(U[i2]) + U[i1] * d - U[i3] * q) % m; break;
    case 8: v = (U[i1] * mulOf(U[i2]) - d) % m; break;
    case 9: v = (U[i2] + U[i1] - d) % m; break;
    case 10: v = (U[i2] - U[i1] + d) % m; break;
    case 11: v = (U[i2] * mulOf(U[i2]) - U[i1] * d) % m; break;
    case 12: v = U[i1] ^ (U[i2] * d); break;
    case 13: v = (U[i1] * mulOf(U[i2]) + U[i2] * d - U[i3]) % m; break;
    case 14: v = (U[i1] * mulOf(U[i2]) + U[i2] + d * mulOf(U[i1])) % m; break;
    default: v = (U[i1] * mulOf(U[i2]) + U[i2] * d - U[i3] * q) % m; break;
  }
  // Feeds input and result back into the generator, so later draws from y depend on d, which
  // inside Run's loop is a plaintext word.
  y.z ^= d ^ v;
  return v;
}

void TpmcClass::SetKey(const uint32_t K[8], uint32_t L) {
  for (unsigned i = 0; i < 32; ++i) m_f[i] = uint8_t(i);
  // The low bit is forced on because a sequence of the form 69069 * c + a needs an odd addend to
  // reach its full period modulo 2^32.
  const uint32_t addend = ((L >> 10) ^ kCipherKeyMask) | 1;
  m_a = {K[0], K[1], K[2], K[3], addend, addend};
  m_b = {K[4], K[5], K[6], K[7], addend, addend};
  m_t.fill(0);
  m_u.fill(0);
  // Copied before a2 is replaced below, so both W states keep addend in a1 and a2 alike.
  m_w0 = m_a;
  m_w1 = m_b;

  // m_f is still the identity here: L = 5 runs step 5 on m_w1, and the step after it works on
  // m_w0.
  uint32_t v = PmcGenStep(m_f[L % 16], W(L % 2));
  unsigned g = m_f[v % 16];
  m_a.a2 = PmcGenStep(g, W(1 - L % 2));
  m_b.a2 = m_a.a2;

  uint32_t t = 0;
  for (unsigned i = 0; i < 32; ++i) {
    v = PmcGenStep(g, W((v >> 19) % 2));
    g = m_f[(v >> 3) % 32];
    t = PmcGenStep(g, m_a);
    g = m_f[(t >> 3) % 32];
    v = PmcGenStep(g, m_b);
    std::swap(m_f[i], m_f[(t >> 11) % 32]);
  }

  for (uint32_t i = 0; i < 1024; ++i) {
    uint32_t sum = i;
    sum += PmcGenStep(g, m_a);
    sum += PmcGenStep(g, m_b);
    sum += PmcGenStep(g, m_w0);
    sum += PmcGenStep(g, m_w1);
    m_t[i] = sum;
  }

  // q runs in step with i. r is below 1024 from its first assignment on; until then it is L and
  // serves only in the modulus.
  uint32_t q = 0, r = L;
  for (uint32_t pass = 0; pass < 4; ++pass) {
    for (uint32_t i = 0; i < 1024; ++i) {
      v = PmcGenStep(g, W((v >> 19) % 2)) + t;
      // t & 11 is 0 to 3 or 8 to 11, so the shift is 2 to 13 and leaves enough bits for an index
      // into the 32 entries of m_f.
      g = m_f[(v >> ((t & 11) + 2)) % 32];
      t = PmcGenStep(g, m_a);
      g = m_f[(t >> ((v & 11) + 4)) % 32];
      v = PmcGenStep(g, m_b);
      std::swap(m_f[i % 32], m_f[(t >> 21) % 32]);
      const uint32_t mixer = PmcGenStep(g, W((v >> 29) % 2)) % 4;
      const uint32_t rotation = PmcGenStep(g, m_b) % 32;
      const uint32_t k = PmcGenStep(g, m_a);
      m_t[i] = mixEncipher(mixer, m_t[i] + L, k, rotation);
      r = (modOrSelf(t, 256 * pass + r + (v >> 5)) + K[i % 8] + m_t[i]) % 1024;
      std::swap(m_t[q], m_t[r]);
      q = (q + 1) % 1024;
    }
  }

  // Each draw picks the state and the step of the next one. The entries of m_s are cut to 0 to 15,
  // the index range of Round.
  uint32_t h = m_t[r];
  for (unsigned i = 0; i < 256; ++i) {
    m_u[i] = PmcGenStep(g, W(h % 2));
    h = m_u[i];
    g = m_f[h % 32];
  }
  for (unsigned i = 0; i < 256; ++i) {
    m_s[i] = uint8_t(PmcGenStep(g, W(h % 2)) % 16);
    h = m_s[i];
    g = m_f[h];
  }
  // Saved after the last draw, because Run moves the live states and SetNonce has to start from
  // the same point each time.
  m_savedW0 = m_w0;
  m_savedW1 = m_w1;
  m_c = W((v >> 16) % 2);
  m_savedC = m_c;
  m_p = 0;
}

// SetKey must have run before. The same nonces give the same state however much was processed
// since: Run leaves m_a, m_b, m_t, m_f and m_s alone, and what it moves, m_w0, m_w1, m_c and m_p,
// is set anew here.
void TpmcClass::SetNonce(uint32_t nonce1, uint32_t nonce2) {
  m_w0 = m_savedW0;
  m_w0.w = m_a.w - nonce1;
  m_w1 = m_savedW1;
  m_w1.s = m_b.s + nonce1;
  m_c = m_savedC;
  const uint32_t h0 = PmcGenStep(m_f[0], m_w0);
  const uint32_t h1 = PmcGenStep(m_f[0], m_w1);
  uint32_t h = (h0 - h1) ^ nonce2;
  unsigned g = m_f[(h >> 1) % 32];
  for (unsigned i = 0; i < 16; ++i) {
    m_u[i] = PmcGenStep(g, W(h % 2));
    h = m_u[i] + nonce2;
    g = m_f[h % 32];
  }
  m_p = (h >> 5) % 256;
}

// prev is the preceding plaintext word in both directions, hence read before the change when
// enciphering and after it when deciphering. A call with count 0 still moves m_c and one W state.
void TpmcClass::Run(uint32_t* words, size_t count, bool encipher) {
  uint32_t prev = 0;
  unsigned g = m_f[0];
  const uint32_t e0 = PmcGenStep(g, m_c);
  uint32_t e = Round(m_s[m_p], W(e0 % 2), e0);
  for (size_t k = 0; k < count; ++k) {
    const uint32_t mixer = e % 4;
    W((e >> 11) % 2).s ^= m_t[(e >> 8) % 1024];
    e += PmcGenStep(g, W((e >> 9) % 2)) ^ prev;
    g = m_f[(e >> 3) % 32];
    const uint32_t rotation = PmcGenStep(g, W(e % 2)) % 32;
    if (encipher) {
      prev = words[k];
      words[k] = mixEncipher(mixer, words[k], e, rotation);
    } else {
      words[k] = mixDecipher(mixer, words[k], e, rotation);
      prev = words[k];
    }
    // True for k = 7, 23, 39 and so on. The next entry of m_s then picks the formula, and e is
    // replaced by a value computed from the plaintext word just handled.
    if (k % 16 == 7) {
      m_p = (m_p + 1) % 256;
      e = Round(m_s[m_p], W(e % 2), prev);
    }
  }
}

std::array<uint8_t, 16> Md5Digest(const void* data, size_t len) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, len, static_cast<const uint8_t*>(data));
  std::array<uint8_t, 16> out;
  md5_digest(&ctx, out.size(), out.data());
  return out;
}

std::array<uint8_t, 20> Sha1Digest(const void* data, size_t len) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, len, static_cast<const uint8_t*>(data));
  std::array<uint8_t, 20> out;
  sha1_digest(&ctx, out.size(), out.data());
  return out;
}

std::string HexLower(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

// The 40 hex characters of the first digest are hashed twice, as they are and with their halves
// exchanged, which gives 40 bytes. Bytes 0 to 31 become k, bytes 36 to 39 become l, and 32 to 35
// are not used. The digits must stay lower case, since they are hashed as text.
TpmcKeyWords PmcDeriveKey(const std::string& keyText) {
  const auto d1 = Sha1Digest(keyText.data(), keyText.size());
  const std::string h = HexLower(d1.data(), d1.size());
  const std::string h2 = h.substr(20) + h.substr(0, 20);
  const auto d2 = Sha1Digest(h.data(), h.size());
  const auto d3 = Sha1Digest(h2.data(), h2.size());
  uint8_t bytes[40];
  std::memcpy(bytes, d2.data(), 20);
  std::memcpy(bytes + 20, d3.data(), 20);
  TpmcKeyWords key{};
  for (int i = 0; i < 8; ++i) key.k[i] = readLE(bytes + 4 * i);
  key.l = readLE(bytes + 36);
  return key;
}

void TpmcCipher::SetPassword(const std::string& keyText) {
  m_key = PmcDeriveKey(keyText);
  m_engine.SetKey(m_key.k, m_key.l);
  SetNonce(0, 0);
}

void TpmcCipher::SetNonce(uint32_t nonce1, uint32_t nonce2) {
  m_nonce1 = nonce1;
  m_nonce2 = nonce2;
  m_engine.SetNonce(nonce1, nonce2);
}

// sizeWord and digest come in already enciphered; the nonces go in clear, since DecryptStream
// needs them first. Bytes 19, 25 to 27 and 36 to 39 stay zero.
TMyCipherHeader TpmcCipher::BuildHeader(uint32_t sizeWord, uint8_t tailLength,
                                        const uint32_t digest[4]) const {
  TMyCipherHeader h{};
  std::memcpy(h.data(), Tag.data(), 3);
  std::memcpy(h.data() + 3, Marker.data(), 16);
  writeLE(h.data() + 20, sizeWord);
  h[24] = tailLength;
  writeLE(h.data() + 28, m_nonce1);
  writeLE(h.data() + 32, m_nonce2);
  for (int i = 0; i < 4; ++i) writeLE(h.data() + 40 + 4 * i, digest[i]);
  return h;
}

bool TpmcCipher::EncryptStream(const TMemoryStream* source, TMemoryStream* target) {
  if (!source || !target) return false;
  const std::vector<uint8_t>& plain = source->Bytes();
  // The size travels in one word.
  if (plain.size() > 0xFFFFFFFFu) return false;
  const uint32_t size = uint32_t(plain.size());
  // Rounded up to whole words: 5 bytes give n = 2 and a body of 8 bytes, padded with zeros. With a
  // tail of 10 the envelope has 56 + 8 + 10 = 74 bytes.
  const size_t n = (size_t(size) + 3) / 4;

  uint32_t nonces[2];
  qx::randomBytes(nonces, sizeof nonces);
  const uint8_t tail = uint8_t(qx::randomBelow(255));
  SetNonce(nonces[0], nonces[1]);

  uint32_t sizeWord = size;
  EncryptWords(&sizeWord, 1);
  const auto md5 = Md5Digest(plain.data(), plain.size());
  uint32_t digest[4];
  for (int i = 0; i < 4; ++i) digest[i] = readLE(md5.data() + 4 * i);
  EncryptWords(digest, 4);
  std::vector<uint32_t> words(n, 0);
  std::vector<uint8_t> body(4 * n, 0);
  std::memcpy(body.data(), plain.data(), plain.size());
  for (size_t i = 0; i < n; ++i) words[i] = readLE(body.data() + 4 * i);
  EncryptWords(words.data(), n);
  for (size_t i = 0; i < n; ++i) writeLE(body.data() + 4 * i, words[i]);

  std::vector<uint8_t> tailBytes(tail);
  for (uint8_t& b : tailBytes) b = uint8_t(qx::randomBelow(255));

  const TMyCipherHeader header = BuildHeader(sizeWord, tail, digest);
  target->Write(header.data(), header.size());
  target->Write(body.data(), body.size());
  target->Write(tailBytes.data(), tailBytes.size());
  return true;
}

// The reason is set ahead of the check it belongs to, so a plain return false already reports it.
bool TpmcCipher::DecryptStream(const TMemoryStream* source, TMemoryStream* target, TCipherFault* fault) {
  TCipherFault ignored;
  TCipherFault& why = fault ? *fault : ignored;
  why = TCipherFault::kNotEnciphered;
  if (!source || !target) return false;
  const std::vector<uint8_t>& file = source->Bytes();
  if (file.size() < kCipherHeaderSize) return false;
  if (std::memcmp(file.data() + 3, Marker.data(), 16) != 0) return false;
  why = TCipherFault::kOtherTag;
  if (std::memcmp(file.data(), Tag.data(), 3) != 0) return false;

  SetNonce(readLE(file.data() + 28), readLE(file.data() + 32));
  uint32_t size = readLE(file.data() + 20);
  DecryptWords(&size, 1);
  uint32_t digest[4];
  for (int i = 0; i < 4; ++i) digest[i] = readLE(file.data() + 40 + 4 * i);
  DecryptWords(digest, 4);

  // 64-bit arithmetic: a size near 2^32 must not wrap the expected length.
  const uint64_t n = (uint64_t(size) + 3) / 4;
  const uint64_t expected = kCipherHeaderSize + 4 * n + file[24];
  why = TCipherFault::kWrongLength;
  // Under another key the size word deciphers to an unrelated number, which this test catches
  // before memory for that size is requested.
  if (expected != file.size()) return false;

  std::vector<uint32_t> words(n);
  for (uint64_t i = 0; i < n; ++i) words[i] = readLE(file.data() + kCipherHeaderSize + 4 * i);
  DecryptWords(words.data(), n);
  std::vector<uint8_t> plain(4 * n);
  for (uint64_t i = 0; i < n; ++i) writeLE(plain.data() + 4 * i, words[i]);
  // Drops the padding before hashing, because the digest was taken over the bytes without it.
  plain.resize(size);

  const auto md5 = Md5Digest(plain.data(), plain.size());
  why = TCipherFault::kDigest;
  for (int i = 0; i < 4; ++i)
    if (readLE(md5.data() + 4 * i) != digest[i]) return false;
  why = TCipherFault::kNone;
  target->Seek(0);
  target->Write(plain.data(), plain.size());
  return true;
}

}  // namespace quorix::foundation
