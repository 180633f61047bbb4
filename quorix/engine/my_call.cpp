#include "quorix/engine/my_call.h"

#include <algorithm>
#include <cstdlib>

#include "quorix/engine/accounts.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

using foundation::HexText;
using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "VL", text);
}

const char* const kStateNames[] = {
    "mlcsIdle",      "mlcsOffering",    "mlcsAccepted",    "mlcsDialtone",         "mlcsDialing",
    "mlcsRingBack",  "mlcsBusy",        "mlcsSpecialInfo", "mlcsConnected",        "mlcsProceeding",
    "mlcsOnHold",    "mlcsConferenced", "mlcsOnHoldDependConf", "mlcsOnHoldPendTransfer", "mlcsDisconnected",
    "mlcsNew",       "mlcsUnknown"};

}  // namespace

const char* LineCallStateName(int state) {
  if (state < 0 || state > mlcsUnknown) return "";
  return kStateNames[state];
}

TMyCall::TMyCall(TLineManager& lines, bool incoming)
    : m_lines(lines),
      m_id(foundation::NextSerialNumber()),
      m_guid(foundation::NewGuid()),
      m_outgoing(!incoming),
      m_incoming(incoming),
      m_lastChangeMs(lines.NowMs()),
      m_created(lines.Now()),
      m_customAnonymous(foundation::GetSpecialLangStr("Phone", "strCustomAnonymous")),
      m_companions(std::make_unique<TCallCompanions>()) {}

TMyCall::~TMyCall() = default;

void TMyCall::SetCompanions(std::unique_ptr<TCallCompanions> companions) {
  if (companions) m_companions = std::move(companions);
}

// ---- Queries -----------------------------------------------------------

bool TMyCall::ValidHandle(void* handle) const {
  TMySipEngine* sip = m_lines.Sip();
  return handle != nullptr && sip != nullptr && sip->IsValidHandle(handle);
}

bool TMyCall::HasAudio() const {
  TMySipEngine* sip = m_lines.Sip();
  return sip != nullptr && m_sipHandle != nullptr && sip->IsAudioCall(m_sipHandle);
}

bool TMyCall::HasVideo() const {
  if (m_specialHandle != nullptr) return true;
  TMySipEngine* sip = m_lines.Sip();
  return sip != nullptr && m_sipHandle != nullptr && sip->IsVideoCall(m_sipHandle);
}

TCallInfo TMyCall::Info() const {
  return TCallInfo{.line = m_line,
                   .state = m_state,
                   .incoming = m_incoming,
                   .accountSlot = m_slot,
                   .id = m_id,
                   .dialTarget = m_dialTarget,
                   .transferTarget = m_transferTarget,
                   .remoteParty = m_parties.remoteParty,
                   .localParty = m_parties.localParty,
                   .callingUri = m_parties.callingUri,
                   .callingName = m_parties.callingName,
                   .calledUri = m_parties.calledUri,
                   .calledName = m_parties.calledName,
                   .createdTime = m_created,
                   .connectedTime = m_connectedTime,
                   .disconnectedTime = m_disconnectedTime,
                   .codecId = m_codec,
                   .codecName = GetCodecName(),
                   .endReason = m_endReason,
                   .conferenced = m_conferenced,
                   .answeringMachineActive = !m_companions->AnsweringMachineInactive(),
                   .transferPending = m_transferPending,
                   .consultation = m_consultation,
                   .blindTransferArmed = m_blindArmed,
                   .isConsultation = m_isConsultation,
                   .announcementPlayed = m_announcementPlayed,
                   .hasAudio = HasAudio(),
                   .hasVideo = HasVideo()};
}

void* TMyCall::GetVideoHandle() const { return m_specialHandle != nullptr ? m_specialHandle : m_sipHandle; }

// ---- Written from outside ------------------------------------------------

void TMyCall::PostEvent(uint8_t event) { m_events.push_back(uint8_t(event & 0x7F)); }

bool CallHasEnded(TMyLineCallState state, bool endQueued) {
  switch (state) {
    case mlcsIdle:
    case mlcsDisconnected: return true;
    case mlcsOffering:
    case mlcsProceeding:
    case mlcsRingBack:
    case mlcsBusy:
    case mlcsConnected:
    case mlcsOnHold: return endQueued;
    default: return false;
  }
}

