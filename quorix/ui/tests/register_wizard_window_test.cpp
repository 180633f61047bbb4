// The register wizard's window on a private X server with QtWebEngine,
// against local web servers: the provider's configuration and pages, the
// result block (with non-breaking spaces and a password kstore enciphered)
// written into account 0 when a page closes the wizard, blocks of another
// origin or that do not parse, "##ext##", the caption button, the
// "##wizard##" link, and account 0 registering at kamailio afterwards.
// Result blocks from plain http are taken only through the tests' switch.
#include "quorix/ui/register_wizard_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/register_wizard.h"
#include "quorix/engine/tests/engine_harness.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/provisioning_server.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/ui/tests/wizard_test_support.h"
#include "tests/interop/kamailio_fixture.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
using fd::test::WaitFor;
using test::KstoreEncryptParam;
using test::PageHtml;
using test::WizardWindow;

constexpr char kWindowWizardSalt[] = "{7F3C2A10-wizard-test-salt}";
constexpr char kNbsp[] = "\xC2\xA0";

// Records what would go to the desktop.
class FakeOpener : public fd::TDesktopOpener {
 public:
  bool Open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

class WizardWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORIX_NO_DISPLAY") != nullptr) GTEST_SKIP() << "Xvfb is not installed";
    QApplication::setApplicationDisplayName("Quorix");
    base = server.Start(dir + "/a");
    other = otherServer.Start(dir + "/b");
    ASSERT_FALSE(base.empty());
    ASSERT_FALSE(other.empty());
    secret = KstoreEncryptParam("secret", kWindowWizardSalt, dir);
    ASSERT_FALSE(secret.empty());
    settings.Vars.ParamSalt = kWindowWizardSalt;
    fd::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\", true));
    s.WriteString("Server", "old.example");
    s.WriteString("Username", "old");
    s.CloseKey();
    Configure(settings, {base + "/missing.xml", base + "/config.xml"});
    server.Serve("config.xml", "<BrowserConfig><Layout width=\"480\" height=\"320\"/><StartURL value=\"" + base +
                                   "/start.html\"/></BrowserConfig>");
    fd::SetDesktopOpener(&opener);
  }
  void TearDown() override {
    fd::SetDesktopOpener(nullptr);
    runner.reset();
  }

  // The wizard key: on, the password needed, these configuration addresses.
  static void Configure(fd::TSettingsModel& model, const std::vector<std::string>& urls) {
    fd::TMyRegistry& s = model.Store();
    fd::TStoreKeyGuard keep(s);
    ASSERT_TRUE(s.OpenKey("\\Accounts\\RegisterWizard\\", true));
    s.WriteBool("Enabled", true);
    s.WriteBool("NeedPassword", true);
    std::string ini = "[URLS]\r\n";
    for (size_t i = 0; i < urls.size(); ++i) ini += "U" + std::to_string(i) + "=" + urls[i] + "\r\n";
    fd::TMemoryStream bytes(ini);
    s.WriteBinaryData("ConfigURLs", bytes);
    ASSERT_TRUE(s.OpenKey("\\WebApp\\", true));
    s.WriteString("ParamSalt", kWindowWizardSalt);
  }

  // A page of the provider; block is put between the markers as it stands.
  static std::string Page(const std::string& body, const std::string& block = "", bool nbsp = false) {
    const std::string blank = nbsp ? kNbsp : " ";
    std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Example Telecom</title>"
        "<style>body{font-family:sans-serif;margin:12px;background:#f4f7fb}"
        "h1{font-size:18px;color:#104194}</style></head><body>" +
        body;
    if (!block.empty()) page += "<!--" + blank + "REGISTER-WIZARD\n" + block + "\nREGISTER-WIZARD" + blank + "-->";
    return page + "</body></html>";
  }
  std::string GoodBlock(const std::string& user = "alice") const {
    return "<RegisterWizard><Success value=\"true\"/><SipServer value=\"127.0.0.1\"/><Username value=\"" + user +
           "\"/><DisplayName value=\"Alice" + kNbsp + "W\"/><Password value=\"" + secret +
           "\" c=\"true\"/></RegisterWizard>";
  }

  void MakeRunner(TRegisterWizardOptions options = {}) {
    options.allowHttpOrigin = true;
    options.fetchTimeoutMs = 10000;
    runner = std::make_unique<engine::TRegisterWizardRunner>(
        engine::TRegisterWizardRunner::Context{settings, [] { return nullptr; }});
    runner->SetMaker(MakeRegisterWizardMaker(options));
  }
  // Runs the wizard and waits for its window with the start page loaded.
  QWebEngineView* RunAndWaitForThePage(const std::string& marker) {
    runner->RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", false);
    EXPECT_TRUE(runner->Active());
    if (!WaitFor([] { return WizardWindow() != nullptr; }, test::kWizardPageMs)) return nullptr;
    auto* view = WizardWindow()->findChild<QWebEngineView*>("EmbeddedWB1");
    if (view == nullptr) return nullptr;
    WaitFor([&] { return PageHtml(view).find(marker) != std::string::npos; }, test::kWizardPageMs);
    return view;
  }
  void Navigate(QWebEngineView* view, const std::string& url) {
    view->page()->runJavaScript(QString::fromStdString("location.href = '" + url + "';"));
  }
  std::string Stored(const char* name) {
    return fd::test::StoredString(settings.Store(), "\\Accounts\\Account_0\\", name);
  }

  fd::test::TempDir tmp{"qx-wizard"};
  const std::string dir = tmp.path();
  fd::test::ProvisioningServer server, otherServer;
  std::string base, other, secret;
  fd::TMyRegistry store;
  fd::TSettingsModel settings{store};
  fd::test::LogCapture log;
  FakeOpener opener;
  std::unique_ptr<engine::TRegisterWizardRunner> runner;
};

