/*
 * Takes an incoming call that nobody answered in time, either by accepting and transferring it or
 * by playing sounds and recording the caller. Repeated Step calls drive it: the first that finds
 * account settings fixes the answer time, the record limit and the sounds, and later ones act once
 * their time has come. In local mode Play and PlaybackDone move the state on between steps, and
 * the hang-up takes a step of its own. State, message and size limit sit in Shared and are touched
 * only under its lock. Afterwards FillEndedCall and SaveMessage hand out the result.
 */
#include "quorix/engine/answering_machine.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/clock.h"
#include "platform/wav_file.h"
#include "quorix/engine/accounts.h"
#include "quorix/engine/call_companions.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"

namespace quorix::engine {

using foundation::TLogSystem;

namespace {

constexpr int32_t kWaveValueTag = 3;
constexpr const char* kWaveValue = "WAV";

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "AW", text);
}

std::vector<uint8_t> Silence(uint32_t ms) {
  foundation::TMemoryStream out;
  foundation::GenerateTones({{0, 0, ms}}, 0, false, &out, 100);
  return out.Bytes();
}

// Writes each sample low byte first, whatever the byte order of the machine: -2 is 0xFFFE and
// becomes FE, FF. The cast to unsigned makes mask and shift work on the plain bit pattern.
void AppendSamples(std::vector<uint8_t>& out, const std::vector<int16_t>& samples) {
  out.reserve(out.size() + samples.size() * 2);
  for (int16_t s : samples) {
    out.push_back(uint8_t(uint16_t(s) & 0xFF));
    out.push_back(uint8_t(uint16_t(s) >> 8));
  }
}

void AppendBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

const char* AnsweringMachineStateName(int state) {
  // The names stand in the order of the enum values, which index this table; a new state needs its
  // name at the same position. Numbers outside the range give an empty text.
  static const char* const kNames[] = {"amsInactiv",       "amsAnnouncement1",     "amsRecording",
                                       "amsAnnouncement2", "amsMustTerminateCall", "amsTerminated"};
  return state >= 0 && state <= amsTerminated ? kNames[state] : "";
}

// Missing sounds are simply empty and leave the pauses in place: without announcements and beep
// the first sequence is still 2 s long and the second 3 s, so neither is empty when Play looks at
// it.
TPlaybackSequences BuildPlaybackSequences(const std::vector<int16_t>& announcement1,
                                          const std::vector<int16_t>& announcement2, const std::vector<int16_t>& beep) {
  const std::vector<uint8_t> second = Silence(1000), half = Silence(500);
  TPlaybackSequences s;
  AppendBytes(s.first, second);
  AppendSamples(s.first, announcement1);
  AppendBytes(s.first, half);
  AppendSamples(s.first, beep);
  AppendBytes(s.first, half);

  AppendBytes(s.second, half);
  AppendBytes(s.second, half);
  AppendSamples(s.second, beep);
  AppendBytes(s.second, second);
  AppendSamples(s.second, announcement2);
  AppendBytes(s.second, second);
  return s;
}

std::vector<int16_t> SoundSamples(const std::vector<uint8_t>& image) {
  std::vector<int16_t> samples;
  std::string error;
  // An image no longer than a bare WAV header holds no sound and is not handed to the decoder.
  // When decoding fails, samples already produced are dropped too, so a caller gets a whole sound
  // or none.
  if (image.size() <= qx::kWavHeaderBytes || !DecodeSound(image.data(), image.size(), 0, &samples, &error))
    samples.clear();
  return samples;
}

std::string MessageIdOf(const std::string& guidText) {
  std::string id;
  for (char c : guidText)
    if (c != '{' && c != '}' && c != '-') id += c;
  return id;
}

