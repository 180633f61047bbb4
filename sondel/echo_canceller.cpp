#include "sondel/echo_canceller.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <numbers>
#include <utility>

#include "platform/libraries_on_first_use.h"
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

// The packet pass. The taps fall into kParts parts of kPartTaps; one FFT
// of kFft values holds a part's window and a block of up to kBlock new
// values without wrapping.
constexpr int kParts = 2;
constexpr int kPartTaps = CEchoCanceller::kTaps / kParts;
constexpr int kFft = 1536;
constexpr int kBins = kFft / 2 + 1;
static_assert(kPartTaps * kParts == CEchoCanceller::kTaps, "whole parts");
static_assert(kPartTaps + CEchoCanceller::kBlock - 1 <= kFft, "a block's estimates must not wrap");
// A weight clear needs kHangover quiet samples, so a block holds one at most.
static_assert(CEchoCanceller::kHangover > CEchoCanceller::kBlock, "one clear a block");
// The values the line keeps: the oldest part's FFT, and the cross sums'
// reach (a window and a block).
constexpr int kKeep = std::max((kParts - 1) * kPartTaps + kFft, CEchoCanceller::kTaps + CEchoCanceller::kBlock);
// ... and this many more before it moves.
constexpr int kLineSpare = 2048;
constexpr int kLine = kKeep + kLineSpare;
// The cross sums u(L) for lags 1 .. kLags.
constexpr int kLags = CEchoCanceller::kBlock - 1;
// The cross sums run on by adding and taking off products; summing them
// afresh now and then keeps their rounding from building up.
constexpr int kRefreshBlocks = 256;
// Shorter blocks cost less sample by sample than through the FFTs.
constexpr int kMinBlock = 32;

// FFTW, loaded when a canceller is first switched on or run: a phone whose
// canceller stays off never maps it.
#define QX_FFTW_FUNCTIONS(X) \
  X(fftw_plan_dft_r2c_1d)    \
  X(fftw_plan_dft_c2r_1d)    \
  X(fftw_execute_dft_r2c)    \
  X(fftw_execute_dft_c2r)    \
  X(fftw_destroy_plan)
QX_LIBRARY_FUNCTIONS(FftwFunctions, QX_FFTW_FUNCTIONS);

// Arrays for FFTW, all aligned alike: a plan runs on any arrays aligned as
// those it was made with.
constexpr std::align_val_t kFftAlignment{64};

template <typename T>
T* fftArray(size_t count) {
  return static_cast<T*>(::operator new(sizeof(T) * count, kFftAlignment, std::nothrow));
}

void freeFftArray(void* array) { ::operator delete(array, kFftAlignment); }

// FFTW's plans, made once; running them on other arrays is safe from any
// thread, making them is not.
struct Plans {
  const FftwFunctions* fftw = nullptr;
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;
  // 1 - e^(-2 pi i k / kFft): the spectrum of a difference with the
  // value before.
  double differenceRe[kBins];
  double differenceIm[kBins];

  Plans() = default;
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;
  // FFTW itself stays loaded.
  ~Plans() {
    if (forward != nullptr) fftw->fftw_destroy_plan(forward);
    if (inverse != nullptr) fftw->fftw_destroy_plan(inverse);
  }
};

