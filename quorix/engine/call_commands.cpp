/*
 * Turns keys, handset buttons, hotkeys, links and messages from the SIP side into work on the
 * lines, mostly on the call of the active line. A command looks up the line manager and the SIP
 * engine afresh, because either may be absent, and then picks its action by the state of the call.
 * Where the library has a call, the engine is asked by SIP handle; where it has none, an event is
 * posted to the TMyCall, which acts on it at its next tick. Most callbacks in m_context are
 * optional and tested before use. Only UsbKeyEvent moves itself to the thread of m_guard; the
 * other methods run on the thread that calls them.
 */
#include "quorix/engine/call_commands.h"

#include <QMetaObject>
#include <QThread>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "quorix/engine/accounts.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/engine_windows.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::engine {

using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "PE", text);
}

// pop_back on an empty string is undefined, and Backspace can arrive with nothing left to delete.
void DropLast(std::string& text) {
  if (!text.empty()) text.pop_back();
}

// The audio resource slot of the callback tone.
constexpr int kCallbackToneSlot = 2;

}  // namespace

// m_guard is the context object of the timer connection and of queued handset keys. It belongs to
// the thread that runs this constructor, so that thread becomes the one on which handset keys are
// handled.
TCallCommands::TCallCommands(TCallCommandContext context)
    : m_context(std::move(context)), m_guard(std::make_unique<QObject>()) {
  // One start gives one run: a deferred handset command must not repeat.
  m_usbTimer.setSingleShot(true);
  QObject::connect(&m_usbTimer, &QTimer::timeout, m_guard.get(), [this] { TimerUsbHelperTimer(); });
}

// When m_guard goes, Qt cuts its connections and discards calls still queued to it, so no lambda
// is run later with a this that no longer exists.
TCallCommands::~TCallCommands() = default;

// An empty function and a function that returns null look the same to the callers: both mean there
// are no lines for now.
TLineManager* TCallCommands::Lines() const { return m_context.lines ? m_context.lines() : nullptr; }
TMySipEngine* TCallCommands::Sip() const { return m_context.sip ? m_context.sip() : nullptr; }

// Null has three causes: no line manager, no active line, or an active line without a call.
// Callers treat them alike, and several go on to open a new line.
TMyCall* TCallCommands::SelectedCall() const {
  TLineManager* lines = Lines();
  if (lines == nullptr) return nullptr;
  const int line = lines->GetActiveLine();
  return line == kNoLine ? nullptr : lines->FindCallByLine(line);
}

void TCallCommands::NotAvailable() { ShowNotAvailable(m_context.showDisplayMessage); }

// ---- Calls ---------------------------------------------------------------

bool TCallCommands::MakeCall(const std::string& target, int slot, bool accountGiven, bool skipDialingRules,
                             const std::string& callGuid) {
  // Returns false when nothing was dialled. The checks on lines, account and number come before
  // the hold below, so a refused number leaves the running calls as they are.
  std::string text = foundation::TrimText(target);
  // A leading "#" with a digit picks the account: "#2100" gives slot 2 and dials "100". With
  // another character behind it only the "#" goes, and a lone "#" stays. With accountGiven the
  // text is taken as it stands.
  if (!accountGiven && text.size() > 1 && text[0] == '#') {
    // The cast is needed because isdigit is undefined for a negative char, which any byte above
    // 127 may be.
    if (std::isdigit(static_cast<unsigned char>(text[1]))) {
      slot = text[1] - '0';
      text.erase(0, 2);
    } else {
      text.erase(0, 1);
    }
  }
  TLineManager* lines = Lines();
  TAccountManager* accounts = m_context.accounts ? m_context.accounts() : nullptr;
  if (lines == nullptr || accounts == nullptr) return false;
  TUserAccount* account = nullptr;
  // The slot may come from a typed digit, so its range is tested before the account is fetched.
  if (slot >= 0 && slot < accounts->UsableSlots()) account = accounts->GetAccount(slot);
  // The asked-for account counts only while it is registered.
  const bool asked = account != nullptr && account->GetState() == masRegistered;
  // Falls back to the first enabled slot when the wanted one is out of range, has no account or is
  // not registered. asked stays false then, and the dialing rules may still choose another
  // account.
  if (!asked) {
    const int first = lines->FirstEnabledSlot();
    account = first == kNoSlot ? nullptr : accounts->GetAccount(first);
  }
  if (account == nullptr || text.empty()) return false;
  // A text that is not empty may still hold nothing that can be dialled, so the filtered number is
  // tested again.
  const std::string number = foundation::FilterDialString(text, m_context.settings.Vars.DialNumericOnly);
  if (number.empty()) {
    Log("MakeCall: nothing to dial in \"" + text + "\"", TLogSystem::kWarning);
    return false;
  }
  lines->HoldAllConnectedCalls();
  const int line = lines->AddOutgoingCall({.slot = account->GetSlot(),
                                           .target = number,
                                           .dialImmediately = true,
                                           .skipDialingRules = skipDialingRules,
                                           .guid = callGuid});
  if (line == kNoLine) return false;
  // The dialing rules' account choice must not override the one asked for.
  if (asked)
    if (TMyCall* call = lines->FindCallByLine(line)) call->SetForcedSlot(account->GetSlot());
  if (m_context.showPhone) m_context.showPhone();
  return true;
}

