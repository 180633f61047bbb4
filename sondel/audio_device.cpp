#include "sondel/audio_device.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/audio_probe.h"
#include "shared/traces.h"

namespace sondel {

namespace {

// Packets of one read or write round are bounded so a stream that keeps
// answering can never hold the audio thread.
constexpr int kMaxPacketsPerService = 64;

}  // namespace

CAudioDevice::CAudioDevice(bool input, CAudioLibraryState& state)
    : m_state(state), m_input(input), m_AudioDataQueue("m_AudioDataQueue") {
  allocateSystemBuffer();
}

CAudioDevice::~CAudioDevice() { stop(); }

bool CAudioDevice::allocateSystemBuffer() {
  CTraces scope("CAudioDevice::allocateSystemBuffer()");
  CCriticalSectionLock lock(&m_lock);
  m_packets.reset();
  m_bufferCount.store(0);
  m_AudioDataQueue.freeBuffer();
  const unsigned long length = m_sampleLength.load();
  // The stream moves whole 16-bit samples, at most one second per packet.
  if (length == 0 || length % 2 != 0 || length > qx::kAudioMaxPacketBytes) {
    scope.trace("calculateInternalParameters() failed.");
    return false;
  }
  const unsigned long count = std::max(1ul, kBytesPerMs * kBufferedMs / length);
  const size_t bytes = static_cast<size_t>(count) * length;
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[bytes]);
  if (!block) {
    scope.trace("unable to allocate system audio buffer (%u bytes).", static_cast<unsigned>(bytes));
    return false;
  }
  std::memset(block.get(), 0, bytes);
  if (!m_AudioDataQueue.allocate(static_cast<int>(count), static_cast<int>(length))) {
    scope.trace("unable to allocate system audio buffer (%u bytes).", static_cast<unsigned>(bytes));
    return false;
  }
  m_packets = std::move(block);
  m_bufferCount.store(count);
  // The reference follows the packet size of the devices.
  CEchoReference& reference = m_state.echoReference();
  if (reference.queue().packetSize() != static_cast<int>(length)) reference.allocate(static_cast<int>(length));
  return true;
}

bool CAudioDevice::openDevice() {
  CCriticalSectionLock lock(&m_lock);
  closeStream();
  qx::AudioStreamParams params;
  params.direction = m_input ? qx::AudioDirection::Capture : qx::AudioDirection::Playback;
  params.deviceIndex = static_cast<uint32_t>(m_deviceId.load());
  params.packetBytes = static_cast<uint32_t>(m_sampleLength.load());
  params.bufferedPackets = std::clamp<uint32_t>(static_cast<uint32_t>(m_bufferCount.load()),
                                                qx::kAudioMinBufferedPackets,
                                                qx::kAudioMaxBufferedPackets);
  std::unique_ptr<qx::AudioStream> stream = qx::createAudioStream(m_state.clock());
  const bool ok = stream && stream->open(params);
  const unsigned result = ok ? 0u : 1u;
  CTraces scope;
  scope.trace(m_input ? "::waveInOpen(%u) returns: '%u' (0x%08x)"
                      : "::waveOutOpen(%u) returns: '%u' (0x%08x)",
              static_cast<unsigned>(m_deviceId.load()), result, result);
  if (!ok) {
    if (stream) scope.trace("%s", stream->lastError().c_str());
    return false;
  }
  m_stream = std::move(stream);
  markAsOpened(true);
  return true;
}

void CAudioDevice::closeStream() {
  if (!m_stream) return;
  m_stream->close();
  m_stream.reset();
  if (m_opened.load()) markAsOpened(false);
}

