#include "platform/audio_resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx {

namespace {
constexpr uint32_t kMinRate = 1000;
constexpr uint32_t kMaxRate = 384000;

// The library's 16-bit entry converts through floats itself, a floor()
// call for each sample it gives: a quarter of its time on a call's
// 8 kHz <-> 48 kHz path. These do the same eight samples at a time.
void toFloat(const int16_t* in, size_t n, float* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // Each sample moved into a word's top half, then shifted down with its sign.
    _mm_storeu_ps(out + i, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16)));
    _mm_storeu_ps(out + i + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16)));
  }
#endif
  for (; i < n; ++i) out[i] = float(in[i]);
}

// Rounded to the nearest and saturated: the filter rings past full scale
// on a full-scale edge, and a wrapped sample would be a loud click.
void toInt16(const float* in, size_t n, int16_t* out) {
  constexpr float kLow = -32768.0f, kHigh = 32767.0f;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 low = _mm_set1_ps(kLow), high = _mm_set1_ps(kHigh);
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i), low), high);
    const __m128 b = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i + 4), low), high);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<int16_t>(std::lrint(std::clamp(in[i], kLow, kHigh)));
}
}  // namespace

AudioResampler::AudioResampler(uint32_t inRate, uint32_t outRate, int quality) : m_in(inRate), m_out(outRate) {
  if (inRate < kMinRate || inRate > kMaxRate || outRate < kMinRate || outRate > kMaxRate) return;
  int err = 0;
  m_state = speex_resampler_init(1, inRate, outRate, std::clamp(quality, 0, 10), &err);
  if (err != RESAMPLER_ERR_SUCCESS && m_state) {
    speex_resampler_destroy(m_state);
    m_state = nullptr;
  }
}

AudioResampler::~AudioResampler() {
  if (m_state) speex_resampler_destroy(m_state);
}

void AudioResampler::process(const int16_t* in, size_t count, std::vector<int16_t>* out) {
  if (!m_state || !in || count == 0) return;
  // Large inputs go through in slices: the library counts in 32 bits.
  constexpr size_t kSlice = 1u << 16;
  while (count > 0) {
    const size_t slice = std::min(count, kSlice);
    const size_t room = static_cast<size_t>(uint64_t(slice) * m_out / m_in) + 2;
    m_inFloat.resize(slice);
    m_outFloat.resize(room);
    toFloat(in, slice, m_inFloat.data());
    spx_uint32_t inLen = static_cast<spx_uint32_t>(slice);
    spx_uint32_t outLen = static_cast<spx_uint32_t>(room);
    speex_resampler_process_float(m_state, 0, m_inFloat.data(), &inLen, m_outFloat.data(), &outLen);
    const size_t at = out->size();
    out->resize(at + outLen);
    toInt16(m_outFloat.data(), outLen, out->data() + at);
    // The library takes all of a slice when there is room for its output;
    // a slice it did not take whole goes round again from where it stopped.
    if (inLen == 0 && outLen == 0) break;
    in += inLen;
    count -= inLen;
  }
}

void AudioResampler::reset() {
  if (m_state) speex_resampler_reset_mem(m_state);
}

int AudioResampler::outputDelay() const { return m_state ? speex_resampler_get_output_latency(m_state) : 0; }

std::vector<int16_t> AudioResampler::convert(const int16_t* in, size_t count, uint32_t inRate, uint32_t outRate) {
  if (count == 0 || !in) return {};
  const size_t want = static_cast<size_t>((uint64_t(count) * outRate + inRate - 1) / inRate);
  if (inRate == outRate) return std::vector<int16_t>(in, in + count);
  AudioResampler r(inRate, outRate);
  if (!r.valid()) return std::vector<int16_t>(want, 0);
  std::vector<int16_t> out;
  out.reserve(want + 64);
  r.process(in, count, &out);
  // Silence after the end brings the filter's tail out.
  const std::vector<int16_t> zeros(
      static_cast<size_t>(speex_resampler_get_input_latency(r.m_state)) + inRate / outRate + 8, 0);
  r.process(zeros.data(), zeros.size(), &out);
  const size_t skip = static_cast<size_t>(r.outputDelay());
  std::vector<int16_t> result(want, 0);
  for (size_t i = 0; i < want && skip + i < out.size(); ++i) result[i] = out[skip + i];
  return result;
}

}  // namespace qx