// Makes the checks itself before calling MakeCall, whose plain false could not tell the user which
// reason applied. Each refusal writes a log line and shows its own text.
void TCallCommands::DialLink(const std::string& target) {
  const foundation::TSettings& v = m_context.settings.Vars;
  const auto tell = [this](const char* ident) {
    if (m_context.showDisplayMessage) m_context.showDisplayMessage(foundation::GetSpecialLangStr("Phone", ident));
    if (m_context.showPhone) m_context.showPhone();
  };
  // This form serves for the check and for the report of a missed link. MakeCall is given the
  // untouched target, since it reads the account digit behind "#" itself.
  const std::string address = foundation::StripHashDigitPrefix(foundation::TrimText(target));
  if (!foundation::IsDialableAddress(address, !v.StripSipSuffix, v.DialNumericOnly)) {
    Log("Link refused: \"" + target + "\" is no address to dial", TLogSystem::kWarning);
    tell("strLinkNoAddress");
    return;
  }
  TLineManager* lines = Lines();
  // Without a line manager this test is passed over; MakeCall then returns false and the link is
  // reported below.
  if (lines != nullptr && lines->GetFreeOutgoingLine() == kNoLine) {
    Log("Link to \"" + target + "\" not dialled: every line is busy", TLogSystem::kWarning);
    tell("strLinkAllLinesBusy");
    return;
  }
  // The address and the free line are settled by now, so a false is put down to the accounts. Slot
  // 0 is only a wish here: a "#" digit replaces it, and an unregistered account gives way to the
  // first enabled one.
  if (!MakeCall(target, 0, false, false)) {
    Log("Link to \"" + target + "\" not dialled: no account can call", TLogSystem::kWarning);
    tell("strAccountNoSipAccountEnabled");
    // The display's line alone is missed and names no address.
    if (m_context.linkWithoutAccount) m_context.linkWithoutAccount(address);
  }
}

// Serves Enter, Ctrl+A and the handset's off-hook key. What it does depends on the call: answer an
// offered one, send off typed digits, repeat the last number on an empty line, or start a prepared
// transfer.
void TCallCommands::AcceptOrDial() {
  TLineManager* lines = Lines();
  if (lines == nullptr) return;
  TMyCall* call = SelectedCall();
  if (call == nullptr) {
    // A configured single number is dialled at once; otherwise an empty line opens and waits for
    // digits.
    const std::string& dialOnly = m_context.settings.Vars.DialOnly_Number;
    if (!dialOnly.empty())
      MakeCall(dialOnly, 0, false, false);
    else
      lines->AddOutgoingCall({});
    return;
  }
  TMySipEngine* sip = Sip();
  // A copy that is adjusted below for the switch only. An outgoing call still in mlcsNew with "12"
  // typed is handled as mlcsDialing, so Enter sends it off instead of being lost.
  TMyLineCallState state = call->GetState();
  // A line opened since the last tick counts as what its queue makes it;
  // so does one whose first digits came since (their dialling is queued).
  if ((state == mlcsNew && call->IsOutgoing()) || (state == mlcsDialtone && !call->GetDialTarget().empty()))
    state = call->GetDialTarget().empty() ? mlcsDialtone : mlcsDialing;
  switch (state) {
    case mlcsOffering:
      if (sip != nullptr) sip->AcceptCall(call->GetSipHandle());
      break;
    // The digits are complete: the call moves on without waiting for more.
    case mlcsDialing:
      call->PostEvent(mlcsProceeding);
      break;
    case mlcsDialtone:
      // The target and its account slot are set before the event is posted, so the call finds both
      // when it starts to dial.
      if (call->GetDialTarget().empty() && !lines->LastDialTarget().empty()) {
        call->SetDialTarget(lines->LastDialTarget());
        call->SetForcedSlot(lines->LastDialSlot());
        call->PostEvent(mlcsDialing);
      }
      break;
    default:
      break;
  }
  // Reads the call's own state again, as the copy may have been changed. This is the second half
  // of TransferActiveLine: the call is held, DialKey has gathered the target, and Enter starts the
  // transfer.
  if (call->GetState() == mlcsOnHold && call->IsTransferPending() && !call->GetTransferTarget().empty())
    call->StartBlindTransfer(true);
}