std::unique_ptr<Plans> makePlans() {
  static qx::LibraryFunctionsOnFirstUse<FftwFunctions> library("FFTW", QX_LIBFFTW3_FILE);
  const FftwFunctions* fftw = library.functions(nullptr);
  if (fftw == nullptr) return nullptr;
  double* real = fftArray<double>(kFft);
  fftw_complex* spectrum = fftArray<fftw_complex>(kBins);
  std::unique_ptr<Plans> p(new (std::nothrow) Plans());
  if (real != nullptr && spectrum != nullptr && p) {
    p->fftw = fftw;
    // Estimated, not measured: measuring takes a second.
    p->forward = fftw->fftw_plan_dft_r2c_1d(kFft, real, spectrum, FFTW_ESTIMATE);
    p->inverse = fftw->fftw_plan_dft_c2r_1d(kFft, spectrum, real, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  }
  freeFftArray(real);
  freeFftArray(spectrum);
  if (!p || p->forward == nullptr || p->inverse == nullptr) return nullptr;
  for (int k = 0; k < kBins; ++k) {
    const double angle = 2.0 * std::numbers::pi * k / kFft;
    p->differenceRe[k] = 1.0 - std::cos(angle);
    p->differenceIm[k] = std::sin(angle);
  }
  return p;
}

// The plans live until releasePlans(): not a static object, whose
// destructor would run at exit before the library's threads stop.
std::mutex g_plansLock;
Plans* g_plans = nullptr;
bool g_plansTried = false;

// Null when FFTW cannot be had (or after releasePlans()); the canceller
// then goes sample by sample.
const Plans* plans() {
  std::lock_guard<std::mutex> lock(g_plansLock);
  if (!g_plansTried) {
    g_plansTried = true;
    g_plans = makePlans().release();
  }
  return g_plans;
}

// The cross sums moved on by one value: lag kBlock - 1 - q gains the
// product of the newest value with the whitened value that many samples
// older (dIn[q]) and loses the one a window back (dOut[q]). Every width
// gives the same bits.
template <typename Lanes>
[[gnu::always_inline]] inline void slideLags(double* lagged, const double* dIn, const double* dOut, double in,
                                             double out) {
  constexpr int kLanes = kLanesOf<Lanes>;
  Lanes newest;
  Lanes oldest;
  for (int l = 0; l < kLanes; ++l) {
    newest[l] = in;
    oldest[l] = out;
  }
  int q = 0;
  for (; q + kLanes <= kLags; q += kLanes) {
    Lanes gained;
    Lanes lost;
    Lanes sum;
    std::memcpy(&gained, dIn + q, sizeof gained);
    std::memcpy(&lost, dOut + q, sizeof lost);
    std::memcpy(&sum, lagged + q, sizeof sum);
    sum += newest * gained - oldest * lost;
    std::memcpy(lagged + q, &sum, sizeof sum);
  }
  for (; q < kLags; ++q) lagged[q] += in * dIn[q] - out * dOut[q];
}

void slideTwo(double* lagged, const double* dIn, const double* dOut, double in, double out) {
  slideLags<Lanes2>(lagged, dIn, dOut, in, out);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx")]] void slideFour(double* lagged, const double* dIn, const double* dOut, double in, double out) {
  slideLags<Lanes4>(lagged, dIn, dOut, in, out);
}

[[gnu::target("avx512f")]] void slideEight(double* lagged, const double* dIn, const double* dOut, double in,
                                           double out) {
  slideLags<Lanes8>(lagged, dIn, dOut, in, out);
}
#endif

using SlideFunction = void (*)(double*, const double*, const double*, double, double);

SlideFunction slideFor(CEchoCanceller::Width width) {
#if defined(__x86_64__) || defined(__i386__)
  switch (width) {
    case CEchoCanceller::Width::kEight: return slideEight;
    case CEchoCanceller::Width::kFour: return slideFour;
    default:
      break;
  }
#endif
  return slideTwo;
}

}  // namespace

// The packet pass's state: the loudspeaker history in a line, oldest first,
// its whitened values beside it, and the cross sums
// u(L) = (whitened window L samples back) . (the newest window), which
// correct a block's estimates for its own updates. They stand backwards,
// u(L) at lagged[kBlock - 1 - L], so their loops run forwards.
struct CEchoCanceller::Packet {
  double* x = fftArray<double>(kLine);
  double* d = fftArray<double>(kLine);
  // One past the newest value.
  int end = kKeep;
  alignas(64) double lagged[kLags] = {};
  bool crossStale = false;
  int blocks = 0;
  SlideFunction slideLags = slideTwo;
  const Plans* plans = nullptr;
  // The weights as a block finds them, in tap order.
  double* weights = fftArray<double>(CEchoCanceller::kTaps);
  double* real = fftArray<double>(kFft);
  // Each part's history spectrum, and spectra to work in.
  fftw_complex* history = fftArray<fftw_complex>(kParts * kBins);
  fftw_complex* spectrum = fftArray<fftw_complex>(kBins);
  fftw_complex* sum = fftArray<fftw_complex>(kBins);
  // A block's samples.
  double v[kBlock];
  double energy[kBlock];
  float step[kBlock];
  bool estimate[kBlock];
  double base[kBlock];
  double mu[kBlock];

  Packet() {
    if (!allocated()) return;
    std::fill(x, x + kLine, 0.0);
    std::fill(d, d + kLine, 0.0);
  }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  ~Packet() {
    for (double* a : {x, d, weights, real}) freeFftArray(a);
    for (fftw_complex* a : {history, spectrum, sum}) freeFftArray(a);
  }
  bool allocated() const { return x && d && weights && real && history && spectrum && sum; }

