// The settings model over a store file packed by the kstore tool: every
// value kind, the defaults, the special cases, and save-then-load.
#include "quorix/foundation/settings_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/update_archive.h"
#include "quorix/foundation/url_helper.h"
#include "test_support.h"

namespace {

using namespace quorix::foundation;
namespace fs = std::filesystem;

// A store as a provider would ship it: every kind of value, values of the
// wrong type, over-long texts, unsafe names and the misspelt value names.
const char kStoreText[] = R"(# kstore text 1
[\Language]
int CurrentLCID = 1031
int DefaultLCID = 1033
[\WebApp]
bool IsWebApp = true
[\AutoProvisioning]
bool KeepAlivePollActivated = true
string KeepAlivePollFetchURL = "https://prov.example/poll"
string KeepAlivePollHttpPassword = "s3cret"
int KeepAlivePollTimerSeconds = 300
int MaxErrorCount = 5
string LastPollMsgID = "0123456789012345678901234567890123456789012345678901234567890123456789"
binary KeepAlivePollCustomMessage = text:"line one\nline two\r\nline three"
bool Enabled = true
[\Accounts\Account_0]
string Username = "anna b"
[\GUI]
string CountryIndex = "at"
int PosX = -20
bool TopMost = true
[\GUI\Buzzer]
int PosX = 77
[\GUI\IncomingCallAlert]
string ColorFrame = "#00FF00"
bool ShowIncomingAlertBox = false
[\Media\Video]
string DeviceName = "\"USB Camera (2) HD\""
string LocalVideoEmbeddedBorderColor = "123456"
string Resolution = "0123456789012345678901234567890123456789"
string FPS = "25"
int BitRate = 256000
[\Media\Video\QualitySettings]
int BitRate_Excelent = 300000
[\Media\Wizard]
datetime LastRunDate = 2024-01-02 03:04:05.000
[\Brand]
int PartnerID = 42
string ProductName = "Kestro Phone"
[\Updates]
string UpdaterExeName = "../../bin/sh"
string UpdaterArchivFilename = "update.zip"
int VersionApplication = 7
binary Config = text:"[URLS]\nMain=https://updates.example/<$lcid>.xml\n"
[\GlobalUrls]
binary Config = text:"[URLS]\nShop=https://shop.example/?u=<urlencode($username)>&p=<$partner_id>\n"
[\System\AdvancedLineSettings]
string DialingTimeOutMode = "dial"
[\System]
bool AnonymousAvailble = false
bool AnonymousCallsActivated = true
bool AllowUserRingTone = false
int RingToneIndex = 4
bool Remember_DND = true
bool AllowDND = false
bool State_DND = true
bool Remember_AA = true
bool AllowAutoAnswer = true
bool State_AA = true
bool Remember_Mute = true
bool State_Mute = true
string OneInstanceMutexName = "../evil name"
string UserRingWave = "/usr/share/sounds/ring.wav"
int MaxLines = 4
[\Network]
int LocalSipPort = 5070
string StunServerDnsFallbackDomain = "example.org"
[\Media\Audio]
int AttenuationSpeaker = 80
int AttenuationMicrophone = 150
string SpeakerDevice = "\"Built-in Audio Analog Stereo\""
string RingDevice = "plain ring device"
string MicrophoneDevice = "\"USB Mic \"(1)\"\""
int AudioObserverIntervalMS = 40
)";

using test::FakeAudioSettings;

