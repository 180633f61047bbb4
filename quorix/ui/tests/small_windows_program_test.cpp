// The small windows in the running program on the real libraries: alice at
// kamailio, bob a baresip, the provider's message from a local web server.
// After login the message appears and its button opens its web address (a
// stub browser records it); hiding the phone shows the buzzer in its corner
// and its button brings the phone back; bob's calls pop up an alert whose
// accept answers and whose ignore refuses (bob gets a final response).
// On an X server (scripts/screenshots.sh) the clicks are xdotool's, else
// Qt's own.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QToolButton>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "quorix/engine/accounts.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/line_manager.h"
#include "quorix/engine/my_call.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/buzzer_window.h"
#include "quorix/ui/desktop_alerts.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"
#include "tests/interop/baresip_fixture.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using test::WaitFor;

constexpr int kPeerMs = 20000;

class StubBrowser : public fd::TDesktopOpener {
 public:
  bool Open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

class SmallWindowsInTheProgram : public test::RegistrarProgramFixture {
 protected:
  SmallWindowsInTheProgram() : RegistrarProgramFixture("qx-smallwin", engine::MakeFolderLoader()) {}

  void SetUp() override {
    RegistrarProgramFixture::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!qxtest::BaresipPeer::available(&why)) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(m_bob.startRegistered(m_registrar, {}, &error)) << error;
    // The provider's message, served from a folder of the test.
    const std::string site = m_dir.path() + "/site";
    std::filesystem::create_directories(site);
    std::ofstream(site + "/msg.xml") << R"(<?xml version="1.0"?>
<Message>
  <MsgTitle Value="Your provider"/>
  <MsgBody Value="Welcome back, alice.\nNew prices from Monday."/>
  <MsgTimeOut Value="0"/>
  <Icons>
    <ICON Image="iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmCC"
          OnClickURL="https://provider.example/prices"/>
  </Icons>
</Message>)";
    m_web.setWorkingDirectory(QString::fromStdString(site));
    const std::string port = fd::test::StartPortServer(
        m_web, {"-c",
                "import http.server,functools\n"
                "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),http.server.SimpleHTTPRequestHandler)\n"
                "print(s.server_address[1],flush=True)\ns.serve_forever()"});
    ASSERT_FALSE(port.empty()) << "no web server";
    m_messageUrl = "http://127.0.0.1:" + port + "/msg.xml";
    fd::SetDesktopOpener(&m_browser);
    m_xdotool = qgetenv("QT_QPA_PLATFORM") == "xcb" && !qgetenv("DISPLAY").isEmpty() &&
                !QStandardPaths::findExecutable("xdotool").isEmpty();
  }
  void TearDown() override {
    if (HasFailure())
      std::cerr << "--- bob ---\n" << m_bob.logText() << "\n--- kamailio ---\n" << m_registrar.logText();
    m_program.reset();
    if (HasFailure()) std::cerr << "--- the program's log ---\n" << m_log.Text();
    fd::SetDesktopOpener(nullptr);
    if (m_web.state() == QProcess::Running) {
      m_web.kill();
      m_web.waitForFinished(5000);
    }
    RegistrarProgramFixture::TearDown();
  }

  TProgramWiring& Wiring() { return m_program.Wiring(); }
  en::TPhoneEngine& Engine() { return *Wiring().Engine(); }
  TfrmGUI& Window() { return *Wiring().PhoneWindow(); }

  // A click as the user makes it: xdotool on a real X server.
  void Click(QWidget* w) {
    if (!m_xdotool) {
      QTest::mouseClick(w, Qt::LeftButton);
      return;
    }
    // A window the window manager is still placing (or sliding in) moves
    // under the pointer: click once it stands still.
    const bool exposed = QTest::qWaitForWindowExposed(w->window(), 5000);
    EXPECT_TRUE(exposed) << w->objectName().toStdString();
    // The window manager may map it elsewhere first and move it to where
    // it was placed a moment later: wait until it stands there.
    QWidget* window = w->window();
    QPoint at = w->mapToGlobal(w->rect().center());
    for (int i = 0; i < 100; ++i) {
      QTest::qWait(50);
      const QPoint now = w->mapToGlobal(w->rect().center());
      const bool placed = window->mapToGlobal(QPoint(0, 0)) == window->geometry().topLeft();
      if (now == at && placed) break;
      at = now;
    }
    w->window()->raise();
    QTest::qWait(50);
    QProcess::execute("xdotool",
                      {"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"});
  }
  // An alert's button closes the alert. Under a window manager the first
  // click can still meet the alert on its way to its corner (mapped
  // elsewhere first): a click that left it open is made again.
  void ClickAlertButton(TDesktopAlert* alert, size_t index) {
    QPointer<TDesktopAlert> guard(alert);
    for (int attempt = 0; attempt < 3 && guard && guard->isVisible(); ++attempt) {
      Click(guard->buttons[index]);
      if (!m_xdotool) return;
      WaitFor([&] { return guard.isNull() || !guard->isVisible(); });
    }
  }
  bool BobEvents(const char* type, size_t n) {
    return WaitFor([&] { return m_bob.eventCount(type) >= n; }, kPeerMs);
  }
  // bob calls alice and the alert of the call shows.
  TDesktopAlert* RingingAlert() {
    std::string error;
    EXPECT_TRUE(m_bob.command("dial", "sip:alice@example.test", &error)) << error;
    TfrmTools* tools = Wiring().Tools();
    if (!WaitFor([&] { return tools->IncomingAlerts().size() == 1; }, kPeerMs)) return nullptr;
    return tools->IncomingAlerts()[0];
  }

  test::ProgramLogCapture m_log;
  qxtest::BaresipPeer m_bob;
  QProcess m_web;
  std::string m_messageUrl;
  StubBrowser m_browser;
  bool m_xdotool = false;
  test::RunningProgram m_program{nullptr};
};

