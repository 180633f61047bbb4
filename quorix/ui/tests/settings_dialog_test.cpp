// The settings dialog on the offscreen platform, against a real store and
// a real account manager without libraries: navigation, the account page's
// copies, OK and Cancel, what OK saves and re-registers, the checks of
// unusable input, and the codec ranking.
#include "quorix/ui/settings_dialog.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "platform/clock.h"
#include "quorix/engine/accounts.h"
#include "quorix/foundation/announcements.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/settings_announcements.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using fd::test::LogCapture;

// The codec ids that SetUp switches on under \System\Codecs\, so that the codec tree has fifteen
// rows. A test that wants fewer rows rewrites the same keys before it opens a dialog.
const char* const kAllCodecs[] = {"1000", "1010", "1011", "1012", "1020", "1021", "1022", "1023",
                                  "1030", "1040", "1050", "1060", "1070", "1080", "1081"};
// The rankings that the broadband and narrowband menu entries are expected to set. Both hold the
// same twelve ids and differ in their order: 1000 leads the broadband one, 1040 the narrowband
// one. The ranking test keeps pointers into these strings through c_str(), so they must stay
// unchanged while it runs.
const std::string kBroadband = "1000 1070 1060 1020 1021 1030 1022 1023 1050 1080 1012 1040";
const std::string kNarrowband = "1040 1080 1012 1050 1022 1023 1030 1021 1020 1000 1070 1060";
// The defaults do not name G.722, G.722.1 and G.728: the filter appends them.
const std::string kNewerCodecs = " 1010 1011 1081";

// Looks a child up by type and object name, at any depth below the parent. A missing child is a
// non-fatal failure, so a loop over names reports all that are absent, but null is still returned
// and a caller that uses the result at once would crash. Without a type argument any QWidget of
// that name matches.
template <typename T = QWidget>
T* Find(QObject* parent, const char* name) {
  T* w = parent->findChild<T*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

using test::WaitFor;

using test::MessageCatcher;

// Turns the top-level rows into strings such as "+iLBC" or "-G711a", in the order shown, so that
// one comparison covers order, names and check marks. A row that is not fully checked counts as
// "-".
std::vector<std::string> RowTexts(QTreeWidget* tree) {
  std::vector<std::string> rows;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = tree->topLevelItem(i);
    rows.push_back((item->checkState(0) == Qt::Checked ? "+" : "-") + item->text(0).toStdString());
  }
  return rows;
}

// Gives each test a store filled from the shipped settings, a model over it and a list of
// announcements. Tests open the dialog either through Open(), where the fixture owns it, or
// through OpenForReal(), where the dialog frees itself after OK or Cancel. An account manager
// exists only in tests that call MakeManager().
class SettingsDialogTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Widgets need a QApplication, so this comes before anything of the user interface is made.
    test::EnsureApplication();
    QApplication::setApplicationDisplayName("Quorix");
    fd::CreateListenerList();
    std::string error;
    ASSERT_TRUE(fd::PackStoreText(test::ShippedSettingsText(), store, QX_RESOURCES_DIR, error)) << error;
    // The codec switches are written before a dialog opens, because its rows follow from them.
    // With all fifteen on, the expected rankings in the tests do not depend on which codecs the
    // shipped settings enable.
    ASSERT_TRUE(store.OpenKey("\\System\\Codecs\\", true));
    for (const char* codec : kAllCodecs) store.WriteBool(codec, true);
    store.CloseKey();
    // The English texts are loaded here because many tests compare shown words, such as "Yes" or
    // "Voice mail". Tests that need German replace this table themselves, and TearDown clears it.
    fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
    model.LoadSettingsFromStore();
    // These values are assigned after the load from the store, so each test starts from them
    // whatever the shipped settings say: settings allowed, the account page shown, one account
    // slot.
    model.Vars.SettingsEnabled = true;
    model.Vars.AccountSettingsVisible = true;
    model.Vars.MaxProxies = 1;
    // The path names no file, so the list holds just the built-in announcement. Tests count on
    // that: the announcement tree and the voice mail choice are each expected to have exactly one
    // entry.
    announcements.LoadFromFile("/nonexistent/none.kna");
    // The built-in announcement is named by the language texts, as the program's root sets it.
    announcements.SetBuiltInSource({[] { return QString::fromStdString(fd::GetLangStr(7)); }, {}});
  }
  void TearDown() override {
    // Frees a dialog that a test opened through OpenSettings and left open, for example after a
    // failed assertion; deleting null does nothing. The dialog owned by the fixture is a different
    // object and is freed by the next line.
    delete OpenSettingsDialog();
    dialog.reset();
    // Dialogs closed by OK or Cancel free themselves shortly after.
    WaitFor([] {
      // A closed dialog is no longer returned by OpenSettingsDialog() but may still exist until
      // the event loop deletes it, so the search goes through the top-level widgets. The manager,
      // the texts and the listener list are taken down only after this wait, since a dialog still
      // alive could reach them.
      for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<TfrmSettingsEditor*>(w)) return false;
      return true;
    });
    manager.reset();
    fd::LanguageTexts().CurrentTable.Clear();
    fd::FreeListenerList();
  }

  // Writes an account that is complete enough to pass the checks of OK: slot 0 gets the user
  // alice0, the password s3cret-pw-0, port 5060 and the realm example.test. Only the values named
  // here are overwritten; others, such as ProxyName or the VoiceMail subkey, keep what an earlier
  // call or save left there.
  void WriteAccount(int slot, const std::string& server, bool enabled = true,
                    const std::function<void(fd::TMyRegistry&)>& more = {}) {
    // The writes open another key of the shared store, and the guard is there so that the caller's
    // place in the store outlasts them.
    fd::TStoreKeyGuard keep(store);
    ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_" + std::to_string(slot) + "\\", true));
    store.WriteBool("Enabled", enabled);
    store.WriteString("Server", server);
    store.WriteInteger("Port", 5060);
    store.WriteString("Username", "alice" + std::to_string(slot));
    store.WriteString("Password", "s3cret-pw-" + std::to_string(slot));
    store.WriteString("Realm", "example.test");
    // The extra values are written while the account's key is still open, so a plain WriteString
    // lands beside the server and user name. A callback that needs the VoiceMail subkey opens it
    // by its full path.
    if (more) more(store);
  }

  // Without this call the manager stays null, and so does what the dialog gets when it asks for
  // the accounts. Tests that write accounts do so first and make the manager afterwards, so that
  // it starts from the stored values.
  void MakeManager() { manager = std::make_unique<en::TAccountManager>(en::TAccountContext{model, qx::systemClock()}); }

  // The live parts a dialog reads, as the program's root gives them.
  TSettingsDialogContext Context() {
    TSettingsDialogContext c(model);
    // The context carries functions instead of pointers, so the manager is looked up at the moment
    // of the call. A test may therefore replace or drop the manager between dialogs.
    c.accounts = [this] { return manager.get(); };
    c.announcements = [this] { return &announcements; };
    return c;
  }

  // Makes and loads the dialog directly, without registering it as the one open settings dialog;
  // OpenSettingsDialog() does not return it. It suits tests that look at controls and account
  // copies or call SaveSettings() themselves. Tests reset the previous dialog first, so that two
  // do not exist side by side.
  TfrmSettingsEditor& Open() {
    dialog = std::make_unique<TfrmSettingsEditor>(Context());
    dialog->LoadSettings();
    dialog->show();
    return *dialog;
  }

  // Through the one way in, so OK and Cancel run their real handlers.
  TfrmSettingsEditor* OpenForReal() { return OpenSettings(Context()); }

  // Replaces the text of a field the way a user would: it is emptied first, then filled by key
  // events, so handlers that react to typing run. With an empty text no key is sent and the field
  // is just cleared. A dialog opened through OpenSettings is preferred over the one the fixture
  // owns.
  void Type(const char* name, const QString& text) {
    auto* edit = Find<QLineEdit>(OpenSettingsDialog() ? OpenSettingsDialog() : dialog.get(), name);
    edit->clear();
    QTest::keyClicks(edit, text);
  }

  // Reads the account afresh from the store, not from the dialog's copies, so it shows what a save
  // really wrote and what a cancelled edit left alone.
  en::TAccountSettings Stored(int slot) { return en::LoadAccountSettings(model, slot); }

  // The order of these members matters: the model is built over the store, and the manager and the
  // dialog over the model. They are destroyed in reverse, so the dialog goes first and the store
  // last.
  fd::TMyRegistry store;
  fd::TSettingsModel model{store};
  fd::TMyAnnouncements announcements;
  std::unique_ptr<en::TAccountManager> manager;
  std::unique_ptr<TfrmSettingsEditor> dialog;
};

