#pragma once
// Acoustic echo canceller of the input path: a 2560-tap (320 ms) NLMS
// adaptive filter with pre-whitened input and error, a double-talk step
// control from fast and slow level averages, a hangover that forgets the
// filter once the loudspeaker has been quiet for 30 ms, and a fixed
// suppression while the filter adapts. Double precision throughout; the
// packet pass's buffers are allocated with the first sample, nothing after.
//
// CEchoReference carries the far-end signal from the output device to the
// input device: every packet written to the output device, silence
// included, goes in, and each recorded packet takes the oldest one out.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sondel/data_queue.h"

namespace sondel {

class CEchoCanceller {
 public:
  static constexpr int kTaps = 2560;
  // Spare history rows in front of the window, so it moves only every
  // 81 samples.
  static constexpr int kSpare = 80;
  static constexpr int kHighPassTaps = 17;
  // Samples (30 ms) the filter is kept after the loudspeaker went quiet.
  static constexpr int kHangover = 240;
  static constexpr float kDefaultNoiseFloorDb = -55.0f;
  static constexpr double kDefaultSuppression = 0.063;

  // Vector widths of the tap pass and of the packet pass's cross sums, in
  // doubles. Every width gives the same bits; the widest one the CPU runs
  // is the default.
  enum class Width { kWidest, kTwo, kFour, kEight };
  static constexpr int kMaxLanes = 8;
  static bool runs(Width width);
  // Frees the packet pass's FFT plans once no canceller runs any more (the
  // library's shut-down, after its threads); cancellers made after it go
  // sample by sample.
  static void releasePlans();

  explicit CEchoCanceller(Width width = Width::kWidest);
  CEchoCanceller(const CEchoCanceller&) = delete;
  CEchoCanceller& operator=(const CEchoCanceller&) = delete;

  // Switches the canceller on or off and, when switching on, sets the noise
  // floor: a positive dB value is negated and the result limited to
  // -90..-10 dB. Traced inside the scope "CAudioDevice::setAECFilter()".
  void setAECFilter(bool on, float noiseFloorDb);
  bool isEnabled() const { return m_enabled; }
  float noiseFloorDb() const { return m_noiseFloorDb; }

  // Echo suppression applied while the filter adapts, in 1/1000.
  void setSuppression(int permille);
  double suppression() const { return m_suppression; }

  // One microphone sample against the loudspeaker sample played with it;
  // the result is within -32767..32767, truncated toward zero.
  int processSample(int microphone, int loudspeaker);
  // Cancels a packet of native-order 16-bit samples in place against a
  // reference packet of the same length; an odd last byte is left alone.
  // The same sample-by-sample NLMS as processSample, to rounding: up to
  // kBlock samples at a time, the estimates of the weights as they stood
  // when the block began are taken through FFTs and corrected, sample by
  // sample, for the block's own updates; the updates are added at its end.
  void processPacket(unsigned char* microphone, const unsigned char* reference, size_t bytes);
  static constexpr int kBlock = 160;

  // State, for checks.
  double energy() const { return m_energy; }
  float noiseFloorTerm() const { return m_noiseTerm; }
  float step() const { return m_step; }
  int hangover() const { return m_hangover; }
  Width width() const { return m_width; }
  // Whether packets go through the FFTs (FFTW loaded and the buffers had),
  // known once the canceller has run.
  bool hasPacketPass() const { return m_packet != nullptr; }
  // A weight as the next sample sees it, an update still waiting included.
  double weight(int tap) const;
  bool weightsAreZero() const;

 private:
  // First-order filter y = a0 x + a1 x' + b1 y' (a high-pass that whitens
  // speech enough for the NLMS to converge evenly).
  struct Prewhitener {
    double previousInput = 0.0;
    double previousOutput = 0.0;
    double filter(double x);
  };

