/*
 * Turns each short-message request into a worker that walks a list of web addresses, and files the
 * reply in one of three shared documents. A request goes from a public call through Start, which
 * fills in the address templates and queues the worker, to TryNext and ReplyFinished. Finish then
 * posts the worker's id to the manager's window, HandleMessage takes the worker out of the map,
 * and ProcessWorker parses the reply and announces a change. A generation number drops replies
 * made for an earlier user name, and ascending worker ids drop replies that a newer one has
 * overtaken. The address lists must be filled before a request starts, because Start copies them
 * into the worker.
 */
#include "quorix/engine/sms_manager.h"

#include <QDateTime>
#include <QUrl>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorix/foundation/code_page.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/http_transfer.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/foundation/util_window.h"

namespace quorix::engine {

namespace fd = quorix::foundation;

namespace {

constexpr char kSource[] = "SM";

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, kSource, text); }

// Serves to tell whether a reply's bytes differ from those a folder already took.
std::string Md5Of(const QByteArray& bytes) { return fd::Md5HexOfBuffer(bytes.constData(), size_t(bytes.size())); }

// The caller must keep at within text.size(), or the unsigned subtraction wraps. The casts to
// unsigned char matter because std::tolower is undefined for negative values, which a plain char
// above 127 can be.
bool StartsWithNoCase(const std::string& text, size_t at, const std::string& word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  return true;
}

std::string Encode(const std::string& value) { return fd::UrlEncode(value, false); }

// The fallback goes through fromLatin1, so english must stay within Latin-1, while the text from
// the language tables is read as UTF-8.
QString TextOr(const char* ident, const char* english) {
  const std::string text = fd::GetSpecialLangStr("PhoneAdvanced", ident);
  return text.empty() ? QString::fromLatin1(english) : QString::fromStdString(text);
}

}  // namespace

// Without a default case a compiler can point out a new enumerator that has no name here; the
// return after the switch covers values outside the enum.
const char* SmsWorkKindName(TsmsWorkKind kind) {
  switch (kind) {
    case wmUnknown: return "wmUnknown";
    case wmFetchInbox: return "wmFetchInbox";
    case wmFetchOutbox: return "wmFetchOutbox";
    case wmFetchCountryList: return "wmFetchCountryList";
    case wmSendSMS: return "wmSendSMS";
    case wmDeleteSMS: return "wmDeleteSMS";
    case wmSetReadSMS: return "wmSetReadSMS";
    case wmAnswerSMS: return "wmAnswerSMS";
  }
  return "wmUnknown";
}

// ---------------------------------------------------------------- documents

QString TSmsItem::Attribute(const QString& name) const {
  // Names are compared with letter case, and a missing attribute cannot be told from an empty one.
  const auto it = attributes.find(name);
  return it == attributes.end() ? QString() : it->second;
}

// A number outside the range of int counts as not a number: "3000000000" gives def.
int TSmsItem::IntAttribute(const QString& name, int def) const {
  bool ok = false;
  const int v = Attribute(name).trimmed().toInt(&ok);
  return ok ? v : def;
}

bool TSmsItem::BoolAttribute(const QString& name) const {
  const QString v = Attribute(name).trimmed().toLower();
  return v == "1" || v == "-1" || v == "true";
}

double TSmsItem::DateAttribute(const QString& name, double def) const {
  QString v = Attribute(name).trimmed();
  if (v.isEmpty()) return def;
  bool ok = false;
  const double days = QString(v).replace(',', '.').toDouble(&ok);
  if (ok && std::isfinite(days)) return days;
  const QDateTime when = QDateTime::fromString(v, Qt::ISODate);
  if (!when.isValid()) return def;
  // Days and the fraction of the day on the local wall clock.
  const QDateTime local = when.toLocalTime();
  // Gives the same scale as the numeric form: noon on 2023-12-31 is day 45291 plus 43200000 /
  // 86400000, so 45291.5.
  return double(QDate(1899, 12, 30).daysTo(local.date())) + local.time().msecsSinceStartOfDay() / 86400000.0;
}

QString TSmsDocument::RootAttribute(const QString& name) const {
  const auto it = rootAttributes.find(name);
  return it == rootAttributes.end() ? QString() : it->second;
}

