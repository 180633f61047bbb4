/*
 * Fills three tabs with contacts, calls and recordings, and drives a player bar for the sound of
 * calls and recordings. Rows hold plain pointers to items kept in the lists behind them, so no row
 * may be read after its item is gone: signals from the datasets take rows away, and an event
 * listener adds new ones. Deleting a call or recording therefore goes to the datasets, and the row
 * follows by signal. Both these trees share one node class, the sorting and the column fitting,
 * while the call filter merely hides rows. Contact editors work on values and an ID and are
 * matched to a contact again on saving.
 */
#include "quorix/ui/phone_lists.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QSlider>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>

#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/contacts.h"
#include "quorix/ui/contact_editor.h"
#include "quorix/ui/list_pictures.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;
namespace en = quorix::engine;

namespace {

// Turns days into seconds: 0.25 becomes 21600. NaN or infinity becomes 0, since a NaN among the
// sort keys would break the ordering.
double Seconds(fd::TDateTime days) { return std::isfinite(days) ? days * 86400.0 : 0; }

// The stored number carries no type, so T must be the very class the row was made with; convert to
// a base class only afterwards. A null node, or one without an item such as a contact group, gives
// null.
template <class T>
T* ItemOf(const QTreeWidgetItem* node) {
  return node ? reinterpret_cast<T*>(node->data(0, TPhoneLists::kItemRole).value<quintptr>()) : nullptr;
}

// A node of the call or recording tree. It holds its list item and its
// pictures only: the texts, tips, alignment and size are made from the
// item when the tree asks for them, so a long history keeps no copies of
// them row by row (every cell's whole text is its tool tip: the columns
// share the list's width and may cut a date or a party). It sorts by the
// tree's sort column: the times, the parties without regard to case, the
// durations as numbers.
class TListNode final : public QTreeWidgetItem {
 public:
  // UserType is the mark by which AsListNode recognizes this class. The kind must match the item's
  // real class, because Text and Key cast by it.
  TListNode(int kind, const void* item) : QTreeWidgetItem(UserType), m_kind(kind), m_item(item) {}

  QVariant data(int column, int role) const override {
    switch (role) {
      case TPhoneLists::kKindRole: return column == 0 ? QVariant(m_kind) : QVariant();
      case TPhoneLists::kItemRole:
        return column == 0 ? QVariant::fromValue(reinterpret_cast<quintptr>(m_item)) : QVariant();
      case TPhoneLists::kFirstPictureRole:
      case TPhoneLists::kSecondPictureRole:
        // Only calls have a pair of pictures; a recording has its icon alone.
        if (column != 0 || m_kind != TPhoneLists::nkCall) return QVariant();
        return role == TPhoneLists::kFirstPictureRole ? m_first : m_second;
      case Qt::DisplayRole:
      case Qt::ToolTipRole: return column >= 0 && column < kColumns ? QVariant(Text(column)) : QVariant();
      case Qt::DecorationRole: return column == 0 && m_icon != nullptr ? QVariant::fromValue(*m_icon) : QVariant();
      case Qt::TextAlignmentRole: return column == 3 ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter)) : QVariant();
      // Only the height counts here, as FitColumns sets the widths.
      case Qt::SizeHintRole: return column == 0 ? QVariant(QSize(0, TPhoneLists::kNodeHeight)) : QVariant();
      default: return QTreeWidgetItem::data(column, role);
    }
  }

  // The node's pictures (-1: none; a call's) and the icon drawn of them,
  // which the lists keep.
  void SetPictures(int first, int second, const QIcon* icon) {
    // Nothing is redrawn if nothing changed. The icon is compared by address and not copied, so it
    // must stay in place for as long as the node uses it.
    if (first == m_first && second == m_second && icon == m_icon) return;
    m_first = first;
    m_second = second;
    m_icon = icon;
    emitDataChanged();
  }
  // The item's texts changed (another language's dates).
  void TextsChanged() { emitDataChanged(); }

  bool operator<(const QTreeWidgetItem& other) const override {
    // A node outside a tree has no sort column to ask for and is compared by time.
    return Less(*this, other, treeWidget() ? treeWidget()->sortColumn() : 0);
  }

  // Takes the column as an argument so that InsertSorted can compare a node that is not in a tree
  // yet.
  static bool Less(const QTreeWidgetItem& a, const QTreeWidgetItem& b, int column) {
    // "Anna" and "anna" count as equal, so neither sorts before the other.
    if (column == 1 || column == 2) return a.text(column).compare(b.text(column), Qt::CaseInsensitive) < 0;
    // Times and durations are compared as numbers; as text, "10:00" would come before "9:00".
    return Key(a, column) < Key(b, column);
  }

 private:
  static constexpr int kColumns = 4;

  QString Text(int column) const {
    if (m_kind == TPhoneLists::nkCall) return Texts(static_cast<const fd::TMyCallHistoryListItem*>(m_item), column);
    return Texts(static_cast<const fd::TMyRecordingListItem*>(m_item), column);
  }
  // The column order is that of the titles in ApplyLanguage. The default case is column 3, since
  // data() asks for no text outside columns 0 to 3.
  static QString Texts(const fd::TMyCallHistoryListItem* item, int column) {
    if (!item) return QString();
    switch (column) {
      case 0: return DateTimeDisplayText(item->CreatedTime);
      case 1: return item->LocalParty;
      case 2: return item->RemoteParty;
      default: return Q(item->GetDurationText());
    }
  }
  static QString Texts(const fd::TMyRecordingListItem* item, int column) {
    if (!item) return QString();
    switch (column) {
      case 0: return DateTimeDisplayText(item->RecordStartTime);
      case 1: return item->LocalParty;
      case 2: return item->RemoteParty;
      default: return Q(item->GetDurationText());
    }
  }

  // Reads kind and item through the data roles because it is given plain tree items. Column 3
  // yields seconds, any other column the start time. A call without a duration counts as 0, and so
  // does a missing item.
  static double Key(const QTreeWidgetItem& node, int column) {
    const int kind = node.data(0, TPhoneLists::kKindRole).toInt();
    if (kind == TPhoneLists::nkCall) {
      const auto* item = ItemOf<fd::TMyCallHistoryListItem>(&node);
      if (!item) return 0;
      return column == 3 ? (item->HasDuration() ? Seconds(item->GetDuration()) : 0) : item->CreatedTime;
    }
    const auto* item = ItemOf<fd::TMyRecordingListItem>(&node);
    if (!item) return 0;
    return column == 3 ? Seconds(item->GetDuration()) : item->RecordStartTime;
  }

  const int m_kind;
  const void* const m_item;
  int m_first = -1, m_second = -1;
  const QIcon* m_icon = nullptr;
};

