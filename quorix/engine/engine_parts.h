#pragma once
// The engine parts the run timer drives, as the engine sees them. The
// account manager, the line manager, the sound engine and the phone window
// plug in through these; while one is missing the engine skips what it
// would have done with it.
#include <QString>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/engine_windows.h"

namespace quorix::engine {

class TPhoneEngine;
class TCallCommands;
class TAppCommands;
class TEngineVideo;
class TEngineVideoWindow;
class TGlobalHotkeys;
class TUSBManager;
struct TSipEvent;

// When a part next has work of its own for the engine's gated tick: a time
// on the engine's clock (ms), kNoWork while only an event can give it some
// (and such an event wakes the engine's run timer). A part that cannot tell
// has work on every tick.
inline constexpr int64_t kNoWork = std::numeric_limits<int64_t>::max();

class TEngineAccounts {
 public:
  virtual ~TEngineAccounts() = default;
  virtual int64_t NextWorkMs(int64_t nowMs) const { return nowMs; }
  // When the accounts should be looked at again, after the look at
  // lastLookMs, although they have no work (their library may change an
  // account without telling); such a look costs the window nothing unless
  // it changed a state.
  virtual int64_t NextLookMs(int64_t /*lastLookMs*/) const { return kNoWork; }
  // Counts the account state changes so far.
  virtual uint64_t StateChanges() const { return 0; }
  // Registers, refreshes and reads the accounts' states.
  virtual void PollAccounts() = 0;
  // Unregisters every account.
  virtual void ShutDown() = 0;
  // Every slot reports unregistered.
  virtual bool AllUnregistered() const = 0;
  // The slot goes offline and registers again with its stored settings.
  virtual void ReapplyAccount(int /*slot*/) {}
  // The host the phone talks to first (the first enabled account's
  // outbound proxy, else its registrar), as the settings name it; empty
  // when there is none.
  virtual std::string NetworkPeer() const { return {}; }
  // The network came back: a slot that waits to try its registration again
  // tries at once.
  virtual void RetryNow() {}
};

// The host's network as the phone sees it.
struct TNetworkView {
  // There is a way out: towards the peer when its address is known, else
  // through any interface that is up, has carrier and is not loopback.
  bool usable = true;
  // The local address the phone is seen from on that way ("" none).
  std::string address;
  // Every address of a working interface (up with carrier, or loopback).
  std::vector<std::string> working;
  bool Has(const std::string& a) const { return std::find(working.begin(), working.end(), a) != working.end(); }
  bool operator==(const TNetworkView&) const = default;
};

// The host's network: how it looks now, and word when it changed.
class TEngineNetwork {
 public:
  virtual ~TEngineNetwork() = default;
  // The network towards peer (a host as an account names it; empty: the
  // default way out).
  virtual TNetworkView View(const std::string& peer) const = 0;
  // Whether changes are told at all; without that the engine falls back on
  // its timers.
  virtual bool Watching() const = 0;
  // Runs on the engine's thread once a burst of changes has settled, with
  // what changed as a log text.
  std::function<void(const std::string& what)> changed;
};

class TEngineLines {
 public:
  virtual ~TEngineLines() = default;
  virtual int64_t NextWorkMs(int64_t nowMs) const { return nowMs; }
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
  virtual int64_t NextWorkMs(int64_t nowMs) const { return nowMs; }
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
  // Work of the window's own on the engine tick (a display message counting
  // down); what it shows of accounts and calls follows their work.
  virtual int64_t NextWorkMs(int64_t nowMs) const { return nowMs; }
  virtual void RefreshPhoneView() = 0;
  virtual void ShowDisplayMessage(const QString& text) = 0;
  virtual void ShowAudioLevels(int speaker, int microphone) = 0;
  // Whether the meters can be seen now: a hidden or minimised window draws
  // none, so the library need not tell the levels.
  virtual bool MetersSeen() const { return true; }
  // Brings the window to the front.
  virtual void ShowPhone() = 0;
};

// The update control as the engine's tick and commands see it.
class TEngineUpdater {
 public:
  virtual ~TEngineUpdater() = default;
  // \Updates\Enabled, in an installation this user may write.
  virtual bool UpdatesEnabled() const = 0;
  // Offer the update whatever the versions (the "ForceUpdate" option).
  virtual void SetForce(bool force) = 0;
  // interactive: the user asked, so "up to date" is reported too.
  virtual void StartCheck(bool interactive) = 0;
  // Hands the saved archive to the updater program and ends the phone;
  // false when the updater did not start.
  virtual bool StartUpdaterEXE() = 0;
};

// A link to other programs: a local queue or channel, a datagram link or a
// poll. Requests taken in on other threads are carried out on the engine's
// thread, from these calls or from the link's own posted work.
class TEngineLink {
 public:
  virtual ~TEngineLink() = default;
  virtual int64_t NextWorkMs(int64_t nowMs) const { return nowMs; }
  // Every running tick and every common tick: queued requests are carried
  // out.
  virtual void ProcessQueue() {}
  // The gated engine tick of the running state.
  virtual void Tick() {}
  // The browser configuration changed on disk.
  virtual void ReloadSettings() {}
};

// The monitor sleeper of a kiosk: made after the recorder and loaded at once.
class TEngineMonitorSleeper {
 public:
  virtual ~TEngineMonitorSleeper() = default;
  // The browser configuration again (at start, and when it was reloaded).
  virtual void LoadSettings() = 0;
};

// How the engine makes its parts. A part whose maker is empty stays missing.
// The accounts are made again with every new library binding. The program
// fills these in one place, its composition root.
struct TEngineParts {
  // What the user does to calls, and the program-level commands: made when
  // the parts are set, kept as long as the engine. Without a maker the
  // engine keeps commands that reach nothing.
  std::function<std::unique_ptr<TCallCommands>(TPhoneEngine&)> callCommands;
  std::function<std::unique_ptr<TAppCommands>(TPhoneEngine&)> appCommands;
  std::function<std::unique_ptr<TEngineAccounts>(TPhoneEngine&)> accounts;
  std::function<std::unique_ptr<TEngineLines>(TPhoneEngine&)> lines;
  // The host's network, made first at engine start and kept to the end;
  // without it the engine hears only of the library's network errors.
  std::function<std::unique_ptr<TEngineNetwork>(TPhoneEngine&)> network;
  std::function<std::unique_ptr<TEngineSound>(TPhoneEngine&)> sound;
  std::function<std::unique_ptr<TEnginePhoneView>(TPhoneEngine&)> phoneView;
  // The windows and dialogs besides the phone window; made with it.
  std::function<std::unique_ptr<TEngineWindows>(TPhoneEngine&)> windows;
  // The call recorder; without one, recording does nothing.
  std::function<std::unique_ptr<TEngineRecorder>(TPhoneEngine&)> recorder;
  // Every library notification but the network error, on the engine's
  // thread; dropped while empty.
  std::function<void(const TSipEvent&)> sipEvents;
  // The update control, made last at engine start.
  std::function<std::unique_ptr<TEngineUpdater>(TPhoneEngine&)> updater;
  // The video window the video step draws into, and the video step with
  // its state; made with the other parts, freed after the camera stopped.
  std::function<std::unique_ptr<TEngineVideoWindow>(TPhoneEngine&)> videoWindow;
  std::function<std::unique_ptr<TEngineVideo>(TPhoneEngine&)> video;
  // Links to other programs, made after the dialing rules in this order; the
  // programming interface is freed last.
  std::function<std::unique_ptr<TEngineLink>(TPhoneEngine&)> tapiLink;
  std::function<std::unique_ptr<TEngineLink>(TPhoneEngine&)> dialogicLink;
  std::function<std::unique_ptr<TEngineLink>(TPhoneEngine&)> programmingInterface;
  std::function<std::unique_ptr<TEngineLink>(TPhoneEngine&)> keepAlivePoll;
  // Only with \WebApp\IsWebApp.
  std::function<std::unique_ptr<TEngineLink>(TPhoneEngine&)> webAppLink;
  // The URL handler: made at the end of the start, freed as the shutdown
  // begins, so no link acts while the lines are hung up.
  std::function<std::unique_ptr<TEngineLink>(TPhoneEngine&)> urlHandler;
  // The monitor sleeper; without one the monitor is left alone.
  std::function<std::unique_ptr<TEngineMonitorSleeper>(TPhoneEngine&)> monitorSleeper;
  // The tray's external tools entry, filled with the other parts; what it
  // holds lives as long as the program.
  std::function<void(TPhoneEngine&)> externalTools;
  // The global hotkeys: made at the end of the start, freed as the shutdown
  // begins.
  std::function<std::unique_ptr<TGlobalHotkeys>(TPhoneEngine&)> hotkeys;
  // The USB handsets' manager on the installation's plug-in folder: made
  // after the URL handler and set up by the engine from \USB\, freed
  // before the other parts.
  std::function<std::unique_ptr<TUSBManager>(TPhoneEngine&)> usbDevices;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("callCommands", bool(callCommands));
    f("appCommands", bool(appCommands));
    f("accounts", bool(accounts));
    f("lines", bool(lines));
    f("network", bool(network));
    f("sound", bool(sound));
    f("phoneView", bool(phoneView));
    f("windows", bool(windows));
    f("recorder", bool(recorder));
    f("sipEvents", bool(sipEvents));
    f("updater", bool(updater));
    f("videoWindow", bool(videoWindow));
    f("video", bool(video));
    f("tapiLink", bool(tapiLink));
    f("dialogicLink", bool(dialogicLink));
    f("programmingInterface", bool(programmingInterface));
    f("keepAlivePoll", bool(keepAlivePoll));
    f("webAppLink", bool(webAppLink));
    f("urlHandler", bool(urlHandler));
    f("monitorSleeper", bool(monitorSleeper));
    f("externalTools", bool(externalTools));
    f("hotkeys", bool(hotkeys));
    f("usbDevices", bool(usbDevices));
  }
};

}  // namespace quorix::engine
