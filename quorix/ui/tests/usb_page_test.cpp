// The settings dialog's USB page on the offscreen platform, with a USB
// manager on copies of the test plug-in: the list and its radio-style
// rows, activation by a row's check box and by the button (which alone
// passes the ring permission), the configuration and help, the ring
// permission, and Cancel keeping what was done.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTreeWidget>

#include "quorix/engine/tests/usb_test_support.h"
#include "quorix/engine/usb_manager.h"
#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using Calls = std::vector<std::string>;

// Runs the real settings dialog against a TUSBManager that has loaded two scripted plug-ins from a
// temporary folder. A test first sets m_model.Vars, and the manager's active device where it
// matters. It then lets Dialog() build and load the page, works the widgets, and compares up to
// four results: the rows' check marks, the DeviceID and ring flag in the model, the manager's
// active index, and the calls logged by the plug-ins. The model, the manager and the plug-in log
// are shared by the helpers, so ClearLog() marks the point from which calls count.
class UsbPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    fd::CreateListenerList();
    std::string error;
    ASSERT_TRUE(fd::PackStoreText(test::ShippedSettingsText(), m_store, QX_RESOURCES_DIR, error)) << error;
    fd::LanguageTexts().CurrentTable.SetText(test::ReadText(QX_RESOURCES_DIR "/strings/1033.ini"));
    // The store must be packed before this load, and the overrides below come after it so that
    // loaded values cannot replace them.
    m_model.LoadSettingsFromStore();
    m_model.Vars.SettingsEnabled = true;
    m_model.Vars.AccountSettingsVisible = false;
    m_plugins.Install("a_desk", "id=Desk\nname=Desk phone\nmanufacturer=Acme\nmajor=2\nminor=0\nconfig=1\n");
    // No major or minor is given here, and the list test expects version "1.2" for this device,
    // against the "2.0" spelled out for the desk.
    m_plugins.Install("b_head", "id=Head\nname=Headset\nmanufacturer=Quorix tests\n");
    // The manager was constructed as a member before the plug-ins were installed, so the folder is
    // set only now that both are in place.
    m_usb.SetFolder(m_usb.InstalledFolder());
    // The tests address rows by number: Desk is row 0 and Head is row 1.
    ASSERT_EQ(m_usb.GetDeviceCount(), 2);
  }
  void TearDown() override {
    // A test that stops between OpenSettings() and the end of Cancel leaves a dialog that m_dialog
    // does not own. It has to go while the model and manager it uses still exist.
    if (OpenSettingsDialog()) delete OpenSettingsDialog();
    // Done here rather than left to the destructor, so that the dialog is gone before the language
    // table and the listener list are.
    m_dialog.reset();
    fd::LanguageTexts().CurrentTable.Clear();
    fd::FreeListenerList();
  }

  TSettingsDialogContext Context() {
    TSettingsDialogContext c(m_model);
    // The dialog gets a function that yields a pointer, and the manager stays the fixture's.
    // Leaving this function unset is the case of a program without a manager.
    c.usbDevices = [this] { return &m_usb; };
    return c;
  }
  TfrmSettingsEditor& Dialog() {
    // Built on first use, also through Tree() and Button(), so settings the page should load must
    // be in the model before the first of these calls. After m_dialog.reset() the next call builds
    // a new dialog from the current model.
    if (!m_dialog) {
      m_dialog = std::make_unique<TfrmSettingsEditor>(Context());
      m_dialog->LoadSettings();
      m_dialog->show();
      m_dialog->ShowWorkPage(TfrmSettingsEditor::kUsbPage, 0, true);
    }
    return *m_dialog;
  }
  QTreeWidget* Tree() { return Dialog().findChild<QTreeWidget*>("TreeUSB"); }
  QPushButton* Button(const char* name) { return Dialog().findChild<QPushButton*>(name); }
  // The rows' check marks, top to bottom.
  std::vector<bool> Checked() {
    std::vector<bool> out;
    for (int i = 0; i < Tree()->topLevelItemCount(); ++i)
      out.push_back(Tree()->topLevelItem(i)->checkState(0) == Qt::Checked);
    return out;
  }
  // The user ticks a row's box; the page acts once the list is done.
  void Tick(int row) {
    // Setting the state in code makes the tree emit itemChanged, as a click on the box would. The
    // new state is the opposite of the present one, so ticking an active row unticks it.
    Tree()->topLevelItem(row)->setCheckState(
        0, Tree()->topLevelItem(row)->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    // The page answers the change later, from the event loop; without this a test would look at
    // the state before the answer.
    QApplication::processEvents();
  }

  // Members are destroyed in reverse order, so the folder outlasts the manager and the plug-in
  // copies in it, and the store outlasts the model that refers to it.
  fd::test::TempDir m_program{"qx-usbpage"};
  en::test::UsbPluginFolder m_plugins{m_program.path() + "/USB"};
  en::TUSBManager m_usb{m_program.path() + "/USB/"};
  fd::TMyRegistry m_store;
  fd::TSettingsModel m_model{m_store};
  std::unique_ptr<TfrmSettingsEditor> m_dialog;
};

