/*
 * Brings settings from outside into the phone's store: web provisioning replies, command-line
 * parameters, an ini file and an enciphered store file. A fetched reply is first decoded into a
 * TMyRegistry of its own and checked there for partner, proxies and guarded values; the live store
 * is touched only after that, by a merge. ImportConfigFromWeb passes its reply to
 * ApplyProvisioningReply, while PatchAccountUseWeb ends in FinishWebPatch, and both share the same
 * decoding and checks. The model's Vars are loaded from the store, so LoadSettingsFromStore has to
 * follow a merge and come before direct changes to Vars and before SaveConfiguration. A store has
 * one open key at a time, so methods close what they open or hold a TStoreKeyGuard.
 */
#include "quorix/foundation/config_imports.h"

#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "platform/audio_device.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::foundation {

namespace {

constexpr char kSource[] = "IMPORT";

void LogLine(uint8_t level, const std::string& text) { ProgramLog().Log(level, kSource, text); }

// With a list of allowed proxies, every account of the reply must use them
// for its server and its outbound proxy: checking the first account alone
// would let a reply point another account anywhere.
bool ServerAllowed(TMyRegistry& settings, TMyRegistry& reply) {
  // The list comes from the phone's own settings and is read before any merge, so a reply cannot
  // bring along the list it is checked against.
  std::vector<std::string> list;
  if (settings.OpenKey("\\AutoProvisioning\\", false)) {
    list = BinaryLines(settings, "AllowedPatchProxies");
    settings.CloseKey();
  }
  // An empty list means no restriction, and a reply without an accounts key names no server that
  // could be refused.
  if (list.empty() || !reply.OpenKey("\\Accounts\\", false)) return true;
  std::vector<std::string> keys;
  reply.GetKeyNames(keys);
  reply.CloseKey();
  // An entry has to equal the whole host text apart from case; there is no wildcard or subdomain
  // match.
  const auto allowed = [&](const std::string& host) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return SameText(entry, host); });
  };
  for (const std::string& key : keys) {
    // The prefix test ignores case and skips other keys below Accounts, such as RegisterWizard.
    // Names from GetKeyNames are relative, so the full path is put together again before opening.
    if (StoreUpper(key).rfind("ACCOUNT_", 0) != 0 || !reply.OpenKey("\\Accounts\\" + key + "\\", false)) continue;
    // Only what the reply sets: an account it merely touches keeps its hosts.
    const std::string server = reply.ReadString("Server", ""), outbound = reply.ReadString("OutboundProxy", "");
    reply.CloseKey();
    // One host outside the list rejects the whole reply. An empty text counts as not set and
    // passes, so a reply that changes only a display name is not refused for lacking a server.
    if ((!server.empty() && !allowed(server)) || (!outbound.empty() && !allowed(outbound))) return false;
  }
  return true;
}

// A strict decimal integer in [lo, hi]; an absent key gives def.
bool IniNumber(const TIniTable& ini, const std::string& section, const std::string& key, int64_t def, int64_t lo,
               int64_t hi, int64_t& out) {
  // Absent and empty differ: a missing key yields def, which is not checked against the range,
  // while a key that is present without a value fails below.
  if (!ini.ValueExists(section, key)) {
    out = def;
    return true;
  }
  // Quotes around the number are optional, because TextBetween returns the trimmed text when no
  // quote occurs. Both "5070" in quotes and a bare 5070 give 5070.
  const std::string text = TrimText(TextBetween(ini.ReadString(section, key, ""), '"', '"'));
  if (text.empty()) return false;
  size_t used = 0;
  try {
    // stoll throws when there are no digits or the number does not fit in 64 bits; both end as
    // false through the catch. After a false result out may already hold the rejected number, so
    // callers must not use it.
    out = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    return false;
  }
  // stoll stops at the first character that is no digit, so the count of used characters is
  // compared too: "5060x" uses 4 of 5 and fails, and 70000 fails for a port whose hi is 65535.
  return used == text.size() && out >= lo && out <= hi;
}

// Returns def both for a missing key and for a missing value. The key is closed again on the path
// that opened it, so the caller can open the next one.
bool StoreBool(TMyRegistry& store, const std::string& key, const std::string& name, bool def) {
  if (!store.OpenKey(key, false)) return def;
  const bool v = store.ReadBool(name, def);
  store.CloseKey();
  return v;
}

using TPlaceholders = std::vector<std::pair<const char*, std::string>>;

// Each "%%name%%" at its first occurrence, ignoring case, becomes the
// enciphered value, percent-encoded for the address.
std::string ReplacePlaceholders(const std::string& address, const TPlaceholders& fields, const std::string& salt) {
  // Works on a copy, so the caller's template can be filled again with other values.
  std::string out = address;
  for (const auto& [name, value] : fields) {
    const std::string tag = std::string("%%") + name + "%%";
    // The position is found in an upper-cased copy but used in out, which holds only while
    // StoreUpper keeps the number of bytes. A second occurrence of the same tag stays as it is.
    const size_t at = StoreUpper(out).find(StoreUpper(tag));
    if (at == std::string::npos) continue;
    // An empty value removes the tag and is not enciphered, so "?u=%%userid%%" becomes "?u=" when
    // there is no user name.
    out.replace(at, tag.size(), value.empty() ? std::string() : EncryptParamForUrl(value, salt));
  }
  return out;
}

std::string AddressForLog(const std::string& url) { return UrlForLog(url); }

