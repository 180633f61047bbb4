// The settings dialog's dialing rules page (the dialog's own copy of the
// rules, edited in place, written by OK) and the provider templates of the
// account page.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>
#include <map>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/ini_table.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/settings_pages.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// Edits the dialing rules in a tree widget and fills the account fields from provider templates.
// m_global->rules is the working copy: LoadDialingRules reads it from the store and builds one row
// per rule, the handlers connected in BuildDialingRulesPage write changes into it, and
// SaveDialingRules puts it back. Row and rule are tied by the rule's GUID kept in column 0, so
// both lists have to be changed together. The widgets must be built before anything is loaded into
// them. For templates, FillProviderList stores a template's number with its entry, and
// ApplyProviderTemplate uses that number to find the section again.
void Log(const std::string& text) { fd::ProgramLog().Log(fd::TLogSystem::kMessage, "Settings", text); }

// The parent owns the new widget. A null parent is for a page that is handed to a tab widget
// afterwards.
template <typename T>
T* Named(QWidget* parent, const QString& name) {
  auto* w = new T(parent);
  w->setObjectName(name);
  return w;
}

// Rows are matched to rules by this GUID and not by position, so the link holds when rows move.
constexpr int kRuleRole = Qt::UserRole;       // column 0: the rule's GUID
constexpr int kValueRole = Qt::UserRole + 1;  // columns 1 and 3: operation, account
// Fits the drop-down's arithmetic: account + 1 is the entry's index, so -1 lands on the blank
// entry 0.
constexpr int kNoAccount = -1;

// The two operation pictures: replace the matched start, put in front.
QIcon OperationPicture(int operation) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(operation == fd::drPrepend ? QColor(40, 120, 200) : QColor(200, 110, 30), 2));
  // A plus sign stands for putting in front; any other operation gets two opposed arrows.
  if (operation == fd::drPrepend) {
    p.drawLine(8, 3, 8, 13);
    p.drawLine(3, 8, 13, 8);
  } else {
    p.drawLine(3, 6, 13, 6);
    p.drawLine(10, 3, 13, 6);
    p.drawLine(3, 10, 13, 10);
    p.drawLine(3, 10, 6, 13);
  }
  return QIcon(pm);
}

// Account 0 is a real account and shows as "#0"; only negative numbers give an empty text.
QString AccountText(int account) { return account < 0 ? QString() : QString("#%1").arg(account); }

// Copies the 16 bytes, so the row's data does not point into the rule and outlives it.
QByteArray GuidBytes(const fd::TGuid& id) { return QByteArray(reinterpret_cast<const char*>(id.data()), 16); }
fd::TGuid BytesGuid(const QByteArray& bytes) {
  fd::TGuid id{};
  // Data of any other length, such as that of a row without a GUID, leaves the id zeroed instead
  // of copying from a buffer of the wrong size.
  if (bytes.size() == 16) std::memcpy(id.data(), bytes.constData(), 16);
  return id;
}

