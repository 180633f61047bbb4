// The account exports: parameters, credentials, handles and indexes,
// deletion, shut-down, and exports racing the account thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_socket_thread.h"
#include "halvek/tests/sip_peer.h"

namespace {

// Non-null, but returned by no create call: an export that followed the handle before checking it
// would read a wild address.
void* const kStranger = reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000));

// One SIP socket thread serves the whole suite, while the accounts last for one test: each
// TearDown shuts them down, so that the counts and indexes of the next test start from zero.
class AccountExports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { halvek::startSipSocketThread(); }
  // The accounts go first, since removing a binding still sends REGISTERs through the socket
  // thread.
  static void TearDownTestSuite() {
    sipShutdown();
    halvek::stopSipSocketThread();
  }
  void TearDown() override { sipShutdown(); }

  // The user data 42 and the ranking "8 0" are read back by the tests as parameters 19 and 11.
  // Callers vary the user, or pass an empty registrar to get an account without one.
  void* create(const char* user = "alice", const char* registrar = "127.0.0.1") {
    const std::string port = std::to_string(peer.port());
    void* account = sipCreateAccount(registrar, port.c_str(), user, "secret", "example.test", "Alice", nullptr,
                                     42, "8 0", "");
    EXPECT_NE(account, nullptr);
    return account;
  }
  // A null answer becomes "<null>", so that a missing parameter differs from an empty one and no
  // string is built from a null pointer.
  static std::string param(void* account, uint32_t id) {
    const char* value = sipGetAccountParam(account, id);
    return value != nullptr ? value : "<null>";
  }

  // Destroyed with the fixture, after TearDown, so its socket is still open while sipShutdown
  // runs.
  qxtest::ScriptedPeer peer;
};