// Gives each test an empty folder and points QUORIX_HOME into it, so the real settings of whoever
// runs the tests are not used.
class SettingsModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests in one process share
    // the path one after another, hence the removal before and after each.
    dir = fs::temp_directory_path() / ("qx-settings-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    home = std::make_unique<test::EnvGuard>("QUORIX_HOME", (dir / "home").string());
  }
  void TearDown() override {
    // Ends the override before the folder is deleted, so QUORIX_HOME does not name a folder that
    // is gone.
    home.reset();
    fs::remove_all(dir);
  }
  // Packs text into an enciphered store file with the kstore tool.
  std::string Pack(const std::string& text, const std::string& name) {
    const fs::path txt = dir / (name + ".txt");
    // The stream is a temporary: it is closed at the end of this statement, so the whole text is
    // on disk before the tool reads it.
    std::ofstream(txt) << text;
    const fs::path out = dir / name;
    // The output is looked for right after this call, so the tool must have ended by then. A
    // positive id tells no more than that it started; the file shows that it worked.
    const int64_t pid = RunProcess(QX_KSTORE_PATH, {"pack", txt.string(), out.string()}, dir.string(), true);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(fs::exists(out)) << "kstore pack failed";
    return out.string();
  }
  // Returns the names in the order the store holds them, which is what the tests of the save order
  // compare. It goes by key id instead of opening the key.
  static std::vector<std::string> ValueNamesOf(TMyRegistry& store, const std::string& key) {
    std::vector<std::string> names;
    store.ListValuesOf(store.GetKeyId(key), names);
    return names;
  }

  fs::path dir;
  // Held by pointer so that TearDown can end it at a chosen moment, before the folder is removed.
  std::unique_ptr<test::EnvGuard> home;
};

TEST_F(SettingsModelTest, DefaultsBeforeAnyLoad) {
  const TSettings s;
  EXPECT_EQ(s.CurrentLCID, -1);
  // The salt has the form of a GUID in braces, with capital hex digits. It is made anew for each
  // TSettings, so two objects differ.
  EXPECT_TRUE(std::regex_match(s.ParamSalt, std::regex("\\{[0-9A-F-]{36}\\}"))) << s.ParamSalt;
  EXPECT_NE(TSettings().ParamSalt, s.ParamSalt);
  EXPECT_EQ(s.KeepAlivePoll.TimerSeconds, -1);
  EXPECT_EQ(s.KeepAlivePoll.LastPollMsgID, "<~>");
  EXPECT_EQ(s.KeepAlivePoll.LastPollTime, 1.0);
  EXPECT_EQ(s.CountryIndex, "de");
  EXPECT_EQ(s.AudioLevelCallbackIntervalMs, 80);
  // Colours hold red in the lowest byte, so 0x0000FF is pure red, not blue.
  EXPECT_EQ(s.LocalVideoEmbeddedBorderColor, 0x0000FFu);
  EXPECT_EQ(s.ColorCaptionFrom, HexToColor("5286D6"));
  EXPECT_EQ(s.Resolution, "QCIF");
  EXPECT_EQ(s.BitRate_Excelent, 256000);
  EXPECT_EQ(s.FPS_LAN, 25);
  EXPECT_EQ(s.LastRunDate, 1.0);
  EXPECT_EQ(s.TspVersion, "2.6.0.0");
  EXPECT_EQ(s.VersionApplication, 0);
  EXPECT_EQ(s.Updates_PublicKey, kReleasePublicKeyBase64);
  EXPECT_EQ(s.DialingTimeOutMode, 1);
  EXPECT_EQ(s.DialingTimeOutMSec, 40000);
  EXPECT_EQ(s.SipUserAgent, "Kestro");
  EXPECT_TRUE(s.AnonymousAvailble);
  EXPECT_EQ(s.OneInstanceMutexName, "KESTRO-57A10957D7174A108E3DFE034F913464");
  EXPECT_EQ(s.Announcement1DurationSeconds, 30);
  EXPECT_EQ(s.Announcement2DurationSeconds, 15);
  EXPECT_EQ(s.AEC_FilterValue, -55);
  EXPECT_EQ(s.AudioMinLookAheadVista, 14);
  EXPECT_EQ(s.PredialingSendDTMFDelayMS, 100);
  EXPECT_EQ(s.LocalRtpPortVideo, 60000);
  EXPECT_TRUE(s.UseStunServerDnsFallbackDomain);
  EXPECT_EQ(s.AudioObserverIntervalMS, 25);
  // Every row names a value once per key, and saved rows have distinct places.
  std::set<std::string> seen;
  std::set<int> places;
  for (const TSettingRow& r : SettingsTable()) {
    // A name alone is not unique: PosX exists under \GUI and under \GUI\Buzzer. The key is
    // therefore part of what is compared.
    EXPECT_TRUE(seen.insert(std::string(r.key) + "|" + r.name).second) << r.key << r.name;
    // A positive number is the row's place in the save order, so two rows may not share one. Rows
    // without such a place are left out of this check.
    if (r.save > 0) {
      EXPECT_TRUE(places.insert(r.save).second) << r.name;
    }
  }
}