// Values whose change hands the phone to whoever sets them: the key updates
// are verified with, where their descriptions come from and the versions
// counted as installed; where provisioning, the keep-alive poll and the
// register wizard fetch from; the servers provisioning may name; whether
// links may end calls and switch the microphone, and whether a remote
// party's INFO may start a video call.
constexpr struct {
  // Paths are written here with a closing backslash, while listed store values carry theirs
  // without one; SameStoreKey makes the comparison.
  const char* key;
  const char* name;
} kGuardedValues[] = {
    {"\\Updates\\", "PublicKey"},
    {"\\Updates\\", "Config"},
    {"\\Updates\\", "VersionApplication"},
    {"\\Updates\\", "VersionUpdater"},
    {"\\AutoProvisioning\\", "FetchURLs"},
    {"\\AutoProvisioning\\", "KeepAlivePollFetchURL"},
    {"\\AutoProvisioning\\", "AllowedPatchProxies"},
    {"\\AutoProvisioning\\", kTrustedConfigServersValue},
    {"\\Accounts\\RegisterWizard\\", "ConfigURLs"},
    {"\\URLHandler\\", "LinksControlCalls"},
    {"\\System\\", "AllowInfoVideoCall"},
};

// A value as type and bytes, to see whether a reply changes it; none when
// the key or the value is missing.
std::optional<std::string> ValueImage(TMyRegistry& store, const std::string& key, const std::string& name) {
  // The guard is here because callers compare two stores while working with a key of their own in
  // one of them.
  TStoreKeyGuard keep(store);
  if (!store.OpenKey(key, false) || !store.ValueExists(name)) return std::nullopt;
  const uint8_t type = store.GetDataType(name);
  // The type goes first, so the integer 1 and the text "1" give different images and count as a
  // change even though the rest is equal.
  std::string image(1, char(type));
  switch (type) {
    case kTypeBool: image += store.ReadBool(name, false) ? "1" : "0"; break;
    case kTypeInteger: image += std::to_string(store.ReadInteger(name, 0)); break;
    case kTypeString: image += store.ReadString(name, ""); break;
    case kTypeBinary: {
      TMemoryStream bytes;
      store.ReadBinaryData(name, bytes);
      image += bytes.Text();
      break;
    }
    // Remaining types are read as a double and compared by its bytes, without the rounding that a
    // conversion to text could bring.
    default: {
      const double v = type == kTypeFloat ? store.ReadFloat(name, 0) : store.ReadDateTime(name, 0);
      image.append(reinterpret_cast<const char*>(&v), sizeof v);
      break;
    }
  }
  return image;
}

// Gives only the lower-cased host for the log, so path, query and any user information of the
// address stay out of it.
std::string HostOf(const std::string& address) {
  return QUrl(QString::fromStdString(address)).host().toLower().toStdString();
}

}  // namespace

// Key and name must match the same entry, both ignoring the way they are written. A new setting
// that decides where the phone fetches from or what it accepts needs an entry in kGuardedValues to
// be covered here.
bool IsGuardedSetting(const std::string& key, const std::string& name) {
  return std::any_of(std::begin(kGuardedValues), std::end(kGuardedValues),
                     [&](const auto& g) { return SameStoreKey(g.key, key) && StoreUpper(g.name) == StoreUpper(name); });
}

// True only for a valid https address whose host equals an entry of the list. Case and blanks
// around an entry do not matter, but an entry example.com does not admit cfg.example.com, and the
// port is not compared. With an empty list the answer is false for any address.
bool ProvisioningSourceTrusted(const std::string& address, const std::vector<std::string>& trusted) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().toLower() != "https" || url.host().isEmpty()) return false;
  const QString host = url.host().toLower();
  return std::any_of(trusted.begin(), trusted.end(), [&](const std::string& entry) {
    return QString::fromStdString(TrimText(entry)).toLower() == host;
  });
}

// Yields an empty list when the key is missing, which makes ProvisioningSourceTrusted refuse all
// sources, so guarded values stay closed to replies until a server is listed.
std::vector<std::string> TrustedConfigServers(TMyRegistry& settings) {
  TStoreKeyGuard keep(settings);
  if (!settings.OpenKey("\\AutoProvisioning\\", false)) return {};
  return BinaryLines(settings, kTrustedConfigServersValue);
}

// Edits the reply in place and has to run before the merge, since MergeRegistry itself knows
// nothing of guarded values. Returns the number of values removed, those out of range included.
size_t CheckProvisionedValues(TMyRegistry& settings, TMyRegistry& reply, const std::string& source,
                              const std::string& what) {
  size_t dropped = DropOutOfRangeValues(reply, what);
  // The list is taken from the phone's settings, not from the reply, and is read once before the
  // loop. A reply that brings its own TrustedConfigServers therefore gains nothing by it: from an
  // unlisted source that value is dropped like the other guarded ones.
  const bool trusted = ProvisioningSourceTrusted(source, TrustedConfigServers(settings));
  for (const TStoreValueRef& v : ListStoreValues(reply)) {
    if (!IsGuardedSetting(v.keyPath, v.name)) continue;
    TStoreKeyGuard keep(reply);
    // The list was made before the loop started deleting, so an entry may no longer be there; it
    // is then neither counted nor logged.
    if (!reply.OpenKeyById(v.keyId) || !reply.ValueExists(v.name)) continue;
    const std::string key = v.keyPath + "\\";
    // Both images are taken before the deletion below, because afterwards the reply's value is
    // gone and the comparison would report a change for each value the phone holds.
    const bool changes = ValueImage(reply, key, v.name) != ValueImage(settings, key, v.name);
    const std::string value = v.keyPath + "\\" + v.name;
    if (trusted) {
      if (changes)
        ProgramLog().Log(TLogSystem::kWarning, kSource,
                         what + " - " + value + " changed by the reply of " + HostOf(source) +
                             (StoreUpper(v.name) == "PUBLICKEY" ? ": updates are now verified with another key" : ""));
      continue;
    }
    // The value goes even when it equals the phone's own, but only a real change is worth a
    // warning. A provider that repeats the current FetchURLs thus raises the count without filling
    // the log.
    DeleteStoreValues(reply, v.keyId, v.name);
    ++dropped;
    if (changes)
      ProgramLog().Log(TLogSystem::kWarning, kSource,
                       what + " - " + value +
                           " not taken: only a reply over https from a server of TrustedConfigServers may change it");
  }
  return dropped;
}

