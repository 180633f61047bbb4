// Messages waiting in the running program on the real libraries: alice
// registers at kamailio, which relays her mailbox subscription to SIPp
// playing the voicemail server. The voicemail's NOTIFY comes back through
// kamailio from a second socket of its own, as from another edge proxy of
// the provider than the one the program registered at. The history
// window's voice-mail page, opened from the tray as a user opens it, shows
// the counts the NOTIFY carried.
#include <gtest/gtest.h>

#include <QAction>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>
#include <string>

#include "quorix/engine/accounts.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/call_history_window.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/kamailio_fixture.h"
#include "tests/interop/sipp_peer.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;
using foundation::test::kHangMs;
using test::WaitFor;

class VoiceMailInTheProgram : public test::RegistrarProgramFixture {
 protected:
  VoiceMailInTheProgram() : RegistrarProgramFixture("qx-voicemail", en::MakeFolderLoader()) {}

  void PrepareRegistrar() override {
    if (qxtest::findProgram("sipp").empty()) GTEST_SKIP() << "sipp is not installed";
    std::string error;
    // One subscription: 200, then a NOTIFY of 2 new and 8 old messages.
    ASSERT_TRUE(m_voicemail.start("voicemail_behind_proxy", {"-m", "1"}, &error)) << error;
    m_registrar.setVoicemail("sip:voicemail@127.0.0.1:" + std::to_string(m_voicemail.port()));
    m_registrar.setNotifySocket(qxtest::freeUdpPort());
  }
  void TearDown() override {
    m_program.reset();
    m_voicemail.stop();
    RegistrarProgramFixture::TearDown();
  }

  // The history window from the tray, turned to its voice-mail page by a
  // click on the page's tab.
  TfrmCallHistoryContacts* OpenVoiceMailPage() {
    m_program->findChild<QAction*>("Action_ShowCallHistory")->trigger();
    TfrmCallHistoryContacts* h = m_program.Wiring().HistoryWindow();
    if (h == nullptr || !h->isVisible()) return nullptr;
    QTabBar* tabs = h->PageControl->tabBar();
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(TfrmCallHistoryContacts::pgMWI).center());
    return h->PageControl->currentWidget() == h->TabSheetMWI ? h : nullptr;
  }
  // The page's rows as the user reads them: "title new old" each.
  static std::string Rows(const TfrmCallHistoryContacts& h) {
    std::string rows;
    for (int i = 0; i < h.ListViewMWI->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = h.ListViewMWI->topLevelItem(i);
      rows += item->text(0).toStdString() + " " + item->text(1).toStdString() + " " + item->text(2).toStdString() + ";";
    }
    return rows;
  }

  qxtest::Sipp m_voicemail;
  // Declared before the program, which goes first.
  test::ProgramLogCapture m_log;
  test::RunningProgram m_program{nullptr};
};

TEST_F(VoiceMailInTheProgram, ANotifyFromAnotherHostOfTheProviderShowsOnTheVoiceMailPage) {
  m_program = Running(RegistrarAccount("secret"));
  ASSERT_TRUE(m_program);
  // The user opens the page as soon as the phone shows and watches it as
  // the account registers and its mailbox is heard of.
  ASSERT_TRUE(WaitFor([] { return test::PhoneWindow() && test::PhoneWindow()->isVisible(); }, kHangMs))
      << "the phone window did not show";
  TfrmCallHistoryContacts* h = OpenVoiceMailPage();
  ASSERT_NE(h, nullptr) << "the voice-mail page did not open";
  const std::string expected = "alice@example.test 2 8;";
  ASSERT_TRUE(WaitFor([&] { return Rows(*h) == expected; }, kHangMs))
      << "the page shows \"" << Rows(*h) << "\", registered: " << m_program.FirstAccountRegistered();
  test::SaveScreenshot(h, "voice_mail_from_another_host");

  // The NOTIFY came from kamailio's second socket, not from where the
  // program registers and subscribes.
  const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(m_registrar.notifyPort());
  EXPECT_TRUE(m_log.Said(via)) << "no NOTIFY from kamailio's second socket reached the program";
  // Our 200 went back that way and on to the voicemail.
  std::string msgs;
  const auto answered = [&] {
    msgs = m_voicemail.log("sipp.msg");
    const size_t at = msgs.find("CSeq: 1 NOTIFY");
    return at != std::string::npos && !qxtest::logged::messageStartingWith(msgs, "SIP/2.0 200", at).empty();
  };
  EXPECT_TRUE(WaitFor(answered, kHangMs)) << "the program's 200 did not reach the voicemail";

  // Closed and opened again, the page still shows the counts.
  h->close();
  h = OpenVoiceMailPage();
  ASSERT_NE(h, nullptr) << "the voice-mail page did not open again";
  EXPECT_EQ(Rows(*h), expected);
}

}  // namespace
}  // namespace quorix::ui
