// The settings dialog's frame: layout, navigation, loading and saving in
// their fixed order, the program events it follows, and the one way in.
#include "quorix/ui/settings_dialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/settings_announcements.h"
#include "quorix/ui/settings_pages.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// Runs the settings dialog: a navigation column of page lists beside a stack of pages.
// OpenSettings builds the dialog, loads the account records and global pages, and wires OK and
// Cancel. A selected row goes through NavRowSelected to ShowWorkPage, which switches the page and
// lets SyncNavigation mark the matching row with signals blocked, so navigation does not feed back
// on itself. Choosing a global page sets m_currentAccount to -1. A static pointer holds the one
// open dialog, and StopFollowing must end its registrations before the object goes.
constexpr int kClientWidth = 661, kClientHeight = 569;
constexpr int kPanelHeight = 41, kNavWidth = 175, kRowHeight = 20;
constexpr int kButtonWidth = 75, kButtonHeight = 25;
constexpr int kFreeDelayMs = 100;

QString SettingsText(const char* ident) { return LangText("SettingsDialog", ident); }

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "Settings", text); }

QIcon StateIcon(const QColor& color) {
  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(color.darker(150));
  p.setBrush(color);
  p.drawEllipse(2, 2, 12, 12);
  return QIcon(pm);
}

// The global pages: caption ident, or null for the version page's group.
struct GlobalLink {
  int page;
  const char* ident;
};
// The order here is the order of the rows. The number is the index into m_pages, where 0 is the
// account page and therefore not listed.
constexpr GlobalLink kGlobalLinks[] = {
    {1, "LanguageSettings"}, {2, "MediaSettings"}, {3, "NetworkSettings"}, {4, "VoiceMailAnnouncements"},
    {5, "GroupBoxVersionInfo"}, {6, "AdvancedSettings"}, {7, "strDialingRules"}, {8, "strUsbTitle"},
};

// A button of the designed size, or as large as its caption needs.
void FitButton(QPushButton* b) {
  const QStyle* style = b->style();
  const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
  const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
  QString text = b->text();
  // Mnemonic markers are not drawn as characters, so they are dropped before measuring. The
  // lookahead spares the first sign of a pair: "&Save" is measured as "Save" and "A && B" as "A &
  // B".
  text.remove(QRegularExpression("&(?!&)"));
  const QFontMetrics fm = b->fontMetrics();
  // Worked out from the caption each time, so a button can also shrink again after a language
  // change.
  b->setFixedSize(std::max(kButtonWidth, fm.horizontalAdvance(text) + 2 * (frame + margin)),
                  std::max(kButtonHeight, fm.height() + 2 * (frame + 3)));
}

}  // namespace

void FitDropDown(QComboBox* combo) {
  // A combo with this policy takes its width from a set minimum length, not from its entries, and
  // is left alone.
  if (combo->sizeAdjustPolicy() == QComboBox::AdjustToMinimumContentsLengthWithIcon) return;
  const QFontMetrics fm = combo->fontMetrics();
  int widest = 0;
  for (int i = 0; i < combo->count(); ++i) {
    int width = fm.horizontalAdvance(combo->itemText(i));
    if (!combo->itemIcon(i).isNull()) width += combo->iconSize().width() + 4;
    widest = std::max(widest, width);
  }
  QStyleOptionComboBox option;
  option.initFrom(combo);
  option.editable = combo->isEditable();
  option.frame = combo->hasFrame();
  // The widest text is not the whole width: the style adds its frame and arrow to the contents'
  // size.
  const QSize needed =
      combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, QSize(widest + 2, fm.height()), combo);
  // Only a lower bound, so the layout may still make the combo wider.
  combo->setMinimumWidth(needed.width());
}

namespace {

// The QPointer becomes null when the dialog is destroyed by any route, for example along with its
// owner, so OpenSettings then builds a new one.
QPointer<TfrmSettingsEditor>& OpenDialog() {
  static QPointer<TfrmSettingsEditor> dialog;
  return dialog;
}

}  // namespace

TfrmSettingsEditor::TfrmSettingsEditor(TSettingsDialogContext context, QWidget* owner)
    : QDialog(owner), m_context(std::move(context)), m_settings(m_context.settings) {
  FormCreate();
}

TfrmSettingsEditor::~TfrmSettingsEditor() { StopFollowing(); }

