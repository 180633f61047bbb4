#pragma once
// One telephone call on one numbered line. Everything that happens to it
// arrives as a line event in its queue; the engine tick works the queue off
// in Dispatch, ProcessEvent moves it through its states and SetState does
// what each state brings (placing the SIP call, the echo canceller, the call
// history). Every state change is announced as listener event 257.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/call_history_record.h"
#include "quorix/engine/call_info.h"
#include "quorix/engine/call_parties.h"
#include "quorix/foundation/codec_settings.h"
#include "quorix/foundation/common_tools.h"

namespace quorix::engine {

class TLineManager;

// What a call owns beyond its state: the answering machine, the post-dial
// detector and the remote-video receiver. The defaults stand for a call
// that has none of them.
class TCallCompanions {
 public:
  virtual ~TCallCompanions() = default;
  // The answering machine has not taken the call.
  virtual bool AnsweringMachineInactive() const { return true; }
  // The account lets the answering machine take this call.
  virtual bool AnsweringMachineEnabled() const { return false; }
  // One step per dispatch: the answering machine for incoming calls, the
  // post-dial detector for outgoing ones.
  virtual void AnsweringMachineStep() {}
  virtual void PostDialStep() {}
  // A step would do something now, not only on an event: the answering
  // machine plays or records, the post-dial detector listens.
  virtual bool StepHasWork() const { return false; }
  // The decoded pictures of the SIP call handle go to the call's receiver.
  virtual void AttachVideoReceiver(void*) {}
  // The latest remote picture as a BMP file; false (out emptied) before the
  // first.
  virtual bool GetVideoFrame(std::vector<uint8_t>& out) const {
    out.clear();
    return false;
  }
  // The call has ended (before its history record): every library hook
  // of the call goes off.
  virtual void CallEnded() {}
  // The far end refused a transfer of the call.
  virtual void TransferFailed() {}
  // What the answering machine did with the call, for its history record.
  virtual void FillEndedCall(TEndedCall&) const {}
  virtual TSaveMessage SaveMessage() const { return {}; }
};

// Whether a call has ended for its line: it is disconnected (or idle), or
// the end of a call that had a far end is queued. A line in dial tone or
// dialling that a new call drops is not: it ends on its next dispatch.
bool CallHasEnded(TMyLineCallState state, bool endQueued);

class TMyCall {
 public:
  static constexpr int kBlindTransferLimit = 20;

  TMyCall(TLineManager& lines, bool incoming);
  ~TMyCall();
  TMyCall(const TMyCall&) = delete;
  TMyCall& operator=(const TMyCall&) = delete;

  // ---- Read by the engine, the windows and the integrations ----
  // Everything below in one value, for readers that keep it.
  TCallInfo Info() const;
  TMyLineCallState GetState() const { return m_state; }
  int32_t GetLineID() const { return m_line; }
  int32_t GetAccountSlot() const { return m_slot; }
  // The serial number, program-wide.
  int32_t GetID() const { return m_id; }
  const foundation::TGuid& GetGuid() const { return m_guid; }
  bool IsIncoming() const { return m_incoming; }
  bool IsOutgoing() const { return m_outgoing; }
  bool IsConferenced() const { return m_conferenced; }
  bool WasConferenced() const { return m_wasConferenced; }
  bool IsNumberInvalid() const { return m_numberInvalid; }
  const std::string& GetCallingUri() const { return m_parties.callingUri; }
  const std::string& GetCallingName() const { return m_parties.callingName; }
  const std::string& GetCalledUri() const { return m_parties.calledUri; }
  const std::string& GetCalledName() const { return m_parties.calledName; }
  const std::string& GetLocalParty() const { return m_parties.localParty; }
  const std::string& GetRemoteParty() const { return m_parties.remoteParty; }
  int32_t GetCodecID() const { return m_codec; }
  std::string GetCodecName() const { return foundation::CodecName(m_codec); }
  bool HasAudio() const;
  bool HasVideo() const;
  // The companion video call's handle when there is one, else the call's.
  void* GetVideoHandle() const;
  void* GetSipHandle() const { return m_sipHandle; }
  void* GetSpecialHandle() const { return m_specialHandle; }
  const std::string& GetDialTarget() const { return m_dialTarget; }
  const std::string& GetResolvedUri() const { return m_resolvedUri; }
  const std::string& GetTransferTarget() const { return m_transferTarget; }
  bool IsTransferPending() const { return m_transferPending; }
  bool IsConsultation() const { return m_consultation; }
  int32_t GetConsultationCallID() const { return m_consultationId; }
  bool IsConsultationCall() const { return m_isConsultation; }
  bool IsConnected() const { return m_connected; }
  bool ReachedRingBack() const { return m_reachedRingBack; }
  bool ReachedProceeding() const { return m_reachedProceeding; }
  bool IsBlindTransferArmed() const { return m_blindArmed; }
  uint8_t GetEndReason() const { return m_endReason; }
  bool IsDialImmediately() const { return m_dialImmediately; }
  bool IsAnswerNow() const { return m_answerNow; }
  foundation::TDateTime GetCreatedTime() const { return m_created; }
  foundation::TDateTime GetConnectedTime() const { return m_connectedTime; }
  foundation::TDateTime GetDisconnectedTime() const { return m_disconnectedTime; }
  size_t QueuedEvents() const { return m_events.size(); }
  // Its end has come (CallHasEnded): its line is free once it has stepped
  // to idle.
  bool HasEnded() const;
  // When the next dispatch has something to do; kNoWork for a call that
  // talks or is held and only waits for the library's events and the
  // user's commands (both wake the engine).
  int64_t NextWorkMs(int64_t nowMs) const;
  TCallCompanions& Companions() { return *m_companions; }
  const TCallCompanions& Companions() const { return *m_companions; }