// The type test stands in for a dynamic cast: groups, contacts and number lines are created with
// the default type and give null here.
TListNode* AsListNode(QTreeWidgetItem* node) {
  return node && node->type() == QTreeWidgetItem::UserType ? static_cast<TListNode*>(node) : nullptr;
}

// A sortable node for one item of a list; added to tree unless it is null.
TListNode* AddListNode(QTreeWidget* tree, int kind, const void* item) {
  // Without a tree the caller owns the node until InsertSorted hands it over.
  auto* node = new TListNode(kind, item);
  if (tree) tree->addTopLevelItem(node);
  return node;
}

// Both pictures of a call node side by side.
QIcon PicturePair(int first, int second) {
  // The width is 16 + 2 + 16, rounded up to 36 with the rest left clear. Each picture has a fixed
  // side: if the first is missing, the second still starts at 18, so the pictures line up down the
  // column.
  QPixmap pm(36, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  if (first >= 0) CallListPicture(first).paint(&p, QRect(0, 0, 16, 16));
  if (second >= 0) CallListPicture(second).paint(&p, QRect(18, 0, 16, 16));
  // The painter must let go of the pixmap before the icon takes it.
  p.end();
  return QIcon(pm);
}

QToolButton* ToolButton(QToolBar* bar, const char* name, const QIcon& icon, bool checkable = false) {
  auto* b = new QToolButton(bar);
  b->setObjectName(name);
  b->setIcon(icon);
  b->setIconSize(QSize(16, 16));
  b->setAutoRaise(true);
  b->setCheckable(checkable);
  // A click on the button leaves the keyboard focus where it was.
  b->setFocusPolicy(Qt::NoFocus);
  bar->addWidget(b);
  return b;
}

void SetupListTree(QTreeWidget* tree) {
  tree->setSelectionMode(QAbstractItemView::SingleSelection);
  tree->setRootIsDecorated(false);
  tree->setItemsExpandable(false);
  // Automatic sorting would move rows on every insertion and data change. Instead the fill methods
  // sort once at the end, and single rows go in through InsertSorted.
  tree->setSortingEnabled(false);
  // Lets the view measure one row for all, which holds because each node reports the same height.
  tree->setUniformRowHeights(true);
  tree->setCursor(Qt::PointingHandCursor);
  tree->setColumnCount(4);
  QHeaderView* header = tree->header();
  header->setMinimumSectionSize(TPhoneLists::kMinColumnWidth);
  header->setStretchLastSection(false);
  // Has to come after setSortingEnabled(false), which also turns off header clicks and the sort
  // indicator.
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(true);
  // Newest first to begin with. The indicator is more than decoration: SortTree and InsertSorted
  // read the column and the order from it.
  header->setSortIndicator(0, Qt::DescendingOrder);
  tree->headerItem()->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
  QFont f = tree->font();
  f.setPointSize(8);
  tree->setFont(f);
}

}  // namespace

TPhoneLists::TPhoneLists(TPhoneListsContext context, QTabWidget* tabs, QWidget* playerBar, QWidget* window)
    : QObject(window), m_ctx(std::move(context)), m_tabs(tabs), m_window(window) {
  setObjectName("PhoneLists");
  TabSheetContacts = CreateContactsTab();
  TabSheetCalls = CreateCallsTab();
  TabSheetRecordings = CreateRecordingsTab();
  // The three pages go in behind the page at index 0. They have no titles until ApplyLanguage
  // runs.
  tabs->insertTab(1, TabSheetContacts, ContactPicture(5), QString());
  tabs->insertTab(2, TabSheetCalls, CallListPicture(0), QString());
  tabs->insertTab(3, TabSheetRecordings, HistoryWindowPicture(5), QString());
  CreatePlayer(playerBar);

  // The groups must be there before the contacts, as AddContactNode hangs each contact under its
  // group's node.
  BuildContactGroups();
  FillContacts();
  // FillContacts adds without sorting, so each group is sorted once here and not once per contact.
  for (int g = 0; g < TreeContatcs->topLevelItemCount(); ++g)
    TreeContatcs->topLevelItem(g)->sortChildren(0, Qt::AscendingOrder);
  if (TreeContatcs->topLevelItemCount() > 0) TreeContatcs->topLevelItem(0)->setExpanded(true);
  FillCallHistory();
  SetHistoryFilter(hfAll);
  FillRecordings();

  if (m_ctx.datasets) {
    en::TEngineDatasets* d = m_ctx.datasets;
    // A change may bring a duration or a sound, and both the pictures and the filter depend on
    // these.
    connect(d, &en::TEngineDatasets::HistoryItemChanged, this, [this](const fd::TMyCallHistoryListItem* item) {
      if (QTreeWidgetItem* node = FindCallNode(item)) ApplyHistoryFilterToNode(node);
    });
    // The player is stopped first if it holds this item. Then the row and its entry in m_callNodes
    // go together, so the map never points to a deleted row.
    connect(d, &en::TEngineDatasets::HistoryItemRemoved, this, [this](const fd::TMyCallHistoryListItem* item) {
      if (m_loaded == item) Stop();
      const auto it = m_callNodes.find(item);
      if (it == m_callNodes.end()) return;
      delete it->second;
      m_callNodes.erase(it);
    });
    // The rows read their items: they go before the items do.
    connect(d, &en::TEngineDatasets::HistoryClearing, this, [this] {
      // The loaded sound may belong to a call that is about to go, so the player stops whatever it
      // holds, a recording included.
      Stop();
      TreeCallHistory->clear();
      m_callNodes.clear();
    });
    connect(d, &en::TEngineDatasets::HistoryCleared, this, [this] { FillCallHistory(); });
    connect(d, &en::TEngineDatasets::RecordingRemoved, this, [this](const fd::TMyRecordingListItem* item) {
      if (m_loaded == item) Stop();
      // Recordings have no map, so the rows are searched. Taking row i moves the next one into its
      // place, which is why the index steps back.
      for (int i = 0; i < TreeRecordings->topLevelItemCount(); ++i)
        if (ItemOf<fd::TMyRecordingListItem>(TreeRecordings->topLevelItem(i)) == item)
          delete TreeRecordings->takeTopLevelItem(i--);
    });
  }
  // Registered last, when the trees that EventListener adds to are complete. The result tells the
  // destructor whether there is anything to remove.
  m_listening = fd::AddEventListener(&TPhoneLists::EventListener, this);
}

