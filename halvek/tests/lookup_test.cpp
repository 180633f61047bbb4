// Lookups that wait on the network (SRV, host names, STUN) run off the
// library lock: while one hangs on a silent server, the exports answer at
// once and the account thread serves the other accounts; when it fails, it
// is reported as a failed registration or call.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvek/halvek.h"
#include "halvek/sip_builders.h"
#include "halvek/sip_frame.h"
#include "halvek/sip_lookup.h"
#include "halvek/sip_socket_thread.h"
#include "halvek/stun_discovery.h"
#include "halvek/tests/dns_zone.h"
#include "halvek/tests/sip_peer.h"
#include "shared/tests/stun_responder.h"

namespace {

using halvek::LibrarySettings;
using qxtest::Datagram;
using qxtest::ScriptedPeer;

// Generous for sanitizers and a loaded machine; the waits it guards
// against last seconds (the gated names hold for 10 s).
constexpr int64_t kQuickMs = 1000;

int64_t elapsedMs(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The question name of a DNS query ("" for anything else).
std::string questionOf(const std::optional<Datagram>& query) {
  const std::optional<halvek::DnsQuery> q = query ? halvek::parseDnsQuery(query->text) : std::nullopt;
  return q ? q->name : std::string();
}

// Waits until the silent server is asked about name.
bool asked(ScriptedPeer& server, const std::string& name, int timeoutMs = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (questionOf(server.receive(50)) == name) return true;
  }
  return false;
}

// A name service that answers only once the test opens its gate: names
// starting with "nowhere" are unknown, every other one is 127.0.0.1.
class GatedNames {
 public:
  static bool resolve(const char* host, uint16_t port, sockaddr_in& out) {
    std::unique_lock<std::mutex> hold(s_lock);
    s_asked.emplace_back(host);
    s_changed.notify_all();
    s_changed.wait_for(hold, std::chrono::seconds(10), [] { return s_open; });
    if (std::string(host).rfind("nowhere", 0) == 0) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.sin_port = htons(port);
    return true;
  }
  static void close() {
    std::lock_guard<std::mutex> hold(s_lock);
    s_open = false;
    s_asked.clear();
  }
  static void open() {
    std::lock_guard<std::mutex> hold(s_lock);
    s_open = true;
    s_changed.notify_all();
  }
  // Waits until host was asked for.
  static bool wasAsked(const std::string& host) {
    std::unique_lock<std::mutex> hold(s_lock);
    return s_changed.wait_for(hold, std::chrono::seconds(3), [&] {
      for (const std::string& h : s_asked) {
        if (h == host) return true;
      }
      return false;
    });
  }