// Other code and the tests reach the controls by object name, so a renamed control must show up
// here. The test also pins ranges, fixed button sizes and the texts in two languages.
TEST_F(SettingsDialogTest, ControlsAreFoundByTheirNames) {
  TfrmSettingsEditor& d = Open();
  // The designed size, or what its texts need; the user may make it larger.
  EXPECT_GE(d.width(), 661);
  EXPECT_GE(d.height(), 569);
  // A minimum width below the maximum means that the window is not of fixed size, so the user can
  // widen it.
  EXPECT_LT(d.minimumSize().width(), d.maximumSize().width());
  EXPECT_FALSE(d.isModal());
  const char* const names[] = {"ExplorerBarNav",
                               "ExplorerBarGroupSingleAccount",
                               "ExplorerBarGroupMultiAccount",
                               "ExplorerBarGroupAdvancedSettings",
                               "lbAccountPages",
                               "lbGlobalPages",
                               "lbProxySelect",
                               "PageControlWorkSpace",
                               "TabSheetWsAccount",
                               "WsAccountMain",
                               "WsAccountAM",
                               "WsAccountAdvanced",
                               "btnOK",
                               "btnCancel",
                               "gbAccountProxy",
                               "gbAccountCredentials",
                               "cmbAccountActive",
                               "cmbAccountPeer2Peer",
                               "txtAccountProxyName",
                               "txtAccountDomainRealm",
                               "txtAccountProxyServer",
                               "spinAccountProxyPort",
                               "txtAccountOutboundProxy",
                               "spinAccountOutboundProxyPort",
                               "txtAccountDisplayname",
                               "txtAccountUsername",
                               "txtAccountPassword",
                               "txtAccountAuthUser",
                               "cmbAccountAnonymous",
                               "lblAccountAnonymous",
                               "PanelClearAccount",
                               "btnClearAccount",
                               "gbAccountVoiceMail",
                               "spinVoiceMailStartAfterSeconds",
                               "radioUseRemoteMailBox",
                               "txtVoiceMailForwardURL",
                               "radioUseLocalMailBox",
                               "cmbAnnouncementSchema",
                               "spinRecordDuration",
                               "gbCheckVMURL",
                               "txtCheckVoiceMailURL",
                               "gbAccountAudioCodecs",
                               "TreeAccountAudioCodecRank",
                               "btnAccountAudioCodecRankUp",
                               "btnAccountAudioCodecRankDown",
                               "btnAccountAudioCodecsDefault",
                               "cmbAccountUseLocalIP",
                               "cmbAccountUseDNS",
                               "cmbAccountPlayRingBack",
                               "cmbAccountDTMF",
                               "lblAccountsAdvHint",
                               "lblVM_StartAfterSeconds_Seconds",
                               "lblVMForwardURL",
                               "lblAnnouncementSchema",
                               "lblRecordDuration"};
  for (const char* name : names) Find(&d, name);
  Find<QMenu>(&d, "ElPopupMenu1");
  Find<QAction>(&d, "mnu_aac_broadband");
  Find<QAction>(&d, "mnu_aac_narrowband");
  EXPECT_EQ(Find<QLineEdit>(&d, "txtAccountPassword")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(d.btnOK->size(), QSize(75, 25));
  EXPECT_EQ(d.btnCancel->size(), QSize(75, 25));
  EXPECT_EQ(Find<QSpinBox>(&d, "spinAccountProxyPort")->minimum(), 1);
  EXPECT_EQ(Find<QSpinBox>(&d, "spinAccountProxyPort")->maximum(), 65535);
  EXPECT_EQ(Find<QComboBox>(&d, "cmbAccountDTMF")->count(), 3);
  EXPECT_EQ(Find<QComboBox>(&d, "cmbAccountActive")->itemText(1), "Yes");
  // The program's name once: the desktop adds it to a title not ending in it.
  EXPECT_EQ(d.windowTitle(), QString::fromUtf8("Settings \u2014 Quorix"));

  // A language change reaches the open dialog.
  fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1031.ini"));
  // Replacing the table alone does not touch texts already shown; this call makes the open forms
  // take them anew. The entries of the combo boxes must change along with the buttons, which is
  // why one of each is checked.
  fd::LanguageTexts().ApplyLanguageToAllForms();
  EXPECT_EQ(d.btnCancel->text(), "Abbrechen");
  EXPECT_EQ(Find<QComboBox>(&d, "cmbAccountActive")->itemText(0), "Nein");
  auto* tabs = Find(&d, "TabSheetWsAccount")->findChild<QTabWidget*>();
  for (int tab = 0; tab < 3; ++tab) {
    tabs->setCurrentIndex(tab);
    // Lets the newly shown tab be laid out and painted before its picture is saved.
    QApplication::processEvents();
    test::SaveScreenshot(&d, "settings_de_tab" + std::to_string(tab));
  }
}

// Each page list sits right below its group's title, the groups one under
// the other from the top: no empty space above a first row.
void ExpectListsAtTheTopOfTheirGroups(QWidget* dialog, const std::vector<const char*>& lists) {
  // Layout changes are posted as events. Delivering just the pending layout requests brings the
  // positions up to date without running the other queued events.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  for (const char* name : lists) {
    auto* list = dialog->findChild<QListWidget*>(name);
    ASSERT_NE(list, nullptr) << name;
    QWidget* group = list->parentWidget();
    // The list must begin exactly where the group's layout begins, and the group must be no taller
    // than its contents ask for. A stretched group would pass the first check and still leave a
    // gap above the next group.
    EXPECT_EQ(list->y(), group->layout()->contentsRect().top()) << name;
    EXPECT_EQ(group->height(), group->sizeHint().height()) << name;
  }
}

