#pragma once
// The line manager owns the calls of the phone's numbered lines 1 to
// MaxLines: outgoing calls take the lowest free line, incoming ones the
// highest. It keeps which line the user selected and which calls still
// ring, steps every call on the engine tick and frees finished ones lazily,
// turns dialled text into an account slot and an address, and runs the
// operations that touch several calls (switching lines with automatic hold,
// conference, hanging up everything). Nobody keeps a call across ticks:
// look it up again by line, handle, serial number or GUID.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/engine_parts.h"
#include "quorix/engine/my_call.h"
#include "quorix/foundation/common_tools.h"

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TSettingsModel;
struct TSettings;
class TMyDialingRules;
class TMyCallHistoryList;
}  // namespace quorix::foundation

namespace quorix::engine {

class TMySipEngine;
class TAccountManager;

// What the line manager and its calls use from outside. settings and clock
// are required; an empty function stands for a part that does not exist.
struct TLineContext {
  foundation::TSettingsModel& settings;
  const qx::Clock& clock;
  std::function<TMySipEngine*()> sip;
  std::function<TAccountManager*()> accounts;
  std::function<foundation::TMyDialingRules*()> dialingRules;
  // The dial code the dialing rules put in front of national numbers.
  std::function<std::string()> countryDialCode;
  std::function<foundation::TMyCallHistoryList*()> history;
  // A call was stored in the history list: its record for the history
  // window's table.
  std::function<void(const TStoredCall&)> callStored;
  std::function<std::string()> recordingFolder;
  // The wall-clock time of the call's times; NowDateTime when empty.
  std::function<foundation::TDateTime()> now;
  // The sound device the echo canceller works on; none when empty.
  std::function<int()> inputDevice;
  // A new call's own parts; the null ones when empty.
  std::function<std::unique_ptr<TCallCompanions>(TMyCall&)> makeCompanions;
  // The desktop alert of a ringing call.
  std::function<void(TMyCall&)> showIncomingAlert;
  std::function<void(void* handle)> closeIncomingAlert;
  // The last live call ended: a running call recording stops.
  std::function<void()> stopRecording;
  // A call with video connected (the engine may start sending pictures).
  std::function<void(TMyCall&)> videoCallConnected;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("sip", bool(sip));
    f("accounts", bool(accounts));
    f("dialingRules", bool(dialingRules));
    f("countryDialCode", bool(countryDialCode));
    f("history", bool(history));
    f("callStored", bool(callStored));
    f("recordingFolder", bool(recordingFolder));
    f("now", bool(now));
    f("inputDevice", bool(inputDevice));
    f("makeCompanions", bool(makeCompanions));
    f("showIncomingAlert", bool(showIncomingAlert));
    f("closeIncomingAlert", bool(closeIncomingAlert));
    f("stopRecording", bool(stopRecording));
    f("videoCallConnected", bool(videoCallConnected));
  }
};

// A call the user starts: on line (kNoLine: the lowest free one) for the
// account slot, to target. Without a target it waits in dial tone; with one
// it shows it as dialled, or dials at once.
struct TOutgoingCall {
  int line = kNoLine;
  int slot = 0;
  std::string target;
  bool dialImmediately = false;
  // The number goes out as typed, past the dialing rules.
  bool skipDialingRules = false;
  // The call's GUID as text; empty: a new one.
  std::string guid;
};

class TLineManager final : public TEngineLines {
 public:
  // Lines that a new outgoing call clears of dial tone and dialling.
  static constexpr int kDialingLinesScan = 6;
  // How long an ignored incoming call rings at the caller before it gets
  // its final answer.
  static constexpr int64_t kIgnoredCallGraceMs = 10000;

  explicit TLineManager(TLineContext context);
  ~TLineManager() override;
  TLineManager(const TLineManager&) = delete;
  TLineManager& operator=(const TLineManager&) = delete;