TEST_F(WizardWindowTest, ThePagesHandOverAccount0WhenTheyCloseTheWizard) {
  server.Serve("start.html", Page("<h1>Welcome to Example Telecom</h1><p>Your phone is set up: press Finish.</p>"
                                  "<p><a id=\"finish\" href=\"/done##terminate-wizard##\">Finish</a></p>",
                                  GoodBlock(), true));
  MakeRunner();
  QWebEngineView* view = RunAndWaitForThePage("Welcome to Example Telecom");
  ASSERT_NE(view, nullptr);
  QWidget* window = WizardWindow();
  EXPECT_EQ(window->size(), QSize(480, 320));
  EXPECT_EQ(window->windowTitle(), "Quorix");
  EXPECT_EQ(view->contextMenuPolicy(), Qt::NoContextMenu);
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(Stored("Password") == "<none>") << "nothing before the wizard closes";
  // The window as the user sees it.
  WaitFor([] { return false; }, 500);
  if (const char* folder = std::getenv("QUORIX_SCREENSHOTS"); folder != nullptr && *folder != '\0') {
    EXPECT_TRUE(window->grab().save(QString(folder) + "/register_wizard.png"));
  }
  if (const char* keep = std::getenv("QUORIX_WIZARD_SHOT")) window->grab().save(keep);

  view->page()->runJavaScript("document.getElementById('finish').click();");
  ASSERT_TRUE(WaitFor([&] { return !runner->Active(); }, test::kWizardPageMs));
  EXPECT_EQ(WizardWindow(), nullptr);
  EXPECT_EQ(Stored("Server"), "127.0.0.1");
  EXPECT_EQ(Stored("Username"), "alice");
  EXPECT_EQ(Stored("DisplayName"), "Alice W") << "the non-breaking space became a blank";
  EXPECT_EQ(Stored("Password"), "secret");
  EXPECT_TRUE(log.Contains("<Password value=\"***\"/>"));
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find("\"secret\""), std::string::npos) << line;
  }
}

TEST_F(WizardWindowTest, BlocksOfAnotherOriginOrThatDoNotParseWriteNothing) {
  // The start page sends the user to another server, whose page carries a
  // block: it is not taken.
  otherServer.Serve("foreign.html", Page("<h1>Foreign page</h1>", GoodBlock("mallory")));
  server.Serve("start.html", Page("<h1>Start page</h1>"));
  MakeRunner();
  QWebEngineView* view = RunAndWaitForThePage("Start page");
  ASSERT_NE(view, nullptr);
  Navigate(view, other + "/foreign.html");
  ASSERT_TRUE(WaitFor([&] { return PageHtml(view).find("Foreign page") != std::string::npos; }, test::kWizardPageMs));
  Navigate(view, other + "/x##terminate-wizard##");
  ASSERT_TRUE(WaitFor([&] { return !runner->Active(); }, test::kWizardPageMs));
  EXPECT_EQ(Stored("Username"), "old");
  EXPECT_TRUE(log.Contains("ignored: not the start page's origin over https"));

  // A block of the right origin that does not parse: nothing of it is used.
  server.Serve("start.html",
               Page("<h1>Broken block</h1>", "<RegisterWizard><Success value=\"true\"/><Username value=\"broken\"/>"));
  view = RunAndWaitForThePage("Broken block");
  ASSERT_NE(view, nullptr);
  Navigate(view, base + "/x#terminate-wizard");
  ASSERT_TRUE(WaitFor([&] { return !runner->Active(); }, test::kWizardPageMs));
  EXPECT_EQ(Stored("Username"), "old");
}

