// The phone window's SMS tab against a local short-message service: the
// folders and their reconciliation, the preview, mark-as-read, the editor's
// life cycle, deleting, errors and the account's user name.
#include "quorix/ui/sms_tab.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeWidget>
#include <algorithm>

#include "quorix/engine/tests/sms_service.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/sms_editor.h"
#include "quorix/ui/tests/phone_fake.h"

namespace quorix::ui {
namespace {

using test::WaitFor;
namespace fd = quorix::foundation;

constexpr int kServiceMs = 30000;

// Inbox: 1 unread with markup and a link, 2 read and archived, 3 answered.
const char kInbox[] =
    R"(<?xml version="1.0" encoding="UTF-8"?><items folder="inbox">)"
    R"(<item id="1" date="45300.5" read="0" answered="0" archived="0" sender="0301111">)"
    R"(&lt;b&gt;bold&lt;/b&gt; &lt;a href="http://example.org/"&gt;link&lt;/a&gt;</item>)"
    R"(<item id="2" date="45301.5" read="1" archived="1" sender="0302222">Archiviert</item>)"
    R"(<item id="3" date="45299.5" read="1" answered="1" sender="0303333">Beantwortet</item></items>)";
const char kOutbox[] = R"(<?xml version="1.0" encoding="UTF-8"?><items folder="outbox">)"
                       R"(<item id="3" date="45298.5" read="1" recipient="0304444">Alt</item>)"
                       R"(<item id="4" date="45302.5" read="1" recipient="0305555">Neu</item></items>)";
const char kTabCountries[] = R"(<?xml version="1.0" encoding="UTF-8"?><items>)"
                             R"(<item country_id="43" name="Austria" dialcode="+43"/>)"
                             R"(<item country_id="49" name="Germany" dialcode="+49" default="1"/></items>)";

class SmsTabTest : public test::PhoneWindowFixture {
 protected:
  void SetUp() override {
    PhoneWindowFixture::SetUp();
    service = std::make_unique<engine::test::SmsService>();
    ASSERT_TRUE(service->Running());
    service->Reply("inbox", kInbox);
    service->Reply("outbox", kOutbox);
    service->Reply("countries", kTabCountries);
    // The inbox after message 2 was deleted.
    std::string deleted = kInbox;
    const size_t from = deleted.find(R"(<item id="2")"), to = deleted.find("</item>", from) + 7;
    deleted.erase(from, to - from);
    service->Reply("deleted", deleted);
    ASSERT_TRUE(store.OpenKey("\\SMS\\", true));
    for (const auto& [name, url] : service->AddressLists()) {
      fd::TMemoryStream text(url + "\r\n");
      store.WriteBinaryData(name, text);
    }
    store.CloseKey();
    fd::CreateListenerList();
  }

  TfrmGUI& SmsWindow() {
    errors = std::make_unique<test::MessageCatcher>("sms_error");
    TPhoneWindowContext ctx;
    ctx.smsSettings = &store;
    ctx.currentLcid = [this] { return lcid; };
    TfrmGUI& w = Window(std::move(ctx));
    tab = w.SmsTab();
    manager = w.SmsManager();
    Find<QTabWidget>("PageControlMain")->setCurrentWidget(tab);
    return w;
  }
  std::vector<int> Ids() const { return test::ListedSmsIds(*tab); }
  QTreeWidgetItem* Node(int id) const { return test::ListedSms(*tab, id); }
  bool ShowsIds(const std::vector<int>& want) {
    return WaitFor([&] { return Ids() == want; }, kServiceMs);
  }
  void Click(int id) { test::ClickSms(*tab, id); }
  // Waits until the service saw a request equal to path.
  bool Requested(const std::string& path) {
    return service->WaitForRequest(path, std::chrono::milliseconds(kServiceMs));
  }
  int Count(const std::string& path) {
    const auto r = service->Requests();
    return static_cast<int>(std::count(r.begin(), r.end(), path));
  }
  bool Idle() {
    return WaitFor([&] { return manager->RunningWorkers() == 0; }, kServiceMs);
  }
  // Signed in as alice with the country list in.
  void SignIn() {
    m_window->SetSmsUserName("alice");
    ASSERT_TRUE(Idle());
    ASSERT_TRUE(manager->HasCountryList());
  }

