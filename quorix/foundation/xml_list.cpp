#include "quorix/foundation/xml_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDate>
#include <QDateTime>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QSysInfo>
#include <QXmlStreamReader>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "quorix/foundation/log_system.h"
#include "quorix/foundation/registry_tools.h"

namespace quorix::foundation {

namespace {
// Day 0 of the stored date-times.
constexpr int64_t kEpochJulianDay = 2415019;  // 1899-12-30
constexpr double kMsPerDay = 86400000.0;

bool xmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}
}  // namespace

namespace {
void AppendEscaped(QString& out, QStringView value) {
  for (qsizetype i = 0; i < value.size(); ++i) {
    const QChar c = value.at(i);
    if (c.isHighSurrogate() && i + 1 < value.size() && value.at(i + 1).isLowSurrogate()) {
      out += c;
      out += value.at(++i);
      continue;
    }
    switch (c.unicode()) {
      case '&': out += QLatin1String("&amp;"); break;
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      case '"': out += QLatin1String("&quot;"); break;
      case '\r': out += QLatin1String("&#13;"); break;
      case '\n': out += QLatin1String("&#10;"); break;
      case '\t': out += QLatin1String("&#9;"); break;
      default: out += xmlChar(c.unicode()) ? c : QChar(0xFFFD);
    }
  }
}

// Whether a value goes into an attribute as it is: no markup, no control
// or surrogate character, nothing outside XML's characters.
bool PlainAttributeText(QStringView value) {
  for (const QChar c : value) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == '&' || u == '<' || u == '>' || u == '"' || (u >= 0xD800 && u <= 0xDFFF) || u >= 0xFFFE)
      return false;
  }
  return true;
}
}  // namespace

QString EscapeXmlAttribute(const QString& value) {
  // Most values need nothing: they are shared, not copied.
  if (PlainAttributeText(value)) return value;
  QString out;
  out.reserve(value.size());
  AppendEscaped(out, value);
  return out;
}

TXmlListWriter::TXmlListWriter(const TXmlListDocument& layout, size_t expectedItems)
    : m_utf16(layout.encoding == TXmlEncoding::Utf16), m_root(layout.root), m_itemName(layout.itemName) {
  // A long list is megabytes: sized once for lines of a call's length, not
  // doubled step by step.
  Grow(qsizetype(256 + expectedItems * 256));
  // UTF-16 goes out as it is built, the byte-order mark first; UTF-8 is
  // made of the text at the end.
  if (m_utf16) Put(QStringView(u"\uFEFF"));
  Put(QLatin1StringView("<?xml version=\"1.0\" encoding=\""));
  Put(QLatin1StringView(m_utf16 ? "utf-16" : "utf-8"));
  Put(QLatin1StringView("\"?><!--"));
  Put(layout.commentLines.join(QLatin1String("\r\n")));
  Put(QLatin1StringView("-->\r\n<"));
  Put(m_root);
}

void TXmlListWriter::Grow(qsizetype units) {
  // The buffer is sized ahead and written through a cursor: a call of Put
  // is a copy, not a resize.
  const qsizetype used = m_used;
  m_bytes.resize(std::max<qsizetype>(units, 2 * (m_bytes.size() / qsizetype(sizeof(char16_t)))) *
                 qsizetype(sizeof(char16_t)));
  m_text = reinterpret_cast<char16_t*>(m_bytes.data());
  m_capacity = m_bytes.size() / qsizetype(sizeof(char16_t));
  m_used = used;
}

void TXmlListWriter::Put(QStringView text) {
  if (m_used + text.size() > m_capacity) Grow(m_used + text.size());
  std::copy(text.utf16(), text.utf16() + text.size(), m_text + m_used);
  m_used += text.size();
}

void TXmlListWriter::Put(QLatin1StringView text) {
  if (m_used + text.size() > m_capacity) Grow(m_used + text.size());
  char16_t* out = m_text + m_used;
  for (const char c : text) *out++ = char16_t(static_cast<unsigned char>(c));
  m_used += text.size();
}