 private:
  static inline std::mutex s_lock;
  static inline std::condition_variable s_changed;
  static inline bool s_open = false;
  static inline std::vector<std::string> s_asked;
};

class LookupOffTheLock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Calls take their audio line when made: no sound card needed.
    ::setenv("QUORIX_AUDIO", "virtual", 1);
    halvek::startSipSocketThread();
  }
  static void TearDownTestSuite() {
    sipShutdown();
    halvek::stopSipSocketThread();
  }
  void SetUp() override {
    halvek::resetStunDiscovery();
    halvek::updateSettings([&](LibrarySettings& s) {
      s.notificationWindow = posts.window();
      s.notificationMessage = 1025;
      s.dnsServer = "127.0.0.1:" + std::to_string(dns.port());
    });
  }
  void TearDown() override {
    GatedNames::open();
    drainLookups();
    sipShutdown();
    halvek::setHostResolver(nullptr);
    halvek::resetStunDiscovery();
    halvek::updateSettings([](LibrarySettings& s) {
      s.notificationWindow = 0;
      s.notificationMessage = 0;
      s.dnsServer.clear();
      s.stunServer.clear();
      s.stunFallbackDomain.clear();
    });
  }

  // Returns once the lookup thread has run everything posted before.
  static void drainLookups() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    ASSERT_TRUE(halvek::postLookupJob([done] { done->set_value(); }));
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  }

  static void* create(const char* user, const std::string& registrar, const ScriptedPeer* at) {
    const std::string port = at != nullptr ? std::to_string(at->port()) : std::string();
    void* account = sipCreateAccount(registrar.c_str(), port.c_str(), user, "secret", "example.test", "", nullptr, 0,
                                     "0 8", "");
    EXPECT_NE(account, nullptr);
    return account;
  }
  static bool reaches(void* account, SIPAccountState state, int timeoutMs = 3000) {
    return qxtest::pumpUntil([] {}, [&] { return sipGetAccountState(account) == state; }, timeoutMs);
  }
  // Answers a REGISTER with 200; extraVia is appended to the Via.
  static void grant(ScriptedPeer& registrar, const Datagram& request, const std::string& extraVia = "") {
    std::string answer = qxtest::responseTo(request.text, 200, "OK", "Expires: 600\r\n");
    const size_t via = answer.find("\r\n", answer.find("Via: "));
    answer.insert(via, extraVia);
    registrar.send(answer, request.from);
  }

  qxtest::NotificationWindow posts;
  ScriptedPeer dns;  // a name server that never answers
  // A STUN server of the test's: a member, so that the lookup thread's
  // retries, which TearDown waits out, still reach a socket of ours and not
  // a closed port another test beside this one may hold by then.
  ScriptedPeer stunServer;
};

TEST_F(LookupOffTheLock, TheFirstRegisterWaitsForStunDiscoveryWhileExportsAndOtherAccountsGoOn) {
  halvek::updateSettings([](LibrarySettings& s) { s.stunFallbackDomain = "example.test"; });
  ScriptedPeer registrarA, registrarB;
  void* alice = create("alice", "127.0.0.1", &registrarA);
  void* reg = nullptr;
  EXPECT_LT(elapsedMs([&] { reg = sipRegisterAccount(alice); }), kQuickMs);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(sipGetAccountState(alice), SIP_ACCOUNT_STATE_REGISTERING);
  ASSERT_TRUE(asked(dns, "_stun._udp.example.test")) << "the discovery asks the library's name server";

  // The registrar's SRV lookup waits on its caller's thread, not under the lock.
  uint32_t srvResult = 0;
  std::thread resolving([&] { srvResult = sipResolveRegistrarAddrAndPort(alice); });
  EXPECT_TRUE(asked(dns, "_sip._udp.example.test"));

  void* bob = nullptr;
  const int64_t took = elapsedMs([&] {
    EXPECT_EQ(sipGetAccountState(alice), SIP_ACCOUNT_STATE_REGISTERING);
    EXPECT_EQ(sipGetNumberOfAccounts(), 1);
    EXPECT_STREQ(sipGetAccountParam(alice, 4), "alice");
    EXPECT_EQ(sipGetAccountHandle(reg), alice);
    bob = create("bob", "127.0.0.1", &registrarB);
    EXPECT_TRUE(sipSetAccountParam(bob, 15, "0"));
    EXPECT_NE(sipRegisterAccount(bob), nullptr);
    EXPECT_NE(sipGetLocalSIPPort()[0], '\0');
  });
  EXPECT_LT(took, kQuickMs) << "exports waited for the lookups";

  // The account thread registers bob meanwhile.
  const std::optional<Datagram> bobs = registrarB.receiveSip(2000);
  ASSERT_TRUE(bobs.has_value());
  grant(registrarB, *bobs);
  EXPECT_TRUE(reaches(bob, SIP_ACCOUNT_STATE_REGISTERED));
  EXPECT_EQ(sipGetAccountState(alice), SIP_ACCOUNT_STATE_REGISTERING) << "alice still waits for the discovery";
  EXPECT_FALSE(registrarA.receive(0).has_value());

  // The silent server times the discovery out: alice registers as she would
  // have without a STUN server to find.
  const std::optional<Datagram> alices = registrarA.receiveSip(8000);
  ASSERT_TRUE(alices.has_value());
  EXPECT_EQ(alices->text.rfind("REGISTER sip:example.test SIP/2.0\r\n", 0), 0u);
  EXPECT_TRUE(halvek::settings().stunServer.empty());
  grant(registrarA, *alices);
  EXPECT_TRUE(reaches(alice, SIP_ACCOUNT_STATE_REGISTERED));
  EXPECT_EQ(posts.waitPost(SIP_NOTIFY_STATE_REGISTERED, 1, 3000, reg), reinterpret_cast<intptr_t>(reg));
  resolving.join();
  EXPECT_EQ(srvResult, 13u) << "no answer is no success";
}

