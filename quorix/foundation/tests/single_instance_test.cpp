// Start-up: the early settings, the parent rule, the instance
// claims in one process and between real processes (race, kill -9), and the
// activation socket's refusal of other users.
#include "quorix/foundation/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "test_support.h"
#include "tests/support/process_wait.h"

namespace {

using namespace quorix::foundation;
namespace fs = std::filesystem;

// Checks which start of the program may run and which must wake the one already running.
// In-process tests call ClaimInstance through the fixture, while Probe starts a real process whose
// output lines, such as RUN 0, REFUSED woke=1 and WOKEN, are read in order as the evidence. Claims
// and sockets are kept in a fresh temporary folder per fixture test, so tests do not meet each
// other's locks. The peer uid source is shared by the whole process, so it is put back after each
// fixture test.
class InstanceDir : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so a faked uid cannot leak into the next test.
  void TearDown() override {
    SetPeerUidSourceForTest({});
  }
  // The lock belongs to the returned claim: a caller that drops the result gives the instance up
  // again at once.
  TInstanceClaim Claim(std::vector<std::string> params) {
    return ClaimInstance(TCommandLine(std::move(params)), TStartupSettings{}, m_dir);
  }
  quorix::foundation::test::TempDir m_tmp{"qx-inst"};
  const std::string m_dir = m_tmp.path();
};

// Starts the probe; its first line tells whether it runs.
struct Probe {
  QProcess p;
  explicit Probe(const std::string& dir, QStringList args = {}) {
    args.prepend(QString::fromStdString(dir));
    p.start(QX_INSTANCE_PROBE_PATH, args);
  }
  // ms bounds each wait for more output, not the whole call. A probe that stays silent while
  // running gives an empty string; one that has ended gives whatever it left, so a failed
  // comparison shows it.
  std::string Line(int ms = 10000) {
    while (!p.canReadLine())
      if (!p.waitForReadyRead(ms)) return p.state() == QProcess::NotRunning ? p.readAll().toStdString() : "";
    return p.readLine().trimmed().toStdString();
  }
  ~Probe() {
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished(5000);
    }
  }
};

TEST(StartupSettings, ReadFromStoreWithDefaultsAndFromBadFiles) {
  TMyRegistry empty;
  const TStartupSettings d = ReadStartupSettings(empty);
  EXPECT_EQ(d.instanceName, kDefaultInstanceMutexName);
  EXPECT_EQ(d.activationName, kDefaultActivationName);
  EXPECT_EQ(d.mustParentExeName, "");

  TMyRegistry store;
  ASSERT_TRUE(store.OpenKey("\\System\\", true));
  store.WriteString("OneInstanceMutexName", "Mine");
  store.WriteString("MustParentExeName", "launcher.bin");
  store.CloseKey();
  ASSERT_TRUE(store.OpenKey("\\Brand\\", true));
  store.WriteString("ProductName", "Quorix Pro");
  store.CloseKey();
  const TStartupSettings s = ReadStartupSettings(store);
  EXPECT_EQ(s.instanceName, "Mine");
  // Defaults apply value by value: the key exists here, but the missing name still falls back.
  EXPECT_EQ(s.activationName, kDefaultActivationName);
  EXPECT_EQ(s.mustParentExeName, "LAUNCHER.BIN");
  EXPECT_EQ(s.productName, "Quorix Pro");

  // Through the enciphered file; a missing or damaged file gives the defaults.
  const std::string file = fs::temp_directory_path() / ("qx-startup-" + std::to_string(getpid()) + ".krg");
  ASSERT_TRUE(SaveRegistryFile(file, store, kDefaultStoreKeyText, kStoreFileMarker));
  EXPECT_EQ(ReadStartupSettingsFile(file, kDefaultStoreKeyText).instanceName, "Mine");
  // The shipped settings of the built-in key are read whatever key a
  // provider set; a file of a third key is not.
  EXPECT_EQ(ReadStartupSettingsFile(file, "another key").instanceName, "Mine");
  ASSERT_TRUE(SaveRegistryFile(file, store, "a third key", kStoreFileMarker));
  // The file opens with neither the given key nor the built-in one, so the stored name Mine is not
  // seen.
  EXPECT_EQ(ReadStartupSettingsFile(file, "another key").instanceName, kDefaultInstanceMutexName);
  EXPECT_EQ(ReadStartupSettingsFile(file, "a third key").instanceName, "Mine");
  std::ofstream(file, std::ios::trunc) << "garbage";
  EXPECT_EQ(ReadStartupSettingsFile(file, kDefaultStoreKeyText).instanceName, kDefaultInstanceMutexName);
  fs::remove(file);
  EXPECT_EQ(ReadStartupSettingsFile(file, kDefaultStoreKeyText).productName, "");
}

