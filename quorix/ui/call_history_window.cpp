/*
 * Shows contacts, call records, voice mailboxes, banned numbers and recordings as pages of one
 * window and places calls from them. Contacts and call records live in two tables; a sorting and
 * filtering proxy stands between each table's model and its views, so a row on the screen is not a
 * row of the table and is converted at each crossing. Accounts, mailboxes and banned numbers are
 * instead fetched through callbacks of the context, which may be unset. The constructor builds
 * models, pages, texts and then the subscriptions; the destructor ends the subscriptions first and
 * deletes the views before the models.
 */
#include "quorix/ui/call_history_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDataWidgetMapper>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cmath>
#include <string_view>

#include "quorix/engine/data_table.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/list_pictures.h"
#include "quorix/ui/readable_colours.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;
namespace en = quorix::engine;

namespace {

// The contact fields of the card, in its order, and the list's columns.
constexpr const char* kCardFields[] = {"strFirstName", "strLastName", "strPhone1",  "strPhone2",
                                       "strPhone3",    "strPhone4",   "strEMail",   "strStreet",
                                       "strZip",       "strCity",     "strCountry", "strRemark"};
// The order in which the numbers are offered for dialling. The same four fields stand at indexes 2
// to 5 of kCardFields, which eventFilter counts on.
constexpr const char* kPhoneFields[] = {"strPhone1", "strPhone2", "strPhone3", "strPhone4"};
constexpr const char* kListColumns[] = {"strLastName", "strFirstName", "strCity"};
// The call grid's columns in their order, with their captions.
struct CallColumn {
  const char* field;
  // Key of the header text in the "CallHistory" language section; nullptr leaves the header empty.
  const char* caption;
  // The starting width in pixels. FitTimeColumns replaces it for the columns listed in
  // kTimeColumns.
  int width;
};
constexpr CallColumn kCallColumns[] = {
    {"CallTypeInt", nullptr, 28},
    {"CreatedTime", "Call_StartTime", 100},
    {"LocalParty", "Call_LocalParty", 100},
    {"RemoteParty", "Call_RemoteParty", 140},
    {"ConnectedTime", "Call_ConnectedTime", 90},
    {"DisconnectedTime", "CallDisconnectedTime", 90},
    {"Duration", "Call_Duration", 60},  // the last one takes what is left
};
// The time columns' rows of kCallColumns and what their widths are for:
// the start shows a past day's date whole, also in the bold of an unseen
// missed call; on the window's first width the connection and the end fit
// their time of day (a missed call has neither; a past day's date there is
// cut, and whole in the cell's tool tip).
struct TimeColumn {
  // An index into kCallColumns, not a column of the table.
  int item;
  TDateTimeDay day;
  bool bold;
};
constexpr TimeColumn kTimeColumns[] = {
    {1, TDateTimeDay::OtherDay, true}, {4, TDateTimeDay::Today, false}, {5, TDateTimeDay::Today, false}};
// The indexes above are plain numbers. A column inserted before them would make FitTimeColumns
// size the wrong ones, so the build stops here instead.
static_assert(std::string_view(kCallColumns[1].field) == "CreatedTime");
static_assert(std::string_view(kCallColumns[4].field) == "ConnectedTime");
static_assert(std::string_view(kCallColumns[5].field) == "DisconnectedTime");
// One text per filter tab. The tab's index is handed to TCallsView as the filter, so this order
// has to follow the hf constants.
constexpr const char* kFilterTexts[] = {"Filter_All", "Filter_Incoming", "Filter_Outgoing", "Filter_Missed",
                                        "Filter_NotReached"};
// The step of the page buttons: from row 25, "Previous page" goes to row 15.
constexpr int kPageRows = 10;

// A time counts as empty when it is null or equals the empty date. The tolerance of 1e-9 days is
// below a tenth of a millisecond, so rounding in the stored double does not turn an empty time
// into a real one.
bool IsEmptyTime(const QVariant& v) { return v.isNull() || std::fabs(v.toDouble() - fd::kEmptyDateTime) < 1e-9; }

// A menu text as a caption: no accelerator, no trailing dots.
QString PlainCaption(QString text) {
  // "&Banned list..." becomes "Banned list".
  text.remove(u'&');
  while (text.endsWith(u'.')) text.chop(1);
  return text;
}

// The contacts as both views show them: the letter tab's filter, sorted by
// last and first name.
class TContactsView final : public QSortFilterProxyModel {
 public:
  TContactsView(const en::TDataTable& table, QObject* parent)
      : QSortFilterProxyModel(parent),
        m_last(table.FieldIndex("strLastName")),
        m_first(table.FieldIndex("strFirstName")) {}

  void SetTab(int tab) {
    m_tab = tab;
    // Makes the proxy ask filterAcceptsRow again for the rows; without it the old tab's rows would
    // stay.
    invalidateFilter();
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    // Tab 0 is "*" and takes each contact, also those without a last name.
    if (m_tab <= 0) return true;
    const QString last = sourceModel()->index(row, m_last, parent).data().toString();
    // A contact without a last name shows under "*" only. The check also keeps last[0] below from
    // reading an empty string.
    if (last.isEmpty()) return false;
    // "123": names beginning with a digit; the letters: names beginning
    // with that letter, in either case.
    if (m_tab == 1) return last[0] >= u'0' && last[0] <= u'9';
    // Tab 2 is 'A', so tab 5 gives 'A' + 3, the letter 'D'. A name beginning with a sign such as
    // '(' fits neither the digits nor a letter and shows under "*" only.
    return last.startsWith(QChar(u'A' + (m_tab - 2)), Qt::CaseInsensitive);
  }
  // Compares last names and, when these are equal, first names, whatever column the proxy was told
  // to sort by. Both sides are put in lower case first, so "meier" and "Meier" count as the same
  // last name and the first name decides.
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
    const auto text = [this](const QModelIndex& at, int column) {
      return sourceModel()->index(at.row(), column).data().toString();
    };
    const int byLast = QString::localeAwareCompare(text(left, m_last).toLower(), text(right, m_last).toLower());
    if (byLast != 0) return byLast < 0;
    return QString::localeAwareCompare(text(left, m_first).toLower(), text(right, m_first).toLower()) < 0;
  }

 private:
  int m_tab = 0;
  const int m_last, m_first;
};

// The call records as the grid shows them: the filter tab's records, the
// newest first, with their display texts, pictures, colours and the bold
// of a missed call not yet seen.
class TCallsView final : public QSortFilterProxyModel {
 public:
  // The table is kept beside the source model because cells are read from it by field name, with
  // raw values and not the model's display texts.
  TCallsView(const en::TDataTable& table, QObject* parent) : QSortFilterProxyModel(parent), m_table(table) {}

  void SetFilter(int filter) {
    m_filter = filter;
    invalidateFilter();
  }
  // The column is the table's own number, not the place on the screen, so captions stay right when
  // the header's sections are moved. The signal makes the header draw the new text.
  void SetCaption(int column, const QString& caption) {
    m_captions[column] = caption;
    emit headerDataChanged(Qt::Horizontal, column, column);
  }
  // Takes a row of the table. A row of the proxy has to go through mapToSource first, as data()
  // does; filterAcceptsRow and lessThan are handed source rows already.
  QVariant Raw(int sourceRow, const char* field) const { return m_table.Value(sourceRow, field); }

