#pragma once
// The settings model: program-wide copies of about two hundred store values,
// read from the store in one fixed order and written back in another, both
// driven by one table of rows (key, name, kind, default, save position).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

class TMyUrlHelper;
class TMyNewAudioSettings;

// The keep-alive poll's settings, shared with the phone engine's poll.
struct TKeepAlivePollSettings {
  bool Activated = false;
  std::string CustomMessage;
  std::string FetchURL;
  std::string HttpUsername;
  std::string HttpPassword;
  int32_t TimerSeconds = -1;
  int32_t MaxErrorCount = 0;
  int32_t ErrorCount = 0;
  std::string LastPollMsgID;  // at most 64 characters
  TDateTime LastPollTime = kEmptyDateTime;
  bool operator==(const TKeepAlivePollSettings&) const = default;
};

// Every variable has its value's name; where two keys hold values of one
// name, the key's last part comes first (Buzzer_PosX).
struct TSettings {
  int32_t CurrentLCID, DefaultLCID;
  bool IsWebApp;
  std::string IpcSlotName, ParamSalt;
  bool USB_Enabled, DeviceAllowRing;
  std::string DeviceID;
  TKeepAlivePollSettings KeepAlivePoll;
  std::string AfterLoginCustomMessageInfoURL;
  bool AutoProvisioning_Enabled;
  bool CustomLogin_Enabled;
  int32_t AccountIndex;
  bool TerminateOnCancel, RememberUsername, RememberAuthUsername, RememberDisplayname, RememberPassword,
      RequireUsername, RequireAuthUsername, RequireDisplayname, RequirePassword, UseAutoProvFetchURL;
  std::string UserLink;  // at most 255 characters
  bool DoRunLog;
  bool StartupForceDisableAllAccounts;
  int32_t PreferredRegisterTimeoutSec, PreferredRegisterInterval;
  bool DeregisterAllContacts, DefaultUseBroadBand, ProviderPreConfigEnabled, AccountSettingsVisible;
  bool ShowToolTips;
  std::string CountryIndex;
  bool KeyboardDisabled, DisplaySlotInfo, DisplayLineInfo, HideFromTaskBar, HideFromSysTray, TopMost;
  int32_t StartPos, AudioLevelCallbackIntervalMs;
  bool TrayMenuOnPhone, NoGUI;
  int32_t PosX, PosY;
  bool AllowMove, TrayShowBalloon;
  // The tray's hint was shown once on this desktop (kept with the settings).
  bool TrayBalloonShown;
  bool chkShowToolTipsVisible, chkStripSipSuffixVisible;
  bool Buzzer_Enabled;
  int32_t Buzzer_StartPos, Buzzer_PosX, Buzzer_PosY;
  bool Buzzer_AllowMove;
  bool CallsAllowAudio, CallsAllowVideo, BannerEnabled;
  bool VideoEnabled;
  TColor LocalVideoEmbeddedBorderColor;
  int32_t LocalVideoEmbeddedBorderWidth, LocalVideoEmbeddedHeight, LocalVideoEmbeddedWidth;
  bool LocalVideoEmbeddedHideOnNoCall;
  int32_t LocalVideoEmbeddedPosition;
  bool ShowLocalVideo, ShowRemoteVideo;
  int32_t FPS;
  std::string DeviceName;  // at most 128 characters
  std::string Resolution;  // at most 32 characters
  bool SendVideoAutomatic;
  int32_t BitRate;
  bool Resizeable, ForceShowIncomingVideo;
  int32_t BitRate_Low, BitRate_Medium, BitRate_High, BitRate_Excelent, BitRate_LAN;
  int32_t FPS_Low, FPS_Medium, FPS_High, FPS_Excelent, FPS_LAN;
  std::string BandWidthURL;
  bool MenuEnabled, StartupEnabled;
  TDateTime LastRunDate;
  int32_t RestartIntervalDays;
  bool IncomingCallAlert_Enabled;
  int32_t WindowWidth, WindowHeight, TimeOut;
  bool AllowClose, ShowIncomingAlertBox;
  TColor ColorCaptionFrom, ColorCaptionTo, ColorFrame, ColorWindowFrom, ColorWindowTo;
  std::string URL_Reg, URL_Shop, URL_Website, PatchIniForceSipProxy, ProductName;
  int32_t PartnerID;
  std::string SipInfoMsgSearchStr, SipInfoMsgReplaceStr;
  bool TapiIsEnabled, TapiBlockDialing, TapiIgnoreSipSuffix;
  std::string TspVersion;
  bool ShowAMControl, ShowBanned, ShowCallHistory, ShowContacts, ShowMWI;
  std::string DialOnly_Number;
  bool SDK_Enabled;
  bool Updates_Enabled;
  std::string UpdaterExeName, UpdaterArchivFilename;
  // The installed versions, the description addresses (an INI text) and the
  // key update archives must be signed with (Base64).
  int32_t VersionUpdater, VersionApplication;
  std::string Updates_Config, Updates_PublicKey;
  bool DialToneTimeOutEnabled;
  int32_t DialToneTimeOutMSec;
  int32_t DialingTimeOutMode;  // 1 HangUp, 2 Dial, 0 NoAction
  int32_t DialingTimeOutMSec;
  bool StripSipSuffix;
  std::string SipUserAgent;
  bool AnonymousAvailble, AnonymousCallsActivated, DialNumericOnly, AllowPresence, AllowRecording,
      CallInfoSkipUri, CallInfoSkipSipSuffix, AllowChangeStartWithWindows, AllowKnock;
  std::string OneInstanceMutexName, ActivateParentInstanceWindowMessage;
  bool DoRegisterProtocols, TspIpcUseSysDriver, PlayRingBack, DoHandleAccessURL;
  int32_t EngineRunTimerIntervalMS;
  bool AllowAutoAnswer, AllowConference, AllowAutoConference, AllowCustomVmAnnouncements, AllowDND,
      AllowTransfer, AllowTransferCallback, AllowUserRingTone;
  int32_t MaxProxies;
  bool AllowHold, AllowMute, DontCloseWhenActiveCalls;
  int32_t MaxInstances;
  bool AllowBrowser;
  int32_t RingToneIndex;
  bool UseAEC;
  int32_t AEC_FilterValue, AEC_SuppressionValue;
  bool PopUpIfIncomingCall, MinimizeOnHangUp, DTMF_PlayLocal, DTMF_PlayRemote, CallHistoryEnabled,
      SettingsEnabled, LanguageEnabled, SpecialAudioSettingsEnabled;
  int32_t MaxLines;
  // The newest calls the call history keeps; older ones are dropped.
  int32_t CallHistoryMaxItems;
  bool Remember_AA, Remember_AC, Remember_DND, Remember_Mute;
  std::string UserRingWave;
  int32_t Announcement1DurationSeconds, Announcement2DurationSeconds;
  bool State_AA, State_AC, State_DND, State_Mute;
  int32_t AudioMinLookAheadVista, AudioMinLookAheadOther;
  bool PreDialing_Enabled;
  std::string TelephoneNumber;
  int32_t MaxRecordCounter, PredialingSendDTMFDelayMS;
  bool UseStunServer;
  std::string StunServer;
  bool UseLocalSipPort;
  int32_t LocalSipPort;
  bool UseLocalRtpPort;
  int32_t LocalRtpPort, LocalRtpPortVideo;
  std::string StunServerDnsFallbackDomain;
  bool UseStunServerDnsFallbackDomain;
  int32_t AudioObserverIntervalMS;

