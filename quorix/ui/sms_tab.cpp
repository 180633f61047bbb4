/*
 * Shows the inbox or outbox of a short-message service as a list with a preview, and passes the
 * user's reading, writing, answering and deleting on to the manager. The current folder decides
 * which document is displayed and which action name goes with a request. Folder changes are posted
 * as messages and come back through HandleMessage, where RefreshSmsTree matches the rows to the
 * new document and TreeSmsViewClick then brings the preview and buttons up to date. One editor at
 * most is open; its closing is posted too, and SmsEditorClosed sends the result. The manager must
 * outlive the tab, since the destructor still clears its callbacks.
 */
#include "quorix/ui/sms_tab.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QStyledItemDelegate>
#include <QTextBrowser>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/sms_editor.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

constexpr int kPreviewHeight = 75;
// Just a starting width: FitColumns replaces it with an equal share of the view.
constexpr int kFirstColumnWidth = 200;
constexpr char kUnknown[] = "???";

QString Advanced(const char* ident) { return LangText("PhoneAdvanced", ident); }

// Rows without the focus frame.
class TNoFocusDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->state &= ~QStyle::State_HasFocus;
  }
};

// The pictures of the tab, drawn: the package has none for short messages.
enum class TGlyph { Refresh, Outbox, Inbox, Write, Answer, Delete, Unread, Read, Answered };

// Draws an envelope into r. The open form uses the top 35 percent of the height for the flap,
// whose tip rises 15 percent above r, so callers must leave space there: with top 5.5 and height 9
// the tip is at 5.5 - 1.35 = 4.15.
void Envelope(QPainter& p, const QRectF& r, bool open, const QColor& fill, const QColor& line) {
  p.setPen(QPen(line, 1.2));
  p.setBrush(fill);
  if (open) {
    QPainterPath flap;
    flap.moveTo(r.left(), r.top() + r.height() * 0.35);
    flap.lineTo(r.center().x(), r.top() - r.height() * 0.15);
    flap.lineTo(r.right(), r.top() + r.height() * 0.35);
    p.drawPath(flap);
    p.drawRect(QRectF(r.left(), r.top() + r.height() * 0.35, r.width(), r.height() * 0.65));
    p.drawLine(QPointF(r.left(), r.top() + r.height() * 0.35), QPointF(r.center().x(), r.bottom() - r.height() * 0.2));
    p.drawLine(QPointF(r.right(), r.top() + r.height() * 0.35), QPointF(r.center().x(), r.bottom() - r.height() * 0.2));
  } else {
    p.drawRect(r);
    // On a coloured body the fold lines are drawn white, as the outline colour would hardly stand
    // out; on a white body they take the outline colour.
    p.setPen(QPen(fill == Qt::white ? line : QColor(Qt::white), 1.2));
    p.drawLine(r.topLeft(), QPointF(r.center().x(), r.center().y() + 1));
    p.drawLine(r.topRight(), QPointF(r.center().x(), r.center().y() + 1));
  }
}

void Arrow(QPainter& p, QPointF from, QPointF to, const QColor& colour) {
  p.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawLine(from, to);
  const QPointF d = to - from;
  const double len = std::hypot(d.x(), d.y());
  // Equal end points have no direction; leaving here avoids a division by zero below.
  if (len <= 0) return;
  // u points along the arrow and n is at right angles to it. For an arrow from (12, 8) to (12,
  // 1.5), u is (0, -1) and n is (1, 0), so the two barbs run from the tip to (15, 5) and (9, 5).
  const QPointF u = d / len, n(-u.y(), u.x());
  p.drawLine(to, to - u * 3.5 + n * 3.0);
  p.drawLine(to, to - u * 3.5 - n * 3.0);
}

