#include "tesmar/g728/g728.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "tesmar/g728/g728_analysis.h"
#include "tesmar/g728/g728_tables.h"

namespace tesmar::g728 {
namespace {

static_assert(kVectorSamples == kVector);

constexpr int kSynthesisOrder = 50;
constexpr int kGainOrder = 10;
constexpr int kWeightingOrder = 10;
constexpr int kPostfilterOrder = 10;  // the synthesis analysis at order 10
constexpr int kCycleVectors = 4;      // the backward analyses run once every 4 vectors

// The codec works on 14-bit samples, the range its gain limits were made
// for: 16-bit audio is scaled down on the way in and up on the way out.
constexpr double kInputScale = 0.25;
constexpr double kOutputScale = 4.0;
constexpr double kSampleLimit = 8191.0;

constexpr double kSynthesisExpansion = 253.0 / 256.0;
constexpr double kGainExpansion = 29.0 / 32.0;

// Log-gains in dB; the predictor works on them less the offset.
constexpr double kGainOffset = 32.0;
constexpr double kGainMinDb = 0.0;
constexpr double kGainMaxDb = 60.0;

// The four gain magnitudes: 33/64 growing by 7/4.
constexpr std::array<double, 4> kGainMagnitudes = {33.0 / 64.0, 231.0 / 256.0, 1617.0 / 1024.0, 11319.0 / 4096.0};

// Postfilter.
constexpr double kPostZeros = 0.65;
constexpr double kPostPoles = 0.75;
constexpr double kTiltFactor = 0.15;
constexpr double kPitchTapThreshold = 0.6;  // below: no pitch postfilter
constexpr double kPitchFilterFactor = 0.15;
constexpr double kGainControlSmoothing = 0.99;
constexpr int kPitchMin = 20;
constexpr int kPitchMax = 140;
constexpr int kPitchWindow = 100;
constexpr int kDecimation = 4;
constexpr int kPitchNeighbourhood = 6;  // around the last period
constexpr double kPreviousPitchPreference = 0.4;

const std::array<std::array<double, kVector>, kShapeCount>& shapes() {
  static const auto table = [] {
    std::array<std::array<double, kVector>, kShapeCount> t{};
    for (size_t j = 0; j < kShapeCount; ++j) {
      for (size_t k = 0; k < kVector; ++k) t[j][k] = kShapes[j][k] / 2048.0;
    }
    return t;
  }();
  return table;
}

double gainOf(uint16_t codeword) {
  const double magnitude = kGainMagnitudes[codeword & 3];
  return (codeword & 4) != 0 ? -magnitude : magnitude;
}

double clampSample(double v) { return std::clamp(v, -kSampleLimit, kSampleLimit); }

int16_t toPcm(double v) { return static_cast<int16_t>(std::lround(std::clamp(v * kOutputScale, -32768.0, 32767.0))); }

// An all-pole filter 1 / (1 - sum p[i] z^-i) of up to 50 taps.
struct SynthesisFilter {
  std::array<double, kSynthesisOrder + 1> p{};
  std::array<double, kSynthesisOrder> memory{};  // past outputs, newest first

  double run(double in, std::array<double, kSynthesisOrder>& mem) const {
    double out = in;
    for (int i = 0; i < kSynthesisOrder; ++i) out += p[static_cast<size_t>(i + 1)] * mem[static_cast<size_t>(i)];
    out = clampSample(out);
    std::memmove(&mem[1], &mem[0], (kSynthesisOrder - 1) * sizeof(double));
    mem[0] = out;
    return out;
  }
};

// The perceptual weighting filter (1 - sum q[i] 0.9^i z^-i) / (1 - sum q[i] 0.6^i z^-i).
struct WeightingFilter {
  std::array<double, kWeightingOrder + 1> zeros{};
  std::array<double, kWeightingOrder + 1> poles{};

  struct Memory {
    std::array<double, kWeightingOrder> in{};
    std::array<double, kWeightingOrder> out{};
  };

  void set(const double* q, const EncoderOptions& options) {
    double z = 1, p = 1;
    for (int i = 1; i <= kWeightingOrder; ++i) {
      z *= options.weightingZeros;
      p *= options.weightingPoles;
      zeros[static_cast<size_t>(i)] = q[i] * z;
      poles[static_cast<size_t>(i)] = q[i] * p;
    }
  }

