// The update windows: sizes and centring, the page over https with images
// of its own origin only, the answers of the information window, the
// progress window whose close box cancels; and both driven by the update
// control against a local https server.
#include "quorix/ui/updater_windows.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>
#include <QTextDocument>
#include <filesystem>
#include <fstream>

#include "quorix/engine/my_updater.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/tests/update_test_support.h"
#include "quorix/ui/tests/tls_server.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

using test::TlsServer;

namespace fs = std::filesystem;
using foundation::test::ReadFile;
using foundation::test::TempDir;
using foundation::test::WriteFile;

// Within the windows' own watch for the manager's frame (10 s): a loaded
// desktop was seen to frame a window after more than 2 s.
constexpr int kFramedWithinMs = 12000;

// Each row is the left or top plus half the spare room: the panel row gives 32 + (992 - 246) / 2 =
// 405. An odd rest is halved downwards before the edge is added, so the screen to the left gives
// -1024 + 301 = -723. A window larger than the area starts outside it: (300 - 400) / 2 = -50.
TEST(UpdaterWindowPlace, CentredOnTheWorkAreaWithItsLeftAndTop) {
  struct Case {
    QRect area;
    QSize window;
    QPoint at;
  } cases[] = {
      {{0, 0, 1280, 1024}, {400, 246}, {440, 389}},
      {{0, 32, 1280, 992}, {400, 246}, {440, 405}},        // a panel along the top
      {{1280, 0, 1920, 1080}, {382, 111}, {2049, 484}},    // the second screen
      {{-1024, 100, 1024, 668}, {421, 332}, {-723, 268}},  // a screen to the left
      {{0, 0, 300, 200}, {400, 246}, {-50, -23}},          // larger than the area
  };
  for (const Case& c : cases) EXPECT_EQ(CenteredInWorkArea(c.area, c.window), c.at) << c.area.x();
  // The host compares without regard to case, a missing port counts as 443 for https, and the path
  // plays no part. The three lines below change the scheme, the host and the port.
  EXPECT_TRUE(SameOrigin(QUrl("https://a.example/x.html"), QUrl("https://A.example:443/img/y.png")));
  EXPECT_FALSE(SameOrigin(QUrl("https://a.example/x.html"), QUrl("http://a.example/y.png")));
  EXPECT_FALSE(SameOrigin(QUrl("https://a.example/x.html"), QUrl("https://b.example/y.png")));
  EXPECT_FALSE(SameOrigin(QUrl("https://a.example/x.html"), QUrl("https://a.example:8443/y.png")));
}

// A small picture: 24 x 24 pixels of blue.
std::string BluePng() {
  QImage image(24, 24, QImage::Format_RGB32);
  image.fill(QColor(0, 0, 255));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // The buffer must be open for writing before the save, and the format is named because a buffer
  // has no file suffix to tell it from.
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Each test gets a server of its own, so the list of requests starts empty; the application object
// and the language texts are shared by the whole process.
class UpdaterWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::EnsureApplication();
    QApplication::setApplicationDisplayName("Quorix");
  }
  // A fatal failure here keeps the test's body from running, so no test works with addresses that
  // lack a port.
  void SetUp() override { ASSERT_FALSE(server.port.empty()) << "openssl or python3 missing"; }
  // Runs after a failed assertion too; texts written by one test would otherwise show up in the
  // captions of the next.
  void TearDown() override { foundation::LanguageTexts().Clear(); }
  // A page with one image of its own origin and three that must not be fetched: over plain http,
  // under another host name, and from the local disk. The script would add its words to the page's
  // text if it ran.
  void PutPage() {
    server.Put("page.html",
               "<html><body><h2>Quorix 6 is here</h2><p>Calls stay up when the network changes.</p>"
               "<p><img src=\"logo.png\" width=\"24\" height=\"24\"> <img src=\"http://127.0.0.1:" +
                   server.port + "/plain.png\"> <img src=\"https://localhost:" + server.port +
                   "/other.png\"> <img src=\"file:///etc/hostname\"></p>"
                   "<script>document.write('script ran')</script></body></html>");
    // The pictures of the foreign addresses are put on the server as well, so what keeps them out
    // is the window and not a missing file.
    server.Put("logo.png", BluePng());
    server.Put("plain.png", BluePng());
    server.Put("other.png", BluePng());
  }
  TlsServer server;
};

