// The settings dialog's USB page: the handset plug-ins the USB manager
// found, one of them active. Every action goes to the manager at once and
// stays when the dialog is cancelled; the device id and the ring permission
// are kept in the in-memory settings and saved with them.
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "quorix/engine/usb_manager.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/url_helper.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// Shows the handset plug-ins the USB manager reports and passes the user's actions on to it. A
// row's index is also the manager's device index, so rows must stay in the manager's order. After
// a change of device, StoreActiveUsbDevice asks the manager which one is active, stores its id in
// m_settings.Vars.DeviceID and has FillUsbDevices rebuild the list from that id. BuildUsbPage must
// run first, as the other methods use the controls held in m_usb. The manager can be absent, in
// which case the list is empty and device actions do nothing.
QString Text(const char* ident) { return LangText("SettingsDialog", ident); }

void Log(const std::string& text) { fd::ProgramLog().Log(fd::TLogSystem::kWarning, "Settings", text); }

template <typename T>
T* Named(QWidget* parent, const char* name) {
  auto* w = new T(parent);
  w->setObjectName(name);
  return w;
}

// One device is active at a time: the rows' check boxes look like radio
// buttons.
class TRadioRowsStyle : public QProxyStyle {
 public:
  // Changes only how the mark is drawn. That a single row is checked comes from FillUsbDevices,
  // not from this style.
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element == PE_IndicatorItemViewItemCheck) element = PE_IndicatorRadioButton;
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }
};

constexpr int kDeviceColumnWidth = 220, kVersionColumnWidth = 70;
// Stored as the device id while no device is active.
constexpr const char* kNoDevice = "<>";

// The manufacturer's column takes the rest of the list's width.
void FitUsbColumns(QTreeWidget* tree) {
  tree->setColumnWidth(0, kDeviceColumnWidth);
  tree->setColumnWidth(1, kVersionColumnWidth);
  // A viewport 500 pixels wide leaves 500 - 220 - 70 = 210 for the manufacturer.
  int rest = tree->viewport()->width() - kDeviceColumnWidth - kVersionColumnWidth;
  // BuildUsbPage keeps the scroll bar always on, so the viewport's width already excludes it and
  // nothing is taken off here.
  if (tree->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOn && tree->verticalScrollBar()->maximum() > 0)
    rest -= tree->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // A narrow list still gives the column 50 pixels: a viewport of 320 would leave just 30.
  tree->setColumnWidth(2, std::max(rest, 50));
}

// Fits the columns again whenever the list changes its size.
class TUsbColumnFitter : public QObject {
 public:
  using QObject::QObject;
  // Installed on the viewport, whose parent is the tree. Returning false lets the resize go on to
  // the widget itself.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize)
      if (auto* tree = qobject_cast<QTreeWidget*>(watched ? watched->parent() : nullptr)) FitUsbColumns(tree);
    return false;
  }
};

}  // namespace

// Plain pointers to widgets owned by their Qt parents, null until BuildUsbPage fills them.
struct TUsbPage {
  QGroupBox* gbUSBMain = nullptr;
  QTreeWidget* TreeUSB = nullptr;
  QPushButton *btnUsbActivateDeactivate = nullptr, *btnUsbConfig = nullptr, *btnUsbHelp = nullptr;
  QCheckBox* chkUsbAllowRing = nullptr;
  QLabel* lblUsbInstallHint = nullptr;
};

// Asked for again at each use and not kept. Callers must expect null, when the context has no
// source or the source has no manager.
engine::TUSBManager* TfrmSettingsEditor::UsbManager() const {
  return m_context.usbDevices ? m_context.usbDevices() : nullptr;
}