  std::unique_ptr<engine::test::SmsService> service;
  fd::TMyRegistry store;
  TSmsTab* tab = nullptr;
  engine::TsmsManager* manager = nullptr;
  // Service errors, as the window shows them.
  std::unique_ptr<test::MessageCatcher> errors;
  int lcid = 1033;
};

TEST_F(SmsTabTest, FoldersFollowTheServiceAndKeepTheirNodes) {
  SmsWindow();
  EXPECT_EQ(tab->SmsFolder(), TSmsTab::kOutbox);
  EXPECT_TRUE(tab->tbSmsOutbox->isChecked());
  EXPECT_TRUE(Ids().empty());
  // Writing needs a country list and a user.
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(manager->HasCountryList());
  EXPECT_TRUE(Requested("/r/countries?u=&l=1033"));
  EXPECT_FALSE(tab->tbSmsSendSMS->isEnabled());
  SignIn();
  EXPECT_TRUE(tab->tbSmsSendSMS->isEnabled());
  ASSERT_TRUE(ShowsIds({4, 3}));
  EXPECT_EQ(Node(4)->text(1), "0305555");
  QTreeWidgetItem* three = Node(3);

  tab->tbSmsInbox->click();
  EXPECT_TRUE(tab->tbSmsInbox->isChecked());
  EXPECT_FALSE(tab->tbSmsOutbox->isChecked());
  ASSERT_TRUE(ShowsIds({2, 1, 3}));
  // The message in both folders kept its node; the others came and went.
  EXPECT_EQ(Node(3), three);
  EXPECT_EQ(Node(3)->text(1), "0303333");
  struct Look {
    int id;
    int picture;
    bool bold;
  } looks[] = {{1, spUnread, true}, {2, spRead, false}, {3, spAnswered, false}};
  for (const Look& l : looks) {
    EXPECT_EQ(Node(l.id)->data(0, TSmsTab::kPictureRole).toInt(), l.picture) << l.id;
    EXPECT_EQ(Node(l.id)->font(0).bold(), l.bold) << l.id;
    EXPECT_EQ(Node(l.id)->font(1).bold(), l.bold) << l.id;
  }
  // Dates of other days show date and time.
  EXPECT_EQ(Node(1)->text(0), SmsDateText(45300.5));
  EXPECT_TRUE(Node(1)->text(0).contains("12:00:00")) << Node(1)->text(0).toStdString();
  EXPECT_FALSE(tab->PanelSmsView->isVisible());

  tab->tbSmsOutbox->click();
  ASSERT_TRUE(ShowsIds({4, 3}));
  // Captions and hints from the language.
  EXPECT_EQ(tab->tbSmsRefresh->toolTip().toStdString(), fd::GetSpecialLangStr("PhoneAdvanced", "tbSmsRefresh"));
  QTabWidget* tabs = Find<QTabWidget>("PageControlMain");
  EXPECT_EQ(tabs->tabText(tabs->indexOf(tab)).toStdString(), fd::GetSpecialLangStr("PhoneAdvanced", "TabSheetSMS"));
}

TEST_F(SmsTabTest, PreviewIsPlainTextSelectionStaysAndReadIsMarkedOnce) {
  TfrmGUI& w = SmsWindow();
  SignIn();
  tab->tbSmsInbox->click();
  ASSERT_TRUE(ShowsIds({2, 1, 3}));
  Click(1);
  EXPECT_EQ(tab->SelectedId(), 1);
  EXPECT_TRUE(tab->PanelSmsView->isVisible());
  EXPECT_TRUE(tab->tbSmsDeleteSMS->isEnabled());
  EXPECT_TRUE(tab->tbSmsAnswerSMS->isEnabled());
  // Markup and links are characters: nothing is rendered or opens.
  EXPECT_EQ(tab->SmsHtmlView->toPlainText(), R"(<b>bold</b> <a href="http://example.org/">link</a>)");
  EXPECT_FALSE(tab->SmsHtmlView->openLinks());
  EXPECT_FALSE(tab->SmsHtmlView->openExternalLinks());
  const std::string markRead = "/r/inbox?read=1&a=get_inbox_items";
  ASSERT_TRUE(Requested(markRead));
  // Refreshes of the view and of the folders ask no more.
  for (int i = 0; i < 3; ++i) {
    tab->TreeSmsViewClick();
    tab->tbSmsRefresh->click();
    ASSERT_TRUE(Idle());
  }
  EXPECT_EQ(Count(markRead), 1);
  test::SaveScreenshot(&w, "sms_tab_inbox");

  // A newer message arrives and 1 is read now: the selection stays on 1.
  std::string inbox = kInbox;
  inbox.replace(inbox.find(R"(read="0")"), 8, R"(read="1")");
  inbox.insert(inbox.find("</items>"), R"(<item id="5" date="45303.5" read="0" sender="0306666">Neu</item>)");
  service->Reply("inbox", inbox);
  tab->tbSmsRefresh->click();
  ASSERT_TRUE(ShowsIds({5, 2, 1, 3}));
  EXPECT_EQ(tab->SelectedId(), 1);
  EXPECT_EQ(Node(1)->data(0, TSmsTab::kPictureRole).toInt(), spRead);
  EXPECT_FALSE(Node(1)->font(0).bold());
  EXPECT_EQ(Count(markRead), 1);
  EXPECT_EQ(Count("/r/inbox?read=5&a=get_inbox_items"), 0);

  // Archived messages cannot be answered, nor outbox ones.
  Click(2);
  EXPECT_FALSE(tab->tbSmsAnswerSMS->isEnabled());
  EXPECT_EQ(tab->SmsHtmlView->toPlainText(), "Archiviert");
  // Escape leaves the list without a selection (the engine's key table
  // does not take it).
  m_phone.keysUsed = false;
  QTest::keyClick(tab->TreeSmsView, Qt::Key_Escape);
  EXPECT_EQ(tab->SelectedId(), -1);
  EXPECT_FALSE(tab->PanelSmsView->isVisible());
  EXPECT_FALSE(tab->tbSmsDeleteSMS->isEnabled());
  EXPECT_FALSE(tab->tbSmsAnswerSMS->isEnabled());
  EXPECT_TRUE(tab->SmsHtmlView->toPlainText().isEmpty());
}

TEST_F(SmsTabTest, EditorWritesAnswersAndIsFreedDeleteFollowsTheService) {
  SmsWindow();
  SignIn();
  // A new message.
  tab->tbSmsSendSMS->click();
  TfrmSmsEditor* editor = tab->Editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(editor->isVisible());
  EXPECT_EQ(editor->AnswerId(), -1);
  EXPECT_EQ(editor->GetCountryId(), 49);
  QTest::keyClicks(editor->txtDialNumber, "0301234");
  test::TypeText(editor->MemoSmsText, QString::fromUtf8("Hallo Welt ä"));
  editor->btnSendSMS->click();
  ASSERT_TRUE(WaitFor([&] { return tab->Editor() == nullptr; }));
  EXPECT_TRUE(Requested("/r/outbox?send=1&c=49&to=0301234&m=Hallo%20Welt%20%E4"));
  ASSERT_TRUE(Idle());

  // Cancelled, nothing goes out.
  tab->tbSmsSendSMS->click();
  editor = tab->Editor();
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor->txtDialNumber, "0301234");
  QTest::keyClicks(editor->MemoSmsText, "nie");
  editor->btnCancel->click();
  ASSERT_TRUE(WaitFor([&] { return tab->Editor() == nullptr; }));
  EXPECT_EQ(manager->RunningWorkers(), 0u);
  // Confirmed by Enter with a short number: the send button is off, so
  // nothing goes out either; the window closes only by Escape.
  tab->tbSmsSendSMS->click();
  editor = tab->Editor();
  QTest::keyClicks(editor->txtDialNumber, "123");
  QTest::keyClicks(editor->MemoSmsText, "kurz");
  QTest::keyClick(editor->MemoSmsText, Qt::Key_Return);
  EXPECT_TRUE(editor->isVisible());
  QTest::keyClick(editor->MemoSmsText, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return tab->Editor() == nullptr; }));
  EXPECT_EQ(manager->RunningWorkers(), 0u);
  for (const std::string& r : service->Requests()) EXPECT_EQ(r.find("nie"), std::string::npos) << r;

