#include "quorix/foundation/url_helper.h"

#include <nettle/blowfish.h>
#include <nettle/cbc.h>
#include <nettle/des.h>
#include <pwd.h>
#include <unistd.h>

#include <QByteArray>
#include <QEventLoop>
#include <QString>
#include <QStringDecoder>
#include <algorithm>
#include <QUrl>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "platform/net.h"
#include "platform/random.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/http_transfer.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::foundation {

namespace {

std::string lowerTrimmed(const std::string& s) {
  return QString::fromStdString(TrimText(s)).toLower().toStdString();
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string userName() {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) != 0 || !found) return {};
  return found->pw_name;
}

std::string domainName() {
  char buf[256] = {};
  if (getdomainname(buf, sizeof buf - 1) != 0) return {};
  const std::string d = buf;
  return d == "(none)" ? std::string() : d;
}

// The key text's MD5 (the salt when the key is empty); wiped by the caller.
std::array<uint8_t, 16> keyDigest(const std::string& key, const std::string& salt) {
  std::string keyText = key.empty() ? salt : key;
  auto digest = Md5Digest(keyText.data(), keyText.size());
  explicit_bzero(keyText.data(), keyText.size());
  return digest;
}

struct BlowfishCipher {
  static constexpr size_t kBlock = BLOWFISH_BLOCK_SIZE;
  blowfish_ctx ctx;
  explicit BlowfishCipher(const std::array<uint8_t, 16>& digest) {
    blowfish_set_key(&ctx, digest.size(), digest.data());  // a weak key still works
  }
  static void Encrypt(const void* c, size_t len, uint8_t* dst, const uint8_t* src) {
    blowfish_encrypt(static_cast<const blowfish_ctx*>(c), len, dst, src);
  }
  static void Decrypt(const void* c, size_t len, uint8_t* dst, const uint8_t* src) {
    blowfish_decrypt(static_cast<const blowfish_ctx*>(c), len, dst, src);
  }
};

// Two-key triple DES: the 16-byte digest, then its first 8 bytes again.
struct Des3Cipher {
  static constexpr size_t kBlock = DES3_BLOCK_SIZE;
  des3_ctx ctx;
  explicit Des3Cipher(const std::array<uint8_t, 16>& digest) {
    uint8_t key[DES3_KEY_SIZE];
    std::memcpy(key, digest.data(), 16);
    std::memcpy(key + 16, digest.data(), 8);
    des3_set_key(&ctx, key);  // parity bits are ignored; weak keys still work
    explicit_bzero(key, sizeof key);
  }
  static void Encrypt(const void* c, size_t len, uint8_t* dst, const uint8_t* src) {
    des3_encrypt(static_cast<const des3_ctx*>(c), len, dst, src);
  }
  static void Decrypt(const void* c, size_t len, uint8_t* dst, const uint8_t* src) {
    des3_decrypt(static_cast<const des3_ctx*>(c), len, dst, src);
  }
};

// The string form of the ciphers: CBC with a random IV in front and PKCS#7
// padding, as Base64. Errors give the empty text; key copies are wiped.
template <class Cipher>
std::string cbcEncryptString(const std::string& text, const std::string& key, const std::string& salt) {
  if (key.empty() && salt.empty()) return {};
  auto digest = keyDigest(key, salt);
  Cipher cipher(digest);
  explicit_bzero(digest.data(), digest.size());
  constexpr size_t kBlock = Cipher::kBlock;
  const size_t pad = kBlock - text.size() % kBlock;
  std::string plain = text + std::string(pad, char(pad));
  std::string out(kBlock + plain.size(), '\0');
  uint8_t iv[kBlock];
  qx::randomBytes(iv, sizeof iv);
  std::memcpy(out.data(), iv, sizeof iv);
  cbc_encrypt(&cipher.ctx, Cipher::Encrypt, kBlock, iv, plain.size(), reinterpret_cast<uint8_t*>(out.data()) + kBlock,
              reinterpret_cast<const uint8_t*>(plain.data()));
  explicit_bzero(&cipher, sizeof cipher);
  explicit_bzero(plain.data(), plain.size());
  return Base64Encode(out);
}