void TXmlListWriter::BeginItem() {
  EndItem();
  if (!m_anyItem) Put(QLatin1StringView(">"));
  m_anyItem = m_inItem = true;
  Put(QLatin1StringView("\r\n\t<"));
  Put(m_itemName);
}

void TXmlListWriter::Attribute(QLatin1StringView name, QStringView value) {
  Put(QLatin1StringView(" "));
  Put(name);
  Put(QLatin1StringView("=\""));
  if (PlainAttributeText(value)) {
    Put(value);
  } else {
    QString escaped;
    AppendEscaped(escaped, value);
    Put(escaped);
  }
  Put(QLatin1StringView("\""));
}

void TXmlListWriter::Attribute(QLatin1StringView name, QLatin1StringView value) {
  const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && c != '&' && c != '<' && c != '>' && c != '"';
  });
  if (!plain) return Attribute(name, QString(value));
  Put(QLatin1StringView(" "));
  Put(name);
  Put(QLatin1StringView("=\""));
  Put(value);
  Put(QLatin1StringView("\""));
}

void TXmlListWriter::EndItem() {
  if (!m_inItem) return;
  Put(QLatin1StringView("/>"));
  m_inItem = false;
}

QByteArray TXmlListWriter::Finish() {
  EndItem();
  if (m_anyItem) {
    Put(QLatin1StringView("\r\n</"));
    Put(m_root);
    Put(QLatin1StringView(">"));
  } else {
    Put(QLatin1StringView("/>"));
  }
  m_bytes.truncate(m_used * qsizetype(sizeof(char16_t)));
  const QStringView text(m_text, m_used);
  if (!m_utf16) return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
  if constexpr (QSysInfo::ByteOrder != QSysInfo::LittleEndian) {
    // Built in the machine's order: little-endian on disk.
    for (qsizetype i = 0; i + 1 < m_bytes.size(); i += 2) std::swap(m_bytes[i], m_bytes[i + 1]);
  }
  return std::move(m_bytes);
}

QByteArray WriteXmlList(const TXmlListDocument& doc) {
  TXmlListWriter writer(doc, doc.items.size());
  for (const TXmlAttributes& item : doc.items) {
    writer.BeginItem();
    for (const auto& [name, value] : item) {
      // Names are plain ASCII: as Latin-1 they are the same text.
      const QByteArray latin = name.toLatin1();
      writer.Attribute(QLatin1StringView(latin), value);
    }
  }
  return writer.Finish();
}

bool DecodeXmlBytes(const QByteArray& bytes, QString& text) {
  const auto starts = [&](const char* mark, int n) { return bytes.size() >= n && std::memcmp(bytes.data(), mark, size_t(n)) == 0; };
  if (starts("\xFF\xFE\x00\x00", 4) || starts("\x00\x00\xFE\xFF", 4) || starts("\xFE\xFF", 2)) return false;
  if (starts("\xFF\xFE", 2)) {
    if (bytes.size() % 2) return false;
    text = QString(qsizetype((bytes.size() - 2) / 2), Qt::Uninitialized);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.constData()) + 2;
    for (qsizetype i = 0; i < text.size(); ++i) text[i] = QChar(char16_t(p[2 * i] | (p[2 * i + 1] << 8)));
    return true;
  }
  const QByteArray body = starts("\xEF\xBB\xBF", 3) ? bytes.mid(3) : bytes;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  text = utf8.decode(body);
  if (!utf8.hasError()) return true;
  if (starts("\xEF\xBB\xBF", 3)) return false;
  text = QString::fromLatin1(body);
  return true;
}

namespace {

// The text of a list document, handed to the reader piece by piece.
class TTextPieces {
 public:
  virtual ~TTextPieces() = default;
  // The next piece (it may be empty); false when the text has ended, or
  // could not be read (Fault() then says why).
  virtual bool Next(QString& piece) = 0;
  const std::string& Fault() const { return m_fault; }