// Hang-up means different things by state: it ends a line, completes or cancels a transfer, or
// parks a conference.
void TCallCommands::HangUpActiveLine() {
  TMyCall* call = SelectedCall();
  if (call == nullptr) return;
  TMySipEngine* sip = Sip();
  void* handle = call->GetSipHandle();
  // Asked once for the branches below that need a live library call; a line can outlive its SIP
  // call.
  const bool valid = sip != nullptr && sip->IsValidHandle(handle);
  switch (call->GetState()) {
    // In these two states the line is ended through its own event queue and the engine is not
    // asked.
    case mlcsDialtone:
    case mlcsDialing:
      call->PostEvent(mlcsDisconnected);
      break;
    // The library may or may not have a call yet, so either path has to end the line.
    case mlcsProceeding:
      if (valid)
        sip->HangupCall(handle);
      else
        call->PostEvent(mlcsDisconnected);
      break;
    case mlcsOnHold:
      // With a target typed, hanging up sends the transfer. Without one it only takes back the
      // pending transfer, and the call stays on hold; a second press then hangs it up.
      if (call->IsTransferPending()) {
        if (!call->GetTransferTarget().empty()) {
          if (sip != nullptr) sip->TransferCall(handle, call->GetTransferTarget());
        } else {
          call->SetTransferPending(false);
        }
      } else if (sip != nullptr) {
        sip->HangupCall(handle);
      }
      break;
    default:
      if (!valid) break;
      // Hanging up in a conference holds the whole conference instead.
      if (call->IsConferenced()) {
        if (TLineManager* lines = Lines()) lines->HoldConferencedCalls();
      } else {
        sip->HangupCall(handle);
      }
      break;
  }
}

// Ends the given call whatever its state, also out of a conference or a pending transfer, which
// HangUpActiveLine treats differently.
void TCallCommands::HangupCall(TMyCall* call) {
  if (call == nullptr) return;
  TMySipEngine* sip = Sip();
  if (sip != nullptr && sip->IsValidHandle(call->GetSipHandle()))
    sip->HangupCall(call->GetSipHandle());
  else
    // The SIP call is gone: the line still has to end.
    call->PostEvent(mlcsDisconnected);
}

// Does nothing, and says nothing, when the call has no valid handle any more.
void TCallCommands::AcceptCall(TMyCall* call) {
  TMySipEngine* sip = Sip();
  if (call != nullptr && sip != nullptr && sip->IsValidHandle(call->GetSipHandle()))
    sip->AcceptCall(call->GetSipHandle());
}

void TCallCommands::HoldCall(TMyCall* call) {
  // The permission comes first, so the user gets the message even when there is no call to hold.
  if (!m_context.settings.Vars.AllowHold) {
    NotAvailable();
    return;
  }
  TMySipEngine* sip = Sip();
  if (call != nullptr && sip != nullptr && sip->IsValidHandle(call->GetSipHandle()))
    sip->HoldCall(call->GetSipHandle());
}

// Does not look at AllowHold: a call that is already held can be taken back after the permission
// was switched off.
void TCallCommands::UnholdCall(TMyCall* call) {
  TMySipEngine* sip = Sip();
  if (call != nullptr && sip != nullptr && sip->IsValidHandle(call->GetSipHandle()))
    sip->UnholdCall(call->GetSipHandle());
}

void TCallCommands::BlindTransfer(TMyCall* call, const std::string& target) {
  if (call == nullptr) return;
  // Logged before the target is tested, so a transfer without a target shows in the log although
  // nothing is sent.
  Log("Blind Transfer: \"" + call->GetRemoteParty() + "\" -> \"" + target + "\"");
  TMySipEngine* sip = Sip();
  if (!target.empty() && sip != nullptr) sip->TransferCall(call->GetSipHandle(), target);
}

// The tone is generated at the first consultation transfer and kept; later calls return the same
// bytes. TransferActiveLine passes their address to the engine, so the buffer must not be a
// temporary.
const std::vector<uint8_t>& TCallCommands::CallbackTone() {
  if (m_callbackTone.empty()) {
    // Only this slot's tone, made as the audio resources make it.
    const auto list = foundation::TAudioResources::ToneListOfSlot(kCallbackToneSlot);
    foundation::TMemoryStream wav;
    // The second argument is the last index of the list, not its length: three tones give 2.
    foundation::GenerateTones(list, int(list.size()) - 1, true, &wav, 25);
    m_callbackTone = wav.Bytes();
  }
  return m_callbackTone;
}

