#pragma once
// The engine parts the run timer drives, as the engine sees them. The
// account manager, the line manager, the sound engine and the phone window
// plug in through these; while one is missing the engine skips what it
// would have done with it.
#include <QString>
#include <functional>
#include <memory>

#include "quorix/engine/engine_windows.h"

namespace quorix::engine {

class TPhoneEngine;
struct TSipEvent;

class TEngineAccounts {
 public:
  virtual ~TEngineAccounts() = default;
  // Registers, refreshes and reads the accounts' states.
  virtual void PollAccounts() = 0;
  // Unregisters every account.
  virtual void ShutDown() = 0;
  // Every slot reports unregistered.
  virtual bool AllUnregistered() const = 0;
  // The slot goes offline and registers again with its stored settings.
  virtual void ReapplyAccount(int /*slot*/) {}
};

class TEngineLines {
 public:
  virtual ~TEngineLines() = default;
  // Works off the calls' events and timers.
  virtual void DispatchCalls() = 0;
  virtual void HangUpAll() = 0;
  // Every call gets the disconnect event (the network is gone).
  virtual void DisconnectAllLines() = 0;
  virtual int GetCallCount() const = 0;
  virtual bool HasConnectedCall() const = 0;
  // The calls of one account slot; parts that do not tell slots apart
  // count every call.
  virtual int CountCallsOfSlot(int /*slot*/) { return GetCallCount(); }
  // Every call of the slot ends (its registration failed or was lost).
  virtual void DisconnectCallsOfSlot(int /*slot*/) {}
};

class TEngineSound {
 public:
  virtual ~TEngineSound() = default;
  virtual void Tick() = 0;
  // Stops every tone before the engine frees the sound engine.
  virtual void Disable() = 0;
  // A dial key ("0".."9", "*", "#"): its tone is played and, in a call,
  // sent as DTMF.
  virtual void QueueDigit(char /*digit*/) {}
};

class TEnginePhoneView {
 public:
  virtual ~TEnginePhoneView() = default;
  virtual void RefreshPhoneView() = 0;
  virtual void ShowDisplayMessage(const QString& text) = 0;
  virtual void ShowAudioLevels(int speaker, int microphone) = 0;
  // Brings the window to the front.
  virtual void ShowPhone() = 0;
};

// How the engine makes its parts. A part whose maker is empty stays missing.
// The accounts are made again with every new library binding.
struct TEngineParts {
  std::function<std::unique_ptr<TEngineAccounts>(TPhoneEngine&)> accounts;
  std::function<std::unique_ptr<TEngineLines>(TPhoneEngine&)> lines;
  std::function<std::unique_ptr<TEngineSound>(TPhoneEngine&)> sound;
  std::function<std::unique_ptr<TEnginePhoneView>(TPhoneEngine&)> phoneView;
  // The windows and dialogs besides the phone window; made with it.
  std::function<std::unique_ptr<TEngineWindows>(TPhoneEngine&)> windows;
  // The call recorder; without one, recording does nothing.
  std::function<std::unique_ptr<TEngineRecorder>(TPhoneEngine&)> recorder;
  // Every library notification but the network error, on the engine's
  // thread; dropped while empty.
  std::function<void(const TSipEvent&)> sipEvents;
};

}  // namespace quorix::engine