TEST_F(UpdaterWindowsTest, TheInformationWindowSizesCentresAndAnswersOnce) {
  TfrmMyUpdaterHtmlUserInfo window;
  EXPECT_EQ(window.windowTitle(), "Quorix");
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window.size(), QSize(421, 286));
  // The content size is the page's alone; the window adds 46 for the button panel, so 200 becomes
  // 246.
  window.SetContentWidth(400);
  window.SetContentHeight(200);
  EXPECT_EQ(window.size(), QSize(400, 246));
  // Captions may come with markup, but a button shows plain text: tags are dropped and entities
  // decoded.
  window.SetCaptions("<b>Update</b> now", "Later &amp; more");
  EXPECT_EQ(window.btnOK->text(), "Update now");
  EXPECT_EQ(window.btnCancel->text(), "Later & more");
  EXPECT_TRUE(window.btnOK->isDefault());

  // Collects the answers of all four showings below. Comparing the whole list at the end also
  // proves that closing after a click gives no second answer.
  std::vector<bool> answers;
  window.ShowPage(QUrl("http://127.0.0.1:1/page.html"), [&answers](bool ok) { answers.push_back(ok); });
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.EmbeddedWB1->height(), 200);
  EXPECT_EQ(window.PanelBottom->height(), 46);
  // Taken once the window is exposed, since the screen it ended up on decides which work area
  // counts.
  const QRect area = window.screen()->availableGeometry();
  // With a window manager, once its frame is there.
  EXPECT_TRUE(test::WaitFor(
      [&] { return window.frameGeometry().topLeft() == CenteredInWorkArea(area, window.frameGeometry().size()); },
      kFramedWithinMs))
      << window.frameGeometry().x() << "," << window.frameGeometry().y();
  QTest::mouseClick(window.btnOK, Qt::LeftButton);
  EXPECT_EQ(answers, std::vector<bool>{true});
  EXPECT_FALSE(window.isVisible());
  // Cancel, the close box and Escape all decline.
  window.ShowPage(QUrl("http://127.0.0.1:1/page.html"), [&answers](bool ok) { answers.push_back(ok); });
  QTest::mouseClick(window.btnCancel, Qt::LeftButton);
  window.ShowPage(QUrl("http://127.0.0.1:1/page.html"), [&answers](bool ok) { answers.push_back(ok); });
  window.close();
  window.ShowPage(QUrl("http://127.0.0.1:1/page.html"), [&answers](bool ok) { answers.push_back(ok); });
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false, false}));
  // An http page is never fetched.
  EXPECT_FALSE(window.EmbeddedWB1->PageLoaded());
  // No offer text was set on this window, so nothing stands in for the page that was not fetched.
  EXPECT_TRUE(window.EmbeddedWB1->toPlainText().isEmpty());
}