// Has two paths. A consultation call gets a tone played to it, and PlaybackDone notes its end. An
// ordinary call is marked and held; DialKey then collects the target, and AcceptOrDial or
// HangUpActiveLine sends it.
void TCallCommands::TransferActiveLine() {
  if (!m_context.settings.Vars.AllowTransfer) {
    NotAvailable();
    return;
  }
  TMyCall* call = SelectedCall();
  if (call == nullptr || call->IsConferenced()) return;
  if (call->GetState() != mlcsConnected && call->GetState() != mlcsOnHold) return;
  TMySipEngine* sip = Sip();
  if (sip == nullptr) return;
  void* handle = call->GetSipHandle();
  if (call->IsConsultationCall()) {
    // The caller on hold hears that the callback is there; the end of the
    // tone completes the transfer.
    const std::vector<uint8_t>& tone = CallbackTone();
    // The lambda keeps the handle and not the TMyCall pointer, since the call may end while the
    // tone is still playing.
    sip->SetAudioPlaybackBuffer(handle, tone.data(), uint32_t(tone.size()), kCallbackToneVolume,
                                kCallbackToneVolume, 1, [this, handle] { PlaybackDone(handle); });
    return;
  }
  // Marked before the hold is requested, so the flag is already there when the call reaches
  // mlcsOnHold and the next digits go to the transfer target.
  call->SetTransferPending(true);
  sip->HoldCall(handle);
}

// Finds the call again by its handle; null means it ended during the tone, and there is nothing
// left to mark.
void TCallCommands::PlaybackDone(void* sipHandle) {
  TLineManager* lines = Lines();
  TMyCall* call = lines != nullptr ? lines->FindCallBySipHandle(sipHandle) : nullptr;
  if (call == nullptr) return;
  call->SetAnnouncementPlayed(true);
  if (m_context.showDisplayMessage)
    m_context.showDisplayMessage(foundation::LanguageTexts().GetGlobals().CallbackEstablished);
}

void TCallCommands::DisconnectAllLines() {
  if (TLineManager* lines = Lines()) lines->DisconnectAllLines();
}

void TCallCommands::LineClick(int line) {
  Log("LineClick: LineID = " + foundation::HexText(unsigned(line)));
  TLineManager* lines = Lines();
  // Lines count from 1 to MaxLines. With MaxLines at 4, Ctrl+5 still arrives here and is dropped.
  if (lines != nullptr && line > 0 && line <= m_context.settings.Vars.MaxLines) lines->SwitchToLine(line);
}

// One key can do two things: it is queued as a DTMF digit whatever the call state, and it may
// extend a number being entered. In a connected call only the first has an effect.
void TCallCommands::DialKey(char c) {
  if (foundation::DtmfKeyIndex(c) >= 0 && m_context.queueDigit) m_context.queueDigit(c);
  if (!foundation::IsDialChar(c)) return;
  TLineManager* lines = Lines();
  if (lines == nullptr) return;
  TMyCall* call = SelectedCall();
  // The first key opens the line and is already its first digit.
  if (call == nullptr) {
    lines->AddOutgoingCall({.target = std::string(1, c)});
    return;
  }
  switch (call->GetState()) {
    case mlcsNew:
    case mlcsDialtone:
      // The call moves on with the next tick: keys typed before then are
      // added to what it will dial, none is lost or added twice.
      if (call->IsIncoming()) break;
      // Appends to what is there: "12" and the key 3 give "123".
      call->SetDialTarget(call->GetDialTarget() + c);
      call->PostEvent(mlcsDialing);
      break;
    case mlcsDialing:
      call->SetDialTarget(call->GetDialTarget() + c);
      break;
    // On a held call digits count only while a transfer waits for its target; otherwise they
    // change nothing here.
    case mlcsOnHold:
      if (call->IsTransferPending()) call->SetTransferTarget(call->GetTransferTarget() + c);
      break;
    default:
      break;
  }
}

