#include "sondel/audio_thread.h"

#include <algorithm>

#include "platform/audio_device.h"
#include "platform/thread_heap.h"
#include "shared/traces.h"

namespace sondel {

namespace {

// About what the first line's devices allocate as they start: their
// buffers and queues, the streams' own.
constexpr size_t kDeviceStartHeapBytes = 40 * 1024;

}  // namespace

CAudioThread::CAudioThread(CAudioLibraryState& state)
    : m_state(state), m_input(true, state), m_output(false, state), m_secondary(false, state) {
  // The microphone hears the main output; the ring output plays only when
  // it is enabled.
  m_output.setFeedsEchoReference(true);
  m_secondary.setQueueData(false);
  m_secondary.setMetered(false);
  for (CAudioDevice* device : {&m_input, &m_output, &m_secondary}) device->setServiceThread(this);
}

CAudioThread::~CAudioThread() { stopAndJoin(); }

bool CAudioThread::popInputPacket(unsigned char* data, size_t capacity) {
  return m_input.dataQueue().pop(data, capacity);
}

bool CAudioThread::queueOutputPacket(const unsigned char* data, size_t len) {
  auto queueTo = [&](CAudioDevice& device) {
    if (!device.isRunning() || !device.queueData() || len < device.getSampleLength()) return false;
    return device.dataQueue().push(data, len);
  };
  const bool result = queueTo(m_output);
  const bool secondary = queueTo(m_secondary);
  // Written ahead at once when it fits, on the caller's thread under the
  // device's lock, rather than at the audio thread's next look: no wake-up
  // per packet, and no wait.
  if (result) m_output.service();
  if (secondary) m_secondary.service();
  return result;
}

bool CAudioThread::startDevices() {
  m_input.start();
  m_secondary.start();
  return m_output.start();
}

bool CAudioThread::requestStartDevices() {
  if (!isStarted() || isStopRequested()) {
    std::lock_guard<std::mutex> hold(m_startLock);
    return startDevices();
  }
  {
    std::lock_guard<std::mutex> hold(m_startLock);
    m_startAsked.store(true);
  }
  wake();
  return true;
}

void CAudioThread::startRequestedDevices() {
  if (!m_startAsked.load()) return;
  std::lock_guard<std::mutex> hold(m_startLock);
  if (!m_startAsked.exchange(false)) return;
  if (!startDevices()) {
    // Lines still run without devices: the silent clock drives them.
    CTraces scope("createLine");
    scope.trace("Audio devices did not start.");
  }
}

void CAudioThread::stopDevices() {
  std::lock_guard<std::mutex> hold(m_startLock);
  m_startAsked.store(false);
  m_input.stop();
  m_secondary.stop();
  m_output.stop();
}

void CAudioThread::holdSends(bool on) {
  for (CAudioDevice* device : {&m_input, &m_output, &m_secondary}) device->holdSends(on);
}

bool CAudioThread::roundsFeedOutputs() const { return m_input.isRunning() && m_input.hasConsumer(); }

void CAudioThread::serviceDevices() {
  const bool rounds = roundsFeedOutputs();
  m_output.setFedByRounds(rounds);
  m_secondary.setFedByRounds(rounds);
  m_input.service();
  // The mixer answers what was recorded with a packet for the outputs,
  // written at once; the outputs are looked at after it, so a speaker at
  // its silence mark when the round comes gets the packet, not silence
  // ahead of it.
  m_input.deliverRecorded();
  m_output.service();
  m_secondary.service();
}

int64_t CAudioThread::dueInMs() {
  const int64_t due = dueUncapped();
  return due < 0 ? -1 : std::min<int64_t>(due, kMaxSleepMs);
}

int64_t CAudioThread::dueUncapped() {
  // The microphone's next packet is answered by the mixer with one for the
  // outputs.
  const int64_t recorded = m_input.dueInMs();
  const int64_t fed = roundsFeedOutputs() && recorded != CAudioDevice::kUnknownDue ? recorded : -1;
  int64_t due = recorded;
  for (CAudioDevice* device : {&m_output, &m_secondary}) {
    const int64_t d = device->dueInMs(fed);
    if (d >= 0) due = due < 0 ? d : std::min(due, d);
  }
  return due < 0 ? -1 : due;
}

void CAudioThread::run() {
  // What the first call's streams would pay to open (a sound server's
  // connections) is paid here, while the phone is idle, not in the call's
  // answer; so are this thread's heap and the pages the devices' buffers
  // take as they start (the thread allocates nothing before that).
  qx::prepareAudioStreams();
  qx::warmThreadHeap(kDeviceStartHeapBytes);
  while (!isStopRequested()) {
    startRequestedDevices();
    // The mixer's rounds for what was recorded run here, once the devices'
    // locks are free: each writes its packet to the outputs at once. A
    // sound server gets the round's messages together at its end: each
    // wakes the server, which would take the CPU from the round midway
    // and delay the rest of it (the packet's network send).
    holdSends(true);
    serviceDevices();
    // Sleeps until a device has work (a packet recorded or to be written
    // ahead), its stream has news (a sound server's descriptors) or a
    // device starts; nothing while no device runs.
    int64_t due = dueUncapped();
    m_wakeFds.clear();
    for (CAudioDevice* device : {&m_input, &m_output, &m_secondary}) {
      const int64_t look = device->addWakeFds(&m_wakeFds);
      if (look >= 0) due = due < 0 ? look : std::min(due, look);
    }
    // A server's audio comes when it comes, a few milliseconds either side
    // of a packet: its descriptors wake the thread, and the longest sleep
    // is only a fallback then, kept beyond the next packet.
    if (due >= 0) due = std::min(due, m_wakeFds.empty() ? kMaxSleepMs : kMaxSleepOnNewsMs);
    // A stream that waits for nothing still sends what its round wrote.
    holdSends(false);
    m_waits.fetch_add(1, std::memory_order_relaxed);
    if (waitForWork(m_wakeFds, qx::realWaitMs(m_state.clock(), due))) break;
  }
}

}  // namespace sondel