TEST_F(AccountExports, ParametersReadBackAsText) {
  void* account = create();
  struct Defaults {
    uint32_t id;
    const char* value;
  };
  // Ids 0, 4, 6, 7, 11 and 19 echo the arguments of create().
  for (const Defaults& d : {Defaults{0, "127.0.0.1"}, {4, "alice"}, {6, "example.test"}, {7, "Alice"}, {8, ""},
                            {11, "8 0"}, {13, "1"}, {14, "0"}, {15, "1"}, {16, "0"}, {17, "10000"}, {18, "1"},
                            {19, "42"}, {20, "0"}}) {
    EXPECT_EQ(param(account, d.id), d.value) << "id " << d.id;
  }
  struct Case {
    uint32_t id;
    const char* set;
    bool accepted;
    const char* read;
  };
  // The cases run in order on one account. Parameter 16 reads back ten higher than it was set, 60
  // as 70. Parameter 13 is a flag: "abc" turns it to 0, then "2" turns it back to 1. A null text
  // clears parameter 5. The refused "3" leaves parameter 18 at 1, and the unknown id 21 can be
  // neither set nor read.
  const Case cases[] = {
      {16, "60", true, "70"},     {13, "abc", true, "0"},       {13, "2", true, "1"},
      {14, "1", true, "1"},       {15, "0", true, "0"},         {17, "20000", true, "20000"},
      {20, "5", true, "5"},       {19, "123456", true, "123456"}, {9, "nine", true, "nine"},
      {2, "proxy.test", true, "proxy.test"}, {5, nullptr, true, ""}, {18, "3", false, "1"},
      {21, "x", false, "<null>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sipSetAccountParam(account, c.id, c.set), c.accepted) << "id " << c.id;
    EXPECT_EQ(param(account, c.id), c.read) << "id " << c.id;
  }
  // The text "123456" set through parameter 19 comes back as a number here: both ways reach the
  // same value.
  EXPECT_EQ(sipGetAccountUserDataByHandle(account), 123456u);
  EXPECT_EQ(param(account, 1000), "<null>");
}

TEST_F(AccountExports, CredentialsChangeOnlyWhatIsGiven) {
  void* account = create();
  // Null means "leave as it is", while an empty text is a value: user and realm stay, the password
  // becomes "new" and the alias is emptied.
  ASSERT_TRUE(sipSetAccountCredentials(account, nullptr, "new", nullptr, "", nullptr));
  EXPECT_EQ(param(account, 4), "alice");
  EXPECT_EQ(param(account, 5), "new");
  EXPECT_EQ(param(account, 7), "") << "an empty text clears";
  // A null name is no error: the call succeeds and "alice" stays.
  EXPECT_TRUE(sipSetUsername(account, nullptr));
  EXPECT_EQ(param(account, 4), "alice");
  EXPECT_TRUE(sipSetUsername(account, "bob"));
  EXPECT_TRUE(sipSetRealm(account, "other.test"));
  EXPECT_TRUE(sipSetAlias(account, "Bob"));
  EXPECT_TRUE(sipSetPassword(account, "pw"));
  EXPECT_EQ(param(account, 4) + param(account, 5) + param(account, 6) + param(account, 7), "bobpwother.testBob");
  EXPECT_TRUE(sipSetCallID(account, "abc"));

  // Each flag starts as the opposite of the expected answer, so an output that is not written
  // shows up. The second round works the same way, as it expects the reverse of what the first one
  // left.
  bool flags[4] = {false, true, true, true};
  ASSERT_TRUE(sipGetAccountDTMFHandling(account, &flags[0], &flags[1], &flags[2], &flags[3]));
  EXPECT_EQ(std::vector<bool>(flags, flags + 4), (std::vector<bool>{true, false, false, false}));
  ASSERT_TRUE(sipSetAccountDTMFHandling(account, false, true, true, true));
  ASSERT_TRUE(sipGetAccountDTMFHandling(account, &flags[0], &flags[1], &flags[2], &flags[3]));
  EXPECT_EQ(std::vector<bool>(flags, flags + 4), (std::vector<bool>{false, true, true, true}));

  bool external = false;
  ASSERT_TRUE(sipGetAccountUseExternalAddress(account, &external));
  EXPECT_TRUE(external);
  EXPECT_TRUE(sipSetAccountUseExternalAddress(account, false));
  ASSERT_TRUE(sipGetAccountUseExternalAddress(account, &external));
  EXPECT_FALSE(external);
  EXPECT_TRUE(sipSetUseCanonicalPhoneNumbers(account, true));
  EXPECT_TRUE(sipGetUseCanonicalPhoneNumbers(account));
  EXPECT_TRUE(sipSetDeregisterAllContacts(account, false));
  // Parameter 13 is the text form of the flag just set.
  EXPECT_EQ(param(account, 13), "0");
  EXPECT_TRUE(sipSetPreferredRegisterTimeout(account, 9));
  EXPECT_EQ(param(account, 20), "9");
  sipSetPreferredRegisterInterval(account, 30);
  // Ten is added here too, 30 to 40, as when parameter 16 is set as text.
  EXPECT_EQ(param(account, 16), "40");

  // An unknown proxy is refused and the old one kept.
  ASSERT_TRUE(sipSetOutboundProxyAddrAndPort(account, "127.0.0.1", "5070"));
  EXPECT_FALSE(sipSetOutboundProxyAddrAndPort(account, "no-such-host.invalid", "5080"));
  // Host and port change together or not at all: the refused call brought port 5080, yet 5070 is
  // still read.
  EXPECT_EQ(param(account, 2) + ":" + param(account, 3), "127.0.0.1:5070");
}

TEST_F(AccountExports, HandlesIndexesAndDeletion) {
  void* a = create("a");
  // The empty registrar makes b the account whose address must read as null below.
  void* b = create("b", "");
  void* c = create("c");
  EXPECT_EQ(sipGetNumberOfAccounts(), 3);
  EXPECT_EQ(sipGetAccountHandleByIndex(0), a);
  EXPECT_EQ(sipGetAccountHandleByIndex(2), c);
  EXPECT_EQ(sipGetAccountHandleByIndex(3), nullptr);
  EXPECT_EQ(sipGetAccountHandleByIndex(-1), nullptr);
  EXPECT_EQ(sipGetAccountUserDataByIndex(1), 42u);
  // An index past the end gives 0, which a caller cannot tell from an account whose user data is
  // 0.
  EXPECT_EQ(sipGetAccountUserDataByIndex(5), 0u);
  EXPECT_STREQ(sipGetAccountRegistrarAddress(a), "127.0.0.1");
  EXPECT_EQ(sipGetAccountRegistrarAddress(b), nullptr) << "absent";
  EXPECT_STREQ(sipGetAccountRegistrarPort(a), std::to_string(peer.port()).c_str());
  EXPECT_EQ(sipGetAccountState(a), SIP_ACCOUNT_STATE_CREATED);

  // No account is created between this deletion and the checks on b, so its address cannot have
  // become a valid handle again.
  ASSERT_TRUE(sipDeleteAccount(b));
  EXPECT_FALSE(sipIsValidAccountHandle(b));
  EXPECT_FALSE(sipDeleteAccount(b));
  EXPECT_EQ(sipGetAccountParam(b, 4), nullptr);
  EXPECT_EQ(sipGetAccountState(b), SIP_ACCOUNT_STATE_INVALID);
  EXPECT_EQ(sipGetNumberOfAccounts(), 2);
  // The indexes close up: c moves from 2 to 1 once b is gone.
  EXPECT_EQ(sipGetAccountHandleByIndex(1), c);

  // A stranger and null must get the same answers, each the plain failure value of its export. For
  // the lookup that is 13, which an account with an empty realm gets as well.
  for (void* bad : {kStranger, static_cast<void*>(nullptr)}) {
    EXPECT_FALSE(sipIsValidAccountHandle(bad));
    EXPECT_EQ(sipRegisterAccount(bad), nullptr);
    EXPECT_FALSE(sipUnregisterAccount(bad));
    EXPECT_FALSE(sipSetAccountParam(bad, 4, "x"));
    EXPECT_EQ(sipGetAccountUserDataByHandle(bad), 0u);
    EXPECT_EQ(sipResolveRegistrarAddrAndPort(bad), 13u);
    EXPECT_EQ(sipGetAccountHandle(bad), nullptr);
  }

  // A REGISTER goes out; its transaction names its account.
  void* reg = sipRegisterAccount(a);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(sipGetAccountHandle(reg), a);
  EXPECT_EQ(sipGetAccountState(a), SIP_ACCOUNT_STATE_REGISTERING);
  const auto sent = peer.receiveSip();
  ASSERT_TRUE(sent.has_value());
  // rfind with position 0 matches only at the start of the text. The request line names the realm,
  // example.test, although the datagram goes to the registrar's address, 127.0.0.1.
  EXPECT_EQ(sent->text.rfind("REGISTER sip:example.test SIP/2.0\r\n", 0), 0u);
}

TEST_F(AccountExports, RegistrarLookupFailsCleanly) {
  void* account = create();
  // With the realm emptied there is no domain to look up, although the account still has its
  // registrar address.
  ASSERT_TRUE(sipSetRealm(account, ""));
  EXPECT_EQ(sipResolveRegistrarAddrAndPort(account), 13u);
  ASSERT_TRUE(sipSetRealm(account, "no-such-domain.invalid"));
  // NXDOMAIN, or no DNS answer at all: never the success code.
  EXPECT_NE(sipResolveRegistrarAddrAndPort(account), 0u);
}

// The host moves while the registrar holds our binding (here the SIP
// socket goes to another port, which to the registrar is what a new address
// is as well), and the application rebuilds the library: shutdown, a new
// account. The shutdown removes the binding by its own Contact, with
// Expires 0, sent from where we are now and answering the registrar's
// challenge; the new account registers the new Contact. Before, the
// shutdown named the Contact of the new port, which removed nothing.
TEST_F(AccountExports, AfterAMoveTheShutdownRemovesTheOldContactAndANewAccountRegistersTheNew) {
  // The next REGISTER whose branch is new (retransmissions skipped).
  std::vector<std::string> branches;
  // Five seconds of silence give an empty datagram, so the header checks fail instead of the test
  // hanging. The whole Via header is compared: a retransmission repeats it, while the answer to a
  // challenge is a new transaction with a Via of its own.
  const auto nextRegister = [&] {
    for (;;) {
      const auto d = peer.receiveSip(5000);
      if (!d) return qxtest::Datagram{};
      const std::string via = qxtest::headerOf(d->text, "Via");
      if (std::find(branches.begin(), branches.end(), via) != branches.end()) continue;
      branches.push_back(via);
      return *d;
    }
  };
  // Polls for up to 500 times 10 ms, five seconds, then reads the state once more for the result.
  const auto waitState = [](void* account, int state) {
    for (int i = 0; i < 500 && sipGetAccountState(account) != state; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sipGetAccountState(account) == state;
  };
  const std::string challenge = "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n0nce\"\r\n";

  void* alice = create();
  // Turned off so that the removal names a single Contact, which is compared with the bound one
  // below.
  ASSERT_TRUE(sipSetDeregisterAllContacts(alice, false));
  ASSERT_NE(sipRegisterAccount(alice), nullptr);
  const qxtest::Datagram reg = nextRegister();
  const std::string bound = qxtest::headerOf(reg.text, "Contact");
  ASSERT_EQ(bound, "<sip:alice@127.0.0.1:" + std::string(sipGetLocalSIPPort()) + ">");
  // Echoing the Contact with a lifetime tells the account that the registrar now holds this very
  // binding, the one the shutdown has to remove.
  peer.send(qxtest::responseTo(reg.text, 200, "OK", "Contact: " + bound + ";expires=600\r\n"), reg.from);
  ASSERT_TRUE(waitState(alice, SIP_ACCOUNT_STATE_REGISTERED));

  // "0" asks for a free port, so the socket moves while the registrar still has the old Contact.
  ASSERT_TRUE(sipSetLocalSIPPort("0"));
  // Copied into a string because the export returns a per-thread buffer that its next call
  // overwrites.
  const std::string moved = sipGetLocalSIPPort();
  // Shutdown gets its own thread because this one must play the registrar meanwhile, sending the
  // 401 and the 200 that the removal needs.
  std::thread shutdown([] { sipShutdown(); });
  const qxtest::Datagram removal = nextRegister();
  peer.send(qxtest::responseTo(removal.text, 401, "Unauthorized", challenge), removal.from);
  const qxtest::Datagram answer = nextRegister();
  peer.send(qxtest::responseTo(answer.text, 200, "OK"), answer.from);
  shutdown.join();
  // Both requests mix old and new: the Contact keeps the old port, since that is the binding to
  // remove, while the source port and the Via carry the new one, where the answers must arrive.
  for (const qxtest::Datagram* d : {&removal, &answer}) {
    SCOPED_TRACE(d->text);
    EXPECT_EQ(qxtest::headerOf(d->text, "Contact"), bound);
    EXPECT_EQ(qxtest::headerOf(d->text, "Expires"), "0");
    EXPECT_EQ(ntohs(d->from.sin_port), std::stoi(moved)) << "not sent from where we are now";
    EXPECT_NE(qxtest::headerOf(d->text, "Via").find("127.0.0.1:" + moved + ";"), std::string::npos);
  }
  // The first removal goes out without credentials; the nonce comes only with the 401, so the
  // second request is the one to carry them.
  EXPECT_EQ(qxtest::headerOf(removal.text, "Authorization"), "");
  const std::string auth = qxtest::headerOf(answer.text, "Authorization");
  // The parts are searched for one by one, so the order of the fields does not matter. The digest
  // response itself is not checked.
  for (const char* part : {"username=\"alice\"", "nonce=\"n0nce\"", "uri=\"sip:example.test\""})
    EXPECT_NE(auth.find(part), std::string::npos) << part << " in " << auth;

  void* again = create();
  ASSERT_NE(sipRegisterAccount(again), nullptr);
  // Late repeats of the removal are skipped here as well, because their Via headers are already in
  // branches.
  const qxtest::Datagram next = nextRegister();
  EXPECT_EQ(qxtest::headerOf(next.text, "Contact"), "<sip:alice@127.0.0.1:" + moved + ">") << next.text;
  EXPECT_EQ(qxtest::headerOf(next.text, "Expires"), "3600") << next.text;
}

TEST_F(AccountExports, ShutdownWithoutAccountsIsQuickAndTheLibraryLivesOn) {
  const auto start = std::chrono::steady_clock::now();
  sipShutdown();
  // With no binding to remove there is no registrar to wait for, hence the tight limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  void* account = create();
  ASSERT_TRUE(sipIsValidAccountHandle(account));
  sipShutdown();
  // The shutdown deletes accounts that are still there, so the old handle must be refused.
  // TearDown then shuts down once more, which has to be harmless.
  EXPECT_FALSE(sipIsValidAccountHandle(account));
  EXPECT_EQ(sipGetNumberOfAccounts(), 0);
}

TEST_F(AccountExports, ExportsRaceTheAccountThreadSafely) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // The readers ignore all results: index 0 may hold no account, or one that is deleted before
    // the next call, so null and stale handles are part of the test. What counts is that no call
    // crashes or hangs.
    readers.emplace_back([&] {
      while (!stop.load()) {
        void* account = sipGetAccountHandleByIndex(0);
        sipGetAccountParam(account, 4);
        sipSetAccountParam(account, 7, "Someone");
        sipGetAccountRegistrarAddress(account);
        sipGetAccountState(account);
        sipRegisterAccount(account);
      }
    });
  }
  // Only this thread creates and deletes, one account at a time, so every deletion must succeed
  // whatever the readers are doing, and the count must end at zero.
  for (int round = 0; round < 200; ++round) {
    void* account = create();
    sipRegisterAccount(account);
    ASSERT_TRUE(sipDeleteAccount(account));
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(sipGetNumberOfAccounts(), 0);
}

}  // namespace

