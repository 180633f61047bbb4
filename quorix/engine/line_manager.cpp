#include "quorix/engine/line_manager.h"

#include <QString>
#include <algorithm>
#include <exception>

#include "platform/clock.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/dialing_rules.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/xml_list.h"

namespace quorix::engine {

using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "VL", text);
}

}  // namespace

TLineManager::TLineManager(TLineContext context) : m_context(std::move(context)) { Log("LineManager - Create"); }

TLineManager::~TLineManager() {
  Log("LineManager - Destroy;");
  // Calls are freed without stepping: their SIP calls belong to the library.
  ++m_dispatching;
  m_calls.clear();
}

// ---- Context ---------------------------------------------------------------

const foundation::TSettings& TLineManager::Vars() const { return m_context.settings.Vars; }
TMySipEngine* TLineManager::Sip() const { return m_context.sip ? m_context.sip() : nullptr; }
TAccountManager* TLineManager::Accounts() const { return m_context.accounts ? m_context.accounts() : nullptr; }
int64_t TLineManager::NowMs() const { return m_context.clock.nowMs(); }
foundation::TDateTime TLineManager::Now() const {
  return m_context.now ? m_context.now() : foundation::NowDateTime();
}

int TLineManager::FirstEnabledSlot() const {
  TAccountManager* accounts = Accounts();
  if (accounts == nullptr) return kNoSlot;
  for (int slot = 0; slot < kAccountSlots; ++slot) {
    const TAccountSettings* s = accounts->GetAccountSettings(slot);
    if (s != nullptr && s->enabled) return slot;
  }
  return kNoSlot;
}

int TLineManager::MaxLines() const { return std::max(Vars().MaxLines, 1); }

// ---- Stepping ----------------------------------------------------------------

void TLineManager::PurgeIdleCalls() {
  if (m_dispatching > 0) return;
  for (auto it = m_calls.begin(); it != m_calls.end();) {
    if ((*it)->GetState() != mlcsIdle) {
      ++it;
      continue;
    }
    Log("A CALL MUST BE DELETED FROM CALL LIST: " + foundation::HexText(unsigned((*it)->GetID())));
    it = m_calls.erase(it);
  }
}

int64_t TLineManager::NextWorkMs(int64_t nowMs) const {
  int64_t at = kNoWork;
  for (const auto& call : m_calls) at = std::min(at, call->NextWorkMs(nowMs));
  for (const TRefusal& r : m_refusals) at = std::min(at, r.dueMs);
  return at;
}

void TLineManager::DispatchCalls() {
  PurgeIdleCalls();
  RefuseDue(false);
  const size_t count = m_calls.size();
  ++m_dispatching;
  for (size_t i = 0; i < count && i < m_calls.size(); ++i) DispatchGuarded(*m_calls[i]);
  --m_dispatching;
}

void TLineManager::DispatchGuarded(TMyCall& call) {
  try {
    call.Dispatch();
  } catch (const std::exception& e) {
    Log(std::string("Call dispatch failed: ") + e.what(), TLogSystem::kError);
  } catch (...) {
    Log("Call dispatch failed", TLogSystem::kError);
  }
}

void TLineManager::SettleEndedCalls() {
  if (m_dispatching > 0) return;
  const size_t count = m_calls.size();
  ++m_dispatching;
  // Disconnected on the first step, idle on the second.
  for (size_t i = 0; i < count && i < m_calls.size(); ++i)
    for (int step = 0; step < 2 && m_calls[i]->HasEnded() && m_calls[i]->GetState() != mlcsIdle; ++step)
      DispatchGuarded(*m_calls[i]);
  --m_dispatching;
  PurgeIdleCalls();
}

void TLineManager::RefuseLater(void* handle) {
  if (handle == nullptr) return;
  for (const TRefusal& r : m_refusals)
    if (r.handle == handle) return;
  m_refusals.push_back({handle, NowMs() + kIgnoredCallGraceMs});
}

void TLineManager::RefuseDue(bool all) {
  const int64_t now = NowMs();
  TMySipEngine* sip = Sip();
  for (auto it = m_refusals.begin(); it != m_refusals.end();) {
    if (!all && now < it->dueMs) {
      ++it;
      continue;
    }
    // A caller that gave up meanwhile has nothing left to answer.
    if (sip != nullptr && sip->IsValidHandle(it->handle)) {
      Log("Ignored call answered with a refusal");
      sip->RejectCall(it->handle, TMySipEngine::TReject::Refuse);
    }
    it = m_refusals.erase(it);
  }
}

// ---- Adding calls ----------------------------------------------------------------

