/*
 * Runs the set-up wizard of a library loaded at run time and carries its answers into the
 * settings. RunSetupWizardAtStart first asks whether a run is due; RunSetupWizard then loads the
 * library through TMixboard, sends the current settings as INI text, runs the wizard and reads INI
 * text back. ApplyWizardResult puts that text into the model and the audio settings, saves both,
 * and copies the values to a backup store if there is one. The library calls back into this
 * program through function addresses written into the INI text, so both must share one process.
 */
#include "quorix/foundation/mixboard.h"

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <type_traits>

#include "bindings/library_exports.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::foundation {

namespace {

constexpr char kSource[] = "Main";
constexpr int kVolumeDefault = 75;
constexpr size_t kMaxDeviceName = 128;

// The addresses of these functions travel as plain numbers, where the compiler cannot compare
// types. These checks stop the build when a signature no longer matches what the library's header
// declares.
static_assert(std::is_same_v<decltype(&GetLangStrPChar), MxbLangTextFn>);
static_assert(std::is_same_v<decltype(&GetSpecialLangStrPChar), MxbSpecialLangTextFn>);

// A value on one INI line: line breaks would start keys of their own.
std::string OneLine(std::string text) {
  // A device called "Mic", line break, "VolMicro=0" thus stays one value and does not set the
  // volume key.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

std::string Quoted(const std::string& text) { return QuoteValue(OneLine(text)); }

}  // namespace

std::string DefaultMixboardPath() { return qx::libraryPath(qx::MixboExports::kFile); }

// entries point into the code of file, so they may be called only while file is open.
struct TMixboard::Impl {
  qx::LoadedLibrary file;
  qx::MixboExports entries;
};

// A refused path or a failed open still leaves a usable object: the entries stay null, HasWizard
// answers false and the other calls do nothing.
TMixboard::TMixboard(const std::string& libraryPath) : m_impl(std::make_unique<Impl>()) {
  if (libraryPath.empty() || libraryPath[0] != '/') {
    ProgramLog().Log(TLogSystem::kWarning, kSource, "Mixboard - not an absolute path: \"" + libraryPath + "\"");
    return;
  }
  // This has to come before the Qt Network step, because RTLD_NOLOAD finds only a library that is
  // already in the process. RTLD_NODELETE then pins it, and the dlclose merely gives back the
  // extra handle.
  if (!m_impl->file.open(libraryPath, nullptr)) return;
  // Qt Network comes with the wizard's library (the program opens its own
  // copy only with its first web request) and must stay when the library
  // goes: Qt Core keeps references into it up to the program's end.
  if (void* network = ::dlopen("libQt6Network.so.6", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) ::dlclose(network);
  // Entry by entry: a library without one export still offers the others.
  qx::MixboExports::forEach(m_impl->entries, [this](const char* name, auto& entry) {
    // The cast takes the declared type of the entry on trust, so a changed export needs its
    // declaration changed too. Each method tests its entry for null before the call.
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(m_impl->file.symbol(name));
  });
}

TMixboard::~TMixboard() {
  // Cleared before the library closes, so that no entry is left pointing at unloaded code.
  m_impl->entries = qx::MixboExports{};
  m_impl->file.close();
}

bool TMixboard::Loaded() const { return m_impl->file.isOpen(); }

// A library that exports mxbExecute but not mxbHasWizard counts as having a wizard; with both, the
// library's own answer decides.
bool TMixboard::HasWizard() const {
  const qx::MixboExports& e = m_impl->entries;
  return e.mxbExecute != nullptr && (e.mxbHasWizard == nullptr || e.mxbHasWizard());
}

void TMixboard::SetConfig(const std::string& ini) {
  if (m_impl->entries.mxbSetConfig) m_impl->entries.mxbSetConfig(ini.data(), static_cast<uint32_t>(ini.size()));
}

std::string TMixboard::GetConfig() const {
  // Called with no buffer, the entry tells the length needed. If that is 120 and the second call
  // reports 100, the text shrinks to 100; a larger second answer leaves it at 120.
  const auto get = m_impl->entries.mxbGetConfig;
  if (!get) return {};
  std::string text(get(nullptr, 0), '\0');
  // The text may change between the two calls: keep what the second gives.
  const uint32_t len = get(text.data(), static_cast<uint32_t>(text.size()));
  if (len < text.size()) text.resize(len);
  return text;
}

void TMixboard::SetAudioStream(const std::vector<uint8_t>& sound, int32_t kind) {
  if (m_impl->entries.mxbSetAudioStream)
    m_impl->entries.mxbSetAudioStream(sound.data(), static_cast<uint32_t>(sound.size()), kind);
}

bool TMixboard::Execute() { return m_impl->entries.mxbExecute && m_impl->entries.mxbExecute(); }

namespace {
// Atomic, so one thread may set the capturer while another builds the wizard's host data. It is 0
// until one is set.
std::atomic<uintptr_t> g_videoCapturer{0};
}  // namespace

void SetProgramVideoCapturer(uintptr_t capturer) { g_videoCapturer = capturer; }

TWizardHost ProgramWizardHost(const TSettings& vars) {
  TWizardHost host;
  host.videoCapturer = g_videoCapturer;
  host.langText = reinterpret_cast<uintptr_t>(&GetLangStrPChar);
  host.specialLangText = reinterpret_cast<uintptr_t>(&GetSpecialLangStrPChar);
  host.resFile = GetResourceFileName();
  host.appTitle = vars.ProductName;
  return host;
}

// The pointer stays good until the same thread calls this function again, so the caller must use
// or copy the text before that and must not free it.
extern "C" const char* GetLangStrPChar(int32_t number) {
  thread_local std::string text;
  text = GetLangStr(number);
  return text.c_str();
}

// It has a buffer of its own, so a call here leaves the text of GetLangStrPChar intact. Null
// arguments become empty strings, as a std::string cannot be built from null.
extern "C" const char* GetSpecialLangStrPChar(const char* section, const char* ident) {
  thread_local std::string text;
  text = GetSpecialLangStr(section ? section : "", ident ? ident : "");
  return text.c_str();
}

// The section and key names are a contract with the library, and ApplyWizardResult reads several
// of them back, so a rename has to be made on all sides.
std::string WriteWizardConfig(const TSettings& vars, const TMyNewAudioSettings& audio, const TWizardHost& host) {
  TIniTable ini;
  // Addresses are written as decimal text and mean something only within this run of the program.
  ini.WriteString("Main", "GetLangStrPtr", std::to_string(host.langText));
  ini.WriteString("Main", "GetSpecialLangStrPtr", std::to_string(host.specialLangText));
  ini.WriteString("Main", "GetVideoCapturerPtr", std::to_string(host.videoCapturer));
  ini.WriteString("Main", "ResFile", OneLine(host.resFile));
  ini.WriteBool("Main", "VideoEnabled", vars.VideoEnabled);
  ini.WriteString("Main", "AppTitle", OneLine(host.appTitle));
  ini.WriteString("BandWidthMeter", "URL", OneLine(vars.BandWidthURL));
  ini.WriteInteger("BandWidthMeter", "DS_TimeOut", 8);
  ini.WriteInteger("BandWidthMeter", "US_TimeOut", 8);
  ini.WriteInteger("BandWidthMeter", "DS_KBS", 0);
  ini.WriteInteger("BandWidthMeter", "US_KBS", 0);
  ini.WriteBool("Video", "SendVideoAutomatic", vars.SendVideoAutomatic);
  ini.WriteString("Video", "Device", Quoted(vars.DeviceName));
  ini.WriteString("Audio", "OutputDeviceSpeaker", Quoted(audio.GetOutputDeviceName()));
  ini.WriteString("Audio", "OutputDeviceRing", Quoted(audio.GetRingDeviceName()));
  ini.WriteString("Audio", "InputDevice", Quoted(audio.GetInputDeviceName()));
  // The attenuation goes out under a Vol key unconverted, and ApplyWizardResult reads it back the
  // same way.
  ini.WriteInteger("Audio", "VolSpeaker", audio.GetSpeakerAttenuation());
  ini.WriteInteger("Audio", "VolMicro", audio.GetMicrophoneAttenuation());
  return ini.GetText();
}

// Missing keys are not skipped but take defaults: volumes of 75, rating 1 and automatic video off.
// An empty text would therefore overwrite settings, so call this only after a wizard that
// finished.
void ApplyWizardResult(const std::string& text, TSettingsModel& model, TMyNewAudioSettings& audio,
                       TMyRegistry* backup, TDateTime now) {
  TIniTable ini;
  ini.SetText(text);
  TSettings& v = model.Vars;
  const int64_t rating = ini.ReadInteger("Video", "PowerRating", 1);
  // Rating 2 picks FPS_Medium and BitRate_Medium at index 1. A rating outside 1 to 3 would index
  // past the tables, so it leaves both values as they are.
  if (rating >= 1 && rating <= 3) {
    const int32_t fps[] = {v.FPS_Low, v.FPS_Medium, v.FPS_High};
    const int32_t bitRate[] = {v.BitRate_Low, v.BitRate_Medium, v.BitRate_High};
    v.FPS = fps[rating - 1];
    v.BitRate = bitRate[rating - 1];
  }
  // The quotes around a value go; quotes inside a name stay.
  const auto name = [&](const char* section, const char* key) {
    return TextBetween(ini.ReadString(section, key, ""), '"', '"');
  };
  v.DeviceName = name("Video", "Device");
  // The limit counts bytes, not characters.
  if (v.DeviceName.size() > kMaxDeviceName) v.DeviceName.resize(kMaxDeviceName);
  v.SendVideoAutomatic = ini.ReadBool("Video", "SendVideoAutomatic", false);

  const auto volume = [&](const char* key) {
    // Clamped before narrowing: 4294967296 would otherwise turn into 0 instead of the largest int.
    const int64_t value = ini.ReadInteger("Audio", key, kVolumeDefault);
    return static_cast<int>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
  };
  audio.SetSpeakerAttenuation(volume("VolSpeaker"));
  audio.SetMicrophoneAttenuation(volume("VolMicro"));
  audio.BeginUpdate();
  audio.SetOutputDeviceName(name("Audio", "OutputDeviceSpeaker"));
  audio.SetRingDeviceName(name("Audio", "OutputDeviceRing"));
  audio.SetInputDeviceName(name("Audio", "InputDevice"));
  audio.EndUpdate();

  // Set before the saves below, since WizardDueAtStart counts its days from this date.
  v.LastRunDate = now;
  // The devices go into the store with the date they belong to, so a run
  // that ends early does not ask again.
  model.SaveAudioSettings(audio);
  model.SaveConfiguration(false);

  // The main settings are saved by now, so a run without a backup store loses nothing of them.
  if (!backup) return;
  TStoreKeyGuard keep(*backup);
  // Values land under the key that is open, hence the test before each group; a key that fails to
  // open skips only its own values. They are read back from audio, so the backup holds what the
  // setters kept.
  if (backup->OpenKey("\\Media\\Audio\\", true)) {
    backup->WriteInteger("AttenuationSpeaker", audio.GetSpeakerAttenuation());
    backup->WriteInteger("AttenuationMicrophone", audio.GetMicrophoneAttenuation());
    backup->WriteString("MicrophoneDevice", QuoteValue(audio.GetInputDeviceName()));
    backup->WriteString("SpeakerDevice", QuoteValue(audio.GetOutputDeviceName()));
    backup->WriteString("RingDevice", QuoteValue(audio.GetRingDeviceName()));
  }
  if (backup->OpenKey("\\Media\\Video\\", true)) {
    backup->WriteString("DeviceName", QuoteValue(v.DeviceName));
    backup->WriteBool("SendVideoAutomatic", v.SendVideoAutomatic);
    backup->WriteInteger("BitRate", v.BitRate);
    backup->WriteInteger("FPS", v.FPS);
  }
  if (backup->OpenKey("\\Media\\Wizard\\", true)) backup->WriteDateTime("LastRunDate", now);
}

bool WizardDueAtStart(const TSettings& vars, TDateTime now, bool devicesConfigured) {
  if (!vars.StartupEnabled) return false;
  // Unconfigured devices make the wizard due whatever the date or interval, but StartupEnabled
  // switched off outranks even that.
  if (!devicesConfigured) return true;
  // Whole days either way: a clock set back counts as time gone by.
  return vars.RestartIntervalDays >= 1 &&
         std::floor(std::fabs(now - vars.LastRunDate)) >= static_cast<double>(vars.RestartIntervalDays);
}

TWizardResult RunSetupWizard(TSettingsModel& model, TMyNewAudioSettings& audio, TMyRegistry* backup,
                             const std::vector<uint8_t>& testSound, const std::string& libraryPath) {
  // Declared outside the block because the end of the block closes the library; the answers are
  // applied and saved only after it has gone.
  std::string result;
  {
    TMixboard mixboard(libraryPath);
    if (!mixboard.HasWizard()) {
      ProgramLog().Log(TLogSystem::kWarning, kSource,
                       "MixboardConfig - no set-up wizard in \"" + libraryPath + "\"");
      return TWizardResult::Unavailable;
    }
    // Only a wizard that will run gets (and logs) the configuration.
    const std::string config = WriteWizardConfig(model.Vars, audio, ProgramWizardHost(model.Vars));
    ProgramLog().Log(TLogSystem::kMessage, kSource, "MixboardConfig - Input:\n" + config);
    mixboard.SetConfig(config);
    mixboard.SetAudioStream(testSound, 2);
    // Leaving here keeps model, audio and backup untouched, LastRunDate included, so a cancelled
    // wizard that was due is still due at the next start.
    if (!mixboard.Execute()) {
      ProgramLog().Log(TLogSystem::kMessage, kSource, "Mixboard CANCELED!");
      return TWizardResult::Cancelled;
    }
    result = mixboard.GetConfig();
  }
  ProgramLog().Log(TLogSystem::kMessage, kSource, "MixboardConfig - Output:\n" + result);
  ApplyWizardResult(result, model, audio, backup, NowDateTime());
  return TWizardResult::Finished;
}

bool RunSetupWizardAtStart(TSettingsModel& model, TMyNewAudioSettings& audio, TMyRegistry* backup,
                           const std::vector<uint8_t>& testSound, const std::string& libraryPath) {
  // With an interval of 30 days, 29.9 days since the last run are floored to 29 and not due, while
  // 30.2 are.
  if (!WizardDueAtStart(model.Vars, NowDateTime(), model.AudioDevicesConfigured())) return true;
  // Only a cancel gives false. A library that is missing or has no wizard gives true, just like a
  // finished run or one that was not due.
  return RunSetupWizard(model, audio, backup, testSound, libraryPath) != TWizardResult::Cancelled;
}

}  // namespace quorix::foundation
