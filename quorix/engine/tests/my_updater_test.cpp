// The update control against a local web server with archives built and
// signed at test time: the description and its evaluation, the updater
// installed before the application archive, failing addresses, refused
// archives, the start of the updater and its result at the next start;
// and the engine's once-per-run check and the Tools menu command.
#include "quorix/engine/my_updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "quorix/engine/app_commands.h"
#include "quorix/engine/tests/engine_fixture.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/foundation/tests/update_test_support.h"
#include "quorix/foundation/update_archive.h"

namespace quorix::engine::test {
namespace {

namespace fs = std::filesystem;
using foundation::test::BuildZip;
using foundation::test::ReadFile;
using foundation::test::TempDir;
using foundation::test::TestKeys;
using foundation::test::WriteFile;
using foundation::test::ZipFile;
using foundation::test::ZipFolder;
using foundation::test::ZipLink;

TEST(UpdateDescription, RootAttributesAddressesAndTheUsersLanguage) {
  const std::string xml = R"(<?xml version="1.0"?>
<update updater="4" application=" 7 " active="true" optional="false">
  <Download>
    <Updater url="https://a.example/u.zip"/><Updater url=""/><Updater url="https://b.example/u.zip"/>
    <Application url="https://a.example/app.zip"/>
  </Download>
  <UserInfo>
    <LANG_1033><Browser width="500" height="300" url="https://a.example/en.html"/>
      <Strings btnOK="&lt;b&gt;Update&lt;/b&gt;" btnCancel="Later"/></LANG_1033>
    <LANG_0><Browser url="https://a.example/any.html"/>
      <Strings><btnOK>Go</btnOK><btnCancel>Stop</btnCancel>
        <DownloadHintUpdater>Updater...</DownloadHintUpdater>
        <DownloadHintApplication>Application...</DownloadHintApplication></Strings></LANG_0>
  </UserInfo>
</update>)";
  TUpdateDescription d;
  ASSERT_TRUE(ParseUpdateDescription(xml, 1033, d));
  EXPECT_EQ(d.updater, 4);
  EXPECT_EQ(d.application, 7);
  EXPECT_TRUE(d.active);
  EXPECT_FALSE(d.optional);
  EXPECT_EQ(d.updaterUrls, (std::vector<std::string>{"https://a.example/u.zip", "https://b.example/u.zip"}));
  EXPECT_EQ(d.applicationUrls, (std::vector<std::string>{"https://a.example/app.zip"}));
  EXPECT_EQ(d.width, 500);
  EXPECT_EQ(d.height, 300);
  EXPECT_EQ(d.pageUrl, "https://a.example/en.html");
  EXPECT_EQ(d.okCaption, "<b>Update</b>");
  EXPECT_EQ(d.cancelCaption, "Later");

  // No child for the language: "LANG_0", texts as child elements, the
  // window's default size.
  ASSERT_TRUE(ParseUpdateDescription(xml, 1031, d));
  EXPECT_TRUE(d.haveLanguage);
  EXPECT_EQ(d.pageUrl, "https://a.example/any.html");
  EXPECT_EQ(d.width, 400);
  EXPECT_EQ(d.height, 200);
  EXPECT_EQ(d.okCaption, "Go");
  EXPECT_EQ(d.cancelCaption, "Stop");
  EXPECT_EQ(d.hintUpdater, "Updater...");
  EXPECT_EQ(d.hintApplication, "Application...");

  // Defaults and bad values.
  ASSERT_TRUE(ParseUpdateDescription(R"(<x updater="one" active="maybe"><UserInfo><LANG_0>
      <Browser width="-5" height="99999"/></LANG_0></UserInfo></x>)",
                                     1033, d));
  EXPECT_EQ(d.updater, -1);
  EXPECT_EQ(d.application, -1);
  EXPECT_FALSE(d.active);
  EXPECT_TRUE(d.optional);
  EXPECT_EQ(d.width, 400);
  EXPECT_EQ(d.height, 200);
  EXPECT_TRUE(d.pageUrl.empty());
  ASSERT_TRUE(ParseUpdateDescription("<x/>", 1033, d));
  EXPECT_FALSE(d.haveLanguage);
  for (const char* bad : {"", "not xml", "<a><b></a>", "<a/><b/>", "<a>"})
    EXPECT_FALSE(ParseUpdateDescription(bad, 1033, d)) << bad;
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  EXPECT_FALSE(ParseUpdateDescription(deep, 1033, d));
}

