#include "quorix/engine/phone_engine.h"

#include <unistd.h>

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <limits>

#include "platform/clock.h"
#include "platform/paths.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/audio_settings.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/codec_probe.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/engine_video.h"
#include "quorix/engine/global_hotkeys.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sip_event.h"
#include "quorix/engine/usb_manager.h"
#include "quorix/foundation/announcements.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/contacts.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/dialing_rules.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/local_socket.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/prog_runner.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/sys_numbers.h"
#include "quorix/foundation/xml_list.h"

namespace quorix::engine {

using foundation::ProgramLog;
using foundation::TLogSystem;

namespace {

constexpr int kRunningIntervalMs = 25;
constexpr int kShutdownIntervalMs = 100;
constexpr int kTerminateHelperMs = 100;
// How long the outcome of a STUN exchange is waited for, to log it.
constexpr int64_t kStunOutcomeLimitMs = 60000;
// While calls keep ending, the history is written at most this often.
constexpr int64_t kHistorySaveGapMs = 5000;
constexpr const char* kAccountsKey = "\\Accounts\\";
constexpr const char* kBannedValue = "BannedList";

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) { ProgramLog().Log(level, "PE", text); }

// An interval setting; a negative one would never be due, so it gets the
// default.
uint32_t IntervalOf(int32_t value, uint32_t fallback) { return value < 0 ? fallback : uint32_t(value); }

bool IsShutdownState(uint8_t state) { return state >= ersShutdownHangUp && state <= ersShutdownDone; }
bool IsRestartState(uint8_t state) { return state >= ersNetworkError && state <= ersRestartRebuild; }

}  // namespace

struct TPhoneEngine::Impl {
  Impl(TPhoneEngine& o, Context c)
      : owner(o),
        context(std::move(c)),
        runner(&context.clock),
        callHistory(recordingFolder()),
        recordings(recordingFolder()),
        datasets(callHistory, recordings, recordingFolder()) {
    historyWriter.setMaxThreadCount(1);
  }

  TPhoneEngine& owner;
  Context context;
  foundation::TMyProgRunner runner;
  foundation::TMyCallHistoryList callHistory;
  foundation::TMyRecordingList recordings;
  foundation::TMyAnnouncements announcements;
  TEngineDatasets datasets;
  foundation::TNewContatcs phoneContacts;
  std::set<std::string> banned;
  TEngineParts parts;
  THistorySaveGate historySave{kHistorySaveGapMs};
  // Writes the history's files off this thread, one after another: a call
  // is answered while the disk takes its time, and an earlier write never
  // lands after a later one.
  QThreadPool historyWriter;

  // Fires in real time only on the system clock; on another clock (a
  // test's) the one who moves the clock runs the ticks, and the timer
  // stays armed, not started, so a real firing never adds a tick of its own.
  QTimer timer;
  bool timerArmed = false;
  QTimer terminateHelper;
  int timerInterval = kRunningIntervalMs;
  int64_t sleepMs = kRunningIntervalMs;
  // When the armed timer is due, on the engine's clock: a wake compares
  // with this, not with the timer's own real-time remainder, so a test's
  // manual clock and the real one can't disagree about it.
  int64_t dueAtMs = 0;
  // An event made work since the last gated engine tick.
  bool woken = false;
  // The parts' work as the end of the last running tick saw it, and one
  // more gated tick owed after a tick that had work (the window shows what
  // the polls behind it changed).
  int64_t partsWorkMs = 0;
  // The same without the window's own refresh: a tick due for this is
  // followed by one more, so the window shows what the polls changed.
  int64_t settleWorkMs = 0;
  bool settleTick = true;
  // When the accounts were last looked at.
  int64_t lastLookMs = 0;
  bool levelsShown = false;
  // While a call may make sound the library tells the meters' changes; the
  // levels gate then runs only on ticks that run anyway.
  bool levelsCallbackOn = false;
  uint32_t levelIntervalMs = 80;
  // The library calls back only while its microphone records; a call
  // without one has its meters read by the gate again. Looked at on the
  // ticks that come anyway, a second apart at most.
  static constexpr int64_t kLevelsQuietMs = 1000;
  uint64_t levelsCallsSeen = 0;
  int64_t levelsHeardMs = 0;
  bool levelsCallbackHeard() const;
  uint8_t runState = ersRunning;
  int64_t stateSinceMs = 0;
  bool started = false;
  bool inTick = false;
  bool engineRunning = false;
  bool networkRestartActive = false;
  bool sipLibrariesLoaded = false;
  // A terminate request that came while the engine rebuilt its binding.
  bool terminatePending = false;
  // A network error that came while rebuilds pause.
  bool networkErrorPending = false;
  // The host's network: as last seen, the address the binding was made on,
  // and whether there is no way out.
  std::unique_ptr<TEngineNetwork> network;
  TNetworkView networkView;
  std::string builtOn;
  bool networkAway = false;
  // Since when there is no way out (-1 while there is one).
  int64_t awaySinceMs = -1;
  // The calls were told to end for the lack of a network; they take a few
  // ticks to go.
  bool awayCallsEnded = false;
  // A rebuild the network part asked for shows the failed-call text only
  // when it ends calls.
  bool quietRestart = false;
  int64_t lastRebuildMs = -1;
  int64_t rebuildPauseMs = kRebuildPauseMs;

  std::string postDialDigits;
  void* postDialCall = nullptr;

  int audioObserver = 0;
  foundation::TUnixFd engineMutex;

  // Free order: the accounts before the binding (their handles belong to
  // it), everything before the libraries go.
  std::unique_ptr<TMySipEngine> sip;
  std::unique_ptr<TEngineVideoWindow> videoWindow;
  std::unique_ptr<TEnginePhoneView> phoneView;
  std::unique_ptr<TEngineWindows> windows;
  std::unique_ptr<TEngineRecorder> recorder;
  std::unique_ptr<TEngineMonitorSleeper> monitorSleeper;
  std::unique_ptr<TEngineSound> sound;
  std::unique_ptr<TEngineLines> lines;
  std::unique_ptr<TEngineAccounts> accounts;
  std::unique_ptr<foundation::TSysNumbers> sysNumbers;
  std::unique_ptr<foundation::TMyDialingRules> dialingRules;
  std::unique_ptr<TCallCommands> callCommands;
  std::unique_ptr<TAppCommands> appCommands;
  std::unique_ptr<TEngineVideo> video;
  // Made last at start, freed after the dialing rules.
  std::unique_ptr<TEngineUpdater> updater;
  // The links to other programs (see TEngineParts).
  std::unique_ptr<TEngineLink> tapiLink, dialogicLink, programmingInterface, keepAlivePoll, webAppLink, urlHandler;
  std::unique_ptr<TGlobalHotkeys> hotkeys;
  // Made after the URL handler, freed before the other parts: the active
  // plug-in stops while everything its keys reach is still there.
  std::unique_ptr<TUSBManager> usb;
  // The automatic update check of this run has started.
  bool updateCheckDone = false;
  std::unique_ptr<TRegisterWizardRunner> wizard;
  // The codec probe of this run and its answer, handed to every binding.
  std::unique_ptr<TCodecProbe> codecProbe;
  std::string codecAnswer;

  foundation::TSettings& vars() { return context.settings.Vars; }
  foundation::TMyRegistry& store() { return context.settings.Store(); }
  int64_t now() const { return context.clock.nowMs(); }
  bool realTimer() const { return &context.clock == &qx::systemClock(); }
  bool timerActive() const { return realTimer() ? timer.isActive() : timerArmed; }
  void startTimer(int64_t ms) {
    timerArmed = true;
    if (realTimer()) timer.start(int(std::min<int64_t>(ms, std::numeric_limits<int>::max())));
  }
  void stopTimer() {
    timerArmed = false;
    timer.stop();
  }