  // Room for `count` more values without moving the line.
  void makeRoom(int count) {
    if (end + count <= kLine) return;
    std::memmove(x, x + end - kKeep, sizeof(double) * kKeep);
    std::memmove(d, d + end - kKeep, sizeof(double) * kKeep);
    end = kKeep;
  }
  void append(double r) {
    makeRoom(1);
    d[end] = whitened(r, x[end - 1]);
    x[end] = r;
    ++end;
  }
  // The cross sums summed afresh for the newest value at `newest`.
  void refresh(int newest) {
    static_assert(kTaps % 4 == 0, "four partial sums");
    for (int lag = 1; lag <= kLags; ++lag) {
      double part[4] = {};
      for (int t = 0; t < kTaps; t += 4) {
        for (int g = 0; g < 4; ++g) part[g] += d[newest - lag - t - g] * x[newest - t - g];
      }
      lagged[kBlock - 1 - lag] = (part[0] + part[2]) + (part[1] + part[3]);
    }
  }
  // The cross sums moved on to the value at `newest`.
  void slide(int newest) {
    slideLags(lagged, d + newest - kBlock + 1, d + newest - kTaps - kBlock + 1, x[newest], x[newest - kTaps]);
  }
  // The correction of sample i's estimate for the updates of samples
  // from .. i - 1: the sum of mu[k] u(i - k), in four partial sums.
  double correction(int from, int i) const {
    const double* const u = lagged + kBlock - 1 - i;
    double part[4] = {};
    int k = from;
    for (; k + 4 <= i; k += 4) {
      for (int g = 0; g < 4; ++g) part[g] += mu[k + g] * u[k + g];
    }
    for (; k < i; ++k) part[0] += mu[k] * u[k];
    return (part[0] + part[2]) + (part[1] + part[3]);
  }
  // The spectrum of part `part`'s history for a block ending at the newest
  // value: kFft values, the newest last, kPartTaps * part samples back.
  fftw_complex* historyOf(int part) { return history + part * kBins; }
};

void CEchoCanceller::PacketDeleter::operator()(Packet* packet) const { delete packet; }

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
  // The FFT plans (about 10 ms, once) are made here, before the audio
  // thread can see the canceller on and wait for them.
  if (on) plans();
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

CEchoCanceller::Front CEchoCanceller::front(int microphone, int loudspeaker) {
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
  return Front{v, r, m_hangover > 0};
}

void CEchoCanceller::pushHistory(double r) {
  // The new row: this value, and in each further lane the value m_rows
  // samples older than the lane before, from the row m_rows on.
  double* const h = m_a->h;
  const int at = m_j * m_lanes;
  h[at] = r;
  for (int l = 1; l < m_lanes; ++l) h[at + l] = h[at + m_rows * m_lanes + l - 1];
  if (m_packet) {
    m_packet->append(r);
    m_packet->crossStale = true;
  }
}

double CEchoCanceller::advanceHistory(double r) {
  double* const h = m_a->h;
  const int j = m_j;
  const int lanes = m_lanes;
  // The previous value is lane 0 of the next row; the window's two oldest
  // are in the last lane of its last row and the row past it.
  const double first = whitened(r, h[(j + 1) * lanes]);
  const double last = whitened(h[(j + m_rows - 1) * lanes + lanes - 1], h[(j + m_rows) * lanes + lanes - 1]);
  m_energy += first * first - last * last;
  if (--m_j < 0) {
    m_j = kSpare;
    // The row past the window goes along for its whitened differences, so
    // an update still waiting finds its rows again from m_j + 1 on.
    std::memmove(h + (kSpare + 1) * lanes, h, sizeof(double) * static_cast<size_t>((m_rows + 1) * lanes));
  }
  return m_energy;
}

int CEchoCanceller::output(double e, float step) const {
  double out = e;
  if (out > kLimit) out = kLimit;
  if (out < -kLimit) out = -kLimit;
  if (step > 0.0f) out *= m_suppression;
  return static_cast<int>(out);  // truncates toward zero
}

void CEchoCanceller::settlePending() {
  if (!m_pending) return;
  runTaps<true, false>(m_width, m_a->w, m_a->h, m_j + 1, m_pendingMu);
  m_pending = false;
}