  // An answer: the number is the sender's and fixed; answering again waits.
  tab->tbSmsInbox->click();
  ASSERT_TRUE(ShowsIds({2, 1, 3}));
  Click(1);
  ASSERT_TRUE(tab->tbSmsAnswerSMS->isEnabled());
  tab->tbSmsAnswerSMS->click();
  editor = tab->Editor();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->AnswerId(), 1);
  EXPECT_EQ(editor->txtDialNumber->text(), "0301111");
  EXPECT_FALSE(editor->txtDialNumber->isEnabled());
  EXPECT_FALSE(tab->tbSmsAnswerSMS->isEnabled());
  test::SaveScreenshot(editor, "sms_tab_answer_editor");
  QTest::keyClicks(editor->MemoSmsText, "Ja, gerne!");
  QTest::keyClick(editor->MemoSmsText, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return tab->Editor() == nullptr; }));
  EXPECT_TRUE(tab->tbSmsAnswerSMS->isEnabled());
  EXPECT_TRUE(Requested("/r/inbox?answer=1&m=Ja%2C%20gerne%21"));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(Count("/r/outbox?u=alice"), 2);  // at sign-in and after the answer

  // Delete in the list: logged, asked of the service, gone with its reply.
  fd::test::LogCapture log;
  Click(2);
  m_phone.keysUsed = false;
  QTest::keyClick(tab->TreeSmsView, Qt::Key_Delete);
  EXPECT_TRUE(Requested("/r/deleted?id=2&a=get_inbox_items"));
  ASSERT_TRUE(ShowsIds({1, 3}));
  const auto lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(R"(GI - SmsDeleteSMS - id="2" - action="get_inbox_items")") !=
                                   std::string::npos;
                          }),
            1);
  EXPECT_TRUE(errors->Texts().empty());
}