// Returns a pointer into items, valid only until that vector changes. Items without a numeric id
// count as -1, so asking for -1 finds the first of them.
const TSmsItem* TSmsDocument::FindItem(int id) const {
  if (m_indexed) {
    const auto it = m_byId.find(id);
    // The range check covers items removed since the index was built, whose positions may now lie
    // past the end.
    return it == m_byId.end() || it->second >= items.size() ? nullptr : &items[it->second];
  }
  for (const TSmsItem& item : items)
    if (item.IntAttribute("id", -1) == id) return &item;
  return nullptr;
}

void TSmsDocument::IndexItems() {
  m_byId.clear();
  // emplace leaves an existing entry alone, so with duplicate ids the first item wins, just as in
  // the linear search of FindItem.
  for (size_t i = 0; i < items.size(); ++i) m_byId.emplace(items[i].IntAttribute("id", -1), i);
  m_indexed = true;
}

namespace {

// What a reply may make the parser hold, beyond its bytes: nesting (the
// parser keeps a record per open element), attributes per element (its
// duplicate check costs the square of their number) and, estimated, the
// items' attributes and texts as kept.
constexpr int kMaxSmsDepth = 16;
constexpr int kMaxSmsAttributes = 32;
constexpr int64_t kMaxSmsDocumentCost = int64_t(32) << 20;
constexpr int64_t kCostPerAttribute = 96, kCostPerItem = 128;

// The length is checked before memcmp, so a marker cut off at the end of the bytes does not match
// and nothing past the end is read.
bool StartsAt(const QByteArray& bytes, qsizetype at, const char* text) {
  const qsizetype n = qsizetype(std::strlen(text));
  return at + n <= bytes.size() && std::memcmp(bytes.constData() + at, text, size_t(n)) == 0;
}

// A look over the markup before the parser sees it: false when a start tag
// holds more attributes than the limit. Comments, CDATA sections,
// processing instructions and declarations are passed over; what is not
// well-formed is the parser's to refuse.
bool AttributesWithinLimit(const QByteArray& bytes) {
  // The index only moves forward, so the scan is linear in the size of the reply however the
  // markup is arranged.
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    if (bytes[i] != '<') {
      ++i;
      continue;
    }
    // When the end marker is missing, i jumps to n and the scan stops there, leaving the
    // unfinished markup to the parser.
    const auto skipPast = [&](const char* end) {
      const qsizetype at = bytes.indexOf(end, i);
      i = at < 0 ? n : at + qsizetype(std::strlen(end));
    };
    if (StartsAt(bytes, i, "<!--")) {
      skipPast("-->");
    } else if (StartsAt(bytes, i, "<![CDATA[")) {
      skipPast("]]>");
    } else if (StartsAt(bytes, i, "<?")) {
      skipPast("?>");
    } else if (StartsAt(bytes, i, "<!")) {
      // A declaration, with its internal subset in brackets.
      int brackets = 0;
      // Inside quotes neither '>' nor a bracket counts, so a quoted value cannot end the
      // declaration early.
      char quote = 0;
      for (++i; i < n; ++i) {
        const char c = bytes[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++brackets;
        } else if (c == ']') {
          --brackets;
        } else if (c == '>' && brackets <= 0) {
          break;
        }
      }
      ++i;
    } else {
      int attributes = 0;
      char quote = 0;
      for (++i; i < n; ++i) {
        const char c = bytes[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          // Each attribute has exactly one '=' outside quotes, so counting those counts
          // attributes; in a="x=y" only the first one counts. The 33rd in one tag ends the scan.
          // End tags pass through this branch too and count none.
          if (++attributes > kMaxSmsAttributes) return false;
        } else if (c == '>') {
          break;
        }
      }
      ++i;
    }
  }
  return true;
}

// Two bytes are charged per UTF-16 unit. For the single attribute id="7" that is 96 + 2 * (2 + 1)
// = 102, and an item holding just that costs 128 more, 230 in all.
int64_t AttributeCost(const std::map<QString, QString>& attributes) {
  int64_t cost = 0;
  for (const auto& [name, value] : attributes) cost += kCostPerAttribute + 2 * (name.size() + value.size());
  return cost;
}

}  // namespace