// Can run twice, on closing and again from the destructor, so each registration of the dialog's
// own is cleared once given up. Both callbacks hold a plain pointer to this object and must not
// outlive it.
void TfrmSettingsEditor::StopFollowing() {
  if (m_languageObserver) fd::LanguageTexts().RemoveLanguageObserver(m_languageObserver);
  m_languageObserver = 0;
  if (m_listening) fd::RemoveEventListener(&TfrmSettingsEditor::ProgramEventListener, this);
  m_listening = false;
  if (m_global) m_global->audio->StopFollowing();
}

// Kept between 1 and kAccountSlots: a setting of 0 still gives one account, so slot 0 exists for
// the callers.
int TfrmSettingsEditor::MaxProxies() const {
  return std::clamp(int(m_settings.Vars.MaxProxies), 1, engine::kAccountSlots);
}

// Builds the widgets and starts following program events. The account records and navigation rows
// come later, in LoadSettings.
void TfrmSettingsEditor::FormCreate() {
  setObjectName("frmSettingsEditor");
  setModal(false);
  // Resizable, never smaller than its pages' texts need at the desktop's
  // font (the layout's least size), and first shown at the designed size or
  // what those texts need.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
  setSizeGripEnabled(true);
  m_stateIcons = {StateIcon(QColor(160, 160, 160)), StateIcon(QColor(230, 150, 30)), StateIcon(QColor(40, 170, 60))};

  auto* top = new QWidget(this);
  top->setObjectName("PanelTop");
  top->setFixedHeight(kPanelHeight);

  // Navigation.
  ExplorerBarNav = new QWidget(this);
  ExplorerBarNav->setObjectName("ExplorerBarNav");
  // As wide as designed, or as its page names need (FitNavigation).
  ExplorerBarNav->setFixedWidth(kNavWidth);
  auto* nav = new QVBoxLayout(ExplorerBarNav);
  nav->setContentsMargins(6, 0, 6, 0);
  // A group holding a list of pages: one Tab stop, the arrows move between
  // the pages and show each at once.
  const auto pageList = [this](const char* group, const char* list, QListWidget*& out, QGroupBox*& box) {
    box = new QGroupBox(ExplorerBarNav);
    box->setObjectName(group);
    out = new QListWidget(box);
    out->setObjectName(list);
    out->setFrameShape(QFrame::NoFrame);
    out->setUniformItemSizes(true);
    out->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    out->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    out->setFocusPolicy(Qt::StrongFocus);
    // As high as its rows (FitList): a list that took more would sit in the
    // middle of its group, with empty space above its first row.
    out->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(4, 4, 4, 4);
    column->addWidget(out);
  };
  pageList("ExplorerBarGroupSingleAccount", "lbAccountPages", lbAccountPages, ExplorerBarGroupSingleAccount);
  ExplorerBarGroupMultiAccount = new QGroupBox(ExplorerBarNav);
  ExplorerBarGroupMultiAccount->setObjectName("ExplorerBarGroupMultiAccount");
  lbProxySelect = new QListWidget(ExplorerBarGroupMultiAccount);
  lbProxySelect->setObjectName("lbProxySelect");
  lbProxySelect->setUniformItemSizes(true);
  lbProxySelect->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lbProxySelect->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* multi = new QVBoxLayout(ExplorerBarGroupMultiAccount);
  multi->setContentsMargins(4, 4, 4, 4);
  multi->addWidget(lbProxySelect);
  pageList("ExplorerBarGroupAdvancedSettings", "lbGlobalPages", lbGlobalPages, ExplorerBarGroupAdvancedSettings);
  // The page follows the row the user selects (a click, an arrow key), not
  // the row Qt makes current as a list takes the focus: Tab into a list
  // leaves the page shown.
  for (QListWidget* list : {lbAccountPages, lbProxySelect, lbGlobalPages}) {
    connect(list, &QListWidget::itemSelectionChanged, this, [this, list] { NavRowSelected(list); });
    list->installEventFilter(this);
  }
  nav->addWidget(ExplorerBarGroupSingleAccount);
  nav->addWidget(ExplorerBarGroupMultiAccount);
  nav->addWidget(ExplorerBarGroupAdvancedSettings);
  nav->addStretch();

  // Work space: the pages that exist; tabs of the page control hidden.
  PageControlWorkSpace = new QStackedWidget(this);
  PageControlWorkSpace->setObjectName("PageControlWorkSpace");
  BuildAccountPage();
  // The announcements, on the program's own list.
  m_announcementsPage = new TAnnouncementsPage(
      {m_settings, m_context.announcements, m_context.saveAnnouncements, m_context.audio}, PageControlWorkSpace);
  PageControlWorkSpace->addWidget(m_announcementsPage);
  // Index 4 must match the page number in kGlobalLinks; an entry left null gets no navigation row.
  m_pages[4] = m_announcementsPage;
  // The account shown picks up a changed list at once; without a current account there is nothing
  // to refresh.
  connect(m_announcementsPage, &TAnnouncementsPage::AnnouncementsChanged, this, [this] {
    if (engine::TAccountSettings* r = CurrentAccountRecord()) FillAnnouncements(*r);
  });
  BuildGlobalPages();
  // The provider group goes above everything else in the account's main tab. If that widget or its
  // vertical layout is not found, the group is not built.
  if (QWidget* main = findChild<QWidget*>("WsAccountMain"))
    if (auto* column = qobject_cast<QVBoxLayout*>(main->layout())) column->insertWidget(0, BuildProviderGroup(main));
  auto* body = new QHBoxLayout;
  body->setContentsMargins(0, 0, 8, 0);
  body->addWidget(ExplorerBarNav);
  body->addWidget(PageControlWorkSpace, 1);

  auto* bottom = new QWidget(this);
  bottom->setObjectName("PanelBottom");
  bottom->setMinimumHeight(kPanelHeight);
  // At the left, each as wide as designed or as its caption needs.
  auto* buttons = new QHBoxLayout(bottom);
  buttons->setContentsMargins(8, 8, 8, 8);
  buttons->setSpacing(8);
  btnOK = new QPushButton(bottom);
  btnOK->setObjectName("btnOK");
  btnOK->setAutoDefault(false);
  btnCancel = new QPushButton(bottom);
  btnCancel->setObjectName("btnCancel");
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  buttons->addStretch();
  // Return presses OK wherever the focus is but on a button, which Return
  // presses itself; without a default of its own the dialog would make the
  // first button it meets the default ("Clear account").
  btnOK->setDefault(true);
  // The desktop's keys for the next and the previous page.
  // (Shift+Tab arrives as Backtab, whose Shift the X keyboard map counts as
  // spent; Qt matches it to Shift+Tab.)
  for (const auto& [keys, offset] : {std::pair{QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
                                     {QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1},
                                     {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1},
                                     {QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1}}) {
    const int step = offset;  // a structured binding is no lambda capture before clang 16
    auto* shortcut = new QShortcut(keys, this);
    connect(shortcut, &QShortcut::activated, this, [this, step] { StepPage(step); });
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(top);
  layout->addLayout(body, 1);
  layout->addWidget(bottom);

  m_networkChanged = false;
  // Registered after the widgets exist, because a language change runs ApplyLanguage, which works
  // on nearly all of them.
  m_listening = fd::AddEventListener(&TfrmSettingsEditor::ProgramEventListener, this);
  m_languageObserver = fd::LanguageTexts().AddLanguageObserver([this] { ApplyLanguage(); });
}

void TfrmSettingsEditor::LoadSettings() {
  const auto& v = m_settings.Vars;
  m_global->gbProviderPreConfig->setVisible(v.ProviderPreConfigEnabled);
  FillProviderList();
  // Emptied first, so that a repeated load does not append. A record's index in m_records is its
  // slot number.
  m_records.clear();
  for (int slot = 0; slot < MaxProxies(); ++slot) m_records.push_back(engine::LoadAccountSettings(m_settings, slot));
  FillAccountList();
  // Does more than set captions: it builds the navigation rows, so it must come before the
  // ShowWorkPage calls below, which mark one of them.
  ApplyLanguage();
  LoadGlobalPages();
  FillVersionInfo();
  ApplyUserRingToneAvailability();
  LoadDialingRules();
  if (v.AccountSettingsVisible) {
    ShowWorkPage(0, 0, true);
    if (MaxProxies() > 1) {
      lbProxySelect->setCurrentRow(0);
      m_currentAccount = 0;
    }
    // With several accounts the ShowWorkPage above took the slot from the selected row, which may
    // have been none (-1); this call settles on the first account.
    ShowAccount(0);
  } else {
    // With the account settings hidden the dialog opens on the announcements page, and no account
    // is current.
    ShowWorkPage(kAnnouncementsPage, 0, false);
    m_currentAccount = -1;
  }
  // Sized with the navigation groups it shows, before a window manager
  // sees it.
  ShowNavigationGroups();
  // Only before the first showing, so a size the user has set is kept. expandedTo takes the larger
  // value per direction: a least size of 700 by 500 gives 700 by 569.
  if (!isVisible()) resize(QSize(kClientWidth, kClientHeight).expandedTo(minimumSizeHint()));
}

// Runs on loading and again on each language change, so it must be repeatable: the navigation is
// rebuilt around the selected row, and combo entries are renamed in place.
void TfrmSettingsEditor::ApplyLanguage() {
  const auto& v = m_settings.Vars;
  setWindowTitle(ProgramWindowTitle(SettingsText("Title")));
  m_proxyText = SettingsText("Proxy");
  if (v.AccountSettingsVisible) {
    ExplorerBarGroupSingleAccount->setTitle(SettingsText("SimpleAccountGroupBoxTitle"));
    ExplorerBarGroupMultiAccount->setTitle(SettingsText("NavbarGroupAccounts"));
  }
  ExplorerBarGroupAdvancedSettings->setTitle(SettingsText("NavbarGroupGlobalSettings"));
  BuildGlobalNavigation();
  // This list of tabs serves a single account; with several, lbProxySelect lists the accounts
  // instead.
  if (MaxProxies() == 1 && v.AccountSettingsVisible) BuildAccountNavigation();
  btnOK->setText(QString::fromStdString(fd::GetLangStr(1)));
  btnCancel->setText(QString::fromStdString(fd::GetLangStr(2)));
  for (QPushButton* b : {btnOK, btnCancel}) FitButton(b);

  // Named captions: the control's own name is the text's identifier.
  static const char* const kNamed[] = {
      "btnClearAccount", "btnAccountAudioCodecsDefault", "lblAccountActive", "lblPeer2Peer",
      "lblAccountProxyName", "lblAccountDomainRealm", "lblAccountProxyServer", "lblAccountOutboundProxy",
      "lblAccountProxyPort", "lblAccountOutboundProxyPort", "lblAccountDisplayname", "lblAccountUsername",
      "lblAccountPassword", "lblAccountAuthUser", "lblAccountAnonymous", "lblAccountUseDNS",
      "lblAccountPlayRingBack", "lblAccountUseLocalIP", "lblAccountDTMF", "lblVM_StartAfterSeconds",
      "lblAnnouncementSchema", "lblRecordDuration", "lblVMForwardURL", "lblAccountsAdvHint", "lblAccountDomainHint",
      "radioUseRemoteMailBox", "radioUseLocalMailBox"};
  for (const char* name : kNamed) {
    QWidget* w = findChild<QWidget*>(name);
    // A name that finds no widget, or one that is neither label nor button, is passed over.
    if (auto* label = qobject_cast<QLabel*>(w)) label->setText(SettingsText(name));
    else if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(SettingsText(name));
  }
  mnu_aac_broadband->setText(SettingsText("mnu_aac_broadband"));
  mnu_aac_narrowband->setText(SettingsText("mnu_aac_narrowband"));
  m_accountTabs->setTabText(0, SettingsText("TabAccountProxy"));
  m_accountTabs->setTabText(1, SettingsText("TabAccountVoiceMail"));
  m_accountTabs->setTabText(2, SettingsText("TabAccountAdvanced"));
  gbAccountProxy->setTitle(SettingsText("GroupHeaderServerData"));
  gbAccountCredentials->setTitle(SettingsText("GroupHeaderAuthentication"));
  gbAccountAudioCodecs->setTitle(SettingsText("lblAccountAudioCodecs"));
  gbAccountVoiceMail->setTitle(SettingsText("chkVoiceMailActiv"));
  gbCheckVMURL->setTitle(SettingsText("lblCheckVMURL"));
  lblVM_StartAfterSeconds_Seconds->setText(SettingsText("lblSeconds"));

  // Two-choice combos and the DTMF combo keep their selection; the change
  // they report writes the same value back.
  const QString on = QString::fromStdString(fd::GetLangStr(3)), off = QString::fromStdString(fd::GetLangStr(4));
  for (QComboBox* c : {cmbAccountActive, cmbAccountPeer2Peer, cmbAccountAnonymous, cmbAccountUseLocalIP,
                       cmbAccountUseDNS, cmbAccountPlayRingBack}) {
    c->setItemText(0, off);
    c->setItemText(1, on);
  }
  cmbAccountDTMF->setItemText(0, SettingsText("strAuto"));
  cmbAccountDTMF->setItemText(1, SettingsText("strInband"));
  cmbAccountDTMF->setItemText(2, SettingsText("strOutband"));
  lblAccountAnonymous->setVisible(v.AnonymousAvailble);
  cmbAccountAnonymous->setVisible(v.AnonymousAvailble);
  FillAccountList();
  ShowServerProblem();
  m_announcementsPage->ApplyLanguage();
  ApplyGlobalLanguage();
  ApplyAccessibleTexts(this);
  // The measuring comes last, since the column and the combos take their widths from the texts set
  // above.
  FitNavigation();
  for (QComboBox* c : findChildren<QComboBox*>()) FitDropDown(c);
}

namespace {

// A row of a page list: as designed, or as its font needs.
int RowHeight(const QListWidget* list) { return std::max(kRowHeight, list->fontMetrics().height() + 4); }

// A page list as high as its rows: it never scrolls.
void FitList(QListWidget* list) {
  // Frame above and below plus the rows: three rows of 20 without a frame give 60. The height is
  // fixed, so this must run again whenever rows are added or removed.
  int height = 2 * list->frameWidth();
  const int row = RowHeight(list);
  for (int i = 0; i < list->count(); ++i) {
    list->item(i)->setSizeHint(QSize(0, row));
    height += row;
  }
  list->setFixedHeight(height);
}

// What a page list's widest row needs: its text, its picture, the item's
// and the list's margins.
int ListWidthNeeded(const QListWidget* list) {
  int widest = 0;
  for (int i = 0; i < list->count(); ++i) {
    const QListWidgetItem* item = list->item(i);
    int width = list->fontMetrics().horizontalAdvance(item->text());
    if (!item->icon().isNull()) width += list->iconSize().width() + 6;
    widest = std::max(widest, width);
  }
  return widest + 2 * list->frameWidth() + 12;
}

}  // namespace

// Measures all three groups, hidden ones too, so the column does not change width when another
// group is shown. A contents width of 190 with group margins of 10 on each side needs 210, and the
// column's own 6 on each side make it 222.
void TfrmSettingsEditor::FitNavigation() {
  int needed = kNavWidth;
  for (QGroupBox* group :
       {ExplorerBarGroupSingleAccount, ExplorerBarGroupMultiAccount, ExplorerBarGroupAdvancedSettings}) {
    const QMargins m = group->contentsMargins() + group->layout()->contentsMargins();
    int inner = group->fontMetrics().horizontalAdvance(group->title()) + 16;
    if (auto* list = group->findChild<QListWidget*>()) inner = std::max(inner, ListWidthNeeded(list));
    needed = std::max(needed, inner + m.left() + m.right());
  }
  const QMargins nav = ExplorerBarNav->layout()->contentsMargins();
  ExplorerBarNav->setFixedWidth(std::max(kNavWidth, needed + nav.left() + nav.right()));
}

void TfrmSettingsEditor::BuildGlobalNavigation() {
  const auto& v = m_settings.Vars;
  const int row = SelectedRow(lbGlobalPages);
  // The choice is remembered by page number and not by row, because rows shift when a page is left
  // out.
  const int current = row >= 0 ? lbGlobalPages->item(row)->data(Qt::UserRole).toInt() : -1;
  // Clearing and reselecting would otherwise reach NavRowSelected and switch the page.
  const QSignalBlocker block(lbGlobalPages);
  lbGlobalPages->clear();
  for (const GlobalLink& link : kGlobalLinks) {
    if (!m_pages[size_t(link.page)]) continue;  // a page this program does not have yet
    if (link.page == 1 && !v.LanguageEnabled) continue;
    if (link.page == 8 && !v.USB_Enabled) continue;
    auto* item = new QListWidgetItem(SettingsText(link.ident), lbGlobalPages);
    item->setData(Qt::UserRole, link.page);
    if (link.page == current) lbGlobalPages->setCurrentItem(item);
  }
  FitList(lbGlobalPages);
  // A group without pages is hidden rather than shown empty.
  ExplorerBarGroupAdvancedSettings->setVisible(lbGlobalPages->count() > 0);
}

void TfrmSettingsEditor::BuildAccountNavigation() {
  static const char* const kIdents[] = {"SimpleAccountProxySettingsCaption", "TabAccountVoiceMail",
                                        "TabAccountAdvanced"};
  const int current = SelectedRow(lbAccountPages);
  const QSignalBlocker block(lbAccountPages);
  lbAccountPages->clear();
  for (int i = 0; i < 3; ++i) new QListWidgetItem(SettingsText(kIdents[i]), lbAccountPages);
  // The stored number is the tab index that NavRowSelected hands to AccountNavLinkClick.
  for (int i = 0; i < 3; ++i) lbAccountPages->item(i)->setData(Qt::UserRole, i);
  // The three rows are fixed, so the row number itself can be restored; -1 leaves none selected.
  lbAccountPages->setCurrentRow(current);
  FitList(lbAccountPages);
}

// Not the same as currentRow: Qt can make a row current when the list takes the focus without
// selecting it, and only a selected row stands for the page shown. Gives -1 when nothing is
// selected.
int SelectedRow(const QListWidget* list) {
  const QList<QListWidgetItem*> selected = list->selectedItems();
  return selected.isEmpty() ? -1 : list->row(selected.first());
}

int StepPagePlace(const std::vector<TPagePlace>& places, const TPagePlace& now, int step) {
  const int count = int(places.size());
  if (count == 0) return -1;
  const auto at = std::find(places.begin(), places.end(), now);
  // From a place that is not in the list, a forward step goes to the first and a backward step to
  // the last.
  if (at == places.end()) return step >= 0 ? 0 : count - 1;
  // Wraps at both ends. Of 5 places, index 4 plus 1 gives 0, and index 0 minus 1 gives (-1 + 5) %
  // 5 = 4; the added count is needed because % keeps the sign of a negative number.
  return ((int(at - places.begin()) + step) % count + count) % count;
}

void TfrmSettingsEditor::NavRowSelected(QListWidget* list) {
  const int row = SelectedRow(list);
  // Clearing a list's selection sends the same signal, and then there is no page to go to.
  if (row < 0) return;
  if (list == lbAccountPages) AccountNavLinkClick(list->item(row)->data(Qt::UserRole).toInt());
  else if (list == lbGlobalPages) GlobalNavLinkClick(list->item(row)->data(Qt::UserRole).toInt());
  else if (list == lbProxySelect) lbProxySelectChange();
}

// True means the key is used up. With a row already selected the key is left to the list's own
// arrow handling.
bool TfrmSettingsEditor::NavListKey(QListWidget* list, QKeyEvent* key) {
  if ((key->key() != Qt::Key_Down && key->key() != Qt::Key_Up) || key->modifiers() != Qt::NoModifier) return false;
  if (SelectedRow(list) >= 0 || list->count() == 0) return false;
  // The first arrow enters the list at the row the focus shows, so its
  // first page is not passed over.
  list->setCurrentRow(std::max(list->currentRow(), 0));
  return true;
}

// Gives the order in which the page keys walk: each account with its tabs, then each global page
// with its enabled tabs. Two accounts begin {0,0,0}, {0,1,0} and so on, then {0,0,1}; global pages
// have slot -1. ShownPagePlace must form its triples the same way, or StepPagePlace will not find
// the current one.
std::vector<TPagePlace> TfrmSettingsEditor::PagePlaces() const {
  std::vector<TPagePlace> places;
  if (m_settings.Vars.AccountSettingsVisible)
    for (int slot = 0; slot < (MaxProxies() > 1 ? MaxProxies() : 1); ++slot)
      for (int tab = 0; tab < m_accountTabs->count(); ++tab) places.push_back({0, tab, slot});
  for (int row = 0; row < lbGlobalPages->count(); ++row) {
    const int page = lbGlobalPages->item(row)->data(Qt::UserRole).toInt();
    // Direct children only, so tabs nested deeper in a page are not taken for its own.
    // ShownPagePlace and ShowWorkPage search the same way, which keeps the tab indexes in
    // agreement.
    const auto* tabs = m_pages[size_t(page)]->findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly);
    const int count = tabs ? tabs->count() : 1;
    for (int tab = 0; tab < count; ++tab)
      if (!tabs || tabs->isTabEnabled(tab)) places.push_back({page, tab, -1});
  }
  return places;
}

TPagePlace TfrmSettingsEditor::ShownPagePlace() const {
  const auto at = std::find(m_pages.begin(), m_pages.end(), PageControlWorkSpace->currentWidget());
  const int page = at == m_pages.end() ? -1 : int(at - m_pages.begin());
  if (page < 0) return {-1, -1, -1};
  const auto* tabs = m_pages[size_t(page)]->findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly);
  const int tab = tabs ? tabs->currentIndex() : 0;
  if (page != 0) return {page, tab, -1};
  // With one account the slot is 0 without asking lbProxySelect, matching what PagePlaces lists.
  return {0, tab, MaxProxies() > 1 ? SelectedRow(lbProxySelect) : 0};
}

