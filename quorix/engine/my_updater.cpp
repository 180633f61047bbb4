#include "quorix/engine/my_updater.h"

#include <unistd.h>

#include <QMetaObject>
#include <QPointer>
#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <charconv>

#include "platform/paths.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/http_transfer.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/update_archive.h"

namespace quorix::engine {

using foundation::TLogSystem;

namespace {

constexpr const char* kUpdatesKey = "\\Updates\\";
constexpr int64_t kMaxSignatureBytes = 4096;
constexpr size_t kMaxNodes = 20000;
constexpr int kMaxDepth = 64;
constexpr int kMaxClientSize = 10000;

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "UPD", text);
}

// The description as a small tree of elements.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<size_t> children;
};

bool BuildTree(const std::string& xml, std::vector<Node>& nodes) {
  QXmlStreamReader reader(QByteArray::fromRawData(xml.data(), qsizetype(xml.size())));
  std::vector<size_t> open;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::StartElement: {
        if (nodes.size() >= kMaxNodes || int(open.size()) >= kMaxDepth) return false;
        // One root only.
        if (open.empty() && !nodes.empty()) return false;
        Node node;
        node.name = reader.name().toString().toStdString();
        for (const QXmlStreamAttribute& a : reader.attributes())
          node.attributes.emplace_back(a.name().toString().toStdString(), a.value().toString().toStdString());
        nodes.push_back(std::move(node));
        if (!open.empty()) nodes[open.back()].children.push_back(nodes.size() - 1);
        open.push_back(nodes.size() - 1);
        break;
      }
      case QXmlStreamReader::EndElement:
        if (!open.empty()) open.pop_back();
        break;
      case QXmlStreamReader::Characters:
        if (!open.empty()) nodes[open.back()].text += reader.text().toString().toStdString();
        break;
      default: break;
    }
  }
  return !reader.hasError() && !nodes.empty();
}

const Node* Child(const std::vector<Node>& nodes, const Node* parent, const std::string& name) {
  if (!parent) return nullptr;
  for (size_t i : parent->children)
    if (nodes[i].name == name) return &nodes[i];
  return nullptr;
}

const std::string* Attribute(const Node* node, const std::string& name) {
  if (!node) return nullptr;
  for (const auto& [n, v] : node->attributes)
    if (n == name) return &v;
  return nullptr;
}

int IntAttribute(const Node* node, const std::string& name, int def) {
  const std::string* v = Attribute(node, name);
  if (!v) return def;
  const std::string t = foundation::TrimText(*v);
  int value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return t.empty() || ec != std::errc() || end != t.data() + t.size() ? def : value;
}

bool BoolAttribute(const Node* node, const std::string& name, bool def) {
  const std::string* v = Attribute(node, name);
  if (!v) return def;
  const std::string t = foundation::LowerAscii(foundation::TrimText(*v));
  if (t == "true" || t == "1" || t == "yes") return true;
  if (t == "false" || t == "0" || t == "no") return false;
  return def;
}

// A text of the "Strings" child: its attribute, else a child element's text.
std::string StringEntry(const std::vector<Node>& nodes, const Node* strings, const std::string& name) {
  if (const std::string* v = Attribute(strings, name)) return *v;
  if (const Node* n = Child(nodes, strings, name)) return foundation::TrimText(n->text);
  return {};
}