QIcon Glyph(TGlyph glyph) {
  constexpr int kSize = 32;  // drawn large, shown at 16 and sharp on dense screens
  QPixmap pm(kSize, kSize);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  // Scales by 32 / 16 = 2, so the shapes below are laid out on a 16 by 16 grid whatever the pixmap
  // size is.
  p.scale(kSize / 16.0, kSize / 16.0);
  const QColor blue(0x3a, 0x7b, 0xd5), grey(0x70, 0x70, 0x70), green(0x2e, 0x9e, 0x4f), red(0xd9, 0x40, 0x3a);
  switch (glyph) {
    case TGlyph::Refresh: {
      p.setPen(QPen(green, 2.0, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
      // arc starts at 60 degrees and spans 290, leaving a gap of 70 at the right; the filled head
      // sits over its start.
      p.drawArc(QRectF(2.5, 2.5, 11, 11), 60 * 16, 290 * 16);
      p.setPen(Qt::NoPen);
      p.setBrush(green);
      QPainterPath head;
      head.moveTo(9.0, 0.8);
      head.lineTo(13.8, 3.6);
      head.lineTo(9.0, 6.6);
      head.closeSubpath();
      p.drawPath(head);
      break;
    }
    case TGlyph::Outbox:
      Envelope(p, QRectF(1, 7, 12, 8), false, Qt::white, grey);
      Arrow(p, QPointF(12, 8), QPointF(12, 1.5), blue);
      break;
    case TGlyph::Inbox:
      Envelope(p, QRectF(1, 7, 12, 8), false, Qt::white, grey);
      Arrow(p, QPointF(12, 1), QPointF(12, 7.5), blue);
      break;
    case TGlyph::Write: {
      Envelope(p, QRectF(1, 6, 11, 8), false, Qt::white, grey);
      p.setPen(QPen(QColor(0xc0, 0x80, 0x20), 2.2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8, 10), QPointF(14.5, 2.5));
      p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(7.2, 11.2), QPointF(8.2, 10));
      break;
    }
    case TGlyph::Answer: {
      Envelope(p, QRectF(3, 7, 12, 8), false, Qt::white, grey);
      p.setPen(QPen(blue, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      QPainterPath back;
      back.moveTo(10, 6);
      back.cubicTo(10, 2, 6, 2, 2.5, 3.5);
      p.drawPath(back);
      p.drawLine(QPointF(2.5, 3.5), QPointF(5.5, 1));
      p.drawLine(QPointF(2.5, 3.5), QPointF(5.5, 6));
      break;
    }
    case TGlyph::Delete:
      p.setPen(QPen(red, 2.4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
      p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
      break;
    case TGlyph::Unread: Envelope(p, QRectF(1.5, 3.5, 13, 9), false, blue, blue.darker(130)); break;
    case TGlyph::Read: Envelope(p, QRectF(1.5, 5.5, 13, 9), true, Qt::white, grey); break;
    case TGlyph::Answered:
      Envelope(p, QRectF(1.5, 5.5, 13, 9), true, Qt::white, grey);
      Arrow(p, QPointF(15, 3), QPointF(9, 3), green);
      break;
  }
  // Painting must be finished before the pixmap is handed to the icon.
  p.end();
  return QIcon(pm);
}

QToolButton* NewToolButton(QToolBar* bar, const char* name, TGlyph glyph, bool checkable = false) {
  auto* b = new QToolButton(bar);
  b->setObjectName(name);
  b->setIcon(Glyph(glyph));
  b->setIconSize(QSize(16, 16));
  b->setToolButtonStyle(Qt::ToolButtonIconOnly);
  b->setAutoRaise(true);
  b->setCheckable(checkable);
  // Clicking a button leaves the keyboard focus where it was, so Escape and Delete keep working in
  // the list after a click.
  b->setFocusPolicy(Qt::NoFocus);
  bar->addWidget(b);
  return b;
}

}  // namespace

QString SmsDateText(double dateTime) { return DateTimeDisplayText(dateTime); }

QIcon TSmsTab::TabIcon() { return Glyph(TGlyph::Unread); }

TSmsTab::TSmsTab(TSmsTabContext context, QWidget* parent) : QWidget(parent), m_ctx(std::move(context)) {
  setObjectName("TabSheetSMS");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  ToolBarSms = new QToolBar(this);
  ToolBarSms->setObjectName("ToolBarSms");
  ToolBarSms->setIconSize(QSize(16, 16));
  ToolBarSms->setMovable(false);
  ToolBarSms->setFloatable(false);
  tbSmsRefresh = NewToolButton(ToolBarSms, "tbSmsRefresh", TGlyph::Refresh);
  ToolBarSms->addSeparator();
  tbSmsOutbox = NewToolButton(ToolBarSms, "tbSmsOutbox", TGlyph::Outbox, true);
  tbSmsInbox = NewToolButton(ToolBarSms, "tbSmsInbox", TGlyph::Inbox, true);
  // The exclusive group unchecks one folder button when the other is checked, so SetSmsFolder has
  // to set just one of them.
  auto* folders = new QButtonGroup(this);
  folders->setExclusive(true);
  folders->addButton(tbSmsOutbox, kOutbox);
  folders->addButton(tbSmsInbox, kInbox);
  ToolBarSms->addSeparator();
  tbSmsSendSMS = NewToolButton(ToolBarSms, "tbSmsSendSMS", TGlyph::Write);
  tbSmsAnswerSMS = NewToolButton(ToolBarSms, "tbSmsAnswerSMS", TGlyph::Answer);
  tbSmsDeleteSMS = NewToolButton(ToolBarSms, "tbSmsDeleteSMS", TGlyph::Delete);
  column->addWidget(ToolBarSms);

  TreeSmsView = new QTreeWidget(this);
  TreeSmsView->setObjectName("TreeSmsView");
  TreeSmsView->setColumnCount(2);
  TreeSmsView->header()->hide();
  TreeSmsView->header()->setSectionsMovable(false);
  TreeSmsView->header()->setSectionResizeMode(QHeaderView::Fixed);
  TreeSmsView->setColumnWidth(0, kFirstColumnWidth);
  TreeSmsView->setRootIsDecorated(false);
  TreeSmsView->setItemsExpandable(false);
  TreeSmsView->setSelectionMode(QAbstractItemView::SingleSelection);
  TreeSmsView->setSelectionBehavior(QAbstractItemView::SelectRows);
  TreeSmsView->setAllColumnsShowFocus(true);
  TreeSmsView->setItemDelegate(new TNoFocusDelegate(TreeSmsView));
  TreeSmsView->setMouseTracking(false);
  TreeSmsView->setIconSize(QSize(16, 16));
  TreeSmsView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lets eventFilter see the list's key presses before the list handles them.
  TreeSmsView->installEventFilter(this);
  column->addWidget(TreeSmsView, 1);

  PanelSmsView = new QWidget(this);
  PanelSmsView->setObjectName("PanelSmsView");
  PanelSmsView->setFixedHeight(kPreviewHeight);
  auto* preview = new QVBoxLayout(PanelSmsView);
  preview->setContentsMargins(0, 0, 0, 0);
  SmsHtmlView = new QTextBrowser(PanelSmsView);
  SmsHtmlView->setObjectName("SmsHtmlView");
  // Service texts are shown as they are: no markup, no links, nothing loaded.
  SmsHtmlView->setOpenLinks(false);
  SmsHtmlView->setOpenExternalLinks(false);
  SmsHtmlView->setAcceptRichText(false);
  SmsHtmlView->setLineWrapMode(QTextEdit::WidgetWidth);
  SmsHtmlView->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  SmsHtmlView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  preview->addWidget(SmsHtmlView);
  PanelSmsView->setVisible(false);
  column->addWidget(PanelSmsView);

  connect(tbSmsRefresh, &QToolButton::clicked, this, [this] { m_ctx.manager->RefreshFolders(); });
  connect(tbSmsOutbox, &QToolButton::clicked, this, [this] { SetSmsFolder(kOutbox); });
  connect(tbSmsInbox, &QToolButton::clicked, this, [this] { SetSmsFolder(kInbox); });
  connect(tbSmsSendSMS, &QToolButton::clicked, this, [this] { SendSms(); });
  connect(tbSmsAnswerSMS, &QToolButton::clicked, this, [this] { AnswerSms(); });
  connect(tbSmsDeleteSMS, &QToolButton::clicked, this, [this] { DeleteSelectedSms(); });
  connect(TreeSmsView, &QTreeWidget::itemSelectionChanged, this, [this] { TreeSmsViewClick(); });

  // Each callback is a single slot, so assigning it replaces a handler set before. The lambdas
  // capture this and must be cleared before the tab goes away.
  engine::TsmsManager& m = *m_ctx.manager;
  m.OnInboxChanged = [this](engine::TsmsManager&) { Post(kMsgRefreshSmsTree); };
  m.OnOutboxChanged = [this](engine::TsmsManager&) { Post(kMsgRefreshSmsTree); };
  m.OnCountryListChanged = [this](engine::TsmsManager&) { SmsCountryListChanged(); };
  m.OnServiceError = [this](engine::TsmsManager&, const QString& text) { SmsError(text); };

  // Posts the first refresh. The list is still empty at this point, so the TreeSmsViewClick call
  // below puts the preview and buttons into their state without a selection.
  SetSmsFolder(kOutbox);
  ApplyLanguage();
  TreeSmsViewClick();
}

// The callbacks are cleared first, so that the manager cannot call into a tab being destroyed. The
// editor is a child of the window rather than of the tab, so Qt would not delete it together with
// the tab; without an open editor the delete does nothing.
TSmsTab::~TSmsTab() {
  engine::TsmsManager& m = *m_ctx.manager;
  m.OnInboxChanged = nullptr;
  m.OnOutboxChanged = nullptr;
  m.OnCountryListChanged = nullptr;
  m.OnServiceError = nullptr;
  delete m_editor.data();
}

// Without a post function the message is dropped, and the work tied to it does not happen.
void TSmsTab::Post(uint32_t message) {
  if (m_ctx.post) m_ctx.post(message);
}

// Returns false for messages that are not the tab's own, so the caller can tell whether one was
// handled.
bool TSmsTab::HandleMessage(uint32_t message) {
  switch (message) {
    case kMsgRefreshSmsTree: RefreshSmsTree(); return true;
    case kMsgSmsEditorClosed: SmsEditorClosed(); return true;
    case kMsgShowSelectedSms: ShowSelectedSms(); return true;
    default: return false;
  }
}

void TSmsTab::ApplyLanguage() {
  const std::pair<QToolButton*, const char*> buttons[] = {
      {tbSmsAnswerSMS, "tbSmsAnswerSMS"}, {tbSmsSendSMS, "tbSmsSendSMS"},     {tbSmsOutbox, "tbSmsOutbox"},
      {tbSmsInbox, "tbSmsInbox"},         {tbSmsDeleteSMS, "tbSmsDeleteSMS"}, {tbSmsRefresh, "tbSmsRefresh"}};
  for (const auto& [button, ident] : buttons) {
    const QString caption = Advanced(ident);
    button->setText(caption);
    button->setToolTip(caption);
  }
  if (m_editor) m_editor->ApplyLanguage();
}

// The manager gets this name along with an id when a message is marked read or deleted, so that
// the request refers to the folder on display.
std::string TSmsTab::FolderAction() const { return m_folder == kInbox ? "get_inbox_items" : "get_outbox_items"; }

// Values other than kInbox select the outbox. setChecked does not emit clicked, so the button's
// handler does not call back into this method.
void TSmsTab::SetSmsFolder(int folder) {
  m_folder = folder == kInbox ? kInbox : kOutbox;
  (m_folder == kInbox ? tbSmsInbox : tbSmsOutbox)->setChecked(true);
  Post(kMsgRefreshSmsTree);
}

std::shared_ptr<const engine::TSmsDocument> TSmsTab::FolderDocument() const {
  return m_folder == kInbox ? m_ctx.manager->GetInboxXml() : m_ctx.manager->GetOutboxXml();
}

QTreeWidgetItem* TSmsTab::FindSmsNode(int id) const {
  for (int i = 0; i < TreeSmsView->topLevelItemCount(); ++i) {
    QTreeWidgetItem* node = TreeSmsView->topLevelItem(i);
    if (node->data(0, kIdRole).toInt() == id) return node;
  }
  return nullptr;
}

// Returns -1 for no selection, the same value RefreshSmsTree uses for a message without an id.
int TSmsTab::SelectedId() const {
  const QList<QTreeWidgetItem*> selected = TreeSmsView->selectedItems();
  return selected.isEmpty() ? -1 : selected.front()->data(0, kIdRole).toInt();
}

// The result points into doc. Callers hold the document's shared pointer in a local variable for
// as long as they use the item.
const engine::TSmsItem* TSmsTab::SelectedItem(const engine::TSmsDocument* doc) const {
  const int id = SelectedId();
  return doc && id != -1 ? doc->FindItem(id) : nullptr;
}

// Sets texts, picture and font from the document, and can be repeated on an existing row. Answered
// is tested before unread, so a message that is answered but not marked read gets the answered
// picture and no bold type.
void TSmsTab::StyleNode(QTreeWidgetItem* node, const engine::TSmsDocument& doc) const {
  const engine::TSmsItem* item = doc.FindItem(node->data(0, kIdRole).toInt());
  QFont font = TreeSmsView->font();
  font.setPointSize(8);
  TSmsPicture picture = spRead;
  if (item == nullptr) {
    node->setText(0, kUnknown);
    node->setText(1, kUnknown);
  } else {
    node->setText(0, SmsDateText(item->DateAttribute("date", 0)));
    node->setText(1, item->Attribute(m_folder == kInbox ? "sender" : "recipient"));
    if (item->BoolAttribute("answered")) {
      picture = spAnswered;
    } else if (!item->BoolAttribute("read")) {
      picture = spUnread;
      font.setBold(true);
    }
  }
  // Indexed by TSmsPicture, so the order must follow that enum's values. Being static inside the
  // method, the icons are painted once, on first use, when the application object that QPixmap
  // needs exists.
  static const QIcon kPictures[] = {Glyph(TGlyph::Unread), Glyph(TGlyph::Read), Glyph(TGlyph::Answered)};
  node->setIcon(0, kPictures[picture]);
  node->setData(0, kPictureRole, static_cast<int>(picture));
  node->setFont(0, font);
  node->setFont(1, font);
}

// takeChildren empties the tree and hands over the rows, so each must be added back or it would
// leak. Taking them out also loses the selection, which RefreshSmsTree restores afterwards. Rows
// without an item or a date sort with the value 0.
void TSmsTab::SortNodes(const engine::TSmsDocument& doc) {
  std::vector<std::pair<double, QTreeWidgetItem*>> nodes;
  for (QTreeWidgetItem* node : TreeSmsView->invisibleRootItem()->takeChildren()) {
    const engine::TSmsItem* item = doc.FindItem(node->data(0, kIdRole).toInt());
    nodes.push_back({item ? item->DateAttribute("date", 0) : 0, node});
  }
  // Newer first; equal dates keep their order.
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  QList<QTreeWidgetItem*> sorted;
  sorted.reserve(static_cast<qsizetype>(nodes.size()));
  for (const auto& n : nodes) sorted.push_back(n.second);
  TreeSmsView->addTopLevelItems(sorted);
}

// Updates the rows in place rather than rebuilding the list, then restores the selection by
// message id, because row positions may have changed. If the selected message is gone, nothing is
// selected afterwards.
void TSmsTab::RefreshSmsTree() {
  const std::shared_ptr<const engine::TSmsDocument> doc = FolderDocument();
  const int selectedId = SelectedId();
  if (!doc) return;
  {
    // Removing, sorting and reselecting would otherwise fire itemSelectionChanged in half-finished
    // states, and each one would run TreeSmsViewClick. The handler is called once at the end
    // instead.
    const QSignalBlocker quiet(TreeSmsView);
    const QSignalBlocker quietSelection(TreeSmsView->selectionModel());
    TreeSmsView->setUpdatesEnabled(false);
    // Nodes whose message is gone go; the others stay, and new ones come.
    std::unordered_set<int> shown;
    // Counting down keeps the remaining indexes valid: taking out row 2 moves rows 3 and up, which
    // have already been visited.
    for (int i = TreeSmsView->topLevelItemCount() - 1; i >= 0; --i) {
      const int id = TreeSmsView->topLevelItem(i)->data(0, kIdRole).toInt();
      if (doc->FindItem(id) == nullptr)
        delete TreeSmsView->takeTopLevelItem(i);
      else
        shown.insert(id);
    }
    for (const engine::TSmsItem& item : doc->items) {
      // A message without an id can be neither read nor deleted.
      const int id = item.IntAttribute("id", -1);
      // insert reports false for an id that is already there, which skips messages that kept their
      // row as well as a second item with the same id in the document.
      if (id == -1 || !shown.insert(id).second) continue;
      auto* node = new QTreeWidgetItem();
      node->setData(0, kIdRole, id);
      TreeSmsView->addTopLevelItem(node);
    }
    // Rows that stayed are styled again too, since their read or answered state may have changed.
    for (int i = 0; i < TreeSmsView->topLevelItemCount(); ++i) StyleNode(TreeSmsView->topLevelItem(i), *doc);
    SortNodes(*doc);
    TreeSmsView->clearSelection();
    if (QTreeWidgetItem* keep = selectedId != -1 ? FindSmsNode(selectedId) : nullptr) {
      keep->setSelected(true);
      // Makes the row current for keyboard movement; NoUpdate leaves the selection just made as it
      // is.
      TreeSmsView->setCurrentItem(keep, 0, QItemSelectionModel::NoUpdate);
      TreeSmsView->scrollToItem(keep);
    }
    TreeSmsView->setUpdatesEnabled(true);
  }
  // Marks asked for messages now read, or gone, may be asked again later.
  for (auto it = m_markedRead.begin(); it != m_markedRead.end();) {
    // The document covers just the folder on display, so marks of the other folder are kept until
    // that one is refreshed.
    const engine::TSmsItem* item = it->first == m_folder ? doc->FindItem(it->second) : nullptr;
    if (it->first == m_folder && (item == nullptr || item->BoolAttribute("read")))
      it = m_markedRead.erase(it);
    else
      ++it;
  }
  TreeSmsViewClick();
}

// Sending needs both the country list and a user name; until then the button for a new message
// stays off.
bool TSmsTab::SendAllowed() const { return m_ctx.manager->HasCountryList() && !m_ctx.manager->GetUserName().empty(); }

// Brings preview, buttons and column widths in line with the selection. It runs on selection
// changes, and also directly after a refresh, after Escape and when the editor opens or closes, so
// repeated calls must do no harm.
void TSmsTab::TreeSmsViewClick() {
  const bool selected = !TreeSmsView->selectedItems().isEmpty();
  PanelSmsView->setVisible(selected);
  tbSmsDeleteSMS->setEnabled(selected);
  const std::shared_ptr<const engine::TSmsDocument> doc = FolderDocument();
  const engine::TSmsItem* item = selected ? SelectedItem(doc.get()) : nullptr;
  if (item != nullptr) {
    // Answering is possible for inbox messages that are not archived, and only while no editor is
    // open, since OpenEditor would ignore the new number.
    tbSmsAnswerSMS->setEnabled(m_folder == kInbox && !item->BoolAttribute("archived") && !m_editor);
    const int id = item->IntAttribute("id", -1);
    // The pair of folder and id is remembered when the request goes out, so further clicks or
    // refreshes do not send it again while the document still says unread. RefreshSmsTree drops
    // the mark later. Messages already read are not entered at all.
    if (!item->BoolAttribute("read") && m_markedRead.insert({m_folder, id}).second)
      m_ctx.manager->SetReadSMS(id, FolderAction());
    // Plain text: markup and links in a message are only characters.
    SmsHtmlView->setPlainText(item->text);
    // The preview takes 75 pixels from the list when it appears and may cover the selected row;
    // the posted message scrolls that row back into view.
    Post(kMsgShowSelectedSms);
  } else {
    tbSmsAnswerSMS->setEnabled(false);
    SmsHtmlView->clear();
  }
  tbSmsSendSMS->setEnabled(SendAllowed());
  FitColumns();
}

void TSmsTab::ShowSelectedSms() {
  const QList<QTreeWidgetItem*> selected = TreeSmsView->selectedItems();
  if (!selected.isEmpty()) TreeSmsView->scrollToItem(selected.front());
}

void TSmsTab::FitColumns() {
  const int width = TreeSmsView->viewport()->width();
  const int columns = std::max(1, TreeSmsView->columnCount());
  // Splits the width evenly with a minimum of 20 each: a viewport of 301 gives two columns of 150,
  // one of 30 gives two of 20.
  for (int c = 0; c < columns; ++c) TreeSmsView->setColumnWidth(c, std::max(20, width / columns));
}

void TSmsTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  FitColumns();
}

bool TSmsTab::eventFilter(QObject* watched, QEvent* event) {
  if (watched == TreeSmsView && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is masked out so that Delete on the numeric keypad works too; with Shift,
    // Ctrl or Alt the key goes on to the list.
    if ((key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      if (key->key() == Qt::Key_Escape) {
        TreeSmsView->clearSelection();
        TreeSmsViewClick();
        // Returning true consumes the key, so the list does not act on it as well.
        return true;
      }
      if (key->key() == Qt::Key_Delete) {
        DeleteSelectedSms();
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Only asks the manager to delete. The row stays until a refresh finds a document without this id.
void TSmsTab::DeleteSelectedSms() {
  const std::shared_ptr<const engine::TSmsDocument> doc = FolderDocument();
  const engine::TSmsItem* item = SelectedItem(doc.get());
  if (item == nullptr) return;
  const int id = item->IntAttribute("id", -1);
  const std::string action = FolderAction();
  char line[160];
  std::snprintf(line, sizeof line, "SmsDeleteSMS - id=\"%d\" - action=\"%s\"", id, action.c_str());
  fd::ProgramLog().Log(fd::TLogSystem::kMessage, "GI", line);
  m_ctx.manager->DeleteSMS(id, action);
}

// An editor that is already open is just brought to the front, with its text kept and both
// arguments ignored. An answerId of -1 opens it for a new message.
void TSmsTab::OpenEditor(int answerId, const QString& number) {
  if (!m_editor) {
    m_editor = new TfrmSmsEditor(m_ctx.title, window());
    // finished comes for Send, Cancel and the window's close button alike; SmsEditorClosed decides
    // afterwards whether to send.
    connect(m_editor, &QDialog::finished, this, [this] { Post(kMsgSmsEditorClosed); });
    // The list must be set before Prepare, which fills the country box from it.
    m_editor->SetCountryList(m_ctx.manager->GetCountryListXml());
    m_editor->Prepare();
    m_editor->SetAnswerMode(answerId);
    // Set by program, so the digit filter for typed numbers does not run and the sender is shown
    // as received.
    if (answerId != -1) m_editor->txtDialNumber->setText(number);
  }
  m_editor->show();
  m_editor->raise();
  m_editor->activateWindow();
  // With the editor now open, this turns the Answer button off.
  TreeSmsViewClick();
}

void TSmsTab::SendSms() { OpenEditor(-1, QString()); }

void TSmsTab::AnswerSms() {
  const std::shared_ptr<const engine::TSmsDocument> doc = FolderDocument();
  const engine::TSmsItem* item = SelectedItem(doc.get());
  if (item == nullptr) return;
  OpenEditor(item->IntAttribute("id", -1), item->Attribute("sender"));
}

void TSmsTab::SmsEditorClosed() {
  if (!m_editor) return;
  TfrmSmsEditor* editor = m_editor;
  // Cleared before anything is sent, so a second closing message returns at once and the
  // TreeSmsViewClick call at the end can enable Answer again.
  m_editor = nullptr;
  // The closed dialog is only hidden, so its fields can still be read here. Confirmation alone is
  // not enough: the input must also meet CanSend at this moment.
  if (editor->CanSend() && editor->IsConfirmed()) {
    if (editor->AnswerId() == -1)
      m_ctx.manager->SendSMS(editor->GetCountryId(), editor->GetNumber(), editor->GetText());
    else
      m_ctx.manager->AnswerSMS(editor->AnswerId(), editor->GetText());
  }
  // Deletion waits for the event loop, so events still under way for the dialog can finish first.
  editor->deleteLater();
  TreeSmsViewClick();
}

void TSmsTab::SmsCountryListChanged() { tbSmsSendSMS->setEnabled(SendAllowed()); }

void TSmsTab::SmsError(const QString& text) {
  // As plain text, and not modal: the error arrives while the manager hands out a reply.
  TMessageForm* box = BuildMessageDialog(text, mtError, MsgButton(mbOK), false, QString(), false, window());
  // Nothing keeps a pointer to the box, so it has to delete itself when the user closes it.
  // Several errors can leave several boxes open side by side.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

}  // namespace quorix::ui