TPhoneLists::~TPhoneLists() {
  // The listener goes first, so that no event can add a row while the rest is taken apart.
  if (m_listening) fd::RemoveEventListener(&TPhoneLists::EventListener, this);
  for (TfrmContactEditor* editor : m_editors) delete editor;
  m_editors.clear();
  if (m_player) {
    // Cleared before the player is destroyed, so that a stop on the way out cannot call back.
    m_player->OnStop = nullptr;
    m_player.reset();
  }
}

bool TPhoneLists::OnTab(const QWidget* tab) const { return m_tabs->currentWidget() == tab; }

bool TPhoneLists::TakesWheel(const QWidget* widget) const {
  // The wheel may be reported for the tree or for its viewport, so both are compared. True makes
  // the window's event filter let the wheel through; on the call tree it is swallowed.
  for (const QTreeWidget* tree : {TreeContatcs, TreeRecordings})
    if (widget == tree || widget == tree->viewport()) return true;
  return false;
}

// Must run once after construction, since the tabs are created without titles, and again after
// each change of language.
void TPhoneLists::ApplyLanguage() {
  m_tabs->setTabText(m_tabs->indexOf(TabSheetContacts), LangText("PhoneAdvanced", "strContacts"));
  m_tabs->setTabText(m_tabs->indexOf(TabSheetCalls), LangText("PhoneAdvanced", "strCalls"));
  m_tabs->setTabText(m_tabs->indexOf(TabSheetRecordings), LangText("PhoneAdvanced", "strRecordings"));
  const char* columns[] = {"Call_StartTime", "Call_LocalParty", "Call_RemoteParty", "Call_Duration"};
  // Both trees have the same column titles except the first, which has its own text for
  // recordings.
  for (int c = 0; c < 4; ++c) {
    TreeCallHistory->headerItem()->setText(c, LangText("CallHistory", columns[c]));
    TreeRecordings->headerItem()->setText(
        c, c == 0 ? LangText("PhoneAdvanced", "strRecordingStart") : LangText("CallHistory", columns[c]));
  }
  const std::pair<QToolButton*, const char*> filters[] = {
      {ToolSwitchCallHistoryIncomming, "Filter_Incoming"},
      {ToolSwitchCallHistoryOutgoing, "Filter_Outgoing"},
      {ToolSwitchCallHistoryMissed, "Filter_Missed"},
      {ToolSwitchCallHistoryNotReached, "Filter_NotReached"},
  };
  for (const auto& [button, ident] : filters) button->setToolTip(LangText("CallHistory", ident));
  ToolButtonContactAdd->setToolTip(LangText("PhoneAdvanced", "strContactAdd"));
  ToolButtonContactEdit->setToolTip(LangText("PhoneAdvanced", "strContactEdit"));
  ToolButtonContactDelete->setToolTip(LangText("PhoneAdvanced", "strContactDelete"));
  // Groups are matched to their texts by position, so the order made in BuildContactGroups must
  // not change.
  for (int g = 0; g < TreeContatcs->topLevelItemCount() && g < kContactGroups; ++g)
    TreeContatcs->topLevelItem(g)->setText(0, LangText("PhoneAdvanced", kContactGroupTexts[g]));
  for (TfrmContactEditor* editor : m_editors) editor->ApplyLanguage();
  // The rows' texts are made when shown: shown again, in the new language.
  for (QTreeWidget* tree : {TreeCallHistory, TreeRecordings})
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
      if (TListNode* node = AsListNode(tree->topLevelItem(i))) node->TextsChanged();
}

bool TPhoneLists::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    for (QTreeWidget* tree : {TreeCallHistory, TreeRecordings})
      if (watched == tree) FitColumns(tree);
  }
  // The resize is only watched; the tree still receives it.
  return QObject::eventFilter(watched, event);
}

// ---- Contacts ---------------------------------------------------------------------------------

QWidget* TPhoneLists::CreateContactsTab() {
  auto* tab = new QWidget;
  tab->setObjectName("TabSheetContacts");
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QToolBar(tab);
  bar->setObjectName("ToolBarContacts");
  ToolButtonContactAdd = ToolButton(bar, "ToolButtonContactAdd", ListButtonPicture(TListButton::ContactAdd));
  ToolButtonContactEdit = ToolButton(bar, "ToolButtonContactEdit", ListButtonPicture(TListButton::ContactEdit));
  ToolButtonContactDelete = ToolButton(bar, "ToolButtonContactDelete", ListButtonPicture(TListButton::ContactDelete));
  column->addWidget(bar);
  TreeContatcs = new QTreeWidget(tab);
  TreeContatcs->setObjectName("TreeContatcs");
  TreeContatcs->setHeaderHidden(true);
  TreeContatcs->setColumnCount(1);
  TreeContatcs->setSelectionBehavior(QAbstractItemView::SelectRows);
  TreeContatcs->setCursor(Qt::PointingHandCursor);
  // A double click on a number line calls or edits, so it must not open or close nodes as well.
  TreeContatcs->setExpandsOnDoubleClick(false);
  TreeContatcs->setIconSize(QSize(16, 16));
  TreeContatcs->setStyleSheet(
      "QTreeWidget::item { height: 30px; }"
      "QTreeWidget::item:focus { outline: none; }");
  column->addWidget(TreeContatcs, 1);
  connect(ToolButtonContactAdd, &QToolButton::clicked, this, &TPhoneLists::AddContact);
  // 0 stands for no particular number line, as these count from 1 to 4.
  connect(ToolButtonContactEdit, &QToolButton::clicked, this, [this] { EditContact(0); });
  connect(ToolButtonContactDelete, &QToolButton::clicked, this, &TPhoneLists::DeleteContact);
  connect(TreeContatcs, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* node) { ContactDoubleClicked(node); });
  return tab;
}

// A group's position at the top level is its index. AddContactNode, UpdateContactNode and
// ApplyLanguage rely on that, so sort the children only, never the groups themselves.
void TPhoneLists::BuildContactGroups() {
  TreeContatcs->clear();
  QFont bold = TreeContatcs->font();
  bold.setBold(true);
  for (int g = 0; g < kContactGroups; ++g) {
    auto* node = new QTreeWidgetItem(TreeContatcs, QStringList{LangText("PhoneAdvanced", kContactGroupTexts[g])});
    node->setData(0, kKindRole, nkGroup);
    node->setData(0, kGroupRole, g);
    node->setFont(0, bold);
    node->setFirstColumnSpanned(true);
    node->setSizeHint(0, QSize(0, kNodeHeight));
  }
}