  std::string folder() const {
    std::string dir = context.dataFolder;
    if (dir.empty()) dir = foundation::GetDataFolders().back();
    if (dir.back() != '/') dir += '/';
    return dir;
  }
  std::string recordingFolder() const { return folder() + "Recording/"; }

  void createSipEngine();
  void startCodecProbe();
  void applyCodecAnswer();
  void createParts();
  void freeEngineParts();
  void shutDownEngineEx();
  void commonTicks();
  bool waitedTooLong(const char* what);
  void tickRunning();
  void tickEverything();
  // The STUN server's answer in the log, once it came.
  void logStunResult();
  int64_t stunAskedAtMs = -1;
  // Writes the call history and its records when a write is due.
  void saveHistoryIfDue();
  void writeHistory();
  bool levelsHaveWork() const;
  // Turns the levels callback on in a call and off after it, and notes
  // whether the library still calls back.
  void syncLevelsCallback();
  void showLevels(int input, int output);
  bool frameHasWork() const;
  void lookAtAccounts();
  int64_t lookMs() const { return accounts ? accounts->NextLookMs(lastLookMs) : kNoWork; }
  // Besides the window's refresh.
  int64_t engineWorkMs(int64_t now) const;
  foundation::TGateWork gateWork();
  void armRunning();
  void wakeTimer();
  // Starts the run timer for ms on the engine's clock.
  void arm(int64_t ms);
  // onlyWithWork: the step runs only when it has work.
  void videoTick(bool onlyWithWork = false);
  void automaticUpdateCheck();
  void onAudioChange(foundation::TAudioChange change);
  void onSipEvent(const TSipEvent& event);
  void processLinkQueues();
  void freeLinks();
  void startHotkeys();
  void freeHotkeys();
  // The view the binding is made on, after every (re)build.
  void noteBinding();
  void onNetworkChange(const std::string& what);
  void setAway(bool away);
  // Calls that waited too long for the network end, with the failed-call
  // text on the window.
  bool callsOutOfNetwork(int64_t at) const;
  void endCallsOutOfNetwork();
  // A network error's rebuild waits for the network's return, not a timer.
  bool holdForNetwork() const { return networkAway && network && network->Watching(); }
  std::string networkPeer() const { return accounts ? accounts->NetworkPeer() : std::string(); }
  // The network-error restart (state 6), unless one runs or the engine ends.
  void startNetworkRestart(bool quiet);
};

TNetworkAction NetworkChangeAction(const TNetworkChange& c) {
  if (!c.now.usable) return c.before.usable ? TNetworkAction::Gone : TNetworkAction::None;
  if (c.errorPending) return TNetworkAction::Rebuild;
  if (!c.builtOn.empty() && !c.now.Has(c.builtOn)) return TNetworkAction::Rebuild;
  return c.before.usable ? TNetworkAction::None : TNetworkAction::Back;
}

namespace {

std::string ViewText(const TNetworkView& v) {
  return v.usable ? "a way out from " + (v.address.empty() ? std::string("?") : v.address) : std::string("no way out");
}

}  // namespace

TPhoneEngine::TPhoneEngine(Context context, QObject* parent)
    : QObject(parent), m_impl(std::make_unique<Impl>(*this, std::move(context))) {
  Log("PhoneEngine - Create");
  m_impl->timer.setSingleShot(true);
  // A coarse timer fires up to 5 % early: a sleep of a second to a call's
  // clock then woke once too soon for nothing and once more on time.
  m_impl->timer.setTimerType(Qt::PreciseTimer);
  connect(&m_impl->timer, &QTimer::timeout, this, &TPhoneEngine::EngineRunTimerTimer);
  m_impl->terminateHelper.setSingleShot(true);
  m_impl->terminateHelper.setInterval(kTerminateHelperMs);
  connect(&m_impl->terminateHelper, &QTimer::timeout, this, &TPhoneEngine::TimerTerminateHelperTimer);
  m_impl->stateSinceMs = m_impl->now();
  m_impl->callCommands = std::make_unique<TCallCommands>(TCallCommandContext(m_impl->context.settings));
  m_impl->appCommands = std::make_unique<TAppCommands>(TAppCommandContext(m_impl->context.settings));
  m_impl->wizard = std::make_unique<TRegisterWizardRunner>(
      TRegisterWizardRunner::Context{m_impl->context.settings, [this] { return Accounts(); }});
}

void TPhoneEngine::RunWizard(const std::string& keyPath, const std::string& valueName, bool forced) {
  m_impl->wizard->RunWizard(keyPath, valueName, forced);
}

bool TPhoneEngine::ProcessWizardResult(const std::string& result) {
  return m_impl->wizard->ProcessWizardResult(result);
}

bool TPhoneEngine::RegisterWizardActive() const { return m_impl->wizard->Active(); }

void TPhoneEngine::SetRegisterWizardMaker(TRegisterWizardMaker maker) { m_impl->wizard->SetMaker(std::move(maker)); }

TPhoneEngine::~TPhoneEngine() {
  Log("PhoneEngine - Destroy");
  m_impl->stopTimer();
  m_impl->terminateHelper.stop();
  if (m_impl->audioObserver) m_impl->context.audio.RemoveObserver(m_impl->audioObserver);
  // An engine dropped without its shutdown saves nothing but still frees
  // in order: accounts and lines before the binding they hold handles of.
  m_impl->freeHotkeys();
  FreeUsbDevices();
  m_impl->freeLinks();
  m_impl->recorder.reset();
  m_impl->programmingInterface.reset();
  m_impl->accounts.reset();
  m_impl->lines.reset();
  m_impl->sound.reset();
  m_impl->sip.reset();
  m_impl->network.reset();
}

void TPhoneEngine::SetParts(TEngineParts parts) {
  m_impl->parts = std::move(parts);
  if (m_impl->parts.callCommands) m_impl->callCommands = m_impl->parts.callCommands(*this);
  if (m_impl->parts.appCommands) m_impl->appCommands = m_impl->parts.appCommands(*this);
}

// --- Start ---------------------------------------------------------------

void TPhoneEngine::Impl::createSipEngine() {
  QPointer<TPhoneEngine> self(&owner);
  sip = std::make_unique<TMySipEngine>(context.loader, [self](const TSipEvent& event) {
    if (self) self->m_impl->onSipEvent(event);
  });
  levelsCallbackOn = false;  // the old binding took its callback with it
  sipLibrariesLoaded = sip->IsBound();
  if (sipLibrariesLoaded) {
    applyCodecAnswer();
    owner.ApplySipSettings();
    owner.ApplyAudioDevices();
  }
}

void TPhoneEngine::Impl::startCodecProbe() {
  if (context.codecProbe.empty() || codecProbe || !sipLibrariesLoaded || IsShutdownState(runState)) return;
  QPointer<TPhoneEngine> self(&owner);
  codecProbe = std::make_unique<TCodecProbe>(
      context.codecProbe,
      [self](const std::string& answer) {
        if (!self) return;
        self->m_impl->codecAnswer = answer;
        self->m_impl->applyCodecAnswer();
      },
      [](const std::string& why) {
        Log("Codec probe: " + why + "; the media library tries the codecs itself", TLogSystem::kWarning);
      });
  codecProbe->Start();
}

void TPhoneEngine::Impl::applyCodecAnswer() {
  if (codecAnswer.empty() || !sip || !sipLibrariesLoaded) return;
  if (sip->SetAudioCodecAvailability(codecAnswer))
    Log("Codec probe: " + codecAnswer);
  else
    Log("Codec probe: answer refused: " + codecAnswer, TLogSystem::kWarning);
}

