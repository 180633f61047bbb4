#include "sondel/echo_canceller.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "shared/traces.h"

namespace sondel {

namespace {

// High-pass from 300 Hz; the newest value meets the first coefficient.
constexpr double kHighPass[CEchoCanceller::kHighPassTaps] = {
    -0.034870606, -0.039650206, -0.044063766, -0.04800318, -0.051370874, -0.054082647,
    -0.056070227, -0.057283327, 0.8214126,    -0.057283327, -0.056070227, -0.054082647,
    -0.051370874, -0.04800318,  -0.044063766, -0.039650206, -0.034870606};

constexpr double kWhitenA0 = 0.5;
constexpr double kWhitenA1 = -0.5;
constexpr double kWhitenB1 = 0.0;
// The loudspeaker side keeps no whitened history: with these coefficients
// its whitened value is kWhitenA0 * (x - x'), the same double as the
// filter gives, from two neighbours of the history. A power-of-two a0 also
// moves exactly into the step: mu * (a0 * d) == (mu * a0) * d.
static_assert(kWhitenA1 == -kWhitenA0 && kWhitenB1 == 0.0 && kWhitenA0 == 0.5,
              "the whitened loudspeaker history is taken from the history");

double whitened(double value, double older) { return kWhitenA0 * (value - older); }

constexpr double kDcRate = 0.01;
constexpr double kFastRate = 0.01;
constexpr double kSlowRate = 0.00005;
// Below this average level a side counts as silent.
constexpr double kSilence = 10.0;
constexpr double kLimit = 32767.0;
constexpr double kFullScale = 32767.0;

// Energy of the window that the noise floor of amplitude a stands for.
float noiseTermFor(double amplitude) {
  return static_cast<float>((CEchoCanceller::kTaps - 1) * amplitude * amplitude);
}

// Partial sums of the estimate: the taps fall into kRanges ranges of
// kRangeTaps taps, and each range into kResidues sums by tap position
// modulo kResidues, every sum taking its taps in ascending order. Enough
// independent sums to hide the latency of the additions, and the same ones
// for every vector width: a vector of L lanes holds L ranges at a time.
constexpr int kRanges = 8;
constexpr int kResidues = 4;
constexpr int kRangeTaps = CEchoCanceller::kTaps / kRanges;
static_assert(kResidues == 4 && CEchoCanceller::kTaps % kRanges == 0 && kRangeTaps % kResidues == 0,
              "the tap loop takes whole ranges, kResidues taps at a time");
static_assert(kRanges == CEchoCanceller::kMaxLanes, "the widest vector holds one row of every range");

typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

template <typename Lanes>
constexpr int kLanesOf = sizeof(Lanes) / sizeof(double);

// The ranges' sums added pairwise, range[c] += range[c + width] for halving
// widths: the same additions for every vector width.
double addRanges(double (&range)[kRanges]) {
  for (int width = kRanges / 2; width > 0; width /= 2) {
    for (int c = 0; c < width; ++c) range[c] += range[c + width];
  }
  return range[0];
}

// One pass over the taps in rows of Lanes. First the last sample's update,
// w += step * (previous row - the row after it) with step = a0 * mu,
// previous one row past the window when both run; then the estimate sum of
// w * window row in the partial sums. The history rows are read once each
// and carried in registers. Every vector width gives the same bits, and the
// products are never fused into multiply-adds.
template <typename Lanes, bool kUpdate, bool kEstimate>
[[gnu::always_inline]] inline double taps(double* w, const double* h, int first, double mu) {
  constexpr int kLanes = kLanesOf<Lanes>;
  constexpr int kBlocks = kRanges / kLanes;
  // Rows are whole vectors of 64-byte aligned arrays: the loads fold into
  // the arithmetic even where the instruction set needs them aligned (SSE2).
  static_assert(sizeof(Lanes) <= 64, "the weights and the history are aligned to 64 bytes");
  const double* const rows = static_cast<const double*>(__builtin_assume_aligned(h + first * kLanes, sizeof(Lanes)));
  w = static_cast<double*>(__builtin_assume_aligned(w, sizeof(Lanes)));
  Lanes step;
  for (int l = 0; l < kLanes; ++l) step[l] = kWhitenA0 * mu;
  double range[kRanges];
  for (int block = 0; block < kBlocks; ++block) {
    const int start = block * kRangeTaps;
    Lanes sum[kResidues] = {};
    // Rows start, start + 1 of the history, then each one further on.
    Lanes newer;
    Lanes older;
    std::memcpy(&newer, rows + start * kLanes, sizeof newer);
    if constexpr (kUpdate && kEstimate) std::memcpy(&older, rows + (start + 1) * kLanes, sizeof older);
    for (int r = start; r < start + kRangeTaps; r += kResidues) {
#pragma GCC unroll 4
      for (int g = 0; g < kResidues; ++g) {
        const int row = r + g;
        Lanes weights;
        std::memcpy(&weights, w + row * kLanes, sizeof weights);
        if constexpr (kUpdate && kEstimate) {
          // window row, previous row (= window row + 1), the row after it
          Lanes next;
          std::memcpy(&next, rows + (row + 2) * kLanes, sizeof next);
          weights += step * (older - next);
          std::memcpy(w + row * kLanes, &weights, sizeof weights);
          sum[g] += weights * newer;
          newer = older;
          older = next;
        } else if constexpr (kUpdate) {
          Lanes next;
          std::memcpy(&next, rows + (row + 1) * kLanes, sizeof next);
          weights += step * (newer - next);
          std::memcpy(w + row * kLanes, &weights, sizeof weights);
          newer = next;
        } else {
          Lanes x;
          std::memcpy(&x, rows + row * kLanes, sizeof x);
          sum[g] += weights * x;
        }
      }
    }
    if constexpr (kEstimate) {
      // A range's residues, lane by lane; lane l of this block holds range
      // l * kBlocks + block.
      const Lanes total = (sum[0] + sum[2]) + (sum[1] + sum[3]);
      double lanes[kLanes];
      std::memcpy(lanes, &total, sizeof lanes);
      for (int l = 0; l < kLanes; ++l) range[l * kBlocks + block] = lanes[l];
    }
  }
  if constexpr (!kEstimate) return 0.0;
  return addRanges(range);
}

template <bool kUpdate, bool kEstimate>
double tapsTwo(double* w, const double* h, int first, double mu) {
  return taps<Lanes2, kUpdate, kEstimate>(w, h, first, mu);
}

#if defined(__x86_64__) || defined(__i386__)
// Four doubles a vector need AVX alone: CPUs with AVX but without AVX2
// (Sandy and Ivy Bridge, AMD's Jaguar and Bulldozer lines) take this pass
// too, not the two-lane one.
template <bool kUpdate, bool kEstimate>
[[gnu::target("avx")]] double tapsFour(double* w, const double* h, int first, double mu) {
  return taps<Lanes4, kUpdate, kEstimate>(w, h, first, mu);
}

template <bool kUpdate, bool kEstimate>
[[gnu::target("avx512f")]] double tapsEight(double* w, const double* h, int first, double mu) {
  return taps<Lanes8, kUpdate, kEstimate>(w, h, first, mu);
}
#endif

// The pass over the history from row `first` on in the canceller's width.
template <bool kUpdate, bool kEstimate>
double runTaps(CEchoCanceller::Width width, double* w, const double* h, int first, double mu) {
#if defined(__x86_64__) || defined(__i386__)
  switch (width) {
    case CEchoCanceller::Width::kEight: return tapsEight<kUpdate, kEstimate>(w, h, first, mu);
    case CEchoCanceller::Width::kFour: return tapsFour<kUpdate, kEstimate>(w, h, first, mu);
    default:
      break;
  }
#endif
  return tapsTwo<kUpdate, kEstimate>(w, h, first, mu);
}

int lanesOf(CEchoCanceller::Width width) {
  switch (width) {
    case CEchoCanceller::Width::kEight: return 8;
    case CEchoCanceller::Width::kFour: return 4;
    default: return 2;
  }
}

CEchoCanceller::Width widest() {
  static const CEchoCanceller::Width width = [] {
    for (CEchoCanceller::Width w : {CEchoCanceller::Width::kEight, CEchoCanceller::Width::kFour}) {
      if (CEchoCanceller::runs(w)) return w;
    }
    return CEchoCanceller::Width::kTwo;
  }();
  return width;
}

}  // namespace

double CEchoCanceller::Prewhitener::filter(double x) {
  const double y = kWhitenA0 * x + kWhitenA1 * previousInput + kWhitenB1 * previousOutput;
  previousInput = x;
  previousOutput = y;
  return y;
}

bool CEchoCanceller::runs(Width width) {
  switch (width) {
    case Width::kWidest:
    case Width::kTwo:
      return true;
#if defined(__x86_64__) || defined(__i386__)
    case Width::kFour:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx");
    case Width::kEight:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#else
    default:
      return false;
#endif
  }
  return false;
}

// A width the CPU lacks falls back to the widest it has.
CEchoCanceller::CEchoCanceller(Width width)
    : m_a(new Arrays()),
      m_width(width != Width::kWidest && runs(width) ? width : widest()),
      m_lanes(lanesOf(m_width)),
      m_rows(kTaps / m_lanes) {
  // The initial floor is that of -55 dB, taken as an amplitude of 58.
  m_noiseTerm = noiseTermFor(58.0);
  m_energy = m_noiseTerm;
}

void CEchoCanceller::setAECFilter(bool on, float noiseFloorDb) {
  CTraces scope("CAudioDevice::setAECFilter()");
  scope.trace("%s AEC.", on ? "Activating" : "Deactivating");
  scope.trace("%d AEC.", on ? 1 : 0);
  m_enabled = on;
  if (!on) return;
  float db = noiseFloorDb;
  if (std::isnan(db)) db = kDefaultNoiseFloorDb;
  if (db > 0.0f) db = -db;
  if (db > -10.0f) db = -10.0f;
  if (db < -90.0f) db = -90.0f;
  m_noiseFloorDb = db;
  scope.trace("AEC noise filter value: %2.1f.", static_cast<double>(db));
  const double amplitude = std::pow(10.0, static_cast<double>(db) / 20.0) * kFullScale;
  scope.trace("db value: '%f'", amplitude);
  m_energy -= m_noiseTerm;
  m_noiseTerm = noiseTermFor(amplitude);
  m_energy += m_noiseTerm;
}

void CEchoCanceller::setSuppression(int permille) { m_suppression = permille / 1000.0; }

int CEchoCanceller::weightIndex(int tap) const { return (tap % m_rows) * m_lanes + tap / m_rows; }

double CEchoCanceller::history(int newest, int age) const {
  // Any lane whose row stands within the history holds it; the last lane
  // reaches one row past the window.
  const int lane = age / m_rows < m_lanes ? age / m_rows : m_lanes - 1;
  return m_a->h[(newest + age - lane * m_rows) * m_lanes + lane];
}

double CEchoCanceller::weight(int tap) const {
  if (tap < 0 || tap >= kTaps) return 0.0;
  const double w = m_a->w[weightIndex(tap)];
  // An update waiting goes with the window from row m_j + 1 on.
  if (!m_pending) return w;
  return w + (kWhitenA0 * m_pendingMu) * (history(m_j + 1, tap) - history(m_j + 1, tap + 1));
}

bool CEchoCanceller::weightsAreZero() const {
  for (int i = 0; i < kTaps; ++i) {
    if (weight(i) != 0.0) return false;
  }
  return true;
}

int CEchoCanceller::processSample(int microphone, int loudspeaker) {
  // Microphone: DC removal, high-pass, gain.
  const double m = static_cast<double>(microphone);
  m_micDc += kDcRate * (m - m_micDc);
  // The newest value goes in twice, so the last kHighPassTaps values stand
  // in a row from m_highPassAt on, newest first, without moving them.
  // The newest is taken as it stands, not read back just after its store.
  const double newest = m - m_micDc;
  m_highPassAt = m_highPassAt == 0 ? kHighPassTaps - 1 : m_highPassAt - 1;
  m_highPass[m_highPassAt] = newest;
  m_highPass[m_highPassAt + kHighPassTaps] = newest;
  const double* const recent = m_highPass + m_highPassAt;
  double v = 0.0;
  v += kHighPass[0] * newest;
  for (int k = 1; k < kHighPassTaps; ++k) v += kHighPass[k] * recent[k];
  v *= m_micGain;

  // Loudspeaker: DC removal.
  const double s = static_cast<double>(loudspeaker);
  m_speakerDc += kDcRate * (s - m_speakerDc);
  const double r = s - m_speakerDc;

  // Double-talk control: adapt fully while the microphone is no louder,
  // relative to its long-term level, than the loudspeaker; stop when the
  // near end talks.
  m_vfast += kFastRate * (std::fabs(v) - m_vfast);
  m_rfast += kFastRate * (std::fabs(r) - m_rfast);
  m_vslow += kSlowRate * (std::fabs(v) - m_vslow);
  m_rslow += kSlowRate * (std::fabs(r) - m_rslow);
  double step;
  if (m_rfast < kSilence || m_vfast < kSilence) {
    step = 0.0;
  } else {
    const double ratio = (m_vfast * m_rslow) / (m_vslow * m_rfast);
    if (ratio < 1.0) {
      step = 1.0;
    } else if (ratio > 2.5) {
      step = 0.0;
    } else {
      step = 1.0 - (ratio - 1.0) * 2.0 / 3.0;
    }
  }
  m_step = static_cast<float>(step);

  // A room that has been quiet for a while may have changed: start afresh.
  if (m_rfast >= kSilence) {
    m_hangover = kHangover;
  } else if (m_hangover > 1) {
    --m_hangover;
  } else if (m_hangover == 1) {
    m_hangover = 0;
    m_pending = false;
    std::memset(m_a->w, 0, sizeof(double) * kTaps);
  }

  // NLMS on the window of history rows j .. j + m_rows - 1, newest first.
  double* const h = m_a->h;
  double* const w = m_a->w;
  const int j = m_j;
  const int lanes = m_lanes;
  // The new row: this value, and in each further lane the value m_rows
  // samples older than the lane before, from the row m_rows on.
  h[j * lanes] = r;
  for (int l = 1; l < lanes; ++l) h[j * lanes + l] = h[(j + m_rows) * lanes + l - 1];
  double e = v;
  if (m_hangover > 0) {
    e -= m_pending ? runTaps<true, true>(m_width, w, h, j, m_pendingMu) : runTaps<false, true>(m_width, w, h, j, 0.0);
    m_pending = false;
  } else if (m_pending) {
    runTaps<true, false>(m_width, w, h, j + 1, m_pendingMu);
    m_pending = false;
  }
  const double ew = m_errorWhitener.filter(e);
  // The previous value is lane 0 of the next row; the window's two oldest
  // are in the last lane of its last row and the row past it.
  const double first = whitened(r, h[(j + 1) * lanes]);
  const double last = whitened(h[(j + m_rows - 1) * lanes + lanes - 1], h[(j + m_rows) * lanes + lanes - 1]);
  m_energy += first * first - last * last;
  if (m_step > 0.0f) {
    // w[i] += mu * whitened window value i, in the next sample's pass.
    m_pendingMu = static_cast<double>(m_step) * ew / m_energy;
    m_pending = true;
  }
  if (--m_j < 0) {
    m_j = kSpare;
    // The row past the window goes along for its whitened differences, so
    // an update still waiting finds its rows again from m_j + 1 on.
    std::memmove(h + (kSpare + 1) * lanes, h, sizeof(double) * static_cast<size_t>((m_rows + 1) * lanes));
  }

  double out = e;
  if (out > kLimit) out = kLimit;
  if (out < -kLimit) out = -kLimit;
  if (m_step > 0.0f) out *= m_suppression;
  return static_cast<int>(out);  // truncates toward zero
}

void CEchoCanceller::processPacket(unsigned char* microphone, const unsigned char* reference, size_t bytes) {
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    int16_t m;
    int16_t s;
    std::memcpy(&m, microphone + i, sizeof m);
    std::memcpy(&s, reference + i, sizeof s);
    const int16_t out = static_cast<int16_t>(processSample(m, s));
    std::memcpy(microphone + i, &out, sizeof out);
  }
}