QWidget* TfrmSettingsEditor::BuildUsbPage() {
  m_usb = std::make_shared<TUsbPage>();
  TUsbPage& u = *m_usb;
  auto* page = Named<QWidget>(PageControlWorkSpace, "TabSheetWsUSB");
  auto* tabs = Named<QTabWidget>(page, "TabSheetWsUSBTabs");
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->addWidget(tabs);
  PageControlWorkSpace->addWidget(page);

  auto* tab = Named<QWidget>(nullptr, "WsUSBMain");
  u.gbUSBMain = Named<QGroupBox>(tab, "gbUSBMain");
  u.TreeUSB = Named<QTreeWidget>(u.gbUSBMain, "TreeUSB");
  u.TreeUSB->setColumnCount(3);
  u.TreeUSB->setRootIsDecorated(false);
  u.TreeUSB->setSelectionMode(QAbstractItemView::SingleSelection);
  u.TreeUSB->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // The columns are fitted to the width.
  u.TreeUSB->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  u.TreeUSB->setMouseTracking(true);  // rows follow the mouse
  u.TreeUSB->setAttribute(Qt::WA_Hover);
  u.TreeUSB->header()->setStretchLastSection(false);
  auto* style = new TRadioRowsStyle;
  // A widget does not own the style it is given, so the tree is made its parent to delete it.
  style->setParent(u.TreeUSB);
  u.TreeUSB->setStyle(style);
  // The viewport is watched because its width is what the columns share. The tree owns the fitter.
  u.TreeUSB->viewport()->installEventFilter(new TUsbColumnFitter(u.TreeUSB));
  u.btnUsbActivateDeactivate = Named<QPushButton>(u.gbUSBMain, "btnUsbActivateDeactivate");
  u.btnUsbConfig = Named<QPushButton>(u.gbUSBMain, "btnUsbConfig");
  u.btnUsbHelp = Named<QPushButton>(u.gbUSBMain, "btnUsbHelp");
  // In a dialog, push buttons are auto-default, and the Enter key could otherwise set off a device
  // action.
  for (QPushButton* b : {u.btnUsbActivateDeactivate, u.btnUsbConfig, u.btnUsbHelp}) b->setAutoDefault(false);
  u.chkUsbAllowRing = Named<QCheckBox>(u.gbUSBMain, "chkUsbAllowRing");
  u.lblUsbInstallHint = Named<QLabel>(u.gbUSBMain, "lblUsbInstallHint");
  u.lblUsbInstallHint->setWordWrap(true);
  u.lblUsbInstallHint->setTextFormat(Qt::RichText);
  // Its links name addresses of the program's URL list.
  connect(u.lblUsbInstallHint, &QLabel::linkActivated, this, [this](const QString& name) {
    fd::OpenUrlByName(m_settings.UrlHelper, name.toStdString(), nullptr, fd::DesktopOpener());
  });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(u.btnUsbActivateDeactivate);
  buttons->addWidget(u.btnUsbConfig);
  buttons->addWidget(u.btnUsbHelp);
  buttons->addStretch();
  auto* group = new QVBoxLayout(u.gbUSBMain);
  group->addWidget(u.TreeUSB, 1);
  group->addLayout(buttons);
  group->addWidget(u.chkUsbAllowRing);
  group->addWidget(u.lblUsbInstallHint);
  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(u.gbUSBMain);
  tabs->addTab(tab, QString());

  // A row's check box is handled once the list has finished its own change
  // (the handler fills the list again).
  connect(u.TreeUSB, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (column != 0 || !item) return;
    // The row's number is passed on and not the item, because the list may be filled again,
    // deleting its items, before the queued call runs. TreeUSBItemChecked checks the number
    // against the list it then finds.
    const int row = m_usb->TreeUSB->indexOfTopLevelItem(item);
    QMetaObject::invokeMethod(
        this, [this, row] { TreeUSBItemChecked(row); }, Qt::QueuedConnection);
  });
  connect(u.TreeUSB, &QTreeWidget::itemDoubleClicked, this, [this] { TreeUSBDblClick(); });
  connect(u.btnUsbActivateDeactivate, &QPushButton::clicked, this, [this] { btnUsbActivateDeactivateClick(); });
  connect(u.btnUsbConfig, &QPushButton::clicked, this, [this] { btnUsbConfigClick(); });
  connect(u.btnUsbHelp, &QPushButton::clicked, this, [this] { btnUsbHelpClick(); });
  // clicked fires for the user's action but not for setChecked, so LoadUsbPage does not trigger
  // the handler.
  connect(u.chkUsbAllowRing, &QCheckBox::clicked, this, [this] { chkUsbAllowRingClick(); });
  FillUsbDevices();
  return page;
}

void TfrmSettingsEditor::ApplyUsbLanguage() {
  TUsbPage& u = *m_usb;
  // The empty name matches any name; looking at direct children only finds the page's own tab
  // widget and nothing nested deeper.
  if (auto* tabs = m_pages[kUsbPage]->findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly))
    tabs->setTabText(0, Text("strUsbTitle"));
  u.gbUSBMain->setTitle(Text("strUsbTitle"));
  u.TreeUSB->setHeaderLabels({Text("strDevice"), Text("strVersion"), Text("strManufacturer")});
  u.btnUsbActivateDeactivate->setText(Text("btnUsbActivateDeactivate"));
  u.btnUsbConfig->setText(Text("btnUsbConfig"));
  u.btnUsbHelp->setText(Text("btnUsbHelp"));
  u.chkUsbAllowRing->setText(Text("chkUsbAllowRing"));
  u.lblUsbInstallHint->setText(Text("lblUsbInstallHint"));
}

void TfrmSettingsEditor::LoadUsbPage() { m_usb->chkUsbAllowRing->setChecked(m_settings.Vars.DeviceAllowRing); }

