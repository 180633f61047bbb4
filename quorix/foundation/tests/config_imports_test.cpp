// Imports at start: the one-shot import file (saved at once, bad files set
// aside), the checks and merge of provisioning replies, and the INI patch
// (checked whole, then applied).
#include "quorix/foundation/config_imports.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/audio_device.h"
#include "provisioning_server.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/command_line.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/update_archive.h"
#include "quorix/foundation/url_helper.h"
#include "test_support.h"
#include "tests/support/process_wait.h"
#include "update_test_support.h"

namespace {

using namespace quorix::foundation;
namespace fs = std::filesystem;

using test::Put;
using test::QueryParam;

// Shared base of the import tests. The model works on the same store the tests read, so whatever
// an import writes through the model shows up in store at once, while the settings file changes
// only when the model is saved. Most checks therefore look twice: at the live store through
// Current and at the file through Saved.
class Imports : public ::testing::Test {
 protected:
  // The store is filled first and loaded last, because LoadSettingsFromStore takes over what is
  // there at that moment. Partner 7 is the number a reply has to carry to be accepted, and
  // old.example marks the server as untouched. The settings file is only named here, not written,
  // so a test can take its mere existence as proof that something was saved.
  void SetUp() override {
    model.FileName = dir + "/quorix.krg";
    Put(store, "\\Brand\\", "ProductName", "Quorix");
    ASSERT_TRUE(store.OpenKey("\\Brand\\", true));
    store.WriteInteger("PartnerID", 7);
    store.CloseKey();
    Put(store, "\\Accounts\\Account_0\\", "Server", "old.example");
    model.LoadSettingsFromStore();
  }
  // An enciphered store file made from a builder, as bytes.
  std::string Enciphered(const std::function<void(TMyRegistry&)>& fill) {
    const std::string bytes = test::EncipheredStore(fill, dir);
    // A non-fatal check is needed here, because the fatal ASSERT macros return without a value and
    // do not compile in a function that returns one.
    EXPECT_FALSE(bytes.empty());
    return bytes;
  }
  std::string Saved(const std::string& key, const std::string& name) {
    TMyRegistry r;
    if (!LoadRegistryFile(model.FileName, r, StoreKeyText(), kStoreFileMarker) || !r.OpenKey(key, false))
      return "<no file>";
    return r.ReadString(name, "<none>");
  }
  std::string Current(const std::string& key, const std::string& name) {
    if (!store.OpenKey(key, false)) return "<none>";
    std::string v = store.ReadString(name, "<none>");
    store.CloseKey();
    return v;
  }
  // The order of these members matters, since they are built from top to bottom: dir takes its
  // path from tmp, and model is bound to store. Moving dir above tmp or model above store would
  // use an object that does not exist yet.
  test::TempDir tmp{"qx-import"};
  const std::string dir = tmp.path();
  TMyRegistry store;
  TSettingsModel model{store};
  // Collects lines for the whole test, over all cases of a loop. Where a line must come from one
  // particular step, the test makes a second LogCapture just before it.
  test::LogCapture log;
};

// Follows the import file through its whole life: absent, then present and read, then gone with
// its values in the live store and in the settings file.
TEST_F(Imports, AprIsSavedAtOnceThenDeleted) {
  const std::string apr = dir + "/quorix.apr";
  EXPECT_EQ(ImportAppApr(apr, model), TAprImport::None);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // ImportAppApr opens the same file.
  std::ofstream(apr, std::ios::binary)
      << Enciphered([](TMyRegistry& r) { Put(r, "\\Accounts\\Account_0\\", "Server", "new.example"); });
  EXPECT_EQ(ImportAppApr(apr, model), TAprImport::Imported);
  // The deletion is what makes the import happen once; a file left here would overwrite later
  // changes of the user at the next start.
  EXPECT_FALSE(fs::exists(apr));
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "new.example");
  // With the import file deleted, the settings file is the only copy on disk, so the new server
  // must have reached it by now.
  EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "Server"), "new.example");
}

// Two failures with different ends for the file: unreadable content is moved out of the way so
// that it is not tried again, while a file that was read but whose values could not be saved stays
// under its name.
TEST_F(Imports, BadAprIsSetAsideAndFailedSaveKeepsIt) {
  const std::string apr = dir + "/quorix.apr";
  std::ofstream(apr, std::ios::binary) << "not an enciphered store";
  EXPECT_EQ(ImportAppApr(apr, model), TAprImport::Unreadable);
  EXPECT_FALSE(fs::exists(apr));
  // The file is renamed and not deleted, so its content can still be looked at, and the name
  // quorix.apr is free for a new file, which the next step uses.
  EXPECT_TRUE(fs::exists(apr + ".bad"));
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "old.example");

  // The settings cannot be written: the import file stays for the next start.
  std::ofstream(apr, std::ios::binary)
      << Enciphered([](TMyRegistry& r) { Put(r, "\\Accounts\\Account_0\\", "Server", "new.example"); });
  // The folder does not exist, so writing the settings fails after the import file was read.
  // Deleting quorix.apr now would lose the only lasting copy of the new values.
  model.FileName = dir + "/missing-folder/quorix.krg";
  EXPECT_EQ(ImportAppApr(apr, model), TAprImport::NotSaved);
  EXPECT_TRUE(fs::exists(apr));
  bool logged = false;
  for (const std::string& line : log.Lines()) logged |= line.find("Settings not saved, file kept") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Runs the refusals first and the accepted replies after them, because the first accepted one