TEST_F(SmsTabTest, AccountZeroSetsAndClearsTheUserName) {
  SmsWindow();
  ASSERT_TRUE(Idle());
  TPhoneAccountView zero{.slot = 0, .enabled = true, .state = engine::masRegistered, .userName = "alice"};
  TPhoneAccountView one{.slot = 1, .enabled = true, .state = engine::masRegistered, .userName = "bob"};
  m_phone.state.accounts = {zero, one};
  fd::BroadcastEvent(fd::leAccountStateChanged, nullptr, 1);
  EXPECT_EQ(manager->GetUserName(), "");
  fd::BroadcastEvent(fd::leAccountStateChanged, nullptr, 0);
  EXPECT_EQ(manager->GetUserName(), "alice");
  ASSERT_TRUE(ShowsIds({4, 3}));
  EXPECT_TRUE(WaitFor([&] { return tab->tbSmsSendSMS->isEnabled(); }, kServiceMs));
  // Another account's change leaves it; account 0 leaving clears it.
  m_phone.state.accounts[1].state = engine::masUnregistered;
  fd::BroadcastEvent(fd::leAccountStateChanged, nullptr, 1);
  EXPECT_EQ(manager->GetUserName(), "alice");
  m_phone.state.accounts[0].state = engine::masRegistering;
  fd::BroadcastEvent(fd::leAccountStateChanged, nullptr, 0);
  EXPECT_EQ(manager->GetUserName(), "");
  ASSERT_TRUE(ShowsIds({}));
  EXPECT_FALSE(tab->tbSmsSendSMS->isEnabled());
}

TEST_F(SmsTabTest, TheLanguageInForceGoesToTheServiceAndAnOpenEditorDiesWithTheWindow) {
  TfrmGUI& w = SmsWindow();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(manager->GetLCID(), 1033);
  lcid = 1031;
  w.ApplyLanguage();
  EXPECT_EQ(manager->GetLCID(), 1031);
  EXPECT_TRUE(Requested("/r/countries?u=&l=1031"));
  ASSERT_TRUE(Idle());
  // The same language again asks nothing.
  w.ApplyLanguage();
  EXPECT_EQ(manager->RunningWorkers(), 0u);
  EXPECT_EQ(Count("/r/countries?u=&l=1031"), 1);
  // An editor still open goes with the window.
  SignIn();
  tab->tbSmsSendSMS->click();
  ASSERT_NE(tab->Editor(), nullptr);
  QTest::keyClicks(tab->Editor()->MemoSmsText, "offen");
  m_window.reset();
}

TEST_F(SmsTabTest, ServiceErrorsAreShownAsTextAndLeaveTheList) {
  SmsWindow();
  const test::MessageCatcher& boxes = *errors;
  SignIn();
  ASSERT_TRUE(ShowsIds({4, 3}));
  service->Reply("outbox", R"(<error Message="&lt;b&gt;Kein&lt;/b&gt; Zugang &lt;a href='x'&gt;hier&lt;/a&gt;"/>)");
  tab->tbSmsRefresh->click();
  ASSERT_TRUE(WaitFor([&] { return !boxes.Texts().empty(); }, kServiceMs));
  EXPECT_EQ(boxes.Texts().front(), "<b>Kein</b> Zugang <a href='x'>hier</a>");
  EXPECT_EQ(Ids(), (std::vector<int>{4, 3}));
}

}  // namespace
}  // namespace quorix::ui
