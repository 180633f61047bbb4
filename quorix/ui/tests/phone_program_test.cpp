// The phone window in the running program on the real libraries: an
// account registers at kamailio on loopback and the window shows it; the
// window's keys and buttons reach the engine; closing only hides; the
// window paints on while a domain's servers are looked up.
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
#include "halvek/tests/dns_zone.h"
#include "halvek/tests/sip_peer.h"
#include "shared/tests/free_ports.h"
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

// Paints of a window and its children.
class PaintCount : public QObject {
 public:
  explicit PaintCount(QWidget* window) : m_window(window) { QApplication::instance()->installEventFilter(this); }
  ~PaintCount() override { QApplication::instance()->removeEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    auto* widget = qobject_cast<QWidget*>(object);
    if (event->type() == QEvent::Paint && widget != nullptr && widget->window() == m_window) ++paints;
    return false;
  }

 private:
  QWidget* m_window;
};

// The library's name server, set before the libraries load.
class PhoneLookingUpTheDomain : public PhoneInTheProgram {
 protected:
  qxtest::ScriptedPeer m_dns;
  fd::test::EnvGuard m_dnsServer{"QUORIX_DNS_SERVER", "127.0.0.1:" + std::to_string(m_dns.port())};
};

// An account with a domain and no server: its SRV records are asked for
// while the program's thread runs on. Before the name server answers, the
// window shows the account registering and paints; the answer, read by the
// library in time only because the program did not wait for it, names
// kamailio, where the account registers, and the log says so. (Had the
// program waited, it would see the question only once the library had
// given up, and the account would register at the domain's own address.)
TEST_F(PhoneLookingUpTheDomain, TheWindowPaintsWhileTheDomainsServersAreLookedUp) {
  test::ProgramLogCapture log;
  const std::string port = std::to_string(m_registrar.port());
  halvek::DnsZone zone;
  zone.srv["_sip._udp.example.test"] = {{"sip.example.test", m_registrar.port()}};
  zone.a["sip.example.test"] = "127.0.0.1";
  zone.a["example.test"] = "127.0.0.1";
  const std::string account =
      "[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"\"\nint Port = 5060\n"
      "string Username = \"alice\"\nstring Password = \"secret\"\nstring Realm = \"example.test\"\n"
      "[\\Network]\nbool UseLocalSipPort = true\nint LocalSipPort = " +
      std::to_string(qxtest::freeUdpPort()) + "\n";
  TMainFormContext ctx = Context(WriteSettings(account));
  ctx.trayAvailable = [] { return true; };
  auto form = Running(ctx);
  ASSERT_TRUE(test::WaitFor([] { return PhoneWindow() && PhoneWindow()->isVisible(); })) << "no phone window";

  // Questions before it (none expected) are answered from the zone.
  std::optional<qxtest::Datagram> srv;
  std::vector<std::string> asked;
  const auto serve = [&](bool holdSrv) {
    while (const std::optional<qxtest::Datagram> d = m_dns.receive(0)) {
      const std::optional<halvek::DnsQuery> q = halvek::parseDnsQuery(d->text);
      if (!q) continue;
      asked.push_back(q->name);
      if (holdSrv && q->type == 33 && q->name == "_sip._udp.example.test") {
        srv = d;
        return;
      }
      m_dns.send(zone.reply(*q), d->from);
    }
  };
  ASSERT_TRUE(test::WaitFor([&] {
    serve(true);
    return srv.has_value();
  })) << "the domain's SRV records were not asked for";

  PaintCount count(PhoneWindow());
  const QString registering = QString::fromStdString(fd::GetSpecialLangStr("Phone", "strAccountRegistering"));
  PhoneWindow()->update();
  // Well within the library's wait for the answer.
  EXPECT_TRUE(test::WaitFor([&] { return count.paints > 0 && Text("lblDisplayStatus") == registering; }, 1000))
      << "paints " << count.paints << ", status " << Text("lblDisplayStatus").toStdString();
  m_dns.send(zone.reply(*halvek::parseDnsQuery(srv->text)), srv->from);

  ASSERT_TRUE(test::WaitFor([&] {
    serve(false);
    return form.FirstAccountRegistered();
  })) << "asked " << testing::PrintToString(asked);
  EXPECT_TRUE(m_registrar.waitForBindings("alice", 1, std::chrono::seconds(5)));
  EXPECT_TRUE(log.Said("registrar of example.test by DNS: sip.example.test:" + port)) << log.Text();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "example.test"), 0) << "the domain's own address was asked for";
}

}  // namespace
}  // namespace quorix::ui
