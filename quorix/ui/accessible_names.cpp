#include "quorix/ui/accessible_names.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QAction>
#include <QBoxLayout>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTabBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>
#include <functional>
#include <mutex>

#include "quorix/foundation/language_texts.h"
#include "quorix/ui/accessible_combo_box.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// The tooltip a symbol button took from its name: replaced when the name
// changes, where a tooltip of the window's own is kept.
constexpr char kNameTip[] = "qx_nameTip";
// The name a control took from the label beside it, renewed with the label.
constexpr char kLabelName[] = "qx_labelName";

QString TableText(const QString& ident) {
  return QString::fromStdString(fd::GetSpecialLangStr(kAccessibleSection, ident.toStdString()));
}

// "@<label>" names a control after the label (or the group's title)
// beside it, whose text the window already takes from the language tables:
// without "&" and a final colon.
QString NameText(const QWidget* root, const QString& row) {
  if (!row.startsWith('@')) return row;
  const QWidget* window = root->window();
  QString text;
  if (const auto* label = window->findChild<const QLabel*>(row.mid(1)))
    text = label->text();
  else if (const auto* group = window->findChild<const QGroupBox*>(row.mid(1)))
    text = group->title();
  else
    return {};
  text.remove(QRegularExpression("&(?!&)"));
  text = text.trimmed();
  if (text.endsWith(':')) text.chop(1);
  return text.trimmed();
}

// A page of a tab widget holds the window's own controls, though Qt names
// the stack it lies in "qt_".
enum class TTabPages { PartOfQt, Own };

// Inside one of Qt's composite controls (the line edit of a spin box, the
// list of a combo box, a scroll area's bars): named through its owner.
bool IsPartOfQtControl(const QWidget* w, TTabPages pages = TTabPages::PartOfQt) {
  if (w->objectName().startsWith("qt_") || qobject_cast<const QScrollBar*>(w)) return true;
  // A list's or tree's header is read with the list.
  if (qobject_cast<const QHeaderView*>(w) && qobject_cast<const QAbstractItemView*>(w->parentWidget())) return true;
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (qobject_cast<const QComboBox*>(p) || qobject_cast<const QAbstractSpinBox*>(p) ||
        qobject_cast<const QTabBar*>(p))
      return true;
    if (p->objectName().startsWith("qt_") && !p->isWindow() &&
        !(pages == TTabPages::Own && p->objectName() == QLatin1String("qt_tabwidget_stackedwidget")))
      return true;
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

// The label a person reads beside a control: its buddy, else the label
// that stands before it in its layout (a form's label column, the cell to
// its left in a grid, the widget before it in a row).
QLabel* LabelBeside(QWidget* w) {
  const QWidget* window = w->window();
  for (QLabel* l : window->findChildren<QLabel*>())
    if (l->buddy() == w) return l;
  QWidget* parent = w->parentWidget();
  QLayout* layout = parent ? parent->layout() : nullptr;
  if (!layout) return nullptr;
  // The layout that holds w may be nested in the parent's.
  std::function<QLayout*(QLayout*)> holder = [&](QLayout* l) -> QLayout* {
    if (l->indexOf(w) >= 0) return l;
    for (int i = 0; i < l->count(); ++i)
      if (QLayout* inner = l->itemAt(i)->layout())
        if (QLayout* found = holder(inner)) return found;
    return nullptr;
  };
  QLayout* own = holder(layout);
  if (!own) return nullptr;
  if (auto* form = qobject_cast<QFormLayout*>(own)) return qobject_cast<QLabel*>(form->labelForField(w));
  if (auto* grid = qobject_cast<QGridLayout*>(own)) {
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(grid->indexOf(w), &row, &column, &rowSpan, &columnSpan);
    for (int c = column - 1; c >= 0; --c)
      if (QLayoutItem* item = grid->itemAtPosition(row, c))
        return item->widget() ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    return nullptr;
  }
  if (qobject_cast<QBoxLayout*>(own)) {
    const int at = own->indexOf(w);
    for (int i = at - 1; i >= 0; --i) {
      QLayoutItem* item = own->itemAt(i);
      if (item->spacerItem()) continue;
      return item->widget() ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    }
  }
  return nullptr;
}

QString LabelText(const QLabel* label) {
  QString text = label->text();
  if (Qt::mightBeRichText(text)) {
    QTextDocument doc;
    doc.setHtml(text);
    text = doc.toPlainText();
  }
  text.remove(QRegularExpression("&(?!&)"));
  text = text.simplified();
  if (text.endsWith(':')) text.chop(1);
  return text.trimmed();
}

// A menu entry that shows a key beside its text ("Mute<tab>Space", a key
// the phone's own key table handles, so the entry has no shortcut of its
// own): Qt reads the key as part of the name. This one reads the text
// alone and gives the key as the entry's shortcut.
class TAccessibleKeyedMenuItem : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  TAccessibleKeyedMenuItem(QMenu* menu, QAction* action) : m_menu(menu), m_action(action) {}
  bool isValid() const override { return m_menu && m_action; }
  QObject* object() const override { return m_action; }
  QWindow* window() const override { return m_menu ? m_menu->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_menu.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    if (!isValid()) return {};
    const QString text = m_action->text();
    const qsizetype tab = text.indexOf('\t');
    if (t == QAccessible::Name) {
      QString name = text.left(tab);
      name.remove(QRegularExpression("&(?!&)"));
      return name.replace("&&", "&");
    }
    if (t == QAccessible::Accelerator) return tab < 0 ? QString() : text.mid(tab + 1);
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    if (!isValid()) return {};
    QRect r = m_menu->actionGeometry(m_action);
    r.moveTopLeft(m_menu->mapToGlobal(r.topLeft()));
    return r;
  }
  QAccessible::Role role() const override { return QAccessible::MenuItem; }
  QAccessible::State state() const override {
    QAccessible::State s;
    if (!isValid()) return s;
    s.invisible = !m_menu->isVisible() || !m_action->isVisible();
    s.focusable = true;
    s.focused = m_menu->activeAction() == m_action;
    s.checkable = m_action->isCheckable();
    s.checked = m_action->isChecked();
    s.disabled = !m_action->isEnabled();
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& action) override {
    if (action == pressAction() && isValid() && m_action->isEnabled()) m_action->trigger();
  }
  QStringList keyBindingsForAction(const QString&) const override {
    const QString key = text(QAccessible::Accelerator);
    return key.isEmpty() ? QStringList() : QStringList{key};
  }

 private:
  QPointer<QMenu> m_menu;
  QPointer<QAction> m_action;
};

