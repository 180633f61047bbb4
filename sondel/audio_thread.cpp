#include "sondel/audio_thread.h"

namespace sondel {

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
  queueTo(m_secondary);
  return result;
}

bool CAudioThread::startDevices() {
  m_input.start();
  m_secondary.start();
  return m_output.start();
}

void CAudioThread::stopDevices() {
  m_input.stop();
  m_secondary.stop();
  m_output.stop();
}

void CAudioThread::serviceDevices() {
  m_input.service();
  m_output.service();
  m_secondary.service();
}

void CAudioThread::run() {
  while (!isStopRequested()) {
    serviceDevices();
    // No device runs: nothing to do until one starts and wakes us.
    const bool idle = !m_input.isRunning() && !m_output.isRunning() && !m_secondary.isRunning();
    if (idle ? waitForWork({}, -1) : waitForStop(kRoundMs)) break;
  }
}

}  // namespace sondel