TEST(UpdateDescription, WhenAnUpdateIsDue) {
  struct Case {
    bool force, active;
    int installed, offered;
    bool due;
  } cases[] = {
      {false, true, 5, 6, true}, {false, true, 6, 6, false}, {false, true, 7, 6, false},  {false, false, 5, 9, false},
      {true, false, 6, 6, true}, {true, true, 7, 6, true},   {false, true, 0, -1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UpdateDue(c.force, c.active, c.installed, c.offered), c.due)
        << c.force << c.active << c.installed << "/" << c.offered;
}

// The windows as calls: the information window answers as the test says.
class FakeUpdaterWindows final : public TUpdaterWindows {
 public:
  void SetCancelHandler(std::function<void()> handler) override { cancel = std::move(handler); }
  void ShowUserInfo(const TUpdaterUserInfo& i, std::function<void(bool)> closed) override {
    infos.push_back(i);
    const bool answer = accept;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [closed, answer] { closed(answer); }, Qt::QueuedConnection);
  }
  void ShowProgress(const std::string& hint, int percent) override {
    showing = true;
    if (hints.empty() || hints.back() != hint) hints.push_back(hint);
    percents.push_back(percent);
    // A click on the cancel button while the bar moves.
    if (cancelOnProgress && cancel) {
      cancelOnProgress = false;
      cancel();
    }
  }
  bool ProgressShowing() const override { return showing; }
  void CloseProgress() override {
    showing = false;
    ++closes;
  }
  void CancelProgress() override {
    ++cancels;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this] {
          if (cancel) cancel();
        },
        Qt::QueuedConnection);
  }

  bool accept = true;
  bool cancelOnProgress = false;
  std::function<void()> cancel;
  std::vector<TUpdaterUserInfo> infos;
  std::vector<std::string> hints;
  std::vector<int> percents;
  bool showing = false;
  int closes = 0, cancels = 0;
};

// The web server of the updates with signed archives.
class UpdateServer : public foundation::test::FileServer {
 public:
  // An archive and its signature (none when signature is empty).
  void PutArchive(const std::string& path, const std::string& archive, const std::string& signature) {
    Put(path, archive);
    if (!signature.empty()) Put(path + ".sig", signature);
  }
  void PutSigned(const std::string& path, const std::string& archive) {
    PutArchive(path, archive, foundation::SignArchive(archive, TestKeys().secretKey));
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::test::EnsureCoreApplication();
    ASSERT_FALSE(server.port.empty());
    install = dir.path() + "/install/";
    fs::create_directories(install);
    WriteFile(install + "quorix", "phone 5");
    WriteFile(install + "update", "updater 3");
    foundation::TSettings& v = settings.Vars;
    v.Updates_Enabled = true;
    v.Updates_PublicKey = TestKeys().publicKeyBase64;
    v.VersionUpdater = 3;
    v.VersionApplication = 5;
    v.CurrentLCID = 1033;
    v.Updates_Config =
        "[URLS]\r\nMain=" + server.Url("missing.xml") + "\r\nMirror=" + server.Url("update.xml") + "\r\n";
    app = BuildZip({ZipFile("quorix", "phone 6", 0755), ZipFile("version.txt", "6")});
    updaterArchive = BuildZip({ZipFile("update", "updater 4", 0755), ZipFolder("helpers/")});
  }
  void TearDown() override { foundation::FreeOptionList(); }

