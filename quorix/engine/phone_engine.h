#pragma once
// The phone engine: builds the phone in a fixed order, drives it from its
// run timer through the run states, and frees and saves it again at
// shutdown. It lives on the program's thread and has no widgets; windows
// connect to its signals.
#include <QObject>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "quorix/engine/engine_parts.h"
#include "quorix/engine/register_wizard.h"
#include "quorix/foundation/services.h"

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TSettingsModel;
class TMyNewAudioSettings;
class TMyCallHistoryList;
class TMyRecordingList;
class TMyAnnouncements;
class TMemoryStream;
struct TBuiltInAnnouncementSource;
class TMyDialingRules;
class TSysNumbers;
class TNewContatcs;
}  // namespace quorix::foundation

namespace quorix::engine {

class TLibraryLoader;
class TMySipEngine;
class TCallCommands;
class TAppCommands;
class TEngineDatasets;
struct TStoredCall;

// The run states of the run timer.
enum TEngineRunState : uint8_t {
  ersRunning = 0,
  ersShutdownHangUp = 1,       // free hot keys and URL handler, hang up all
  ersShutdownUnregister = 2,   // no call left: unregister the accounts
  ersShutdownWaitAccounts = 3, // wait for every account unregistered
  ersShutdownFree = 4,         // free and save
  ersShutdownDone = 5,
  ersNetworkError = 6,         // end all calls
  ersNetworkRebuild = 7,       // accounts unregistered: new binding
  ersRestartUnregister = 8,    // settings restart: no call left, unregister
  ersRestartWaitAccounts = 9,
  ersRestartRebuild = 10,
};

// What one gated engine tick of the running state runs. A tick that only
// the accounts' look made due (no event, no part's work, no tick owed to
// the window) asks the accounts and nothing else: the window and the
// other parts have nothing new to show or do, and a look that changes an
// account owes the window the next tick. A tick another gate woke (the
// meters of a call) runs nothing of the engine gate's before its work or
// look is due. Pure.
enum class TEngineTickScope : uint8_t { Everything, AccountsLook, Nothing };
TEngineTickScope EngineTickScope(bool woken, bool tickOwed, int64_t partsWorkMs, int64_t lookMs, int64_t nowMs);

// What the engine does when the host's network changed: nothing; note that
// it is gone (the window says so, and a rebuild after a network error waits
// for its return instead of a timer); note that it is back (the accounts
// waiting to register try at once); or rebuild the library binding now,
// because it lost its socket to a network error or because the address it
// was made on is gone (a new address must reach the registrar's Contact).
// A call survives a network that comes back on its address. Pure.
enum class TNetworkAction : uint8_t { None, Gone, Back, Rebuild };
struct TNetworkChange {
  TNetworkView before, now;
  // The address the binding was made on; empty when it was made without a
  // way out.
  std::string builtOn;
  // A network error of the library waits for its rebuild.
  bool errorPending = false;
};
TNetworkAction NetworkChangeAction(const TNetworkChange& change);

class TPhoneEngine : public QObject, public foundation::TPhoneEngineCommands {
  Q_OBJECT

 public:
  // What the engine is built on; every reference outlives the engine.
  struct Context {
    foundation::TSettingsModel& settings;
    foundation::TMyNewAudioSettings& audio;
    TLibraryLoader& loader;
    const qx::Clock& clock;
    // Where the lists (call history, recordings, announcements) are kept.
    std::string dataFolder;
    // The codec probe helper (codec_probe.h) started once the phone runs;
    // empty: none, the media library finds out in the program.
    std::string codecProbe;
  };