 protected:
  std::string m_fault;
};

// A text read whole: one piece.
class TWholeText final : public TTextPieces {
 public:
  explicit TWholeText(QString text) : m_text(std::move(text)) {}
  bool Next(QString& piece) override {
    if (m_given) return false;
    m_given = true;
    piece = std::move(m_text);
    return true;
  }

 private:
  QString m_text;
  bool m_given = false;
};

// The items of a list document as its text comes in: the root's children,
// whatever their name, each handed over with its attributes.
bool ReadItems(TTextPieces& text, const QString& root, const TXmlItem& onItem, std::string* error) {
  const auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  bool ended = false;
  QString piece;  // one buffer for every piece: the reader keeps a copy of its own
  const auto feed = [&](QXmlStreamReader& reader) {
    while (!ended) {
      if (!text.Next(piece)) {
        ended = true;
      } else if (!piece.isEmpty()) {
        reader.addData(piece);
        return true;
      }
    }
    return false;
  };
  auto xml = std::make_unique<QXmlStreamReader>();
  bool rootSeen = false;
  bool inTail = false;
  int depth = 0;
  for (;;) {
    const QXmlStreamReader::TokenType token = xml->readNext();
    if (xml->hasError()) {
      if (xml->error() == QXmlStreamReader::PrematureEndOfDocumentError && feed(*xml)) continue;
      if (!text.Fault().empty()) return fail(text.Fault());
      if (!rootSeen) return fail("no root element");
      return fail(xml->errorString().toStdString() + " at line " + std::to_string(xml->lineNumber()));
    }
    if (token == QXmlStreamReader::EndDocument) {
      // A reader that ran dry right after the root's end takes that for
      // the end. What the text still holds may follow a root only as XML
      // allows (blanks, comments): a reader of its own, behind an element
      // of its own, reads it on, so damage after the items counts too.
      auto tail = std::make_unique<QXmlStreamReader>();
      tail->addData(QStringLiteral("<x/>"));
      if (!feed(*tail)) return text.Fault().empty() || fail(text.Fault());
      xml = std::move(tail);
      inTail = true;
      continue;
    }
    if (inTail) continue;
    switch (token) {
      case QXmlStreamReader::StartElement:
        ++depth;
        if (depth == 1) {
          rootSeen = true;
          if (xml->name() != root) return fail("root is not " + root.toStdString());
        } else if (depth == 2) {
          if (!onItem(xml->attributes())) return fail("item " + std::to_string(xml->lineNumber()) + " refused");
        }
        break;
      case QXmlStreamReader::EndElement:
        --depth;
        break;
      default:
        break;
    }
  }
}

// A list file's text as DecodeXmlBytes reads it whole, chunk by chunk: a
// character cut by a chunk's end waits for the next chunk.
class TListFileText final : public TTextPieces {
 public:
  TListFileText(int fd, size_t chunkBytes) : m_fd(fd), m_chunk(std::max<size_t>(chunkBytes, 1)) {}

  // Reads the byte-order mark and chooses the encoding (without a mark the
  // whole file is read once to learn whether it is UTF-8); false for one
  // we do not read.
  bool Start() {
    while (m_bytes.size() < 4) {
      const qsizetype before = m_bytes.size();
      if (!ReadChunk(m_bytes)) return false;
      if (m_bytes.size() == before) break;
    }
    const auto starts = [&](const char* mark, qsizetype n) {
      return m_bytes.size() >= n && std::memcmp(m_bytes.constData(), mark, size_t(n)) == 0;
    };
    if (starts("\xFF\xFE\x00\x00", 4) || starts("\x00\x00\xFE\xFF", 4) || starts("\xFE\xFF", 2)) {
      m_fault = "unsupported encoding";
      return false;
    }
    if (starts("\xFF\xFE", 2)) {
      m_kind = TKind::Utf16Le;
      m_done = 2;
    } else if (starts("\xEF\xBB\xBF", 3)) {
      m_kind = TKind::Utf8;
      m_done = 3;
    } else {
      m_kind = TKind::Utf8;
      QString piece;
      while (Next(piece)) {
      }
      if (!m_fault.empty() && m_fault != kNotUtf8) return false;
      m_kind = m_fault.empty() ? TKind::Utf8 : TKind::Latin1;
      m_fault.clear();
      m_bytes.clear();
      m_done = 0;
      m_ended = false;
      if (::lseek(m_fd, 0, SEEK_SET) != 0) {
        m_fault = "the file cannot be read again";
        return false;
      }
    }
    return true;
  }