  // The description with the given root attributes and addresses.
  void Describe(const std::string& attributes, const std::vector<std::string>& updaters,
                const std::vector<std::string>& applications, const std::string& languages = {}) {
    std::string xml = "<update " + attributes + "><Download>";
    for (const std::string& u : updaters) xml += "<Updater url=\"" + server.Url(u) + "\"/>";
    for (const std::string& a : applications) xml += "<Application url=\"" + server.Url(a) + "\"/>";
    xml += "</Download><UserInfo>";
    xml += languages.empty() ? R"(<LANG_1033><Browser width="420" height="240" url="https://updates.example/new.html"/>
        <Strings btnOK="Update now" btnCancel="Later" DownloadHintUpdater="Getting the updater"
                 DownloadHintApplication="Getting Quorix"/></LANG_1033>)"
                             : languages;
    xml += "</UserInfo></update>";
    server.Put("update.xml", xml);
  }
  TMyUpdater& Make(const std::string& folder = {}) {
    auto w = std::make_unique<FakeUpdaterWindows>();
    windows = w.get();
    TUpdaterContext c(settings);
    c.windows = std::move(w);
    c.finished = [this](const TUpdateOutcome& o) { outcomes.push_back(o); };
    c.upToDate = [this] { ++upToDate; };
    c.refused = [this](TUpdateRefusal why) {
      ++refusals;
      refusalKinds.push_back(why);
    };
    c.checkFailed = [this](const std::string& why) { checkFailures.push_back(why); };
    c.requestAppTerminate = [this] { ++terminates; };
    c.cancelCustomLogin = [this] { return loginShowing; };
    c.startProcess = [this](const std::string& p, const std::vector<std::string>& a, const std::string& f) {
      starts.push_back({p, a, f});
      return startPid;
    };
    c.programFolder = folder.empty() ? install : folder;
    c.programFile = "quorix";
    c.programArguments = std::vector<std::string>{"/MULTIPLE", "/PHONEID=3"};
    updater.reset();
    updater = std::make_unique<TMyUpdater>(std::move(c));
    return *updater;
  }
  // Runs a check to its end: an outcome or the up-to-date prompt.
  void Check(bool interactive) {
    const size_t before = outcomes.size();
    const int prompts = upToDate;
    updater->StartCheck(interactive);
    ASSERT_TRUE(
        PumpUntil([&] { return outcomes.size() > before || upToDate > prompts; }, std::chrono::milliseconds(60000)));
    // Nothing else follows.
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(updater->Phase(), 0);
  }
  // Runs a check that ends with no outcome (nothing due, or not offered).
  void CheckQuietly(bool interactive) {
    updater->StartCheck(interactive);
    ASSERT_TRUE(PumpUntil([&] { return updater->Phase() == 0; }, std::chrono::milliseconds(60000)));
    PumpFor(std::chrono::milliseconds(50));
  }
  std::map<std::string, std::string> Installation() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(install))
      out[fs::relative(e.path(), install).string()] = e.is_regular_file() ? ReadFile(e.path()) : "<dir>";
    return out;
  }
  int StoreInt(const std::string& name, int def) {
    foundation::TStoreKeyGuard guard(store);
    return store.OpenKey("\\Updates\\", false) ? store.ReadInteger(name, def) : def;
  }
  bool StoreHas(const std::string& name) {
    foundation::TStoreKeyGuard guard(store);
    return store.OpenKey("\\Updates\\", false) && store.ValueExists(name);
  }

  struct Start {
    std::string program;
    std::vector<std::string> arguments;
    std::string folder;
  };
  UpdateServer server;
  TempDir dir{"qx-updater"};
  std::string install, app, updaterArchive;
  foundation::test::LogCapture log;
  foundation::TMyRegistry store;
  foundation::TSettingsModel settings{store};
  FakeUpdaterWindows* windows = nullptr;
  std::unique_ptr<TMyUpdater> updater;
  std::vector<TUpdateOutcome> outcomes;
  std::vector<Start> starts;
  std::vector<TUpdateRefusal> refusalKinds;
  std::vector<std::string> checkFailures;
  int upToDate = 0, terminates = 0, refusals = 0;
  int64_t startPid = 4711;
  bool loginShowing = false;
};

TEST_F(UpdaterTest, AnInactiveNewerVersionIsNotOfferedAndAnInteractiveCheckSaysUpToDate) {
  Describe(R"(updater="9" application="9" active="false")", {"u.zip"}, {"app.zip"});
  Make();
  Check(true);
  EXPECT_EQ(upToDate, 1);
  EXPECT_TRUE(outcomes.empty());
  EXPECT_TRUE(windows->infos.empty());
  // The first address failed, the next one answered.
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/missing.xml", "/update.xml"}));
  // Not asked for: nothing at all is shown.
  updater->StartCheck(false);
  PumpUntil([&] { return updater->Phase() == 0; }, std::chrono::milliseconds(60000));
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_EQ(upToDate, 1);
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(UpdaterTest, ANewerUpdaterIsInstalledFirstThenTheApplicationArchiveIsSavedAndHandedOver) {
  Describe(R"(updater="4" application="6" active="true")", {"u.zip"}, {"app.zip"});
  server.PutSigned("u.zip", updaterArchive);
  server.PutSigned("app.zip", app);
  Make();
  Check(false);
  ASSERT_EQ(windows->infos.size(), 1u);
  const TUpdaterUserInfo& info = windows->infos[0];
  EXPECT_EQ(info.url, "https://updates.example/new.html");
  EXPECT_EQ(info.width, 420);
  EXPECT_EQ(info.height, 240);
  EXPECT_EQ(info.okCaption, "Update now");
  EXPECT_EQ(info.cancelCaption, "Later");
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/missing.xml", "/update.xml", "/u.zip", "/u.zip.sig",
                                                         "/app.zip", "/app.zip.sig"}));
  // The updater archive went into the installation; the application archive
  // waits beside it with its signature, for the updater.
  EXPECT_EQ(ReadFile(install + "update"), "updater 4");
  EXPECT_TRUE(fs::is_directory(install + "helpers"));
  EXPECT_EQ(ReadFile(install + "quorix"), "phone 5");
  EXPECT_EQ(ReadFile(install + "update.zip"), app);
  EXPECT_EQ(foundation::VerifyArchiveSignature(app, ReadFile(install + "update.zip.sig"), TestKeys().publicKeyBase64),
            foundation::TSignatureCheck::Valid);
  EXPECT_EQ(updater->SavedArchive(), "update.zip");
  EXPECT_EQ(windows->hints, (std::vector<std::string>{"Getting the updater", "Getting Quorix"}));
  EXPECT_EQ(windows->percents.back(), 100);
  EXPECT_FALSE(windows->showing);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].updateDue);
  EXPECT_TRUE(outcomes[0].optional);
  EXPECT_TRUE(outcomes[0].archiveObtained);
  EXPECT_EQ(outcomes[0].version, "6");

  // The updater starts with the three options, the key and the phone's own
  // arguments; only the updater's version counts as installed yet.
  ASSERT_TRUE(updater->StartUpdaterEXE());
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, install + "update");
  EXPECT_EQ(starts[0].folder, install);
  EXPECT_EQ(starts[0].arguments,
            (std::vector<std::string>{"-pid=" + std::to_string(getpid()), "-exe=quorix", "-zip=update.zip",
                                      "-key=" + TestKeys().publicKeyBase64, "--", "/MULTIPLE", "/PHONEID=3"}));
  EXPECT_EQ(terminates, 1);
  EXPECT_EQ(StoreInt("VersionUpdater", 0), 4);
  EXPECT_EQ(StoreInt("VersionApplication", 5), 5);
  EXPECT_EQ(StoreInt(TMyUpdater::kPendingVersionValue, 0), 6);

  // The next start reads what the updater reported.
  foundation::WriteUpdateResult(install, {true, "update.zip", ""});
  Make();
  EXPECT_EQ(settings.Vars.VersionApplication, 6);
  EXPECT_EQ(StoreInt("VersionApplication", 0), 6);
  EXPECT_FALSE(StoreHas(TMyUpdater::kPendingVersionValue));
  EXPECT_FALSE(fs::exists(install + foundation::kUpdateResultFileName));
}