// The size test must come first because the reply's first three bytes are handed to the decipher
// step as text of their own. After deciphering, plain stands behind its last byte, so it is set
// back to 0 before loading. On failure fetched may be partly filled, and the caller must not merge
// it.
bool DecodeProvisioningReply(const std::string& reply, const std::string& keyText, TMyRegistry& fetched) {
  TMemoryStream source(reply), plain;
  return reply.size() >= 3 && DecryptStoreStream(source, plain, keyText, reply.substr(0, 3), kStoreFileMarker) &&
         (plain.Seek(0), fetched.LoadFromStream(plain));
}

// Account fields come from Account_0, whatever account is active. Without that account the four
// texts stay empty and their tags vanish from the address. Names passed to ComputerInfoValue have
// to be ones it knows, as the result is dereferenced without a test.
std::string ExpandProvisioningAddress(const std::string& address, TSettingsModel& model) {
  TMyRegistry& store = model.Store();
  std::string user, auth, display, password;
  if (store.OpenKey("\\Accounts\\Account_0\\", false)) {
    user = store.ReadString("Username", "");
    auth = store.ReadString("AuthUsername", "");
    display = store.ReadString("DisplayName", "");
    password = store.ReadString("Password", "");
    store.CloseKey();
  }
  const std::string out =
      ReplacePlaceholders(address,
                          {{"userid", user}, {"authusername", auth}, {"displayname", display}, {"password", password},
                           {"winuser", *ComputerInfoValue("winuser")},
                           {"winworkgroup", *ComputerInfoValue("winworkgroup")},
                           {"windomain", *ComputerInfoValue("windomain")},
                           {"wincomputername", *ComputerInfoValue("wincomputername")},
                           {"winlocalip", *ComputerInfoValue("winlocalip")},
                           {"lcid", std::to_string(model.Vars.CurrentLCID)}},
                          model.Vars.ParamSalt);
  // The plain password is needed only until the address is built, where it appears enciphered, so
  // this copy is wiped before returning.
  explicit_bzero(password.data(), password.size());
  return out;
}

// The reply can hold account data, so the file is readable and writable by its owner only. A
// failed write is just logged and reported; the import goes on without the kept copy.
bool SaveProvisioningReply(const std::string& file, const std::string& reply) {
  if (WriteFileAtomic(file, reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), 0600)) {
    LogLine(TLogSystem::kMessage, "Provisioning reply kept as \"" + file + "\"");
    return true;
  }
  LogLine(TLogSystem::kWarning, "Provisioning reply not kept: cannot write \"" + file + "\"");
  return false;
}

TProvisionResult ImportConfigFromWeb(const std::string& address, TSettingsModel& model, const std::string& keyText,
                                     std::unique_ptr<TMyRegistry>* backup, int timeoutMs,
                                     const std::string& rawReplyFile) {
  // The address is expanded before anything else because an empty one ends the call without a
  // request and without touching the store.
  const std::string url = ExpandProvisioningAddress(address, model);
  if (url.empty()) return TProvisionResult::NotFetched;
  LogLine(TLogSystem::kMessage, "ImportConfigFromWeb: \"" + AddressForLog(url) + "\"");
  if (url.rfind("http://", 0) == 0)
    LogLine(TLogSystem::kWarning, "ImportConfigFromWeb - provisioning over plain http");
  std::string user, password;
  if (model.Store().OpenKey("\\AutoProvisioning\\", false)) {
    user = model.Store().ReadString("HttpUsername", "");
    password = model.Store().ReadString("HttpPassword", "");
    model.Store().CloseKey();
  }
  // Credentials are sent only when both parts are set; a user name without a password leads to a
  // request without either.
  const bool withAuth = !user.empty() && !password.empty();
  THttpReply reply = HttpGet(url, timeoutMs, "Quorix", withAuth ? user : std::string(), withAuth ? password : std::string());
  explicit_bzero(password.data(), password.size());
  if (!reply.ok) {
    LogLine(TLogSystem::kWarning, "ImportConfigFromWeb - fetch failed: " + reply.error);
    // An empty body fails the size test in DecodeProvisioningReply, so whatever arrived with a
    // failed fetch is never merged.
    reply.body.clear();
  } else if (!rawReplyFile.empty()) {
    SaveProvisioningReply(rawReplyFile, reply.body);
  }
  // The source passed on is the address that answered, not the one asked for, so the rights over
  // guarded values depend on the server the reply came from.
  const TProvisionResult result = ApplyProvisioningReply(reply.body, model, keyText, backup, reply.finalUrl);
  // After a failed fetch the call above reports StreamError for the empty body. It is replaced
  // here, so that callers can tell a server that did not answer from a reply that was refused.
  return reply.ok ? result : TProvisionResult::NotFetched;
}

TProvisionResult ImportConfigFromFetchUrls(TSettingsModel& model, const std::string& keyText,
                                           std::unique_ptr<TMyRegistry>* backup, int timeoutMs,
                                           const std::string& rawReplyFile) {
  std::vector<std::string> urls;
  {
    // The block ends the guard before the first fetch, since ImportConfigFromWeb opens and closes
    // keys of the same store.
    TStoreKeyGuard keep(model.Store());
    if (model.Store().OpenKey("\\AutoProvisioning\\", false)) urls = BinaryLines(model.Store(), "FetchURLs");
  }
  TProvisionResult outcome = TProvisionResult::NotFetched;
  for (const std::string& address : urls) {
    const TProvisionResult result = ImportConfigFromWeb(address, model, keyText, backup, timeoutMs, rawReplyFile);
    if (result == TProvisionResult::Success) return result;
    // A refusal outlasts later fetch failures: with the first address refused and the second
    // unreachable, the outcome is the refusal. Several refusals leave the last one, and any
    // success ends the loop at once.
    if (ProvisioningRefused(result)) outcome = result;
  }
  return outcome;
}