TEST_F(SettingsDialogTest, NavigationForOneOrSeveralAccounts) {
  WriteAccount(0, "registrar.test");
  // Both optional pages are switched off before the dialog opens, so the list of global pages has
  // a known content.
  model.Vars.LanguageEnabled = false;
  model.Vars.USB_Enabled = false;
  TfrmSettingsEditor& d = Open();
  auto* single = Find<QGroupBox>(&d, "ExplorerBarGroupSingleAccount");
  auto* multi = Find<QGroupBox>(&d, "ExplorerBarGroupMultiAccount");
  EXPECT_TRUE(single->isVisible());
  EXPECT_FALSE(multi->isVisible());
  auto* accountPages = Find<QListWidget>(&d, "lbAccountPages");
  ASSERT_EQ(accountPages->count(), 3);
  EXPECT_EQ(accountPages->item(1)->text(), "Voice mail");
  ExpectListsAtTheTopOfTheirGroups(&d, {"lbAccountPages", "lbGlobalPages"});
  // Without the language and USB pages: media, network, announcements,
  // versions, phone behaviour, dialing rules.
  EXPECT_TRUE(Find(&d, "ExplorerBarGroupAdvancedSettings")->isVisible());
  auto* pages = Find<QListWidget>(&d, "lbGlobalPages");
  std::vector<int> listed;
  // Each row carries its page number as user data, because row and page number differ when
  // optional pages are missing. Here the row at index 2 stands for page 4, the announcements.
  for (int i = 0; i < pages->count(); ++i) listed.push_back(pages->item(i)->data(Qt::UserRole).toInt());
  EXPECT_EQ(listed, (std::vector<int>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(pages->item(2)->text(), "Announcements");
  pages->setCurrentRow(2);
  EXPECT_EQ(Find<QStackedWidget>(&d, "PageControlWorkSpace")->currentWidget(),
            static_cast<QWidget*>(d.AnnouncementsPage()));
  // The two lists act as one choice: a row chosen in one clears the current row of the other,
  // giving -1. The same is checked in the other direction further down.
  EXPECT_EQ(accountPages->currentRow(), -1);
  EXPECT_EQ(Find<QTreeWidget>(&d, "TreeAmAnnouncements")->topLevelItemCount(), 1);
  QApplication::processEvents();
  test::SaveScreenshot(&d, "settings_announcements");
  auto* tabs = Find(&d, "TabSheetWsAccount")->findChild<QTabWidget*>();
  accountPages->setCurrentRow(2);
  EXPECT_EQ(tabs->currentIndex(), 2);
  EXPECT_EQ(pages->currentRow(), -1);
  // The arrow keys walk the page lists.
  // Under a window manager activation and focus arrive as events.
  d.activateWindow();
  // Keys and focus depend on the window being active, and activation may take a moment, so the
  // test waits before it sends the first arrow key. From row 2 the Up key goes to row 1, which
  // shows the second tab.
  EXPECT_TRUE(QTest::qWaitForWindowActive(&d));
  accountPages->setFocus();
  QTest::keyClick(accountPages, Qt::Key_Up);
  EXPECT_EQ(tabs->currentIndex(), 1);
  // The list that takes the focus shows nothing new (it showed its first
  // page, away from what the user was at); the first Down shows its first
  // page, the next Down the next.
  auto* workSpace = Find<QStackedWidget>(&d, "PageControlWorkSpace");
  pages->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(workSpace->currentWidget()->objectName(), "TabSheetWsAccount");
  EXPECT_EQ(tabs->currentIndex(), 1);
  QTest::keyClick(pages, Qt::Key_Down);
  EXPECT_EQ(pages->currentRow(), 0);
  EXPECT_EQ(workSpace->currentWidget()->objectName(), "TabSheetWsMedia");
  QTest::keyClick(pages, Qt::Key_Down);
  EXPECT_EQ(pages->currentRow(), 1);
  EXPECT_EQ(workSpace->currentWidget()->objectName(), "TabSheetWsNetwork");
  // Back in the account list the global page stays until a row is chosen.
  accountPages->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(workSpace->currentWidget()->objectName(), "TabSheetWsNetwork");
  accountPages->setCurrentRow(2);
  // The addresses are compared, not the values: the current record must be the dialog's own copy
  // for slot 0, because edits made through it are what a save writes.
  EXPECT_EQ(d.CurrentAccountRecord(), &d.AccountRecords()[0]);
  dialog.reset();

  // Three slots: a list of 20 px rows, switching keeps the tab.
  model.Vars.MaxProxies = 3;
  WriteAccount(1, "other.test", true, [](fd::TMyRegistry& s) { s.WriteString("ProxyName", "Office"); });
  TfrmSettingsEditor& d3 = Open();
  auto* list = Find<QListWidget>(&d3, "lbProxySelect");
  EXPECT_TRUE(Find(&d3, "ExplorerBarGroupMultiAccount")->isVisible());
  EXPECT_FALSE(Find(&d3, "ExplorerBarGroupSingleAccount")->isVisible());
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->item(0)->text(), "Account 1 - alice0@example.test");
  EXPECT_EQ(list->item(1)->text(), "Account 2 - Office");
  EXPECT_EQ(list->item(2)->text(), "Account 3 - ");
  EXPECT_EQ(list->visualItemRect(list->item(1)).height(), 20);
  EXPECT_EQ(list->currentRow(), 0);
  ExpectListsAtTheTopOfTheirGroups(&d3, {"lbProxySelect", "lbGlobalPages"});
  test::SaveScreenshot(&d3, "settings_account_list");
  auto* tabs3 = Find(&d3, "TabSheetWsAccount")->findChild<QTabWidget*>();
  tabs3->setCurrentIndex(1);
  // The second tab was opened for account 1; choosing account 2 changes the fields but leaves that
  // tab in front.
  list->setCurrentRow(1);
  EXPECT_EQ(tabs3->currentIndex(), 1);
  EXPECT_EQ(d3.CurrentAccount(), 1);
  EXPECT_EQ(Find<QLineEdit>(&d3, "txtAccountProxyServer")->text(), "other.test");
  // A realm typed for an account without a provider name renews its row.
  list->setCurrentRow(2);
  Type("txtAccountUsername", "bob");
  EXPECT_EQ(list->item(2)->text(), "Account 3 - ");
  Type("txtAccountDomainRealm", "sip.example");
  EXPECT_EQ(list->item(2)->text(), "Account 3 - bob@sip.example");
  dialog.reset();

  model.Vars.MaxProxies = 1;
  model.Vars.AccountSettingsVisible = false;
  // With the account settings hidden, neither the single nor the multi-account group may appear,
  // although a slot exists.
  TfrmSettingsEditor& hidden = Open();
  EXPECT_FALSE(Find(&hidden, "ExplorerBarGroupSingleAccount")->isVisible());
  EXPECT_FALSE(Find(&hidden, "ExplorerBarGroupMultiAccount")->isVisible());
}

TEST_F(SettingsDialogTest, TypedAccountIsSavedAndRegistersAgainWithoutLoggingThePassword) {
  // The manager is made before the typing, so its account starts without the new values and any
  // pending registration must come from OK.
  MakeManager();
  // The capture starts before the dialog opens, so whatever is logged during opening, typing and
  // saving falls into the lines examined at the end.
  LogCapture capture;
  TfrmSettingsEditor* d = OpenForReal();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->isVisible());
  // A second way in brings the same dialog forward.
  EXPECT_EQ(OpenSettings(Context()), d);
  Find<QComboBox>(d, "cmbAccountActive")->setCurrentIndex(1);
  // The blanks around the name are intended: the stored server is expected to be "registrar.test"
  // without them.
  Type("txtAccountProxyServer", "  registrar.test ");
  Type("txtAccountUsername", "carol");
  Type("txtAccountPassword", "Pa55-word!x");
  Type("txtAccountDomainRealm", "example.test");
  Find<QSpinBox>(d, "spinAccountProxyPort")->setValue(5070);
  test::SaveScreenshot(d, "settings_account_page");
  // Typing changes only the dialog's copies. The live account must not be asked to register again
  // until OK has saved them.
  EXPECT_FALSE(manager->GetAccount(0)->IsReapplyPending());
  QTest::mouseClick(d->btnOK, Qt::LeftButton);
  EXPECT_FALSE(d->isVisible());
  // The dialog counts as closed as soon as the click returns, so a new one could be opened at
  // once. The object itself lives on for a moment, which is why it can still be asked whether it
  // is visible.
  EXPECT_EQ(OpenSettingsDialog(), nullptr);

  const en::TAccountSettings r = Stored(0);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.server, "registrar.test");
  EXPECT_EQ(r.userName, "carol");
  EXPECT_EQ(r.password, "Pa55-word!x");
  EXPECT_EQ(r.realm, "example.test");
  EXPECT_EQ(r.port, 5070);
  EXPECT_TRUE(manager->GetAccount(0)->IsReapplyPending());
  EXPECT_TRUE(manager->GetAccountSettings(0)->enabled);
  // The pointer turns null by itself when the dialog is destroyed. It has to be made here, while
  // the dialog still exists.
  QPointer<TfrmSettingsEditor> gone(d);
  EXPECT_TRUE(WaitFor([&] { return gone.isNull(); }));
  bool saidSaved = false;
  // The search is for the start of the password, so a line that holds a shortened form of it fails
  // too. Finding the "connection saved" line proves that the capture did see the save; otherwise
  // an empty capture would pass unnoticed.
  for (const std::string& line : capture.Lines()) {
    EXPECT_EQ(line.find("Pa55-word"), std::string::npos) << line;
    saidSaved |= line.find("Account 0: connection saved") != std::string::npos;
  }
  EXPECT_TRUE(saidSaved);
}