TEST_F(UpdaterTest, AFailedInstallationIsNotRecordedAndIsOfferedAgain) {
  Describe(R"(updater="3" application="6" active="true")", {}, {"app.zip"});
  server.PutSigned("app.zip", app);
  Make();
  Check(false);
  ASSERT_TRUE(outcomes.back().archiveObtained);
  ASSERT_TRUE(updater->StartUpdaterEXE());
  foundation::WriteUpdateResult(install, {false, "update.zip", "cannot move into place"});
  Make();
  EXPECT_EQ(settings.Vars.VersionApplication, 5);
  EXPECT_FALSE(StoreHas(TMyUpdater::kPendingVersionValue));
  EXPECT_TRUE(log.Contains("cannot move into place"));
  Check(false);
  EXPECT_EQ(windows->infos.size(), 1u);  // offered again
}

TEST_F(UpdaterTest, AllUpdaterAddressesFailingStillFetchTheApplicationArchive) {
  Describe(R"(updater="4" application="6" active="true")", {"gone1.zip", "gone2.zip"}, {"app.zip"});
  server.PutSigned("app.zip", app);
  Make();
  Check(false);
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"/missing.xml", "/update.xml", "/gone1.zip", "/gone2.zip",
                                                         "/app.zip", "/app.zip.sig"}));
  EXPECT_EQ(ReadFile(install + "update"), "updater 3");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].archiveObtained);
}

TEST_F(UpdaterTest, WithoutAChildForTheLanguageTheTextsOfLang0AreUsed) {
  settings.Vars.CurrentLCID = 1031;
  Describe(R"(application="6" active="true")", {}, {"app.zip"},
           R"(<LANG_1033><Browser url="https://updates.example/en.html"/><Strings btnOK="Update"/></LANG_1033>
              <LANG_0><Browser url="https://updates.example/any.html"/><Strings btnOK="OK 0" btnCancel="Cancel 0"/>
              </LANG_0>)");
  server.PutSigned("app.zip", app);
  Make();
  windows->accept = false;
  Check(false);
  ASSERT_EQ(windows->infos.size(), 1u);
  EXPECT_EQ(windows->infos[0].url, "https://updates.example/any.html");
  EXPECT_EQ(windows->infos[0].okCaption, "OK 0");
  EXPECT_EQ(windows->infos[0].cancelCaption, "Cancel 0");
  EXPECT_EQ(windows->infos[0].width, 400);
  EXPECT_EQ(windows->infos[0].height, 200);
  // Declined: nothing fetched, an optional update goes no further.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].archiveObtained);
  EXPECT_EQ(server.Requests().back(), "/update.xml");
}

TEST_F(UpdaterTest, ForceUpdateOffersTheSameVersion) {
  Describe(R"(updater="3" application="5" active="true")", {}, {"app.zip"});
  server.PutSigned("app.zip", app);
  Make();
  Check(true);
  EXPECT_EQ(upToDate, 1);
  EXPECT_TRUE(windows->infos.empty());
  updater->SetForce(true);
  Check(false);
  EXPECT_EQ(windows->infos.size(), 1u);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].archiveObtained);
}