// The parameter is the Base64 form of an address, which then takes the same way as a configured
// one, placeholders included. The raw reply is kept only when the writeapr option is given.
TDirectPatch DoDirectConfigPatch(const TCommandLine& cmd, TSettingsModel& model, const std::string& keyText,
                                 std::unique_ptr<TMyRegistry>* backup, int timeoutMs) {
  if (!cmd.HasConfigParam()) return TDirectPatch::None;
  LogLine(TLogSystem::kMessage, "DoDirectConfigPatch");
  std::string address;
  if (!Base64Decode(cmd.ParamValue("/CONFIG="), address) || address.empty()) {
    LogLine(TLogSystem::kWarning, "DoDirectConfigPatch - the parameter is not Base64");
    return TDirectPatch::BadParameter;
  }
  const TProvisionResult result = ImportConfigFromWeb(address, model, keyText, backup, timeoutMs,
                                                      cmd.HasOption("writeapr") ? kFetchedReplyFile : "");
  if (result == TProvisionResult::Success) return TDirectPatch::Imported;
  return ProvisioningRefused(result) ? TDirectPatch::Refused : TDirectPatch::NotFetched;
}

const char* const kDefaultIniPatchKey =
    "{5D3C8A51-0F2B-4E7A-9C61-7B2E4A90D1F3}{A8E41C07-6B9D-42F5-8E13-2C7F90B6D54A}";

// Phone id 0 has no suffix: program "phone" in "/opt" gives "/opt/phone.ini", and id 2 gives
// "/opt/phone_2.ini".
std::string IniPatchFileName(const std::string& folder, const std::string& program, uint32_t phoneId) {
  std::string name = folder + "/" + program;
  if (phoneId > 0) name += "_" + std::to_string(phoneId);
  return name + ".ini";
}

// Works only when the brand settings allow it, and a missing flag counts as no. Up to the number
// check nothing is changed; after it Account_0 is replaced as a whole. The audio numbers are only
// handed out through audio, for ApplyIniAudioPatch to use.
TIniPatch PatchConfigByIni(const std::string& iniFile, TSettingsModel& model, TIniAudioPatch* audio) {
  TMyRegistry& store = model.Store();
  if (!StoreBool(store, "\\Brand\\", "AllowPatchByINI", false)) return TIniPatch::NotAllowed;
  LogLine(TLogSystem::kMessage, "Patching with: \"" + iniFile + "\"");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(iniFile, ec)) {
    LogLine(TLogSystem::kWarning, "File not fouund!");
    return TIniPatch::Missing;
  }
  std::ifstream in(iniFile, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  TIniTable ini;
  ini.SetText(text.str());

  // Every number first: a bad one must not leave a half-written account.
  const char* const kAcc = "ACCOUNT_0";
  // For the two local ports -1 stands for "not given" and is tested again below. The ranges fit
  // into 32 bits, so the later casts lose nothing.
  int64_t sipPort, rtpPort, port, outboundPort, speaker, mic, ring, attSpeaker, attMic;
  const bool valid = IniNumber(ini, "COMMON", "LocalSipPort", -1, -1, 65535, sipPort) &&
                     IniNumber(ini, "COMMON", "LocalRtpPort", -1, -1, 65535, rtpPort) &&
                     IniNumber(ini, kAcc, "Port", 5060, 0, 65535, port) &&
                     IniNumber(ini, kAcc, "OutboundProxyServerPort", 0, 0, 65535, outboundPort) &&
                     IniNumber(ini, "AUDIO", "SpeakerAudioDeviceID", -1, -1, INT32_MAX, speaker) &&
                     IniNumber(ini, "AUDIO", "MicrophoneAudioDeviceID", -1, -1, INT32_MAX, mic) &&
                     IniNumber(ini, "AUDIO", "RingAudioDeviceID", -1, -1, INT32_MAX, ring) &&
                     IniNumber(ini, "AUDIO", "AttenuationSpeaker", 100, INT32_MIN, INT32_MAX, attSpeaker) &&
                     IniNumber(ini, "AUDIO", "AttenuationMicrophone", 100, INT32_MIN, INT32_MAX, attMic);
  if (!valid) {
    LogLine(TLogSystem::kWarning, "Patching refused: a number in \"" + iniFile + "\" is not valid");
    return TIniPatch::Invalid;
  }
  // Reads one text of the account section, with or without quotes around it; a missing key gives
  // an empty text.
  auto acc = [&](const char* key) { return TextBetween(ini.ReadString(kAcc, key, ""), '"', '"'); };
  std::string forced;
  if (store.OpenKey("\\Brand\\", false)) {
    forced = store.ReadString("PatchIniForceSipProxy", "");
    store.CloseKey();
  }
  std::string iniKey = kDefaultIniPatchKey;
  if (store.OpenKey("\\Brand\\", false)) {
    // The brand's key replaces the built-in one only when it is stored; otherwise iniKey is its
    // own default.
    iniKey = store.ReadString("IniPatchKey", iniKey);
    store.CloseKey();
  }
  std::string password = Des3DecryptString(acc("Password"), iniKey);

  // Deleting first drops values of the old account that this function does not write, so nothing
  // of it mixes with the new one.
  store.DeleteKey("\\Accounts\\Account_0");
  store.OpenKey("\\Accounts\\Account_0", true);
  store.WriteString("DisplayName", acc("DisplayName"));
  store.WriteString("Username", acc("Username"));
  store.WriteString("AuthUsername", acc("AuthorizationUsername"));
  store.WriteString("Realm", acc("DomainRealm"));
  // A proxy forced by the brand wins over the file, whatever ProxyServer says.
  store.WriteString("Server", forced.empty() ? acc("ProxyServer") : forced);
  store.WriteInteger("Port", static_cast<int32_t>(port));
  store.WriteBool("UseLocalIP", ini.ReadBool(kAcc, "UseLocalIP", false));
  store.WriteBool("UseDNS", ini.ReadBool(kAcc, "UseDNS", false));
  store.WriteString("OutboundProxy", acc("OutboundProxyServer"));
  store.WriteInteger("OutboundProxyPort", static_cast<int32_t>(outboundPort));
  store.WriteString("Password", password);
  store.WriteBool("Enabled", true);
  store.WriteBool("Readonly", false);
  store.WriteBool("Ignore", false);
  store.CloseKey();
  explicit_bzero(password.data(), password.size());
  // Has to come before the changes to Vars below, as loading from the store would overwrite them
  // with the old values.
  model.LoadSettingsFromStore();

  TSettings& v = model.Vars;
  // Without a port in the file both the switch and the number keep what was loaded. A given port,
  // 0 included, also turns on the use of a fixed port.
  if (sipPort >= 0) {
    v.UseLocalSipPort = true;
    v.LocalSipPort = static_cast<int32_t>(sipPort);
  }
  if (rtpPort >= 0) {
    v.UseLocalRtpPort = true;
    v.LocalRtpPort = static_cast<int32_t>(rtpPort);
  }
  // The existence tests keep the loaded STUN settings when the file is silent. PlayRingBack has no
  // such test and becomes true when the file does not name it.
  if (ini.ValueExists("COMMON", "StunServer")) v.StunServer = ini.ReadString("COMMON", "StunServer", "");
  if (ini.ValueExists("COMMON", "SetStunServer")) v.UseStunServer = ini.ReadBool("COMMON", "SetStunServer", false);
  v.PlayRingBack = ini.ReadBool("AUDIO", "PlayRingBack", true);
  // The caller may pass null when it has no audio settings to patch.
  if (audio) {
    audio->speakerId = static_cast<int>(speaker);
    audio->microphoneId = static_cast<int>(mic);
    audio->ringId = static_cast<int>(ring);
    audio->attenuationSpeaker = static_cast<int>(attSpeaker);
    audio->attenuationMicrophone = static_cast<int>(attMic);
    audio->playRingBack = v.PlayRingBack;
  }
  if (!model.SaveConfiguration(true)) {
    LogLine(TLogSystem::kError, "Patching done, settings not saved");
    return TIniPatch::NotSaved;
  }
  return TIniPatch::Patched;
}

