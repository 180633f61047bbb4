#pragma once
// The iLBC speech codec (RFC 3951) in both of its frame modes: 20 ms
// frames of 160 samples in 38 bytes and 30 ms frames of 240 samples in 50
// bytes, at 8000 samples per second. Written here from the RFC's
// description of the algorithm; the bit stream is the RFC's, so any iLBC
// decoder reads what the encoder writes and the other way round.
//
// The decoder conceals a lost frame from the frames before it (pitch
// repetition mixed with noise, fading out over a long loss) and, when the
// enhancer is on, smooths the pitch-periodic excitation of voiced speech;
// the enhancer delays the output by 40 (20 ms) or 80 (30 ms) samples.
#include <array>
#include <cstddef>
#include <cstdint>

#include "tesmar/ilbc/ilbc_tables.h"

namespace tesmar::ilbc {

inline constexpr int kOrder = 10;       // LPC filter order
inline constexpr int kSubframe = 40;    // samples of a subframe
inline constexpr int kStateBlock = 80;  // the two subframes around the start state
inline constexpr int kMaxBlock = 240;   // samples of a 30 ms frame
inline constexpr int kMaxSubframes = 6;
inline constexpr int kMaxStateShort = 58;
inline constexpr int kStages = 3;        // codebook stages
inline constexpr int kMemory = 147;      // codebook memory of a subframe
inline constexpr int kStateMemory = 85;  // codebook memory of the part beside the start state

struct ModeParams {
  int ms;              // 20 or 30
  int blockSamples;    // 160 or 240
  int subframes;       // 4 or 6
  int codedSubframes;  // subframes outside the start state's two: 2 or 4
  int lpcSets;         // LSF sets per frame: 1 or 2
  int stateShort;      // samples of the scalar-quantised start state: 57 or 58
  size_t frameBytes;   // 38 or 50
  const BitAllocation* bits;
};

// The parameters of a mode: 20 gives the 20 ms mode, anything else 30 ms.
const ModeParams& modeParams(int ms);

// One frame's parameters as the bit stream carries them.
struct FrameParams {
  std::array<int, 6> lsf{};
  int start = 1;       // the start state lies in subframes start-1 and start
  int stateFirst = 1;  // 1: the state is at the front of those 80 samples
  int scale = 0;       // log amplitude of the state
  std::array<int, kMaxStateShort> state{};
  std::array<int, kStages> extraIndex{};
  std::array<int, kStages> extraGain{};
  std::array<std::array<int, kStages>, 4> index{};
  std::array<std::array<int, kStages>, 4> gain{};
};

// Writes one frame of mode.frameBytes bytes.
void packFrame(const ModeParams& mode, const FrameParams& params, uint8_t* out);
// Reads one frame of mode.frameBytes bytes. False for a frame that marks
// itself empty or carries values no encoder writes (a damaged frame).
bool unpackFrame(const ModeParams& mode, const uint8_t* in, FrameParams* params);

class Encoder {
 public:
  explicit Encoder(int ms);
  const ModeParams& mode() const { return *m_mode; }
  // Codes mode().blockSamples samples into mode().frameBytes bytes.
  void encode(const int16_t* pcm, uint8_t* out);
  // The parameters of the last frame coded (for tests).
  const FrameParams& lastParams() const { return m_params; }

 private:
  void analyse(const float* block, float* lsf);
  void encodeResidual(const float* residual, const float* synth, const float* weight, FrameParams* params);

  const ModeParams* m_mode;
  FrameParams m_params;
  float m_highPass[4] = {};  // x[n-1], x[n-2], y[n-1], y[n-2]
  float m_analysisMemory[kOrder] = {};
  float m_lsfOld[kOrder];
  float m_lsfQuantOld[kOrder];
  float m_lpcBuffer[60 + kMaxBlock] = {};
};

class Decoder {
 public:
  static constexpr bool kEnhance = true;
  explicit Decoder(int ms, bool enhancer = kEnhance);
  const ModeParams& mode() const { return *m_mode; }
  // Decodes one frame of mode().frameBytes bytes into mode().blockSamples
  // samples. A damaged frame is concealed like a lost one: false.
  bool decode(const uint8_t* frame, int16_t* pcm);
  // The samples of a frame that never came.
  void conceal(int16_t* pcm);
  bool enhancer() const { return m_enhancer; }