int TLineManager::AddOutgoingCall(const TOutgoingCall& outgoing) {
  const std::string& target = outgoing.target;
  const bool dialImmediately = outgoing.dialImmediately;
  DropDialingLines();
  int line = outgoing.line;
  if (line == kNoLine) line = GetFreeOutgoingLine();
  if (line == kNoLine) return kNoLine;
  auto call = std::make_unique<TMyCall>(*this, false);
  foundation::TGuid guid{};
  if (!outgoing.guid.empty() && foundation::ParseGuidText(QString::fromStdString(outgoing.guid), guid))
    call->SetGuid(guid);
  call->SetState(mlcsNew);
  call->SetLineID(line);
  call->SetOutgoing();
  call->SetDialImmediately(dialImmediately);
  call->SetAccountSlot(outgoing.slot);
  call->SetAllowMedia(Vars().CallsAllowAudio, Vars().CallsAllowVideo);
  call->SetDialTarget(target);
  call->SetSkipDialingRules(outgoing.skipDialingRules);
  if (m_context.makeCompanions) call->SetCompanions(m_context.makeCompanions(*call));
  if (dialImmediately) {
    call->PostEvent(mlcsProceeding);
  } else if (target.empty()) {
    call->PostEvent(mlcsDialtone);
  } else {
    call->PostEvent(mlcsDialtone);
    call->PostEvent(mlcsDialing);
  }
  m_calls.push_back(std::move(call));
  SelectLine(line);
  return line;
}

int TLineManager::AddIncomingCall(void* handle, int slot, bool answerNow) {
  const int line = GetFreeIncomingLine();
  if (line == kNoLine) return kNoLine;
  const bool first = m_calls.empty();
  auto call = std::make_unique<TMyCall>(*this, true);
  call->SetIncoming();
  call->SetAccountSlot(slot);
  call->SetState(mlcsNew);
  call->SetSipHandle(handle);
  call->SetLineID(line);
  call->SetAnswerNow(answerNow);
  if (m_context.makeCompanions) call->SetCompanions(m_context.makeCompanions(*call));
  call->PostEvent(mlcsOffering);
  if (TMySipEngine* sip = Sip()) sip->SetTransactionUserData(handle, line);
  m_offering.push_back(line);
  if (first) SelectLine(line);
  TMyCall* added = call.get();
  m_calls.push_back(std::move(call));
  ++m_dispatching;
  added->Dispatch();
  --m_dispatching;
  return line;
}

void TLineManager::PostLineEvent(int line, uint8_t event) {
  if (TMyCall* call = FindCallByLine(line)) call->PostEvent(event);
}

void TLineManager::SetEndReason(int line, uint8_t reason) {
  if (TMyCall* call = FindCallByLine(line)) call->SetEndReason(reason);
}

// ---- Lines ---------------------------------------------------------------------

int TLineManager::GetFreeOutgoingLine() {
  SettleEndedCalls();
  for (int line = 1; line <= MaxLines(); ++line)
    if (FindCallByLine(line) == nullptr) return line;
  return kNoLine;
}

int TLineManager::GetFreeIncomingLine() {
  SettleEndedCalls();
  for (int line = MaxLines(); line >= 1; --line)
    if (FindCallByLine(line) == nullptr) return line;
  return kNoLine;
}

void TLineManager::DropDialingLines() {
  for (auto& call : m_calls) {
    const TMyLineCallState s = call->GetState();
    const int line = call->GetLineID();
    if (line >= 1 && line <= kDialingLinesScan && (s == mlcsDialtone || s == mlcsDialing))
      call->PostEvent(mlcsDisconnected);
  }
}

void TLineManager::CleanSelection() {
  std::erase_if(m_selection, [this](int line) { return FindCallByLine(line) == nullptr; });
}

void TLineManager::SelectLine(int line) {
  CleanSelection();
  if (m_selection.empty() || m_selection.back() != line) m_selection.push_back(line);
}

int TLineManager::GetActiveLine() {
  if (m_calls.empty()) {
    m_selection.clear();
    return kNoLine;
  }
  CleanSelection();
  if (!m_selection.empty()) return m_selection.back();
  if (TMyCall* offering = GetLatestOfferingCall()) return offering->GetLineID();
  return kNoLine;
}