TEST_F(UpdaterTest, UnsignedWronglySignedOrTruncatedArchivesAreRefusedAndNothingChanges) {
  const std::string otherSignature = foundation::SignArchive(app, foundation::test::OtherKeys().secretKey);
  const std::string signature = foundation::SignArchive(app, TestKeys().secretKey);
  struct Case {
    const char* what;
    std::string archive, signature;
  } cases[] = {
      {"unsigned", app, ""},
      {"another key's signature", app, otherSignature},
      {"truncated", app.substr(0, app.size() - 10), signature},
      {"a signature that is no signature", app, "<html>Not here</html>"},
  };
  Describe(R"(updater="4" application="6" active="true")", {"u.zip"}, {"app.zip"});
  // The updater archive is always refused; the application archive is
  // still fetched, and refused as each case says.
  server.PutArchive("u.zip", updaterArchive,
                    foundation::SignArchive(updaterArchive, foundation::test::OtherKeys().secretKey));
  Make();
  const auto before = Installation();
  for (const Case& c : cases) {
    fs::remove(server.root() + "/app.zip.sig");
    server.PutArchive("app.zip", c.archive, c.signature);
    outcomes.clear();
    refusals = 0;
    Check(false);
    ASSERT_EQ(outcomes.size(), 1u) << c.what;
    EXPECT_TRUE(outcomes[0].updateDue) << c.what;
    EXPECT_FALSE(outcomes[0].archiveObtained) << c.what;
    EXPECT_EQ(Installation(), before) << c.what;
    EXPECT_TRUE(log.Contains("refused")) << c.what;
    // Said once for the check, though both archives were refused.
    EXPECT_EQ(refusals, 1) << c.what;
  }
  // The updater archive's bad signature did not stop the application archive.
  EXPECT_EQ(windows->hints.back(), "Getting Quorix");
  // The right key's signature, with another key configured, is refused too.
  settings.Vars.Updates_PublicKey = foundation::test::OtherKeys().publicKeyBase64;
  server.PutSigned("u.zip", updaterArchive);
  server.PutSigned("app.zip", app);
  outcomes.clear();
  Check(false);
  EXPECT_FALSE(outcomes[0].archiveObtained);
  EXPECT_EQ(Installation(), before);
}

// The user hears of a refused archive only when nothing took its place: a
// mirror with the signed archive, an archive that is not there at all and
// a declined offer say nothing.
TEST_F(UpdaterTest, ARefusalIsSaidOnlyWhenNoArchiveTookItsPlace) {
  std::string tampered = app;
  tampered[tampered.size() / 2] ^= 0x01;
  server.PutArchive("bad.zip", tampered, foundation::SignArchive(app, TestKeys().secretKey));
  server.PutSigned("app.zip", app);
  server.PutArchive("nosig.zip", app, "");
  Make();
  struct Case {
    const char* what;
    std::vector<std::string> applications;
    int refusals;
  } cases[] = {
      {"the tampered archive alone", {"bad.zip"}, 1},
      {"an archive without its signature (404)", {"nosig.zip"}, 1},
      {"a mirror with the signed archive", {"bad.zip", "app.zip"}, 0},
      {"an archive that is not there", {"missing.zip"}, 0},
  };
  for (const Case& c : cases) {
    Describe(R"(updater="3" application="6" active="true")", {}, c.applications);
    refusals = 0;
    refusalKinds.clear();
    outcomes.clear();
    Check(false);
    ASSERT_EQ(outcomes.size(), 1u) << c.what;
    EXPECT_EQ(refusals, c.refusals) << c.what;
    if (c.refusals > 0) {
      EXPECT_EQ(refusalKinds.back(), TUpdateRefusal::kNotSigned) << c.what;
    }
    EXPECT_EQ(outcomes[0].archiveObtained, c.refusals == 0 && c.applications.back() == "app.zip") << c.what;
    fs::remove(install + "update.zip");
    fs::remove(install + "update.zip.sig");
  }
  EXPECT_TRUE(log.Contains("bad.zip refused: the signature does not match the archive"));
  EXPECT_TRUE(log.Contains("nosig.zip refused: its signature is not there"));
  // Declined: nothing fetched, nothing said.
  Describe(R"(updater="3" application="6" active="true")", {}, {"bad.zip"});
  windows->accept = false;
  refusals = 0;
  Check(false);
  EXPECT_EQ(refusals, 0);
}