void TfrmSettingsEditor::ShowPagePlace(const TPagePlace& place) {
  if (place.page == 0) {
    if (MaxProxies() > 1) {
      // The row must be set before ShowWorkPage, which reads the account from it. Unblocked, the
      // change would already show the page through lbProxySelectChange, with a tab other than the
      // one asked for.
      const QSignalBlocker block(lbProxySelect);
      lbProxySelect->setCurrentRow(place.slot);
    }
    ShowWorkPage(0, place.tab, true);
    m_currentAccount = place.slot;
    return;
  }
  {
    const QSignalBlocker block(lbProxySelect);
    // Drops the current row as well as the highlight, so a later click on any account, even the
    // former one, counts as a new selection.
    lbProxySelect->setCurrentRow(-1);
    lbProxySelect->clearSelection();
  }
  ShowWorkPage(place.page, place.tab, true);
  m_currentAccount = -1;
}

void TfrmSettingsEditor::StepPage(int step) {
  const std::vector<TPagePlace> places = PagePlaces();
  const int next = StepPagePlace(places, ShownPagePlace(), step);
  if (next < 0) return;
  const TPagePlace& place = places[size_t(next)];
  ShowPagePlace(place);
  // Focus on a control the old page hid goes to the list that shows the new
  // page, as a tab widget's goes to its tabs.
  QWidget* focus = QApplication::focusWidget();
  if (focus && focus->isVisible() && focus->window() == this) return;
  QListWidget* list = place.page != 0 ? lbGlobalPages : MaxProxies() > 1 ? lbProxySelect : lbAccountPages;
  list->setFocus(Qt::ShortcutFocusReason);
}