TEST(StartupSettings, ParentRuleAndParentName) {
  EXPECT_TRUE(ParentRuleAllows("", "bash"));
  EXPECT_TRUE(ParentRuleAllows("LAUNCHER", "launcher"));
  EXPECT_FALSE(ParentRuleAllows("LAUNCHER", "bash"));
  // A parent whose name could not be found is the empty string, and it fails a rule that is set.
  EXPECT_FALSE(ParentRuleAllows("LAUNCHER", ""));
  // The probe's parent is this test program.
  QProcess p;
  p.start(QX_INSTANCE_PROBE_PATH, {"--parent"});
  ASSERT_TRUE(qxtest::WaitFinished(p, 10000));
  EXPECT_EQ(p.readAll().trimmed().toStdString(), "PARENT foundation_tests");
  // Far above the largest process id Linux hands out, so no such process can exist.
  EXPECT_EQ(ParentExeNameOf(999999999), "");
}

TEST(StartupSettings, LogNameKeepsThePhoneId) {
  EXPECT_EQ(InstanceLogFileName("/d", "quorix", 0), "/d/quorix.log");
  EXPECT_EQ(InstanceLogFileName("/d", "quorix", 2), "/d/quorix_2.log");
}

TEST_F(InstanceDir, ClaimsFollowTheInstanceRules) {
  TInstanceClaim first = Claim({});
  ASSERT_TRUE(first.run);
  EXPECT_EQ(first.phoneId, 0u);
  const std::string socket0 = m_dir + "/" + kDefaultActivationName;
  EXPECT_EQ(first.activationSocket, socket0);

  // The plain claim must clash even inside one process; a per-process fcntl record lock alone
  // would let this one through.
  TInstanceClaim second = Claim({"/log"});
  EXPECT_FALSE(second.run);
  EXPECT_EQ(second.activationSocket, socket0);

  // Refused numbered starts wake an instance: which one is named by the claim.
  struct Case {
    std::vector<std::string> params;
    bool run;
    uint32_t id;
    std::string socket;
    bool fault = false;
  };
  const std::string socket2 = socket0 + "_2";
  // Stays alive through the table below, which is why the rows asking for id 2 are refused and
  // point at socket2. The lower-case option shows that case does not matter.
  TInstanceClaim two = Claim({"/multiple", "/PHONEID=2"});
  ASSERT_TRUE(two.run);
  EXPECT_EQ(two.phoneId, 2u);
  EXPECT_EQ(two.activationSocket, socket2);
  // Of two ids the first counts: 2 then 3 asks for the held 2, 3 then 2 runs as 3. 2147483648 is
  // one above the largest signed 32-bit number. /PHONEID=4 without /MULTIPLE is an ordinary start,
  // so it meets the plain claim and names socket0.
  const Case cases[] = {
      // A number that is no phone id is said, never taken as a second start.
      {{"/MULTIPLE"}, false, 0, socket0, true},
      {{"/MULTIPLE", "/PHONEID=0"}, false, 0, socket0, true},
      {{"/MULTIPLE", "/PHONEID=x"}, false, 0, socket0, true},
      {{"/MULTIPLE", "/PHONEID=-3"}, false, 0, socket0, true},
      {{"/MULTIPLE", "/PHONEID=2147483648"}, false, 0, socket0, true},
      {{"/MULTIPLE", "/PHONEID=" + std::string(120000, '7')}, false, 0, socket0, true},
      {{"/MULTIPLE", "/PHONEID=2"}, false, 0, socket2},
      {{"/MULTIPLE", "/phoneid=2", "/PHONEID=3"}, false, 0, socket2},
      {{"/MULTIPLE", "/PHONEID=3", "/PHONEID=2"}, true, 3, socket0 + "_3"},
      {{"/PHONEID=4"}, false, 0, socket0},
  };
  for (const Case& c : cases) {
    TInstanceClaim claim = Claim(c.params);
    EXPECT_EQ(claim.run, c.run) << c.params.back();
    EXPECT_EQ(claim.phoneId, c.id) << c.params.back();
    EXPECT_EQ(claim.activationSocket, c.socket) << c.params.back();
    EXPECT_EQ(!claim.fault.empty(), c.fault) << c.params.back();
    if (c.fault) {
      EXPECT_EQ(claim.fault.rfind("Bad /PHONEID= value", 0), 0u) << claim.fault;
      EXPECT_LT(claim.fault.size(), 200u) << "a huge value is cut";
    }
  }
  // Without a runtime folder the fault says what was tried and what to do.
  const std::string noFolder = ClaimInstance(TCommandLine(std::vector<std::string>{}), TStartupSettings{}, "",
                                             "/tmp/quorix-1000 ... Tried:\n  x: y")
                                   .fault;
  EXPECT_EQ(noFolder.rfind("No private runtime folder could be made.\n/tmp/quorix-1000 ... Tried:\n  x: y\n", 0), 0u)
      << noFolder;
  EXPECT_NE(noFolder.find("Set XDG_RUNTIME_DIR to a folder of your own"), std::string::npos) << noFolder;
  // The lock goes with its holder.
  first.lock.reset();
  // The claim named two still holds id 2, yet the plain claim is free: the two do not share a
  // lock.
  EXPECT_TRUE(Claim({}).run);
}

