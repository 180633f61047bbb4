#include "quorix/engine/sound_call_view.h"

#include "quorix/engine/accounts.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sound_engine.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

namespace {

class TLineSoundView final : public TSoundCallView {
 public:
  explicit TLineSoundView(TPhoneEngine& engine) : m_engine(engine) {}

  std::optional<TSoundCallInfo> SelectedCall() const override {
    TLineManager* lines = Lines();
    if (!lines) return std::nullopt;
    return Info(lines->FindCallByLine(lines->GetActiveLine()));
  }
  std::optional<TSoundCallInfo> RingingCall() const override {
    TLineManager* lines = Lines();
    return lines ? Info(lines->GetLatestOfferingCall()) : std::nullopt;
  }
  bool HasAnyCall() const override {
    TLineManager* lines = Lines();
    return lines && lines->GetCallCount() > 0;
  }
  std::optional<bool> AccountPlaysRingBack(int accountSlot) const override {
    auto* accounts = dynamic_cast<TAccountManager*>(m_engine.Accounts());
    TUserAccount* account = accounts ? accounts->GetAccount(accountSlot) : nullptr;
    if (!account) return std::nullopt;
    return account->Settings().playRingBack;
  }
  void SendDtmf(const TSoundCallInfo& call, char digit) override {
    // The handle is looked up again: the call may have ended since the tick.
    TLineManager* lines = Lines();
    TMySipEngine* sip = m_engine.SipEngine();
    TMyCall* c = lines ? lines->FindCallByLine(call.line) : nullptr;
    if (c && sip && c->GetSipHandle()) sip->SendDTMF(c->GetSipHandle(), digit);
  }

 private:
  TLineManager* Lines() const { return dynamic_cast<TLineManager*>(m_engine.Lines()); }
  static std::optional<TSoundCallInfo> Info(const TMyCall* call) {
    if (!call) return std::nullopt;
    TSoundCallInfo info;
    info.line = call->GetLineID();
    info.state = uint8_t(call->GetState());
    info.accountSlot = call->GetAccountSlot();
    info.hasAudio = call->HasAudio();
    info.sipHandle = int(reinterpret_cast<intptr_t>(call->GetSipHandle()));
    return info;
  }
  TPhoneEngine& m_engine;
};

// The sound engine owns the view it reads.
class TProgramSound final : public TEngineSound {
 public:
  TProgramSound(TPhoneEngine& engine, foundation::TSettingsModel& settings, foundation::TAudioResources& resources)
      : m_view(engine),
        m_sound(TSoundEngine::Context{settings.Vars, resources, engine.AudioSettings(), m_view}) {}
  void Tick() override { m_sound.Tick(); }
  void Disable() override { m_sound.Disable(); }
  void QueueDigit(char digit) override { m_sound.QueueDigit(digit); }
  TSoundEngine& Sound() { return m_sound; }

 private:
  TLineSoundView m_view;
  TSoundEngine m_sound;
};

}  // namespace

std::function<std::unique_ptr<TEngineSound>(TPhoneEngine&)> MakeSoundEngineFactory(
    foundation::TSettingsModel& settings, foundation::TAudioResources& resources) {
  return [&settings, &resources](TPhoneEngine& engine) -> std::unique_ptr<TEngineSound> {
    return std::make_unique<TProgramSound>(engine, settings, resources);
  };
}

TSoundEngine* ProgramSoundEngine(TEngineSound* part) {
  auto* sound = dynamic_cast<TProgramSound*>(part);
  return sound ? &sound->Sound() : nullptr;
}

}  // namespace quorix::engine