// Uses the first line of the trimmed clipboard only, reduced to characters that can be dialled.
// Text pasted during a connected call is dropped.
void TCallCommands::PasteNumber() {
  const std::string clip = m_context.clipboardText ? m_context.clipboardText() : std::string();
  const std::vector<std::string> textLines = foundation::SplitLines(foundation::TrimText(clip));
  const std::string text = textLines.empty() ? std::string() : foundation::FilterDialChars(textLines.front());
  TLineManager* lines = Lines();
  if (lines == nullptr) return;
  if (text.empty()) {
    // Nothing in the clipboard can be dialled: say so instead.
    if (m_context.showDisplayMessage)
      m_context.showDisplayMessage(foundation::GetSpecialLangStr("Phone", "strNothingToDial"));
    return;
  }
  TMyCall* call = SelectedCall();
  const TMyLineCallState state = call != nullptr ? call->GetState() : mlcsIdle;
  // A held call keeps its state, and the number goes to a new line; the digits are not added to a
  // pending transfer.
  if (call == nullptr || state == mlcsOnHold) {
    lines->AddOutgoingCall({.slot = kNoSlot, .target = text});
  } else if (state == mlcsDialtone) {
    // The event only waits in the call's queue, so the target set after it is in place by the time
    // the call acts.
    call->PostEvent(mlcsDialing);
    call->SetDialTarget(call->GetDialTarget() + text);
  } else if (state == mlcsDialing) {
    call->SetDialTarget(call->GetDialTarget() + text);
  }
}

void TCallCommands::Redial() {
  TLineManager* lines = Lines();
  if (lines == nullptr || lines->LastDialTarget().empty()) return;
  // A copy, because dialling may change the number the line manager remembers while it is still in
  // use here.
  const std::string last = lines->LastDialTarget();
  TMyCall* call = SelectedCall();
  if (call == nullptr) {
    // The account counts as given, so the last slot is asked for again and a leading "#" is not
    // read as an account prefix.
    MakeCall(last, lines->LastDialSlot(), true, false);
  } else if (call->GetState() == mlcsDialtone) {
    // On an open line the last number replaces what was typed, and the call keeps its own account.
    call->PostEvent(mlcsDialing);
    call->SetDialTarget(last);
  } else if (call->GetState() == mlcsDialing) {
    call->SetDialTarget(last);
  }
}

// Works on the latest offered call, which need not be the one on the active line.
void TCallCommands::BanOfferingCaller() {
  TLineManager* lines = Lines();
  TMyCall* call = lines != nullptr ? lines->GetLatestOfferingCall() : nullptr;
  if (call == nullptr) return;
  // The caller as the library names it, which is what incoming calls are
  // checked against; the party text may have lost its host.
  std::string party;
  if (TMySipEngine* sip = Sip()) {
    // Asked before the hang-up, while the handle still stands for the call.
    party = sip->GetRemoteTarget(call->GetSipHandle());
    sip->HangupCall(call->GetSipHandle());
  }
  if (party.empty()) party = call->GetRemoteParty();
  std::set<std::string>* banned = m_context.bannedList ? m_context.bannedList() : nullptr;
  // The call has been refused by now even if there is no list to write to.
  if (banned == nullptr || party.empty()) return;
  Log("Caller banned: \"" + party + "\"");
  // The list is a set, so banning a caller again leaves one entry; the change is announced all the
  // same.
  banned->insert(party);
  if (m_context.bannedListChanged) m_context.bannedListChanged();
}

// ---- Feature switches ----------------------------------------------------

void TCallCommands::ToggleMute() {
  foundation::TSettings& v = m_context.settings.Vars;
  if (!v.AllowMute) {
    NotAvailable();
    return;
  }
  // With a handler the flag is left to it, and only the wish is passed on. Without one the setting
  // itself is flipped.
  if (m_context.setMute)
    m_context.setMute(!v.State_Mute);
  else
    v.State_Mute = !v.State_Mute;
}

// The state is a reference into the settings. When the feature is not allowed it is forced off and
// not just left alone, so an "on" from before the permission went cannot remain.
void TCallCommands::ToggleState(bool allowed, bool& state) {
  if (allowed) {
    state = !state;
    return;
  }
  state = false;
  NotAvailable();
}

void TCallCommands::ToggleDND() {
  foundation::TSettings& v = m_context.settings.Vars;
  ToggleState(v.AllowDND, v.State_DND);
}

void TCallCommands::ToggleAutoAnswer() {
  foundation::TSettings& v = m_context.settings.Vars;
  ToggleState(v.AllowAutoAnswer, v.State_AA);
}

void TCallCommands::ToggleAutoConference() {
  foundation::TSettings& v = m_context.settings.Vars;
  ToggleState(v.AllowAutoConference, v.State_AC);
}

