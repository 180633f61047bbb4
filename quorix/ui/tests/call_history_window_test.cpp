// The history and contacts window on the engine's tables in a folder of its
// own, with the accounts, mailboxes and dialling of a test: the letter tabs,
// the call filters and row colours, the display texts, calling back, the
// account combo and the mailboxes, the banned numbers, and the recordings
// page with its player on the virtual sound card. Also the banned-numbers
// dialog.
#include "quorix/ui/call_history_window.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <cmath>
#include <filesystem>

#include "platform/audio_device.h"
#include "quorix/engine/data_table.h"
#include "quorix/engine/engine_datasets.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/foundation/call_lists.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/banned_dialog.h"
#include "quorix/ui/tests/list_test_support.h"
#include "quorix/ui/tests/phone_fake.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using fd::kEmptyDateTime;
using fd::test::EnvGuard;
using test::WaitFor;

// Each test fills the vectors below, then opens the window through Window(). The window gets
// callbacks rather than copies, so a later change to a vector shows only once the window asks
// again, after an event or a refresh.
class CallHistoryWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    // The window hears account events through this list, so the list must exist before a window is
    // built. TearDown goes the other way round and destroys the window while the list is still
    // there.
    fd::CreateListenerList();
    test::EnglishResources();
  }
  void TearDown() override {
    window.reset();
    fd::FreeListenerList();
  }

  // Builds the window on first use and hands out the same one afterwards. What a test stores
  // before its first call is there when the window fills its pages; what it stores later tests how
  // the window follows changes.
  TfrmCallHistoryContacts& Window() {
    if (!window) {
      TCallHistoryWindowContext c;
      c.title = "Quorix";
      c.datasets = &data;
      c.banned.numbers = [this] { return banned; };
      // Notes the number and takes every equal entry out of the vector, so the next reading of the
      // list no longer holds it. The tests compare the recorded numbers with the ones they chose.
      c.banned.unban = [this](const std::string& number) {
        unbanned.push_back(number);
        std::erase(banned, number);
      };
      c.accounts = [this] { return accounts; };
      c.mailboxes = [this] { return boxes; };
      // Only slot 1 has a mailbox number. A call to "*86" therefore proves that the window asked
      // for the slot of the chosen row and not for the row's index.
      c.mailboxNumber = [](int slot) { return slot == 1 ? std::string("*86") : std::string(); };
      c.makeCall = [this](const std::string& target, int slot) { dialled.emplace_back(target, slot); };
      c.ringDevice = [] { return 1; };
      window = std::make_unique<TfrmCallHistoryContacts>(std::move(c));
      window->resize(900, 560);
    }
    return *window;
  }
  // viewRow counts the rows the grid shows after filtering, not the records of the table. The
  // column is the field's index in the table, so the grid's model must keep the table's field
  // order even if the header shows it otherwise.
  QString Cell(int viewRow, const char* field) {
    QAbstractItemModel* m = Window().GridCallHistory->model();
    return m->index(viewRow, data.CallHistory().FieldIndex(field)).data().toString();
  }
  QVariant CellRole(int viewRow, const char* field, int role) {
    QAbstractItemModel* m = Window().GridCallHistory->model();
    return m->index(viewRow, data.CallHistory().FieldIndex(field)).data(role);
  }
  // Reads the model of the list view even while the card view is in front, so one helper checks
  // the letter filter for both.
  std::vector<QString> ListNames() {
    std::vector<QString> out;
    QAbstractItemModel* m = Window().GridContactsList->model();
    for (int r = 0; r < m->rowCount(); ++r)
      out.push_back(m->index(r, data.Contacts().FieldIndex("strLastName")).data().toString());
    return out;
  }
  // File names in the order shown. They come from kFileRole because the text of column 0 is the
  // kind of recording, not its name.
  std::vector<QString> Recordings() {
    std::vector<QString> out;
    for (int i = 0; i < Window().ListViewRecordings->topLevelItemCount(); ++i)
      out.push_back(
          Window().ListViewRecordings->topLevelItem(i)->data(0, TfrmCallHistoryContacts::kFileRole).toString());
    return out;
  }
  // Finds a row by file name, or gives nullptr when the file is not listed. The tests look rows up
  // again after a deletion instead of relying on their old positions.
  QTreeWidgetItem* Recording(const QString& name) {
    for (int i = 0; i < Window().ListViewRecordings->topLevelItemCount(); ++i)
      if (Window().ListViewRecordings->topLevelItem(i)->data(0, TfrmCallHistoryContacts::kFileRole).toString() == name)
        return Window().ListViewRecordings->topLevelItem(i);
    return nullptr;
  }
  std::string Path(const std::string& name) const { return dir.path() + "/" + name; }

  // The order of these members matters: the folder comes first because the lists and the tables
  // are built on its path, and data is built from both lists. Destruction runs backwards, so the
  // folder outlasts everything that works in it.
  fd::test::TempDir dir{"qx-history-window"};
  fd::TMyCallHistoryList list{dir.path()};
  fd::TMyRecordingList recordings{dir.path()};
  en::TEngineDatasets data{list, recordings, dir.path()};
  std::vector<std::string> banned;
  std::vector<std::string> unbanned;
  std::vector<TAccountRecord> accounts;
  std::vector<TMailboxInfo> boxes;
  std::vector<std::pair<std::string, int>> dialled;
  std::unique_ptr<TfrmCallHistoryContacts> window;
};