  double m_micDc = 0.0;
  double m_speakerDc = 0.0;
  // The microphone's last kHighPassTaps values, each kept twice.
  double m_highPass[2 * kHighPassTaps] = {};
  int m_highPassAt = 0;
  double m_micGain = 1.0;
  Prewhitener m_errorWhitener;
  double m_vfast = 6.0;
  double m_rfast = 3.0;
  double m_vslow = 6.0;
  double m_rslow = 3.0;
  // The weights and the loudspeaker history in rows of the canceller's
  // vector width L, Q = kTaps / L rows of weights: lane l of weight row r is
  // tap r + l Q, and lane l of a history row is the value l Q samples older
  // than the row's lane 0. So the window's values for every weight row are
  // one aligned history row wherever the window stands. History rows are
  // newest first, with kSpare rows in front so they move only every
  // kSpare + 1 samples; one row beyond the window keeps its oldest values'
  // whitened differences.
  static constexpr int kHistoryValues = kTaps + kMaxLanes * (kSpare + 2);
  struct Arrays {
    alignas(64) double w[kTaps];
    alignas(64) double h[kHistoryValues];
  };
  // The loudspeaker value `age` samples before the newest, which stands in
  // history row `newest`.
  double history(int newest, int age) const;
  // Where tap `tap` stands in w.
  int weightIndex(int tap) const;

  // The steps of a sample before the tap pass (the step stands in m_step):
  // the microphone's value v, the loudspeaker's r, and whether the
  // estimate is taken.
  struct Front {
    double v;
    double r;
    bool estimate;
  };
  Front front(int microphone, int loudspeaker);
  // Writes r as the newest history value.
  void pushHistory(double r);
  // Adds the newest whitened value to the window energy, takes the oldest
  // off and moves the window on; returns the energy.
  double advanceHistory(double r);
  // The error limited, suppressed while adapting (step above 0), truncated.
  int output(double e, float step) const;
  // Applies an update still waiting to the weights.
  void settlePending();
  // The packet pass's buffers, with the first sample.
  void startPacketPass();
  void processBlock(unsigned char* microphone, const unsigned char* reference, int count);

  std::unique_ptr<Arrays> m_a;
  struct Packet;
  struct PacketDeleter {
    void operator()(Packet* packet) const;
  };
  std::unique_ptr<Packet, PacketDeleter> m_packet;
  // Without its buffers, every packet goes sample by sample.
  bool m_packetFailed = false;
  Width m_width;
  int m_lanes;
  int m_rows;
  int m_j = kSpare;
  // The weight update of the last sample, applied in the next sample's
  // estimate loop so the weights are read and written once per sample; it
  // goes with the previous window, history rows m_j + 1 on.
  bool m_pending = false;
  double m_pendingMu = 0.0;
  double m_energy = 0.0;
  float m_noiseTerm = 0.0f;
  int m_hangover = 0;
  float m_step = 0.0f;

  bool m_enabled = false;
  float m_noiseFloorDb = kDefaultNoiseFloorDb;
  double m_suppression = kDefaultSuppression;
};

// The far-end reference: a queue named "g_AudioDoneQueue" of 10 packets.
class CEchoReference {
 public:
  static constexpr int kPackets = 10;

  CEchoReference();
  CEchoReference(const CEchoReference&) = delete;
  CEchoReference& operator=(const CEchoReference&) = delete;

  // Sets up (or again, emptied) for packets of packetBytes bytes; false for
  // a size of 0 or less or an odd size.
  bool allocate(int packetBytes);
  void freeBuffer();
  // Drops every waiting reference packet (e.g. when the output restarts).
  void reset();

  // Output side: a packet just written to the output device, silence
  // included, so the reference stays in step with the recorded packets.
  bool pushPlayed(const unsigned char* packet, size_t len);
  // Input side: cancels the echo in a recorded packet in place against the
  // oldest reference packet. False, with the packet unchanged, when no
  // reference waits or the length is not one packet.
  bool cancel(CEchoCanceller& canceller, unsigned char* packet, size_t len);

  CDataQueue& queue() { return m_queue; }

 private:
  CDataQueue m_queue;
  // The reference is copied out, so the output side never waits for the
  // canceller's work.
  std::unique_ptr<unsigned char[]> m_scratch;
  size_t m_scratchSize = 0;
  CCriticalSection m_scratchLock;
};

}  // namespace sondel
