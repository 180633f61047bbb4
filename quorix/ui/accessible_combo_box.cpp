/*
 * Describes a combo box to assistive technology as an expandable control with at most one child,
 * its list view. Nothing is cached: value, state and child are read from the widget at each query,
 * and what is not overridden comes from QAccessibleWidget.
 */
#include "quorix/ui/accessible_combo_box.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLineEdit>

namespace quorix::ui {

namespace {

class TAccessibleComboBox : public QAccessibleWidget {
 public:
  explicit TAccessibleComboBox(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}
  QComboBox* Combo() const { return static_cast<QComboBox*>(object()); }
  QString text(QAccessible::Text t) const override {
    // An editable box reports what stands in its line edit, even when that matches no entry.
    if (t == QAccessible::Value) return Combo()->isEditable() ? Combo()->lineEdit()->text() : Combo()->currentText();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.expandable = true;
    s.expanded = Combo()->view() && Combo()->view()->isVisible();
    s.editable = Combo()->isEditable();
    return s;
  }
  int childCount() const override { return Combo()->view() ? 1 : 0; }
  QAccessibleInterface* child(int index) const override {
    return index == 0 && Combo()->view() ? QAccessible::queryAccessibleInterface(Combo()->view()) : nullptr;
  }
  // Mirrors child(): the view is index 0 and anything else is -1, so walking down and back up
  // agrees.
  int indexOfChild(const QAccessibleInterface* child) const override {
    return child && Combo()->view() && child->object() == Combo()->view() ? 0 : -1;
  }
  QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
  void doAction(const QString& action) override {
    // Both actions open the list; neither closes it.
    if (action == showMenuAction() || action == pressAction()) Combo()->showPopup();
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

}  // namespace

QAccessibleInterface* NewAccessibleComboBox(QComboBox* combo) { return new TAccessibleComboBox(combo); }

}  // namespace quorix::ui
