#pragma once
// The one XML layer under the user's list files: a writer that produces the
// exact layout the lists have always had (declaration and comment on the
// first line, one self-closing element per item on its own tab-indented
// line, no final line break), a reader on QXmlStreamReader after our own
// byte-order-mark check, and the save and load rules every list shares.
#include <QString>
#include <QStringList>
#include <QXmlStreamAttributes>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/my_registry.h"

namespace quorix::foundation {

enum class TXmlEncoding { Utf8, Utf16 };

// One item: its attributes in writing order.
using TXmlAttributes = std::vector<std::pair<QString, QString>>;

struct TXmlListDocument {
  TXmlEncoding encoding = TXmlEncoding::Utf16;
  QString root;
  QStringList commentLines;  // joined by CR LF
  QString itemName = QStringLiteral("Item");
  std::vector<TXmlAttributes> items;
};

// The file's bytes, byte-order mark first.
QByteArray WriteXmlList(const TXmlListDocument& doc);

// The same file written item by item, with no document in between: a long
// list (thousands of calls) goes out in one pass, without a copy of each
// value. layout gives the encoding, root, comment and item name; its items
// are not written. expectedItems sizes the text once.
class TXmlListWriter {
 public:
  TXmlListWriter(const TXmlListDocument& layout, size_t expectedItems);
  void BeginItem();
  // One attribute of the item begun last; the value is escaped.
  void Attribute(QLatin1StringView name, QStringView value);
  void Attribute(QLatin1StringView name, QLatin1StringView value);
  QByteArray Finish();

 private:
  void EndItem();
  void Grow(qsizetype units);
  void Put(QStringView text);
  void Put(QLatin1StringView text);
  bool m_utf16;
  QString m_root, m_itemName;
  // The text as UTF-16 in the machine's order (the file's bytes as they
  // are on a little-endian machine): m_used of the m_capacity units at
  // m_text, the buffer's data.
  QByteArray m_bytes;
  char16_t* m_text = nullptr;
  qsizetype m_used = 0, m_capacity = 0;
  bool m_inItem = false;
  bool m_anyItem = false;
};

// Attribute value text: & < > " as entities, CR LF TAB as character
// references so they survive attribute normalisation, and characters XML
// cannot carry at all (other controls, lone surrogates, U+FFFE, U+FFFF) as
// U+FFFD.
QString EscapeXmlAttribute(const QString& value);

// Text of a file: UTF-16 LE after FF FE, UTF-8 after EF BB BF, else UTF-8
// when valid and Latin-1 when not. False for UTF-16 BE and UTF-32 marks.
bool DecodeXmlBytes(const QByteArray& bytes, QString& text);

// The reader's attributes of one item, as they stand in its text: a caller
// copies only what it keeps.
using TXmlItem = std::function<bool(const QXmlStreamAttributes&)>;

// Reads the items (children of the root, whatever their name) with their
// attributes by name. False for malformed XML or a root of another name;
// items then holds the elements read before the damage.
bool ReadXmlList(const QByteArray& bytes, const QString& root,
                 std::vector<std::map<QString, QString>>& items, std::string* error = nullptr);
// The same, each item handed to onItem as it is read and let go after it:
// a long list is never held twice, once as attributes and once as items
// (the attribute maps of thousands of calls, freed between the items kept,
// would leave the heap that much larger for good). onItem returning false
// stops the reading, which then fails.
bool ReadXmlList(const QByteArray& bytes, const QString& root,
                 const std::function<bool(const std::map<QString, QString>&)>& onItem, std::string* error = nullptr);
// The same, each item's attributes as the reader holds them.
bool ReadXmlItems(const QByteArray& bytes, const QString& root, const TXmlItem& onItem, std::string* error = nullptr);

// Date-times as the lists write them: "%.4d-%.2d-%.2dT%.2d-%.2d-%.2d",
// milliseconds dropped.
QString XmlDateTimeText(TDateTime value);
// The same into out, no allocation; the number of characters (19 for the
// years 0 to 9999).
qsizetype XmlDateTimeChars(TDateTime value, char (&out)[32]);
// Fields up to each separator; a field without digits is 0 and a missing
// separator makes the later fields 0. False for no valid date or time.
bool ParseXmlDateTime(QStringView text, TDateTime& value);
// GUID text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (hex digits in either case).
bool ParseGuidText(QStringView text, TGuid& guid);
// Decimal integer with an optional minus sign; false for anything else.
bool ParseXmlInteger(QStringView text, int32_t& value);

// The shared file rules. Saving is atomic with mode 0600. Loading gives:
enum class TListLoad { Loaded, Missing, Damaged };
// Far above any real user's list read whole; a longer file (or one that is
// no regular file) is damaged, refused before it is read.
inline constexpr size_t kMaxListFileBytes = size_t(64) << 20;
// A list file read as it streams in, chunkBytes at a time, each item handed
// to onItem as it is read (ReadXmlList's rules and encodings): a long list
// is never held whole, so the file's length has no bound. Missing when
// there is no file; Damaged (error says why) when it is no regular file,
// cannot be read or does not parse.
inline constexpr size_t kListChunkBytes = size_t(1) << 20;
TListLoad StreamXmlListFile(const std::string& fileName, const QString& root, const TXmlItem& onItem,
                            std::string* error = nullptr, size_t chunkBytes = kListChunkBytes);
// The same, with LoadListFile's rule: a damaged file is moved aside (and
// the log says why).
TListLoad LoadStreamedListFile(const std::string& fileName, const QString& root, const TXmlItem& onItem);
bool SaveListFile(const std::string& fileName, const QByteArray& bytes);
// Reads the whole file; Missing when it is not there.
TListLoad ReadListFile(const std::string& fileName, QByteArray& bytes);
// A list file that failed to load is renamed "<file>.bad-<yyyymmdd-hhmmss>"
// so no later save overwrites the user's data, and the log says so. Returns
// the new name, empty when the rename failed.
std::string MoveBadListFileAside(const std::string& fileName);
// ".bad-<yyyymmdd-hhmmss>" of the present local time, for copies kept aside.
std::string BadCopySuffix();
// Reads the file and hands its bytes to parse; a file that cannot be read or
// parsed is moved aside.
TListLoad LoadListFile(const std::string& fileName, const std::function<bool(const QByteArray&)>& parse);

}  // namespace quorix::foundation
