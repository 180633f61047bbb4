/*
 * Moves the program's settings between the key store and the TSettings variables, driven by one
 * constant table that gives each setting its key, value name, kind, variable, default and place in
 * the save. LoadConfiguration fills the store from the file and then the variables from the store;
 * SaveConfiguration goes the other way. Loading follows the table's order, because some rows
 * depend on variables that earlier rows have set, while saving follows the rows' save numbers.
 * Audio levels and devices have their own load and save calls. The bounds in the same table also
 * serve to refuse integers in an incoming store.
 */
#include "quorix/foundation/settings_model.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <span>
#include <type_traits>
#include <variant>

#include "quorix/foundation/log_system.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/update_archive.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::foundation {

namespace {

using BoolRef = bool& (*)(TSettings&);
using IntRef = int32_t& (*)(TSettings&);
using TextRef = std::string& (*)(TSettings&);
using DateRef = double& (*)(TSettings&);
using ColorRef = uint32_t& (*)(TSettings&);
using Ref = std::variant<std::monostate, BoolRef, IntRef, TextRef, DateRef, ColorRef>;
using Default = std::variant<bool, int32_t, const char*, double>;
using Gate = bool (*)(const TSettings&);

// Bits, so a row can combine them: the two instance names carry 1 | 32 = 33, which keeps the
// variable's value when the store has none and then makes the result a safe name.
enum : uint8_t {
  kDefaultIsCurrent = 1,  // an absent value keeps the variable's value
  kNewGuidDefault = 2,    // an absent value gives a new GUID text
  kSaveFalse = 4,         // always saved as false: the switch lasts one run
  kSaveIfKeyExists = 8,   // the save does not create the key
  kBareFileName = 16,     // only a bare file name is taken
  kObjectName = 32,       // made safe for file and socket names
  kRingTone = 64,         // 4 (the user's tone) only while user tones are allowed
};

// The trailing arguments of QX_ROW fill the members after def in this order, so a new member has
// to go at the end. In the LastPollMsgID row the tail "0, 64" means no flags and a maxLen of 64;
// the State_ rows need "0, 0" before their two gates.
struct Row {
  // The part that SettingsTable hands out; the members below stay private to these functions.
  TSettingRow pub;
  // The alternative held here picks the branch in setDefault, loadRow and saveRow. It is monostate
  // only for the GlobalUrls row, whose data goes to the URL helper and to no variable.
  Ref ref;
  // Has to fit ref: bool, int32_t or double for variables of those types, and text for strings,
  // colours and the TimeOutMode integer. A wrong type makes std::get in setDefault throw as soon
  // as a TSettings is constructed, since the constructor visits every row.
  Default def;
  uint8_t flags = 0;
  // Counted in bytes, after the quotes of a QuotedText value are gone; 0 means no limit.
  uint16_t maxLen = 0;
  Gate loadGate = nullptr;  // read only when it holds; false otherwise
  Gate saveGate = nullptr;  // saved as the variable when it holds; false otherwise
};

// A row whose integer has bounds: values from outside must lie within them.
constexpr Row Ranged(Row row, int32_t min, int32_t max) {
  // The bounds go into the public part, where SettingRange looks them up. loadRow and saveRow do
  // not apply them, so a value has to be checked with InSettingRange or DropOutOfRangeValues
  // before it is taken into the store.
  row.pub.min = min;
  row.pub.max = max;
  return row;
}

// For rows with only a lower bound. Such a row still counts as bounded, because SettingRange
// passes over a row only when both ends are at the int32_t limits.
constexpr int32_t kAnyHigh = INT32_MAX;
// Gives AccountIndex the range -1..9 and MaxProxies the range 1..10.
constexpr int32_t kAccountSlotCount = 10;
// The libraries' audio lines.
constexpr int32_t kMaxLineCount = 99;

// The unary plus turns the lambda into a plain function pointer, whose return type follows the
// member's type. That type alone selects the alternative of Ref, so a member changed from bool to
// int32_t moves to another branch and needs a default of the new type.
#define QX_REF(member) Ref(+[](TSettings& s) -> auto& { return s.member; })
// The save argument is the row's place in the save: a positive number gives the order of writing,
// 0 means the row is loaded but not saved, and a negative one keeps it out of both loops.
#define QX_ROW(key, name, kind, save, member, def, ...) \
  Row { {key, name, TSettingKind::kind, save}, QX_REF(member), Default(def), __VA_ARGS__ }

// The loops open a key again whenever its text differs from that of the row before. Rows of one
// key therefore stand together in the table, and their save numbers lie together too, so that each
// key is opened once per pass.
constexpr const char* kLanguage = "\\Language\\";
constexpr const char* kWebApp = "\\WebApp\\";
constexpr const char* kUsb = "\\USB\\";
constexpr const char* kAutoProv = "\\AutoProvisioning\\";
constexpr const char* kCustomLogin = "\\Accounts\\CustomLogin\\";
constexpr const char* kDiagnostic = "\\Diagnostic\\";
constexpr const char* kAccounts = "\\Accounts\\";
constexpr const char* kGui = "\\GUI\\";
constexpr const char* kAdvanced = "\\GUI\\AdvancedSettings\\";
constexpr const char* kBuzzer = "\\GUI\\Buzzer\\";
constexpr const char* kMedia = "\\Media\\";
constexpr const char* kVideo = "\\Media\\Video\\";
constexpr const char* kQuality = "\\Media\\Video\\QualitySettings";
constexpr const char* kWizard = "\\Media\\Wizard\\";
constexpr const char* kAlert = "\\GUI\\IncomingCallAlert\\";
constexpr const char* kBrand = "\\Brand\\";
constexpr const char* kProject = "\\ProjectSpecial\\";
constexpr const char* kTapi = "\\Tapi\\";
constexpr const char* kHistoryWin = "\\GUI\\CallHistoryWindow\\";
constexpr const char* kDialOnly = "\\DialOnly\\";
constexpr const char* kSdk = "\\SDK\\";
constexpr const char* kUpdates = "\\Updates\\";
constexpr const char* kGlobalUrls = "\\GlobalUrls\\";
constexpr const char* kLine = "\\System\\AdvancedLineSettings\\";
constexpr const char* kSystem = "\\System\\";
constexpr const char* kOs = "\\System\\OS-Specific\\";
constexpr const char* kPreDial = "\\System\\PreDialing\\";
constexpr const char* kNetwork = "\\Network\\";
constexpr const char* kAudio = "\\Media\\Audio\\";

// The three load gates read variables that must already be loaded. The State_ rows therefore come
// after the Remember_ and Allow rows in the table; placed earlier, they would be judged by the
// values from before this load.
bool gateAA(const TSettings& s) { return s.Remember_AA && s.AllowAutoAnswer; }
bool gateAC(const TSettings& s) { return s.Remember_AC && s.AllowAutoConference; }
bool gateDND(const TSettings& s) { return s.Remember_DND && s.AllowDND; }
// The save gates ask only whether the state is to be remembered, not whether the feature is
// allowed. With Remember_AA on and AllowAutoAnswer off, a State_AA of true is saved as true, and
// gateAA turns it into false at the next load.
bool rememberAA(const TSettings& s) { return s.Remember_AA; }
bool rememberAC(const TSettings& s) { return s.Remember_AC; }
bool rememberDND(const TSettings& s) { return s.Remember_DND; }
// Serves as both load and save gate of State_Mute.
bool rememberMute(const TSettings& s) { return s.Remember_Mute; }

// Data only: a constant table keeps the compiler's work (and the code) small.
constexpr Row kRows[] = {
    QX_ROW(kLanguage, "CurrentLCID", Integer, 0, CurrentLCID, -1),
    QX_ROW(kLanguage, "DefaultLCID", Integer, 0, DefaultLCID, -1),
    QX_ROW(kWebApp, "IsWebApp", Bool, 1000, IsWebApp, false),
    QX_ROW(kWebApp, "IpcSlotName", Text, 1001, IpcSlotName, ""),
    QX_ROW(kWebApp, "ParamSalt", Text, 1002, ParamSalt, "", kNewGuidDefault),
    QX_ROW(kUsb, "Enabled", Bool, 0, USB_Enabled, true),
    QX_ROW(kUsb, "DeviceAllowRing", Bool, 200, DeviceAllowRing, true),
    QX_ROW(kUsb, "DeviceID", Text, 201, DeviceID, ""),
    QX_ROW(kAutoProv, "KeepAlivePollActivated", Bool, 0, KeepAlivePoll.Activated, false),
    QX_ROW(kAutoProv, "KeepAlivePollFetchURL", Text, 0, KeepAlivePoll.FetchURL, ""),
    QX_ROW(kAutoProv, "KeepAlivePollHttpUsername", Text, 0, KeepAlivePoll.HttpUsername, ""),
    QX_ROW(kAutoProv, "KeepAlivePollHttpPassword", Text, 0, KeepAlivePoll.HttpPassword, ""),
    QX_ROW(kAutoProv, "KeepAlivePollTimerSeconds", Integer, 0, KeepAlivePoll.TimerSeconds, -1),
    QX_ROW(kAutoProv, "LastPollTime", Reset, 0, KeepAlivePoll.LastPollTime, kEmptyDateTime),
    Ranged(QX_ROW(kAutoProv, "MaxErrorCount", Integer, 0, KeepAlivePoll.MaxErrorCount, 0), 0, kAnyHigh),
    QX_ROW(kAutoProv, "ErrorCount", Reset, 0, KeepAlivePoll.ErrorCount, 0),
    QX_ROW(kAutoProv, "LastPollMsgID", Text, 1200, KeepAlivePoll.LastPollMsgID, "<~>", 0, 64),
    QX_ROW(kAutoProv, "AfterLoginCustomMessageInfoURL", Text, 0, AfterLoginCustomMessageInfoURL, ""),
    QX_ROW(kAutoProv, "KeepAlivePollCustomMessage", Lines, 0, KeepAlivePoll.CustomMessage, ""),
    QX_ROW(kAutoProv, "Enabled", Bool, 0, AutoProvisioning_Enabled, false),
    QX_ROW(kCustomLogin, "Enabled", Bool, 0, CustomLogin_Enabled, false),
    Ranged(QX_ROW(kCustomLogin, "AccountIndex", Integer, 0, AccountIndex, -1), -1, kAccountSlotCount - 1),
    QX_ROW(kCustomLogin, "TerminateOnCancel", Bool, 0, TerminateOnCancel, true),
    QX_ROW(kCustomLogin, "RememberUsername", Bool, 0, RememberUsername, false),
    QX_ROW(kCustomLogin, "RememberAuthUsername", Bool, 0, RememberAuthUsername, false),
    QX_ROW(kCustomLogin, "RememberDisplayname", Bool, 0, RememberDisplayname, false),
    QX_ROW(kCustomLogin, "RememberPassword", Bool, 0, RememberPassword, false),
    QX_ROW(kCustomLogin, "RequireUsername", Bool, 0, RequireUsername, true),
    QX_ROW(kCustomLogin, "RequireAuthUsername", Bool, 0, RequireAuthUsername, false),
    QX_ROW(kCustomLogin, "RequireDisplayname", Bool, 0, RequireDisplayname, false),
    QX_ROW(kCustomLogin, "RequirePassword", Bool, 0, RequirePassword, true),
    QX_ROW(kCustomLogin, "UseAutoProvFetchURL", Bool, 0, UseAutoProvFetchURL, false),
    QX_ROW(kCustomLogin, "UserLink", Text, 0, UserLink, "", 0, 255),
    QX_ROW(kDiagnostic, "DoRunLog", Bool, 0, DoRunLog, false),
    QX_ROW(kAccounts, "StartupForceDisableAllAccounts", Bool, 0, StartupForceDisableAllAccounts, false),
    Ranged(QX_ROW(kAccounts, "PreferredRegisterTimeoutSec", Integer, 0, PreferredRegisterTimeoutSec, 10), 1, kAnyHigh),
    Ranged(QX_ROW(kAccounts, "PreferredRegisterInterval", Integer, 0, PreferredRegisterInterval, 60), 1, kAnyHigh),
    QX_ROW(kAccounts, "DeregisterAllContacts", Bool, 0, DeregisterAllContacts, false),
    QX_ROW(kAccounts, "DefaultUseBroadBand", Bool, 0, DefaultUseBroadBand, true),
    QX_ROW(kAccounts, "ProviderPreConfigEnabled", Bool, 0, ProviderPreConfigEnabled, false),
    QX_ROW(kAccounts, "AccountSettingsVisible", Bool, 0, AccountSettingsVisible, true),
    QX_ROW(kGui, "ShowToolTips", Bool, 300, ShowToolTips, true),
    QX_ROW(kGui, "CountryIndex", Text, 301, CountryIndex, "de"),
    QX_ROW(kGui, "KeyboardDisabled", Bool, 302, KeyboardDisabled, false),
    QX_ROW(kGui, "DisplaySlotInfo", Bool, 303, DisplaySlotInfo, true),
    QX_ROW(kGui, "DisplayLineInfo", Bool, 304, DisplayLineInfo, true),
    QX_ROW(kGui, "HideFromTaskBar", Bool, 305, HideFromTaskBar, false),
    QX_ROW(kGui, "HideFromSysTray", Bool, 306, HideFromSysTray, false),
    QX_ROW(kGui, "TopMost", Bool, 307, TopMost, false),
    QX_ROW(kGui, "StartPos", Integer, 308, StartPos, 0),
    QX_ROW(kGui, "AudioLevelCallbackIntervalMs", Integer, 309, AudioLevelCallbackIntervalMs, 80),
    QX_ROW(kGui, "TrayMenuOnPhone", Bool, 310, TrayMenuOnPhone, true),
    QX_ROW(kGui, "NoGUI", Bool, 311, NoGUI, false),
    QX_ROW(kGui, "PosX", Integer, 312, PosX, 0),
    QX_ROW(kGui, "PosY", Integer, 313, PosY, 0),
    QX_ROW(kGui, "AllowMove", Bool, 314, AllowMove, true),
    QX_ROW(kGui, "TrayShowBalloon", Bool, 315, TrayShowBalloon, true),
    QX_ROW(kGui, "TrayBalloonShown", Bool, 316, TrayBalloonShown, false),
    QX_ROW(kAdvanced, "chkShowToolTipsVisible", Bool, 0, chkShowToolTipsVisible, true),
    QX_ROW(kAdvanced, "chkStripSipSuffixVisible", Bool, 0, chkStripSipSuffixVisible, true),
    QX_ROW(kBuzzer, "Enabled", Bool, 400, Buzzer_Enabled, false),
    QX_ROW(kBuzzer, "StartPos", Integer, 401, Buzzer_StartPos, 0),
    QX_ROW(kBuzzer, "PosX", Integer, 402, Buzzer_PosX, 0),
    QX_ROW(kBuzzer, "PosY", Integer, 403, Buzzer_PosY, 0),
    QX_ROW(kBuzzer, "AllowMove", Bool, 404, Buzzer_AllowMove, false),
    QX_ROW(kMedia, "CallsAllowAudio", Bool, 900, CallsAllowAudio, true),
    QX_ROW(kMedia, "CallsAllowVideo", Bool, 901, CallsAllowVideo, true),
    QX_ROW(kMedia, "BannerEnabled", Bool, 902, BannerEnabled, false),
    QX_ROW(kVideo, "VideoEnabled", Bool, 600, VideoEnabled, false),
    QX_ROW(kVideo, "LocalVideoEmbeddedBorderColor", Color, 601, LocalVideoEmbeddedBorderColor, "FF0000"),
    QX_ROW(kVideo, "LocalVideoEmbeddedBorderWidth", Integer, 602, LocalVideoEmbeddedBorderWidth, 0),
    QX_ROW(kVideo, "LocalVideoEmbeddedHeight", Integer, 603, LocalVideoEmbeddedHeight, 0),
    QX_ROW(kVideo, "LocalVideoEmbeddedWidth", Integer, 604, LocalVideoEmbeddedWidth, 0),
    QX_ROW(kVideo, "LocalVideoEmbeddedHideOnNoCall", Bool, 605, LocalVideoEmbeddedHideOnNoCall, false),
    QX_ROW(kVideo, "LocalVideoEmbeddedPosition", Integer, 606, LocalVideoEmbeddedPosition, 4),
    QX_ROW(kVideo, "ShowLocalVideo", Bool, 607, ShowLocalVideo, false),
    QX_ROW(kVideo, "ShowRemoteVideo", Bool, 608, ShowRemoteVideo, false),
    QX_ROW(kVideo, "FPS", Integer, 609, FPS, 15),
    QX_ROW(kVideo, "DeviceName", QuotedText, 610, DeviceName, "", 0, 128),
    QX_ROW(kVideo, "Resolution", Text, 611, Resolution, "QCIF", 0, 32),
    QX_ROW(kVideo, "SendVideoAutomatic", Bool, 612, SendVideoAutomatic, false),
    QX_ROW(kVideo, "BitRate", Integer, 613, BitRate, 128000),
    QX_ROW(kVideo, "Resizeable", Bool, 614, Resizeable, true),
    QX_ROW(kVideo, "ForceShowIncomingVideo", Bool, 615, ForceShowIncomingVideo, false),
    QX_ROW(kQuality, "BitRate_Low", Integer, 700, BitRate_Low, 64000),
    QX_ROW(kQuality, "BitRate_Medium", Integer, 701, BitRate_Medium, 128000),
    QX_ROW(kQuality, "BitRate_High", Integer, 702, BitRate_High, 128000),
    QX_ROW(kQuality, "BitRate_Excelent", Integer, 703, BitRate_Excelent, 256000),
    QX_ROW(kQuality, "BitRate_LAN", Integer, 704, BitRate_LAN, 512000),
    QX_ROW(kQuality, "FPS_Low", Integer, 705, FPS_Low, 10),
    QX_ROW(kQuality, "FPS_Medium", Integer, 706, FPS_Medium, 15),
    QX_ROW(kQuality, "FPS_High", Integer, 707, FPS_High, 20),
    QX_ROW(kQuality, "FPS_Excelent", Integer, 708, FPS_Excelent, 25),
    QX_ROW(kQuality, "FPS_LAN", Integer, 709, FPS_LAN, 25),
    QX_ROW(kWizard, "BandWidthURL", Text, 800, BandWidthURL, ""),
    QX_ROW(kWizard, "MenuEnabled", Bool, 801, MenuEnabled, true),
    QX_ROW(kWizard, "StartupEnabled", Bool, 802, StartupEnabled, true),
    QX_ROW(kWizard, "LastRunDate", DateTime, 803, LastRunDate, 1.0),
    QX_ROW(kWizard, "RestartIntervalDays", Integer, 804, RestartIntervalDays, 0),
    QX_ROW(kAlert, "Enabled", Bool, 0, IncomingCallAlert_Enabled, true),
    QX_ROW(kAlert, "WindowWidth", Integer, 0, WindowWidth, 0),
    QX_ROW(kAlert, "WindowHeight", Integer, 0, WindowHeight, 0),
    QX_ROW(kAlert, "TimeOut", Integer, 0, TimeOut, 0),
    QX_ROW(kAlert, "AllowClose", Bool, 0, AllowClose, true),
    QX_ROW(kAlert, "ShowIncomingAlertBox", Bool, 500, ShowIncomingAlertBox, true),
    QX_ROW(kAlert, "ColorCaptionFrom", Color, 0, ColorCaptionFrom, "5286D6"),
    QX_ROW(kAlert, "ColorCaptionTo", Color, 0, ColorCaptionTo, "104194"),
    QX_ROW(kAlert, "ColorFrame", Color, 0, ColorFrame, "003094"),
    QX_ROW(kAlert, "ColorWindowFrom", Color, 0, ColorWindowFrom, "CEE7FF"),
    QX_ROW(kAlert, "ColorWindowTo", Color, 0, ColorWindowTo, "7BA6E7"),
    QX_ROW(kBrand, "URL_Reg", Text, 0, URL_Reg, ""),
    QX_ROW(kBrand, "URL_Shop", Text, 0, URL_Shop, ""),
    QX_ROW(kBrand, "URL_Website", Text, 0, URL_Website, ""),
    QX_ROW(kBrand, "PatchIniForceSipProxy", Text, 0, PatchIniForceSipProxy, ""),
    QX_ROW(kBrand, "ProductName", Text, 0, ProductName, ""),
    QX_ROW(kBrand, "PartnerID", Integer, 0, PartnerID, -1),
    QX_ROW(kProject, "SipInfoMsgSearchStr", Text, 1600, SipInfoMsgSearchStr, ""),
    QX_ROW(kProject, "SipInfoMsgReplaceStr", Text, 1601, SipInfoMsgReplaceStr, ""),
    QX_ROW(kTapi, "TapiIsEnabled", Bool, 0, TapiIsEnabled, false),
    QX_ROW(kTapi, "TapiBlockDialing", Bool, 0, TapiBlockDialing, true),
    QX_ROW(kTapi, "TapiIgnoreSipSuffix", Bool, 0, TapiIgnoreSipSuffix, true),
    QX_ROW(kTapi, "TspVersion", Text, 0, TspVersion, "2.6.0.0"),
    QX_ROW(kHistoryWin, "ShowAMControl", Bool, 0, ShowAMControl, true),
    QX_ROW(kHistoryWin, "ShowBanned", Bool, 0, ShowBanned, true),
    QX_ROW(kHistoryWin, "ShowCallHistory", Bool, 0, ShowCallHistory, true),
    QX_ROW(kHistoryWin, "ShowContacts", Bool, 0, ShowContacts, true),
    QX_ROW(kHistoryWin, "ShowMWI", Bool, 0, ShowMWI, true),
    QX_ROW(kDialOnly, "Number", Text, 0, DialOnly_Number, ""),
    QX_ROW(kSdk, "Enabled", Bool, 1100, SDK_Enabled, false),
    QX_ROW(kUpdates, "Enabled", Bool, 1101, Updates_Enabled, false),
    QX_ROW(kUpdates, "UpdaterExeName", Text, 1102, UpdaterExeName, "", kBareFileName),
    QX_ROW(kUpdates, "UpdaterArchivFilename", Text, 1103, UpdaterArchivFilename, "", kBareFileName),
    // Written by the update control itself, never by the table's save.
    QX_ROW(kUpdates, "VersionUpdater", Integer, 0, VersionUpdater, 0),
    QX_ROW(kUpdates, "VersionApplication", Integer, 0, VersionApplication, 0),
    QX_ROW(kUpdates, "Config", Lines, 0, Updates_Config, ""),
    QX_ROW(kUpdates, "PublicKey", Text, 0, Updates_PublicKey, kReleasePublicKeyBase64),
    Row{{kGlobalUrls, "Config", TSettingKind::UrlConfig, 0}, Ref(), Default(""), 0},
    QX_ROW(kLine, "DialToneTimeOutEnabled", Bool, 1300, DialToneTimeOutEnabled, true),
    Ranged(QX_ROW(kLine, "DialToneTimeOutMSec", Integer, 1301, DialToneTimeOutMSec, 15000), 0, kAnyHigh),
    QX_ROW(kLine, "DialingTimeOutMode", TimeOutMode, 1302, DialingTimeOutMode, "HangUp"),
    QX_ROW(kLine, "DialingTimeOutMSec", Integer, 1303, DialingTimeOutMSec, 40000),
    QX_ROW(kSystem, "StripSipSuffix", Bool, 1400, StripSipSuffix, true),
    QX_ROW(kSystem, "SipUserAgent", Text, 1401, SipUserAgent, "Kestro"),
    QX_ROW(kSystem, "AnonymousAvailble", Bool, 1404, AnonymousAvailble, true),
    QX_ROW(kSystem, "AnonymousCallsActivated", Bool, 1405, AnonymousCallsActivated, false, kSaveFalse),
    QX_ROW(kSystem, "DialNumericOnly", Bool, 1406, DialNumericOnly, false),
    QX_ROW(kSystem, "AllowPresence", Bool, 1407, AllowPresence, true),
    QX_ROW(kSystem, "AllowRecording", Bool, 1408, AllowRecording, true),
    QX_ROW(kSystem, "CallInfoSkipUri", Bool, 1402, CallInfoSkipUri, false),
    QX_ROW(kSystem, "CallInfoSkipSipSuffix", Bool, 1403, CallInfoSkipSipSuffix, true),
    QX_ROW(kSystem, "AllowChangeStartWithWindows", Bool, 0, AllowChangeStartWithWindows, true),
    QX_ROW(kSystem, "AllowKnock", Bool, 1409, AllowKnock, true),
    QX_ROW(kSystem, "OneInstanceMutexName", Text, 0, OneInstanceMutexName, "KESTRO-57A10957D7174A108E3DFE034F913464",
           kDefaultIsCurrent | kObjectName),
    QX_ROW(kSystem, "ActivateParentInstanceWindowMessage", Text, 0, ActivateParentInstanceWindowMessage,
           "KESTRO-FE8C5B93C78C4E9B8447D0287649D029", kDefaultIsCurrent | kObjectName),
    QX_ROW(kSystem, "DoRegisterProtocols", Bool, 0, DoRegisterProtocols, true),
    QX_ROW(kSystem, "TspIpcUseSysDriver", Bool, 0, TspIpcUseSysDriver, false),
    QX_ROW(kSystem, "PlayRingBack", Bool, 0, PlayRingBack, true),
    QX_ROW(kSystem, "DoHandleAccessURL", Bool, 0, DoHandleAccessURL, false),
    QX_ROW(kSystem, "EngineRunTimerIntervalMS", Integer, 0, EngineRunTimerIntervalMS, 100),
    QX_ROW(kSystem, "AllowAutoAnswer", Bool, 0, AllowAutoAnswer, false),
    QX_ROW(kSystem, "AllowConference", Bool, 0, AllowConference, false),
    QX_ROW(kSystem, "AllowAutoConference", Bool, 0, AllowAutoConference, false),
    QX_ROW(kSystem, "AllowCustomVmAnnouncements", Bool, 0, AllowCustomVmAnnouncements, false),
    QX_ROW(kSystem, "AllowDND", Bool, 0, AllowDND, false),
    QX_ROW(kSystem, "AllowTransfer", Bool, 0, AllowTransfer, false),
    QX_ROW(kSystem, "AllowTransferCallback", Bool, 0, AllowTransferCallback, false),
    QX_ROW(kSystem, "AllowUserRingTone", Bool, 0, AllowUserRingTone, false),
    Ranged(QX_ROW(kSystem, "MaxProxies", Integer, 0, MaxProxies, 1), 1, kAccountSlotCount),
    QX_ROW(kSystem, "AllowHold", Bool, 1424, AllowHold, true),
    QX_ROW(kSystem, "AllowMute", Bool, 1425, AllowMute, true),
    QX_ROW(kSystem, "DontCloseWhenActiveCalls", Bool, 1410, DontCloseWhenActiveCalls, false),
    Ranged(QX_ROW(kSystem, "MaxInstances", Integer, 0, MaxInstances, 1), 0, kAnyHigh),
    QX_ROW(kSystem, "AllowBrowser", Bool, 0, AllowBrowser, false),
    Ranged(QX_ROW(kSystem, "RingToneIndex", Integer, 1412, RingToneIndex, 1, kRingTone), 1, 4),
    QX_ROW(kSystem, "UseAEC", Bool, 1417, UseAEC, false),
    QX_ROW(kSystem, "AEC_FilterValue", Integer, 1418, AEC_FilterValue, -55),
    QX_ROW(kSystem, "AEC_SuppressionValue", Integer, 1419, AEC_SuppressionValue, 63),
    QX_ROW(kSystem, "PopUpIfIncomingCall", Bool, 1413, PopUpIfIncomingCall, true),
    QX_ROW(kSystem, "MinimizeOnHangUp", Bool, 1414, MinimizeOnHangUp, false),
    QX_ROW(kSystem, "DTMF_PlayLocal", Bool, 1415, DTMF_PlayLocal, true),
    QX_ROW(kSystem, "DTMF_PlayRemote", Bool, 1416, DTMF_PlayRemote, true),
    QX_ROW(kSystem, "CallHistoryEnabled", Bool, 0, CallHistoryEnabled, false),
    QX_ROW(kSystem, "SettingsEnabled", Bool, 0, SettingsEnabled, false),
    QX_ROW(kSystem, "LanguageEnabled", Bool, 0, LanguageEnabled, false),
    QX_ROW(kSystem, "SpecialAudioSettingsEnabled", Bool, 0, SpecialAudioSettingsEnabled, false),
    Ranged(QX_ROW(kSystem, "MaxLines", Integer, 0, MaxLines, 1), 1, kMaxLineCount),
    Ranged(QX_ROW(kSystem, "CallHistoryMaxItems", Integer, 0, CallHistoryMaxItems, kDefaultCallHistoryMaxItems), 1,
           kAnyHigh),
    QX_ROW(kSystem, "Remember_AA", Bool, 1420, Remember_AA, false),
    QX_ROW(kSystem, "Remember_AC", Bool, 1421, Remember_AC, false),
    QX_ROW(kSystem, "Remember_DND", Bool, 1422, Remember_DND, false),
    QX_ROW(kSystem, "Remember_Mute", Bool, 1423, Remember_Mute, false),
    QX_ROW(kSystem, "UserRingWave", Text, 1411, UserRingWave, ""),
    QX_ROW(kSystem, "Announcement1DurationSeconds", Integer, 0, Announcement1DurationSeconds, 30, kDefaultIsCurrent),
    QX_ROW(kSystem, "Announcement2DurationSeconds", Integer, 0, Announcement2DurationSeconds, 15, kDefaultIsCurrent),
    QX_ROW(kSystem, "State_AA", Bool, 1426, State_AA, false, 0, 0, gateAA, rememberAA),
    QX_ROW(kSystem, "State_AC", Bool, 1427, State_AC, false, 0, 0, gateAC, rememberAC),
    QX_ROW(kSystem, "State_DND", Bool, 1428, State_DND, false, 0, 0, gateDND, rememberDND),
    QX_ROW(kSystem, "State_Mute", Bool, 1429, State_Mute, false, 0, 0, rememberMute, rememberMute),
    QX_ROW(kOs, "AudioMinLookAheadVista", Integer, 1500, AudioMinLookAheadVista, 14),
    QX_ROW(kOs, "AudioMinLookAheadOther", Integer, 1501, AudioMinLookAheadOther, 4),
    QX_ROW(kPreDial, "Enabled", Bool, 100, PreDialing_Enabled, false),
    QX_ROW(kPreDial, "TelephoneNumber", Text, 101, TelephoneNumber, ""),
    QX_ROW(kPreDial, "MaxRecordCounter", Integer, 102, MaxRecordCounter, 3),
    QX_ROW(kPreDial, "PredialingSendDTMFDelayMS", Integer, 103, PredialingSendDTMFDelayMS, 100),
    QX_ROW(kNetwork, "UseStunServer", Bool, 1700, UseStunServer, false),
    QX_ROW(kNetwork, "StunServer", Text, 1701, StunServer, ""),
    QX_ROW(kNetwork, "UseLocalSipPort", Bool, 1702, UseLocalSipPort, false),
    Ranged(QX_ROW(kNetwork, "LocalSipPort", Integer, 1703, LocalSipPort, 5060), -1, 65535),
    QX_ROW(kNetwork, "UseLocalRtpPort", Bool, 1704, UseLocalRtpPort, false),
    Ranged(QX_ROW(kNetwork, "LocalRtpPort", Integer, 1705, LocalRtpPort, 8000), -1, 65535),
    Ranged(QX_ROW(kNetwork, "LocalRtpPortVideo", Integer, 1706, LocalRtpPortVideo, 60000), -1, 65535),
    QX_ROW(kNetwork, "StunServerDnsFallbackDomain", Text, 0, StunServerDnsFallbackDomain, ""),
    QX_ROW(kNetwork, "UseStunServerDnsFallbackDomain", Bool, 1707, UseStunServerDnsFallbackDomain, true),
    // Read and written by the audio settings' own calls, not by the table's loops.
    QX_ROW(kAudio, "AudioObserverIntervalMS", Integer, -1, AudioObserverIntervalMS, 25),
};

std::span<const Row> rows() { return kRows; }

#undef QX_ROW
#undef QX_REF

// Gives empty text for a row whose default is not text, where std::get would throw.
const char* defaultText(const Row& r) {
  const char* const* p = std::get_if<const char*>(&r.def);
  return p ? *p : "";
}

// The default a read falls back on: the table's, or the variable's own value.
template <typename T>
T defaultOf(const Row& r, const T& current) {
  // With Announcement1DurationSeconds set to 45 in memory and no stored value, the result is 45;
  // without the flag it would go back to the table's 30.
  if (r.flags & kDefaultIsCurrent) return current;
  // The branch has to be decided at compile time: std::string is not an alternative of Default, so
  // get_if<std::string> in the other branch would not compile.
  if constexpr (std::is_same_v<T, std::string>) {
    return defaultText(r);
  } else {
    // Unlike setDefault this does not throw on a default of another type but gives zero or false.
    if (const T* v = std::get_if<T>(&r.def)) return *v;
    return T{};
  }
}

// Sets the variable from the table alone: gates, length limits and kDefaultIsCurrent play no part
// here. Exactly one branch runs, as Ref holds one alternative, and none for a row without a
// variable. Text defaults of colours and of the time-out mode go through the same converters as
// stored text, so both ways give the same number.
void setDefault(const Row& r, TSettings& s) {
  if (auto f = std::get_if<BoolRef>(&r.ref)) (*f)(s) = std::get<bool>(r.def);
  else if (auto f = std::get_if<IntRef>(&r.ref)) (*f)(s) = r.pub.kind == TSettingKind::TimeOutMode
                                                                ? StrToDialingTimeOutMode(defaultText(r))
                                                                : std::get<int32_t>(r.def);
  else if (auto f = std::get_if<TextRef>(&r.ref)) (*f)(s) = r.flags & kNewGuidDefault ? NewGuidString() : defaultText(r);
  else if (auto f = std::get_if<DateRef>(&r.ref)) (*f)(s) = std::get<double>(r.def);
  else if (auto f = std::get_if<ColorRef>(&r.ref)) (*f)(s) = HexToColor(defaultText(r));
}

// A binary value read as lines of text, each ended by CR LF.
std::string linesOf(const std::string& bytes) {
  std::string out;
  // The last line gets its ending even when the stored bytes had none, so text can be appended to
  // the result as a new line.
  for (const std::string& line : SplitLines(bytes)) out.append(line).append("\r\n");
  return out;
}

// Cleans a text that was read or defaulted. The order matters: quotes go first so that maxLen
// measures the bare value, and the object name is made last so that it is built from the final
// text.
std::string checkedText(const Row& r, std::string value) {
  if (r.pub.kind == TSettingKind::QuotedText) value = UnquoteValue(value);
  if (r.maxLen && value.size() > r.maxLen) value.resize(r.maxLen);
  // Empty text is let through here because IsBareFileName refuses it; otherwise the ordinary empty
  // default of the updater names would log a warning at every load.
  if ((r.flags & kBareFileName) && !value.empty() && !IsBareFileName(value)) {
    ProgramLog().Log(TLogSystem::kWarning, "Settings",
                     std::string(r.pub.key) + r.pub.name + " is not a bare file name; ignored");
    value.clear();
  }
  // Runs on the default as well. Both defaults in the table consist of letters, digits and dashes
  // and so pass unchanged. An empty stored name does not stay empty: it becomes a hash name.
  if (r.flags & kObjectName) value = SafeObjectName(value);
  return value;
}

// Reads one row from the key that is open in the store. The caller must have opened the row's own
// key, since only the value name is used here. The gates and the ring tone rule look at s as it
// stands at this moment, so the rows have to arrive in table order.
void loadRow(const Row& r, TSettings& s, TMyRegistry& store, TMyUrlHelper* urls) {
  const TSettingKind kind = r.pub.kind;
  // The stored value is not looked at: a poll time or error count in the file never carries over
  // into the variables.
  if (kind == TSettingKind::Reset) {
    setDefault(r, s);
    return;
  }
  // Binary kinds are dealt with before the branches on ref. A UrlConfig row has no ref at all, and
  // a Lines row has a text ref that would otherwise be read as an ordinary string.
  if (kind == TSettingKind::UrlConfig || kind == TSettingKind::Lines) {
    TMemoryStream bytes;
    store.ReadBinaryData(r.pub.name, bytes);
    if (kind == TSettingKind::Lines) {
      std::get<TextRef>(r.ref)(s) = linesOf(bytes.Text());
    } else if (urls) {
      // Filling the stream may leave its position at the end, and the helper has to read from the
      // first byte. Without a helper the bytes are dropped.
      bytes.Seek(0);
      urls->LoadFromStream(&bytes);
    }
    return;
  }
  const char* name = r.pub.name;
  if (auto f = std::get_if<BoolRef>(&r.ref)) {
    bool& v = (*f)(s);
    // When the gate is closed, the variable becomes false whatever the store holds. The variable's
    // present value goes along only for rows with kDefaultIsCurrent.
    v = r.loadGate && !r.loadGate(s) ? false : store.ReadBool(name, defaultOf<bool>(r, v));
  } else if (auto f = std::get_if<IntRef>(&r.ref)) {
    int32_t& v = (*f)(s);
    // This kind is text in the store, such as "HangUp", and a number in memory; saveRow turns it
    // back.
    if (kind == TSettingKind::TimeOutMode)
      v = StrToDialingTimeOutMode(store.ReadString(name, defaultText(r)));
    else
      v = store.ReadInteger(name, defaultOf<int32_t>(r, v));
    // Relies on AllowUserRingTone standing earlier in the table. With a stored 4 and user tones
    // not allowed, the index becomes 1, and the next save writes that 1 in place of the 4.
    if ((r.flags & kRingTone) && v == 4 && !s.AllowUserRingTone) v = 1;
  } else if (auto f = std::get_if<TextRef>(&r.ref)) {
    std::string& v = (*f)(s);
    // The GUID is made at each load, even when the store has a value and it goes unused. ParamSalt
    // has a save number, so a new salt lasts beyond this run once the settings are saved.
    const std::string def = r.flags & kNewGuidDefault ? NewGuidString() : defaultOf<std::string>(r, v);
    v = checkedText(r, store.ReadString(name, def));
  } else if (auto f = std::get_if<DateRef>(&r.ref)) {
    double& v = (*f)(s);
    v = store.ReadDateTime(name, defaultOf<double>(r, v));
  } else if (auto f = std::get_if<ColorRef>(&r.ref)) {
    TColor& v = (*f)(s);
    // Colours are hex text in the store, so a current colour has to be turned into text first to
    // serve as the default of ReadString.
    v = HexToColor(store.ReadString(name, r.flags & kDefaultIsCurrent ? ColorToHex(v) : defaultText(r)));
  }
}

// The counterpart of loadRow, again for a key the caller has opened. It has no binary branch: a
// Lines row would be written as a plain string and a UrlConfig row not at all, so rows of these
// kinds must keep the save number 0.
void saveRow(const Row& r, TSettings& s, TMyRegistry& store) {
  const char* name = r.pub.name;
  if (auto f = std::get_if<BoolRef>(&r.ref)) {
    // Only the written value is forced to false; the variable keeps its state for the rest of the
    // run. AnonymousCallsActivated can thus be true now and still start as false next time.
    const bool gatedOff = (r.flags & kSaveFalse) || (r.saveGate && !r.saveGate(s));
    // False is written rather than the value left out, so that a true from an earlier save does
    // not survive in the store.
    store.WriteBool(name, gatedOff ? false : (*f)(s));
  } else if (auto f = std::get_if<IntRef>(&r.ref)) {
    if (r.pub.kind == TSettingKind::TimeOutMode)
      store.WriteString(name, DialingTimeOutModeToStr((*f)(s)));
    else
      store.WriteInteger(name, (*f)(s));
  } else if (auto f = std::get_if<TextRef>(&r.ref)) {
    // The quotes added here are the ones checkedText takes off again when loading.
    store.WriteString(name, r.pub.kind == TSettingKind::QuotedText ? QuoteValue((*f)(s)) : (*f)(s));
  } else if (auto f = std::get_if<DateRef>(&r.ref)) {
    store.WriteDateTime(name, (*f)(s));
  } else if (auto f = std::get_if<ColorRef>(&r.ref)) {
    store.WriteString(name, ColorToHex((*f)(s)));
  }
}

// Finds the row by its place: AudioObserverIntervalMS must stay the last entry of kRows. With a
// row added after it, LoadAudioSettings and SaveAudioSettings would read and write that one under
// the audio key.
const Row& audioObserverRow() { return rows().back(); }

}  // namespace