  QVariant data(const QModelIndex& index, int role) const override {
    // Roles that do not look at the field, such as the colours and the bold, answer alike for each
    // column and so style the whole row.
    if (!index.isValid()) return {};
    const int row = mapToSource(index).row();
    const char* field = m_table.Field(index.column()).name;
    const int type = Raw(row, "CallTypeInt").toInt();
    const bool connected = !IsEmptyTime(Raw(row, "ConnectedTime"));
    switch (role) {
      case Qt::DisplayRole: return Text(row, field);
      case Qt::DecorationRole:
        if (qstrcmp(field, "CallTypeInt") == 0) return HistoryWindowPicture(Picture(type));
        return {};
      // The picture's number instead of the picture, readable from any column of the row.
      case TfrmCallHistoryContacts::kPictureRole: return Picture(type);
      case Qt::BackgroundRole: return TfrmCallHistoryContacts::RowColour(type, connected);
      case Qt::ForegroundRole: {
        // The rows keep their light tints under a dark palette too: their
        // text is then the palette's dark field colour.
        const QPalette pal = QApplication::palette();
        // The same type and connected flag as for the background have to go in here, or the text
        // would be chosen for a tint that the row does not have.
        return ReadableText(TfrmCallHistoryContacts::RowColour(type, connected), pal.color(QPalette::Text),
                            pal.color(QPalette::Base));
      }
      case Qt::FontRole:
        // The font carries the bold alone; family and size still come from the view's font.
        // closeEvent has the flags reset.
        if (Raw(row, "DummyFlag").toInt() != 0) {
          QFont bold;
          bold.setBold(true);
          return bold;
        }
        return {};
      case Qt::TextAlignmentRole:
        if (qstrcmp(field, "Duration") == 0) return int(Qt::AlignRight | Qt::AlignVCenter);
        return {};
      case Qt::EditRole: return Raw(row, field);
      // The whole text where the column cuts it (a forwarding address).
      case Qt::ToolTipRole: {
        const QString text = Text(row, field);
        return text.isEmpty() ? QVariant() : QVariant(text);
      }
      default: return {};
    }
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
      // Columns without a caption, the hidden ones among them, get an empty text instead of the
      // proxy's default.
      const auto it = m_captions.find(section);
      return it == m_captions.end() ? QString() : it->second;
    }
    return QSortFilterProxyModel::headerData(section, orientation, role);
  }

 protected:
  // Type 1 is an outgoing call, 0 and below an incoming one; whether the call was connected then
  // splits each into two tabs. A record of type 0 without a connection time shows under hfMissed
  // and under all, and a type above 1 under all only.
  bool filterAcceptsRow(int row, const QModelIndex&) const override {
    const int type = Raw(row, "CallTypeInt").toInt();
    const bool connected = !IsEmptyTime(Raw(row, "ConnectedTime"));
    switch (m_filter) {
      case TfrmCallHistoryContacts::hfIncoming: return type <= 0 && connected;
      case TfrmCallHistoryContacts::hfOutgoing: return type == 1 && connected;
      case TfrmCallHistoryContacts::hfMissed: return type <= 0 && !connected;
      case TfrmCallHistoryContacts::hfNotReached: return type == 1 && !connected;
      default: return true;
    }
  }
  // Sorts by the start of the call whatever column is asked for. The page asks for descending
  // order, which puts the newest call in row 0, and FocusNewestCall relies on that.
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override {
    return Raw(left.row(), "CreatedTime").toDouble() < Raw(right.row(), "CreatedTime").toDouble();
  }

 private:
  // Type -1 gives picture 2, type 1 gives picture 1 and anything else picture 0.
  static int Picture(int type) { return type == -1 ? 2 : type == 1 ? 1 : 0; }
  QString Text(int row, const char* field) const {
    const QVariant v = Raw(row, field);
    // This column shows its picture only; its number would otherwise stand beside it.
    if (qstrcmp(field, "CallTypeInt") == 0) return {};
    if (qstrcmp(field, "CreatedTime") == 0) return v.isNull() ? QString() : DateTimeDisplayText(v.toDouble());
    if (qstrcmp(field, "ConnectedTime") == 0) {
      if (!IsEmptyTime(v)) return DateTimeDisplayText(v.toDouble());
      // A call that was forwarded shows where to.
      const QString url = Raw(row, "ForwardURL").toString();
      return url.isEmpty() ? QString() : "-> " + url;
    }
    if (qstrcmp(field, "DisconnectedTime") == 0) return IsEmptyTime(v) ? QString() : DateTimeDisplayText(v.toDouble());
    if (qstrcmp(field, "Duration") == 0) return CallDurationText(v.toDouble());
    return v.toString();
  }

  const en::TDataTable& m_table;
  int m_filter = TfrmCallHistoryContacts::hfAll;
  std::map<int, QString> m_captions;
};

// The list view's cells keep the row's lower half for the preview line.
class TTopAligned final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    // The base class comes first because it fills the option from the model; afterwards it could
    // overwrite the alignment set here.
    QStyledItemDelegate::initStyleOption(option, index);
    option->displayAlignment = Qt::AlignLeft | Qt::AlignTop;
  }
};

// The read-only contact list: three columns and, under each row, the
// contact's numbers.
class TContactList final : public QTableView {
 public:
  TContactList(int previewColumn, QWidget* parent) : QTableView(parent), m_preview(previewColumn) {}

 protected:
  void paintEvent(QPaintEvent* event) override {
    // The rows are painted first, then the previews over them; the other way round the cells'
    // backgrounds would cover the previews.
    QTableView::paintEvent(event);
    if (!model()) return;
    // The rows are drawn on the viewport, not on the view itself, so the painter has to be opened
    // there.
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::Disabled, QPalette::Text));
    const int line = fontMetrics().height();
    // Starts at the first row in view and stops below the last one, so a long list costs no more
    // than a short one. rowAt gives -1 for an empty list, which ends the loop at once.
    for (int row = rowAt(0); row >= 0 && row < model()->rowCount(); ++row) {
      const int top = rowViewportPosition(row);
      if (top > viewport()->height()) break;
      const QString preview = model()->index(row, m_preview).data().toString();
      if (preview.isEmpty()) continue;
      // With a text height of 16 the row is 40 high, and the preview begins 40 - 16 - 3 = 21
      // pixels below its top, clear of the names in the first line.
      const QRect r(4, top + rowHeight(row) - line - 3, viewport()->width() - 8, line);
      p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(preview, Qt::ElideRight, r.width()));
    }
  }

 private:
  const int m_preview;
};

// The object name is the action's identity: ContactNavigate and CallNavigate choose what to do by
// it, so a changed name here has to be changed there too.
QAction* NavAction(QToolBar* bar, const char* name, QStyle::StandardPixmap icon, const QString& hint) {
  QAction* a = bar->addAction(bar->style()->standardIcon(icon), hint);
  a->setObjectName(name);
  a->setToolTip(hint);
  return a;
}

}  // namespace

// ---- Helpers ----------------------------------------------------------------------------

std::string AccountComboText(const TAccountRecord& record) {
  // The proxy name comes first, then user and server as "user@server". With either of these two
  // missing the text is empty, and the account is still listed, under an empty entry.
  if (!record.proxyName.empty()) return record.proxyName;
  if (!record.userName.empty() && !record.server.empty()) return record.userName + "@" + record.server;
  return {};
}

QString CallDurationText(double days) {
  // Checked before rounding, because llround has no defined result for NaN or infinity. Such
  // values and negative ones show as no duration.
  if (!std::isfinite(days) || days < 0) days = 0;
  // Days to whole seconds: 0.00075 days are 64.8 seconds, rounded to 65.
  return Q(fd::FormatDuration(std::llround(days * 86400.0)));
}