void TfrmSettingsEditor::GlobalNavLinkClick(int page) {
  {
    const QSignalBlocker block(lbProxySelect);
    lbProxySelect->setCurrentRow(-1);
    lbProxySelect->clearSelection();
  }
  // Not forced, so choosing the page that is already on top keeps its tab.
  ShowWorkPage(page, 0, false);
  m_currentAccount = -1;
}

void TfrmSettingsEditor::AccountNavLinkClick(int tab) { ShowWorkPage(0, tab, true); }

// Only marks what is shown. Both lists are blocked, because a reported selection would lead
// through NavRowSelected back into ShowWorkPage.
void TfrmSettingsEditor::SyncNavigation(int page) {
  const QSignalBlocker blockGlobal(lbGlobalPages);
  const QSignalBlocker blockAccount(lbAccountPages);
  int global = -1;
  for (int i = 0; i < lbGlobalPages->count(); ++i)
    if (lbGlobalPages->item(i)->data(Qt::UserRole).toInt() == page) global = i;
  lbGlobalPages->setCurrentRow(global);
  if (global < 0) lbGlobalPages->clearSelection();
  const int tab = page == 0 ? m_accountTabs->currentIndex() : -1;
  // With several accounts lbAccountPages has no rows, so any tab falls back to -1.
  lbAccountPages->setCurrentRow(tab < lbAccountPages->count() ? tab : -1);
  if (tab < 0) lbAccountPages->clearSelection();
}

