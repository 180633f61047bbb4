// The register wizard in the program as it is wired, on the real libraries
// with kamailio and a provider's web server over TLS: at first start the
// wizard shows the provider's pages while the tray offers only Exit, the
// block of the last page sets account 0 up, and account 0 registers
// afterwards; the phone window's "##wizard##" link runs it again, and
// closing it then changes nothing.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <fstream>
#include <optional>

#include "quorix/engine/accounts.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/tls_server.h"
#include "quorix/ui/tests/wizard_test_support.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
using fd::test::WaitFor;
using test::KstoreEncryptParam;
using test::PageHtml;
using test::WizardWindow;

constexpr char kProgramWizardSalt[] = "{5B1D0E77-program-wizard-salt}";

std::string Hex(const std::string& bytes) { return "hex:" + QByteArray::fromStdString(bytes).toHex().toStdString(); }

// The shown wizard's view once its page holds marker; null otherwise.
QWebEngineView* WizardPage(const std::string& marker) {
  if (!WaitFor([] { return WizardWindow() != nullptr; }, test::kWizardPageMs)) return nullptr;
  auto* view = WizardWindow()->findChild<QWebEngineView*>("EmbeddedWB1");
  if (view == nullptr ||
      !WaitFor([&] { return PageHtml(view).find(marker) != std::string::npos; }, test::kWizardPageMs))
    return nullptr;
  return view;
}

std::vector<std::string> VisibleItems(QMenu* menu) {
  std::vector<std::string> names;
  for (QAction* a : menu->actions())
    if (a->isVisible() && !a->isSeparator()) names.push_back(a->objectName().toStdString());
  return names;
}

class WizardInTheProgram : public test::RegistrarProgramFixture {
 protected:
  WizardInTheProgram() : RegistrarProgramFixture("qx-wizard-program", engine::MakeFolderLoader()) {}

  void SetUp() override {
    if (std::getenv("QUORIX_NO_DISPLAY") != nullptr) GTEST_SKIP() << "Xvfb is not installed";
    RegistrarProgramFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(web.certFile.empty()) << "no certificate for the provider's server";
    secret = KstoreEncryptParam("secret", kProgramWizardSalt, m_dir.path());
    ASSERT_FALSE(secret.empty());
    web.Put("config.xml", "<BrowserConfig><Layout width=\"420\" height=\"300\"/><StartURL value=\"" +
                              web.Url("start.html") + "\"/></BrowserConfig>");
    web.Put("start.html",
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><h1>Example Telecom</h1>"
            "<a id=\"finish\" href=\"/done##terminate-wizard##\">Finish</a>"
            "<!-- REGISTER-WIZARD\n<RegisterWizard><Success value=\"true\"/><Password value=\"" +
                secret + "\" c=\"true\"/></RegisterWizard>\nREGISTER-WIZARD --></body></html>");
  }

  // Account 0 at the registrar without its password; the provider's
  // wizard needs it; the phone window's URL list has the wizard's entry.
  std::string Settings() const {
    return RegistrarAccount("") +
           "[\\Accounts\\RegisterWizard]\nbool Enabled = true\nbool NeedPassword = true\nbinary ConfigURLs = " +
           Hex("[URLS]\r\nU0=" + web.Url("missing.xml") + "\r\nU1=" + web.Url("config.xml") + "\r\n") +
           "\n[\\WebApp]\nstring ParamSalt = \"" + kProgramWizardSalt +
           "\"\n[\\GlobalUrls]\nbinary Config = " + Hex("[URLS]\r\nRegister=##wizard##\r\n") + "\n";
  }

  test::TlsServer web;
  std::string secret;
};

TEST_F(WizardInTheProgram, AtFirstStartThePagesSetUpAccount0WhichThenRegisters) {
  fd::test::LogCapture log;
  test::RunningProgram program = Running(Settings());
  ASSERT_TRUE(program);
  TProgramWiring& root = program.Wiring();
  QWebEngineView* view = WizardPage("Example Telecom");
  ASSERT_NE(view, nullptr) << "no wizard at the first start";
  ASSERT_NE(root.Engine(), nullptr);
  EXPECT_TRUE(root.Engine()->RegisterWizardActive());
  EXPECT_EQ(WizardWindow()->size(), QSize(420, 300));
  // While it shows, the tray offers only Exit.
  emit program->TrayMenu()->aboutToShow();
  EXPECT_EQ(VisibleItems(program->TrayMenu()), std::vector<std::string>{"mnuAppExit"});

  view->page()->runJavaScript("document.getElementById('finish').click();");
  ASSERT_TRUE(WaitFor([&] { return !root.Engine()->RegisterWizardActive(); }, test::kWizardPageMs));
  emit program->TrayMenu()->aboutToShow();
  EXPECT_GT(VisibleItems(program->TrayMenu()).size(), 1u);
  // Account 0 registers with the password the pages handed over.
  ASSERT_TRUE(WaitFor(
      [&] {
        const engine::TAccountManager* a = root.Accounts();
        return a != nullptr && a->GetAccount(0)->GetState() == engine::masRegistered;
      },
      30000))
      << m_registrar.logText();
  EXPECT_TRUE(m_registrar.waitForBindings("alice", 1, std::chrono::seconds(5)));
  EXPECT_EQ(root.Accounts()->GetAccount(0)->Settings().password, "secret");
  EXPECT_EQ(web.Requests().front(), "/missing.xml");
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("\"secret\""), std::string::npos) << line;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  // The phone window's entry runs it again, whatever the settings say;
  // closed by its caption button, it changes nothing.
  ASSERT_TRUE(WaitFor([] { return test::PhoneWindow() != nullptr; }));
  auto* link = test::PhoneWindow()->findChild<QLabel*>("lblOnlineUserAccount");
  ASSERT_NE(link, nullptr);
  emit link->linkActivated("Register");
  ASSERT_TRUE(root.Engine()->RegisterWizardActive());
  ASSERT_NE(WizardPage("Example Telecom"), nullptr);
  WizardWindow()->close();
  ASSERT_TRUE(WaitFor([&] { return !root.Engine()->RegisterWizardActive(); }, test::kWizardPageMs));
  EXPECT_FALSE(root.Accounts()->GetAccount(0)->IsReapplyPending());
  EXPECT_EQ(root.Accounts()->GetAccount(0)->GetState(), engine::masRegistered);
  program.reset();
}

}  // namespace
}  // namespace quorix::ui
