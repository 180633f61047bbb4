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

double whitened(const double* history) { return kWhitenA0 * (history[0] - history[1]); }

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

// Partial sums of the estimate, one per tap position modulo kSums: enough
// independent sums to hide the latency of the additions.
constexpr int kSums = 16;
static_assert(CEchoCanceller::kTaps % kSums == 0, "the tap loop takes kSums taps at a time");

typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

template <typename Lanes>
constexpr int kLanesOf = sizeof(Lanes) / sizeof(double);

// The partial sums added pairwise, sums[k] += sums[k + width] for halving
// widths: the same order for every vector width. Sum k is lane k % kLanes
// of vector k / kLanes.
template <typename Lanes, int kGroups>
[[gnu::always_inline]] inline double addSums(Lanes (&sum)[kGroups]) {
  constexpr int kLanes = kLanesOf<Lanes>;
  static_assert(kGroups * kLanes == kSums);
#pragma GCC unroll 8
  for (int width = kGroups / 2; width > 0; width /= 2) {
#pragma GCC unroll 8
    for (int g = 0; g < width; ++g) sum[g] += sum[g + width];
  }
  double lanes[kLanes];
  std::memcpy(lanes, &sum[0], sizeof lanes);
#pragma GCC unroll 8
  for (int width = kLanes / 2; width > 0; width /= 2) {
#pragma GCC unroll 8
    for (int k = 0; k < width; ++k) lanes[k] += lanes[k + width];
  }
  return lanes[0];
}

// Vectors go by reference: these are inlined, and a vector passed by value
// to a function without the vector target would change the ABI.
template <int kFrom, typename Lanes, size_t... kLane>
[[gnu::always_inline]] inline void lanesFrom(Lanes& out, const Lanes& a, const Lanes& b,
                                             std::index_sequence<kLane...>) {
  out = __builtin_shufflevector(a, b, (kFrom + static_cast<int>(kLane))...);
}

// The values kAt .. kAt + kLanes - 1 of three consecutive aligned vectors.
template <int kAt, typename Lanes>
[[gnu::always_inline]] inline void valuesAt(Lanes& out, const Lanes& v0, const Lanes& v1, const Lanes& v2) {
  constexpr int kLanes = kLanesOf<Lanes>;
  static_assert(kAt >= 0 && kAt <= 2 * kLanes);
  if constexpr (kAt == 0) {
    out = v0;
  } else if constexpr (kAt < kLanes) {
    lanesFrom<kAt>(out, v0, v1, std::make_index_sequence<kLanes>());
  } else if constexpr (kAt == kLanes) {
    out = v1;
  } else {
    lanesFrom<kAt - kLanes>(out, v1, v2, std::make_index_sequence<kLanes>());
  }
}

// The passes alternate in direction, so each one starts where the last one
// ended, on the part of the arrays still in the cache. The partial sums take
// their terms in the pass's order, the same for every vector width.
enum class Direction { kForward, kBackward };

// The first tap of the kStep taps a pass takes at its n-th step.
template <Direction kDirection, int kStep>
[[gnu::always_inline]] inline int tapAt(int n) {
  return kDirection == Direction::kForward ? n : CEchoCanceller::kTaps - kStep - n;
}

// One pass over the taps: first the last sample's update,
// w[i] += step * d[i + 1] with step = a0 * mu and d the loudspeaker's
// differences (previous[i] - previous[i + 1]), previous one value past the
// window when both run; then the estimate sum of w[i] * window[i] in kSums
// partial sums. Every vector width and both forms of the pass give the same
// bits, and the products are never fused into multiply-adds.
//
// This form reads the window and the differences with loads that need not
// be aligned: three loads a vector and no shuffles.
template <typename Lanes, bool kUpdate, bool kEstimate, Direction kDirection>
[[gnu::always_inline]] inline double tapsLoaded(double* w, const double* h, const double* d, int first, double mu) {
  constexpr int kLanes = kLanesOf<Lanes>;
  constexpr int kGroups = kSums / kLanes;
  const double* const window = h + first;
  const double* const differences = d + first + (kEstimate ? 1 : 0);
  Lanes step;
  for (int l = 0; l < kLanes; ++l) step[l] = kWhitenA0 * mu;
  Lanes sum[kGroups] = {};
  for (int n = 0; n < CEchoCanceller::kTaps; n += kSums) {
    const int i = tapAt<kDirection, kSums>(n);
#pragma GCC unroll 8
    for (int g = 0; g < kGroups; ++g) {
      const int at = i + kLanes * g;
      Lanes weights;
      std::memcpy(&weights, w + at, sizeof weights);
      if constexpr (kUpdate) {
        Lanes difference;
        std::memcpy(&difference, differences + at, sizeof difference);
        weights += step * difference;
        std::memcpy(w + at, &weights, sizeof weights);
      }
      if constexpr (kEstimate) {
        Lanes x;
        std::memcpy(&x, window + at, sizeof x);
        sum[g] += weights * x;
      }
    }
  }
  return addSums(sum);
}