std::string CallBackNumber(const QString& remoteParty) {
  const std::string number = fd::CleanPhoneNumber(remoteParty.toStdString(), false);
  // An empty result means there is nothing to dial; DialFocusedCall gives up on it.
  return number.empty() ? std::string() : fd::TextInParentheses(number);
}

QColor TfrmCallHistoryContacts::RowColour(int callTypeInt, bool connected) {
  if (callTypeInt <= 0) return connected ? QColor(0xCC, 0xFF, 0xCC) : QColor(0xFF, 0xCC, 0xD9);  // light green, rose
  return connected ? QColor(0xC0, 0xDC, 0xC0) : QColor(0xFF, 0xFB, 0xF0);                        // money green, cream
}

// ---- The window ---------------------------------------------------------------------------

TfrmCallHistoryContacts::TfrmCallHistoryContacts(TCallHistoryWindowContext context, QWidget* parent)
    : QWidget(parent, Qt::Window), m_ctx(std::move(context)) {
  setObjectName("frmCallHistoryContacts");
  setWindowTitle(m_ctx.title);
  if (m_ctx.datasets) {
    m_folder = m_ctx.datasets->RecordingFolder();
    m_contactsModel = std::make_unique<en::TDataTableModel>(m_ctx.datasets->Contacts(), true);
    m_callsModel = std::make_unique<en::TDataTableModel>(m_ctx.datasets->CallHistory());
  } else {
    // A window without tables shows empty ones.
    static en::TDataTable noContacts({{"strFirstName", en::TFieldType::String, 128}});
    // The table is static, so it outlives the models of any window that uses it. It has a single
    // contact field, so lookups of the call columns find nothing, and the checks for a negative
    // column further down skip them.
    m_contactsModel = std::make_unique<en::TDataTableModel>(noContacts);
    m_callsModel = std::make_unique<en::TDataTableModel>(noContacts);
  }

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(4, 4, 4, 4);
  PageControl = new QTabWidget(this);
  PageControl->setObjectName("PageControl");
  // The pages come after the models, since the contacts and call pages look up their columns in
  // the models' tables.
  TabSheetContacts = CreateContactsPage();
  TabSheetCallHistory = CreateCallHistoryPage();
  TabSheetMWI = CreateMailboxPage();
  TabSheetBanned = CreateBannedPage();
  TabSheetRecordings = CreateRecordingsPage();
  // The order of the tabs has to match the pg constants, by which titles, visibility and the
  // player panel are set. The titles stay empty until ApplyLanguage.
  PageControl->addTab(TabSheetContacts, ContactPicture(5), QString());
  PageControl->addTab(TabSheetCallHistory, HistoryWindowPicture(0), QString());
  PageControl->addTab(TabSheetMWI, HistoryWindowPicture(3), QString());
  PageControl->addTab(TabSheetBanned, HistoryWindowPicture(4), QString());
  PageControl->addTab(TabSheetRecordings, HistoryWindowPicture(5), QString());
  column->addWidget(PageControl, 1);
  column->addWidget(CreatePlayer());
  connect(PageControl, &QTabWidget::currentChanged, this,
          [this](int page) { PanelPlayer->setVisible(page == pgCallHistory || page == pgRecordings); });
  // The first tab became current before the connection above was made, so the panel is hidden by
  // hand for the contacts page.
  PanelPlayer->setVisible(false);
  resize(720, 520);

  // Needs the pages and the player to exist already, because it writes texts into widgets of each.
  ApplyLanguage();
  RefreshBannedList();
  // Subscribed only now, because an account event rebuilds the mailbox list at once and needs its
  // widget. The result is kept so that the destructor removes only a listener that was added.
  m_listening = fd::AddEventListener(&TfrmCallHistoryContacts::EventListener, this);
  m_languageObserver = fd::LanguageTexts().AddLanguageObserver([this] { ApplyLanguage(); });
  if (m_ctx.datasets) {
    connect(m_ctx.datasets, &en::TEngineDatasets::AudioFileAdded, this, &TfrmCallHistoryContacts::AddAudioFile);
    connect(m_ctx.datasets, &en::TEngineDatasets::AudioFileRemoved, this, &TfrmCallHistoryContacts::RemoveAudioFile);
  }
  RefreshAudioFiles();
  // The mailboxes known now, not only after the next account event.
  RebuildMailboxes();
  RefreshAccountCombo();
  // No contact is asked for, so the first one shown goes onto the card, or the card is emptied and
  // disabled.
  SelectContact(-1);
  FocusNewestCall();
}

TfrmCallHistoryContacts::~TfrmCallHistoryContacts() {
  // The subscriptions end first, so that no event or language change reaches a window whose
  // widgets are already gone.
  if (m_listening) fd::RemoveEventListener(&TfrmCallHistoryContacts::EventListener, this);
  if (m_languageObserver) fd::LanguageTexts().RemoveLanguageObserver(m_languageObserver);
  if (m_player) {
    // Cleared before the player goes, so that its end cannot call back into this window.
    m_player->OnStop = nullptr;
    m_player.reset();
  }
  // The card, the views and their proxies go before the models they show.
  delete m_card;
  // Deleting the tab widget takes the pages and their views along. Left to the QWidget destructor,
  // they would go only after the members, when the models they show no longer exist.
  delete PageControl;
  PageControl = nullptr;
  delete m_contactsView;
  delete m_callsView;
}

// ---- Contacts page --------------------------------------------------------------------------