bool TMyCall::HasEnded() const {
  return CallHasEnded(m_state, std::find(m_events.begin(), m_events.end(), mlcsDisconnected) != m_events.end());
}

void TMyCall::SetDialTarget(const std::string& target) {
  m_dialTarget = target;
  m_lastChangeMs = m_lines.NowMs();
  UpdateParties();
}

void TMyCall::SetTransferTarget(const std::string& target) {
  if (m_transferPending || m_consultation) m_transferTarget = target;
}

void TMyCall::StartBlindTransfer(bool immediate) {
  m_blindArmed = true;
  m_blindCounter = immediate ? kBlindTransferLimit : 0;
}

void TMyCall::SetConferenced(bool on) {
  m_conferenced = on;
  if (on) m_wasConferenced = true;
}

void TMyCall::StartSpecialCall(const std::string& uri) {
  if (m_specialHandle != nullptr) return;
  TMySipEngine* sip = m_lines.Sip();
  TAccountManager* accounts = m_lines.Accounts();
  TUserAccount* account = accounts != nullptr ? accounts->GetAccount(m_slot) : nullptr;
  if (sip == nullptr || account == nullptr) return;
  m_specialHandle = sip->CreateCall(account->Handle(), uri, false, true, false);
  if (m_specialHandle != nullptr) sip->SetTransactionUserData(m_specialHandle, -m_line);
}

void TMyCall::HangUpSpecialCall() {
  if (m_specialHandle == nullptr) return;
  if (ValidHandle(m_specialHandle)) m_lines.Sip()->HangupCall(m_specialHandle);
  m_specialHandle = nullptr;
}

// ---- Stepping ------------------------------------------------------------

void TMyCall::NotifyStateChanged() {
  Log("Call[ID=" + HexText(m_id) + "] LineID=" + HexText(m_line) + " (" + LineCallStateName(m_state) + ")");
  m_changed = true;
}

void TMyCall::BroadcastIfChanged() {
  if (!m_changed) return;
  m_changed = false;
  foundation::BroadcastEvent(foundation::leCallStateChanged, this, 0);
}

void TMyCall::GoTo(TMyLineCallState state) {
  SetState(state);
  NotifyStateChanged();
}

int64_t TMyCall::NextWorkMs(int64_t nowMs) const {
  const bool settled = m_state == mlcsConnected || m_state == mlcsOnHold;
  if (!settled || !m_events.empty() || m_changed || m_consultation || m_isConsultation || m_blindArmed ||
      m_transferPending || m_transferRunning || m_companions->StepHasWork())
    return nowMs;
  return kNoWork;
}

void TMyCall::Dispatch() {
  m_isConsultation = m_lines.FindCallByConsultID(m_id) != nullptr;
  if (m_state == mlcsDisconnected) {
    Log("CALL IS DISCONNECTED. SETTING STATE TO IDLE...");
    m_events.push_back(mlcsIdle);
  }
  while (!m_events.empty()) {
    Log("CALL DISPATCHER: " + std::to_string(m_events.size()));
    const uint8_t event = m_events.front();
    m_events.pop_front();
    ProcessEvent(event);
    BroadcastIfChanged();
  }
  if (m_consultation) {
    ProcessEvent(m_state);
    BroadcastIfChanged();
  }
  if (m_blindArmed) BlindTransferStep();
  BroadcastIfChanged();
  if (m_state != mlcsIdle) {
    if (m_incoming)
      m_companions->AnsweringMachineStep();
    else
      m_companions->PostDialStep();
  }
  CheckTimeouts();
}

void TMyCall::SettleSlot() {
  if (m_lines.Accounts() == nullptr || m_slot != kNoSlot) return;
  const int first = m_lines.FirstEnabledSlot();
  if (first != kNoSlot) m_slot = first;
}