// Where the provider's page is not shown (not https, or it did not load),
// the window says the offer in words, in the user's language, with the
// version offered; the page, when it comes, is shown instead.
TEST_F(UpdaterWindowsTest, WithoutThePageTheOfferIsSaidInWords) {
  foundation::TLanguageTexts& texts = foundation::LanguageTexts();
  // The table's values carry their own quotation marks, which the finished text no longer has. The
  // %s takes the version.
  texts.DefaultTable.WriteString("LANGUAGE", "17", "\"An update to version %s is available.\"");
  texts.DefaultTable.WriteString("LANGUAGE", "18", "\"An update is available.\"");
  EXPECT_EQ(UpdateOfferText(7), "An update to version 7 is available.");
  // With -1 for the version there is no number to name, and the text without one is chosen.
  EXPECT_EQ(UpdateOfferText(-1), "An update is available.");
  // An entry in the current table goes before the default one of the same number.
  texts.CurrentTable.WriteString("LANGUAGE", "17", "\"Ein Update auf Version %s ist verfügbar.\"");
  EXPECT_EQ(UpdateOfferText(7), "Ein Update auf Version 7 ist verfügbar.");
  // From here on the default text counts again; the loop below looks for the English words.
  texts.CurrentTable.Clear();

  PutPage();
  TfrmMyUpdaterHtmlUserInfo window;
  window.SetCaptions("Update now", "Later");
  window.SetContentWidth(400);
  window.SetContentHeight(200);
  window.SetOfferText(UpdateOfferText(7));
  struct Case {
    std::string url;
    bool page;
  } cases[] = {
      {"http://127.0.0.1:" + server.port + "/page.html", false},  // not https: never fetched
      {server.Url("missing.html"), false},                         // https, but no page there
      {server.Url("page.html"), true},
  };
  // One window serves all three rows, and the page comes last: it has to replace the words left by
  // the showings before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    window.ShowPage(QUrl(QString::fromStdString(c.url)), [](bool) {});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QString expected = c.page ? "Quorix 6 is here" : "An update to version 7 is available.";
    // Waited for, because a page that is missing over https is known to be so only after the
    // server has answered.
    EXPECT_TRUE(test::WaitFor([&] { return window.EmbeddedWB1->toPlainText().contains(expected); }, 30000))
        << window.EmbeddedWB1->toPlainText().toStdString();
    EXPECT_EQ(window.EmbeddedWB1->PageLoaded(), c.page);
    // The prefix with its colon matches http: but not https:, so only the first row is pictured.
    if (!c.page && c.url.rfind("http:", 0) == 0) test::SaveScreenshot(&window, "updater_offer_in_words");
    window.close();
  }
}

// A mandatory update says before the choice that it is required and,
// where declining ends the program, that it does; in the user's language,
// beside the page, which keeps its size.
TEST_F(UpdaterWindowsTest, AMandatoryUpdateSaysSoBeforeTheChoice) {
  foundation::TLanguageTexts& texts = foundation::LanguageTexts();
  texts.DefaultTable.WriteString("LANGUAGE", "21", "\"This update is required. If you choose not to install it now, "
                                                   "the program ends.\"");
  texts.DefaultTable.WriteString("LANGUAGE", "22", "\"This update is required.\"");
  engine::TUpdaterUserInfo info;
  info.url = "http://127.0.0.1:1/page.html";
  info.version = 7;
  struct Case {
    bool mandatory, declineEnds;
    QString text;
  } cases[] = {
      {false, false, ""},
      {true, true, "This update is required. If you choose not to install it now, the program ends."},
      {true, false, "This update is required."},
  };
  // The same windows object serves all rows, so the notice must also follow the change from one
  // text to the other.
  TUpdaterWindowsQt windows;
  for (const Case& c : cases) {
    info.mandatory = c.mandatory;
    info.declineEnds = c.declineEnds;
    EXPECT_EQ(MandatoryUpdateText(info), c.text);
    bool closed = false;
    windows.ShowUserInfo(info, [&closed](bool) { closed = true; });
    TfrmMyUpdaterHtmlUserInfo* window = nullptr;
    // The windows object is not asked for its window here; the visible one of that type among the
    // application's top-level widgets is the one just shown.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && qobject_cast<TfrmMyUpdaterHtmlUserInfo*>(w)) window = qobject_cast<TfrmMyUpdaterHtmlUserInfo*>(w);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->lblRequired->isVisible(), c.mandatory);
    EXPECT_EQ(window->lblRequired->text(), c.text);
    // The height is the same with and without the notice, so the notice takes no room from the
    // page.
    EXPECT_EQ(window->EmbeddedWB1->height(), 200);
    if (c.declineEnds) test::SaveScreenshot(window, "updater_mandatory_offer");
    // The answer comes during the close itself, as the next line expects. It must come before the
    // row ends, because the callback refers to a variable of this row.
    window->close();
    EXPECT_TRUE(closed);
  }
  // In German.
  texts.CurrentTable.WriteString("LANGUAGE", "22", "\"Dieses Update ist erforderlich.\"");
  // The mandatory flag is still set from the last row, so this asks for text 22.
  info.declineEnds = false;
  EXPECT_EQ(MandatoryUpdateText(info), "Dieses Update ist erforderlich.");
  texts.CurrentTable.Clear();
}