QWidget* TfrmCallHistoryContacts::CreateContactsPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheetContacts");
  const en::TDataTable& table = m_contactsModel->Table();
  auto* view = new TContactsView(table, this);
  view->setSourceModel(m_contactsModel.get());
  // Keeps the order while editing: a changed last name moves its row at once, and the
  // layoutChanged handler below lets the card follow.
  view->setDynamicSortFilter(true);
  // The column number only switches sorting on; lessThan compares the names regardless of it.
  view->sort(0);
  m_contactsView = view;

  auto* outer = new QHBoxLayout(page);
  auto* left = new QVBoxLayout;
  outer->addLayout(left, 1);

  ContactViews = new QStackedWidget(page);
  ContactViews->setObjectName("ContactViews");
  // The card: the designation as its caption, the fields editable.
  CardView = new QWidget(ContactViews);
  CardView->setObjectName("CardView");
  auto* card = new QVBoxLayout(CardView);
  lblCardDesignation = new QLabel(CardView);
  lblCardDesignation->setObjectName("lblCardDesignation");
  QFont bold = lblCardDesignation->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  lblCardDesignation->setFont(bold);
  lblCardDesignation->setTextFormat(Qt::PlainText);
  card->addWidget(lblCardDesignation);
  auto* form = new QFormLayout;
  card->addLayout(form);
  m_card = new QDataWidgetMapper(this);
  m_card->setModel(view);
  // An editor's value is written to the table when the editor loses the focus. Code that changes
  // the row or the filter without a change of focus has to call submit() itself first.
  m_card->setSubmitPolicy(QDataWidgetMapper::AutoSubmit);
  // The property is named because a label has no default one for the mapper; the editors below do,
  // so they are mapped without it.
  m_card->addMapping(lblCardDesignation, table.FieldIndex("strDesignation"), "text");
  for (const char* field : kCardFields) {
    auto* label = new QLabel(CardView);
    label->setObjectName(QString("lblCard_") + field);
    QWidget* editor = nullptr;
    if (qstrcmp(field, "strRemark") == 0) {
      m_cardRemark = new QPlainTextEdit(CardView);
      m_cardRemark->setFixedHeight(m_cardRemark->fontMetrics().lineSpacing() * 8 + 10);
      // Tab moves on to the next control; without this it would be typed into the remark.
      m_cardRemark->setTabChangesFocus(true);
      editor = m_cardRemark;
    } else {
      auto* edit = new QLineEdit(CardView);
      // Filled in the order of kCardFields. The remark is left out but stands last, so the indexes
      // of the other fields are the same in both lists, which eventFilter needs.
      m_cardEdits.push_back(edit);
      editor = edit;
      // Lets eventFilter see when the field takes the focus.
      edit->installEventFilter(this);
    }
    editor->setObjectName(QString("edtCard_") + field);
    label->setBuddy(editor);
    form->addRow(label, editor);
    m_card->addMapping(editor, table.FieldIndex(field));
  }
  ContactViews->addWidget(CardView);
  // The list: last name, first name and city, the numbers below.
  GridContactsList = new TContactList(table.FieldIndex("strPreview"), ContactViews);
  GridContactsList->setObjectName("GridContactsList");
  GridContactsList->setModel(view);
  GridContactsList->setItemDelegate(new TTopAligned(GridContactsList));
  GridContactsList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  GridContactsList->setSelectionBehavior(QAbstractItemView::SelectRows);
  GridContactsList->setSelectionMode(QAbstractItemView::SingleSelection);
  GridContactsList->verticalHeader()->hide();
  // Room for two lines of text: the cell's text at the top and the preview at the bottom.
  GridContactsList->verticalHeader()->setDefaultSectionSize(GridContactsList->fontMetrics().height() * 2 + 8);
  GridContactsList->horizontalHeader()->setStretchLastSection(true);
  // Hidden first and then shown by name, so a field added to the table does not turn up in the
  // list by itself.
  for (int c = 0; c < table.FieldCount(); ++c) GridContactsList->setColumnHidden(c, true);
  for (int i = 0; i < 3; ++i) {
    const int c = table.FieldIndex(kListColumns[i]);
    GridContactsList->setColumnHidden(c, false);
    // moveSection takes places on the screen, not column numbers, and each move shifts other
    // sections. The present place is therefore looked up anew for each column.
    GridContactsList->horizontalHeader()->moveSection(GridContactsList->horizontalHeader()->visualIndex(c), i);
    GridContactsList->setColumnWidth(c, 150);
  }
  ContactViews->addWidget(GridContactsList);
  left->addWidget(ContactViews, 1);

  TabControlViews = new QTabBar(page);
  TabControlViews->setObjectName("TabControlViews");
  TabControlViews->setShape(QTabBar::RoundedSouth);
  TabControlViews->addTab(QString());
  TabControlViews->addTab(QString());
  left->addWidget(TabControlViews);

  NavigatorContacts = new QToolBar(page);
  NavigatorContacts->setObjectName("NavigatorContacts");
  NavigatorContacts->setIconSize(QSize(16, 16));
  NavAction(NavigatorContacts, "navFirst", QStyle::SP_MediaSkipBackward, "First");
  NavAction(NavigatorContacts, "navPriorPage", QStyle::SP_MediaSeekBackward, "Previous page");
  NavAction(NavigatorContacts, "navPrior", QStyle::SP_ArrowLeft, "Previous");
  NavAction(NavigatorContacts, "navNext", QStyle::SP_ArrowRight, "Next");
  NavAction(NavigatorContacts, "navNextPage", QStyle::SP_MediaSeekForward, "Next page");
  NavAction(NavigatorContacts, "navLast", QStyle::SP_MediaSkipForward, "Last");
  NavigatorContacts->addSeparator();
  NavigatorContacts->addAction(ListButtonPicture(TListButton::ContactAdd), "Insert")->setObjectName("navInsert");
  NavigatorContacts->addAction(ListButtonPicture(TListButton::ContactDelete), "Delete")->setObjectName("navDelete");
  NavigatorContacts->addAction(ListButtonPicture(TListButton::ContactEdit), "Edit")->setObjectName("navEdit");
  NavAction(NavigatorContacts, "navPost", QStyle::SP_DialogApplyButton, "Post");
  NavAction(NavigatorContacts, "navCancel", QStyle::SP_DialogCancelButton, "Cancel");
  connect(NavigatorContacts, &QToolBar::actionTriggered, this, &TfrmCallHistoryContacts::ContactNavigate);
  left->addWidget(NavigatorContacts);

  auto* dial = new QHBoxLayout;
  cmbAccounts = new QComboBox(page);
  cmbAccounts->setObjectName("cmbAccounts");
  cmbAccounts->setMinimumWidth(160);
  cmbNumbers = new QComboBox(page);
  cmbNumbers->setObjectName("cmbNumbers");
  cmbNumbers->setMinimumWidth(160);
  btnDial = new QPushButton(ListButtonPicture(TListButton::CallBack), QString(), page);
  btnDial->setObjectName("btnDial");
  btnDial->setEnabled(false);
  dial->addWidget(cmbAccounts);
  dial->addWidget(cmbNumbers, 1);
  dial->addWidget(btnDial);
  left->addLayout(dial);

  TabControlLetters = new QTabBar(page);
  TabControlLetters->setObjectName("TabControlLetters");
  TabControlLetters->setShape(QTabBar::RoundedEast);
  TabControlLetters->setUsesScrollButtons(true);
  TabControlLetters->setExpanding(false);
  // The positions carry meaning for TContactsView: 0 is all, 1 the digits and 2 to 27 the letters
  // A to Z. A tab added in between would shift the letters.
  TabControlLetters->addTab("*");
  TabControlLetters->addTab("123");
  for (char c = 'A'; c <= 'Z'; ++c) TabControlLetters->addTab(QString(QChar(c)));
  outer->addWidget(TabControlLetters);

  connect(TabControlLetters, &QTabBar::currentChanged, this, &TfrmCallHistoryContacts::SetLetterFilter);
  connect(TabControlViews, &QTabBar::currentChanged, this, &TfrmCallHistoryContacts::SetContactView);
  connect(GridContactsList->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& now) {
            // List and card follow each other. The comparison here and the one in the card's
            // handler below end the round trip once both stand on the same row.
            if (now.isValid() && m_card->currentIndex() != now.row()) m_card->setCurrentIndex(now.row());
          });
  connect(m_contactsView, &QAbstractItemModel::layoutChanged, this, [this] {
    // After a new sorting the same contact stands in another row. m_cardRow holds its table row,
    // so a contact that a new name moves from row 2 to row 5 is looked up there, and the card
    // stays with it.
    if (m_cardRow < 0) return;
    const int row = m_contactsView->mapFromSource(m_contactsModel->index(m_cardRow, 0)).row();
    if (row >= 0 && row != m_card->currentIndex()) m_card->setCurrentIndex(row);
  });
  connect(m_card, &QDataWidgetMapper::currentIndexChanged, this, [this](int row) {
    // Kept as a row of the table, since the proxy's row changes with the sorting.
    m_cardRow = CurrentContact();
    const QModelIndex at = m_contactsView->index(row, m_contactsModel->Table().FieldIndex("strLastName"));
    if (at.isValid() && GridContactsList->currentIndex().row() != row) GridContactsList->setCurrentIndex(at);
    ContactRowChanged();
  });
  // An edited value may change the numbers.
  connect(m_contactsView, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from) {
    if (from.row() == m_card->currentIndex()) RefreshPhoneNumbers();
  });
  // The proxy also reports rows as inserted or removed when the letter filter changes, not only
  // when the table does.
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    connect(m_contactsView, signal, this, [this] { ContactRowChanged(); });
  }
  connect(m_contactsView, &QAbstractItemModel::modelReset, this, [this] { SelectContact(-1); });
  connect(cmbAccounts, &QComboBox::currentIndexChanged, this,
          [this] { btnDial->setEnabled(cmbAccounts->currentIndex() >= 0 && cmbNumbers->currentIndex() >= 0); });
  connect(cmbNumbers, &QComboBox::currentIndexChanged, this,
          [this] { btnDial->setEnabled(cmbAccounts->currentIndex() >= 0 && cmbNumbers->currentIndex() >= 0); });
  connect(btnDial, &QPushButton::clicked, this, &TfrmCallHistoryContacts::DialContact);
  return page;
}