TEST_F(UsbPageTest, TheListShowsEveryDeviceAndTicksTheChosenOne) {
  m_model.Vars.DeviceID = "Head";
  // The setting and the manager's active device are separate state, so the test brings both to
  // Head before the page is built.
  ASSERT_TRUE(m_usb.ActivateDeviceByName("Head"));
  QTreeWidget* tree = Tree();
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->headerItem()->text(0), "Device");
  EXPECT_EQ(tree->headerItem()->text(1), "Version");
  EXPECT_EQ(tree->headerItem()->text(2), "Manufacturer");
  const QStringList first{tree->topLevelItem(0)->text(0), tree->topLevelItem(0)->text(1),
                          tree->topLevelItem(0)->text(2)};
  EXPECT_EQ(first, (QStringList{"Desk phone", "2.0", "Acme"}));
  EXPECT_EQ(tree->topLevelItem(1)->text(1), "1.2");
  EXPECT_EQ(Checked(), (std::vector<bool>{false, true}));
  // With the bar always shown, the viewport's width does not depend on the number of rows, which
  // the column sum below relies on.
  EXPECT_EQ(tree->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(tree->selectionMode(), QAbstractItemView::SingleSelection);
  // The last column takes the rest of the list's width.
  EXPECT_EQ(tree->columnWidth(0) + tree->columnWidth(1) + tree->columnWidth(2), tree->viewport()->width());
  // The test leaves DeviceAllowRing alone, so this is the value the model has after SetUp().
  EXPECT_TRUE(Dialog().findChild<QCheckBox*>("chkUsbAllowRing")->isChecked());
  EXPECT_FALSE(Dialog().findChild<QLabel*>("lblUsbInstallHint")->text().isEmpty());
  tree->setCurrentItem(tree->topLevelItem(1));
  test::SaveScreenshot(&Dialog(), "settings_usb_page");
}

TEST_F(UsbPageTest, TheNavigationOffersThePageOnlyWhileHandsetsAreOn) {
  for (bool enabled : {true, false}) {
    m_model.Vars.USB_Enabled = enabled;
    // Dropping the dialog makes the next Dialog() build its navigation from the changed flag.
    m_dialog.reset();
    auto* pages = Dialog().findChild<QListWidget*>("lbGlobalPages");
    ASSERT_NE(pages, nullptr);
    QList<int> listed;
    // The items carry their page number as user data, so the check depends neither on captions nor
    // on positions.
    for (int i = 0; i < pages->count(); ++i) listed << pages->item(i)->data(Qt::UserRole).toInt();
    EXPECT_EQ(listed.contains(TfrmSettingsEditor::kUsbPage), enabled);
  }
}

