#include "quorix/foundation/config_imports.h"

#include <cstdio>
#include <filesystem>

#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"

namespace qx {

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

}  // namespace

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

}  // namespace qx
