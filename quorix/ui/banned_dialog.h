#pragma once
// The banned-numbers dialog: the numbers whose calls the phone rejects, in
// the engine's order, and a button that takes the selected one off the
// list. A number is taken off by its value, so a list that changed
// meanwhile never loses another number; every window that shows the list
// reads it again when it changes.
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace quorix::ui {

// The banned list as the windows that show it reach it.
struct TBannedListAccess {
  // The numbers in the engine's order.
  std::function<std::vector<std::string>()> numbers;
  // Takes a number off the list; the engine tells the windows.
  std::function<void(const std::string& number)> unban;

  template <class F>
  void ForEachHook(F&& f) const {
    f("numbers", bool(numbers));
    f("unban", bool(unban));
  }
};

class TfrmSpecials : public QWidget {
  Q_OBJECT

 public:
  TfrmSpecials(const QString& title, TBannedListAccess banned, QWidget* parent = nullptr);
  ~TfrmSpecials() override;

  void ApplyLanguage();
  void RefreshBannedList();
  // Shows the dialog, in front.
  void ShowList();
  // Takes the selected number off the list; nothing without a selection.
  void DeleteSelected();

  QTabWidget* PageControl;
  QTreeWidget* TreeBanned;
  QPushButton* btnDelete;

 protected:
  // Escape closes it, as it does a dialog.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Remove works on a selected number only.
  void UpdateDeleteButton();

  QString m_programTitle;
  TBannedListAccess m_banned;
  int m_languageObserver = 0;
};

}  // namespace quorix::ui
