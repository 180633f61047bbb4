/*
 * Polls the provider's address at a fixed interval and acts on the reply. The first Tick fixes the
 * interval and the address; later ones call StartFetch when a poll is due, and the finished
 * transfer leads to HttpDone or HttpError. These may end the program, restart the phone or count a
 * failure, with the counter and the last message id kept in the shared settings. Once m_stop is
 * set, no further poll starts. NextWorkMs repeats Tick's conditions for the run timer, so the two
 * must be changed together.
 */
#include "quorix/engine/keep_alive_poll.h"

#include <QUrl>
#include <cctype>

#include "platform/clock.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/http_transfer.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::engine {

using foundation::ProgramLog;
using foundation::TLogSystem;

namespace {

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) { ProgramLog().Log(level, "AP", text); }

constexpr const char* kAutoProvKey = "\\AutoProvisioning\\";
constexpr size_t kMaxMessageId = 64;
// The message after too many failed polls.
constexpr int kPollFailedText = 15;

// The placeholder's first occurrence, ignoring case, replaced by value.
void ReplaceFirst(std::string& text, const std::string& name, const std::string& value) {
  // The position is found in upper-case copies and used on the original text, which relies on
  // UpperAscii keeping the length.
  const std::string tag = "%%" + name + "%%";
  const size_t at = foundation::UpperAscii(text).find(foundation::UpperAscii(tag));
  if (at != std::string::npos) text.replace(at, tag.size(), value);
}

// A "%" that starts no escape (a placeholder left over) is sent as "%25";
// the escapes the placeholders' values brought stay as they are.
std::string EscapeStrayPercents(const std::string& address) {
  std::string out;
  // An escape needs two hex digits after the percent sign, so one within the last two characters
  // is always stray: "a%4" becomes "a%254", while "a%41" stays.
  for (size_t i = 0; i < address.size(); ++i) {
    const bool escape = address[i] == '%' && i + 2 < address.size() + 0 && std::isxdigit(uint8_t(address[i + 1])) &&
                        std::isxdigit(uint8_t(address[i + 2]));
    out += address[i] == '%' && !escape ? std::string("%25") : std::string(1, address[i]);
  }
  return out;
}

std::string Encoded(const std::string& value) {
  return QUrl::toPercentEncoding(QString::fromStdString(value)).toStdString();
}

}  // namespace

// "2,17,Hello" gives Restart with id "17" and text "Hello". A lone "2" has no id and stays GoOn,
// as does "0,1", because only the whole text "0" means End.
TPollReply ParsePollReply(const std::string& body) {
  TPollReply r;
  const std::string text = foundation::TrimText(body);
  if (text == "0") {
    r.kind = TPollReply::End;
    return r;
  }
  const std::vector<std::string> pieces = foundation::SplitText(text, ',');
  if (pieces.size() > 1 && pieces[0] == "2") {
    r.kind = TPollReply::Restart;
    r.messageId = pieces[1];
    if (pieces.size() > 2) r.text = pieces[2];
  }
  return r;
}

// Percent-encoding keeps an inserted user name from being taken for a placeholder: its own "%%"
// arrives as "%25%25", which the later rounds do not match. A machine value that is unknown or
// empty removes its placeholder.
std::string ExpandPollAddress(const std::string& address, const std::string& userId, const std::string& salt) {
  std::string out = address;
  ReplaceFirst(out, "userid", Encoded(userId));
  for (const char* name : {"winuser", "winworkgroup", "windomain", "wincomputername", "winlocalip"}) {
    const std::string value = foundation::ComputerInfoValue(name).value_or(std::string());
    ReplaceFirst(out, name, value.empty() ? std::string() : foundation::EncryptParamForUrl(value, salt));
  }
  return out;
}

TKeepAlivePoll::TKeepAlivePoll(TKeepAlivePollContext context)
    : m_context(std::move(context)), m_scope(std::make_unique<QObject>()) {
  Log("KeepAlivePoll - Create");
  // The counter lives in the settings, which outlast this object, so each new poll starts from
  // zero.
  m_context.settings.Vars.KeepAlivePoll.ErrorCount = 0;
}