  double run(double x, Memory& m) const {
    double y = x;
    for (int i = 0; i < kWeightingOrder; ++i) {
      y -= zeros[static_cast<size_t>(i + 1)] * m.in[static_cast<size_t>(i)];
      y += poles[static_cast<size_t>(i + 1)] * m.out[static_cast<size_t>(i)];
    }
    std::memmove(&m.in[1], &m.in[0], (kWeightingOrder - 1) * sizeof(double));
    std::memmove(&m.out[1], &m.out[0], (kWeightingOrder - 1) * sizeof(double));
    m.in[0] = x;
    m.out[0] = y;
    return y;
  }
};

// What encoder and decoder share: the backward adaptation of the synthesis
// filter and the excitation gain from the decoded signal alone. Both run
// exactly this code in exactly this order, which keeps them in step.
struct DecoderCore {
  SynthesisFilter synthesis;
  HybridWindow synthesisWindow{kSynthesisWindow, 35, 20, kSynthesisOrder, 0.75, 0.0};
  std::array<double, kSynthesisOrder + 1> pendingSynthesis{};
  bool synthesisPending = false;

  HybridWindow gainWindow{kGainWindow, 20, 4, kGainOrder, 0.75, -kGainOffset};
  std::array<double, kGainOrder + 1> gainPredictor{};
  std::array<double, kGainOrder> logGains{};  // offset removed, newest first

  // The order-10 predictor and first reflection coefficient of the last
  // synthesis analysis, for the postfilter.
  std::array<double, kPostfilterOrder + 1> shortPredictor{};
  double firstReflection = 0;
  bool shortPredictorChanged = false;

  int vectorInCycle = 0;  // 1..4 once running
  double gain = 1;

  DecoderCore() { logGains.fill(-kGainOffset); }

  // Runs what is due before the next vector and sets its gain. Returns
  // true when the synthesis filter changed.
  bool beginVector() {
    vectorInCycle = vectorInCycle % kCycleVectors + 1;
    bool changed = false;
    if (vectorInCycle == 1) {
      // Analysis of the speech up to the end of the last cycle; the filter
      // it gives takes over two vectors later.
      std::array<double, kSynthesisOrder + 1> r{};
      synthesisWindow.analyse(r.data());
      std::array<double, kSynthesisOrder + 1> p{};
      std::array<double, kPostfilterOrder + 1> shortP{};
      double k1 = 0;
      if (levinson(r.data(), kSynthesisOrder, p.data(), kPostfilterOrder, shortP.data(), &k1)) {
        double factor = 1;
        for (int i = 1; i <= kSynthesisOrder; ++i) {
          factor *= kSynthesisExpansion;
          pendingSynthesis[static_cast<size_t>(i)] = p[static_cast<size_t>(i)] * factor;
        }
        synthesisPending = true;
        shortPredictor = shortP;
        firstReflection = k1;
      }
    } else if (vectorInCycle == 2) {
      std::array<double, kGainOrder + 1> r{};
      gainWindow.analyse(r.data());
      std::array<double, kGainOrder + 1> p{};
      if (levinson(r.data(), kGainOrder, p.data())) {
        double factor = 1;
        for (int i = 1; i <= kGainOrder; ++i) {
          factor *= kGainExpansion;
          gainPredictor[static_cast<size_t>(i)] = p[static_cast<size_t>(i)] * factor;
        }
      }
    } else if (vectorInCycle == 3 && synthesisPending) {
      synthesis.p = pendingSynthesis;
      synthesisPending = false;
      shortPredictorChanged = true;
      changed = true;
    }
    double predicted = kGainOffset;
    for (int i = 0; i < kGainOrder; ++i)
      predicted += gainPredictor[static_cast<size_t>(i + 1)] * logGains[static_cast<size_t>(i)];
    predicted = std::clamp(predicted, kGainMinDb, kGainMaxDb);
    gain = std::pow(10.0, predicted / 20.0);
    return changed;
  }

