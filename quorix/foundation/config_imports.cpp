#include "quorix/foundation/config_imports.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::foundation {

namespace {

constexpr char kSource[] = "IMPORT";

void LogLine(uint8_t level, const std::string& text) { ProgramLog().Log(level, kSource, text); }

bool ServerAllowed(TMyRegistry& settings, TMyRegistry& reply) {
  std::string allowed;
  if (settings.OpenKey("\\AutoProvisioning\\", false)) {
    TMemoryStream bytes;
    if (settings.ReadBinaryData("AllowedPatchProxies", bytes)) allowed = bytes.Text();
    settings.CloseKey();
  }
  std::vector<std::string> list;
  for (std::string line : SplitText(allowed, '\n')) {
    line = TrimText(line);
    if (!line.empty()) list.push_back(line);
  }
  if (list.empty() || !reply.OpenKey("\\Accounts\\Account_0\\", false)) return true;
  const std::string server = reply.ReadString("Server", "");
  reply.CloseKey();
  for (const std::string& entry : list)
    if (SameText(entry, server)) return true;
  return false;
}

// A strict decimal integer in [lo, hi]; an absent key gives def.
bool IniNumber(const TIniTable& ini, const std::string& section, const std::string& key, int64_t def, int64_t lo,
               int64_t hi, int64_t& out) {
  if (!ini.ValueExists(section, key)) {
    out = def;
    return true;
  }
  const std::string text = TrimText(TextBetween(ini.ReadString(section, key, ""), '"', '"'));
  if (text.empty()) return false;
  size_t used = 0;
  try {
    out = std::stoll(text, &used, 10);
  } catch (const std::exception&) {
    return false;
  }
  return used == text.size() && out >= lo && out <= hi;
}

bool StoreBool(TMyRegistry& store, const std::string& key, const std::string& name, bool def) {
  if (!store.OpenKey(key, false)) return def;
  const bool v = store.ReadBool(name, def);
  store.CloseKey();
  return v;
}

}  // namespace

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
  const std::pair<const char*, std::string> fields[] = {
      {"userid", user}, {"authusername", auth}, {"displayname", display}, {"password", password},
      {"winuser", *ComputerInfoValue("winuser")}, {"winworkgroup", *ComputerInfoValue("winworkgroup")},
      {"windomain", *ComputerInfoValue("windomain")}, {"wincomputername", *ComputerInfoValue("wincomputername")},
      {"winlocalip", *ComputerInfoValue("winlocalip")}, {"lcid", std::to_string(model.Vars.CurrentLCID)}};
  std::string out = address;
  for (const auto& [name, value] : fields) {
    const std::string tag = std::string("%%") + name + "%%";
    const std::string upper = StoreUpper(out);
    const size_t at = upper.find(StoreUpper(tag));
    if (at == std::string::npos) continue;
    const std::string enciphered = value.empty() ? std::string() : EncryptParamForUrl(value, model.Vars.ParamSalt);
    out.replace(at, tag.size(), enciphered);
  }
  explicit_bzero(password.data(), password.size());
  return out;
}

TProvisionResult ImportConfigFromWeb(const std::string& address, TSettingsModel& model, const std::string& keyText,
                                     std::unique_ptr<TMyRegistry>* backup, int timeoutMs) {
  const std::string url = ExpandProvisioningAddress(address, model);
  if (url.empty()) return TProvisionResult::StreamError;
  const size_t query = url.find('?');
  LogLine(TLogSystem::kMessage, "ImportConfigFromWeb: \"" + (query == std::string::npos ? url : url.substr(0, query) + "?...") + "\"");
  if (url.rfind("http://", 0) == 0)
    LogLine(TLogSystem::kWarning, "ImportConfigFromWeb - provisioning over plain http");
  std::string user, password;
  if (model.Store().OpenKey("\\AutoProvisioning\\", false)) {
    user = model.Store().ReadString("HttpUsername", "");
    password = model.Store().ReadString("HttpPassword", "");
    model.Store().CloseKey();
  }
  const bool withAuth = !user.empty() && !password.empty();
  THttpReply reply = HttpGet(url, timeoutMs, "Quorix", withAuth ? user : std::string(), withAuth ? password : std::string());
  explicit_bzero(password.data(), password.size());
  if (!reply.ok) {
    LogLine(TLogSystem::kWarning, "ImportConfigFromWeb - fetch failed (HTTP " + std::to_string(reply.status) + ")");
    reply.body.clear();
  }
  return ApplyProvisioningReply(reply.body, model, keyText, backup);
}