TEST_F(WizardWindowTest, ExtOpensOutsideAndTheCaptionButtonCancels) {
  server.Serve("start.html", Page("<h1>With help</h1>", GoodBlock()));
  TRegisterWizardOptions options;
  options.logOption = true;
  MakeRunner(options);
  QWebEngineView* view = RunAndWaitForThePage("With help");
  ASSERT_NE(view, nullptr);
  // With the option "log": the caption follows the navigation, and the
  // browser's context menu is there.
  EXPECT_EQ(view->contextMenuPolicy(), Qt::DefaultContextMenu);
  EXPECT_EQ(WizardWindow()->windowTitle().toStdString(), base + "/start.html");

  Navigate(view, base + "/##ext##https://help.example/faq?q=1");
  ASSERT_TRUE(WaitFor([&] { return !opener.opened.empty(); }, test::kWizardPageMs));
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://help.example/faq?q=1"});
  Navigate(view, base + "/##ext##file:///etc/passwd");
  ASSERT_TRUE(WaitFor([&] { return log.Contains("no http or https address after ##ext##"); }, test::kWizardPageMs));
  EXPECT_EQ(opener.opened.size(), 1u);
  EXPECT_NE(WizardWindow(), nullptr) << "the wizard stays";
  EXPECT_NE(PageHtml(view).find("With help"), std::string::npos) << "and keeps its page";

  // The caption button: cancel, although the page carries a good block.
  WizardWindow()->close();
  ASSERT_TRUE(WaitFor([&] { return !runner->Active(); }, test::kWizardPageMs));
  EXPECT_EQ(Stored("Username"), "old");
}

// A provider's layout of any size: the window is never larger than the
// screen's free area (a huge one used to take the program down in the
// browser at every start), and the page shows in it.
TEST_F(WizardWindowTest, TheLayoutIsCutToTheScreen) {
  server.Serve("start.html", Page("<h1>Sized by the screen</h1>"));
  MakeRunner();
  QScreen* screen = QApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QSize area = screen->availableGeometry().size();
  for (const auto& [width, height] : {std::pair{100000, 100000}, std::pair{2147483647, 240}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    server.Serve("config.xml", "<BrowserConfig><Layout width=\"" + std::to_string(width) + "\" height=\"" +
                                   std::to_string(height) + "\"/><StartURL value=\"" + base +
                                   "/start.html\"/></BrowserConfig>");
    QWebEngineView* view = RunAndWaitForThePage("Sized by the screen");
    ASSERT_NE(view, nullptr);
    QWidget* window = WizardWindow();
    EXPECT_EQ(window->size(), QSize(std::min(width, area.width()), std::min(height, area.height())));
    const QRect g = window->geometry(), a = screen->availableGeometry();
    EXPECT_TRUE(a.contains(g)) << "on the screen: " << g.x() << "," << g.y() << " " << g.width() << "x" << g.height()
                               << " in " << a.width() << "x" << a.height();
    EXPECT_TRUE(log.Contains("Layout " + std::to_string(width) + "x" + std::to_string(height) + " cut to the screen"));
    window->close();
    ASSERT_TRUE(WaitFor([&] { return !runner->Active(); }, test::kWizardPageMs));
  }
}

// Only the provider's web pages start the wizard: a local file or a script
// as the start address shows no window and writes nothing.
TEST_F(WizardWindowTest, OnlyHttpOrHttpsStartAddressesShow) {
  MakeRunner();
  for (const char* start :
       {"file:///etc/passwd", "javascript:document.title='x'", "data:text/html,x", "about:blank", "https:///nohost"}) {
    SCOPED_TRACE(start);
    fd::test::LogCapture said;
    server.Serve("config.xml", std::string("<BrowserConfig><StartURL value=\"") + start + "\"/></BrowserConfig>");
    runner->RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", true);
    ASSERT_TRUE(WaitFor([&] { return !runner->Active(); }, test::kWizardPageMs));
    EXPECT_EQ(WizardWindow(), nullptr);
    EXPECT_TRUE(said.Contains("Start address refused: not an http or https address"));
  }
  EXPECT_EQ(Stored("Username"), "old");
}

TEST_F(WizardWindowTest, WithoutAConfigurationNoWindowShows) {
  Configure(settings, {base + "/missing.xml", "http://127.0.0.1:1/refused.xml"});
  MakeRunner();
  runner->RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", false);
  ASSERT_TRUE(WaitFor([&] { return !runner->Active(); }, test::kWizardPageMs));
  EXPECT_EQ(WizardWindow(), nullptr);
  // A configuration without a start page: no window either.
  Configure(settings, {base + "/config.xml"});
  server.Serve("config.xml", "<BrowserConfig><Layout width=\"300\" height=\"200\"/></BrowserConfig>");
  runner->RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", true);
  ASSERT_TRUE(WaitFor([&] { return !runner->Active(); }, test::kWizardPageMs));
  EXPECT_EQ(WizardWindow(), nullptr);
  EXPECT_EQ(Stored("Username"), "old");
}

// Without the browser's module (its package is not installed) the user is
// told so where the wizard would show; nothing is written and the wizard
// ends.
TEST_F(WizardWindowTest, WithoutTheBrowsersModuleTheUserIsToldSo) {
  server.Serve("start.html", Page("<h1>Welcome</h1>"));
  TRegisterWizardOptions options;
  options.browserModule = dir + "/not-installed/libquorix_webwizard.so";
  MakeRunner(options);
  runner->RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", false);
  QWidget* box = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "frmRegisterWizardUnavailable" && w->isVisible()) box = w;
    return box != nullptr;
  }));
  EXPECT_NE(box->findChild<QLabel*>("Message")->text().indexOf("quorix-webwizard"), -1);
  EXPECT_TRUE(WaitFor([&] { return !runner->Active(); }));
  EXPECT_EQ(WizardWindow(), nullptr);
  EXPECT_EQ(Stored("Username"), "old");
  box->close();
}