void TPhoneEngine::Impl::createParts() {
  if (parts.accounts) accounts = parts.accounts(owner);
  if (parts.lines) lines = parts.lines(owner);
  if (parts.sound) sound = parts.sound(owner);
  if (parts.recorder) recorder = parts.recorder(owner);
  if (parts.videoWindow) videoWindow = parts.videoWindow(owner);
  if (parts.video) video = parts.video(owner);
  if (parts.monitorSleeper) monitorSleeper = parts.monitorSleeper(owner);
  if (monitorSleeper) monitorSleeper->LoadSettings();
  sysNumbers = std::make_unique<foundation::TSysNumbers>();
  sysNumbers->Load(store(), foundation::ProgramCommandLine());
  dialingRules = std::make_unique<foundation::TMyDialingRules>();
  dialingRules->LoadFromStore(store());
  if (parts.tapiLink) tapiLink = parts.tapiLink(owner);
  if (parts.dialogicLink) dialogicLink = parts.dialogicLink(owner);
  if (parts.programmingInterface) programmingInterface = parts.programmingInterface(owner);
  if (parts.keepAlivePoll) keepAlivePoll = parts.keepAlivePoll(owner);
  if (parts.webAppLink && vars().IsWebApp) webAppLink = parts.webAppLink(owner);
  if (parts.externalTools) parts.externalTools(owner);
}

void TPhoneEngine::Impl::processLinkQueues() {
  for (TEngineLink* link :
       {tapiLink.get(), dialogicLink.get(), programmingInterface.get(), webAppLink.get(), urlHandler.get()})
    if (link) link->ProcessQueue();
}

void TPhoneEngine::Impl::freeLinks() {
  urlHandler.reset();
  tapiLink.reset();
  dialogicLink.reset();
  keepAlivePoll.reset();
  webAppLink.reset();
}

void TPhoneEngine::Impl::startHotkeys() {
  if (!parts.hotkeys) return;
  hotkeys = parts.hotkeys(owner);
  if (!hotkeys) return;
  TPhoneEngine& engine = owner;
  hotkeys->OnHotkey = [&engine](TGlobalHotkeys&, int32_t command) { engine.CallCommands().HotkeyPressed(command); };
  // A shortcut another program holds is simply not there; the phone runs on.
  hotkeys->AddHotkey(QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_H), TCallCommands::kHotkeyHangUp,
                     true, 0);
  hotkeys->AddHotkey(QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_N),
                     TCallCommands::kHotkeyShowPhone, true, 0);
}

void TPhoneEngine::Impl::freeHotkeys() {
  // A press still waiting fires nothing.
  if (hotkeys) hotkeys->OnHotkey = nullptr;
  hotkeys.reset();
}

void TPhoneEngine::StartUsbDevices() {
  Impl& d = *m_impl;
  if (!d.parts.usbDevices || d.usb) return;
  d.usb = d.parts.usbDevices(*this);
  TUSBManager* usb = d.usb.get();
  const foundation::TSettings& v = d.vars();
  // Switched off: the manager is there with an empty list.
  if (!usb || !v.USB_Enabled) return;
  // From the plug-in's thread; the commands take the key over to ours.
  TCallCommands* commands = d.callCommands.get();
  usb->SetKeyEvent([commands](TUSBManager&, int key) { commands->UsbKeyEvent(key); });
  usb->SetLanguageId(v.CurrentLCID);
  usb->SetFolder(usb->InstalledFolder());
  usb->ActivateDeviceByName(v.DeviceID);
  usb->SetRingAllowed(v.DeviceAllowRing);
}

void TPhoneEngine::FreeUsbDevices() {
  if (!m_impl->usb) return;
  Log("FreeUsbDevices");
  m_impl->usb.reset();
}

void TPhoneEngine::StartEngine() {
  Impl& d = *m_impl;
  if (d.started) return;
  d.started = true;
  Log("StartEngine");
  const foundation::TSettings& v = d.vars();
  d.runner.SetFrameRate(v.FPS);
  d.runner.SetEngineInterval(IntervalOf(v.EngineRunTimerIntervalMS, 100));
  d.runner.SetDtmfInterval(IntervalOf(v.PredialingSendDTMFDelayMS, 100));
  d.levelIntervalMs = IntervalOf(v.AudioLevelCallbackIntervalMs, 80);
  d.runner.SetAudioLevelInterval(d.levelIntervalMs);

  if (d.parts.network) d.network = d.parts.network(*this);
  if (d.network) {
    QPointer<TPhoneEngine> self(this);
    d.network->changed = [self](const std::string& what) {
      if (self) self->m_impl->onNetworkChange(what);
    };
    if (!d.network->Watching()) Log("Network changes are not watched", TLogSystem::kWarning);
  }
  d.createSipEngine();
  d.datasets.SetCallHistoryLimit(v.CallHistoryMaxItems);
  // Saves a kill cut short leave their temporary files; those of a save
  // still under way (another instance's) are locked and stay.
  for (const std::string& folder : {d.folder(), d.recordingFolder()})
    if (const size_t removed = foundation::RemoveStaleTempFiles(folder, foundation::kStaleTempAge))
      Log("Removed " + std::to_string(removed) + " temporary files of interrupted saves in " + folder);
  // With the history off its file and voice memos are left as they are:
  // nothing of it is read, trimmed or written.
  int32_t droppedCalls = 0;
  if (v.CallHistoryEnabled) {
    // A file from before the limit (or a lower one) keeps its newest calls.
    d.callHistory.LoadFromFile(CallHistoryFile(), d.datasets.CallHistoryLimit(), &droppedCalls);
    if (droppedCalls > 0) Log("Call history: the oldest " + std::to_string(droppedCalls) + " calls dropped");
  }
  d.recordings.LoadFromFile(RecordingsFile());
  d.phoneContacts.LoadFromFile(PhoneContactsFile());

  if (d.parts.phoneView) d.phoneView = d.parts.phoneView(*this);
  if (d.parts.windows) d.windows = d.parts.windows(*this);
  if (!v.NoGUI) {
    bool minimized = false;
    {
      foundation::TStoreKeyGuard guard(d.store());
      if (d.store().OpenKey("\\GUI\\", false)) minimized = d.store().ReadBool("StartMinimized", false);
    }
    if (!minimized) ShowPhone();
  }

  d.createParts();
  // The history window's tables: the call records only with the history on.
  if (v.CallHistoryEnabled) d.datasets.LoadCallHistory(DatasetFile(".kch"));
  // The shortened history is written at once, so the next start reads no
  // more than it keeps; the gap between the writes after calls stays free.
  if (droppedCalls > 0) d.writeHistory();
  d.datasets.LoadContacts(DatasetFile(".dat"));
  d.announcements.LoadFromFile(AnnouncementsFile());
  LoadBannedList();
  if (d.windows) d.windows->CreateListWindows();
  SetMute(v.State_Mute);

  d.engineMutex = foundation::HoldAbstractName(EngineName());
  if (!d.engineMutex.Valid()) Log("Engine name held by another process", TLogSystem::kWarning);

  QPointer<TPhoneEngine> self(this);
  d.audioObserver = d.context.audio.AddObserver([self](foundation::TAudioChange change) {
    // Queued like the window message it replaces: the engine reacts after
    // the settings object has finished its change.
    if (self)
      QMetaObject::invokeMethod(
          self, [self, change] { if (self) self->m_impl->onAudioChange(change); }, Qt::QueuedConnection);
  });
  if (d.video) d.video->UpdateBanner();
  emit OnEngineStarted();
  if (d.parts.updater) d.updater = d.parts.updater(*this);
  if (d.parts.urlHandler) d.urlHandler = d.parts.urlHandler(*this);
  StartUsbDevices();
  d.startHotkeys();
  d.noteBinding();
  // A moment after the start, so that its start-up and the codec
  // libraries' loading do not compete with the phone's.
  QTimer::singleShot(kCodecProbeDelayMs, this, [this] { m_impl->startCodecProbe(); });

  d.timerInterval = kRunningIntervalMs;
  EngineRunTimerTimer();
}

// --- Settings to the libraries -------------------------------------------

