#include "quorix/engine/register_wizard.h"

#include <QCoreApplication>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <cstring>

#include "quorix/engine/engine_parts.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::engine {

namespace {

constexpr char kNbsp[] = "\xC2\xA0";
constexpr char kStartMarker[] = "<!-- REGISTER-WIZARD";
constexpr char kStartMarkerNbsp[] = "<!--\xC2\xA0REGISTER-WIZARD";
constexpr char kEndMarker[] = "REGISTER-WIZARD -->";
constexpr char kEndMarkerNbsp[] = "REGISTER-WIZARD\xC2\xA0-->";

void Log(const std::string& text, uint8_t level = foundation::TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "RW", text);
}

bool BoolAttribute(const QXmlStreamAttributes& attributes, const char* name) {
  const QString v = attributes.value(QLatin1String(name)).toString().trimmed().toLower();
  return v == "true" || v == "1" || v == "yes";
}

// The first occurrence of either form; npos when neither is there. The
// length of the one found goes to length.
size_t FindMarker(const std::string& upper, const char* plain, const char* nbsp, size_t& length) {
  size_t at = upper.find(plain);
  length = std::strlen(plain);
  if (at == std::string::npos) {
    at = upper.find(nbsp);
    length = std::strlen(nbsp);
  }
  return at;
}

// The children of the document's element as (name, attributes), in order;
// false when the text is not well-formed XML.
template <typename Fn>
bool ForEachChild(const std::string& xml, Fn&& fn) {
  QXmlStreamReader reader(QByteArray::fromStdString(xml));
  int depth = 0;
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      if (++depth == 2) fn(reader.name().toString(), reader.attributes());
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  return !reader.hasError();
}

}  // namespace

bool WizardDue(const TWizardNeeds& n, bool forced) {
  const bool missing = (n.needUsername && n.userName.empty()) || (n.needDisplayName && n.displayName.empty()) ||
                       (n.needPassword && n.password.empty());
  return (n.enabled && missing) || forced;
}

TWizardConfig ParseWizardConfig(const std::string& xml) {
  TWizardConfig config;
  if (xml.empty()) return config;
  config.parseError = !ForEachChild(xml, [&](const QString& name, const QXmlStreamAttributes& a) {
    if (name == "Layout") {
      bool ok = false;
      const int w = a.value(QLatin1String("width")).toInt(&ok);
      if (ok && w > 0) config.width = w;
      const int h = a.value(QLatin1String("height")).toInt(&ok);
      if (ok && h > 0) config.height = h;
    } else if (name == "StartURL") {
      config.startUrl = a.value(QLatin1String("value")).toString().trimmed().toStdString();
    }
  });
  return config;
}

TWizardSize FitWizardLayout(const TWizardConfig& config, int availableWidth, int availableHeight) {
  constexpr int kNoScreenWidth = 1024, kNoScreenHeight = 768;
  const int maxWidth = availableWidth > 0 ? availableWidth : kNoScreenWidth;
  const int maxHeight = availableHeight > 0 ? availableHeight : kNoScreenHeight;
  return {std::clamp(config.width, 1, maxWidth), std::clamp(config.height, 1, maxHeight)};
}

TWizardNavigation ClassifyWizardNavigation(const std::string& url, std::string* external) {
  const std::string lower = foundation::LowerAscii(url);
  if (lower.find("##terminate-wizard##") != std::string::npos || lower.find("#terminate-wizard") != std::string::npos)
    return TWizardNavigation::Terminate;
  const size_t ext = lower.find("##ext##");
  if (ext == std::string::npos) return TWizardNavigation::Normal;
  // The browser may have percent-encoded what follows the marker.
  std::string target = QUrl::fromPercentEncoding(QByteArray::fromStdString(url.substr(ext + 7))).toStdString();
  target = foundation::TrimText(target);
  if (!foundation::IsWebPageAddress(target)) return TWizardNavigation::RefusedExternal;
  if (external) *external = target;
  return TWizardNavigation::External;
}