// Gives each variable in the table its default before anything is loaded, which matters because a
// load leaves the variables of a missing key alone. Each object also draws its own GUID for
// ParamSalt.
TSettings::TSettings() {
  for (const Row& r : rows()) setDefault(r, *this);
}

const std::vector<TSettingRow>& SettingsTable() {
  // Built once, at the first call, and kept until the program ends, so the returned reference may
  // be held. It lists every row in table order, including those that are not saved and the audio
  // row.
  static const std::vector<TSettingRow> table = [] {
    std::vector<TSettingRow> out;
    for (const Row& r : rows()) out.push_back(r.pub);
    return out;
  }();
  return table;
}

TSettingsModel::TSettingsModel(TMyRegistry& store) : m_store(store) {}

void TSettingsModel::LoadSettingsFromStore() {
  TStoreKeyGuard keep(m_store);
  const char* openKey = nullptr;
  bool keyExists = false;
  for (const Row& r : rows()) {
    // Passes over the audio interval, which LoadAudioSettings reads together with the devices.
    if (r.pub.save < 0) continue;
    // The first row has no key before it, hence the null test; after that the key texts are
    // compared.
    if (!openKey || std::string(openKey) != r.pub.key) {
      openKey = r.pub.key;
      // Opened without creating, so that loading adds no empty keys to the store.
      keyExists = m_store.OpenKey(openKey, false);
    }
    if (keyExists) loadRow(r, Vars, m_store, UrlHelper);
  }
}