TEST_F(SettingsModelTest, LoadsAPackedStoreWithItsSpecialCases) {
  TMyRegistry store;
  TSettingsModel model(store);
  // The helper works on the model's own store and variables, so the address asked for later is
  // filled with what this load brought in.
  TMyUrlHelper urls(&store, &model.Vars);
  model.UrlHelper = &urls;
  model.FileName = Pack(kStoreText, "quorix.krg");
  // This and the next preset differ from the defaults to tell two kinds of absence apart: this
  // value survives the load, while the alert's Enabled goes back to its default because its key
  // exists.
  model.Vars.Announcement1DurationSeconds = 45;  // absent: keeps its value
  model.Vars.IncomingCallAlert_Enabled = false;
  // Moves the store away from the root, so the check of the current path after the load proves
  // something.
  store.OpenKey("\\GUI\\", true);
  ASSERT_TRUE(model.LoadConfiguration());
  const TSettings& v = model.Vars;
  EXPECT_EQ(store.GetCurrentPath(), "\\");  // a load leaves the root current
  EXPECT_EQ(v.CurrentLCID, 1031);
  EXPECT_EQ(v.DefaultLCID, 1033);
  EXPECT_TRUE(v.IsWebApp);
  EXPECT_TRUE(v.KeepAlivePoll.Activated);
  EXPECT_EQ(v.KeepAlivePoll.FetchURL, "https://prov.example/poll");
  EXPECT_EQ(v.KeepAlivePoll.HttpPassword, "s3cret");
  EXPECT_EQ(v.KeepAlivePoll.TimerSeconds, 300);
  EXPECT_EQ(v.KeepAlivePoll.MaxErrorCount, 5);
  EXPECT_EQ(v.KeepAlivePoll.ErrorCount, 0);
  // The stored id is longer and is cut to 64 characters. Resolution below is cut the same way,
  // from 40 to 32.
  EXPECT_EQ(v.KeepAlivePoll.LastPollMsgID.size(), 64u);
  // The stored text mixes line ends and has none at the end. After the load every line ends in CR
  // LF, the last one too.
  EXPECT_EQ(v.KeepAlivePoll.CustomMessage, "line one\r\nline two\r\nline three\r\n");
  EXPECT_TRUE(v.AutoProvisioning_Enabled);
  EXPECT_EQ(v.CountryIndex, "at");
  EXPECT_EQ(v.PosX, -20);
  // The same value name under another key goes to a field of its own and does not disturb the main
  // window's PosX.
  EXPECT_EQ(v.Buzzer_PosX, 77);
  EXPECT_TRUE(v.TopMost);
  EXPECT_TRUE(v.IncomingCallAlert_Enabled);  // key present, value absent: default
  // A leading # is accepted. Green is the middle byte, so this value would look the same in either
  // byte order; the border colour below settles the order.
  EXPECT_EQ(v.ColorFrame, 0x0000FF00u);
  EXPECT_FALSE(v.ShowIncomingAlertBox);
  // Device names are stored in quotes. The load takes the outer pair away and the save puts it
  // back.
  EXPECT_EQ(v.DeviceName, "USB Camera (2) HD");
  // The text 123456 is red 12, green 34, blue 56, and with red lowest that gives 0x00563412.
  EXPECT_EQ(v.LocalVideoEmbeddedBorderColor, 0x00563412u);
  EXPECT_EQ(v.Resolution, "01234567890123456789012345678901");
  // The stored text says 25, so a result of 15 shows that no conversion is tried on a value of the
  // wrong type.
  EXPECT_EQ(v.FPS, 15);  // stored as text: the default
  EXPECT_EQ(v.BitRate, 256000);
  EXPECT_EQ(v.BitRate_Excelent, 300000);
  EXPECT_EQ(FormatDateTimeText(v.LastRunDate), "2024-01-02 03:04:05.000");
  EXPECT_EQ(v.PartnerID, 42);
  EXPECT_EQ(v.ProductName, "Kestro Phone");
  EXPECT_EQ(v.UpdaterExeName, "");  // a path is refused
  EXPECT_EQ(v.UpdaterArchivFilename, "update.zip");
  EXPECT_EQ(v.VersionApplication, 7);
  EXPECT_EQ(v.VersionUpdater, 0);
  // Line ends are made uniform, but placeholders such as <$lcid> stay as text; they are filled in
  // when an address is asked for.
  EXPECT_EQ(v.Updates_Config, "[URLS]\r\nMain=https://updates.example/<$lcid>.xml\r\n");
  EXPECT_EQ(v.Updates_PublicKey, kReleasePublicKeyBase64);  // the release key unless set
  // The text "dial" stands for 2, whereas the default is 1, so the stored word was understood
  // although it is in small letters.
  EXPECT_EQ(v.DialingTimeOutMode, 2);
  EXPECT_FALSE(v.AnonymousAvailble);
  EXPECT_TRUE(v.AnonymousCallsActivated);
  EXPECT_EQ(v.RingToneIndex, 1);  // 4 needs AllowUserRingTone
  EXPECT_FALSE(v.State_DND);      // remembered, but DND is not allowed
  // Both Remember_AA and AllowAutoAnswer are true in the store, unlike DND above, so the
  // remembered state comes back.
  EXPECT_TRUE(v.State_AA);
  EXPECT_TRUE(v.State_Mute);
  // The stored name has a slash and a blank, so it is replaced by a derived name. The next check
  // makes sure that no slash is left.
  EXPECT_EQ(v.OneInstanceMutexName, SafeObjectName("../evil name"));
  EXPECT_EQ(v.OneInstanceMutexName.find('/'), std::string::npos);
  EXPECT_EQ(v.ActivateParentInstanceWindowMessage, "KESTRO-FE8C5B93C78C4E9B8447D0287649D029");
  EXPECT_EQ(v.Announcement1DurationSeconds, 45);
  EXPECT_EQ(v.MaxLines, 4);
  EXPECT_EQ(v.LocalSipPort, 5070);
  EXPECT_EQ(v.StunServerDnsFallbackDomain, "example.org");
  EXPECT_EQ(v.TspVersion, "2.6.0.0");  // no \Tapi\ key: the value it had
  // The blank in "anna b" becomes a plus sign by urlencode, and p takes the PartnerID 42 just
  // loaded.
  EXPECT_EQ(urls.GetUrl("Shop"), "https://shop.example/?u=anna+b&p=42");

  // No ParamSalt in the store: a new salt at every load.
  const std::string salt = v.ParamSalt;
  // Reads the variables again from the store in memory, without the file, which is enough to draw
  // a new salt.
  model.LoadSettingsFromStore();
  EXPECT_NE(model.Vars.ParamSalt, salt);

  FakeAudioSettings audio;
  model.LoadAudioSettings(audio);
  EXPECT_EQ(audio.speaker, 80);
  // Stored as 150 and handed on as 150: the load does not limit it to 100.
  EXPECT_EQ(audio.microphone, 150);
  // Outer quotes go away when they simply enclose the name. A name without quotes passes as it is,
  // and one with further quotes inside is left whole. The sequence matters too: output, ring,
  // input, then the end call.
  EXPECT_EQ(audio.calls, (std::vector<std::string>{"out:Built-in Audio Analog Stereo", "ring:plain ring device",
                                                   "in:\"USB Mic \"(1)\"\"", "end"}));
  EXPECT_EQ(model.Vars.AudioObserverIntervalMS, 40);
  EXPECT_TRUE(model.AudioDevicesConfigured());
  // Unlike LoadConfiguration, this load leaves its own key current, so code that goes on with the
  // store must open the key it needs.
  EXPECT_EQ(store.GetCurrentPath(), "\\Media\\Audio");
}