// The menu an entry is shown in, if any.
QMenu* MenuOf(QAction* action) {
  for (QObject* o : action->associatedObjects())
    if (auto* menu = qobject_cast<QMenu*>(o)) return menu;
  return nullptr;
}

QAccessibleInterface* ComboBoxFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("QComboBox") && object && object->isWidgetType())
    return NewAccessibleComboBox(static_cast<QComboBox*>(object));
  if (className == QLatin1String("QAction") && object) {
    auto* action = static_cast<QAction*>(object);
    QMenu* menu = MenuOf(action);
    if (menu && !action->menu() && !action->isSeparator() && action->text().contains('\t'))
      return new TAccessibleKeyedMenuItem(menu, action);
  }
  return nullptr;
}

bool IsControl(const QWidget* w, TTabPages pages) {
  if (!w || IsPartOfQtControl(w, pages)) return false;
  return qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QComboBox*>(w) || IsTextField(w) ||
         qobject_cast<const QAbstractSlider*>(w) || qobject_cast<const QProgressBar*>(w) || IsList(w);
}

}  // namespace

void InstallAccessibleComboBoxes() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(&ComboBoxFactory); });
}

bool IsAccessibleControl(const QWidget* w) { return IsControl(w, TTabPages::PartOfQt); }

void ApplyAccessibleTexts(QWidget* root) {
  if (!root) return;
  InstallAccessibleComboBoxes();
  for (QWidget* w : WidgetsOf(root)) {
    const QString key = w->objectName();
    QString name;
    if (!key.isEmpty()) {
      name = NameText(root, TableText(key));
      const QString description = TableText(key + ".Desc");
      if (!description.isEmpty()) w->setAccessibleDescription(description);
    }
    // Without a row of its own a control is named by the label beside it,
    // which becomes its buddy (the screen reader's "labelled by"); on a
    // tab's page too.
    // A name the window gave itself stays.
    const bool ownName = !w->accessibleName().isEmpty() && w->property(kLabelName) != w->accessibleName();
    if (name.isEmpty() && !ownName && IsControl(w, TTabPages::Own) && !qobject_cast<QAbstractButton*>(w)) {
      if (QLabel* label = LabelBeside(w)) {
        if (!label->buddy()) label->setBuddy(w);
        name = LabelText(label);
        w->setProperty(kLabelName, name);
      }
    }
    if (!name.isEmpty()) w->setAccessibleName(name);
    // A button that shows a symbol (+, ▲, ✔) tells the mouse user its name too.
    if (auto* b = qobject_cast<QAbstractButton*>(w);
        b && !name.isEmpty() && !b->text().isEmpty() && !Readable(b->text()) &&
        (b->toolTip().isEmpty() || b->property(kNameTip) == b->toolTip())) {
      b->setToolTip(name);
      b->setProperty(kNameTip, name);
    }
    // Text fields and lists are reached with Tab; buttons keep their own
    // policy (the phone is worked with its keyboard table).
    if ((IsTextField(w) || IsList(w)) && !IsPartOfQtControl(w) && !(w->focusPolicy() & Qt::TabFocus))
      w->setFocusPolicy(w->focusPolicy() == Qt::ClickFocus ? Qt::StrongFocus : Qt::TabFocus);
  }
  // A drop-down's list is its own object to a screen reader, met when it
  // opens (and by a walk of the tree while it is closed): it reads as the
  // drop-down it belongs to.
  for (QComboBox* combo : root->findChildren<QComboBox*>()) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(combo);
    const QString name = a ? a->text(QAccessible::Name) : QString();
    if (combo->view() && Readable(name)) combo->view()->setAccessibleName(name);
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

namespace {

// A caption or a name as a person reads it: no accelerator, no final colon,
// blanks as one, any case.
QString Spoken(QString text) {
  text.remove(QRegularExpression("&(?!&)"));
  text.replace("&&", "&");
  text = text.simplified();
  if (text.endsWith(':')) text.chop(1);
  return text.trimmed().toCaseFolded();
}

QString AccessibleNameOf(QWidget* w) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
  return a ? a->text(QAccessible::Name) : QString();
}

// The shown controls below root, as a screen reader meets them.
QList<QWidget*> ShownControls(const QWidget* root) {
  QList<QWidget*> shown;
  for (QWidget* w : WidgetsOf(root))
    if (IsAccessibleControl(w) && w->isVisibleTo(root->window())) shown << w;
  return shown;
}

}  // namespace