// Writes the variables into the store only; SaveConfiguration then takes the store to the file.
// Values without a save number are not touched and keep what the store holds.
void TSettingsModel::SaveSettingsToStore() {
  TStoreKeyGuard keep(m_store);
  std::vector<const Row*> order;
  for (const Row& r : rows())
    if (r.pub.save > 0) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const Row* a, const Row* b) { return a->pub.save < b->pub.save; });
  const char* openKey = nullptr;
  bool keyOpen = false;
  for (const Row* r : order) {
    // Works on the sorted rows, so a save number placed among those of another key would have both
    // keys opened more than once.
    if (!openKey || std::string(openKey) != r->pub.key) {
      openKey = r->pub.key;
      keyOpen = m_store.OpenKey(openKey, !(r->flags & kSaveIfKeyExists));
    }
    if (keyOpen) saveRow(*r, Vars, m_store);
  }
}

bool TSettingsModel::LoadConfiguration() {
  // On failure Vars stay as they were, and BadConfigurationText can then tell the user the reason.
  if (!LoadProgramStoreFile(FileName, m_store, kMaxSettingsFileBytes)) return false;
  LoadSettingsFromStore();
  return true;
}

std::string TSettingsModel::BadConfigurationText() const {
  // The namespace has to be named: inside the class, the member of the same name hides the free
  // function that takes a file.
  return foundation::BadConfigurationText(FileName);
}