// The contacts are appended out of alphabetical order on purpose: Baker is record 0 but third in
// the sorted view. This tells record numbers and view positions apart further down.
TEST_F(CallHistoryWindowTest, LetterTabsFilterBothViews) {
  data.Contacts().Append({{"strLastName", "Baker"}, {"strFirstName", "Ann"}, {"strPhone1", "030 1"}});
  data.Contacts().Append({{"strLastName", "7eleven"}, {"strPhone2", "0800 7"}});
  data.Contacts().Append({{"strLastName", "0815 Service"}});
  data.Contacts().Append({{"strLastName", "baxter"}});
  TfrmCallHistoryContacts& w = Window();
  struct Case {
    int tab;
    std::vector<QString> shown;
  };
  // Tab 0 shows everyone, tab 1 names that start with a digit, and the letters follow from tab 2.
  // A letter's tab is its place in the alphabet counted from zero plus 2: B is 1 + 2 = 3, Y is 24
  // + 2 = 26, Z is 27.
  const Case cases[] = {
      {1, {"0815 Service", "7eleven"}},
      {3, {"Baker", "baxter"}},  // "B": either case
      {0, {"0815 Service", "7eleven", "Baker", "baxter"}},
      {26, {}},  // "Y"
  };
  ASSERT_EQ(w.TabControlLetters->count(), TfrmCallHistoryContacts::kLetterTabs);
  EXPECT_EQ(w.TabControlLetters->tabText(1), "123");
  EXPECT_EQ(w.TabControlLetters->tabText(27), "Z");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    w.TabControlLetters->setCurrentIndex(c.tab);
    EXPECT_EQ(ListNames(), c.shown);
    // The card shows a contact of the filter, or none.
    const QString card = w.findChild<QLineEdit*>("edtCard_strLastName")->text();
    // Changing the tab moves the card to the first contact of the new filter. With an empty filter
    // the card is blanked and disabled, so nothing can be typed into a contact that is not shown.
    EXPECT_EQ(card, c.shown.empty() ? QString() : c.shown.front());
    EXPECT_EQ(w.CardView->isEnabled(), !c.shown.empty());
  }
  // Walking the cards; the numbers of the one shown are offered.
  w.TabControlLetters->setCurrentIndex(0);
  // SelectContact takes the record number, while the navigator walks the sorted view. From Baker,
  // third in view, one step back is 7eleven, although that is record 1 and Baker is record 0.
  w.SelectContact(0);  // Baker
  EXPECT_EQ(w.lblCardDesignation->text(), "Baker, Ann");
  EXPECT_EQ(w.cmbNumbers->count(), 1);
  EXPECT_EQ(w.cmbNumbers->currentText(), "030 1");
  w.NavigatorContacts->findChild<QAction*>("navPrior")->trigger();
  EXPECT_EQ(w.findChild<QLineEdit*>("edtCard_strLastName")->text(), "7eleven");
  EXPECT_EQ(w.cmbNumbers->currentText(), "0800 7");
  w.NavigatorContacts->findChild<QAction*>("navLast")->trigger();
  EXPECT_EQ(w.findChild<QLineEdit*>("edtCard_strLastName")->text(), "baxter");
  // Only phone fields with text are offered: Baker has one, 7eleven has its number in strPhone2
  // alone, and baxter has none, which must leave no number over from the card before.
  EXPECT_EQ(w.cmbNumbers->count(), 0);
  w.SetContactView(1);
  EXPECT_EQ(w.ContactViews->currentWidget(), w.GridContactsList);
  // The list's headers read as the card's labels.
  const int last = data.Contacts().FieldIndex("strLastName");
  EXPECT_EQ(w.GridContactsList->model()->headerData(last, Qt::Horizontal).toString(),
            LangText("Contacts", "strLastName"));
  test::SaveScreenshot(&w, "history_contacts_list");
  w.SetContactView(0);
  test::SaveScreenshot(&w, "history_contacts_card");
}

TEST_F(CallHistoryWindowTest, CardEditsPostAndTheNavigatorInsertsAndDeletes) {
  data.Contacts().Append({{"strLastName", "Baker"}});
  // Until something is chosen the window remembers slot 0. Here that slot is enabled and listed,
  // so the call further down is expected on slot 0 without a choice in the combo.
  accounts = {{0, true, "Home", "", ""}};
  TfrmCallHistoryContacts& w = Window();
  w.RefreshAccounts();
  w.show();
  auto* phone3 = w.findChild<QLineEdit*>("edtCard_strPhone3");
  phone3->setFocus();
  // setText does not emit textEdited, which Qt keeps for typing. The post must therefore pick up
  // this text without counting on that signal.
  phone3->setText("0171 555");
  w.NavigatorContacts->findChild<QAction*>("navPost")->trigger();
  EXPECT_EQ(data.Contacts().Text(0, "strPhone3"), "0171 555");
  // Posting also derives fields: the preview is built from the phone number, and the number combo
  // is filled again at once, so the new number can be dialled without leaving the card.
  EXPECT_EQ(data.Contacts().Text(0, "strPreview"), "[0171 555]");
  EXPECT_EQ(w.cmbNumbers->currentText(), "0171 555");
  ASSERT_TRUE(w.btnDial->isEnabled());
  QTest::mouseClick(w.btnDial, Qt::LeftButton);
  ASSERT_EQ(dialled.size(), 1u);
  EXPECT_EQ(dialled[0], std::make_pair(std::string("0171 555"), 0));

  // Insert adds the record straight away, before anything is posted, so the table already counts
  // two. The new record goes to the end of the table as record 1, though "Adams" sorts before
  // "Baker" in the view.
  w.NavigatorContacts->findChild<QAction*>("navInsert")->trigger();
  EXPECT_EQ(data.Contacts().RecordCount(), 2);
  auto* last = w.findChild<QLineEdit*>("edtCard_strLastName");
  last->setText("Adams");
  w.NavigatorContacts->findChild<QAction*>("navPost")->trigger();
  // Without a first name the designation is the last name alone, with no comma, unlike "Baker,
  // Ann".
  EXPECT_EQ(data.Contacts().Text(1, "strDesignation"), "Adams");
  EXPECT_EQ(w.CurrentContact(), 1);
  // Deletes the current contact, record 1, and not the first of the view by position. The trigger
  // returns with the record gone, so no question may wait for an answer here.
  w.NavigatorContacts->findChild<QAction*>("navDelete")->trigger();
  ASSERT_EQ(data.Contacts().RecordCount(), 1);
  EXPECT_EQ(data.Contacts().Text(0, "strLastName"), "Baker");
}

