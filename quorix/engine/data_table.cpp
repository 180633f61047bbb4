/*
 * Holds typed records in memory, tells observers of their changes, reads and writes them as XML
 * data packets and shows them to Qt views. Edits go through Append, SetValues and Delete, which
 * convert the values, recompute the calculated fields and notify the observers; the hooks run
 * around that. Insertions, removals and resets are announced before and after the rows change, and
 * TDataTableModel turns each such pair into Qt's begin and end calls. Loading builds its rows
 * aside and puts them in place only when the whole packet has been accepted.
 */
#include "quorix/engine/data_table.h"

#include <QDate>
#include <QTime>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>

#include "quorix/foundation/log_system.h"
#include "quorix/foundation/xml_list.h"

namespace quorix::engine {

namespace fd = quorix::foundation;

namespace {

constexpr qint64 kMsPerDay = 86400000;
// Day 0 of a TDateTime; earlier dates have negative day numbers.
const QDate kEpoch(1899, 12, 30);

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "DS", text); }

// Returns false so that a caller can store the reason and leave in one statement; error may be
// null.
bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

const char* TypeName(TFieldType type) {
  switch (type) {
    case TFieldType::String: return "string";
    case TFieldType::Integer: return "i4";
    case TFieldType::SqlTimeStamp: return "SQLdateTime";
    case TFieldType::DateTime: return "dateTime";
    // Both kinds share one type name; the SUBTYPE attribute tells them apart in the file.
    case TFieldType::Memo:
    case TFieldType::Blob: return "bin.hex";
  }
  return "string";
}

// The type a field of the file has, as far as this table cares.
bool SameKind(TFieldType type, const QString& fileType, const QString& subtype) {
  // Memo and Blob each refuse only the other's subtype, so a bin.hex field without a SUBTYPE fits
  // either.
  if (type == TFieldType::Memo) return fileType == "bin.hex" && subtype.compare("Binary", Qt::CaseInsensitive) != 0;
  if (type == TFieldType::Blob) return fileType == "bin.hex" && subtype.compare("Text", Qt::CaseInsensitive) != 0;
  if (type == TFieldType::String) return fileType == "string" || fileType == "string.uni";
  // The two date-time types accept each other's files, because both are stored as the same text.
  if (type == TFieldType::SqlTimeStamp || type == TFieldType::DateTime)
    return fileType == "SQLdateTime" || fileType == "dateTime";
  return fileType == TypeName(type);
}

}  // namespace

QString PacketDateTimeText(fd::TDateTime value) {
  if (!std::isfinite(value)) value = 0;
  // Floor, not truncation, keeps the time part positive: -0.25 becomes day -1 plus 18 hours, and
  // ParsePacketDateTime turns that back into -0.25.
  qint64 days = qint64(std::floor(value));
  qint64 ms = std::llround((value - double(days)) * double(kMsPerDay));
  // Rounding to milliseconds can reach a full day, as with a time part of 0.999999999; that
  // becomes midnight of the next day, since QTime has no 24:00.
  if (ms >= kMsPerDay) {
    ++days;
    ms -= kMsPerDay;
  }
  const QDate date = kEpoch.addDays(days);
  const QTime time = QTime::fromMSecsSinceStartOfDay(int(ms));
  // For example, 45000.5 gives "20230315T12:00:00000": the milliseconds follow the seconds without
  // a separator.
  return QString::asprintf("%04d%02d%02dT%02d:%02d:%02d%03d", date.year(), date.month(), date.day(), time.hour(),
                           time.minute(), time.second(), time.msec());
}

