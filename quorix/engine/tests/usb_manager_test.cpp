// The USB manager against copies of the test plug-in in a program folder of
// the test's own: which libraries are listed, activation by index and by
// id, the calls a plug-in gets, keys from the plug-in's own thread, and a
// folder others may write to.
#include "quorix/engine/usb_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/library_loader.h"
#include "quorix/engine/call_info.h"
#include "quorix/engine/tests/usb_test_support.h"
#include "quorix/engine/usb_plugin.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/tests/test_support.h"

namespace quorix::engine {
namespace {

using test::UsbPluginFolder;
using Calls = std::vector<std::string>;

// Each test gets a temporary program folder of its own, puts copies of the plug-in into its USB
// subfolder, points a manager there and compares its answers with the log the copies write. Copies
// go in before SetFolder, whose scan lists them; one added later shows up only after ScanDevices.
class UsbManagerTest : public ::testing::Test {
 protected:
  foundation::test::TempDir m_program{"qx-usb"};
  // Declared after m_program because its initializer uses that folder's path, and members are
  // built in the order of their declaration.
  UsbPluginFolder m_plugins{m_program.path() + "/USB"};
};

// Plug-ins fill this record as plain memory, so a moved field would be read as the wrong text. The
// offsets add up as 32 + 128 + 128 = 288, then two 16-bit version numbers, 292 bytes with no
// padding at the end.
TEST(UsbPluginHeader, TheDeviceRecordHasItsFixedLayout) {
  const struct {
    size_t offset, expected;
    const char* field;
  } rows[] = {
      {offsetof(TUSBDevicePluginInfo, DeviceID), 0, "DeviceID"},
      {offsetof(TUSBDevicePluginInfo, Manufacturer), 32, "Manufacturer"},
      {offsetof(TUSBDevicePluginInfo, DeviceName), 160, "DeviceName"},
      {offsetof(TUSBDevicePluginInfo, MajorVersion), 288, "MajorVersion"},
      {offsetof(TUSBDevicePluginInfo, MinorVersion), 290, "MinorVersion"},
      {sizeof(TUSBDevicePluginInfo), 292, "size"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.offset, r.expected) << r.field;
}

TEST(UsbLineSignal, CallStatesGiveTheDeviceItsSignals) {
  const struct {
    TMyLineCallState state;
    int signal;
  } rows[] = {
      {mlcsIdle, 3},
      {mlcsOffering, 1},
      {mlcsDialtone, 4},
      {mlcsDialing, 4},
      {mlcsRingBack, 4},
      {mlcsProceeding, 4},
      {mlcsConnected, 2},
      {mlcsOnHold, 0},
      {mlcsAccepted, 0},
      {mlcsBusy, 0},
      {mlcsDisconnected, 0},
      {mlcsConferenced, 0},
      {mlcsOnHoldPendTransfer, 0},
      {mlcsNew, 0},
      {mlcsUnknown, 0},
  };
  // A state that maps to 0 sends the device nothing: further down, mlcsOnHold leaves no ExtSignal
  // line in the log. The four states of an outgoing call before it connects share signal 4.
  for (const auto& r : rows) EXPECT_EQ(UsbLineSignal(r.state), r.signal) << LineCallStateName(r.state);
}

TEST_F(UsbManagerTest, OnlyLibrariesWithEveryExportAndADeviceAreListed) {
  m_plugins.Install("a_handset", "id=HS-1\nname=Desk set\nmanufacturer=Acme\nmajor=3\nminor=14\n");
  m_plugins.Install("b_noextcid", "", true);
  // This copy fills in the whole record and then returns 5, so it is the result of DeviceGetInfo,
  // not an empty record, that keeps it off the list.
  m_plugins.Install("c_absent", "getinfo=5\n");
  // An id that fills its field has no NUL of its own.
  m_plugins.Install("d_longid", "id=0123456789abcdef0123456789abcdefXYZ\n");
  // Junk with the right extension. The mode is set explicitly so that a loose umask cannot leave
  // the file writable by others, which would get it skipped before its contents matter.
  std::ofstream(m_plugins.Path() + "e_junk.so") << "not a library";
  ::chmod((m_plugins.Path() + "e_junk.so").c_str(), 0644);
  m_plugins.Install("f_notso");
  // A complete, working plug-in, so only the extension can keep it out.
  std::filesystem::rename(m_plugins.LibraryPath("f_notso"), m_plugins.Path() + "f_notso.dll");

  TUSBManager usb(m_program.path() + "/USB");
  usb.SetFolder(usb.InstalledFolder());
  ASSERT_EQ(usb.GetDeviceCount(), 2);
  // The version text joins the two numbers as they are, 3 and 14 to "3.14". The path is expected
  // with a slash after the folder although the manager was given none.
  EXPECT_EQ(usb.GetDeviceInfo(0),
            (TUSBDeviceInfoEx{"HS-1", "Acme", "Desk set", "3.14", m_plugins.LibraryPath("a_handset")}));
  // The plug-in cuts the id to the field's 32 bytes, which drops XYZ. The manager has to stop
  // there too, or it would read on into the manufacturer.
  EXPECT_EQ(usb.GetDeviceInfo(1).deviceId, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(usb.GetDeviceInfo(1).version, "1.2");
  // An index outside the list, on either side, gives an empty record instead of failing.
  EXPECT_EQ(usb.GetDeviceInfo(2), TUSBDeviceInfoEx{});
  EXPECT_EQ(usb.GetDeviceInfo(-1), TUSBDeviceInfoEx{});
  // The one without an export was never asked; the others were, and are
  // unloaded again.
  EXPECT_EQ(m_plugins.LogOf("b_noextcid"), Calls{});
  EXPECT_EQ(m_plugins.LogOf("c_absent"), Calls{"DeviceGetInfo"});
  EXPECT_FALSE(usb.PluginLoaded());
  for (const char* name : {"a_handset", "c_absent", "d_longid"})
    EXPECT_FALSE(qx::isLibraryLoaded(m_plugins.LibraryPath(name))) << name;
}

TEST_F(UsbManagerTest, ActivationByIdTakesTheFirstExactMatch) {
  m_plugins.Install("first", "id=Phone\n");
  m_plugins.Install("second", "id=Phone\n");
  m_plugins.Install("third", "id=Other\n");
  TUSBManager usb(m_plugins.Path());
  usb.SetFolder(usb.InstalledFolder());
  ASSERT_EQ(usb.GetDeviceCount(), 3);
  // Ids are compared as they stand: "phone" differs in case and "Phone " has a blank at the end,
  // so neither finds "Phone". A refused id leaves no device active.
  for (const char* id : {"", "<>", "phone", "Phone "}) {
    EXPECT_FALSE(usb.ActivateDeviceByName(id)) << id;
    EXPECT_EQ(usb.ActiveDeviceIndex(), -1);
    EXPECT_EQ(usb.ActiveDeviceId(), "");
  }
  EXPECT_EQ(m_plugins.CallsOf("first", "DeviceInit"), Calls{});
  ASSERT_TRUE(usb.ActivateDeviceByName("Phone"));
  EXPECT_EQ(usb.ActiveDeviceIndex(), 0);
  EXPECT_EQ(usb.ActiveDeviceId(), "Phone");
  // The second copy has the same id but is never started; the lower index wins.
  EXPECT_EQ(m_plugins.CallsOf("second", "DeviceInit"), Calls{});
  ASSERT_TRUE(usb.ActivateDeviceByName("Other"));
  EXPECT_EQ(usb.ActiveDeviceIndex(), 2);
  // Moving to another device shuts the earlier one down, exactly once.
  EXPECT_EQ(m_plugins.CallsOf("first", "DeviceShutDown").size(), 1u);
}

TEST_F(UsbManagerTest, APluginIsStartedStoppedAndAskedAsItsDeviceNeeds) {
  m_plugins.Install("hs", "config=7\n");
  m_plugins.Install("other");
  TUSBManager usb(m_plugins.Path());
  // Set before activation, because the language reaches the plug-in only as an argument of
  // DeviceInit.
  usb.SetLanguageId(1031);
  // Blanks around the folder are dropped, and the path is kept with a slash at its end.
  usb.SetFolder("  " + m_program.path() + "/USB  ");
  EXPECT_EQ(usb.Folder(), m_plugins.Path());
  // Nothing active: configuration answers 1, the rest does nothing.
  EXPECT_EQ(usb.ConfigureDevice(), 1);
  EXPECT_EQ(usb.SetRingAllowed(true), 0);
  usb.CallStateChanged(mlcsOffering);
  EXPECT_FALSE(usb.ActivateDevice(2));
  EXPECT_FALSE(usb.ActivateDevice(-1));
  // Drops the DeviceGetInfo lines the scan left behind, so the full logs compared below begin with
  // the activation.
  m_plugins.ClearLog();

  ASSERT_TRUE(usb.ActivateDevice(0));
  EXPECT_TRUE(qx::isLibraryLoaded(m_plugins.LibraryPath("hs")));
  usb.SetRingAllowed(true);
  usb.SetRingAllowed(false);
  EXPECT_EQ(usb.ConfigureDevice(), 7);
  // Five states but four signals: 1, 2, nothing for the call on hold, 4 and 3.
  for (TMyLineCallState s : {mlcsOffering, mlcsConnected, mlcsOnHold, mlcsDialing, mlcsIdle}) usb.CallStateChanged(s);
  // The help of the other, loaded only for it.
  EXPECT_EQ(usb.ShowDeviceHelp(1), 0);
  EXPECT_FALSE(qx::isLibraryLoaded(m_plugins.LibraryPath("other")));
  // Outside the list, so neither log may gain a line from it.
  usb.ShowDeviceHelp(5);
  // Activating the active one starts it afresh.
  ASSERT_TRUE(usb.ActivateDevice(0));
  EXPECT_EQ(usb.DeactivateDevice(), 0);
  EXPECT_EQ(usb.ActiveDeviceIndex(), -1);
  EXPECT_FALSE(qx::isLibraryLoaded(m_plugins.LibraryPath("hs")));
  // The plug-in logs "(null)" for a null pointer and "none" for a missing callback, so this line
  // also shows that the reserved argument and the callback were really passed.
  const std::string init = "DeviceInit reserved=\"\" folder=\"" + m_plugins.Path() + "\" language=1031 callback=set";
  // The whole log in order. True reaches the plug-in as -1 and false as 0, and the second start
  // comes only after a DeviceShutDown.
  EXPECT_EQ(m_plugins.LogOf("hs"),
            (Calls{init, "DeviceRingAllowed -1", "DeviceRingAllowed 0", "DeviceConfig", "ExtSignal 1", "ExtSignal 2",
                   "ExtSignal 4", "ExtSignal 3", "DeviceShutDown", init, "DeviceShutDown"}));
  // Help needs neither DeviceInit nor DeviceShutDown, so the other copy sees this one call.
  EXPECT_EQ(m_plugins.LogOf("other"), Calls{"DeviceHelp"});
}

TEST_F(UsbManagerTest, APluginThatFailsToStartIsNotActiveButStillHearsTheLines) {
  // Any result of DeviceInit other than 0 would do; the manager then reports no active device but
  // keeps the library loaded.
  m_plugins.Install("hs", "init=3\n");
  TUSBManager usb(m_plugins.Path());
  usb.SetFolder(usb.InstalledFolder());
  EXPECT_FALSE(usb.ActivateDevice(0));
  EXPECT_EQ(usb.ActiveDeviceIndex(), -1);
  EXPECT_EQ(usb.ActiveDeviceId(), "");
  EXPECT_TRUE(usb.PluginLoaded());
  usb.CallStateChanged(mlcsOffering);
  EXPECT_EQ(m_plugins.CallsOf("hs", "ExtSignal"), Calls{"ExtSignal 1"});
  // A rescan lets it go.
  usb.ScanDevices();
  EXPECT_FALSE(usb.PluginLoaded());
  // DeviceShutDown is owed even to a plug-in whose DeviceInit failed.
  EXPECT_EQ(m_plugins.CallsOf("hs", "DeviceShutDown").size(), 1u);
}

TEST_F(UsbManagerTest, OnlyStateChangesOfTheProgramsCallsReachTheDevice) {
  m_plugins.Install("hs");
  // Made before the manager and freed after it, so the broadcast behind the inner scope still has
  // a list to go through and would reach a manager that had stayed on it.
  foundation::CreateListenerList();
  int known = 0, other = 0;
  {
    TUSBManager usb(m_plugins.Path());
    usb.SetFolder(usb.InstalledFolder());
    ASSERT_TRUE(usb.ActivateDevice(0));
    // Without a way to tell calls apart nothing is sent.
    foundation::BroadcastEvent(foundation::leCallStateChanged, &known, 0);
    // -1 stands for a sender that is not one of the program's calls; here that covers both &other
    // and the null sender.
    usb.SetCallStateOf([&](const void* sender) { return sender == &known ? int(mlcsConnected) : -1; });
    foundation::BroadcastEvent(foundation::leCallStateChanged, &known, 0);
    foundation::BroadcastEvent(foundation::leCallStateChanged, &other, 0);
    foundation::BroadcastEvent(foundation::leCallStateChanged, nullptr, 0);
    foundation::BroadcastEvent(foundation::leAccountStateChanged, &known, 0);
  }
  // A freed manager no longer listens.
  foundation::BroadcastEvent(foundation::leCallStateChanged, &known, 0);
  foundation::FreeListenerList();
  // Six broadcasts, one signal: only the state change of &known sent while the manager lived and
  // could look the call up gets through, as 2 for mlcsConnected.
  EXPECT_EQ(m_plugins.CallsOf("hs", "ExtSignal"), Calls{"ExtSignal 2"});
}

TEST_F(UsbManagerTest, KeysComeFromThePluginsThreadAndStopWithTheManager) {
  m_plugins.Install("hs");
  // The key event runs on the plug-in's thread and writes to these variables, so they are locked
  // and declared outside the scope to outlive the manager.
  std::mutex lock;
  std::vector<int> keys;
  std::vector<std::thread::id> threads;
  {
    TUSBManager usb(m_plugins.Path());
    usb.SetKeyEvent([&](TUSBManager& sender, int key) {
      EXPECT_EQ(&sender, &usb);
      std::lock_guard guard(lock);
      keys.push_back(key);
      threads.push_back(std::this_thread::get_id());
    });
    usb.SetFolder(usb.InstalledFolder());
    ASSERT_TRUE(usb.ActivateDevice(0));
    // Returns only when the thread has finished, so these three keys are recorded before the next
    // batch starts. It would fail on a copy that is not loaded.
    ASSERT_TRUE(m_plugins.PressKeys("hs", {23, 5, 24}));
    // The plug-in presses again while the manager goes away.
    ASSERT_TRUE(m_plugins.PressKeys("hs", {37, 37, 37}, false));
  }
  // The manager's end shut the plug-in down (which waits for its thread)
  // and unloaded it.
  EXPECT_FALSE(qx::isLibraryLoaded(m_plugins.LibraryPath("hs")));
  // The plug-in joins its key thread before it logs DeviceShutDown, so no press can be logged
  // after it.
  EXPECT_EQ(m_plugins.LogOf("hs").back(), "DeviceShutDown");
  std::lock_guard guard(lock);
  // How many of the three 37s still arrive depends on timing; only the first batch is certain.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<int>(keys.begin(), keys.begin() + 3), (std::vector<int>{23, 5, 24}));
  for (std::thread::id id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(UsbManagerTest, EachManagerGetsItsOwnKeys) {
  test::UsbPluginFolder second(m_program.path() + "/USB2");
  m_plugins.Install("hs");
  second.Install("hs2");
  // Atomic because the plug-ins' threads write them and the test reads them. The callback passes a
  // key and nothing that names the plug-in, so mixed-up callbacks would show here as swapped
  // values.
  std::atomic<int> first{0}, other{0};
  TUSBManager a(m_plugins.Path()), b(second.Path());
  a.SetKeyEvent([&](TUSBManager&, int key) { first = key; });
  b.SetKeyEvent([&](TUSBManager&, int key) { other = key; });
  a.SetFolder(a.InstalledFolder());
  b.SetFolder(b.InstalledFolder());
  ASSERT_TRUE(a.ActivateDevice(0));
  ASSERT_TRUE(b.ActivateDevice(0));
  ASSERT_TRUE(m_plugins.PressKeys("hs", {7}));
  ASSERT_TRUE(second.PressKeys("hs2", {9}));
  EXPECT_EQ(first, 7);
  EXPECT_EQ(other, 9);
}

TEST_F(UsbManagerTest, AFolderOthersMayWriteToLoadsNothing) {
  m_plugins.Install("hs");
  // Write permission for the group alone, for others alone, and for both: either bit is enough to
  // refuse the folder.
  for (mode_t mode : {0775, 0757, 0777}) {
    foundation::test::LogCapture log;
    ::chmod(m_plugins.Path().c_str(), mode);
    TUSBManager usb(m_plugins.Path());
    usb.SetFolder(usb.InstalledFolder());
    EXPECT_EQ(usb.GetDeviceCount(), 0) << std::oct << mode;
    EXPECT_TRUE(log.Contains("it is writable by group or others")) << std::oct << mode;
  }
  // No folder at all (an installation without plug-ins, which is only
  // looked at), or a file in its place: said as it is; only the first is
  // no warning.
  struct Case {
    std::string folder, said;
    bool warning;
  } cases[] = {{m_plugins.Path() + "none", "there is no such folder", false},
               {m_plugins.Path() + "file", "it is not a folder", true}};
  std::ofstream(m_plugins.Path() + "file") << "x";
  for (const Case& c : cases) {
    foundation::test::LogCapture log;
    // With kLookOnly the missing folder is not created, which would otherwise hide the message
    // this case waits for.
    TUSBManager usb(c.folder, TUSBManager::TFolderPolicy::kLookOnly);
    usb.SetFolder(usb.InstalledFolder());
    EXPECT_EQ(usb.GetDeviceCount(), 0) << c.folder;
    EXPECT_TRUE(log.Contains(" are not loaded: " + c.said)) << c.folder;
    EXPECT_EQ(log.Contains("WARNING"), c.warning) << c.folder;
  }
  // The refused folder held a good copy throughout, and not even DeviceGetInfo was called on it.
  EXPECT_EQ(m_plugins.Log(), Calls{});
  // A library others may change is skipped in a sound folder.
  ::chmod(m_plugins.Path().c_str(), 0755);
  m_plugins.Install("open");
  ::chmod(m_plugins.LibraryPath("open").c_str(), 0777);
  TUSBManager usb(m_plugins.Path());
  usb.SetFolder(usb.InstalledFolder());
  ASSERT_EQ(usb.GetDeviceCount(), 1);
  EXPECT_EQ(usb.GetDeviceInfo(0).path, m_plugins.LibraryPath("hs"));
  EXPECT_EQ(m_plugins.LogOf("open"), Calls{});
}

TEST_F(UsbManagerTest, AMissingFolderIsMadeForItsOwnerAndTheSameFolderIsNotListedTwice) {
  const std::string folder = m_program.path() + "/new/USB";
  // With the mask at 0 the process removes no permission bits, so the check for 022 below passes
  // only if the manager itself asks for a tight mode.
  const mode_t old = ::umask(0);
  TUSBManager usb(folder);
  usb.SetFolder(folder);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 022, 0u);
  EXPECT_EQ(usb.Folder(), folder + "/");
  // Listed once: a plug-in added later appears only with a rescan.
  test::UsbPluginFolder plugins(folder);
  plugins.Install("hs");
  // The same folder written with a slash counts as unchanged and brings no new scan.
  usb.SetFolder(folder + "/");
  EXPECT_EQ(usb.GetDeviceCount(), 0);
  // A folder of nothing but blanks is ignored and the current one stays.
  usb.SetFolder("   ");
  EXPECT_EQ(usb.Folder(), folder + "/");
  usb.ScanDevices();
  EXPECT_EQ(usb.GetDeviceCount(), 1);
}

// An installed program never writes below its installation: a missing
// plug-in folder there stays missing and lists nothing.
TEST_F(UsbManagerTest, AMissingInstalledFolderIsNotMade) {
  const std::string folder = m_program.path() + "/lib/quorix/USB";
  TUSBManager usb(folder, TUSBManager::TFolderPolicy::kLookOnly);
  usb.SetFolder(usb.InstalledFolder());
  // Looks at the topmost missing level, so a partly created path would be noticed too.
  EXPECT_FALSE(std::filesystem::exists(m_program.path() + "/lib"));
  // The path is remembered although nothing is there, which is what lets ScanDevices find the
  // folder once it exists.
  EXPECT_EQ(usb.Folder(), folder + "/");
  EXPECT_EQ(usb.GetDeviceCount(), 0);
  // One the administrator made is listed.
  test::UsbPluginFolder plugins(folder);
  plugins.Install("hs");
  usb.ScanDevices();
  EXPECT_EQ(usb.GetDeviceCount(), 1);
}

}  // namespace
}  // namespace quorix::engine