// Adds to what is there, so the groups must be fresh: a second run without BuildContactGroups
// would show each contact twice.
void TPhoneLists::FillContacts() {
  if (!m_ctx.contacts) return;
  for (int i = 0; i < m_ctx.contacts->Count(); ++i)
    if (fd::TNewContactItem* c = m_ctx.contacts->GetItem(fd::ContactKeyByIndex(i)))
      AddContactNode(c, false, false, false);
}

QTreeWidgetItem* TPhoneLists::AddContactNode(fd::TNewContactItem* contact, bool makeVisible, bool expand,
                                             bool sortGroup) {
  // An unknown group is the service users'.
  QTreeWidgetItem* group = TreeContatcs->topLevelItem(ContactGroupIndex(contact->GroupID));
  auto* node = new QTreeWidgetItem(group);
  // The kind is what tells group, contact and number line apart later; SelectedContact and
  // ContactDoubleClicked decide by it.
  node->setData(0, kKindRole, nkContact);
  node->setData(0, kItemRole, QVariant::fromValue(reinterpret_cast<quintptr>(contact)));
  QFont bold = TreeContatcs->font();
  bold.setBold(true);
  node->setFont(0, bold);
  node->setSizeHint(0, QSize(0, kNodeHeight));
  for (int field = 1; field <= 4; ++field) {
    auto* line = new QTreeWidgetItem(node);
    line->setData(0, kKindRole, nkNumber);
    line->setData(0, kFieldRole, field);
    line->setIcon(0, ContactPicture(field - 1));
    line->setSizeHint(0, QSize(0, kNodeHeight));
  }
  // Texts and icon are set by the same method that serves later edits, which keeps both ways
  // alike.
  UpdateContactNode(contact, node, makeVisible, expand, sortGroup);
  return node;
}

// Brings a row in line with its contact after the contact's values were written. The node must
// already lie under a group, because its parent is used unchecked.
void TPhoneLists::UpdateContactNode(fd::TNewContactItem* contact, QTreeWidgetItem* node, bool makeVisible, bool expand,
                                    bool sortGroup) {
  QTreeWidgetItem* group = TreeContatcs->topLevelItem(ContactGroupIndex(contact->GroupID));
  if (node->parent() != group) {
    // A node loses its expanded state when it leaves the tree, so the state is noted before the
    // move to another group and set again after it.
    const bool wasExpanded = node->isExpanded();
    node->parent()->removeChild(node);
    group->addChild(node);
    node->setExpanded(wasExpanded);
  }
  node->setText(0, contact->GetDisplayName());
  node->setIcon(0, ContactPicture(ContactGroupIndex(contact->GroupID) == 0 ? 4 : 5));
  const QString numbers[4] = {contact->ServiceName, contact->PhonePrivate, contact->PhoneOffice, contact->PhoneMobile};
  for (int i = 0; i < 4 && i < node->childCount(); ++i) node->child(i)->setText(0, numbers[i]);
  // Sorted after the new name is in place, since the children are ordered by their text.
  if (sortGroup) group->sortChildren(0, Qt::AscendingOrder);
  if (expand) {
    group->setExpanded(true);
    node->setExpanded(true);
  }
  // Comes last, when sorting and expanding have settled where the row is.
  if (makeVisible) TreeContatcs->scrollToItem(node);
}

// Searches by ID and not by address, because an editor holds only the ID and the contact may be
// gone by the time it is saved.
QTreeWidgetItem* TPhoneLists::FindContactNode(const fd::TGuid& id) const {
  for (int g = 0; g < TreeContatcs->topLevelItemCount(); ++g) {
    QTreeWidgetItem* group = TreeContatcs->topLevelItem(g);
    for (int i = 0; i < group->childCount(); ++i) {
      const auto* c = ItemOf<fd::TNewContactItem>(group->child(i));
      if (c && c->ID == id) return group->child(i);
    }
  }
  return nullptr;
}

// A selected number line stands for its contact. With a group or nothing selected the result is
// null and nodeOut is left as it was, so callers must check the result first.
fd::TNewContactItem* TPhoneLists::SelectedContact(QTreeWidgetItem** nodeOut) const {
  QTreeWidgetItem* node = TreeContatcs->currentItem();
  if (node && node->data(0, kKindRole).toInt() == nkNumber) node = node->parent();
  if (!node || node->data(0, kKindRole).toInt() != nkContact) return nullptr;
  if (nodeOut) *nodeOut = node;
  return ItemOf<fd::TNewContactItem>(node);
}

TfrmContactEditor* TPhoneLists::NewEditor() {
  auto* editor = new TfrmContactEditor(m_window);
  // Added before the offset is worked out, so the count includes the new editor: the first one is
  // moved by one step, the second by two.
  m_editors.push_back(editor);
  // Each new editor a step further down and right of the window.
  const int step = kEditorCascade * int(m_editors.size());
  editor->move(m_window->x() + step, m_window->y() + step);
  editor->OnOK = [this](TfrmContactEditor& e) { ContactEditorSaved(e); };
  editor->OnCancel = [this](TfrmContactEditor& e) { ContactEditorClosed(e); };
  return editor;
}

// Raises all open editors in the order they were made, which leaves the newest on top; that one
// also gets the focus.
void TPhoneLists::ShowContactEditors() {
  for (TfrmContactEditor* editor : m_editors) {
    if (!editor->isVisible()) editor->show();
    editor->raise();
  }
  if (!m_editors.empty()) m_editors.back()->activateWindow();
}

void TPhoneLists::AddContact() {
  TfrmContactEditor* editor = NewEditor();
  // The empty ID marks a new contact: ContactEditorSaved then looks for no row and adds one.
  editor->SetContactID(fd::TGuid{});
  editor->SetGroupID(ContactGroupIDs()[0]);
  ShowContactEditors();
}