void TCallCommands::ToggleConference() {
  if (!m_context.settings.Vars.AllowConference) {
    NotAvailable();
    return;
  }
  TLineManager* lines = Lines();
  if (lines == nullptr) return;
  // Decided by the lines themselves and not by a flag kept here, so the switch stays right when a
  // conference ends in another way.
  if (lines->HasConferencedCall())
    lines->LeaveConference();
  else
    lines->StartConference();
}

void TCallCommands::ToggleLoudspeaker() {
  // Flips even when no engine or audio settings are there; the library is told only if both exist.
  m_loudspeaker = !m_loudspeaker;
  foundation::TMyNewAudioSettings* audio = m_context.audio ? m_context.audio() : nullptr;
  TMySipEngine* sip = Sip();
  // The library plays to the ring device as well while the flag is set.
  if (sip != nullptr && audio != nullptr) sip->AudioSetSecondaryOutputAudioDeviceID(uint32_t(audio->GetRingDeviceID()), m_loudspeaker);
  Log(std::string("Switching LOUD = ") + (m_loudspeaker ? "ON" : "OFF"));
}

void TCallCommands::ToggleRecording() {
  if (!m_context.settings.Vars.AllowRecording) {
    NotAvailable();
    return;
  }
  TEngineRecorder* recorder = m_context.recorder ? m_context.recorder() : nullptr;
  // The recorder knows whether it runs, so no second flag has to be kept in step.
  if (recorder != nullptr && recorder->Recording()) {
    StopRecording();
    return;
  }
  // As the record button, which is enabled only then: a call that never
  // connected has nothing to record.
  TLineManager* lines = Lines();
  if (lines != nullptr && lines->HasConnectedCall()) StartRecording(std::string());
}

// Can be called without ToggleRecording, so it tests the permission and a running recording
// itself. Unlike the toggle it does not ask for a connected call, only for a selected one.
void TCallCommands::StartRecording(const std::string& fileName) {
  TEngineRecorder* recorder = m_context.recorder ? m_context.recorder() : nullptr;
  if (recorder == nullptr) {
    Log("Recording: no recorder", TLogSystem::kWarning);
    return;
  }
  if (recorder->Recording() || !m_context.settings.Vars.AllowRecording) return;
  TMyCall* call = SelectedCall();
  if (call == nullptr) return;
  recorder->Start(call->GetAccountSlot(), call->GetLocalParty(), call->GetRemoteParty(), call->IsOutgoing(),
                  fileName);
}

void TCallCommands::StopRecording() {
  TEngineRecorder* recorder = m_context.recorder ? m_context.recorder() : nullptr;
  // A stop without a running recording is ignored.
  if (recorder != nullptr && recorder->Recording()) recorder->Stop();
}

// ---- Keys ------------------------------------------------------------------

bool TCallCommands::IsKeyboardBlocked() const {
  // A missing engineRunning counts as an engine that is not running, so the keyboard is blocked
  // then.
  return m_context.settings.Vars.KeyboardDisabled || !(m_context.engineRunning && m_context.engineRunning());
}