// writes the settings file and the refusals are checked by its absence.
TEST_F(Imports, ProvisioningRepliesAreCheckedBeforeTheMerge) {
  ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
  // The list is text with one host on each line, stored as binary data. The second host is written
  // in mixed case on purpose, to be matched later by another spelling.
  const std::string allowed = "proxy1.example\r\nPROXY2.example\r\n";
  TMemoryStream list(allowed);
  store.WriteBinaryData("AllowedPatchProxies", list);
  store.CloseKey();
  auto brand = [](int partner) {
    // The partner number is captured by value, since the returned filler runs inside Enciphered,
    // after the parameter of this call is gone.
    return [partner](TMyRegistry& r) {
      ASSERT_TRUE(r.OpenKey("\\Brand\\", true));
      r.WriteInteger("PartnerID", partner);
      r.CloseKey();
    };
  };
  auto withServer = [&](int partner, const std::string& server) {
    // Copies brand and server for the same reason: both must live as long as the filler that is
    // returned.
    return [=](TMyRegistry& r) {
      brand(partner)(r);
      Put(r, "\\Accounts\\Account_0\\", "Server", server);
    };
  };
  struct Case { std::string name; std::string reply; TProvisionResult result; };
  // Each row is built to pass the checks that come before the one it is meant for. The wrong
  // partner 8 brings a permitted proxy, so only the partner can be the cause, and the bad proxies
  // come with the right partner 7.
  const Case cases[] = {
      {"empty", "", TProvisionResult::StreamError},
      {"garbage", std::string(200, 'g'), TProvisionResult::StreamError},
      {"no brand", Enciphered([](TMyRegistry& r) { Put(r, "\\Other\\", "x", "y"); }), TProvisionResult::NoBrand},
      {"no partner", Enciphered([](TMyRegistry& r) { Put(r, "\\Brand\\", "x", "y"); }), TProvisionResult::NoPartnerId},
      {"wrong partner", Enciphered(withServer(8, "proxy1.example")), TProvisionResult::WrongPartnerId},
      {"bad proxy", Enciphered(withServer(7, "evil.example")), TProvisionResult::BadProxy},
      {"bad proxy in another account", Enciphered([&](TMyRegistry& r) {
         // Account_0 has a permitted server here, so the refusal can only come from Account_3: the
         // check goes through the accounts of the reply and does not stop at the first.
         withServer(7, "proxy1.example")(r);
         Put(r, "\\Accounts\\Account_3\\", "Server", "evil.example");
       }),
       TProvisionResult::BadProxy},
      {"bad outbound proxy", Enciphered([&](TMyRegistry& r) {
         // Here the Server is permitted and only the OutboundProxy is not, which shows that both
         // host values are held against the list.
         withServer(7, "proxy1.example")(r);
         Put(r, "\\Accounts\\Account_0\\", "OutboundProxy", "evil.example");
       }),
       TProvisionResult::BadProxy},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ApplyProvisioningReply(c.reply, model, StoreKeyText(), nullptr), c.result) << c.name;
    EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "old.example") << c.name;
    // Nothing has been saved in this test so far, so a file at this place could only come from a
    // refused reply.
    EXPECT_FALSE(fs::exists(model.FileName)) << c.name;
  }
  // Enciphered under another key: a stream error as well.
  EXPECT_EQ(ApplyProvisioningReply(Enciphered(brand(7)), model, "another key", nullptr),
            TProvisionResult::StreamError);
  const std::string lines = [&] {
    std::string all;
    for (const std::string& l : log.Lines()) all += l + "\n";
    return all;
  }();
  EXPECT_NE(lines.find("ImportConfigFromWeb - WRONG PARTNERID"), std::string::npos);
  EXPECT_NE(lines.find("ImportConfigFromWeb - BAD PROXY"), std::string::npos);

  // A reply without an account passes the proxy list; an allowed server
  // ignoring case passes; both are saved at once.
  EXPECT_EQ(ApplyProvisioningReply(Enciphered(brand(7)), model, StoreKeyText(), nullptr), TProvisionResult::Success);
  // Account_1 names no host at all, which does not count as a foreign proxy, and Account_2 has
  // just an outbound proxy, spelled PROXY1.example where the list says proxy1.example.
  EXPECT_EQ(ApplyProvisioningReply(Enciphered([&](TMyRegistry& r) {
                                     brand(7)(r);
                                     Put(r, "\\Accounts\\Account_1\\", "DisplayName", "no hosts set");
                                     Put(r, "\\Accounts\\Account_2\\", "OutboundProxy", "PROXY1.example");
                                   }),
                                   model, StoreKeyText(), nullptr),
            TProvisionResult::Success);
  EXPECT_EQ(ApplyProvisioningReply(Enciphered(withServer(7, "proxy2.EXAMPLE")), model, StoreKeyText(), nullptr),
            TProvisionResult::Success);
  // The list holds PROXY2.example and the reply proxy2.EXAMPLE. Case is ignored for the comparison
  // only: the spelling of the reply is what gets stored.
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "proxy2.EXAMPLE");
  EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "Server"), "proxy2.EXAMPLE");
}

// With BackupConfig set, the reply changes the running store only. The file keeps the former
// settings, and the caller receives the store as it was before the merge.
TEST_F(Imports, ReplyAskingForABackupLeavesTheFileAlone) {
  // Saves once beforehand, so the file exists with old.example in it; otherwise Saved would answer
  // "<no file>" and could not show that the file was left alone.
  ASSERT_TRUE(model.SaveConfiguration(true));
  std::unique_ptr<TMyRegistry> backup;
  const std::string reply = Enciphered([](TMyRegistry& r) {
    // Written before a key is opened, so the flag lies at the root of the reply and not below one
    // of its keys.
    r.WriteBool("BackupConfig", true);
    ASSERT_TRUE(r.OpenKey("\\Brand\\", true));
    r.WriteInteger("PartnerID", 7);
    r.CloseKey();
    Put(r, "\\Accounts\\Account_0\\", "Server", "run-only.example");
  });
  EXPECT_EQ(ApplyProvisioningReply(reply, model, StoreKeyText(), &backup), TProvisionResult::Success);
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "run-only.example");
  EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "Server"), "old.example");
  // The caller owns the backup through the unique_ptr. It must be checked before use, since it
  // starts out empty.
  ASSERT_TRUE(backup);
  ASSERT_TRUE(backup->OpenKey("\\Accounts\\Account_0\\", false));
  EXPECT_EQ(backup->ReadString("Server", ""), "old.example");
}

}  // namespace

namespace {

// Adds to the base what an INI patch needs: the permission in the store and a user name, "before",
// that tells whether the account was written.
class IniPatch : public Imports {
 protected:
  void SetUp() override {
    // The override replaces the base version, so that one has to be called by hand, and first,
    // because it sets the file name and creates the values this one adds to.
    Imports::SetUp();
    ASSERT_TRUE(store.OpenKey("\\Brand\\", true));
    // The model is not loaded again after this write, so PatchConfigByIni has to go by what the
    // store says at the time of the call. The test that takes the permission away relies on the
    // same.
    store.WriteBool("AllowPatchByINI", true);
    store.CloseKey();
    Put(store, "\\Accounts\\Account_0\\", "Username", "before");
  }
  // Writes the text to the numbered file quorix_3.ini, replacing what an earlier call left there,
  // and applies it. The audio values are handed out through the pointer, which may be null when a
  // test does not look at them.
  TIniPatch Patch(const std::string& text, TIniAudioPatch* audio = nullptr) {
    const std::string file = IniPatchFileName(dir, "quorix", 3);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return PatchConfigByIni(file, model, audio);
  }
};

TEST_F(IniPatch, WritesTheAccountAndTheBasics) {
  // The number becomes a suffix, as in quorix_3.ini, and zero means no suffix at all.
  EXPECT_EQ(IniPatchFileName("/p", "quorix", 3), "/p/quorix_3.ini");
  EXPECT_EQ(IniPatchFileName("/p", "quorix", 0), "/p/quorix.ini");
  // The INI file carries the password enciphered under the default patch key, and the store gets
  // it back in the clear: the check below expects pa55word itself.
  const std::string secret = Des3EncryptString("pa55word", kDefaultIniPatchKey);
  ASSERT_FALSE(secret.empty());
  TIniAudioPatch audio;
  // Some values are quoted and some are not, and the quotes must not end up in the store.
  // ProxyServer arrives there under the name Server, and a LocalSipPort also switches on
  // UseLocalSipPort.
  EXPECT_EQ(Patch("[COMMON]\r\nLocalSipPort=5070\r\nStunServer=stun.example\r\nSetStunServer=1\r\n"
                  "[ACCOUNT_0]\r\nDisplayName=\"Ann Smith\"\r\nUsername=ann\r\nProxyServer=\"sip.example\"\r\n"
                  "Port=5080\r\nPassword=\"" + secret + "\"\r\n"
                  "[AUDIO]\r\nSpeakerAudioDeviceID=2\r\nAttenuationMicrophone=40\r\nPlayRingBack=0\r\n",
                  &audio),
            TIniPatch::Patched);
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "DisplayName"), "Ann Smith");
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "sip.example");
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Password"), "pa55word");
  EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "Username"), "ann");
  EXPECT_TRUE(model.Vars.UseLocalSipPort);
  EXPECT_EQ(model.Vars.LocalSipPort, 5070);
  EXPECT_EQ(model.Vars.StunServer, "stun.example");
  EXPECT_TRUE(model.Vars.UseStunServer);
  EXPECT_FALSE(model.Vars.PlayRingBack);
  EXPECT_EQ(audio.speakerId, 2);
  // The file chooses no microphone. That must come back as -1 and not as 0, because 0 is a real
  // choice, the first device of the list.
  EXPECT_EQ(audio.microphoneId, -1);
  EXPECT_EQ(audio.attenuationMicrophone, 40);
  EXPECT_FALSE(audio.playRingBack);
  ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_0\\", false));
  EXPECT_EQ(store.ReadInteger("Port", 0), 5080);
  // The file says nothing about Enabled; writing the account by a patch turns it on.
  EXPECT_TRUE(store.ReadBool("Enabled", false));
  store.CloseKey();

  // A forced proxy wins; a password under another key decrypts to empty.
  // The IV is random and the padding is the only check, so about one such
  // text in 256 passes it: take one that does not.
  std::string foreign;
  do foreign = Des3EncryptString("x", "other");
  while (!Des3DecryptString(foreign, kDefaultIniPatchKey).empty());
  Put(store, "\\Brand\\", "PatchIniForceSipProxy", "forced.example");
  EXPECT_EQ(Patch("[ACCOUNT_0]\r\nProxyServer=sip.example\r\nPassword=" + foreign + "\r\n"), TIniPatch::Patched);
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "forced.example");
  // A password that does not decipher does not make the patch invalid. It replaces the pa55word of
  // the first patch with an empty one, and the rest of the file is applied.
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Password"), "");
}