TEST_F(SettingsDialogTest, OptionChangesSaveWithoutRegisteringConnectionChangesRegister) {
  // One edit of the account page with its expected outcome: whether OK must mark the account for a
  // new registration, and what the store must hold afterwards.
  struct Case {
    const char* name;
    std::function<void(SettingsDialogTest&, TfrmSettingsEditor&)> edit;
    bool registers;
    std::function<bool(const en::TAccountSettings&)> stored;
  };
  const Case cases[] = {
      {"voice-mail forward URL",
       [](SettingsDialogTest& t, TfrmSettingsEditor& d) {
         // The order follows the page: voice mail must be on and the remote mailbox chosen before
         // the forward URL is enabled. The same choice disables the announcement, which belongs to
         // the local mailbox.
         Find<QGroupBox>(&d, "gbAccountVoiceMail")->setChecked(true);
         Find<QRadioButton>(&d, "radioUseRemoteMailBox")->setChecked(true);
         t.Type("txtVoiceMailForwardURL", "sip:box@example.test");
         Find(&d, "TabSheetWsAccount")->findChild<QTabWidget*>()->setCurrentIndex(1);
         EXPECT_TRUE(Find(&d, "txtVoiceMailForwardURL")->isEnabled());
         EXPECT_FALSE(Find(&d, "cmbAnnouncementSchema")->isEnabled());
         test::SaveScreenshot(&d, "settings_voicemail_page");
       },
       false, [](const en::TAccountSettings& r) { return r.remoteForwardURL == "sip:box@example.test" && r.voiceMailEnabled; }},
      {"provider name", [](SettingsDialogTest& t, TfrmSettingsEditor&) { t.Type("txtAccountProxyName", "Home"); }, false,
       [](const en::TAccountSettings& r) { return r.proxyName == "Home"; }},
      {"DTMF mode", [](SettingsDialogTest&, TfrmSettingsEditor& d) { Find<QComboBox>(&d, "cmbAccountDTMF")->setCurrentIndex(1); },
       false, [](const en::TAccountSettings& r) { return r.dtmfMode == "inband"; }},
      {"password", [](SettingsDialogTest& t, TfrmSettingsEditor&) { t.Type("txtAccountPassword", "new-one"); }, true,
       [](const en::TAccountSettings& r) { return r.password == "new-one"; }},
      {"DNS lookup", [](SettingsDialogTest&, TfrmSettingsEditor& d) { Find<QComboBox>(&d, "cmbAccountUseDNS")->setCurrentIndex(1); },
       true, [](const en::TAccountSettings& r) { return r.useDNS; }},
      {"codec unchecked",
       [](SettingsDialogTest&, TfrmSettingsEditor& d) {
         // The first row is codec 1000, so unchecking it must store a ranking that begins with
         // "-1000 1070 ". The codec keeps its place and only gains the minus sign.
         Find<QTreeWidget>(&d, "TreeAccountAudioCodecRank")->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
       },
       true, [](const en::TAccountSettings& r) { return r.audioCodecRank.rfind("-1000 1070 ", 0) == 0; }},
      {"nothing", [](SettingsDialogTest&, TfrmSettingsEditor&) {}, false,
       [](const en::TAccountSettings& r) { return r.server == "registrar.test"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the server, user name and password for each case. Values it does not write, such as
    // the provider name and the DTMF mode, carry over from earlier cases, so a case may rely only
    // on the field it edits.
    WriteAccount(0, "registrar.test");
    {
      fd::TStoreKeyGuard keep(store);
      // The first case stores its forward URL in this subkey, which WriteAccount does not touch.
      // Removing it keeps voice mail settings from reaching the later cases.
      store.DeleteKey("\\Accounts\\Account_0\\VoiceMail\\");
    }
    // A manager made anew for each case has no registration pending from the case before, so the
    // flag read after OK belongs to this edit alone.
    MakeManager();
    // This must be a copy: a reference into the manager would change along with the live account
    // and the later comparison would prove nothing.
    const en::TAccountSettings liveBefore = *manager->GetAccountSettings(0);
    TfrmSettingsEditor* d = OpenForReal();
    ASSERT_NE(d, nullptr);
    c.edit(*this, *d);
    QTest::mouseClick(d->btnOK, Qt::LeftButton);
    const en::TAccountSettings r = Stored(0);
    EXPECT_TRUE(c.stored(r));
    EXPECT_EQ(manager->GetAccount(0)->IsReapplyPending(), c.registers);
    // Options reach the live account at once; connection values wait for
    // the new registration.
    const en::TAccountSettings& live = *manager->GetAccountSettings(0);
    EXPECT_EQ(live.proxyName, r.proxyName);
    EXPECT_EQ(live.dtmfMode, r.dtmfMode);
    // In the password case the store already holds "new-one" while the live account still has
    // "s3cret-pw-0". The new value is taken over with the pending registration, not by the save.
    EXPECT_EQ(live.password, liveBefore.password);
    WaitFor([] { return OpenSettingsDialog() == nullptr; });
    manager.reset();
  }
}

// Each way out is tried after the strongest edit there is, a cleared account. The store must then
// equal the settings read before the dialog opened.
TEST_F(SettingsDialogTest, CancelAndTheCloseBoxDropTheEdits) {
  WriteAccount(0, "registrar.test");
  const en::TAccountSettings before = Stored(0);
  for (const bool closeBox : {false, true}) {
    TfrmSettingsEditor* d = OpenForReal();
    ASSERT_NE(d, nullptr);
    QTest::mouseClick(Find<QPushButton>(d, "btnClearAccount"), Qt::LeftButton);
    // The question appears after the click has returned, so the test waits for it. The button is
    // found through the object name that belongs to mbYes, which does not depend on the language
    // of its caption.
    ASSERT_TRUE(WaitFor([] { return test::ShownMessageBox() != nullptr; }));
    test::ShownMessageBox()->findChild<QPushButton*>(MsgButtonInfo(mbYes).name)->click();
    EXPECT_TRUE(Find<QLineEdit>(d, "txtAccountProxyServer")->text().isEmpty());
    // The dialog's copy really is empty at this point. Without this check an unchanged store could
    // also mean that clearing had done nothing.
    EXPECT_TRUE(d->AccountRecords()[0].password.empty());
    if (closeBox) d->close();
    else QTest::mouseClick(d->btnCancel, Qt::LeftButton);
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(OpenSettingsDialog(), nullptr);
    EXPECT_EQ(Stored(0), before);
    QPointer<TfrmSettingsEditor> gone(d);
    EXPECT_TRUE(WaitFor([&] { return gone.isNull(); }));
  }
  // Escape is Cancel too.
  TfrmSettingsEditor* d = OpenForReal();
  Type("txtAccountProxyServer", "elsewhere.test");
  QTest::keyClick(d, Qt::Key_Escape);
  EXPECT_EQ(OpenSettingsDialog(), nullptr);
  EXPECT_EQ(Stored(0), before);
}

TEST_F(SettingsDialogTest, ShownValuesAreWrittenBackNormalised) {
  // Each pair gives the stored DTMF mode and the form the dialog uses. Blanks and capitals are
  // removed, so " InBand " becomes "inband"; a value that is none of the known modes, such as
  // "rfc2833", becomes "auto".
  const std::pair<const char*, const char*> cases[] = {
      {" InBand ", "inband"}, {"OUTBAND", "outband"}, {"rfc2833", "auto"}, {"auto", "auto"}};
  for (const auto& c : cases) {
    const char* stored = c.first;
    const char* shown = c.second;
    WriteAccount(0, "registrar.test", true, [&](fd::TMyRegistry& s) {
      s.WriteString("DTMFMode", stored);
      s.WriteString("DisplayName", "  Alice  ");
    });
    TfrmSettingsEditor& d = Open();
    EXPECT_EQ(d.AccountRecords()[0].dtmfMode, shown) << stored;
    EXPECT_EQ(d.AccountRecords()[0].displayName, "Alice");
    // No control was touched before this save. The store still changes, because what is written is
    // the normalised copy and not the original text.
    d.SaveSettings();
    EXPECT_EQ(Stored(0).dtmfMode, shown);
    EXPECT_EQ(Stored(0).displayName, "Alice");
    dialog.reset();
  }
  // An announcement that matches none shows item 0 but is kept.
  WriteAccount(0, "registrar.test", true, [](fd::TMyRegistry& s) {
    // The path is absolute, so it can be opened from within the callback while the account's own
    // key is open. The id is meant to match no announcement in the list.
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\VoiceMail\\", true));
    s.WriteString("AnnouncementID", "{12345678-0000-0000-0000-000000000009}");
  });
  TfrmSettingsEditor& d = Open();
  auto* schema = Find<QComboBox>(&d, "cmbAnnouncementSchema");
  ASSERT_EQ(schema->count(), 1);
  EXPECT_EQ(schema->currentIndex(), 0);
  // The combo box has to show something and falls back to its first entry, but that display must
  // not overwrite the stored id. It would otherwise be lost by opening the dialog and pressing OK.
  EXPECT_EQ(d.AccountRecords()[0].announcementID, "{12345678-0000-0000-0000-000000000009}");
}

// The two flags work differently. ReadOnly leaves the server fields in view but disables them and
// hides the clear button's panel; ProxyDataReadOnly hides the whole server group. In both cases
// the user's own credentials stay editable.
TEST_F(SettingsDialogTest, ReadOnlyAndProxyDataReadOnly) {
  struct Case {
    bool readOnly, proxyDataReadOnly;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    WriteAccount(0, "registrar.test", true, [&](fd::TMyRegistry& s) {
      s.WriteBool("ReadOnly", c.readOnly);
      s.WriteBool("ProxyDataReadOnly", c.proxyDataReadOnly);
    });
    TfrmSettingsEditor& d = Open();
    for (const char* name : {"txtAccountProxyName", "txtAccountDomainRealm", "txtAccountProxyServer",
                             "spinAccountProxyPort", "txtAccountOutboundProxy", "spinAccountOutboundProxyPort",
                             "cmbAccountPeer2Peer"})
      EXPECT_EQ(Find(&d, name)->isEnabled(), !c.readOnly) << name;
    for (const char* name : {"txtAccountUsername", "txtAccountPassword", "txtAccountAuthUser", "txtAccountDisplayname"})
      EXPECT_TRUE(Find(&d, name)->isEnabled()) << name;
    EXPECT_EQ(Find(&d, "PanelClearAccount")->isVisible(), !c.readOnly);
    EXPECT_EQ(Find(&d, "gbAccountProxy")->isVisible(), !c.proxyDataReadOnly);
    if (c.proxyDataReadOnly) {
      // Clearing keeps the provider's server data.
      d.ClearAccount();
      EXPECT_EQ(d.AccountRecords()[0].server, "registrar.test");
      EXPECT_TRUE(d.AccountRecords()[0].userName.empty());
    }
    dialog.reset();
  }
}

TEST_F(SettingsDialogTest, UnusableInputGetsAMessageAndNothingIsSaved) {
  struct Case {
    const char* name;
    std::function<void(SettingsDialogTest&, TfrmSettingsEditor&)> edit;
    const char* message;  // "" when OK goes through
  };
  const Case cases[] = {
      {"neither server nor domain",
       [](SettingsDialogTest& t, TfrmSettingsEditor&) {
         // A single blank is typed to show that it counts as no server at all. With the domain
         // empty as well, the account has nothing to register with.
         t.Type("txtAccountProxyServer", " ");
         t.Type("txtAccountDomainRealm", "");
       },
       "Account 1: enter the SIP server or the domain, or switch the account off."},
      {"server with a blank", [](SettingsDialogTest& t, TfrmSettingsEditor&) { t.Type("txtAccountProxyServer", "a b.test"); },
       "Account 1: the SIP server must be a host name or address without blanks or quotes."},
      {"server with a port that is none",
       [](SettingsDialogTest& t, TfrmSettingsEditor&) { t.Type("txtAccountProxyServer", "registrar.test:50x0"); },
       "Account 1: after the ':' in the SIP server only a port, a number from 1 to 65535, may follow."},
      {"no user name", [](SettingsDialogTest& t, TfrmSettingsEditor&) { t.Type("txtAccountUsername", ""); },
       "Account 1: enter the user name."},
      {"peer to peer without user",
       [](SettingsDialogTest& t, TfrmSettingsEditor& d) {
         // A peer-to-peer account is not refused for its missing server, so the message here must
         // be the one about the user name.
         Find<QComboBox>(&d, "cmbAccountPeer2Peer")->setCurrentIndex(1);
         t.Type("txtAccountProxyServer", "");
         t.Type("txtAccountUsername", "");
       },
       "Account 1: a peer-to-peer account needs a user name."},
      {"switched off without server",
       [](SettingsDialogTest& t, TfrmSettingsEditor& d) {
         // An account that is switched off is not checked, so an empty server is accepted and OK
         // saves it.
         Find<QComboBox>(&d, "cmbAccountActive")->setCurrentIndex(0);
         t.Type("txtAccountProxyServer", "");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAccount(0, "registrar.test");
    const en::TAccountSettings before = Stored(0);
    TfrmSettingsEditor* d = OpenForReal();
    ASSERT_NE(d, nullptr);
    c.edit(*this, *d);
    // The catcher is in place before the click, so it sees the message whenever it shows. It
    // collects the texts, which are compared as a whole list: one message with exactly this
    // wording and no second one.
    MessageCatcher messages("settings_message");
    QTest::mouseClick(d->btnOK, Qt::LeftButton);
    if (*c.message) {
      // The message does not hold the click up: it shows once the click is done.
      EXPECT_TRUE(WaitFor([&] { return !messages.Texts().empty(); }));
      EXPECT_EQ(messages.Texts(), std::vector<std::string>{c.message});
      EXPECT_TRUE(d->isVisible());
      EXPECT_EQ(Stored(0), before);
      // After a refusal the dialog stays open with the input in it, so the test has to close it
      // before the next case.
      QTest::mouseClick(d->btnCancel, Qt::LeftButton);
    } else {
      // A message would show within the click.
      for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<TMessageForm*>(w) && w->isVisible()) << "a message showed";
      EXPECT_TRUE(messages.Texts().empty());
      // The account was written as enabled at the start of the case, so finding it disabled proves
      // that OK did save.
      EXPECT_FALSE(Stored(0).enabled);
    }
    WaitFor([] { return OpenSettingsDialog() == nullptr; });
  }
  // The message speaks the user's language.
  fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1031.ini"));
  WriteAccount(0, "registrar.test");
  TfrmSettingsEditor* d = OpenForReal();
  ASSERT_NE(d, nullptr);
  Type("txtAccountProxyServer", "");
  Type("txtAccountDomainRealm", "");
  MessageCatcher messages("settings_message");
  QTest::mouseClick(d->btnOK, Qt::LeftButton);
  EXPECT_TRUE(WaitFor([&] { return !messages.Texts().empty(); }));
  EXPECT_EQ(messages.Texts(), std::vector<std::string>{
                                  "Konto 1: geben Sie den SIP-Server oder die Domäne ein oder schalten Sie das Konto ab."});
  QTest::mouseClick(d->btnCancel, Qt::LeftButton);
}

// The server field as users type it: "host:port" gives its port to the
// port box once the field is left; a port that is none gets its reason
// beside the field at once (and OK refuses it); the domain's hint says
// what an empty domain means. A server and user with no domain is saved
// and registers with the server's name as the domain.
TEST_F(SettingsDialogTest, AServerWithItsPortAndWithoutADomain) {
  WriteAccount(0, "registrar.test");
  TfrmSettingsEditor* d = OpenForReal();
  ASSERT_NE(d, nullptr);
  auto* hint = Find<QLabel>(d, "lblAccountDomainHint");
  EXPECT_EQ(hint->text().toStdString(), "Left empty, the SIP server's name is the domain.");
  auto* problem = Find<QLabel>(d, "lblAccountServerProblem");
  auto* server = Find<QLineEdit>(d, "txtAccountProxyServer");
  auto* port = Find<QSpinBox>(d, "spinAccountProxyPort");
  EXPECT_TRUE(problem->isHidden());

  // 70000 is a number but lies above 65535, so it is no port. The explanation must appear while
  // typing, before the field is left.
  Type("txtAccountProxyServer", "sip.example.net:70000");
  EXPECT_FALSE(problem->isHidden());
  EXPECT_EQ(problem->text().toStdString(),
            "After the ':' in the SIP server only a port, a number from 1 to 65535, may follow.");
  // Sending the signal by hand stands for leaving the field. An unusable port is neither cut off
  // nor passed on: the text stays and the port box keeps 5060.
  emit server->editingFinished();
  EXPECT_EQ(server->text().toStdString(), "sip.example.net:70000") << "a port that is none stays to be mended";
  EXPECT_EQ(port->value(), 5060);

  Type("txtAccountProxyServer", "sip.example.net:5080");
  EXPECT_TRUE(problem->isHidden());
  // With a usable port, leaving the field splits the text: "sip.example.net:5080" leaves
  // "sip.example.net" in the field and puts 5080 into the port box.
  emit server->editingFinished();
  EXPECT_EQ(server->text().toStdString(), "sip.example.net");
  EXPECT_EQ(port->value(), 5080);
  Type("txtAccountDomainRealm", "");
  QTest::mouseClick(d->btnOK, Qt::LeftButton);
  ASSERT_TRUE(WaitFor([] { return OpenSettingsDialog() == nullptr; }));
  const en::TAccountSettings stored = Stored(0);
  EXPECT_EQ(stored.server, "sip.example.net");
  EXPECT_EQ(stored.port, 5080);
  // The domain is stored empty, as typed. The server's name takes its place only when the target
  // is worked out, so a later change of server changes the domain with it.
  EXPECT_EQ(stored.realm, "");
  const en::TAccountTarget target = en::TargetOf(stored);
  EXPECT_EQ(target.host, "sip.example.net");
  EXPECT_EQ(target.port, 5080);
  EXPECT_EQ(target.domain, "sip.example.net");
}

// The user data of a row holds the number of its icon: 0 for an account that is switched off, 1
// for one that is on but not registered, 2 for a registered one. An error after registration goes
// back to 1. The rows must follow while the dialog is open.
TEST_F(SettingsDialogTest, RowIconsFollowTheAccountState) {
  model.Vars.MaxProxies = 2;
  WriteAccount(0, "registrar.test");
  WriteAccount(1, "registrar.test", false);
  MakeManager();
  TfrmSettingsEditor& d = Open();
  auto* list = Find<QListWidget>(&d, "lbProxySelect");
  EXPECT_EQ(list->item(0)->data(Qt::UserRole).toInt(), 1);
  EXPECT_EQ(list->item(1)->data(Qt::UserRole).toInt(), 0);
  manager->GetAccount(0)->SetState(en::masRegistering);
  manager->GetAccount(0)->SetState(en::masRegistered);
  EXPECT_EQ(list->item(0)->data(Qt::UserRole).toInt(), 2);
  manager->GetAccount(0)->SetState(en::masRegisterError);
  EXPECT_EQ(list->item(0)->data(Qt::UserRole).toInt(), 1);
}

TEST_F(SettingsDialogTest, SettingsDisabledOpensNothing) {
  model.Vars.SettingsEnabled = false;
  EXPECT_EQ(OpenSettings(Context()), nullptr);
  EXPECT_EQ(OpenSettingsDialog(), nullptr);
}

// These functions work on plain strings and rows, so no fixture, store or dialog is needed.
TEST(CodecRanking, RowsFromARanking) {
  struct Case {
    const char* ranking;
    std::string defaults;
    const char* rows;  // + checked, - unchecked
  };
  // The rows start in the order of the defaults, unchecked. Each id in the ranking then moves its
  // row to the place the id has in the list and checks it, or leaves it unchecked when a minus
  // precedes it. For "1999 1070" the unknown id uses up place 0, so 1070 goes to place 1, between
  // 1000 and 1060.
  const Case cases[] = {
      // Listed codecs first in the account's order, the rest unchecked behind.
      {"1040 -1000 1070", kBroadband,
       "+1040 -1000 +1070 -1060 -1020 -1021 -1030 -1022 -1023 -1050 -1080 -1012"},
      {kBroadband.c_str(), kBroadband, "+1000 +1070 +1060 +1020 +1021 +1030 +1022 +1023 +1050 +1080 +1012 +1040"},
      {kNarrowband.c_str(), kBroadband, "+1040 +1080 +1012 +1050 +1022 +1023 +1030 +1021 +1020 +1000 +1070 +1060"},
      {"", "1000 1070", "-1000 -1070"},
      // An id without a row is passed over but takes its place.
      {"1999 1070", "1000 1060 1070", "-1000 +1070 -1060"},
      {"x 1070", "1000 1060 1070", "-1000 +1070 -1060"},
      // A place past the last row leaves the row where it is.
      {"1000 1060 1070 -1000", "1000 1060 1070", "-1000 +1060 +1070"},
      {"1070  1000", "1000 1070", "+1070 +1000"},
      {"-1070", "", ""},
  };
  // In "1000 1060 1070 -1000" the repeated id has place 3, behind the last row at place 2. The row
  // therefore stays first but ends up unchecked: the last mention decides the check mark.
  for (const Case& c : cases) {
    std::string text;
    for (const TCodecRow& r : RankCodecRows(c.ranking, c.defaults)) {
      if (!text.empty()) text += ' ';
      text += (r.checked ? "+" : "-") + std::to_string(r.id);
    }
    EXPECT_EQ(text, c.rows) << c.ranking;
  }
  // The way back: rows are joined in their order with single blanks, and an unchecked row gets a
  // minus. No rows give an empty string.
  EXPECT_EQ(CodecRowsToRanking({{1040, true}, {1000, false}, {1070, true}}), "1040 -1000 1070");
  EXPECT_EQ(CodecRowsToRanking({}), "");
}

TEST_F(SettingsDialogTest, CodecTreeButtonsAndDefaults) {
  WriteAccount(0, "registrar.test", true,
               [](fd::TMyRegistry& s) { s.WriteString("AudioCodecRank", "1040 -1000 1070"); });
  TfrmSettingsEditor& d = Open();
  auto* tree = Find<QTreeWidget>(&d, "TreeAccountAudioCodecRank");
  auto* up = Find<QPushButton>(&d, "btnAccountAudioCodecRankUp");
  auto* down = Find<QPushButton>(&d, "btnAccountAudioCodecRankDown");
  // The stored ranking went through the filter: every codec once.
  // The codecs numbered after the twelve first ones (G.722, G.722.1, G.728)
  // are rows like the others.
  EXPECT_EQ(RowTexts(tree),
            (std::vector<std::string>{"+iLBC", "-G711a", "+G711u", "+G722", "+G722.1", "+G723", "+G726.40", "+G726.32",
                                      "+G726.24", "+G726.16", "+GSM", "+Speex", "+PCM", "+G729a", "+G728"}));
  // The first row is current when the page opens, so Up is disabled and Down enabled. The buttons
  // must follow the current row as it moves.
  EXPECT_EQ(tree->currentItem(), tree->topLevelItem(0));
  EXPECT_FALSE(up->isEnabled());
  EXPECT_TRUE(down->isEnabled());
  QTest::mouseClick(down, Qt::LeftButton);
  EXPECT_EQ(tree->indexOfTopLevelItem(tree->currentItem()), 1);
  EXPECT_TRUE(up->isEnabled());
  // The move is written into the account copy at once, without waiting for OK. The row has taken
  // its check mark along: 1000 is now first and still carries its minus.
  EXPECT_EQ(d.AccountRecords()[0].audioCodecRank,
            "-1000 1040 1070 1010 1011 1012 1020 1021 1022 1023 1030 1050 1060 1080 1081");
  // The last of fifteen rows, codec 1081. Moving it up swaps it with 1080, so it is at index 13
  // when it is unchecked afterwards.
  tree->setCurrentItem(tree->topLevelItem(14));
  EXPECT_TRUE(up->isEnabled());
  EXPECT_FALSE(down->isEnabled());
  QTest::mouseClick(up, Qt::LeftButton);
  EXPECT_EQ(d.AccountRecords()[0].audioCodecRank,
            "-1000 1040 1070 1010 1011 1012 1020 1021 1022 1023 1030 1050 1060 1081 1080");
  // Switched off and moved, a newer codec is stored like the others.
  tree->topLevelItem(13)->setCheckState(0, Qt::Unchecked);
  EXPECT_EQ(d.AccountRecords()[0].audioCodecRank,
            "-1000 1040 1070 1010 1011 1012 1020 1021 1022 1023 1030 1050 1060 -1081 1080");

  Find(&d, "TabSheetWsAccount")->findChild<QTabWidget*>()->setCurrentIndex(2);
  test::SaveScreenshot(&d, "settings_codec_page");
  // A preset replaces both order and check marks. The two codecs unchecked before, 1000 and 1081,
  // must be on again, which is why each row is tested for a plus.
  Find<QAction>(&d, "mnu_aac_narrowband")->trigger();
  EXPECT_EQ(d.AccountRecords()[0].audioCodecRank, kNarrowband + kNewerCodecs);
  EXPECT_EQ(RowTexts(tree).front(), "+iLBC");
  for (const std::string& row : RowTexts(tree)) EXPECT_EQ(row[0], '+');
  Find<QAction>(&d, "mnu_aac_broadband")->trigger();
  EXPECT_EQ(d.AccountRecords()[0].audioCodecRank, kBroadband + kNewerCodecs);
  dialog.reset();

  // One codec only: no move either way.
  {
    fd::TStoreKeyGuard keep(store);
    // The key exists since SetUp, so it is opened without creating it. Only 1070 stays enabled,
    // and the stored ranking with its other codecs must shrink to that one row.
    ASSERT_TRUE(store.OpenKey("\\System\\Codecs\\", false));
    for (const char* codec : kAllCodecs) store.WriteBool(codec, std::string(codec) == "1070");
  }
  TfrmSettingsEditor& one = Open();
  auto* oneTree = Find<QTreeWidget>(&one, "TreeAccountAudioCodecRank");
  EXPECT_EQ(RowTexts(oneTree), std::vector<std::string>{"+G711u"});
  EXPECT_FALSE(Find(&one, "btnAccountAudioCodecRankUp")->isEnabled());
  EXPECT_FALSE(Find(&one, "btnAccountAudioCodecRankDown")->isEnabled());
}

}  // namespace
}  // namespace quorix::ui

namespace quorix::ui {
namespace {

// Records what would be opened instead of starting a browser.
class RecordingOpener final : public fd::TDesktopOpener {
 public:
  // Returning true tells the caller that the address was opened, so no failure is handled as a
  // side effect.
  bool Open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

TEST_F(SettingsDialogTest, HintLinksOpenOnlyWebAddressesOfTheUrlList) {
  fd::TMyUrlHelper urls(&store, &model.Vars);
  // The list has one web address and one file address; a third name, "Missing", is not in it. Only
  // the first may reach the opener.
  urls.Ini().SetText("[URLS]\nHelp=https://help.example.test/accounts\nLocal=file:///etc/passwd\n");
  // The model just borrows the helper, which is a local object here. The pointer is set back to
  // null at the end of the test, because the model and the dialog outlive it.
  model.UrlHelper = &urls;
  RecordingOpener opener;
  // The opener is set for the whole program, so it must be removed before this local object goes
  // out of scope; later tests would otherwise call a destroyed one.
  fd::SetDesktopOpener(&opener);
  TfrmSettingsEditor& d = Open();
  auto* hint = Find<QLabel>(&d, "lblAccountsAdvHint");
  // A link carries the name of an entry and not the address itself; the handler looks the name up
  // in the list. The signal stands for a click on the link.
  for (const char* name : {"Help", "Local", "Missing"}) emit hint->linkActivated(name);
  fd::SetDesktopOpener(nullptr);
  model.UrlHelper = nullptr;
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://help.example.test/accounts"});
}

}  // namespace
}  // namespace quorix::ui

namespace quorix::ui {
namespace {

// Return in any field of the account presses OK, never "Clear account":
// what the user typed is saved and the stored account stays whole. The
// buttons of the page take Return only while they have the focus, and
// "Clear account" asks first; No, and Cancel after Yes, keep the account.
TEST_F(SettingsDialogTest, ReturnInAnAccountFieldPressesOkAndClearingAsksFirst) {
  WriteAccount(0, "registrar.test");
  // The list mixes line edits, spin boxes and combo boxes, since each kind of control may handle
  // Return in its own way before the dialog sees it.
  const char* const fields[] = {"cmbAccountActive",      "txtAccountProxyName",          "txtAccountDomainRealm",
                                "txtAccountProxyServer", "spinAccountProxyPort",         "txtAccountOutboundProxy",
                                "spinAccountOutboundProxyPort", "txtAccountDisplayname", "txtAccountUsername",
                                "txtAccountPassword",    "txtAccountAuthUser"};
  for (const char* field : fields) {
    SCOPED_TRACE(field);
    TfrmSettingsEditor* d = OpenForReal();
    ASSERT_NE(d, nullptr);
    // Focus is given only within an active window, and the default button is reached through the
    // focused control, so the window must be active before the key is sent.
    ASSERT_TRUE(test::ActivateWindow(d));
    Find(d, field)->setFocus();
    // An "x" is added in the plain text fields only. The password field is left out by its echo
    // mode, so the stored password can be compared exactly; spin boxes and combo boxes are no line
    // edits and fail the cast.
    if (auto* edit = qobject_cast<QLineEdit*>(Find(d, field)); edit && edit->echoMode() == QLineEdit::Normal)
      QTest::keyClicks(edit, "x");
    // The key goes to the widget that has the focus at that moment, as a real key press would.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(OpenSettingsDialog(), nullptr) << "Return did not press OK";
    const en::TAccountSettings r = Stored(0);
    EXPECT_TRUE(r.enabled);
    // Only the beginning is compared, because the field under test has gained its "x": the server
    // may now read "registrar.testx". An account emptied by mistake would fail the check.
    EXPECT_EQ(r.server.rfind("registrar.test", 0), 0u) << r.server;
    EXPECT_EQ(r.userName.rfind("alice0", 0), 0u) << r.userName;
    EXPECT_EQ(r.password, "s3cret-pw-0");
    QPointer<TfrmSettingsEditor> gone(d);
    ASSERT_TRUE(WaitFor([&] { return gone.isNull(); }));
    // Removes the added "x" again, so the next field starts with the original server and user
    // name.
    WriteAccount(0, "registrar.test");
  }

  TfrmSettingsEditor* d = OpenForReal();
  ASSERT_TRUE(test::ActivateWindow(d));
  auto* clear = Find<QPushButton>(d, "btnClearAccount");
  // Return in a field presses the default button. OK must therefore be the default, and the clear
  // button must not take over that role.
  EXPECT_TRUE(d->btnOK->isDefault());
  EXPECT_FALSE(clear->isDefault());
  clear->click();
  TMessageForm* ask = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (ask = test::ShownMessageBox()) != nullptr; }));
  // The first account is account 1 to a person.
  EXPECT_EQ(ask->Message->text(), LangText("SettingsDialog", "strClearAccountAsk").arg(1));
  EXPECT_EQ(Find<QLineEdit>(d, "txtAccountProxyServer")->text(), "registrar.test") << "cleared before the answer";
  // No is the default and has the focus: Return keeps the account.
  auto* no = ask->findChild<QPushButton*>(MsgButtonInfo(mbNo).name);
  EXPECT_EQ(ask->DefaultButton, no);
  EXPECT_TRUE(no->isDefault());
  EXPECT_TRUE(WaitFor([&] { return no->hasFocus(); }));
  // The key is sent as a real one where the platform allows it, with the closing of the box as the
  // sign that it arrived. It needs the wait for the focus above, or it could go to the dialog
  // behind.
  test::PressKey("Return", Qt::Key_Return, Qt::NoModifier, [&] { return test::ShownMessageBox() == nullptr; });
  ASSERT_TRUE(WaitFor([&] { return test::ShownMessageBox() == nullptr; }));
  EXPECT_EQ(Find<QLineEdit>(d, "txtAccountProxyServer")->text(), "registrar.test");
  EXPECT_EQ(Find<QComboBox>(d, "cmbAccountActive")->currentIndex(), 1);
  // The focused button takes Return: asked again, and Yes clears.
  clear->setFocus();
  QTest::keyClick(clear, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return (ask = test::ShownMessageBox()) != nullptr; }));
  test::SaveScreenshot(ask, "settings_clear_account_asks");
  ask->findChild<QPushButton*>(MsgButtonInfo(mbYes).name)->click();
  EXPECT_TRUE(Find<QLineEdit>(d, "txtAccountProxyServer")->text().isEmpty());
  EXPECT_EQ(Find<QComboBox>(d, "cmbAccountActive")->currentIndex(), 0);
  // Yes has emptied only the dialog's copy. Cancel must drop that too, so the store still holds
  // the account, switched on.
  QTest::mouseClick(d->btnCancel, Qt::LeftButton);
  EXPECT_EQ(Stored(0).server, "registrar.test");
  EXPECT_TRUE(Stored(0).enabled);
}