  // ---- TEngineLines ----
  // Every tick while a call lives; the next refusal of an ignored call.
  int64_t NextWorkMs(int64_t nowMs) const override;
  void DispatchCalls() override;
  // Calls in dial tone or dialling end at once; the others are hung up (a
  // ringing one refused); a call whose SIP call is gone or refuses the
  // hang-up ends at once too, so that the count reaches 0. Ignored
  // incoming calls get their answer now.
  void HangUpAll() override;
  // Also forgets the ignored calls still to be refused.
  void DisconnectAllLines() override;
  int GetCallCount() const override { return int(m_calls.size()); }
  bool HasConnectedCall() const override;
  int CountCallsOfSlot(int slot) override;
  void DisconnectCallsOfSlot(int slot) override;

  // ---- Calls ----
  // The line, or kNoLine when none is free (nothing is created then).
  int AddOutgoingCall(const TOutgoingCall& outgoing);
  int AddIncomingCall(void* handle, int slot, bool answerNow);
  void PostLineEvent(int line, uint8_t event);
  void SetEndReason(int line, uint8_t reason);
  // An ignored incoming call: refused once the grace time has passed.
  void RefuseLater(void* handle);
  size_t PendingRefusals() const { return m_refusals.size(); }

  // ---- Lines and selection ----
  int GetFreeOutgoingLine();
  int GetFreeIncomingLine();
  int MaxLines() const;
  void SelectLine(int line);
  int GetActiveLine();
  void SwitchToLine(int line);
  void DropDialingLines();

  // ---- Dial targets ----
  struct TDialTarget {
    int slot = kNoSlot;
    std::string uri;
  };
  TDialTarget ResolveDialTarget(const std::string& text, bool skipDialingRules);
  const std::string& LastDialTarget() const { return m_redialTarget; }
  int LastDialSlot() const { return m_redialSlot; }
  void SetRedialData(const std::string& target, int slot);

  // ---- Hold and conference ----
  bool CanStartConference() const;
  void StartConference();
  void LeaveConference();
  void HoldConferencedCalls();
  void EndConferenceIfSingle();
  bool HasConferencedCall() const;
  void HoldAllConnectedCalls();
  void HoldOtherConnectedCalls();

  // ---- Lookups (the finders free finished calls first) ----
  // No purge here: a loop over GetCallCount() sees every call once.
  TMyCall* GetCallByIndex(int index);
  TMyCall* FindCallByLine(int line);
  TMyCall* FindCallBySipHandle(void* handle);
  TMyCall* FindCallByID(int32_t id);
  TMyCall* FindCallByConsultID(int32_t id);
  TMyCall* FindCallByGuid(const foundation::TGuid& guid);
  TMyCall* GetLatestOfferingCall();
  int GetOfferingCount();
  int GetConnectedVideoCallCount() const;
  // Calls that are neither finished nor ending, other than except.
  int LiveCallsBesides(const TMyCall* except) const;
  void PurgeIdleCalls();
  // Steps the calls whose end has come to idle and frees them: a line whose
  // call has ended is free at once, not on a later tick.
  void SettleEndedCalls();

  // ---- For the calls ----
  TLineContext& Context() { return m_context; }
  const foundation::TSettings& Vars() const;
  TMySipEngine* Sip() const;
  TAccountManager* Accounts() const;
  int64_t NowMs() const;
  foundation::TDateTime Now() const;
  // The slot of the first enabled account; kNoSlot when none.
  int FirstEnabledSlot() const;

 private:
  TMyCall* Find(const std::function<bool(const TMyCall&)>& match);
  void DispatchGuarded(TMyCall& call);
  void CleanSelection();
  void RefuseDue(bool all);

  TLineContext m_context;
  std::vector<std::unique_ptr<TMyCall>> m_calls;
  std::vector<int> m_offering;
  std::vector<int> m_selection;
  std::string m_redialTarget;
  int m_redialSlot = kNoSlot;
  struct TRefusal {
    void* handle;
    int64_t dueMs;
  };
  std::vector<TRefusal> m_refusals;
  // Calls are not freed while one of them is being stepped.
  int m_dispatching = 0;
};

}  // namespace quorix::engine