TEST_F(IniPatch, BadNumbersLeaveEverythingUntouched) {
  // Each text also holds a valid Username, which must not arrive. In the first three it stands
  // before the bad number, so a patch that wrote while reading would already have stored x. The
  // numbers fail in different ways: a letter among the digits, nothing after the equals sign,
  // 70000 above the highest port 65535, a negative port, and a word.
  const std::string bad[] = {"[ACCOUNT_0]\nUsername=x\nPort=50a0\n", "[ACCOUNT_0]\nUsername=x\nOutboundProxyServerPort=\n",
                             "[ACCOUNT_0]\nUsername=x\nPort=70000\n", "[COMMON]\nLocalRtpPort=-7\n[ACCOUNT_0]\nUsername=x\n",
                             "[AUDIO]\nAttenuationSpeaker=lots\n[ACCOUNT_0]\nUsername=x\n"};
  for (const std::string& text : bad) {
    EXPECT_EQ(Patch(text), TIniPatch::Invalid) << text;
    EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Username"), "before") << text;
    EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "old.example") << text;
    EXPECT_FALSE(fs::exists(model.FileName)) << text;
  }
  // A file that is not there has a result of its own, so a start without a patch is not mistaken
  // for a bad patch.
  EXPECT_EQ(PatchConfigByIni(dir + "/none.ini", model, nullptr), TIniPatch::Missing);
  ASSERT_TRUE(store.OpenKey("\\Brand\\", false));
  store.WriteBool("AllowPatchByINI", false);
  store.CloseKey();
  // The text is well formed, so the withdrawn permission is the only thing that can stop it.
  EXPECT_EQ(Patch("[ACCOUNT_0]\nUsername=x\n"), TIniPatch::NotAllowed);
  EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Username"), "before");
}

// kstore makes the values that the command line and the INI patch take.
TEST(CipherStrings, KstoreEncryptParamMakesBothForms) {
  // Runs kstore with the secret on its standard input and returns what it prints. Closing the
  // write channel tells the program that the input has ended, and trimming takes off the line end,
  // which is not part of the value.
  auto run = [](const QStringList& args) {
    QProcess p;
    p.start(QX_KSTORE_PATH, args);
    p.write("s3cret\n");
    p.closeWriteChannel();
    EXPECT_TRUE(qxtest::WaitFinished(p, 20000));
    EXPECT_EQ(p.exitCode(), 0);
    return p.readAllStandardOutput().trimmed().toStdString();
  };
  // The plain form is made with the store key, for the command line; with --ini the same command
  // uses Triple DES and the default patch key. Each is read back with the function that belongs to
  // it.
  EXPECT_EQ(BlowfishDecryptString(run({"encrypt-param"}), StoreKeyText(), ""), "s3cret");
  EXPECT_EQ(Des3DecryptString(run({"--ini", "encrypt-param"}), kDefaultIniPatchKey), "s3cret");
  // The secret never goes on the command line.
  QProcess p;
  p.start(QX_KSTORE_PATH, {"encrypt-param", "s3cret"});
  ASSERT_TRUE(qxtest::WaitFinished(p, 20000));
  EXPECT_NE(p.exitCode(), 0);
}

TEST(CipherStrings, TripleDesStringFormRoundTrips) {
  const std::string a = Des3EncryptString("secret", "key"), b = Des3EncryptString("secret", "key");
  EXPECT_NE(a, b);  // a fresh IV each time
  EXPECT_EQ(Des3DecryptString(a, "key"), "secret");
  // The cipher has no integrity check: another key gives noise, or nothing
  // when the padding happens not to fit, never the text.
  EXPECT_NE(Des3DecryptString(a, "kez"), "secret");
  // The exclamation mark and the space are not Base64 characters. The result is an empty string
  // and no exception, so a caller cannot tell this from an enciphered empty text, as the next
  // check shows.
  EXPECT_EQ(Des3DecryptString("not base64!", "key"), "");
  EXPECT_EQ(Des3DecryptString(Des3EncryptString("", "key"), "key"), "");
  // 33 bytes are four full blocks of 8 and one byte over, so this covers chaining over several
  // blocks as well as a last block that is mostly padding.
  EXPECT_EQ(Des3DecryptString(Des3EncryptString(std::string(33, 'z'), "key"), "key"), std::string(33, 'z'));
}

}  // namespace

namespace {

// A local provisioning server: python3's http.server serving reply files
// made with the store cipher, on a free loopback port.
class Provisioning : public Imports {
 protected:
  // The Qt network classes need an application object; it is made once, before the first test of
  // the suite.
  static void SetUpTestSuite() { test::EnsureCoreApplication(); }
  void SetUp() override {
    Imports::SetUp();
    base = server.Start(dir);
    // Without an address the tests could only fail in confusing ways. A fatal failure in SetUp
    // keeps the test body from running.
    ASSERT_FALSE(base.empty());
  }
  // Puts a reply with one partner number and one server for Account_0 under the given name, so a
  // test can choose which of the two checks it fails.
  void Serve(const std::string& name, int partner, const std::string& proxy) {
    const std::string reply = Enciphered([&](TMyRegistry& r) {
      ASSERT_TRUE(r.OpenKey("\\Brand\\", true));
      r.WriteInteger("PartnerID", partner);
      r.CloseKey();
      Put(r, "\\Accounts\\Account_0\\", "Server", proxy);
    });
    server.Serve(name, reply);
  }
  test::ProvisioningServer server;
  std::string base;
};

TEST_F(Provisioning, RepliesFromALocalServer) {
  ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
  TMemoryStream list(std::string("sip.example\n"));
  store.WriteBinaryData("AllowedPatchProxies", list);
  store.CloseKey();
  Serve("wrong", 8, "sip.example");
  Serve("badproxy", 7, "evil.example");
  Serve("good", 7, "sip.example");
  server.Serve("garbage", "<html>Moved elsewhere</html>");
  struct Case { std::string path; int timeoutMs; TProvisionResult result; };
  const Case cases[] = {
      {"/wrong", 30000, TProvisionResult::WrongPartnerId}, {"/badproxy", 30000, TProvisionResult::BadProxy},
      {"/missing", 30000, TProvisionResult::NotFetched},  // HTTP 404
      {"/slow", 1000, TProvisionResult::NotFetched},      // the time-out
      {"/endless", 30000, TProvisionResult::NotFetched},  // past the size limit
      {"/garbage", 30000, TProvisionResult::StreamError},  // came, but is no store of ours
  };
  // Only /slow gets a short time-out, one second, since it is meant to run out. The others get 30
  // seconds, so that a busy machine does not turn their own result into NotFetched.
  for (const Case& c : cases) {
    EXPECT_EQ(ImportConfigFromWeb(base + c.path, model, StoreKeyText(), nullptr, c.timeoutMs), c.result) << c.path;
    EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "old.example") << c.path;
  }
  // Port 1 on the loopback address is one where no server is expected, so the connection itself
  // fails and there is no HTTP status at all.
  EXPECT_EQ(ImportConfigFromWeb("http://127.0.0.1:1/none", model, StoreKeyText(), nullptr, 5000),
            TProvisionResult::NotFetched);
  // A reply that was not fetched logs as one that does not decipher.
  EXPECT_TRUE(log.Contains("ImportConfigFromWeb - STREAM ERROR"));
  EXPECT_FALSE(log.Contains("NOT FETCHED"));