void TMyCall::ProcessEvent(uint8_t e) {
  if (m_state == mlcsIdle) return;
  SettleSlot();
  if (m_state == mlcsNew) {
    if (m_outgoing && AutoDial()) {
      GoTo(mlcsDialtone);
    } else if (m_outgoing && e == mlcsDialtone) {
      GoTo(mlcsDialtone);
      return;
    } else if (m_incoming && e == mlcsOffering) {
      GoTo(mlcsOffering);
      return;
    } else if (e == mlcsDisconnected) {
      // A call ended before its first event must not linger.
      GoTo(mlcsDisconnected);
    }
  }
  if (m_state == mlcsOffering) {
    if (e == mlcsOffering) return;
    if (e == mlcsConnected) {
      GoTo(mlcsConnected);
      return;
    }
    if (e == mlcsDisconnected) GoTo(mlcsDisconnected);
  }
  if (m_state == mlcsDialtone) {
    if (AutoDial()) {
      GoTo(mlcsDialing);
    } else if (e == mlcsDialtone) {
      return;
    } else if (e == mlcsDialing) {
      GoTo(mlcsDialing);
      return;
    } else if (e == mlcsDisconnected) {
      GoTo(mlcsDisconnected);
    }
  }
  if (m_state == mlcsDialing) {
    if (AutoDial()) {
      GoTo(mlcsProceeding);
    } else if (e == mlcsDialing) {
      return;
    } else if (e == mlcsProceeding && !m_dialImmediately) {
      GoTo(mlcsProceeding);
    } else if (e == mlcsDisconnected) {
      GoTo(mlcsDisconnected);
    }
  }
  if (m_state == mlcsProceeding) {
    m_dialImmediately = false;
    // A call that is ending is not placed (again).
    if (!ValidHandle(m_sipHandle) && e != mlcsDisconnected) PlaceCall();
    // A placement that failed has ended the call already.
    if (m_state != mlcsProceeding) return;
    if (e == mlcsRingBack) {
      GoTo(mlcsRingBack);
      return;
    }
    if (CallProgress(e)) return;
  }
  if (m_state == mlcsRingBack && CallProgress(e)) return;
  if (m_state == mlcsBusy && e == mlcsDisconnected) {
    GoTo(mlcsDisconnected);
    return;
  }
  if (m_state == mlcsConnected) {
    if (e == mlcsDisconnected) {
      GoTo(mlcsDisconnected);
      return;
    }
    if (e == mlcsOnHold) GoTo(mlcsOnHold);
  }
  if (m_state == mlcsOnHold) {
    if (e == mlcsConnected) {
      m_transferPending = false;
      GoTo(mlcsConnected);
      return;
    }
    if (e == mlcsDisconnected) {
      m_transferPending = false;
      GoTo(mlcsDisconnected);
      return;
    }
    if (m_consultation) ConsultationStep();
  }
  if (m_state == mlcsDisconnected) {
    Log("CALL DISPATCHER: DISCONNECTED -> IDLE");
    GoTo(mlcsIdle);
  }
}

bool TMyCall::CallProgress(uint8_t e) {
  switch (e) {
    case mlcsConnected:
      GoTo(mlcsConnected);
      return true;
    case mlcsDisconnected:
      GoTo(mlcsDisconnected);
      return true;
    case mlcsBusy:
      GoTo(mlcsBusy);
      return true;
    default:
      return false;
  }
}

// ---- Placing the SIP call ------------------------------------------------

void TMyCall::PlacementFailed(const std::string& why) {
  Log("Call[ID=" + HexText(m_id) + "] not placed: " + why, TLogSystem::kError);
  m_endReason = cerNotPlaced;
  GoTo(mlcsDisconnected);
}

void TMyCall::PlaceCall() {
  const TLineManager::TDialTarget target = m_lines.ResolveDialTarget(m_dialTarget, m_skipDialingRules);
  SetDialTarget(foundation::StripHashDigitPrefix(m_dialTarget));
  if (target.uri.empty() || target.slot == kNoSlot) {
    PlacementFailed(target.uri.empty() ? "no target" : "no usable account");
    return;
  }
  if (target.slot != 0 && target.slot != m_slot) m_slot = target.slot;
  if (m_forcedSlot != kNoSlot) m_slot = m_forcedSlot;
  m_resolvedUri = target.uri;

  const foundation::TSettings& v = m_lines.Vars();
  TAccountManager* accounts = m_lines.Accounts();
  TUserAccount* account = accounts != nullptr ? accounts->GetAccount(m_slot) : nullptr;
  bool anonymous = false;
  if (v.AnonymousAvailble)
    anonymous = v.AnonymousCallsActivated || (account != nullptr && account->Settings().anonymousCalls);
  Log("Initiate call [Uri=" + m_resolvedUri + "] [Slot=" + HexText(m_slot) + "] [Anonymous=" +
      (anonymous ? "True" : "False") + "]");

  std::string placed = m_resolvedUri;
  if (v.PreDialing_Enabled) {
    Log("PreDialing: " + v.TelephoneNumber);
    placed = v.TelephoneNumber;
  }
  TMySipEngine* sip = m_lines.Sip();
  if (sip == nullptr || account == nullptr) {
    PlacementFailed(sip == nullptr ? "no SIP library" : "no account in slot " + std::to_string(m_slot));
    return;
  }
  m_sipHandle = sip->CreateCall(account->Handle(), placed, m_allowAudio, m_allowVideo, anonymous);
  if (m_sipHandle == nullptr) {
    PlacementFailed("the SIP library refused the call");
    return;
  }
  sip->SetTransactionUserData(m_sipHandle, m_line);
  m_lines.SetRedialData(m_dialTarget, m_slot);
}