// The phone window's URL entry "##wizard##" runs the wizard on the engine,
// forced, whatever the settings say.
TEST_F(WizardWindowTest, AWizardLinkStartsItOnTheEngine) {
  server.Serve("start.html", Page("<h1>Forced start</h1>"));
  {
    fd::TStoreKeyGuard keep(settings.Store());
    ASSERT_TRUE(settings.Store().OpenKey("\\Accounts\\RegisterWizard\\", false));
    settings.Store().WriteBool("Enabled", false);
  }
  engine::test::TFakeSipLibrary library;
  fd::test::FakeAudioSettings audio;
  engine::TPhoneEngine phone(engine::TPhoneEngine::Context{settings, audio, library, qx::systemClock(), dir});
  TRegisterWizardOptions options;
  options.allowHttpOrigin = true;
  phone.SetRegisterWizardMaker(MakeRegisterWizardMaker(options));
  fd::TMyUrlHelper helper(&settings.Store(), &settings.Vars);
  fd::TMemoryStream urls(std::string("[URLS]\r\nRegister=##wizard##\r\n"));
  helper.LoadFromStream(&urls);
  EXPECT_EQ(fd::OpenUrlByName(&helper, "Register", &phone, opener), fd::TOpenUrlResult::Wizard);
  EXPECT_TRUE(phone.RegisterWizardActive());
  ASSERT_TRUE(WaitFor([] { return WizardWindow() != nullptr; }, test::kWizardPageMs));
  WizardWindow()->close();
  ASSERT_TRUE(WaitFor([&] { return !phone.RegisterWizardActive(); }, test::kWizardPageMs));
  EXPECT_TRUE(opener.opened.empty());
}

// The engine on the real libraries: account 0 lacks its password and cannot
// register; the wizard hands it over, and slot 0 registers at kamailio.
TEST_F(WizardWindowTest, Account0RegistersAtKamailioAfterTheWizard) {
  if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
  qxtest::KamailioRegistrar kamailio;
  std::string error;
  ASSERT_TRUE(kamailio.start(&error)) << error;
  engine::test::EngineHarness harness(1000, "qx-wizard-e2e");
  harness.SetAccount(0, {"alice", "", "127.0.0.1", kamailio.port()});
  fd::TSettingsModel& model = harness.Settings();
  model.Vars.ParamSalt = kWindowWizardSalt;
  model.Vars.PreferredRegisterInterval = 10;
  model.Vars.PreferredRegisterTimeoutSec = 2;
  Configure(model, {base + "/config.xml"});
  server.Serve("start.html", Page("<h1>Almost done</h1><script>window.onload = function() {"
                                  " setTimeout(function() { location.href = '/done##terminate-wizard##'; }, 200); };"
                                  "</script>",
                                  GoodBlock(), false));
  ASSERT_TRUE(harness.Start(&error)) << error;
  TRegisterWizardOptions options;
  options.allowHttpOrigin = true;
  harness.Engine().SetRegisterWizardMaker(MakeRegisterWizardMaker(options));
  harness.Engine().RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", false);
  ASSERT_TRUE(harness.Engine().RegisterWizardActive());
  ASSERT_TRUE(WaitFor([&] { return !harness.Engine().RegisterWizardActive(); }, test::kWizardPageMs));
  ASSERT_TRUE(WaitFor(
      [&] { return harness.AccountState(0) == engine::masRegistered && kamailio.bindingsOf("alice").size() == 1; },
      test::kWizardPageMs))
      << engine::AccountStateName(harness.AccountState(0)) << "\n"
      << kamailio.logText();
  EXPECT_EQ(harness.Accounts()->GetAccount(0)->Settings().password, "secret");
  for (const std::string& line : harness.LogLines()) EXPECT_EQ(line.find("\"secret\""), std::string::npos) << line;
  EXPECT_TRUE(harness.ShutDown());
}

}  // namespace
}  // namespace quorix::ui
