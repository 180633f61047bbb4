#pragma once
// The library-wide callback and setting slots the application registers
// through the exports; read by the streams on the media thread.
#include <atomic>
#include <cstdint>

#include "tesmar/tesmar.h"

namespace tesmar {

struct LibraryCallbacks {
  std::atomic<TesmarEncryptCallback> encrypt{nullptr};
  std::atomic<TesmarDecryptCallback> decrypt{nullptr};
  std::atomic<TesmarDTMFCallback> dtmf{nullptr};
  std::atomic<TesmarVideoRecordCallback> globalVideoRecord{nullptr};
  std::atomic<uint32_t> videoEncoderBitRate{256000};

  // Back to the start-up values (load, tests).
  void reset() {
    encrypt = nullptr;
    decrypt = nullptr;
    dtmf = nullptr;
    globalVideoRecord = nullptr;
    videoEncoderBitRate = 256000;
  }
};

LibraryCallbacks& libraryCallbacks();

// Library shut-down: deletes the media sessions the application left.
void deleteAllSessions();
// Makes the session registry exist (start-up, before the exit handler).
void touchSessionRegistry();

}  // namespace tesmar