void TfrmSettingsEditor::lbProxySelectChange() {
  if (MaxProxies() < 2) return;
  // Read before m_currentAccount is overwritten below. Coming from a global page the first tab is
  // shown; going from one account to another keeps the tab.
  const int tab = m_currentAccount == -1 ? 0 : m_accountTabs->currentIndex();
  m_currentAccount = SelectedRow(lbProxySelect);
  ShowWorkPage(0, tab, true);
}

// With force the tab is set even when the page is already on top, which the account links need
// because they move between tabs of one page.
void TfrmSettingsEditor::ShowWorkPage(int page, int tab, bool force) {
  // A number out of range, or a page that was not built, changes nothing, the navigation included.
  if (page < 0 || page >= kPageCount || !m_pages[size_t(page)]) return;
  QWidget* target = m_pages[size_t(page)];
  if (force || PageControlWorkSpace->currentWidget() != target) {
    PageControlWorkSpace->setCurrentWidget(target);
    if (auto* tabs = target->findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly))
      tabs->setCurrentIndex(tab >= 0 && tab < tabs->count() ? tab : -1);
  }
  // With several accounts the slot is the selected row, so callers must select it before they come
  // here.
  if (page == 0) ShowAccount(MaxProxies() == 1 ? 0 : SelectedRow(lbProxySelect));
  SyncNavigation(page);
}

