#include "quorix/engine/audio_recorder.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/wav_file.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/log_system.h"

namespace quorix::engine {

using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "AR", text);
}

}  // namespace

// What the audio library's thread, the writer thread and the engine's
// thread share; kept alive by each of them, as a hook that was switched off
// may still be running once.
struct TMyAudioRecorder::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::vector<uint8_t>> queue;
  size_t queuedBytes = 0;
  uint64_t dropped = 0;
  bool quit = false;
  // The writer thread's alone while it runs.
  qx::WavWriter writer;
  bool writeFailed = false;
  int carry = -1;  // the low byte of a sample split between two blocks
  std::thread thread;

  // On the audio library's thread: a copy, nothing more.
  void Push(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (quit) return;
      if (queuedBytes + length > kMaxQueuedBytes) {
        ++dropped;
        return;
      }
      queue.emplace_back(data, data + length);
      queuedBytes += length;
    }
    wake.notify_one();
  }

  void Append(const std::vector<uint8_t>& block) {
    std::vector<int16_t> samples;
    samples.reserve(block.size() / 2 + 1);
    size_t at = 0;
    if (carry >= 0 && !block.empty()) {
      samples.push_back(int16_t(uint16_t(carry) | uint16_t(block[0]) << 8));
      carry = -1;
      at = 1;
    }
    for (; at + 1 < block.size(); at += 2)
      samples.push_back(int16_t(uint16_t(block[at]) | uint16_t(block[at + 1]) << 8));
    if (at < block.size()) carry = block[at];
    if (!samples.empty() && !writer.append(samples.data(), samples.size()) && !writeFailed) {
      writeFailed = true;
      Log("Cannot write " + writer.path(), TLogSystem::kError);
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return quit || !queue.empty(); });
      while (!queue.empty()) {
        std::vector<uint8_t> block = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= block.size();
        lock.unlock();
        Append(block);
        lock.lock();
      }
      if (quit) return;
    }
  }
};

TMyAudioRecorder::TMyAudioRecorder(TRecorderContext context) : m_context(std::move(context)) {
  Log("AudioRecorder - Create");
}

TMyAudioRecorder::~TMyAudioRecorder() {
  Log("AudioRecorder - Destroy");
  if (!m_recording) return;
  // Nobody is told any more, but the file is finished and listed.
  if (TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr) sip->SetAudioRecordCallback({});
  m_stopTime = m_context.now ? m_context.now() : foundation::NowDateTime();
  Finish(false);
}

bool TMyAudioRecorder::Recording() const { return m_recording; }

uint64_t TMyAudioRecorder::DroppedBlocks() const {
  if (!m_shared) return 0;
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->dropped;
}

void TMyAudioRecorder::Start(int slot, const std::string& localParty, const std::string& remoteParty, bool outgoing,
                             const std::string& fileName) {
  if (m_recording) return;
  m_guid = foundation::NewGuid();
  m_localParty = localParty;
  m_remoteParty = remoteParty;
  m_slot = slot;
  m_outgoing = outgoing;
  m_startTime = m_context.now ? m_context.now() : foundation::NowDateTime();
  Log("Starting Recording...");

  m_external = !fileName.empty();
  std::string file = fileName;
  if (!m_external) {
    std::string folder = m_context.recordingFolder ? m_context.recordingFolder() : std::string();
    if (!folder.empty() && folder.back() != '/') folder += '/';
    if (!folder.empty()) {
      std::error_code ec;
      // The folder holds call audio: only its owner reads it.
      if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
    }
    file = folder + foundation::GuidToString(m_guid) + ".wav";
  }
  auto shared = std::make_shared<Shared>();
  std::string error;
  if (!shared->writer.create(file, &error, /*noFollow=*/m_external)) {
    Log("Recording not started: " + error, TLogSystem::kError);
    return;
  }
  m_shared = shared;
  m_fileName = file;
  m_recording = true;
  shared->thread = std::thread([shared] { shared->Run(); });
  Log("Recording to: \"" + file + "\"");
  if (m_context.started) m_context.started(file);
  if (TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr)
    sip->SetAudioRecordCallback([shared](const uint8_t* data, uint32_t length) { shared->Push(data, length); });
}

void TMyAudioRecorder::Stop() {
  Log("Stopping Recording...");
  if (TMySipEngine* sip = m_context.sip ? m_context.sip() : nullptr) sip->SetAudioRecordCallback({});
  m_stopTime = m_context.now ? m_context.now() : foundation::NowDateTime();
  Finish(true);
}

void TMyAudioRecorder::Finish(bool notify) {
  if (!m_recording) return;
  m_recording = false;
  const std::shared_ptr<Shared> shared = m_shared;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->quit = true;
  }
  shared->wake.notify_all();
  // The writer empties the queue before it ends: every block handed over
  // before the hook went off is in the file.
  if (shared->thread.joinable()) shared->thread.join();
  shared->writer.close();
  if (shared->dropped > 0)
    Log(std::to_string(shared->dropped) + " blocks lost: the file could not be written fast enough",
        TLogSystem::kWarning);

  if (!m_external) {
    if (foundation::TMyRecordingList* list = m_context.recordings ? m_context.recordings() : nullptr) {
      foundation::TMyRecordingListItem* item = list->Add();
      item->ID = m_guid;
      item->LocalParty = QString::fromStdString(m_localParty);
      item->RemoteParty = QString::fromStdString(m_remoteParty);
      item->RecordStartTime = m_startTime;
      item->RecordStopTime = m_stopTime;
      item->Origin = m_outgoing ? foundation::coOutbound : foundation::coInbound;
      item->Slot = m_slot;
      item->CreatedTime = m_startTime;
      if (notify) foundation::BroadcastEvent(foundation::leRecordingAdded, item, 0);
    }
  }
  if (notify && m_context.stopped) m_context.stopped(m_fileName);
}

}  // namespace quorix::engine
