#pragma once
// The parts every call owns beyond its state: the answering machine (for
// incoming calls) and the post-dial detector (for outgoing ones). The line
// manager's makeCompanions hook makes one per call; the call steps them on
// every dispatch and asks them for its history record when it ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/my_call.h"

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TSettingsModel;
class TMemoryStream;
}  // namespace quorix::foundation

namespace quorix::engine {

class TMySipEngine;
class TAccountManager;
class TAnsweringMachine;
class TSimpleLineRecorder;
class TMyCallVideoCapturer;

// What the companions use from outside. settings and clock are required;
// an empty function stands for a part that does not exist.
struct TCompanionContext {
  foundation::TSettingsModel& settings;
  const qx::Clock& clock;
  std::function<TMySipEngine*()> sip;
  std::function<TAccountManager*()> accounts;
  // Part 1 or 2 of the announcement with that GUID text as a WAV image,
  // the resources' own one when it is missing; false when there is none.
  std::function<bool(const std::string& id, int part, foundation::TMemoryStream& out)> announcementAudio;
  // The beep before the caller speaks, as a WAV image; null when none.
  std::function<const foundation::TMemoryStream*()> beep;
  // The digits the engine sends on the call once the far end was heard.
  std::function<void(const std::string& digits, void* call)> postDialDigits;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("sip", bool(sip));
    f("accounts", bool(accounts));
    f("announcementAudio", bool(announcementAudio));
    f("beep", bool(beep));
    f("postDialDigits", bool(postDialDigits));
  }
};

// One call's answering machine, post-dial detector and remote-video
// receiver.
class TMyCallCompanions : public TCallCompanions {
 public:
  // The context is shared by the calls of one line manager.
  TMyCallCompanions(TMyCall& call, std::shared_ptr<const TCompanionContext> context);
  // The call's library hooks go off before anything they reach goes.
  ~TMyCallCompanions() override;

  bool AnsweringMachineInactive() const override;
  bool AnsweringMachineEnabled() const override;
  void AnsweringMachineStep() override;
  void PostDialStep() override;
  bool StepHasWork() const override;
  void AttachVideoReceiver(void* handle) override;
  bool GetVideoFrame(std::vector<uint8_t>& out) const override;
  void CallEnded() override;
  void TransferFailed() override;
  void FillEndedCall(TEndedCall& ended) const override;
  TSaveMessage SaveMessage() const override;

  TAnsweringMachine& Machine() { return *m_machine; }
  TSimpleLineRecorder& PostDial() { return *m_postDial; }

 protected:
  // The call's playback, line-record and video hooks off.
  void ForgetCallbacks();

  TMyCall& m_call;
  std::shared_ptr<const TCompanionContext> m_context;
  std::unique_ptr<TAnsweringMachine> m_machine;
  std::unique_ptr<TSimpleLineRecorder> m_postDial;
  std::unique_ptr<TMyCallVideoCapturer> m_video;
};

}  // namespace quorix::engine