// The same pass with the history read from an aligned point kShift values
// before the first value it needs: the window moves by one value a sample,
// so its vectors are taken from aligned loads and shifted in registers, and
// the differences are formed again. Two loads a vector, for widths whose
// shifts cost one instruction.
template <typename Lanes, bool kUpdate, bool kEstimate, Direction kDirection, int kShift>
[[gnu::always_inline]] inline double tapsShifted(double* w, const double* history, double mu) {
  constexpr int kLanes = kLanesOf<Lanes>;
  constexpr int kGroups = kSums / kLanes;
  constexpr int kWindow = kShift;
  constexpr int kPrevious = kShift + (kEstimate ? 1 : 0);
  constexpr bool kForward = kDirection == Direction::kForward;
  Lanes step;
  for (int l = 0; l < kLanes; ++l) step[l] = kWhitenA0 * mu;
  Lanes sum[kGroups] = {};
  // v0, v1, v2: the aligned vectors at, at + kLanes and at + 2 kLanes.
  Lanes v0;
  Lanes v1;
  Lanes v2;
  const int start = kForward ? 0 : CEchoCanceller::kTaps;
  std::memcpy(kForward ? &v0 : &v1, history + start, sizeof v0);
  std::memcpy(kForward ? &v1 : &v2, history + start + kLanes, sizeof v1);
  for (int n = 0; n < CEchoCanceller::kTaps; n += kSums) {
    const int i = tapAt<kDirection, kSums>(n);
#pragma GCC unroll 8
    for (int k = 0; k < kGroups; ++k) {
      const int g = kForward ? k : kGroups - 1 - k;
      const int at = i + kLanes * g;
      if constexpr (kForward) {
        std::memcpy(&v2, history + at + 2 * kLanes, sizeof v2);
      } else {
        std::memcpy(&v0, history + at, sizeof v0);
      }
      Lanes weights;
      std::memcpy(&weights, w + at, sizeof weights);
      if constexpr (kUpdate) {
        Lanes newer;
        Lanes older;
        valuesAt<kPrevious>(newer, v0, v1, v2);
        valuesAt<kPrevious + 1>(older, v0, v1, v2);
        weights += step * (newer - older);
        std::memcpy(w + at, &weights, sizeof weights);
      }
      if constexpr (kEstimate) {
        Lanes x;
        valuesAt<kWindow>(x, v0, v1, v2);
        sum[g] += weights * x;
      }
      if constexpr (kForward) {
        v0 = v1;
        v1 = v2;
      } else {
        v2 = v1;
        v1 = v0;
      }
    }
  }
  return addSums(sum);
}

// The shifted pass for the history from h[first] on, h aligned to kLanes
// values.
template <typename Lanes, bool kUpdate, bool kEstimate, Direction kDirection, int... kShift>
[[gnu::always_inline]] inline double tapsShiftedFrom(double* w, const double* h, int first, double mu,
                                                     std::integer_sequence<int, kShift...>) {
  const int shift = first % kLanesOf<Lanes>;
  const double* const history = h + (first - shift);
  double estimate = 0.0;
  // Runs the one pass whose kShift is shift.
  static_cast<void>(((shift == kShift &&
                      (estimate = tapsShifted<Lanes, kUpdate, kEstimate, kDirection, kShift>(w, history, mu), true)) ||
                     ...));
  return estimate;
}

// The pass in the form that suits the width.
template <typename Lanes, bool kUpdate, bool kEstimate, Direction kDirection>
[[gnu::always_inline]] inline double tapsIn(double* w, const double* h, const double* d, int first, double mu) {
  if constexpr (kLanesOf<Lanes> == 8) {
    return tapsShiftedFrom<Lanes, kUpdate, kEstimate, kDirection>(w, h, first, mu,
                                                                  std::make_integer_sequence<int, 8>());
  } else {
    return tapsLoaded<Lanes, kUpdate, kEstimate, kDirection>(w, h, d, first, mu);
  }
}

template <typename Lanes, bool kUpdate, bool kEstimate>
[[gnu::always_inline]] inline double tapsEither(double* w, const double* h, const double* d, int first, double mu,
                                                Direction direction) {
  return direction == Direction::kForward ? tapsIn<Lanes, kUpdate, kEstimate, Direction::kForward>(w, h, d, first, mu)
                                          : tapsIn<Lanes, kUpdate, kEstimate, Direction::kBackward>(w, h, d, first, mu);
}

