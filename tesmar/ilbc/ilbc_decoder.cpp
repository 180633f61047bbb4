// The decoder: the excitation from the frame's parameters (or, for a lost
// frame, from the frames before), the enhancer, the synthesis filter and
// the output high-pass.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "tesmar/ilbc/ilbc.h"

namespace tesmar::ilbc {

namespace {

// Four floats worked on side by side (GCC's and Clang's vectors); each
// lane is computed on its own, in the order written, as a float would be.
typedef float Quad __attribute__((vector_size(16)));

constexpr int kMinLag = 20;
constexpr int kMaxLag = 120;

// The pitch lag (20..120) of the `length` samples at start (with kMaxLag
// samples before them): the best normalised correlation with the past.
int pitchOf(const float* start, int length) {
  // The correlation at every lag, 32 lags side by side in eight vectors
  // of four (independent sums keep the processor busy); each lag's sum
  // still adds its products in time order.
  constexpr int kLags = kMaxLag - kMinLag + 1;
  constexpr int kSide = 4;
  constexpr int kGroups = 8;
  constexpr int kSpan = kSide * kGroups;
  float crossAt[kLags];
  int l = kMinLag;
  for (; l + kSpan - 1 <= kMaxLag; l += kSpan) {
    // Side i of the span holds lag l + kSpan - 1 - i: the delayed samples
    // lie in rising order.
    Quad acc[kGroups] = {};
    for (int n = 0; n < length; ++n) {
      const float* delayedAt = start + n - l - (kSpan - 1);
      const Quad now = {start[n], start[n], start[n], start[n]};
      for (int g = 0; g < kGroups; ++g) {
        Quad delayed;
        std::memcpy(&delayed, delayedAt + g * kSide, sizeof(delayed));
        acc[g] += now * delayed;
      }
    }
    for (int i = 0; i < kSpan; ++i) crossAt[l + kSpan - 1 - i - kMinLag] = acc[i / kSide][i % kSide];
  }
  for (; l <= kMaxLag; ++l) {
    float cross = 0.0f;
    for (int n = 0; n < length; ++n) cross += start[n] * start[n - l];
    crossAt[l - kMinLag] = cross;
  }
  float delayed = 0.0f;
  for (int n = 0; n < length; ++n) delayed += start[n - kMinLag] * start[n - kMinLag];
  int lag = kMinLag;
  float top = -1.0f;
  for (l = kMinLag; l <= kMaxLag; ++l) {
    const float cross = crossAt[l - kMinLag];
    if (cross > 0.0f && delayed > 0.0f) {
      const float p = cross * cross / delayed;
      if (p > top) {
        top = p;
        lag = l;
      }
    }
    // Slide the delayed window one sample back.
    delayed += start[-l - 1] * start[-l - 1] - start[length - 1 - l] * start[length - 1 - l];
  }
  return lag;
}

// Normalised correlation of x with x delayed by lag (positive part only).
float periodicityAt(const float* x, int length, int lag) {
  double cross = 0.0, energy = 0.0, delayed = 0.0;
  for (int n = 0; n < length; ++n) {
    cross += static_cast<double>(x[n]) * x[n - lag];
    energy += static_cast<double>(x[n]) * x[n];
    delayed += static_cast<double>(x[n - lag]) * x[n - lag];
  }
  if (cross <= 0.0 || energy <= 0.0 || delayed <= 0.0) return 0.0f;
  return static_cast<float>(cross * cross / (energy * delayed));
}

// Samples of x at position pos - phase/4 (phase 0..3), 7-tap interpolation.
float fractionalSample(const float* x, int pos, int phase) {
  const float* h = kQuarterSampleFilters[phase];
  float acc = 0.0f;
  for (int t = 0; t < 7; ++t) acc += h[t] * x[pos + t - 3];
  return acc;
}

}  // namespace

Decoder::Decoder(int ms, bool enhancer) : m_mode(&modeParams(ms)), m_enhancer(enhancer) {
  std::copy(kLsfMean, kLsfMean + kOrder, m_lsfOld);
  for (int i = 0; i < kMaxSubframes; ++i) m_oldSynth[i * (kOrder + 1)] = 1.0f;
}

bool Decoder::decode(const uint8_t* frame, int16_t* pcm) {
  const ModeParams& mode = *m_mode;
  FrameParams params;
  if (frame == nullptr || !unpackFrame(mode, frame, &params)) {
    conceal(pcm);
    return false;
  }
  float lsf[2 * kOrder];
  dequantizeLsf(mode, params, lsf);
  float synth[kMaxSubframes * (kOrder + 1)];
  interpolateLpc(mode, m_lsfOld, lsf, 1.0f, synth);
  std::copy(lsf + (mode.lpcSets - 1) * kOrder, lsf + mode.lpcSets * kOrder, m_lsfOld);
  float residual[kMaxBlock];
  decodeResidual(mode, params, synth, residual);
  // Kept for concealing a loss to come.
  std::copy(residual, residual + mode.blockSamples, m_prevResidual);
  std::copy(synth + (mode.subframes - 1) * (kOrder + 1), synth + mode.subframes * (kOrder + 1), m_prevLpc);
  m_lostInARow = 0;
  m_prevLost = false;
  finish(residual, synth, pcm);
  return true;
}

void Decoder::conceal(int16_t* pcm) {
  const ModeParams& mode = *m_mode;
  float residual[kMaxBlock];
  float lpc[kOrder + 1];
  concealResidual(residual, lpc);
  float synth[kMaxSubframes * (kOrder + 1)];
  for (int i = 0; i < mode.subframes; ++i) std::copy(lpc, lpc + kOrder + 1, synth + i * (kOrder + 1));
  finish(residual, synth, pcm);
}

void Decoder::concealResidual(float* residual, float* lpc) {
  const ModeParams& mode = *m_mode;
  const int samples = mode.blockSamples;
  ++m_lostInARow;
  int lag = m_prevLag;
  float periodicity = m_periodicity;
  if (!m_prevLost) {
    if (!m_enhancer) m_lastLag = pitchOf(m_enhBuffer + (kEnhBlocks - 1) * kEnhBlock, kEnhBlock);
    // Refine the last pitch lag on the end of the last good excitation.
    lag = m_lastLag;
    float best = -1.0f;
    constexpr int span = 60;
    for (int l = std::max(kMinLag, m_lastLag - 3); l <= std::min(kMaxLag, m_lastLag + 3); ++l) {
      if (samples - span - l < 0) continue;
      const float p = periodicityAt(m_prevResidual + samples - span, span, l);
      if (p > best) {
        best = p;
        lag = l;
      }
    }
    periodicity = std::max(best, 0.0f);
  }
  // Longer losses fade: full level for the first 40 ms, then down to
  // silence after 80 ms more.
  const int lostSamples = m_lostInARow * samples;
  float level = 1.0f;
  if (lostSamples > 4 * 320) {
    level = 0.0f;
  } else if (lostSamples > 3 * 320) {
    level = 0.5f;
  } else if (lostSamples > 2 * 320) {
    level = 0.7f;
  } else if (lostSamples > 320) {
    level = 0.9f;
  }
  // Voiced excitation repeats its pitch cycle, unvoiced becomes noise.
  const float voicing = std::sqrt(periodicity);
  float pitchShare = 0.0f;
  if (voicing > 0.7f) {
    pitchShare = 1.0f;
  } else if (voicing > 0.4f) {
    pitchShare = (voicing - 0.4f) / 0.3f;
  }
  const int useLag = lag < 80 ? 2 * lag : lag;  // not one short cycle over and over
  float noise[kMaxBlock];
  double energy = 0.0;
  for (int n = 0; n < samples; ++n) {
    m_seed = m_seed * 69069u + 1u;
    const int randomLag = 50 + static_cast<int>((m_seed >> 1) % 70u);
    const int pick = n - randomLag;
    noise[n] = pick < 0 ? m_prevResidual[samples + pick] : noise[pick];
    const int back = n - useLag;
    const float periodic = back < 0 ? m_prevResidual[std::max(0, samples + back)] : residual[back];
    const float taper = n < 80 ? 1.0f : n < 160 ? 0.95f : 0.9f;
    residual[n] = taper * level * (pitchShare * periodic + (1.0f - pitchShare) * noise[n]);
    energy += static_cast<double>(residual[n]) * residual[n];
  }
  // Too quiet to carry a pitch: noise alone, at its level.
  if (std::sqrt(energy / samples) < 30.0) {
    for (int n = 0; n < samples; ++n) residual[n] = level * noise[n];
  }
  std::copy(m_prevLpc, m_prevLpc + kOrder + 1, lpc);
  m_prevLag = lag;
  m_periodicity = periodicity;
  m_prevLost = true;
  std::copy(residual, residual + samples, m_prevResidual);
}

int Decoder::enhance(const float* residual, float* out) {
  const ModeParams& mode = *m_mode;
  const int samples = mode.blockSamples;
  constexpr int kLength = kEnhBlock * kEnhBlocks;
  (void)residual;
  // The output lags by half a block (20 ms) or a block (30 ms): that much
  // of what follows each enhanced block is known.
  const int delay = mode.ms == 20 ? kEnhBlock / 2 : kEnhBlock;
  const int first = kLength - delay - samples;
  // The buffer at every quarter-sample phase, once for all the searches;
  // a position's four phases side by side.
  Quad shifted[kLength];
  for (int n = 3; n < kLength - 3; ++n) {
    for (int phase = 0; phase < 4; ++phase) shifted[n][phase] = fractionalSample(m_enhBuffer, n, phase);
  }
  for (int seg = 0; seg < samples / kEnhBlock * kEnhBlock; seg += kEnhBlock) {
    const int pos = first + seg;
    const float* x = m_enhBuffer + pos;
    float sum[kEnhBlock];
    std::copy(x, x + kEnhBlock, sum);
    float weightSum = 1.0f;
    // Pitch-synchronous segments up to three periods back and ahead,
    // aligned on a quarter sample, averaged with falling weights.
    for (int dir = -1; dir <= 1; dir += 2) {
      int at = pos;
      for (int k = 1; k <= 3; ++k) {
        const int lag = m_enhPitch[std::clamp((at + kEnhBlock / 2) / kEnhBlock, 0, kEnhBlocks - 1)];
        const int guess = at + dir * lag;
        int bestPos = -1, bestPhase = 0;
        float bestCorr = -1e30f;
        // The candidates that lie inside the buffer; their four phases'
        // correlations side by side, each summed in time order.
        const int from = std::max(guess - 2, 3);
        const int to = std::min(guess + 2, kLength - kEnhBlock - 3);
        constexpr int kCandidates = 5;
        Quad corr[kCandidates] = {};
        for (int n = 0; n < kEnhBlock; ++n) {
          for (int c = 0; c <= to - from; ++c) corr[c] += x[n] * shifted[from + c + n];
        }
        for (int cand = from; cand <= to; ++cand) {
          for (int phase = 0; phase < 4; ++phase) {
            const float c = corr[cand - from][phase];
            if (c > bestCorr) {
              bestCorr = c;
              bestPos = cand;
              bestPhase = phase;
            }
          }
        }
        if (bestPos < 0 || bestCorr <= 0.0f) break;
        const float w = 0.5f * (1.0f + std::cos(static_cast<float>(M_PI) * k / 4.0f));
        for (int n = 0; n < kEnhBlock; ++n) sum[n] += w * shifted[bestPos + n][bestPhase];
        weightSum += w;
        at = bestPos;
      }
    }
    // Mix the smoothed block in, keeping its energy, and by no more than a
    // small distance from the decoded one.
    double ex = 0.0, ey = 0.0;
    float smooth[kEnhBlock];
    for (int n = 0; n < kEnhBlock; ++n) {
      smooth[n] = sum[n] / weightSum;
      ex += static_cast<double>(x[n]) * x[n];
      ey += static_cast<double>(smooth[n]) * smooth[n];
    }
    float* dst = out + seg;
    if (ex <= 0.0 || ey <= 0.0) {
      std::copy(x, x + kEnhBlock, dst);
      continue;
    }
    const float gain = static_cast<float>(std::sqrt(ex / ey));
    double distance = 0.0;
    for (int n = 0; n < kEnhBlock; ++n) {
      smooth[n] *= gain;
      const double d = smooth[n] - x[n];
      distance += d * d;
    }
    constexpr double kAllowed = 0.05;
    const float share = distance <= kAllowed * ex ? 1.0f : static_cast<float>(std::sqrt(kAllowed * ex / distance));
    for (int n = 0; n < kEnhBlock; ++n) dst[n] = x[n] + share * (smooth[n] - x[n]);
  }
  return m_enhPitch[kEnhBlocks - 1];
}

void Decoder::remember(const float* residual) {
  const int samples = m_mode->blockSamples;
  constexpr int kLength = kEnhBlock * kEnhBlocks;
  const int newBlocks = samples / kEnhBlock;  // 2 or 3
  std::memmove(m_enhBuffer, m_enhBuffer + samples, (kLength - samples) * sizeof(float));
  std::memcpy(m_enhBuffer + kLength - samples, residual, samples * sizeof(float));
  // The blocks' pitch serves the enhancer only; without it a loss finds
  // the pitch of the last block when it comes.
  if (!m_enhancer) return;
  std::memmove(m_enhPitch, m_enhPitch + newBlocks, (kEnhBlocks - newBlocks) * sizeof(int));
  for (int b = kEnhBlocks - newBlocks; b < kEnhBlocks; ++b)
    m_enhPitch[b] = pitchOf(m_enhBuffer + b * kEnhBlock, kEnhBlock);
}

void Decoder::finish(const float* residual, const float* synth, int16_t* pcm) {
  const ModeParams& mode = *m_mode;
  const int samples = mode.blockSamples;
  const int stride = kOrder + 1;
  float signal[kMaxBlock];
  remember(residual);
  if (m_enhancer) m_lastLag = m_enhPitch[kEnhBlocks - 1];
  // The enhanced excitation lags by one (20 ms) or two (30 ms) subframes:
  // so do the filters that shape it.
  const int shift = !m_enhancer ? 0 : mode.ms == 20 ? 1 : 2;
  if (m_enhancer) {
    enhance(residual, signal);
  } else {
    std::copy(residual, residual + samples, signal);
  }
  // 1/A(z) over the frame, its memory (newest first) ahead of it.
  float work[kOrder + kMaxBlock];
  for (int k = 0; k < kOrder; ++k) work[kOrder - 1 - k] = m_synthMemory[k];
  float* y = work + kOrder;
  for (int i = 0; i < mode.subframes; ++i) {
    const float* a = i < shift ? m_oldSynth + (i + mode.subframes - shift) * stride : synth + (i - shift) * stride;
    for (int n = i * kSubframe; n < (i + 1) * kSubframe; ++n) {
      float acc = signal[n];
      for (int k = 1; k <= kOrder; ++k) acc -= a[k] * y[n - k];
      y[n] = acc;
    }
  }
  for (int k = 0; k < kOrder; ++k) m_synthMemory[k] = y[samples - 1 - k];
  std::copy(y, y + samples, signal);
  std::copy(synth, synth + mode.subframes * stride, m_oldSynth);
  // High-pass, then 16 bits: saturated, truncated toward zero.
  for (int n = 0; n < samples; ++n) {
    const float x = signal[n];
    const float high = kOutputHighPassB[0] * x + kOutputHighPassB[1] * m_highPass[0] +
                       kOutputHighPassB[2] * m_highPass[1] - kOutputHighPassA[1] * m_highPass[2] -
                       kOutputHighPassA[2] * m_highPass[3];
    m_highPass[1] = m_highPass[0];
    m_highPass[0] = x;
    m_highPass[3] = m_highPass[2];
    m_highPass[2] = high;
    const float clamped = std::clamp(high, -32768.0f, 32767.0f);
    pcm[n] = static_cast<int16_t>(clamped);
  }
}

}  // namespace tesmar::ilbc
