// Short messages in the running program: account 0 registers at kamailio,
// the phone window's SMS tab signs in at a local short-message service,
// shows both folders, and a user writes, answers and deletes messages.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "quorix/engine/sip_engine.h"
#include "quorix/engine/sms_manager.h"
#include "quorix/engine/tests/sms_service.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/sms_editor.h"
#include "quorix/ui/sms_tab.h"
#include "quorix/ui/tests/palette_test_support.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::ui {
namespace {

using test::PhoneWindow;
using test::WaitFor;

// Plays one user session in the running program by clicking and typing in its phone window,
// against a registrar and a local short-message service. The service gives a prepared reply for
// each name, and the test exchanges a reply before the action that should fetch the new one. Most
// steps are checked twice, by the exact request that reached the service and by the ids the list
// then shows. The steps build on each other, so their order matters. Requests and lists arrive
// with a delay, so the test waits for them, up to this many milliseconds.
constexpr int kSmsServiceMs = 20000;

// Message 2 has the later date and is listed first although it comes second here; message 1 is the
// only unread one.
const char kSmsInbox[] = R"(<?xml version="1.0" encoding="UTF-8"?><items folder="inbox">)"
                         R"(<item id="1" date="45300.5" read="0" sender="0301111">Kommst du heute?</item>)"
                         R"(<item id="2" date="45301.5" read="1" sender="0302222">Danke!</item></items>)";
const char kSmsOutbox[] = R"(<?xml version="1.0" encoding="UTF-8"?><items folder="outbox">)"
                          R"(<item id="3" date="45298.5" read="1" recipient="0304444">Bis morgen</item></items>)";
// The outbox as it stands once the new message went out; 7 is later than 3, so it goes on top.
const char kOutboxAfterSend[] =
    R"(<?xml version="1.0" encoding="UTF-8"?><items folder="outbox">)"
    R"(<item id="3" date="45298.5" read="1" recipient="0304444">Bis morgen</item>)"
    R"(<item id="7" date="45310.5" read="1" recipient="0305555">Hallo aus Quorix</item></items>)";
// Message 1 is read by now, because the test opens it before it deletes message 2.
const char kInboxAfterDelete[] =
    R"(<?xml version="1.0" encoding="UTF-8"?><items folder="inbox">)"
    R"(<item id="1" date="45300.5" read="1" sender="0301111">Kommst du heute?</item></items>)";
// The default mark on Germany is what puts c=49 into the send request.
const char kSmsCountries[] = R"(<?xml version="1.0" encoding="UTF-8"?><items>)"
                             R"(<item country_id="43" name="Austria" dialcode="+43"/>)"
                             R"(<item country_id="49" name="Germany" dialcode="+49" default="1"/></items>)";

class SmsInTheProgram : public test::RegistrarProgramFixture {
 protected:
  SmsInTheProgram() : RegistrarProgramFixture("qx-sms-program", engine::MakeFolderLoader()) {}

  void SetUp() override {
    RegistrarProgramFixture::SetUp();
    // A skip or fatal failure in the base SetUp ends only that call, so it has to be asked for
    // here before the service starts.
    if (IsSkipped() || HasFatalFailure()) return;
    m_service = std::make_unique<engine::test::SmsService>();
    ASSERT_TRUE(m_service->Running());
    m_service->Reply("inbox", kSmsInbox);
    m_service->Reply("outbox", kSmsOutbox);
    m_service->Reply("countries", kSmsCountries);
    // The answer to a delete request is itself an inbox listing, from which the list is brought up
    // to date.
    m_service->Reply("deleted", kInboxAfterDelete);
  }

  // The shipped defaults, an account at the registrar and the service's
  // address lists, as a provider's settings file carries them.
  std::string Settings() const {
    // Needs the running service for its addresses. The doubled backslashes leave single ones in
    // the settings text, so each address line ends in a written \r\n inside the quotes.
    std::string text = RegistrarAccount("secret") + "[\\SMS]\n";
    for (const auto& [name, url] : m_service->AddressLists())
      text += "binary " + name + " = text:\"" + url + "\\r\\n\"\n";
    return text;
  }

  std::vector<int> Ids() const { return test::ListedSmsIds(*m_tab); }
  // Compares the order as well as the ids, so it also checks the sorting by date.
  bool ShowsIds(const std::vector<int>& want) {
    return WaitFor([&] { return Ids() == want; }, kSmsServiceMs);
  }
  bool Requested(const std::string& path) {
    return m_service->WaitForRequest(path, std::chrono::milliseconds(kSmsServiceMs));
  }
  void Click(int id) { test::ClickSms(*m_tab, id); }

