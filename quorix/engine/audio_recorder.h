#pragma once
// The call recorder: what the user hears and says in calls (the audio
// library's mix of every call line and the microphone) goes into one WAV
// file at a time. The audio library hands the mixed blocks over on its own
// thread; they are only copied there, and a writer thread of the recorder
// appends them to the file, whose header is valid after every append.
// Recordings made from the phone window go into the recording folder under
// a new GUID and are listed; a recording into a file the caller names is
// not listed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quorix/engine/engine_windows.h"
#include "quorix/foundation/common_tools.h"

namespace quorix::foundation {
class TMyRecordingList;
}

namespace quorix::engine {

class TMySipEngine;

// What the recorder uses from outside; an empty function stands for a part
// that does not exist.
struct TRecorderContext {
  std::function<TMySipEngine*()> sip;
  // Where listed recordings go ("Recording/" in the data folder).
  std::function<std::string()> recordingFolder;
  std::function<foundation::TMyRecordingList*()> recordings;
  // The wall-clock time of the recordings' times; NowDateTime when empty.
  std::function<foundation::TDateTime()> now;
  // A recording started, and one stopped (its file is complete then): the
  // full file name, on the engine's thread.
  std::function<void(const std::string& fileName)> started;
  std::function<void(const std::string& fileName)> stopped;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("sip", bool(sip));
    f("recordingFolder", bool(recordingFolder));
    f("recordings", bool(recordings));
    f("now", bool(now));
    f("started", bool(started));
    f("stopped", bool(stopped));
  }
};

class TMyAudioRecorder final : public TEngineRecorder {
 public:
  // Blocks the writer may hold back before it drops further ones (a
  // writer stuck on a full disk must not take the memory): 20 s.
  static constexpr size_t kMaxQueuedBytes = 20u * 16000;

  explicit TMyAudioRecorder(TRecorderContext context);
  // A running recording is stopped: its file keeps a valid header and, from
  // the folder, its list entry.
  ~TMyAudioRecorder() override;
  TMyAudioRecorder(const TMyAudioRecorder&) = delete;
  TMyAudioRecorder& operator=(const TMyAudioRecorder&) = delete;

  bool Recording() const override;
  // Nothing while a recording runs. fileName empty: "{GUID}.wav" in the
  // recording folder (made when missing). A file that cannot be made leaves
  // the recorder idle.
  void Start(int slot, const std::string& localParty, const std::string& remoteParty, bool outgoing,
             const std::string& fileName) override;
  // Also without a recording: the audio library's hook goes off.
  void Stop() override;

  // The running (or last) recording's file; whether the caller named it.
  const std::string& FileName() const { return m_fileName; }
  bool ExternalFile() const { return m_external; }
  // Blocks the audio library handed over that the writer had to drop.
  uint64_t DroppedBlocks() const;

  struct Shared;

 private:
  void Finish(bool notify);

  TRecorderContext m_context;
  std::shared_ptr<Shared> m_shared;
  bool m_recording = false;
  bool m_external = false;
  foundation::TGuid m_guid{};
  std::string m_fileName;
  std::string m_localParty, m_remoteParty;
  int m_slot = 0;
  bool m_outgoing = false;
  foundation::TDateTime m_startTime = foundation::kEmptyDateTime;
  foundation::TDateTime m_stopTime = foundation::kEmptyDateTime;
};

}  // namespace quorix::engine