// The drop-downs of the operation and account columns.
class TRuleDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // The prefix and the work text are typed into Qt's own line edit; columns 1 and 3 get a
    // drop-down instead.
    if (index.column() == 0 || index.column() == 2) {
      auto* edit = qobject_cast<QLineEdit*>(QStyledItemDelegate::createEditor(parent, option, index));
      if (edit) edit->setObjectName("TreeInplaceEditDialingRules");
      return edit;
    }
    auto* combo = Named<QComboBox>(parent, "TreeInplaceComboBoxDialingRules");
    if (index.column() == 1) {
      // The order of the two entries counts: setEditorData and setModelData turn an operation into
      // an index by taking one off and back by adding one, so entry 0 must be operation 1 and
      // entry 1 operation 2.
      combo->addItem(OperationPicture(fd::drReplace), QString());
      combo->addItem(OperationPicture(fd::drPrepend), QString());
      combo->setMaxVisibleItems(2);
    } else {
      // The blank entry means no account and pushes the others up by one: entry 1 is #0 and entry
      // 10 is #9. The eleven entries fit into the twelve visible lines, so the list opens without
      // scrolling.
      combo->addItem(" ");
      for (int i = 0; i <= 9; ++i) combo->addItem(QString("#%1").arg(i));
      combo->setMaxVisibleItems(12);
    }
    return combo;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo) return QStyledItemDelegate::setEditorData(editor, index);
    const int value = index.data(kValueRole).toInt();
    // Operation 2 selects entry 1, and a missing value reads as 0 and is clamped from -1 to entry
    // 0. For accounts, -1 selects the blank entry and 3 selects entry 4, which is "#3".
    combo->setCurrentIndex(index.column() == 1 ? std::clamp(value - 1, 0, 1) : value + 1);
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo) return QStyledItemDelegate::setModelData(editor, model, index);
    const int item = combo->currentIndex();
    if (index.column() == 1) {
      // The picture goes in before the number. Each of these calls can fire itemChanged, whose
      // handler reads only kValueRole, so the rule has the new operation once the second call is
      // done.
      model->setData(index, OperationPicture(item + 1), Qt::DecorationRole);
      model->setData(index, item + 1, kValueRole);
    } else {
      // The reverse of setEditorData: entry 4 gives account 3, while the blank entry and no
      // selection (-1) both give kNoAccount.
      const int account = item <= 0 ? kNoAccount : item - 1;
      model->setData(index, AccountText(account), Qt::DisplayRole);
      model->setData(index, account, kValueRole);
    }
  }
};

}  // namespace

// ---- Dialing rules ------------------------------------------------------------------

void FitDialingRulesColumns(QTreeWidget* tree) {
  QHeaderView* header = tree->header();
  const QFontMetrics fm = header->fontMetrics();
  // The header's margin on both sides plus 8 pixels of spare room, added to each measured text.
  const int margin = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) + 8;
  // What a column's header and its widest entry need, at least as designed.
  const auto needed = [&](int column, const QString& widest, int designed) {
    return std::max({designed, fm.horizontalAdvance(tree->headerItem()->text(column)) + margin,
                     fm.horizontalAdvance(widest) + margin});
  };
  // Widths are measured on sample entries and not on the rows, so they don't change with the
  // rules. Column 1 shows just a picture and is sized by the header's icon, with 50 pixels as the
  // least.
  const int widths[] = {needed(0, "+49301234567", 0), std::max(50, header->iconSize().width() + margin),
                        needed(2, "+49", 60), needed(3, "#9", 50)};
  // The prefix column takes what the page gives beyond the others' room;
  // the list is never narrower than all of them.
  header->setStretchLastSection(false);
  // This call sets the mode of all sections, so the stretch of column 0 has to come after it.
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  // The header raises a smaller width to its minimum section size, so that minimum is first
  // brought down to the narrower of the two small columns.
  header->setMinimumSectionSize(std::min(widths[1], widths[3]));
  for (int column = 1; column < 4; ++column) tree->setColumnWidth(column, widths[column]);
  // Room for the vertical scroll bar is counted even while it is hidden, so the columns still fit
  // when it appears.
  int all = 2 * tree->frameWidth() + tree->verticalScrollBar()->sizeHint().width();
  for (int width : widths) all += width;
  tree->setMinimumWidth(all);
}

