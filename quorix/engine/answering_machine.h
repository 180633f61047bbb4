#pragma once
// The answering machine of one incoming call. When the account's voice
// mail is on and nobody answers in time it takes the call: it forwards it
// (answer, then transfer to the account's forward address), or answers it
// locally: the user's sound devices are detached, announcement 1 and a beep
// are played to the caller, the caller is recorded for a limited time,
// announcement 2 is played and the call is hung up. The recorded message
// becomes a voice-message file when the call ends.
//
// Steps run on the engine's thread; the end of a playback is handed to that
// thread too. The caller's audio arrives on the media library's thread and
// is only appended to the message there, under the machine's lock, which
// also guards the state.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/call_history_record.h"

namespace quorix::engine {

class TMyCall;
struct TCompanionContext;

enum TAnsweringMachineState : uint8_t {
  amsInactiv = 0,
  amsAnnouncement1 = 1,
  amsRecording = 2,
  amsAnnouncement2 = 3,
  amsMustTerminateCall = 4,
  amsTerminated = 5,
};
const char* AnsweringMachineStateName(int state);

// The account's voice mail kinds.
inline constexpr int kVoiceMailForward = 1;
inline constexpr int kVoiceMailLocal = 2;

// The two sounds played to the caller, raw 16-bit mono 8000 Hz samples
// (little-endian bytes): 1 s silence, announcement 1, 0.5 s silence, the
// beep, 0.5 s silence; and 0.5 s and 0.5 s silence, the beep, 1 s
// silence, announcement 2, 1 s silence.
struct TPlaybackSequences {
  std::vector<uint8_t> first, second;
};
TPlaybackSequences BuildPlaybackSequences(const std::vector<int16_t>& announcement1,
                                          const std::vector<int16_t>& announcement2, const std::vector<int16_t>& beep);
// The samples of a sound (a WAV image, its header found by its chunks, or
// Ogg Vorbis) in the audio path's format; none for anything unreadable.
std::vector<int16_t> SoundSamples(const std::vector<uint8_t>& image);
// A message id: the GUID's 32 hexadecimal digits, without braces and dashes.
std::string MessageIdOf(const std::string& guidText);
// The voice-message file: the program's cipher envelope around a store
// whose root holds the binary value "WAV" (tag 3), a WAV image of the
// samples. Written atomically, mode 0600; the folder is made when missing.
// With image, the enciphered file is made once into it (under the tag of
// the first file name) and written as it is for every further name.
bool WriteVoiceMessage(const std::string& fileName, const std::vector<uint8_t>& samples,
                       std::vector<uint8_t>* image = nullptr);

class TAnsweringMachine {
 public:
  // Volume of the played sequences, for the caller and the speaker.
  static constexpr int kPlaybackVolume = 85;
  // An answer-now call is due this long before the machine looked at it.
  static constexpr int64_t kAnswerNowAdvanceMs = 86400000;
  // The message never grows past the limit by more than this.
  static constexpr size_t kMessageSlackBytes = 16000;

  // The context must outlive the machine.
  TAnsweringMachine(TMyCall& call, const TCompanionContext& context);
  // The call's line recording goes off first.
  ~TAnsweringMachine();
  TAnsweringMachine(const TAnsweringMachine&) = delete;
  TAnsweringMachine& operator=(const TAnsweringMachine&) = delete;

  // One step per dispatch of an incoming call.
  void Step();
  // The call has ended: the caller's audio is no longer taken.
  void CallEnded();
  // The forward address refused the call: the machine hangs it up.
  void TransferFailed();

  TAnsweringMachineState GetState() const;
  bool Configured() const { return m_configured; }
  // Step would act now: an incoming call not yet looked at, or a message
  // under way (its announcements end on a callback, its recording on time).
  bool StepHasWork() const;
  // The account's voice mail is on.
  bool Enabled() const { return m_enabled; }
  int Kind() const { return m_kind; }
  bool Forwarded() const { return m_forwarded; }
  // The machine answered or forwarded the call.
  bool Taken() const { return m_taken; }
  // The message id when a message was recorded, else empty.
  std::string GetMessageID() const;
  // The forward address for the forwarding kind, else empty.
  std::string GetForwardURL() const;
  int64_t RecordLimitSeconds() const { return m_limitSeconds; }
  size_t MessageBytes() const;
  const TPlaybackSequences& Sequences() const { return m_sequences; }
  // What the history record needs: taken, the forward address when it
  // forwarded, the message id.
  void FillEndedCall(TEndedCall& ended) const;
  // The message writer, unset without a message.
  TSaveMessage SaveMessage() const;

  struct Shared;

 private:
  void Configure();
  void StepForward(void* handle);
  void StepLocal(void* handle);
  void SetState(TAnsweringMachineState state);
  void Play(int sequence);
  void PlaybackDone();

  TMyCall& m_call;
  const TCompanionContext& m_context;
  std::shared_ptr<Shared> m_shared;
  // Held only here: a playback end that arrives after the machine went
  // finds it expired.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  bool m_configured = false;
  bool m_enabled = false;
  int m_kind = kVoiceMailForward;
  std::string m_forwardUrl;
  int64_t m_limitSeconds = 0;
  int64_t m_answerAtMs = 0;
  int64_t m_recordEndMs = 0;
  bool m_forwarded = false;
  bool m_taken = false;
  bool m_recordHook = false;
  std::string m_messageId;
  TPlaybackSequences m_sequences;
};

}  // namespace quorix::engine
