#include "sondel/echo_canceller.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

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

// The partial sums added pairwise in a fixed order, the same for every
// vector width.
double addSums(double* sums) {
  for (int width = kSums / 2; width > 0; width /= 2) {
    for (int k = 0; k < width; ++k) sums[k] += sums[k + width];
  }
  return sums[0];
}

typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

// One pass over the taps: first w[i] += mu * previous[i] (the last sample's
// update), then the estimate sum of w[i] * window[i] in kSums partial sums.
// Every vector width gives the same bits, and the products are never fused
// into multiply-adds.
template <typename Lanes, bool kUpdate, bool kEstimate>
[[gnu::always_inline]] inline double taps(double* w, const double* window, const double* previous, double mu) {
  constexpr int kLanes = sizeof(Lanes) / sizeof(double);
  constexpr int kGroups = kSums / kLanes;
  Lanes step;
  for (int l = 0; l < kLanes; ++l) step[l] = mu;
  Lanes sum[kGroups] = {};
  for (int i = 0; i < CEchoCanceller::kTaps; i += kSums) {
#pragma GCC unroll 8
    for (int g = 0; g < kGroups; ++g) {
      const int at = i + kLanes * g;
      Lanes weights;
      std::memcpy(&weights, w + at, sizeof weights);
      if constexpr (kUpdate) {
        Lanes p;
        std::memcpy(&p, previous + at, sizeof p);
        weights += step * p;
        std::memcpy(w + at, &weights, sizeof weights);
      }
      if constexpr (kEstimate) {
        Lanes x;
        std::memcpy(&x, window + at, sizeof x);
        sum[g] += weights * x;
      }
    }
  }
  double sums[kSums];
  std::memcpy(sums, sum, sizeof sums);
  return addSums(sums);
}

template <bool kUpdate, bool kEstimate>
double tapsPortable(double* w, const double* window, const double* previous, double mu) {
  return taps<Lanes2, kUpdate, kEstimate>(w, window, previous, mu);
}

#if defined(__x86_64__) || defined(__i386__)
template <bool kUpdate, bool kEstimate>
[[gnu::target("avx2")]] double tapsAvx2(double* w, const double* window, const double* previous, double mu) {
  return taps<Lanes4, kUpdate, kEstimate>(w, window, previous, mu);
}

template <bool kUpdate, bool kEstimate>
[[gnu::target("avx512f")]] double tapsAvx512(double* w, const double* window, const double* previous, double mu) {
  return taps<Lanes8, kUpdate, kEstimate>(w, window, previous, mu);
}

enum class Width { kPortable, kAvx2, kAvx512 };

Width widest() {
  static const Width width = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Width::kAvx512;
    if (__builtin_cpu_supports("avx2")) return Width::kAvx2;
    return Width::kPortable;
  }();
  return width;
}
#endif

// The widest pass this CPU runs; all of them give the same result.
template <bool kUpdate, bool kEstimate>
double runTaps(double* w, const double* window, const double* previous, double mu) {
#if defined(__x86_64__) || defined(__i386__)
  switch (widest()) {
    case Width::kAvx512:
      return tapsAvx512<kUpdate, kEstimate>(w, window, previous, mu);
    case Width::kAvx2:
      return tapsAvx2<kUpdate, kEstimate>(w, window, previous, mu);
    case Width::kPortable:
      break;
  }
#endif
  return tapsPortable<kUpdate, kEstimate>(w, window, previous, mu);
}

}  // namespace

double CEchoCanceller::Prewhitener::filter(double x) {
  const double y = kWhitenA0 * x + kWhitenA1 * previousInput + kWhitenB1 * previousOutput;
  previousInput = x;
  previousOutput = y;
  return y;
}

CEchoCanceller::CEchoCanceller()
    : m_h(new double[kHistory]()), m_hw(new double[kHistory]()), m_w(new double[kTaps]()) {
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

bool CEchoCanceller::weightsAreZero() const {
  for (int i = 0; i < kTaps; ++i) {
    double w = m_w[i];
    // m_j + kTaps stays inside the history: an update waiting at the window
    // move is applied there.
    if (m_pending) w += m_pendingMu * m_hw[m_j + 1 + i];
    if (w != 0.0) return false;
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
    std::memset(m_w.get(), 0, sizeof(double) * kTaps);
  }

  // NLMS on the window h[j .. j + kTaps - 1], newest first.
  double* const h = m_h.get();
  double* const hw = m_hw.get();
  double* const w = m_w.get();
  const int j = m_j;
  h[j] = r;
  hw[j] = m_speakerWhitener.filter(r);
  double e = v;
  if (m_hangover > 0) {
    e -= m_pending ? runTaps<true, true>(w, h + j, hw + j + 1, m_pendingMu)
                   : runTaps<false, true>(w, h + j, nullptr, 0.0);
    m_pending = false;
  } else if (m_pending) {
    runTaps<true, false>(w, nullptr, hw + j + 1, m_pendingMu);
    m_pending = false;
  }
  const double ew = m_errorWhitener.filter(e);
  m_energy += hw[j] * hw[j] - hw[j + kTaps - 1] * hw[j + kTaps - 1];
  if (m_step > 0.0f) {
    // w[i] += mu * hw[j + i], in the next sample's pass.
    m_pendingMu = static_cast<double>(m_step) * ew / m_energy;
    m_pending = true;
  }
  if (--m_j < 0) {
    // The move drops the window's oldest value: update with it first.
    if (m_pending) runTaps<true, false>(w, nullptr, hw + j, m_pendingMu);
    m_pending = false;
    m_j = kSpare;
    std::memmove(h + kSpare + 1, h, sizeof(double) * (kTaps - 1));
    std::memmove(hw + kSpare + 1, hw, sizeof(double) * (kTaps - 1));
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