// A new account typed in is meant to work: it is switched on as soon as it
// has a server or a user name; after "Clear account" too, and also when the
// cleared account had been switched on by the user's own choice before.
TEST_F(SettingsDialogTest, AnAccountTypedAfterAClearIsSwitchedOn) {
  WriteAccount(0, "registrar.test", false);
  TfrmSettingsEditor* d = OpenForReal();
  ASSERT_NE(d, nullptr);
  auto* active = Find<QComboBox>(d, "cmbAccountActive");
  EXPECT_EQ(active->currentIndex(), 0);
  // The user's own choice, then a clear.
  active->setCurrentIndex(1);
  // Setting the index from code does not send this signal; Qt sends it only for a choice by the
  // user. It is sent by hand so that the dialog takes the change for the user's own.
  emit active->activated(1);
  for (const char* first : {"txtAccountProxyServer", "txtAccountUsername"}) {
    SCOPED_TRACE(first);
    // Clearing must also forget that the user made a choice. Otherwise the account would stay off
    // when the new text is typed. Both fields are tried as the first one, each after a fresh
    // clear.
    d->ClearAccount();
    EXPECT_EQ(active->currentIndex(), 0);
    Type(first, "typed.test");
    EXPECT_EQ(active->currentIndex(), 1);
  }
  Type("txtAccountProxyServer", "registrar.test");
  Type("txtAccountUsername", "carol");
  QTest::mouseClick(d->btnOK, Qt::LeftButton);
  EXPECT_TRUE(Stored(0).enabled);
  EXPECT_EQ(Stored(0).userName, "carol");

  // Switched off by the user after typing: it stays off.
  WriteAccount(0, "", false);
  {
    fd::TStoreKeyGuard keep(store);
    ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_0\\", true));
    // WriteAccount gives the account a user name, so it is emptied here. With neither server nor
    // user the slot counts as new, and the first text typed switches it on.
    store.WriteString("Username", "");
  }
  d = OpenForReal();
  active = Find<QComboBox>(d, "cmbAccountActive");
  Type("txtAccountProxyServer", "registrar.test");
  EXPECT_EQ(active->currentIndex(), 1);
  active->setCurrentIndex(0);
  // Now the user's own choice is to switch the account off after it was switched on by typing.
  // That choice wins: the user name typed next must not turn it on again.
  emit active->activated(0);
  Type("txtAccountUsername", "dave");
  EXPECT_EQ(active->currentIndex(), 0);
  QTest::mouseClick(d->btnCancel, Qt::LeftButton);
}