TDirectPatch DoDirectConfigPatch(const TCommandLine& cmd, TSettingsModel& model, const std::string& keyText,
                                 std::unique_ptr<TMyRegistry>* backup, int timeoutMs) {
  if (!cmd.HasConfigParam()) return TDirectPatch::None;
  LogLine(TLogSystem::kMessage, "DoDirectConfigPatch");
  std::string address;
  if (!Base64Decode(cmd.ParamValue("/CONFIG="), address) || address.empty()) {
    LogLine(TLogSystem::kWarning, "DoDirectConfigPatch - the parameter is not Base64");
    return TDirectPatch::BadParameter;
  }
  return ImportConfigFromWeb(address, model, keyText, backup, timeoutMs) == TProvisionResult::Success
             ? TDirectPatch::Imported
             : TDirectPatch::Refused;
}

const char* const kDefaultIniPatchKey =
    "{5D3C8A51-0F2B-4E7A-9C61-7B2E4A90D1F3}{A8E41C07-6B9D-42F5-8E13-2C7F90B6D54A}";

std::string IniPatchFileName(const std::string& folder, const std::string& program, uint32_t phoneId) {
  std::string name = folder + "/" + program;
  if (phoneId > 0) name += "_" + std::to_string(phoneId);
  return name + ".ini";
}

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
  int64_t sipPort, rtpPort, port, outboundPort, speaker, mic, ring, attSpeaker, attMic;
  const bool valid = IniNumber(ini, "COMMON", "LocalSipPort", -1, -1, 65535, sipPort) &&
                     IniNumber(ini, "COMMON", "LocalRtpPort", -1, -1, 65535, rtpPort) &&
                     IniNumber(ini, kAcc, "Port", 5060, 0, 65535, port) &&
                     IniNumber(ini, kAcc, "OutboundProxyServerPort", 0, 0, 65535, outboundPort) &&
                     IniNumber(ini, "AUDIO", "SpeakerAudioDeviceID", -1, -1, INT32_MAX, speaker) &&
                     IniNumber(ini, "AUDIO", "MicrophoneAudioDeviceID", -1, -1, INT32_MAX, mic) &&
                     IniNumber(ini, "AUDIO", "RingAudioDeviceID", -1, -1, INT32_MAX, ring) &&
                     IniNumber(ini, "AUDIO", "AttenuationSpeaker", 100, 0, 100, attSpeaker) &&
                     IniNumber(ini, "AUDIO", "AttenuationMicrophone", 100, 0, 100, attMic);
  if (!valid) {
    LogLine(TLogSystem::kWarning, "Patching refused: a number in \"" + iniFile + "\" is not valid");
    return TIniPatch::Invalid;
  }
  auto acc = [&](const char* key) { return TextBetween(ini.ReadString(kAcc, key, ""), '"', '"'); };
  std::string forced;
  if (store.OpenKey("\\Brand\\", false)) {
    forced = store.ReadString("PatchIniForceSipProxy", "");
    store.CloseKey();
  }
  std::string iniKey = kDefaultIniPatchKey;
  if (store.OpenKey("\\Brand\\", false)) {
    iniKey = store.ReadString("IniPatchKey", iniKey);
    store.CloseKey();
  }
  std::string password = Des3DecryptString(acc("Password"), iniKey);

  store.DeleteKey("\\Accounts\\Account_0");
  store.OpenKey("\\Accounts\\Account_0", true);
  store.WriteString("DisplayName", acc("DisplayName"));
  store.WriteString("Username", acc("Username"));
  store.WriteString("AuthUsername", acc("AuthorizationUsername"));
  store.WriteString("Realm", acc("DomainRealm"));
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
  model.LoadSettingsFromStore();

  TSettings& v = model.Vars;
  if (sipPort >= 0) {
    v.UseLocalSipPort = true;
    v.LocalSipPort = static_cast<int32_t>(sipPort);
  }
  if (rtpPort >= 0) {
    v.UseLocalRtpPort = true;
    v.LocalRtpPort = static_cast<int32_t>(rtpPort);
  }
  if (ini.ValueExists("COMMON", "StunServer")) v.StunServer = ini.ReadString("COMMON", "StunServer", "");
  if (ini.ValueExists("COMMON", "SetStunServer")) v.UseStunServer = ini.ReadBool("COMMON", "SetStunServer", false);
  v.PlayRingBack = ini.ReadBool("AUDIO", "PlayRingBack", true);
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
  if (!LoadRegistryFile(aprFile, imported, StoreKeyText(), kStoreFileMarker)) {
    // Kept aside for a look, never merged and never read again.
    std::filesystem::rename(aprFile, aprFile + ".bad", ec);
    LogLine(TLogSystem::kError, "ImportAppApr - Unreadable file, renamed to \"" + aprFile + ".bad\"");
    return TAprImport::Unreadable;
  }
  MergeRegistry(model.Store(), imported, nullptr);
  model.LoadSettingsFromStore();
  // Saved before the file goes, so no later refusal of the start loses it.
  if (!model.SaveConfiguration(true)) {
    LogLine(TLogSystem::kError, "ImportAppApr - Settings not saved, file kept: \"" + aprFile + "\"");
    return TAprImport::NotSaved;
  }
  LogLine(TLogSystem::kMessage, "ImportAppApr - Done");
  if (!std::filesystem::remove(aprFile, ec) && ec)
    LogLine(TLogSystem::kError, "ImportAppApr - Error deleting file: \"" + aprFile + "\"");
  return TAprImport::Imported;
}

