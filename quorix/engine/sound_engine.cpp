/*
 * Turns the state of the calls into one looping tone and plays queued keypad digits one after
 * another. Each tick takes the selected and the ringing call, lets ChooseTone pick a tone and
 * hands it to switchTone, which touches the player only when the tone differs from m_tone. The
 * tick then offers the selected call to playNextDigit, which uses a second player, so a digit does
 * not replace the tone. Changes of audio devices and levels come in through an observer, outside
 * Tick, and act on the tone player directly.
 */
#include "quorix/engine/sound_engine.h"

#include "quorix/engine/my_call.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

namespace {

void Log(const std::string& text) { foundation::ProgramLog().Log(1, "SN", text); }

}  // namespace

TSoundEngine::TSoundEngine(Context context)
    : m_ctx(context), m_tonePlayer(context.clock), m_digitPlayer(context.clock) {
  Log("SoundEngine - Create");
  m_tonePlayer.SetLoop(true);
  m_digitPlayer.SetUnloadAfterStop(true);
  m_audioObserver = m_ctx.audio.AddObserver([this](foundation::TAudioChange change) {
    if (change == foundation::TAudioChange::DeviceList)
      devicesChanged();
    else if (change == foundation::TAudioChange::Levels)
      levelsChanged();
  });
}

TSoundEngine::~TSoundEngine() {
  Log("SoundEngine - Destroy");
  // The observer's callback holds this, so it is removed before the players are unloaded.
  if (m_audioObserver) m_ctx.audio.RemoveObserver(m_audioObserver);
  m_tonePlayer.Unload();
  m_digitPlayer.Unload();
  Log("SoundEngine - Destroy - OK");
}

// Lasting: nothing here sets m_disabled back, so every later tick asks for kNone again.
void TSoundEngine::Disable() {
  m_disabled = true;
  switchTone(kNone);
  m_digitPlayer.Stop();
}

uint8_t TSoundEngine::ChooseTone(const std::optional<TSoundCallInfo>& selected,
                                 const std::optional<TSoundCallInfo>& ringing,
                                 bool ringBackAllowed, bool allowKnock, uint8_t current) {
  if (!selected) return current;
  const uint8_t state = selected->state;
  if (!ringing) {
    switch (state) {
      case mlcsDialtone: return kDialTone;
      case mlcsRingBack: return ringBackAllowed ? kRingBack : kNone;
      case mlcsBusy: return kBusy;
      default: return kNone;
    }
  }
  if (ringing->line == selected->line) return kRing;
  switch (state) {
    case mlcsDialtone: return kDialTone;
    case mlcsRingBack:
    case mlcsProceeding: return ringBackAllowed ? kRingBack : kNone;
    case mlcsConnected: return allowKnock ? kKnock : kNone;
    case mlcsOnHold: return kRing;
    default: return current;
  }
}

int64_t TSoundEngine::NextWorkMs(int64_t nowMs) const {
  // Which tone plays follows the calls' states, and those change only on
  // ticks that run anyway (an event's or a command's).
  const bool busy = m_tone != kNone || !m_digits.empty() || m_digitPlayer.IsPlaying();
  return busy ? nowMs : kNoWork;
}

void TSoundEngine::Tick() {
  std::optional<TSoundCallInfo> selected;
  if (m_disabled) {
    switchTone(kNone);
  } else if (!m_ctx.calls.HasAnyCall()) {
    switchTone(kNone);
  } else {
    selected = m_ctx.calls.SelectedCall();
    const std::optional<TSoundCallInfo> ringing = m_ctx.calls.RingingCall();
    // Stays true when the slot has no account.
    bool ringBackAllowed = true;
    if (selected) {
      if (const std::optional<bool> account = m_ctx.calls.AccountPlaysRingBack(selected->accountSlot))
        // A call with early media plays the far end's own sound instead.
        ringBackAllowed = *account && m_ctx.settings.PlayRingBack && !selected->hasAudio;
    }
    switchTone(ChooseTone(selected, ringing, ringBackAllowed, m_ctx.settings.AllowKnock, m_tone));
  }
  // The selected call is still empty here when disabled or without calls, so a digit is then at
  // most heard locally and not sent.
  playNextDigit(selected);
}