QString VisibleCaption(QWidget* control) {
  if (auto* b = qobject_cast<QAbstractButton*>(control)) {
    const QString text = b->text();
    return Readable(text) ? text : QString();
  }
  if (QLabel* label = LabelBeside(control)) return LabelText(label);
  // A group that holds this one control: its title is the caption.
  if (auto* group = qobject_cast<QGroupBox*>(control->parentWidget())) {
    int controls = 0;
    for (QWidget* w : group->findChildren<QWidget*>()) controls += IsAccessibleControl(w);
    if (controls == 1 && !group->isCheckable()) return group->title();
  }
  return {};
}

QStringList NamesThatLeaveOutTheirCaption(const QWidget* root) {
  QStringList faults;
  for (QWidget* w : ShownControls(root)) {
    const QString caption = Spoken(VisibleCaption(w));
    if (caption.isEmpty()) continue;
    const QString name = AccessibleNameOf(w);
    if (!Spoken(name).contains(caption))
      faults << QString("%1: \"%2\" for \"%3\"").arg(w->objectName(), name, VisibleCaption(w));
  }
  return faults;
}

QStringList NamesSharedByControls(const QWidget* root) {
  QHash<QString, int> seen;
  QStringList shared;
  for (QWidget* w : ShownControls(root)) {
    const QString name = Spoken(AccessibleNameOf(w));
    if (name.isEmpty()) continue;
    if (++seen[name] == 2) shared << AccessibleNameOf(w);
  }
  return shared;
}

QStringList FieldsTabDoesNotReach(const QWidget* root) {
  QStringList missing;
  for (QWidget* w : WidgetsOf(root))
    if ((IsTextField(w) || IsList(w)) && !IsPartOfQtControl(w) && !(w->focusPolicy() & Qt::TabFocus))
      missing << w->objectName();
  return missing;
}

}  // namespace quorix::ui
