#pragma once
// Short messages through the provider's web service: the phone fetches the
// country list, the inbox and the outbox as XML documents and sends,
// answers, deletes and marks messages with single GET requests whose replies
// are XML documents too. The manager keeps the three documents and starts
// the requests; each request runs in its own worker, which tries the
// addresses of its list in turn. Everything runs on the thread that made the
// manager (the program's thread); workers report through its message window.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/message_window.h"
namespace quorix::foundation {
class THttpTransfer;
class TMyRegistry;
struct TMyWindowMessage;
}  // namespace quorix::foundation

namespace quorix::engine {

enum TsmsWorkKind : uint8_t {
  wmUnknown = 0,
  wmFetchInbox = 1,
  wmFetchOutbox = 2,
  wmFetchCountryList = 3,
  wmSendSMS = 4,
  wmDeleteSMS = 5,
  wmSetReadSMS = 6,
  wmAnswerSMS = 7,
};
// "wmFetchInbox" and so on, as the log shows them.
const char* SmsWorkKindName(TsmsWorkKind kind);

// The document that stands for every folder and the country list before
// their first reply.
inline constexpr char kEmptySmsDocument[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><items />";

// One "item" element of a reply: its attributes and its text.
struct TSmsItem {
  std::map<QString, QString> attributes;
  QString text;

  QString Attribute(const QString& name) const;  // empty when missing
  // A decimal integer; def when missing or not a number.
  int IntAttribute(const QString& name, int def) const;
  // "1", "-1" and "true" (any case) are true; anything else false.
  bool BoolAttribute(const QString& name) const;
  // A date-time as days since 1899-12-30 ("45291.5", a comma taken as the
  // point) or as ISO 8601 text in local time; def when neither.
  double DateAttribute(const QString& name, double def) const;
};

// A reply document as the phone reads it.
struct TSmsDocument {
  QString root;  // the root element's name
  std::map<QString, QString> rootAttributes;
  std::vector<TSmsItem> items;  // the root's "item" children in document order

  QString RootAttribute(const QString& name) const;
  // The first item whose "id" is id; none when absent.
  const TSmsItem* FindItem(int id) const;
  // Makes FindItem a look-up; the parser does it. Items changed afterwards
  // need it again.
  void IndexItems();

 private:
  std::unordered_map<int, size_t> m_byId;
  bool m_indexed = false;
};

// Replies are outside input: larger ones are refused, and a document with
// more items is cut at this count.
inline constexpr int64_t kMaxSmsReplyBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxSmsItems = 20000;

// Parses a reply; false with the reason for anything that is not
// well-formed XML with a root element.
bool ParseSmsDocument(const QByteArray& bytes, TSmsDocument& doc, std::string* error = nullptr);

// The address of a template: each "%%name%%" of pairs replaced wherever it
// stands, letter case ignored, in one pass (a value never reads as a
// placeholder). Values go in as they are given: callers encode them.
std::string ReplaceSmsPlaceholders(const std::string& text,
                                   const std::vector<std::pair<std::string, std::string>>& pairs);

// How a worker's requests ended.
enum class TsmsWorkResult : uint8_t {
  Pending,
  Answered,     // a 2xx reply, its body kept
  Unreachable,  // no address could be reached: no request went out
  Failed,       // a request went out without a usable answer (time-out, HTTP error, reply too large)
};

// One request: tries its addresses in turn until one answers. The next
// address is tried only when the request never left (no connection, an
// unusable address), never once a request went out: the service may have
// acted on it, and a message must not go out twice.
class TsmsWorker : public QObject {
  Q_OBJECT

 public:
  // When done, posts doneMessage with id in wParam to notify.
  TsmsWorker(TsmsWorkKind kind, uint64_t id, QxWindow notify, uint32_t doneMessage, std::string agent, int timeoutMs);
  ~TsmsWorker() override;

  void AddUrl(std::string url) { m_urls.push_back(std::move(url)); }
  // Runs from the event loop; a second call while busy does nothing.
  void Start();

  TsmsWorkKind Kind() const { return m_kind; }
  uint64_t Id() const { return m_id; }
  bool Busy() const { return m_busy; }
  TsmsWorkResult Result() const { return m_result; }
  const QByteArray& Reply() const { return m_reply; }
  // The user-name generation the request was made for.
  uint64_t Generation = 0;

 private:
  void TryNext();
  void ReplyFinished();
  void Finish(TsmsWorkResult result);

  TsmsWorkKind m_kind;
  uint64_t m_id;
  QxWindow m_notify;
  uint32_t m_doneMessage;
  std::string m_agent;
  int m_timeoutMs;
  std::vector<std::string> m_urls;
  int m_index = -1;
  bool m_busy = false;
  bool m_sent = false;     // the current address took the request
  bool m_anySent = false;  // some address took it
  std::unique_ptr<quorix::foundation::THttpTransfer> m_pending;
  QByteArray m_reply;
  TsmsWorkResult m_result = TsmsWorkResult::Pending;
};

class TsmsManager {
 public:
  static constexpr uint32_t kMsgWorkerDone = 1064;
  static constexpr int kDefaultTimeoutMs = 30000;
  static constexpr int kFallbackLcid = 1031;

  // agent: the application title, sent as the user agent.
  explicit TsmsManager(std::string agent = "Quorix", int timeoutMs = kDefaultTimeoutMs);
  ~TsmsManager();
  TsmsManager(const TsmsManager&) = delete;
  TsmsManager& operator=(const TsmsManager&) = delete;

  // Address templates, one per line, tried in this order.
  std::vector<std::string> URLsFetchCountryList, URLsFetchInbox, URLsFetchOutbox, URLsSendSMS, URLsDeleteSMS,
      URLsSetReadSMS, URLsAnswerSMS;
  std::vector<std::string>* UrlList(TsmsWorkKind kind);

  // Events; the manager is the sender.
  std::function<void(TsmsManager&)> OnCountryListChanged;
  std::function<void(TsmsManager&)> OnOutboxChanged;
  std::function<void(TsmsManager&)> OnInboxChanged;
  std::function<void(TsmsManager&, const QString& message)> OnServiceError;

  // A different name wipes the three documents (firing the three events)
  // and, when not empty, fetches everything anew. Replies to requests made
  // for the old name are dropped.
  void SetUserName(const std::string& name);
  const std::string& GetUserName() const { return m_userName; }
  // A different id is kept and the country list fetched.
  void SetLCID(int lcid);
  int GetLCID() const { return m_lcid; }
  // Country list, outbox, inbox; a language id of 0 becomes 1031 first.
  void FetchAll();
  void RefreshFolders();
  // False (nothing sent, logged) when the text holds a character that
  // Windows-1252 cannot carry.
  bool SendSMS(int countryId, const std::string& number, const QString& text);
  bool AnswerSMS(int messageId, const QString& text);
  void DeleteSMS(int messageId, const std::string& folderAction);
  void SetReadSMS(int messageId, const std::string& folderAction);

  std::shared_ptr<const TSmsDocument> GetCountryListXml() const { return m_countries.doc; }
  std::shared_ptr<const TSmsDocument> GetInboxXml() const { return m_inbox.doc; }
  std::shared_ptr<const TSmsDocument> GetOutboxXml() const { return m_outbox.doc; }
  bool HasCountryList() const;

  size_t RunningWorkers() const { return m_workers.size(); }

  // Texts of the errors the manager reports itself (language section
  // "PhoneAdvanced"); English when the language tables lack them.
  static QString UnreachableText();
  static QString NoAnswerText();

 private:
  struct Folder {
    std::shared_ptr<const TSmsDocument> doc;
    std::string md5;
    // The worker whose reply the folder holds now. Workers run side by side
    // and answer in any order: a reply of a worker started before that one
    // tells an older state and is dropped. Worker ids follow the start order.
    uint64_t fromWorker = 0;
  };
  void Start(TsmsWorkKind kind, const std::vector<std::pair<std::string, std::string>>& ownPairs);
  void HandleMessage(foundation::TMyWindowMessage& m);
  void ProcessWorker(TsmsWorker& worker);
  // True when the folder took the reply: it is not older than the one the
  // folder holds, and differs from it.
  bool Accept(Folder& folder, const TsmsWorker& worker, const std::shared_ptr<TSmsDocument>& doc,
              const std::string& md5);
  void ResetDocuments();
  void Fire(const std::function<void(TsmsManager&)>& event);

  std::string m_agent;
  int m_timeoutMs;
  QxWindow m_window = 0;
  std::map<uint64_t, std::unique_ptr<TsmsWorker>> m_workers;
  uint64_t m_nextWorkerId = 1;
  uint64_t m_generation = 1;
  int m_lcid = 0;
  std::string m_userName;
  Folder m_countries, m_inbox, m_outbox;
  std::shared_ptr<const TSmsDocument> m_emptyDoc;
  std::string m_emptyMd5;
};

// Fills the manager's seven address lists from the binary values of the
// store's \SMS\ key; the store's current key is kept.
void LoadSmsUrls(foundation::TMyRegistry& store, TsmsManager& manager);

}  // namespace quorix::engine