TEST_F(SmallWindowsInTheProgram, TheMessageTheBuzzerAndTheCallAlerts) {
  m_program = Running(RegistrarAccount("secret") + "[\\GUI\\Buzzer]\nbool Enabled = true\nint StartPos = 4\n" +
                      "[\\Accounts\\CustomLogin]\nint AccountIndex = 0\n[\\AutoProvisioning]\n"
                      "string AfterLoginCustomMessageInfoURL = \"" +
                      m_messageUrl + "\"\n");
  ASSERT_TRUE(m_program);
  TfrmTools* tools = Wiring().Tools();
  ASSERT_NE(tools, nullptr);

  // After login the provider's message appears; its button opens the page.
  ASSERT_TRUE(WaitFor([&] { return tools->CustomAlert() != nullptr && tools->CustomAlert()->isVisible(); }, kPeerMs))
      << "no message after login";
  QPointer<TDesktopAlert> message = tools->CustomAlert();
  EXPECT_EQ(message->lblHeader->text(), "Your provider");
  EXPECT_EQ(message->lblMessage->text(), "Welcome back, alice.\r\nNew prices from Monday.");
  test::SaveScreenshot(message, "e2e_provider_message");
  ASSERT_EQ(message->buttons.size(), 1u);
  Click(message->buttons[0]);
  ASSERT_TRUE(WaitFor([&] { return !m_browser.opened.empty(); }));
  EXPECT_EQ(m_browser.opened, std::vector<std::string>{"https://provider.example/prices"});
  EXPECT_TRUE(WaitFor([&] { return message.isNull() || !message->isVisible(); }));

  // The hidden phone leaves the buzzer in the bottom-right corner; its
  // button brings the phone back.
  TfrmBuzzer* buzzer = Wiring().Buzzer();
  ASSERT_NE(buzzer, nullptr);
  Engine().AppCommands().HidePhone();
  ASSERT_TRUE(WaitFor([&] { return buzzer->isVisible() && !Window().isVisible(); }));
  const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(WaitFor([&] { return buzzer->frameGeometry().bottomRight() == work.bottomRight(); }))
      << buzzer->frameGeometry().x() << "," << buzzer->frameGeometry().y();
  test::SaveScreenshot(buzzer, "e2e_buzzer");
  Click(buzzer->VsButton1);
  EXPECT_TRUE(WaitFor([&] { return Window().isVisible() && !buzzer->isVisible(); }));

  // bob calls the hidden phone: the alert's accept answers. The buzzer
  // shares the corner with the alerts: it shows first, so the newer alert
  // stands above it.
  Engine().AppCommands().HidePhone();
  ASSERT_TRUE(WaitFor([&] { return buzzer->isVisible() && !Window().isVisible(); }));
  TDesktopAlert* alert = RingingAlert();
  ASSERT_NE(alert, nullptr) << "no alert for bob's call";
  EXPECT_TRUE(alert->lblMessage->text().contains("bob")) << alert->lblMessage->text().toStdString();
  test::SaveScreenshot(alert, "e2e_incoming_call_alert");
  ClickAlertButton(alert, 0);
  ASSERT_TRUE(BobEvents("CALL_ESTABLISHED", 1)) << "the answer did not reach bob";
  EXPECT_TRUE(WaitFor([&] { return Window().isVisible(); }));
  EXPECT_TRUE(tools->IncomingAlerts().empty());
  std::string error;
  ASSERT_TRUE(m_bob.command("hangup", "", &error)) << error;
  ASSERT_TRUE(BobEvents("CALL_CLOSED", 1));
  ASSERT_TRUE(WaitFor([&] { return Wiring().Lines()->GetCallCount() == 0; }, kPeerMs));

  // Ignore: the ringing stops and bob hears a final answer.
  Engine().AppCommands().HidePhone();
  ASSERT_TRUE(WaitFor([&] { return buzzer->isVisible() && !Window().isVisible(); }));
  alert = RingingAlert();
  ASSERT_NE(alert, nullptr) << "no alert for bob's second call";
  ClickAlertButton(alert, 1);
  ASSERT_TRUE(BobEvents("CALL_CLOSED", 2)) << "bob's call was not answered";
  EXPECT_TRUE(WaitFor([&] { return Wiring().Lines()->GetCallCount() == 0; }, kPeerMs));
  EXPECT_TRUE(tools->IncomingAlerts().empty());
  EXPECT_EQ(m_bob.eventCount("CALL_ESTABLISHED"), 1u);
}

}  // namespace
}  // namespace quorix::ui