TEST_F(SettingsModelTest, SaveWritesTheSavedValuesInOrderAndLoadGivesTheSameSettings) {
  TMyRegistry store;
  TSettingsModel model(store);
  model.FileName = Pack(kStoreText, "quorix.krg");
  ASSERT_TRUE(model.LoadConfiguration());
  // A save without force needs the run flag.
  const auto before = fs::last_write_time(model.FileName);
  // Without the run flag or force the save reports false and does not touch the file, as the
  // unchanged write time shows.
  EXPECT_FALSE(model.SaveConfiguration(false));
  EXPECT_EQ(fs::last_write_time(model.FileName), before);
  // Two blanks in a row must survive the quoting, the file and the reload.
  model.Vars.DeviceName = "Cam with  blanks";
  model.Vars.State_DND = true;
  // Saving to another name leaves the packed file as it was and lets the reload read nothing but
  // saved data.
  model.SaveFileName = (dir / "saved.krg").string();
  model.RunFlag = true;
  ASSERT_TRUE(model.SaveConfiguration(false));
  // Only the owner may read and write the file, since it can hold secrets such as the poll
  // password.
  EXPECT_EQ(fs::status(model.SaveFileName).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A second store and model start from nothing, so a value the save forgot cannot be hidden by
  // one still in memory.
  TMyRegistry again;
  TSettingsModel reloaded(again);
  reloaded.FileName = model.SaveFileName;
  ASSERT_TRUE(reloaded.LoadConfiguration());
  // The expected settings are those saved, except for two fields which do not survive the round
  // trip by rule.
  TSettings want = model.Vars;
  want.AnonymousCallsActivated = false;  // lasts one run
  want.State_DND = false;                // not allowed, so saved as false
  EXPECT_TRUE(reloaded.Vars == want);
  // The packed store had no salt, so the first load made one. The save writes it, and from then on
  // loads keep it.
  EXPECT_EQ(reloaded.Vars.ParamSalt, model.Vars.ParamSalt);  // saved, so kept
  EXPECT_EQ(reloaded.Vars.DeviceName, "Cam with  blanks");
  EXPECT_EQ(reloaded.Vars.RingToneIndex, 1);

  // What the file holds, value by value.
  ASSERT_TRUE(again.OpenKey("\\Media\\Video\\", false));
  EXPECT_EQ(again.ReadString("DeviceName", ""), "\"Cam with  blanks\"");
  // The colour goes back to red, green, blue text, the reverse of the load: 0x00563412 becomes
  // 123456.
  EXPECT_EQ(again.ReadString("LocalVideoEmbeddedBorderColor", ""), "123456");
  ASSERT_TRUE(again.OpenKey("\\System\\AdvancedLineSettings\\", false));
  // Read as "dial", kept as 2 and written as "Dial": the save uses its own spelling, not the
  // stored one.
  EXPECT_EQ(again.ReadString("DialingTimeOutMode", ""), "Dial");
  ASSERT_TRUE(again.OpenKey("\\System\\", false));
  // The fallback is true, so the false must really be in the file. The other reads here likewise
  // use a fallback that differs from the expected value.
  EXPECT_FALSE(again.ReadBool("AnonymousCallsActivated", true));
  EXPECT_EQ(again.ReadInteger("RingToneIndex", 0), 1);
  EXPECT_EQ(again.GetDataType("MaxLines"), kTypeInteger);  // values the save skips stay
  ASSERT_TRUE(again.OpenKey("\\Updates\\", false));
  // The refused path is overwritten with an empty text, so it does not come back at the next load.
  EXPECT_EQ(again.ReadString("UpdaterExeName", "?"), "");
  ASSERT_TRUE(again.OpenKey("\\AutoProvisioning\\", false));
  EXPECT_EQ(again.ReadString("KeepAlivePollHttpPassword", ""), "s3cret");  // untouched by the save

  // The stored misspellings are the names written.
  EXPECT_TRUE(again.OpenKey("\\System\\", false) && again.ValueExists("AnonymousAvailble"));
  EXPECT_TRUE(again.OpenKey("\\Updates\\", false) && again.ValueExists("UpdaterArchivFilename"));
  EXPECT_TRUE(again.OpenKey("\\Media\\Video\\QualitySettings", false) && again.ValueExists("BitRate_Excelent"));
}

TEST_F(SettingsModelTest, SaveIntoAnEmptyStoreCreatesKeysInSaveOrder) {
  TMyRegistry store;
  TSettingsModel model(store);
  // This key is current before the save, which must return to it. It also exists already, so it
  // comes first in the list of keys below.
  store.OpenKey("\\Tapi\\", true);
  model.SaveSettingsToStore();
  EXPECT_EQ(store.GetCurrentPath(), "\\Tapi");
  std::vector<std::string> keys;
  // Key id 1 is the root, so this lists the top keys in the order they were made.
  store.ListSubKeysOf(1, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"Tapi", "System", "USB", "GUI", "Media", "WebApp", "SDK", "Updates",
                                            "AutoProvisioning", "ProjectSpecial", "Network"}));
  // The alert box's choice is kept even where the key was missing.
  EXPECT_TRUE(store.KeyExists("\\GUI\\IncomingCallAlert\\"));
  // One value is written for the alert here; the others of this key do not appear when the key was
  // missing before.
  EXPECT_EQ(ValueNamesOf(store, "\\GUI\\IncomingCallAlert\\"), std::vector<std::string>{"ShowIncomingAlertBox"});
  EXPECT_TRUE(store.KeyExists("\\Media\\Video\\QualitySettings"));
  EXPECT_EQ(ValueNamesOf(store, "\\System\\PreDialing\\"),
            (std::vector<std::string>{"Enabled", "TelephoneNumber", "MaxRecordCounter", "PredialingSendDTMFDelayMS"}));
  // Of the poll settings only the last message id is written, which is why the password in a
  // loaded store is untouched by a save.
  EXPECT_EQ(ValueNamesOf(store, "\\AutoProvisioning\\"), (std::vector<std::string>{"LastPollMsgID"}));
  EXPECT_EQ(ValueNamesOf(store, "\\USB\\"), (std::vector<std::string>{"DeviceAllowRing", "DeviceID"}));
  const std::vector<std::string> system = ValueNamesOf(store, "\\System\\");
  // The first six names, the last one and the number of values pin the order without listing all
  // thirty.
  const std::vector<std::string> head(system.begin(), system.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"StripSipSuffix", "SipUserAgent", "CallInfoSkipUri", "CallInfoSkipSipSuffix",
                                            "AnonymousAvailble", "AnonymousCallsActivated"}));
  EXPECT_EQ(system.back(), "State_Mute");
  EXPECT_EQ(system.size(), 30u);
  EXPECT_EQ(ValueNamesOf(store, "\\Network\\").back(), "UseStunServerDnsFallbackDomain");
  EXPECT_EQ(ValueNamesOf(store, "\\Network\\").size(), 8u);

  // A missing key leaves its variables as they are; the save creates it.
  TMyRegistry bare;
  TSettingsModel fresh(bare);
  // 7 is not the default, so a load that reset fields of missing keys would be noticed.
  fresh.Vars.FPS = 7;
  fresh.LoadSettingsFromStore();
  EXPECT_EQ(fresh.Vars.FPS, 7);
  fresh.SaveSettingsToStore();
  ASSERT_TRUE(bare.OpenKey("\\Media\\Video\\", false));
  // The fallback 0 differs from 7, so the value was written by the save, into a key that did not
  // exist before.
  EXPECT_EQ(bare.ReadInteger("FPS", 0), 7);
}