template <class Cipher>
std::string cbcDecryptString(const std::string& text, const std::string& key, const std::string& salt) {
  constexpr size_t kBlock = Cipher::kBlock;
  std::string bytes;
  if ((key.empty() && salt.empty()) || !Base64Decode(text, bytes)) return {};
  if (bytes.size() < 2 * kBlock || bytes.size() % kBlock != 0) return {};
  auto digest = keyDigest(key, salt);
  Cipher cipher(digest);
  explicit_bzero(digest.data(), digest.size());
  uint8_t iv[kBlock];
  std::memcpy(iv, bytes.data(), sizeof iv);
  std::string plain(bytes.size() - kBlock, '\0');
  cbc_decrypt(&cipher.ctx, Cipher::Decrypt, kBlock, iv, plain.size(), reinterpret_cast<uint8_t*>(plain.data()),
              reinterpret_cast<const uint8_t*>(bytes.data()) + kBlock);
  explicit_bzero(&cipher, sizeof cipher);
  const size_t pad = static_cast<unsigned char>(plain.back());
  bool padOk = pad >= 1 && pad <= kBlock;
  for (size_t i = 0; padOk && i < pad; ++i) padOk = static_cast<unsigned char>(plain[plain.size() - 1 - i]) == pad;
  if (!padOk) {
    explicit_bzero(plain.data(), plain.size());
    return {};
  }
  plain.erase(plain.size() - pad);  // not resize: GCC 12 at -O1 warns falsely on its growing branch
  return plain;
}

}  // namespace

std::string UrlEncode(const std::string& text, bool blankAsPlus) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += blankAsPlus ? "+" : "%20";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Base64Encode(const std::string& bytes) {
  return QByteArray(bytes.data(), qsizetype(bytes.size())).toBase64().toStdString();
}

bool Base64Decode(const std::string& text, std::string& bytes) {
  const auto result = QByteArray::fromBase64Encoding(QByteArray(text.data(), qsizetype(text.size())),
                                                     QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return false;
  bytes = result.decoded.toStdString();
  return true;
}

std::string BlowfishEncryptString(const std::string& text, const std::string& key, const std::string& salt) {
  return cbcEncryptString<BlowfishCipher>(text, key, salt);
}

std::string BlowfishDecryptString(const std::string& text, const std::string& key, const std::string& salt) {
  return cbcDecryptString<BlowfishCipher>(text, key, salt);
}

std::string Des3EncryptString(const std::string& text, const std::string& key) {
  return cbcEncryptString<Des3Cipher>(text, key, "");
}

std::string Des3DecryptString(const std::string& text, const std::string& key) {
  return cbcDecryptString<Des3Cipher>(text, key, "");
}

std::string EncryptParamString(const std::string& text, const std::string& salt) {
  return text.empty() ? std::string() : BlowfishEncryptString(text, std::string(), salt);
}

std::string DecryptParamString(const std::string& text, const std::string& salt) {
  if (text.empty()) return {};
  std::string plain = BlowfishDecryptString(text, std::string(), salt);
  // Without a check sum a wrong key still deciphers now and then (about one
  // time in 256 the padding reads); a parameter is text, noise is not.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString decoded = utf8(QByteArrayView(plain.data(), qsizetype(plain.size())));
  const bool readable = !utf8.hasError() && std::none_of(decoded.begin(), decoded.end(), [](QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7F;
  });
  if (!readable) {
    explicit_bzero(plain.data(), plain.size());
    plain.clear();
  }
  return plain;
}

std::string EncryptParamForUrl(const std::string& text, const std::string& salt) {
  return UrlEncode(EncryptParamString(text, salt), false);
}

void SplitAtChar(const std::string& text, char c, std::string& before, std::string& after) {
  const size_t at = text.find(c);
  if (at == std::string::npos) {
    before = text;
    after.clear();
  } else {
    before = text.substr(0, at);
    after = text.substr(at + 1);
  }
}

void TMyUrlHelper::LoadFromStream(TMemoryStream* stream) {
  if (stream) m_ini.SetText(stream->Text());
}

std::string TMyUrlHelper::GetUrl(const std::string& name) const {
  return ExpandTemplate(m_ini.ReadString("URLS", name, std::string()));
}

std::string TMyUrlHelper::GetUrlByIndex(int index) const {
  const std::vector<std::string> keys = m_ini.Keys("URLS");
  if (index < 0 || size_t(index) >= keys.size()) return {};
  return GetUrl(keys[size_t(index)]);
}

int TMyUrlHelper::GetUrlCount() const { return int(m_ini.Keys("URLS").size()); }

std::string TMyUrlHelper::ExpandTemplate(const std::string& text) const {
  std::string out, expression;
  bool inside = false;
  for (char c : text) {
    if (!inside) {
      if (c == '<') {
        inside = true;
        expression.clear();
      } else {
        out += c;
      }
    } else if (c == '>') {
      inside = false;
      const Value v = Evaluate(expression, 0);
      out += (v.base64 ? UrlEncode(v.value, false) : v.value) + v.rest;
    } else {
      expression += c;
    }
  }
  return out;
}

std::string TMyUrlHelper::EvaluateExpression(const std::string& text) const { return EvaluateText(text, 0); }

std::string TMyUrlHelper::EvaluateText(const std::string& text, int depth) const {
  const Value v = Evaluate(text, depth);
  return v.value + v.rest;
}

TMyUrlHelper::Value TMyUrlHelper::Evaluate(const std::string& text, int depth) const {
  if (depth > kMaxDepth) return {};
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || open > close) return {GetVariable(text), {}, false};
  const std::string function = lowerTrimmed(text.substr(0, open));
  const std::string argument = text.substr(open + 1, close - open - 1);
  Value result;
  result.rest = text.substr(close + 1);
  if (function == "encrypt" || function == "blowfish") {
    std::string first, second;
    SplitAtChar(argument, ',', first, second);
    result.value = BlowfishEncryptString(EvaluateText(TrimText(first), depth + 1),
                                         EvaluateText(TrimText(second), depth + 1), Salt());
    result.base64 = true;
    return result;
  }
  static const char* const kKnown[] = {"base64", "md5", "urlencode", "trim", "uppercase", "lowercase"};
  bool known = false;
  for (const char* k : kKnown) known = known || function == k;
  if (!known) {
    result.value = EvaluateText(GetVariable(argument), depth + 1);
    return result;
  }
  const std::string value = EvaluateText(argument, depth + 1);
  if (function == "base64") {
    result.value = Base64Encode(value);
    result.base64 = true;
  } else if (function == "md5") {
    result.value = Md5Hex(value);
  } else if (function == "urlencode") {
    result.value = UrlEncode(value, true);
  } else if (function == "trim") {
    result.value = TrimText(value);
  } else if (function == "uppercase") {
    result.value = QString::fromStdString(value).toUpper().toStdString();
  } else {
    result.value = QString::fromStdString(value).toLower().toStdString();
  }
  return result;
}