  // The named object held while the engine lives: this prefix and the
  // user's id (abstract socket names are machine-wide; each user has one),
  // then the session's name scope where one is set (qx::nameScope).
  static constexpr const char* kEngineMutexName = "ZEBLINEA-1C697D2E-6A50-564E-EC95-EA39270E4BB6";
  static std::string EngineName(uint32_t uid);
  static std::string EngineName();
  // Longest wait of a waiting run state before it goes on regardless.
  static constexpr int64_t kWaitLimitMs = 10000;
  // Rebuilds after network errors: the first pause, and the longest.
  static constexpr int64_t kRebuildPauseMs = 30000;
  static constexpr int64_t kRebuildPauseMaxMs = 8 * 60000;
  // How long calls wait for a network that went away: as long as a SIP
  // request waits for its answer (64 x T1). Then they end, and the window
  // says the call failed.
  static constexpr int64_t kCallsWaitForNetworkMs = 32000;
  // The codec probe starts this long after the engine.
  static constexpr int kCodecProbeDelayMs = 1000;

  explicit TPhoneEngine(Context context, QObject* parent = nullptr);
  ~TPhoneEngine() override;

  // How the later parts are made; before StartEngine.
  void SetParts(TEngineParts parts);

  // Builds the phone; called once, by the main form's start timer.
  void StartEngine();
  // Starts the orderly shutdown (hang up, unregister, free, save).
  void ShutDownEngine();
  // Asks the owner to shut the engine down (tray Exit, updater, IPC).
  // Refused while a call is connected and DontCloseWhenActiveCalls is set;
  // during a restart it is kept until the engine runs again.
  void RequestAppTerminate();
  // A terminate request now would end the program (now or after a
  // restart).
  bool TerminateAccepted() const;
  // Brings the phone window to the front (second start, tray).
  void ShowPhone();
  // A terminate asked for by another program, carried out 100 ms later: a
  // shown custom login is cancelled (with its cancel ending the program),
  // otherwise the program is asked to end.
  void StartTerminateHelper();
  void TimerTerminateHelperTimer();
  bool TerminateHelperPending() const;
  // The browser configuration changed: the Dialogic link and the monitor
  // sleeper read it again once the current event is done.
  void ReloadBrowserConfig();

  // The register wizard (see register_wizard.h). It may run before the
  // engine starts; its window comes from the maker the user interface sets.
  void RunWizard(const std::string& keyPath, const std::string& valueName, bool forced) override;
  bool ProcessWizardResult(const std::string& result);
  bool RegisterWizardActive() const;
  void SetRegisterWizardMaker(TRegisterWizardMaker maker);

  // What the user does to calls, and the program-level commands; they live
  // as long as the engine.
  TCallCommands& CallCommands();
  TAppCommands& AppCommands();
  // After the settings dialog: new binding once the calls are over.
  void StartSettingsRestart();

  // One tick of the run timer; the timer calls it, tests may too. On a
  // clock other than the system's (a test's) the timer is armed but not
  // started: only the test runs the ticks.
  void EngineRunTimerTimer();
  uint8_t RunState() const;
  void SetRunState(uint8_t state);
  // The run timer's tick (25 ms running, 100 ms in the shutdown) and
  // whether it runs. While running it sleeps over the ticks on which no
  // step has work: RunTimerSleepMs is what it was armed with last (-1: off
  // until an event wakes it).
  int RunTimerInterval() const;
  bool RunTimerActive() const;
  // Whether it fires when armed for, not early (a long sleep's due work
  // would be missed and cost another wake).
  bool RunTimerPrecise() const;
  int64_t RunTimerSleepMs() const;
  // Something made work for the running tick (a library event, a command,
  // a window): the timer fires on its next tick instead of sleeping on.
  void WakeRunTimer();

  // Set after every running tick, cleared by the shutdown and restart
  // states.
  bool EngineRunning() const;
  // From a network error until the new binding; accounts stay quiet.
  bool NetworkRestartActive() const;
  // The host has no way out, as the network part last saw it.
  bool NetworkAway() const;
  // The host's network; null without a network part.
  TEngineNetwork* Network() const;

