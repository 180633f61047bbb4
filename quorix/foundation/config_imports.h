#pragma once
// Changes to the settings from outside, made at start before anything reads
// them: the one-shot import file and the provisioning reply. An import that
// succeeds is saved at once; one that fails leaves the settings as they were
// and says why in the log.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorix::foundation {

class TCommandLine;
class TMyRegistry;
class TSettingsModel;
class TMyNewAudioSettings;

enum class TAprImport { None, Imported, Unreadable, NotSaved };

// Merges the import file into the settings and saves them, then deletes the
// file. An unreadable file is renamed to "<file>.bad" and the settings stay;
// when the save fails the file stays for the next start.
TAprImport ImportAppApr(const std::string& aprFile, TSettingsModel& model);

// NotFetched: no reply came (the log says STREAM ERROR, as for a reply that
// does not decipher); every other result but Success refused a reply.
enum class TProvisionResult { Success, StreamError, NoBrand, NoPartnerId, WrongPartnerId, BadProxy, NotFetched };
// The log text of a result ("ImportConfigFromWeb - ...").
const char* ProvisionResultText(TProvisionResult result);
// A reply came and was refused: the user is told that the provider's
// settings could not be taken.
bool ProvisioningRefused(TProvisionResult result);

// A reply can change the values that hand the phone to whoever sets them
// (the key updates are verified with and the update addresses, the
// provisioning, poll and wizard addresses, the allowed servers, whether links
// control calls and remote parties start video calls) only when it came
// over https from a host of this list, a
// binary value of text lines under \AutoProvisioning\ (host names,
// letter case ignored). Such a change is logged; from any other source the
// values are dropped from the reply with a warning and the rest is taken.
inline constexpr const char* kTrustedConfigServersValue = "TrustedConfigServers";
// One of those values.
bool IsGuardedSetting(const std::string& key, const std::string& name);
// Whether a reply fetched from address (the address that answered, after
// redirects) may change them.
bool ProvisioningSourceTrusted(const std::string& address, const std::vector<std::string>& trusted);
std::vector<std::string> TrustedConfigServers(TMyRegistry& settings);
// The checks of a reply's values before the merge: integers outside their
// range (DropOutOfRangeValues) and guarded values the source may not change
// are removed from reply, each with a log line that starts with what.
// Returns how many were removed.
size_t CheckProvisionedValues(TMyRegistry& settings, TMyRegistry& reply, const std::string& source,
                              const std::string& what);

// Deciphers and checks a provisioning reply (the partner id against the
// program's; with AllowedPatchProxies in the provisioning key, the server
// and outbound proxy of every account the reply sets must be in it), then
// merges it, reloads the variables and forgets the login values the custom
// login must not remember (PatchAccount4CustomLoginAfterInitialImport).
// When the reply asks for a backup, backup receives the settings as they
// were and the file is left alone (the backup is restored at exit);
// otherwise the merged settings are saved at once. source is the address
// that answered (CheckProvisionedValues); none counts as untrusted.
TProvisionResult ApplyProvisioningReply(const std::string& reply, TSettingsModel& model, const std::string& keyText,
                                        std::unique_ptr<TMyRegistry>* backup, const std::string& source = {});

// The provisioning address: "%%userid%%", "%%authusername%%",
// "%%displayname%%", "%%password%%" (from the first account), the machine's
// "%%winuser%%", "%%winworkgroup%%", "%%windomain%%", "%%wincomputername%%",
// "%%winlocalip%%" and "%%lcid%%", each at its first occurrence and ignoring
// case, replaced by its enciphered value, percent-encoded for the address.
std::string ExpandProvisioningAddress(const std::string& address, TSettingsModel& model);

// Where a provisioning reply is kept byte for byte, in the current folder,
// for the provider's support: the start's imports with the option
// "writeapr", the fetch for account values with the option "log".
inline constexpr const char* kFetchedReplyFile = "fetched.apr";
inline constexpr const char* kFetchedForValuesReplyFile = "fetched_st.apr";
// Saves a reply as it came (mode 0600: it holds the provider's settings);
// a failure is logged and changes nothing else.
bool SaveProvisioningReply(const std::string& file, const std::string& reply);

// Fetches one provisioning reply (bounded by timeoutMs) and applies it as
// ApplyProvisioningReply does. The address goes to the log without its query.
// A reply that came is also saved to rawReplyFile when one is named.
// Needs a QCoreApplication.
TProvisionResult ImportConfigFromWeb(const std::string& address, TSettingsModel& model, const std::string& keyText,
                                     std::unique_ptr<TMyRegistry>* backup, int timeoutMs = 30000,
                                     const std::string& rawReplyFile = {});

// The provisioning loop of start-up: every address of the FetchURLs value
// of the AutoProvisioning key in turn through ImportConfigFromWeb until one
// succeeds. Success when one did; else the last refusal when a reply was
// refused, else NotFetched (also without an address).
TProvisionResult ImportConfigFromFetchUrls(TSettingsModel& model, const std::string& keyText,
                                           std::unique_ptr<TMyRegistry>* backup, int timeoutMs = 30000,
                                           const std::string& rawReplyFile = {});

// The "/CONFIG=" route: the Base64 address of the first such parameter,
// imported as above. None when there is no such parameter or it is not
// Base64. The decoded address is never logged. Refused: a reply came and
// was refused; NotFetched: none came.
enum class TDirectPatch { None, BadParameter, Imported, Refused, NotFetched };
// With the option "writeapr" the reply is kept as kFetchedReplyFile.
TDirectPatch DoDirectConfigPatch(const TCommandLine& cmd, TSettingsModel& model, const std::string& keyText,
                                 std::unique_ptr<TMyRegistry>* backup, int timeoutMs = 30000);

