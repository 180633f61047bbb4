#pragma once
// The library-wide objects of libsondel.so: the audio thread with its three
// devices, the line mixer and the line manager thread that drives it. One
// instance lives from load to unload; tests build their own.
#include <atomic>
#include <cstdint>

#include "platform/clock.h"
#include "sondel/audio_levels.h"
#include "sondel/audio_thread.h"
#include "sondel/line_mixer.h"

namespace sondel {

// The mixer's view of the audio thread's devices.
class CThreadMixerDevices : public CMixerDevices {
 public:
  explicit CThreadMixerDevices(CAudioThread& thread) : m_thread(thread) {}
  uint32_t sampleLength() override;
  bool startDevices() override;
  void stopDevices() override;
  bool inputRunning() override;
  bool popMicrophone(unsigned char* packet, uint32_t len) override;
  void pushSpeaker(const unsigned char* packet, uint32_t len) override;

 private:
  CAudioThread& m_thread;
};

class CAudioLibrary {
 public:
  // Null clock: the system clock. Constructs everything, starts nothing.
  explicit CAudioLibrary(qx::Clock* clock = nullptr);
  // Stops the threads if that has not happened yet, then deletes the lines
  // (which stops the devices they started).
  ~CAudioLibrary();
  CAudioLibrary(const CAudioLibrary&) = delete;
  CAudioLibrary& operator=(const CAudioLibrary&) = delete;

  // Starts the audio thread, then the line manager thread.
  void start();
  // Stops the line manager thread, then the audio thread; each is joined.
  // Runs once: later calls do nothing.
  void stopAndJoin();

  CAudioLibraryState& state() { return m_state; }
  CAudioThread& audioThread() { return m_audioThread; }
  CAudioDevice& inputDevice() { return m_audioThread.inputDevice(); }
  CAudioDevice& outputDevice() { return m_audioThread.outputDevice(); }
  CAudioDevice& secondaryDevice() { return m_audioThread.secondaryDevice(); }
  CAudioLineMixer& mixer() { return m_mixer; }

  // Changes the packet size of all three devices. Refused (false) while
  // lines exist, since they and the mixer keep the size they started
  // with, and for a length the devices cannot use.
  bool setSampleLength(uint32_t length);

  // The settings the main program makes, with their trace lines.
  void setMinLookAhead(uint32_t packets);
  void setDeviceLevels(int inputPercent, int outputPercent);
  void setLevelsCallback(AudioLevelsCallback callback, uint32_t intervalMs, uintptr_t user);

 private:
  CAudioLibraryState m_state;
  CAudioThread m_audioThread;
  CThreadMixerDevices m_devices;
  CAudioLineMixer m_mixer;
  CAudioLineManagerThread m_lineManager;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopped{false};
};

// The instance of the loaded library; null before start-up and after
// shut-down.
CAudioLibrary* audioLibrary();

// Start-up: trace header, library objects, both threads. Idempotent.
void initAudioStaticLib();
// Shut-down: both threads stopped and joined, the objects destroyed. Idempotent.
void finitAudioStaticLib();

}  // namespace sondel
