#include "tesmar/g7221/g7221.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tesmar/g7221/g7221_tables.h"

namespace tesmar::g7221 {

namespace {

using Complex = std::complex<float>;

constexpr int kCodedCoefs = kRegions * kRegionSize;  // 280: up to 7 kHz
constexpr int kRateControlBits = 4;
constexpr int kRateControlChoices = 16;
constexpr int kPowerTableSize = 64;
constexpr int kPowerTableNegatives = 24;
// The first region's power is sent as its index plus this, in 5 bits.
constexpr int kFirstPowerBias = 7;
constexpr int kPowerMin = -8 - kFirstPowerBias;  // -15
constexpr int kPowerMax = 31 - kFirstPowerBias;  // 24
constexpr int kDiffMin = -12;
constexpr int kDiffMax = 11;
// The coder works on the transform divided by this; the decoder scales back.
constexpr float kScale = 22.0f;

constexpr int kDimension[kCategories] = {2, 2, 2, 4, 4, 5, 5, 1};
constexpr int kVectors[kCategories] = {10, 10, 10, 5, 5, 4, 4, 20};
constexpr int kMaxBin[kCategories] = {13, 9, 6, 4, 3, 2, 1, 1};
constexpr float kStep[kCategories] = {0.3536f, 0.5f, 0.7071f, 1.0f, 1.4142f, 2.0f, 2.8284f, 2.8284f};
constexpr float kDeadZone[kCategories] = {0.3f, 0.33f, 0.36f, 0.39f, 0.42f, 0.45f, 0.5f, 0.5f};
// Bits a region of each category is expected to take.
constexpr int kExpectedBits[kCategories] = {52, 47, 43, 37, 29, 22, 16, 0};
// Noise level for the empty coefficients of categories 5 and 6, by the
// number of coefficients the region already has.
constexpr float kNoise5[20] = {0.70711f, 0.6179f,  0.5005f,  0.3220f,  0.17678f, 0.17678f, 0.17678f,
                               0.17678f, 0.17678f, 0.17678f, 0.17678f, 0.17678f, 0.17678f, 0.17678f,
                               0.17678f, 0.17678f, 0.17678f, 0.17678f, 0.17678f, 0.17678f};
constexpr float kNoise6[20] = {0.70711f, 0.5686f, 0.3563f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f,
                               0.25f,    0.25f,   0.25f,   0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f};
constexpr float kNoise7 = 0.70711f;

// ---- Transform ----------------------------------------------------------

// Complex products written out: std::complex's operator* checks for
// infinities through a library call on every product.
inline Complex mul(Complex a, Complex b) {
  return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// The complex FFT of 160 points the transform needs, as 5 FFTs of 32
// points (radix 2, on every fifth input) joined by 32 five-point DFTs.
class Fft160 {
 public:
  static constexpr int kN = 160;
  static constexpr int kInner = 32;
  static constexpr int kOuter = 5;

  Fft160() {
    for (int k = 0; k < kInner / 2; ++k) m_w32[k] = root(k, kInner);
    for (int i = 0; i < kInner; ++i) {
      int r = 0;
      for (int b = 0; b < 5; ++b) r |= ((i >> b) & 1) << (4 - b);
      m_reverse[i] = static_cast<uint8_t>(r);
    }
    for (int n1 = 0; n1 < kOuter; ++n1) {
      for (int k2 = 0; k2 < kInner; ++k2) m_join[n1][k2] = root(n1 * k2, kN);
    }
    m_cos1 = static_cast<float>(std::cos(2 * std::numbers::pi / 5));
    m_cos2 = static_cast<float>(std::cos(4 * std::numbers::pi / 5));
    m_sin1 = static_cast<float>(std::sin(2 * std::numbers::pi / 5));
    m_sin2 = static_cast<float>(std::sin(4 * std::numbers::pi / 5));
  }

  // X[k] = sum x[n] exp(-2 pi i n k / 160), in place.
  void run(Complex* data) const {
    Complex y[kOuter][kInner];
    for (int n1 = 0; n1 < kOuter; ++n1) {
      Complex* a = y[n1];
      for (int n2 = 0; n2 < kInner; ++n2) a[m_reverse[n2]] = data[kOuter * n2 + n1];
      for (int size = 2; size <= kInner; size *= 2) {
        const int half = size / 2;
        const int step = kInner / size;
        for (int at = 0; at < kInner; at += size) {
          for (int j = 0; j < half; ++j) {
            const Complex t = mul(a[at + j + half], m_w32[j * step]);
            a[at + j + half] = a[at + j] - t;
            a[at + j] += t;
          }
        }
      }
    }
    for (int k2 = 0; k2 < kInner; ++k2) {
      const Complex c0 = y[0][k2];
      const Complex c1 = mul(y[1][k2], m_join[1][k2]);
      const Complex c2 = mul(y[2][k2], m_join[2][k2]);
      const Complex c3 = mul(y[3][k2], m_join[3][k2]);
      const Complex c4 = mul(y[4][k2], m_join[4][k2]);
      const Complex s1 = c1 + c4, d1 = c1 - c4, s2 = c2 + c3, d2 = c2 - c3;
      const Complex a1 = c0 + m_cos1 * s1 + m_cos2 * s2;
      const Complex a2 = c0 + m_cos2 * s1 + m_cos1 * s2;
      const Complex b1 = m_sin1 * d1 + m_sin2 * d2;
      const Complex b2 = m_sin2 * d1 - m_sin1 * d2;
      const Complex minusIb1(b1.imag(), -b1.real());
      const Complex minusIb2(b2.imag(), -b2.real());
      data[k2] = c0 + s1 + s2;
      data[k2 + kInner] = a1 + minusIb1;
      data[k2 + 2 * kInner] = a2 + minusIb2;
      data[k2 + 3 * kInner] = a2 - minusIb2;
      data[k2 + 4 * kInner] = a1 - minusIb1;
    }
  }

 private:
  static Complex root(int k, int n) {
    const double a = -2.0 * std::numbers::pi * k / n;
    return Complex(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
  }

  Complex m_w32[kInner / 2];
  uint8_t m_reverse[kInner];
  Complex m_join[kOuter][kInner];
  float m_cos1, m_cos2, m_sin1, m_sin2;
};

// The DCT of type IV over 320 points, scaled to be its own inverse:
// X[k] = sqrt(2/N) sum x[n] cos(pi/N (n+1/2)(k+1/2)), through a complex
// FFT of half the size.
class DctIv {
 public:
  static constexpr int kN = static_cast<int>(kFrameSamples);
  static constexpr int kHalf = kN / 2;
  static_assert(kHalf == Fft160::kN);

  DctIv() {
    const double scale = std::sqrt(std::sqrt(2.0 / kN));  // split between the two twiddles
    for (int n = 0; n < kHalf; ++n) {
      const double pre = -std::numbers::pi * (4 * n + 1) / (4.0 * kN);
      const double post = -std::numbers::pi * n / kN;
      m_pre[n] = Complex(static_cast<float>(scale * std::cos(pre)), static_cast<float>(scale * std::sin(pre)));
      m_post[n] = Complex(static_cast<float>(scale * std::cos(post)), static_cast<float>(scale * std::sin(post)));
    }
  }

  void run(const float* in, float* out) const {
    Complex t[kHalf];
    for (int n = 0; n < kHalf; ++n) t[n] = mul(Complex(in[2 * n], in[kN - 1 - 2 * n]), m_pre[n]);
    m_fft.run(t);
    for (int k = 0; k < kHalf; ++k) {
      const Complex u = mul(t[k], m_post[k]);
      out[2 * k] = u.real();
      out[kN - 1 - 2 * k] = -u.imag();
    }
  }

 private:
  Fft160 m_fft;
  Complex m_pre[kHalf];
  Complex m_post[kHalf];
};

struct Transform {
  DctIv dct;
  float window[kFrameSamples];  // the rising half of a sine window of 640
  Transform() {
    for (size_t i = 0; i < kFrameSamples; ++i) {
      window[i] = static_cast<float>(std::sin(std::numbers::pi / 2.0 * (static_cast<double>(i) + 0.5) / kFrameSamples));
    }
  }
};

const Transform& transform() {
  static const Transform t;
  return t;
}

// ---- Region powers --------------------------------------------------------

struct PowerTables {
  float boundary[kPowerTableSize - 1];  // between index i and i+1 (table indices)
  float deviation[kPowerTableSize];     // the amplitude of each index
  PowerTables() {
    // 3.010299957 dB steps: the power doubles every index.
    constexpr double kStepDb = 3.010299957;
    for (int i = 0; i < kPowerTableSize; ++i) {
      deviation[i] = static_cast<float>(std::sqrt(std::pow(10.0, 0.1 * kStepDb * (i - kPowerTableNegatives))));
    }
    for (int i = 0; i < kPowerTableSize - 1; ++i) {
      boundary[i] = static_cast<float>(std::pow(10.0, 0.1 * kStepDb * (0.5 + i - kPowerTableNegatives)));
    }
  }
};

const PowerTables& powers() {
  static const PowerTables t;
  return t;
}

// The amplitude of a power index; indices off the table are clamped (only
// damaged frames have them, and those are not played).
float deviationOf(int powerIndex) {
  return powers().deviation[std::clamp(powerIndex + kPowerTableNegatives, 0, kPowerTableSize - 1)];
}

// ---- Categorisation -------------------------------------------------------

struct Categories {
  std::array<int, kRegions> category{};
  std::array<int, kRateControlChoices - 1> balance{};  // regions, in the order rate control coarsens them
};

// From the region powers and the bits available for vectors: the finest
// categorisation rate control may pick and the order in which it coarsens
// regions. Encoder and decoder run it alike. False when the powers leave
// no region to move (only a damaged frame does that).
bool categorise(const std::array<int, kRegions>& power, int availableBits, Categories* out) {
  if (availableBits > 320) availableBits = 320 + (((availableBits - 320) * 5) >> 3);
  auto categoryAt = [&](int offset, int region) {
    return std::clamp((offset - power[region]) >> 1, 0, kCategories - 1);
  };
  auto expectedAt = [&](int offset) {
    int bits = 0;
    for (int r = 0; r < kRegions; ++r) bits += kExpectedBits[categoryAt(offset, r)];
    return bits;
  };
  // The lowest offset (finest categories) whose expected bits still stay
  // near what there is.
  int offset = -32;
  for (int delta = 32; delta > 0; delta >>= 1) {
    if (expectedAt(offset + delta) >= availableBits - 32) offset += delta;
  }
  std::array<int, kRegions> finer{};
  for (int r = 0; r < kRegions; ++r) finer[r] = categoryAt(offset, r);
  std::array<int, kRegions> coarser = finer;
  int finerBits = expectedAt(offset);
  int coarserBits = finerBits;
  // Moves are written from the middle outward: finer ones to the left,
  // coarser ones to the right; rate control reads them left to right.
  int moves[2 * kRateControlChoices];
  int left = kRateControlChoices;
  int right = kRateControlChoices;
  for (int step = 0; step < kRateControlChoices - 1; ++step) {
    if (finerBits + coarserBits <= 2 * availableBits) {
      // Refine the region whose category is furthest above its power's.
      int best = -1;
      int bestValue = 99;
      for (int r = 0; r < kRegions; ++r) {
        if (finer[r] == 0) continue;
        const int value = offset - power[r] - 2 * finer[r];
        if (value < bestValue) bestValue = value, best = r;
      }
      if (best < 0) return false;
      moves[--left] = best;
      finerBits += kExpectedBits[finer[best] - 1] - kExpectedBits[finer[best]];
      --finer[best];
    } else {
      // Coarsen the region (searched from the top) furthest below its power's.
      int best = -1;
      int bestValue = -99;
      for (int r = kRegions - 1; r >= 0; --r) {
        if (coarser[r] == kCategories - 1) continue;
        const int value = offset - power[r] - 2 * coarser[r];
        if (value > bestValue) bestValue = value, best = r;
      }
      if (best < 0) return false;
      moves[right++] = best;
      coarserBits += kExpectedBits[coarser[best] + 1] - kExpectedBits[coarser[best]];
      ++coarser[best];
    }
  }
  out->category = finer;
  for (int i = 0; i < kRateControlChoices - 1; ++i) out->balance[static_cast<size_t>(i)] = moves[left + i];
  return true;
}

// ---- Bits -------------------------------------------------------------------

class BitWriter {
 public:
  BitWriter(uint8_t* out, size_t bytes) : m_out(out), m_capacity(bytes * 8) { std::memset(out, 0, bytes); }
  // The low `count` bits of value, most significant first; bits past the
  // frame are dropped.
  void put(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (m_used >= m_capacity) return;
      if ((value >> i) & 1u) m_out[m_used / 8] |= static_cast<uint8_t>(0x80u >> (m_used % 8));
      ++m_used;
    }
  }
  size_t used() const { return m_used; }
  size_t capacity() const { return m_capacity; }

 private:
  uint8_t* m_out;
  size_t m_capacity;
  size_t m_used = 0;
};

class BitReader {
 public:
  // peek16() reads three bytes from the one holding the next bit, which
  // is the byte after the frame once every bit is taken.
  static constexpr size_t kLookAheadBytes = 3;
  BitReader(const uint8_t* in, size_t bytes) : m_in(in), m_left(static_cast<int>(bytes * 8)) {}
  // The next bit; past the end, 0 (callers check left() first where it matters).
  int bit() {
    if (m_left <= 0) {
      --m_left;
      return 0;
    }
    const int b = (m_in[m_at / 8] >> (7 - m_at % 8)) & 1;
    ++m_at;
    --m_left;
    return b;
  }
  int bits(int count) {
    int v = 0;
    for (int i = 0; i < count; ++i) v = (v << 1) | bit();
    return v;
  }
  // The next 16 bits without taking them, zeros past the end. The input
  // must be readable (zeros) for kLookAheadBytes past the frame.
  uint32_t peek16() const {
    const uint8_t* p = m_in + m_at / 8;
    const uint32_t word = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    return (word >> (8 - m_at % 8)) & 0xffffu;
  }
  // Takes count bits that peek16() showed; count must not exceed left().
  void skip(int count) {
    m_at += static_cast<size_t>(count);
    m_left -= count;
  }
  int left() const { return m_left; }

 private:
  const uint8_t* m_in;
  size_t m_at = 0;
  int m_left;
};

// A binary decoding tree built from a code table. Where two values share
// a code, the first one is what the code means.
class CodeTree {
 public:
  struct Node {
    int child[2] = {0, 0};  // 0: nothing; above 0: node; below 0: -(value + 1)
  };

  void build(const uint8_t* bits, const uint16_t* codes, size_t count) {
    m_nodes.assign(1, Node{});
    for (size_t value = 0; value < count; ++value) {
      if (bits[value] == 0 || bits[value] > 16) continue;
      int node = 0;
      for (int i = bits[value] - 1; i >= 0; --i) {
        const int b = (codes[value] >> i) & 1;
        int child = m_nodes[static_cast<size_t>(node)].child[b];
        if (i == 0) {
          if (child == 0) m_nodes[static_cast<size_t>(node)].child[b] = -static_cast<int>(value) - 1;
          break;
        }
        if (child < 0) break;  // a shorter code owns this prefix: not a prefix-free table
        if (child == 0) {
          child = static_cast<int>(m_nodes.size());
          m_nodes[static_cast<size_t>(node)].child[b] = child;
          m_nodes.push_back(Node{});
        }
        node = child;
      }
    }
  }
  const std::vector<Node>& nodes() const { return m_nodes; }

 private:
  std::vector<Node> m_nodes;
};

// A code tree turned into lookup tables: the first kPrimaryBits bits of
// the input pick an entry, which is either the code's value and length or
// a second table for the longer codes below that prefix. One or two
// lookups per code in place of a step per bit.
class CodeTable {
 public:
  static constexpr int kMaxBits = 16;
  static constexpr int kPrimaryBits = 8;

  explicit CodeTable(const CodeTree& tree) {
    const auto& nodes = tree.nodes();
    m_entries.resize(size_t{1} << kPrimaryBits);
    for (uint32_t prefix = 0; prefix < (1u << kPrimaryBits); ++prefix) {
      int node = 0;
      Entry e = walk(nodes, &node, prefix, kPrimaryBits, 0);
      if (e.kind == kDeeper) {
        // Code lengths past this prefix: the second table takes that many bits.
        const int depth = std::min(depthBelow(nodes, node), kMaxBits - kPrimaryBits);
        const size_t offset = m_entries.size();
        m_entries.resize(offset + (size_t{1} << depth));
        for (uint32_t rest = 0; rest < (1u << depth); ++rest) {
          int at = node;
          Entry sub = walk(nodes, &at, rest, depth, kPrimaryBits);
          if (sub.kind == kDeeper) sub = Entry{0, 0, kNowhere};  // longer than any code
          m_entries[offset + rest] = sub;
        }
        e = Entry{static_cast<uint16_t>(offset), static_cast<uint8_t>(depth), kDeeper};
      }
      m_entries[prefix] = e;
    }
  }

  // The value of the next code, or -1 when the bits run out first or lead
  // nowhere. Takes the code's bits.
  int read(BitReader& in) const {
    const uint32_t window = in.peek16();
    Entry e = m_entries[window >> (kMaxBits - kPrimaryBits)];
    if (e.kind == kDeeper) {
      const uint32_t rest = (window >> (kMaxBits - kPrimaryBits - e.length)) & ((1u << e.length) - 1u);
      e = m_entries[e.value + rest];
    }
    if (e.kind != kLeaf || e.length > in.left()) return -1;
    in.skip(e.length);
    return e.value;
  }

 private:
  enum Kind : uint8_t { kLeaf, kNowhere, kDeeper };
  struct Entry {
    uint16_t value;  // the code's value; for kDeeper, where its table starts (all stay under 2100 entries)
    uint8_t length;  // bits of the code; for kDeeper, bits that index its table
    Kind kind;
  };

  // Follows count bits of `bits` (most significant first) from *node, which
  // is `depth` bits below the root: a leaf, a dead end (length: the bits
  // up to it), or kDeeper with *node where the bits ended.
  static Entry walk(const std::vector<CodeTree::Node>& nodes, int* node, uint32_t bits, int count, int depth) {
    for (int i = count - 1; i >= 0; --i) {
      const int next = nodes[static_cast<size_t>(*node)].child[(bits >> i) & 1u];
      ++depth;
      if (next < 0) return Entry{static_cast<uint16_t>(-next - 1), static_cast<uint8_t>(depth), kLeaf};
      if (next == 0) return Entry{0, static_cast<uint8_t>(depth), kNowhere};
      *node = next;
    }
    return Entry{0, 0, kDeeper};
  }
  static int depthBelow(const std::vector<CodeTree::Node>& nodes, int node) {
    int deepest = 0;
    for (int next : nodes[static_cast<size_t>(node)].child) {
      if (next != 0) deepest = std::max(deepest, 1 + (next > 0 ? depthBelow(nodes, next) : 0));
    }
    return deepest;
  }

  std::vector<Entry> m_entries;
};

// A vector index taken apart: its bins and how many are not zero (each of
// those has a sign bit after the code).
struct VectorBins {
  uint8_t bin[5];
  uint8_t nonZero;
};

struct DecodeTrees {
  std::vector<CodeTable> power;
  std::vector<CodeTable> vectors;
  std::vector<VectorBins> bins[kCodedCategories];
  // The Q12 centroids as floats.
  float centroid[kCodedCategories][14] = {};
  DecodeTrees() {
    CodeTree tree;
    power.reserve(kRegions);
    tree.build(nullptr, nullptr, 0);
    power.emplace_back(tree);  // region 0 is not coded: a table of dead ends
    for (int r = 1; r < kRegions; ++r) {
      tree.build(kPowerDiffBits[r], kPowerDiffCodes[r], kPowerDiffLevels);
      power.emplace_back(tree);
    }
    for (int c = 0; c < kCodedCategories; ++c) {
      tree.build(kCodebooks[c].bits, kCodebooks[c].codes, kCodebooks[c].size);
      vectors.emplace_back(tree);
      const int base = kMaxBin[c] + 1;
      bins[c].resize(kCodebooks[c].size);
      for (size_t index = 0; index < kCodebooks[c].size; ++index) {
        VectorBins& v = bins[c][index];
        v = VectorBins{};
        int rest = static_cast<int>(index);
        for (int j = kDimension[c] - 1; j >= 0; --j, rest /= base) {
          v.bin[j] = static_cast<uint8_t>(rest % base);
          if (v.bin[j] != 0) ++v.nonZero;
        }
      }
      for (int b = 0; b < 14; ++b) centroid[c][b] = kCentroidQ12[c][b] / 4096.0f;
    }
  }
};

const DecodeTrees& trees() {
  static const DecodeTrees t;
  return t;
}

// ---- Vector coding ------------------------------------------------------------

// One region's coded vectors: each code with its sign bits appended.
struct RegionBits {
  uint32_t code[10] = {};
  uint8_t length[10] = {};
  int count = 0;
  int total = 0;
};

void quantiseRegion(const float* coefs, int category, int powerIndex, RegionBits* out) {
  *out = RegionBits{};
  if (category >= kCodedCategories) return;
  const int dimension = kDimension[category];
  const int maxBin = kMaxBin[category];
  const float inverse = 1.0f / (kStep[category] * deviationOf(powerIndex));
  const VectorCodebook& book = kCodebooks[category];
  for (int v = 0; v < kVectors[category]; ++v) {
    int index = 0;
    uint32_t signs = 0;
    int nonZero = 0;
    for (int j = 0; j < dimension; ++j) {
      const float c = coefs[v * dimension + j];
      int k = static_cast<int>(std::fabs(c) * inverse + kDeadZone[category]);
      if (k != 0) {
        ++nonZero;
        signs = (signs << 1) | (c > 0 ? 1u : 0u);
        k = std::min(k, maxBin);
      }
      index = index * (maxBin + 1) + k;
    }
    const int length = book.bits[index] + nonZero;
    out->code[out->count] = (static_cast<uint32_t>(book.codes[index]) << nonZero) | signs;
    out->length[out->count] = static_cast<uint8_t>(length);
    ++out->count;
    out->total += length;
  }
}

uint16_t nextNoise(uint16_t* state) {
  uint16_t word = static_cast<uint16_t>(state[0] + state[3]);
  if (word & 0x8000u) word = static_cast<uint16_t>(word + 1);
  state[3] = state[2];
  state[2] = state[1];
  state[1] = state[0];
  state[0] = word;
  return word;
}

// Rounded half away from zero and clamped; NaN becomes -32768.
int16_t toSample(float v) {
  if (v >= 0) return v < 32767.0f ? static_cast<int16_t>(v + 0.5f) : int16_t{32767};
  return v > -32768.0f ? static_cast<int16_t>(v - 0.5f) : int16_t{-32768};
}

// toSample() over a frame, four samples at a time where SSE2 is at hand
// (the compiler keeps the scalar form's branches).
void toSamples(const float* in, int16_t* out, size_t count) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 low = _mm_set1_ps(-32768.0f);
  const __m128 high = _mm_set1_ps(32767.0f);
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  auto round = [&](__m128 v) {
    v = _mm_min_ps(_mm_max_ps(v, low), high);  // maxps gives its second operand for NaN
    // -0.0 takes -0.5 here and +0.5 in toSample(): both truncate to 0.
    return _mm_cvttps_epi32(_mm_add_ps(v, _mm_or_ps(_mm_and_ps(v, sign), half)));
  };
  const size_t whole = count - count % 8;
  for (; i < whole; i += 8) {
    const __m128i a = round(_mm_loadu_ps(in + i));
    const __m128i b = round(_mm_loadu_ps(in + i + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
  }
#endif
  for (; i < count; ++i) out[i] = toSample(in[i]);
}

}  // namespace

size_t frameBytesOf(int bitRate) {
  switch (bitRate) {
    case 24000: return 60;
    case 32000: return 80;
    default: return 0;
  }
}

void forwardMlt(const float* previous, const float* current, float* coefs) {
  const Transform& t = transform();
  constexpr size_t kHalf = kFrameSamples / 2;
  float folded[kFrameSamples];
  for (size_t v = 0; v < kHalf; ++v) {
    folded[v] = t.window[kHalf - 1 - v] * previous[kHalf - 1 - v] + t.window[kHalf + v] * previous[kHalf + v];
    folded[kHalf + v] = t.window[kFrameSamples - 1 - v] * current[v] - t.window[v] * current[kFrameSamples - 1 - v];
  }
  t.dct.run(folded, coefs);
}

void inverseMlt(const float* coefs, float* overlap, float* samples) {
  const Transform& t = transform();
  constexpr size_t kHalf = kFrameSamples / 2;
  float unfolded[kFrameSamples];
  t.dct.run(coefs, unfolded);
  for (size_t v = 0; v < kHalf; ++v) {
    samples[v] = t.window[v] * unfolded[kHalf - 1 - v] + t.window[kFrameSamples - 1 - v] * overlap[v];
    samples[kHalf + v] = t.window[kHalf + v] * unfolded[v] - t.window[kHalf - 1 - v] * overlap[kHalf - 1 - v];
  }
  std::copy(unfolded + kHalf, unfolded + kFrameSamples, overlap);
}

// ---- Encoder ----------------------------------------------------------------

Encoder::Encoder(int bitRate) : m_frameBytes(frameBytesOf(bitRate)) {}

void Encoder::encode(const int16_t* pcm, uint8_t* out, FrameInfo* info) {
  if (!valid() || pcm == nullptr || out == nullptr) return;
  float current[kFrameSamples];
  for (size_t i = 0; i < kFrameSamples; ++i) current[i] = pcm[i];
  float coefs[kFrameSamples];
  forwardMlt(m_history.data(), current, coefs);
  std::copy(current, current + kFrameSamples, m_history.begin());
  for (float& c : coefs) c /= kScale;

  // Region powers, quantised in 3 dB steps.
  const PowerTables& tables = powers();
  std::array<int, kRegions> power{};
  for (int r = 0; r < kRegions; ++r) {
    float sum = 0;
    for (int i = 0; i < kRegionSize; ++i) sum += coefs[r * kRegionSize + i] * coefs[r * kRegionSize + i];
    sum /= kRegionSize;
    int low = 0;
    int high = kPowerTableSize;
    for (int step = 0; step < 6; ++step) {
      const int mid = (low + high) >> 1;
      if (sum < tables.boundary[mid - 1]) {
        high = mid;
      } else {
        low = mid;
      }
    }
    power[r] = low - kPowerTableNegatives;
  }
  // Valleys are lifted so that every rise fits the largest difference code.
  for (int r = kRegions - 2; r >= 0; --r) power[r] = std::max(power[r], power[r + 1] - kDiffMax);
  power[0] = std::clamp(power[0], 1 - kFirstPowerBias, kPowerMax);
  for (int r = 1; r < kRegions; ++r) power[r] = std::clamp(power[r], kPowerMin, kPowerMax);

  const int frameBits = static_cast<int>(m_frameBytes * 8);
  BitWriter writer(out, m_frameBytes);
  writer.put(static_cast<uint32_t>(power[0] + kFirstPowerBias), 5);
  int envelopeBits = 5;
  for (int r = 1; r < kRegions; ++r) {
    const int diff = std::clamp(power[r] - power[r - 1], kDiffMin, kDiffMax);
    power[r] = power[r - 1] + diff;
    const int j = diff - kDiffMin;
    writer.put(kPowerDiffCodes[r][j], kPowerDiffBits[r][j]);
    envelopeBits += kPowerDiffBits[r][j];
  }

  const int available = frameBits - envelopeBits - kRateControlBits;
  Categories plan;
  if (!categorise(power, available, &plan)) {
    // Cannot happen for powers the encoder makes; send the coarsest frame.
    plan.category.fill(kCategories - 1);
    plan.balance.fill(0);
  }
  std::array<int, kRegions> category = plan.category;
  // Rate control starts halfway and moves by one categorisation at a time
  // to the finest one whose vectors fit.
  int rate = 0;
  for (; rate < kRateControlChoices / 2 - 1; ++rate) category[plan.balance[rate]]++;
  RegionBits regions[kRegions];
  int total = 0;
  for (int r = 0; r < kRegions; ++r) {
    quantiseRegion(coefs + r * kRegionSize, category[r], power[r], &regions[r]);
    total += regions[r].total;
  }
  auto recode = [&](int r) {
    total -= regions[r].total;
    quantiseRegion(coefs + r * kRegionSize, category[r], power[r], &regions[r]);
    total += regions[r].total;
  };
  while (total < available && rate > 0) {
    --rate;
    const int r = plan.balance[rate];
    category[r]--;
    recode(r);
  }
  while (total > available && rate < kRateControlChoices - 1) {
    const int r = plan.balance[rate];
    category[r]++;
    recode(r);
    ++rate;
  }

  writer.put(static_cast<uint32_t>(rate), kRateControlBits);
  for (int r = 0; r < kRegions; ++r) {
    for (int v = 0; v < regions[r].count; ++v) writer.put(regions[r].code[v], regions[r].length[v]);
  }
  // The rest of the frame is ones.
  while (writer.used() < writer.capacity()) writer.put(1, 1);

  if (info != nullptr) {
    info->powerIndex = power;
    info->category = category;
    info->rateControl = rate;
    info->envelopeBits = envelopeBits;
    info->vectorBits = total;
  }
}

// ---- Decoder ----------------------------------------------------------------

Decoder::Decoder(int bitRate) : m_frameBytes(frameBytesOf(bitRate)) {}

bool Decoder::decode(const uint8_t* frame, int16_t* pcm) {
  if (!valid() || pcm == nullptr) return false;
  if (frame == nullptr) {
    conceal(pcm);
    return false;
  }
  // The frame with zeros after it, for the reader's look-ahead.
  constexpr size_t kLargestFrame = 80;
  uint8_t padded[kLargestFrame + BitReader::kLookAheadBytes] = {};
  std::memcpy(padded, frame, m_frameBytes);
  BitReader in(padded, m_frameBytes);
  const DecodeTrees& tree = trees();
  bool damaged = false;

  std::array<int, kRegions> power{};
  power[0] = in.bits(5) - kFirstPowerBias;
  for (int r = 1; r < kRegions; ++r) {
    const int j = tree.power[r].read(in);
    if (j < 0) {
      damaged = true;
      break;
    }
    power[r] = power[r - 1] + j + kDiffMin;
  }
  const int rate = in.bits(kRateControlBits);
  Categories plan;
  if (damaged || in.left() < 0 || !categorise(power, in.left(), &plan)) {
    conceal(pcm);
    return false;
  }
  std::array<int, kRegions> category = plan.category;
  for (int i = 0; i < rate; ++i) category[plan.balance[i]]++;

  std::fill(m_coefs.begin(), m_coefs.end(), 0.0f);
  bool ranOut = false;
  for (int r = 0; r < kRegions; ++r) {
    float* region = m_coefs.data() + r * kRegionSize;
    const float deviation = deviationOf(power[r]);
    int c = category[r];
    if (c < kCodedCategories && !ranOut) {
      const int dimension = kDimension[c];
      // The region's value of each bin, positive.
      float level[14];
      for (int b = 0; b <= kMaxBin[c]; ++b) level[b] = deviation * tree.centroid[c][b] * kScale;
      const CodeTable& codes = tree.vectors[static_cast<size_t>(c)];
      const VectorBins* shapes = tree.bins[c].data();
      for (int v = 0; v < kVectors[c]; ++v) {
        const int index = codes.read(in);
        if (index < 0) {
          ranOut = true;
          break;
        }
        const VectorBins& shape = shapes[index];
        if (in.left() < shape.nonZero) {
          ranOut = true;
          break;
        }
        // The sign bits, first bin's first; a set bit is a positive value.
        uint32_t signs = in.peek16() >> (16 - shape.nonZero);
        in.skip(shape.nonZero);
        int pending = shape.nonZero;
        float* out = region + v * dimension;
        for (int j = 0; j < dimension; ++j) {
          const int bin = shape.bin[j];
          float value = level[bin];
          if (bin != 0) {
            --pending;
            if (((signs >> pending) & 1u) == 0) value = -value;
          }
          out[j] = value;
        }
      }
      if (ranOut) {
        // What is left of the frame becomes noise, this region included.
        for (int k = r; k < kRegions; ++k) category[k] = kCategories - 1;
        c = kCategories - 1;
      }
    } else if (ranOut) {
      c = kCategories - 1;
    }
    if (c == 5 || c == 6) {
      // Coefficients present count once, large ones (category 5) four times.
      const float large = c == 5 ? 2.0f * kScale * deviation : std::numeric_limits<float>::infinity();
      int present = 0;
      for (int i = 0; i < kRegionSize; ++i) {
        present += (region[i] != 0 ? 1 : 0) + (std::fabs(region[i]) > large ? 3 : 0);
      }
      const float* factors = c == 5 ? kNoise5 : kNoise6;
      const float level = deviation * factors[std::min(present, 19)] * kScale;
      // Each empty coefficient takes the next random bit for its sign. The
      // others get +-0 added, which leaves them as they are; picking from a
      // table keeps the compiler from branching on random data.
      const float add[4] = {0.0f, 0.0f, -level, level};  // by empty * 2 + bit
      for (int half = 0; half < 2; ++half) {
        const uint32_t random = nextNoise(m_noise);
        uint32_t taken = 0;
        for (int i = half * 10; i < half * 10 + 10; ++i) {
          const uint32_t empty = region[i] == 0 ? 1u : 0u;
          region[i] += add[empty * 2 + ((random >> taken) & 1u)];
          taken += empty;
        }
      }
    } else if (c == kCategories - 1) {
      const float level = deviation * kNoise7 * kScale;
      const float pick[2] = {-level, level};
      for (int half = 0; half < 2; ++half) {
        const uint32_t random = nextNoise(m_noise);
        for (int i = 0; i < 10; ++i) region[half * 10 + i] = pick[(random >> i) & 1u];
      }
    }
  }

  // A sound frame ends in its fill of ones, or used every bit for rate
  // control's last choice; its powers stay in range.
  if (ranOut) {
    damaged = rate < kRateControlChoices - 1;
  } else {
    while (in.left() > 0) {
      const int count = std::min(in.left(), 16);
      damaged |= (in.peek16() >> (16 - count)) != (1u << count) - 1u;
      in.skip(count);
    }
  }
  for (int p : power) damaged |= p < kPowerMin || p > kPowerMax;
  if (damaged) {
    conceal(pcm);
    return false;
  }
  std::copy(m_coefs.begin(), m_coefs.begin() + kCodedCoefs, m_lastGood.begin());
  synthesise(pcm);
  return true;
}

void Decoder::conceal(int16_t* pcm) {
  if (pcm == nullptr) return;
  std::copy(m_lastGood.begin(), m_lastGood.begin() + kCodedCoefs, m_coefs.begin());
  std::fill(m_lastGood.begin(), m_lastGood.end(), 0.0f);
  synthesise(pcm);
}

void Decoder::synthesise(int16_t* pcm) {
  std::fill(m_coefs.begin() + kCodedCoefs, m_coefs.end(), 0.0f);
  float samples[kFrameSamples];
  inverseMlt(m_coefs.data(), m_overlap.data(), samples);
  toSamples(samples, pcm, kFrameSamples);
}

}  // namespace tesmar::g7221