// Returns true only when the file was written. An image that already holds bytes is written
// unchanged and samples is not looked at, so one image must not be reused for another message.
bool WriteVoiceMessage(const std::string& fileName, const std::vector<uint8_t>& samples, std::vector<uint8_t>* image) {
  const std::string folder = std::filesystem::path(fileName).parent_path().string();
  if (!folder.empty()) {
    std::error_code ec;
    // create_directories returns true only when it made something, so a folder that was there
    // before keeps its permissions. An error is not reported here; it shows when the file itself
    // cannot be written.
    if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
  }
  std::vector<uint8_t> made;
  std::vector<uint8_t>& bytes = image != nullptr ? *image : made;
  if (bytes.empty()) {
    const foundation::TMemoryStream pcm(samples);
    foundation::TMemoryStream wav;
    foundation::WriteWaveFile(&pcm, &wav);
    wav.Seek(0);
    foundation::TMyRegistry store;
    store.WriteBinaryData(kWaveValue, wav);
    store.WriteValueTag(kWaveValue, kWaveValueTag);
    foundation::TMemoryStream plain, file;
    store.SaveToStream(plain);
    if (foundation::EncryptStoreStream(plain, file, foundation::StoreKeyText(), foundation::FileExtTag(fileName),
                                       foundation::kStoreFileMarker))
      bytes = file.Bytes();
  }
  // Bytes are still empty when the enciphering failed. Nothing is written then, and since the
  // image stays empty as well, a call for a further name tries to build it again.
  const bool ok = !bytes.empty() && foundation::WriteFileAtomic(fileName, bytes, 0600);
  if (!ok) Log("Cannot write the voice message " + fileName, TLogSystem::kError);
  return ok;
}

// The state and the message: the engine's thread and the media library's
// thread meet here.
struct TAnsweringMachine::Shared {
  mutable std::mutex mutex;
  TAnsweringMachineState state = amsInactiv;
  std::vector<uint8_t> message;
  size_t maxBytes = 0;

  // Appends a block only while recording, cut to the room left: with 100 bytes of room and a block
  // of 320, the first 100 are kept and later blocks add nothing. Comparing before subtracting
  // keeps the unsigned difference from wrapping round to a huge number.
  void Record(const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != amsRecording || data == nullptr) return;
    const size_t room = maxBytes > message.size() ? maxBytes - message.size() : 0;
    message.insert(message.end(), data, data + std::min<size_t>(length, room));
  }
};

TAnsweringMachine::TAnsweringMachine(TMyCall& call, const TCompanionContext& context)
    : m_call(call), m_context(context), m_shared(std::make_shared<Shared>()) {
  Log("AnsweringMachine - Create");
  m_messageId = MessageIdOf(foundation::NewGuidString());
}

TAnsweringMachine::~TAnsweringMachine() {
  CallEnded();
  Log("AnsweringMachine - Destroy");
}

TAnsweringMachineState TAnsweringMachine::GetState() const {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->state;
}

size_t TAnsweringMachine::MessageBytes() const {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->message.size();
}

// The id exists from construction on but is given out only once caller audio was stored, the same
// condition under which SaveMessage returns a writer.
std::string TAnsweringMachine::GetMessageID() const { return MessageBytes() > 0 ? m_messageId : std::string(); }

std::string TAnsweringMachine::GetForwardURL() const {
  return m_kind == kVoiceMailForward ? m_forwardUrl : std::string();
}

void TAnsweringMachine::FillEndedCall(TEndedCall& ended) const {
  ended.answeringMachineTook = m_taken;
  // Only a call that went there is shown as forwarded.
  ended.forwardUrl = m_forwarded ? GetForwardURL() : std::string();
  ended.amMessageId = GetMessageID();
}

TSaveMessage TAnsweringMachine::SaveMessage() const {
  std::shared_ptr<const std::vector<uint8_t>> samples;
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->message.empty()) return {};
    // The samples are copied under the lock, so the writer owns its data and can run after the
    // machine is gone.
    samples = std::make_shared<const std::vector<uint8_t>>(m_shared->message);
  }
  // Every copy is the same file: enciphered once, under the first name's tag
  // (a reader takes any tag).
  auto image = std::make_shared<std::vector<uint8_t>>();
  return [samples, image](const std::string& fileName) { WriteVoiceMessage(fileName, *samples, image.get()); };
}

// Takes the record callback off the line and freezes the message. It runs at the change to
// announcement 2 and from the destructor too, so the flag lets it act once per recording and
// return at once otherwise.
void TAnsweringMachine::CallEnded() {
  if (!m_recordHook) return;
  m_recordHook = false;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  // Done before the lock is taken: Record needs that lock on another thread, and holding it across
  // a call into the engine could leave the two waiting for each other.
  if (sip != nullptr) sip->SetLineRecordCallback(m_call.GetSipHandle(), {});
  // A block already on its way is not kept: what was saved stays the message.
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  if (m_shared->state == amsRecording) m_shared->maxBytes = m_shared->message.size();
}