  bool Next(QString& piece) override {
    if (m_ended) return false;
    // One buffer for every chunk: what a chunk's end cut off opens the next.
    QByteArray& bytes = m_bytes;
    if (m_done > 0) {
      const qsizetype rest = bytes.size() - m_done;
      std::memmove(bytes.data(), bytes.constData() + m_done, size_t(rest));
      bytes.truncate(rest);
      m_done = 0;
    }
    const qsizetype before = bytes.size();
    if (!ReadChunk(bytes)) return false;
    const bool last = bytes.size() == before;
    qsizetype complete = bytes.size();
    if (last) {
      m_ended = true;
      if (bytes.isEmpty()) return false;
    } else {
      complete = CompleteLength(bytes);
    }
    m_done = complete;
    const QByteArrayView whole(bytes.constData(), complete);
    switch (m_kind) {
      case TKind::Utf16Le: {
        if (whole.size() % 2) {
          m_fault = "unsupported encoding";
          return false;
        }
        piece.resize(whole.size() / 2);
        char16_t* out = reinterpret_cast<char16_t*>(piece.data());
        if constexpr (std::endian::native == std::endian::little) {
          std::memcpy(out, whole.data(), size_t(whole.size()));
        } else {
          const auto* p = reinterpret_cast<const uint8_t*>(whole.data());
          for (qsizetype i = 0; i < piece.size(); ++i) out[i] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
        }
        return true;
      }
      case TKind::Utf8: {
        // Every piece as it stands: a U+FEFF that opens one is text, not a mark.
        QStringDecoder utf8(QStringDecoder::Utf8,
                            QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        piece = utf8.decode(whole);
        if (!utf8.hasError()) return true;
        m_fault = kNotUtf8;
        return false;
      }
      case TKind::Latin1:
        piece = QString::fromLatin1(whole);
        return true;
    }
    return false;
  }

 private:
  enum class TKind { Utf16Le, Utf8, Latin1 };
  static constexpr const char* kNotUtf8 = "unsupported encoding";

  // Appends the next chunk; false when the file cannot be read.
  bool ReadChunk(QByteArray& bytes) {
    const qsizetype at = bytes.size();
    bytes.resize(at + qsizetype(m_chunk));  // within the capacity after the first chunks
    for (;;) {
      const ssize_t n = ::read(m_fd, bytes.data() + at, m_chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        bytes.truncate(at);
        m_fault = std::string("read error: ") + std::strerror(errno);
        return false;
      }
      bytes.truncate(at + qsizetype(n));
      return true;
    }
  }

  // How much of bytes ends on a whole character; the rest waits.
  qsizetype CompleteLength(QByteArrayView bytes) const {
    const auto byte = [&](qsizetype i) { return static_cast<uint8_t>(bytes[i]); };
    const qsizetype n = bytes.size();
    switch (m_kind) {
      case TKind::Utf16Le: {
        qsizetype even = n - n % 2;
        // A high surrogate waits for its low half.
        if (even >= 2 && (byte(even - 1) & 0xFC) == 0xD8) even -= 2;
        return even;
      }
      case TKind::Utf8:
        for (qsizetype k = 1; k <= std::min<qsizetype>(3, n); ++k) {
          const uint8_t b = byte(n - k);
          if ((b & 0xC0) == 0x80) continue;
          const qsizetype length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
          return length > k ? n - k : n;
        }
        return n;
      case TKind::Latin1:
        return n;
    }
    return n;
  }

  int m_fd;
  size_t m_chunk;
  TKind m_kind = TKind::Utf8;
  // The bytes read; the first m_done of them are the text handed out.
  QByteArray m_bytes;
  qsizetype m_done = 0;
  bool m_ended = false;
};

}  // namespace

bool ReadXmlList(const QByteArray& bytes, const QString& root,
                 const std::function<bool(const std::map<QString, QString>&)>& onItem, std::string* error) {
  std::map<QString, QString> item;
  return ReadXmlItems(
      bytes, root,
      [&](const QXmlStreamAttributes& attributes) {
        item.clear();
        for (const QXmlStreamAttribute& a : attributes) item[a.name().toString()] = a.value().toString();
        return onItem(item);
      },
      error);
}

bool ReadXmlItems(const QByteArray& bytes, const QString& root, const TXmlItem& onItem, std::string* error) {
  QString text;
  if (!DecodeXmlBytes(bytes, text)) {
    if (error) *error = "unsupported encoding";
    return false;
  }
  TWholeText whole(std::move(text));
  return ReadItems(whole, root, onItem, error);
}

TListLoad StreamXmlListFile(const std::string& fileName, const QString& root, const TXmlItem& onItem,
                            std::string* error, size_t chunkBytes) {
  const auto damaged = [&](const std::string& why) {
    if (error) *error = why;
    return TListLoad::Damaged;
  };
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) return TListLoad::Missing;
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return damaged(std::string("cannot be opened: ") + std::strerror(errno));
  const auto closer = qScopeGuard([fd] { ::close(fd); });
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return damaged("no regular file");
  TListFileText text(fd, chunkBytes);
  std::string why;
  if (!text.Start()) return damaged(text.Fault());
  if (!ReadItems(text, root, onItem, &why)) return damaged(why);
  return TListLoad::Loaded;
}

