#include "quorix/ui/accessible_names.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QTextEdit>
#include <QWidget>

#include "quorix/foundation/language_texts.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

QString TableText(const QString& ident) {
  return QString::fromStdString(fd::GetSpecialLangStr(kAccessibleSection, ident.toStdString()));
}

// "@<label>" names a control after the label beside it, whose text the
// window already takes from the language tables: without "&" and a final
// colon.
QString NameText(const QWidget* root, const QString& row) {
  if (!row.startsWith('@')) return row;
  const QWidget* window = root->window();
  const auto* label = window->findChild<const QLabel*>(row.mid(1));
  if (!label) return {};
  QString text = label->text();
  text.remove(QRegularExpression("&(?!&)"));
  text = text.trimmed();
  if (text.endsWith(':')) text.chop(1);
  return text.trimmed();
}

// Inside one of Qt's composite controls (the line edit of a spin box, the
// list of a combo box, a scroll area's bars): named through its owner.
bool IsPartOfQtControl(const QWidget* w) {
  if (w->objectName().startsWith("qt_") || qobject_cast<const QScrollBar*>(w)) return true;
  // A list's or tree's header is read with the list.
  if (qobject_cast<const QHeaderView*>(w) && qobject_cast<const QAbstractItemView*>(w->parentWidget())) return true;
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p) ||
        qobject_cast<const QTabBar*>(p))
      return true;
    if (p->objectName().startsWith("qt_") && !p->isWindow()) return true;
    if (p->isWindow()) {
      // A combo box's popup list, once the combo has made it.
      if (qobject_cast<const QComboBox*>(p->parentWidget())) return true;
      break;
    }
  }
  return false;
}

bool IsTextField(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
         (qobject_cast<const QComboBox*>(w) && static_cast<const QComboBox*>(w)->isEditable());
}

bool IsList(const QWidget* w) { return qobject_cast<const QAbstractItemView*>(w) != nullptr; }

// The widgets of root's window: root and what lies below it.
QList<QWidget*> WidgetsOf(const QWidget* root) {
  QList<QWidget*> all = root->findChildren<QWidget*>();
  all.prepend(const_cast<QWidget*>(root));
  return all;
}

bool Readable(const QString& text) {
  for (const QChar c : text)
    if (c.isLetterOrNumber()) return true;
  return false;
}

}  // namespace

bool IsAccessibleControl(const QWidget* w) {
  if (!w || IsPartOfQtControl(w)) return false;
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) || IsTextField(w) ||
         qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QProgressBar*>(w) || IsList(w);
}

void ApplyAccessibleTexts(QWidget* root) {
  if (!root) return;
  for (QWidget* w : WidgetsOf(root)) {
    const QString key = w->objectName();
    if (!key.isEmpty()) {
      const QString name = NameText(root, TableText(key));
      if (!name.isEmpty()) w->setAccessibleName(name);
      const QString description = TableText(key + ".Desc");
      if (!description.isEmpty()) w->setAccessibleDescription(description);
    }
    // Text fields and lists are reached with Tab; buttons keep their own
    // policy (the phone is worked with its keyboard table).
    if ((IsTextField(w) || IsList(w)) && !IsPartOfQtControl(w) && !(w->focusPolicy() & Qt::TabFocus))
      w->setFocusPolicy(w->focusPolicy() == Qt::ClickFocus ? Qt::StrongFocus : Qt::TabFocus);
  }
}

QStringList ControlsWithoutAccessibleText(const QWidget* root) {
  QStringList missing;
  for (QWidget* w : WidgetsOf(root)) {
    if (!IsAccessibleControl(w)) continue;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    const QString name = a ? a->text(QAccessible::Name) : QString();
    const QString description = a ? a->text(QAccessible::Description) : QString();
    if (!Readable(name) || description.isEmpty())
      missing << (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName());
  }
  return missing;
}

QStringList FieldsTabDoesNotReach(const QWidget* root) {
  QStringList missing;
  for (QWidget* w : WidgetsOf(root))
    if ((IsTextField(w) || IsList(w)) && !IsPartOfQtControl(w) && !(w->focusPolicy() & Qt::TabFocus))
      missing << w->objectName();
  return missing;
}

}  // namespace quorix::ui