TEST_F(UpdaterTest, AnUpdaterArchiveThatWouldLeaveTheInstallationIsRefused) {
  Describe(R"(updater="4" application="6" active="true")", {"u.zip"}, {"app.zip"});
  server.PutSigned("app.zip", app);
  Make();
  const auto before = Installation();
  const std::string outside = dir.path() + "/escaped";
  int n = 0;
  for (const std::string& archive : {BuildZip({ZipFile("update", "evil"), ZipFile("../escaped", "x")}),
                                     BuildZip({ZipFile("update", "evil"), ZipFile(outside, "x")}),
                                     BuildZip({ZipFile("update", "evil"), ZipLink("helpers", dir.path())})}) {
    // Each at an address of its own: a refused offer is not made again.
    const std::string name = "u" + std::to_string(++n) + ".zip";
    Describe(R"(updater="4" application="6" active="true")", {name}, {"app.zip"});
    server.PutSigned(name, archive);
    outcomes.clear();
    refusalKinds.clear();
    server.ClearRequests();
    Check(false);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].archiveObtained);
    EXPECT_EQ(refusalKinds, std::vector<TUpdateRefusal>{TUpdateRefusal::kUnsafe});
    // A broken updater archive ends the download.
    EXPECT_EQ(server.Requests().back(), "/" + name + ".sig");
    EXPECT_EQ(Installation(), before);
    EXPECT_FALSE(fs::exists(outside));
  }
}

TEST_F(UpdaterTest, ADeclinedMandatoryUpdateEndsThePhoneOncePerVersion) {
  TAppCommandContext context(settings);
  int ends = 0;
  context.requestAppTerminate = [&ends] { ++ends; };
  TAppCommands commands(std::move(context));
  Describe(R"(updater="3" application="6" active="true" optional="false")", {}, {"app.zip"});
  Make();
  windows->accept = false;
  Check(false);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].optional);
  // Before the choice the window is told the update is required and that
  // declining it ends the program.
  ASSERT_EQ(windows->infos.size(), 1u);
  EXPECT_TRUE(windows->infos[0].mandatory);
  EXPECT_TRUE(windows->infos[0].declineEnds);
  commands.UpdaterFinished(outcomes[0]);
  EXPECT_EQ(ends, 1);
  // The next run is offered the same version, told it runs on when it
  // declines, declines again, and runs on.
  Make();
  windows->accept = false;
  Check(false);
  ASSERT_EQ(windows->infos.size(), 1u);
  EXPECT_TRUE(windows->infos[0].mandatory);
  EXPECT_FALSE(windows->infos[0].declineEnds);
  commands.UpdaterFinished(outcomes.back());
  EXPECT_EQ(ends, 1);
  // An optional one declined ends nothing, and says nothing of it.
  Describe(R"(updater="3" application="7" active="true")", {}, {"app.zip"});
  Check(false);
  EXPECT_FALSE(windows->infos.back().mandatory);
  EXPECT_FALSE(windows->infos.back().declineEnds);
  commands.UpdaterFinished(outcomes.back());
  EXPECT_EQ(ends, 1);
}

// A signed archive that cannot be installed as it is (a link, an entry
// outside the installation) is refused before it is kept: said once,
// nothing left behind, and the offer not made again until it names
// another archive, also after a restart.
TEST_F(UpdaterTest, ASignedUnsafeArchiveIsSaidOnceLeavesNothingAndIsNotOfferedAgain) {
  const std::string outside = dir.path() + "/escaped.txt";
  struct Case {
    const char* what;
    std::string archive;
  } cases[] = {
      {"a symbolic link", BuildZip({ZipFile("quorix", "phone 6", 0755), ZipLink("lib", "/etc")})},
      {"an entry outside", BuildZip({ZipFile("quorix", "phone 6", 0755), ZipFile("../escaped.txt", "x")})},
  };
  int version = 6;
  for (const Case& c : cases) {
    const std::string name = "unsafe-" + std::to_string(version) + ".zip";
    server.PutSigned(name, c.archive);
    Describe("application=\"" + std::to_string(version) + "\" active=\"true\"", {}, {name});
    Make();
    const auto before = Installation();
    refusals = 0;
    refusalKinds.clear();
    outcomes.clear();
    Check(false);
    ASSERT_EQ(outcomes.size(), 1u) << c.what;
    EXPECT_FALSE(outcomes[0].archiveObtained) << c.what;
    EXPECT_EQ(refusalKinds, std::vector<TUpdateRefusal>{TUpdateRefusal::kUnsafe}) << c.what;
    EXPECT_EQ(Installation(), before) << c.what;  // no update.zip, no .sig
    EXPECT_FALSE(fs::exists(outside)) << c.what;
    EXPECT_TRUE(log.Contains(name + " refused:")) << c.what;
    // Checked again, and after a restart: no offer, nothing said.
    for (int run = 0; run < 2; ++run) {
      if (run == 1) Make();
      const size_t offers = windows->infos.size();
      server.ClearRequests();
      CheckQuietly(false);
      EXPECT_EQ(windows->infos.size(), offers) << c.what;
      EXPECT_EQ(refusals, 1) << c.what;
      EXPECT_EQ(server.Requests().back(), "/update.xml") << c.what;
    }
    // Asked for, the user hears the refusal again, and still no offer.
    CheckQuietly(true);
    EXPECT_EQ(refusals, 2) << c.what;
    EXPECT_EQ(upToDate, 0) << c.what;
    ++version;
  }
  // The provider offers another archive (at a new address): offered, taken.
  server.PutSigned("app-fixed.zip", app);
  Describe("application=\"" + std::to_string(version - 1) + "\" active=\"true\"", {}, {"app-fixed.zip"});
  outcomes.clear();
  Check(false);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].archiveObtained);
  EXPECT_EQ(ReadFile(install + "update.zip"), app);
}