bool ReadXmlList(const QByteArray& bytes, const QString& root,
                 std::vector<std::map<QString, QString>>& items, std::string* error) {
  items.clear();
  return ReadXmlList(
      bytes, root,
      [&items](const std::map<QString, QString>& item) {
        items.push_back(item);
        return true;
      },
      error);
}

qsizetype XmlDateTimeChars(TDateTime value, char (&out)[32]) {
  double days = std::floor(value);
  long long ms = std::llround((value - days) * kMsPerDay);
  if (ms >= 86400000) {
    days += 1;
    ms -= 86400000;
  }
  const QDate date = QDate::fromJulianDay(int64_t(days) + kEpochJulianDay);
  const int fields[6] = {date.year(),       date.month(),         date.day(),
                         int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60)};
  if (fields[0] < 0 || fields[0] > 9999) {
    const int n = std::snprintf(out, sizeof out, "%.4d-%.2d-%.2dT%.2d-%.2d-%.2d", fields[0], fields[1], fields[2],
                                fields[3], fields[4], fields[5]);
    return std::clamp<qsizetype>(n, 0, qsizetype(sizeof out) - 1);
  }
  // "%.4d-%.2d-%.2dT%.2d-%.2d-%.2d", digit by digit: a long list writes
  // three of them a call.
  const auto put = [&out](int at, int number, int digits) {
    for (int i = digits - 1; i >= 0; --i, number /= 10) out[at + i] = char('0' + number % 10);
  };
  put(0, fields[0], 4);
  put(5, fields[1], 2);
  put(8, fields[2], 2);
  put(11, fields[3], 2);
  put(14, fields[4], 2);
  put(17, fields[5], 2);
  out[4] = out[7] = out[13] = out[16] = '-';
  out[10] = 'T';
  return 19;
}

QString XmlDateTimeText(TDateTime value) {
  char text[32];
  return QString::fromLatin1(text, XmlDateTimeChars(value, text));
}

