// The SIP library as an application uses it (the public header and dlopen)
// registering at a real kamailio with digest authentication: register,
// refresh, unregister, a wrong password, and shut-down leaving no binding.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "halvek/halvek.h"
#include "halvek/tests/sip_peer.h"
#include "tests/interop/halvek_loader.h"
#include "tests/interop/kamailio_fixture.h"

namespace {

// Drives the library against a live kamailio and checks each step from both sides: the
// notifications and account state on the client, the stored bindings at the registrar. SetUp
// starts kamailio, loads the library and gives it the window its notifications go to, which must
// happen before an account registers. The tests then create accounts, wait on posts for a state
// and compare it with what kamailio reports. TearDown shuts the library down while kamailio and
// the window still exist.
constexpr uint32_t kMessage = 0x8001;

// The library, bound by name as the program binds it.
struct Halvek : qxtest::HalvekLibrary {
  bool load(std::string* error) { return HalvekLibrary::load(QX_HALVEK_PATH, error); }
};

class HalvekAtKamailio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qxtest::KamailioRegistrar::available()) GTEST_SKIP() << "kamailio is not installed";
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error;
    ASSERT_TRUE(sip.load(&error)) << error;
    sip.sipSetNotificationMessage(posts.window(), kMessage);
    sip.sipSetUserAgent("QuorixTest/1");
  }
  void TearDown() override {
    // TearDown also runs when SetUp skipped or failed, and then the library may never have been
    // loaded.
    if (sip.loaded()) sip.sipShutdown();
    if (HasFailure()) std::cerr << "--- kamailio ---\n" << kamailio.logText() << "\n";
  }

  void* account(const char* user, const char* password) {
    const std::string port = std::to_string(kamailio.port());
    void* handle = sip.sipCreateAccount("127.0.0.1", port.c_str(), user, password, "example.test", user, nullptr, 7,
                                        "8 0", "");
    // The Contact names 127.0.0.1, where kamailio reaches us.
    EXPECT_TRUE(sip.sipSetAccountUseExternalAddress(handle, false));
    return handle;
  }
  std::string ourContact(const char* user) {
    return std::string("sip:") + user + "@127.0.0.1:" + sip.sipGetLocalSIPPort();
  }
  intptr_t waitPost(int state, size_t n = 1, int timeoutMs = 10000) { return posts.waitPost(state, n, timeoutMs); }

  // Members are destroyed in reverse order, so sip goes before the window it posts to and the
  // registrar it talks to.
  qxtest::KamailioRegistrar kamailio;
  qxtest::NotificationWindow posts;
  Halvek sip;
};

TEST_F(HalvekAtKamailio, RegistersRefreshesAndUnregisters) {
  void* alice = account("alice", "secret");
  ASSERT_NE(alice, nullptr);
  void* reg = sip.sipRegisterAccount(alice);
  ASSERT_NE(reg, nullptr);
  const intptr_t registered = waitPost(SIP_NOTIFY_STATE_REGISTERED);
  ASSERT_NE(registered, 0) << "no REGISTERED post";
  // The value carried by the post must lead back to the account it is about.
  EXPECT_EQ(sip.sipGetAccountHandle(reinterpret_cast<void*>(registered)), alice);
  EXPECT_EQ(sip.sipGetAccountState(alice), SIP_ACCOUNT_STATE_REGISTERED);
  auto bindings = kamailio.bindingsOf("alice");
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].uri, ourContact("alice"));
  EXPECT_GT(bindings[0].expires, 3000);

  // A preferred interval of 1 s refreshes at once and then every second.
  sip.sipSetPreferredRegisterInterval(alice, 1);
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_REGISTERED, 3), 0) << "no refreshes";
  sip.sipSetPreferredRegisterInterval(alice, 0);
  // Refreshes that changed the Contact would pile up as further bindings here, so the count shows
  // that it stayed the same.
  EXPECT_EQ(kamailio.bindingsOf("alice").size(), 1u) << "a refresh keeps one binding";

  ASSERT_TRUE(sip.sipUnregisterAccount(alice));
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_UNREGISTERED), 0);
  EXPECT_EQ(sip.sipGetAccountState(alice), SIP_ACCOUNT_STATE_UNREGISTERED);
  EXPECT_TRUE(kamailio.waitForBindings("alice", 0, std::chrono::seconds(2)));
  EXPECT_EQ(waitPost(SIP_NOTIFY_STATE_REGISTER_ERROR, 1, 0), 0) << "no error on the way";
}

TEST_F(HalvekAtKamailio, WrongPasswordIsARegistrationError) {
  void* bob = account("bob", "not-his");
  ASSERT_NE(sip.sipRegisterAccount(bob), nullptr);
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_REGISTER_ERROR), 0);
  EXPECT_EQ(sip.sipGetAccountState(bob), SIP_ACCOUNT_STATE_UNREGISTERED);
  EXPECT_TRUE(kamailio.bindingsOf("bob").empty());
  // In a passing run this waits the full 200 ms, to catch a success that is posted late.
  EXPECT_EQ(waitPost(SIP_NOTIFY_STATE_REGISTERED, 1, 200), 0);
}

TEST_F(HalvekAtKamailio, ShutdownAndDeletionLeaveNoBinding) {
  void* alice = account("alice", "secret");
  void* bob = account("bob", "secret2");
  ASSERT_NE(sip.sipRegisterAccount(alice), nullptr);
  ASSERT_NE(sip.sipRegisterAccount(bob), nullptr);
  // Both accounts post the same state, so two posts are awaited, and kamailio is then asked about
  // each user by name.
  ASSERT_NE(waitPost(SIP_NOTIFY_STATE_REGISTERED, 2), 0);
  ASSERT_TRUE(kamailio.waitForBindings("alice", 1, std::chrono::seconds(2)));
  ASSERT_TRUE(kamailio.waitForBindings("bob", 1, std::chrono::seconds(2)));

  // Deleting a registered account: its handle dies at once, its binding
  // goes once kamailio's challenge to the de-registration is answered.
  ASSERT_TRUE(sip.sipDeleteAccount(bob));
  EXPECT_EQ(sip.sipGetAccountState(bob), SIP_ACCOUNT_STATE_INVALID);
  EXPECT_EQ(sip.sipGetNumberOfAccounts(), 1);
  EXPECT_TRUE(kamailio.waitForBindings("bob", 0, std::chrono::seconds(3)));

  const auto start = std::chrono::steady_clock::now();
  // TearDown calls sipShutdown once more after this, so the call has to bear repeating.
  sip.sipShutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(sip.sipGetNumberOfAccounts(), 0);
  // Read without waiting, unlike bob's binding above: the de-registration must be complete by the
  // time sipShutdown returns.
  EXPECT_TRUE(kamailio.bindingsOf("alice").empty());
}

}  // namespace