TEST_F(InstanceDir, TwoProcessesRaceOneRunsAndIsWoken) {
  Probe a(m_dir), b(m_dir);
  const std::string la = a.Line(), lb = b.Line();
  const bool aRuns = la == "RUN 0";
  // Exactly one may run: the two answers have to differ, so both running and neither running fail
  // alike.
  ASSERT_NE(aRuns, lb == "RUN 0") << la << " / " << lb;
  Probe& runner = aRuns ? a : b;
  EXPECT_EQ(aRuns ? lb : la, "REFUSED woke=1");
  EXPECT_EQ(runner.Line(), "WOKEN");
  ASSERT_TRUE(qxtest::WaitFinished(runner.p, 10000));
  EXPECT_EQ(runner.p.exitCode(), 0);
}

TEST_F(InstanceDir, NumberedInstancesRunBesideThePlainOne) {
  Probe plain(m_dir), two(m_dir, {"/MULTIPLE", "/PHONEID=2"});
  EXPECT_EQ(plain.Line(), "RUN 0");
  EXPECT_EQ(two.Line(), "RUN 2");
  Probe again(m_dir, {"/MULTIPLE", "/PHONEID=2"});
  EXPECT_EQ(again.Line(), "REFUSED woke=1");
  EXPECT_EQ(two.Line(), "WOKEN");
  Probe plainAgain(m_dir);
  EXPECT_EQ(plainAgain.Line(), "REFUSED woke=1");
  EXPECT_EQ(plain.Line(), "WOKEN");
}

TEST_F(InstanceDir, KilledInstanceLeavesNoStaleClaim) {
  {
    Probe first(m_dir);
    ASSERT_EQ(first.Line(), "RUN 0");
    ::kill(static_cast<pid_t>(first.p.processId()), SIGKILL);
    // The kernel drops the lock while the process ends, so the next start must wait for that end.
    ASSERT_TRUE(qxtest::WaitFinished(first.p, 10000));
  }
  // Lock and socket files are still there; the lock itself is gone.
  EXPECT_TRUE(fs::exists(m_dir + "/" + kDefaultInstanceMutexName + ".lock"));
  Probe second(m_dir);
  EXPECT_EQ(second.Line(), "RUN 0");
  // A bind fails on a path that exists, so waking the second probe shows that it replaced the
  // socket file the killed one left.
  Probe third(m_dir);
  EXPECT_EQ(third.Line(), "REFUSED woke=1");
  EXPECT_EQ(second.Line(), "WOKEN");
}

TEST_F(InstanceDir, ActivationFromAnotherUserIsRefused) {
  const std::string path = m_dir + "/act";
  TActivationListener listener;
  ASSERT_TRUE(listener.Listen(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A raw client: the listener's credential check is what refuses it.
  auto rawActivate = [&] {
    // The descriptor is returned, so the connection stays open while the listener looks at it.
    // Connecting succeeds before WaitActivation runs because the kernel queues it on the listening
    // socket.
    TUnixFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_TRUE(SendAll(fd.Get(), "activate\n", 9, 1000));
    return fd;
  };
  // Every peer now seems to have this user's id plus one, on the listening and on the connecting
  // side, since both run in this process.
  SetPeerUidSourceForTest([](int) { return static_cast<long>(::getuid()) + 1; });
  TUnixFd foreign = rawActivate();
  EXPECT_FALSE(listener.WaitActivation(300));
  EXPECT_EQ(listener.Refused(), 1);
  // The client side checks the listener the same way.
  EXPECT_FALSE(ActivateOtherInstance(path, 300));
  SetPeerUidSourceForTest({});
  // The right user with a wrong word of the same nine bytes, so the content alone must make the
  // difference.
  TUnixFd wrongWord = [&] {
    TUnixFd fd = ConnectLocal(path, 1000);
    EXPECT_TRUE(SendAll(fd.Get(), "shutdown\n", 9, 1000));
    return fd;
  }();
  EXPECT_FALSE(listener.WaitActivation(300));
  // Returns before WaitActivation is called on this same thread, so success cannot depend on an
  // answer from that call.
  EXPECT_TRUE(ActivateOtherInstance(path, 1000));
  EXPECT_TRUE(listener.WaitActivation(1000));
  // Nobody listening: a bounded failure.
  EXPECT_FALSE(ActivateOtherInstance(m_dir + "/nobody", 300));
}

}  // namespace

namespace {

// A start that loses the race may try to wake the winner before it listens.
TEST_F(InstanceDir, WakesAnInstanceThatIsAboutToListen) {
  const std::string path = m_dir + "/late";
  TActivationListener listener;
  // The socket appears some 200 ms after the client begins, so ActivateOtherInstance has to keep
  // trying within its 3000 ms instead of giving up on the first missing path.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (listener.Listen(path)) listener.WaitActivation(5000);
  });
  EXPECT_TRUE(ActivateOtherInstance(path, 3000));
  // Joined before listener and path go, since the thread uses both by reference; its 5000 ms limit
  // bounds this wait.
  late.join();
}

}  // namespace
