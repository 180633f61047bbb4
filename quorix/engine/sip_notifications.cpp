/*
 * Turns the snapshots of SIP notifications into actions on the program's accounts, lines and
 * calls. HandleSipEvent chooses the step by the event's state; afterwards a last response code of
 * 300 or more also goes through StatusStep, which can end the call, log the response or show its
 * reason. The accounts, the lines and the library gateway are fetched through the context's
 * functions for the event at hand and may be absent, hence the null tests before their use.
 * Callers and hosts are compared as normalized text, without a name lookup.
 */
#include "quorix/engine/sip_notifications.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include "quorix/engine/accounts.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sip_event.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::engine {

using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "SE", text);
}

// The address of "Name (address)" or of a bare address, without a scheme
// and in lower case.
std::string addressOf(const std::string& text) {
  std::string address = foundation::LowerAscii(foundation::TrimText(foundation::SplitCallerInfo(text, false).address));
  if (!address.empty() && address.front() == '<' && address.back() == '>') address = address.substr(1, address.size() - 2);
  // The text is lower case by now, so "SIP:" matches too. One scheme at most is removed, and the
  // order of the list does not matter, since "sips:" does not begin with "sip:".
  for (const char* scheme : {"sip:", "sips:", "tel:"})
    if (address.rfind(scheme, 0) == 0) return address.substr(std::string(scheme).size());
  return address;
}

// The host of an address: after "@", before a port, parameters or headers.
std::string hostOf(const std::string& text) {
  std::string address = addressOf(text);
  const size_t at = address.find('@');
  if (at != std::string::npos) address = address.substr(at + 1);
  const size_t end = address.find_first_of(":;?>");
  return end == std::string::npos ? address : address.substr(0, end);
}

}  // namespace

bool CallerIsBanned(const std::set<std::string>& banned, const std::string& remoteTarget) {
  const std::string caller = addressOf(remoteTarget);
  if (caller.empty()) return false;
  return std::any_of(banned.begin(), banned.end(), [&caller](const std::string& entry) {
    return addressOf(entry) == caller;
  });
}

// True when the address lies on the same host as the peer, the registrar or the realm. Hosts must
// be equal, so "video.example.org" does not pass for "example.org". An empty registrar or realm
// permits nothing, and neither does an address without a host.
bool SpecialCallAllowed(const std::string& address, const std::string& peerAddress, const std::string& registrar,
                        const std::string& realm) {
  const std::string host = hostOf(address);
  if (host.empty()) return false;
  for (const std::string* own : {&peerAddress, &registrar, &realm}) {
    const std::string allowed = hostOf(*own);
    if (!allowed.empty() && allowed == host) return true;
  }
  return false;
}

TSipNotifications::TSipNotifications(TNotificationContext context) : m_context(std::move(context)) {}