// Where the library has a name server of its own (which replaces the
// system's), a registrar's name is asked of it first, as an address record.
TEST_F(LookupOffTheLock, ARegistrarNameIsAskedOfTheLibrarysOwnNameServer) {
  halvek::setHostResolver(&GatedNames::resolve);
  GatedNames::open();
  ScriptedPeer peer;
  void* account = create("alice", "registrar.test", &peer);
  ASSERT_NE(sipRegisterAccount(account), nullptr);
  EXPECT_TRUE(asked(dns, "registrar.test")) << "the library's name server was not asked";
}

// Registrar and callee names resolve on the lookup thread; what waits for
// them goes out when they answer, and a name that does not resolve ends
// the registration or the call as a failure.
TEST_F(LookupOffTheLock, NamesResolveOffTheLockAndTheirFailuresAreReported) {
  halvek::setHostResolver(&GatedNames::resolve);
  // Without a name server of the library's own, registrar names go to the
  // system's resolver (here the gate) alone.
  halvek::updateSettings([](LibrarySettings& s) { s.dnsServer.clear(); });
  ScriptedPeer peer;
  struct Case {
    const char* host;
    bool call;
    bool resolves;
  };
  const Case cases[] = {
      {"registrar.test", false, true},
      {"nowhere-registrar.test", false, false},
      {"callee.test", true, true},
      {"nowhere-callee.test", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    GatedNames::close();
    void* account = create("alice", c.call ? "" : c.host, c.call ? nullptr : &peer);
    const std::string target = std::string("bob@") + c.host + ":" + std::to_string(peer.port());
    void* handle = nullptr;
    EXPECT_LT(elapsedMs([&] {
                handle = c.call ? sipCreateCall(account, target.c_str(), true, false, false) : sipRegisterAccount(account);
              }),
              kQuickMs);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(GatedNames::wasAsked(c.host));
    EXPECT_LT(elapsedMs([&] {
                EXPECT_EQ(sipGetAccountState(account),
                          c.call ? SIP_ACCOUNT_STATE_CREATED : SIP_ACCOUNT_STATE_REGISTERING);
                EXPECT_EQ(sipGetNumberOfAccounts(), 1);
                EXPECT_TRUE(sipIsValidHandle(handle));
              }),
              kQuickMs);
    EXPECT_TRUE(peer.silentFor(50)) << "nothing goes out before the name is known";

    GatedNames::open();
    if (c.resolves) {
      const std::optional<Datagram> sent = peer.receiveSip(3000);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->text.rfind(c.call ? "INVITE sip:bob@" : "REGISTER sip:example.test", 0), 0u) << sent->text;
    } else if (c.call) {
      EXPECT_EQ(posts.waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 3000, handle), reinterpret_cast<intptr_t>(handle));
    } else {
      EXPECT_EQ(posts.waitPost(SIP_NOTIFY_STATE_REGISTER_ERROR, 1, 3000, handle), reinterpret_cast<intptr_t>(handle));
      EXPECT_TRUE(reaches(account, SIP_ACCOUNT_STATE_UNREGISTERED));
    }
    EXPECT_TRUE(peer.silentFor(100)) << "nothing more";
    sipShutdown();
    if (c.resolves && !c.call) {
      // Unanswered, the REGISTER may have bound alice: the shutdown removes
      // what it asked for.
      bool removed = false;
      while (const std::optional<Datagram> d = peer.receiveSip(200))
        removed = removed || (d->text.rfind("REGISTER ", 0) == 0 && d->text.find("\r\nExpires: 0\r\n") != std::string::npos);
      EXPECT_TRUE(removed) << "no removal of the binding the REGISTER asked for";
    }
    posts.clear();
  }
}