CEchoReference::CEchoReference() : m_queue("g_AudioDoneQueue") {}

bool CEchoReference::allocate(int packetBytes) {
  std::lock_guard<CCriticalSection> guard(m_scratchLock);
  m_scratch.reset();
  m_scratchSize = 0;
  if (packetBytes <= 0 || packetBytes % 2 != 0) {
    m_queue.freeBuffer();
    return false;
  }
  std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[static_cast<size_t>(packetBytes)]);
  if (!scratch || !m_queue.allocate(kPackets, packetBytes)) {
    m_queue.freeBuffer();
    return false;
  }
  m_scratch = std::move(scratch);
  m_scratchSize = static_cast<size_t>(packetBytes);
  return true;
}

void CEchoReference::freeBuffer() {
  std::lock_guard<CCriticalSection> guard(m_scratchLock);
  m_queue.freeBuffer();
  m_scratch.reset();
  m_scratchSize = 0;
}

void CEchoReference::reset() { m_queue.reset(); }

bool CEchoReference::pushPlayed(const unsigned char* packet, size_t len) { return m_queue.push(packet, len); }

bool CEchoReference::cancel(CEchoCanceller& canceller, unsigned char* packet, size_t len) {
  if (packet == nullptr) return false;
  std::lock_guard<CCriticalSection> guard(m_scratchLock);
  if (!m_scratch || len != m_scratchSize) return false;
  if (!m_queue.pop(m_scratch.get(), m_scratchSize)) return false;
  canceller.processPacket(packet, m_scratch.get(), len);
  return true;
}

}  // namespace sondel