std::string BadConfigurationText(const std::string& file) {
  std::string text = "Bad configuration!\n" + file;
  // Looks at the file anew, with the same size limit as the load, so a file over that limit is
  // judged alike in both. When no fault is found, the text ends after the file name.
  const std::string why = ProgramStoreFileFault(file, kMaxSettingsFileBytes);
  return why.empty() ? text : text + "\n" + why;
}

bool TSettingsModel::SaveConfiguration(bool force) {
  // False can thus mean that nothing was tried, as well as that the file could not be written.
  if (!force && !RunFlag) return false;
  // The store takes the new values before the file is written, so they stay in the store even when
  // the writing fails.
  SaveSettingsToStore();
  return SaveRegistryFile(SaveFileName.empty() ? FileName : SaveFileName, m_store, StoreKeyText(),
                          kStoreFileMarker);
}

// Passes the stored levels and devices to the audio object. Without the audio key nothing changes,
// neither the object nor the observer interval in Vars.
void TSettingsModel::LoadAudioSettings(TMyNewAudioSettings& audio) {
  TStoreKeyGuard keep(m_store);
  if (!m_store.OpenKey(kAudio, false)) return;
  audio.SetSpeakerAttenuation(m_store.ReadInteger("AttenuationSpeaker", 100));
  audio.SetMicrophoneAttenuation(m_store.ReadInteger("AttenuationMicrophone", 100));
  // The bracket joins the three device choices into one notification, so observers do not react to
  // a half-made selection. The levels are set before it and are reported on their own.
  audio.BeginUpdate();
  audio.SetOutputDeviceName(UnquoteValue(m_store.ReadString("SpeakerDevice", "")));
  audio.SetRingDeviceName(UnquoteValue(m_store.ReadString("RingDevice", "")));
  audio.SetInputDeviceName(UnquoteValue(m_store.ReadString("MicrophoneDevice", "")));
  audio.EndUpdate();
  // No URL helper is needed, as this row is a plain integer.
  loadRow(audioObserverRow(), Vars, m_store, nullptr);
}

