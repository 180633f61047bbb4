#include "quorix/foundation/xml_list.h"

#include <QDate>
#include <QDateTime>
#include <QStringDecoder>
#include <QSysInfo>
#include <QXmlStreamReader>
#include <cmath>
#include <cstdio>
#include <sys/stat.h>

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
// Whether a value goes into an attribute as it is: no markup, no control
// or surrogate character, nothing outside XML's characters.
bool PlainAttributeText(const QString& value) {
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
  return out;
}

QByteArray WriteXmlList(const TXmlListDocument& doc) {
  const bool utf16 = doc.encoding == TXmlEncoding::Utf16;
  QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>")
                     .arg(utf16 ? QLatin1String("utf-16") : QLatin1String("utf-8"));
  text += QLatin1String("<!--") + doc.commentLines.join(QLatin1String("\r\n")) + QLatin1String("-->");
  text += QLatin1String("\r\n<") + doc.root;
  if (doc.items.empty()) {
    text += QLatin1String("/>");
  } else {
    text += QLatin1Char('>');
    for (const TXmlAttributes& item : doc.items) {
      text += QLatin1String("\r\n\t<");
      text += doc.itemName;
      for (const auto& [name, value] : item) {
        text += QLatin1Char(' ');
        text += name;
        text += QLatin1String("=\"");
        text += EscapeXmlAttribute(value);
        text += QLatin1Char('"');
      }
      text += QLatin1String("/>");
    }
    text += QLatin1String("\r\n</") + doc.root + QLatin1Char('>');
  }
  if (!utf16) return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
  QByteArray bytes("\xFF\xFE");
  if constexpr (QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
    // The text is UTF-16 little-endian already.
    bytes.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    return bytes;
  }
  bytes.reserve(2 + text.size() * 2);
  for (const QChar c : text) {
    bytes.append(char(c.unicode() & 0xFF));
    bytes.append(char(c.unicode() >> 8));
  }
  return bytes;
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

bool ReadXmlList(const QByteArray& bytes, const QString& root,
                 std::vector<std::map<QString, QString>>& items, std::string* error) {
  const auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  items.clear();
  QString text;
  if (!DecodeXmlBytes(bytes, text)) return fail("unsupported encoding");
  QXmlStreamReader xml(text);
  if (!xml.readNextStartElement()) return fail("no root element");
  if (xml.name() != root) return fail("root is not " + root.toStdString());
  while (xml.readNextStartElement()) {
    std::map<QString, QString> item;
    for (const QXmlStreamAttribute& a : xml.attributes()) item[a.name().toString()] = a.value().toString();
    items.push_back(std::move(item));
    xml.skipCurrentElement();
  }
  // Read on to the end so damage after the items counts too.
  while (!xml.atEnd()) xml.readNext();
  if (xml.hasError())
    return fail(xml.errorString().toStdString() + " at line " + std::to_string(xml.lineNumber()));
  return true;
}

QString XmlDateTimeText(TDateTime value) {
  double days = std::floor(value);
  long long ms = std::llround((value - days) * kMsPerDay);
  if (ms >= 86400000) {
    days += 1;
    ms -= 86400000;
  }
  const QDate date = QDate::fromJulianDay(int64_t(days) + kEpochJulianDay);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d-%.2d-%.2d", date.year(), date.month(), date.day(),
                int(ms / 3600000), int(ms / 60000 % 60), int(ms / 1000 % 60));
  return QString::fromLatin1(buf);
}

bool ParseXmlDateTime(const QString& text, TDateTime& value) {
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

bool ParseGuidText(const QString& text, TGuid& guid) {
  if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
  const QString hex = text.mid(1, 36);
  if (hex[8] != u'-' || hex[13] != u'-' || hex[18] != u'-' || hex[23] != u'-') return false;
  QString digits = hex;
  digits.remove(u'-');
  if (digits.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    bool ok = false;
    const uint v = digits.mid(2 * i, 2).toUInt(&ok, 16);
    if (!ok || !digits[2 * i].isLetterOrNumber() || !digits[2 * i + 1].isLetterOrNumber()) return false;
    guid[size_t(i)] = uint8_t(v);
  }
  return QString::fromStdString(GuidToString(guid)).compare(text, Qt::CaseInsensitive) == 0;
}

bool ParseXmlInteger(const QString& text, int32_t& value) {
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok, 10);
  if (!ok || text.isEmpty() || text.front() == u'+' || text.front().isSpace() || text.back().isSpace() ||
      v < INT32_MIN || v > INT32_MAX)
    return false;
  value = int32_t(v);
  return true;
}

bool SaveListFile(const std::string& fileName, const QByteArray& bytes) {
  return WriteFileAtomic(fileName, std::vector<uint8_t>(bytes.begin(), bytes.end()), 0600);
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

TListLoad LoadListFile(const std::string& fileName, const std::function<bool(const QByteArray&)>& parse) {
  QByteArray bytes;
  const TListLoad state = ReadListFile(fileName, bytes);
  if (state == TListLoad::Missing) return state;
  if (state == TListLoad::Loaded && parse(bytes)) return state;
  MoveBadListFileAside(fileName);
  return TListLoad::Damaged;
}

}  // namespace quorix::foundation
