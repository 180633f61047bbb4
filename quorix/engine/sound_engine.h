#pragma once
// The phone's own call-progress sounds: dial tone, ringing, ring-back,
// call-waiting knock and busy tone, chosen on every engine tick from the
// selected call and the newest ringing call; and the keypad digits, echoed
// locally and sent to a connected call as DTMF.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "quorix/engine/call_info.h"
#include "quorix/engine/engine_parts.h"
#include "quorix/engine/my_audio_stream.h"

namespace quorix::foundation {
class TAudioResources;
class TMyNewAudioSettings;
struct TSettings;
}  // namespace quorix::foundation

namespace quorix::engine {

// What the sound engine needs to know of a call.
struct TSoundCallInfo {
  int line = kNoLine;
  uint8_t state = 0;  // a TMyLineCallState (call_info.h)
  int accountSlot = kNoSlot;
  bool hasAudio = false;  // the far end's audio (early media) is flowing
  int sipHandle = 0;
};

// The calls as the sound engine reads them; the line manager provides it.
class TSoundCallView {
 public:
  virtual ~TSoundCallView() = default;
  // The call on the selected line.
  virtual std::optional<TSoundCallInfo> SelectedCall() const = 0;
  // The newest call that is offered to us.
  virtual std::optional<TSoundCallInfo> RingingCall() const = 0;
  virtual bool HasAnyCall() const = 0;
  // The account's own ring-back switch; nothing when the slot has no account.
  virtual std::optional<bool> AccountPlaysRingBack(int accountSlot) const = 0;
  virtual void SendDtmf(const TSoundCallInfo& call, char digit) = 0;
};

class TSoundEngine final : public TEngineSound {
 public:
  enum TTone : uint8_t { kNone = 0, kDialTone = 1, kRing = 2, kRingBack = 3, kKnock = 4, kBusy = 5 };
  // Where the generated tones live among the audio resources.
  static constexpr int kKnockSlot = 8, kBusySlot = 9, kDialToneSlot = 10, kRingBackSlot = 11;

  struct Context {
    const foundation::TSettings& settings;
    foundation::TAudioResources& resources;
    foundation::TMyNewAudioSettings& audio;
    TSoundCallView& calls;
    qx::Clock& clock = qx::systemClock();
  };

  explicit TSoundEngine(Context context);
  ~TSoundEngine() override;

  // Every tick while a call lives, a tone plays or digits wait.
  int64_t NextWorkMs(int64_t nowMs) const override;
  void Tick() override;
  void Disable() override;
  // Keypad characters; anything but 0-9, * and # is dropped when its turn comes.
  void QueueDigit(char digit) override { m_digits.push_back(digit); }
  bool IsDigitPlaying() const { return m_digitPlayer.IsPlaying(); }
  uint8_t CurrentTone() const { return m_tone; }
  const TMyAudioStream& TonePlayer() const { return m_tonePlayer; }
  const TMyAudioStream& DigitPlayer() const { return m_digitPlayer; }

  // The tone for the calls as they are now (the current tone when nothing
  // decides otherwise).
  static uint8_t ChooseTone(const std::optional<TSoundCallInfo>& selected,
                            const std::optional<TSoundCallInfo>& ringing, bool ringBackAllowed,
                            bool allowKnock, uint8_t current);

 private:
  void switchTone(uint8_t tone);
  void playNextDigit(const std::optional<TSoundCallInfo>& selected);
  void devicesChanged();
  void levelsChanged();

  Context m_ctx;
  TMyAudioStream m_tonePlayer;
  TMyAudioStream m_digitPlayer;
  bool m_disabled = false;
  uint8_t m_tone = kNone;
  std::string m_digits;
  int m_audioObserver = 0;
};

}  // namespace quorix::engine