void TfrmCallHistoryContacts::SetLetterFilter(int tab) {
  // Written first: once the filter has changed, the contact being edited may no longer be among
  // the rows shown.
  m_card->submit();
  static_cast<TContactsView*>(m_contactsView)->SetTab(tab);
  // Also called from code, so the tab bar is brought into line. That raises currentChanged and a
  // second call of this method, which the comparison stops from going further.
  if (TabControlLetters->currentIndex() != tab) TabControlLetters->setCurrentIndex(tab);
  SelectContact(-1);
}

void TfrmCallHistoryContacts::SetContactView(int tab) {
  // Switching the view must not lose what was typed on the card.
  m_card->submit();
  ContactViews->setCurrentIndex(tab == 1 ? 1 : 0);
  if (TabControlViews->currentIndex() != tab) TabControlViews->setCurrentIndex(tab);
  RefreshPhoneNumbers();
}

// The table row of the contact on the card, or -1 when the card has no row or one that is no
// longer shown. Callers use it on the table directly, without another conversion.
int TfrmCallHistoryContacts::CurrentContact() const {
  const int row = m_card->currentIndex();
  if (row < 0 || row >= m_contactsView->rowCount()) return -1;
  return m_contactsView->mapToSource(m_contactsView->index(row, 0)).row();
}

void TfrmCallHistoryContacts::SelectContact(int tableRow) {
  int row = -1;
  // A contact that the letter filter hides has no row in the proxy and gives -1, which leads to
  // the first row below.
  if (tableRow >= 0) row = m_contactsView->mapFromSource(m_contactsModel->index(tableRow, 0)).row();
  // None given or filtered out: the first one shown.
  if (row < 0 && m_contactsView->rowCount() > 0) row = 0;
  if (row >= 0) {
    m_card->setCurrentIndex(row);
  } else {
    m_card->setCurrentIndex(-1);
    m_card->revert();
    // With no contact left to show, the fields are emptied by hand. The card is disabled below as
    // well, so nothing can be typed that belongs to no contact.
    lblCardDesignation->clear();
    for (QLineEdit* e : m_cardEdits) e->clear();
    m_cardRemark->clear();
  }
  CardView->setEnabled(row >= 0);
  ContactRowChanged();
}

void TfrmCallHistoryContacts::ContactRowChanged() {
  if (m_card->currentIndex() >= m_contactsView->rowCount()) m_card->setCurrentIndex(m_contactsView->rowCount() - 1);
  CardView->setEnabled(m_card->currentIndex() >= 0);
  RefreshPhoneNumbers();
}

void TfrmCallHistoryContacts::ContactNavigate(QAction* action) {
  const QString name = action->objectName();
  const int count = m_contactsView->rowCount();
  const int at = m_card->currentIndex();
  // Pending edits are written before the card moves on. The row is held within the list, so
  // "Previous page" from row 4 goes to row 0 instead of doing nothing. The empty list is left out
  // because clamp needs an upper bound that is not below the lower one.
  const auto go = [&](int row) {
    if (count == 0) return;
    m_card->submit();
    m_card->setCurrentIndex(std::clamp(row, 0, count - 1));
  };
  if (name == "navFirst")
    go(0);
  else if (name == "navPriorPage")
    go(at - kPageRows);
  else if (name == "navPrior")
    go(at - 1);
  else if (name == "navNext")
    go(at + 1);
  else if (name == "navNextPage")
    go(at + kPageRows);
  else if (name == "navLast")
    go(count - 1);
  else if (name == "navInsert") {
    // The contact edited until now is written before the filter and the row change.
    m_card->submit();
    // A new card shows whatever letter tab was chosen.
    if (TabControlLetters->currentIndex() != 0) SetLetterFilter(0);
    // Added at the end of the table, so its table row is known to be the last; SelectContact finds
    // the place that the sorting gave it.
    m_contactsModel->insertRows(m_contactsModel->rowCount(), 1);
    SelectContact(m_contactsModel->rowCount() - 1);
    SetContactView(0);
    if (!m_cardEdits.empty()) m_cardEdits.front()->setFocus();
  } else if (name == "navDelete") {
    const int row = CurrentContact();
    if (row >= 0) {
      // Drops what was typed, so that it is not written to the contact that takes the deleted
      // one's place.
      m_card->revert();
      m_contactsModel->removeRows(row, 1);
      SelectContact(-1);
    }
  } else if (name == "navEdit") {
    SetContactView(0);
    if (!m_cardEdits.empty()) m_cardEdits.front()->setFocus();
  } else if (name == "navPost") {
    m_card->submit();
  } else if (name == "navCancel") {
    m_card->revert();
  }
}

void TfrmCallHistoryContacts::RefreshAccountCombo() {
  // The account is remembered by its slot, not by its position: when an account above it is
  // disabled the positions shift, but the slot still finds the right entry. With nothing chosen,
  // slot 0 is tried.
  const int remembered = cmbAccounts->currentIndex() >= 0 ? cmbAccounts->currentData().toInt() : 0;
  // Refilling would otherwise raise a signal for passing states. As the signals are blocked, the
  // button has to be set by hand at the end.
  const QSignalBlocker quiet(cmbAccounts);
  cmbAccounts->clear();
  if (m_ctx.accounts) {
    for (const TAccountRecord& r : m_ctx.accounts())
      if (r.enabled) cmbAccounts->addItem(Q(AccountComboText(r)), r.slot);
  }
  // findData gives -1 when the remembered account is gone or disabled; then no account is chosen
  // and the button goes off, rather than dialling through another one.
  cmbAccounts->setCurrentIndex(cmbAccounts->findData(remembered));
  btnDial->setEnabled(cmbAccounts->currentIndex() >= 0 && cmbNumbers->currentIndex() >= 0);
}

// Refills the box with the card's numbers, without the empty ones, and chooses the first. A number
// picked before is not kept, so this also undoes a choice when the contact stays the same.
void TfrmCallHistoryContacts::RefreshPhoneNumbers() {
  const int row = CurrentContact();
  const QSignalBlocker quiet(cmbNumbers);
  cmbNumbers->clear();
  if (row >= 0) {
    for (const char* field : kPhoneFields) {
      const QString number = m_contactsModel->Table().Text(row, field);
      if (!number.isEmpty()) cmbNumbers->addItem(number);
    }
  }
  cmbNumbers->setCurrentIndex(cmbNumbers->count() > 0 ? 0 : -1);
  btnDial->setEnabled(cmbAccounts->currentIndex() >= 0 && cmbNumbers->currentIndex() >= 0);
}

void TfrmCallHistoryContacts::DialContact() {
  if (cmbAccounts->currentIndex() < 0 || cmbNumbers->currentIndex() < 0 || !m_ctx.makeCall) return;
  // The entry's data is the account's slot, stored by RefreshAccountCombo.
  m_ctx.makeCall(cmbNumbers->currentText().toStdString(), cmbAccounts->currentData().toInt());
}

