// The phone window in the running program on the real libraries: an
// account registers at kamailio on loopback and the window shows it; the
// window's keys and buttons reach the engine; closing only hides.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "platform/version.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/main_form.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
using test::PhoneWindow;

class PhoneInTheProgram : public test::RegistrarProgramFixture {
 protected:
  PhoneInTheProgram() : RegistrarProgramFixture("qx-phone", engine::MakeFolderLoader()) {}

  // The shipped defaults plus an account at the registrar, on a free port.
  // On a desktop that shows the tray icon.
  test::RunningProgram Start(const std::string& password) {
    TMainFormContext ctx = Context(WriteSettings(RegistrarAccount(password)));
    ctx.trayAvailable = [] { return true; };
    return Running(ctx);
  }

  static QString Text(const char* name) { return PhoneWindow()->findChild<QLabel*>(name)->text(); }
};

TEST_F(PhoneInTheProgram, ShowsTheRegistrationAndTakesItsCommands) {
  auto form = Start("secret");
  ASSERT_TRUE(test::WaitFor([] { return PhoneWindow() && PhoneWindow()->isVisible(); }))
      << "no phone window";
  TfrmGUI* w = PhoneWindow();
  const QString loggedIn = QString::fromStdString(fd::GetSpecialLangStr("Phone", "strAccountLoggedIn"));
  ASSERT_TRUE(test::WaitFor([&] { return Text("lblDisplayStatus") == loggedIn; }))
      << Text("lblDisplayStatus").toStdString();
  EXPECT_TRUE(m_registrar.waitForBindings("alice", 1, std::chrono::seconds(5)));
  EXPECT_EQ(Text("lblDisplayMain"),
            QString::fromStdString(fd::GetSpecialLangStr("Phone", "strYourNumberIs")) + " alice");
  test::SaveScreenshot(w, "program_phone_registered");
  // The window turned the two advanced switches off for good.
  EXPECT_FALSE(form->Settings()->Vars.chkShowToolTipsVisible);
  EXPECT_FALSE(form->Settings()->Vars.chkStripSipSuffixVisible);

  // Mute is allowed by default: Space switches it and the button follows.
  auto* mute = w->findChild<QPushButton*>("chkMute");
  QTest::keyClick(w, Qt::Key_Space);
  EXPECT_TRUE(form->Settings()->Vars.State_Mute);
  EXPECT_TRUE(test::WaitFor([&] { return mute->isChecked(); }));
  QTest::mouseClick(mute, Qt::LeftButton);
  EXPECT_FALSE(form->Settings()->Vars.State_Mute);
  EXPECT_TRUE(test::WaitFor([&] { return !mute->isChecked(); }));
  // The shipped settings allow do-not-disturb: the button switches it.
  auto* dnd = w->findChild<QPushButton*>("chkDND");
  QTest::mouseClick(dnd, Qt::LeftButton);
  EXPECT_TRUE(form->Settings()->Vars.State_DND);
  EXPECT_TRUE(test::WaitFor([&] { return dnd->isChecked(); }));
  // The program names itself with the build's version, as installed.
  EXPECT_EQ(form->Settings()->Vars.SipUserAgent, std::string("Quorix/") + qx::versionText());

  // A language switch re-applies every window's texts and keeps what runs:
  // mute and do-not-disturb stay on.
  QTest::keyClick(w, Qt::Key_Space);
  ASSERT_TRUE(form->Settings()->Vars.State_Mute);
  const int before = form->Settings()->Vars.CurrentLCID;
  const int other = before == 1031 ? 1033 : 1031;
  const std::string loggedInBefore = fd::GetSpecialLangStr("Phone", "strAccountLoggedIn");
  form->SelectLanguage(other);
  EXPECT_EQ(form->Settings()->Vars.CurrentLCID, other);
  EXPECT_NE(fd::GetSpecialLangStr("Phone", "strAccountLoggedIn"), loggedInBefore);
  EXPECT_TRUE(form->Settings()->Vars.State_Mute);
  EXPECT_TRUE(form->Settings()->Vars.State_DND);
  EXPECT_TRUE(test::WaitFor([&] { return mute->isChecked() && dnd->isChecked(); }));
  form->SelectLanguage(before);
  QTest::mouseClick(mute, Qt::LeftButton);
  QTest::mouseClick(dnd, Qt::LeftButton);

  // Closing hides; the tray brings it back.
  w->close();
  EXPECT_FALSE(w->isVisible());
  form->findChild<QAction*>("Action_ShowPhone")->trigger();
  EXPECT_TRUE(w->isVisible());

  // File/Exit ends the program through the engine.
  QSignalSpy closed(form.get(), &TfrmKestroMain::FormClosed);
  w->MenuItem(2)->trigger();
  ASSERT_TRUE(test::WaitFor([&] { return closed.count() == 1; })) << "the program did not end";
  form.reset();
  EXPECT_EQ(PhoneWindow(), nullptr);
}

TEST_F(PhoneInTheProgram, ShowsARefusedLoginWithItsCode) {
  auto form = Start("wrong");
  ASSERT_TRUE(test::WaitFor([] { return PhoneWindow() && PhoneWindow()->isVisible(); }))
      << "no phone window";
  // The reason, in the user's words, and the registrar's code: kamailio
  // challenges the wrong password again.
  const QString wrong = QString::fromStdString(fd::GetSpecialLangStr("Phone", "strLoginWrongPassword"));
  ASSERT_FALSE(wrong.isEmpty());
  ASSERT_TRUE(test::WaitFor([&] { return Text("lblDisplayStatus") == wrong + " (401)"; }))
      << Text("lblDisplayStatus").toStdString();
  test::SaveScreenshot(PhoneWindow(), "program_phone_login_failed");
}

}  // namespace
}  // namespace quorix::ui