TAprImport ImportAppApr(const std::string& aprFile, TSettingsModel& model) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(aprFile, ec)) return TAprImport::None;
  LogLine(TLogSystem::kMessage, "ImportAppApr - Start: \"" + aprFile + "\"");
  TMyRegistry imported;
  // Deciphered with the store's own key into a separate registry, so an unreadable file leaves the
  // live settings alone.
  if (!LoadRegistryFile(aprFile, imported, StoreKeyText(), kStoreFileMarker)) {
    // Kept aside for a look, never merged and never read again.
    std::filesystem::rename(aprFile, aprFile + ".bad", ec);
    LogLine(TLogSystem::kError, "ImportAppApr - Unreadable file, renamed to \"" + aprFile + ".bad\"");
    return TAprImport::Unreadable;
  }
  // Range checks run on the imported copy, before its values can reach the live store.
  DropOutOfRangeValues(imported, "ImportAppApr");
  MergeRegistry(model.Store(), imported, nullptr);
  model.LoadSettingsFromStore();
  // Saved before the file goes, so no later refusal of the start loses it.
  if (!model.SaveConfiguration(true)) {
    LogLine(TLogSystem::kError, "ImportAppApr - Settings not saved, file kept: \"" + aprFile + "\"");
    return TAprImport::NotSaved;
  }
  LogLine(TLogSystem::kMessage, "ImportAppApr - Done");
  // remove also returns false without an error when the file is already gone, so only a real error
  // is logged. The import counts as done in either case.
  if (!std::filesystem::remove(aprFile, ec) && ec)
    LogLine(TLogSystem::kError, "ImportAppApr - Error deleting file: \"" + aprFile + "\"");
  return TAprImport::Imported;
}

// There is no default label, so a compiler can warn when a new result has no text; the empty text
// is for values outside the enumeration.
const char* ProvisionResultText(TProvisionResult result) {
  switch (result) {
    case TProvisionResult::Success: return "ImportConfigFromWeb - SUCCESS";
    case TProvisionResult::StreamError: return "ImportConfigFromWeb - STREAM ERROR";
    case TProvisionResult::NoBrand: return "ImportConfigFromWeb - NO BRAND";
    case TProvisionResult::NoPartnerId: return "ImportConfigFromWeb - NO PARTNERID";
    case TProvisionResult::WrongPartnerId: return "ImportConfigFromWeb - WRONG PARTNERID";
    case TProvisionResult::BadProxy: return "ImportConfigFromWeb - BAD PROXY";
    case TProvisionResult::NotFetched: return "ImportConfigFromWeb - NOT FETCHED";
  }
  return "";
}

// Refused means that a reply arrived but was not accepted. NotFetched is left out, so that callers
// can treat an unreachable server differently from a bad configuration.
bool ProvisioningRefused(TProvisionResult result) {
  return result != TProvisionResult::Success && result != TProvisionResult::NotFetched;
}