  // Every variable at its default.
  TSettings();
  bool operator==(const TSettings&) const = default;
};

// One row of the settings table.
enum class TSettingKind : uint8_t {
  Bool,
  Integer,
  Text,
  DateTime,
  Color,        // six hexadecimal digits, red first
  QuotedText,   // saved in double quotes, read with them removed
  TimeOutMode,  // "HangUp", "Dial", "NoAction"
  Lines,        // a binary value read as lines of text
  UrlConfig,    // a binary value handed to the URL helper
  Reset,        // not read: the variable gets its default when the key exists
};

// The calls the history keeps unless \System\CallHistoryMaxItems says
// otherwise: years of calls for most users, and a bound on the history's
// memory and on the time each of its saves takes.
inline constexpr int32_t kDefaultCallHistoryMaxItems = 5000;

struct TSettingRow {
  const char* key;
  const char* name;
  TSettingKind kind;
  // Position in the save order (step * 100 + place); 0 when never saved.
  int save;
  // What an integer may hold when it comes from outside; the whole range
  // where its meaning sets no bounds.
  int32_t min = INT32_MIN, max = INT32_MAX;
};

// The rows in load order.
const std::vector<TSettingRow>& SettingsTable();

// The range of an integer value: its row's, or for the account keys
// (\Accounts\Account_<n>\) the registrar port's 1..65535 and the outbound
// proxy port's 0..65535. None for a value that has no row or no bounds.
struct TSettingRange {
  int32_t min, max;
};
std::optional<TSettingRange> SettingRange(const std::string& key, const std::string& name);
bool InSettingRange(const std::string& key, const std::string& name, int64_t value);