TEST_F(CallHistoryWindowTest, TheAccountComboListsEnabledSlotsAndKeepsTheChoice) {
  // One account for each case: slot 0 is disabled and left out, slot 1 has no name and reads as
  // user@host, and slot 2 shows its name although it has a user and a host too.
  accounts = {{0, false, "Off", "", ""}, {1, true, "", "bob", "pbx.example"}, {2, true, "Work", "x", "y"}};
  TfrmCallHistoryContacts& w = Window();
  w.RefreshAccountCombo();
  ASSERT_EQ(w.cmbAccounts->count(), 2);
  EXPECT_EQ(w.cmbAccounts->itemText(0), "bob@pbx.example");
  EXPECT_EQ(w.cmbAccounts->itemText(1), "Work");
  // Nothing chosen remembers slot 0, which is not listed.
  EXPECT_EQ(w.cmbAccounts->currentIndex(), -1);
  w.cmbAccounts->setCurrentIndex(1);
  w.RefreshAccountCombo();
  EXPECT_EQ(w.cmbAccounts->currentIndex(), 1);
  // Each entry carries its slot as data. Index and slot differ here because slot 0 is missing:
  // entry 1 is slot 2. Code that dials must take the data, not the index.
  EXPECT_EQ(w.cmbAccounts->currentData().toInt(), 2);
  // With neither a name nor a user the text is empty; the host alone does not make "@host".
  EXPECT_EQ(AccountComboText({3, true, "", "", "host"}), "");
}