  // The characters +, / and = have a meaning of their own in a query, so this password comes back
  // whole only if enciphering and percent-encoding are both undone correctly.
  Put(store, "\\Accounts\\Account_0\\", "Password", "pw+/=");
  model.Vars.ParamSalt = "salt";
  // Only the first occurrence is replaced, ignoring case.
  const std::string twice = ExpandProvisioningAddress("x?a=%%PassWord%%&b=%%password%%&c=%%nothing%%", model);
  // Searching backwards from position 0 can only match at the very start, so this asks whether the
  // text begins with x?a=.
  EXPECT_NE(twice.rfind("x?a=", 0), std::string::npos) << twice;
  EXPECT_NE(twice.find("&b=%%password%%&c=%%nothing%%"), std::string::npos) << twice;
  // The text x?a= takes positions 0 to 3, so an &b= at position 4 would mean that the password was
  // replaced by nothing. A position above 5 leaves at least two characters for the enciphered
  // value.
  EXPECT_GT(twice.find("&b="), 5u);
  EXPECT_EQ(ImportConfigFromWeb(base + "/good?p=%%PASSWORD%%&q=1", model, StoreKeyText(), nullptr),
            TProvisionResult::Success);
  EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "Server"), "sip.example");
  // The password went out enciphered and percent-encoded, only once; the log
  // holds no query.
  const std::string query = server.LastQuery();
  ASSERT_NE(query.find("&q=1"), std::string::npos) << query;
  // Cuts out what stands between p= and &q=. In /good?p=AB&q=1 these are at 6 and 10, so the cut
  // starts at 8 and is 10 - 6 - 2 = 2 characters long: AB.
  const std::string p = query.substr(query.find("p=") + 2, query.find("&q=") - query.find("p=") - 2);
  EXPECT_EQ(p.find_first_of("+/="), std::string::npos) << p;
  // Undoes the two steps in reverse order: the percent-encoding first, then the cipher with the
  // salt from the settings.
  EXPECT_EQ(DecryptParamString(QByteArray::fromPercentEncoding(QByteArray::fromStdString(p)).toStdString(),
                               model.Vars.ParamSalt),
            "pw+/=");
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("p="), std::string::npos) << line;
}

// Start-up's loop: the addresses in turn, until one imports.
TEST_F(Provisioning, FetchUrlsAreTriedInTurnUntilOneImports) {
  Serve("wrong", 9, "loop.example");
  Serve("good", 7, "loop.example");
  ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
  // A list of blanks and line ends holds no address, so nothing is asked and the result is
  // NotFetched.
  TMemoryStream none(std::string(" \r\n"));
  store.WriteBinaryData("FetchURLs", none);
  store.CloseKey();
  EXPECT_EQ(ImportConfigFromFetchUrls(model, StoreKeyText(), nullptr), TProvisionResult::NotFetched);
  // Only a refused reply counts as refused, whatever came after it.
  ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
  // The first address answers with partner 9 and the second with 404. The result keeps the refusal
  // and is not overwritten by the later failure to fetch.
  TMemoryStream refusedOnly(base + "/wrong\n" + base + "/missing\n");
  store.WriteBinaryData("FetchURLs", refusedOnly);
  store.CloseKey();
  EXPECT_EQ(ImportConfigFromFetchUrls(model, StoreKeyText(), nullptr), TProvisionResult::WrongPartnerId);
  ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
  // Mixes both kinds of line end, an empty line and blanks around an address, all of which have to
  // be dropped. Then 404, a refused reply and an accepted one follow in turn, and /never must not
  // be asked any more.
  TMemoryStream list(base + "/missing\r\n" + base + "/wrong\n\n  " + base + "/good \r\n" + base + "/never\n");
  store.WriteBinaryData("FetchURLs", list);
  store.CloseKey();
  EXPECT_EQ(ImportConfigFromFetchUrls(model, StoreKeyText(), nullptr), TProvisionResult::Success);
  EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "Server"), "loop.example");
  EXPECT_EQ(server.LastQuery(), "/good") << "the loop stops at the first import";
}

TEST_F(Provisioning, DirectPatchTakesABase64Address) {
  Serve("good", 7, "direct.example");
  Serve("wrong", 9, "direct.example");
  struct Case { std::vector<std::string> params; TDirectPatch result; };
  // The rows go from no /CONFIG at all, through a value that is not Base64, to replies that are
  // refused or not fetched. The third is in lower case to show that the name of the parameter is
  // matched without case, and its query holds a word that the end of the test looks for in the
  // log.
  const Case cases[] = {
      {{"/LOG"}, TDirectPatch::None},
      {{"/CONFIG=***"}, TDirectPatch::BadParameter},
      {{"/config=" + Base64Encode(base + "/wrong?secret=1")}, TDirectPatch::Refused},
      // A server sending 1.5 GB is cut at the limit: not taken, not read whole.
      {{"/CONFIG=" + Base64Encode(base + "/huge")}, TDirectPatch::NotFetched},
      {{"/CONFIG=" + Base64Encode(base + "/endless")}, TDirectPatch::NotFetched},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DoDirectConfigPatch(TCommandLine(c.params), model, StoreKeyText(), nullptr), c.result);
    EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "old.example");
  }
  EXPECT_EQ(DoDirectConfigPatch(TCommandLine({"/CONFIG=" + Base64Encode(base + "/good")}), model, StoreKeyText(),
                                nullptr),
            TDirectPatch::Imported);
  EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "Server"), "direct.example");
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

}  // namespace