std::vector<std::string> Urls(const std::vector<Node>& nodes, const Node* download, const std::string& kind) {
  std::vector<std::string> out;
  if (!download) return out;
  for (size_t i : download->children) {
    if (nodes[i].name != kind) continue;
    if (const std::string* url = Attribute(&nodes[i], "url"); url && !foundation::TrimText(*url).empty())
      out.push_back(foundation::TrimText(*url));
  }
  return out;
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

bool ParseUpdateDescription(const std::string& xml, int lcid, TUpdateDescription& out) {
  std::vector<Node> nodes;
  if (!BuildTree(xml, nodes)) return false;
  const Node* root = &nodes[0];
  TUpdateDescription d;
  d.updater = IntAttribute(root, "updater", -1);
  d.application = IntAttribute(root, "application", -1);
  d.active = BoolAttribute(root, "active", false);
  d.optional = BoolAttribute(root, "optional", true);
  const Node* download = Child(nodes, root, "Download");
  d.updaterUrls = Urls(nodes, download, "Updater");
  d.applicationUrls = Urls(nodes, download, "Application");
  const Node* info = Child(nodes, root, "UserInfo");
  const Node* lang = Child(nodes, info, "LANG_" + std::to_string(lcid));
  if (!lang) lang = Child(nodes, info, "LANG_0");
  if (lang) {
    d.haveLanguage = true;
    const Node* browser = Child(nodes, lang, "Browser");
    d.width = IntAttribute(browser, "width", 400);
    d.height = IntAttribute(browser, "height", 200);
    if (d.width <= 0 || d.width > kMaxClientSize) d.width = 400;
    if (d.height <= 0 || d.height > kMaxClientSize) d.height = 200;
    if (const std::string* url = Attribute(browser, "url")) d.pageUrl = foundation::TrimText(*url);
    const Node* strings = Child(nodes, lang, "Strings");
    d.okCaption = StringEntry(nodes, strings, "btnOK");
    d.cancelCaption = StringEntry(nodes, strings, "btnCancel");
    d.hintUpdater = StringEntry(nodes, strings, "DownloadHintUpdater");
    d.hintApplication = StringEntry(nodes, strings, "DownloadHintApplication");
  }
  out = std::move(d);
  return true;
}

bool UpdateDue(bool force, bool active, int installedApplication, int offeredApplication) {
  return force || (active && installedApplication < offeredApplication);
}

std::string UpdateOfferIdentity(const TUpdateDescription& description) {
  std::string identity = std::to_string(description.application);
  for (const std::string& url : description.updaterUrls) identity += " updater=" + url;
  for (const std::string& url : description.applicationUrls) identity += " application=" + url;
  return identity;
}

// ---- The control ------------------------------------------------------------------

TMyUpdater::TMyUpdater(TUpdaterContext context, QObject* parent)
    : QObject(parent), m_context(std::move(context)), m_urls(&m_context.settings.Store(), &m_context.settings.Vars) {
  const foundation::TProgramPlace place = foundation::CurrentProgramPlace();
  m_folder = WithSlash(m_context.programFolder.empty() ? place.folder : m_context.programFolder);
  if (m_context.programFile.empty()) m_context.programFile = qx::baseName(place.path);
  if (!m_context.programArguments) m_context.programArguments = foundation::ProgramCommandLine().Params();
  if (m_context.agent.empty())
    m_context.agent = m_context.settings.Vars.ProductName.empty() ? "Quorix" : m_context.settings.Vars.ProductName;
  // A package manager's installation cannot be replaced by its user.
  m_writable = qx::isDirWritable(m_folder);
  if (m_context.settings.Vars.Updates_Enabled && !m_writable)
    Log("Updates are off: this user cannot write the installation " + m_folder, TLogSystem::kWarning);
  if (m_context.windows) {
    QPointer<TMyUpdater> self(this);
    m_context.windows->SetCancelHandler([self] {
      if (self) self->CancelDownload();
    });
  }
  ApplyUpdateResult();
}

TMyUpdater::~TMyUpdater() {
  m_reply.reset();
  if (m_context.windows) m_context.windows->SetCancelHandler({});
}

bool TMyUpdater::UpdatesEnabled() const { return m_context.settings.Vars.Updates_Enabled && m_writable; }

std::string TMyUpdater::PublicKey() const {
  const std::string& key = m_context.settings.Vars.Updates_PublicKey;
  return key.empty() ? foundation::kReleasePublicKeyBase64 : key;
}

TUpdateOutcome TMyUpdater::Outcome() const {
  TUpdateOutcome o;
  o.updateDue = m_offered;
  o.optional = m_description.optional;
  o.archiveObtained = m_done;
  o.version = std::to_string(m_description.application);
  return o;
}

void TMyUpdater::LoadAddresses(const std::vector<std::string>& urls) { m_addresses.assign(urls.begin(), urls.end()); }

void TMyUpdater::StartCheck(bool interactive) {
  if (m_phase != 0) {
    Log("An update check is already running");
    return;
  }
  if (!m_writable) {
    Log("No update check: this user cannot write the installation " + m_folder, TLogSystem::kWarning);
    return;
  }
  const foundation::TSettings& v = m_context.settings.Vars;
  m_installedUpdater = v.VersionUpdater;
  m_installedApplication = v.VersionApplication;
  foundation::TMemoryStream config(v.Updates_Config);
  m_urls.Ini().Clear();
  m_urls.LoadFromStream(&config);
  LoadAddresses(m_urls.Ini().Keys("URLS"));
  m_interactive = interactive;
  m_phase = 1;
  m_done = false;
  m_refused = false;
  m_unsafe = false;
  Log(std::string("Update check") + (interactive ? " (asked by the user)" : "") + (m_force ? ", forced" : ""));
  PostNextRequest();
}

void TMyUpdater::PostNextRequest() {
  QMetaObject::invokeMethod(
      this, [this] { NextRequest(); }, Qt::QueuedConnection);
}

void TMyUpdater::PostFinished() {
  // Said once per check, and only when nothing came in place of the refused archive.
  const bool unsafe = m_unsafe && !m_done;
  const bool refused = m_refused && !m_done;
  m_refused = false;
  m_unsafe = false;
  // A signed archive that cannot be installed never will be: the offer is
  // not made again.
  if (unsafe) RefuseOffer(UpdateOfferIdentity(m_description), TUpdateRefusal::kUnsafe);
  QMetaObject::invokeMethod(
      this,
      [this, refused, unsafe] {
        if (refused && !unsafe && m_context.refused) m_context.refused(TUpdateRefusal::kNotSigned);
        if (m_context.finished) m_context.finished(Outcome());
      },
      Qt::QueuedConnection);
}

void TMyUpdater::PostRefused(TUpdateRefusal why) {
  QMetaObject::invokeMethod(
      this,
      [this, why] {
        if (m_context.refused) m_context.refused(why);
      },
      Qt::QueuedConnection);
}

std::string TMyUpdater::RefusedOffer() const {
  foundation::TMyRegistry& store = m_context.settings.Store();
  foundation::TStoreKeyGuard guard(store);
  return store.OpenKey(kUpdatesKey, false) ? store.ReadString(kRefusedOfferValue, std::string()) : std::string();
}

void TMyUpdater::RefuseOffer(const std::string& identity, TUpdateRefusal why) {
  {
    foundation::TMyRegistry& store = m_context.settings.Store();
    foundation::TStoreKeyGuard guard(store);
    if (store.OpenKey(kUpdatesKey, true)) store.WriteString(kRefusedOfferValue, identity);
  }
  m_context.settings.SaveConfiguration(false);
  Log("Update offer refused, not offered again until its archive changes: " + identity, TLogSystem::kWarning);
  PostRefused(why);
}

void TMyUpdater::NextRequest() {
  if (m_phase == 0 || m_reply) return;
  if (m_addresses.empty()) {
    // An empty list fails like one whose addresses all failed.
    HttpError("no address to try");
    return;
  }
  const std::string entry = m_addresses.front();
  m_addresses.pop_front();
  const std::string url = m_phase == 1 ? m_urls.GetUrl(entry) : entry;
  m_fetchingSignature = false;
  m_archive.clear();
  m_archiveUrl = url;
  StartGet(url);
}

void TMyUpdater::StartGet(const std::string& url) {
  const QUrl address(QString::fromStdString(url));
  const QString scheme = address.scheme().toLower();
  if (!address.isValid() || address.host().isEmpty() || (scheme != "http" && scheme != "https")) {
    HttpError("not an http or https address: " + url);
    return;
  }
  const int64_t limit = m_phase == 1          ? m_context.maxDescriptionBytes
                        : m_fetchingSignature ? kMaxSignatureBytes
                                              : m_context.maxArchiveBytes;
  foundation::THttpRequest request;
  request.url = address.toString(QUrl::FullyEncoded).toStdString();
  request.agent = m_context.agent;
  request.noCacheHeaders = true;
  request.transferTimeoutMs = m_context.transferTimeoutMs;
  request.maxBytes = limit;
  m_abort = Abort::None;
  // The module is opened with the first fetch: a phone that never looks
  // for an update runs none of Qt's network code.
  m_reply = foundation::HttpStart(request);
  const bool archive = m_phase >= 2 && !m_fetchingSignature;
  if (archive) m_reply->onProgress = [this](int64_t received, int64_t total) { HttpProgress(received, total); };
  m_reply->onFinished = [this] { ReplyFinished(); };
}

void TMyUpdater::ReplyFinished() {
  // Freed after this call: the callback runs inside the transfer.
  const std::unique_ptr<foundation::THttpTransfer> reply = std::move(m_reply);
  const Abort abort = m_abort;
  m_abort = Abort::None;
  const std::string url = QUrl(QString::fromStdString(reply->FinalUrl())).toString().toStdString();
  if (abort == Abort::Cancel) {
    DownloadAborted();
    return;
  }
  if (reply->TooLarge()) {
    HttpError(url + ": the reply is too large");
    return;
  }
  const int status = reply->Status();
  // Before the transfer's error: an error status is one.
  if (m_fetchingSignature && status / 100 == 4) {
    // The server has the archive but no signature for it.
    m_refused = true;
    HttpError(m_archiveUrl + " refused: its signature is not there (" + url + ": HTTP status " +
              std::to_string(status) + ")");
    return;
  }
  if (reply->Error() != foundation::THttpError::kNone) {
    HttpError(url + ": " + foundation::HttpFailureText(*reply));
    return;
  }
  if (status / 100 != 2) {
    HttpError(url + ": HTTP status " + std::to_string(status));
    return;
  }
  const QByteArray& body = reply->Body();
  std::string bytes(body.constData(), size_t(body.size()));
  if (m_phase == 1) {
    HttpDone(bytes);
    return;
  }
  if (!m_fetchingSignature) {
    // The archive is only taken with its signature.
    m_archive = std::move(bytes);
    m_fetchingSignature = true;
    StartGet(m_archiveUrl + foundation::kSignatureSuffix);
    return;
  }
  m_fetchingSignature = false;
  const foundation::TSignatureCheck check = foundation::VerifyArchiveSignature(m_archive, bytes, PublicKey());
  if (check != foundation::TSignatureCheck::Valid) {
    m_archive.clear();
    m_refused = true;
    HttpError(m_archiveUrl + " refused: " + foundation::SignatureCheckText(check));
    return;
  }
  Log(m_archiveUrl + ": signature valid");
  if (std::string why; m_phase == 3 && !foundation::CheckArchiveEntries(m_archive, why)) {
    // Signed, but it could not be installed as it is.
    m_archive.clear();
    m_unsafe = true;
    HttpError(m_archiveUrl + " refused: " + why);
    return;
  }
  std::string archive = std::move(m_archive);
  m_archive = std::move(bytes);  // the signature, saved beside the application archive
  HttpDone(archive);
}

void TMyUpdater::HttpDone(const std::string& body) {
  switch (m_phase) {
    case 1: {
      TUpdateDescription description;
      if (!ParseUpdateDescription(body, m_context.settings.Vars.CurrentLCID, description)) {
        HttpError("the update description does not parse");
        return;
      }
      m_description = std::move(description);
      EvaluateDescription();
      return;
    }
    case 2:
      if (std::string why; !foundation::CheckArchiveEntries(body, why)) {
        Log("The updater archive " + m_archiveUrl + " is refused: " + why, TLogSystem::kError);
        m_unsafe = true;
      } else if (InstallUpdaterArchive(body)) {
        m_installedUpdater = m_description.updater;
        LoadAddresses(m_description.applicationUrls);
        m_phase = 3;
        PostNextRequest();
        return;
      }
      m_phase = 0;
      if (m_context.windows) m_context.windows->CloseProgress();
      PostFinished();
      return;
    case 3: {
      if (m_context.windows) m_context.windows->CloseProgress();
      const std::string signature = std::move(m_archive);
      m_archive.clear();
      if (SaveApplicationArchive(body, signature)) {
        m_installedUpdater = m_description.updater;
        m_installedApplication = m_description.application;
        m_done = true;
      }
      m_phase = 0;
      PostFinished();
      return;
    }
    default: return;
  }
}

void TMyUpdater::HttpError(const std::string& text) {
  Log("Update: " + text, TLogSystem::kWarning);
  m_fetchingSignature = false;
  m_archive.clear();
  if (m_phase == 0) return;
  if (!m_addresses.empty()) {
    PostNextRequest();
    return;
  }
  if (m_phase == 1 && m_interactive) {
    // Asked for: the user hears why no answer came.
    m_interactive = false;
    QMetaObject::invokeMethod(
        this,
        [this, text] {
          if (m_context.checkFailed) m_context.checkFailed(text);
        },
        Qt::QueuedConnection);
  }
  if (m_phase == 2 && m_installedApplication < m_description.application) {
    // Without a new updater the installed one unpacks the application.
    LoadAddresses(m_description.applicationUrls);
    m_phase = 3;
    PostNextRequest();
    return;
  }
  if (m_context.windows) {
    m_context.windows->CancelProgress();
  } else {
    QMetaObject::invokeMethod(
        this, [this] { CancelDownload(); }, Qt::QueuedConnection);
  }
}

void TMyUpdater::HttpProgress(int64_t received, int64_t total) {
  if ((m_phase != 2 && m_phase != 3) || !m_context.windows) return;
  const int percent = total > 0 ? int(std::clamp<int64_t>(received * 100 / total, 0, 100)) : 0;
  m_context.windows->ShowProgress(m_phase == 2 ? m_description.hintUpdater : m_description.hintApplication, percent);
}

void TMyUpdater::EvaluateDescription() {
  const TUpdateDescription& d = m_description;
  if (!UpdateDue(m_force, d.active, m_installedApplication, d.application)) {
    Log("No update: installed " + std::to_string(m_installedApplication) + ", offered " +
        std::to_string(d.application) + (d.active ? "" : " (not active)"));
    m_phase = 0;
    if (m_interactive) {
      m_interactive = false;
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (m_context.upToDate) m_context.upToDate();
          },
          Qt::QueuedConnection);
    }
    return;
  }
  if (!m_force && UpdateOfferIdentity(d) == RefusedOffer()) {
    Log("Update " + std::to_string(d.application) +
        " is not offered again: its archive was refused, and the offer names the same archives");
    m_phase = 0;
    // Asked for, the user hears why nothing is offered.
    if (m_interactive) PostRefused(TUpdateRefusal::kUnsafe);
    m_interactive = false;
    return;
  }
  m_offered = true;
  m_done = false;
  if (d.pageUrl.empty() || !m_context.windows) {
    Log("Update " + std::to_string(d.application) + " is due, but there is no page to offer it on",
        TLogSystem::kWarning);
    m_phase = 0;
    return;
  }
  Log("Update " + std::to_string(d.application) + " offered" + (d.optional ? "" : " (mandatory)"));
  TUpdaterUserInfo info;
  info.url = d.pageUrl;
  info.width = d.width;
  info.height = d.height;
  info.okCaption = d.okCaption;
  info.cancelCaption = d.cancelCaption;
  info.version = d.application;
  info.mandatory = !d.optional;
  info.declineEnds =
      info.mandatory && MandatoryUpdateEndsProgram(m_context.settings.Store(), std::to_string(d.application));
  QPointer<TMyUpdater> self(this);
  m_context.windows->ShowUserInfo(info, [self](bool accepted) {
    if (self) self->UserInfoClosed(accepted);
  });
}

