// The store cipher against a small, plain re-implementation written from the
// algorithm's description (no shared code), plus its stream properties.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorix/foundation/cipher_constants.h"
#include "quorix/foundation/pmc_cipher.h"

namespace {

using quorix::foundation::TpmcCipher;

// ---- reference ---------------------------------------------------------

struct RefGen {
  uint32_t v[6];  // z, w, s, c, a1, a2
};
// Indices into RefGen::v, in the order in which setKey's brace lists fill it.
enum { Z, Wd, S, C, A1, A2 };

// Shifting a 32-bit value by 32 is undefined in C++, so a count that masks to 0 returns x
// unchanged.
uint32_t refRotl(uint32_t x, uint32_t n) {
  n &= 31;
  if (n == 0) return x;
  return (x << n) | (x >> (32 - n));
}
uint32_t refRotr(uint32_t x, uint32_t n) { return refRotl(x, (32 - (n & 31)) & 31); }

// The low five bits of i each choose between two forms of one update, while z, w, c and s advance
// whatever i is. With i = 9, bits 0 and 3 are set: the z update subtracts its high half and the
// result is x - s. Arithmetic wraps modulo 2^32.
uint32_t refStep(uint32_t i, RefGen& g) {
  const bool bit[5] = {(i & 1) != 0, (i & 2) != 0, (i & 4) != 0, (i & 8) != 0, (i & 16) != 0};
  uint32_t zlo = g.v[Z] % 65536, zhi = g.v[Z] >> 16;
  g.v[Z] = bit[3] ? 36969 * zlo - zhi : 36969 * zlo + zhi;
  uint32_t wlo = g.v[Wd] % 65536, whi = g.v[Wd] >> 16;
  g.v[Wd] = bit[2] ? 18000 * wlo - whi : 18000 * wlo + whi;
  g.v[C] = 69069 * g.v[C] + (bit[4] ? g.v[A2] : g.v[A1]);
  uint32_t s = g.v[S];
  s = s ^ (s << 17);
  s = s ^ (s >> 13);
  s = s ^ (s << 5);
  g.v[S] = s;
  uint32_t j = bit[1] ? (g.v[Z] << 16) - g.v[Wd] : (g.v[Z] << 16) + g.v[Wd];
  uint32_t x = j ^ g.v[C];
  return bit[0] ? x - s : x + s;
}

uint32_t refEnc(int idx, uint32_t a, uint32_t k, uint32_t r) {
  if (idx == 0) return refRotl(a + k, r);
  if (idx == 1) return refRotl(a ^ k, r);
  if (idx == 2) return refRotl(a - k, r);
  return refRotr(a ^ k, r);
}
// Undoes refEnc for the same idx, k and r by reversing the rotation first and the key mix second.
// For idx 0, a = 1, k = 2, r = 4: refEnc gives 3 << 4 = 48, and here 48 rotates back to 3, less 2
// is 1.
uint32_t refDec(int idx, uint32_t a, uint32_t k, uint32_t r) {
  if (idx == 0) return refRotr(a, r) - k;
  if (idx == 1) return refRotr(a, r) ^ k;
  if (idx == 2) return refRotr(a, r) + k;
  return refRotl(a, r) ^ k;
}

// Calls must run setKey, setNonce, then crypt. A and B stay fixed once setKey ends; W and Cs move
// during crypt, and sW and sC hold the copies that setNonce restores.
struct Ref {
  RefGen A{}, B{}, W[2]{}, Cs{}, sW[2]{}, sC{};
  uint32_t F[32]{};
  // The sizes are in parentheses because braces would make a one-element vector holding 1024 or
  // 256.
  std::vector<uint32_t> T = std::vector<uint32_t>(1024), U = std::vector<uint32_t>(256);
  uint32_t Sel[256]{};
  uint32_t p = 0;

  uint32_t M(uint32_t u) const { return quorix::foundation::kCipherMul[u % 16]; }