  // The gain-scaled excitation of a codeword.
  void excitation(uint16_t codeword, double* e) const {
    const auto& y = shapes()[(codeword >> 3) & 0x7F];
    const double g = gain * gainOf(codeword);
    for (size_t k = 0; k < kVector; ++k) e[k] = g * y[k];
  }

  // Synthesises the excitation and feeds what was made back into the
  // adaptation.
  void finishVector(const double* e, double* speech) {
    double energy = 0;
    for (size_t k = 0; k < kVector; ++k) {
      speech[k] = synthesis.run(e[k], synthesis.memory);
      synthesisWindow.push(speech[k]);
      energy += e[k] * e[k];
    }
    const double meanSquare = std::max(energy / kVector, 1.0);
    const double logGain = 10.0 * std::log10(meanSquare) - kGainOffset;
    std::memmove(&logGains[1], &logGains[0], (kGainOrder - 1) * sizeof(double));
    logGains[0] = logGain;
    gainWindow.push(logGain);
  }
};

// The decoder's postfilter: a long-term (pitch) filter, a short-term
// (formant) filter with tilt compensation, and a gain control that keeps
// the output as loud as its input.
class Postfilter {
 public:
  Postfilter() {
    m_speech.fill(0);
    m_residual.fill(0);
    m_decimated.fill(0);
  }

  void setShortTerm(const std::array<double, kPostfilterOrder + 1>& p, double k1) {
    m_predictor = p;
    double z = 1, q = 1;
    for (int i = 1; i <= kPostfilterOrder; ++i) {
      z *= kPostZeros;
      q *= kPostPoles;
      m_zeros[static_cast<size_t>(i)] = p[static_cast<size_t>(i)] * z;
      m_poles[static_cast<size_t>(i)] = p[static_cast<size_t>(i)] * q;
    }
    m_tilt = -kTiltFactor * k1;
  }

  // Takes in a decoded vector; once a cycle (pitchNow) the pitch is sought
  // again. Writes the filtered vector.
  void run(const double* s, bool pitchNow, double* out) {
    for (size_t k = 0; k < kVector; ++k) pushSpeech(s[k]);
    if (pitchNow) findPitch();

    double in[kVector];
    for (size_t k = 0; k < kVector; ++k) {
      // s[k] is m_speech at age 4-k.
      const size_t age = kVector - 1 - k;
      in[k] = m_pitchGain * (m_speech[age] + m_pitchTap * m_speech[age + static_cast<size_t>(m_pitch)]);
    }
    double sumIn = 0, sumOut = 0;
    double filtered[kVector];
    for (size_t k = 0; k < kVector; ++k) {
      double y = in[k];
      for (int i = 0; i < kPostfilterOrder; ++i) {
        y -= m_zeros[static_cast<size_t>(i + 1)] * m_firIn[static_cast<size_t>(i)];
        y += m_poles[static_cast<size_t>(i + 1)] * m_iirOut[static_cast<size_t>(i)];
      }
      std::memmove(&m_firIn[1], &m_firIn[0], (kPostfilterOrder - 1) * sizeof(double));
      std::memmove(&m_iirOut[1], &m_iirOut[0], (kPostfilterOrder - 1) * sizeof(double));
      m_firIn[0] = in[k];
      m_iirOut[0] = y;
      filtered[k] = y + m_tilt * m_iirOut[1];
      sumIn += std::fabs(s[k]);
      sumOut += std::fabs(filtered[k]);
    }
    const double scale = sumOut > 1.0 ? sumIn / sumOut : 1.0;
    for (size_t k = 0; k < kVector; ++k) {
      m_gainControl = kGainControlSmoothing * m_gainControl + (1 - kGainControlSmoothing) * scale;
      out[k] = clampSample(m_gainControl * filtered[k]);
    }
  }

 private:
  static constexpr size_t kSpeechLength = kPitchWindow + kPitchMax + kVector;
  static constexpr size_t kDecimatedWindow = kPitchWindow / kDecimation;
  static constexpr size_t kDecimatedLength = kDecimatedWindow + kPitchMax / kDecimation + 1;