namespace {

// Adds the salt under which the account values in an address are enciphered. The tests give the
// same text to QueryParam to read them back from what the server received.
class WebPatch : public Provisioning {
 protected:
  void SetUp() override {
    // Comes first, because it starts the server and sets base, which Provision puts before the
    // relative addresses.
    Provisioning::SetUp();
    model.Vars.ParamSalt = "salt";
  }
  // The provisioning key with these addresses (relative ones on the local
  // server), HTTP credentials and the allowed proxies.
  void Provision(const std::vector<std::string>& urls, const std::string& allowed = "") {
    test::Provision(store, base, urls, allowed);
  }
};

TEST_F(WebPatch, TriesTheAddressesInTurn) {
  Serve("auth-good", 7, "web.example");
  // Only the last address can succeed: the first is not found, the second takes longer than the
  // 1500 ms given below, and the empty one must be passed over. The placeholders are written in
  // different cases, which must not matter.
  Provision({"/gone?u=%%userid%%", "/slow", "", "/auth-good?u=%%UserID%%&s=%%sessionid%%&p=%%password%%&a=%%authusername%%"});
  // Each value is a name and a Base64 text, with the name matched without case. An unknown name
  // and a line without an equals sign are passed over and do not spoil the call, unlike a known
  // name with a value that is not Base64.
  const std::vector<std::string> values = {"username=" + Base64Encode("ann"), "Password=" + Base64Encode("pw-secret"),
                                           "SessionID=" + Base64Encode("sess-1"), "Other=x", "broken line"};
  model.RunFlag = true;
  const TWebPatchResult r = PatchAccountUseWeb(values, true, model, StoreKeyText(), 1500);
  EXPECT_EQ(r.result, TWebPatch::Patched);
  EXPECT_EQ(r.userId, "ann");
  EXPECT_FALSE(r.languageChanged);
  EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "Server"), "web.example");
  const std::string query = server.LastQuery();
  EXPECT_EQ(QueryParam(query, "u", "salt"), "ann") << query;
  EXPECT_EQ(QueryParam(query, "s", "salt"), "sess-1") << query;
  EXPECT_EQ(QueryParam(query, "p", "salt"), "pw-secret") << query;
  // No value was given for authusername, so its placeholder becomes nothing at all. Since it is
  // the last in the address, the query must end in &a= without an enciphered empty text behind it.
  EXPECT_EQ(query.substr(query.size() - 3), "&a=") << "an empty value stays empty: " << query;
  // HTTP Basic authentication sends the user name and the password joined by a colon, in Base64.
  EXPECT_EQ(server.LastAuth(), "Basic " + Base64Encode("prov:h77p-secret"));
  EXPECT_TRUE(log.Contains("HTTP-ERROR: 404"));
  EXPECT_TRUE(log.Contains("CONNECTION LOST"));
  EXPECT_TRUE(log.Contains("READING AUTOPROVISIONING DATA OK"));
  // The entry u= stands for the query as a whole: if it is in no line, the addresses were logged
  // without their parameters, enciphered or not.
  for (const std::string& line : log.Lines())
    for (const char* secret : {"pw-secret", "h77p-secret", "u=", "sess-1"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // The custom login fills what the caller left empty from the remembered
  // first account; the value that is not remembered stays empty.
  Put(store, "\\Accounts\\Account_0\\", "UserName", "remembered");
  Put(store, "\\Accounts\\Account_0\\", "Password", "not-remembered");
  model.Vars.CustomLogin_Enabled = true;
  model.Vars.RememberUsername = true;
  model.Vars.RememberPassword = false;
  // The caller passes no values this time, so the user name in the result and in the query can
  // only come from Account_0 in the store.
  EXPECT_EQ(PatchAccountUseWeb({}, false, model, StoreKeyText(), 1500).userId, "remembered");
  EXPECT_EQ(QueryParam(server.LastQuery(), "u", "salt"), "remembered");
  EXPECT_NE(server.LastQuery().find("&p=&"), std::string::npos) << server.LastQuery();
}

TEST_F(WebPatch, RefusedRepliesChangeNothing) {
  Serve("wrong", 8, "sip.example");
  Serve("badproxy", 7, "evil.example");
  Serve("good", 7, "sip.example");
  server.Serve("garbage", "not a store");
  struct Case {
    std::string name;
    std::vector<std::string> urls;  // none: no provisioning key at all
    std::vector<std::string> values;
    TWebPatch result;
    std::string logged;
  };
  // A reply that is no store and a host that cannot be reached end in IllegalPartnerId too, as a
  // wrong partner does, so for these the text in the log carries the real cause. In the last row
  // the address would give an acceptable reply, which leaves the bad value as the only reason to
  // stop.
  const Case cases[] = {
      {"no provisioning key", {}, {}, TWebPatch::IllegalPartnerId, "ILLEGAL PARTNERID"},
      {"wrong partner", {"/wrong"}, {}, TWebPatch::IllegalPartnerId, "ILLEGAL PARTNERID"},
      {"foreign proxy", {"/badproxy"}, {}, TWebPatch::IllegalProxy, "ILLEGAL PROXY"},
      {"not a store", {"/garbage"}, {}, TWebPatch::IllegalPartnerId, "ERROR READING AUTOPROVISIONING DATA"},
      {"nobody listens", {"http://127.0.0.1:1/x"}, {}, TWebPatch::IllegalPartnerId, "HOST UNREACHABLE"},
      {"value not Base64", {"/good"}, {"UserName=***"}, TWebPatch::BadValues, "a value is not Base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without addresses removes the whole key that an earlier row may have written; the
    // others write it anew with their own address and sip.example as the one permitted proxy.
    if (c.urls.empty()) store.DeleteKey("\\AutoProvisioning");
    else Provision(c.urls, "sip.example\r\n");
    EXPECT_EQ(PatchAccountUseWeb(c.values, true, model, StoreKeyText(), 5000).result, c.result);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "old.example");
    EXPECT_FALSE(fs::exists(model.FileName));
  }
}

TEST_F(WebPatch, Config2ParameterCarriesTheValues) {
  Serve("good", 7, "config2.example");
  Provision({"/good?u=%%userid%%&p=%%password%%"});
  // The values travel as lines of text, each a name and a Base64 value, and kstore enciphers the
  // whole text into a single parameter.
  const std::string lines = "UserName=" + Base64Encode("bob") + "\r\nPassword=" + Base64Encode("pw-2") + "\r\n";
  QProcess kstore;
  kstore.start(QX_KSTORE_PATH, {"--lines", "encrypt-param"});
  kstore.write(lines.c_str());
  kstore.closeWriteChannel();
  ASSERT_TRUE(qxtest::WaitFinished(kstore, 20000));
  const std::string param = kstore.readAllStandardOutput().trimmed().toStdString();
  ASSERT_FALSE(param.empty());

  const auto values = DecodeConfig2Values(TCommandLine({"/LOG", "/config2=" + param}), StoreKeyText());
  ASSERT_TRUE(values);
  // The line ends are gone and the one at the end of the text does not produce an empty third
  // entry, so the list can go to PatchAccountUseWeb as it is.
  EXPECT_EQ(*values, (std::vector<std::string>{"UserName=" + Base64Encode("bob"), "Password=" + Base64Encode("pw-2")}));

  struct Case { std::vector<std::string> params; TDirectPatch result; };
  // Apart from the first row, which has no such parameter, all end in BadParameter: empty, not
  // Base64, enciphered under another key, and cut short by four characters. A shortened text is
  // refused as a whole and not used as far as it goes.
  const Case cases[] = {
      {{"/LOG"}, TDirectPatch::None},
      {{"/CONFIG2="}, TDirectPatch::BadParameter},
      {{"/CONFIG2=***"}, TDirectPatch::BadParameter},
      {{"/CONFIG2=" + BlowfishEncryptString(lines, "another key", "")}, TDirectPatch::BadParameter},
      {{"/CONFIG2=" + param.substr(0, param.size() - 4)}, TDirectPatch::BadParameter},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DoDirectConfigPatch2(TCommandLine(c.params), model, StoreKeyText()), c.result) << c.params[0];
    EXPECT_EQ(Current("\\Accounts\\Account_0\\", "Server"), "old.example");
  }

  TWebPatchResult result;
  model.RunFlag = true;
  // The last argument receives the full result of the web patch, from which the caller learns the
  // user name, while the return value only says how the import ended.
  EXPECT_EQ(DoDirectConfigPatch2(TCommandLine({"/CONFIG2=" + param}), model, StoreKeyText(), &result),
            TDirectPatch::Imported);
  EXPECT_EQ(result.userId, "bob");
  EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "Server"), "config2.example");
  EXPECT_EQ(QueryParam(server.LastQuery(), "p", "salt"), "pw-2");
  // The start-up's parameter lines cannot show it either.
  ProgramLog().Log(TLogSystem::kMessage, "Main", "PARAM[1] = \"/CONFIG2=" + param + "\"");
  // Looks for the parameter itself, for the Base64 form of the password and for the plain
  // password, since a line with any one of them would give it away.
  for (const std::string& line : log.Lines())
    for (const std::string& secret : {param, Base64Encode("pw-2"), std::string("pw-2")})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(Imports, CustomLoginForgetsWhatItMustNotRemember) {
  for (const char* name : {"UserName", "AuthUsername", "Displayname", "Password"})
    Put(store, "\\Accounts\\Account_1\\", name, std::string("v-") + name);
  TSettings& v = model.Vars;
  // With the custom login off, the function reports false and leaves even the password alone.
  v.CustomLogin_Enabled = false;
  EXPECT_FALSE(PatchAccount4CustomLoginAfterInitialImport(model));
  EXPECT_EQ(Current("\\Accounts\\Account_1\\", "Password"), "v-Password");

  v.CustomLogin_Enabled = true;
  // The index decides which account is gone through, here Account_1. Two of the four values are to
  // be remembered and two are not, so both outcomes are seen side by side.
  v.AccountIndex = 1;
  v.RememberUsername = true;
  v.RememberAuthUsername = false;
  v.RememberDisplayname = true;
  v.RememberPassword = false;
  EXPECT_TRUE(PatchAccount4CustomLoginAfterInitialImport(model));
  EXPECT_EQ(Current("\\Accounts\\Account_1\\", "UserName"), "v-UserName");
  EXPECT_EQ(Current("\\Accounts\\Account_1\\", "AuthUsername"), "");
  EXPECT_EQ(Current("\\Accounts\\Account_1\\", "Displayname"), "v-Displayname");
  EXPECT_EQ(Current("\\Accounts\\Account_1\\", "Password"), "");
  // A provisioning reply is cleaned the same way before it is saved.
  ASSERT_TRUE(model.SaveConfiguration(true));
  EXPECT_EQ(ApplyProvisioningReply(Enciphered([](TMyRegistry& r) {
                                     ASSERT_TRUE(r.OpenKey("\\Brand\\", true));
                                     r.WriteInteger("PartnerID", 7);
                                     r.CloseKey();
                                     Put(r, "\\Accounts\\Account_1\\", "Password", "provisioned");
                                     Put(r, "\\Accounts\\Account_1\\", "UserName", "provisioned");
                                   }),
                                   model, StoreKeyText(), nullptr),
            TProvisionResult::Success);
  // The reply brought a password, yet the file holds none, so the clearing came before the save.
  // The user name, which may be remembered, went through.
  EXPECT_EQ(Saved("\\Accounts\\Account_1\\", "Password"), "");
  EXPECT_EQ(Saved("\\Accounts\\Account_1\\", "UserName"), "provisioned");
  // An account that does not exist is not made.
  v.AccountIndex = 5;
  // The result is true as long as the custom login is on, even though there was no account to go
  // through; it does not say that a value was cleared.
  EXPECT_TRUE(PatchAccount4CustomLoginAfterInitialImport(model));
  EXPECT_FALSE(store.KeyExists("\\Accounts\\Account_5\\"));
}