// ---- States --------------------------------------------------------------

void TMyCall::UpdateParties() {
  TPartySource source;
  source.outgoing = m_outgoing;
  source.dialTarget = m_dialTarget;
  if (TAccountManager* accounts = m_lines.Accounts()) {
    if (const TAccountSettings* s = accounts->GetAccountSettings(m_slot)) {
      source.account.present = true;
      source.account.userName = s->userName;
      source.account.realm = s->realm;
      source.account.displayName = s->displayName;
    }
  }
  // The library forgets an ended call: its last known caller stays.
  if (ValidHandle(m_sipHandle)) m_remoteTarget = m_lines.Sip()->GetRemoteTarget(m_sipHandle);
  source.remoteTarget = m_remoteTarget;
  UpdatePartyTexts(m_parties, source, PartyOptionsFrom(m_lines.Vars(), m_customAnonymous));
}

void TMyCall::SetState(TMyLineCallState state) {
  if (state == m_state) {
    Log("SAME STATE?", TLogSystem::kWarning);
    return;
  }
  const TMyLineCallState previous = m_state;
  m_state = state;
  UpdateParties();
  if (previous == mlcsConnected && state != mlcsConnected) m_conferenced = false;
  const foundation::TSettings& v = m_lines.Vars();
  switch (state) {
    case mlcsOffering:
      if (v.IncomingCallAlert_Enabled && v.ShowIncomingAlertBox && !m_alertShown) {
        if (m_lines.Context().showIncomingAlert) m_lines.Context().showIncomingAlert(*this);
        m_alertShown = true;
      }
      break;
    case mlcsRingBack:
      m_reachedRingBack = true;
      break;
    case mlcsProceeding:
      m_reachedProceeding = true;
      break;
    case mlcsConnected:
      Connected();
      break;
    case mlcsDisconnected:
      Disconnected();
      break;
    default:
      break;
  }
  m_lastChangeMs = m_lines.NowMs();
}

void TMyCall::Connected() {
  m_connected = true;
  if (m_connectedTime == foundation::kEmptyDateTime) m_connectedTime = m_lines.Now();
  const foundation::TSettings& v = m_lines.Vars();
  TLineContext& c = m_lines.Context();
  if (TMySipEngine* sip = m_lines.Sip()) {
    m_codec = sip->GetKVCodecID(m_sipHandle);
    const int device = c.inputDevice ? c.inputDevice() : -99;
    sip->SetAEC(uint32_t(device), v.UseAEC, v.AEC_FilterValue);
    sip->SetAECSuppression(v.AEC_SuppressionValue);
  }
  if (HasVideo()) {
    m_companions->AttachVideoReceiver(m_sipHandle);
    if (c.videoCallConnected) c.videoCallConnected(*this);
  }
  if (v.IncomingCallAlert_Enabled && m_incoming && c.closeIncomingAlert) c.closeIncomingAlert(m_sipHandle);
}