// Works on the selected contact and does nothing without one. The field says where a new editor
// puts its focus; it has no effect if the contact already has an editor open.
void TPhoneLists::EditContact(int field) {
  const fd::TNewContactItem* contact = SelectedContact();
  if (!contact) return;
  // One editor per contact: a second edit brings it forward.
  if (!FindContactEditor(contact->ID)) {
    // The editor gets the values and the ID but no pointer to the contact, so the contact may be
    // deleted while the editor is open.
    TfrmContactEditor* editor = NewEditor();
    editor->SetFocusField(field);
    editor->SetContactID(contact->ID);
    editor->SetServiceName(contact->ServiceName);
    editor->SetFirstName(contact->FirstName);
    editor->SetLastName(contact->LastName);
    editor->SetPhonePrivate(contact->PhonePrivate);
    editor->SetPhoneOffice(contact->PhoneOffice);
    editor->SetPhoneMobile(contact->PhoneMobile);
    editor->SetGroupID(contact->GroupID);
  }
  ShowContactEditors();
}

TfrmContactEditor* TPhoneLists::FindContactEditor(const fd::TGuid& id) const {
  for (TfrmContactEditor* editor : m_editors)
    if (editor->ContactID() == id) return editor;
  return nullptr;
}

void TPhoneLists::FreeEditor(TfrmContactEditor& editor) {
  // Out of the list at once: the object lives on until the event loop deletes it, and until then
  // FindContactEditor must not return it.
  std::erase(m_editors, &editor);
  editor.OnOK = nullptr;
  editor.OnCancel = nullptr;
  editor.hide();
  // Its own handler is still running.
  editor.deleteLater();
}

// Writes the values into the contact found by ID, or adds a new one. Without a contact list the
// editor just closes and its values are dropped.
void TPhoneLists::ContactEditorSaved(TfrmContactEditor& editor) {
  if (!m_ctx.contacts) {
    FreeEditor(editor);
    return;
  }
  // The empty ID is not searched for, so a new contact cannot match an existing row.
  QTreeWidgetItem* node = editor.ContactID() == fd::TGuid{} ? nullptr : FindContactNode(editor.ContactID());
  fd::TNewContactItem* contact = ItemOf<fd::TNewContactItem>(node);
  if (contact) {
    contact->ServiceName = editor.ServiceName();
    contact->FirstName = editor.FirstName();
    contact->LastName = editor.LastName();
    contact->PhonePrivate = editor.PhonePrivate();
    contact->PhoneOffice = editor.PhoneOffice();
    contact->PhoneMobile = editor.PhoneMobile();
    contact->GroupID = editor.GroupID();
    // Called after GroupID has been written, because the row's group is worked out from the
    // contact.
    UpdateContactNode(contact, node, true, true, true);
  } else {
    // A new contact, or one deleted meanwhile: the values are kept as a new one.
    contact =
        m_ctx.contacts->AddContact(editor.ServiceName(), editor.FirstName(), editor.LastName(), editor.PhonePrivate(),
                                   editor.PhoneOffice(), editor.PhoneMobile(), editor.GroupID());
    TreeContatcs->setCurrentItem(AddContactNode(contact, true, true, true));
  }
  // Only now, after the last of the editor's values has been read.
  FreeEditor(editor);
  ContactsChanged();
}

void TPhoneLists::ContactEditorClosed(TfrmContactEditor& editor) { FreeEditor(editor); }

void TPhoneLists::DeleteContact() {
  QTreeWidgetItem* node = nullptr;
  const fd::TNewContactItem* contact = SelectedContact(&node);
  if (!contact || !m_ctx.contacts) return;
  // A copy, since the contact it comes from does not survive the deletion below.
  const fd::TGuid id = contact->ID;
  // Its editor goes with it.
  if (TfrmContactEditor* editor = FindContactEditor(id)) FreeEditor(*editor);
  // Deleting the node takes it out of the tree along with its number lines. It goes before the
  // contact, so no row is left pointing to a deleted one.
  delete node;
  m_ctx.contacts->DeleteContact(id);
  ContactsChanged();
}

void TPhoneLists::ContactsChanged() {
  if (m_ctx.contactsChanged) m_ctx.contactsChanged();
}

void TPhoneLists::ContactDoubleClicked(QTreeWidgetItem* node) {
  if (!node || node->data(0, kKindRole).toInt() != nkNumber) return;
  const QString number = node->text(0).trimmed();
  // A line of blanks counts as empty after trimming: there is nothing to dial, so the editor opens
  // at that field.
  if (number.isEmpty()) {
    // EditContact goes by the current row, so this line has to be the current one first.
    TreeContatcs->setCurrentItem(node);
    EditContact(node->data(0, kFieldRole).toInt());
    return;
  }
  // Slot 0, unless the number starts with "#n".
  if (m_ctx.makeCall) m_ctx.makeCall(number.toStdString(), 0, false);
}

// ---- Call history -------------------------------------------------------------------------------

