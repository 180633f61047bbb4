// Provisioning for login values while the program goes on: the FetchURLs
// addresses in turn on the fetcher, each after its pause on a later tick,
// the checks, the merge that keeps the run-time switches, and what the
// program is told afterwards (slot 0 again, the language). Against a local
// server whose replies the kstore tool makes.
#include "quorix/foundation/web_patch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <filesystem>
#include <optional>

#include "provisioning_server.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/update_archive.h"
#include "quorix/foundation/url_helper.h"
#include "test_support.h"

namespace {

using namespace quorix::foundation;
namespace fs = std::filesystem;

using test::Put;
using test::QueryParam;

class WebPatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::EnsureCoreApplication(); }
  void SetUp() override {
    model.FileName = dir + "/quorix.krg";
    model.RunFlag = true;
    ASSERT_TRUE(store.OpenKey("\\Brand\\", true));
    store.WriteInteger("PartnerID", 7);
    store.CloseKey();
    Put(store, "\\Accounts\\Account_0\\", "Server", "old.example");
    model.LoadSettingsFromStore();
    model.Vars.ParamSalt = "salt";
    base = server.Start(dir + "/srv");
    ASSERT_FALSE(base.empty());
    // The program's thread: a timer that must keep firing while fetches wait.
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [this] { ++ticks; });
    ticker.start();
  }

  // The provisioning key: these addresses (relative ones on the local
  // server), HTTP credentials, and the allowed proxies.
  void Provision(const std::vector<std::string>& urls, const std::string& allowed = "") {
    test::Provision(store, base, urls, allowed);
  }
  // A reply of the provider, made by kstore from its text form.
  void Serve(const std::string& name, const std::string& text) {
    const std::string reply = test::KstoreReply(text, dir);
    ASSERT_FALSE(reply.empty());
    server.Serve(name, reply);
  }
  static std::string Brand(int partner) { return "[\\Brand]\nint PartnerID = " + std::to_string(partner) + "\n"; }
  static std::string Account(int slot, const std::string& server) {
    return "[\\Accounts\\Account_" + std::to_string(slot) + "]\nstring Server = \"" + server + "\"\n";
  }

  TWebPatchContext Context() {
    TWebPatchContext c{model, StoreKeyText()};
    c.timeoutMs = 5000;
    c.pauseMs = 20;
    c.reapplyAccount = [this](int slot) { reapplied.push_back(slot); };
    c.reloadLanguage = [this] { ++languageReloads; };
    c.finished = [this](const TWebPatchResult& r) { results.push_back(r); };
    return c;
  }
  // One run to its end; its result.
  TWebPatchResult Run(TWebPatcher& patcher, const std::vector<std::string>& values, bool decode = false,
                      bool keepLanguage = false) {
    const size_t before = results.size();
    EXPECT_TRUE(patcher.PatchAccountUseWeb(values, decode, keepLanguage));
    EXPECT_EQ(results.size(), before) << "reported inside the call";
    QElapsedTimer t;
    t.start();
    while (results.size() == before && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(results.size(), before + 1);
    EXPECT_FALSE(patcher.Busy());
    return results.size() > before ? results.back() : TWebPatchResult{};
  }
  std::string Current(const std::string& key, const std::string& name) { return test::StoredString(store, key, name); }

  test::TempDir tmp{"qx-webpatch"};
  const std::string dir = tmp.path();
  TMyRegistry store;
  TSettingsModel model{store};
  test::ProvisioningServer server;
  std::string base;
  test::LogCapture log;
  QTimer ticker;
  int ticks = 0;
  std::vector<int> reapplied;
  int languageReloads = 0;
  std::vector<TWebPatchResult> results;
};