void TMyUpdater::UserInfoClosed(bool accepted) {
  if (m_phase != 1) return;
  if (!accepted) {
    Log("Update declined");
    m_phase = 0;
    PostFinished();
    return;
  }
  if (m_installedUpdater < m_description.updater) {
    LoadAddresses(m_description.updaterUrls);
    m_phase = 2;
  } else {
    LoadAddresses(m_description.applicationUrls);
    m_phase = 3;
  }
  PostNextRequest();
}

void TMyUpdater::CancelDownload() {
  if (m_reply) {
    m_abort = Abort::Cancel;
    m_reply->Abort();
    return;
  }
  if (m_phase == 0) {
    if (m_context.windows && m_context.windows->ProgressShowing()) m_context.windows->CloseProgress();
    return;
  }
  DownloadAborted();
}

void TMyUpdater::DownloadAborted() {
  if (m_context.windows && m_context.windows->ProgressShowing()) m_context.windows->CloseProgress();
  m_done = false;
  m_phase = 0;
  m_fetchingSignature = false;
  m_archive.clear();
  PostFinished();
}

bool TMyUpdater::InstallUpdaterArchive(const std::string& archive) {
  std::string error;
  if (!foundation::InstallArchive(archive, m_folder, error)) {
    Log("The updater archive was not installed: " + error, TLogSystem::kError);
    return false;
  }
  Log("Updater " + std::to_string(m_description.updater) + " installed");
  return true;
}