  // Computes a new key word from d and steps Y on the way. n comes from Sel, so it is 0 to 15 and
  // default stands for 15. F is a permutation of 0 to 31, so g supplies the five selector bits for
  // the refStep calls here.
  uint32_t round(uint32_t n, RefGen& Y, uint32_t d) {
    uint32_t g;
    if (n == 1 || n == 9) g = F[refRotl(Y.v[Wd] - d, d % 16) % 32];
    else if (n == 4 || n == 12) g = F[refRotr(Y.v[Wd] - d, d % 16) % 32];
    else g = F[d % 32];
    // g had to be chosen first, since cases 1, 4, 9 and 12 read w before this step changes it.
    uint32_t r1 = refStep(g, Y);
    // i1 reaches the whole of U, but i2 stays within 0 to 15, the entries that setNonce rewrites,
    // so the nonces enter each formula.
    uint32_t i1 = r1 % 256, i2 = (r1 >> 16) % 16, i3 = 0, q = 0, m = 1;
    // Each draw advances Y, so the order i3, q, m is part of the result. Cases 4 and 12 draw no
    // modulus and leave Y one step behind the others.
    auto drawM = [&] { m = quorix::foundation::kCipherMod[refStep(g, Y) % 16]; };
    uint32_t v = 0;
    switch (n) {
      case 0: drawM(); v = (U[i1] * M(U[i2]) + d) % m; break;
      case 1: drawM(); v = (U[i2] + U[i1] + d) % m; break;
      case 2: drawM(); v = (U[i2] - U[i1] - d) % m; break;
      case 3: drawM(); v = (U[i2] * M(U[i2]) + U[i1] * d) % m; break;
      case 4: v = U[i2] ^ (U[i1] * d); break;
      case 5: i3 = refStep(g, Y) % 256; drawM(); v = (U[i2] * M(U[i2]) + U[i1] * d - U[i3]) % m; break;
      case 6: drawM(); v = (U[i2] * M(U[i2]) + U[i1] + d * M(U[i1])) % m; break;
      case 7:
        i3 = refStep(g, Y) % 256; q = refStep(g, Y); drawM();
        v = (U[i2] * M(U[i2]) + U[i1] * d - U[i3] * q) % m; break;
      case 8: drawM(); v = (U[i1] * M(U[i2]) - d) % m; break;
      case 9: drawM(); v = (U[i2] + U[i1] - d) % m; break;
      case 10: drawM(); v = (U[i2] - U[i1] + d) % m; break;
      case 11: drawM(); v = (U[i2] * M(U[i2]) - U[i1] * d) % m; break;
      case 12: v = U[i1] ^ (U[i2] * d); break;
      case 13: i3 = refStep(g, Y) % 256; drawM(); v = (U[i1] * M(U[i2]) + U[i2] * d - U[i3]) % m; break;
      case 14: drawM(); v = (U[i1] * M(U[i2]) + U[i2] + d * M(U[i1])) % m; break;
      default:
        i3 = refStep(g, Y) % 256; q = refStep(g, Y); drawM();
        v = (U[i1] * M(U[i2]) + U[i2] * d - U[i3] * q) % m; break;
    }
    Y.v[Z] = Y.v[Z] ^ (d ^ v);
    return v;
  }