void TfrmCallHistoryContacts::RefreshAccounts() {
  RefreshAccountCombo();
  // Applies the present view again for its side effects: the card is submitted and the numbers are
  // read anew.
  SetContactView(TabControlViews->currentIndex());
}

// ---- Call records page ----------------------------------------------------------------------

QWidget* TfrmCallHistoryContacts::CreateCallHistoryPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheetCallHistory");
  const en::TDataTable& table = m_callsModel->Table();
  auto* view = new TCallsView(table, this);
  view->setSourceModel(m_callsModel.get());
  view->setDynamicSortFilter(true);
  // Descending, so that the newest call stands in row 0.
  view->sort(0, Qt::DescendingOrder);
  m_callsView = view;

  auto* outer = new QHBoxLayout(page);
  auto* left = new QVBoxLayout;
  outer->addLayout(left, 1);
  GridCallHistory = new QTableView(page);
  GridCallHistory->setObjectName("GridCallHistory");
  GridCallHistory->setModel(view);
  GridCallHistory->setEditTriggers(QAbstractItemView::NoEditTriggers);
  GridCallHistory->setSelectionBehavior(QAbstractItemView::SelectRows);
  GridCallHistory->setSelectionMode(QAbstractItemView::SingleSelection);
  GridCallHistory->verticalHeader()->hide();
  GridCallHistory->verticalHeader()->setDefaultSectionSize(GridCallHistory->fontMetrics().height() + 8);
  GridCallHistory->horizontalHeader()->setStretchLastSection(true);
  GridCallHistory->setWordWrap(false);
  // Lets eventFilter take the Enter key to dial the focused call.
  GridCallHistory->installEventFilter(this);
  for (int c = 0; c < table.FieldCount(); ++c) GridCallHistory->setColumnHidden(c, true);
  for (int i = 0; i < int(std::size(kCallColumns)); ++i) {
    const int c = table.FieldIndex(kCallColumns[i].field);
    // A table without this field, as in a window without datasets, simply goes without the column.
    if (c < 0) continue;
    GridCallHistory->setColumnHidden(c, false);
    QHeaderView* header = GridCallHistory->horizontalHeader();
    // The section's present place is asked for each time, since the moves before have shifted it.
    header->moveSection(header->visualIndex(c), i);
    GridCallHistory->setColumnWidth(c, kCallColumns[i].width);
  }
  left->addWidget(GridCallHistory, 1);

  NavigatorCallHistory = new QToolBar(page);
  NavigatorCallHistory->setObjectName("NavigatorCallHistory");
  NavigatorCallHistory->setIconSize(QSize(16, 16));
  NavAction(NavigatorCallHistory, "navFirst", QStyle::SP_MediaSkipBackward, "First");
  NavAction(NavigatorCallHistory, "navPrior", QStyle::SP_ArrowLeft, "Previous");
  NavAction(NavigatorCallHistory, "navNext", QStyle::SP_ArrowRight, "Next");
  NavAction(NavigatorCallHistory, "navLast", QStyle::SP_MediaSkipForward, "Last");
  NavigatorCallHistory->addSeparator();
  navDeleteCall = NavigatorCallHistory->addAction(ListButtonPicture(TListButton::Delete), "Delete");
  navDeleteCall->setObjectName("navDelete");
  navCallBack = NavigatorCallHistory->addAction(ListButtonPicture(TListButton::CallBack), "Call back");
  navCallBack->setObjectName("navCallBack");
  navCallBack->setEnabled(false);
  connect(NavigatorCallHistory, &QToolBar::actionTriggered, this, &TfrmCallHistoryContacts::CallNavigate);
  left->addWidget(NavigatorCallHistory);

  TabControlFilter = new QTabBar(page);
  TabControlFilter->setObjectName("TabControlFilter");
  TabControlFilter->setShape(QTabBar::RoundedEast);
  TabControlFilter->setExpanding(false);
  for (int i = 0; i < 5; ++i) TabControlFilter->addTab(QString());
  outer->addWidget(TabControlFilter, 0, Qt::AlignTop);

  connect(TabControlFilter, &QTabBar::currentChanged, this, &TfrmCallHistoryContacts::SetHistoryFilter);
  connect(GridCallHistory->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          &TfrmCallHistoryContacts::CallRowChanged);
  connect(GridCallHistory, &QTableView::doubleClicked, this, [this] { DialFocusedCall(); });
  // These signals come for new and deleted records and also for a changed filter. In each case the
  // focus goes to the newest call, even if another row was chosen.
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
    connect(view, signal, this, [this] { FocusNewestCall(); });
  }
  connect(view, &QAbstractItemModel::modelReset, this, [this] { FocusNewestCall(); });
  connect(view, &QAbstractItemModel::layoutChanged, this, [this] { FocusNewestCall(); });
  connect(view, &QAbstractItemModel::dataChanged, this, [this] { CallRowChanged(); });
  return page;
}

void TfrmCallHistoryContacts::SetHistoryFilter(int tab) {
  static_cast<TCallsView*>(m_callsView)->SetFilter(tab);
  if (TabControlFilter->currentIndex() != tab) TabControlFilter->setCurrentIndex(tab);
  FocusNewestCall();
}

void TfrmCallHistoryContacts::FocusNewestCall() {
  // closeEvent sets this while it resets the flags, so that the changes in the table do not move
  // the focus.
  if (m_busy) return;
  if (m_callsView->rowCount() > 0) {
    const int first = m_callsModel->Table().FieldIndex("CreatedTime");
    // Without a "CreatedTime" field the lookup is negative, and column 0 is taken instead.
    GridCallHistory->setCurrentIndex(m_callsView->index(0, std::max(first, 0)));
    GridCallHistory->selectRow(0);
    GridCallHistory->scrollToTop();
  }
  // Also done for an empty list, where it switches the two buttons off.
  CallRowChanged();
}

// Gives a row of the table, not of the grid, or -1 without a current cell.
int TfrmCallHistoryContacts::FocusedCall() const {
  const QModelIndex at = GridCallHistory->currentIndex();
  if (!at.isValid()) return -1;
  return m_callsView->mapToSource(at).row();
}

void TfrmCallHistoryContacts::FocusCall(int tableRow) {
  const QModelIndex at = m_callsView->mapFromSource(m_callsModel->index(tableRow, 1));
  // A call that the filter hides has no row here; the focus then stays where it was.
  if (!at.isValid()) return;
  GridCallHistory->setCurrentIndex(at);
  GridCallHistory->selectRow(at.row());
  GridCallHistory->scrollTo(at);
}

void TfrmCallHistoryContacts::CallRowChanged() {
  const int row = FocusedCall();
  // A call without a remote party cannot be called back but can still be deleted.
  navCallBack->setEnabled(row >= 0 && !m_callsModel->Table().Text(row, "RemoteParty").isEmpty());
  navDeleteCall->setEnabled(row >= 0);
}

void TfrmCallHistoryContacts::CallNavigate(QAction* action) {
  const QString name = action->objectName();
  const int count = m_callsView->rowCount();
  // -1 when no row is current: "Next" then goes to row 0, and "Previous" is clamped to row 0 as
  // well.
  const int at = GridCallHistory->currentIndex().row();
  const auto go = [&](int row) {
    if (count == 0) return;
    row = std::clamp(row, 0, count - 1);
    GridCallHistory->setCurrentIndex(m_callsView->index(row, m_callsModel->Table().FieldIndex("CreatedTime")));
    GridCallHistory->selectRow(row);
  };
  if (name == "navFirst")
    go(0);
  else if (name == "navPrior")
    go(at - 1);
  else if (name == "navNext")
    go(at + 1);
  else if (name == "navLast")
    go(count - 1);
  else if (name == "navCallBack")
    DialFocusedCall();
  else if (name == "navDelete") {
    // No question asked; the table's delete takes the voice message along.
    const int row = FocusedCall();
    if (row >= 0) m_callsModel->Table().Delete(row);
  }
}