namespace {

// Call exports racing the account thread and the deletion of their account:
// every export checks and uses its handle under one lock, so nothing here
// may touch a freed call (the sanitizers would say so).
TEST_F(AccountExports, CallExportsRaceTheirAccountsDeletion) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value, since the loop changes it while the thread runs.
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        void* account = sipGetAccountHandleByIndex(0);
        // Readers 0 and 2 share call 0 and reader 1 takes call 1. As only reader 2 hangs up,
        // reader 0 keeps using a call that is being ended under it.
        void* call = sipGetCallHandle(account, i % 2);
        sipGetRemoteTarget(call);
        sipGetLastStatusCode(call);
        sipGetKVCodecID(call);
        sipSendDTMF(call, '5');
        sipHoldCall(call, nullptr, 0);
        sipSetTransactionUserData(call, 7);
        if (i == 2) sipHangupCall(call);
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    void* account = sipCreateAccount("", "", "alice", "secret", "example.test", "", nullptr, 0, "70 0", "");
    ASSERT_NE(account, nullptr);
    const std::string target = "bob@127.0.0.1:" + std::to_string(peer.port());
    // Each account gets three calls before its deletion, so the deletion has calls to take down
    // while the readers hold their handles.
    for (int c = 0; c < 3; ++c) sipCreateCall(account, target.c_str(), true, false, false);
    ASSERT_TRUE(sipDeleteAccount(account));
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(sipGetNumberOfAccounts(), 0);
}

}  // namespace