TKeepAlivePoll::~TKeepAlivePoll() {
  Log("KeepAlivePoll - Destroy");
  Deactivate();
  m_transfer.reset();
  m_scope.reset();
}

int TKeepAlivePoll::ErrorCount() const { return m_context.settings.Vars.KeepAlivePoll.ErrorCount; }

void TKeepAlivePoll::Deactivate() {
  // The store only: the loaded value is never saved back, and this run
  // goes on as it was.
  foundation::TMyRegistry& store = m_context.settings.Store();
  foundation::TStoreKeyGuard guard(store);
  // The key is looked for first, so a store without provisioning data is left as it is.
  if (store.KeyExists(kAutoProvKey) && store.OpenKey(kAutoProvKey, false))
    store.WriteBool("KeepAlivePollActivated", false);
}

// With a 60 s interval and a first tick at 0, m_baseMs becomes 60000 and the first fetch is due at
// 120000; later fetches are due 60 s after the previous one began. Changes to the interval or
// address settings after the first tick have no effect on this object, while Activated is read on
// every tick.
void TKeepAlivePoll::Tick() {
  const foundation::TKeepAlivePollSettings& s = m_context.settings.Vars.KeepAlivePoll;
  const int64_t now = m_context.clock.nowMs();
  if (!m_baseMs) {
    // Widened before multiplying, so a large number of seconds does not overflow int. A setting of
    // 30 gives 30000 and is raised to 60000.
    m_intervalMs = int64_t(s.TimerSeconds) * 1000;
    if (m_intervalMs < kFloorIntervalMs) {
      m_intervalMs = kFloorIntervalMs;
      if (s.Activated)
        Log("KeepAlivePollTimerSeconds " + std::to_string(s.TimerSeconds) +
                " is below the shortest interval: polling every " + std::to_string(kFloorIntervalMs / 1000) + " s",
            TLogSystem::kWarning);
    }
    m_address = ExpandPollAddress(s.FetchURL, m_context.userId ? m_context.userId() : std::string(),
                                  m_context.settings.Vars.ParamSalt);
    m_baseMs = now + m_intervalMs;
    Log("Initializing KeepAlivePollTimer: " + std::to_string(now) + " / " + std::to_string(*m_baseMs));
  }
  if (Busy() || !s.Activated || m_stop) return;
  if (now < *m_baseMs + m_intervalMs) return;
  // Moved before the fetch, so a failed one also waits a full interval before the next try.
  m_baseMs = now;
  Log("Trying to fetch poll info: \"" + foundation::UrlForLog(m_address) + "\"");
  if (!m_address.empty()) StartFetch();
}

int64_t TKeepAlivePoll::NextWorkMs(int64_t nowMs) const {
  // Due at once even when polling is off, since the first tick has to do the setup.
  if (!m_baseMs) return nowMs;
  if (Busy() || m_stop || !m_context.settings.Vars.KeepAlivePoll.Activated) return kNoWork;
  return *m_baseMs + m_intervalMs;
}