// Brings the audio object's state into the store but not into the file. SaveConfiguration does not
// call this, so it has to run first for the levels and devices to reach the file. There is no
// force argument: without RunFlag nothing is written.
void TSettingsModel::SaveAudioSettings(const TMyNewAudioSettings& audio) {
  if (!RunFlag) return;
  TStoreKeyGuard keep(m_store);
  if (!m_store.OpenKey(kAudio, true)) return;
  m_store.WriteInteger("AttenuationSpeaker", audio.GetSpeakerAttenuation());
  m_store.WriteInteger("AttenuationMicrophone", audio.GetMicrophoneAttenuation());
  // Device names are quoted here and unquoted in LoadAudioSettings; a change to one side needs the
  // same change on the other.
  m_store.WriteString("MicrophoneDevice", QuoteValue(audio.GetInputDeviceName()));
  m_store.WriteString("SpeakerDevice", QuoteValue(audio.GetOutputDeviceName()));
  m_store.WriteString("RingDevice", QuoteValue(audio.GetRingDeviceName()));
  saveRow(audioObserverRow(), Vars, m_store);
}

bool TSettingsModel::AudioDevicesConfigured() {
  // Both the microphone and the speaker must have a stored text; the ring device is not asked for.
  // Only the store is consulted, not whether such devices are present.
  return m_store.OpenKey(kAudio, false) && !m_store.ReadString("MicrophoneDevice", "").empty() &&
         !m_store.ReadString("SpeakerDevice", "").empty();
}