void TPhoneEngine::ApplySipSettings() {
  Impl& d = *m_impl;
  if (!d.sip) return;
  const foundation::TSettings& v = d.vars();
  d.sip->SetUserAgent(v.SipUserAgent);
  // The provider's rewrite of the address an INFO names for a video call.
  d.sip->SetInfoMessageReplace(v.SipInfoMsgSearchStr, v.SipInfoMsgReplaceStr);
  d.sip->SetStunServerAddress(v.UseStunServer ? v.StunServer : std::string());
  // The exchange runs on the library's thread: its outcome is logged once
  // it came (a provider's support asks which server was asked and what it said).
  d.stunAskedAtMs = v.UseStunServer && !v.StunServer.empty() ? d.now() : -1;
  d.sip->DisableAudioLevelsCallback();
  d.levelsCallbackOn = false;  // the next tick turns it on again in a call
  if (v.UseLocalSipPort && v.LocalSipPort > 0 && !d.sip->SetLocalSIPPort(v.LocalSipPort))
    Log("SetLocalSIPPort(" + std::to_string(v.LocalSipPort) + ") failed", TLogSystem::kError);
  if (v.UseLocalRtpPort) {
    const int audio = v.LocalRtpPort > 0 ? v.LocalRtpPort : 8000;
    const int video = v.LocalRtpPortVideo > 0 ? v.LocalRtpPortVideo : 60000;
    if (!d.sip->SetLocalRTPPort(audio, video))
      Log("SetLocalRTPPort(" + std::to_string(audio) + ", " + std::to_string(video) + ") failed",
          TLogSystem::kError);
  }
  ApplyDeviceLevels(d.context.audio.GetMicrophoneAttenuation(), d.context.audio.GetSpeakerAttenuation());
  // The audio library keeps its own output just far enough ahead of the
  // sound card (a sound server adds its own buffer behind it): the short
  // look-ahead. The long one would hold every call up to 200 ms late.
  const int lookAhead = v.AudioMinLookAheadOther;
  d.sip->AudioSetMinLookAhead(uint32_t(std::max(lookAhead, 0)));
  Log("AudioSetMinLookAhead(" + std::to_string(lookAhead) + ")");
}

void TPhoneEngine::ApplyAudioDevices() {
  Impl& d = *m_impl;
  const foundation::TMyNewAudioSettings& audio = d.context.audio;
  const int in = audio.GetInputDeviceID();
  const int out = audio.GetOutputDeviceID();
  Log("SipSetAudioDevices in=" + std::to_string(in) + " out=" + std::to_string(out));
  if (!d.sip) return;
  // -99 passes as the library's "none".
  d.sip->AudioSetInputAudioDeviceID(uint32_t(in));
  d.sip->AudioSetOutputAudioDeviceID(uint32_t(out));
  d.sip->SetAudioDeviceLevels(d.vars().State_Mute ? 0 : audio.GetMicrophoneAttenuation(),
                              audio.GetSpeakerAttenuation());
}

void TPhoneEngine::ApplyDeviceLevels(int microphone, int speaker) {
  Impl& d = *m_impl;
  microphone = std::clamp(microphone, 0, TAudioSettings::kMaxMicrophone);
  speaker = std::clamp(speaker, 0, TAudioSettings::kMaxSpeaker);
  if (d.sip) d.sip->SetAudioDeviceLevels(d.vars().State_Mute ? 0 : microphone, speaker);
  // The stored microphone level is the unmuted one, so unmuting restores it.
  d.context.audio.SetMicrophoneAttenuation(microphone);
  d.context.audio.SetSpeakerAttenuation(speaker);
}

void TPhoneEngine::SetMute(bool muted) {
  m_impl->vars().State_Mute = muted;
  ApplyDeviceLevels(m_impl->context.audio.GetMicrophoneAttenuation(), m_impl->context.audio.GetSpeakerAttenuation());
}

void TPhoneEngine::Impl::onAudioChange(foundation::TAudioChange change) {
  if (IsShutdownState(runState) || !started) return;
  if (change == foundation::TAudioChange::DeviceList)
    owner.ApplyAudioDevices();
  else if (change == foundation::TAudioChange::Levels)
    owner.ApplyDeviceLevels(context.audio.GetMicrophoneAttenuation(), context.audio.GetSpeakerAttenuation());
}

// --- Library events ------------------------------------------------------

void TPhoneEngine::Impl::onSipEvent(const TSipEvent& event) {
  if (event.state == TSipNotifyState::NetworkError) {
    owner.NetworkError();
    return;
  }
  // Every notification may change an account or a call.
  owner.WakeRunTimer();
  // Nothing reaches a part that does not exist yet.
  if (parts.sipEvents) parts.sipEvents(event);
}

void TPhoneEngine::NetworkError() {
  Impl& d = *m_impl;
  const uint8_t state = d.runState;
  // A shutdown runs to its end; a rebuild under way covers this error too.
  if (IsShutdownState(state) || state == ersNetworkError || state == ersNetworkRebuild) {
    Log("Network error ignored in run state " + std::to_string(state), TLogSystem::kWarning);
    return;
  }
  // The send's failure may come before the kernel's word on the network
  // has settled: look now.
  if (d.network && d.network->Watching() && !d.networkAway) {
    const TNetworkView now = d.network->View(d.networkPeer());
    if (!now.usable) {
      d.networkView = now;
      d.setAway(true);
      Log("Network gone: no way out", TLogSystem::kWarning);
    }
  }
  // No rebuild into a network that is not there: the calls wait for its
  // return (or their time), and so does the rebuild.
  if (d.holdForNetwork()) {
    if (!d.networkErrorPending) Log("Network error: rebuild when the network returns", TLogSystem::kWarning);
    d.networkErrorPending = true;
    return;
  }
  if (d.lastRebuildMs >= 0 && d.now() - d.lastRebuildMs < d.rebuildPauseMs) {
    if (!d.networkErrorPending)
      Log("Network error: rebuild in " + std::to_string(d.rebuildPauseMs - (d.now() - d.lastRebuildMs)) + " ms",
          TLogSystem::kWarning);
    d.networkErrorPending = true;
    return;
  }
  Log("Network error", TLogSystem::kWarning);
  d.startNetworkRestart(false);
}

void TPhoneEngine::Impl::startNetworkRestart(bool quiet) {
  if (IsShutdownState(runState) || runState == ersNetworkError || runState == ersNetworkRebuild) return;
  networkErrorPending = false;
  quietRestart = quiet;
  owner.SetRunState(ersNetworkError);
}

void TPhoneEngine::Impl::noteBinding() {
  if (!network) return;
  networkView = network->View(networkPeer());
  setAway(!networkView.usable);
  builtOn = networkView.usable ? networkView.address : std::string();
  Log("Network: " + ViewText(networkView));
}

void TPhoneEngine::Impl::onNetworkChange(const std::string& what) {
  if (!network || !started || IsShutdownState(runState)) return;
  const TNetworkView before = networkView;
  const TNetworkView now = network->View(networkPeer());
  const TNetworkAction action = NetworkChangeAction({before, now, builtOn, networkErrorPending});
  networkView = now;
  setAway(!now.usable);
  if (now == before && action == TNetworkAction::None) return;
  Log("Network changed (" + what + "): " + ViewText(now));
  switch (action) {
    case TNetworkAction::None: break;
    case TNetworkAction::Gone:
      Log("Network gone: calls wait " + std::to_string(kCallsWaitForNetworkMs / 1000) +
              " s for it, a rebuild waits for its return",
          TLogSystem::kWarning);
      break;
    case TNetworkAction::Back:
      Log("Network back on " + now.address);
      // A binding made without a way out learns its address now.
      if (builtOn.empty()) builtOn = now.address;
      if (accounts) accounts->RetryNow();
      break;
    case TNetworkAction::Rebuild:
      if (networkErrorPending)
        Log("Network back on " + now.address + " after a network error: rebuild", TLogSystem::kWarning);
      else
        Log("Address " + builtOn + " gone, now " + now.address + ": rebuild", TLogSystem::kWarning);
      // The network's return ends the pause: the rebuild is due now.
      lastRebuildMs = -1;
      rebuildPauseMs = kRebuildPauseMs;
      startNetworkRestart(true);
      break;
  }
  owner.WakeRunTimer();
}