void TfrmSettingsEditor::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  ShowNavigationGroups();
}

void TfrmSettingsEditor::ShowNavigationGroups() {
  const auto& v = m_settings.Vars;
  const int row = RowHeight(lbProxySelect);
  for (int i = 0; i < lbProxySelect->count(); ++i) lbProxySelect->item(i)->setSizeHint(QSize(0, row));
  // The height follows the number of accounts and not the rows present: four accounts at 20 take
  // 80 plus the frame.
  lbProxySelect->setFixedHeight(row * MaxProxies() + 2 * lbProxySelect->frameWidth());
  // At most one of the two groups shows: this one for a single account, the next for several, and
  // neither when the account settings are hidden.
  ExplorerBarGroupSingleAccount->setVisible(MaxProxies() == 1 && v.AccountSettingsVisible);
  ExplorerBarGroupMultiAccount->setVisible(MaxProxies() > 1 && v.AccountSettingsVisible);
}

// The event is ignored so that Qt does not hide the window by itself. The click runs the handler
// wired in OpenSettings, which calls the context's cancel function or CloseSettingsDialogLater.
void TfrmSettingsEditor::closeEvent(QCloseEvent* event) {
  // The caption's close button is a Cancel.
  event->ignore();
  btnCancel->click();
}

void TfrmSettingsEditor::keyPressEvent(QKeyEvent* event) {
  // QDialog would answer Escape with reject, which only hides the window; the dialog would stay in
  // the static slot with its listeners registered.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    btnCancel->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Takes the values from the widgets, so these must still exist. SaveAndCloseSettingsDialog calls
// SaveConfiguration afterwards. The network flag is reset first, so that it speaks for this save
// alone.
void TfrmSettingsEditor::SaveSettings() {
  m_networkChanged = false;
  // Network (deciding NetworkChanged), phone behaviour, ring tones.
  SaveGlobalPages();
  SaveAccounts();
  ActivateLanguage();
  SaveDialingRules();
  SaveVideoSettings();
}

// A static callback: context is the dialog pointer given to AddEventListener. Account changes
// without a sender are ignored, and call changes matter only while video is enabled.
void TfrmSettingsEditor::ProgramEventListener(void* context, fd::TMyListenerEvent event, void* sender, int32_t param) {
  auto* self = static_cast<TfrmSettingsEditor*>(context);
  if (event == fd::leAccountStateChanged && sender != nullptr) self->UpdateAccountIcon(param);
  if (event == fd::leCallStateChanged && self->m_settings.Vars.VideoEnabled) self->UpdateVideoControls();
}

// Gives null when the settings are locked and the open dialog when there is one; in that case the
// context and owner passed in are not used.
TfrmSettingsEditor* OpenSettings(const TSettingsDialogContext& context, QWidget* owner) {
  if (!context.settings.Vars.SettingsEnabled) {
    Log(fd::TLogSystem::kMessage, "Settings are locked (SettingsEnabled is off)");
    return nullptr;
  }
  QPointer<TfrmSettingsEditor>& open = OpenDialog();
  if (open) {
    open->show();
    open->raise();
    open->activateWindow();
    return open;
  }
  auto* dialog = new TfrmSettingsEditor(context, owner);
  // Entered in the slot before loading, so OpenSettingsDialog already finds it while LoadSettings
  // runs.
  open = dialog;
  dialog->LoadSettings();
  QObject::connect(dialog->btnOK, &QPushButton::clicked, dialog, [dialog] {
    // A failed check leaves the dialog open with nothing saved. Past it, an ok function in the
    // context takes over both saving and closing.
    if (!dialog->CheckSettings()) return;
    if (dialog->Context().ok)
      dialog->Context().ok(*dialog);
    else
      SaveAndCloseSettingsDialog(*dialog);
    // After SaveAndCloseSettingsDialog the dialog is only hidden and waits for its timer, so it
    // can still send the signal.
    emit dialog->SettingsSaved();
  });
  QObject::connect(dialog->btnCancel, &QPushButton::clicked, dialog, [dialog] {
    if (dialog->Context().cancel)
      dialog->Context().cancel(*dialog);
    else
      CloseSettingsDialogLater(dialog);
  });
  dialog->show();
  dialog->raise();
  return dialog;
}

// Hidden and detached first, so that what the save sets off, such as a language change, does not
// come back to the dialog. The widgets still hold their values, because the object is freed later
// from the event loop. The result tells whether the network settings changed.
bool SaveAndCloseSettingsDialog(TfrmSettingsEditor& dialog) {
  CloseSettingsDialogLater(&dialog);
  dialog.SaveSettings();
  dialog.Context().settings.SaveConfiguration(false);
  return dialog.NetworkChanged();
}

void CloseSettingsDialogLater(TfrmSettingsEditor* dialog) {
  if (!dialog) return;
  dialog->hide();
  dialog->StopFollowing();
  // Emptied at once, so that OpenSettings during the delay builds a new dialog instead of raising
  // the hidden one.
  if (OpenDialog() == dialog) OpenDialog() = nullptr;
  // Not inside its own button's handler.
  QTimer::singleShot(kFreeDelayMs, dialog, &QObject::deleteLater);
}

TfrmSettingsEditor* OpenSettingsDialog() { return OpenDialog(); }

}  // namespace quorix::ui
