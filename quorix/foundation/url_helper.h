#pragma once
// Web addresses from settings: an INI text of named URL templates ([URLS])
// and variables ([VARS]), with expressions between "<" and ">" such as
// <urlencode($username)>; the parameter cipher; opening a named address; and
// the program's one HTTP client.
#include <cstdint>
#include <optional>
#include <string>

#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/ini_table.h"

namespace quorix::foundation {

class TMyRegistry;
struct TSettings;
class TPhoneEngineCommands;
class TDesktopOpener;

class TMyUrlHelper {
 public:
  // The store gives $username, the settings $lcid, $partner_id and the
  // parameter salt; either may be absent.
  explicit TMyUrlHelper(TMyRegistry* store = nullptr, const TSettings* settings = nullptr)
      : m_store(store), m_settings(settings) {}

  // The whole stream's text replaces the table; nothing without a stream.
  void LoadFromStream(TMemoryStream* stream);
  TIniTable& Ini() { return m_ini; }

  // The URLS entry of that name, expanded; empty when absent.
  std::string GetUrl(const std::string& name) const;
  // The index-th URLS entry (from 0) expanded; empty outside the range.
  std::string GetUrlByIndex(int index) const;
  int GetUrlCount() const;

  // Copies text outside "<...>" and evaluates each expression; an expression
  // left open at the end is dropped. Base64 that a template's expression
  // gives (base64, encrypt, blowfish) is percent-encoded, since the result
  // is a web address.
  std::string ExpandTemplate(const std::string& text) const;
  std::string EvaluateExpression(const std::string& text) const;
  // A VARS entry of that name, else a built-in "$" variable, else the name.
  std::string GetVariable(const std::string& name) const;
  std::string GetAccountUsername() const;
  static std::string Md5Hex(const std::string& text);

  // Expressions that refer to themselves stop at this depth with an empty text.
  static constexpr int kMaxDepth = 32;

 private:
  struct Value {
    std::string value;
    std::string rest;
    bool base64 = false;
  };
  Value Evaluate(const std::string& text, int depth) const;
  std::string EvaluateText(const std::string& text, int depth) const;
  std::string Salt() const;

  TIniTable m_ini;
  TMyRegistry* m_store;
  const TSettings* m_settings;
};

// Keeps A-Z, a-z, 0-9, "-", "." and "_"; a blank becomes "+" (or "%20");
// every other byte "%" and two upper-case hexadecimal digits.
std::string UrlEncode(const std::string& text, bool blankAsPlus);
// Standard Base64 and its strict reverse (false for anything else).
std::string Base64Encode(const std::string& bytes);
bool Base64Decode(const std::string& text, std::string& bytes);

// The parameter cipher: Blowfish keyed by the MD5 of the key text (the salt
// when the key is empty), CBC with a random 8-byte IV in front, PKCS#7
// padding, as Base64. Errors give the empty text; key copies are wiped.
std::string BlowfishEncryptString(const std::string& text, const std::string& key, const std::string& salt);
std::string BlowfishDecryptString(const std::string& text, const std::string& key, const std::string& salt);
// The same string form with two-key triple DES (the INI patch's passwords).
std::string Des3EncryptString(const std::string& text, const std::string& key);
std::string Des3DecryptString(const std::string& text, const std::string& key);
std::string EncryptParamString(const std::string& text, const std::string& salt);
// A parameter deciphers to text (UTF-8 without control characters), else
// to the empty text: a wrong salt is refused.
std::string DecryptParamString(const std::string& text, const std::string& salt);
// For a web address: EncryptParamString percent-encoded.
std::string EncryptParamForUrl(const std::string& text, const std::string& salt);

// The machine's "wincomputername", "winuser", "windomain", "winworkgroup"
// (always empty here) and "winlocalip"; none for other names.
std::optional<std::string> ComputerInfoValue(const std::string& name);

// The text before and after the first occurrence of c; without it, the whole
// text and an empty one.
void SplitAtChar(const std::string& text, char c, std::string& before, std::string& after);

// Opens the named address of the program's URL list: "##wizard##" in it runs
// the register wizard; otherwise only http, https and mailto addresses are
// handed to the desktop. The result says what happened.
enum class TOpenUrlResult { Empty, Wizard, Opened, OpenFailed, Refused };
TOpenUrlResult OpenUrlByName(const TMyUrlHelper* helper, const std::string& name, TPhoneEngineCommands* engine,
                             TDesktopOpener& opener);
bool IsOpenableWebAddress(const std::string& url);
// An http or https address with a host: what may be opened when the address
// comes from a remote party.
bool IsWebPageAddress(const std::string& url);

// An address for the log: without its query and without credentials in it,
// which may carry secrets.
std::string UrlForLog(const std::string& url);

// The largest reply a settings fetch (provisioning, a configuration or
// account patch) takes; real ones are a few KiB.
inline constexpr int64_t kMaxSettingsReplyBytes = int64_t(4) << 20;
// The largest reply of a request whose answer is only logged.
inline constexpr int64_t kMaxLoggedReplyBytes = int64_t(64) << 10;

// One HTTP(S) GET (http_transfer.h) in a local event loop with a
// time-out, always from the network. A body past maxBytes (announced or
// sent) stops the transfer there and fails the fetch, with a log line.
// Needs a QCoreApplication.
struct THttpReply {
  bool ok = false;        // a reply with status 2xx
  int status = 0;         // HTTP status; 0 without a reply
  bool tooLarge = false;  // the body passed the limit
  bool timedOut = false;  // no reply within the time-out
  // Empty when ok; else why, in words (HttpFailureText).
  std::string error;
  std::string body;
  // The address that gave the reply, after redirects.
  std::string finalUrl;
};
THttpReply HttpGet(const std::string& url, int timeoutMs, const std::string& agent, const std::string& user = {},
                   const std::string& password = {}, int64_t maxBytes = kMaxSettingsReplyBytes);
// Fires one request and waits for its end; the reply is only logged.
void FireHttpRequest(const std::string& url, int timeoutMs = 30000, const std::string& agent = "Quorix");

}  // namespace quorix::foundation