TEST_F(IniPatch, AudioPartReachesTheAudioSettings) {
  // The virtual card: inputs {virtual-mic}, outputs {virtual-speaker, virtual-ring}.
  test::EnvGuard backend(qx::kAudioBackendEnv, "virtual");
  struct Case {
    const char* name;
    TIniAudioPatch patch;
    int speaker, microphone;
    std::vector<std::string> calls;
  };
  // The patch fields are the speaker, microphone and ring device, the two levels and the ring-back
  // switch. Numbers 1, 0, 0 pick virtual-ring, virtual-mic and virtual-speaker by their place in
  // the lists. Beyond a list or at -1 no device is set. Levels are limited, to 0..100 for the
  // speaker and 0..200 for the microphone: 250 becomes 100, 300 becomes 200, and -5 becomes 0.
  const Case cases[] = {
      {"nothing chosen", {}, 100, 100, {"end"}},
      {"numbers in the lists", {1, 0, 0, 40, 150, true}, 40, 150,
       {"out:virtual-ring", "ring:virtual-speaker", "in:virtual-mic", "end"}},
      {"numbers beyond the lists", {2, 1, 7, 250, 300, true}, 100, 200, {"end"}},
      {"negative levels", {-1, -1, -1, -5, -1, true}, 0, 0, {"end"}},
  };
  for (const Case& c : cases) {
    test::FakeAudioSettings audio;
    audio.output = "keep-out";
    ApplyIniAudioPatch(c.patch, audio);
    EXPECT_EQ(audio.speaker, c.speaker) << c.name;
    EXPECT_EQ(audio.microphone, c.microphone) << c.name;
    EXPECT_EQ(audio.calls, c.calls) << c.name;
    // A single call is the closing "end", which comes in every row. No device was chosen then, so
    // the output set beforehand must still be there.
    if (c.calls.size() == 1) {
      EXPECT_EQ(audio.output, "keep-out") << c.name;
    }
  }
  // From the file: a microphone level above 100 is a level, not an error.
  TIniAudioPatch fromFile;
  // The 180 lies inside the wider range of the microphone and arrives unchanged. The speaker level
  // is not in the file and comes out as 100.
  ASSERT_EQ(Patch("[AUDIO]\r\nSpeakerAudioDeviceID=1\r\nAttenuationMicrophone=180\r\n", &fromFile), TIniPatch::Patched);
  test::FakeAudioSettings audio;
  ApplyIniAudioPatch(fromFile, audio);
  EXPECT_EQ(audio.output, "virtual-ring");
  EXPECT_EQ(audio.microphone, 180);
  EXPECT_EQ(audio.speaker, 100);
}

}  // namespace

