/*
 * Joins the audio thread, the line mixer and the line manager into one object and holds the loaded
 * library's single instance of it. Control crosses between them in two directions: the mixer
 * reaches the devices through a thin adapter over the audio thread, and the input device hands its
 * recorded packets to the line manager as its consumer.
 */
#include "sondel/audio_library.h"

#include "shared/traces.h"
#include "shared/worker_singleton.h"
#include "sondel/echo_canceller.h"

namespace sondel {

// The input device answers for all three, as CAudioLibrary::setSampleLength() changes them
// together.
uint32_t CThreadMixerDevices::sampleLength() {
  return static_cast<uint32_t>(m_thread.inputDevice().getSampleLength());
}

bool CThreadMixerDevices::startDevices() { return m_thread.requestStartDevices(); }

void CThreadMixerDevices::stopDevices() { m_thread.stopDevices(); }

bool CThreadMixerDevices::inputRunning() { return m_thread.inputDevice().isRunning(); }

bool CThreadMixerDevices::popMicrophone(unsigned char* packet, uint32_t len) {
  return m_thread.inputQueue().popCatchingUp(packet, len);
}

void CThreadMixerDevices::pushSpeaker(const unsigned char* packet, uint32_t len) {
  m_thread.queueOutputPacket(packet, len);
}

// Members are built in their declaration order, and this list depends on it: m_state.clock() is
// called here, and each later object takes a reference to an earlier one.
CAudioLibrary::CAudioLibrary(qx::Clock* clock)
    : m_state(clock),
      m_audioThread(m_state),
      m_devices(m_audioThread),
      m_mixer(m_devices, m_state.clock()),
      m_lineManager(m_mixer) {
  // Each recorded packet gets its mixer round at once, on the audio thread.
  m_audioThread.inputDevice().setConsumer(&m_lineManager);
}

CAudioLibrary::~CAudioLibrary() {
  stopAndJoin();
  // The line manager is declared last and so destroyed first. Lines deleted after it stop the
  // devices, and a stopping input tells its consumer, so the pointer must be gone by then.
  m_audioThread.inputDevice().setConsumer(nullptr);
}

void CAudioLibrary::start() {
  // The exchange lets one of several simultaneous callers through. The flag is not cleared on
  // stopping, so a library started once does not start again.
  if (m_started.exchange(true)) return;
  m_audioThread.start();
  m_lineManager.start();
}

void CAudioLibrary::stopAndJoin() {
  if (m_stopped.exchange(true)) return;
  // The mixer feeds the devices: stop it first.
  m_lineManager.stopAndJoin();
  m_audioThread.stopAndJoin();
}

bool CAudioLibrary::setSampleLength(uint32_t length) {
  // A sample takes two bytes, so an odd length would split one.
  if (length < 2 || length % 2 != 0 || length > CAudioLineMixer::kMaxPacketSize) return false;
  return m_mixer.whileNoLines([&] {
    inputDevice().setSampleLength(length);
    outputDevice().setSampleLength(length);
    secondaryDevice().setSampleLength(length);
    return true;
  });
}

void CAudioLibrary::setMinLookAhead(uint32_t packets) {
  m_state.setMinLookAhead(packets);
  CTraces scope("sipAudioSetMinLookAhead");
  // Reads the value back because the state raises small ones: a request for 2 is traced as 4.
  scope.trace("Minimum look ahead is now '%u' packets.", static_cast<unsigned>(m_state.minLookAhead()));
}

void CAudioLibrary::setDeviceLevels(int inputPercent, int outputPercent) {
  CTraces scope("sipSetAudioDeviceLevels()");
  // Traces the values as passed, before the state ignores those out of range: 250 appears here but
  // leaves its level unchanged.
  scope.trace("iInputDeviceLevel = %d, iOutputDeviceLevel = %d", inputPercent, outputPercent);
  m_state.setDeviceLevels(inputPercent, outputPercent);
}

void CAudioLibrary::setLevelsCallback(AudioLevelsCallback callback, uint32_t intervalMs,
                                      uintptr_t user) {
  CTraces scope("sipSetAudioLevelsCallback()");
  scope.trace("Callback function: '%s'", callback != nullptr ? "set" : "reseted");
  scope.trace("Callback interval: %u ms", static_cast<unsigned>(intervalMs));
  scope.trace("        User data: 0x%08lx", static_cast<unsigned long>(user));
  m_state.setLevelsCallback(callback, intervalMs, user);
}

namespace {

// Initialized at compile time, so it is ready before the dynamic initializers of other globals
// run.
constinit CWorkerSingleton<CAudioLibrary> g_library;

}  // namespace

CAudioLibrary* audioLibrary() { return g_library.get(); }

void initAudioStaticLib() {
  // Checked before start() creates the instance, so a repeated call writes no second header.
  if (g_library.get() == nullptr) {
    CTraces scope;
    scope.writeHeader("Quorix");
  }
  g_library.start();
}

// Threads first (stopAndJoin), then the objects: nothing may run on them
// while they go. The echo canceller's plans go last.
void finitAudioStaticLib() {
  g_library.stop();
  CEchoCanceller::releasePlans();
}

}  // namespace sondel