TEST_F(UsbPageTest, ATickActivatesWithoutTheRingPermissionAndTheButtonWithIt) {
  // "<>" is the setting for no device; the button writes the same value back when it deactivates.
  m_model.Vars.DeviceID = "<>";
  Dialog();
  EXPECT_EQ(Checked(), (std::vector<bool>{false, false}));
  m_plugins.ClearLog();
  Tick(0);
  EXPECT_EQ(m_usb.ActiveDeviceIndex(), 0);
  EXPECT_EQ(m_model.Vars.DeviceID, "Desk");
  EXPECT_EQ(Checked(), (std::vector<bool>{true, false}));
  // The tick started the device but made no ring call at all, neither with 0 nor with -1.
  EXPECT_EQ(m_plugins.CallsOf("a_desk", "DeviceRingAllowed"), Calls{});

  // The button on the other row: that one, told it may ring.
  m_model.Vars.DeviceAllowRing = false;
  Tree()->setCurrentItem(Tree()->topLevelItem(1));
  // Unlike a tick, the button acts within the click, so no events are processed before the checks.
  Button("btnUsbActivateDeactivate")->click();
  EXPECT_EQ(m_usb.ActiveDeviceIndex(), 1);
  EXPECT_EQ(m_model.Vars.DeviceID, "Head");
  EXPECT_EQ(Checked(), (std::vector<bool>{false, true}));
  // Activating Head ended Desk, since one device at most is active; the shutdown is the last call
  // Desk got.
  EXPECT_EQ(m_plugins.LogOf("a_desk").back(), "DeviceShutDown");
  EXPECT_EQ(m_plugins.CallsOf("b_head", "DeviceRingAllowed"), Calls{"DeviceRingAllowed 0"});

  // On the ticked row it deactivates: "<>" and no tick.
  Tree()->setCurrentItem(Tree()->topLevelItem(1));
  // The same button now meets a ticked row and goes the other way: the active index falls from 1
  // to -1.
  Button("btnUsbActivateDeactivate")->click();
  EXPECT_EQ(m_usb.ActiveDeviceIndex(), -1);
  EXPECT_EQ(m_model.Vars.DeviceID, "<>");
  EXPECT_EQ(Checked(), (std::vector<bool>{false, false}));
  EXPECT_EQ(m_plugins.LogOf("b_head").back(), "DeviceShutDown");
}

TEST_F(UsbPageTest, TheActiveRowStaysAsItIs) {
  m_model.Vars.DeviceID = "Desk";
  ASSERT_TRUE(m_usb.ActivateDeviceByName("Desk"));
  Dialog();
  m_plugins.ClearLog();
  Tick(0);  // unticks the active row
  Tree()->setCurrentItem(Tree()->topLevelItem(0));
  // The signal is emitted directly, which spares the test from aiming mouse events at the row.
  emit Tree()->itemDoubleClicked(Tree()->topLevelItem(0), 0);
  QApplication::processEvents();
  EXPECT_EQ(m_usb.ActiveDeviceIndex(), 0);
  EXPECT_EQ(Checked(), (std::vector<bool>{true, false}));
  // The log of all plug-ins is empty, so the active device was not stopped and started again
  // behind the restored tick.
  EXPECT_EQ(m_plugins.Log(), Calls{});
  // A double click on another row activates that one.
  Tree()->setCurrentItem(Tree()->topLevelItem(1));
  emit Tree()->itemDoubleClicked(Tree()->topLevelItem(1), 0);
  EXPECT_EQ(m_usb.ActiveDeviceIndex(), 1);
}

