#pragma once
// The sound engine as the program runs it: its view of the calls comes from
// the line manager and the accounts, its digits go out through the binding.
#include <functional>
#include <memory>

#include "quorix/engine/engine_parts.h"
#include "quorix/engine/sound_engine.h"

namespace quorix::foundation {
class TAudioResources;
class TMyNewAudioSettings;
struct TSettings;
}  // namespace quorix::foundation

namespace quorix::engine {

class TAccountManager;
class TLineManager;
class TMySipEngine;

// Where the sound engine's view finds the calls; an empty function stands
// for a part that does not exist.
struct TSoundViewContext {
  std::function<TLineManager*()> lines;
  std::function<TAccountManager*()> accounts;
  std::function<TMySipEngine*()> sip;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("lines", bool(lines));
    f("accounts", bool(accounts));
    f("sip", bool(sip));
  }
};

// The calls of the line manager as the sound engine reads them.
class TLineSoundView final : public TSoundCallView {
 public:
  explicit TLineSoundView(TSoundViewContext context) : m_context(std::move(context)) {}

  std::optional<TSoundCallInfo> SelectedCall() const override;
  std::optional<TSoundCallInfo> RingingCall() const override;
  bool HasAnyCall() const override;
  std::optional<bool> AccountPlaysRingBack(int accountSlot) const override;
  void SendDtmf(const TSoundCallInfo& call, char digit) override;

 private:
  TLineManager* Lines() const;
  TSoundViewContext m_context;
};

// The engine's sound part: the sound engine with the view it reads.
class TProgramSound final : public TEngineSound {
 public:
  TProgramSound(TSoundViewContext view, const foundation::TSettings& settings, foundation::TAudioResources& resources,
                foundation::TMyNewAudioSettings& audio)
      : m_view(std::move(view)), m_sound(TSoundEngine::Context{settings, resources, audio, m_view}) {}
  int64_t NextWorkMs(int64_t nowMs) const override { return m_sound.NextWorkMs(nowMs); }
  void Tick() override { m_sound.Tick(); }
  void Disable() override { m_sound.Disable(); }
  void QueueDigit(char digit) override { m_sound.QueueDigit(digit); }
  TSoundEngine& Sound() { return m_sound; }

 private:
  TLineSoundView m_view;
  TSoundEngine m_sound;
};

}  // namespace quorix::engine