TEST_F(LookupOffTheLock, ACallHungUpWhileItsHostIsLookedUpIsNeverSent) {
  halvek::setHostResolver(&GatedNames::resolve);
  GatedNames::close();
  ScriptedPeer peer;
  void* account = create("alice", "", nullptr);
  const std::string target = "bob@callee.test:" + std::to_string(peer.port());
  void* call = sipCreateCall(account, target.c_str(), true, false, false);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(GatedNames::wasAsked("callee.test"));
  EXPECT_TRUE(sipHangupCall(call));
  EXPECT_EQ(posts.waitPost(SIP_NOTIFY_STATE_DISCONNECTED, 1, 3000, call), reinterpret_cast<intptr_t>(call));
  GatedNames::open();
  drainLookups();
  EXPECT_TRUE(peer.silentFor(300));
  EXPECT_EQ(posts.statesOf(call), std::vector<int>{SIP_NOTIFY_STATE_DISCONNECTED});
}

// A STUN server that never answers: the exchange waits its seconds on the
// lookup thread, and holds up neither the caller that set the server or
// the SIP port (the program's thread), nor the other exports, nor the
// account thread.
TEST_F(LookupOffTheLock, SilentStunServerHoldsUpNeitherExportsNorTheAccountThread) {
  ScriptedPeer& stun = stunServer;
  const std::string server = "127.0.0.1:" + std::to_string(stun.port());
  bool set = false;
  EXPECT_LT(elapsedMs([&] { set = sipSetStunServerAddress(server.c_str()); }), kQuickMs);
  auto bindingRequest = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      const std::optional<Datagram> d = stun.receive(50);
      if (d && d->text.size() == 28 && d->text[0] == 0 && d->text[1] == 1) return true;
    }
    return false;
  };
  ASSERT_TRUE(bindingRequest());
  EXPECT_LT(elapsedMs([&] {
              EXPECT_NE(sipGetLocalSIPPort()[0], '\0');
              void* passing = create("carol", "127.0.0.1", &stun);
              EXPECT_TRUE(sipDeleteAccount(passing));
            }),
            kQuickMs);
  EXPECT_TRUE(set);
  // A new SIP port asks the silent server again, off the caller's thread.
  EXPECT_LT(elapsedMs([&] { EXPECT_TRUE(sipSetLocalSIPPort("0")); }), kQuickMs);
  ASSERT_TRUE(bindingRequest()) << "the new port's address is asked for";
  drainLookups();

  // The registrar reports another address than the one STUN gave: the
  // account thread asks the STUN server again, off its round.
  halvek::updateSettings([&](LibrarySettings& s) { s.externalAddress = "192.0.2.1"; });
  ScriptedPeer registrarA, registrarB;
  void* alice = create("alice", "127.0.0.1", &registrarA);
  ASSERT_NE(sipRegisterAccount(alice), nullptr);
  const std::optional<Datagram> alices = registrarA.receiveSip(2000);
  ASSERT_TRUE(alices.has_value());
  grant(registrarA, *alices, ";received=127.0.0.1");
  ASSERT_TRUE(reaches(alice, SIP_ACCOUNT_STATE_REGISTERED));
  ASSERT_TRUE(bindingRequest()) << "the address is asked for again";
  void* bob = create("bob", "127.0.0.1", &registrarB);
  EXPECT_NE(sipRegisterAccount(bob), nullptr);
  const std::optional<Datagram> bobs = registrarB.receiveSip(1000);
  ASSERT_TRUE(bobs.has_value()) << "the account thread went on";
  grant(registrarB, *bobs);
  EXPECT_TRUE(reaches(bob, SIP_ACCOUNT_STATE_REGISTERED, 1000));
}