void TKeepAlivePoll::StartFetch() {
  // Strict mode rejects a malformed percent sign, hence the escaping first. An unusable address
  // counts as a failed poll like any other, so it too can reach the error limit.
  const QUrl url(QString::fromStdString(EscapeStrayPercents(m_address)), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
    HttpError("not an http or https address");
    return;
  }
  foundation::THttpRequest request;
  request.url = url.toString(QUrl::FullyEncoded).toStdString();
  request.agent = m_context.agent;
  request.noCacheHeaders = true;
  request.transferTimeoutMs = kRequestTimeoutMs;
  request.maxBytes = kMaxReplyBytes;
  const foundation::TKeepAlivePollSettings& s = m_context.settings.Vars.KeepAlivePoll;
  if (!s.HttpUsername.empty()) {
    request.credentials.user = s.HttpUsername;
    request.credentials.password = s.HttpPassword;
    request.credentials.sendFirst = true;
  }
  m_transfer = foundation::HttpStart(request);
  foundation::THttpTransfer* transfer = m_transfer.get();
  transfer->onFinished = [this, transfer] {
    // A transfer that is no longer the current one must not change the state.
    if (transfer != m_transfer.get()) return;
    const int status = transfer->Status();
    const bool within = !transfer->TooLarge();
    const foundation::THttpError error = transfer->Error();
    const std::string why = transfer->ErrorText();
    std::string body = transfer->Body().toStdString();
    // The results are copied out above because this frees the transfer. It also makes Busy false
    // before wake runs; otherwise NextWorkMs would still answer kNoWork.
    m_transfer.reset();
    if (m_context.wake) m_context.wake();
    if (!within)
      HttpError("reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
    else if (error != foundation::THttpError::kNone)
      HttpError(why);
    else if (status < 200 || status >= 300)
      HttpError("HTTP status " + std::to_string(status));
    else
      HttpDone(body);
  };
}

void TKeepAlivePoll::HttpDone(const std::string& body) {
  foundation::TKeepAlivePollSettings& s = m_context.settings.Vars.KeepAlivePoll;
  Log("KeepAlivePoll - HTTPDone");
  Log("StreamSize = " + std::to_string(body.size()));
  // Any successful reply, even an empty one, clears the count, so only failures in a row add up.
  s.ErrorCount = 0;
  if (body.empty()) return;
  Log("Result = \"" + body.substr(0, 256) + "\"");
  const TPollReply reply = ParsePollReply(body);
  switch (reply.kind) {
    case TPollReply::End: {
      const auto terminate = [this] {
        Log("State: rtTerminate");
        if (m_context.requestAppTerminate) m_context.requestAppTerminate();
      };
      if (s.CustomMessage.empty()) {
        terminate();
        break;
      }
      // Polling stops while the message is open, or further replies could arrive before the user
      // closes it.
      m_stop = true;
      // The end waits until the user has read why.
      ShowMessageThen(s.CustomMessage, terminate);
      break;
    }
    case TPollReply::Restart: {
      // After "2,17" has been acted on, the stored id is "17", and the same reply on the next poll
      // does nothing.
      if (reply.messageId.empty() || reply.messageId == s.LastPollMsgID) break;
      m_stop = true;
      s.LastPollMsgID = reply.messageId.substr(0, kMaxMessageId);
      // Kept at once: the phone that starts next must not restart again.
      m_context.settings.SaveConfiguration(false);
      // The restart waits for its notification to go out, in a loop of its
      // own: nothing of this poll is touched after it.
      if (m_context.restartPhone) m_context.restartPhone(reply.text);
      break;
    }
    case TPollReply::GoOn: break;
  }
}

void TKeepAlivePoll::HttpError(const std::string& why) {
  foundation::TKeepAlivePollSettings& s = m_context.settings.Vars.KeepAlivePoll;
  Log("KeepAlivePoll - HTTP-ERROR: " + why);
  ++s.ErrorCount;
  // With a MaxErrorCount of 3, two failures in a row only count and the third ends polling; with 1
  // or less the first does.
  if (s.ErrorCount < s.MaxErrorCount) return;
  m_stop = true;
  Deactivate();
  ShowMessageThen(foundation::GetLangStr(kPollFailedText), [this] {
    Log("HTTP-ERROR", TLogSystem::kWarning);
    if (m_context.requestAppTerminate) m_context.requestAppTerminate();
  });
}

// Without a message hook, then runs before this returns. With one, ticks go on while the message
// is open, so both callers set m_stop beforehand.
void TKeepAlivePoll::ShowMessageThen(const std::string& text, std::function<void()> then) {
  if (!m_context.showMessage) {
    then();
    return;
  }
  // The message does not hold the program up: the engine may free this
  // poll (a shutdown) before the user closes it, and then nothing follows.
  std::weak_ptr<bool> alive = m_alive;
  m_context.showMessage(text, [alive, then = std::move(then)] {
    if (!alive.expired()) then();
  });
}

}  // namespace quorix::engine