  void pushSpeech(double x) {
    std::memmove(&m_speech[1], &m_speech[0], (m_speech.size() - 1) * sizeof(double));
    m_speech[0] = x;
    // The order-10 prediction residual, low-passed (1 kHz, third-order
    // Butterworth) and kept at a quarter of the rate for the coarse search.
    double d = x;
    for (int i = 1; i <= kPostfilterOrder; ++i)
      d -= m_predictor[static_cast<size_t>(i)] * m_speech[static_cast<size_t>(i)];
    std::memmove(&m_residual[1], &m_residual[0], (m_residual.size() - 1) * sizeof(double));
    m_residual[0] = d;
    static constexpr double b[4] = {0.03168934384971106, 0.09506803154913318, 0.09506803154913318, 0.03168934384971106};
    static constexpr double a[4] = {1.0, -1.4590290622280606, 0.9103690002900684, -0.19782518726431933};
    double y = b[0] * d + b[1] * m_lowIn[0] + b[2] * m_lowIn[1] + b[3] * m_lowIn[2] - a[1] * m_lowOut[0] -
               a[2] * m_lowOut[1] - a[3] * m_lowOut[2];
    m_lowIn = {d, m_lowIn[0], m_lowIn[1]};
    m_lowOut = {y, m_lowOut[0], m_lowOut[1]};
    if (++m_phase == kDecimation) {
      m_phase = 0;
      std::memmove(&m_decimated[1], &m_decimated[0], (m_decimated.size() - 1) * sizeof(double));
      m_decimated[0] = y;
    }
  }

  // Correlation of the residual with itself `lag` samples back, and the
  // energy of the delayed part, over the last kPitchWindow samples.
  void residualCorrelation(int lag, double* corr, double* energy) const {
    double c = 0, e = 0;
    for (int n = 0; n < kPitchWindow; ++n) {
      const double back = m_residual[static_cast<size_t>(n + lag)];
      c += m_residual[static_cast<size_t>(n)] * back;
      e += back * back;
    }
    *corr = c;
    *energy = e;
  }

  // The lag in [lo, hi] of the highest residual correlation.
  int bestLag(int lo, int hi) const {
    int best = lo;
    double bestCorr = -1e300;
    for (int lag = lo; lag <= hi; ++lag) {
      double c = 0, e = 0;
      residualCorrelation(lag, &c, &e);
      if (c > bestCorr) {
        bestCorr = c;
        best = lag;
      }
    }
    return best;
  }

  double residualTap(int lag) const {
    double c = 0, e = 0;
    residualCorrelation(lag, &c, &e);
    return e > 0 ? c / e : 0;
  }

  void findPitch() {
    // Coarse: the decimated residual.
    int coarse = kPitchMin / kDecimation;
    double bestCorr = -1e300;
    for (int lag = kPitchMin / kDecimation; lag <= kPitchMax / kDecimation; ++lag) {
      double c = 0;
      for (size_t n = 0; n < kDecimatedWindow; ++n) c += m_decimated[n] * m_decimated[n + static_cast<size_t>(lag)];
      if (c > bestCorr) {
        bestCorr = c;
        coarse = lag;
      }
    }
    // Fine: the full-rate residual around it, and around the last period,
    // which wins unless clearly worse (this avoids jumping to multiples).
    const int fine = bestLag(std::max(kPitchMin, kDecimation * coarse - kDecimation + 1),
                             std::min(kPitchMax, kDecimation * coarse + kDecimation - 1));
    const int near =
        bestLag(std::max(kPitchMin, m_pitch - kPitchNeighbourhood), std::min(kPitchMax, m_pitch + kPitchNeighbourhood));
    const double fineTap = residualTap(fine);
    const double nearTap = residualTap(near);
    m_pitch = nearTap > kPreviousPitchPreference * fineTap ? near : fine;

    // The tap of the decoded speech at that period decides how strongly
    // the pitch filter works.
    double c = 0, e = 0;
    for (int n = 0; n < kPitchWindow; ++n) {
      const double back = m_speech[static_cast<size_t>(n + m_pitch)];
      c += m_speech[static_cast<size_t>(n)] * back;
      e += back * back;
    }
    double tap = e > 0 ? std::min(c / e, 1.0) : 0;
    if (tap < kPitchTapThreshold) tap = 0;
    m_pitchTap = kPitchFilterFactor * tap;
    m_pitchGain = 1.0 / (1.0 + m_pitchTap);
  }

