#pragma once
// The drop-down list of dial countries: every flag of the resource package
// with its country's name and dial codes, sorted by name. The phone window
// opens it under its flag and reads the choice back.
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;

namespace quorix::ui {

// The flags by file name ("DE.PNG") with their PNG data, in package order;
// the list decodes them as it is made and keeps only the names.
using TFlagList = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
// A country's name and dial codes in the language in force; false when the
// country list has no such code.
using TCountryLookup = std::function<bool(const std::string& iso, std::string* name, std::string* dialCodes)>;

class TfrmCountrySelector : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kCodesWidth = 75;
  static constexpr int kInitialRows = 10;

  TfrmCountrySelector(const TFlagList& flags, TCountryLookup lookup, QWidget* parent = nullptr);

  void SetVisibleRows(int rows);
  int VisibleRows() const { return m_rows; }
  // Chooses the item carrying that tag; an unknown tag changes nothing.
  void SelectCountryByTag(int tag);
  // The chosen item's tag (its flag's index), -1 when none.
  int SelectedCountryTag() const;
  // The names again for the language in force, sorted again.
  void RefreshCountryNames();
  // Shows the list with its top-left corner at a global position.
  void Popup(const QPoint& globalTopLeft);

  QTreeWidget* List() const { return m_list; }

 signals:
  void OnCountrySelected(TfrmCountrySelector* sender);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Choose();

  // The flags' file names, by tag.
  std::vector<std::string> m_flagNames;
  TCountryLookup m_lookup;
  QTreeWidget* m_list;
  QTreeWidgetItem* m_chosen = nullptr;
  int m_rows = 0;
};

}  // namespace quorix::ui