  void setKey(const uint32_t K[8], uint32_t L) {
    for (uint32_t i = 0; i < 32; i++) F[i] = i;
    // The final | 1 keeps the increment odd, which a congruential generator modulo 2^32 needs for
    // its full period.
    uint32_t add = ((L >> 10) ^ quorix::foundation::kCipherKeyMask) | 1;
    A = RefGen{{K[0], K[1], K[2], K[3], add, add}};
    B = RefGen{{K[4], K[5], K[6], K[7], add, add}};
    for (auto& x : T) x = 0;
    for (auto& x : U) x = 0;
    // W is copied before a2 is replaced below, so its two increments stay equal and selector bit 4
    // has no effect there. Only A and B can have a differing a2.
    W[0] = A;
    W[1] = B;
    uint32_t v = refStep(F[L % 16], W[L % 2]);
    uint32_t g = F[v % 16];
    A.v[A2] = refStep(g, W[1 - L % 2]);
    B.v[A2] = A.v[A2];
    uint32_t t = 0;
    for (uint32_t i = 0; i < 32; i++) {
      v = refStep(g, W[(v >> 19) % 2]);
      g = F[(v >> 3) % 32];
      t = refStep(g, A);
      g = F[(t >> 3) % 32];
      v = refStep(g, B);
      // F is changed by swaps alone, so it stays a permutation; o == i leaves it as it was.
      uint32_t o = (t >> 11) % 32, tmp = F[i];
      F[i] = F[o];
      F[o] = tmp;
    }
    for (uint32_t i = 0; i < 1024; i++) {
      uint32_t a = refStep(g, A), b = refStep(g, B), c = refStep(g, W[0]), d = refStep(g, W[1]);
      T[i] = i + a + b + c + d;
    }
    uint32_t q = 0, r = L;
    for (uint32_t pass = 0; pass < 4; pass++) {
      for (uint32_t i = 0; i < 1024; i++) {
        v = refStep(g, W[(v >> 19) % 2]) + t;
        // The mask 11 is binary 1011, so the shift is 2 to 13 here and 4 to 15 two lines below,
        // within the width of the word.
        g = F[(v >> ((t & 11) + 2)) % 32];
        t = refStep(g, A);
        g = F[(t >> ((v & 11) + 4)) % 32];
        v = refStep(g, B);
        uint32_t o = (t >> 21) % 32, tmp = F[i % 32];
        F[i % 32] = F[o];
        F[o] = tmp;
        int mix = int(refStep(g, W[(v >> 29) % 2]) % 4);
        uint32_t rot = refStep(g, B) % 32;
        uint32_t key = refStep(g, A);
        T[i] = refEnc(mix, T[i] + L, key, rot);
        // The sum can be zero, for example in pass 0 with r = 0 and v below 32, and t is then used
        // whole instead of dividing by zero.
        uint32_t div = 256 * pass + r + (v >> 5);
        uint32_t tm = div == 0 ? t : t % div;
        r = (tm + K[i % 8] + T[i]) % 1024;
        tmp = T[q];
        T[q] = T[r];
        T[r] = tmp;
        q = (q + 1) % 1024;
      }
    }
    // After the last swap T[r] holds the word enciphered last, because q equals i on each turn of
    // the loop.
    uint32_t h = T[r];
    for (uint32_t i = 0; i < 256; i++) {
      U[i] = refStep(g, W[h % 2]);
      h = U[i];
      g = F[h % 32];
    }
    for (uint32_t i = 0; i < 256; i++) {
      // Values stay below 16, so they fit both the case numbers of round and a direct index into
      // F.
      Sel[i] = refStep(g, W[h % 2]) % 16;
      h = Sel[i];
      g = F[h];
    }
    // Saved after U and Sel have been drawn, so setNonce resumes from the end of the key setup.
    sW[0] = W[0];
    sW[1] = W[1];
    Cs = W[(v >> 16) % 2];
    sC = Cs;
    p = 0;
  }

  // Can be repeated under one key: W and Cs are restored, U[0] to U[15] and p are overwritten, and
  // crypt changes nothing else. The same nonces therefore give the same stream.
  void setNonce(uint32_t n1, uint32_t n2) {
    W[0] = sW[0];
    W[0].v[Wd] = A.v[Wd] - n1;
    W[1] = sW[1];
    W[1].v[S] = B.v[S] + n1;
    Cs = sC;
    uint32_t a = refStep(F[0], W[0]);
    uint32_t b = refStep(F[0], W[1]);
    uint32_t h = (a - b) ^ n2;
    uint32_t g = F[(h >> 1) % 32];
    for (int i = 0; i < 16; i++) {
      U[i] = refStep(g, W[h % 2]);
      h = U[i] + n2;
      g = F[h % 32];
    }
    p = (h >> 5) % 256;
  }