std::optional<std::string> ComputerInfoValue(const std::string& name) {
  if (name == "wincomputername") return hostName();
  if (name == "winuser") return userName();
  if (name == "windomain") return domainName();
  if (name == "winworkgroup") return std::string();
  if (name == "winlocalip") return qx::primaryLocalAddressText();
  return std::nullopt;
}

std::string TMyUrlHelper::GetVariable(const std::string& name) const {
  if (m_ini.ValueExists("VARS", name)) return m_ini.ReadString("VARS", name, std::string());
  const std::string n = lowerTrimmed(name);
  if (n.size() > 1 && n[0] == '$') {
    if (auto machine = ComputerInfoValue(n.substr(1))) return *machine;
  }
  if (n == "$lcid") return m_settings ? std::to_string(m_settings->CurrentLCID) : std::string("-1");
  if (n == "$username") return GetAccountUsername();
  if (n == "$partner_id") return m_settings ? std::to_string(m_settings->PartnerID) : std::string("-1");
  return name;
}

std::string TMyUrlHelper::GetAccountUsername() const {
  if (!m_store) return {};
  TStoreKeyGuard keep(*m_store);
  if (!m_store->OpenKey("\\Accounts\\Account_0\\", false)) return {};
  return m_store->ReadString("Username", std::string());
}

std::string TMyUrlHelper::Md5Hex(const std::string& text) { return Md5HexOfBuffer(text.data(), text.size()); }

std::string TMyUrlHelper::Salt() const { return m_settings ? m_settings->ParamSalt : std::string(); }