void TLineManager::SwitchToLine(int line) {
  if (line != kNoLine) {
    DropDialingLines();
    TMyCall* call = FindCallByLine(line);
    TMySipEngine* sip = Sip();
    if (call == nullptr) {
      AddOutgoingCall({.line = line});
    } else {
      switch (call->GetState()) {
        case mlcsOffering:
          if (sip != nullptr) sip->AcceptCall(call->GetSipHandle());
          SelectLine(line);
          break;
        case mlcsDialtone:
        case mlcsDialing:
        case mlcsBusy:
          call->PostEvent(mlcsDisconnected);
          SelectLine(line);
          break;
        case mlcsRingBack:
        case mlcsProceeding:
          if (sip != nullptr && sip->IsValidHandle(call->GetSipHandle()))
            sip->HangupCall(call->GetSipHandle());
          else
            call->PostEvent(mlcsDisconnected);
          SelectLine(line);
          break;
        case mlcsConnected:
          if (HasConferencedCall()) LeaveConference();
          if (line == GetActiveLine() && call->Companions().AnsweringMachineInactive() && Vars().AllowHold &&
              sip != nullptr) {
            sip->HoldCall(call->GetSipHandle());
            Log("SwitchToLine -> HoldCall");
          }
          SelectLine(line);
          break;
        case mlcsOnHold:
          if (!call->IsConsultation() && sip != nullptr) {
            sip->UnholdCall(call->GetSipHandle());
            Log("SwitchToLine -> UnHoldCall");
          }
          SelectLine(line);
          break;
        default:
          break;
      }
    }
  }
  HoldOtherConnectedCalls();
}

// ---- Ending calls --------------------------------------------------------------

void TLineManager::HangUpAll() {
  PurgeIdleCalls();
  RefuseDue(true);
  TMySipEngine* sip = Sip();
  for (auto& call : m_calls) {
    const TMyLineCallState s = call->GetState();
    if (s == mlcsDialtone || s == mlcsDialing) {
      call->PostEvent(mlcsDisconnected);
      continue;
    }
    void* handle = call->GetSipHandle();
    bool ended = false;
    if (sip != nullptr && handle != nullptr && sip->IsValidHandle(handle))
      ended = s == mlcsOffering ? sip->RejectCall(handle, TMySipEngine::TReject::Refuse) : sip->HangupCall(handle);
    // Without a SIP call to end, no notification will end this one.
    if (!ended) call->PostEvent(mlcsDisconnected);
  }
}

void TLineManager::DisconnectAllLines() {
  for (auto& call : m_calls) call->PostEvent(mlcsDisconnected);
  // The network is gone and the binding with it: no handle of it may reach
  // the next one.
  m_refusals.clear();
}

int TLineManager::CountCallsOfSlot(int slot) {
  PurgeIdleCalls();
  return int(std::count_if(m_calls.begin(), m_calls.end(),
                           [slot](const auto& call) { return call->GetAccountSlot() == slot; }));
}

void TLineManager::DisconnectCallsOfSlot(int slot) {
  for (auto& call : m_calls)
    if (call->GetAccountSlot() == slot) call->PostEvent(mlcsDisconnected);
}

bool TLineManager::HasConnectedCall() const {
  return std::any_of(m_calls.begin(), m_calls.end(),
                     [](const auto& call) { return call->GetState() == mlcsConnected; });
}

// ---- Dial targets --------------------------------------------------------------

TLineManager::TDialTarget TLineManager::ResolveDialTarget(const std::string& text, bool skipDialingRules) {
  TDialTarget out;
  out.slot = FirstEnabledSlot();
  std::string t = foundation::TrimText(text);
  if (!t.empty() && t[0] == '#') {
    t.erase(0, 1);
    if (!t.empty() && t[0] >= '0' && t[0] <= '9') {
      const int slot = t[0] - '0';
      t.erase(0, 1);
      TAccountManager* accounts = Accounts();
      TUserAccount* account = accounts != nullptr && slot < accounts->UsableSlots() ? accounts->GetAccount(slot) : nullptr;
      out.slot = account != nullptr && account->GetState() == masRegistered ? slot : kNoSlot;
    }
  }
  if (!skipDialingRules) {
    foundation::TMyDialingRules* rules = m_context.dialingRules ? m_context.dialingRules() : nullptr;
    if (rules != nullptr) {
      const std::string code = m_context.countryDialCode ? m_context.countryDialCode() : std::string();
      int32_t slot = out.slot;
      QString result;
      rules->ApplyRules(QString::fromStdString(t), !code.empty(), QString::fromStdString(code), slot, result);
      t = result.toStdString();
      out.slot = slot;
    }
  }
  if (!t.empty() && t[0] == '+') t = "00" + t.substr(1);
  if (Vars().StripSipSuffix) t = foundation::StripUriHost(t);
  out.uri = t;
  return out;
}

void TLineManager::SetRedialData(const std::string& target, int slot) {
  m_redialTarget = target;
  m_redialSlot = slot;
}

// ---- Hold and conference -------------------------------------------------------

bool TLineManager::CanStartConference() const {
  const auto able = std::count_if(m_calls.begin(), m_calls.end(), [](const auto& call) {
    const TMyLineCallState s = call->GetState();
    return (s == mlcsConnected || s == mlcsOnHold) && call->Companions().AnsweringMachineInactive();
  });
  return able > 1;
}