void TPhoneEngine::Impl::setAway(bool away) {
  if (away && !networkAway) awaySinceMs = now();
  if (!away) {
    awaySinceMs = -1;
    awayCallsEnded = false;
  }
  networkAway = away;
}

bool TPhoneEngine::Impl::callsOutOfNetwork(int64_t at) const {
  return networkAway && awaySinceMs >= 0 && !awayCallsEnded && network && network->Watching() && lines &&
         lines->GetCallCount() > 0 && at - awaySinceMs >= kCallsWaitForNetworkMs;
}

void TPhoneEngine::Impl::endCallsOutOfNetwork() {
  Log("No network for " + std::to_string((now() - awaySinceMs) / 1000) + " s: the calls end", TLogSystem::kWarning);
  if (phoneView) phoneView->ShowDisplayMessage(QString::fromStdString(foundation::GetLangStr(13)));
  awayCallsEnded = true;
  lines->DisconnectAllLines();
  lines->DispatchCalls();
  if (phoneView) phoneView->RefreshPhoneView();
}

void TPhoneEngine::RecreateSipEngine() {
  Impl& d = *m_impl;
  Log("RecreateSipEngine");
  // The accounts go first: their handles belong to the old library and
  // must never reach the new one.
  d.accounts.reset();
  d.sip.reset();
  d.createSipEngine();
  if (d.parts.accounts) d.accounts = d.parts.accounts(*this);
  // Rebuilds pause, longer each time they follow closely on another.
  const int64_t now = d.now();
  if (d.lastRebuildMs >= 0 && now - d.lastRebuildMs < 2 * d.rebuildPauseMs)
    d.rebuildPauseMs = std::min(d.rebuildPauseMs * 2, kRebuildPauseMaxMs);
  else
    d.rebuildPauseMs = kRebuildPauseMs;
  d.lastRebuildMs = now;
  d.networkErrorPending = false;
  // The application datagram socket belonged to the old binding.
  if (d.dialogicLink) d.dialogicLink->ReloadSettings();
  d.noteBinding();
}

// --- Run timer -----------------------------------------------------------

uint8_t TPhoneEngine::RunState() const { return m_impl->runState; }

void TPhoneEngine::SetRunState(uint8_t state) {
  Impl& d = *m_impl;
  d.runState = state;
  d.stateSinceMs = d.now();
  // A sleeping timer takes up the new state on its next tick.
  if (d.started && !d.inTick) d.wakeTimer();
}

int TPhoneEngine::RunTimerInterval() const { return m_impl->timerInterval; }
bool TPhoneEngine::RunTimerActive() const { return m_impl->timerActive(); }
bool TPhoneEngine::RunTimerPrecise() const { return m_impl->timer.timerType() == Qt::PreciseTimer; }
int64_t TPhoneEngine::RunTimerSleepMs() const { return m_impl->timerActive() ? m_impl->sleepMs : -1; }

void TPhoneEngine::WakeRunTimer() {
  Impl& d = *m_impl;
  // A tick under way sees the parts' work when it arms the timer.
  if (d.inTick) return;
  d.woken = true;
  // The other states never sleep.
  if (!d.started || d.runState != ersRunning) return;
  d.wakeTimer();
}

void TPhoneEngine::Impl::wakeTimer() {
  // The next tick of the 25 ms grid the last tick started.
  const int64_t since = now() - runner.CurrentMs();
  const int64_t wait = since < 0 ? kRunningIntervalMs : kRunningIntervalMs - since % kRunningIntervalMs;
  if (timerActive() && dueAtMs - now() <= wait) return;
  arm(wait);
}

void TPhoneEngine::Impl::arm(int64_t ms) {
  sleepMs = ms;
  dueAtMs = now() + ms;
  startTimer(ms);
}

// The earliest work of the parts the gated engine tick drives, the window
// aside, and of the engine's own once-per-run and pending steps.
int64_t TPhoneEngine::Impl::engineWorkMs(int64_t now) const {
  int64_t at = kNoWork;
  const auto take = [&at](int64_t t) { at = std::min(at, t); };
  if (accounts) take(accounts->NextWorkMs(now));
  if (lines) take(lines->NextWorkMs(now));
  if (sound) take(sound->NextWorkMs(now));
  for (const TEngineLink* link : {tapiLink.get(), dialogicLink.get(), programmingInterface.get(), webAppLink.get(),
                                  urlHandler.get(), keepAlivePoll.get()})
    if (link) take(link->NextWorkMs(now));
  if (!updateCheckDone && updater && updater->UpdatesEnabled()) take(now);
  if (terminatePending) take(now);
  if (historySave.DueMs() != THistorySaveGate::kNone) take(historySave.DueMs());
  if (networkErrorPending && !holdForNetwork()) take(lastRebuildMs + rebuildPauseMs);
  if (networkAway && awaySinceMs >= 0 && !awayCallsEnded && lines && lines->GetCallCount() > 0)
    take(awaySinceMs + kCallsWaitForNetworkMs);
  return at;
}

foundation::TGateWork TPhoneEngine::Impl::gateWork() {
  const int64_t now = runner.CurrentMs();
  foundation::TGateWork work;
  settleWorkMs = engineWorkMs(now);
  partsWorkMs = phoneView ? std::min(settleWorkMs, phoneView->NextWorkMs(now)) : settleWorkMs;
  work.engine = settleTick || woken ? now : std::min(partsWorkMs, lookMs());
  if (!postDialDigits.empty()) work.dtmf = now;
  if (levelsHaveWork())
    work.audioLevel = now;
  else if (levelsCallbackOn)
    work.audioLevel = levelsHeardMs + kLevelsQuietMs;  // still calling back? (with a call's clock, its tick)
  if (frameHasWork()) work.frame = now;
  return work;
}

// The meters while a call may make sound (unless the library tells their
// changes), and once more to clear them.
bool TPhoneEngine::Impl::levelsHaveWork() const {
  if (!phoneView || !sip || !phoneView->MetersSeen()) return false;
  return lines && lines->GetCallCount() > 0 ? !levelsCallbackHeard() : levelsShown;
}

bool TPhoneEngine::Impl::levelsCallbackHeard() const {
  return levelsCallbackOn && runner.CurrentMs() - levelsHeardMs < kLevelsQuietMs;
}

void TPhoneEngine::Impl::syncLevelsCallback() {
  // Out of sight the meters are told nothing: no wake of the program's
  // thread a reading; the window wakes the engine when it is back.
  const bool wanted = phoneView && phoneView->MetersSeen() && sip && lines && lines->GetCallCount() > 0;
  if (wanted == levelsCallbackOn) {
    // Whether the library still calls back.
    if (!levelsCallbackOn || sip->AudioLevelsCallbackCalls() == levelsCallsSeen) return;
  } else if (!wanted) {
    if (sip) sip->DisableAudioLevelsCallback();
    levelsCallbackOn = false;
    return;
  } else {
    // A library that cannot call back leaves the meters to their gate.
    levelsCallbackOn = sip->SetAudioLevelsCallback(
        [this](int input, int output) {
          if (phoneView) showLevels(input, output);
        },
        levelIntervalMs);
  }
  levelsCallsSeen = sip->AudioLevelsCallbackCalls();
  levelsHeardMs = runner.CurrentMs();
}

void TPhoneEngine::Impl::showLevels(int input, int output) {
  phoneView->ShowAudioLevels(output, input);
  levelsShown = input != 0 || output != 0;
}

bool TPhoneEngine::Impl::frameHasWork() const {
  return video && context.settings.Vars.VideoEnabled && video->StepHasWork();
}

