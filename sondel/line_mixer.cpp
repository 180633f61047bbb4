#include "sondel/line_mixer.h"

#include <algorithm>

#include "platform/audio_probe.h"
#include "shared/traces.h"

namespace sondel {

namespace {
unsigned char* bytes(int16_t* samples) { return reinterpret_cast<unsigned char*>(samples); }

// A packet size the mixer can work with: even, one sample at least, and no
// more than a second of audio.
bool usablePacketSize(uint32_t size) {
  return size >= 2 && size <= CAudioLineMixer::kMaxPacketSize && size % 2 == 0;
}
}  // namespace

CAudioLineMixer::CAudioLineMixer(CMixerDevices& devices, qx::Clock& clock)
    : m_devices(devices), m_clock(clock) {
  m_lines.reserve(kMaxLines);
  // Room for the largest packet: a later size change never moves a buffer
  // that a round still reads outside the registry lock.
  for (auto* buffer : {&m_mic, &m_silence, &m_mix, &m_record}) {
    buffer->reserve(kMaxPacketSize / 2);
  }
}

CAudioLineMixer::~CAudioLineMixer() {
  std::lock_guard<CCriticalSection> hold(m_lock);
  if (m_lines.empty()) return;
  m_lines.clear();
  m_devices.stopDevices();
}

CAudioLine* CAudioLineMixer::findLocked(void* handle) const {
  const auto id = reinterpret_cast<uintptr_t>(handle);
  if (id == 0) return nullptr;
  for (const Entry& entry : m_lines) {
    if (entry.id == id) return entry.line.get();
  }
  return nullptr;
}

void* CAudioLineMixer::createLine() {
  std::lock_guard<CCriticalSection> hold(m_lock);
  // The devices' packet size may have changed while no line existed.
  uint32_t size = m_lines.empty() ? m_devices.sampleLength() : m_packetSize;
  if (!usablePacketSize(size)) size = kDefaultPacketSize;
  if (size != m_packetSize) {
    m_packetSize = size;
    const auto n = static_cast<size_t>(samples());
    m_mic.assign(n, 0);
    m_silence.assign(n, 0);
    m_mix.assign(n, 0);
    m_record.assign(n, 0);
  }
  if (static_cast<int>(m_lines.size()) >= kMaxLines) return nullptr;
  Entry entry;
  // Odd ids: no aligned pointer from elsewhere can pass for a line, and a
  // deleted line's id is never given out again.
  m_nextId += 2;
  entry.id = m_nextId | 1u;
  entry.line = std::make_unique<CAudioLine>(static_cast<int>(m_packetSize));
  void* handle = reinterpret_cast<void*>(entry.id);
  m_lines.push_back(std::move(entry));
  if (CWorkerThread* thread = m_pollingThread.load()) thread->wake();
  if (m_lines.size() == 1) {
    if (!m_devices.startDevices()) {
      // Lines still run without devices: the silent clock drives them.
      CTraces scope("createLine");
      scope.trace("Audio devices did not start.");
    }
  }
  return handle;
}

bool CAudioLineMixer::deleteLine(void* line) {
  std::lock_guard<CCriticalSection> hold(m_lock);
  const auto id = reinterpret_cast<uintptr_t>(line);
  const auto it = std::find_if(m_lines.begin(), m_lines.end(),
                               [id](const Entry& entry) { return entry.id == id; });
  if (id == 0 || it == m_lines.end()) return false;
  m_lines.erase(it);
  if (m_lines.empty()) m_devices.stopDevices();
  return true;
}

bool CAudioLineMixer::setLineMute(void* line, bool mute) {
  return withLine(line, false, [&](CAudioLine& l) {
    l.setMute(mute);
    return true;
  });
}

bool CAudioLineMixer::setLineData(void* line, const unsigned char* packet, uint32_t len) {
  return withLine(line, false, [&](CAudioLine& l) { return l.setLineData(packet, len); });
}

bool CAudioLineMixer::getLineData(void* line, unsigned char* buffer, uint32_t& len) {
  return withLine(line, false, [&](CAudioLine& l) { return l.getLineData(buffer, len); });
}

bool CAudioLineMixer::setPlaybackBuffer(void* line, void* user, const unsigned char* sound,
                                        uint32_t len, int micPercent, int speakerPercent,
                                        int repeat, PlaybackDoneCallback callback) {
  return withLine(line, false, [&](CAudioLine& l) {
    return l.setPlaybackBuffer(user, sound, len, micPercent, speakerPercent, repeat, callback);
  });
}

bool CAudioLineMixer::setOnHoldBuffer(void* line, const unsigned char* sound, uint32_t len) {
  return withLine(line, false, [&](CAudioLine& l) { return l.setOnHoldBuffer(sound, len); });
}

bool CAudioLineMixer::getOnHoldPacket(void* line, unsigned char* buffer, uint32_t& len) {
  return withLine(line, false, [&](CAudioLine& l) { return l.getOnHoldPacket(buffer, len); });
}

bool CAudioLineMixer::setLineDetach(void* line, bool detach) {
  return withLine(line, false, [&](CAudioLine& l) {
    l.setUseSystemAudioDevices(!detach);
    return true;
  });
}

CEvent* CAudioLineMixer::getLineDataReadyEvent(void* line) {
  return withLine(line, static_cast<CEvent*>(nullptr), [](CAudioLine& l) { return l.getDataReadyEvent(); });
}

bool CAudioLineMixer::getPlaybackState(void* line, int& micPercent, int& speakerPercent,
                                       int& packetsLeft) {
  return withLine(line, false, [&](CAudioLine& l) {
    micPercent = l.micPlaybackPercent();
    speakerPercent = l.speakerPlaybackPercent();
    packetsLeft = l.playbackPacketsLeft();
    return true;
  });
}

int CAudioLineMixer::lineCount() const {
  std::lock_guard<CCriticalSection> hold(m_lock);
  return static_cast<int>(m_lines.size());
}

uint32_t CAudioLineMixer::packetSize() const {
  std::lock_guard<CCriticalSection> hold(m_lock);
  return m_packetSize;
}

void CAudioLineMixer::setRecordCallback(RecordCallback callback) {
  std::lock_guard<std::mutex> hold(m_recordLock);
  m_recordCallback = callback;
}

CAudioLineMixer::RecordCallback CAudioLineMixer::recordCallback() const {
  std::lock_guard<std::mutex> hold(m_recordLock);
  return m_recordCallback;
}

void CAudioLineMixer::setLineDataCallback(LineDataCallback callback, void* user) {
  std::lock_guard<std::mutex> hold(m_lineDataLock);
  m_lineDataCallback = callback;
  m_lineDataUser = user;
}

void CAudioLineMixer::setRoundCallback(LineDataCallback callback, void* user) {
  std::lock_guard<std::mutex> hold(m_roundCallbackLock);
  m_roundCallback = callback;
  m_roundUser = user;
}

void CAudioLineMixer::setPollingThread(CWorkerThread* thread) { m_pollingThread.store(thread); }

bool CAudioLineMixer::mixSpeakerLocked() {
  if (m_lines.size() == 1) {
    CAudioLine& line = *m_lines.front().line;
    return line.takeSpeakerPacket(m_mix.data()) && line.usesSystemAudioDevices();
  }
  const int n = samples();
  bool speaker = false;
  const int count = static_cast<int>(m_lines.size());
  for (int i = 0; i < count; ++i) {
    CAudioLine& line = *m_lines[static_cast<size_t>(i)].line;
    int16_t* heard = line.roundHeard();
    const bool gives = line.takeSpeakerPacket(heard) && line.usesSystemAudioDevices();
    m_heardOf[static_cast<size_t>(i)] = gives ? heard : nullptr;
    m_othersOf[static_cast<size_t>(i)] = line.hearsOtherLines() ? line.roundOthers() : nullptr;
    if (!gives) continue;
    if (speaker) {
      addSaturated(m_mix.data(), heard, n);
    } else {
      std::copy(heard, heard + n, m_mix.begin());
      speaker = true;
    }
  }
  // The lines' own buffers: no lock but the registry's, which this round holds.
  mixOtherLines(m_heardOf.data(), m_othersOf.data(), m_heldOf.data(), count, n);
  for (int i = 0; i < count; ++i) {
    if (m_heldOf[static_cast<size_t>(i)]) m_lines[static_cast<size_t>(i)].line->keepOtherLines();
  }
  return speaker;
}

bool CAudioLineMixer::runRound() {
  std::lock_guard<std::mutex> round(m_roundLock);
  {
    std::lock_guard<CCriticalSection> hold(m_lock);
    if (m_lines.empty()) return false;
    const auto len = static_cast<uint32_t>(m_packetSize);
    if (m_devices.inputRunning()) {
      if (!m_devices.popMicrophone(bytes(m_mic.data()), len)) return false;
      qx::audioProbe("mixer-mic", m_mic.data(), m_mic.size());
    } else {
      std::fill(m_mic.begin(), m_mic.end(), int16_t{0});
    }
  }
  // Only a round that runs: the receiver is not asked between rounds.
  {
    std::lock_guard<std::mutex> hold(m_roundCallbackLock);
    if (m_roundCallback != nullptr) m_roundCallback(m_roundUser);
  }
  int done = 0;
  uint32_t recordBytes = 0;
  bool lineData = false;  // a line queued a packet to send
  {
    std::lock_guard<CCriticalSection> hold(m_lock);
    // The lines may have changed while the receiver ran; the microphone's
    // packet is this round's either way (a new packet size zeroed it).
    if (m_lines.empty()) return false;
    const auto len = static_cast<uint32_t>(m_packetSize);
    for (Entry& entry : m_lines) {
      CAudioLine& line = *entry.line;
      const int16_t* mic = line.usesSystemAudioDevices() ? m_mic.data() : m_silence.data();
      lineData = lineData || line.takesPart();
      if (line.takeMicrophone(mic, m_done[static_cast<size_t>(done)])) ++done;
    }
    const bool speaker = mixSpeakerLocked();
    if (speaker) {
      qx::audioProbe("mixer-speaker", m_mix.data(), m_mix.size());
      m_devices.pushSpeaker(bytes(m_mix.data()), len);
    }
    // Every round is recorded, so the local side is never lost in rounds
    // where the far end sent nothing.
    std::copy(m_mic.begin(), m_mic.end(), m_record.begin());
    if (speaker) addSaturated(m_record.data(), m_mix.data(), samples());
    recordBytes = len;
  }
  {
    std::lock_guard<std::mutex> hold(m_recordLock);
    if (m_recordCallback != nullptr) {
      m_recordCallback(bytes(m_record.data()), recordBytes);
    }
  }
  if (lineData) {
    std::lock_guard<std::mutex> hold(m_lineDataLock);
    if (m_lineDataCallback != nullptr) m_lineDataCallback(m_lineDataUser);
  }
  // Outside the registry: a callback may start the next sound on its line.
  for (int i = 0; i < done; ++i) {
    const CAudioLine::PlaybackDone call = m_done[static_cast<size_t>(i)];
    call.callback(call.user, 0);
  }
  return true;
}

bool CAudioLineMixer::poll() {
  if (m_devices.inputRunning()) {
    m_silentClockArmed = false;
    return runRound();
  }
  if (lineCount() == 0) {
    m_silentClockArmed = false;
    return false;
  }
  const int64_t now = m_clock.nowMs();
  if (!m_silentClockArmed) {
    m_silentClockArmed = true;
    m_nextSilentRoundMs = now + kPacketMs;
    return false;
  }
  if (now < m_nextSilentRoundMs) return false;
  m_nextSilentRoundMs += kPacketMs;
  // After a long stall start afresh instead of racing to catch up.
  if (now - m_nextSilentRoundMs >= 5 * kPacketMs) m_nextSilentRoundMs = now + kPacketMs;
  return runRound();
}

CAudioLineManagerThread::CAudioLineManagerThread(CAudioLineMixer& mixer) : m_mixer(mixer) {
  m_mixer.setPollingThread(this);
}

CAudioLineManagerThread::~CAudioLineManagerThread() {
  m_mixer.setPollingThread(nullptr);
  stopAndJoin();
}

void CAudioLineManagerThread::takeRecorded() {
  for (int i = 0; i < kMaxRoundsPerWake && m_mixer.inputRunning() && m_mixer.runRound(); ++i) {
  }
}

void CAudioLineManagerThread::run() {
  while (!isStopRequested()) {
    // A running microphone's packets are the audio thread's to mix.
    if (m_mixer.inputRunning()) {
      m_mixer.stopSilentClock();
    } else {
      for (int i = 0; i < kMaxRoundsPerWake && m_mixer.poll(); ++i) {
      }
    }
    // Without lines there is nothing to mix until createLine() wakes us; a
    // running microphone's packets are mixed on the audio thread, and its
    // start or stop wakes us. The silent clock is looked at every 5 ms.
    int64_t wait = -1;
    if (m_mixer.lineCount() > 0 && !m_mixer.inputRunning()) wait = kIntervalMs;
    if (waitForWork({}, qx::realWaitMs(m_mixer.clock(), wait))) break;
  }
}

}  // namespace sondel