bool ParsePacketDateTime(const QString& text, fd::TDateTime& value) {
  // yyyymmdd, optionally followed by Thh:nn:ss and optional milliseconds.
  const auto digits = [&](int from, int count, int& out) {
    if (from + count > text.size()) return false;
    out = 0;
    for (int i = from; i < from + count; ++i) {
      // isDigit also accepts the digits of other scripts, for which subtracting '0' would give
      // nonsense; the upper bound leaves only ASCII.
      if (!text[i].isDigit() || text[i].unicode() > '9') return false;
      out = out * 10 + (text[i].unicode() - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  if (!digits(0, 4, y) || !digits(4, 2, mo) || !digits(6, 2, d)) return false;
  if (text.size() > 8) {
    if (text.size() < 17 || text[8] != u'T' || text[11] != u':' || text[14] != u':') return false;
    if (!digits(9, 2, h) || !digits(12, 2, mi) || !digits(15, 2, s)) return false;
    // Accepted lengths are 8 (date alone), 17 (with time) and 20 (with milliseconds).
    if (text.size() != 17 && (text.size() != 20 || !digits(17, 3, ms))) return false;
  }
  const QDate date(y, mo, d);
  if (y < 1 || !date.isValid() || h > 23 || mi > 59 || s > 59) return false;
  // "20230315T06:00:00" gives 45000 + 21600000 / 86400000 = 45000.25. The output is written only
  // here, so a refused text leaves it unchanged.
  value = double(kEpoch.daysTo(date)) + double((h * 3600 + mi * 60 + s) * 1000 + ms) / double(kMsPerDay);
  return true;
}

// ---- The table ---------------------------------------------------------------

TDataTable::TDataTable(std::vector<TFieldDef> fields) : m_fields(std::move(fields)) {}

// The comparison is case-sensitive. The -1 for an unknown name may be passed straight to Writable
// or Value, which both refuse it.
int TDataTable::FieldIndex(const char* name) const {
  for (size_t i = 0; i < m_fields.size(); ++i)
    if (qstrcmp(m_fields[i].name, name) == 0) return int(i);
  return -1;
}

QVariant TDataTable::Value(int row, int field) const {
  // A position outside the table reads like a null field: an invalid QVariant.
  if (row < 0 || row >= RecordCount() || field < 0 || field >= FieldCount()) return {};
  return m_rows[size_t(row)][size_t(field)];
}

bool TDataTable::Writable(int field) const { return field >= 0 && field < FieldCount() && !Field(field).calculated; }

QVariant TDataTable::Coerce(int field, const QVariant& value) const {
  // Null is kept as an invalid QVariant whatever the field type, and SaveToXml leaves such fields
  // out.
  if (!value.isValid() || value.isNull()) return {};
  const TFieldDef& f = Field(field);
  switch (f.type) {
    case TFieldType::String: {
      QString text = value.toString();
      // The size counts UTF-16 units, and 0 means no limit. The cut is silent here, whereas
      // loading logs a warning.
      if (f.size > 0 && text.size() > f.size) text.truncate(f.size);
      return text;
    }
    // Text that is no number becomes 0, since the conversion's success is not checked.
    case TFieldType::Integer: return value.toInt();
    case TFieldType::SqlTimeStamp:
    case TFieldType::DateTime: return value.toDouble();
    case TFieldType::Memo: return value.toString();
    case TFieldType::Blob: return value.toByteArray();
  }
  return {};
}

void TDataTable::Calc(TRow& row) const {
  // Cleared first, so that a field the handler does not set this time ends up null instead of
  // keeping its old result.
  for (size_t i = 0; i < m_fields.size(); ++i)
    if (m_fields[i].calculated) row[i] = QVariant();
  if (onCalcFields) onCalcFields(*this, row);
}

void TDataTable::Notify(TTableChange change, int row, bool before) {
  // Changes made while controls are disabled are not queued; the reset sent by EnableControls
  // stands for all of them.
  if (m_disabled > 0) return;
  // A copy: an observer may go while it is told.
  const auto observers = m_observers;
  // The lookup skips an observer that an earlier one removed during this round. One added during
  // the round is not in the copy and hears of the next change first.
  for (const auto& [id, observer] : observers)
    if (m_observers.count(id)) observer(change, row, before);
}

int TDataTable::Append(const std::vector<std::pair<const char*, QVariant>>& values) {
  TRow row(m_fields.size());
  for (const auto& [name, value] : values) {
    const int field = FieldIndex(name);
    // Unknown and calculated names are skipped here, while SetValues refuses the whole call for
    // one.
    if (Writable(field)) row[size_t(field)] = Coerce(field, value);
  }
  // Calculated before the row goes in, so observers find it complete.
  Calc(row);
  const int at = RecordCount();
  // Sent while the row count is still the old one, as beginInsertRows requires.
  Notify(TTableChange::Inserted, at, true);
  m_rows.push_back(std::move(row));
  Notify(TTableChange::Inserted, at, false);
  // Runs after the observers; true marks a new record, false in SetValues an edited one.
  if (afterPost) afterPost(at, true);
  return at;
}

bool TDataTable::SetValues(int row, const std::vector<std::pair<const char*, QVariant>>& values) {
  if (row < 0 || row >= RecordCount()) return false;
  // Every name is checked before the first value is written, so a refused call leaves the record
  // untouched.
  for (const auto& [name, value] : values)
    if (!Writable(FieldIndex(name))) return false;
  TRow& r = m_rows[size_t(row)];
  for (const auto& [name, value] : values) r[size_t(FieldIndex(name))] = Coerce(FieldIndex(name), value);
  Calc(r);
  // No announcement goes out beforehand, because a changed value moves no rows.
  Notify(TTableChange::Changed, row, false);
  if (afterPost) afterPost(row, false);
  return true;
}

bool TDataTable::SetValue(int row, int field, const QVariant& value) {
  // Must come first: Field is then called with an index known to be in range. SetValues checks the
  // row.
  if (!Writable(field)) return false;
  return SetValues(row, {{Field(field).name, value}});
}

bool TDataTable::Delete(int row) {
  if (row < 0 || row >= RecordCount()) return false;
  // The hook can still read the record at this row. Drop removes a record without running the
  // hook, and checks the row again because the hook may have changed the table.
  if (beforeDelete) beforeDelete(row);
  return Drop(row);
}

bool TDataTable::Drop(int row) {
  if (row < 0 || row >= RecordCount()) return false;
  Notify(TTableChange::Removed, row, true);
  m_rows.erase(m_rows.begin() + row);
  Notify(TTableChange::Removed, row, false);
  return true;
}

void TDataTable::Clear() {
  // Row -1, because a reset concerns the whole table.
  Notify(TTableChange::Reset, -1, true);
  m_rows.clear();
  Notify(TTableChange::Reset, -1, false);
}

void TDataTable::Refresh() {
  // All rows are recomputed before the first notification, so an observer that reads other rows
  // sees no old results.
  for (TRow& row : m_rows) Calc(row);
  for (int i = 0; i < RecordCount(); ++i) Notify(TTableChange::Changed, i, false);
}

void TDataTable::DisableControls() {
  // The views hear of everything at once when controls come back on.
  if (m_disabled == 0) Notify(TTableChange::Reset, -1, true);
  ++m_disabled;
}

void TDataTable::EnableControls() {
  if (m_disabled == 0) return;
  // Calls nest: after two DisableControls, only the second EnableControls gets past here.
  if (--m_disabled > 0) return;
  // Closes the reset opened by DisableControls; the counter is back at 0, so Notify passes it on.
  Notify(TTableChange::Reset, -1, false);
}

int TDataTable::AddObserver(TObserver observer) {
  const int id = m_nextObserver++;
  m_observers[id] = std::move(observer);
  return id;
}

void TDataTable::RemoveObserver(int id) { m_observers.erase(id); }

// ---- The data packet -----------------------------------------------------------

QByteArray TDataTable::SaveToXml() const {
  const auto attr = [](const QString& name, const QString& value) {
    return " " + name + "=\"" + fd::EscapeXmlAttribute(value) + "\"";
  };
  QString out = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n");
  out += QStringLiteral("<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>");
  for (const TFieldDef& f : m_fields) {
    // Calculated fields are not stored; LoadFromXml computes them again.
    if (f.calculated) continue;
    out += "<FIELD" + attr("attrname", f.name) + attr("fieldtype", TypeName(f.type));
    if (f.type == TFieldType::String) out += attr("WIDTH", QString::number(f.size));
    if (f.type == TFieldType::Memo) out += attr("SUBTYPE", "Text");
    if (f.type == TFieldType::Blob) out += attr("SUBTYPE", "Binary");
    out += "/>";
  }
  out += QStringLiteral("</FIELDS><PARAMS/></METADATA><ROWDATA>");
  for (const TRow& row : m_rows) {
    out += "<ROW";
    for (size_t i = 0; i < m_fields.size(); ++i) {
      const TFieldDef& f = m_fields[i];
      const QVariant& v = row[i];
      // A null field gets no attribute, so it is null again after loading.
      if (f.calculated || !v.isValid() || v.isNull()) continue;
      QString text;
      switch (f.type) {
        case TFieldType::String:
        case TFieldType::Memo: text = v.toString(); break;
        case TFieldType::Integer: text = QString::number(v.toInt()); break;
        case TFieldType::SqlTimeStamp:
        case TFieldType::DateTime: text = PacketDateTimeText(v.toDouble()); break;
        // The content is base64 although the field type reads bin.hex; LoadFromXml decodes it the
        // same way.
        case TFieldType::Blob: text = QString::fromLatin1(v.toByteArray().toBase64()); break;
      }
      out += attr(f.name, text);
    }
    out += "/>";
  }
  out += QStringLiteral("</ROWDATA></DATAPACKET>\r\n");
  return out.toUtf8();
}

bool TDataTable::LoadFromXml(const QByteArray& bytes, std::string* error) {
  // The old records go first, so a load that fails leaves the table empty.
  Clear();
  if (size_t(bytes.size()) > kMaxPacketBytes) return Fail(error, "data packet too large");
  // The binary packet of the client dataset starts with its own signature.
  static const char kBinary[] = {char(0x96), char(0x19), char(0xE0), char(0xBD)};
  if (bytes.startsWith(QByteArray(kBinary, 4))) return Fail(error, "binary data packet (only XML packets are read)");
  qsizetype start = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;
  while (start < bytes.size() && QChar(bytes[start]).isSpace()) ++start;
  // Catches content that is plainly not XML before the parser starts, after an optional byte order
  // mark and leading blanks.
  if (start >= bytes.size() || bytes[start] != '<') return Fail(error, "not an XML data packet");

  QXmlStreamReader xml(bytes);
  if (!xml.readNextStartElement() || xml.name() != QLatin1String("DATAPACKET"))
    return Fail(error, "no DATAPACKET element");
  // The file's fields as the table knows them: attribute name to field index.
  std::map<QString, int> columns;
  std::vector<TRow> rows;
  bool sawMetadata = false, sawRows = false;
  bool truncated = false;
  std::string why;
  const auto parseRow = [&](const QXmlStreamAttributes& attrs, TRow& row) {
    for (const QXmlStreamAttribute& a : attrs) {
      const auto it = columns.find(a.name().toString());
      if (it == columns.end()) continue;
      const int field = it->second;
      const TFieldDef& f = m_fields[size_t(field)];
      const QString text = a.value().toString();
      switch (f.type) {
        case TFieldType::String: {
          QString value = text;
          if (f.size > 0 && value.size() > f.size) {
            value.truncate(f.size);
            // Only noted here, so that a packet with many long texts logs one warning.
            truncated = true;
          }
          row[size_t(field)] = value;
          break;
        }
        case TFieldType::Memo: row[size_t(field)] = text; break;
        case TFieldType::Integer: {
          int32_t v = 0;
          // The comma expression stores the reason and then yields false; the caller passes why on
          // to Fail.
          if (!fd::ParseXmlInteger(text, v)) return why = std::string("bad integer in ") + f.name, false;
          row[size_t(field)] = int(v);
          break;
        }
        case TFieldType::SqlTimeStamp:
        case TFieldType::DateTime: {
          fd::TDateTime v = 0;
          if (!ParsePacketDateTime(text, v)) return why = std::string("bad date-time in ") + f.name, false;
          row[size_t(field)] = v;
          break;
        }
        case TFieldType::Blob: {
          const QByteArray data = text.toLatin1();
          // Aborting on errors makes a stray character fail the load; the default mode would skip
          // it and return altered bytes.
          const auto decoded = QByteArray::fromBase64Encoding(data, QByteArray::AbortOnBase64DecodingErrors);
          if (!decoded) return why = std::string("bad binary value in ") + f.name, false;
          row[size_t(field)] = *decoded;
          break;
        }
      }
    }
    return true;
  };

  while (xml.readNextStartElement()) {
    if (xml.name() == QLatin1String("METADATA")) {
      sawMetadata = true;
      while (xml.readNextStartElement()) {
        if (xml.name() != QLatin1String("FIELDS")) {
          xml.skipCurrentElement();
          continue;
        }
        while (xml.readNextStartElement()) {
          if (xml.name() == QLatin1String("FIELD")) {
            const QXmlStreamAttributes a = xml.attributes();
            const QString name = a.value("attrname").toString();
            const int field = FieldIndex(name.toUtf8().constData());
            // Fields the table lacks or calculates itself get no column, so their values in the
            // rows are passed over.
            if (field >= 0 && !Field(field).calculated) {
              if (!SameKind(Field(field).type, a.value("fieldtype").toString(), a.value("SUBTYPE").toString()))
                return Fail(error, "field " + name.toStdString() + " has another type");
              columns[name] = field;
            }
          }
          // Moves to the end of this element; without it, the next readNextStartElement would look
          // for children of FIELD instead of the next field.
          xml.skipCurrentElement();
        }
      }
    } else if (xml.name() == QLatin1String("ROWDATA")) {
      // Without the field list, columns is empty and every row would load with nothing but nulls.
      if (!sawMetadata) return Fail(error, "rows before the field list");
      sawRows = true;
      while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("ROW")) {
          // Checked before the row is built, so memory use stays bounded by kMaxRows.
          if (int(rows.size()) >= kMaxRows) return Fail(error, "too many rows");
          TRow row(m_fields.size());
          if (!parseRow(xml.attributes(), row)) return Fail(error, why);
          rows.push_back(std::move(row));
        }
        xml.skipCurrentElement();
      }
    } else {
      xml.skipCurrentElement();
    }
  }
  // readNextStartElement returns false for an error just as for the end of an element, so the
  // loops above stop quietly on a cut-off file and only this check notices it.
  if (xml.hasError()) return Fail(error, "damaged XML: " + xml.errorString().toStdString());
  if (!sawMetadata || !sawRows) return Fail(error, "no field list or no rows");
  if (truncated) Log(fd::TLogSystem::kWarning, "Data packet: texts longer than their field were cut");
  // The rows are exchanged and calculated between the two notices, so views read only the finished
  // table.
  Notify(TTableChange::Reset, -1, true);
  m_rows = std::move(rows);
  for (TRow& row : m_rows) Calc(row);
  Notify(TTableChange::Reset, -1, false);
  return true;
}

bool TDataTable::SaveToFile(const std::string& fileName) const { return fd::SaveListFile(fileName, SaveToXml()); }

bool TDataTable::LoadFromFile(const std::string& fileName) {
  // Cleared here as well, so the table is empty even when LoadFromXml is not reached.
  Clear();
  std::string why;
  const fd::TListLoad state =
      fd::LoadListFile(fileName, [&](const QByteArray& bytes) { return LoadFromXml(bytes, &why); });
  if (state == fd::TListLoad::Damaged) {
    Clear();
    // Without a reason from the parser, the log says "unreadable". Only the Damaged state is
    // logged; any state but Loaded returns false.
    Log(fd::TLogSystem::kError, "Data packet " + fileName + " not loaded: " + (why.empty() ? "unreadable" : why));
  }
  return state == fd::TListLoad::Loaded;
}

// ---- The model -------------------------------------------------------------------

TDataTableModel::TDataTableModel(TDataTable& table, bool editable, QObject* parent)
    : QAbstractTableModel(parent), m_table(table), m_editable(editable) {
  // The table is kept by reference and must outlive the model, whose destructor removes this
  // observer again.
  m_observer = m_table.AddObserver([this](TTableChange change, int row, bool before) { Changed(change, row, before); });
}

TDataTableModel::~TDataTableModel() { m_table.RemoveObserver(m_observer); }

void TDataTableModel::Changed(TTableChange change, int row, bool before) {
  // Qt requires each begin call to be matched by its end call around the actual change; the
  // table's before and after notices supply that order.
  switch (change) {
    case TTableChange::Reset:
      if (before)
        beginResetModel();
      else
        endResetModel();
      break;
    case TTableChange::Inserted:
      if (before)
        beginInsertRows(QModelIndex(), row, row);
      else
        endInsertRows();
      break;
    case TTableChange::Removed:
      if (before)
        beginRemoveRows(QModelIndex(), row, row);
      else
        endRemoveRows();
      break;
    // Reports the whole row, because one edit can also alter calculated fields in other columns.
    case TTableChange::Changed: emit dataChanged(index(row, 0), index(row, columnCount() - 1)); break;
  }
}

// Cells have no children, so a valid parent has no rows; the table itself is the invalid parent.
int TDataTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_table.RecordCount(); }

int TDataTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : m_table.FieldCount();
}

QVariant TDataTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
  return m_table.Value(index.row(), index.column());
}

QVariant TDataTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= m_table.FieldCount())
    return QAbstractTableModel::headerData(section, orientation, role);
  const auto caption = m_captions.find(section);
  // Without a caption of its own, a column shows its field name.
  return caption != m_captions.end() ? caption->second : QString::fromLatin1(m_table.Field(section).name);
}

bool TDataTableModel::setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role) {
  if ((role != Qt::EditRole && role != Qt::DisplayRole) || orientation != Qt::Horizontal || section < 0 ||
      section >= m_table.FieldCount())
    return false;
  // Captions belong to this model alone; the table and its saved packets keep the field names.
  m_captions[section] = value.toString();
  emit headerDataChanged(orientation, section, section);
  return true;
}

Qt::ItemFlags TDataTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  // Calculated fields stay read-only even in an editable model, matching what Writable refuses.
  if (m_editable && index.isValid() && !m_table.Field(index.column()).calculated) f |= Qt::ItemIsEditable;
  return f;
}

bool TDataTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!m_editable || role != Qt::EditRole || !index.isValid()) return false;
  // An unchanged value is no edit (a delegate hands back what it showed,
  // an empty text for a null).
  const QVariant old = m_table.Value(index.row(), index.column());
  // For a null field and a returned "", this reports success without calling SetValue, so the
  // field stays null and afterPost does not run.
  if (old == value || (old.isNull() && value.toString().isEmpty())) return true;
  return m_table.SetValue(index.row(), index.column(), value);
}

bool TDataTableModel::insertRows(int row, int count, const QModelIndex& parent) {
  // New records go to the end: the views sort them where they belong.
  if (!m_editable || parent.isValid() || count < 1 || row < 0) return false;
  // With 5 records and a count of 2, the new ones become rows 5 and 6 whatever row was asked for.
  // Each Append sends its own notices, so no begin or end call belongs here.
  for (int i = 0; i < count; ++i) m_table.Append({});
  return true;
}

bool TDataTableModel::removeRows(int row, int count, const QModelIndex& parent) {
  if (!m_editable || parent.isValid() || row < 0 || count < 1 || row + count > m_table.RecordCount()) return false;
  // The index stays the same because later records move up: removing 2 from row 3 deletes the
  // former rows 3 and 4. Delete runs the hook and sends the notices for each record.
  for (int i = 0; i < count; ++i) m_table.Delete(row);
  return true;
}

}  // namespace quorix::engine