void TPhoneEngine::Impl::armRunning() {
  const int64_t ms = runner.SleepMs(gateWork(), kRunningIntervalMs);
  if (ms == foundation::TMyProgRunner::kSleepForever) {
    sleepMs = ms;
    stopTimer();
    return;
  }
  arm(ms);
}
bool TPhoneEngine::EngineRunning() const { return m_impl->engineRunning; }
bool TPhoneEngine::NetworkRestartActive() const { return m_impl->networkRestartActive; }
bool TPhoneEngine::NetworkAway() const { return m_impl->networkAway; }
TEngineNetwork* TPhoneEngine::Network() const { return m_impl->network.get(); }

void TPhoneEngine::Impl::commonTicks() {
  if (accounts) accounts->PollAccounts();
  if (lines) lines->DispatchCalls();
  if (sound) sound->Tick();
  if (phoneView) phoneView->RefreshPhoneView();
  if (video) video->SyncSendVideoButton();
  processLinkQueues();
}

void TPhoneEngine::Impl::videoTick(bool onlyWithWork) {
  if (runner.FrameDue() && video && vars().VideoEnabled && (!onlyWithWork || video->StepHasWork())) video->Step();
}

bool TPhoneEngine::Impl::waitedTooLong(const char* what) {
  if (now() - stateSinceMs < kWaitLimitMs) return false;
  Log(std::string("Run state ") + std::to_string(runState) + ": gave up waiting for " + what + " after " +
          std::to_string(kWaitLimitMs / 1000) + " s",
      TLogSystem::kWarning);
  return true;
}

std::string TPhoneEngine::EngineName(uint32_t uid) {
  std::string name = std::string(kEngineMutexName) + "-" + std::to_string(uid);
  const std::string scope = qx::nameScope();
  return scope.empty() ? name : name + "-" + scope;
}

std::string TPhoneEngine::EngineName() { return EngineName(static_cast<uint32_t>(::geteuid())); }

void TPhoneEngine::Impl::lookAtAccounts() {
  if (!accounts) return;
  lastLookMs = runner.CurrentMs();
  const uint64_t changes = accounts->StateChanges();
  accounts->PollAccounts();
  // A look that changed an account is shown on the next tick.
  if (accounts && accounts->StateChanges() != changes) settleTick = true;
}

void TPhoneEngine::Impl::tickEverything() {
  automaticUpdateCheck();
  saveHistoryIfDue();
  if (phoneView) phoneView->RefreshPhoneView();
  if (video) video->SyncSendVideoButton();
  lookAtAccounts();
  if (lines) lines->DispatchCalls();
  if (sound) sound->Tick();
  if (keepAlivePoll) keepAlivePoll->Tick();
  processLinkQueues();
}

TEngineTickScope EngineTickScope(bool woken, bool tickOwed, int64_t partsWorkMs, int64_t lookMs, int64_t nowMs) {
  if (woken || tickOwed || partsWorkMs <= nowMs) return TEngineTickScope::Everything;
  return lookMs <= nowMs ? TEngineTickScope::AccountsLook : TEngineTickScope::Nothing;
}

void TPhoneEngine::Impl::logStunResult() {
  if (stunAskedAtMs < 0 || !sip) return;
  const std::string said = sip->StunResult();
  if (!said.empty()) {
    stunAskedAtMs = -1;
    const bool answered = said.find(": external address ") != std::string::npos;
    Log("STUN server " + said, answered ? TLogSystem::kMessage : TLogSystem::kWarning);
    return;
  }
  // The library's own retries end well before this.
  if (now() - stunAskedAtMs > kStunOutcomeLimitMs) stunAskedAtMs = -1;
}

void TPhoneEngine::Impl::tickRunning() {
  runner.UpdateTickCount();
  bool onlyLook = false;
  if (runner.EngineTickDue()) {
    const TEngineTickScope scope = EngineTickScope(woken, settleTick, partsWorkMs, lookMs(), runner.CurrentMs());
    onlyLook = scope != TEngineTickScope::Everything;
    // A tick with work is followed by one more, so the window, refreshed
    // first, shows what the polls after it changed; a tick only the
    // window's own refresh was due for (a call's clock) owes it nothing.
    settleTick = woken || settleWorkMs <= runner.CurrentMs();
    woken = false;
    // Another engine held the name at start: take it over once that one
    // ends, so the name stays while any engine runs.
    // (Only on ticks that run anyway: nothing waits on the name.)
    if (!engineMutex.Valid()) engineMutex = foundation::HoldAbstractName(EngineName());
    if (scope == TEngineTickScope::Everything)
      tickEverything();
    else if (scope == TEngineTickScope::AccountsLook)
      lookAtAccounts();
  }
  if (runner.DtmfSendDue()) owner.SendPredialDigit();
  syncLevelsCallback();
  // A tick only the accounts' look made leaves the meters and the video
  // alone unless they have work; each gate keeps its beat.
  if (runner.AudioLevelDue() && phoneView && phoneView->MetersSeen() && sip && (!onlyLook || levelsHaveWork())) {
    int input = 0, output = 0;
    sip->GetAudioLevels(&input, &output);
    showLevels(input, output);
  }
  videoTick(onlyLook);
  logStunResult();
  engineRunning = true;
  if (terminatePending) {
    terminatePending = false;
    Log("Terminate request kept during the restart");
    owner.RequestAppTerminate();
  }
  if (networkErrorPending && !holdForNetwork() && now() - lastRebuildMs >= rebuildPauseMs) owner.NetworkError();
  if (callsOutOfNetwork(now())) endCallsOutOfNetwork();
  // Once those are gone, a call made while the network is still away ends
  // as they did: it cannot reach anyone.
  if (awayCallsEnded && lines && lines->GetCallCount() == 0) awayCallsEnded = false;
}

void TPhoneEngine::Impl::automaticUpdateCheck() {
  if (updateCheckDone || !updater || !updater->UpdatesEnabled()) return;
  if (windows && windows->CustomLoginShowing()) return;
  updateCheckDone = true;
  updater->SetForce(foundation::ProgramCommandLine().HasOption("ForceUpdate"));
  updater->StartCheck(false);
}