TEST_F(UpdaterWindowsTest, ThePageComesOverHttpsWithItsOwnImagesAndNothingElse) {
  PutPage();
  TfrmMyUpdaterHtmlUserInfo window;
  window.SetCaptions("Update now", "Later");
  window.SetContentWidth(480);
  window.SetContentHeight(220);
  window.ShowPage(QUrl(QString::fromStdString(server.Url("page.html"))), [](bool) {});
  ASSERT_TRUE(test::WaitFor([&] { return window.EmbeddedWB1->PageLoaded(); }, 30000));
  QTextDocument* doc = window.EmbeddedWB1->document();
  // The page's text is there before its images. The image is looked up under the relative name
  // that the page uses.
  ASSERT_TRUE(
      test::WaitFor([&] { return !doc->resource(QTextDocument::ImageResource, QUrl("logo.png")).isNull(); }, 30000));
  // The condition never holds, so this waits the full 300 ms: a forbidden request that starts late
  // would still reach the list compared below.
  test::WaitFor([] { return false; }, 300);
  EXPECT_TRUE(window.EmbeddedWB1->toPlainText().contains("Quorix 6 is here"));
  EXPECT_FALSE(window.EmbeddedWB1->toPlainText().contains("script ran"));
  // Only the page and its own image were asked for.
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/page.html", "/logo.png"}));
  test::SaveScreenshot(&window, "updater_information");
}

TEST_F(UpdaterWindowsTest, TheProgressWindowsCloseBoxCancelsInsteadOfClosing) {
  foundation::LanguageTexts().DefaultTable.WriteString("LANGUAGE", "2", "\"Abbrechen\"");
  TUpdaterWindowsQt windows;
  int cancels = 0;
  // The four ways to cancel below all end in this handler; the count is cumulative, so each step
  // waits for the next number.
  windows.SetCancelHandler([&cancels] { ++cancels; });
  TfrmMyUpdaterProgress& progress = windows.Progress();
  EXPECT_EQ(progress.size(), QSize(382, 111));
  EXPECT_FALSE(windows.ProgressShowing());
  windows.ShowProgress("Downloading <b>Quorix 6</b>", 42);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&progress));
  EXPECT_TRUE(windows.ProgressShowing());
  EXPECT_EQ(progress.windowTitle(), "Quorix");
  EXPECT_EQ(progress.btnCancel->text(), "Abbrechen");
  EXPECT_EQ(progress.Progressbar->value(), 42);
  // Unlike a button's caption, the hint keeps its tags as they were given.
  EXPECT_EQ(progress.lblDownloadHint->text(), "Downloading <b>Quorix 6</b>");
  const QRect area = progress.screen()->availableGeometry();
  EXPECT_TRUE(test::WaitFor(
      [&] { return progress.frameGeometry().topLeft() == CenteredInWorkArea(area, progress.frameGeometry().size()); },
      kFramedWithinMs))
      << progress.frameGeometry().x() << "," << progress.frameGeometry().y();
  test::SaveScreenshot(&progress, "updater_progress");

  // The close is refused: the window stays until CloseProgress, and the request only becomes a
  // cancel.
  progress.close();
  EXPECT_TRUE(progress.isVisible());
  EXPECT_EQ(cancels, 0);  // through the window's own message, after this event
  ASSERT_TRUE(test::WaitFor([&] { return cancels == 1; }));
  QTest::mouseClick(progress.btnCancel, Qt::LeftButton);
  ASSERT_TRUE(test::WaitFor([&] { return cancels == 2; }));
  QTest::keyClick(&progress, Qt::Key_Escape);
  ASSERT_TRUE(test::WaitFor([&] { return cancels == 3; }));
  windows.CancelProgress();
  ASSERT_TRUE(test::WaitFor([&] { return cancels == 4; }));
  EXPECT_TRUE(progress.isVisible());
  windows.CloseProgress();
  EXPECT_FALSE(windows.ProgressShowing());
}