// Every failure goes through fail, which empties doc again, so a caller never sees a half-read
// document. The size and attribute checks come before the reader is created, because they bound
// the work it can be given. error is written only on failure.
bool ParseSmsDocument(const QByteArray& bytes, TSmsDocument& doc, std::string* error) {
  doc = TSmsDocument();
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    doc = TSmsDocument();
    return false;
  };
  if (bytes.isEmpty()) return fail("empty reply");
  if (bytes.size() > kMaxSmsReplyBytes) return fail("reply too large");
  if (!AttributesWithinLimit(bytes))
    return fail("an element with more than " + std::to_string(kMaxSmsAttributes) + " attributes");
  QXmlStreamReader xml(bytes);
  auto attributesOf = [&xml] {
    std::map<QString, QString> out;
    // name() is the local name without a prefix, so attributes that differ only in their prefix
    // share one entry and the last one stays.
    for (const QXmlStreamAttribute& a : xml.attributes()) out[a.name().toString()] = a.value().toString();
    return out;
  };
  // The root's children are items (read whole, their text with that of
  // every element inside) or anything else, passed over; the reader is
  // walked token by token, so nothing it holds outgrows the limits.
  bool rootSeen = false;
  int depth = 0;
  int64_t cost = 0;
  TSmsItem* item = nullptr;
  // atEnd also turns true after a parse error, so malformed input leaves the loop and is reported
  // by the hasError check below.
  while (!xml.atEnd()) {
    switch (xml.readNext()) {
      case QXmlStreamReader::StartElement:
        // The root has depth 1, an item depth 2 and an element inside an item depth 3. The count
        // goes up before the test, so the 17th level is refused.
        if (++depth > kMaxSmsDepth) return fail("elements nested deeper than " + std::to_string(kMaxSmsDepth));
        if (depth == 1 && !rootSeen) {
          rootSeen = true;
          doc.root = xml.name().toString();
          doc.rootAttributes = attributesOf();
          cost += AttributeCost(doc.rootAttributes);
        } else if (depth == 2 && xml.name() == QLatin1String("item") && doc.items.size() < kMaxSmsItems) {
          // Growing the vector may move earlier items, which is why item is set afresh here and
          // cleared when its element closes. Beyond kMaxSmsItems no entry is made and item stays
          // null, so the text of surplus items is dropped as well.
          doc.items.emplace_back();
          item = &doc.items.back();
          item->attributes = attributesOf();
          cost += kCostPerItem + AttributeCost(item->attributes);
        }
        break;
      case QXmlStreamReader::EndElement:
        // The test sees the depth before the decrement: closing an item (2) ends the collecting of
        // text, while closing an element inside it (3) lets the item's text go on.
        if (depth-- == 2) item = nullptr;
        break;
      case QXmlStreamReader::Characters:
      case QXmlStreamReader::EntityReference:
        if (item != nullptr) {
          // Text arrives in pieces, split by nested elements or CDATA sections, so it is appended.
          // The charge is for the text as delivered, so entities declared in the reply count at
          // their expanded length.
          item->text += xml.text();
          cost += 2 * xml.text().size();
        }
        break;
      default: break;
    }
    // Going over the cost refuses the whole reply, unlike too many items, which only cuts the
    // list. Testing after each token stops the growth early.
    if (cost > kMaxSmsDocumentCost) return fail("reply holds more than the phone keeps");
  }
  // Where, not what: the parser's message may quote the reply.
  if (xml.hasError())
    return fail("not XML at line " + std::to_string(xml.lineNumber()) + ", column " +
                std::to_string(xml.columnNumber()));
  if (!rootSeen) return fail("no root element");
  // The index stores positions in items, so it is built once the list is complete.
  doc.IndexItems();
  return true;
}