TEST_F(UsbPageTest, ConfigurationHelpAndRingPermissionReachThePlugins) {
  m_model.Vars.DeviceID = "Desk";
  ASSERT_TRUE(m_usb.ActivateDeviceByName("Desk"));
  Dialog();
  m_plugins.ClearLog();
  // The desk's configuration fails (answers 1); the dialog goes on.
  Button("btnUsbConfig")->click();
  EXPECT_EQ(m_plugins.LogOf("a_desk"), Calls{"DeviceConfig"});
  // Help is the focused row's, active or not.
  Tree()->setCurrentItem(Tree()->topLevelItem(1));
  Button("btnUsbHelp")->click();
  // Head was never activated here, yet gets the help call, and nothing else since the log was
  // cleared.
  EXPECT_EQ(m_plugins.LogOf("b_head"), Calls{"DeviceHelp"});
  auto* ring = Dialog().findChild<QCheckBox*>("chkUsbAllowRing");
  // The box starts ticked, so the first click withdraws the permission and the second gives it
  // back.
  ring->click();
  EXPECT_FALSE(m_model.Vars.DeviceAllowRing);
  ring->click();
  EXPECT_TRUE(m_model.Vars.DeviceAllowRing);
  // The plug-in receives false as 0 and true as -1. The calls go to the active Desk although row 1
  // is the current one.
  EXPECT_EQ(m_plugins.CallsOf("a_desk", "DeviceRingAllowed"), (Calls{"DeviceRingAllowed 0", "DeviceRingAllowed -1"}));
  EXPECT_EQ(m_usb.ActiveDeviceIndex(), 0);
}

TEST_F(UsbPageTest, WithoutDevicesOrAManagerThePageDoesNothing) {
  // The first pass has a manager whose folder holds no plug-ins, the second a context whose
  // usbDevices is unset.
  for (bool manager : {true, false}) {
    en::TUSBManager empty(m_program.path() + "/none");
    empty.SetFolder(empty.InstalledFolder());
    TSettingsDialogContext c(m_model);
    if (manager) c.usbDevices = [&] { return &empty; };
    TfrmSettingsEditor dialog(c);
    dialog.LoadSettings();
    auto* tree = dialog.findChild<QTreeWidget*>("TreeUSB");
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    for (const char* name : {"btnUsbActivateDeactivate", "btnUsbConfig", "btnUsbHelp"})
      dialog.findChild<QPushButton*>(name)->click();
    dialog.findChild<QCheckBox*>("chkUsbAllowRing")->click();
    EXPECT_EQ(empty.ActiveDeviceIndex(), -1);
  }
  // The log was not cleared, so the one entry is from the listing in SetUp(); none of the clicks
  // reached this plug-in.
  EXPECT_EQ(m_plugins.LogOf("a_desk"), Calls{"DeviceGetInfo"});
}

TEST_F(UsbPageTest, CancelKeepsTheDeviceTheUserActivated) {
  m_model.Vars.DeviceID = "<>";
  // OpenSettings() is used instead of Dialog() because this test needs the dialog that
  // OpenSettingsDialog() reports and that goes away by itself on Cancel.
  TfrmSettingsEditor* dialog = OpenSettings(Context());
  ASSERT_NE(dialog, nullptr);
  dialog->ShowWorkPage(TfrmSettingsEditor::kUsbPage, 0, true);
  auto* tree = dialog->findChild<QTreeWidget*>("TreeUSB");
  tree->setCurrentItem(tree->topLevelItem(1));
  dialog->findChild<QPushButton*>("btnUsbActivateDeactivate")->click();
  // A QPointer turns null when its object is deleted. The dialog stops being the open one at once,
  // but its deletion may come later, hence the wait.
  QPointer<TfrmSettingsEditor> gone(dialog);
  dialog->btnCancel->click();
  EXPECT_EQ(OpenSettingsDialog(), nullptr);
  EXPECT_TRUE(test::WaitFor([&] { return gone.isNull(); }));
  EXPECT_EQ(m_usb.ActiveDeviceId(), "Head");
  // Kept in the settings, saved with them.
  EXPECT_EQ(m_model.Vars.DeviceID, "Head");
  // Reading the value back from the store shows that it is saved and not just held in the model;
  // the default "" would make a missing value fail.
  m_model.SaveSettingsToStore();
  fd::TStoreKeyGuard keep(m_store);
  ASSERT_TRUE(m_store.OpenKey("\\USB\\", false));
  EXPECT_EQ(m_store.ReadString("DeviceID", ""), "Head");
}

}  // namespace
}  // namespace quorix::ui