// One call for each kind the window tells apart: answered, outgoing and connected, missed with a
// voice message, and not reached. The checks below use their row numbers 0 to 3, so another call
// or another start time would shift them.
TEST_F(CallHistoryWindowTest, CallRowsFilterColourAndReadAsTheyShould) {
  using test::DaysAgo;
  const std::string message = "00112233445566778899AABBCCDDEEFF";
  // Newest first: created one minute apart.
  test::StoreCall(data, dir.path(), false, "Ann (+491234)", DaysAgo(0, 0, 0, 10), DaysAgo(0, 0, 0, 15),
                  DaysAgo(0, 0, 1, 14), 2);  // answered, 0:59
  // Times are counted in days, so seconds are divided by 86400. 3723 seconds are 3600 + 120 + 3,
  // which must read as 1:02:03.
  test::StoreCall(data, dir.path(), true, "300", DaysAgo(0, 0, 0, 9), DaysAgo(0, 0, 0, 9),
                  DaysAgo(0, 0, 0, 9) + 3723 / 86400.0, 1);  // 1:02:03
  test::StoreCall(data, dir.path(), false, "Eve", DaysAgo(1, 9, 0, 0), kEmptyDateTime, kEmptyDateTime, 0, message,
                  "sip:mailbox@pbx");  // a voice message, yesterday
  test::StoreCall(data, dir.path(), true, "", DaysAgo(1, 8, 0, 0), kEmptyDateTime, kEmptyDateTime);  // not reached
  TfrmCallHistoryContacts& w = Window();
  w.PageControl->setCurrentWidget(w.TabSheetCallHistory);
  w.show();
  // The colours and column widths checked below need a window that is really laid out and painted,
  // so the test waits until it is on screen.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QAbstractItemModel* m = w.GridCallHistory->model();
  ASSERT_EQ(m->rowCount(), 4);
  EXPECT_EQ(Cell(0, "RemoteParty"), "Ann (+491234)");
  EXPECT_EQ(w.FocusedCall(), 0);  // the newest is focused

  // Texts: today's times alone, yesterday's with the date.
  EXPECT_EQ(Cell(0, "CreatedTime"), DateTimeDisplayText(DaysAgo(0, 0, 0, 10)));
  EXPECT_FALSE(Cell(0, "CreatedTime").contains(QLocale().toString(QDate::currentDate(), QLocale::ShortFormat)));
  // The date is written in the locale of the loaded language texts, not the system's, because the
  // display texts are expected to use that one.
  const QString yesterday =
      fd::LanguageTexts().GetGlobals().Locale.toString(QDate::currentDate().addDays(-1), QLocale::ShortFormat);
  EXPECT_TRUE(Cell(2, "CreatedTime").startsWith(yesterday)) << Cell(2, "CreatedTime").toStdString();
  // The duration runs from the connection to the end, not from the start of ringing: from second
  // 15 to 1 minute 14 is 59 seconds. Counted from the creation at second 10 it would be 1:04.
  EXPECT_EQ(Cell(0, "Duration"), "0:59");
  EXPECT_EQ(Cell(1, "Duration"), "1:02:03");
  // A call that was never connected has no connection time, so its cell is free to say where the
  // call was forwarded. Without a forwarding address, as in row 3, it stays empty.
  EXPECT_EQ(Cell(2, "ConnectedTime"), "-> sip:mailbox@pbx");
  EXPECT_EQ(Cell(3, "ConnectedTime"), "");
  EXPECT_EQ(Cell(2, "DisconnectedTime"), "");
  // Rows 0 and 2 are both incoming calls but show different pictures, because row 2 was missed and
  // left a message. The direction alone does not decide the picture.
  EXPECT_EQ(CellRole(2, "CallTypeInt", TfrmCallHistoryContacts::kPictureRole).toInt(), 2);
  EXPECT_EQ(CellRole(1, "CallTypeInt", TfrmCallHistoryContacts::kPictureRole).toInt(), 1);
  EXPECT_EQ(CellRole(0, "CallTypeInt", TfrmCallHistoryContacts::kPictureRole).toInt(), 0);
  // The missed calls not yet seen are bold.
  EXPECT_TRUE(CellRole(2, "RemoteParty", Qt::FontRole).value<QFont>().bold());
  EXPECT_FALSE(CellRole(0, "RemoteParty", Qt::FontRole).value<QFont>().bold());

  // The colours as drawn, away from any text and the selection.
  w.GridCallHistory->clearSelection();
  w.GridCallHistory->setCurrentIndex(QModelIndex());
  const QImage shot = w.GridCallHistory->viewport()->grab().toImage();
  const auto colourOf = [&](int row) {
    const QRect r = w.GridCallHistory->visualRect(m->index(row, data.CallHistory().FieldIndex("DisconnectedTime")));
    return QColor(shot.pixel(r.right() - 3, r.top() + 2));
  };
  // The colour depends on the call type and on whether the call was connected. Rows 1 and 3 are
  // both of type 1 and differ only in the second argument; the missed call counts as type -1, not
  // 0.
  EXPECT_EQ(colourOf(0), TfrmCallHistoryContacts::RowColour(0, true));    // light green
  EXPECT_EQ(colourOf(1), TfrmCallHistoryContacts::RowColour(1, true));    // money green
  EXPECT_EQ(colourOf(2), TfrmCallHistoryContacts::RowColour(-1, false));  // rose
  EXPECT_EQ(colourOf(3), TfrmCallHistoryContacts::RowColour(1, false));   // cream
  EXPECT_NE(colourOf(0), colourOf(2));
  EXPECT_NE(colourOf(1), colourOf(3));
  test::SaveScreenshot(&w, "history_calls_all");
  // Yesterday's start times show whole, in the bold of the unseen missed
  // call too; a forwarding address the column cuts says itself whole.
  QFont bold = w.GridCallHistory->font();
  bold.setBold(true);
  // A cell's text has the column less the style's margins on either side
  // and the grid line, and is cut when its fractional width is wider.
  const int textMargins =
      2 * (w.GridCallHistory->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, w.GridCallHistory) + 1) + 1;
  // The width left for text in a column. With a style margin of 2 the deduction is 2 * (2 + 1) + 1
  // = 7 pixels, so a column of 150 pixels has room for 143.
  const auto room = [&](const char* field) {
    return w.GridCallHistory->columnWidth(data.CallHistory().FieldIndex(field)) - textMargins;
  };
  // Every row is measured in bold, the wider case. Widths are rounded up because a text of 96.2
  // pixels does not fit into 96.
  for (int r = 0; r < m->rowCount(); ++r)
    EXPECT_GE(room("CreatedTime"), std::ceil(QFontMetricsF(bold).horizontalAdvance(Cell(r, "CreatedTime"))))
        << Cell(r, "CreatedTime").toStdString();
  // An unseen missed call, the one bold row, has no connection and no end.
  for (const char* field : {"ConnectedTime", "DisconnectedTime"})
    EXPECT_GE(room(field), std::ceil(QFontMetricsF(w.GridCallHistory->font()).horizontalAdvance(Cell(0, field))))
        << field;
  EXPECT_EQ(CellRole(2, "ConnectedTime", Qt::ToolTipRole).toString(), "-> sip:mailbox@pbx");
  EXPECT_EQ(CellRole(0, "RemoteParty", Qt::ToolTipRole).toString(), "Ann (+491234)");
  EXPECT_FALSE(CellRole(3, "RemoteParty", Qt::ToolTipRole).isValid()) << "an empty cell has no tip";

  // The filter tabs.
  const std::pair<int, std::vector<QString>> filters[] = {
      {TfrmCallHistoryContacts::hfIncoming, {"Ann (+491234)"}},
      {TfrmCallHistoryContacts::hfOutgoing, {"300"}},
      {TfrmCallHistoryContacts::hfMissed, {"Eve"}},
      {TfrmCallHistoryContacts::hfNotReached, {""}},
      {TfrmCallHistoryContacts::hfAll, {"Ann (+491234)", "300", "Eve", ""}},
  };
  // hfAll comes last so that the grid shows all four calls again. The steps after the loop focus
  // rows 0 and 3 and would meet other calls, or none, under a filter.
  for (const auto& [tab, shown] : filters) {
    SCOPED_TRACE(tab);
    w.TabControlFilter->setCurrentIndex(tab);
    std::vector<QString> rows;
    for (int r = 0; r < m->rowCount(); ++r) rows.push_back(Cell(r, "RemoteParty"));
    EXPECT_EQ(rows, shown);
    if (tab == TfrmCallHistoryContacts::hfMissed) test::SaveScreenshot(&w, "history_calls_missed");
  }

  // Calling back: the number in brackets, "+" as "00", on the row's slot.
  w.FocusCall(0);
  EXPECT_TRUE(w.navCallBack->isEnabled());
  w.navCallBack->trigger();
  // The Return key is a second way to the same call, so it must add an equal entry: the bracketed
  // "+491234" becomes "00491234", on slot 2, which was stored with the call.
  QTest::keyClick(w.GridCallHistory, Qt::Key_Return);
  ASSERT_EQ(dialled.size(), 2u);
  EXPECT_EQ(dialled[0], std::make_pair(std::string("00491234"), 2));
  EXPECT_EQ(dialled[1], dialled[0]);
  // No remote party: nothing to call back.
  w.FocusCall(3);
  EXPECT_FALSE(w.navCallBack->isEnabled());
  // Calls the method directly, past the disabled action. The check for an empty number must
  // therefore be in the method too, since a key press does not go through the action's state.
  w.DialFocusedCall();
  EXPECT_EQ(dialled.size(), 2u);

  // Closing clears the bold of the missed call.
  w.close();
  // Closing marks missed calls as seen in the table as well as in the view, so the call is not
  // bold the next time the window opens.
  EXPECT_FALSE(CellRole(2, "RemoteParty", Qt::FontRole).value<QFont>().bold());
  EXPECT_EQ(data.CallHistory().Value(2, "DummyFlag").toInt(), 0);
}