// Values from outside (a provisioning reply, an import file) before they are
// merged: every integer outside its range is removed from incoming with a
// warning that names it, so the value the settings hold stays. what names
// the source in the log. Returns how many were removed.
size_t DropOutOfRangeValues(TMyRegistry& incoming, const std::string& what);

class TSettingsModel {
 public:
  explicit TSettingsModel(TMyRegistry& store);

  TSettings Vars;
  // Set by start-up once the program may save.
  bool RunFlag = false;
  // Filled from \GlobalUrls\Config at every load when set.
  TMyUrlHelper* UrlHelper = nullptr;
  // The settings file: read from here; saved here unless SaveFileName is set.
  std::string FileName;
  std::string SaveFileName;

  // Reads the settings file into the store; on success loads the variables.
  // A failed read leaves the store and the variables as they were.
  bool LoadConfiguration();
  // What the program says when LoadConfiguration failed: "Bad
  // configuration!", the file and why it cannot be read.
  std::string BadConfigurationText() const;
  // With force or the run flag: the variables into the store, the store into
  // the file. False when nothing was written.
  bool SaveConfiguration(bool force);
  // The store's current key is the same before and after both.
  void LoadSettingsFromStore();
  void SaveSettingsToStore();

  void LoadAudioSettings(TMyNewAudioSettings& audio);
  void SaveAudioSettings(const TMyNewAudioSettings& audio);
  // The store holds non-empty microphone and speaker device names. Leaves
  // \Media\Audio\ current, as callers expect.
  bool AudioDevicesConfigured();

  TMyRegistry& Store() { return m_store; }

 private:
  TMyRegistry& m_store;
};

// Values that name files or programs, checked where they are read: a bare
// file name (no folder part, not "." or "..", no control characters).
bool IsBareFileName(const std::string& name);
// A name usable for files and sockets: kept when it holds only letters,
// digits, ".", "_" and "-" (and is not "." or ".."), else "h" followed by
// its MD5 in hexadecimal.
std::string SafeObjectName(const std::string& name);
// A user ring tone file: a regular file of at most maxBytes.
bool IsUsableRingWaveFile(const std::string& path, uint64_t maxBytes = 16u * 1024 * 1024);

// "Bad configuration!", the settings file and why it cannot be read
// (ProgramStoreFileFault), one per line.
std::string BadConfigurationText(const std::string& file);

}  // namespace quorix::foundation