// The updater refused an archive the phone had handed it (changed on the
// disk meanwhile): the next start says so once and does not offer it again.
TEST_F(UpdaterTest, AnArchiveTheUpdaterRefusedIsSaidAtTheNextStartAndNotOfferedAgain) {
  Describe(R"(application="6" active="true")", {}, {"app.zip"});
  server.PutSigned("app.zip", app);
  Make();
  Check(false);
  ASSERT_TRUE(updater->StartUpdaterEXE());
  foundation::WriteUpdateResult(install, {false, "update.zip", "archive refused: entry \"x\" is a symbolic link", true});
  refusals = 0;
  Make();
  PumpUntil([&] { return refusals > 0; }, std::chrono::milliseconds(10000));
  EXPECT_EQ(refusalKinds, std::vector<TUpdateRefusal>{TUpdateRefusal::kUnsafe});
  EXPECT_EQ(settings.Vars.VersionApplication, 5);
  EXPECT_FALSE(StoreHas(TMyUpdater::kPendingOfferValue));
  const size_t offers = windows->infos.size();
  CheckQuietly(false);
  EXPECT_EQ(windows->infos.size(), offers);
  EXPECT_EQ(refusals, 1);
}

TEST_F(UpdaterTest, CancelAndFailingDescriptionsEndTheCheck) {
  // Cancel while the archive comes in.
  std::string big = BuildZip({ZipFile("quorix", std::string(4 << 20, 'x'))});
  Describe(R"(updater="3" application="6" active="true")", {}, {"app.zip"});
  server.PutSigned("app.zip", big);
  Make();
  windows->cancelOnProgress = true;
  Check(false);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].archiveObtained);
  EXPECT_FALSE(windows->showing);
  EXPECT_FALSE(fs::exists(install + "update.zip"));
  EXPECT_EQ(server.Requests().back(), "/app.zip");

  // In a new run no description address answers: the check ends without
  // an offer, and without the up-to-date prompt.
  fs::remove(server.root() + "/update.xml");
  Make();
  outcomes.clear();
  Check(true);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].updateDue);
  EXPECT_EQ(upToDate, 0);
  // Asked for, the user hears why: the last address and its cause.
  ASSERT_EQ(checkFailures.size(), 1u);
  EXPECT_NE(checkFailures[0].find("/update.xml: HTTP status 404"), std::string::npos) << checkFailures[0];
  // Not asked for, nothing is shown.
  outcomes.clear();
  Check(false);
  EXPECT_EQ(checkFailures.size(), 1u);
  // A description that does not parse is the same.
  server.Put("update.xml", "<update application=\"9\"");
  outcomes.clear();
  Check(false);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].updateDue);
  EXPECT_TRUE(windows->infos.empty());
}

TEST_F(UpdaterTest, UpdatesNeedAnInstallationThisUserCanWrite) {
  Describe(R"(application="6" active="true")", {}, {"app.zip"});
  Make("/nonexistent/quorix/");
  EXPECT_FALSE(updater->UpdatesEnabled());
  EXPECT_TRUE(log.Contains("Updates are off"));
  updater->StartCheck(true);
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.Requests().empty());
  Make();
  EXPECT_TRUE(updater->UpdatesEnabled());
  settings.Vars.Updates_Enabled = false;
  EXPECT_FALSE(updater->UpdatesEnabled());
}

TEST_F(UpdaterTest, AnUpdaterThatDoesNotStartLeavesThePhoneRunning) {
  Describe(R"(application="6" active="true")", {}, {"app.zip"});
  server.PutSigned("app.zip", app);
  Make();
  Check(false);
  startPid = 0;
  EXPECT_FALSE(updater->StartUpdaterEXE());
  EXPECT_EQ(terminates, 0);
  EXPECT_FALSE(StoreHas(TMyUpdater::kPendingVersionValue));
  // A showing custom login dialog is cancelled instead of ending the phone.
  startPid = 77;
  loginShowing = true;
  EXPECT_TRUE(updater->StartUpdaterEXE());
  EXPECT_EQ(terminates, 0);
}

// ---- In the engine -------------------------------------------------------------------