// The INI patch key when \Brand\IniPatchKey is not set: two GUID texts.
// One key shared by every install only hides the password; the file's
// permissions are what protect it.
extern const char* const kDefaultIniPatchKey;

// "<folder>/<program>.ini", or "<folder>/<program>_<n>.ini" for phone id n.
std::string IniPatchFileName(const std::string& folder, const std::string& program, uint32_t phoneId);

// What the INI patch hands to the audio settings object.
struct TIniAudioPatch {
  int speakerId = -1, microphoneId = -1, ringId = -1;
  int attenuationSpeaker = 100, attenuationMicrophone = 100;
  bool playRingBack = true;
};

enum class TIniPatch { NotAllowed, Missing, Invalid, Patched, NotSaved };

// Writes the first account and the network basics from the INI file when
// \Brand\AllowPatchByINI is set. Every value is checked before anything is
// changed: one bad number leaves the settings untouched. The patched
// settings are saved at once.
TIniPatch PatchConfigByIni(const std::string& iniFile, TSettingsModel& model, TIniAudioPatch* audio);

// Hands the INI patch's audio part to the audio settings object: the
// attenuations (clamped to 0..100 and 0..200), then in one update bracket
// the devices whose numbers index the platform's device lists (speaker and
// ring the outputs, microphone the inputs); -1 or a number beyond the list
// leaves that choice alone.
void ApplyIniAudioPatch(const TIniAudioPatch& patch, TMyNewAudioSettings& audio);

// The "/CONFIG2=" route. The parameter is the name=value lines enciphered
// with the store key text (kstore encrypt-param). Returns them; none when
// there is no such parameter or it does not decipher. Neither the
// parameter nor the lines are ever logged.
std::optional<std::vector<std::string>> DecodeConfig2Values(const TCommandLine& cmd, const std::string& keyText);

// Provisioning for given account values: "UserName", "AuthUsername",
// "Displayname", "Password" and "SessionID" of the name=value lines (Base64
// when decode is set; remembered values of the first account fill empty
// ones when the custom login is on) go enciphered into each FetchURLs
// address in turn until one gives a store; the reply is checked (the
// partner id, the accounts' hosts as ApplyProvisioningReply does), merged
// and saved. Every fetch is bounded by timeoutMs; addresses go to
// the log without their query. A reply that came is also saved to
// rawReplyFile when one is named.
enum class TWebPatch { Patched, BadValues, IllegalProxy, IllegalPartnerId, NotSaved };
struct TWebPatchResult {
  TWebPatch result = TWebPatch::IllegalPartnerId;
  // The user name used: the keep-alive poll's provisioning user id.
  std::string userId;
  // The current language changed with the merge: the caller reloads the
  // language texts unless it keeps the language.
  bool languageChanged = false;
};
TWebPatchResult PatchAccountUseWeb(const std::vector<std::string>& values, bool decode, TSettingsModel& model,
                                   const std::string& keyText, int timeoutMs = 30000,
                                   const std::string& rawReplyFile = {});

// The pieces PatchAccountUseWeb is made of, shared with the fetch that runs
// beside the program (web_patch.h).

// The five login values. Password and session are wiped when it goes.
struct TWebPatchValues {
  std::string user, auth, display, password, session;
  TWebPatchValues() = default;
  TWebPatchValues(const TWebPatchValues&) = default;
  TWebPatchValues& operator=(const TWebPatchValues&) = default;
  ~TWebPatchValues();
};
// Takes the values of the name=value lines (names ignoring case; Base64 when
// decode is set), fills empty ones from the remembered first account when the
// custom login is on, and logs the user name. False when decode is set and a
// value is not Base64.
bool ReadWebPatchValues(const std::vector<std::string>& values, bool decode, TSettingsModel& model,
                        TWebPatchValues& out);
// Where the values go: the FetchURLs lines and the HTTP credentials of the
// provisioning key; no key gives no address. The password is wiped when it
// goes.
struct TWebPatchSource {
  std::vector<std::string> urls;
  std::string httpUser, httpPassword;
  TWebPatchSource() = default;
  TWebPatchSource(const TWebPatchSource&) = default;
  TWebPatchSource& operator=(const TWebPatchSource&) = default;
  ~TWebPatchSource();
};
TWebPatchSource ReadWebPatchSource(TSettingsModel& model);
// A FetchURLs line with its placeholders replaced by the enciphered values.
std::string ExpandWebPatchAddress(const std::string& address, const TWebPatchValues& values, const std::string& salt);
// A provisioning reply deciphered as a store file into fetched.
bool DecodeProvisioningReply(const std::string& reply, const std::string& keyText, TMyRegistry& fetched);
// The checks on what was fetched (empty when nothing was; source the
// address that answered, as for ApplyProvisioningReply), then the merge,
// the reload (the run-time switches are kept) and the save. result carries
// the user id in and the outcome out.
void FinishWebPatch(TMyRegistry& fetched, TSettingsModel& model, TWebPatchResult& result,
                    const std::string& source = {});

// DecodeConfig2Values, then PatchAccountUseWeb with Base64 values (with the
// option "log" its reply is kept as kFetchedForValuesReplyFile).
TDirectPatch DoDirectConfigPatch2(const TCommandLine& cmd, TSettingsModel& model, const std::string& keyText,
                                  TWebPatchResult* result = nullptr, int timeoutMs = 30000);

// After an import at start, with the custom login on: the login values of
// its account (\Accounts\Account_<AccountIndex>\) that are not to be
// remembered are emptied. True when it ran.
bool PatchAccount4CustomLoginAfterInitialImport(TSettingsModel& model);

}  // namespace quorix::foundation