void TMyCall::Disconnected() {
  m_connected = false;
  if (m_connectedTime != foundation::kEmptyDateTime) m_disconnectedTime = m_lines.Now();
  m_lines.EndConferenceIfSingle();
  TLineContext& c = m_lines.Context();
  if (m_lines.Vars().IncomingCallAlert_Enabled && m_incoming && c.closeIncomingAlert)
    c.closeIncomingAlert(m_sipHandle);
  // Calls that are ending as well do not keep the recording going.
  if (m_lines.LiveCallsBesides(this) == 0 && c.stopRecording) c.stopRecording();

  // Nothing of the library reaches the call's parts any more: what they
  // recorded is complete from here on.
  m_companions->CallEnded();

  foundation::TMyCallHistoryList* history = c.history ? c.history() : nullptr;
  if (history == nullptr) return;
  TEndedCall ended;
  ended.outgoing = m_outgoing;
  ended.reachedProceeding = m_reachedProceeding;
  ended.reachedRingBack = m_reachedRingBack;
  ended.slot = m_slot;
  ended.created = m_created;
  ended.connected = m_connectedTime;
  ended.disconnected = m_disconnectedTime;
  ended.localParty = m_parties.localParty;
  ended.remoteParty = m_parties.remoteParty;
  m_companions->FillEndedCall(ended);
  const TStoredCall stored = StoreCallInHistory(*history, c.recordingFolder ? c.recordingFolder() : std::string(),
                                                ended, m_companions->SaveMessage());
  if (stored.item && c.callStored) c.callStored(stored);
}

// ---- Transfers -----------------------------------------------------------

void TMyCall::ConsultationStep() {
  if (m_consultationId == 0) {
    m_transferTarget.clear();
    const int line = m_lines.AddOutgoingCall({.slot = m_slot});
    TMyCall* consult = line != kNoLine ? m_lines.FindCallByLine(line) : nullptr;
    if (consult == nullptr) {
      m_consultation = false;
      m_consultationId = 0;
      return;
    }
    m_consultationId = consult->GetID();
    return;
  }
  TMyCall* consult = m_lines.FindCallByID(m_consultationId);
  if (consult == nullptr) {
    m_consultation = false;
    m_consultationId = 0;
    return;
  }
  if (m_transferRunning || !consult->IsConnected() || !consult->IsAnnouncementPlayed() || !m_transferTarget.empty())
    return;
  TMySipEngine* sip = m_lines.Sip();
  if (sip != nullptr && sip->TransferCallEx(m_sipHandle, consult->GetSipHandle())) {
    // Sent, not done: the outcome comes as a notification.
    m_transferRunning = true;
    return;
  }
  // The held call stays with the user, who may take it back.
  Log("Call[ID=" + HexText(m_id) + "] consultation transfer failed; the call stays on hold", TLogSystem::kWarning);
  m_consultation = false;
  m_consultationId = 0;
}

void TMyCall::BlindTransferStep() {
  if (m_blindCounter < kBlindTransferLimit) {
    ++m_blindCounter;
    return;
  }
  m_blindCounter = 0;
  m_blindArmed = false;
  TMySipEngine* sip = m_lines.Sip();
  if (sip != nullptr && sip->TransferCall(m_sipHandle, m_transferTarget)) {
    m_transferRunning = true;
    return;
  }
  Log("Call[ID=" + HexText(m_id) + "] transfer to \"" + m_transferTarget + "\" failed; the call stays on hold",
      TLogSystem::kWarning);
  m_transferPending = false;
}

void TMyCall::TransferFailed() {
  m_companions->TransferFailed();
  if (!m_transferRunning) return;
  m_transferRunning = false;
  Log("Call[ID=" + HexText(m_id) + "] the far end did not take the transfer; the call stays on hold",
      TLogSystem::kWarning);
  m_transferPending = false;
  m_consultation = false;
  m_consultationId = 0;
}

// ---- Time-outs -----------------------------------------------------------

void TMyCall::CheckTimeouts() {
  if (!m_events.empty()) return;
  const foundation::TSettings& v = m_lines.Vars();
  const int64_t elapsed = std::llabs(m_lines.NowMs() - m_lastChangeMs);
  if (m_state == mlcsDialtone) {
    if (v.DialToneTimeOutEnabled && elapsed >= v.DialToneTimeOutMSec && !m_isConsultation) PostEvent(mlcsDisconnected);
  } else if (m_state == mlcsDialing) {
    if (v.DialingTimeOutMSec <= 0 || elapsed < v.DialingTimeOutMSec) return;
    if (v.DialingTimeOutMode == 1 && !m_isConsultation)
      PostEvent(mlcsDisconnected);
    else if (v.DialingTimeOutMode == 2)
      PostEvent(mlcsProceeding);
  }
}

}  // namespace quorix::engine