QWidget* TPhoneLists::CreateCallsTab() {
  auto* tab = new QWidget;
  tab->setObjectName("TabSheetCalls");
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* bar = new QToolBar(tab);
  bar->setObjectName("ToolBarCallHistory");
  ToolSwitchCallHistoryIncomming = ToolButton(bar, "ToolSwitchCallHistoryIncomming", CallListPicture(0), true);
  ToolSwitchCallHistoryOutgoing = ToolButton(bar, "ToolSwitchCallHistoryOutgoing", CallListPicture(1), true);
  ToolSwitchCallHistoryMissed = ToolButton(bar, "ToolSwitchCallHistoryMissed", CallListPicture(2), true);
  ToolSwitchCallHistoryNotReached = ToolButton(bar, "ToolSwitchCallHistoryNotReached", CallListPicture(3), true);
  column->addWidget(bar);
  TreeCallHistory = new QTreeWidget(tab);
  TreeCallHistory->setObjectName("TreeCallHistory");
  SetupListTree(TreeCallHistory);
  // As wide as the icon PicturePair draws; a smaller size would shrink both pictures.
  TreeCallHistory->setIconSize(QSize(36, 16));
  // The tree reports the request itself, so a right click here opens its own menu and not the
  // window's.
  TreeCallHistory->setContextMenuPolicy(Qt::CustomContextMenu);
  TreeCallHistory->installEventFilter(this);
  column->addWidget(TreeCallHistory, 1);

  PopUpCallHistory = new QMenu(TreeCallHistory);
  PopUpCallHistory->setObjectName("PopUpCallHistory");
  // These two captions are the same in every language.
  PopUpCallHistoryDeleteItem = PopUpCallHistory->addAction(QString::fromUtf8("Eintrag löschen"));
  PopUpCallHistoryDeleteItem->setObjectName("PopUpCallHistoryDeleteItem");
  PopUpCallHistoryDeleteAllItems = PopUpCallHistory->addAction(QString::fromUtf8("Alle Einträge löschen"));
  PopUpCallHistoryDeleteAllItems->setObjectName("PopUpCallHistoryDeleteAllItems");
  connect(PopUpCallHistory, &QMenu::aboutToShow, this, [this] {
    // A row can be current without being selected, so both are checked.
    const bool selected = TreeCallHistory->currentItem() != nullptr && TreeCallHistory->currentItem()->isSelected();
    PopUpCallHistoryDeleteItem->setEnabled(selected);
    // Rows hidden by the filter count too, so everything can be deleted even when none are in
    // view.
    PopUpCallHistoryDeleteAllItems->setEnabled(selected || TreeCallHistory->topLevelItemCount() > 0);
  });
  connect(PopUpCallHistoryDeleteItem, &QAction::triggered, this, &TPhoneLists::DeleteSelectedCall);
  connect(PopUpCallHistoryDeleteAllItems, &QAction::triggered, this, &TPhoneLists::DeleteAllCalls);
  // The position is given in the viewport's coordinates, not the tree's, since the tree is a
  // scroll area.
  connect(TreeCallHistory, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopUpCallHistory->popup(TreeCallHistory->viewport()->mapToGlobal(at)); });

  const std::pair<QToolButton*, int> switches[] = {{ToolSwitchCallHistoryIncomming, hfIncoming},
                                                   {ToolSwitchCallHistoryOutgoing, hfOutgoing},
                                                   {ToolSwitchCallHistoryMissed, hfMissed},
                                                   {ToolSwitchCallHistoryNotReached, hfNotReached}};
  for (const auto& [button, filter] : switches) {
    const int f = filter;
    // The active switch pressed again shows all calls.
    connect(button, &QToolButton::clicked, this, [this, f] { SetHistoryFilter(m_filter == f ? hfAll : f); });
  }
  connect(TreeCallHistory, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* node) {
    const auto* item = ItemOf<fd::TMyCallHistoryListItem>(node);
    // Calls back on the slot the call used. Without a remote party there is nothing to dial.
    if (item && !item->RemoteParty.isEmpty() && m_ctx.makeCall)
      m_ctx.makeCall(item->RemoteParty.toStdString(), item->Slot, true);
  });
  connect(TreeCallHistory->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { HeaderClicked(TreeCallHistory, column); });
  // A dragged column is set back to an equal share. m_fitting keeps the changes made by FitColumns
  // itself from starting another round.
  connect(TreeCallHistory->header(), &QHeaderView::sectionResized, this, [this] {
    if (!m_fitting) FitColumns(TreeCallHistory);
  });
  return tab;
}

// Rebuilds all rows from the list. Painting is off meanwhile, and sorting is done once at the end.
void TPhoneLists::FillCallHistory() {
  TreeCallHistory->setUpdatesEnabled(false);
  TreeCallHistory->clear();
  m_callNodes.clear();
  if (m_ctx.datasets) {
    fd::TMyCallHistoryList& list = m_ctx.datasets->HistoryList();
    for (int i = 0; i < list.Count(); ++i) {
      fd::TMyCallHistoryListItem* item = list.GetItemAt(i);
      QTreeWidgetItem* node = AddListNode(TreeCallHistory, nkCall, item);
      // The map leads from an item to its row without a search, and must change whenever the rows
      // do.
      m_callNodes[item] = node;
      ApplyHistoryFilterToNode(node);
    }
  }
  TreeCallHistory->setUpdatesEnabled(true);
  FitColumns(TreeCallHistory);
  SortTree(TreeCallHistory);
}

QTreeWidgetItem* TPhoneLists::AddCallHistoryNode(fd::TMyCallHistoryListItem* item) {
  if (!item) return nullptr;
  // Sorted in at its place: a call costs the same however long the history.
  QTreeWidgetItem* node = AddListNode(nullptr, nkCall, item);
  InsertSorted(TreeCallHistory, node);
  m_callNodes[item] = node;
  // Must follow the insertion: setHidden has no effect on a node that is not in a tree.
  ApplyHistoryFilterToNode(node);
  return node;
}

// Works out both the pictures and the visibility of a row from its item, so it is run again
// whenever the item or the filter changes.
void TPhoneLists::ApplyHistoryFilterToNode(QTreeWidgetItem* node) {
  const auto* item = ItemOf<fd::TMyCallHistoryListItem>(node);
  if (!item) return;
  int first = -1, second = -1;
  const bool talked = item->HasDuration();
  const bool message = item->HasMediaFile();
  bool visible = true;
  if (item->Origin == fd::coInbound) {
    // An inbound call with a message or an answering machine text gets picture 2 even if it has a
    // duration. The filter below looks only at the duration: such a call shows pictures 6 and 2,
    // or just 2 without a sound, yet is listed under incoming.
    second = !talked || message || !item->AnsweringMachineText.isEmpty() ? 2 : 0;
  } else if (item->Origin == fd::coOutbound) {
    second = talked ? 1 : 3;
  }
  if (message) first = 6;
  // A call that is neither inbound nor outbound fits none of the four filters and shows only when
  // all calls are listed.
  switch (m_filter) {
    case hfIncoming: visible = item->Origin == fd::coInbound && talked; break;
    case hfOutgoing: visible = item->Origin == fd::coOutbound && talked; break;
    case hfMissed: visible = item->Origin == fd::coInbound && !talked; break;
    case hfNotReached: visible = item->Origin == fd::coOutbound && !talked; break;
    default: break;
  }
  if (TListNode* listNode = AsListNode(node)) listNode->SetPictures(first, second, &CallPicture(first, second));
  node->setHidden(!visible);
}

const QIcon& TPhoneLists::CallPicture(int first, int second) {
  // Each pair is drawn once, on first use, and shared by all rows that need it. The rows keep the
  // icon's address, so an entry must not be removed while rows refer to it.
  QIcon& picture = m_callPictures[{first, second}];
  if (picture.isNull()) picture = PicturePair(first, second);
  return picture;
}

