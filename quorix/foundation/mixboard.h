#pragma once
// The set-up wizard (bandwidth, camera, speaker and ring device,
// microphone) lives in libmixbo.so, loaded only while it runs. The program
// hands it an INI text with the current media configuration and its text
// callbacks, runs it modally and applies the INI text it gives back.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

struct TSettings;
class TSettingsModel;
class TMyNewAudioSettings;

// libmixbo.so beside the running program.
std::string DefaultMixboardPath();

// The wizard library while it is loaded. Only an absolute path is loaded
// (never the library search); a missing file or a missing export leaves
// that entry unbound, and every call of an unbound entry does nothing.
class TMixboard {
 public:
  explicit TMixboard(const std::string& libraryPath = DefaultMixboardPath());
  ~TMixboard();
  TMixboard(const TMixboard&) = delete;
  TMixboard& operator=(const TMixboard&) = delete;

  bool Loaded() const;
  // The library can run a wizard: mxbExecute is bound and the library does
  // not say it was built without its pages.
  bool HasWizard() const;
  void SetConfig(const std::string& ini);
  // The library's whole INI text; empty when unbound.
  std::string GetConfig() const;
  void SetAudioStream(const std::vector<uint8_t>& sound, int32_t kind);
  // True when the user finished the wizard; false when cancelled or unbound.
  bool Execute();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The host's services as the INI's [Main] section passes them.
struct TWizardHost {
  uintptr_t langText = 0;         // GetLangStrPChar
  uintptr_t specialLangText = 0;  // GetSpecialLangStrPChar
  uintptr_t videoCapturer = 0;    // mixbo::IVideoCapturer*, 0 without one
  std::string resFile;
  std::string appTitle;
};
// The program's callbacks below, its camera capturer, the resource package
// and the product name as application title.
TWizardHost ProgramWizardHost(const TSettings& vars);
// The program's camera capturer (a mixbo::IVideoCapturer*) that the wizard
// gets; 0 while there is none. The program sets it before the wizard can
// run and clears it before the capturer goes.
void SetProgramVideoCapturer(uintptr_t capturer);

// The text callbacks handed to the wizard (C calling convention, the
// header's MxbLangTextFn and MxbSpecialLangTextFn). The text returned stays
// valid until the next call of the same callback on the same thread.
extern "C" const char* GetLangStrPChar(int32_t number);
extern "C" const char* GetSpecialLangStrPChar(const char* section, const char* ident);

// The INI text the wizard gets: [Main], [BandWidthMeter], [Video], [Audio]
// in that order, booleans as 1 and 0, device names in double quotes.
std::string WriteWizardConfig(const TSettings& vars, const TMyNewAudioSettings& audio, const TWizardHost& host);

// Applies the wizard's INI text: PowerRating 1..3 picks frame rate and bit
// rate, the video device and automatic sending, the attenuations (75 when
// absent) and the three audio devices (quotes removed), LastRunDate := now;
// then saves (when the program may) and mirrors the results into the backup
// store when there is one.
void ApplyWizardResult(const std::string& ini, TSettingsModel& model, TMyNewAudioSettings& audio,
                       TMyRegistry* backup, TDateTime now);

// Whether the wizard runs at start: when enabled at start, and the audio
// devices were never configured or the last run is RestartIntervalDays
// (at least 1) whole days or more away.
bool WizardDueAtStart(const TSettings& vars, TDateTime now, bool devicesConfigured);

enum class TWizardResult { Finished, Cancelled, Unavailable };

// One run of the wizard: the configuration out (logged after
// "MixboardConfig - Input:"), the test sound in, the modal run, and on
// Finish the returned configuration logged after "MixboardConfig - Output:"
// and applied. Unavailable when the library is missing, lacks mxbExecute or
// holds no wizard.
TWizardResult RunSetupWizard(TSettingsModel& model, TMyNewAudioSettings& audio, TMyRegistry* backup,
                             const std::vector<uint8_t>& testSound,
                             const std::string& libraryPath = DefaultMixboardPath());

// The wizard at start, for a start that may go on (the run flag set): runs
// it when due. Returns whether the start goes on: false only when the user
// cancelled the wizard; without a wizard to run the start goes on.
bool RunSetupWizardAtStart(TSettingsModel& model, TMyNewAudioSettings& audio, TMyRegistry* backup,
                           const std::vector<uint8_t>& testSound,
                           const std::string& libraryPath = DefaultMixboardPath());

}  // namespace quorix::foundation