// Creates the controls, lays them out and connects the handlers that keep m_global->rules in step
// with the tree. It loads no rules; LoadDialingRules does that and needs these controls.
QWidget* TfrmSettingsEditor::BuildDialingRulesPage() {
  TGlobalPages& g = *m_global;
  auto* page = Named<QWidget>(PageControlWorkSpace, "TabSheetWsDialingRules");
  auto* tabs = Named<QTabWidget>(page, "TabSheetWsDialingRulesTabs");
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(tabs);
  PageControlWorkSpace->addWidget(page);
  // Has no parent yet because addTab takes it over at the end of the layout work.
  auto* tab = Named<QWidget>(nullptr, "WsDialingRulesMain");
  g.gbDialingRulesMain = Named<QGroupBox>(tab, "gbDialingRulesMain");
  QGroupBox* box = g.gbDialingRulesMain;
  g.TreeDialingRules = Named<QTreeWidget>(box, "TreeDialingRules");
  QTreeWidget* tree = g.TreeDialingRules;
  tree->setColumnCount(4);
  tree->setRootIsDecorated(false);
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  // Qt starts an edit on a double click only; F2 is handled in eventFilter and always opens the
  // prefix column.
  tree->setEditTriggers(QAbstractItemView::DoubleClicked);
  // A view does not own its delegate, so the tree is made its parent to have it deleted along with
  // the tree.
  tree->setItemDelegate(new TRuleDelegate(tree));
  tree->headerItem()->setText(1, QString());
  tree->headerItem()->setIcon(1, OperationPicture(fd::drReplace));
  tree->headerItem()->setText(3, "#");
  // Brings the tree's key presses to eventFilter, which handles F2 and Delete.
  tree->installEventFilter(this);
  const auto button = [box](const char* name, const QString& text) {
    auto* b = Named<QToolButton>(box, name);
    b->setText(text);
    return b;
  };
  g.btnDialingRulesAdd = button("btnDialingRulesAdd", "+");
  g.btnDialingRulesDelete = button("btnDialingRulesDelete", QString::fromUtf8("\u2212"));
  g.btnDialingRulesDown = button("btnDialingRulesDown", QString::fromUtf8("\u25BC"));
  g.btnDialingRulesUp = button("btnDialingRulesUp", QString::fromUtf8("\u25B2"));
  g.txtDialingRulesPreviewInput = Named<QLineEdit>(box, "txtDialingRulesPreviewInput");
  g.lblDialingRulesPreviewNumber = Named<QLabel>(box, "lblDialingRulesPreviewNumber");
  g.lblDialingRulesPreviewProxy = Named<QLabel>(box, "lblDialingRulesPreviewProxy");
  g.lblDialingRulesHint = Named<QLabel>(box, "lblDialingRulesHint");
  g.lblDialingRulesHint->setTextFormat(Qt::RichText);
  auto* buttons = new QHBoxLayout;
  for (QToolButton* b : {g.btnDialingRulesAdd, g.btnDialingRulesDelete, g.btnDialingRulesDown, g.btnDialingRulesUp})
    buttons->addWidget(b);
  buttons->addStretch();
  auto* preview = new QHBoxLayout;
  preview->addWidget(g.txtDialingRulesPreviewInput, 1);
  preview->addWidget(new QLabel(QString::fromUtf8("\u2192"), box));
  preview->addWidget(g.lblDialingRulesPreviewNumber, 1);
  preview->addWidget(g.lblDialingRulesPreviewProxy);
  auto* main = new QHBoxLayout;
  main->addWidget(tree, 1);
  main->addWidget(g.lblDialingRulesHint);
  auto* column = new QVBoxLayout(box);
  column->addLayout(main, 1);
  column->addLayout(buttons);
  column->addLayout(preview);
  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(box);
  tabs->addTab(tab, QString());

  // Typed texts, check boxes and the delegate's drop-downs all arrive here. The GUID of the row
  // finds the rule, and a row that has no rule is ignored.
  connect(tree, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    fd::TMyDialingRuleItem* rule = m_global->rules.FindByID(BytesGuid(item->data(0, kRuleRole).toByteArray()));
    if (!rule) return;
    switch (column) {
      case 0:
        // The signal names the column but not what changed in it, so the check state and the
        // prefix are both taken over.
        rule->Enabled = item->checkState(0) == Qt::Checked;
        rule->PrefixStr = item->text(0);
        break;
      case 1: rule->Operation = fd::TMyDialingRuleOperation(item->data(1, kValueRole).toInt()); break;
      case 2: rule->WorkStr = item->text(2); break;
      // Read from the stored number and not from the text, which is empty when there is no
      // account.
      case 3: rule->ProxyID = item->data(3, kValueRole).toInt(); break;
      default: return;
    }
    UpdateDialingRulesPreview();
  });
  connect(g.btnDialingRulesAdd, &QToolButton::clicked, this, [this] {
    TGlobalPages& g = *m_global;
    // The rule is created first, because the row needs its GUID.
    fd::TMyDialingRuleItem* rule = g.rules.AddRule();
    rule->Enabled = true;
    rule->Operation = fd::drReplace;
    rule->ProxyID = kNoAccount;
    QTreeWidgetItem* item = nullptr;
    {
      // Without the block, setIcon would fire itemChanged while column 1 has no number yet; the
      // handler would read 0 and write that into the new rule's operation. Only the tree widget's
      // own signals are held back, so the view still learns of the new row from its model.
      const QSignalBlocker block(g.TreeDialingRules);
      item = new QTreeWidgetItem(g.TreeDialingRules);
      item->setFlags(item->flags() | Qt::ItemIsEditable | Qt::ItemIsUserCheckable);
      item->setData(0, kRuleRole, GuidBytes(rule->ID));
      item->setCheckState(0, Qt::Checked);
      item->setIcon(1, OperationPicture(rule->Operation));
      item->setData(1, kValueRole, int(rule->Operation));
      item->setData(3, kValueRole, kNoAccount);
      item->setTextAlignment(1, Qt::AlignCenter);
      item->setTextAlignment(3, Qt::AlignCenter);
    }
    g.TreeDialingRules->setCurrentItem(item);
    g.TreeDialingRules->scrollToItem(item);
    // Opens the prefix editor at once, so the user can type straight after pressing the button.
    g.TreeDialingRules->editItem(item, 0);
    UpdateDialingRulesPreview();
  });
  connect(g.btnDialingRulesDelete, &QToolButton::clicked, this, [this] {
    TGlobalPages& g = *m_global;
    QTreeWidgetItem* item = g.TreeDialingRules->currentItem();
    if (!item) return;
    // The GUID is read from the row, so the rule must go before the row is deleted. Deleting the
    // item also takes it out of the tree.
    g.rules.Delete(fd::RuleKeyByGUID(BytesGuid(item->data(0, kRuleRole).toByteArray())));
    delete item;
    UpdateDialingRulesPreview();
  });
  // Swaps the current row with its neighbour, in the rules and in the tree: delta 1 moves it down,
  // -1 up.
  const auto move = [this](int delta) {
    TGlobalPages& g = *m_global;
    QTreeWidget* t = g.TreeDialingRules;
    QTreeWidgetItem* item = t->currentItem();
    if (!item) return;
    const int k = t->indexOfTopLevelItem(item);
    QTreeWidgetItem* other = t->topLevelItem(k + delta);
    // At either end there is no neighbour and nothing happens: row 0 moved up gives index -1, the
    // last row moved down gives a null item.
    if (k + delta < 0 || !other) return;
    g.rules.Exchange(fd::RuleKeyByGUID(BytesGuid(item->data(0, kRuleRole).toByteArray())),
                     fd::RuleKeyByGUID(BytesGuid(other->data(0, kRuleRole).toByteArray())));
    {
      const QSignalBlocker block(t);
      // Taking the row out closes the gap, so inserting at k + delta works both ways. Moving row 2
      // down, the old row 3 becomes row 2 and the taken row goes in at 3.
      t->takeTopLevelItem(k);
      t->insertTopLevelItem(k + delta, item);
    }
    // Another row became current while this one was out. Choosing it again lets repeated clicks
    // move the same rule further.
    t->setCurrentItem(item);
    UpdateDialingRulesPreview();
  };
  // The helper is captured by value because it is a local of this function and the connection
  // lives on after the return.
  connect(g.btnDialingRulesDown, &QToolButton::clicked, this, [move] { move(1); });
  connect(g.btnDialingRulesUp, &QToolButton::clicked, this, [move] { move(-1); });
  return page;
}