void TLineManager::StartConference() {
  if (!CanStartConference()) return;
  DropDialingLines();
  TMySipEngine* sip = Sip();
  for (auto& call : m_calls) {
    if (!call->Companions().AnsweringMachineInactive()) continue;
    if (call->GetState() == mlcsOnHold) {
      call->SetConferenced(true);
      if (sip != nullptr) sip->UnholdCall(call->GetSipHandle());
    } else if (call->GetState() == mlcsConnected) {
      call->SetConferenced(true);
    }
  }
}

void TLineManager::LeaveConference() {
  TMySipEngine* sip = Sip();
  for (auto& call : m_calls) {
    if (!call->IsConferenced()) continue;
    if (sip != nullptr) sip->HoldCall(call->GetSipHandle());
    call->SetConferenced(false);
  }
}

void TLineManager::HoldConferencedCalls() {
  TMySipEngine* sip = Sip();
  if (sip == nullptr) return;
  for (auto& call : m_calls)
    if (call->IsConferenced()) sip->HoldCall(call->GetSipHandle());
}

void TLineManager::EndConferenceIfSingle() {
  const auto members = std::count_if(m_calls.begin(), m_calls.end(), [](const auto& c) { return c->IsConferenced(); });
  if (members > 1) return;
  for (auto& call : m_calls) call->SetConferenced(false);
}

bool TLineManager::HasConferencedCall() const {
  return std::any_of(m_calls.begin(), m_calls.end(), [](const auto& call) { return call->IsConferenced(); });
}

void TLineManager::HoldAllConnectedCalls() {
  TMySipEngine* sip = Sip();
  if (sip == nullptr) return;
  for (auto& call : m_calls)
    if (call->GetState() == mlcsConnected && !call->IsConsultation()) sip->HoldCall(call->GetSipHandle());
}

void TLineManager::HoldOtherConnectedCalls() {
  TMySipEngine* sip = Sip();
  if (sip == nullptr) return;
  const int active = GetActiveLine();
  for (auto& call : m_calls)
    if (call->GetState() == mlcsConnected && call->GetLineID() != active && !call->IsConsultation() &&
        call->Companions().AnsweringMachineInactive())
      sip->HoldCall(call->GetSipHandle());
}

// ---- Lookups -------------------------------------------------------------------

TMyCall* TLineManager::Find(const std::function<bool(const TMyCall&)>& match) {
  PurgeIdleCalls();
  for (auto& call : m_calls)
    if (match(*call)) return call.get();
  return nullptr;
}

TMyCall* TLineManager::GetCallByIndex(int index) {
  if (index < 0 || size_t(index) >= m_calls.size()) return nullptr;
  return m_calls[size_t(index)].get();
}

TMyCall* TLineManager::FindCallByLine(int line) {
  return Find([line](const TMyCall& c) { return c.GetLineID() == line; });
}

TMyCall* TLineManager::FindCallBySipHandle(void* handle) {
  if (handle == nullptr) return nullptr;
  return Find([handle](const TMyCall& c) { return c.GetSipHandle() == handle; });
}

TMyCall* TLineManager::FindCallByID(int32_t id) {
  if (id < 0) return nullptr;
  return Find([id](const TMyCall& c) { return c.GetID() == id; });
}

TMyCall* TLineManager::FindCallByConsultID(int32_t id) {
  if (id == 0) return nullptr;
  return Find([id](const TMyCall& c) { return c.GetConsultationCallID() == id; });
}

TMyCall* TLineManager::FindCallByGuid(const foundation::TGuid& guid) {
  return Find([&guid](const TMyCall& c) { return c.GetGuid() == guid; });
}

TMyCall* TLineManager::GetLatestOfferingCall() {
  std::erase_if(m_offering, [this](int line) {
    TMyCall* call = FindCallByLine(line);
    return call == nullptr || call->GetState() != mlcsOffering;
  });
  return m_offering.empty() ? nullptr : FindCallByLine(m_offering.back());
}

int TLineManager::GetOfferingCount() {
  GetLatestOfferingCall();
  return int(m_offering.size());
}

int TLineManager::GetConnectedVideoCallCount() const {
  return int(std::count_if(m_calls.begin(), m_calls.end(),
                           [](const auto& call) { return call->GetState() == mlcsConnected && call->HasVideo(); }));
}

int TLineManager::LiveCallsBesides(const TMyCall* except) const {
  return int(std::count_if(m_calls.begin(), m_calls.end(), [except](const auto& call) {
    const TMyLineCallState s = call->GetState();
    return call.get() != except && s != mlcsIdle && s != mlcsDisconnected;
  }));
}

// ---- Factory -------------------------------------------------------------------

}  // namespace quorix::engine