const char* ProvisionResultText(TProvisionResult result) {
  switch (result) {
    case TProvisionResult::Success: return "ImportConfigFromWeb - SUCCESS";
    case TProvisionResult::StreamError: return "ImportConfigFromWeb - STREAM ERROR";
    case TProvisionResult::NoBrand: return "ImportConfigFromWeb - NO BRAND";
    case TProvisionResult::NoPartnerId: return "ImportConfigFromWeb - NO PARTNERID";
    case TProvisionResult::WrongPartnerId: return "ImportConfigFromWeb - WRONG PARTNERID";
    case TProvisionResult::BadProxy: return "ImportConfigFromWeb - BAD PROXY";
  }
  return "";
}

TProvisionResult ApplyProvisioningReply(const std::string& reply, TSettingsModel& model, const std::string& keyText,
                                        std::unique_ptr<TMyRegistry>* backup) {
  auto done = [](TProvisionResult r) {
    LogLine(r == TProvisionResult::Success ? TLogSystem::kMessage : TLogSystem::kWarning, ProvisionResultText(r));
    return r;
  };
  LogLine(TLogSystem::kMessage, "Download size = " + std::to_string(reply.size()) + " bytes");
  TMyRegistry fetched;
  TMemoryStream source(reply), plain;
  if (reply.size() < 3 ||
      !DecryptStoreStream(source, plain, keyText, reply.substr(0, 3), kStoreFileMarker) ||
      (plain.Seek(0), !fetched.LoadFromStream(plain)))
    return done(TProvisionResult::StreamError);
  if (!fetched.OpenKey("\\Brand\\", false)) return done(TProvisionResult::NoBrand);
  const bool hasPartner = fetched.ValueExists("PartnerID");
  const int32_t partner = fetched.ReadInteger("PartnerID", -1);
  fetched.CloseKey();
  if (!hasPartner) return done(TProvisionResult::NoPartnerId);
  if (partner != model.Vars.PartnerID) return done(TProvisionResult::WrongPartnerId);
  if (!ServerAllowed(model.Store(), fetched)) return done(TProvisionResult::BadProxy);

  TMemoryStream before;
  MergeRegistry(model.Store(), fetched, &before);
  const bool keepFile = before.Size() > 0 && backup;
  if (keepFile) {
    *backup = std::make_unique<TMyRegistry>();
    before.Seek(0);
    (*backup)->LoadFromStream(before);
  }
  model.LoadSettingsFromStore();
  if (!keepFile && !model.SaveConfiguration(true))
    LogLine(TLogSystem::kError, "ImportConfigFromWeb - Settings not saved");
  return done(TProvisionResult::Success);
}

}  // namespace quorix::foundation