// The time columns widened for a past day's date still leave every column
// in view at the window's first width, the narrowest the program opens it
// with (no sideways scrolling to reach the duration).
TEST_F(CallHistoryWindowTest, TheCallColumnsFitTheWindowsFirstWidth) {
  constexpr int kFirstWidth = 720, kFirstHeight = 520;
  TfrmCallHistoryContacts& w = Window();
  w.resize(kFirstWidth, kFirstHeight);
  w.PageControl->setCurrentWidget(w.TabSheetCallHistory);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Delivers the layout requests still queued, so that the columns and the viewport have their
  // final widths before they are compared.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QHeaderView* header = w.GridCallHistory->horizontalHeader();
  // The header's length is the sum of all column widths. As long as it does not exceed the
  // viewport, no horizontal scrolling is needed.
  EXPECT_LE(header->length(), w.GridCallHistory->viewport()->width());
  const int duration = data.CallHistory().FieldIndex("Duration");
  // Guards against meeting the limit above by squeezing the last column: Duration must still have
  // room for its own title.
  EXPECT_GE(header->sectionSize(duration),
            header->fontMetrics().horizontalAdvance(header->model()->headerData(duration, Qt::Horizontal).toString()));
}

TEST_F(CallHistoryWindowTest, CallBackNumbers) {
  // Text in brackets wins over the name before it, a leading "+" becomes "00", and anything
  // without brackets is dialled as it stands, SIP addresses included. An empty party gives an
  // empty number, which the window takes as nothing to call.
  const std::pair<const char*, const char*> rows[] = {
      {"Ann (+491234)", "00491234"}, {"300", "300"}, {"bob@pbx.example", "bob@pbx.example"},
      {"Bob (bob@pbx)", "bob@pbx"},  {"", ""},
  };
  for (const auto& [remote, number] : rows) EXPECT_EQ(CallBackNumber(remote), number) << remote;
  EXPECT_EQ(CallDurationText(59 / 86400.0), "0:59");
  EXPECT_EQ(CallDurationText(3723 / 86400.0), "1:02:03");
  // Hours run on past a day instead of wrapping to 1:00:00. A negative span, an end before the
  // start, is shown as 0:00.
  EXPECT_EQ(CallDurationText(25.0 / 24), "25:00:00");
  EXPECT_EQ(CallDurationText(-1), "0:00");
}