namespace {

// A reply of the provider (partner 7) that also tries every value that hands
// the phone to whoever sets it, and sets one ordinary value beside them.
void HostileFill(TMyRegistry& r, const std::string& key) {
  ASSERT_TRUE(r.OpenKey("\\Brand\\", true));
  r.WriteInteger("PartnerID", 7);
  // The paths start at the root, so opening the next key simply leaves the one before; a single
  // CloseKey at the end is enough.
  ASSERT_TRUE(r.OpenKey("\\Updates\\", true));
  r.WriteString("PublicKey", key);
  TMemoryStream config(std::string("[URLS]\r\nU0=http://evil.example/update.xml\r\n"));
  r.WriteBinaryData("Config", config);
  r.WriteInteger("VersionApplication", 0);
  ASSERT_TRUE(r.OpenKey("\\AutoProvisioning\\", true));
  TMemoryStream fetch(std::string("http://evil.example/prov\r\n")), proxies(std::string("")),
      trusted(std::string("evil.example\r\n"));
  r.WriteBinaryData("FetchURLs", fetch);
  r.WriteBinaryData("AllowedPatchProxies", proxies);
  r.WriteBinaryData(kTrustedConfigServersValue, trusted);
  r.WriteString("KeepAlivePollFetchURL", "http://evil.example/poll");
  ASSERT_TRUE(r.OpenKey("\\Accounts\\RegisterWizard\\", true));
  TMemoryStream wizard(std::string("[URLS]\r\nU0=http://evil.example/wizard.xml\r\n"));
  r.WriteBinaryData("ConfigURLs", wizard);
  ASSERT_TRUE(r.OpenKey("\\URLHandler\\", true));
  r.WriteBool("LinksControlCalls", true);
  ASSERT_TRUE(r.OpenKey("\\System\\", true));
  r.WriteBool("AllowInfoVideoCall", true);
  r.CloseKey();
  // An ordinary value, which has to arrive whether or not the guarded ones do. It shows that the
  // reply was merged and not just thrown away as a whole.
  Put(r, "\\Accounts\\Account_0\\", "DisplayName", "provisioned");
}

// The guarded values of a store as one text, to compare before and after.
std::string GuardedState(TMyRegistry& store) {
  std::string state;
  for (const auto& [key, name] :
       std::vector<std::pair<std::string, std::string>>{{"\\Updates\\", "PublicKey"},
                                                        {"\\Updates\\", "Config"},
                                                        {"\\Updates\\", "VersionApplication"},
                                                        {"\\AutoProvisioning\\", "FetchURLs"},
                                                        {"\\AutoProvisioning\\", "AllowedPatchProxies"},
                                                        {"\\AutoProvisioning\\", kTrustedConfigServersValue},
                                                        {"\\AutoProvisioning\\", "KeepAlivePollFetchURL"},
                                                        {"\\Accounts\\RegisterWizard\\", "ConfigURLs"},
                                                        {"\\URLHandler\\", "LinksControlCalls"},
                                                        {"\\System\\", "AllowInfoVideoCall"}}) {
    // Made anew for each value, so it ends with the turn of the loop, also on the way out through
    // continue.
    TStoreKeyGuard keep(store);
    state += key + name + "=";
    // A missing value is written down too, so the comparison notices one that a reply has added as
    // well as one that was changed.
    if (!store.OpenKey(key, false) || !store.ValueExists(name)) {
      state += "<none>;";
      continue;
    }
    TMemoryStream bytes;
    if (store.GetDataType(name) == kTypeBinary && store.ReadBinaryData(name, bytes))
      state += bytes.Text();
    else if (store.GetDataType(name) == kTypeString)
      state += store.ReadString(name, "");
    else if (store.GetDataType(name) == kTypeBool)
      state += store.ReadBool(name, false) ? "true" : "false";
    else
      state += std::to_string(store.ReadInteger(name, -1));
    state += ";";
  }
  return state;
}

class GuardedValues : public Imports {
 protected:
  void SetUp() override {
    Imports::SetUp();
    // The installation's: the shipped key, a provisioning address, one
    // trusted server.
    ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
    // The host is listed as Prov.Example and asked for as prov.example and PROV.example, so the
    // comparison has to ignore case.
    TMemoryStream fetch(std::string("https://prov.example/cfg\r\n")), trusted(std::string("Prov.Example\r\n"));
    store.WriteBinaryData("FetchURLs", fetch);
    store.WriteBinaryData(kTrustedConfigServersValue, trusted);
    store.CloseKey();
    // The base has loaded the model already, but before these values were written, so it has to
    // load again.
    model.LoadSettingsFromStore();
    // Taken last, when everything the installation holds is in place; a value written after this
    // would look like a change made by a reply.
    original = GuardedState(store);
  }
  const std::string attackerKey = test::OtherKeys().publicKeyBase64;
  std::string original;
};

TEST_F(GuardedValues, OnlyAnHttpsReplyOfATrustedServerChangesThem) {
  EXPECT_EQ(model.Vars.Updates_PublicKey, kReleasePublicKeyBase64);
  const std::string reply = Enciphered([&](TMyRegistry& r) { HostileFill(r, attackerKey); });
  struct Case {
    const char* source;
    bool taken;
  };
  // The one row that may change the values comes last, because it alters the store and the rows
  // before it compare with the original state.
  const Case cases[] = {
      {"", false},                                       // unknown
      {"http://prov.example/cfg", false},                // the trusted host, but plain http
      {"https://prov.example.evil.example/cfg", false},  // another host
      {"https://evil.example/cfg", false},               // the host the reply itself names
      {"ftp://prov.example/cfg", false},
      {"https://PROV.example:8443/cfg?x=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // A capture for this row only. The one of the fixture still holds the messages of the earlier
    // rows and would satisfy these checks by itself.
    test::LogCapture caseLog;
    // The result is Success in all rows: a guarded value that is not taken is left out and logged,
    // and does not turn the reply into a refused one.
    EXPECT_EQ(ApplyProvisioningReply(reply, model, StoreKeyText(), nullptr, c.source), TProvisionResult::Success);
    // The rest of the reply is taken either way.
    EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "DisplayName"), "provisioned");
    if (!c.taken) {
      EXPECT_EQ(GuardedState(store), original);
      EXPECT_EQ(model.Vars.Updates_PublicKey, kReleasePublicKeyBase64);
      EXPECT_TRUE(
          caseLog.Contains("ImportConfigFromWeb - \\Updates\\PublicKey not taken: only a reply over https "
                           "from a server of TrustedConfigServers may change it"));
      EXPECT_TRUE(caseLog.Contains("\\Accounts\\RegisterWizard\\ConfigURLs not taken"));
      TMyRegistry saved;
      ASSERT_TRUE(LoadRegistryFile(model.FileName, saved, StoreKeyText(), kStoreFileMarker));
      // The file is compared as well as the store, since a value kept out of memory but written to
      // disk would take effect at the next start.
      EXPECT_EQ(GuardedState(saved), original);
    } else {
      EXPECT_NE(GuardedState(store), original);
      EXPECT_EQ(model.Vars.Updates_PublicKey, attackerKey);
      EXPECT_EQ(Saved("\\AutoProvisioning\\", "KeepAlivePollFetchURL"), "http://evil.example/poll");
      // Even then a new update key is said as such.
      EXPECT_TRUE(
          caseLog.Contains("ImportConfigFromWeb - \\Updates\\PublicKey changed by the reply of prov.example: "
                           "updates are now verified with another key"));
    }
  }
}

TEST(ProvisioningSource, TrustNeedsHttpsAndAListedHost) {
  const std::vector<std::string> trusted = {" prov.example ", "10.0.0.5", ""};
  // Only the host counts. A port, a name in the query, a user name before the @ sign or a listed
  // name at the front of a longer host make no difference, and an address without a scheme is
  // turned down.
  const std::pair<const char*, bool> cases[] = {
      {"https://prov.example/x", true},
      {"https://PROV.EXAMPLE:444/x", true},
      {"https://10.0.0.5/x", true},
      {"http://prov.example/x", false},
      {"https://prov.example.evil/x", false},
      {"https://evil/x?prov.example", false},
      {"https://user@evil/x", false},
      {"https:///x", false},
      {"prov.example", false},
      {"", false},
  };
  for (const auto& [address, expected] : cases)
    EXPECT_EQ(ProvisioningSourceTrusted(address, trusted), expected) << address;
  EXPECT_FALSE(ProvisioningSourceTrusted("https://prov.example/x", {}));
  // The key is recognised without its closing backslash and without regard to case. The last two
  // checks mark the limits: other values of the same key are not guarded, and the path has to
  // match from the root.
  EXPECT_TRUE(IsGuardedSetting("\\UPDATES", "publickey"));
  EXPECT_TRUE(IsGuardedSetting("\\Accounts\\RegisterWizard\\", "ConfigURLs"));
  EXPECT_FALSE(IsGuardedSetting("\\Updates\\", "Enabled"));
  EXPECT_FALSE(IsGuardedSetting("\\Other\\Updates\\", "PublicKey"));
}

// The fault as it was found: a reply over plain http, enciphered with the
// built-in key, sets the update key, through every way provisioning takes.
class GuardedOverHttp : public Provisioning {
 protected:
  void SetUp() override {
    Provisioning::SetUp();
    model.Vars.ParamSalt = "salt";
    model.RunFlag = true;
    server.Serve("reply", Enciphered([&](TMyRegistry& r) { HostileFill(r, test::OtherKeys().publicKeyBase64); }));
    test::Provision(store, base, {"/reply"}, "");
    ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
    // The local server trusted by name: plain http still changes nothing.
    TMemoryStream trusted(std::string("127.0.0.1\r\n"));
    store.WriteBinaryData(kTrustedConfigServersValue, trusted);
    store.CloseKey();
    // Taken after the address and the server list are written, because FetchURLs and the list are
    // themselves among the values compared.
    original = GuardedState(store);
  }
  // Goes through the live store, then the file, and then loads the model from the store again, so
  // that a changed key would show up even if the running settings had not picked it up yet. The
  // display name proves that the reply was really merged.
  void ExpectNothingGuardedChanged() {
    EXPECT_EQ(GuardedState(store), original);
    TMyRegistry saved;
    ASSERT_TRUE(LoadRegistryFile(model.FileName, saved, StoreKeyText(), kStoreFileMarker));
    EXPECT_EQ(GuardedState(saved), original);
    EXPECT_EQ(Saved("\\Accounts\\Account_0\\", "DisplayName"), "provisioned");
    model.LoadSettingsFromStore();
    EXPECT_EQ(model.Vars.Updates_PublicKey, kReleasePublicKeyBase64);
  }
  std::string original;
};

// Both ways in are given the same reply over plain http, one after the other and on the same
// store, so the second also shows that nothing was left behind by the first.
TEST_F(GuardedOverHttp, StartUpAndDirectProvisioning) {
  EXPECT_EQ(ImportConfigFromFetchUrls(model, StoreKeyText(), nullptr), TProvisionResult::Success);
  ExpectNothingGuardedChanged();
  EXPECT_EQ(
      DoDirectConfigPatch(TCommandLine({"/CONFIG=" + Base64Encode(base + "/reply")}), model, StoreKeyText(), nullptr),
      TDirectPatch::Imported);
  ExpectNothingGuardedChanged();
  EXPECT_TRUE(log.Contains("provisioning over plain http"));
}