void CEchoCanceller::startPacketPass() {
  if (m_packet || m_packetFailed) return;
  // Only the history from here on is kept in the line; before the first
  // sample it is all zero, as the line starts.
  std::unique_ptr<Packet, PacketDeleter> packet(new (std::nothrow) Packet());
  if (!packet || !packet->allocated()) {
    m_packetFailed = true;
    return;
  }
  packet->slideLags = slideFor(m_width);
  packet->plans = plans();
  if (packet->plans == nullptr) {
    m_packetFailed = true;
    return;
  }
  m_packet = std::move(packet);
}

int CEchoCanceller::processSample(int microphone, int loudspeaker) {
  startPacketPass();
  const Front f = front(microphone, loudspeaker);
  pushHistory(f.r);

  // NLMS on the window of history rows j .. j + m_rows - 1, newest first.
  double e = f.v;
  if (f.estimate) {
    double* const w = m_a->w;
    const double* const h = m_a->h;
    e -= m_pending ? runTaps<true, true>(m_width, w, h, m_j, m_pendingMu)
                   : runTaps<false, true>(m_width, w, h, m_j, 0.0);
    m_pending = false;
  } else {
    settlePending();
  }
  const double ew = m_errorWhitener.filter(e);
  const double energy = advanceHistory(f.r);
  if (m_step > 0.0f) {
    // w[i] += mu * whitened window value i, in the next sample's pass.
    m_pendingMu = static_cast<double>(m_step) * ew / energy;
    m_pending = true;
  }
  return output(e, m_step);
}