// True means the key was used up; false leaves it to the caller. Most keys ask for an exact set of
// modifiers, so Ctrl+End, for example, is not a hang-up.
bool TCallCommands::GuiKeyDown(int key, Qt::KeyboardModifiers modifiers) {
  // Keys of the number block carry a modifier of their own.
  modifiers &= ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
  const bool none = modifiers == Qt::NoModifier;
  const bool onlyCtrl = modifiers == Qt::ControlModifier;
  const bool onlyShift = modifiers == Qt::ShiftModifier;
  // Comes before the blocked test, so the window can be closed with the keyboard disabled, and
  // before the switch, where F4 alone has another meaning.
  if (key == Qt::Key_F4 && (modifiers & Qt::AltModifier)) {
    if (m_context.closePhoneWindow) m_context.closePhoneWindow();
    return true;
  }
  // A blocked keyboard dials nothing, and no key works a call either.
  if (IsKeyboardBlocked()) return false;
  foundation::TMyNewAudioSettings* audio = m_context.audio ? m_context.audio() : nullptr;
  // Both levels are set again each time, one of them with step 0. TAudioSettings clamps them and
  // reports changes only: a speaker level of 98 raised by 5 ends at 100. The result is false, so
  // an arrow key also goes on to the caller.
  auto levels = [&](int microphoneStep, int speakerStep) {
    if (audio == nullptr) return false;
    audio->SetMicrophoneAttenuation(audio->GetMicrophoneAttenuation() + microphoneStep);
    audio->SetSpeakerAttenuation(audio->GetSpeakerAttenuation() + speakerStep);
    // The audio settings' observer hands the new levels to the library.
    return false;
  };
  switch (key) {
    case Qt::Key_End:
      if (!none) return false;
      HangUpActiveLine();
      return true;
    // Deletes one character of the number being entered, or with Shift all of it. "123" becomes
    // "12", or empty with Shift.
    case Qt::Key_Backspace: {
      TMyCall* call = SelectedCall();
      if (call == nullptr) return true;
      // A consultation call is not ended by Backspace, even with nothing left to delete.
      const bool consultation = call->IsConsultationCall();
      if (call->GetState() == mlcsDialing) {
        std::string target = call->GetDialTarget();
        // Deleting the last digit leaves an empty line open; only the next press ends it.
        if (target.empty()) {
          if (!consultation) call->PostEvent(mlcsDisconnected);
        } else {
          if (onlyShift)
            target.clear();
          else
            DropLast(target);
          call->SetDialTarget(target);
        }
      } else if (call->GetState() == mlcsDialtone && !consultation) {
        call->PostEvent(mlcsDisconnected);
      }
      // A held call with a pending transfer edits the transfer target instead; emptying it does
      // not cancel the transfer.
      if (call->GetState() == mlcsOnHold && call->IsTransferPending()) {
        std::string target = call->GetTransferTarget();
        if (onlyShift)
          target.clear();
        else
          DropLast(target);
        call->SetTransferTarget(target);
      }
      return true;
    }
    case Qt::Key_1:
    case Qt::Key_2:
    case Qt::Key_3:
    case Qt::Key_4:
    case Qt::Key_5:
    case Qt::Key_6:
      if (!onlyCtrl) return false;
      LineClick(key - Qt::Key_0);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (!none) return false;
      AcceptOrDial();
      return true;
    case Qt::Key_A:
      if (!onlyCtrl) return false;
      AcceptOrDial();
      return true;
    // The arrows do not look at modifiers: left and right move the microphone, up and down the
    // speaker.
    case Qt::Key_Left:
      return levels(-5, 0);
    case Qt::Key_Right:
      return levels(5, 0);
    case Qt::Key_Up:
      return levels(0, 5);
    case Qt::Key_Down:
      return levels(0, -5);
    case Qt::Key_V:
      if (!onlyCtrl) return false;
      PasteNumber();
      return true;
    case Qt::Key_Space:
      if (!none) return false;
      ToggleMute();
      return true;
    case Qt::Key_F1:
      if (!none) return false;
      if (m_context.openHelp) m_context.openHelp();
      return true;
    case Qt::Key_F2:
      if (!none) return false;
      if (m_context.showSettings) m_context.showSettings(TEngineWindows::kFirstPage);
      return true;
    case Qt::Key_F3:
    case Qt::Key_F4:
      if (!none) return false;
      // One window serves both keys; the argument is true for F3 and false for F4.
      if (m_context.showCallHistoryContacts) m_context.showCallHistoryContacts(key == Qt::Key_F3);
      return true;
    case Qt::Key_F12:
      if (!none) return false;
      ToggleRecording();
      return true;
    default:
      return false;
  }
}

void TCallCommands::GuiKeyPress(char c, bool fromPhoneWindow) {
  // The block applies to keys typed in the phone window; characters from elsewhere are dialled
  // regardless.
  if (fromPhoneWindow && IsKeyboardBlocked()) return;
  DialKey(c);
}

// Holds one command only: another one within kUsbHelperMs replaces it and starts the wait again.
void TCallCommands::UsbDeferred(int command) {
  m_usbCommand = command;
  m_usbTimer.start(kUsbHelperMs);
}

void TCallCommands::TimerUsbHelperTimer() {
  m_usbTimer.stop();
  // Taken and cleared before it is run, so the command may itself lead to a new deferred one
  // without that being wiped out.
  const int command = m_usbCommand;
  m_usbCommand = 0;
  // The numbers are those UsbKeyEvent passes: 1 opens the settings, 2 the same window as F3, and 3
  // hangs up.
  switch (command) {
    case 1:
      if (m_context.showSettings) m_context.showSettings(TEngineWindows::kFirstPage);
      break;
    case 2:
      if (m_context.showCallHistoryContacts) m_context.showCallHistoryContacts(true);
      break;
    case 3:
      HangUpActiveLine();
      break;
    default:
      break;
  }
}