void TfrmCallHistoryContacts::DialFocusedCall() {
  const int row = FocusedCall();
  if (row < 0 || !m_ctx.makeCall) return;
  const std::string number = CallBackNumber(m_callsModel->Table().Text(row, "RemoteParty"));
  if (number.empty()) return;
  // Called back through the account slot stored with the call, not through the one chosen on the
  // contacts page.
  m_ctx.makeCall(number, m_callsModel->Table().Value(row, "Slot").toInt());
}

// ---- Mailboxes and banned numbers -------------------------------------------------------------

QWidget* TfrmCallHistoryContacts::CreateMailboxPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheetMWI");
  auto* column = new QVBoxLayout(page);
  ListViewMWI = new QTreeWidget(page);
  ListViewMWI->setObjectName("ListViewMWI");
  ListViewMWI->setColumnCount(3);
  ListViewMWI->setRootIsDecorated(false);
  ListViewMWI->setColumnWidth(0, 300);
  column->addWidget(ListViewMWI, 1);
  btnCallMWI = new QPushButton(ListButtonPicture(TListButton::CallBack), QString(), page);
  btnCallMWI->setObjectName("btnCallMWI");
  btnCallMWI->setEnabled(false);
  column->addWidget(btnCallMWI, 0, Qt::AlignRight);
  connect(ListViewMWI, &QTreeWidget::itemSelectionChanged, this,
          [this] { btnCallMWI->setEnabled(!ListViewMWI->selectedItems().isEmpty()); });
  connect(ListViewMWI, &QTreeWidget::itemDoubleClicked, this, [this] { CallVoiceMailbox(); });
  connect(btnCallMWI, &QPushButton::clicked, this, &TfrmCallHistoryContacts::CallVoiceMailbox);
  return page;
}

void TfrmCallHistoryContacts::RebuildMailboxes() {
  // A rebuild never runs inside another.
  if (m_rebuildingMailboxes) return;
  // Clearing the list raises signals and the callback runs outside code. If either led to an
  // account event, a second run would delete the items that this loop is still adding.
  m_rebuildingMailboxes = true;
  const QList<QTreeWidgetItem*> selected = ListViewMWI->selectedItems();
  // Remembered by slot, because the items themselves are deleted by clear(). -1 stands for no
  // selection.
  const int remembered = selected.isEmpty() ? -1 : selected.front()->data(0, kSlotRole).toInt();
  ListViewMWI->clear();
  if (m_ctx.mailboxes) {
    for (const TMailboxInfo& box : m_ctx.mailboxes()) {
      // Mailboxes of accounts that are not registered are left out, so an account that loses its
      // registration also loses its row at the next account event.
      if (!box.registered) continue;
      auto* item = new QTreeWidgetItem(
          ListViewMWI, QStringList{Q(box.title), QString::number(box.newMessages), QString::number(box.oldMessages)});
      item->setIcon(0, HistoryWindowPicture(3));
      // The link from the row back to the account; CallVoiceMailbox and the next rebuild read it.
      item->setData(0, kSlotRole, box.slot);
      if (box.slot == remembered) item->setSelected(true);
    }
  }
  btnCallMWI->setEnabled(!ListViewMWI->selectedItems().isEmpty());
  m_rebuildingMailboxes = false;
}

void TfrmCallHistoryContacts::CallVoiceMailbox() {
  const QList<QTreeWidgetItem*> selected = ListViewMWI->selectedItems();
  if (selected.isEmpty() || !m_ctx.mailboxNumber || !m_ctx.makeCall) return;
  const int slot = selected.front()->data(0, kSlotRole).toInt();
  // The number is asked for at the moment of the call, not kept in the list. An empty one means no
  // call.
  const std::string number = m_ctx.mailboxNumber(slot);
  if (!number.empty()) m_ctx.makeCall(number, slot);
}

QWidget* TfrmCallHistoryContacts::CreateBannedPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheetBanned");
  auto* column = new QVBoxLayout(page);
  ListViewBanned = new QTreeWidget(page);
  ListViewBanned->setObjectName("ListViewBanned");
  ListViewBanned->setColumnCount(1);
  ListViewBanned->setHeaderHidden(true);
  ListViewBanned->setRootIsDecorated(false);
  // Lets eventFilter take the Delete key.
  ListViewBanned->installEventFilter(this);
  column->addWidget(ListViewBanned, 1);
  btnDeleteBanned = new QPushButton(ListButtonPicture(TListButton::Delete), QString(), page);
  btnDeleteBanned->setObjectName("btnDeleteBanned");
  column->addWidget(btnDeleteBanned, 0, Qt::AlignRight);
  connect(btnDeleteBanned, &QPushButton::clicked, this, &TfrmCallHistoryContacts::DeleteBannedEntry);
  return page;
}

void TfrmCallHistoryContacts::RefreshBannedList() {
  // Only the text can be remembered, as clear() deletes the items. If the number is no longer
  // banned, nothing is chosen afterwards.
  const QString selected = ListViewBanned->currentItem() ? ListViewBanned->currentItem()->text(0) : QString();
  ListViewBanned->clear();
  if (!m_ctx.banned.numbers) return;
  for (const std::string& number : m_ctx.banned.numbers()) {
    auto* item = new QTreeWidgetItem(ListViewBanned, QStringList{Q(number)});
    item->setIcon(0, HistoryWindowPicture(4));
    if (item->text(0) == selected) ListViewBanned->setCurrentItem(item);
  }
}

void TfrmCallHistoryContacts::DeleteBannedEntry() {
  QTreeWidgetItem* item = ListViewBanned->currentItem();
  // An item can be current without being selected. Both are asked for, so that no number is
  // unbanned which the list does not show as chosen.
  if (!item || !item->isSelected() || !m_ctx.banned.unban) return;
  // By its value: the list may have changed since it was shown.
  m_ctx.banned.unban(item->text(0).toStdString());
  // Filled again from the source instead of removing the one row, so the list shows what is really
  // banned after the call.
  RefreshBannedList();
}

// ---- The window as a whole ---------------------------------------------------------------------

void TfrmCallHistoryContacts::FitTimeColumns() {
  QFont bold = GridCallHistory->font();
  bold.setBold(true);
  // The item's text margins on either side and the grid line, and two
  // pixels more: the text's width is fractional, the metrics' whole, and
  // the view cuts a text a fraction too wide.
  constexpr int kFractionSlack = 2;
  // With a focus margin of 2 this is 2 * (2 + 1) + 1 + 2 = 9 pixels on top of the text.
  const int margins =
      2 * (GridCallHistory->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, GridCallHistory) + 1) + 1 +
      kFractionSlack;
  for (const TimeColumn& t : kTimeColumns) {
    const int column = m_callsModel->Table().FieldIndex(kCallColumns[t.item].field);
    // Bold text is wider, so a column that may show it is measured with the bold font.
    const QFontMetrics metrics = t.bold ? QFontMetrics(bold) : GridCallHistory->fontMetrics();
    if (column >= 0) GridCallHistory->setColumnWidth(column, DateTimeTextWidth(metrics, t.day) + margins);
  }
}