// Rebuilds all rows from the manager's devices and checks the one whose id is in the settings.
void TfrmSettingsEditor::FillUsbDevices() {
  TUsbPage& u = *m_usb;
  const engine::TUSBManager* usb = UsbManager();
  {
    // Setting a check state would fire itemChanged, which queues TreeUSBItemChecked; for the
    // active row that fills the list again, and the two would keep calling each other.
    const QSignalBlocker block(u.TreeUSB);
    u.TreeUSB->setUpdatesEnabled(false);
    u.TreeUSB->clear();
    const int count = usb ? usb->GetDeviceCount() : 0;
    for (int i = 0; i < count; ++i) {
      const engine::TUSBDeviceInfoEx device = usb->GetDeviceInfo(i);
      auto* row = new QTreeWidgetItem(u.TreeUSB, {Q(device.deviceName), Q(device.version), Q(device.manufacturer)});
      row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
      // Compared with the id in the settings and not with the manager's active device, so the id
      // must be stored before the list is filled.
      row->setCheckState(0, device.deviceId == m_settings.Vars.DeviceID ? Qt::Checked : Qt::Unchecked);
    }
    u.TreeUSB->setUpdatesEnabled(true);
  }
  FitUsbColumns(u.TreeUSB);
}

void TfrmSettingsEditor::StoreActiveUsbDevice() {
  const engine::TUSBManager* usb = UsbManager();
  // The manager's answer is used rather than the row asked for, so if no device became active,
  // kNoDevice is stored and no row is shown as the active one.
  const std::string id = usb ? usb->ActiveDeviceId() : std::string();
  m_settings.Vars.DeviceID = id.empty() ? kNoDevice : id;
  FillUsbDevices();
}

// Makes the given row the active device. Reached from a row's check box through the queue, and
// directly from a double click.
void TfrmSettingsEditor::TreeUSBItemChecked(int row) {
  engine::TUSBManager* usb = UsbManager();
  // The list may have become shorter since the call was queued, so the row is checked against the
  // present count.
  if (!usb || row < 0 || row >= m_usb->TreeUSB->topLevelItemCount()) return;
  // A click on the active row has just cleared its mark. Filling the list again brings the mark
  // back, and the device is left running.
  if (row == usb->ActiveDeviceIndex()) {
    // The active row stays checked.
    FillUsbDevices();
    return;
  }
  // The old device is released before the new one starts. With row 0 active and row 2 clicked,
  // device 0 is deactivated, device 2 activated and the id then active stored.
  usb->DeactivateDevice();
  usb->ActivateDevice(row);
  StoreActiveUsbDevice();
}

// Takes the same path as the check box, so a double click on the active row does not deactivate
// it; the button does that.
void TfrmSettingsEditor::TreeUSBDblClick() {
  QTreeWidgetItem* focused = m_usb->TreeUSB->currentItem();
  if (focused) TreeUSBItemChecked(m_usb->TreeUSB->indexOfTopLevelItem(focused));
}

void TfrmSettingsEditor::btnUsbActivateDeactivateClick() {
  engine::TUSBManager* usb = UsbManager();
  QTreeWidgetItem* focused = m_usb->TreeUSB->currentItem();
  if (!usb || !focused) return;
  // The check mark shows which device is active, so it decides whether the button turns the
  // focused row's device off or on.
  if (focused->checkState(0) == Qt::Checked) {
    usb->DeactivateDevice();
  } else {
    // Only here does the device learn whether it may ring.
    usb->ActivateDevice(m_usb->TreeUSB->indexOfTopLevelItem(focused));
    usb->SetRingAllowed(m_settings.Vars.DeviceAllowRing);
  }
  StoreActiveUsbDevice();
}

void TfrmSettingsEditor::btnUsbConfigClick() {
  engine::TUSBManager* usb = UsbManager();
  if (!usb) return;
  // A failure in the plug-in's configuration is logged and the dialog stays open, instead of the
  // exception leaving through Qt's signal handling.
  try {
    usb->ConfigureDevice();
  } catch (const std::exception& e) {
    Log(std::string("USB device configuration failed: ") + e.what());
  }
}

void TfrmSettingsEditor::btnUsbHelpClick() {
  engine::TUSBManager* usb = UsbManager();
  QTreeWidgetItem* focused = m_usb->TreeUSB->currentItem();
  if (!usb || !focused) return;
  try {
    // Help is for the focused row, which need not be the active device.
    usb->ShowDeviceHelp(m_usb->TreeUSB->indexOfTopLevelItem(focused));
  } catch (const std::exception& e) {
    Log(std::string("USB device help failed: ") + e.what());
  }
}

void TfrmSettingsEditor::chkUsbAllowRingClick() {
  const bool allowed = m_usb->chkUsbAllowRing->isChecked();
  // Nothing is sent to the manager when the box already agrees with the settings.
  if (allowed == m_settings.Vars.DeviceAllowRing) return;
  // Kept in the settings even without a manager; btnUsbActivateDeactivateClick hands the value on
  // when it activates a device.
  m_settings.Vars.DeviceAllowRing = allowed;
  if (engine::TUSBManager* usb = UsbManager()) usb->SetRingAllowed(allowed);
}

}  // namespace quorix::ui