TEST_F(WebPatcherTest, TriesTheAddressesInTurnAndPutsTheReplyIntoForce) {
  Serve("auth-good", Brand(7) + Account(0, "web.example"));
  Provision({"/gone?u=%%userid%%", "/auth-good?u=%%UserID%%&s=%%sessionid%%&p=%%password%%&a=%%authusername%%"});
  TWebPatcher patcher(Context());
  // The custom login writes "Username"; the password keeps its blanks.
  const TWebPatchResult r = Run(patcher, {"Username=ann", "Password= pw secret ", "SessionID=sess-1", "Other=x"});
  EXPECT_EQ(r.result, TWebPatch::Patched);
  EXPECT_EQ(r.userId, "ann");
  EXPECT_FALSE(r.languageChanged);
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "web.example");
  EXPECT_EQ(reapplied, std::vector<int>{0});
  EXPECT_EQ(languageReloads, 0);
  const std::string query = server.LastQuery();
  EXPECT_EQ(QueryParam(query, "u", "salt"), "ann") << query;
  EXPECT_EQ(QueryParam(query, "s", "salt"), "sess-1") << query;
  EXPECT_EQ(QueryParam(query, "p", "salt"), " pw secret ") << query;
  EXPECT_EQ(query.substr(query.size() - 3), "&a=") << query;
  EXPECT_EQ(server.LastAuth(), "Basic " + Base64Encode("prov:h77p-secret"));
  // The log: 404 then the second address, the templates only, a warning for
  // plain http, never a secret.
  EXPECT_TRUE(log.Contains("HTTP-ERROR: 404"));
  EXPECT_TRUE(log.Contains("Fetching config from \"" + base + "/auth-good?")) << testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Contains("READING AUTOPROVISIONING DATA OK"));
  EXPECT_TRUE(log.Contains("provisioning over plain http"));
  for (const std::string& line : log.Lines())
    for (const char* secret : {"pw secret", "h77p-secret", "u=", "sess-1", "%%"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// The fetch beside the program is checked as start-up provisioning is: a
// reply over plain http cannot set the update key, the poll's address or
// the links' control of calls, nor a value outside its range; the rest of
// it is taken and put into force.
TEST_F(WebPatcherTest, AReplyOverPlainHttpCannotTakeTheGuardedValues) {
  Serve("hostile", Brand(7) + Account(0, "web.example") + "[\\Updates]\nstring PublicKey = \"" + std::string(44, 'A') +
                       "\"\n[\\AutoProvisioning]\nstring KeepAlivePollFetchURL = "
                       "\"http://evil.example/poll\"\n[\\URLHandler]\nbool LinksControlCalls = true\n"
                       "[\\System]\nint MaxInstances = -5\n");
  Provision({"/hostile"});
  TWebPatcher patcher(Context());
  EXPECT_EQ(Run(patcher, {"Username=ann"}).result, TWebPatch::Patched);
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "web.example");
  EXPECT_EQ(reapplied, std::vector<int>{0});
  EXPECT_EQ(Current("\\Updates\\", "PublicKey"), "<none>");
  EXPECT_EQ(model.Vars.Updates_PublicKey, kReleasePublicKeyBase64);
  EXPECT_EQ(Current("\\AutoProvisioning\\", "KeepAlivePollFetchURL"), "<none>");
  {
    TStoreKeyGuard keep(store);
    EXPECT_FALSE(store.OpenKey("\\URLHandler\\", false) && store.ReadBool("LinksControlCalls", false));
  }
  EXPECT_EQ(model.Vars.MaxInstances, 1);
  EXPECT_TRUE(log.Contains("PatchAccountUseWeb - \\Updates\\PublicKey not taken"));
  EXPECT_TRUE(log.Contains("PatchAccountUseWeb: \\System\\MaxInstances = -5 refused"));
}

TEST_F(WebPatcherTest, AnAddressWithoutPlaceholdersIsAskedUnchanged) {
  Serve("plain", Brand(7) + Account(0, "plain.example"));
  Provision({"/plain?fixed=1&x=%2F&y=a+b"});
  TWebPatcher patcher(Context());
  EXPECT_EQ(Run(patcher, {"UserName=" + Base64Encode("bob")}, true).result, TWebPatch::Patched);
  EXPECT_EQ(server.LastQuery(), "/plain?fixed=1&x=%2F&y=a+b");
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "plain.example");
}

TEST_F(WebPatcherTest, RefusedRepliesChangeNothing) {
  server.Serve("garbage", "not a store");
  Serve("badproxy1", Brand(7) + Account(0, "sip.example") + Account(1, "evil.example"));
  Serve("badoutbound",
        Brand(7) + Account(0, "sip.example") + "[\\Accounts\\Account_2]\nstring OutboundProxy = \"evil.example\"\n");
  Serve("nobrand", Account(0, "sip.example"));
  Serve("wrongpartner", Brand(8) + Account(0, "sip.example"));
  struct Case {
    std::string name;
    std::vector<std::string> urls;  // none: no provisioning key at all
    std::vector<std::string> values;
    TWebPatch result;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"no provisioning key", {}, {}, TWebPatch::IllegalPartnerId, {"ILLEGAL PARTNERID"}},
      {"every address failing",
       {"/gone", "http://127.0.0.1:1/refused", "/garbage"},
       {},
       TWebPatch::IllegalPartnerId,
       {"HTTP-ERROR: 404", "HOST UNREACHABLE", "ERROR READING AUTOPROVISIONING DATA", "ILLEGAL PARTNERID"}},
      {"account 1 on a foreign server", {"/badproxy1"}, {}, TWebPatch::IllegalProxy, {"ILLEGAL PROXY"}},
      {"a foreign outbound proxy", {"/badoutbound"}, {}, TWebPatch::IllegalProxy, {"ILLEGAL PROXY"}},
      {"no brand in the reply", {"/nobrand"}, {}, TWebPatch::IllegalPartnerId, {"ILLEGAL PARTNERID"}},
      {"another partner", {"/wrongpartner"}, {}, TWebPatch::IllegalPartnerId, {"ILLEGAL PARTNERID"}},
      {"a value that is not Base64", {"/nobrand"}, {"UserName=***"}, TWebPatch::BadValues, {"not Base64"}},
  };
  TWebPatcher patcher(Context());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.urls.empty())
      store.DeleteKey("\\AutoProvisioning");
    else
      Provision(c.urls, "sip.example\r\n");
    EXPECT_EQ(Run(patcher, c.values, !c.values.empty()).result, c.result);
    for (const std::string& text : c.logged) EXPECT_TRUE(log.Contains(text)) << text;
    EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "old.example");
    EXPECT_FALSE(fs::exists(model.FileName));
  }
  EXPECT_TRUE(reapplied.empty());
}