TProvisionResult ApplyProvisioningReply(const std::string& reply, TSettingsModel& model, const std::string& keyText,
                                        std::unique_ptr<TMyRegistry>* backup, const std::string& source) {
  // Each way out passes through done, so the log holds one result line per reply, a warning for
  // anything but success.
  auto done = [](TProvisionResult r) {
    LogLine(r == TProvisionResult::Success ? TLogSystem::kMessage : TLogSystem::kWarning, ProvisionResultText(r));
    return r;
  };
  LogLine(TLogSystem::kMessage, "Download size = " + std::to_string(reply.size()) + " bytes");
  TMyRegistry fetched;
  if (!DecodeProvisioningReply(reply, keyText, fetched)) return done(TProvisionResult::StreamError);
  if (!fetched.OpenKey("\\Brand\\", false)) return done(TProvisionResult::NoBrand);
  // Existence is asked separately because the default -1 alone could not tell a missing PartnerID
  // from a stored one. The first gives NoPartnerId, the second is compared with the phone's own.
  const bool hasPartner = fetched.ValueExists("PartnerID");
  const int32_t partner = fetched.ReadInteger("PartnerID", -1);
  fetched.CloseKey();
  if (!hasPartner) return done(TProvisionResult::NoPartnerId);
  if (partner != model.Vars.PartnerID) return done(TProvisionResult::WrongPartnerId);
  // The last check that can refuse the whole reply. From here on single values may be dropped, but
  // the rest is merged.
  if (!ServerAllowed(model.Store(), fetched)) return done(TProvisionResult::BadProxy);
  CheckProvisionedValues(model.Store(), fetched, source, "ImportConfigFromWeb");

  TMemoryStream before;
  // MergeRegistry fills before for the backup; it goes into *backup only when it holds something
  // and the caller asked for one. Otherwise *backup is left as it was.
  MergeRegistry(model.Store(), fetched, &before);
  const bool keepFile = before.Size() > 0 && backup;
  if (keepFile) {
    *backup = std::make_unique<TMyRegistry>();
    before.Seek(0);
    (*backup)->LoadFromStream(before);
  }
  model.LoadSettingsFromStore();
  // Follows the reload because it decides by the custom login and remember flags in Vars, which
  // the reply may just have changed, and precedes saving so that the blanked fields are what gets
  // written.
  PatchAccount4CustomLoginAfterInitialImport(model);
  // With a backup handed out the new settings are not saved here, and the caller, who holds the
  // backup, has to decide about it. A failed save is logged, but the result is still Success since
  // the running program already uses the settings.
  if (!keepFile && !model.SaveConfiguration(true))
    LogLine(TLogSystem::kError, "ImportConfigFromWeb - Settings not saved");
  return done(TProvisionResult::Success);
}

// The ini reader accepts any 32-bit attenuation, so the limits are applied here: a speaker value
// of 150 becomes 100, a microphone value of 250 becomes 200.
void ApplyIniAudioPatch(const TIniAudioPatch& patch, TMyNewAudioSettings& audio) {
  audio.SetSpeakerAttenuation(std::clamp(patch.attenuationSpeaker, 0, 100));
  audio.SetMicrophoneAttenuation(std::clamp(patch.attenuationMicrophone, 0, 200));
  const std::vector<qx::AudioDeviceInfo> outputs = qx::listAudioOutputs(), inputs = qx::listAudioInputs();
  // A number the list does not hold keeps the current choice.
  const auto pick = [](const std::vector<qx::AudioDeviceInfo>& list, int id) -> const std::string* {
    // The id is a position in the current device list: with three outputs 0 to 2 are valid, while
    // -1 and 3 give null. The pointer refers into the list, which therefore has to outlive its
    // use.
    return id >= 0 && size_t(id) < list.size() ? &list[size_t(id)].name : nullptr;
  };
  // The three device changes are bracketed as one update.
  audio.BeginUpdate();
  if (const std::string* name = pick(outputs, patch.speakerId)) audio.SetOutputDeviceName(*name);
  if (const std::string* name = pick(outputs, patch.ringId)) audio.SetRingDeviceName(*name);
  if (const std::string* name = pick(inputs, patch.microphoneId)) audio.SetInputDeviceName(*name);
  audio.EndUpdate();
}

// Returns no list both when the parameter is absent and when it cannot be used, so a caller that
// needs the difference asks HasConfig2Param first, as DoDirectConfigPatch2 does.
std::optional<std::vector<std::string>> DecodeConfig2Values(const TCommandLine& cmd, const std::string& keyText) {
  if (!cmd.HasConfig2Param()) return std::nullopt;
  LogLine(TLogSystem::kMessage, "DoDirectConfigPatch2");
  std::string plain = BlowfishDecryptString(cmd.ParamValue("/CONFIG2="), keyText, "");
  if (plain.empty()) {
    LogLine(TLogSystem::kWarning, "DoDirectConfigPatch2 - the parameter does not decipher");
    return std::nullopt;
  }
  // Without a check of its own, the cipher can hand back noise for a wrong
  // key: only name=value lines of text pass.
  std::vector<std::string> lines;
  bool text = true;
  for (const std::string& piece : SplitText(plain, '\n')) {
    std::string line = piece;
    // Removes the CR of a CR LF line end, which would otherwise fail the control character test
    // below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The cast keeps bytes from 0x80 up from being negative, so names in UTF-8 pass, while a tab
    // or another control character fails the whole parameter.
    for (char c : line) text &= static_cast<unsigned char>(c) >= ' ' && c != 0x7F;
    text &= line.empty() || line.find('=') != std::string::npos;
    // lines takes its own copy, so the working copy can be wiped right after.
    if (!line.empty()) lines.push_back(line);
    explicit_bzero(line.data(), line.size());
  }
  explicit_bzero(plain.data(), plain.size());
  if (!text) {
    // The rejected lines may still hold parts of a password, so they are wiped before they are
    // released.
    for (std::string& line : lines) explicit_bzero(line.data(), line.size());
    LogLine(TLogSystem::kWarning, "DoDirectConfigPatch2 - the parameter is not a list of values");
    return std::nullopt;
  }
  return lines;
}

// Wipes the two secret members on whatever way the object ends, so early returns need no wiping of
// their own.
TWebPatchValues::~TWebPatchValues() {
  explicit_bzero(password.data(), password.size());
  explicit_bzero(session.data(), session.size());
}

TWebPatchSource::~TWebPatchSource() { explicit_bzero(httpPassword.data(), httpPassword.size()); }