void TPhoneEngine::EngineRunTimerTimer() {
  Impl& d = *m_impl;
  if (d.inTick) return;
  d.inTick = true;
  d.stopTimer();
  const uint8_t tickState = d.runState;
  int interval = kShutdownIntervalMs;
  bool rearm = false;
  QPointer<TPhoneEngine> self(this);

  switch (d.runState) {
    case ersRunning:
      d.tickRunning();
      interval = kRunningIntervalMs;
      rearm = true;
      break;
    case ersShutdownHangUp:
      d.freeHotkeys();
      d.urlHandler.reset();
      d.commonTicks();
      if (d.lines) d.lines->HangUpAll();
      SetRunState(ersShutdownUnregister);
      rearm = true;
      break;
    case ersShutdownUnregister:
      d.commonTicks();
      if (!d.lines || d.lines->GetCallCount() == 0 || d.waitedTooLong("the calls to end")) {
        if (d.accounts) d.accounts->ShutDown();
        SetRunState(ersShutdownWaitAccounts);
      }
      rearm = true;
      break;
    case ersShutdownWaitAccounts:
      d.commonTicks();
      if (!d.accounts || d.accounts->AllUnregistered() || d.waitedTooLong("the accounts to unregister"))
        SetRunState(ersShutdownFree);
      rearm = true;
      break;
    case ersShutdownFree:
      FreeUsbDevices();
      d.freeEngineParts();
      SetRunState(ersShutdownDone);
      rearm = true;
      d.shutDownEngineEx();
      break;
    case ersShutdownDone:
      emit OnRealTerminate();
      break;
    case ersNetworkError:
      d.networkRestartActive = true;
      d.runner.UpdateTickCount();
      // A rebuild for a new address tells of failed calls only when it ends some.
      if (d.phoneView && (!d.quietRestart || (d.lines && d.lines->GetCallCount() > 0)))
        d.phoneView->ShowDisplayMessage(QString::fromStdString(foundation::GetLangStr(13)));
      if (d.lines) {
        d.lines->DisconnectAllLines();
        d.lines->DispatchCalls();
      }
      if (d.accounts) d.accounts->PollAccounts();
      if (d.phoneView) d.phoneView->RefreshPhoneView();
      SetRunState(ersNetworkRebuild);
      interval = kRunningIntervalMs;
      rearm = true;
      break;
    case ersNetworkRebuild:
      d.runner.UpdateTickCount();
      if (d.phoneView) d.phoneView->RefreshPhoneView();
      if (d.lines) d.lines->DispatchCalls();
      if (d.accounts) d.accounts->PollAccounts();
      if (!d.accounts || d.accounts->AllUnregistered() || d.waitedTooLong("the accounts to unregister")) {
        RecreateSipEngine();
        SetRunState(ersRunning);
        d.networkRestartActive = false;
      }
      interval = kRunningIntervalMs;
      rearm = true;
      break;
    case ersRestartUnregister:
    case ersRestartWaitAccounts:
      d.runner.UpdateTickCount();
      if (d.runner.EngineTickDue()) {
        d.commonTicks();
        if (d.runState == ersRestartUnregister) {
          if (!d.lines || d.lines->GetCallCount() == 0 || d.waitedTooLong("the calls to end")) {
            if (d.accounts) d.accounts->ShutDown();
            SetRunState(ersRestartWaitAccounts);
          }
        } else if (!d.accounts || d.accounts->AllUnregistered() ||
                   d.waitedTooLong("the accounts to unregister")) {
          SetRunState(ersRestartRebuild);
        }
      }
      d.videoTick();
      interval = kRunningIntervalMs;
      rearm = true;
      break;
    case ersRestartRebuild:
      RecreateSipEngine();
      SetRunState(ersRunning);
      interval = kRunningIntervalMs;
      rearm = true;
      break;
    default:
      break;
  }
  // The owner may have let go of the engine in a signal handler.
  if (!self) return;
  // The network-error states leave the flag as it was.
  if (IsShutdownState(tickState) || (tickState >= ersRestartUnregister && tickState <= ersRestartRebuild))
    d.engineRunning = false;
  d.timerInterval = interval;
  d.inTick = false;
  if (rearm && d.runState == ersRunning && tickState == ersRunning) {
    d.armRunning();
  } else if (rearm) {
    d.arm(interval);
  }
}

void TPhoneEngine::SendPredialDigit() {
  Impl& d = *m_impl;
  if (d.postDialDigits.empty()) return;
  const char c = d.postDialDigits.front();
  const bool dialable = (c >= '0' && c <= '9') || c == '*' || c == '#';
  if (d.postDialCall && dialable && d.sip) d.sip->SendDTMF(d.postDialCall, c);
  d.postDialDigits.erase(0, 1);
  if (d.postDialDigits.empty()) d.postDialCall = nullptr;
}

void TPhoneEngine::SetPostDialDigits(const std::string& digits, void* call) {
  m_impl->postDialDigits = digits;
  m_impl->postDialCall = digits.empty() ? nullptr : call;
  if (!digits.empty()) WakeRunTimer();
}

std::string TPhoneEngine::PostDialDigits() const { return m_impl->postDialDigits; }

// --- Shutdown ------------------------------------------------------------

void TPhoneEngine::ShutDownEngine() {
  Impl& d = *m_impl;
  if (IsShutdownState(d.runState)) return;
  Log("ShutDownEngine");
  emit OnEngineShutDown();
  if (d.audioObserver) {
    d.context.audio.RemoveObserver(d.audioObserver);
    d.audioObserver = 0;
  }
  d.terminatePending = false;
  d.networkErrorPending = false;
  SetRunState(ersShutdownHangUp);
  // Never started, or the timer is off: the shutdown still has to run.
  if (!d.inTick && !d.timerActive()) {
    d.timerInterval = kShutdownIntervalMs;
    d.startTimer(kShutdownIntervalMs);
  }
}

void TPhoneEngine::Impl::freeEngineParts() {
  Log("FreeEngineParts");
  engineMutex.Reset();
  freeLinks();
  if (recorder && recorder->Recording()) recorder->Stop();
  recorder.reset();
  // After the recorder: its last notification still reaches the listener.
  programmingInterface.reset();
  if (sound) sound->Disable();
  sound.reset();
  monitorSleeper.reset();
  if (sysNumbers) sysNumbers->Save(store());
  sysNumbers.reset();
  accounts.reset();
  lines.reset();
  if (dialingRules) dialingRules->SaveToStore(store());
  dialingRules.reset();
  updater.reset();
  // The camera stops before its pictures' users and the binding go.
  if (video) video->StopCapture();
  video.reset();
  videoWindow.reset();
  if (sip) sip->DisableAudioLevelsCallback();
  sip.reset();
  windows.reset();
  phoneView.reset();
  network.reset();
  owner.SaveBannedList();
}

void TPhoneEngine::Impl::saveHistoryIfDue() {
  if (!historySave.Due(now())) return;
  historySave.Saved(now());
  if (!vars().CallHistoryEnabled) return;
  writeHistory();
}

void TPhoneEngine::Impl::writeHistory() {
  // The lists are this thread's: their text is taken here, the files are
  // written on the writer's.
  historyWriter.start([list = callHistory.SaveToXml(), records = datasets.CallHistory().SaveToXml(),
                       listFile = owner.CallHistoryFile(), recordsFile = owner.DatasetFile(".kch")] {
    if (!foundation::SaveListFile(listFile, list)) Log("Cannot save " + listFile, TLogSystem::kError);
    if (!foundation::SaveListFile(recordsFile, records))
      Log("Cannot save the call records to " + recordsFile, TLogSystem::kError);
  });
}

void TPhoneEngine::CallStored(const TStoredCall& stored) {
  Impl& d = *m_impl;
  d.datasets.AppendCall(stored);
  if (!d.vars().CallHistoryEnabled) return;
  d.historySave.Changed(d.now());
  d.saveHistoryIfDue();
  // A write held back for the gap comes on the tick due for it.
  if (d.historySave.DueMs() != THistorySaveGate::kNone) WakeRunTimer();
}

void TPhoneEngine::Impl::shutDownEngineEx() {
  Log("ShutDownEngineEx");
  // The writes after the last calls land first; these follow them.
  historyWriter.waitForDone();
  if (vars().CallHistoryEnabled && !callHistory.SaveToFile(owner.CallHistoryFile()))
    Log("Cannot save " + owner.CallHistoryFile(), TLogSystem::kError);
  // The call records survive a restart like the list; the contacts are
  // always kept (they are always loaded).
  if (vars().CallHistoryEnabled) datasets.SaveCallHistory(owner.DatasetFile(".kch"));
  datasets.SaveContacts(owner.DatasetFile(".dat"));
  if (!phoneContacts.SaveToFile(owner.PhoneContactsFile()))
    Log("Cannot save " + owner.PhoneContactsFile(), TLogSystem::kError);
  if (!recordings.SaveToFile(owner.RecordingsFile())) Log("Cannot save " + owner.RecordingsFile(), TLogSystem::kError);
  if (!announcements.SaveToFile(owner.AnnouncementsFile()))
    Log("Cannot save " + owner.AnnouncementsFile(), TLogSystem::kError);
  emit owner.OnRealTerminate();
}

// --- Application commands ------------------------------------------------

void TPhoneEngine::RequestAppTerminate() {
  Impl& d = *m_impl;
  if (IsRestartState(d.runState)) {
    // Acted on when the engine runs again.
    d.terminatePending = true;
    return;
  }
  if (d.runState != ersRunning) return;
  if (d.lines && d.lines->HasConnectedCall() && d.vars().DontCloseWhenActiveCalls) {
    Log("Terminate refused: a call is connected");
    return;
  }
  emit OnRequestAppTerminate();
}