// Serves two kinds of watched widget: the navigation lists, whose keys go to NavListKey, and the
// dialing rules tree. Events not used up here go on to QDialog.
bool TfrmSettingsEditor::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress)
    for (QListWidget* list : {lbAccountPages, lbProxySelect, lbGlobalPages})
      if (watched == list && NavListKey(list, static_cast<QKeyEvent*>(event))) return true;
  // m_global is tested first, so events are let through while there are no global pages.
  if (m_global && watched == m_global->TreeDialingRules && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    QTreeWidget* tree = m_global->TreeDialingRules;
    // The in-place editors take their own keys.
    if (key->modifiers() == Qt::NoModifier) {
      // F2 counts as handled even when no row is current.
      if (key->key() == Qt::Key_F2) {
        if (QTreeWidgetItem* item = tree->currentItem()) tree->editItem(item, 0);
        return true;
      }
      if (key->key() == Qt::Key_Delete) {
        // Goes through the button, so the key and the mouse share one path for deleting the rule,
        // the row and updating the preview.
        m_global->btnDialingRulesDelete->click();
        return true;
      }
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Replaces the working copy by the stored rules and builds the rows from it, in the rules' order.
// Edits that were not saved are lost.
void TfrmSettingsEditor::LoadDialingRules() {
  TGlobalPages& g = *m_global;
  g.rules.Clear();
  g.rules.LoadFromStore(m_settings.Store());
  QTreeWidget* tree = g.TreeDialingRules;
  {
    // As when adding a rule, half-filled rows must not reach the itemChanged handler: the picture
    // is set before the number, and the handler would put operation 0 into the rule just loaded.
    const QSignalBlocker block(tree);
    tree->clear();
    for (int32_t i = 0; i < g.rules.Count(); ++i) {
      const fd::TMyDialingRuleItem* rule = g.rules.GetItem(fd::RuleKeyByIndex(i));
      if (!rule) continue;
      auto* item = new QTreeWidgetItem(tree);
      item->setFlags(item->flags() | Qt::ItemIsEditable | Qt::ItemIsUserCheckable);
      item->setData(0, kRuleRole, GuidBytes(rule->ID));
      item->setCheckState(0, rule->Enabled ? Qt::Checked : Qt::Unchecked);
      item->setText(0, rule->PrefixStr);
      item->setIcon(1, OperationPicture(rule->Operation));
      item->setData(1, kValueRole, int(rule->Operation));
      item->setText(2, rule->WorkStr);
      item->setText(3, AccountText(rule->ProxyID));
      item->setData(3, kValueRole, rule->ProxyID);
      item->setTextAlignment(1, Qt::AlignCenter);
      item->setTextAlignment(3, Qt::AlignCenter);
    }
  }
  // Gives the delete, up and down buttons a row to work on from the start.
  if (tree->topLevelItemCount() > 0) tree->setCurrentItem(tree->topLevelItem(0));
  FitDialingRulesColumns(tree);
  // The sample has to be in the field before the update, which reads it from there.
  g.txtDialingRulesPreviewInput->setText("+1 (234) 567890");
  UpdateDialingRulesPreview();
}

// Runs the sample number through the working copy, so the result shows edits that are not saved
// yet. Called after each change to the rules made on this page.
void TfrmSettingsEditor::UpdateDialingRulesPreview() {
  TGlobalPages& g = *m_global;
  // Stays 0, shown as "#0", unless ApplyRules sets another account.
  int32_t account = 0;
  QString result;
  g.rules.ApplyRules(g.txtDialingRulesPreviewInput->text(), false, QString(), account, result);
  g.lblDialingRulesPreviewNumber->setText(result);
  g.lblDialingRulesPreviewProxy->setText(QString("#%1").arg(account));
}

// Until this runs, the handlers above have changed only the dialog's copy and the store still has
// the old rules.
void TfrmSettingsEditor::SaveDialingRules() { m_global->rules.SaveToStore(m_settings.Store()); }

// ---- Provider templates ---------------------------------------------------------------

namespace {

// A template value: between the first and the last double quote when it
// has quotes, trimmed either way.
std::string TemplateValue(const fd::TIniTable& table, const std::string& section, const std::string& key) {
  // A missing key and an empty value look the same in the result. Callers that must tell them
  // apart ask ValueExists first.
  const std::string raw = table.ReadString(section, key, "");
  if (raw.find('"') == std::string::npos) return fd::TrimText(raw);
  return fd::TrimText(fd::TextBetween(raw, '"', '"'));
}

// The section's name is itself a value in "Main": for n = 3 it is read from the key Provider3. An
// empty result means there is no such template.
std::string ProviderSection(const fd::TIniTable& table, int n) {
  return fd::TrimText(table.ReadString("Main", "Provider" + std::to_string(n), ""));
}

}  // namespace

QWidget* TfrmSettingsEditor::BuildProviderGroup(QWidget* parent) {
  TGlobalPages& g = *m_global;
  g.gbProviderPreConfig = Named<QGroupBox>(parent, "gbProviderPreConfig");
  g.cmbProviderPreConfig = Named<QComboBox>(g.gbProviderPreConfig, "cmbProviderPreConfig");
  g.cmbProviderPreConfig->setEditable(true);
  // Text typed into the field is not added to the list, where it would be an entry without a
  // template number.
  g.cmbProviderPreConfig->setInsertPolicy(QComboBox::NoInsert);
  g.btnProviderPreConfig = Named<QToolButton>(g.gbProviderPreConfig, "btnProviderPreConfig");
  g.btnProviderPreConfig->setText(QString::fromUtf8("\u2714"));
  auto* row = new QHBoxLayout(g.gbProviderPreConfig);
  row->addWidget(g.cmbProviderPreConfig, 1);
  row->addWidget(g.btnProviderPreConfig);
  connect(g.btnProviderPreConfig, &QToolButton::clicked, this, [this] { ApplyProviderTemplate(); });
  return g.gbProviderPreConfig;
}

// Lists the templates sorted by name. The list stays empty when the context has no provider source
// or the source gives no table.
void TfrmSettingsEditor::FillProviderList() {
  TGlobalPages& g = *m_global;
  QComboBox* list = g.cmbProviderPreConfig;
  list->clear();
  const fd::TIniTable* table = m_context.providers ? m_context.providers() : nullptr;
  if (table) {
    std::vector<std::pair<QString, int>> items;
    for (int n = 1; n <= 1000; ++n) {
      const std::string section = ProviderSection(*table, n);
      // The numbering ends at its first gap: with Provider1, Provider2 and Provider4, the fourth
      // is not listed. The limit of 1000 bounds the loop.
      if (section.empty()) break;
      items.emplace_back(Q(TemplateValue(*table, section, "ProxyName")), n);
    }
    // Sorted by the rules of the user's locale; templates of equal name stay in the order of their
    // numbers.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.first.localeAwareCompare(b.first) < 0; });
    // Sorting parts the row from the template's number, so the number travels as item data. With 1
    // "Zeta" and 2 "Alpha", row 0 carries 2.
    for (const auto& [text, n] : items) list->addItem(text, n);
  }
  // A combo box selects the first entry added to it. Clearing that keeps the button from applying
  // a template nobody chose.
  list->setCurrentIndex(-1);
}

void TfrmSettingsEditor::MarkRequiredFields(bool username, bool password, bool authUser, bool displayName) {
  const std::pair<QLabel*, bool> marks[] = {{lblAccountUsername, username},
                                            {lblAccountPassword, password},
                                            {lblAccountAuthUser, authUser},
                                            {lblAccountDisplayname, displayName}};
  for (const auto& [label, bold] : marks) {
    QFont f = label->font();
    // Sets the weight either way, so a label marked by an earlier template goes back to normal
    // when its flag is false.
    f.setBold(bold);
    label->setFont(f);
  }
}

// Copies the chosen template into the dialog's fields and saves nothing itself. A key the template
// lacks leaves its field alone, while a text key that is present but empty clears it.
void TfrmSettingsEditor::ApplyProviderTemplate() {
  TGlobalPages& g = *m_global;
  const fd::TIniTable* table = m_context.providers ? m_context.providers() : nullptr;
  // No selection gives 0, as does an entry without a number. Templates count from 1, so both end
  // the call on the next line.
  const int n = g.cmbProviderPreConfig->currentIndex() < 0 ? 0 : g.cmbProviderPreConfig->currentData().toInt();
  if (!table || n <= 0) return;
  const std::string section = ProviderSection(*table, n);
  const auto has = [&](const char* key) { return table->ValueExists(section, key); };
  const auto text = [&](const char* key) { return Q(TemplateValue(*table, section, key)); };
  // A port that is not a whole number leaves its field as it was.
  const auto port = [&](const char* key, QSpinBox* spin) {
    bool ok = false;
    const int value = text(key).toInt(&ok);
    // The range is checked here because setValue would quietly move a number outside it to the
    // nearest limit instead of refusing it.
    if (ok && value >= spin->minimum() && value <= spin->maximum())
      spin->setValue(value);
    else
      Log("Provider template " + section + ": " + key + " is not a port number, field unchanged");
  };
  // Any whole number but 0 means yes. A text such as "yes", an empty value or a missing key gives
  // the default.
  const auto flag = [&](const char* key, bool def) {
    const QString t = text(key);
    bool ok = false;
    const int v = t.toInt(&ok);
    return ok ? v != 0 : def;
  };
  if (has("ProxyName")) txtAccountProxyName->setText(text("ProxyName"));
  if (has("DomainRealm")) txtAccountDomainRealm->setText(text("DomainRealm"));
  if (has("SipProxy")) txtAccountProxyServer->setText(text("SipProxy"));
  if (has("SipPort")) port("SipPort", spinAccountProxyPort);
  if (has("OutboundProxy")) txtAccountOutboundProxy->setText(text("OutboundProxy"));
  if (has("OutboundProxyPort")) port("OutboundProxyPort", spinAccountOutboundProxyPort);
  // These two controls belong to the global network page, so the change reaches beyond this
  // account. A template without the key does not switch the STUN server off.
  if (has("STUN")) {
    g.chkUseStunServer->setChecked(true);
    g.txtStunServer->setText(text("STUN"));
  }
  // Entry 1 is yes and entry 0 is no. The key is known to exist here, so the default counts only
  // when its value is not a whole number.
  if (has("NATIP")) cmbAccountUseLocalIP->setCurrentIndex(flag("NATIP", false) ? 1 : 0);
  if (has("PlayRingBack")) cmbAccountPlayRingBack->setCurrentIndex(flag("PlayRingBack", true) ? 1 : 0);
  if (has("UseDNS")) cmbAccountUseDNS->setCurrentIndex(flag("UseDNS", false) ? 1 : 0);
  // Not guarded by has(): a missing key means the field is not required, and marks left by the
  // previous template have to go.
  MarkRequiredFields(flag("NeedUsername", false), flag("NeedPassword", false), flag("NeedAuthUsername", false),
                     flag("NeedDisplayname", false));
  // Done for every template applied, whatever keys it holds.
  cmbAccountActive->setCurrentIndex(1);
  Log("Provider template " + section + " applied");
}

}  // namespace quorix::ui