  // ---- Written by the engine and the notification handling ----
  // The event is kept in 7 bits.
  void PostEvent(uint8_t event);
  // Restarts the time-outs and recomputes the party texts.
  void SetDialTarget(const std::string& target);
  // Kept only while a blind transfer is pending or a consultation waits.
  void SetTransferTarget(const std::string& target);
  void SetTransferPending(bool on) { m_transferPending = on; }
  void SetConsultation(bool on) { m_consultation = on; }
  void SetForcedSlot(int32_t slot) { m_forcedSlot = slot; }
  void SetAnnouncementPlayed(bool on) { m_announcementPlayed = on; }
  bool IsAnnouncementPlayed() const { return m_announcementPlayed; }
  // Arms the blind transfer: at once on the next dispatch, or after the
  // limit of further dispatches.
  void StartBlindTransfer(bool immediate);
  // A transfer was sent and the far end has not told its outcome yet. On
  // success the library ends the call itself; on failure the call stays held.
  bool IsTransferRunning() const { return m_transferRunning; }
  // The far end refused the transfer or the target could not be reached.
  void TransferFailed();
  void SetConferenced(bool on);
  void SetNumberInvalid() { m_numberInvalid = true; }
  void SetEndReason(uint8_t reason) { m_endReason = reason; }
  // The companion video-only call to uri (one at most).
  void StartSpecialCall(const std::string& uri);
  void HangUpSpecialCall();
  void AttachVideoReceiver(void* handle) { m_companions->AttachVideoReceiver(handle); }
  // The latest remote picture as a BMP file; false (out emptied) before the
  // first.
  bool GetVideoFrame(std::vector<uint8_t>& out) const { return m_companions->GetVideoFrame(out); }

  // ---- The line manager's ----
  void SetState(TMyLineCallState state);
  void SetLineID(int32_t line) { m_line = line; }
  void SetAccountSlot(int32_t slot) { m_slot = slot; }
  void SetOutgoing() { m_outgoing = true, m_incoming = false; }
  void SetIncoming() { m_incoming = true, m_outgoing = false; }
  void SetSipHandle(void* handle) { m_sipHandle = handle; }
  void SetGuid(const foundation::TGuid& guid) { m_guid = guid; }
  void SetDialImmediately(bool on) { m_dialImmediately = on; }
  void SetSkipDialingRules(bool on) { m_skipDialingRules = on; }
  void SetAllowMedia(bool audio, bool video) { m_allowAudio = audio, m_allowVideo = video; }
  void SetAnswerNow(bool on) { m_answerNow = on; }
  void SetCompanions(std::unique_ptr<TCallCompanions> companions);
  // One step: the queued events, the transfers, the companions' steps and
  // the time-outs.
  void Dispatch();
  void ProcessEvent(uint8_t event);

 private:
  void GoTo(TMyLineCallState state);
  void NotifyStateChanged();
  void BroadcastIfChanged();
  void SettleSlot();
  // The answer, the end or busy of a call being placed or ringing; true
  // when it ended the event.
  bool CallProgress(uint8_t event);
  bool AutoDial() const { return m_dialImmediately && !m_dialTarget.empty(); }
  void PlaceCall();
  void PlacementFailed(const std::string& why);
  void Connected();
  void Disconnected();
  void ConsultationStep();
  void BlindTransferStep();
  void CheckTimeouts();
  void UpdateParties();
  bool ValidHandle(void* handle) const;

  TLineManager& m_lines;
  int32_t m_id = 0;
  foundation::TGuid m_guid{};
  int32_t m_slot = kNoSlot;
  int32_t m_line = kNoLine;
  void* m_sipHandle = nullptr;
  void* m_specialHandle = nullptr;
  bool m_outgoing = false, m_incoming = false;

  TMyLineCallState m_state = mlcsUnknown;
  bool m_changed = false;
  int64_t m_lastChangeMs = 0;
  bool m_connected = false;
  bool m_reachedRingBack = false, m_reachedProceeding = false;
  bool m_conferenced = false, m_wasConferenced = false;
  bool m_numberInvalid = false;
  uint8_t m_endReason = cerNone;
  bool m_alertShown = false;

  foundation::TDateTime m_created = foundation::kEmptyDateTime;
  foundation::TDateTime m_connectedTime = foundation::kEmptyDateTime;
  foundation::TDateTime m_disconnectedTime = foundation::kEmptyDateTime;
  int32_t m_codec = kNoCodec;

  TCallParties m_parties;
  std::string m_remoteTarget;
  std::string m_customAnonymous;

  std::string m_dialTarget;
  bool m_dialImmediately = false;
  bool m_skipDialingRules = false;
  int32_t m_forcedSlot = kNoSlot;
  std::string m_resolvedUri;
  bool m_allowAudio = true, m_allowVideo = true;

  bool m_transferPending = false;
  std::string m_transferTarget;
  bool m_blindArmed = false;
  int m_blindCounter = 0;
  bool m_transferRunning = false;
  bool m_consultation = false;
  int32_t m_consultationId = 0;
  bool m_isConsultation = false;
  bool m_announcementPlayed = false;

  std::deque<uint8_t> m_events;
  std::unique_ptr<TCallCompanions> m_companions;
  bool m_answerNow = false;
};

}  // namespace quorix::engine