// Fills out from name=value lines, Base64-decoded when decode is set, and then adds remembered
// fields from the store. A single undecodable value fails the whole call and leaves out empty, so
// no half-read login reaches the address.
bool ReadWebPatchValues(const std::vector<std::string>& values, bool decode, TSettingsModel& model,
                        TWebPatchValues& out) {
  const auto log = [](uint8_t level, const std::string& text) { ProgramLog().Log(level, "ST", text); };
  // The value of the first line named name (ignoring case); empty without one.
  const auto value = [&](const char* name, std::string& v) {
    v.clear();
    for (const std::string& line : values) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos || !SameText(line.substr(0, eq), name)) continue;
      // Only the first equals sign separates, so a password such as "a=b" or the padding at the
      // end of a Base64 value stays whole.
      v = line.substr(eq + 1);
      break;
    }
    if (!decode) return true;
    std::string raw;
    raw.swap(v);
    const bool ok = Base64Decode(raw, v);
    explicit_bzero(raw.data(), raw.size());
    return ok;
  };
  const bool valid = value("UserName", out.user) && value("AuthUsername", out.auth) &&
                     value("Displayname", out.display) && value("Password", out.password) &&
                     value("SessionID", out.session);
  if (!valid) {
    // Assigning fresh values below would release or reuse the buffers without clearing them, so
    // the secrets are wiped first.
    explicit_bzero(out.password.data(), out.password.size());
    explicit_bzero(out.session.data(), out.session.size());
    out = TWebPatchValues();
    log(TLogSystem::kWarning, "PatchAccountUseWeb - a value is not Base64");
    return false;
  }
  TMyRegistry& store = model.Store();
  const TSettings& vars = model.Vars;
  TStoreKeyGuard keep(store);
  if (vars.CustomLogin_Enabled && store.OpenKey("\\Accounts\\Account_0\\", false)) {
    // A stored field only fills a gap: a value given by the caller wins, and a field not marked as
    // remembered stays empty. The session id has no stored counterpart.
    const auto remembered = [&](bool remember, const char* name, std::string& v) {
      if (remember && v.empty()) v = store.ReadString(name, "");
    };
    remembered(vars.RememberUsername, "UserName", out.user);
    remembered(vars.RememberAuthUsername, "AuthUsername", out.auth);
    remembered(vars.RememberDisplayname, "Displayname", out.display);
    remembered(vars.RememberPassword, "Password", out.password);
  }
  log(TLogSystem::kMessage, "Params - Username=\"" + out.user + "\"");
  return true;
}

// Copies addresses and credentials out of the store in one go, so no key has to stay open during
// the fetches.
TWebPatchSource ReadWebPatchSource(TSettingsModel& model) {
  TWebPatchSource source;
  TMyRegistry& store = model.Store();
  TStoreKeyGuard keep(store);
  if (store.OpenKey("\\AutoProvisioning\\", false)) {
    source.httpUser = store.ReadString("HttpUsername", "");
    source.httpPassword = store.ReadString("HttpPassword", "");
    source.urls = BinaryLines(store, "FetchURLs");
  }
  return source;
}

// Takes the login from the caller's values and not from the store, as ExpandProvisioningAddress
// does. It knows sessionid but not lcid, so a "%%lcid%%" tag would stay in the address.
std::string ExpandWebPatchAddress(const std::string& address, const TWebPatchValues& v, const std::string& salt) {
  return ReplacePlaceholders(address,
                             {{"userid", v.user},
                              {"authusername", v.auth},
                              {"displayname", v.display},
                              {"password", v.password},
                              {"sessionid", v.session},
                              {"winuser", *ComputerInfoValue("winuser")},
                              {"winworkgroup", *ComputerInfoValue("winworkgroup")},
                              {"windomain", *ComputerInfoValue("windomain")},
                              {"wincomputername", *ComputerInfoValue("wincomputername")},
                              {"winlocalip", *ComputerInfoValue("winlocalip")}},
                             salt);
}

// Takes a decoded reply to the saved settings, or refuses it before the live store is changed. An
// empty fetched store, left when no address gave a readable reply, has no brand key and so ends as
// IllegalPartnerId.
void FinishWebPatch(TMyRegistry& fetched, TSettingsModel& model, TWebPatchResult& out, const std::string& source) {
  const auto log = [](uint8_t level, const std::string& text) { ProgramLog().Log(level, "ST", text); };
  TMyRegistry& store = model.Store();
  const bool proxyAllowed = ServerAllowed(store, fetched);
  bool partnerRight = false;
  if (fetched.OpenKey("\\Brand\\", false)) {
    partnerRight = fetched.ReadInteger("PartnerID", -1) == model.Vars.PartnerID;
    fetched.CloseKey();
  }
  if (!proxyAllowed) log(TLogSystem::kWarning, "ILLEGAL PROXY");
  if (!partnerRight) log(TLogSystem::kWarning, "ILLEGAL PARTNERID");
  if (!proxyAllowed || !partnerRight) {
    // Both faults are logged, but only one fits in the result, and the proxy comes first.
    out.result = proxyAllowed ? TWebPatch::IllegalPartnerId : TWebPatch::IllegalProxy;
    return;
  }
  CheckProvisionedValues(store, fetched, source, "PatchAccountUseWeb");
  // Remembered before the merge and reload, since afterwards the old language could no longer be
  // compared.
  const int32_t lcid = model.Vars.CurrentLCID;
  MergeRegistry(store, fetched, nullptr);
  {
    // What the user switched on or off while the program runs stays as it
    // is: a new configuration is no reason to unmute or leave DND.
    const TSettings before = model.Vars;
    // Replaces Vars as a whole, so the copy taken just before is the only source for putting the
    // five switches back. They are restored ahead of saving, so the saved state agrees with the
    // running one.
    model.LoadSettingsFromStore();
    TSettings& v = model.Vars;
    v.State_AA = before.State_AA;
    v.State_AC = before.State_AC;
    v.State_DND = before.State_DND;
    v.State_Mute = before.State_Mute;
    v.AnonymousCallsActivated = before.AnonymousCallsActivated;
  }
  out.languageChanged = model.Vars.CurrentLCID != lcid;
  out.result = model.SaveConfiguration(false) ? TWebPatch::Patched : TWebPatch::NotSaved;
  if (out.result == TWebPatch::NotSaved) log(TLogSystem::kError, "PatchAccountUseWeb - settings not saved");
}

