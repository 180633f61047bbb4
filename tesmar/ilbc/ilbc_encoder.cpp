// The encoder: LPC analysis and LSF quantisation, the excitation's start
// state and the adaptive codebook search of every other subframe.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tesmar/ilbc/ilbc.h"

namespace tesmar::ilbc {

namespace {

constexpr float kSynthChirp = 0.9025f;   // bandwidth expansion of the analysed filter
constexpr float kWeightChirp = 0.4222f;  // the perceptual weighting filter A(z/0.4222)
constexpr int kLookBack = 60;
constexpr int kWindow = 240;

void autocorrelation(const float* x, int length, double* r) {
  for (int lag = 0; lag <= kOrder; ++lag) {
    double sum = 0.0;
    for (int n = lag; n < length; ++n) sum += static_cast<double>(x[n]) * x[n - lag];
    r[lag] = sum;
  }
}

// Levinson-Durbin: a[0..10] from r[0..10]; a flat filter for silence.
void levinson(const double* r, float* a) {
  double lpc[kOrder + 1] = {1.0};
  double error = r[0];
  if (error <= 0.0) {
    std::fill(a, a + kOrder + 1, 0.0f);
    a[0] = 1.0f;
    return;
  }
  for (int i = 1; i <= kOrder; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += lpc[j] * r[i - j];
    const double k = -acc / error;
    double next[kOrder + 1];
    for (int j = 0; j <= kOrder; ++j) next[j] = lpc[j];
    for (int j = 1; j < i; ++j) next[j] = lpc[j] + k * lpc[i - j];
    next[i] = k;
    std::copy(next, next + kOrder + 1, lpc);
    error *= (1.0 - k * k);
    if (error <= 0.0) break;
  }
  for (int j = 0; j <= kOrder; ++j) a[j] = static_cast<float>(lpc[j]);
}

void quantizeLsf(const float* lsf, int set, FrameParams* params, float* quantized) {
  const float* book = kLsfCodebook;
  int pos = 0;
  for (int s = 0; s < kLsfSplits; ++s) {
    const int dim = kLsfSplitDim[s];
    int best = 0;
    float bestError = 1e30f;
    for (int i = 0; i < kLsfSplitSize[s]; ++i) {
      float e = 0.0f;
      for (int d = 0; d < dim; ++d) {
        const float diff = lsf[pos + d] - book[i * dim + d];
        e += diff * diff;
      }
      if (e < bestError) {
        bestError = e;
        best = i;
      }
    }
    params->lsf[set * kLsfSplits + s] = best;
    std::memcpy(quantized + pos, book + best * dim, dim * sizeof(float));
    book += kLsfSplitSize[s] * dim;
    pos += dim;
  }
}

// x through 1/A(z) from rest, in place.
void weightFilter(float* x, const float* a, int length) {
  // The first kOrder samples have fewer before them; the rest a full
  // (unrolled) filter.
  const int head = std::min(length, kOrder);
  for (int n = 1; n < head; ++n) {
    float y = x[n];
    for (int k = 1; k <= n; ++k) y -= a[k] * x[n - k];
    x[n] = y;
  }
  for (int n = head; n < length; ++n) {
    float y = x[n];
    for (int k = 1; k <= kOrder; ++k) y -= a[k] * x[n - k];
    x[n] = y;
  }
}

float quantizeGain(int stage, float gain, float previous, int* index) {
  const float scale = std::max(std::fabs(previous), 0.1f);
  const float* table = stage == 0 ? kGain5 : stage == 1 ? kGain4 : kGain3;
  const int size = stage == 0 ? 32 : stage == 1 ? 16 : 8;
  // The tables rise: the nearest entry is the first at or above the gain
  // or the one below it (the lower one on a tie).
  int lo = 0, hi = size;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (scale * table[mid] < gain) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  int best = lo;
  if (lo == size || (lo > 0 && std::fabs(gain - scale * table[lo - 1]) <= std::fabs(gain - scale * table[lo]))) {
    best = lo - 1;
  }
  *index = best;
  return scale * table[best];
}

// The sum of a[n] * b[n] in eight interleaved partial sums (which the
// compiler turns into vector operations).
float dot(const float* a, const float* b, int length) {
  float part[8] = {};
  int n = 0;
  for (; n + 8 <= length; n += 8) {
    for (int j = 0; j < 8; ++j) part[j] += a[n + j] * b[n + j];
  }
  float sum = 0.0f;
  for (; n < length; ++n) sum += a[n] * b[n];
  for (int j = 0; j < 8; ++j) sum += part[j];
  return sum;
}

// The most vectors a codebook holds: a subframe's, 147 samples of memory.
constexpr int kMaxCodebook = 2 * (kMemory - kSubframe + 1 + kSubframe / 2);

// Whether a later stage of the first subframe beside the start state can
// send this index (its 7-bit indices reach only the real memory).
bool firstBlockIndex(int index) { return index < 44 || (index >= 108 && index < 172) || index >= 236; }

}  // namespace

void searchCodebook(const float* target, int length, const float* memory, int lMem, const float* weight,
                    bool firstBlock, int* index, int* gain, float* decoded) {
  const int size = codebookSize(lMem, length);
  // At most a subframe's codebook of 40-sample vectors.
  float vectors[kMaxCodebook * kSubframe];
  float energy[kMaxCodebook];
  float filtered[kMemory];
  filterCodebookMemory(memory, lMem, filtered);
  float response[kStateBlock] = {1.0f};
  weightFilter(response, weight, length);
  const int half = size / 2;
  const int regular = lMem - length + 1;
  for (int i = 0; i < size; ++i) {
    float* v = vectors + i * length;
    const int inHalf = i < half ? i : i - half;
    if (inHalf == 0 || inHalf >= regular) {
      codebookVector(memory, filtered, lMem, i, length, v);
      weightFilter(v, weight, length);
    } else {
      // The next vector starts a sample earlier in the memory: the one
      // before, filtered, a sample later, plus the response to the new
      // first sample.
      const float first = (i < half ? memory : filtered)[lMem - length - inHalf];
      const float* before = v - length;
      v[0] = first;
      for (int n = 1; n < length; ++n) v[n] = before[n - 1] + response[n] * first;
    }
    energy[i] = dot(v, v, length);
  }
  float residual[kStateBlock];
  std::memcpy(residual, target, length * sizeof(float));
  weightFilter(residual, weight, length);
  float previous = 1.0f;
  for (int s = 0; s < kStages; ++s) {
    int best = 0, bestGain = 0;
    float bestGain_q = 0.0f;
    float bestGainValue = -1e30f;
    for (int i = 0; i < size; ++i) {
      if (s > 0 && firstBlock && !firstBlockIndex(i)) continue;
      if (energy[i] < 1e-6f) continue;
      const float c = dot(residual, vectors + i * length, length);
      if (s == 0 && c <= 0.0f) continue;
      // No gain does better than the best one, c / energy: a vector whose
      // best falls short of the best so far needs no quantised gain.
      if (c * c / energy[i] * (1.0f + 1e-5f) < bestGainValue) continue;
      int gi = 0;
      const float gq = quantizeGain(s, c / energy[i], previous, &gi);
      // The fall of the weighted error with the quantised gain.
      const float fall = 2.0f * gq * c - gq * gq * energy[i];
      if (fall > bestGainValue) {
        bestGainValue = fall;
        best = i;
        bestGain = gi;
        bestGain_q = gq;
      }
    }
    if (bestGainValue <= -1e29f) {
      // Nothing correlates: the smallest gain of the first entry.
      best = 0;
      bestGain_q = quantizeGain(s, 0.0f, previous, &bestGain);
    }
    index[s] = best;
    gain[s] = bestGain;
    previous = bestGain_q;
    const float* v = vectors + best * length;
    for (int n = 0; n < length; ++n) residual[n] -= bestGain_q * v[n];
  }
  constructCodebook(memory, lMem, index, gain, length, decoded);
}

Encoder::Encoder(int ms) : m_mode(&modeParams(ms)) {
  std::copy(kLsfMean, kLsfMean + kOrder, m_lsfOld);
  std::copy(kLsfMean, kLsfMean + kOrder, m_lsfQuantOld);
}

void Encoder::analyse(const float* block, float* lsf) {
  const ModeParams& mode = *m_mode;
  // The newest blockSamples at the end of a 300-sample history.
  constexpr int kBuffer = kLookBack + kMaxBlock;
  std::memmove(m_lpcBuffer, m_lpcBuffer + mode.blockSamples, (kBuffer - mode.blockSamples) * sizeof(float));
  std::memcpy(m_lpcBuffer + kBuffer - mode.blockSamples, block, mode.blockSamples * sizeof(float));
  for (int set = 0; set < mode.lpcSets; ++set) {
    float windowed[kWindow];
    // The last set looks at the newest 240 samples through the asymmetric
    // window; an earlier one at the oldest 240 through the symmetric one.
    const bool last = set == mode.lpcSets - 1;
    const float* from = m_lpcBuffer + (last ? kLookBack : 0);
    const float* window = last ? kLpcAsymmetricWindow : kLpcWindow;
    for (int n = 0; n < kWindow; ++n) windowed[n] = from[n] * window[n];
    double r[kOrder + 1];
    autocorrelation(windowed, kWindow, r);
    for (int k = 0; k <= kOrder; ++k) r[k] *= kLpcLagWindow[k];
    float a[kOrder + 1];
    levinson(r, a);
    float factor = kSynthChirp;
    for (int k = 1; k <= kOrder; ++k) {
      a[k] *= factor;
      factor *= kSynthChirp;
    }
    float* out = lsf + set * kOrder;
    if (!lpcToLsf(a, out)) std::copy(set > 0 ? lsf : m_lsfOld, (set > 0 ? lsf : m_lsfOld) + kOrder, out);
  }
}

void Encoder::encode(const int16_t* pcm, uint8_t* out) {
  const ModeParams& mode = *m_mode;
  const int samples = mode.blockSamples;
  float block[kMaxBlock];
  // High-pass against DC and hum.
  for (int n = 0; n < samples; ++n) {
    const float x = pcm[n];
    const float y = kInputHighPassB[0] * x + kInputHighPassB[1] * m_highPass[0] + kInputHighPassB[2] * m_highPass[1] -
                    kInputHighPassA[1] * m_highPass[2] - kInputHighPassA[2] * m_highPass[3];
    m_highPass[1] = m_highPass[0];
    m_highPass[0] = x;
    m_highPass[3] = m_highPass[2];
    m_highPass[2] = y;
    block[n] = y;
  }
  FrameParams params;
  float lsf[2 * kOrder], lsfQuant[2 * kOrder];
  analyse(block, lsf);
  for (int set = 0; set < mode.lpcSets; ++set) quantizeLsf(lsf + set * kOrder, set, &params, lsfQuant + set * kOrder);
  stabilizeLsf(lsfQuant, mode.lpcSets);

  float synth[kMaxSubframes * (kOrder + 1)], weight[kMaxSubframes * (kOrder + 1)];
  interpolateLpc(mode, m_lsfQuantOld, lsfQuant, 1.0f, synth);
  interpolateLpc(mode, m_lsfOld, lsf, kWeightChirp, weight);
  std::copy(lsfQuant + (mode.lpcSets - 1) * kOrder, lsfQuant + mode.lpcSets * kOrder, m_lsfQuantOld);
  std::copy(lsf + (mode.lpcSets - 1) * kOrder, lsf + mode.lpcSets * kOrder, m_lsfOld);

  // The excitation: the block through A(z), subframe by subframe.
  float residual[kMaxBlock];
  for (int i = 0; i < mode.subframes; ++i) {
    const float* a = synth + i * (kOrder + 1);
    for (int n = i * kSubframe; n < (i + 1) * kSubframe; ++n) {
      float acc = block[n];
      for (int k = 1; k <= kOrder; ++k) acc += a[k] * (n - k >= 0 ? block[n - k] : m_analysisMemory[k - n - 1]);
      residual[n] = acc;
    }
  }
  for (int k = 0; k < kOrder; ++k) m_analysisMemory[k] = block[samples - 1 - k];

  encodeResidual(residual, synth, weight, &params);
  m_params = params;
  packFrame(mode, params, out);
}

void Encoder::encodeResidual(const float* residual, const float* synth, const float* weight, FrameParams* params) {
  const ModeParams& mode = *m_mode;
  const int shortLen = mode.stateShort;
  const int extra = kStateBlock - shortLen;
  // The start state goes where the excitation is strongest: two
  // subframes, the middle of the frame slightly preferred.
  int start = 1;
  double bestEnergy = -1.0;
  for (int s = 1; s < mode.subframes; ++s) {
    double e = 0.0;
    for (int n = (s - 1) * kSubframe; n < (s + 1) * kSubframe; ++n) e += static_cast<double>(residual[n]) * residual[n];
    const double middle = std::fabs((s - 0.5 * mode.subframes) / mode.subframes);
    e *= 1.0 - 0.2 * middle;
    if (e > bestEnergy) {
      bestEnergy = e;
      start = s;
    }
  }
  const int blockStart = (start - 1) * kSubframe;
  double front = 0.0, back = 0.0;
  for (int n = 0; n < shortLen; ++n) {
    front += static_cast<double>(residual[blockStart + n]) * residual[blockStart + n];
    const float b = residual[blockStart + extra + n];
    back += static_cast<double>(b) * b;
  }
  params->start = start;
  params->stateFirst = front >= back ? 1 : 0;
  const int statePos = blockStart + (params->stateFirst ? 0 : extra);
  const float* stateSynth = synth + (start - 1) * (kOrder + 1);
  const float* stateWeight = weight + (start - 1) * (kOrder + 1);

  // The state through the all-pass filter of the synthesis filter,
  // folded; its largest amplitude on a log scale, then 3-bit samples.
  float in[2 * kMaxStateShort] = {};
  float turned[2 * kMaxStateShort];
  std::memcpy(in, residual + statePos, shortLen * sizeof(float));
  for (int n = 0; n < 2 * shortLen; ++n) {
    float acc = 0.0f;
    for (int k = 0; k <= kOrder && k <= n; ++k) acc += stateSynth[kOrder - k] * in[n - k];
    for (int k = 1; k <= kOrder && k <= n; ++k) acc -= stateSynth[k] * turned[n - k];
    turned[n] = acc;
  }
  float folded[kMaxStateShort];
  float peak = 0.0f;
  for (int k = 0; k < shortLen; ++k) {
    folded[k] = turned[k] + turned[k + shortLen];
    peak = std::max(peak, std::fabs(folded[k]));
  }
  const float logPeak = std::log10(std::max(peak, 10.0f));
  int scale = 0;
  for (int i = 1; i < 64; ++i) {
    if (std::fabs(kStateMaxLog[i] - logPeak) < std::fabs(kStateMaxLog[scale] - logPeak)) scale = i;
  }
  params->scale = scale;
  const float toLevels = 4.5f / std::pow(10.0f, kStateMaxLog[scale]);
  for (int k = 0; k < shortLen; ++k) {
    const float x = folded[k] * toLevels;
    int best = 0;
    for (int i = 1; i < 8; ++i) {
      if (std::fabs(kStateLevels[i] - x) < std::fabs(kStateLevels[best] - x)) best = i;
    }
    params->state[k] = best;
  }

  float decoded[kMaxBlock] = {};
  constructState(scale, params->state.data(), stateSynth, shortLen, decoded + statePos);

  float memory[kMemory];
  std::fill(memory, memory + kMemory, 0.0f);
  if (params->stateFirst) {
    std::memcpy(memory + kMemory - shortLen, decoded + statePos, shortLen * sizeof(float));
    searchCodebook(residual + statePos + shortLen, extra, memory + kMemory - kStateMemory, kStateMemory, stateWeight,
                   false, params->extraIndex.data(), params->extraGain.data(), decoded + statePos + shortLen);
  } else {
    for (int k = 0; k < shortLen; ++k) memory[kMemory - 1 - k] = decoded[statePos + k];
    float target[kStateBlock], out[kStateBlock];
    for (int k = 0; k < extra; ++k) target[k] = residual[statePos - 1 - k];
    searchCodebook(target, extra, memory + kMemory - kStateMemory, kStateMemory, stateWeight, false,
                   params->extraIndex.data(), params->extraGain.data(), out);
    for (int k = 0; k < extra; ++k) decoded[statePos - 1 - k] = out[k];
  }

  int coded = 0;
  const int forward = mode.subframes - start - 1;
  if (forward > 0) {
    std::fill(memory, memory + kMemory, 0.0f);
    std::memcpy(memory + kMemory - kStateBlock, decoded + blockStart, kStateBlock * sizeof(float));
    for (int i = 0; i < forward; ++i, ++coded) {
      const int sub = start + 1 + i;
      searchCodebook(residual + sub * kSubframe, kSubframe, memory, kMemory, weight + sub * (kOrder + 1), coded == 0,
                     params->index[coded].data(), params->gain[coded].data(), decoded + sub * kSubframe);
      std::memmove(memory, memory + kSubframe, (kMemory - kSubframe) * sizeof(float));
      std::memcpy(memory + kMemory - kSubframe, decoded + sub * kSubframe, kSubframe * sizeof(float));
    }
  }
  const int backward = start - 1;
  if (backward > 0) {
    std::fill(memory, memory + kMemory, 0.0f);
    const int have = std::min(kMemory, kSubframe * (mode.subframes + 1 - start));
    for (int k = 0; k < have; ++k) memory[kMemory - 1 - k] = decoded[blockStart + k];
    for (int i = 0; i < backward; ++i, ++coded) {
      const int sub = start - 2 - i;
      float target[kSubframe], out[kSubframe];
      for (int k = 0; k < kSubframe; ++k) target[k] = residual[(sub + 1) * kSubframe - 1 - k];
      searchCodebook(target, kSubframe, memory, kMemory, weight + sub * (kOrder + 1), coded == 0,
                     params->index[coded].data(), params->gain[coded].data(), out);
      std::memmove(memory, memory + kSubframe, (kMemory - kSubframe) * sizeof(float));
      std::memcpy(memory + kMemory - kSubframe, out, kSubframe * sizeof(float));
    }
  }
}

}  // namespace tesmar::ilbc