// All four switches are cleared and the right one is set again, because a clicked switch has
// already toggled itself. If the filter is unchanged, only the switches are touched.
void TPhoneLists::SetHistoryFilter(int filter) {
  for (QToolButton* b : {ToolSwitchCallHistoryIncomming, ToolSwitchCallHistoryOutgoing, ToolSwitchCallHistoryMissed,
                         ToolSwitchCallHistoryNotReached})
    b->setChecked(false);
  if (filter != m_filter) {
    m_filter = filter;
    TreeCallHistory->setUpdatesEnabled(false);
    for (int i = 0; i < TreeCallHistory->topLevelItemCount(); ++i)
      ApplyHistoryFilterToNode(TreeCallHistory->topLevelItem(i));
    TreeCallHistory->setUpdatesEnabled(true);
    // Hiding or showing rows can make the scroll bar come or go, which changes the width to share
    // out.
    FitColumns(TreeCallHistory);
  }
  switch (m_filter) {
    case hfIncoming: ToolSwitchCallHistoryIncomming->setChecked(true); break;
    case hfOutgoing: ToolSwitchCallHistoryOutgoing->setChecked(true); break;
    case hfMissed: ToolSwitchCallHistoryMissed->setChecked(true); break;
    case hfNotReached: ToolSwitchCallHistoryNotReached->setChecked(true); break;
    default: break;
  }
}

QTreeWidgetItem* TPhoneLists::FindCallNode(const fd::TMyCallHistoryListItem* item) const {
  const auto it = m_callNodes.find(item);
  return it == m_callNodes.end() ? nullptr : it->second;
}

void TPhoneLists::DeleteSelectedCall() {
  QTreeWidgetItem* node = TreeCallHistory->currentItem();
  auto* item = ItemOf<fd::TMyCallHistoryListItem>(node);
  if (!item || !m_ctx.datasets) return;
  // The engine tells the trees; the node goes with its item.
  const fd::TGuid id = item->ID;
  // Passed as a copy, because the item that held the ID is destroyed during the call.
  m_ctx.datasets->DeleteHistoryItem(id);
}

void TPhoneLists::DeleteAllCalls() {
  if (m_ctx.datasets) {
    // The rows are cleared by the HistoryClearing signal. Without datasets no signal comes, so the
    // other branch clears rows and map itself.
    m_ctx.datasets->ClearCallHistoryList();
  } else {
    TreeCallHistory->clear();
    m_callNodes.clear();
  }
}

// ---- Recordings ---------------------------------------------------------------------------------

QWidget* TPhoneLists::CreateRecordingsTab() {
  auto* tab = new QWidget;
  tab->setObjectName("TabSheetRecordings");
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(0, 0, 0, 0);
  TreeRecordings = new QTreeWidget(tab);
  TreeRecordings->setObjectName("TreeRecordings");
  SetupListTree(TreeRecordings);
  TreeRecordings->setIconSize(QSize(16, 16));
  TreeRecordings->installEventFilter(this);
  column->addWidget(TreeRecordings, 1);
  connect(TreeRecordings->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { HeaderClicked(TreeRecordings, column); });
  connect(TreeRecordings->header(), &QHeaderView::sectionResized, this, [this] {
    if (!m_fitting) FitColumns(TreeRecordings);
  });
  // The double click has made the row current, and Play starts from the current row.
  connect(TreeRecordings, &QTreeWidget::itemDoubleClicked, this, [this] { Play(); });
  return tab;
}

// Every recording has the same icon and no filter, so there is neither a map nor a visibility to
// keep up.
void TPhoneLists::FillRecordings() {
  TreeRecordings->setUpdatesEnabled(false);
  TreeRecordings->clear();
  if (m_ctx.datasets) {
    fd::TMyRecordingList& list = m_ctx.datasets->RecordingList();
    for (int i = 0; i < list.Count(); ++i)
      AddListNode(TreeRecordings, nkRecording, list.GetItemAt(i))->SetPictures(-1, -1, &RecordingPicture());
  }
  TreeRecordings->setUpdatesEnabled(true);
  FitColumns(TreeRecordings);
  SortTree(TreeRecordings);
}

QTreeWidgetItem* TPhoneLists::AddRecordingNode(fd::TMyRecordingListItem* item) {
  if (!item) return nullptr;
  TListNode* node = AddListNode(nullptr, nkRecording, item);
  // Unlike the visibility of a call, the icon can be set before the node is in the tree.
  node->SetPictures(-1, -1, &RecordingPicture());
  InsertSorted(TreeRecordings, node);
  return node;
}

const QIcon& TPhoneLists::RecordingPicture() {
  // Loaded on first use. All recording rows point to this one icon, so it must not be replaced
  // while they exist.
  if (m_recordingPicture.isNull()) m_recordingPicture = HistoryWindowPicture(5);
  return m_recordingPicture;
}

// ---- Sorting and columns ------------------------------------------------------------------------

void TPhoneLists::HeaderClicked(QTreeWidget* tree, int column) {
  if (tree->topLevelItemCount() == 0) return;
  QHeaderView* header = tree->header();
  Qt::SortOrder order;
  if (column == header->sortIndicatorSection())
    order = header->sortIndicatorOrder() == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
  else
    order = column == 0 ? Qt::DescendingOrder : Qt::AscendingOrder;
  header->setSortIndicator(column, order);
  SortTree(tree);
}

// Puts the rows in the order the header shows; the comparison is done by TListNode.
void TPhoneLists::SortTree(QTreeWidget* tree) {
  QHeaderView* header = tree->header();
  tree->sortItems(header->sortIndicatorSection(), header->sortIndicatorOrder());
}

// Expects the rows to be in the header's order already, and takes over column and order from there
// just as SortTree does.
void TPhoneLists::InsertSorted(QTreeWidget* tree, QTreeWidgetItem* node) {
  // The tree's sort is stable: an appended node ends up after every node it
  // does not sort before, in the tree's order.
  QHeaderView* header = tree->header();
  const int column = header->sortIndicatorSection();
  const bool ascending = header->sortIndicatorOrder() == Qt::AscendingOrder;
  const auto before = [&](const QTreeWidgetItem& a, const QTreeWidgetItem& b) {
    // Descending swaps the arguments and does not negate the result: negated, equal rows would
    // count as sorting before each other.
    return ascending ? TListNode::Less(a, b, column) : TListNode::Less(b, a, column);
  };
  int low = 0, high = tree->topLevelItemCount();
  // Finds the first row the new node sorts before. With times 9, 7, 7, 3 in descending order and a
  // new 7, the middle is row 2, an equal, so low becomes 3; row 3 holds the 3, so high becomes 3.
  // The node goes in at 3, behind both equals.
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (before(*node, *tree->topLevelItem(mid)))
      high = mid;
    else
      low = mid + 1;
  }
  // From here on the tree owns the node.
  tree->insertTopLevelItem(low, node);
}