namespace {

// Account values with bounds, under every \Accounts\Account_<n>\ key.
constexpr struct {
  const char* name;
  TSettingRange range;
} kAccountRanges[] = {{"Port", {1, 65535}}, {"OutboundProxyPort", {0, 65535}}};

bool IsAccountKey(const std::string& key) {
  const std::vector<std::string> parts = TMyRegistry::SplitPath(key);
  if (parts.size() != 2 || StoreUpper(parts[0]) != "ACCOUNTS") return false;
  const std::string upper = StoreUpper(parts[1]);
  constexpr size_t kPrefix = 8;  // "ACCOUNT_"
  // A bare "Account_" has to be refused here, because all_of over no characters gives true.
  if (upper.rfind("ACCOUNT_", 0) != 0 || upper.size() == kPrefix) return false;
  return std::all_of(upper.begin() + kPrefix, upper.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Looks in the settings table first and then, for account keys, in the short list above. No result
// means that the integer is unbounded or the name unknown; callers treat both as allowed.
std::optional<TSettingRange> SettingRange(const std::string& key, const std::string& name) {
  const std::string upperName = StoreUpper(name);
  for (const Row& r : rows()) {
    // Only a row open at both ends is passed over. MaxInstances, with 0 and the highest int32_t,
    // still gives a range and so refuses negative numbers.
    if (r.pub.min == INT32_MIN && r.pub.max == INT32_MAX) continue;
    if (StoreUpper(r.pub.name) == upperName && SameStoreKey(r.pub.key, key)) return TSettingRange{r.pub.min, r.pub.max};
  }
  if (IsAccountKey(key))
    for (const auto& a : kAccountRanges)
      if (StoreUpper(a.name) == upperName) return a.range;
  return std::nullopt;
}

// Takes 64 bits so that a large number is compared before it is narrowed. For MaxProxies with
// 1..10, 4294967297 is refused here, while cut to 32 bits it would be 1 and pass.
bool InSettingRange(const std::string& key, const std::string& name, int64_t value) {
  const std::optional<TSettingRange> range = SettingRange(key, name);
  return !range || (value >= range->min && value <= range->max);
}

// Removes the integers that break their bounds from a store that is about to be taken over, and
// returns how many names were removed. Dropping a value rather than clamping it lets the setting
// already held stay in force.
size_t DropOutOfRangeValues(TMyRegistry& incoming, const std::string& what) {
  size_t dropped = 0;
  // The list is made before the first removal, so deleting values inside the loop does not disturb
  // the walk.
  for (const TStoreValueRef& v : ListStoreValues(incoming)) {
    if (v.type != kTypeInteger) continue;
    TStoreKeyGuard keep(incoming);
    // A name given twice was removed with its first.
    if (!incoming.OpenKeyById(v.keyId) || !incoming.ValueExists(v.name)) continue;
    const int32_t value = incoming.ReadInteger(v.name, 0);
    const std::optional<TSettingRange> range = SettingRange(v.keyPath, v.name);
    // Both ends belong to the range: a LocalSipPort of -1 or 65535 stays, 70000 is dropped.
    if (!range || (value >= range->min && value <= range->max)) continue;
    // Addressed by key id and name, which takes away further values of the same name too. Their
    // list entries then fail the ValueExists test above, so such a name is counted and logged
    // once.
    DeleteStoreValues(incoming, v.keyId, v.name);
    ++dropped;
    ProgramLog().Log(TLogSystem::kWarning, "Settings",
                     what + ": " + v.keyPath + "\\" + v.name + " = " + std::to_string(value) + " refused, outside " +
                         std::to_string(range->min) + ".." + std::to_string(range->max) + "; the value held stays");
  }
  return dropped;
}

// Accepts a name without any directory part. Both kinds of slash are refused on every platform, as
// are control characters.
bool IsBareFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The cast to unsigned matters where char is signed: the bytes of UTF-8 letters would be
  // negative there, count as less than a space and have the name refused.
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < ' ' || c == 0x7F) return false;
  return true;
}

// Keeps a name made of ASCII letters, digits, dot, underscore and dash; another one becomes "h"
// and the 32 hex digits of its MD5. "a/b" is hashed, "a-b" stays. The same name always gives the
// same result, so program instances with equal settings arrive at the same object, and a hashed
// name passes unchanged if it comes through again.
std::string SafeObjectName(const std::string& name) {
  bool plain = !name.empty() && name != "." && name != "..";
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') plain = false;
  return plain ? name : "h" + Md5HexOfBuffer(name.data(), name.size());
}

// The order of the tests matters: st holds the file's data only after stat has succeeded. stat
// follows symbolic links, so a link to a regular file is accepted, while a directory or device is
// not. A file of exactly maxBytes still passes, and so does an empty one; the content is not
// looked at.
bool IsUsableRingWaveFile(const std::string& path, uint64_t maxBytes) {
  struct stat st{};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= maxBytes;
}

}  // namespace quorix::foundation