void TAnsweringMachine::TransferFailed() {
  // Only a call that this machine transferred is hung up here; a failed transfer of another origin
  // is left alone.
  if (!m_forwarded) return;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  void* handle = m_call.GetSipHandle();
  if (sip == nullptr || !sip->IsValidHandle(handle)) return;
  Log("Forwarding refused by the far end: hanging up", TLogSystem::kWarning);
  sip->HangupCall(handle);
}

// Reads the account's settings once; later changes to them do not reach this call. The answer
// delay counts from here, so a call whose settings turn up late also starts its wait late.
void TAnsweringMachine::Configure() {
  TAccountManager* accounts = m_context.accounts ? m_context.accounts() : nullptr;
  const TAccountSettings* s = accounts != nullptr ? accounts->GetAccountSettings(m_call.GetAccountSlot()) : nullptr;
  // A slot without settings: tried again at the next step.
  if (s == nullptr) return;
  Log("Configuring...");
  m_configured = true;
  m_enabled = s->voiceMailEnabled;
  m_kind = s->voiceMailKind;
  m_forwardUrl = s->remoteForwardURL;
  m_limitSeconds = std::max<int64_t>(int64_t(s->localRecordTime) * 60, 0);
  const int64_t now = m_context.clock.nowMs();
  // A delay of 20 s gives now + 20000, and a negative delay counts as 0. An answer-now call gets a
  // time already past, so the step that configures it can also take it.
  m_answerAtMs = m_call.IsAnswerNow() ? now - kAnswerNowAdvanceMs
                                      : now + std::max<int64_t>(s->voiceMailActiveAfterSeconds, 0) * 1000;
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    // 8000 samples of 2 bytes make 16000 bytes a second: a record time of 2 minutes gives 120 s,
    // or 1920000 bytes plus 16000 of slack. The slack covers audio arriving between the end of the
    // time and the step that notices it.
    m_shared->maxBytes = size_t(m_limitSeconds) * 16000 + kMessageSlackBytes;
  }
  if (!m_enabled || m_kind != kVoiceMailLocal) return;
  std::vector<int16_t> parts[2];
  for (int part = 1; part <= 2; ++part) {
    foundation::TMemoryStream audio;
    if (m_context.announcementAudio && m_context.announcementAudio(s->announcementID, part, audio))
      parts[part - 1] = SoundSamples(audio.Bytes());
  }
  const foundation::TMemoryStream* beep = m_context.beep ? m_context.beep() : nullptr;
  m_sequences = BuildPlaybackSequences(parts[0], parts[1],
                                       beep != nullptr ? SoundSamples(beep->Bytes()) : std::vector<int16_t>());
}

// Once configured, only a local call between its first announcement and the hang-up counts.
// Waiting for the answer time and the forwarding kind give false.
bool TAnsweringMachine::StepHasWork() const {
  if (!m_call.IsIncoming()) return false;
  if (!m_configured) return true;
  if (!m_enabled) return false;
  const TAnsweringMachineState state = GetState();
  return m_kind == kVoiceMailLocal && state != amsInactiv && state != amsTerminated;
}

void TAnsweringMachine::Step() {
  if (!m_call.IsIncoming()) return;
  if (!m_configured) Configure();
  if (!m_configured || !m_enabled) return;
  void* handle = m_call.GetSipHandle();
  if (m_kind == kVoiceMailForward)
    StepForward(handle);
  else if (m_kind == kVoiceMailLocal)
    StepLocal(handle);
}

// Acts once, on a call still offering when its time has come; a call answered by the user in the
// meantime has left that state and is not touched.
void TAnsweringMachine::StepForward(void* handle) {
  if (m_call.GetState() != mlcsOffering || m_context.clock.nowMs() < m_answerAtMs || m_forwardUrl.empty() ||
      m_forwarded)
    return;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  if (sip == nullptr) return;
  Log("Forwarding to: " + m_forwardUrl);
  // Nobody is at the phone: the call must never reach its microphone.
  sip->DetachAudioLine(handle, true);
  sip->AcceptCall(handle);
  sip->DetachAudioLine(handle, true);
  // Set before the transfer starts, so that TransferFailed recognises the call as the machine's
  // own and no later step forwards it again.
  m_forwarded = true;
  m_taken = true;
  if (!sip->TransferCall(handle, m_forwardUrl)) {
    Log("Forwarding failed: hanging up", TLogSystem::kWarning);
    sip->HangupCall(handle);
  }
}