void TSoundEngine::switchTone(uint8_t tone) {
  if (tone == m_tone) return;
  m_tone = tone;
  m_tonePlayer.Unload();
  foundation::TAudioResources& res = m_ctx.resources;
  foundation::TMemoryStream* sound = nullptr;
  switch (tone) {
    case kDialTone: sound = res.Slot(kDialToneSlot).GetStream(); break;
    case kRingBack: sound = res.Slot(kRingBackSlot).GetStream(); break;
    case kKnock: sound = res.Slot(kKnockSlot).GetStream(); break;
    case kBusy: sound = res.Slot(kBusySlot).GetStream(); break;
    case kRing: {
      sound = res.Slot(res.RingSlotFor(m_ctx.settings.RingToneIndex)).GetStream();
      // A ring tone that does not decode rings with the default one.
      if (!m_tonePlayer.LoadFromStream(*sound)) sound = res.Slot(4).GetStream();
      break;
    }
    default: return;
  }
  // Data here means the kRing branch has already loaded it; the other tones load now. After a
  // failure m_tone keeps the new value, so the next ticks do not load the same tone again.
  if (!m_tonePlayer.HasData() && !m_tonePlayer.LoadFromStream(*sound)) return;
  m_tonePlayer.SetDeviceID(tone == kRing ? m_ctx.audio.GetRingDeviceID() : m_ctx.audio.GetOutputDeviceID());
  m_tonePlayer.SetFadeIn(tone == kRing);
  // The ring tone is an event to the desktop; the call's own tones are the call.
  m_tonePlayer.SetRole(tone == kRing ? qx::AudioRole::Event : qx::AudioRole::Phone);
  m_tonePlayer.SetVolume(m_ctx.audio.GetSpeakerAttenuation());
  m_tonePlayer.Play();
}

// Handles at most one digit a call and waits while the last one sounds. The digit leaves the queue
// before it is checked, so an unknown character costs one turn and cannot block those behind it.
void TSoundEngine::playNextDigit(const std::optional<TSoundCallInfo>& selected) {
  if (m_digits.empty() || m_digitPlayer.IsPlaying()) return;
  const char c = m_digits.front();
  m_digits.erase(0, 1);
  const int index = foundation::DtmfKeyIndex(c);
  if (index < 0) return;
  const foundation::TSettings& v = m_ctx.settings;
  if (selected && selected->state == mlcsConnected && v.DTMF_PlayRemote) m_ctx.calls.SendDtmf(*selected, c);
  if (!v.DTMF_PlayLocal) return;
  if (!m_digitPlayer.LoadFromStream(m_ctx.resources.Dtmf(index))) return;
  m_digitPlayer.SetDeviceID(m_ctx.audio.GetOutputDeviceID());
  m_digitPlayer.SetVolume(m_ctx.audio.GetSpeakerAttenuation());
  m_digitPlayer.Play();
}

void TSoundEngine::devicesChanged() {
  m_tonePlayer.SetDeviceID(m_tone == kRing ? m_ctx.audio.GetRingDeviceID() : m_ctx.audio.GetOutputDeviceID());
  // The tones loop: one that stopped failed on a device that went (the
  // whole sound server, say). It starts again on the device now in use.
  if (m_tone != kNone && !m_tonePlayer.IsPlaying()) {
    // switchTone returns at once for an unchanged tone, so m_tone is cleared first to force a
    // reload.
    const uint8_t tone = m_tone;
    m_tone = kNone;
    switchTone(tone);
  }
}

// Digits take the attenuation when they start, so only the running tone is updated.
void TSoundEngine::levelsChanged() { m_tonePlayer.SetVolume(m_ctx.audio.GetSpeakerAttenuation()); }

}  // namespace quorix::engine