  std::unique_ptr<engine::test::SmsService> m_service;
  // Null until the test has the phone window; Ids, ShowsIds and Click dereference it and may be
  // called only after that.
  TSmsTab* m_tab = nullptr;
};

TEST_F(SmsInTheProgram, TheTabShowsTheFoldersAndWritesAnswersAndDeletes) {
  auto program = Running(Settings());
  ASSERT_TRUE(WaitFor([] { return PhoneWindow() && PhoneWindow()->isVisible(); })) << "no phone window";
  TfrmGUI* w = PhoneWindow();
  EXPECT_TRUE(m_registrar.waitForBindings("alice", 1, std::chrono::seconds(15)));
  // Account 0's registration signs the user in: countries, outbox, inbox.
  m_tab = w->SmsTab();
  ASSERT_NE(m_tab, nullptr);
  ASSERT_TRUE(Requested("/r/countries?u=alice&l=1033"));
  ASSERT_TRUE(Requested("/r/outbox?u=alice"));
  ASSERT_TRUE(Requested("/r/inbox?u=alice"));
  w->findChild<QTabWidget*>("PageControlMain")->setCurrentWidget(m_tab);

  // The outbox: a new message goes out and shows there.
  m_tab->tbSmsOutbox->click();
  ASSERT_TRUE(ShowsIds({3}));
  // That the service saw the request does not mean its reply was taken in; the button comes on
  // only with a user and the country list there.
  ASSERT_TRUE(WaitFor([&] { return m_tab->tbSmsSendSMS->isEnabled(); }, kSmsServiceMs));
  // Exchanged before sending, so that the outbox fetched afterwards already holds message 7.
  m_service->Reply("outbox", kOutboxAfterSend);
  m_tab->tbSmsSendSMS->click();
  TfrmSmsEditor* editor = m_tab->Editor();
  ASSERT_NE(editor, nullptr);
  QTest::keyClicks(editor->txtDialNumber, "0305555");
  QTest::keyClicks(editor->MemoSmsText, "Hallo aus Quorix");
  test::SaveScreenshot(editor, "program_sms_editor");
  QTest::mouseClick(editor->btnSendSMS, Qt::LeftButton);
  // Editor() turns null once the editor is gone; the local pointer must not be used after this
  // until it is set again.
  ASSERT_TRUE(WaitFor([&] { return m_tab->Editor() == nullptr; }, kSmsServiceMs));
  // The country is the preselected default, the number goes out as typed, and blanks are sent as
  // %20.
  EXPECT_TRUE(Requested("/r/outbox?send=1&c=49&to=0305555&m=Hallo%20aus%20Quorix"));
  ASSERT_TRUE(ShowsIds({7, 3}));

  // The inbox: the unread one is answered, the other deleted.
  m_tab->tbSmsInbox->click();
  ASSERT_TRUE(ShowsIds({2, 1}));
  // Selecting the unread message is enough to have it marked as read at the service.
  Click(1);
  EXPECT_TRUE(Requested("/r/inbox?read=1&a=get_inbox_items"));
  test::SaveScreenshot(w, "program_sms_tab");
  ASSERT_TRUE(WaitFor([&] { return m_tab->tbSmsAnswerSMS->isEnabled(); }, kSmsServiceMs));
  m_tab->tbSmsAnswerSMS->click();
  editor = m_tab->Editor();
  ASSERT_NE(editor, nullptr);
  // An answer takes its number from the sender of the selected message.
  EXPECT_EQ(editor->txtDialNumber->text(), "0301111");
  // What a short message cannot carry is named in red that reads on a light
  // and on a dark desktop.
  test::TypeText(editor->MemoSmsText, QString::fromUtf8("è"));
  ASSERT_FALSE(editor->lblSmsRefused->text().isEmpty());
  {
    const QPalette before = QApplication::palette();
    // The palette belongs to the whole application; the guard puts it back however the block is
    // left.
    const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
    for (const bool dark : {true, false}) {
      QApplication::setPalette(dark ? test::DarkPalette() : test::LightPalette());
      // Lets the widgets take up the new palette before the picture and the measurement.
      QApplication::processEvents();
      test::SaveScreenshot(editor, std::string("program_sms_editor_refused_") + (dark ? "dark" : "light"));
      EXPECT_GE(test::MeasuredContrast(editor->lblSmsRefused), kReadableContrast) << (dark ? "dark" : "light");
    }
  }
  QTest::keyClicks(editor->MemoSmsText, "Ja, gerne");
  // Return in the memo sends just as the button did for the first message.
  QTest::keyClick(editor->MemoSmsText, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return m_tab->Editor() == nullptr; }, kSmsServiceMs));
  // An answer carries the id of the message instead of a country and number; the comma is escaped
  // as %2C.
  EXPECT_TRUE(Requested("/r/inbox?answer=1&m=Ja%2C%20gerne"));
  Click(2);
  // The key goes to the list, where it deletes the message selected by the click before.
  QTest::keyClick(m_tab->TreeSmsView, Qt::Key_Delete);
  EXPECT_TRUE(Requested("/r/deleted?id=2&a=get_inbox_items"));
  ASSERT_TRUE(ShowsIds({1}));
  test::SaveScreenshot(w, "program_sms_tab_after");
  // Ends the program while the service it talks to is still running.
  program.reset();
}

}  // namespace
}  // namespace quorix::ui