// A STUN server just set: a REGISTER to a dotted address waits for the
// exchange and names the address it finds. Sent at once, it named the local
// one, and the registrar kept it until the next refresh (calls to the user
// went nowhere meanwhile).
TEST_F(LookupOffTheLock, ARegisterWaitsForTheAddressANewStunServerGives) {
  ScriptedPeer& stun = stunServer;
  ScriptedPeer registrar;
  ASSERT_TRUE(sipSetStunServerAddress(("127.0.0.1:" + std::to_string(stun.port())).c_str()));
  // The SIP socket's and the media's binding requests, held unanswered.
  std::vector<Datagram> requests;
  for (int i = 0; i < 60 && requests.empty(); ++i) {
    if (auto d = stun.receive(50); d && d->text.size() == 28) requests.push_back(*d);
  }
  ASSERT_FALSE(requests.empty()) << "no binding request";

  void* alice = create("alice", "127.0.0.1", &registrar);
  ASSERT_NE(sipRegisterAccount(alice), nullptr);
  EXPECT_TRUE(registrar.silentFor(300)) << "the REGISTER left before the address was known";
  // Every request is answered now (an answer to an earlier one counts).
  std::optional<Datagram> registering;
  for (int i = 0; i < 100 && !registering; ++i) {
    while (auto d = stun.receive(0)) {
      if (d->text.size() == 28) requests.push_back(*d);
    }
    for (const Datagram& r : requests) stun.send(qxtest::stunBindingAnswer(r.text, {203, 0, 113, 9}, 41000), r.from);
    requests.clear();
    registering = registrar.receiveSip(30);
  }
  ASSERT_TRUE(registering.has_value());
  EXPECT_NE(registering->text.find("Contact: <sip:alice@203.0.113.9:41000"), std::string::npos) << registering->text;
  EXPECT_NE(registering->text.find("Via: SIP/2.0/UDP 203.0.113.9:41000"), std::string::npos) << registering->text;
  halvek::updateSettings([](LibrarySettings& s) {
    s.externalAddress.clear();
    s.externalPort.clear();
  });
}