// The update control with the real windows: the page, OK, the progress
// while the archive comes, and the archive saved.
TEST_F(UpdaterWindowsTest, TheUpdateControlShowsThePageAndTheProgress) {
  PutPage();
  TempDir install("qx-ui-install");
  const std::string archive =
      foundation::test::BuildZip({foundation::test::ZipFile("quorix", std::string(3 << 20, 'q'), 0755)});
  server.Put("app.zip", archive);
  // The signature covers exactly these archive bytes and is made with the secret half of the key
  // whose public half goes into the settings below.
  server.Put("app.zip.sig", foundation::SignArchive(archive, foundation::test::TestKeys().secretKey));
  server.Put("update.xml",
             "<update application=\"6\" active=\"true\"><Download><Application url=\"" + server.Url("app.zip") +
                 "\"/></Download><UserInfo><LANG_0><Browser width=\"480\" "
                 "height=\"220\" url=\"" +
                 server.Url("page.html") +
                 "\"/><Strings btnOK=\"Update now\" "
                 "btnCancel=\"Later\" DownloadHintApplication=\"Downloading &lt;b&gt;Quorix 6&lt;/b&gt;\"/>"
                 "</LANG_0></UserInfo></update>");
  foundation::TMyRegistry store;
  foundation::TSettingsModel settings(store);
  settings.Vars.Updates_Enabled = true;
  // Version 5 is installed and the description offers 6, so there is something to offer.
  settings.Vars.VersionApplication = 5;
  settings.Vars.Updates_PublicKey = foundation::test::TestKeys().publicKeyBase64;
  settings.Vars.Updates_Config = "[URLS]\r\nMain=" + server.Url("update.xml") + "\r\n";
  auto owned = std::make_unique<TUpdaterWindowsQt>();
  // The plain pointer is taken before ownership moves to the context and on to the updater; it is
  // good for as long as the updater lives.
  TUpdaterWindowsQt* windows = owned.get();
  std::vector<engine::TUpdateOutcome> outcomes;
  engine::TUpdaterContext context(settings);
  context.windows = std::move(owned);
  context.programFolder = install.path();
  // The outcomes are declared before the updater and so outlive it, as this callback needs.
  context.finished = [&outcomes](const engine::TUpdateOutcome& o) { outcomes.push_back(o); };
  engine::TMyUpdater updater(std::move(context));
  updater.StartCheck(true);

  TfrmMyUpdaterHtmlUserInfo& info = windows->UserInfo();
  ASSERT_TRUE(test::WaitFor([&] { return info.isVisible() && info.EmbeddedWB1->PageLoaded(); }, 30000));
  // The description's 480 x 220 is the page; with the panel the height is 220 + 46 = 266.
  EXPECT_EQ(info.size(), QSize(480, 266));
  EXPECT_EQ(info.btnOK->text(), "Update now");
  // The result is not checked: the image matters only for the screenshot that follows.
  test::WaitFor(
      [&] { return !info.EmbeddedWB1->document()->resource(QTextDocument::ImageResource, QUrl("logo.png")).isNull(); },
      30000);
  test::SaveScreenshot(&info, "updater_offer");
  QTest::mouseClick(info.btnOK, Qt::LeftButton);
  // A local download can be over before the progress window is seen, so an outcome ends the wait
  // too, and the checks on that window run only if it is showing.
  ASSERT_TRUE(test::WaitFor([&] { return windows->ProgressShowing() || !outcomes.empty(); }, 30000));
  if (windows->ProgressShowing()) {
    EXPECT_EQ(windows->Progress().lblDownloadHint->text(), "Downloading <b>Quorix 6</b>");
    test::SaveScreenshot(&windows->Progress(), "updater_downloading");
  }
  ASSERT_TRUE(test::WaitFor([&] { return !outcomes.empty(); }, 60000));
  EXPECT_TRUE(outcomes[0].archiveObtained);
  EXPECT_FALSE(windows->ProgressShowing());
  // The archive lies in the program folder under this fixed name, byte for byte as the server sent
  // it.
  EXPECT_EQ(ReadFile(install.path() + "/update.zip"), archive);
}

}  // namespace
}  // namespace quorix::ui