  std::array<double, kSpeechLength> m_speech{};  // decoded speech, newest first
  std::array<double, kSpeechLength> m_residual{};
  std::array<double, kDecimatedLength> m_decimated{};
  std::array<double, 3> m_lowIn{};
  std::array<double, 3> m_lowOut{};
  int m_phase = 0;

  std::array<double, kPostfilterOrder + 1> m_predictor{};
  std::array<double, kPostfilterOrder + 1> m_zeros{};
  std::array<double, kPostfilterOrder + 1> m_poles{};
  std::array<double, kPostfilterOrder> m_firIn{};
  std::array<double, kPostfilterOrder> m_iirOut{};
  double m_tilt = 0;

  int m_pitch = 50;
  double m_pitchTap = 0;
  double m_pitchGain = 1;
  double m_gainControl = 1;
};

}  // namespace

// ---- Packing ------------------------------------------------------------------

void packFrame(const uint16_t codewords[kCodewordsPerFrame], uint8_t out[kFrameBytes]) {
  uint64_t bits = 0;
  for (size_t i = 0; i < kCodewordsPerFrame; ++i) bits = (bits << 10) | (codewords[i] & kCodewordMask);
  for (size_t i = 0; i < kFrameBytes; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * (kFrameBytes - 1 - i)));
}

void unpackFrame(const uint8_t in[kFrameBytes], uint16_t codewords[kCodewordsPerFrame]) {
  uint64_t bits = 0;
  for (size_t i = 0; i < kFrameBytes; ++i) bits = (bits << 8) | in[i];
  for (size_t i = 0; i < kCodewordsPerFrame; ++i) {
    codewords[i] = static_cast<uint16_t>((bits >> (10 * (kCodewordsPerFrame - 1 - i))) & kCodewordMask);
  }
}

// ---- Encoder --------------------------------------------------------------------

struct Encoder::Impl {
  explicit Impl(const EncoderOptions& o) : options(o) {}

  EncoderOptions options;
  DecoderCore core;

  // The weighting filter is analysed on the input itself.
  HybridWindow weightingWindow{kWeightingWindow, 30, 20, kWeightingOrder, 0.5, 0.0};
  WeightingFilter weighting;
  WeightingFilter::Memory inputMemory;    // weighting of the input
  WeightingFilter::Memory decodedMemory;  // weighting of the decoded signal

  // Impulse response of synthesis and weighting in cascade, and the energy
  // of each shape through it; renewed whenever either filter changes.
  std::array<double, kVector> impulse{};
  std::array<double, kShapeCount> shapeEnergy{};
  std::array<std::array<double, kVector>, kShapeCount> shapeResponse{};
  bool responseStale = true;

  void renewResponse() {
    std::array<double, kSynthesisOrder> synMem{};
    WeightingFilter::Memory wMem;
    for (size_t n = 0; n < kVector; ++n) {
      const double s = core.synthesis.run(n == 0 ? 1.0 : 0.0, synMem);
      impulse[n] = weighting.run(s, wMem);
    }
    const auto& y = shapes();
    for (size_t j = 0; j < kShapeCount; ++j) {
      double energy = 0;
      for (size_t n = 0; n < kVector; ++n) {
        double v = 0;
        for (size_t k = 0; k <= n; ++k) v += impulse[n - k] * y[j][k];
        shapeResponse[j][n] = v;
        energy += v * v;
      }
      shapeEnergy[j] = energy;
    }
    responseStale = false;
  }