namespace {
// An http or https address with a host, parsed once by the caller.
bool IsWebPage(const QUrl& u) {
  const QString scheme = u.scheme().toLower();
  return (scheme == "http" || scheme == "https") && !u.host().isEmpty();
}
}  // namespace

bool IsOpenableWebAddress(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid()) return false;
  if (u.scheme().toLower() == "mailto") return !u.path().isEmpty();
  return IsWebPage(u);
}

bool IsWebPageAddress(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  return u.isValid() && IsWebPage(u);
}

TOpenUrlResult OpenUrlByName(const TMyUrlHelper* helper, const std::string& name, TPhoneEngineCommands* engine,
                             TDesktopOpener& opener) {
  if (!helper) return TOpenUrlResult::Empty;
  const std::string url = helper->GetUrl(name);
  if (QString::fromStdString(url).toLower().contains("##wizard##")) {
    if (engine) engine->RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", true);
    return TOpenUrlResult::Wizard;
  }
  if (url.empty()) return TOpenUrlResult::Empty;
  if (!IsOpenableWebAddress(url)) {
    ProgramLog().Log(TLogSystem::kWarning, "Main", "URL \"" + name + "\" is no http, https or mailto address; not opened");
    return TOpenUrlResult::Refused;
  }
  return opener.Open(url) ? TOpenUrlResult::Opened : TOpenUrlResult::OpenFailed;
}

std::string UrlForLog(const std::string& url) {
  std::string out = url;
  const size_t query = out.find('?');
  if (query != std::string::npos) out = out.substr(0, query) + "?...";
  // "scheme://user:password@host": the credentials go.
  const size_t scheme = out.find("://");
  const size_t at = out.find('@', scheme == std::string::npos ? 0 : scheme + 3);
  const size_t slash = out.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme != std::string::npos && at != std::string::npos && (slash == std::string::npos || at < slash))
    out = out.substr(0, scheme + 3) + "..." + out.substr(at);
  return out;
}

THttpReply HttpGet(const std::string& url, int timeoutMs, const std::string& agent, const std::string& user,
                   const std::string& password, int64_t maxBytes) {
  THttpReply result;
  const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
  const QString scheme = target.scheme().toLower();
  if (!target.isValid() || (scheme != "http" && scheme != "https") || target.host().isEmpty()) {
    result.error = "not an http or https address";
    return result;
  }
  THttpRequest request;
  request.url = url;
  request.agent = agent;
  request.transferTimeoutMs = timeoutMs;
  // A second guard: the transfer time-out only counts idle time.
  request.deadlineMs = timeoutMs + 1000;
  request.maxBytes = maxBytes;
  request.credentials.user = user;
  request.credentials.password = password;
  const std::unique_ptr<THttpTransfer> transfer = HttpStart(request);
  explicit_bzero(request.credentials.password.data(), request.credentials.password.size());
  QEventLoop loop;
  transfer->onFinished = [&loop] { loop.quit(); };
  if (!transfer->Finished()) loop.exec();
  result.status = transfer->Status();
  result.finalUrl = transfer->FinalUrl();
  result.body = transfer->Body().toStdString();
  const THttpError error = transfer->Error();
  if (transfer->TooLarge()) {
    result.tooLarge = true;
    result.error = "reply larger than " + std::to_string(maxBytes) + " bytes";
    ProgramLog().Log(TLogSystem::kWarning, "Main",
                     "HTTP reply from " + UrlForLog(url) + " passes " + std::to_string(maxBytes) + " bytes; dropped");
  } else if (error == THttpError::kNone && result.status >= 200 && result.status < 300) {
    result.ok = true;
  } else if (error == THttpError::kAborted) {
    result.timedOut = true;
    // Only the deadline aborts this transfer.
    result.error = "timed out after " + std::to_string(timeoutMs / 1000) + " s";
  } else {
    result.timedOut = error == THttpError::kTimeout;
    result.error = HttpFailureText(*transfer);
  }
  return result;
}

void FireHttpRequest(const std::string& url, int timeoutMs, const std::string& agent) {
  if (url.empty()) return;
  const THttpReply reply = HttpGet(url, timeoutMs, agent, {}, {}, kMaxLoggedReplyBytes);
  if (!reply.ok)
    ProgramLog().Log(TLogSystem::kWarning, "Main", "HTTP request to " + url + " failed: " + reply.error);
}

}  // namespace quorix::foundation