  // The library binding; null before start and after shutdown.
  TMySipEngine* SipEngine() const;
  bool SipLibrariesLoaded() const;
  // The parts; null while missing.
  TEngineAccounts* Accounts() const;
  TEngineLines* Lines() const;
  TEngineSound* Sound() const;
  TEnginePhoneView* PhoneView() const;
  TEngineWindows* Windows() const;
  TEngineRecorder* Recorder() const;
  TEngineMonitorSleeper* MonitorSleeper() const;
  TEngineLink* DialogicLink() const;
  TEngineUpdater* Updater() const;
  // The global hotkeys from the end of the start to the shutdown.
  TGlobalHotkeys* Hotkeys() const;
  // The USB handsets' manager; null before start and after shutdown.
  TUSBManager* UsbDevices() const;
  // Makes the manager (StartEngine, after the URL handler) and sets it up
  // from \USB\: the chosen device active, told whether it may ring. The
  // shutdown frees it before the other parts.
  void StartUsbDevices();
  void FreeUsbDevices();
  // The video step and its window; null while missing.
  TEngineVideo* Video() const;
  TEngineVideoWindow* VideoWindow() const;
  // The frames per second of the video step's gate.
  void SetVideoFrameRate(int framesPerSecond);

  // Settings to the libraries.
  void ApplySipSettings();
  void ApplyAudioDevices();
  void ApplyDeviceLevels(int microphone, int speaker);
  void SetMute(bool muted);
  // A library binding built afresh; the accounts with it.
  void RecreateSipEngine();
  // The library reported that the network is gone.
  void NetworkError();

  // Digits to send on a call after it connected, one per DTMF gate.
  void SetPostDialDigits(const std::string& digits, void* call);
  std::string PostDialDigits() const;
  void SendPredialDigit();

  foundation::TMyCallHistoryList& CallHistory();
  foundation::TMyRecordingList& Recordings();
  foundation::TMyAnnouncements& Announcements();
  // Where the built-in announcement's designation and sounds come from
  // (the language texts and the resource package).
  void SetBuiltInAnnouncements(const foundation::TBuiltInAnnouncementSource& source);
  // Part 1 or 2 of the announcement with the GUID text id, as a WAV image,
  // into stream; with useDefault the resources' own one when the
  // announcement or that part is missing. True when stream holds something.
  bool GetAnnouncementAudio(const std::string& id, int part, bool useDefault, foundation::TMemoryStream& stream);
  // The GUID text of the announcement with that designation (ignoring
  // case), the null GUID's text when there is none.
  std::string FindAnnouncementByDesignation(const std::string& designation);
  // Writes the announcements to their file now (they are also written at
  // shutdown); false when that failed.
  bool SaveAnnouncements();
  // The history window's tables (call records, contact cards).
  TEngineDatasets& Datasets();
  // A call's end was stored in the history list: its record follows, and
  // with the history on both go to their files soon (at once unless a
  // write was made a moment ago; written off this thread), not only at
  // shutdown.
  void CallStored(const TStoredCall& stored);
  // The phone window's contacts ("contacts.xml").
  foundation::TNewContatcs& PhoneContacts();
  // Remote parties whose calls are ignored: sorted, no duplicates.
  std::set<std::string>& BannedList();
  void LoadBannedList();
  void SaveBannedList();
  // Null before start and after shutdown.
  foundation::TMyDialingRules* DialingRules() const;
  // Reads the dialing rules from the store again.
  void LoadDialingRules();
  foundation::TSysNumbers* SysNumbers() const;

  // The files of the lists.
  std::string CallHistoryFile() const;
  std::string RecordingsFile() const;
  std::string AnnouncementsFile() const;
  std::string PhoneContactsFile() const;
  // The tables' files: the call records (".kch") and the contact cards
  // (".dat"), named like the program.
  std::string DatasetFile(const std::string& extension) const;
  // Where voice messages and recordings are kept ("Recording/" in the data
  // folder).
  std::string RecordingFolder() const;
  foundation::TMyNewAudioSettings& AudioSettings() const;

 signals:
  void OnRequestAppTerminate();
  void OnRealTerminate();
  void OnEngineStarted();
  void OnEngineShutDown();
  // A call recording started or stopped, with its full file name; on the
  // engine's thread, for every recording (into the folder or a named file).
  void RecordingStarted(const QString& fileName);
  void RecordingStopped(const QString& fileName);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quorix::engine