  uint16_t encode(const int16_t* pcm, int16_t* decoded) {
    if (core.beginVector()) responseStale = true;
    if (core.vectorInCycle == 1) {
      std::array<double, kWeightingOrder + 1> r{};
      weightingWindow.analyse(r.data());
      std::array<double, kWeightingOrder + 1> q{};
      if (levinson(r.data(), kWeightingOrder, q.data())) {
        weighting.set(q.data(), options);
        responseStale = true;
      }
    }
    if (responseStale) renewResponse();

    // Target: the weighted input less what the filters ring on with.
    double target[kVector];
    {
      auto synMem = core.synthesis.memory;
      auto wMem = decodedMemory;
      for (size_t k = 0; k < kVector; ++k) {
        const double s = pcm[k] * kInputScale;
        weightingWindow.push(s);
        const double ringing = weighting.run(core.synthesis.run(0.0, synMem), wMem);
        target[k] = weighting.run(s, inputMemory) - ringing;
      }
    }
    // Search in the gain-normalised domain.
    const double inv = 1.0 / core.gain;
    double back[kVector];  // the target filtered backwards through the impulse response
    for (size_t k = 0; k < kVector; ++k) {
      double v = 0;
      for (size_t n = k; n < kVector; ++n) v += impulse[n - k] * target[n] * inv;
      back[k] = v;
    }
    const auto& y = shapes();
    double best = 1e300;
    uint16_t codeword = 0;
    for (size_t j = 0; j < kShapeCount; ++j) {
      double corr = 0;
      for (size_t k = 0; k < kVector; ++k) corr += back[k] * y[j][k];
      const bool negative = corr < 0;
      const double c = std::fabs(corr);
      for (unsigned m = 0; m < kGainMagnitudes.size(); ++m) {
        const double g = kGainMagnitudes[m];
        const double distortion = g * g * shapeEnergy[j] - 2 * g * c;
        if (distortion < best) {
          best = distortion;
          codeword = makeCodeword(static_cast<unsigned>(j), negative, m);
        }
      }
    }

    double e[kVector];
    double speech[kVector];
    core.excitation(codeword, e);
    core.finishVector(e, speech);
    for (size_t k = 0; k < kVector; ++k) {
      weighting.run(speech[k], decodedMemory);
      decoded[k] = toPcm(speech[k]);
    }
    return codeword;
  }
};

Encoder::Encoder(const EncoderOptions& options) : m_impl(std::make_unique<Impl>(options)) {}
Encoder::~Encoder() = default;

uint16_t Encoder::encodeVector(const int16_t* pcm) { return m_impl->encode(pcm, m_decoded); }

void Encoder::encodeFrames(const int16_t* pcm, size_t frames, uint8_t* out) {
  for (size_t f = 0; f < frames; ++f) {
    uint16_t codewords[kCodewordsPerFrame];
    for (size_t i = 0; i < kCodewordsPerFrame; ++i) {
      codewords[i] = encodeVector(pcm + f * kFrameSamples + i * kVectorSamples);
    }
    packFrame(codewords, out + f * kFrameBytes);
  }
}

// ---- Decoder --------------------------------------------------------------------

struct Decoder::Impl {
  DecoderCore core;
  Postfilter postfilter;
  bool usePostfilter;

  explicit Impl(bool post) : usePostfilter(post) {}

  void decode(uint16_t codeword, int16_t* pcm) {
    core.beginVector();
    if (core.shortPredictorChanged) {
      postfilter.setShortTerm(core.shortPredictor, core.firstReflection);
      core.shortPredictorChanged = false;
    }
    double e[kVector];
    double speech[kVector];
    core.excitation(codeword & kCodewordMask, e);
    core.finishVector(e, speech);
    if (usePostfilter) {
      double out[kVector];
      postfilter.run(speech, core.vectorInCycle == 3, out);
      for (size_t k = 0; k < kVector; ++k) pcm[k] = toPcm(out[k]);
    } else {
      for (size_t k = 0; k < kVector; ++k) pcm[k] = toPcm(speech[k]);
    }
  }
};

Decoder::Decoder(bool postfilter) : m_impl(std::make_unique<Impl>(postfilter)) {}
Decoder::~Decoder() = default;

void Decoder::decodeVector(uint16_t codeword, int16_t* pcm) { m_impl->decode(codeword, pcm); }

void Decoder::decodeFrames(const uint8_t* in, size_t frames, int16_t* pcm) {
  for (size_t f = 0; f < frames; ++f) {
    uint16_t codewords[kCodewordsPerFrame];
    unpackFrame(in + f * kFrameBytes, codewords);
    for (size_t i = 0; i < kCodewordsPerFrame; ++i) {
      decodeVector(codewords[i], pcm + f * kFrameSamples + i * kVectorSamples);
    }
  }
}

}  // namespace tesmar::g728
