#pragma once
// The store cipher: a keyed word cipher whose key stream comes from a family
// of KISS-like generators perturbed by the plaintext, and the envelope that
// carries a store file's tag, marker, nonces, size and digest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorix/foundation/byte_stream.h"

namespace quorix::foundation {

struct TpmcGenState {
  uint32_t z = 0, w = 0, s = 0, c = 0, a1 = 0, a2 = 0;
};

// Step Gi of the generator family on a state.
uint32_t PmcGenStep(unsigned i, TpmcGenState& st);

class TpmcClass {
 public:
  TpmcClass() = default;
  void SetKey(const uint32_t key[8], uint32_t extra);
  void SetNonce(uint32_t nonce1, uint32_t nonce2);
  void EncryptWords(uint32_t* words, size_t count) { Run(words, count, true); }
  void DecryptWords(uint32_t* words, size_t count) { Run(words, count, false); }

 private:
  uint32_t Round(unsigned index, TpmcGenState& y, uint32_t d);
  void Run(uint32_t* words, size_t count, bool encipher);
  TpmcGenState& W(uint32_t b) { return b & 1 ? m_w1 : m_w0; }

  TpmcGenState m_a, m_b, m_w0, m_w1, m_c;
  TpmcGenState m_savedW0, m_savedW1, m_savedC;
  std::array<uint8_t, 32> m_f{};
  std::array<uint32_t, 1024> m_t{};
  std::array<uint32_t, 256> m_u{};
  std::array<uint8_t, 256> m_s{};
  uint32_t m_p = 0;
};

constexpr size_t kCipherHeaderSize = 56;
using TMyCipherHeader = std::array<uint8_t, kCipherHeaderSize>;
using TCipherMarker = std::array<uint8_t, 16>;
using TCipherTag = std::array<char, 3>;

// {5BB2FEC2-0FF2-417F-B712-EBBF76C877D5} in the binary layout of a GUID.
inline constexpr TCipherMarker kStoreFileMarker = {0xC2, 0xFE, 0xB2, 0x5B, 0xF2, 0x0F, 0x7F, 0x41,
                                                   0xB7, 0x12, 0xEB, 0xBF, 0x76, 0xC8, 0x77, 0xD5};

// The eight key words and the extra key word a key text gives.
struct TpmcKeyWords {
  uint32_t k[8];
  uint32_t l;
};
TpmcKeyWords PmcDeriveKey(const std::string& keyText);

// Why an envelope was not deciphered.
enum class TCipherFault {
  kNone,
  kNotEnciphered,  // too short, or no marker: not an enciphered store file
  kOtherTag,
  kWrongLength,    // the length it names is not its own: another key, or cut short
  kDigest,         // the deciphered bytes fail its digest: damaged
};

class TpmcCipher {
 public:
  TpmcCipher() = default;
  void SetPassword(const std::string& keyText);
  void SetNonce(uint32_t nonce1, uint32_t nonce2);
  void EncryptWords(uint32_t* words, size_t count) { m_engine.EncryptWords(words, count); }
  void DecryptWords(uint32_t* words, size_t count) { m_engine.DecryptWords(words, count); }

  // The whole source, from position 0, as an envelope written at the target's
  // position. Nonces and tail come from the kernel's random source.
  bool EncryptStream(const TMemoryStream* source, TMemoryStream* target);
  // Checks and deciphers the whole source; on success the plain bytes go to
  // position 0 of the target, otherwise the target is untouched.
  bool DecryptStream(const TMemoryStream* source, TMemoryStream* target, TCipherFault* fault = nullptr);
  TMyCipherHeader BuildHeader(uint32_t sizeWord, uint8_t tailLength, const uint32_t digest[4]) const;

  TCipherMarker Marker{};
  TCipherTag Tag{{' ', ' ', ' '}};
  uint32_t Nonce1() const { return m_nonce1; }
  uint32_t Nonce2() const { return m_nonce2; }

 private:
  TpmcClass m_engine;
  TpmcKeyWords m_key{};
  uint32_t m_nonce1 = 0, m_nonce2 = 0;
};

// MD5 and SHA-1 of a byte buffer.
std::array<uint8_t, 16> Md5Digest(const void* data, size_t len);
std::array<uint8_t, 20> Sha1Digest(const void* data, size_t len);
std::string HexLower(const uint8_t* data, size_t len);

}  // namespace quorix::foundation