// Writes the language texts into the window, at the start and after each change of language. It
// has to stay repeatable: it replaces texts but creates nothing, and widths that depend on the
// texts are fitted again.
void TfrmCallHistoryContacts::ApplyLanguage() {
  const en::TDataTable& contacts = m_contactsModel->Table();
  for (const char* field : kCardFields) {
    const QString caption = LangText("Contacts", field);
    // Found by the object name that CreateContactsPage gave the label, so the prefix has to be the
    // same in both places.
    if (auto* label = CardView->findChild<QLabel*>(QString("lblCard_") + field)) label->setText(caption);
    const int c = contacts.FieldIndex(field);
    if (c >= 0) m_contactsModel->setHeaderData(c, Qt::Horizontal, caption);
  }
  PageControl->setTabText(pgContacts, LangText("Contacts", "Title"));
  btnDial->setText(LangText("Contacts", "btnDial"));
  TabControlViews->setTabText(0, LangText("Contacts", "View_Card"));
  TabControlViews->setTabText(1, LangText("Contacts", "View_List"));
  for (int i = 0; i < 5; ++i) TabControlFilter->setTabText(i, LangText("CallHistory", kFilterTexts[i]));
  PageControl->setTabText(pgCallHistory, LangText("CallHistory", "Title"));
  PageControl->setTabText(pgRecordings, LangText("CallHistory", "RecordingTitle"));
  auto* calls = static_cast<TCallsView*>(m_callsView);
  for (const CallColumn& c : kCallColumns) {
    const int column = m_callsModel->Table().FieldIndex(c.field);
    if (column >= 0) calls->SetCaption(column, c.caption ? LangText("CallHistory", c.caption) : QString());
  }
  FitTimeColumns();
  PageControl->setTabText(pgMWI, LangText("MWI", "Title"));
  // In the order in which RebuildMailboxes fills the columns: title, new messages, old messages.
  ListViewMWI->setHeaderLabels({LangText("MWI", "strProxy"), LangText("MWI", "strNew"), LangText("MWI", "strOld")});
  PageControl->setTabText(pgBanned, PlainCaption(LangText("BannedList", "Title")));
  btnDeleteBanned->setText(LangText("BannedList", "btnDelete"));
  // The display texts anew (times of day, durations).
  m_callsModel->Table().DisableControls();
  m_callsModel->Table().EnableControls();
  for (int i = 0; i < ListViewRecordings->topLevelItemCount(); ++i) {
    SetRecordingCaption(ListViewRecordings->topLevelItem(i));
    SetRecordingDate(ListViewRecordings->topLevelItem(i));
  }
  // The player's picture buttons and bars read as the phone window's player.
  const std::pair<QWidget*, const char*> player[] = {{btnPlay, "btnVmPlayerPlay"},
                                                     {btnStop, "btnVmPlayerStop"},
                                                     {btnDelete, "btnVmPlayerDelete"},
                                                     {TrackBarPosition, "SliderPos"},
                                                     {TrackBarVolume, "SliderVolume"}};
  // The description's key is the name's key with ".Desc" added, so "SliderPos" takes its
  // description from "SliderPos.Desc".
  for (const auto& [control, row] : player) {
    control->setAccessibleName(LangText(kAccessibleSection, row));
    control->setAccessibleDescription(LangText(kAccessibleSection, (std::string(row) + ".Desc").c_str()));
    // The cast gives null for the sliders, so only the picture buttons, which have no text of
    // their own, get the name as a tool tip.
    if (qobject_cast<QToolButton*>(control)) control->setToolTip(control->accessibleName());
  }
  // The tab shows just "*", which tells nothing when read aloud.
  TabControlLetters->setAccessibleTabName(0, LangText(kAccessibleSection, "TabLettersAll"));
  ApplyAccessibleTexts(this);
}

// Takes the context's flags over to the tabs and the player's buttons. It runs at each showing, so
// a page whose flag is off does not appear however the window is opened.
void TfrmCallHistoryContacts::ApplyPageVisibility() {
  PanelPlayerButtons->setVisible(m_ctx.showAMControl);
  PageControl->setTabVisible(pgBanned, m_ctx.showBanned);
  PageControl->setTabVisible(pgContacts, m_ctx.showContacts);
  PageControl->setTabVisible(pgMWI, m_ctx.showMWI);
  PageControl->setTabVisible(pgCallHistory, m_ctx.showCallHistory);
  PageControl->setTabVisible(pgRecordings, m_ctx.allowRecording);
  PageControl->update();
}

void TfrmCallHistoryContacts::ShowCallHistoryContacts(bool contactsPage) {
  // Comes before the page is chosen: hiding a tab that is current makes the tab widget switch to
  // another one.
  ApplyPageVisibility();
  PageControl->setCurrentWidget(contactsPage ? TabSheetContacts : TabSheetCallHistory);
  RefreshAccounts();
  RebuildMailboxes();
  // show() alone would leave a minimized window minimized.
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void TfrmCallHistoryContacts::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  ApplyPageVisibility();
}

void TfrmCallHistoryContacts::closeEvent(QCloseEvent* event) {
  // Closing hides: the calls seen now lose their bold.
  m_card->submit();
  // Resetting the flags changes records, and the grid's signals would then move the focus to the
  // newest call; FocusNewestCall does nothing while this is set.
  m_busy = true;
  if (m_ctx.datasets) m_ctx.datasets->ResetMissedCallFlags();
  m_busy = false;
  // The player would otherwise go on playing behind a hidden window.
  StopPlayer();
  event->accept();
}

// Watches the call grid, the banned list and the one-line fields of the card. A key that is
// handled here returns true and goes no further; a change of focus is only observed and still
// reaches the field.
bool TfrmCallHistoryContacts::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Key_Return is the main key and Key_Enter the one on the keypad; both dial.
    if (watched == GridCallHistory && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      DialFocusedCall();
      return true;
    }
    // Shift+Delete is left to the list.
    if (watched == ListViewBanned && key->key() == Qt::Key_Delete && !(key->modifiers() & Qt::ShiftModifier)) {
      DeleteBannedEntry();
      return true;
    }
  }
  // A number field of the card taking the focus picks that number.
  if (event->type() == QEvent::FocusIn) {
    for (size_t i = 0; i < m_cardEdits.size(); ++i) {
      // Indexes 2 to 5 are strPhone1 to strPhone4 in kCardFields; the names before and the address
      // fields after them choose nothing.
      if (watched != m_cardEdits[i] || i < 2 || i > 5) continue;
      // The box holds the numbers as stored in the table, so a text not yet submitted is not found
      // and the present choice stays.
      const int found = cmbNumbers->findText(m_cardEdits[i]->text());
      if (!m_cardEdits[i]->text().isEmpty() && found >= 0) cmbNumbers->setCurrentIndex(found);
    }
  }
  return QWidget::eventFilter(watched, event);
}

// A static function, as the listener list calls it with a plain context pointer, which is the
// window given to AddEventListener. What sender points to depends on the event, so it is cast only
// after the event is known.
void TfrmCallHistoryContacts::EventListener(void* context, fd::TMyListenerEvent event, void* sender, int32_t) {
  auto* self = static_cast<TfrmCallHistoryContacts*>(context);
  if (event == fd::leAccountStateChanged || event == fd::leAccountMessagesChanged) {
    self->RebuildMailboxes();
  } else if (event == fd::leRecordingAdded && sender) {
    // A recording written into the folder.
    const auto* item = static_cast<const fd::TMyRecordingListItem*>(sender);
    // The file's name is built from the recording's ID, so no folder has to be searched for the
    // new file.
    self->AddAudioFile(Q(fd::GuidToString(item->ID)) + ".wav");
  }
}

}  // namespace quorix::ui