  // Each call restarts prev and the word count but carries W, Cs and p on. Even an empty call
  // steps Cs and runs one round, so decryption must repeat the call boundaries: 1 word then 4 is
  // not the same as 5.
  void crypt(std::vector<uint32_t>& words, bool enc) {
    uint32_t prev = 0, g = F[0];
    uint32_t e0 = refStep(g, Cs);
    uint32_t e = round(Sel[p], W[e0 % 2], e0);
    for (size_t k = 0; k < words.size(); k++) {
      int mix = int(e % 4);
      W[(e >> 11) % 2].v[S] ^= T[(e >> 8) % 1024];
      e = e + (refStep(g, W[(e >> 9) % 2]) ^ prev);
      g = F[(e >> 3) % 32];
      uint32_t rot = refStep(g, W[e % 2]) % 32;
      uint32_t in = words[k];
      words[k] = enc ? refEnc(mix, in, e, rot) : refDec(mix, in, e, rot);
      // prev is the plain word in both directions, which keeps the two key streams equal and makes
      // each word affect the ones after it.
      prev = enc ? in : words[k];
      // Counted from the start of the call: a call of 40 words refreshes e after words 7, 23 and
      // 39.
      if (k % 16 == 7) {
        p = (p + 1) % 256;
        e = round(Sel[p], W[e % 2], prev);
      }
    }
  }
};

// Expected values below were computed from this exact text, so changing a character invalidates
// them.
const char kStoreKey[] = "Fernholme (q) Mildew QT Saucepanwrangliers Pvt. Six hounds wandered.";

// Repeatable data: seed 1 starts with 1103515245 + 12345 = 1103527590.
std::vector<uint32_t> sampleWords(size_t n, uint32_t seed) {
  std::vector<uint32_t> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = seed = seed * 1103515245u + 12345u + uint32_t(i);
  return w;
}

// Takes calls by value because EncryptWords works in place. Each inner vector is one call on the
// same cipher.
std::vector<uint32_t> encipherCalls(const std::string& key, uint32_t n1, uint32_t n2,
                                    std::vector<std::vector<uint32_t>> calls) {
  TpmcCipher c;
  c.SetPassword(key);
  c.SetNonce(n1, n2);
  std::vector<uint32_t> out;
  for (auto& call : calls) {
    c.EncryptWords(call.data(), call.size());
    out.insert(out.end(), call.begin(), call.end());
  }
  return out;
}

// ---- tests -------------------------------------------------------------

TEST(CipherKey, DerivedWordsMatchKnownValues) {
  struct Case {
    std::string text;
    uint32_t k[8];
    uint32_t l;
  } cases[] = {
      {"", {0x3746a310, 0x981d66ad, 0x714433ba, 0xc7fc5676, 0xf8c20962, 0xaf1cd9f8, 0xaaa2f146, 0xda75a98c},
       0x5954dc58},
      {kStoreKey,
       {0xb71815e7, 0xfd5759c2, 0xbe793b69, 0xfb1c44d8, 0x20e380ed, 0x1de64b37, 0x63998eac, 0xab08cbd7},
       0x63494ce2},
  };
  for (const Case& c : cases) {
    const quorix::foundation::TpmcKeyWords k = quorix::foundation::PmcDeriveKey(c.text);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(k.k[i], c.k[i]) << c.text << " K" << i;
    EXPECT_EQ(k.l, c.l) << c.text;
  }
}

TEST(CipherKnownAnswer, MatchesReferenceForKeysNoncesAndCallPatterns) {
  struct Case {
    std::string key;
    uint32_t n1, n2;
    // Lengths 7, 8 and 9 stop just before, on and just after the refresh at word 7.
    std::vector<size_t> calls;
  } cases[] = {
      {"", 0, 0, {1, 4, 40}},
      {kStoreKey, 0x12345678, 0x9abcdef0, {1, 4, 37}},
      {kStoreKey, 0xffffffff, 0, {100}},
      {"another key", 7, 0xffffffff, {7, 8, 9, 33}},
  };
  for (const Case& c : cases) {
    // The reference takes its key words from PmcDeriveKey, so that derivation is checked by the
    // fixed values in the CipherKey test, not here.
    const quorix::foundation::TpmcKeyWords k = quorix::foundation::PmcDeriveKey(c.key);
    Ref ref;
    ref.setKey(k.k, k.l);
    ref.setNonce(c.n1, c.n2);
    std::vector<std::vector<uint32_t>> calls;
    std::vector<uint32_t> expected;
    uint32_t seed = 1;
    for (size_t n : c.calls) {
      calls.push_back(sampleWords(n, seed++));
      std::vector<uint32_t> words = calls.back();
      ref.crypt(words, true);
      expected.insert(expected.end(), words.begin(), words.end());
    }
    EXPECT_EQ(encipherCalls(c.key, c.n1, c.n2, calls), expected) << "key '" << c.key << "'";
  }
}

// Comparing against the reference alone would miss a change made to both sides. Ten words reach
// past the refresh at word 7.
TEST(CipherKnownAnswer, PinnedWordsNeverChange) {
  // Files written today must read tomorrow: these words fix the format.
  std::vector<uint32_t> words = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  TpmcCipher c;
  c.SetPassword(kStoreKey);
  c.SetNonce(0x01020304, 0x05060708);
  c.EncryptWords(words.data(), words.size());
  const std::vector<uint32_t> pinned = {
      0x3ea7706b, 0x20965dae, 0x18e41bd8, 0xbfc1b66c, 0xe60915be,
      0xd8ce8cec, 0xd6e657e7, 0xacb4d198, 0xd6a71361, 0x8b76ab23};
  EXPECT_EQ(words, pinned);
  const quorix::foundation::TpmcKeyWords k = quorix::foundation::PmcDeriveKey(kStoreKey);
  Ref ref;
  ref.setKey(k.k, k.l);
  ref.setNonce(0x01020304, 0x05060708);
  std::vector<uint32_t> again = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ref.crypt(again, true);
  EXPECT_EQ(again, pinned);
}

TEST(CipherProperties, RoundTripsForEveryCallPattern) {
  const std::vector<std::vector<size_t>> patterns = {{1, 4, 50}, {50}, {0}, {7}, {16, 16, 1}, {1, 4, 0}};
  for (const auto& pattern : patterns) {
    TpmcCipher enc, dec;
    enc.SetPassword(kStoreKey);
    dec.SetPassword(kStoreKey);
    enc.SetNonce(11, 22);
    dec.SetNonce(11, 22);
    uint32_t seed = 5;
    for (size_t n : pattern) {
      const std::vector<uint32_t> plain = sampleWords(n, seed++);
      std::vector<uint32_t> words = plain;
      enc.EncryptWords(words.data(), n);
      // An empty call cannot differ, and a single word may encipher to itself by chance.
      if (n >= 4) {
        EXPECT_NE(words, plain);
      }
      dec.DecryptWords(words.data(), n);
      EXPECT_EQ(words, plain) << "call of " << n << " words";
    }
  }
}

TEST(CipherProperties, ChangedWordChangesOnlyLaterWords) {
  const std::vector<uint32_t> plain = sampleWords(40, 9);
  // Covers the first word, the word passed to round, the one after it, a middle one and the last,
  // which has no successors.
  for (size_t k : {0u, 7u, 8u, 20u, 39u}) {
    std::vector<uint32_t> changed = plain;
    changed[k] ^= 0x100;
    const auto a = encipherCalls(kStoreKey, 3, 4, {plain});
    const auto b = encipherCalls(kStoreKey, 3, 4, {changed});
    for (size_t i = 0; i < k; ++i) EXPECT_EQ(a[i], b[i]) << "word " << i << " before change at " << k;
    EXPECT_NE(a[k], b[k]);
    size_t differing = 0;
    for (size_t i = k + 1; i < a.size(); ++i) differing += a[i] != b[i];
    if (k + 1 < a.size()) {
      // For k = 20 there are 19 later words and 19 / 2 is 9, so at least 10 must differ.
      EXPECT_GT(differing, (a.size() - k - 1) / 2) << "change at " << k;
    }
  }
}

TEST(CipherProperties, SameKeyAndNoncesGiveSameWordsOthersDiffer) {
  const std::vector<uint32_t> plain = sampleWords(20, 3);
  const auto a = encipherCalls(kStoreKey, 1, 2, {plain});
  EXPECT_EQ(a, encipherCalls(kStoreKey, 1, 2, {plain}));
  EXPECT_NE(a, encipherCalls(kStoreKey, 1, 3, {plain}));
  EXPECT_NE(a, encipherCalls(kStoreKey, 2, 2, {plain}));
  EXPECT_NE(a, encipherCalls("other", 1, 2, {plain}));
  // A nonce restarts the key stream: the second run after SetNonce repeats the first.
  TpmcCipher c;
  c.SetPassword(kStoreKey);
  c.SetNonce(1, 2);
  std::vector<uint32_t> w1 = plain, w2 = plain;
  c.EncryptWords(w1.data(), w1.size());
  c.SetNonce(1, 2);
  c.EncryptWords(w2.data(), w2.size());
  EXPECT_EQ(w1, w2);
  EXPECT_EQ(w1, a);
}

// These values are divisors in round, so none may be zero; the shift test puts each from 2^30 up
// to 2^31 - 1.
TEST(CipherProperties, ConstantsAreUsable) {
  for (uint32_t m : quorix::foundation::kCipherMod) {
    EXPECT_NE(m, 0u);
    EXPECT_EQ(m >> 30, 1u) << "moduli have 31 bits";
  }
}

}  // namespace