void TCallCommands::UsbKeyEvent(int code) {
  // A handset's plug-in may call from its own thread.
  if (QThread::currentThread() != m_guard->thread()) {
    // The code is copied into the lambda, and the queue keeps the order of the keys. On the second
    // entry the thread matches, so a key is queued once at most.
    QMetaObject::invokeMethod(
        m_guard.get(), [this, code] { UsbKeyEvent(code); }, Qt::QueuedConnection);
    return;
  }
  Log("USB-Key = " + std::to_string(code));
  // Codes 0 to 9 are the digits themselves: 7 becomes the character '7'.
  if (code >= 0 && code <= 9) {
    DialKey(char('0' + code));
    return;
  }
  switch (code) {
    case kUsbStar:
      DialKey('*');
      break;
    case kUsbHash:
      DialKey('#');
      break;
    case kUsbContacts:
      UsbDeferred(2);
      break;
    case kUsbSettings:
    case kUsbSettings2:
      UsbDeferred(1);
      break;
    case kUsbOffHook:
      AcceptOrDial();
      break;
    case kUsbHangUp:
      UsbDeferred(3);
      break;
    case kUsbBackspace:
      // Goes through GuiKeyDown and so obeys a blocked keyboard, as the arrow buttons below do.
      // The digits above go straight to DialKey and do not.
      GuiKeyDown(Qt::Key_Backspace, Qt::NoModifier);
      break;
    case kUsbLineKey: {
      TMyCall* call = SelectedCall();
      if (call == nullptr) break;
      // An offered or held call is brought to the front by switching to its own line; in other
      // states the same button hangs up.
      if (call->GetState() == mlcsOffering || call->GetState() == mlcsOnHold)
        LineClick(call->GetLineID());
      else
        HangUpActiveLine();
      break;
    }
    case kUsbLeft:
      GuiKeyDown(Qt::Key_Left, Qt::NoModifier);
      break;
    case kUsbRight:
      GuiKeyDown(Qt::Key_Right, Qt::NoModifier);
      break;
    case kUsbUp:
      GuiKeyDown(Qt::Key_Up, Qt::NoModifier);
      break;
    case kUsbDown:
      GuiKeyDown(Qt::Key_Down, Qt::NoModifier);
      break;
    default:
      break;
  }
}

// Does not ask whether the keyboard is blocked; a command other than these two is ignored.
void TCallCommands::HotkeyPressed(int command) {
  if (command == kHotkeyHangUp)
    HangUpActiveLine();
  else if (command == kHotkeyShowPhone && m_context.showPhone)
    m_context.showPhone();
}

// ---- From the SIP notifications ------------------------------------------

void TCallCommands::OpenAccessUrl(const std::string& text) {
  // Only the part between the angle brackets is taken as the address. If it is empty, or the
  // setting is off, nothing is opened and nothing logged.
  const std::string url = foundation::TextBetween(foundation::TrimText(text), '<', '>');
  if (!m_context.settings.Vars.DoHandleAccessURL || url.empty()) return;
  // A remote party names this address: nothing but a web page is opened.
  if (!foundation::IsWebPageAddress(url)) {
    Log("Access URL refused (no http or https address): \"" + url + "\"", TLogSystem::kWarning);
    return;
  }
  // An opener given in the context takes the place of the desktop's own.
  foundation::TDesktopOpener& opener = m_context.opener != nullptr ? *m_context.opener : foundation::DesktopOpener();
  if (!opener.Open(url)) Log("Access URL not opened: \"" + url + "\"", TLogSystem::kWarning);
}

void TCallCommands::ProcessApplicationUdpMessage(const std::string& text, const std::string& sender) {
  // A flood of datagrams fills no log.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  // A window of one minute on the steady clock, which a change of the system time does not
  // disturb. The count of skipped datagrams is written when the first one after the window
  // arrives, not when the window ends.
  if (now - m_datagramLogWindowMs >= 60000) {
    if (m_datagramLogs > kDatagramLogsPerMinute)
      Log(std::to_string(m_datagramLogs - kDatagramLogsPerMinute) + " more datagrams were not logged");
    m_datagramLogWindowMs = now;
    m_datagramLogs = 0;
  }
  // Counts each datagram, also those not logged, so the summary is right: with a limit of 10,
  // thirteen datagrams would give "3 more". The text is cut to 200 characters for the log only.
  if (m_datagramLogs++ < kDatagramLogsPerMinute)
    Log("ProcessApplicationUdpMessage: " + text.substr(0, 200) + (sender.empty() ? "" : " from " + sender));
  // Upper or lower case makes no difference to the prefix, and shorter texts are dropped. The
  // handler gets the whole text with the prefix still on it.
  if (text.size() < 3 || foundation::UpperAscii(text.substr(0, 3)) != "WQ,") return;
  if (m_context.applicationMessage)
    m_context.applicationMessage(text, sender);
  else
    Log("No handler for application messages", TLogSystem::kWarning);
}

}  // namespace quorix::engine
