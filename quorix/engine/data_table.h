#pragma once
// A small in-memory table: fixed fields, rows of values, calculated fields
// filled by the owner, post and delete hooks, and a row index as the
// bookmark. Saved as an XML data packet (DATAPACKET: METADATA with the
// field list, ROWDATA with one ROW per record), UTF-8, written atomically.
// A model adapter shows a table to Qt's views. Everything runs on the
// program's thread.
#include <QAbstractTableModel>
#include <QByteArray>
#include <QVariant>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quorix/foundation/common_tools.h"

namespace quorix::engine {

enum class TFieldType : uint8_t {
  String,        // text of at most size characters
  Integer,       // 32-bit
  SqlTimeStamp,  // a date-time (days since 1899-12-30), stored to the millisecond
  DateTime,      // a date-time value (calculated durations)
  Memo,          // text of any length
  Blob,          // bytes
};

struct TFieldDef {
  const char* name;
  TFieldType type;
  int size = 0;  // characters of a string field
  bool calculated = false;
};

// What a change did, for the views.
enum class TTableChange : uint8_t { Reset, Inserted, Removed, Changed };

class TDataTable {
 public:
  // The values of one row by field index; calculated fields included (the
  // owner fills them in onCalcFields).
  using TRow = std::vector<QVariant>;
  // Fills the calculated fields of a row from its stored ones.
  using TCalcFields = std::function<void(const TDataTable& table, TRow& row)>;
  // inserted: the row is new (an append), not an edit.
  using TAfterPost = std::function<void(int row, bool inserted)>;
  using TBeforeDelete = std::function<void(int row)>;
  // Called before (before: true) and after a change; Changed only after.
  using TObserver = std::function<void(TTableChange change, int row, bool before)>;

  // Larger data packets are refused.
  static constexpr size_t kMaxPacketBytes = 32u << 20;
  static constexpr int kMaxRows = 200000;

  explicit TDataTable(std::vector<TFieldDef> fields);

  int FieldCount() const { return int(m_fields.size()); }
  const TFieldDef& Field(int index) const { return m_fields[size_t(index)]; }
  // -1 for a name the table does not have.
  int FieldIndex(const char* name) const;
  int RecordCount() const { return int(m_rows.size()); }

  // A value; an invalid QVariant for null, an unknown field or row.
  QVariant Value(int row, int field) const;
  QVariant Value(int row, const char* field) const { return Value(row, FieldIndex(field)); }
  QString Text(int row, const char* field) const { return Value(row, field).toString(); }

  // Appends a record (fields by name; the others null), posts it and
  // returns its row.
  int Append(const std::vector<std::pair<const char*, QVariant>>& values);
  // Edits one record and posts it. False for an unknown row or field or a
  // calculated field.
  bool SetValues(int row, const std::vector<std::pair<const char*, QVariant>>& values);
  bool SetValue(int row, int field, const QVariant& value);
  // Deletes a record; the before-delete hook runs first.
  bool Delete(int row);
  // Deletes a record without the hook (the table trims itself).
  bool Drop(int row);
  void Clear();
  // Computes every row's calculated fields again (files they look at may
  // have changed).
  void Refresh();

  // Views are not told of changes while controls are disabled; enabling
  // them again tells them once that everything changed.
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return m_disabled > 0; }

  TCalcFields onCalcFields;
  TAfterPost afterPost;
  TBeforeDelete beforeDelete;
  // Returns an id for RemoveObserver.
  int AddObserver(TObserver observer);
  void RemoveObserver(int id);

  // The data packet. Rows keep their order; calculated fields are not
  // written; null values are left out.
  QByteArray SaveToXml() const;
  // The table is cleared first. False for a binary packet, damaged XML, a
  // value that does not fit its field, or too much data; error says why.
  // Fields the table does not know are ignored, fields the file lacks stay
  // null.
  bool LoadFromXml(const QByteArray& bytes, std::string* error = nullptr);
  // Atomic, mode 0600.
  bool SaveToFile(const std::string& fileName) const;
  // Missing: false and the table empty. Unreadable or damaged: false, the
  // table empty, the file moved aside and the reason logged.
  bool LoadFromFile(const std::string& fileName);

 private:
  bool Writable(int field) const;
  QVariant Coerce(int field, const QVariant& value) const;
  void Calc(TRow& row) const;
  void Notify(TTableChange change, int row, bool before);

  std::vector<TFieldDef> m_fields;
  std::vector<TRow> m_rows;
  int m_disabled = 0;
  int m_nextObserver = 1;
  std::map<int, TObserver> m_observers;
};

// "yyyymmddThh:nn:sszzz", as the data packet keeps SQL time stamps.
QString PacketDateTimeText(foundation::TDateTime value);
bool ParsePacketDateTime(const QString& text, foundation::TDateTime& value);

// A table as a Qt model: one column per field (calculated ones included),
// headers are the field names until a caption is set for them. Display and edit roles give the raw values;
// with editable set, stored fields can be changed through setData.
class TDataTableModel final : public QAbstractTableModel {
 public:
  explicit TDataTableModel(TDataTable& table, bool editable = false, QObject* parent = nullptr);
  ~TDataTableModel() override;

  TDataTable& Table() const { return m_table; }
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  bool setHeaderData(int section, Qt::Orientation orientation, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  bool insertRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;
  bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

 private:
  void Changed(TTableChange change, int row, bool before);

  TDataTable& m_table;
  bool m_editable;
  int m_observer = 0;
  std::map<int, QString> m_captions;
};

}  // namespace quorix::engine