bool CAudioDevice::start() {
  CTraces scope("CAudioDevice::start()");
  CCriticalSectionLock lock(&m_lock);
  if (m_running.load() || !allocateSystemBuffer()) return false;
  if (!openDevice()) {
    m_packets.reset();
    m_bufferCount.store(0);
    m_AudioDataQueue.freeBuffer();
    return false;
  }
  // An output the mixer does not feed yet starts resting where its stream
  // can (no silence written to it, nothing asked of a sound server).
  if (!m_input && !queueData()) m_stream->setResting(true);
  if (!m_stream->start()) {
    scope.trace("%s", m_stream->lastError().c_str());
    closeStream();
    m_packets.reset();
    m_bufferCount.store(0);
    m_AudioDataQueue.freeBuffer();
    return false;
  }
  m_running.store(true);
  noteRunningChanged();
  m_lastServiceMs = -1;
  m_writesLooked = 0;
  if (m_serviceThread != nullptr) m_serviceThread->wake();
  if (!m_input && !m_stream->isResting()) {
    // Every buffer starts as silence: 200 ms before the first real packet.
    const size_t length = m_sampleLength.load();
    unsigned char* silence = m_packets.get();
    std::memset(silence, 0, length);
    for (unsigned long i = 0; i < m_bufferCount.load(); ++i) {
      if (m_stream->write(silence, 1) != 1) break;
      if (feedsEchoReference()) m_state.echoReference().pushPlayed(silence, length);
    }
  }
  return true;
}

bool CAudioDevice::stop() {
  CTraces scope("CAudioDevice::stop()");
  CCriticalSectionLock lock(&m_lock);
  if (!m_running.load()) return false;
  m_running.store(false);
  noteRunningChanged();
  closeStream();
  m_packets.reset();
  m_bufferCount.store(0);
  m_AudioDataQueue.freeBuffer();
  if (!m_input) scope.trace("Max done delay: %u ms.", m_state.maxDoneDelay());
  // A stopped device's meter reads 0 at once; the other device's runs on.
  if (m_metered.load()) {
    if (m_input) {
      m_state.resetInputPeak();
    } else {
      m_state.resetOutputPeak();
    }
  }
  return true;
}

bool CAudioDevice::setDeviceID(unsigned long id) {
  CTraces scope("CAudioDevice::setDeviceID()");
  scope.trace("'%s' device ID: %u", kindName(), static_cast<unsigned>(id));
  const size_t count = m_input ? qx::listAudioInputs().size() : qx::listAudioOutputs().size();
  if (id >= count) {
    scope.trace("Invalid device ID");
    return false;
  }
  CCriticalSectionLock lock(&m_lock);
  m_deviceId.store(id);
  if (m_running.load()) {
    stop();
    return start();
  }
  scope.trace("Device not yet running.");
  return true;
}

void CAudioDevice::setSampleLength(unsigned long length) {
  CCriticalSectionLock lock(&m_lock);
  if (length == m_sampleLength.load()) return;
  const bool wasRunning = m_running.load();
  if (wasRunning) stop();
  m_sampleLength.store(length);
  allocateSystemBuffer();
  if (wasRunning) start();
}

void CAudioDevice::setAECFilter(bool on, float noiseFloorDb) {
  // The audio thread runs the canceller under the same lock.
  CCriticalSectionLock lock(&m_lock);
  m_echoCanceller.setAECFilter(on, noiseFloorDb);
}

void CAudioDevice::setAECSuppression(int permille) {
  CCriticalSectionLock lock(&m_lock);
  m_echoCanceller.setSuppression(permille);
}

void CAudioDevice::markAsOpened(bool opened) {
  CTraces scope;
  scope.trace("'%s' device is now '%s'", kindName(), opened ? "opened" : "closed");
  m_opened.store(opened);
}

void CAudioDevice::service() {
  CCriticalSectionLock lock(&m_lock);
  if (!m_running.load() || !m_stream || !m_packets) return;
  if (m_input) {
    serviceInput();
  } else {
    serviceOutput();
  }
}

void CAudioDevice::deliverRecorded() {
  if (!m_recorded.exchange(false)) return;
  if (CRecordedConsumer* consumer = m_consumer.load()) consumer->takeRecorded();
}

void CAudioDevice::noteRunningChanged() {
  if (!m_input) return;
  if (CRecordedConsumer* consumer = m_consumer.load()) consumer->inputChanged();
}