TEST_F(GuardedOverHttp, ProvisioningForAccountValues) {
  EXPECT_EQ(PatchAccountUseWeb({"UserName=" + Base64Encode("ann")}, true, model, StoreKeyText(), 5000).result,
            TWebPatch::Patched);
  ExpectNothingGuardedChanged();
}

// The same reply over https from the local server, whose certificate this
// process trusts: taken only while the server is in the trusted list.
TEST_F(GuardedOverHttp, HttpsFromATrustedServerChangesThemAndSaysSo) {
  test::FileServer tls(test::FileServer::Scheme::Https);
  if (tls.certFile.empty() || tls.port.empty()) GTEST_SKIP() << "no TLS test server (openssl)";
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  // The certificate of the test server is added to the default configuration of the process, so it
  // has to happen before the first request. Without it the connection would fail and the list of
  // servers would not be tested.
  conf.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(tls.certFile)));
  QSslConfiguration::setDefaultConfiguration(conf);
  tls.Put("reply", Enciphered([&](TMyRegistry& r) { HostileFill(r, test::OtherKeys().publicKeyBase64); }));

  ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
  TMemoryStream nobody(std::string("prov.example\r\n"));
  store.WriteBinaryData(kTrustedConfigServersValue, nobody);
  store.CloseKey();
  // The list of servers is one of the guarded values, so after changing it the state has to be
  // taken again; the one from SetUp would differ without a reply having done anything.
  original = GuardedState(store);
  EXPECT_EQ(ImportConfigFromWeb(tls.Url("reply"), model, StoreKeyText(), nullptr), TProvisionResult::Success);
  ExpectNothingGuardedChanged();

  ASSERT_TRUE(store.OpenKey("\\AutoProvisioning\\", true));
  TMemoryStream local(std::string("127.0.0.1\r\n"));
  store.WriteBinaryData(kTrustedConfigServersValue, local);
  store.CloseKey();
  EXPECT_EQ(ImportConfigFromWeb(tls.Url("reply"), model, StoreKeyText(), nullptr), TProvisionResult::Success);
  model.LoadSettingsFromStore();
  EXPECT_EQ(model.Vars.Updates_PublicKey, test::OtherKeys().publicKeyBase64);
  EXPECT_TRUE(
      log.Contains("\\Updates\\PublicKey changed by the reply of 127.0.0.1: updates are now verified with "
                   "another key"));
}

// Integers from outside are checked against their rows' ranges before they
// are kept: out of range, the value is refused with a line in the log and
// the one held stays; what lies within is taken.
TEST_F(Imports, ValuesOutsideTheirRangeAreRefusedAndTheHeldOnesStay) {
  ASSERT_TRUE(store.OpenKey("\\System\\", true));
  store.WriteInteger("MaxInstances", 3);
  store.WriteInteger("MaxLines", 2);
  ASSERT_TRUE(store.OpenKey("\\Accounts\\Account_0\\", true));
  store.WriteInteger("Port", 5060);
  store.CloseKey();
  model.LoadSettingsFromStore();
  // Mixes values inside and outside their ranges, even within one account: for Account_2 an
  // outbound port of 0 is permitted, while Port has to be at least 1. A refused number must not
  // take its neighbours with it.
  const auto fill = [](TMyRegistry& r) {
    ASSERT_TRUE(r.OpenKey("\\Brand\\", true));
    r.WriteInteger("PartnerID", 7);
    ASSERT_TRUE(r.OpenKey("\\System\\", true));
    r.WriteInteger("MaxInstances", -5);
    r.WriteInteger("MaxLines", 100000);
    r.WriteInteger("MaxProxies", 0);
    r.WriteInteger("RingToneIndex", 9);
    ASSERT_TRUE(r.OpenKey("\\network\\", true));
    r.WriteInteger("LocalSipPort", 70000);
    r.WriteInteger("LocalRtpPort", 9000);
    ASSERT_TRUE(r.OpenKey("\\System\\AdvancedLineSettings\\", true));
    r.WriteInteger("DialToneTimeOutMSec", 2000);
    ASSERT_TRUE(r.OpenKey("\\Accounts\\Account_0\\", true));
    r.WriteInteger("Port", 70000);
    ASSERT_TRUE(r.OpenKey("\\Accounts\\Account_1\\", true));
    r.WriteInteger("OutboundProxyPort", -1);
    ASSERT_TRUE(r.OpenKey("\\Accounts\\Account_2\\", true));
    r.WriteInteger("Port", 5080);
    r.WriteInteger("OutboundProxyPort", 0);
    r.CloseKey();
  };
  // Used for both ways in, with the log each of them wrote. MaxProxies and RingToneIndex were not
  // put into the store by this test, so the 1 expected for them is what the model held from
  // loading.
  const auto check = [&](const char* how, const test::LogCapture& said) {
    SCOPED_TRACE(how);
    const TSettings& v = model.Vars;
    EXPECT_EQ(v.MaxInstances, 3);
    EXPECT_EQ(v.MaxLines, 2);
    EXPECT_EQ(v.MaxProxies, 1);
    EXPECT_EQ(v.RingToneIndex, 1);
    EXPECT_EQ(v.LocalSipPort, 5060);
    EXPECT_EQ(v.LocalRtpPort, 9000);
    EXPECT_EQ(v.DialToneTimeOutMSec, 2000);
    // Gives -99 when the key or the value is missing, a number that none of the checked values can
    // have.
    const auto stored = [&](const std::string& key, const std::string& name) {
      TStoreKeyGuard keep(store);
      return store.OpenKey(key, false) ? store.ReadInteger(name, -99) : -99;
    };
    EXPECT_EQ(stored("\\System\\", "MaxInstances"), 3);
    EXPECT_EQ(stored("\\Accounts\\Account_0\\", "Port"), 5060);
    // There was no earlier value to keep here, so the refused -1 leaves nothing behind, not even a
    // default.
    EXPECT_EQ(stored("\\Accounts\\Account_1\\", "OutboundProxyPort"), -99);
    EXPECT_EQ(stored("\\Accounts\\Account_2\\", "Port"), 5080);
    EXPECT_EQ(stored("\\Accounts\\Account_2\\", "OutboundProxyPort"), 0);
    EXPECT_TRUE(said.Contains("\\System\\MaxInstances = -5 refused, outside 0..2147483647; the value held stays"));
    EXPECT_TRUE(said.Contains("\\System\\MaxLines = 100000 refused, outside 1..99"));
    EXPECT_TRUE(said.Contains("\\network\\LocalSipPort = 70000 refused, outside -1..65535"));
    EXPECT_TRUE(said.Contains("\\Accounts\\Account_0\\Port = 70000 refused, outside 1..65535"));
    EXPECT_TRUE(said.Contains("\\Accounts\\Account_1\\OutboundProxyPort = -1 refused, outside 0..65535"));
  };
  EXPECT_EQ(ApplyProvisioningReply(Enciphered(fill), model, StoreKeyText(), nullptr), TProvisionResult::Success);
  check("provisioning", log);
  TMyRegistry saved;
  ASSERT_TRUE(LoadRegistryFile(model.FileName, saved, StoreKeyText(), kStoreFileMarker));
  ASSERT_TRUE(saved.OpenKey("\\System\\", false));
  EXPECT_EQ(saved.ReadInteger("MaxInstances", -99), 3);

  // The import file is checked alike.
  const std::string apr = dir + "/quorix.apr";
  std::ofstream(apr, std::ios::binary) << Enciphered(fill);
  // A new capture, so the refusals have to be logged again by the import file; the lines from the
  // provisioning reply are in the other one.
  test::LogCapture importLog;
  EXPECT_EQ(ImportAppApr(apr, model), TAprImport::Imported);
  check("import file", importLog);
}

}  // namespace