void TSipNotifications::HandleSipEvent(const TSipEvent& event) {
  // The binding wrote the notification's banner when it read it.
  int statusCode = event.statusCode;
  TAccountManager* accounts = m_context.accounts ? m_context.accounts() : nullptr;
  TLineManager* lines = m_context.lines ? m_context.lines() : nullptr;
  const int slot = accounts != nullptr ? accounts->FindSlotByHandle(event.account) : kNoSlot;
  const char* name = SipNotifyStateName(event.state);
  const int line = event.line;
  // Finds a call for positive line numbers only. A negative number belongs to a call's companion
  // video call, so the end of the companion does not disconnect the main call through this lookup.
  auto call = [&]() -> TMyCall* { return lines != nullptr && line > 0 ? lines->FindCallByLine(line) : nullptr; };

  switch (event.state) {
    case TSipNotifyState::RegisterError: {
      Log(name, TLogSystem::kWarning);
      char buf[48];
      // At least eight hex digits, up to sixteen for a 64-bit handle; with the 17 characters
      // before them and the closing null that is 34 at most, which fits buf.
      std::snprintf(buf, sizeof buf, "ACCOUNT_HANDLE=0x%.8jx", uintmax_t(reinterpret_cast<uintptr_t>(event.account)));
      Log(buf);
      if (accounts != nullptr) accounts->HandleSipEvent(event);
      break;
    }
    case TSipNotifyState::Notification:
    case TSipNotifyState::SubscribeOk:
    case TSipNotifyState::UserMessage:
      Log(name);
      if (accounts != nullptr) accounts->HandleSipEvent(event);
      break;
    case TSipNotifyState::SubscribeFailed:
      Log(name);
      if (accounts != nullptr) accounts->HandleSipEvent(event);
      // Keeps a refused subscription away from StatusStep, which would otherwise show its reason
      // to the user.
      statusCode = 0;
      break;
    case TSipNotifyState::IncomingCall:
      Log(name);
      IncomingCall(event, slot);
      break;
    case TSipNotifyState::OutgoingCallRinging:
      Log(name);
      if (lines != nullptr) lines->PostLineEvent(line, mlcsRingBack);
      break;
    case TSipNotifyState::OutgoingCallBusy:
    case TSipNotifyState::UserUnavailable:
      Log(name);
      if (lines != nullptr) {
        lines->PostLineEvent(line, mlcsBusy);
        // Both states are posted as mlcsBusy; the end reason is what tells them apart afterwards.
        lines->SetEndReason(line, event.state == TSipNotifyState::OutgoingCallBusy ? cerBusy : cerUnavailable);
      }
      break;
    case TSipNotifyState::Connected:
      Log(name);
      ConnectedStep(event);
      break;
    case TSipNotifyState::Disconnected:
      Log(name);
      if (TMyCall* c = call()) {
        c->HangUpSpecialCall();
        lines->PostLineEvent(line, mlcsDisconnected);
        // The phone is hidden only when the count read here is exactly 1, so it stays up while a
        // second call is open.
        if (m_context.settings.Vars.MinimizeOnHangUp && lines->GetCallCount() == 1 && m_context.hidePhone)
          m_context.hidePhone();
      }
      break;
    case TSipNotifyState::UserUnknown:
    case TSipNotifyState::InvalidNumber:
      Log(name);
      EndAsNumberInvalid(call());
      break;
    case TSipNotifyState::CallOnHold:
      Log(name);
      if (lines != nullptr) lines->PostLineEvent(line, mlcsOnHold);
      break;
    case TSipNotifyState::CallUnHold:
      Log(name);
      if (lines != nullptr) lines->PostLineEvent(line, mlcsConnected);
      break;
    case TSipNotifyState::AccessUrlReceived:
      Log(name);
      if (m_context.openAccessUrl && !event.accessUrl.empty()) m_context.openAccessUrl(event.accessUrl);
      break;
    case TSipNotifyState::Info:
      Log(name);
      InfoReceived(event, slot);
      break;
    case TSipNotifyState::RemoteCallOnHold:
    case TSipNotifyState::RemoteCallUnHold:
      Log(name);
      RemoteHold(event, event.state == TSipNotifyState::RemoteCallOnHold);
      break;
    case TSipNotifyState::CallTransferAccepted:
    case TSipNotifyState::CallTransferActive:
    case TSipNotifyState::CallTransferTerminated:
      // On success the library ends the transferred call itself.
      Log(name);
      break;
    case TSipNotifyState::CallTransferRejected:
      Log(name, TLogSystem::kWarning);
      if (TMyCall* c = call()) c->TransferFailed();
      break;
    case TSipNotifyState::NetworkError:
      // The engine takes this one before it reaches the parts.
      Log(name, TLogSystem::kError);
      break;
    case TSipNotifyState::AppUdpDataAvailable:
      Log(name);
      for (size_t i = 0; i < event.datagrams.size(); ++i) {
        const std::string& datagram = event.datagrams[i];
        // The two lists are matched by index. A datagram without an entry in the sender list is
        // still delivered, with an empty sender.
        const std::string sender = i < event.datagramSenders.size() ? event.datagramSenders[i] : std::string();
        if (m_context.applicationDatagram)
          m_context.applicationDatagram(datagram, sender);
        else
          Log("Application datagram dropped: nobody listens");
      }
      break;
    default: {
      Log("UNHANDLED SIP MESSAGE " + foundation::HexText(unsigned(event.state)));
      break;
    }
  }
  // Runs after the state's own step. A busy event with code 486, for example, first posts mlcsBusy
  // to its line and then has its reason shown, unless the account skips that code. The value -1,
  // for no response, does not get here.
  if (statusCode >= 300) StatusStep(event, statusCode);
}

