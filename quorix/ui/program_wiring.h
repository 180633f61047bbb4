#pragma once
// The program as it is wired: the one place that builds the phone engine's
// parts, gives each part its context and hands the main form its hooks.
// The shipped program and the tests build the same root; tests give it the
// fake library, the virtual sound card and a manual clock through the
// form's context.
#include <memory>
#include <string>
#include <vector>

#include "quorix/ui/main_form.h"

namespace qx {
class Clock;
}

namespace quorix::foundation {
class TAudioResources;
class TMyNewAudioSettings;
class TSettingsModel;
}  // namespace quorix::foundation

namespace quorix::engine {
class TAccountManager;
class TLineManager;
class TPhoneEngine;
class TSoundEngine;
class TMyVideoCapturer;
struct TEngineParts;
}  // namespace quorix::engine

namespace quorix::ui {

class TfrmBuzzer;
class TfrmCallHistoryContacts;
class TfrmTools;
class TfrmGUI;
class TfrmLogWindow;
class TfrmSpecials;
class TfrmVideo;
class TPhoneViewAdapter;

// A hook the program leaves empty because the piece that sets it is not
// built yet: "<context>.<hook>" and that piece.
struct TUnbuiltHook {
  const char* hook;
  const char* piece;
};
const std::vector<TUnbuiltHook>& UnbuiltHooks();

// One hook of a context the root built: "<context>.<hook>", and whether it
// is set.
struct THookState {
  std::string name;
  bool set = false;
  bool operator==(const THookState&) const = default;
};

// The dial code a country's dial-codes text stands for, as the dialing
// rules put it in front of national numbers: "49" and "+49" give "+49";
// anything but one code of digits ("???", "1-809", "") gives none.
std::string DialCodePrefix(const std::string& dialCodes);

// What the engine's parts are made on when the root makes them without the
// program's windows (engine tests): the caller loaded these and builds the
// engine itself.
struct TEngineInputs {
  foundation::TSettingsModel& settings;
  foundation::TMyNewAudioSettings& audio;
  // Without sounds the phone stays silent: no sound engine is made.
  foundation::TAudioResources* sounds = nullptr;
  // The system's clock when null.
  const qx::Clock* clock = nullptr;
};

// The folder of the USB handsets' plug-ins: "USB/" beside the program in
// the build tree and in a program folder that has one, else "USB/" in the
// installed tree's private library folder (when the build knows one). Only
// the build tree's folder (or one with no installed layout) is made when
// missing: the program never writes below an installation.
struct TUsbPluginFolder {
  std::string folder;
  bool mayCreate = false;
};
TUsbPluginFolder UsbPluginFolder(const std::string& programFolder, const std::string& installedLibraryFolder);

// Makes a window a tool window (no taskbar entry) and/or topmost; a shown
// window is shown again without taking the focus.
void ApplyTaskbarAndStacking(QWidget& window, bool hideFromTaskBar, bool topMost);

// The prompt that the installed version is current (an interactive update
// check found nothing newer): modal, centred on the screen.
void ShowVersionIsUpToDate();

class TProgramWiring {
 public:
  // The whole program: the main form, which asks the root for the engine
  // once it has loaded the settings.
  explicit TProgramWiring(TMainFormContext context);
  // The engine's parts without windows: EngineParts gives the makers for
  // an engine the caller built on inputs.
  explicit TProgramWiring(TEngineInputs inputs);
  ~TProgramWiring();
  TProgramWiring(const TProgramWiring&) = delete;
  TProgramWiring& operator=(const TProgramWiring&) = delete;

  // The main form; only a root of the whole program has one.
  TfrmKestroMain& Form();
  // The parts of engine, which must outlive the makers' use (without
  // windows: no phone view and no desktop windows).
  engine::TEngineParts EngineParts(engine::TPhoneEngine& engine);

  // The parts as the engine holds them now; null while one is missing.
  engine::TPhoneEngine* Engine() const;
  engine::TAccountManager* Accounts() const;
  engine::TLineManager* Lines() const;
  engine::TSoundEngine* Sound() const;
  TPhoneViewAdapter* PhoneView() const;
  TfrmGUI* PhoneWindow() const;
  // The log window once first shown; null before.
  TfrmLogWindow* LogWindow() const;
  // The history and contacts window and the banned-numbers dialog, once
  // first shown and while the engine's parts hold them; null before.
  TfrmCallHistoryContacts* HistoryWindow() const;
  TfrmSpecials* BannedDialog() const;
  // The camera (the root's, made before the engine) and the video window
  // while the engine holds it, once first shown; null before.
  engine::TMyVideoCapturer* Camera() const;
  TfrmVideo* VideoWindow() const;
  // The buzzer (with the phone window) and the alerts and prompts (in the
  // whole program).
  TfrmBuzzer* Buzzer() const;
  TfrmTools* Tools() const;

  // What the dialing rules put in front of national numbers now ("+49");
  // empty: nothing.
  std::string CountryDialCode() const;

  // Every hook of every context the root built so far, the latest build of
  // each, in name order.
  std::vector<THookState> Hooks() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quorix::ui