int64_t CAudioDevice::dueInMs(int64_t fedInMs) {
  CCriticalSectionLock lock(&m_lock);
  if (!m_running.load() || !m_stream || !m_packets) return -1;
  // Resting, it has nothing to do until the mixer feeds it (the packet's
  // queueing services it at once).
  if (!m_input && m_stream->isResting() && !queueData()) return -1;
  int64_t due = -1;
  if (m_input) {
    due = m_stream->readyInMs();
  } else if (m_AudioDataQueue.getNumberOfPackets() > 0) {
    // A waiting packet goes out as soon as it fits.
    due = m_stream->readyInMs(m_state.minLookAhead());
  } else {
    // Silence only at the mark; but when the mixer's next packet comes
    // first and the device still holds sound then, that round writes
    // whatever is needed: no wake-up of its own a moment before it.
    due = m_stream->readyInMs(silenceLevel(m_state.minLookAhead()));
    if (due >= 0 && fedInMs >= 0 && due < fedInMs && m_stream->readyInMs(1) > fedInMs + kFeedSlackMs) due = fedInMs;
  }
  return due < 0 ? kUnknownDue : due;
}

uint64_t CAudioDevice::xrunCount() {
  CCriticalSectionLock lock(&m_lock);
  return m_stream ? m_stream->xrunCount() : 0;
}

int64_t CAudioDevice::addWakeFds(std::vector<int>* fds) {
  CCriticalSectionLock lock(&m_lock);
  if (!m_running.load() || !m_stream) return -1;
  return m_stream->addWakeFds(fds);
}

void CAudioDevice::holdSends(bool on) {
  CCriticalSectionLock lock(&m_lock);
  if (m_stream) m_stream->holdSends(on);
}

void CAudioDevice::serviceInput() {
  const size_t length = m_sampleLength.load();
  const size_t capacity = m_bufferCount.load();
  int budget = kMaxPacketsPerService;
  while (budget > 0 && m_running.load()) {
    const size_t got = m_stream->read(m_packets.get(), std::min<size_t>(capacity, static_cast<size_t>(budget)));
    if (got == 0) break;
    budget -= static_cast<int>(got);
    for (size_t i = 0; i < got; ++i) {
      // A levels callback that stopped the device has freed the buffers.
      if (!m_running.load() || !m_packets) return;
      processRecordedPacket(m_packets.get() + i * length, length);
      m_doneEvent.set();
    }
  }
}

void CAudioDevice::processRecordedPacket(unsigned char* packet, size_t bytes) {
  if (packet == nullptr) return;
  if (m_echoCanceller.isEnabled()) {
    // Without a reference packet the recorded one passes unchanged.
    m_state.echoReference().cancel(m_echoCanceller, packet, bytes);
  } else if (m_micFilter.load()) {
    m_state.micFilter().processPacket(packet, bytes);
  }
  m_state.noteInputPeak(packetPeak(packet, bytes));
  scalePacket(packet, bytes, m_state.inputLevel());
  m_state.checkLevelsCallback();
  if (m_running.load() && m_queueData.load()) {
    m_AudioDataQueue.push(packet, bytes);
    qx::audioProbeBytes("device-queued", packet, bytes);
    m_recorded.store(true);
  }
}

void CAudioDevice::fillPlayPacket(unsigned char* packet, size_t bytes) {
  // Silence when the queue ran empty; the meter is left alone, its hold
  // bridges such gaps.
  if (!m_AudioDataQueue.popCatchingUp(packet, bytes)) {
    std::memset(packet, 0, bytes);
    return;
  }
  scalePacket(packet, bytes, m_state.outputLevel());
  if (m_metered.load()) m_state.noteOutputPeak(packetPeak(packet, bytes));
}

size_t CAudioDevice::silenceMark(size_t target) { return std::max<size_t>(1, target / 2); }

size_t CAudioDevice::silenceLevel(size_t target) const {
  // A device the mixer does not feed (the ring output while it does not
  // play the calls) plays nothing but silence, so it may as well be kept
  // full: the rounds top it up, and it needs no wake-up of its own between
  // them. Kept at the mark, it ran short a moment after each round.
  return queueData() ? silenceMark(target) : target;
}