TEST(SettingsPagePlaces, StepsRoundTheEndsAndFromAPlaceNotListed) {
  // A place consists of page, tab and account slot; pages that belong to no account have -1 as
  // their slot. The places need not be adjacent page numbers, since a step goes by position in
  // this list.
  const std::vector<TPagePlace> places = {{0, 0, 0}, {0, 1, 0}, {2, 0, -1}, {2, 1, -1}, {7, 0, -1}};
  const struct {
    // From the last entry a step forward gives 0, and from the first a step back gives 4. A place
    // that is not in the list, such as page 5 or slot 3, enters at the near end: 0 forwards, 4
    // backwards.
    TPagePlace now;
    int step, next;
  } cases[] = {{{0, 0, 0}, 1, 1},   {{0, 1, 0}, 1, 2},  {{7, 0, -1}, 1, 0}, {{0, 0, 0}, -1, 4},
               {{2, 1, -1}, -1, 2}, {{5, 0, -1}, 1, 0}, {{5, 0, -1}, -1, 4}, {{0, 1, 3}, 1, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(StepPagePlace(places, c.now, c.step), c.next) << c.now.page << "/" << c.now.tab << " " << c.step;
  // With no places there is nothing to step to, and -1 says so.
  EXPECT_EQ(StepPagePlace({}, {0, 0, 0}, 1), -1);
}

// Every page is reached from the keyboard in both directions: Tab and
// Shift+Tab go round the dialog without changing the page shown, through
// the page's own controls (the account's fields included); the arrows in a
// page list and Ctrl+Tab / Ctrl+Page Down (Ctrl+Shift+Tab / Ctrl+Page Up
// back) change the page. On a real X server the keys are xdotool's.
TEST_F(SettingsDialogTest, EveryPageIsReachedFromTheKeyboardBothWays) {
  WriteAccount(0, "registrar.test");
  for (const int accounts : {1, 3}) {
    SCOPED_TRACE(accounts);
    model.Vars.MaxProxies = accounts;
    TfrmSettingsEditor* d = OpenForReal();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(test::ActivateWindow(d));
    const std::vector<TPagePlace> places = d->PagePlaces();
    // Three tabs an account, then each global page with its tabs.
    ASSERT_GE(places.size(), size_t(3 * accounts) + 8);
    EXPECT_EQ(places[size_t(3 * accounts)].page, Find<QListWidget>(d, "lbGlobalPages")->item(0)->data(Qt::UserRole).toInt());
    // With one account the list names the tabs of its page; with several it names the accounts.
    // That decides which list the keyboard walk starts from and returns to.
    auto* nav = Find<QListWidget>(d, accounts == 1 ? "lbAccountPages" : "lbProxySelect");
    nav->setFocus();
    ASSERT_TRUE(WaitFor([&] { return nav->hasFocus(); }));
    ASSERT_EQ(d->ShownPagePlace(), places[0]);

    // Ctrl+Tab walks every place in order and round; Ctrl+Page Down too.
    const auto step = [&](const char* xdo, Qt::Key key, Qt::KeyboardModifiers mods, size_t to) {
      // The key counts as handled once the expected place is shown, so a slow reaction is no
      // failure. The result is also returned, and the two long walks stop at the first step that
      // goes wrong.
      const bool went = test::PressKey(xdo, key, mods, [&] { return d->ShownPagePlace() == places[to]; });
      // Where the key went instead: the focus and the window that had it.
      const QWidget* focus = QApplication::focusWidget();
      const QWidget* active = QApplication::activeWindow();
      EXPECT_TRUE(went) << xdo << " to place " << to << ", at page " << d->ShownPagePlace().page << " tab "
                        << d->ShownPagePlace().tab << "; focus on "
                        << (focus ? focus->metaObject()->className() + std::string(" ") +
                                        focus->objectName().toStdString()
                                  : std::string("nothing"))
                        << ", active window "
                        << (active ? active->metaObject()->className() + std::string(" ") +
                                         active->objectName().toStdString()
                                   : std::string("none"));
      return went;
    };
    // A key that did not go where it should leaves every later step
    // wrong: the first tells.
    for (size_t i = 1; i <= places.size(); ++i)
      if (!step(i % 2 ? "ctrl+Tab" : "ctrl+Next", i % 2 ? Qt::Key_Tab : Qt::Key_PageDown, Qt::ControlModifier,
                i % places.size()))
        return;
    // The forward walk ended at place 0, so the first step back must wrap to the last place. The
    // condition tests before it decrements, since an unsigned index cannot drop below zero. Odd
    // places are reached with Ctrl+Shift+Tab, even ones with Ctrl+Page Up.
    for (size_t i = places.size(); i-- > 0;)
      if (!step(i % 2 ? "ctrl+shift+Tab" : "ctrl+Prior", i % 2 ? Qt::Key_Backtab : Qt::Key_PageUp,
                i % 2 ? Qt::ControlModifier | Qt::ShiftModifier : Qt::ControlModifier, i))
        return;

    // On every place, Tab and Shift+Tab go round the whole dialog and back
    // to the list without a jump, meeting a control of the page shown.
    for (size_t at = 0; at < places.size(); ++at) {
      const TPagePlace place = places[at];
      SCOPED_TRACE(std::to_string(place.page) + "/" + std::to_string(place.tab) + "/" + std::to_string(place.slot));
      // The backward walk ended at place 0, which therefore needs no key. After that, one Ctrl+Tab
      // for each round leads to the next place, and the focus may be anywhere on the page when it
      // is pressed.
      if (at > 0) step("ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, at);
      QWidget* page = Find<QStackedWidget>(d, "PageControlWorkSpace")->currentWidget();
      QListWidget* list = place.page == 0 ? nav : Find<QListWidget>(d, "lbGlobalPages");
      list->setFocus();
      ASSERT_TRUE(WaitFor([&] { return list->hasFocus(); }));
      for (const bool forward : {true, false}) {
        bool metPage = false, metOk = false;
        QStringList met;
        // The limit ends the walk if the focus runs in a circle that leaves out the list; the
        // check after the loop then names the controls that were met.
        for (int n = 0; n < 200; ++n) {
          // The old focus is remembered so that the key press can be taken as done when the focus
          // has moved. A control that keeps Tab for itself would hold the user there and fails at
          // once.
          QWidget* before = QApplication::focusWidget();
          ASSERT_TRUE(test::PressKey(forward ? "Tab" : "shift+Tab", forward ? Qt::Key_Tab : Qt::Key_Backtab,
                                     forward ? Qt::NoModifier : Qt::ShiftModifier,
                                     [&] { return QApplication::focusWidget() != before; }))
              << "the focus stayed on " << (before ? before->objectName().toStdString() : "nothing");
          QWidget* now = QApplication::focusWidget();
          // Checked after each key and not just at the end, because a page that changed and
          // changed back would otherwise go unnoticed.
          ASSERT_EQ(d->ShownPagePlace(), place) << "Tab to " << now->objectName().toStdString() << " changed the page";
          met << now->objectName();
          metPage |= page->isAncestorOf(now);
          metOk |= now == d->btnOK;
          if (now == list) break;
        }
        EXPECT_EQ(QApplication::focusWidget(), list) << "never back to the list: " << met.join(" ").toStdString();
        EXPECT_TRUE(metOk);
        // The version page holds only its list of files.
        EXPECT_TRUE(metPage) << met.join(" ").toStdString();
        if (place.page == 0 && place.tab == 0) {
          // Reaching some control of the page is not enough for the first account tab: the fields
          // needed for a registration must each be met, in both directions.
          for (const char* field : {"txtAccountProxyServer", "txtAccountUsername", "txtAccountPassword"})
            EXPECT_TRUE(met.contains(field)) << field << " not reached " << (forward ? "forward" : "backward");
        }
      }
    }
    QTest::mouseClick(d->btnCancel, Qt::LeftButton);
    QPointer<TfrmSettingsEditor> gone(d);
    // The next round opens a dialog with another number of accounts, so this one has to be gone
    // first, not just closed.
    ASSERT_TRUE(WaitFor([&] { return gone.isNull(); }));
  }
  model.Vars.MaxProxies = 1;
}

}  // namespace
}  // namespace quorix::ui