bool WizardResultOriginAllowed(const std::string& startUrl, const std::string& pageUrl, bool allowPlainHttp) {
  const QUrl start(QString::fromStdString(startUrl)), page(QString::fromStdString(pageUrl));
  if (!start.isValid() || !page.isValid() || page.host().isEmpty()) return false;
  const QString scheme = page.scheme().toLower();
  if (scheme != "https" && !(allowPlainHttp && scheme == "http")) return false;
  const int defaultPort = scheme == "https" ? 443 : 80;
  return scheme == start.scheme().toLower() && page.host().toLower() == start.host().toLower() &&
         page.port(defaultPort) == start.port(defaultPort);
}

std::string ExtractWizardResult(const std::string& html) {
  // ASCII upper case keeps every byte where it was.
  const std::string upper = foundation::UpperAscii(html);
  size_t startLength = 0, endLength = 0;
  const size_t start = FindMarker(upper, kStartMarker, kStartMarkerNbsp, startLength);
  const size_t end = FindMarker(upper, kEndMarker, kEndMarkerNbsp, endLength);
  if (start == std::string::npos || end == std::string::npos || start + startLength > end) return {};
  std::string result = html.substr(start + startLength, end - start - startLength);
  for (size_t at = result.find(kNbsp); at != std::string::npos; at = result.find(kNbsp, at + 1))
    result.replace(at, 2, " ");
  return result;
}

bool WizardResultSuccess(const std::string& result) {
  bool success = false;
  if (result.empty()) return false;
  // A block that does not read hands nothing over, so it succeeds in nothing.
  return ForEachChild(result,
                      [&](const QString& name, const QXmlStreamAttributes& a) {
                        if (name == "Success") success = BoolAttribute(a, "value");
                      }) &&
         success;
}

std::optional<TWizardResult> ParseWizardResult(const std::string& text, const std::string& salt) {
  TWizardResult r;
  bool deciphered = true;
  const bool wellFormed = ForEachChild(text, [&](const QString& name, const QXmlStreamAttributes& a) {
    if (name == "Success") {
      r.success = BoolAttribute(a, "value");
      return;
    }
    std::optional<std::string>* target = name == "SipServer"     ? &r.server
                                         : name == "Username"    ? &r.userName
                                         : name == "DisplayName" ? &r.displayName
                                         : name == "Password"    ? &r.password
                                                                 : nullptr;
    if (target == nullptr) return;
    std::string value = a.value(QLatin1String("value")).toString().toStdString();
    if (BoolAttribute(a, "c") && !value.empty()) {
      std::string plain = foundation::DecryptParamString(value, salt);
      if (plain.empty()) deciphered = false;
      value.swap(plain);
      explicit_bzero(plain.data(), plain.size());
    }
    *target = std::move(value);
  });
  if (!wellFormed || !deciphered || text.empty()) {
    if (r.password) explicit_bzero(r.password->data(), r.password->size());
    return std::nullopt;
  }
  return r;
}

std::string WizardResultForLog(const std::string& text, const std::string& salt) {
  std::optional<TWizardResult> r = ParseWizardResult(text, salt);
  if (!r) return "(no result block that reads: " + std::to_string(text.size()) + " bytes)";
  std::string out = std::string("<Success value=\"") + (r->success ? "true" : "false") + "\"/>";
  const auto add = [&out](const char* name, const std::optional<std::string>& v) {
    if (v) out += std::string(" <") + name + " value=\"" + *v + "\"/>";
  };
  add("SipServer", r->server);
  add("Username", r->userName);
  add("DisplayName", r->displayName);
  if (r->password) {
    out += " <Password value=\"***\"/>";
    explicit_bzero(r->password->data(), r->password->size());
  }
  return out;
}

// ---- TRegisterWizardRunner ----

TRegisterWizardRunner::TRegisterWizardRunner(Context context) : m_context(std::move(context)) {}

TRegisterWizardRunner::~TRegisterWizardRunner() {
  *m_alive = false;
  m_window.reset();
  m_closed.reset();
}