class CountingUpdater final : public TEngineUpdater {
 public:
  CountingUpdater(FakeWorld& w, bool& enabled) : m_w(w), m_enabled(enabled) { m_w.Note("updater.make"); }
  ~CountingUpdater() override { m_w.Note("updater.free"); }
  bool UpdatesEnabled() const override { return m_enabled; }
  void SetForce(bool force) override { m_w.Note(force ? "force" : "noforce"); }
  void StartCheck(bool interactive) override { m_w.Note(interactive ? "check:user" : "check:auto"); }
  bool StartUpdaterEXE() override {
    m_w.Note("start-updater");
    return true;
  }

 private:
  FakeWorld& m_w;
  bool& m_enabled;
};

class LoginWindows final : public TEngineWindows {
 public:
  explicit LoginWindows(bool& showing) : m_showing(showing) {}
  bool CustomLoginShowing() const override { return m_showing; }

 private:
  bool& m_showing;
};

class UpdaterInEngine : public EngineFixture {
 protected:
  void MakeWithUpdater() {
    Make();
    TEngineParts parts = FakeParts(world, wiring.EngineParts(*engine));
    parts.windows = [this](TPhoneEngine&) { return std::make_unique<LoginWindows>(login); };
    parts.updater = [this](TPhoneEngine&) {
      madeAfterStart = started == 1;
      return std::make_unique<CountingUpdater>(world, enabled);
    };
    engine->SetParts(std::move(parts));
  }
  void TearDown() override { foundation::FreeOptionList(); }
  bool enabled = true, login = false, madeAfterStart = false;
};

TEST_F(UpdaterInEngine, TheAutomaticCheckRunsOncePerRunAndNotWhileACustomLoginShows) {
  const char* argv[] = {"quorix", "/ForceUpdate"};
  foundation::InitOptionList(2, argv);
  MakeWithUpdater();
  login = true;
  engine->StartEngine();
  EXPECT_TRUE(madeAfterStart);
  ASSERT_NE(engine->Updater(), nullptr);
  for (int i = 0; i < 20; ++i) Tick(100);
  EXPECT_EQ(world.Count("check:auto"), 0);
  login = false;
  for (int i = 0; i < 20; ++i) Tick(100);
  EXPECT_EQ(world.Count("check:auto"), 1);
  EXPECT_EQ(world.Find("force") + 1, world.Find("check:auto"));
  // The Tools menu's check, never forced.
  // The program's commands reach the update control.
  TAppCommands& app = engine->AppCommands();
  EXPECT_EQ(app.CheckForUpdates(true), TAppCommands::TUpdateCheck::Started);
  EXPECT_EQ(world.Count("check:user"), 1);
  EXPECT_EQ(world.Find("noforce") + 1, world.Find("check:user"));
  // A fetched archive starts the updater.
  app.UpdaterFinished({true, true, true, "6"});
  EXPECT_EQ(world.Count("start-updater"), 1);
  // Freed with the parts, after the lines.
  engine->ShutDownEngine();
  RunUntil(ersShutdownDone);
  EXPECT_EQ(engine->Updater(), nullptr);
  EXPECT_GT(world.Find("updater.free"), world.Find("lines.free"));
}

// Why the Tools menu's check has nothing to do, for the window to say.
TEST(UpdateCheck, WhyThereIsNothingToCheck) {
  FakeWorld world;
  using C = TAppCommands::TUpdateCheck;
  struct Row {
    bool setting, present, updatable;
    C check;
  } const rows[] = {
      {true, true, true, C::Started},
      {false, true, true, C::Started},  // the control decides: switched on since
      {false, true, false, C::SwitchedOff},
      {false, false, false, C::SwitchedOff},
      {true, false, false, C::SwitchedOff},
      {true, true, false, C::InstalledBySystem},  // this user cannot write the installation
  };
  for (const Row& r : rows) {
    bool updatable = r.updatable;
    CountingUpdater updater(world, updatable);
    EXPECT_EQ(TAppCommands::UpdateCheckFor(r.setting, r.present ? &updater : nullptr), r.check)
        << r.setting << r.present << r.updatable;
  }
}

TEST_F(UpdaterInEngine, NoCheckWhileUpdatesAreOff) {
  enabled = false;
  MakeWithUpdater();
  engine->StartEngine();
  for (int i = 0; i < 20; ++i) Tick(100);
  TAppCommands& app = engine->AppCommands();
  EXPECT_NE(app.CheckForUpdates(true), TAppCommands::TUpdateCheck::Started);
  EXPECT_EQ(world.Count("check:auto") + world.Count("check:user"), 0);
  // Switched on later, the automatic check still comes once.
  enabled = true;
  for (int i = 0; i < 20; ++i) Tick(100);
  EXPECT_EQ(world.Count("check:auto"), 1);
  EXPECT_EQ(world.Count("noforce"), 1);
}

}  // namespace
}  // namespace quorix::engine::test