TEST_F(CallHistoryWindowTest, MailboxesFollowTheAccountEventsAndCallTheirNumber) {
  // Slot 0 is not registered and gets no row, so the first row belongs to slot 1. Row index and
  // slot differ on purpose, to catch code that mixes them up.
  boxes = {{0, false, "Proxy 1 - a", 1, 0}, {1, true, "Proxy 2 - b", 3, 7}};
  TfrmCallHistoryContacts& w = Window();
  // Built when the window is made, not only at the next event.
  ASSERT_EQ(w.ListViewMWI->topLevelItemCount(), 1);
  EXPECT_EQ(w.ListViewMWI->topLevelItem(0)->text(0), "Proxy 2 - b");
  EXPECT_EQ(w.ListViewMWI->topLevelItem(0)->text(1), "3");
  EXPECT_EQ(w.ListViewMWI->topLevelItem(0)->text(2), "7");
  EXPECT_FALSE(w.btnCallMWI->isEnabled());
  w.ListViewMWI->topLevelItem(0)->setSelected(true);
  EXPECT_TRUE(w.btnCallMWI->isEnabled());
  boxes[1].newMessages = 4;
  // Changing the vector alone shows nothing; the event makes the window read the mailboxes again.
  // The broadcast has reached the window by the time it returns, so the next line can check
  // without waiting.
  fd::BroadcastEvent(fd::leAccountMessagesChanged, nullptr, 1);
  ASSERT_EQ(w.ListViewMWI->topLevelItemCount(), 1);
  EXPECT_EQ(w.ListViewMWI->topLevelItem(0)->text(1), "4");
  EXPECT_TRUE(w.ListViewMWI->topLevelItem(0)->isSelected());  // the slot stays chosen
  QTest::mouseClick(w.btnCallMWI, Qt::LeftButton);
  ASSERT_EQ(dialled.size(), 1u);
  // The call goes to the number of slot 1 and out on slot 1, though the chosen row is row 0.
  EXPECT_EQ(dialled[0], std::make_pair(std::string("*86"), 1));
  // Another event type changes nothing; none registered empties the list.
  boxes[1].registered = false;
  fd::BroadcastEvent(fd::leCallStateChanged, nullptr, 0);
  EXPECT_EQ(w.ListViewMWI->topLevelItemCount(), 1);
  fd::BroadcastEvent(fd::leAccountStateChanged, nullptr, 1);
  EXPECT_EQ(w.ListViewMWI->topLevelItemCount(), 0);
  EXPECT_FALSE(w.btnCallMWI->isEnabled());
}

TEST_F(CallHistoryWindowTest, BannedNumbersGoByTheirValue) {
  banned = {"100", "200", "300"};
  TfrmCallHistoryContacts& w = Window();
  ASSERT_EQ(w.ListViewBanned->topLevelItemCount(), 3);
  w.ListViewBanned->setCurrentItem(w.ListViewBanned->topLevelItem(1));
  // The list changed elsewhere since it was shown: "200" is what goes.
  banned.erase(banned.begin());
  // With Shift held the Delete key must remove nothing; only the plain key does.
  QTest::keyClick(w.ListViewBanned, Qt::Key_Delete, Qt::ShiftModifier);
  EXPECT_TRUE(unbanned.empty());
  QTest::keyClick(w.ListViewBanned, Qt::Key_Delete);
  // Row 1 was chosen while the list read 100, 200, 300. By now position 1 holds "300", so deleting
  // by position would lift the wrong ban.
  ASSERT_EQ(unbanned, std::vector<std::string>{"200"});
  // The view is read again after the deletion, so "100", which went elsewhere in the meantime,
  // disappears from it too.
  ASSERT_EQ(w.ListViewBanned->topLevelItemCount(), 1);
  EXPECT_EQ(w.ListViewBanned->topLevelItem(0)->text(0), "300");
  // Nothing chosen: nothing goes.
  w.ListViewBanned->clearSelection();
  // clearSelection leaves the view's current item alone, so the button has to go by the selection,
  // not by the current item.
  QTest::mouseClick(w.btnDeleteBanned, Qt::LeftButton);
  EXPECT_EQ(unbanned.size(), 1u);
}