TWebPatchResult PatchAccountUseWeb(const std::vector<std::string>& values, bool decode, TSettingsModel& model,
                                   const std::string& keyText, int timeoutMs, const std::string& rawReplyFile) {
  const auto log = [](uint8_t level, const std::string& text) { ProgramLog().Log(level, "ST", text); };
  log(TLogSystem::kMessage, "PatchAccountUseWeb");
  TWebPatchResult out;
  TWebPatchValues login;
  if (!ReadWebPatchValues(values, decode, model, login)) {
    out.result = TWebPatch::BadValues;
    return out;
  }
  out.userId = login.user;

  TMyRegistry fetched;
  std::string answered;
  const TWebPatchSource source = ReadWebPatchSource(model);
  const bool withAuth = !source.httpUser.empty() && !source.httpPassword.empty();
  // The first reply that can be decoded ends the search, even if FinishWebPatch then refuses it.
  // This differs from ImportConfigFromFetchUrls, which goes on to the next address after a
  // refusal.
  for (const std::string& address : source.urls) {
    fetched.Clear(true);
    const std::string url = ExpandWebPatchAddress(address, login, model.Vars.ParamSalt);
    // Logs the template and not the expanded url, so the login values filled into it do not reach
    // the log.
    log(TLogSystem::kMessage, "Fetching config from \"" + AddressForLog(address) + "\"");
    const THttpReply reply = HttpGet(url, timeoutMs, "Quorix", withAuth ? source.httpUser : std::string(),
                                     withAuth ? source.httpPassword : std::string());
    if (!reply.ok) {
      // The order decides the text: an oversized reply is named as such even when it came with an
      // HTTP status, and the two connection texts apply only without a status.
      log(TLogSystem::kWarning, reply.tooLarge               ? std::string("REPLY TOO LARGE")
                                : reply.status > 0           ? "HTTP-ERROR: " + std::to_string(reply.status)
                                : reply.timedOut             ? "CONNECTION LOST (" + reply.error + ")"
                                                             : "HOST UNREACHABLE (" + reply.error + ")");
      continue;
    }
    log(TLogSystem::kMessage, "Fetching config OK.");
    log(TLogSystem::kMessage, "Download size = " + std::to_string(reply.body.size()) + " bytes");
    if (!rawReplyFile.empty()) SaveProvisioningReply(rawReplyFile, reply.body);
    if (DecodeProvisioningReply(reply.body, keyText, fetched)) {
      log(TLogSystem::kMessage, "READING AUTOPROVISIONING DATA OK");
      if (url.rfind("http://", 0) == 0) log(TLogSystem::kWarning, "PatchAccountUseWeb - provisioning over plain http");
      answered = reply.finalUrl;
      break;
    }
    // A failed load may have left some values behind; without this clearing they would reach
    // FinishWebPatch when this was the last address.
    fetched.Clear(true);
    log(TLogSystem::kWarning, "ERROR READING AUTOPROVISIONING DATA");
  }
  FinishWebPatch(fetched, model, out, answered);
  return out;
}

TDirectPatch DoDirectConfigPatch2(const TCommandLine& cmd, TSettingsModel& model, const std::string& keyText,
                                  TWebPatchResult* result, int timeoutMs) {
  if (!cmd.HasConfig2Param()) return TDirectPatch::None;
  std::optional<std::vector<std::string>> values = DecodeConfig2Values(cmd, keyText);
  if (!values) return TDirectPatch::BadParameter;
  TWebPatchResult patched = PatchAccountUseWeb(*values, true, model, keyText, timeoutMs,
                                               cmd.HasOption("log") ? kFetchedForValuesReplyFile : "");
  // The decoded parameter lines may contain the password and session id and are not needed after
  // the patch. The destructor of TWebPatchValues covers only its own copies.
  for (std::string& line : *values) explicit_bzero(line.data(), line.size());
  if (result) *result = patched;
  // Each result but Patched becomes Refused here, NotSaved included; a caller that needs the exact
  // reason passes result.
  return patched.result == TWebPatch::Patched ? TDirectPatch::Imported : TDirectPatch::Refused;
}

// Blanks the login fields the user has not chosen to have remembered, so that a freshly imported
// configuration does not fill them in. Returns whether custom login is on, which is also true when
// the account key is missing and nothing was written. Only the store changes; Vars and the saved
// file are left to the caller.
bool PatchAccount4CustomLoginAfterInitialImport(TSettingsModel& model) {
  const TSettings& vars = model.Vars;
  if (!vars.CustomLogin_Enabled) return false;
  ProgramLog().Log(TLogSystem::kMessage, "ST", "PatchAccount4CustomLoginAfterInitialImport");
  TMyRegistry& store = model.Store();
  TStoreKeyGuard keep(store);
  // Uses the active account's index, so with AccountIndex 2 the key is Account_2, unlike the
  // remembered values in ReadWebPatchValues, which come from Account_0.
  if (!store.OpenKey("\\Accounts\\Account_" + std::to_string(vars.AccountIndex) + "\\", false)) return true;
  const std::pair<bool, const char*> fields[] = {{vars.RememberUsername, "UserName"},
                                                 {vars.RememberAuthUsername, "AuthUsername"},
                                                 {vars.RememberDisplayname, "Displayname"},
                                                 {vars.RememberPassword, "Password"}};
  for (const auto& [remember, name] : fields)
    if (!remember) store.WriteString(name, "");
  return true;
}

}  // namespace quorix::foundation