bool CAudioDevice::catchUpAhead(size_t queued, size_t silenceBelow, size_t pending) {
  // The device's own buffer is a queue too: when every packet of a look
  // found more than a packet above the silence mark already written, one
  // packet of delay stands there; the oldest waiting packet is dropped once.
  // Fed in the microphone's rounds, a lead that sits on that edge, a
  // millisecond above or below it from round to round, is the same standing
  // packet: a device started in step with the rounds (the catch-up of its
  // start silence ends right there) would otherwise keep it for the whole
  // call. Fed otherwise, its own look may come before the next packet, and
  // a lead just below the mark would get silence there: whole packets only.
  const size_t frames = m_sampleLength.load() / 2;
  int64_t leadMs = m_fedByRounds.load() ? m_stream->readyInMs(1) : -1;
  // Packets of this look not yet handed to the stream lead too.
  if (leadMs >= 0) leadMs += static_cast<int64_t>(pending * frames * 1000 / qx::kAudioSampleRate);
  const bool first = m_writesLooked == 0;
  m_fewestAhead = first ? queued : std::min(m_fewestAhead, queued);
  if (first)
    m_fewestLeadMs = leadMs;
  else if (m_fewestLeadMs >= 0)
    m_fewestLeadMs = leadMs < 0 ? -1 : std::min(m_fewestLeadMs, leadMs);
  if (++m_writesLooked < CDataQueue::kCatchUpTakes) return false;
  m_writesLooked = 0;
  const int64_t edgeMs = static_cast<int64_t>(silenceBelow * frames * 1000 / qx::kAudioSampleRate) - kLeadEdgeMs;
  const bool standing = m_fewestAhead > silenceBelow || m_fewestLeadMs > edgeMs;
  return standing && m_AudioDataQueue.dropOldest(1) > 0;
}

void CAudioDevice::serviceOutput() {
  // An output the mixer does not feed (the ring device while it does not
  // play the calls) has only silence to play: a stream that plays silence
  // by itself rests rather than be written it, and wakes when fed again.
  const bool silent = !queueData();
  if (silent != m_stream->isResting()) m_stream->setResting(silent);
  if (m_stream->isResting()) {
    m_lastServiceMs = -1;  // a rest is no late service
    return;
  }
  const int64_t now = m_state.clock().nowMs();
  if (m_lastServiceMs >= 0 && now > m_lastServiceMs)
    m_state.noteDoneDelay(static_cast<uint32_t>(std::min<int64_t>(now - m_lastServiceMs, UINT32_MAX)));
  m_lastServiceMs = now;

  const size_t length = m_sampleLength.load();
  const size_t target = m_state.minLookAhead();
  const size_t silenceBelow = silenceMark(target);
  const size_t silenceTo = silenceLevel(target);
  // The packets of one look go to the stream in one write: a sound
  // server is told once, not once a packet.
  unsigned char* block = m_packets.get();
  const size_t capacity = m_bufferCount.load();
  size_t pending = 0;
  const auto flush = [&]() {
    const size_t written = pending > 0 ? m_stream->write(block, pending) : 0;
    for (size_t i = 0; i < written; ++i) {
      const unsigned char* packet = block + i * length;
      if (m_metered.load()) qx::audioProbeBytes("device-written", packet, length);
      if (feedsEchoReference()) m_state.echoReference().pushPlayed(packet, length);
      m_doneEvent.set();
    }
    const bool all = written == pending;
    pending = 0;
    return all;
  };
  for (int i = 0; i < kMaxPacketsPerService; ++i) {
    const size_t queued = m_stream->queuedPackets() + pending;
    if (queued >= target || m_stream->writablePackets() <= pending) break;
    // Silence goes in only when the device would otherwise run short: a
    // packet the mixer hands over a moment later then still takes this
    // slot instead of waiting a whole packet behind a silent one.
    if (m_AudioDataQueue.getNumberOfPackets() == 0) {
      if (queued >= silenceTo) break;
    } else if (catchUpAhead(queued, silenceBelow, pending)) {
      continue;  // the packet dropped is not replaced by silence
    }
    fillPlayPacket(block + pending * length, length);
    if (++pending == capacity && !flush()) break;
  }
  flush();
}

}  // namespace sondel