bool TMyUpdater::SaveApplicationArchive(const std::string& archive, const std::string& signature) {
  const std::string& configured = m_context.settings.Vars.UpdaterArchivFilename;
  const std::string name = configured.empty() ? kDefaultArchiveName : configured;
  const std::string path = m_folder + name;
  const bool ok = foundation::WriteFileAtomic(path, std::vector<uint8_t>(archive.begin(), archive.end()), 0600) &&
                  foundation::WriteFileAtomic(path + foundation::kSignatureSuffix,
                                              std::vector<uint8_t>(signature.begin(), signature.end()), 0600);
  if (!ok) {
    Log("Cannot save the update archive " + path, TLogSystem::kError);
    ::unlink(path.c_str());
    ::unlink((path + foundation::kSignatureSuffix).c_str());
    return false;
  }
  m_savedArchive = name;
  Log("Update archive saved as " + path);
  return true;
}

bool TMyUpdater::StartUpdaterEXE() {
  foundation::TSettings& v = m_context.settings.Vars;
  foundation::TMyRegistry& store = m_context.settings.Store();
  {
    // The application version counts as installed only once the updater
    // reports success.
    foundation::TStoreKeyGuard guard(store);
    if (store.OpenKey(kUpdatesKey, true)) {
      if (m_installedUpdater >= 0) store.WriteInteger("VersionUpdater", m_installedUpdater);
      store.WriteInteger(kPendingVersionValue, m_installedApplication);
      store.WriteString(kPendingOfferValue, UpdateOfferIdentity(m_description));
    }
  }
  if (m_installedUpdater >= 0) v.VersionUpdater = m_installedUpdater;
  m_context.settings.SaveConfiguration(false);

  const std::string exe = m_folder + (v.UpdaterExeName.empty() ? kDefaultUpdaterExe : v.UpdaterExeName);
  const std::string zip = m_savedArchive.empty()
                              ? (v.UpdaterArchivFilename.empty() ? kDefaultArchiveName : v.UpdaterArchivFilename)
                              : m_savedArchive;
  const std::vector<std::string> args = foundation::UpdaterArguments(int64_t(::getpid()), m_context.programFile, zip,
                                                                     PublicKey(), *m_context.programArguments);
  Log("StartUpdaterEXE [" + exe + "] " + args[0] + " " + args[1] + " " + args[2]);
  const int64_t pid = m_context.startProcess ? m_context.startProcess(exe, args, m_folder)
                                             : foundation::StartChildProcess(exe, args, m_folder);
  if (pid == 0) {
    Log("The updater " + exe + " did not start; the program runs on", TLogSystem::kError);
    foundation::TStoreKeyGuard guard(store);
    if (store.OpenKey(kUpdatesKey, false)) {
      store.DeleteValue(kPendingVersionValue);
      store.DeleteValue(kPendingOfferValue);
    }
    return false;
  }
  if (m_context.cancelCustomLogin && m_context.cancelCustomLogin()) return true;
  Log("StartUpdaterEXE");
  if (m_context.requestAppTerminate) m_context.requestAppTerminate();
  return true;
}