// The order of the tests decides: 404 is handled before the account's skipped codes are asked, so
// skipping cannot suppress it. 403 and 487 go to the log alone, and what remains is either skipped
// by the account or shown to the user.
void TSipNotifications::StatusStep(const TSipEvent& event, int statusCode) {
  TAccountManager* accounts = m_context.accounts ? m_context.accounts() : nullptr;
  TLineManager* lines = m_context.lines ? m_context.lines() : nullptr;
  // The unknown-user and invalid-number events dropped their call already.
  const bool dropped =
      event.state == TSipNotifyState::UserUnknown || event.state == TSipNotifyState::InvalidNumber;
  if (statusCode == 404) {
    // A second pass through EndAsNumberInvalid could find the call already past ringing and
    // disconnect it, cutting short the busy indication that the first pass began.
    if (dropped) return;
    EndAsNumberInvalid(lines != nullptr && event.line > 0 ? lines->FindCallByLine(event.line) : nullptr);
  } else if (statusCode == 403 || statusCode == 487) {
    Log(event.statusHeader);
  } else if (accounts != nullptr && accounts->IsSkippedStatus(event.account, statusCode)) {
    Log("SKIPPING SIP MSG: " + std::to_string(statusCode) + " (" + event.statusHeader + ")");
  } else if (m_context.showDisplayMessage) {
    m_context.showDisplayMessage(event.statusMessage);
  }
}

void TSipNotifications::EndAsNumberInvalid(TMyCall* call) {
  if (call == nullptr) return;
  // Shown and sounded as busy is, with its own reason, until the user
  // hangs up: a call that dropped at once said nothing.
  call->SetNumberInvalid();
  const TMyLineCallState state = call->GetState();
  // Only a call still being set up gets the busy treatment; in any other state it is disconnected
  // straight away, without the end reason set below.
  if (state != mlcsProceeding && state != mlcsRingBack) {
    call->PostEvent(mlcsDisconnected);
    return;
  }
  call->SetEndReason(cerNumberInvalid);
  call->PostEvent(mlcsBusy);
}

// Despite its name this refuses the call, so the caller does not ring on. The line manager takes
// the handle when there is one; otherwise the library is told directly, and with neither nothing
// happens.
void TSipNotifications::Ignore(void* handle) {
  TLineManager* lines = m_context.lines ? m_context.lines() : nullptr;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  if (lines != nullptr)
    lines->RefuseLater(handle);
  else if (sip != nullptr)
    sip->RejectCall(handle, TMySipEngine::TReject::Refuse);
}

// The order of the checks sets their priority: a call already known, a banned caller, knocking, do
// not disturb, then a missing account. A banned caller therefore reaches neither voice mail nor
// automatic answering.
void TSipNotifications::IncomingCall(const TSipEvent& event, int slot) {
  TLineManager* lines = m_context.lines ? m_context.lines() : nullptr;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  TAccountManager* accounts = m_context.accounts ? m_context.accounts() : nullptr;
  void* handle = event.handle;
  // A repeated notification for a call that already has a line must not add a second line or
  // refuse the running call.
  if (lines != nullptr && lines->FindCallBySipHandle(handle) != nullptr) return;
  if (m_context.isBanned && m_context.isBanned(event.remoteTarget)) {
    Log("Banned caller ignored: " + event.remoteTarget);
    Ignore(handle);
    return;
  }
  const foundation::TSettings& v = m_context.settings.Vars;
  // With knocking off and a call present, the new call can only go to voice mail: it is added and
  // accepted at once, without showing the phone. This comes before the State_DND test, so such a
  // call is still taken while State_DND is set.
  if (!v.AllowKnock && lines != nullptr && lines->GetCallCount() > 0) {
    const TAccountSettings* account = accounts != nullptr ? accounts->GetAccountSettings(slot) : nullptr;
    if (account == nullptr || !account->voiceMailEnabled) {
      Ignore(handle);
      return;
    }
    if (lines->AddIncomingCall(handle, slot, true) == kNoLine) {
      Ignore(handle);
      return;
    }
    if (sip != nullptr) sip->AcceptCall(handle);
    return;
  }
  if (v.State_DND || (m_context.mixboardRunning && m_context.mixboardRunning())) {
    Ignore(handle);
    return;
  }
  Log("New incoming call signaled (from: " + event.remoteTarget + ")...");
  Log("> AccountSlot = " + foundation::HexText(unsigned(slot)));
  if (slot == kNoSlot || lines == nullptr) {
    // No account of ours was called: refused at once instead of ringing on.
    if (sip != nullptr) sip->RejectCall(handle, TMySipEngine::TReject::Refuse);
    return;
  }
  const int line = lines->AddIncomingCall(handle, slot, false);
  if (line == kNoLine) {
    if (sip != nullptr) sip->RejectCall(handle, TMySipEngine::TReject::Refuse);
    return;
  }
  if (v.PopUpIfIncomingCall && m_context.showPhone) m_context.showPhone();
  // State_AC takes precedence when State_AA is set as well. The call is marked as conferenced
  // before it is accepted, and the conference is started last.
  if (v.State_AC) {
    if (TMyCall* call = lines->FindCallByLine(line)) call->SetConferenced(true);
    if (sip != nullptr) sip->AcceptCall(handle);
    lines->StartConference();
  } else if (v.State_AA) {
    if (sip != nullptr) sip->AcceptCall(handle);
  }
}