TEST_F(SettingsModelTest, FailedLoadsChangeNothingAndAudioSavesNeedTheRunFlag) {
  TMyRegistry store;
  TSettingsModel model(store);
  // A mark to recognise: both failed loads below must leave it in place.
  model.Vars.MaxLines = 9;
  model.FileName = (dir / "missing.krg").string();
  EXPECT_FALSE(model.LoadConfiguration());
  const std::string damaged = Pack(kStoreText, "damaged.krg");
  {
    // Flipped, not set: a set byte left the file whole whenever the random
    // nonces had put that value there already.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(200);
    // Reading moves the position to 201, so the next seek goes back to the same byte. A file
    // stream also needs a seek between reading and writing.
    const int was = f.get();
    ASSERT_NE(was, std::char_traits<char>::eof()) << "the store file is shorter than its damage";
    f.seekp(200);
    // XOR with 0xFF changes every bit, so the byte is different for certain. The end of the block
    // closes the stream, which puts the change on disk before the load.
    f.put(static_cast<char>(was ^ 0xFF));
  }
  model.FileName = damaged;
  EXPECT_FALSE(model.LoadConfiguration());
  EXPECT_EQ(model.Vars.MaxLines, 9);
  // One node is the root alone, so nothing of the damaged file has entered the store.
  EXPECT_EQ(store.Nodes().size(), 1u);

  FakeAudioSettings audio;
  EXPECT_FALSE(model.AudioDevicesConfigured());
  audio.input = "Mic with blanks";
  audio.output = "Speaker";
  // Without the run flag this writes nothing, not even the key.
  model.SaveAudioSettings(audio);
  EXPECT_FALSE(store.KeyExists("\\Media\\Audio\\"));
  model.RunFlag = true;
  model.SaveAudioSettings(audio);
  // The devices count as configured once the save has written them.
  EXPECT_TRUE(model.AudioDevicesConfigured());
  // No key is opened here: the read relies on the audio key being current after the save.
  EXPECT_EQ(store.ReadString("MicrophoneDevice", ""), "\"Mic with blanks\"");
  // A device without a name is stored as a pair of quotes, which the load turns back into an empty
  // text. The question mark would show a missing value.
  EXPECT_EQ(store.ReadString("RingDevice", "?"), "\"\"");
  FakeAudioSettings back;
  model.LoadAudioSettings(back);
  EXPECT_EQ(back.input, "Mic with blanks");
  EXPECT_EQ(back.ring, "");
}

