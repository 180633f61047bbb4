// The register wizard's engine part: when it runs, what the provider's
// pages may do and hand back, as tables; and the runner with a window that
// answers as the test says: the addresses it gets, account 0 written all or
// nothing, slot 0 registering again, the password never in the log.
#include "quorix/engine/register_wizard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorix/engine/engine_parts.h"
#include "quorix/engine/tests/engine_test_support.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"

namespace quorix::engine::test {
namespace {

// Two ways lead to a run: forced, which wins even over a switched-off wizard, or enabled with at
// least one needed value empty. A stored value that is needed does not bring the wizard up again.
TEST(RegisterWizard, WhenItRuns) {
  struct Row {
    const char* name;
    TWizardNeeds needs;
    bool forced, runs;
  };
  // Argument order carries the meaning here: the switch, then the need flags for user name,
  // display name and password, then the stored values in that same order.
  const auto needs = [](bool enabled, bool nu, bool nd, bool np, const char* u, const char* d, const char* p) {
    return TWizardNeeds{enabled, nu, nd, np, u, d, p};
  };
  // The rows that need one value leave only that value empty, so no other field can be what makes
  // them run. "On, nothing needed" is the reverse: all three are empty and it still does not run,
  // because an empty value counts only when its need flag is set.
  const Row rows[] = {
      {"off", needs(false, true, true, true, "", "", ""), false, false},
      {"off, forced", needs(false, false, false, false, "a", "b", "c"), true, true},
      {"on, nothing needed", needs(true, false, false, false, "", "", ""), false, false},
      {"on, password needed and stored", needs(true, false, false, true, "", "", "pw"), false, false},
      {"on, password needed and stored, forced", needs(true, false, false, true, "", "", "pw"), true, true},
      {"on, password needed and empty", needs(true, false, false, true, "u", "d", ""), false, true},
      {"on, user name needed and empty", needs(true, true, false, false, "", "d", "p"), false, true},
      {"on, display name needed and empty", needs(true, false, true, false, "u", "", "p"), false, true},
      {"on, all needed, all there", needs(true, true, true, true, "u", "d", "p"), false, false},
  };
  for (const Row& r : rows) EXPECT_EQ(WizardDue(r.needs, r.forced), r.runs) << r.name;
}

// Reading is lenient: a size that is missing, not a number or negative becomes 200, and blanks
// around the start address are cut off. Empty text gives the same defaults without the error flag,
// while text that is not XML sets it.
TEST(RegisterWizard, TheConfiguration) {
  struct Row {
    const char* xml;
    int width, height;
    const char* start;
    bool error;
  };
  const Row rows[] = {
      {"<BrowserConfig><Layout width=\"500\" height=\"320\"/><StartURL value=\"https://p.example/reg\"/>"
       "</BrowserConfig>",
       500, 320, "https://p.example/reg", false},
      {"<BrowserConfig><StartURL value=\" https://p.example/ \"/></BrowserConfig>", 200, 200, "https://p.example/",
       false},
      {"<BrowserConfig><Layout width=\"x\" height=\"-4\"/></BrowserConfig>", 200, 200, "", false},
      // A parse error keeps what was read before it.
      {"<BrowserConfig><Layout width=\"300\" height=\"240\"/><StartURL value=\"https://a\"/><oops></BrowserConfig>",
       300, 240, "https://a", true},
      {"not xml at all", 200, 200, "", true},
      {"", 200, 200, "", false},
  };
  for (const Row& r : rows) {
    const TWizardConfig c = ParseWizardConfig(r.xml);
    EXPECT_EQ(c.width, r.width) << r.xml;
    EXPECT_EQ(c.height, r.height) << r.xml;
    EXPECT_EQ(c.startUrl, r.start) << r.xml;
    EXPECT_EQ(c.parseError, r.error) << r.xml;
  }
}

// A provider's layout never makes the window larger than the screen's free
// area, whatever it names; without a screen the bounds are 1024 x 768.
TEST(RegisterWizard, TheLayoutFitsTheScreen) {
  // An area of zero or less means that no screen is known. Width and height are each cut on their
  // own, without keeping the proportions: 2147483647 x 300 on 800 x 600 gives 800 x 300. The
  // bounds only shrink, so 200 x 200 without a screen stays as it is.
  struct Row {
    int width, height, areaWidth, areaHeight;
    TWizardSize size;
  };
  const Row rows[] = {
      {480, 320, 1280, 1000, {480, 320}},
      {1280, 1000, 1280, 1000, {1280, 1000}},
      {100000, 100000, 1280, 1000, {1280, 1000}},
      {2147483647, 2147483647, 1920, 1050, {1920, 1050}},
      {2147483647, 300, 800, 600, {800, 300}},
      {5000, 5000, 0, 0, {1024, 768}},
      {200, 200, -1, -1, {200, 200}},
  };
  for (const Row& r : rows) {
    TWizardConfig config;
    config.width = r.width;
    config.height = r.height;
    EXPECT_EQ(FitWizardLayout(config, r.areaWidth, r.areaHeight), r.size) << r.width << "x" << r.height;
  }
  // The largest a configuration can name reaches the window cut down.
  const TWizardConfig huge = ParseWizardConfig(
      "<BrowserConfig><Layout width=\"2147483647\" height=\"100000\"/><StartURL value=\"https://p.example/\"/>"
      "</BrowserConfig>");
  // The parser hands on the largest 32-bit signed number unchanged; the cut happens in
  // FitWizardLayout alone. Code that sizes a window must therefore go through that function and
  // not take width and height from the configuration directly.
  EXPECT_EQ(huge.width, 2147483647);
  EXPECT_EQ(FitWizardLayout(huge, 1280, 1000), (TWizardSize{1280, 1000}));
}

// Two separate decisions are covered: what a navigation asks for, judged by markers in its
// address, and whether the page on show may hand back a result, judged by its origin against the
// start address.
TEST(RegisterWizard, WhatAPageMayDo) {
  struct Row {
    const char* url;
    TWizardNavigation what;
    const char* external;
  };
  const Row rows[] = {
      {"https://p.example/next", TWizardNavigation::Normal, ""},
      {"https://p.example/##terminate-wizard##", TWizardNavigation::Terminate, ""},
      {"https://p.example/page#terminate-wizard", TWizardNavigation::Terminate, ""},
      {"https://p.example/page#TERMINATE-WIZARD", TWizardNavigation::Terminate, ""},
      {"https://p.example/##ext##https://shop.example/buy?x=1", TWizardNavigation::External,
       "https://shop.example/buy?x=1"},
      {"https://p.example/%23%23ext%23%23http://help.example/", TWizardNavigation::Normal, ""},
      {"https://p.example/##ext##http%3A%2F%2Fhelp.example%2F", TWizardNavigation::External, "http://help.example/"},
      {"https://p.example/##ext##file:///etc/passwd", TWizardNavigation::RefusedExternal, ""},
      {"https://p.example/##ext##javascript:alert(1)", TWizardNavigation::RefusedExternal, ""},
      {"https://p.example/##ext##", TWizardNavigation::RefusedExternal, ""},
  };
  for (const Row& r : rows) {
    // Starts empty for each row and must still be empty unless the answer is External, so a
    // refused target is not handed to the caller.
    std::string external;
    EXPECT_EQ(ClassifyWizardNavigation(r.url, &external), r.what) << r.url;
    EXPECT_EQ(external, r.external) << r.url;
  }

  struct Origin {
    const char* start;
    const char* page;
    bool plainHttp, allowed;
  };
  const Origin origins[] = {
      {"https://p.example/start", "https://p.example/done?x", false, true},
      {"https://p.example/start", "https://P.EXAMPLE:443/done", false, true},
      {"https://p.example/start", "https://evil.example/done", false, false},
      {"https://p.example/start", "https://p.example:8443/done", false, false},
      {"https://p.example/start", "http://p.example/done", false, false},
      {"http://p.example/start", "http://p.example/done", false, false},
      {"http://127.0.0.1:8000/start", "http://127.0.0.1:8000/done", true, true},
      {"http://127.0.0.1:8000/start", "http://127.0.0.1:8001/done", true, false},
      {"https://p.example/start", "data:text/html,<p>", true, false},
      {"https://p.example/start", "about:blank", false, false},
  };
  for (const Origin& o : origins)
    EXPECT_EQ(WizardResultOriginAllowed(o.start, o.page, o.plainHttp), o.allowed) << o.start << " " << o.page;
}

// The block is the text between the opening and closing comment markers, found without regard to
// case. Extraction does not judge the content; whether it is well-formed and reports success is
// checked separately below.
TEST(RegisterWizard, TheResultBlock) {
  const std::string block = "<R><Success value=\"true\"/></R>";
  struct Row {
    const char* name;
    std::string html;
    std::string result;
  };
  // The bytes C2 A0 are a non-breaking space in UTF-8. They count as plain spaces both in the
  // markers and inside the block, while line breaks are kept. In the last row the single
  // REGISTER-WIZARD would have to serve as both opening and closing marker, which yields no block.
  const Row rows[] = {
      {"plain", "<html><body><!-- REGISTER-WIZARD" + block + "REGISTER-WIZARD --></body></html>", block},
      {"upper and lower case markers", "<!-- register-wizard\n" + block + "\nRegister-Wizard -->", "\n" + block + "\n"},
      {"non-breaking spaces",
       "<!--\xC2\xA0REGISTER-WIZARD<R>\xC2\xA0<Success\xC2\xA0value=\"1\"/></R>REGISTER-WIZARD\xC2\xA0-->",
       "<R> <Success value=\"1\"/></R>"},
      {"end before start", "REGISTER-WIZARD --> <!-- REGISTER-WIZARD" + block, ""},
      {"no end", "<!-- REGISTER-WIZARD" + block, ""},
      {"no block", "<p>Welcome</p>", ""},
      {"one marker only", "<!-- REGISTER-WIZARD -->", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(ExtractWizardResult(r.html), r.result) << r.name;
  // Both "true" and "1" mean success. The document must also be complete: the unclosed one below
  // says "true" and still counts as no success.
  EXPECT_TRUE(WizardResultSuccess(block));
  EXPECT_TRUE(WizardResultSuccess("<R> <Success value=\"1\"/></R>"));
  EXPECT_FALSE(WizardResultSuccess("<R><Success value=\"no\"/></R>"));
  EXPECT_FALSE(WizardResultSuccess("<R><Username value=\"a\"/></R>"));
  EXPECT_FALSE(WizardResultSuccess("<R><Success value=\"true\"/>"));
  EXPECT_FALSE(WizardResultSuccess(""));
}

// A result is handed back whole or not at all, so a caller never has to deal with half of a
// provider's answer.
TEST(RegisterWizard, TheValuesAllOrNothing) {
  const std::string salt = "{8E7C1A3B-salt}";
  // The attribute c="true" marks a password as enciphered; it is made here with the same salt that
  // the parser gets, otherwise the block would be refused.
  const std::string secret = foundation::EncryptParamString("s3cret pw", salt);
  const std::string good =
      "<RegisterWizard><Success value=\"true\"/><SipServer value=\"sip.example\"/>"
      "<Username value=\"ann\"/><DisplayName value=\"Ann Smith\"/>"
      "<Password value=\"" +
      secret + "\" c=\"true\"/></RegisterWizard>";
  std::optional<TWizardResult> r = ParseWizardResult(good, salt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->server, "sip.example");
  EXPECT_EQ(r->userName, "ann");
  EXPECT_EQ(r->displayName, "Ann Smith");
  EXPECT_EQ(r->password, "s3cret pw");
  // Missing children stay missing.
  r = ParseWizardResult("<R><Username value=\"bob\"/></R>", salt);
  ASSERT_TRUE(r);
  // A missing Success counts as no success but does not refuse the block. A missing server is left
  // unset, which lets the caller tell "not sent" from a value that was sent.
  EXPECT_FALSE(r->success);
  EXPECT_FALSE(r->server);
  EXPECT_EQ(r->userName, "bob");

  // In the first two the user name itself is readable, yet nothing is returned, because the
  // document as a whole is not valid.
  const char* refused[] = {
      "<R><Username value=\"bob\"/><Password value=\"x\"/>",     // not closed
      "<R><Username value=\"bob\"/></R><Other/>",                // two documents
      "<R><Password value=\"not enciphered\" c=\"true\"/></R>",  // does not decipher
      "",
  };
  for (const char* text : refused) EXPECT_FALSE(ParseWizardResult(text, salt)) << text;
  // The cipher has no check sum: a wrong key's padding reads about once in 256,
  // so one try would pass by luck; many keys show the block still refused.
  for (int i = 0; i < 2000; ++i) {
    // With 2000 salts and a chance of about 1 in 256, some eight wrong keys should give padding
    // that reads. A parser that relied on the padding alone would be very likely to fail here.
    const std::string wrong = "another salt " + std::to_string(i);
    ASSERT_FALSE(ParseWizardResult(good, wrong)) << wrong;
  }

  // The log text keeps the ordinary values and masks the password. Neither the clear password nor
  // its enciphered form may appear, since the latter can be turned back with the salt.
  const std::string logged = WizardResultForLog(good, salt);
  EXPECT_NE(logged.find("<Username value=\"ann\"/>"), std::string::npos) << logged;
  EXPECT_NE(logged.find("<Password value=\"***\"/>"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("s3cret"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  // A block that cannot be parsed cannot be masked either, so only its length is logged: "<R>" is
  // 3 bytes.
  EXPECT_EQ(WizardResultForLog("<R>", salt), "(no result block that reads: 3 bytes)");
}

// ---- The runner ----

class FakeWizardWindow : public TRegisterWizardWindow {
 public:
  // Holds references into the fixture, because the runner owns the window and frees it; the
  // recorded runs and the callback must outlive it.
  explicit FakeWizardWindow(std::vector<std::vector<std::string>>& runs, Done& done) : m_runs(runs), m_done(done) {}
  // Does not answer by itself. It keeps the callback, so the runner stays active until the test
  // calls it with the answer of its choice.
  void Execute(const std::vector<std::string>& urls, Done done) override {
    m_runs.push_back(urls);
    m_done = std::move(done);
  }

 private:
  std::vector<std::vector<std::string>>& m_runs;
  Done& m_done;
};

// Records which slots are asked to register again; the other calls do nothing.
class FakeAccounts : public TEngineAccounts {
 public:
  void PollAccounts() override {}
  void ShutDown() override {}
  bool AllUnregistered() const override { return true; }
  void ReapplyAccount(int slot) override { reapplied.push_back(slot); }
  std::vector<int> reapplied;
};

class WizardRunnerTest : public ::testing::Test {
 protected:
  // Leaves the wizard due without force: it is enabled, needs a password, and account 0 has an
  // empty one.
  void SetUp() override {
    EnsureCoreApplication();
    settings.Vars.ParamSalt = "salt-of-the-test";
    foundation::TMyRegistry& s = settings.Store();
    ASSERT_TRUE(s.OpenKey("\\Accounts\\RegisterWizard\\", true));
    s.WriteBool("Enabled", true);
    s.WriteBool("NeedPassword", true);
    // The addresses are INI text stored as a binary value. The <$lcid> part is a placeholder that
    // is filled in when the wizard runs.
    foundation::TMemoryStream urls(
        std::string("[URLS]\r\nA=https://p.example/config?lcid=<$lcid>&k=1\r\n"
                    "B=https://backup.example/config\r\n"));
    s.WriteBinaryData("ConfigURLs", urls);
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\", true));
    s.WriteString("Server", "old.example");
    s.WriteString("Username", "old");
    s.WriteString("Password", "");
    // Leaves the store on a key the wizard does not use, so a test can notice if a run fails to
    // return to it.
    ASSERT_TRUE(s.OpenKey("\\GUI\\", true));
    // The flag is read at each call, so a test can take the window away after set-up; a null
    // window stands for a build that has none.
    runner.SetMaker([this]() -> std::unique_ptr<TRegisterWizardWindow> {
      return makeWindows ? std::make_unique<FakeWizardWindow>(runs, done) : nullptr;
    });
  }
  std::string Stored(const char* name) {
    return foundation::test::StoredString(settings.Store(), "\\Accounts\\Account_0\\", name);
  }

  LogCapture log;
  foundation::TMyRegistry store;
  foundation::TSettingsModel settings{store};
  FakeAccounts accounts;
  bool withAccounts = true;
  // The account manager is fetched through a function, not kept as a pointer, so it may appear or
  // be absent at the moment a result arrives. The runner is declared after the settings it is
  // built on.
  TRegisterWizardRunner runner{{settings, [this]() -> TEngineAccounts* { return withAccounts ? &accounts : nullptr; }}};
  bool makeWindows = true;
  std::vector<std::vector<std::string>> runs;
  TRegisterWizardWindow::Done done;
};

TEST_F(WizardRunnerTest, RunsWhenDueAndWritesTheResult) {
  settings.Vars.CurrentLCID = 1031;
  const std::string path = settings.Store().GetCurrentPath();
  runner.RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", false);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{"https://p.example/config?lcid=1031&k=1", "https://backup.example/config"}));
  EXPECT_TRUE(runner.Active());
  // The logged address stops being complete at the question mark: the query, with its filled-in
  // lcid=1031, must not reach the log.
  EXPECT_TRUE(log.Contains("Wizard: adding url: \"https://p.example/config?"));
  EXPECT_FALSE(log.Contains("lcid=1031"));
  EXPECT_EQ(settings.Store().GetCurrentPath(), path) << "the store's key is kept";
  // A second start while it shows does nothing.
  runner.RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", true);
  // The second call was forced, so it is the active window that holds it back and not the check
  // for being due.
  EXPECT_EQ(runs.size(), 1u);

  const std::string secret = foundation::EncryptParamString("new pw", settings.Vars.ParamSalt);
  // The callback does all its work before it returns: it parses, writes account 0 and asks for the
  // new registration. The checks can therefore follow at once, without pumping events.
  done(true,
       "<R><Success value=\"true\"/><SipServer value=\"sip.example\"/><Username value=\"ann\"/>"
       "<DisplayName value=\"\"/><Password value=\"" +
           secret + "\" c=\"true\"/></R>");
  EXPECT_FALSE(runner.Active());
  EXPECT_EQ(Stored("Server"), "sip.example");
  EXPECT_EQ(Stored("Username"), "ann");
  EXPECT_EQ(Stored("DisplayName"), "<none>") << "an empty value writes nothing";
  EXPECT_EQ(Stored("Password"), "new pw");
  // Several values were written, but slot 0 is asked to register again just once.
  EXPECT_EQ(accounts.reapplied, std::vector<int>{0});
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("new pw"), std::string::npos) << line;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  PumpFor(std::chrono::milliseconds(50));  // the window is freed on a later tick
}

// Account 0 must keep its old values and stay registered as it was, whether the window reports
// failure or hands back a block that is refused. In the last two rows the server name is readable
// by itself and is still not written.
TEST_F(WizardRunnerTest, NothingIsWrittenWithoutAGoodResult) {
  struct Case {
    const char* name;
    bool ok;
    std::string result;
  };
  const Case cases[] = {
      {"closed by the user", false, ""},
      {"a block that does not parse", true, "<R><SipServer value=\"sip.example\"/><Username value=\"x\""},
      {"a password that does not decipher", true,
       "<R><SipServer value=\"sip.example\"/><Password value=\"garbage\" c=\"true\"/></R>"},
  };
  for (const Case& c : cases) {
    runner.RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", true);
    ASSERT_TRUE(done) << c.name;
    // Taken out and cleared before the call, so that the next turn's check proves a new window was
    // started and does not find the previous callback.
    auto answer = std::move(done);
    done = nullptr;
    answer(c.ok, c.result);
    EXPECT_FALSE(runner.Active()) << c.name;
    EXPECT_EQ(Stored("Server"), "old.example") << c.name;
    EXPECT_EQ(Stored("Username"), "old") << c.name;
  }
  EXPECT_TRUE(accounts.reapplied.empty());
  PumpFor(std::chrono::milliseconds(50));
}

TEST_F(WizardRunnerTest, NotDueNotAvailableOrWithoutAddresses) {
  {
    foundation::TMyRegistry& s = settings.Store();
    foundation::TStoreKeyGuard keep(s);
    ASSERT_TRUE(s.OpenKey("\\Accounts\\Account_0\\", false));
    // The password is the only value this set-up needs, so storing one is enough to make the
    // wizard no longer due.
    s.WriteString("Password", "stored");
  }
  runner.RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", false);
  EXPECT_TRUE(runs.empty()) << "the password it needs is there";
  // Forced, so the check for being due cannot be the reason; the missing address list alone stops
  // the run.
  runner.RunWizard("\\Accounts\\RegisterWizard\\", "NoSuchValue", true);
  EXPECT_TRUE(runs.empty()) << "no address";
  makeWindows = false;
  runner.RunWizard("\\Accounts\\RegisterWizard\\", "ConfigURLs", true);
  EXPECT_TRUE(runs.empty());
  // A failed start must not leave the runner active, or later starts would be ignored.
  EXPECT_FALSE(runner.Active());
  EXPECT_TRUE(log.Contains("not available in this build"));
  // Before the engine runs there is no account manager: the values wait in
  // the settings for it.
  withAccounts = false;
  // Called directly, without a window. The block has no Success element and is still accepted and
  // written, so this step does not depend on that flag.
  EXPECT_TRUE(runner.ProcessWizardResult("<R><Username value=\"early\"/></R>"));
  EXPECT_EQ(Stored("Username"), "early");
  EXPECT_TRUE(accounts.reapplied.empty());
}

}  // namespace
}  // namespace quorix::engine::test