template <bool kUpdate, bool kEstimate>
double tapsTwo(double* w, const double* h, const double* d, int first, double mu, Direction direction) {
  return tapsEither<Lanes2, kUpdate, kEstimate>(w, h, d, first, mu, direction);
}

#if defined(__x86_64__) || defined(__i386__)
template <bool kUpdate, bool kEstimate>
[[gnu::target("avx2")]] double tapsFour(double* w, const double* h, const double* d, int first, double mu,
                                        Direction direction) {
  return tapsEither<Lanes4, kUpdate, kEstimate>(w, h, d, first, mu, direction);
}

template <bool kUpdate, bool kEstimate>
[[gnu::target("avx512f")]] double tapsEight(double* w, const double* h, const double* d, int first, double mu,
                                            Direction direction) {
  return tapsEither<Lanes8, kUpdate, kEstimate>(w, h, d, first, mu, direction);
}
#endif

// The pass over the history from h[first] on in the canceller's width.
template <bool kUpdate, bool kEstimate>
double runTaps(CEchoCanceller::Width width, double* w, const double* h, const double* d, int first, double mu,
               Direction direction) {
#if defined(__x86_64__) || defined(__i386__)
  switch (width) {
    case CEchoCanceller::Width::kEight: return tapsEight<kUpdate, kEstimate>(w, h, d, first, mu, direction);
    case CEchoCanceller::Width::kFour: return tapsFour<kUpdate, kEstimate>(w, h, d, first, mu, direction);
    default:
      break;
  }
#endif
  return tapsTwo<kUpdate, kEstimate>(w, h, d, first, mu, direction);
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
      return __builtin_cpu_supports("avx2");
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
    : m_a(new Arrays()), m_width(width != Width::kWidest && runs(width) ? width : widest()) {
  static_assert(kReadAhead >= 2 * kLanesOf<Lanes8>, "the widest pass reads two vectors past the window");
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

double CEchoCanceller::weight(int tap) const {
  if (tap < 0 || tap >= kTaps) return 0.0;
  // m_j + 1 + kTaps stays inside the history: an update waiting at the
  // window move is applied there.
  if (!m_pending) return m_a->w[tap];
  return m_a->w[tap] + (kWhitenA0 * m_pendingMu) * (m_a->h[m_j + 1 + tap] - m_a->h[m_j + 2 + tap]);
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
  std::memmove(m_highPass + 1, m_highPass, sizeof(double) * (kHighPassTaps - 1));
  m_highPass[0] = m - m_micDc;
  double v = 0.0;
  for (int k = 0; k < kHighPassTaps; ++k) v += kHighPass[k] * m_highPass[k];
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

  // NLMS on the window h[j .. j + kTaps - 1], newest first.
  double* const h = m_a->h;
  double* const d = m_a->d;
  double* const w = m_a->w;
  const int j = m_j;
  h[j] = r;
  d[j] = r - h[j + 1];
  // Each pass runs the other way round from the one before.
  const auto direction = [this] {
    m_forward = !m_forward;
    return m_forward ? Direction::kBackward : Direction::kForward;
  };
  double e = v;
  if (m_hangover > 0) {
    e -= m_pending ? runTaps<true, true>(m_width, w, h, d, j, m_pendingMu, direction())
                   : runTaps<false, true>(m_width, w, h, d, j, 0.0, direction());
    m_pending = false;
  } else if (m_pending) {
    runTaps<true, false>(m_width, w, h, d, j + 1, m_pendingMu, direction());
    m_pending = false;
  }
  const double ew = m_errorWhitener.filter(e);
  const double newest = whitened(h + j);
  const double oldest = whitened(h + j + kTaps - 1);
  m_energy += newest * newest - oldest * oldest;
  if (m_step > 0.0f) {
    // w[i] += mu * whitened(h + j + i), in the next sample's pass.
    m_pendingMu = static_cast<double>(m_step) * ew / m_energy;
    m_pending = true;
  }
  if (--m_j < 0) {
    // The move drops the window's oldest value: update with it first.
    if (m_pending) runTaps<true, false>(m_width, w, h, d, j, m_pendingMu, direction());
    m_pending = false;
    m_j = kSpare;
    // The window's oldest value goes along for its whitened difference.
    std::memmove(h + kSpare + 1, h, sizeof(double) * kTaps);
    std::memmove(d + kSpare + 1, d, sizeof(double) * kTaps);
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