 private:
  void concealResidual(float* residual, float* lpc);
  void finish(const float* residual, const float* synth, int16_t* pcm);
  // Keeps the excitation and its pitch for the enhancer and concealment.
  void remember(const float* residual);
  int enhance(const float* residual, float* out);

  const ModeParams* m_mode;
  bool m_enhancer;
  float m_lsfOld[kOrder];
  float m_synthMemory[kOrder] = {};
  float m_highPass[4] = {};
  float m_oldSynth[kMaxSubframes * (kOrder + 1)] = {};
  // Concealment: the last frame's excitation and filter, the pitch lag.
  float m_prevResidual[kMaxBlock] = {};
  float m_prevLpc[kOrder + 1] = {1.0f};
  int m_lastLag = 40;
  int m_prevLag = 40;
  bool m_prevLost = false;
  int m_lostInARow = 0;
  float m_periodicity = 0.0f;
  uint32_t m_seed = 777;
  // Enhancer: 640 samples of excitation, newest last, and the pitch of
  // each of its eight 80-sample blocks.
  static constexpr int kEnhBlock = 80;
  static constexpr int kEnhBlocks = 8;
  float m_enhBuffer[kEnhBlock * kEnhBlocks] = {};
  int m_enhPitch[kEnhBlocks] = {40, 40, 40, 40, 40, 40, 40, 40};
};

// Shared by the encoder and the decoder; exposed for the tests.
// The dequantised LSFs of a frame's indices, made stable.
void dequantizeLsf(const ModeParams& mode, const FrameParams& params, float* lsf);
void stabilizeLsf(float* lsf, int sets);
// Filter coefficients a[0..10] (a[0] = 1) of a stable LSF vector.
void lsfToLpc(const float* lsf, float* a);
// False when the filter has no 10 ordered LSFs (not minimum phase).
bool lpcToLsf(const float* a, float* lsf);
// Codebook vector `index` of `length` samples from lMem samples of memory.
// The codebook holds the memory's vectors, for 40-sample vectors also the
// periodic ones of lags 20..39, then all of them once more from the
// memory passed through a half-sample filter.
int codebookSize(int lMem, int length);
void codebookVector(const float* memory, int lMem, int index, int length, float* out);
// The same with the filtered memory made once (filterCodebookMemory).
void filterCodebookMemory(const float* memory, int lMem, float* filtered);
void codebookVector(const float* memory, const float* filtered, int lMem, int index, int length, float* out);
// The sum of three stages' vectors with their dequantised gains.
void constructCodebook(const float* memory, int lMem, const int* index, const int* gain, int length, float* out);
// The start state's excitation from its quantised samples.
void constructState(int scale, const int* state, const float* synth, int length, float* out);
// The encoder's three stages of codebook search for target (length
// samples) in the domain weighted by 1/A(z) with `weight`'s filter: the
// indices and gain indices, and the excitation as the decoder rebuilds it.
// firstBlock limits the later stages to the indices the first subframe
// beside the start state can send.
void searchCodebook(const float* target, int length, const float* memory, int lMem, const float* weight,
                    bool firstBlock, int* index, int* gain, float* decoded);
// The excitation of a whole frame from its parameters.
void decodeResidual(const ModeParams& mode, const FrameParams& params, const float* synth, float* residual);
// Per-subframe synthesis filters from the frame's LSFs, interpolated with
// the previous frame's last set.
void interpolateLpc(const ModeParams& mode, const float* lsfOld, const float* lsf, float chirp, float* out);

}  // namespace tesmar::ilbc