// Each step does at most the work of the present state. Inactive waits for the answer time,
// recording waits for its end, and the hang-up follows in the step after the second sequence is
// over.
void TAnsweringMachine::StepLocal(void* handle) {
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  if (sip == nullptr) return;
  const int64_t now = m_context.clock.nowMs();
  switch (GetState()) {
    case amsInactiv:
      if (m_call.GetState() != mlcsOffering || now < m_answerAtMs) return;
      m_taken = true;
      sip->AcceptCall(handle);
      sip->DetachAudioLine(handle, true);
      Play(1);
      break;
    case amsRecording:
      if (now < m_recordEndMs) return;
      Play(2);
      break;
    case amsMustTerminateCall:
      if (sip->IsValidHandle(handle)) sip->HangupCall(handle);
      // Reached even when the handle is no longer valid, so a call that the caller ended also
      // comes to rest here.
      SetState(amsTerminated);
      break;
    default:
      // The end of a playback moves these on.
      break;
  }
}

void TAnsweringMachine::SetState(TAnsweringMachineState state) {
  {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->state = state;
  }
  // The time limit starts with the recording, not with the answer. With a limit of 0 the end is
  // now, and the next step plays the second sequence.
  if (state == amsRecording) m_recordEndMs = m_context.clock.nowMs() + m_limitSeconds * 1000;
  // The state has already left recording at this point, so a block that arrives before the
  // callback is off is dropped by Record.
  if (state == amsAnnouncement2) CallEnded();
  Log(std::string("Switching to: ") + AnsweringMachineStateName(state));
}

void TAnsweringMachine::Play(int sequence) {
  // The state changes before the sound starts because PlaybackDone judges by the state alone which
  // sequence has ended.
  SetState(sequence == 1 ? amsAnnouncement1 : amsAnnouncement2);
  const std::vector<uint8_t>& sound = sequence == 1 ? m_sequences.first : m_sequences.second;
  TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
  // The callback may come after the machine is destroyed. It holds only a weak reference and tests
  // it before using this; a shared one would keep the flag alive and defeat the test.
  std::weak_ptr<bool> alive = m_alive;
  const bool playing = sip != nullptr && !sound.empty() &&
                       sip->SetAudioPlaybackBuffer(m_call.GetSipHandle(), sound.data(), uint32_t(sound.size()),
                                                   kPlaybackVolume, kPlaybackVolume, 1, [this, alive] {
                                                     // On the engine's thread, as the steps.
                                                     if (!alive.expired()) PlaybackDone();
                                                   });
  if (!playing) {
    // A sound that cannot play counts as played: the call goes on.
    Log("Sequence " + std::to_string(sequence) + " not played", TLogSystem::kWarning);
    // Runs inside the same step: a first sequence that cannot play leads straight to recording, a
    // second one to the state in which the next step hangs up.
    PlaybackDone();
  }
}

void TAnsweringMachine::PlaybackDone() {
  switch (GetState()) {
    case amsAnnouncement1: {
      SetState(amsRecording);
      TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr;
      // No record time: the next step goes on to announcement 2 without a
      // message of the few blocks that arrive until then.
      if (sip == nullptr || m_limitSeconds <= 0) return;
      // The record callback holds the shared data and not the machine, so a block delivered late
      // on the media thread still finds a valid lock and message.
      const std::shared_ptr<Shared> shared = m_shared;
      m_recordHook = true;
      sip->SetLineRecordCallback(m_call.GetSipHandle(),
                                 [shared](const uint8_t* data, uint32_t length) { shared->Record(data, length); });
      break;
    }
    case amsAnnouncement2: SetState(amsMustTerminateCall); break;
    // A playback end that arrives in another state changes nothing, so it cannot move the call on
    // twice.
    default: break;
  }
}

}  // namespace quorix::engine