// An account whose registrar is found by the SRV records of its domain:
// sipRegisterAccount returns at once, the name server not having answered
// yet, and the lookup thread asks it. The REGISTER goes to the first
// listed server with an address; without a usable record (an error, none,
// no answer at all) to the account's own host at the port it gives.
TEST_F(LookupOffTheLock, ARegistrarFoundBySrvIsLookedUpOnTheLookupThread) {
  // The system's resolver, asked last: everything but "nowhere..." is here.
  halvek::setHostResolver(&GatedNames::resolve);
  GatedNames::open();
  ScriptedPeer own, first, second;
  const std::string srvName = "_sip._udp.example.test";
  using Question = std::pair<std::string, unsigned>;
  struct Case {
    const char* name;
    halvek::DnsZone zone;
    bool silent;  // the name server never answers
    ScriptedPeer* registrar;
    std::string inUse;
    std::vector<Question> asked;
  };
  halvek::DnsZone records;
  records.srv[srvName] = {{"sip.example.test", first.port()}};
  records.a["sip.example.test"] = "127.0.0.1";
  halvek::DnsZone secondHasAddress;
  secondHasAddress.srv[srvName] = {{"nowhere.example.test", first.port(), 10}, {"sip2.example.test", second.port(), 20}};
  secondHasAddress.a["sip2.example.test"] = "127.0.0.1";
  halvek::DnsZone noSuchDomain;
  noSuchDomain.a["example.test"] = "127.0.0.1";
  halvek::DnsZone noRecords = noSuchDomain;
  noRecords.missing = 0;
  const std::string ownPort = std::to_string(own.port());
  const Case cases[] = {
      {"records", records, false, &first, "sip.example.test:" + std::to_string(first.port()),
       {{srvName, 33}, {"sip.example.test", 1}}},
      {"the first server has no address", secondHasAddress, false, &second,
       "sip2.example.test:" + std::to_string(second.port()),
       {{srvName, 33}, {"nowhere.example.test", 1}, {"sip2.example.test", 1}}},
      {"no such domain", noSuchDomain, false, &own, "example.test:" + ownPort, {{srvName, 33}, {"example.test", 1}}},
      {"no records", noRecords, false, &own, "example.test:" + ownPort, {{srvName, 33}, {"example.test", 1}}},
      {"no answer", noSuchDomain, true, &own, "example.test:" + ownPort, {{srvName, 33}, {"example.test", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* alice = create("alice", "example.test", &own);
    ASSERT_TRUE(sipSetAccountRegistrarBySrv(alice, true));
    void* reg = nullptr;
    EXPECT_LT(elapsedMs([&] { reg = sipRegisterAccount(alice); }), kQuickMs);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(sipGetAccountState(alice), SIP_ACCOUNT_STATE_REGISTERING);

    // The name server answers (or not) until a REGISTER arrives anywhere.
    std::vector<Question> asked;
    std::optional<Datagram> registering;
    ScriptedPeer* reached = nullptr;
    ScriptedPeer* peers[] = {&own, &first, &second};
    const auto serve = [&] {
      const std::optional<Datagram> d = dns.receive(10);
      const std::optional<halvek::DnsQuery> q = d ? halvek::parseDnsQuery(d->text) : std::nullopt;
      if (!q) return;
      asked.emplace_back(q->name, q->type);
      if (!c.silent) {
        dns.send(c.zone.reply(*q), d->from);
        return;
      }
      if (asked.size() > 1) return;
      // The lookup waits on the silent server: nothing waits for it.
      const int64_t took = elapsedMs([&] {
        EXPECT_EQ(sipGetAccountState(alice), SIP_ACCOUNT_STATE_REGISTERING);
        EXPECT_EQ(sipGetAccountRegistrarInUse(alice), nullptr) << "no address yet";
        EXPECT_EQ(sipGetAccountHandle(reg), alice);
      });
      EXPECT_LT(took, kQuickMs);
    };
    const auto arrived = [&] {
      for (ScriptedPeer* p : peers) {
        if ((registering = p->receive(0))) {
          reached = p;
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(qxtest::pumpUntil(serve, arrived, 15000)) << "no REGISTER; asked " << testing::PrintToString(asked);
    EXPECT_EQ(reached, c.registrar);
    EXPECT_EQ(registering->text.rfind("REGISTER sip:example.test SIP/2.0\r\n", 0), 0u) << registering->text;
    EXPECT_EQ(asked, c.asked);
    grant(*reached, *registering);
    ASSERT_TRUE(reaches(alice, SIP_ACCOUNT_STATE_REGISTERED));
    const char* inUse = sipGetAccountRegistrarInUse(alice);
    EXPECT_EQ(inUse != nullptr ? std::string(inUse) : "(null)", c.inUse);

    // Taken away where it was granted, so the shutdown waits for nothing.
    ASSERT_TRUE(sipUnregisterAccount(alice));
    const std::optional<Datagram> removal = reached->receiveSip(3000);
    ASSERT_TRUE(removal.has_value());
    EXPECT_NE(removal->text.find("\r\nExpires: 0\r\n"), std::string::npos) << removal->text;
    reached->send(qxtest::responseTo(removal->text, 200, "OK", ""), removal->from);
    EXPECT_TRUE(reaches(alice, SIP_ACCOUNT_STATE_UNREGISTERED));
    sipShutdown();
    for (ScriptedPeer* p : peers) {
      while (p->receive(0)) {
      }
    }
    posts.clear();
  }
}

}  // namespace