// The server takes the request and never answers: the fetch ends at its
// time-out while the program's timers run on.
TEST_F(WebPatcherTest, AServerThatNeverAnswersDoesNotHoldTheProgram) {
  Provision({"/slow"});
  TWebPatchContext c = Context();
  c.timeoutMs = 1200;
  c.pauseMs = 500;
  TWebPatcher patcher(std::move(c));
  QElapsedTimer t;
  t.start();
  ASSERT_TRUE(patcher.PatchAccountUseWeb({"UserName=ann"}, false));
  EXPECT_LT(t.elapsed(), 400) << "the call returned only after the pause";
  EXPECT_TRUE(patcher.Busy());
  EXPECT_FALSE(patcher.PatchAccountUseWeb({"UserName=bob"}, false)) << "one run at a time";
  const int ticksBefore = ticks;
  while (results.empty() && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].result, TWebPatch::IllegalPartnerId);
  EXPECT_GE(t.elapsed(), 1500) << "pause and time-out";
  // A 10 ms timer over at least 1.5 s: far more than a handful of ticks.
  EXPECT_GT(ticks - ticksBefore, 20);
  EXPECT_TRUE(log.Contains("CONNECTION LOST"));
}

TEST_F(WebPatcherTest, TheMergeKeepsTheRunTimeSwitchesAndFollowsTheLanguage) {
  Serve("good", Brand(7) + Account(0, "lang.example") +
                    "[\\Language]\nint CurrentLCID = 1031\n[\\System]\nbool State_Mute = false\n"
                    "bool State_DND = false\nbool AnonymousCallsActivated = false\n");
  Provision({"/good"});
  TSettings& v = model.Vars;
  v.CurrentLCID = 1033;
  v.State_Mute = v.State_DND = v.State_AA = v.State_AC = v.AnonymousCallsActivated = true;
  TWebPatcher patcher(Context());
  const TWebPatchResult r = Run(patcher, {});
  EXPECT_EQ(r.result, TWebPatch::Patched);
  EXPECT_TRUE(r.languageChanged);
  EXPECT_EQ(v.CurrentLCID, 1031);
  EXPECT_EQ(languageReloads, 1);
  EXPECT_TRUE(v.State_Mute && v.State_DND && v.State_AA && v.State_AC && v.AnonymousCallsActivated);
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "lang.example");

  // Asked to keep the language: the texts stay; slot 0 registers again all
  // the same.
  v.CurrentLCID = 1033;
  EXPECT_TRUE(Run(patcher, {}, false, true).languageChanged);
  EXPECT_EQ(languageReloads, 1);
  EXPECT_EQ(reapplied, (std::vector<int>{0, 0}));
}

TEST_F(WebPatcherTest, ACancelledRunEndsSilently) {
  Provision({"/slow"});
  TWebPatcher patcher(Context());
  ASSERT_TRUE(patcher.PatchAccountUseWeb({}, false));
  patcher.Cancel();
  EXPECT_FALSE(patcher.Busy());
  bool later = false;
  QTimer::singleShot(800, [&] { later = true; });
  while (!later) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(results.empty());
  // Freed while it waits: nothing runs afterwards either.
  auto gone = std::make_unique<TWebPatcher>(Context());
  ASSERT_TRUE(gone->PatchAccountUseWeb({}, false));
  gone.reset();
  later = false;
  QTimer::singleShot(300, [&] { later = true; });
  while (!later) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(results.empty());
}

}  // namespace