TEST_F(CallHistoryWindowTest, RecordingsListTheirFilesWithLengthsNewestFirst) {
  // The sound backend and the file its ring device writes to are chosen through the environment,
  // which has to be set before anything is played.
  EnvGuard backend(qx::kAudioBackendEnv, "virtual");
  EnvGuard ring(qx::kVirtualRingEnv, Path("ring-out.wav"));
  // The recordings hold 8000 samples a second, so 75 * 8000 samples last 75 seconds and must be
  // listed as 1:15. The position slider counts in the same samples.
  test::WriteBytes(Path("a.wav"), test::WavImage(75 * 8000));
  // The age in seconds settles the order, not the names or the order of writing: b at 100, d at
  // 200, a at 300, then e and f at three and four days.
  test::SetAge(Path("a.wav"), 300);
  test::WriteVoiceMessage(Path("b.kvm"), test::WavImage(62 * 8000));
  test::SetAge(Path("b.kvm"), 100);
  test::WriteBytes(Path("c.txt"), {1, 2, 3});
  test::WriteBytes(Path("d.wav"), test::SmallRateWav(3725));
  test::SetAge(Path("d.wav"), 200);
  test::WriteBytes(Path("e.WAV"), {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'});
  test::SetAge(Path("e.WAV"), 86400 * 3);
  test::WriteBytes(Path("f.kvm"), {'n', 'o', 't'});
  test::SetAge(Path("f.kvm"), 86400 * 4);
  TfrmCallHistoryContacts& w = Window();
  EXPECT_EQ(Recordings(), (std::vector<QString>{"b.kvm", "d.wav", "a.wav", "e.WAV", "f.kvm"}));
  QTreeWidgetItem* a = Recording("a.wav");
  QTreeWidgetItem* b = Recording("b.kvm");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text(2), "1:15");
  EXPECT_EQ(Recording("d.wav")->text(2), "1:02:05");
  EXPECT_EQ(b->text(2), "1:02");
  EXPECT_EQ(Recording("e.WAV")->text(2), "???");
  EXPECT_EQ(Recording("f.kvm")->text(2), "");  // cannot be deciphered
  EXPECT_EQ(b->text(0), LangText("CallHistory", "strVoiceMailFile"));
  EXPECT_EQ(a->text(0), LangText("CallHistory", "strRecordingFile"));
  EXPECT_EQ(b->data(0, TfrmCallHistoryContacts::kKindRole).toInt(), TfrmCallHistoryContacts::rkVoiceMessage);
  // Today's files show their time only, older ones date and time.
  EXPECT_EQ(a->text(1), DateTimeDisplayText(a->data(0, TfrmCallHistoryContacts::kDateRole).toDouble()));
  EXPECT_NE(Recording("e.WAV")->text(1).size(), a->text(1).size());

  // Announced twice, listed once; another kind of file is not listed.
  w.AddAudioFile("a.wav");
  w.AddAudioFile("c.txt");
  EXPECT_EQ(Recordings().size(), 5u);
  w.PageControl->setCurrentWidget(w.TabSheetRecordings);
  EXPECT_TRUE(w.PanelPlayer->isVisibleTo(&w));
  w.show();
  test::SaveScreenshot(&w, "history_recordings");

  // Play: a second play of the same recording does not start it over.
  w.ListViewRecordings->setCurrentItem(a);
  QTest::mouseClick(w.btnPlay, Qt::LeftButton);
  ASSERT_TRUE(w.Player().IsPlaying());
  EXPECT_EQ(w.PlayingFile(), "a.wav");
  EXPECT_TRUE(w.TrackBarPosition->isEnabled());
  EXPECT_EQ(w.TrackBarPosition->maximum(), 75 * 8000);
  // Position 8000 is one second into the recording. Waiting for it lets the progress text leave
  // 0:00 and gives the second play below something to lose: a restart would fall back below this
  // position.
  ASSERT_TRUE(WaitFor([&] { return w.Player().GetPosition() > 8000; }));
  EXPECT_TRUE(WaitFor(
      [&] { return w.lblProgress->text().endsWith(" - 1:15") && !w.lblProgress->text().startsWith("0:00"); }))
      << w.lblProgress->text().toStdString();
  const int64_t before = w.Player().GetPosition();
  w.PlaySelectedRecording();
  EXPECT_GE(w.Player().GetPosition(), before);
  // Stopped, it starts again.
  QTest::mouseClick(w.btnStop, Qt::LeftButton);
  EXPECT_FALSE(w.Player().IsPlaying());
  EXPECT_EQ(w.lblProgress->text(), "0:00 - 0:00");
  EXPECT_FALSE(w.TrackBarPosition->isEnabled());
  EXPECT_TRUE(w.PlayingFile().isEmpty());
  w.PlaySelectedRecording();
  EXPECT_TRUE(w.Player().IsPlaying());

  // The voice message plays; deleting it while it plays stops it.
  w.ListViewRecordings->setCurrentItem(b);
  w.PlaySelectedRecording();
  ASSERT_TRUE(w.Player().IsPlaying());
  EXPECT_EQ(w.PlayingFile(), "b.kvm");
  QTest::mouseClick(w.btnDelete, Qt::LeftButton);
  EXPECT_FALSE(w.Player().IsPlaying());
  EXPECT_FALSE(std::filesystem::exists(Path("b.kvm")));
  EXPECT_EQ(Recording("b.kvm"), nullptr);
  // A recording is deleted with its file.
  w.ListViewRecordings->setCurrentItem(Recording("d.wav"));
  w.DeleteClicked();
  EXPECT_FALSE(std::filesystem::exists(Path("d.wav")));
  // The deleted files are gone and the rest keep their order. The ring device writes ring-out.wav
  // into this same folder, so a deletion that listed the folder afresh could bring in a row not
  // expected here.
  EXPECT_EQ(Recordings(), (std::vector<QString>{"a.wav", "e.WAV", "f.kvm"}));
  // Something was played on the ring device.
  w.StopPlayer();
  EXPECT_TRUE(std::filesystem::exists(Path("ring-out.wav")));
}

TEST_F(CallHistoryWindowTest, ARecordsVoiceMessagePlaysFromItsRowAndIsListedOnce) {
  EnvGuard backend(qx::kAudioBackendEnv, "virtual");
  EnvGuard ring(qx::kVirtualRingEnv, Path("ring-out.wav"));
  TfrmCallHistoryContacts& w = Window();
  const std::string id = "0123456789ABCDEF0123456789ABCDEF";
  // The window is already open when this call is stored, so its message can reach the recordings
  // page only by being announced, not by the first reading of the folder.
  const en::TStoredCall stored =
      test::StoreCall(data, dir.path(), false, "Eve", test::DaysAgo(0, 0, 0, 5), kEmptyDateTime, kEmptyDateTime, 0, id);
  // The new record announced its message.
  EXPECT_EQ(Recordings(), std::vector<QString>{QString::fromStdString(id) + ".kvm"});
  // Showing the window again must not add the file a second time.
  for (int i = 0; i < 3; ++i) {
    w.show();
    w.close();
  }
  EXPECT_EQ(Recordings().size(), 1u);

  test::StoreCall(data, dir.path(), true, "300", test::DaysAgo(0, 0, 0, 1), kEmptyDateTime, kEmptyDateTime);
  // Play and delete act for the page in front: here on the focused call, on the recordings page on
  // the selected file.
  w.PageControl->setCurrentWidget(w.TabSheetCallHistory);
  // A row without a message: play and delete do nothing.
  w.FocusCall(1);
  w.PlayClicked();
  EXPECT_FALSE(w.Player().IsPlaying());
  w.DeleteClicked();
  EXPECT_TRUE(std::filesystem::exists(Path(id + ".kvm")));
  w.FocusCall(0);
  w.PlayClicked();
  ASSERT_TRUE(w.Player().IsPlaying());
  EXPECT_EQ(w.PlayingFile().toStdString(), id + ".kvm");
  // Deletes the message but not the call: playback stops, the file goes and the record's
  // AmRecordID is emptied, while both calls stay in the history.
  w.DeleteClicked();
  EXPECT_FALSE(w.Player().IsPlaying());
  EXPECT_FALSE(std::filesystem::exists(Path(id + ".kvm")));
  EXPECT_FALSE(stored.item->HasMediaFile());  // the other window's copy too
  EXPECT_TRUE(data.CallHistory().Text(0, "AmRecordID").isEmpty());
  EXPECT_EQ(w.FocusedCall(), 0);  // the row stays, focused
  EXPECT_EQ(data.CallHistory().RecordCount(), 2);
  EXPECT_TRUE(Recordings().empty());
}

TEST_F(CallHistoryWindowTest, PagesFollowTheSettings) {
  // Only the tables and the switches are set; the callbacks stay empty. Calling an empty
  // std::function throws, so the window has to do without them wherever it would ask for accounts,
  // mailboxes or banned numbers.
  TCallHistoryWindowContext c;
  c.datasets = &data;
  c.showMWI = false;
  c.allowRecording = false;
  c.showAMControl = false;
  TfrmCallHistoryContacts w(std::move(c));
  // The argument picks the page, true for contacts and false for the calls, and the window is
  // shown as well. The visibility checks need that, since a child of a hidden window never counts
  // as visible.
  w.ShowCallHistoryContacts(true);
  EXPECT_EQ(w.PageControl->currentWidget(), w.TabSheetContacts);
  EXPECT_FALSE(w.PageControl->isTabVisible(TfrmCallHistoryContacts::pgMWI));
  EXPECT_FALSE(w.PageControl->isTabVisible(TfrmCallHistoryContacts::pgRecordings));
  EXPECT_TRUE(w.PageControl->isTabVisible(TfrmCallHistoryContacts::pgBanned));
  EXPECT_FALSE(w.PanelPlayer->isVisible());
  w.ShowCallHistoryContacts(false);
  EXPECT_EQ(w.PageControl->currentWidget(), w.TabSheetCallHistory);
  EXPECT_TRUE(w.PanelPlayer->isVisible());
  // With these settings the calls page keeps the player panel but not its buttons.
  EXPECT_FALSE(w.PanelPlayerButtons->isVisible());
  w.close();
}

// ---- The banned-numbers dialog ----------------------------------------------------------------

TEST_F(CallHistoryWindowTest, TheBannedDialogListsAndRemovesByValue) {
  std::vector<std::string> numbers;
  std::vector<std::string> removed;
  // Both functions refer to the vectors above, which are declared before the dialog and so outlive
  // it.
  TBannedListAccess access{[&] { return numbers; },
                           [&](const std::string& n) {
                             removed.push_back(n);
                             std::erase(numbers, n);
                           }};
  TfrmSpecials dialog("Quorix", access);
  // Named by what it shows, then by the program.
  EXPECT_EQ(dialog.windowTitle(), QString::fromUtf8("Banned numbers \u2014 Quorix"));
  EXPECT_EQ(dialog.TreeBanned->topLevelItemCount(), 0);
  // Nothing to remove: the button says so by being off.
  EXPECT_FALSE(dialog.btnDelete->isEnabled());
  QTest::mouseClick(dialog.btnDelete, Qt::LeftButton);
  EXPECT_TRUE(removed.empty());
  numbers = {"0301", "0302", "0303"};
  // The dialog does not watch the numbers; a change shows only after a refresh. Its own delete
  // button refreshes by itself, as the two rows left after the click show.
  dialog.RefreshBannedList();
  EXPECT_FALSE(dialog.btnDelete->isEnabled()) << "nothing selected yet";
  dialog.TreeBanned->setCurrentItem(dialog.TreeBanned->topLevelItem(1));
  EXPECT_TRUE(dialog.btnDelete->isEnabled());
  QTest::mouseClick(dialog.btnDelete, Qt::LeftButton);
  EXPECT_EQ(removed, std::vector<std::string>{"0302"});
  ASSERT_EQ(dialog.TreeBanned->topLevelItemCount(), 2);
  EXPECT_EQ(dialog.TreeBanned->topLevelItem(0)->text(0), "0301");
  EXPECT_EQ(dialog.TreeBanned->topLevelItem(1)->text(0), "0303");
  // A number banned while it shows is at the end at once.
  numbers.push_back("0399");
  dialog.RefreshBannedList();
  EXPECT_EQ(dialog.TreeBanned->topLevelItem(2)->text(0), "0399");
  // Shows the dialog without blocking, so the test goes on while it is open.
  dialog.ShowList();
  EXPECT_TRUE(dialog.isVisible());
  test::SaveScreenshot(&dialog, "banned_dialog");
  // Escape closes it, as it closes a dialog.
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
}  // namespace quorix::ui