TEST(SettingsChecks, NamesOfFilesAndObjects) {
  for (const char* ok : {"updater", "update.zip", "a b.exe"}) EXPECT_TRUE(IsBareFileName(ok)) << ok;
  // Refused are the empty name, the two dot names, either kind of slash and control characters, so
  // an accepted name cannot lead out of its folder.
  for (const char* bad : {"", ".", "..", "../x", "/bin/sh", "a\\b", "a\nb"}) EXPECT_FALSE(IsBareFileName(bad)) << bad;
  EXPECT_EQ(SafeObjectName("KESTRO-57A1_x.y"), "KESTRO-57A1_x.y");
  // Anything outside the plain set becomes an h and 32 hex digits. ".." is replaced as well
  // although dots are allowed inside a name, and so is the empty name.
  for (const char* bad : {"a/b", "..", "", "a b", "x\x01"}) {
    const std::string safe = SafeObjectName(bad);
    EXPECT_TRUE(std::regex_match(safe, std::regex("h[0-9a-f]{32}"))) << bad;
  }
  // Replacing each bad character by the same one would give both names one result, and two
  // programs would then share an object.
  EXPECT_NE(SafeObjectName("a/b"), SafeObjectName("a b"));
  const fs::path dir = fs::temp_directory_path() / ("qx-ring-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // 100 letters are no WAV data, so the check below passes on the file itself and not on its
  // content.
  std::ofstream(dir / "ring.wav") << std::string(100, 'x');
  EXPECT_TRUE(IsUsableRingWaveFile((dir / "ring.wav").string()));
  // The second argument is the size limit in bytes: 100 bytes exceed 99.
  EXPECT_FALSE(IsUsableRingWaveFile((dir / "ring.wav").string(), 99));
  EXPECT_FALSE(IsUsableRingWaveFile(dir.string()));
  // A device is not a regular file, and reading this one would not come to an end.
  EXPECT_FALSE(IsUsableRingWaveFile("/dev/zero"));
  EXPECT_FALSE(IsUsableRingWaveFile((dir / "none.wav").string()));
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The rows' ranges: one table says what a value from outside may hold, the
// account keys' ports beside it; every default lies within its range.
TEST(SettingsChecks, RangesComeFromTheRows) {
  // An empty range means that the lookup must find no bounds, which is not the same as a range
  // that covers every number.
  struct Case {
    const char* key;
    const char* name;
    std::optional<std::pair<int32_t, int32_t>> range;
  };
  // The keys are written with and without the last backslash and in mixed case on purpose: the
  // lookup must treat them alike. Account keys are recognised by their pattern, so Account_12 has
  // bounds without being listed by number.
  const Case cases[] = {
      {"\\System\\", "MaxInstances", std::pair{0, INT32_MAX}},
      {"\\SYSTEM", "maxlines", std::pair{1, 99}},
      {"\\System\\", "MaxProxies", std::pair{1, 10}},
      {"\\System\\", "CallHistoryMaxItems", std::pair{1, INT32_MAX}},
      {"\\Network\\", "LocalSipPort", std::pair{-1, 65535}},
      {"\\Accounts\\CustomLogin\\", "AccountIndex", std::pair{-1, 9}},
      {"\\Accounts\\Account_0\\", "Port", std::pair{1, 65535}},
      {"\\accounts\\ACCOUNT_12", "OutboundProxyPort", std::pair{0, 65535}},
      // No bounds: a value whose meaning sets none, a name elsewhere, a key
      // that only looks like an account's.
      {"\\Brand\\", "PartnerID", std::nullopt},
      {"\\Other\\", "MaxInstances", std::nullopt},
      {"\\Accounts\\Account_x\\", "Port", std::nullopt},
      {"\\Accounts\\Account_0\\VoiceMail\\", "Port", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TSettingRange> r = SettingRange(c.key, c.name);
    // Stops here on a mismatch, because the comparisons below read both ranges once r has a value.
    ASSERT_EQ(r.has_value(), c.range.has_value()) << c.key << c.name;
    if (r) {
      EXPECT_EQ(r->min, c.range->first) << c.key << c.name;
      EXPECT_EQ(r->max, c.range->second) << c.key << c.name;
    }
  }
  EXPECT_FALSE(InSettingRange("\\System\\", "MaxInstances", -5));
  // A value without bounds accepts any number, so -5 passes here while MaxInstances, starting at
  // 0, refuses it.
  EXPECT_TRUE(InSettingRange("\\Brand\\", "PartnerID", -5));
  // 70000 is above the highest port, 65535.
  EXPECT_FALSE(InSettingRange("\\Accounts\\Account_3\\", "Port", 70000));

  // Every bounded row's default lies within its range.
  const TSettings d;
  // Found by name alone, without the key. A second bounded row with the same name would match the
  // same entry, but the count at the end would then be one too high.
  const std::pair<const char*, int32_t> defaults[] = {{"MaxErrorCount", d.KeepAlivePoll.MaxErrorCount},
                                                      {"AccountIndex", d.AccountIndex},
                                                      {"PreferredRegisterTimeoutSec", d.PreferredRegisterTimeoutSec},
                                                      {"PreferredRegisterInterval", d.PreferredRegisterInterval},
                                                      {"DialToneTimeOutMSec", d.DialToneTimeOutMSec},
                                                      {"MaxProxies", d.MaxProxies},
                                                      {"MaxInstances", d.MaxInstances},
                                                      {"RingToneIndex", d.RingToneIndex},
                                                      {"MaxLines", d.MaxLines},
                                                      {"CallHistoryMaxItems", d.CallHistoryMaxItems},
                                                      {"LocalSipPort", d.LocalSipPort},
                                                      {"LocalRtpPort", d.LocalRtpPort},
                                                      {"LocalRtpPortVideo", d.LocalRtpPortVideo}};
  size_t bounded = 0;
  for (const TSettingRow& row : SettingsTable()) {
    // The full int32 range marks a row without bounds. A row limited on one side, such as
    // MaxInstances from 0 to INT32_MAX, still counts as bounded.
    if (row.min == INT32_MIN && row.max == INT32_MAX) continue;
    ++bounded;
    // Bounds make sense for whole numbers alone, so a bounded row of another kind is an error in
    // the table.
    EXPECT_EQ(row.kind, TSettingKind::Integer) << row.key << row.name;
    const auto it = std::find_if(std::begin(defaults), std::end(defaults),
                                 [&](const auto& e) { return std::string(e.first) == row.name; });
    ASSERT_NE(it, std::end(defaults)) << "a bounded row without its default here: " << row.name;
    EXPECT_TRUE(it->second >= row.min && it->second <= row.max) << row.name << " = " << it->second;
  }
  // Catches the opposite mistake to the check in the loop: an entry in the list whose row has lost
  // its bounds or is gone. Both counts are 13 now.
  EXPECT_EQ(bounded, std::size(defaults));
}

}  // namespace