void TMyUpdater::ApplyUpdateResult() {
  const std::optional<foundation::TUpdateResult> result = foundation::ReadUpdateResult(m_folder);
  if (!result) return;
  foundation::RemoveUpdateResult(m_folder);
  foundation::TMyRegistry& store = m_context.settings.Store();
  std::string refusedOffer;
  {
    foundation::TStoreKeyGuard guard(store);
    if (!store.OpenKey(kUpdatesKey, true)) return;
    const bool pending = store.ValueExists(kPendingVersionValue);
    const int32_t version = store.ReadInteger(kPendingVersionValue, -1);
    if (result->refused) refusedOffer = store.ReadString(kPendingOfferValue, std::to_string(version));
    store.DeleteValue(kPendingOfferValue);
    if (result->success && pending && version >= 0) {
      store.WriteInteger("VersionApplication", version);
      m_context.settings.Vars.VersionApplication = version;
      Log("Update to version " + std::to_string(version) + " installed from " + result->archive);
    } else if (result->success) {
      Log("An update was installed from " + result->archive);
    } else {
      Log("The update from " + result->archive + " failed: " + result->message, TLogSystem::kError);
    }
    if (pending) store.DeleteValue(kPendingVersionValue);
  }
  m_context.settings.SaveConfiguration(false);
  // The updater refused the archive and removed it: said once, and the
  // offer is not made again.
  if (result->refused) {
    bool signature = false;
    for (foundation::TSignatureCheck c : {foundation::TSignatureCheck::BadKey, foundation::TSignatureCheck::BadSignature,
                                          foundation::TSignatureCheck::Mismatch})
      signature = signature || result->message.find(foundation::SignatureCheckText(c)) != std::string::npos;
    RefuseOffer(refusedOffer, signature ? TUpdateRefusal::kNotSigned : TUpdateRefusal::kUnsafe);
  }
}

}  // namespace quorix::engine