// With username=anna and lcid=1031, "u=%%UserName%%&l=%%lcid%%" becomes "u=anna&l=1031". A name
// that is not in pairs stays in the text as it stands. If a name occurs twice in pairs, the first
// entry is used.
std::string ReplaceSmsPlaceholders(const std::string& text,
                                   const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text.compare(i, 2, "%%") == 0) {
      for (const auto& [name, value] : pairs) {
        const std::string placeholder = "%%" + name + "%%";
        if (StartsWithNoCase(text, i, placeholder)) {
          out += value;
          i += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    // Only one character is copied, so a placeholder that starts at the next one is still found:
    // "%%%lcid%%" becomes "%1031".
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

// ---------------------------------------------------------------- worker

TsmsWorker::TsmsWorker(TsmsWorkKind kind, uint64_t id, QxWindow notify, uint32_t doneMessage, std::string agent,
                       int timeoutMs)
    : m_kind(kind),
      m_id(id),
      m_notify(notify),
      m_doneMessage(doneMessage),
      m_agent(std::move(agent)),
      m_timeoutMs(timeoutMs) {}

TsmsWorker::~TsmsWorker() = default;

// The first attempt is queued, so Start returns before any address is tried. Neither m_index nor
// the sent flags are reset, so a worker object is good for one run.
void TsmsWorker::Start() {
  if (m_busy) return;
  m_busy = true;
  QMetaObject::invokeMethod(this, &TsmsWorker::TryNext, Qt::QueuedConnection);
}

// m_index starts at -1, so the first call takes address 0. An empty list, or one with only
// unusable addresses, ends as Unreachable.
void TsmsWorker::TryNext() {
  ++m_index;
  if (m_index >= static_cast<int>(m_urls.size())) {
    Finish(m_anySent ? TsmsWorkResult::Failed : TsmsWorkResult::Unreachable);
    return;
  }
  const std::string& address = m_urls[size_t(m_index)];
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
    Log(fd::TLogSystem::kWarning, std::string(SmsWorkKindName(m_kind)) + " - address " + std::to_string(m_index + 1) +
                                      " is not an http or https address");
    // Queued rather than called directly, so a long list of bad addresses does not nest calls.
    QMetaObject::invokeMethod(this, &TsmsWorker::TryNext, Qt::QueuedConnection);
    return;
  }
  fd::THttpRequest request;
  request.url = address;
  request.agent = m_agent;
  // Always from the service itself, never from a cache on the way.
  request.noCacheHeaders = true;
  request.transferTimeoutMs = m_timeoutMs;
  request.maxBytes = kMaxSmsReplyBytes;
  // Cleared for each address, because ReplyFinished decides by it whether the next address may be
  // tried; m_anySent is kept for the whole run.
  m_sent = false;
  m_reply.clear();
  m_pending = fd::HttpStart(request);
  // The handlers are attached only after HttpStart has returned, so this relies on the transfer
  // not reporting during that call. They capture this, and the transfer they belong to is owned by
  // the worker.
  m_pending->onSent = [this] { m_sent = m_anySent = true; };
  m_pending->onFinished = [this] { ReplyFinished(); };
}

void TsmsWorker::ReplyFinished() {
  // Freed after this call: the callback runs inside the transfer.
  const std::unique_ptr<fd::THttpTransfer> reply = std::move(m_pending);
  const int status = reply->Status();
  // A reply that carries a status went out, whatever the signals said.
  if (status != 0) m_sent = m_anySent = true;
  // Only a complete 2xx reply counts. A redirect status that arrives here is a failure like any
  // other.
  if (!reply->TooLarge() && reply->Error() == fd::THttpError::kNone && status >= 200 && status < 300) {
    m_reply = reply->Body();
    Finish(TsmsWorkResult::Answered);
    return;
  }
  m_reply.clear();
  const std::string why = reply->TooLarge() ? "reply too large"
                          : status != 0     ? "HTTP status " + std::to_string(status)
                                            : reply->ErrorText();
  Log(fd::TLogSystem::kWarning, std::string(SmsWorkKindName(m_kind)) + " - address " + std::to_string(m_index + 1) +
                                    " of " + std::to_string(m_urls.size()) + " failed: " + why +
                                    (m_sent ? "" : " (no request sent)"));
  // For example, status 500 from the first address ends the run as Failed even if a second address
  // is listed, while a refused connection goes on to the second.
  if (m_sent) {
    Finish(TsmsWorkResult::Failed);
    return;
  }
  QMetaObject::invokeMethod(this, &TsmsWorker::TryNext, Qt::QueuedConnection);
}

// The result must be in place before the message is posted, since the manager reads it on receipt.
// Posting, not calling, matters too: the manager destroys the worker while handling the message,
// which must not happen inside one of the worker's own methods.
void TsmsWorker::Finish(TsmsWorkResult result) {
  m_result = result;
  m_busy = false;
  qx::postWindowMessage(m_notify, m_doneMessage, static_cast<uintptr_t>(m_id), 0);
}

// ---------------------------------------------------------------- manager

TsmsManager::TsmsManager(std::string agent, int timeoutMs) : m_agent(std::move(agent)), m_timeoutMs(timeoutMs) {
  m_window = fd::AllocateUtilWindow("SmsManager", [this](fd::TMyWindowMessage& m) { HandleMessage(m); });
  auto empty = std::make_shared<TSmsDocument>();
  ParseSmsDocument(QByteArray(kEmptySmsDocument), *empty);
  m_emptyDoc = std::move(empty);
  // Hashing the same bytes the empty document was parsed from means that a first reply identical
  // to them counts as unchanged and fires no event.
  m_emptyMd5 = Md5Of(QByteArray(kEmptySmsDocument));
  ResetDocuments();
}

TsmsManager::~TsmsManager() {
  // The window goes first, because its handler captures this and uses the map of workers that is
  // cleared next.
  if (m_window) fd::DeallocateUtilWindow(m_window);
  m_workers.clear();
}

// Points into the manager itself, so the result lives as long as the manager does. wmUnknown has
// no list and gives null.
std::vector<std::string>* TsmsManager::UrlList(TsmsWorkKind kind) {
  switch (kind) {
    case wmFetchCountryList: return &URLsFetchCountryList;
    case wmFetchInbox: return &URLsFetchInbox;
    case wmFetchOutbox: return &URLsFetchOutbox;
    case wmSendSMS: return &URLsSendSMS;
    case wmDeleteSMS: return &URLsDeleteSMS;
    case wmSetReadSMS: return &URLsSetReadSMS;
    case wmAnswerSMS: return &URLsAnswerSMS;
    case wmUnknown: break;
  }
  return nullptr;
}

QString TsmsManager::UnreachableText() {
  return TextOr("strSmsServiceUnreachable", "The short-message service cannot be reached.");
}

QString TsmsManager::NoAnswerText() {
  return TextOr("strSmsServiceNoAnswer",
                "The short-message service did not answer. The message may not have been sent.");
}

// The three folders share one empty document. Readers that still hold an earlier document keep it
// alive through their own shared pointer. Worker ids start at 1, so after fromWorker = 0 any reply
// of the current generation is new enough.
void TsmsManager::ResetDocuments() {
  for (Folder* f : {&m_countries, &m_inbox, &m_outbox}) {
    f->doc = m_emptyDoc;
    f->md5 = m_emptyMd5;
    f->fromWorker = 0;
  }
}

void TsmsManager::Fire(const std::function<void(TsmsManager&)>& event) {
  if (event) event(*this);
}

// The documents are reset before the events fire, so handlers already see the new name with empty
// folders, and the fetches start only after the handlers have run.
void TsmsManager::SetUserName(const std::string& name) {
  if (name == m_userName) return;
  m_userName = name;
  // Replies still on their way belong to the old name.
  ++m_generation;
  ResetDocuments();
  Fire(OnCountryListChanged);
  Fire(OnOutboxChanged);
  Fire(OnInboxChanged);
  if (!m_userName.empty()) FetchAll();
}

// The folders are not fetched again. A country list still on its way for the former language
// cannot replace the new one: if worker 5 has answered, Accept drops the late reply of worker 4.
void TsmsManager::SetLCID(int lcid) {
  if (lcid == m_lcid) return;
  m_lcid = lcid;
  Start(wmFetchCountryList, {});
}

void TsmsManager::FetchAll() {
  if (m_lcid == 0) m_lcid = kFallbackLcid;
  Start(wmFetchCountryList, {});
  Start(wmFetchOutbox, {});
  Start(wmFetchInbox, {});
}

void TsmsManager::RefreshFolders() {
  Start(wmFetchOutbox, {});
  Start(wmFetchInbox, {});
}

// True means only that the request was started; the outcome comes later through OnOutboxChanged or
// OnServiceError. The text is turned into Windows-1252 bytes before the URL encoding, so a euro
// sign is carried as the single byte 0x80, not as the three bytes of its UTF-8 form.
bool TsmsManager::SendSMS(int countryId, const std::string& number, const QString& text) {
  std::string bytes;
  if (!fd::EncodeWindows1252(text, bytes)) {
    Log(fd::TLogSystem::kWarning, "SendSMS refused: the text holds characters Windows-1252 cannot carry");
    return false;
  }
  Log(fd::TLogSystem::kDebug, "SendSMS to \"" + number + "\": " + text.toStdString());
  Start(wmSendSMS,
        {{"country_id", std::to_string(countryId)}, {"b_number", Encode(number)}, {"sms_msg", Encode(bytes)}});
  return true;
}

bool TsmsManager::AnswerSMS(int messageId, const QString& text) {
  std::string bytes;
  if (!fd::EncodeWindows1252(text, bytes)) {
    Log(fd::TLogSystem::kWarning, "AnswerSMS refused: the text holds characters Windows-1252 cannot carry");
    return false;
  }
  Log(fd::TLogSystem::kDebug, "AnswerSMS to " + std::to_string(messageId) + ": " + text.toStdString());
  Start(wmAnswerSMS, {{"sms_id", std::to_string(messageId)}, {"sms_msg", Encode(bytes)}});
  return true;
}

// Nothing is removed locally. The folder changes only when the service replies with its new
// contents, and the same holds for SetReadSMS.
void TsmsManager::DeleteSMS(int messageId, const std::string& folderAction) {
  Start(wmDeleteSMS, {{"sms_id", std::to_string(messageId)}, {"folder_action", Encode(folderAction)}});
}

void TsmsManager::SetReadSMS(int messageId, const std::string& folderAction) {
  Start(wmSetReadSMS, {{"sms_id", std::to_string(messageId)}, {"folder_action", Encode(folderAction)}});
}

bool TsmsManager::HasCountryList() const { return m_countries.doc && !m_countries.doc->items.empty(); }

// The language id and user name are available to every template. They stand before ownPairs, so
// they win over an entry of the same name there. Values in ownPairs must already be encoded.
void TsmsManager::Start(TsmsWorkKind kind, const std::vector<std::pair<std::string, std::string>>& ownPairs) {
  std::vector<std::pair<std::string, std::string>> pairs = {{"lcid", std::to_string(m_lcid)},
                                                            {"username", Encode(m_userName)}};
  pairs.insert(pairs.end(), ownPairs.begin(), ownPairs.end());
  // Ids must keep rising in start order, because Accept judges the age of a reply by them alone.
  const uint64_t id = m_nextWorkerId++;
  auto worker = std::make_unique<TsmsWorker>(kind, id, m_window, kMsgWorkerDone, m_agent, m_timeoutMs);
  worker->Generation = m_generation;
  if (const std::vector<std::string>* list = UrlList(kind))
    for (const std::string& line : *list) worker->AddUrl(ReplaceSmsPlaceholders(line, pairs));
  // The unique_ptr moves into the map but the worker it points to stays where it is, so this
  // reference remains valid after the move.
  TsmsWorker& w = *worker;
  m_workers.emplace(id, std::move(worker));
  w.Start();
}

void TsmsManager::HandleMessage(fd::TMyWindowMessage& m) {
  if (m.msg != kMsgWorkerDone) return;
  // The message carries an id, not a pointer, so one for a worker that is no longer in the map is
  // simply ignored.
  const auto it = m_workers.find(static_cast<uint64_t>(m.wParam));
  if (it == m_workers.end()) return;
  // Out of the list before anything else: event handlers may start requests.
  std::unique_ptr<TsmsWorker> worker = std::move(it->second);
  m_workers.erase(it);
  ProcessWorker(*worker);
}

// Say the outbox was last set by worker 7. A reply of worker 5 is dropped. A reply of worker 9
// with the same bytes returns false, so no event fires, but worker 8 is now too old.
bool TsmsManager::Accept(Folder& folder, const TsmsWorker& worker, const std::shared_ptr<TSmsDocument>& doc,
                         const std::string& md5) {
  if (worker.Id() < folder.fromWorker) {
    Log(fd::TLogSystem::kMessage, std::string("Older reply dropped [") + SmsWorkKindName(worker.Kind()) + "]");
    return false;
  }
  // An unchanged reply still supersedes the replies of workers started before it.
  folder.fromWorker = worker.Id();
  if (md5 == folder.md5) return false;
  folder.md5 = md5;
  folder.doc = doc;
  return true;
}

void TsmsManager::ProcessWorker(TsmsWorker& worker) {
  const TsmsWorkKind kind = worker.Kind();
  Log(fd::TLogSystem::kMessage, std::string("ProcessWorker [") + SmsWorkKindName(kind) + "]");
  // Tested before the result, so a failed request of the previous user raises no error message for
  // the new one.
  if (worker.Generation != m_generation) {
    Log(fd::TLogSystem::kMessage, "Reply for the previous user dropped");
    return;
  }
  const bool userText = kind == wmSendSMS || kind == wmAnswerSMS;
  if (worker.Result() != TsmsWorkResult::Answered) {
    // A message the user wrote must not vanish without a word.
    if (userText && OnServiceError)
      OnServiceError(*this, worker.Result() == TsmsWorkResult::Unreachable ? UnreachableText() : NoAnswerText());
    // Other kinds fail without an event, and the folders keep the documents they had.
    return;
  }
  // Each reply gets a document of its own; the one a folder holds is never altered, because
  // readers may share it.
  auto doc = std::make_shared<TSmsDocument>();
  std::string why;
  if (!ParseSmsDocument(worker.Reply(), *doc, &why)) {
    // The reason only: the reply may hold messages.
    Log(fd::TLogSystem::kWarning, std::string("Reply refused [") + SmsWorkKindName(kind) + "]: " + why + " (" +
                                      std::to_string(worker.Reply().size()) + " bytes)");
    return;
  }
  Log(fd::TLogSystem::kMessage, "XML is valid");
  const std::string md5 = Md5Of(worker.Reply());
  Log(fd::TLogSystem::kDebug, "Response XML:\r\n" + worker.Reply().toStdString());
  const QString folder = doc->RootAttribute("folder").toLower();
  if (doc->root.compare(QLatin1String("error"), Qt::CaseInsensitive) == 0) {
    QString message;
    // The map compares names with letter case, so a look-up would miss "message" or "MESSAGE";
    // hence the walk. Without such an attribute the handler gets an empty text.
    for (const auto& [name, value] : doc->rootAttributes)
      if (name.compare(QLatin1String("Message"), Qt::CaseInsensitive) == 0) message = value;
    if (OnServiceError) OnServiceError(*this, message);
    // Leaves before the switch, so an error reply touches no folder and an answer the service
    // refused does not trigger the outbox fetch below.
    return;
  }
  switch (kind) {
    case wmFetchCountryList:
      if (Accept(m_countries, worker, doc, md5)) Fire(OnCountryListChanged);
      break;
    case wmSendSMS:
      // The reply to a send is the new outbox.
      if (Accept(m_outbox, worker, doc, md5)) Fire(OnOutboxChanged);
      break;
    case wmFetchInbox:
    case wmFetchOutbox:
    case wmDeleteSMS:
    case wmSetReadSMS:
    case wmAnswerSMS:
      // For these kinds the reply itself names the folder it describes, whatever was asked for. A
      // reply with any other folder name is ignored.
      if (folder == QLatin1String("inbox")) {
        if (Accept(m_inbox, worker, doc, md5)) Fire(OnInboxChanged);
      } else if (folder == QLatin1String("outbox")) {
        if (Accept(m_outbox, worker, doc, md5)) Fire(OnOutboxChanged);
      }
      break;
    case wmUnknown: break;
  }
  // The reply to an answer may describe the inbox, so the outbox is fetched separately. This
  // worker gets a higher id, so its reply also supersedes an outbox that came with the answer.
  if (kind == wmAnswerSMS) Start(wmFetchOutbox, {});
}

// The guard is taken before OpenKey changes the current key, and it covers the early return as
// well. If the key cannot be opened, the manager's lists stay as they were.
void LoadSmsUrls(fd::TMyRegistry& store, TsmsManager& manager) {
  fd::TStoreKeyGuard keep(store);
  if (!store.OpenKey("\\SMS\\", false)) return;
  const std::pair<const char*, TsmsWorkKind> values[] = {{"URLsAnswerSMS", wmAnswerSMS},
                                                         {"URLsDeleteSMS", wmDeleteSMS},
                                                         {"URLsFetchCountryList", wmFetchCountryList},
                                                         {"URLsFetchInbox", wmFetchInbox},
                                                         {"URLsFetchOutbox", wmFetchOutbox},
                                                         {"URLsSendSMS", wmSendSMS},
                                                         {"URLsSetReadSMS", wmSetReadSMS}};
  // Each list is replaced, not extended. The pointer is used without a null test because the table
  // names only kinds that have a list; wmUnknown must not be added to it.
  for (const auto& [name, kind] : values) *manager.UrlList(kind) = fd::BinaryLines(store, name);
}

}  // namespace quorix::engine
