#pragma once
// The post-dial detector of one outgoing call. With predialing on, every
// call goes out to the fixed access number; once that call is connected
// the detector takes its audio away from the user, listens to the far end
// until it has heard sound in enough 20 ms blocks, gives the audio back and
// hands the real number to the engine, which sends it as DTMF digits.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace quorix::engine {

class TMyCall;
struct TCompanionContext;

class TSimpleLineRecorder {
 public:
  // A block counts as sound when one of its samples lies further from zero
  // than this: silence through G.711 A-law decodes to +-8, comfort noise
  // stays within a few quantisation steps.
  static constexpr int kSoundThreshold = 64;

  // The context must outlive the detector.
  TSimpleLineRecorder(TMyCall& call, const TCompanionContext& context);
  // The call's line recording goes off.
  ~TSimpleLineRecorder();
  TSimpleLineRecorder(const TSimpleLineRecorder&) = delete;
  TSimpleLineRecorder& operator=(const TSimpleLineRecorder&) = delete;

  // One step per dispatch of an outgoing call.
  void Step();
  // The call has ended: its audio is no longer listened to.
  void CallEnded();

  bool Listening() const { return m_listening; }
  bool Done() const { return m_done; }
  // Step would act now: it listens for the far end's sound.
  bool StepHasWork() const;
  uint32_t SoundCounter() const { return m_counter->load(); }
  // The digits the far end gets: the number as the call resolved it,
  // without a host part.
  std::string Digits() const;

  // 16-bit little-endian samples; true when one is beyond the threshold.
  static bool BlockHasSound(const uint8_t* data, uint32_t length);

 private:
  TMyCall& m_call;
  const TCompanionContext& m_context;
  // Shared with the media library's thread, which only counts.
  std::shared_ptr<std::atomic<uint32_t>> m_counter = std::make_shared<std::atomic<uint32_t>>(0);
  bool m_listening = false;
  bool m_done = false;
  bool m_recordHook = false;
};

}  // namespace quorix::engine