void TSipNotifications::ConnectedStep(const TSipEvent& event) {
  TLineManager* lines = m_context.lines ? m_context.lines() : nullptr;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  if (lines == nullptr) return;
  const int line = event.line;
  if (line < 0) {
    TMyCall* call = lines->FindCallByLine(-line);
    if (call != nullptr && call->GetSpecialHandle() == event.handle) call->AttachVideoReceiver(event.handle);
    return;
  }
  lines->PostLineEvent(line, mlcsConnected);
  // Keeps one conversation in the foreground: a call connecting on the active line puts the others
  // on hold, while one connecting elsewhere is held itself, unless its answering machine is
  // enabled and needs the audio running.
  if (line == lines->GetActiveLine()) {
    lines->HoldOtherConnectedCalls();
    return;
  }
  TMyCall* call = lines->FindCallByLine(line);
  if ((call == nullptr || !call->Companions().AnsweringMachineEnabled()) && sip != nullptr) sip->HoldCall(event.handle);
}

// A missing key or value counts as not allowed. The setting is read anew for each request, so a
// change applies to the next INFO without a restart.
bool TSipNotifications::InfoVideoCallAllowed() {
  foundation::TMyRegistry& store = m_context.settings.Store();
  foundation::TStoreKeyGuard guard(store);
  if (!store.OpenKey("\\System\\", false)) return false;
  return store.ReadBool(kAllowInfoVideoCall, false);
}

void TSipNotifications::InfoReceived(const TSipEvent& event, int slot) {
  TLineManager* lines = m_context.lines ? m_context.lines() : nullptr;
  TMyCall* call = lines != nullptr && event.line > 0 ? lines->FindCallByLine(event.line) : nullptr;
  if (call == nullptr || event.infoAddress.empty()) return;
  Log("SPECIAL CALL: \"" + event.infoAddress + "\"");
  if (!InfoVideoCallAllowed()) {
    Log("Video call from INFO not allowed by the settings", TLogSystem::kWarning);
    return;
  }
  TAccountManager* accounts = m_context.accounts ? m_context.accounts() : nullptr;
  const TAccountSettings* account = accounts != nullptr ? accounts->GetAccountSettings(slot) : nullptr;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  // Asked from the library here, because the event carries remoteTarget only for incoming calls.
  // Without the gateway the peer stays empty and permits nothing, as do the server and realm
  // without an account.
  const std::string peer = sip != nullptr ? sip->GetRemoteTarget(call->GetSipHandle()) : std::string();
  if (!SpecialCallAllowed(event.infoAddress, peer, account != nullptr ? account->server : std::string(),
                          account != nullptr ? account->realm : std::string())) {
    Log("Video call from INFO refused: \"" + event.infoAddress + "\" is outside the peer's and the registrar's domain",
        TLogSystem::kWarning);
    return;
  }
  call->StartSpecialCall(event.infoAddress);
}

void TSipNotifications::RemoteHold(const TSipEvent& event, bool hold) {
  TLineManager* lines = m_context.lines ? m_context.lines() : nullptr;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  if (lines == nullptr || sip == nullptr) return;
  // The sign is dropped, so a hold signaled by either the main call or its companion is applied to
  // both.
  TMyCall* call = lines->FindCallByLine(std::abs(event.line));
  if (call == nullptr) return;
  for (void* handle : {call->GetSipHandle(), call->GetSpecialHandle()}) {
    // The companion may have ended while the call still keeps its handle, so that handle is
    // checked with the library before use.
    if (handle == nullptr || (handle == call->GetSpecialHandle() && !sip->IsValidHandle(handle))) continue;
    if (hold)
      sip->HoldCall(handle);
    else
      sip->UnholdCall(handle);
  }
}

}  // namespace quorix::engine