void TPhoneLists::FitColumns(QTreeWidget* tree) {
  // resizeSection emits sectionResized, whose handler leads back here; the flag ends that loop.
  if (m_fitting) return;
  m_fitting = true;
  QHeaderView* header = tree->header();
  // At least 1, so that a header without sections does not cause a division by zero.
  const int sections = std::max(1, header->count());
  const int width = tree->viewport()->width() / sections;
  // 402 pixels over 4 columns give 100 each and leave 2 unused. If a share falls below the
  // minimum, the minimum wins and the columns together may be wider than the view.
  for (int i = 0; i < header->count(); ++i) header->resizeSection(i, std::max(width, header->minimumSectionSize()));
  m_fitting = false;
}

// ---- The player bar --------------------------------------------------------------------------------

void TPhoneLists::CreatePlayer(QWidget* bar) {
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(4, 2, 4, 2);
  row->setSpacing(4);
  const auto button = [&](QToolButton*& b, const char* name, TListButton picture) {
    b = new QToolButton(bar);
    b->setObjectName(name);
    b->setIcon(ListButtonPicture(picture));
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    row->addWidget(b);
  };
  button(btnVmPlayerPlay, "btnVmPlayerPlay", TListButton::Play);
  button(btnVmPlayerStop, "btnVmPlayerStop", TListButton::Stop);
  button(btnVmPlayerDelete, "btnVmPlayerDelete", TListButton::Delete);
  lblAudioProgress = new QLabel(kIdleProgress, bar);
  lblAudioProgress->setObjectName("lblAudioProgress");
  QFont bold = lblAudioProgress->font();
  bold.setBold(true);
  lblAudioProgress->setFont(bold);
  lblAudioProgress->setAlignment(Qt::AlignCenter);
  lblAudioProgress->setMinimumWidth(80);
  row->addWidget(lblAudioProgress);
  SliderPos = new QSlider(Qt::Horizontal, bar);
  SliderPos->setObjectName("SliderPos");
  SliderPos->setEnabled(false);
  SliderPos->setFocusPolicy(Qt::NoFocus);
  row->addWidget(SliderPos, 1);
  auto* speaker = new QLabel(bar);
  speaker->setObjectName("ImageSpeaker");
  speaker->setPixmap(ListButtonPicture(TListButton::Speaker).pixmap(16, 16));
  row->addWidget(speaker);
  SliderVolume = new QSlider(Qt::Horizontal, bar);
  SliderVolume->setObjectName("SliderVolume");
  SliderVolume->setRange(0, 100);
  SliderVolume->setValue(100);
  SliderVolume->setFixedWidth(60);
  SliderVolume->setFocusPolicy(Qt::NoFocus);
  row->addWidget(SliderVolume);

  // Collects the widgets the player works with, so it can only be filled once they all exist. It
  // is kept as a member because StartPlayer needs it again for each start.
  m_bar = {.owner = this,
           .position = SliderPos,
           .progress = lblAudioProgress,
           .volume = SliderVolume,
           .ringDevice = m_ctx.ringDevice};
  m_player = MakeBarPlayer(m_bar);
  connect(btnVmPlayerPlay, &QToolButton::clicked, this, &TPhoneLists::Play);
  connect(btnVmPlayerStop, &QToolButton::clicked, this, &TPhoneLists::Stop);
  connect(btnVmPlayerDelete, &QToolButton::clicked, this, &TPhoneLists::Delete);
}

void TPhoneLists::StartPlayer() { PlayOnBar(*m_player, m_bar); }

// The open tab decides which tree is asked. A call counts only if it has a sound, and on any other
// tab nothing happens.
void TPhoneLists::Play() {
  const fd::TMyCallListItem* item = nullptr;
  if (OnTab(TabSheetRecordings)) {
    item = ItemOf<fd::TMyRecordingListItem>(TreeRecordings->currentItem());
  } else if (OnTab(TabSheetCalls)) {
    const auto* call = ItemOf<fd::TMyCallHistoryListItem>(TreeCallHistory->currentItem());
    if (call && call->HasMediaFile()) item = call;
  }
  if (!item) return;
  fd::TMemoryStream sound;
  item->LoadMedia(sound);
  // A missing file loads nothing: nothing plays.
  m_player->Unload();
  // Forgotten before the new load is tried, so a failed load does not leave the previous item
  // marked as loaded.
  m_loaded = nullptr;
  if (!m_player->LoadFromStream(sound)) return;
  // The handlers for removed items compare with this pointer to know when the player has to stop.
  m_loaded = item;
  StartPlayer();
}

void TPhoneLists::Stop() {
  m_player->Unload();
  m_loaded = nullptr;
}

// On the calls tab only the sound is deleted and the call stays listed; on the recordings tab the
// whole recording goes.
void TPhoneLists::Delete() {
  if (!m_ctx.datasets) return;
  if (OnTab(TabSheetCalls)) {
    auto* call = ItemOf<fd::TMyCallHistoryListItem>(TreeCallHistory->currentItem());
    if (!call || !call->HasMediaFile()) return;
    // The player is stopped before the sound it holds is deleted.
    if (m_loaded == call) Stop();
    m_ctx.datasets->DeleteItemVoiceMemo(*call);
    // The pictures change with the sound: once it is gone, an answered inbound call without an
    // answering machine text goes from 6 and 2 to 0 alone.
    if (QTreeWidgetItem* node = FindCallNode(call)) ApplyHistoryFilterToNode(node);
  } else if (OnTab(TabSheetRecordings)) {
    const auto* recording = ItemOf<fd::TMyRecordingListItem>(TreeRecordings->currentItem());
    if (!recording) return;
    if (m_loaded == recording) Stop();
    // The engine tells both windows; the node goes then.
    m_ctx.datasets->DeleteRecording(recording->ID);
  }
}

// The context is the object registered in the constructor. The event alone says which class the
// sender is, so each cast must stay with its event. Only additions arrive here; removals come
// through the datasets' signals.
void TPhoneLists::EventListener(void* context, fd::TMyListenerEvent event, void* sender, int32_t) {
  auto* self = static_cast<TPhoneLists*>(context);
  if (event == fd::leCallHistoryItemAdded)
    self->AddCallHistoryNode(static_cast<fd::TMyCallHistoryListItem*>(sender));
  else if (event == fd::leRecordingAdded)
    self->AddRecordingNode(static_cast<fd::TMyRecordingListItem*>(sender));
}

}  // namespace quorix::ui