void CEchoCanceller::processBlock(unsigned char* microphone, const unsigned char* reference, int count) {
  Packet& p = *m_packet;
  const Plans& plan = *p.plans;
  const FftwFunctions& fftw = *plan.fftw;
  settlePending();
  p.makeRoom(count);
  // The newest value before the block.
  const int before = p.end - 1;
  const bool crossStale = p.crossStale;
  // The weights as the block finds them, in tap order.
  double* const w0 = p.weights;
  for (int l = 0; l < m_lanes; ++l) {
    for (int r = 0; r < m_rows; ++r) w0[l * m_rows + r] = m_a->w[r * m_lanes + l];
  }

  // The steps that do not wait for the error, for every sample: a weight
  // clear (at most one) leaves the weights zero from `cleared` on.
  int cleared = count;
  bool baseWanted = false;
  for (int i = 0; i < count; ++i) {
    int16_t m;
    int16_t s;
    std::memcpy(&m, microphone + 2 * i, sizeof m);
    std::memcpy(&s, reference + 2 * i, sizeof s);
    const int hangover = m_hangover;
    const Front f = front(m, s);
    if (hangover == 1 && m_hangover == 0) cleared = i;
    pushHistory(f.r);
    p.v[i] = f.v;
    p.estimate[i] = f.estimate;
    p.step[i] = m_step;
    p.energy[i] = advanceHistory(f.r);
    baseWanted = baseWanted || (f.estimate && i < cleared);
  }
  // A block without an estimate (the loudspeaker quiet past the hangover)
  // neither adapts nor reads the cross sums: they are summed afresh when
  // next wanted instead of run on through the quiet.
  const bool anyEstimate = std::any_of(p.estimate, p.estimate + count, [](bool e) { return e; });
  if (!anyEstimate) {
    p.crossStale = true;
  } else {
    if (crossStale || ++p.blocks >= kRefreshBlocks) {
      p.refresh(before);
      p.blocks = 0;
    }
    p.crossStale = false;
  }

  // Each part's history spectrum, taken once a block when wanted.
  bool haveHistory = false;
  const auto takeHistory = [&] {
    if (haveHistory) return;
    for (int part = 0; part < kParts; ++part) {
      std::memcpy(p.real, p.x + p.end - kFft - part * kPartTaps, sizeof(double) * kFft);
      fftw.fftw_execute_dft_r2c(plan.forward, p.real, p.historyOf(part));
    }
    haveHistory = true;
  };
  // The estimates of the block's windows with the weights it began with:
  // each part's linear convolution, summed, its last `count` values.
  if (baseWanted) {
    takeHistory();
    std::fill(p.real + kPartTaps, p.real + kFft, 0.0);
    for (int part = 0; part < kParts; ++part) {
      std::memcpy(p.real, w0 + part * kPartTaps, sizeof(double) * kPartTaps);
      fftw_complex* const weights = part == 0 ? p.sum : p.spectrum;
      fftw.fftw_execute_dft_r2c(plan.forward, p.real, weights);
      const fftw_complex* const x = p.historyOf(part);
      for (int k = 0; k < kBins; ++k) {
        const double re = weights[k][0] * x[k][0] - weights[k][1] * x[k][1];
        const double im = weights[k][0] * x[k][1] + weights[k][1] * x[k][0];
        if (part == 0) {
          p.sum[k][0] = re;
          p.sum[k][1] = im;
        } else {
          p.sum[k][0] += re;
          p.sum[k][1] += im;
        }
      }
    }
    fftw.fftw_execute_dft_c2r(plan.inverse, p.sum, p.real);
    for (int i = 0; i < count; ++i) p.base[i] = p.real[kFft - count + i] / kFft;
  }

  // Sample by sample: each estimate corrected for the block's updates before
  // it (from the clear on, once it is past), the error, and its update.
  bool adapted = false;
  const int firstAdapting = cleared < count ? cleared : 0;
  for (int i = 0; i < count; ++i) {
    if (anyEstimate) p.slide(before + 1 + i);
    double e = p.v[i];
    if (p.estimate[i]) e -= (i < cleared ? p.base[i] : 0.0) + p.correction(i >= cleared ? cleared : 0, i);
    const double ew = m_errorWhitener.filter(e);
    p.mu[i] = p.step[i] > 0.0f ? static_cast<double>(p.step[i]) * ew / p.energy[i] : 0.0;
    adapted = adapted || (p.mu[i] != 0.0 && i >= firstAdapting);
    const int16_t out = static_cast<int16_t>(output(e, p.step[i]));
    std::memcpy(microphone + 2 * i, &out, sizeof out);
  }
  if (!adapted) return;

  // The block's updates at its end: w[t] += the sum over k of mu[k] times
  // the whitened value t samples before sample k, for each part a
  // correlation of the mu with its whitened history, whose spectrum follows
  // from its history's.
  takeHistory();
  std::fill(p.real, p.real + kFft, 0.0);
  // The inverse FFT's scale goes with the mu, a division each.
  for (int k = firstAdapting; k < count; ++k) p.real[kFft - count + k] = p.mu[k] / kFft;
  fftw.fftw_execute_dft_r2c(plan.forward, p.real, p.sum);
  for (int part = 0; part < kParts; ++part) {
    const fftw_complex* const x = p.historyOf(part);
    for (int k = 0; k < kBins; ++k) {
      // The whitened history's spectrum, a0 (1 - e^(-i theta)) X; its first
      // value, which wraps, is never read.
      const double dRe = kWhitenA0 * (x[k][0] * plan.differenceRe[k] - x[k][1] * plan.differenceIm[k]);
      const double dIm = kWhitenA0 * (x[k][0] * plan.differenceIm[k] + x[k][1] * plan.differenceRe[k]);
      // times the conjugate: a correlation
      p.spectrum[k][0] = p.sum[k][0] * dRe + p.sum[k][1] * dIm;
      p.spectrum[k][1] = p.sum[k][1] * dRe - p.sum[k][0] * dIm;
    }
    fftw.fftw_execute_dft_c2r(plan.inverse, p.spectrum, p.real);
    double* const w = w0 + part * kPartTaps;
    if (cleared < count) {
      std::memcpy(w, p.real, sizeof(double) * kPartTaps);
    } else {
      for (int t = 0; t < kPartTaps; ++t) w[t] += p.real[t];
    }
  }
  for (int l = 0; l < m_lanes; ++l) {
    for (int r = 0; r < m_rows; ++r) m_a->w[r * m_lanes + l] = w0[l * m_rows + r];
  }
}

void CEchoCanceller::processPacket(unsigned char* microphone, const unsigned char* reference, size_t bytes) {
  startPacketPass();
  size_t samples = bytes / 2;
  while (samples > 0) {
    const int count = static_cast<int>(std::min<size_t>(samples, kBlock));
    if (m_packet && count >= kMinBlock) {
      processBlock(microphone, reference, count);
    } else {
      for (int i = 0; i < count; ++i) {
        int16_t m;
        int16_t s;
        std::memcpy(&m, microphone + 2 * i, sizeof m);
        std::memcpy(&s, reference + 2 * i, sizeof s);
        const int16_t out = static_cast<int16_t>(processSample(m, s));
        std::memcpy(microphone + 2 * i, &out, sizeof out);
      }
    }
    microphone += 2 * count;
    reference += 2 * count;
    samples -= static_cast<size_t>(count);
  }
}

void CEchoCanceller::releasePlans() {
  std::lock_guard<std::mutex> lock(g_plansLock);
  delete g_plans;
  g_plans = nullptr;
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