bool TPhoneEngine::TerminateAccepted() const {
  Impl& d = *m_impl;
  if (d.runState != ersRunning && !IsRestartState(d.runState)) return false;
  return d.appCommands->GuiCloseQuery();
}

void TPhoneEngine::ShowPhone() { m_impl->appCommands->ShowPhone(); }

void TPhoneEngine::StartTerminateHelper() {
  if (!m_impl->terminateHelper.isActive()) m_impl->terminateHelper.start();
}

bool TPhoneEngine::TerminateHelperPending() const { return m_impl->terminateHelper.isActive(); }

void TPhoneEngine::TimerTerminateHelperTimer() {
  Impl& d = *m_impl;
  d.terminateHelper.stop();
  if (d.windows && d.windows->CustomLoginShowing()) {
    // The login's cancel ends the program.
    d.vars().TerminateOnCancel = true;
    d.windows->CancelCustomLogin();
    return;
  }
  Log("Timer Terminate Helper");
  RequestAppTerminate();
}

void TPhoneEngine::ReloadBrowserConfig() {
  QPointer<TPhoneEngine> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self) return;
        Log("ReloadBrowserConfig");
        if (self->m_impl->dialogicLink) self->m_impl->dialogicLink->ReloadSettings();
        if (self->m_impl->monitorSleeper) self->m_impl->monitorSleeper->LoadSettings();
      },
      Qt::QueuedConnection);
}


// Whoever reaches for the commands is about to give the parts work.
TCallCommands& TPhoneEngine::CallCommands() {
  WakeRunTimer();
  return *m_impl->callCommands;
}
TAppCommands& TPhoneEngine::AppCommands() {
  WakeRunTimer();
  return *m_impl->appCommands;
}

void TPhoneEngine::StartSettingsRestart() {
  if (m_impl->runState != ersRunning) return;
  Log("Settings restart");
  SetRunState(ersRestartUnregister);
}

// --- Lists and parts -----------------------------------------------------

std::string TPhoneEngine::CallHistoryFile() const { return m_impl->folder() + "callhistory.xml"; }
std::string TPhoneEngine::RecordingsFile() const { return m_impl->folder() + "recordings.xml"; }
std::string TPhoneEngine::AnnouncementsFile() const {
  return m_impl->folder() + foundation::CurrentProgramPlace().baseName + ".kna";
}

std::string TPhoneEngine::PhoneContactsFile() const { return m_impl->folder() + "contacts.xml"; }
std::string TPhoneEngine::DatasetFile(const std::string& extension) const {
  return m_impl->folder() + foundation::CurrentProgramPlace().baseName + extension;
}

std::string TPhoneEngine::RecordingFolder() const { return m_impl->recordingFolder(); }
foundation::TMyNewAudioSettings& TPhoneEngine::AudioSettings() const { return m_impl->context.audio; }

foundation::TMyCallHistoryList& TPhoneEngine::CallHistory() { return m_impl->callHistory; }
foundation::TMyRecordingList& TPhoneEngine::Recordings() { return m_impl->recordings; }
foundation::TMyAnnouncements& TPhoneEngine::Announcements() { return m_impl->announcements; }

void TPhoneEngine::SetBuiltInAnnouncements(const foundation::TBuiltInAnnouncementSource& source) {
  m_impl->announcements.SetBuiltInSource(source);
}

bool TPhoneEngine::GetAnnouncementAudio(const std::string& id, int part, bool useDefault,
                                        foundation::TMemoryStream& stream) {
  foundation::TGuid guid{};
  // A text that is no GUID names no announcement: only the default is left.
  if (!foundation::ParseGuidText(QString::fromStdString(id), guid)) guid = foundation::TGuid{};
  return foundation::GetAnnouncementAudio(m_impl->announcements, guid, part, useDefault, stream);
}

std::string TPhoneEngine::FindAnnouncementByDesignation(const std::string& designation) {
  return foundation::GuidToString(
      foundation::FindAnnouncementByDesignation(m_impl->announcements, QString::fromStdString(designation)));
}

bool TPhoneEngine::SaveAnnouncements() {
  if (m_impl->announcements.SaveToFile(AnnouncementsFile())) return true;
  Log("Cannot save " + AnnouncementsFile(), TLogSystem::kError);
  return false;
}
TEngineDatasets& TPhoneEngine::Datasets() { return m_impl->datasets; }
foundation::TNewContatcs& TPhoneEngine::PhoneContacts() { return m_impl->phoneContacts; }
std::set<std::string>& TPhoneEngine::BannedList() { return m_impl->banned; }
foundation::TMyDialingRules* TPhoneEngine::DialingRules() const { return m_impl->dialingRules.get(); }
foundation::TSysNumbers* TPhoneEngine::SysNumbers() const { return m_impl->sysNumbers.get(); }

void TPhoneEngine::LoadDialingRules() {
  if (m_impl->dialingRules) m_impl->dialingRules->LoadFromStore(m_impl->store());
}

void TPhoneEngine::LoadBannedList() {
  foundation::TMyRegistry& store = m_impl->store();
  foundation::TStoreKeyGuard guard(store);
  if (!store.OpenKey(kAccountsKey, false)) return;
  foundation::TMemoryStream stream;
  if (!store.ReadBinaryData(kBannedValue, stream)) return;
  for (const std::string& line : foundation::SplitLines(stream.Text()))
    if (!line.empty()) m_impl->banned.insert(line);
}

void TPhoneEngine::SaveBannedList() {
  foundation::TMyRegistry& store = m_impl->store();
  foundation::TStoreKeyGuard guard(store);
  if (!store.OpenKey(kAccountsKey, false)) return;
  std::string text;
  for (const std::string& line : m_impl->banned) text += line + "\r\n";
  foundation::TMemoryStream stream(text);
  store.WriteBinaryData(kBannedValue, stream);
}

TMySipEngine* TPhoneEngine::SipEngine() const { return m_impl->sip.get(); }
bool TPhoneEngine::SipLibrariesLoaded() const { return m_impl->sipLibrariesLoaded; }
TEngineAccounts* TPhoneEngine::Accounts() const { return m_impl->accounts.get(); }
TEngineLines* TPhoneEngine::Lines() const { return m_impl->lines.get(); }
TEngineSound* TPhoneEngine::Sound() const { return m_impl->sound.get(); }
TEnginePhoneView* TPhoneEngine::PhoneView() const { return m_impl->phoneView.get(); }
TEngineWindows* TPhoneEngine::Windows() const { return m_impl->windows.get(); }
TEngineRecorder* TPhoneEngine::Recorder() const { return m_impl->recorder.get(); }
TEngineMonitorSleeper* TPhoneEngine::MonitorSleeper() const { return m_impl->monitorSleeper.get(); }
TGlobalHotkeys* TPhoneEngine::Hotkeys() const { return m_impl->hotkeys.get(); }
TUSBManager* TPhoneEngine::UsbDevices() const { return m_impl->usb.get(); }
TEngineLink* TPhoneEngine::DialogicLink() const { return m_impl->dialogicLink.get(); }
TEngineUpdater* TPhoneEngine::Updater() const { return m_impl->updater.get(); }
TEngineVideo* TPhoneEngine::Video() const {
  // The video window's buttons and events reach the video step this way.
  const_cast<TPhoneEngine*>(this)->WakeRunTimer();
  return m_impl->video.get();
}
TEngineVideoWindow* TPhoneEngine::VideoWindow() const { return m_impl->videoWindow.get(); }
void TPhoneEngine::SetVideoFrameRate(int framesPerSecond) { m_impl->runner.SetFrameRate(framesPerSecond); }

}  // namespace quorix::engine
