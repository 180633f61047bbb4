/*
 * Answers the sound engine's questions about calls by asking the line manager and the accounts
 * afresh at each query, and passes digits on to the SIP engine. Results are value copies, not call
 * pointers, so a snapshot may outlive the call it describes. Each source comes through a hook that
 * may be unset or return null, and both cases read as no call, no account or nothing sent.
 */
#include "quorix/engine/sound_call_view.h"

#include "quorix/engine/accounts.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/sip_engine.h"

namespace quorix::engine {

namespace {

// A null call becomes an empty optional, so the line manager's finders can be passed in unchecked.
std::optional<TSoundCallInfo> InfoOf(const TMyCall* call) {
  if (!call) return std::nullopt;
  TSoundCallInfo info;
  info.line = call->GetLineID();
  info.state = uint8_t(call->GetState());
  info.accountSlot = call->GetAccountSlot();
  info.hasAudio = call->HasAudio();
  info.sipHandle = int(reinterpret_cast<intptr_t>(call->GetSipHandle()));
  return info;
}

}  // namespace

TLineManager* TLineSoundView::Lines() const { return m_context.lines ? m_context.lines() : nullptr; }

std::optional<TSoundCallInfo> TLineSoundView::SelectedCall() const {
  TLineManager* lines = Lines();
  if (!lines) return std::nullopt;
  return InfoOf(lines->FindCallByLine(lines->GetActiveLine()));
}

std::optional<TSoundCallInfo> TLineSoundView::RingingCall() const {
  TLineManager* lines = Lines();
  return lines ? InfoOf(lines->GetLatestOfferingCall()) : std::nullopt;
}

bool TLineSoundView::HasAnyCall() const {
  TLineManager* lines = Lines();
  return lines && lines->GetCallCount() > 0;
}

// Empty differs from false: on empty the sound engine keeps its own default, which allows
// ring-back.
std::optional<bool> TLineSoundView::AccountPlaysRingBack(int accountSlot) const {
  TAccountManager* accounts = m_context.accounts ? m_context.accounts() : nullptr;
  TUserAccount* account = accounts ? accounts->GetAccount(accountSlot) : nullptr;
  if (!account) return std::nullopt;
  return account->Settings().playRingBack;
}

void TLineSoundView::SendDtmf(const TSoundCallInfo& call, char digit) {
  // The handle is looked up again: the call may have ended since the tick.
  TLineManager* lines = Lines();
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  TMyCall* c = lines ? lines->FindCallByLine(call.line) : nullptr;
  if (c && sip && c->GetSipHandle()) sip->SendDTMF(c->GetSipHandle(), digit);
}

}  // namespace quorix::engine