void TRegisterWizardRunner::RunWizard(const std::string& keyPath, const std::string& valueName, bool forced) {
  Log("Wizard - Start");
  foundation::TSettingsModel& settings = m_context.settings;
  foundation::TMyRegistry& store = settings.Store();
  bool run = false;
  std::vector<std::string> urls;
  {
    foundation::TStoreKeyGuard keep(store);
    TWizardNeeds needs;
    if (store.OpenKey("\\Accounts\\Account_0\\", false)) {
      needs.userName = store.ReadString("Username", "");
      needs.displayName = store.ReadString("DisplayName", "");
      needs.password = store.ReadString("Password", "");
    }
    if (store.OpenKey(keyPath, false)) {
      needs.enabled = store.ReadBool("Enabled", false);
      needs.needUsername = store.ReadBool("NeedUsername", false);
      needs.needDisplayName = store.ReadBool("NeedDisplayName", false);
      needs.needPassword = store.ReadBool("NeedPassword", false);
      run = WizardDue(needs, forced);
      foundation::TMemoryStream bytes;
      store.ReadBinaryData(valueName, bytes);
      foundation::TMyUrlHelper helper(&store, &settings.Vars);
      helper.LoadFromStream(&bytes);
      for (int i = 0; i < helper.GetUrlCount(); ++i) {
        const std::string url = helper.GetUrlByIndex(i);
        if (!url.empty()) urls.push_back(url);
      }
    }
    explicit_bzero(needs.password.data(), needs.password.size());
  }
  if (run && !urls.empty()) {
    std::unique_ptr<TRegisterWizardWindow> window;
    if (m_window)
      Log("Wizard - already showing");
    else if (!(window = m_maker ? m_maker() : nullptr))
      Log("Wizard - the register wizard is not available in this build", foundation::TLogSystem::kWarning);
    if (window) {
      // The templates may carry enciphered values: the log shows no query.
      for (const std::string& url : urls) Log("Wizard: adding url: \"" + foundation::UrlForLog(url) + "\"");
      m_window = std::move(window);
      std::weak_ptr<bool> alive = m_alive;
      m_window->Execute(urls, [this, alive](bool ok, const std::string& result) {
        if (!alive.expired()) Closed(ok, result);
      });
    }
  }
  // Nothing changed yet: the result saves when it comes. A save here would
  // write the user's file in a provisioned run, which keeps it as it was.
}

void TRegisterWizardRunner::Closed(bool ok, const std::string& result) {
  // Freed on a later tick: this runs inside the window's own callback.
  m_closed = std::move(m_window);
  std::weak_ptr<bool> alive = m_alive;
  QTimer::singleShot(0, QCoreApplication::instance(), [this, alive] {
    if (!alive.expired()) m_closed.reset();
  });
  Log(ok ? "Wizard - closed with a result" : "Wizard - closed without a result");
  if (ok) ProcessWizardResult(result);
}

bool TRegisterWizardRunner::ProcessWizardResult(const std::string& text) {
  foundation::TSettingsModel& settings = m_context.settings;
  const std::string& salt = settings.Vars.ParamSalt;
  Log("WizardProcessor:\r\n" + WizardResultForLog(text, salt));
  std::optional<TWizardResult> r = ParseWizardResult(text, salt);
  if (!r) {
    Log("WizardProcessor - the result does not read; nothing is written", foundation::TLogSystem::kWarning);
    return false;
  }
  bool changed = false;
  {
    foundation::TMyRegistry& store = settings.Store();
    foundation::TStoreKeyGuard keep(store);
    if (store.OpenKey("\\Accounts\\Account_0\\", true)) {
      const auto write = [&](const char* name, const std::optional<std::string>& value) {
        if (!value || value->empty()) return;
        store.WriteString(name, *value);
        changed = true;
      };
      write("Server", r->server);
      write("Username", r->userName);
      write("DisplayName", r->displayName);
      write("Password", r->password);
    }
  }
  if (r->password) explicit_bzero(r->password->data(), r->password->size());
  settings.SaveConfiguration(false);
  TEngineAccounts* accounts = m_context.accounts ? m_context.accounts() : nullptr;
  if (changed && accounts != nullptr) accounts->ReapplyAccount(0);
  return changed;
}

}  // namespace quorix::engine