bool ParseXmlDateTime(QStringView text, TDateTime& value) {
  int fields[6] = {0, 0, 0, 0, 0, 0};
  const char16_t seps[5] = {u'-', u'-', u'T', u'-', u'-'};
  qsizetype pos = 0;
  for (int f = 0; f < 6; ++f) {
    qsizetype end = f < 5 ? text.indexOf(QChar(seps[f]), pos) : text.size();
    if (end < 0) break;  // the later fields stay 0
    long long v = 0;
    for (qsizetype i = pos; i < end; ++i) {
      const QChar c = text.at(i);
      if (!c.isDigit() || c.unicode() > '9') return false;
      v = v * 10 + (c.unicode() - '0');
      if (v > 100000) return false;
    }
    fields[f] = int(v);
    pos = end + 1;
  }
  const QDate date(fields[0], fields[1], fields[2]);
  if (!date.isValid() || fields[0] < 1 || fields[0] > 9999 || fields[3] > 23 || fields[4] > 59 || fields[5] > 59)
    return false;
  value = double(date.toJulianDay() - kEpochJulianDay) +
          (fields[3] * 3600 + fields[4] * 60 + fields[5]) * 1000.0 / kMsPerDay;
  return true;
}

bool ParseGuidText(QStringView text, TGuid& guid) {
  // Read in place: a long list reads one of these a row.
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
  const auto hexValue = [](char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
  };
  TGuid read{};
  qsizetype at = 1;
  for (size_t i = 0; i < read.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[at] != u'-') return false;
      ++at;
    }
    const int high = hexValue(text[at].unicode()), low = hexValue(text[at + 1].unicode());
    if (high < 0 || low < 0) return false;
    read[i] = uint8_t(high * 16 + low);
    at += 2;
  }
  guid = read;
  return true;
}

bool ParseXmlInteger(QStringView text, int32_t& value) {
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok, 10);
  if (!ok || text.isEmpty() || text.front() == u'+' || text.front().isSpace() || text.back().isSpace() ||
      v < INT32_MIN || v > INT32_MAX)
    return false;
  value = int32_t(v);
  return true;
}

bool SaveListFile(const std::string& fileName, const QByteArray& bytes) {
  return WriteFileAtomic(fileName, reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()), 0600);
}

TListLoad ReadListFile(const std::string& fileName, QByteArray& bytes) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) return TListLoad::Missing;
  std::vector<uint8_t> data;
  if (!ReadWholeFile(fileName, data, kMaxListFileBytes)) return TListLoad::Damaged;
  bytes = QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
  return TListLoad::Loaded;
}

std::string BadCopySuffix() {
  return ".bad-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
}

std::string MoveBadListFileAside(const std::string& fileName) {
  const std::string base = fileName + BadCopySuffix();
  std::string target = base;
  // Never overwrite an earlier copy moved aside in the same second.
  for (int n = 1; ::access(target.c_str(), F_OK) == 0 && n < 1000; ++n) target = base + "-" + std::to_string(n);
  if (::rename(fileName.c_str(), target.c_str()) != 0) {
    ProgramLog().Log(TLogSystem::kError, "Lists", "Damaged list " + fileName + " could not be moved aside");
    return {};
  }
  ProgramLog().Log(TLogSystem::kWarning, "Lists", "Damaged list " + fileName + " moved aside to " + target);
  return target;
}

TListLoad LoadStreamedListFile(const std::string& fileName, const QString& root, const TXmlItem& onItem) {
  std::string why;
  const TListLoad state = StreamXmlListFile(fileName, root, onItem, &why);
  if (state != TListLoad::Damaged) return state;
  ProgramLog().Log(TLogSystem::kWarning, "Lists", "List " + fileName + " does not load: " + why);
  MoveBadListFileAside(fileName);
  return state;
}

TListLoad LoadListFile(const std::string& fileName, const std::function<bool(const QByteArray&)>& parse) {
  QByteArray bytes;
  const TListLoad state = ReadListFile(fileName, bytes);
  if (state == TListLoad::Missing) return state;
  if (state == TListLoad::Loaded && parse(bytes)) return state;
  MoveBadListFileAside(fileName);
  return TListLoad::Damaged;
}

}  // namespace quorix::foundation
