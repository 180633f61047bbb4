#include "quorix/ui/phone_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include "platform/paths.h"
#include "quorix/engine/sms_manager.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/resource_package.h"
#include "quorix/foundation/util_window.h"
#include "quorix/ui/about_box.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/country_selector.h"
#include "quorix/ui/readable_colours.h"
#include "quorix/ui/sms_tab.h"
#include "quorix/ui/ui_pictures.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

constexpr int kWidth = 398;
constexpr int kHeight = 659;
constexpr int kMenuHeight = 22;
constexpr int kDisplayHeight = 101;
constexpr int kBottomHeight = 121;
constexpr int kStatusHeight = 19;
constexpr int kFnPanelWidth = 80;
constexpr int kKeyWidth = 49;
constexpr int kKeyHeight = 30;
constexpr const char* kUnknownCountry = "???";

// The phone texts the display uses; read at every language change.
constexpr const char* kPhoneIdents[] = {
    "strAccountRegistering",
    "strAccountLoginFailed",
    "strAccountLoggedIn",
    "strAccountRegisterTimeOut",
    "strPleaseEditAccounts",
    "strCallDialtoneDialing",
    "strCallProceeding",
    "strCallRingBack",
    "strCallConnected",
    "strCallHold",
    "strCallOffering",
    "strCallIncomingCall",
    "strCallCallInfoTime",
    "strCallCallInfoLine",
    "strCallCallInfoSlot",
    "strCallIncomingCallFrom",
    "strCallIncomingCallFor",
    "strYourNumberIs",
    "strCallback",
    "strWaitingForTransfer",
    "strTransfering",
    "strInConference",
    "strCallBusy_Simple",
    "strCallBusy_UserUnavailable",
    "strAnsweringMachine",
    "strAccountNoSipAccountEnabled",
    "strNothingToDial",
    "strCallNumberInvalid",
    "strAccountNoNetwork",
    "strLoginWrongPassword",
    "strLoginRefused",
    "strLoginUnknownUser",
};

// A flag's file name without its extension is its country code.
std::string FlagCountry(const std::string& fileName) { return qx::replaceExtension(fileName, std::string()); }

QString Advanced(const char* ident) { return LangText("PhoneAdvanced", ident); }

QLabel* NewLabel(QWidget* parent, const char* name, const QRect& geometry) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setGeometry(geometry);
  return l;
}

QWidget* NewPanel(QWidget* parent, const char* name) {
  auto* w = new QWidget(parent);
  w->setObjectName(name);
  return w;
}

// Clickable button without focus, so that the keyboard stays with the
// window's key handling.
QPushButton* NewButton(QWidget* parent, const char* name, const QString& caption, const QRect& geometry,
                       bool checkable = false) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  b->setGeometry(geometry);
  b->setFocusPolicy(Qt::NoFocus);
  b->setCheckable(checkable);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

TfrmGUI::TfrmGUI(TPhoneWindowContext context, QWidget* parent) : QMainWindow(parent), m_ctx(std::move(context)) {
  setObjectName("frmGUI");
  setWindowTitle(m_ctx.title);
  m_postWindow = fd::AllocateUtilWindow("PhoneWindow", [this](fd::TMyWindowMessage& m) { HandleMessage(m); });
  CreateControls();
  m_controlsCreated = true;
  ApplyPaletteColours();
  CreateSmallWindows();
  m_languageObserver = fd::LanguageTexts().AddLanguageObserver([this] { ApplyLanguage(); });
  // The four display texts start empty.
  lblDisplayStatus->clear();
  lblDisplayMain->clear();
  lblDisplayCallInfo->clear();
  lblCodec->clear();
  BuildMainMenu();
  ApplyLanguage();
  SetDialCountryByCode(m_ctx.countryIndex);
  if (m_ctx.commands) {
    ConnectCommands();
    const TPhoneViewState s = m_ctx.commands->PhoneViewState();
    SyncVolumeSliders(s);
  }
  m_slidersArmed = true;
  LevelMicro->SetPosition(0);
  LevelSpeaker->SetPosition(0);
  // Key preview: keys typed anywhere in the window reach its key handling.
  qApp->installEventFilter(this);
  m_listening = fd::AddEventListener(&TfrmGUI::EventListener, this);
}

TfrmGUI::~TfrmGUI() {
  qApp->removeEventFilter(this);
  if (m_listening) fd::RemoveEventListener(&TfrmGUI::EventListener, this);
  delete m_lists;
  m_lists = nullptr;
  // The tab and its editor go before the service they use.
  delete TabSheetSMS;
  TabSheetSMS = nullptr;
  m_sms.reset();
  if (m_languageObserver) fd::LanguageTexts().RemoveLanguageObserver(m_languageObserver);
  if (m_postWindow) fd::DeallocateUtilWindow(m_postWindow);
}

void TfrmGUI::CreateControls() {
  QFont f = font();
  f.setPointSize(8);
  setFont(f);
  setFixedSize(kWidth, kHeight);

  auto* bar = menuBar();
  bar->setObjectName("MainMenuContainer");
  bar->setFixedHeight(kMenuHeight);
  bar->setNativeMenuBar(false);

  auto* central = NewPanel(this, "PanelMain");
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(CreateDisplay());

  PageControlMain = new QTabWidget(central);
  PageControlMain->setObjectName("PageControlMain");
  PageControlMain->setIconSize(QSize(16, 16));
  PageControlMain->setFocusPolicy(Qt::NoFocus);
  TabSheetPhone = CreatePhoneTab();
  PageControlMain->addTab(TabSheetPhone, PackagePicture(m_ctx.resources, "16_phone"), "");
  // Short messages: the service with its addresses, and its tab.
  m_sms = std::make_unique<engine::TsmsManager>(m_ctx.title.isEmpty() ? "Quorix" : m_ctx.title.toStdString());
  if (m_ctx.smsSettings) engine::LoadSmsUrls(*m_ctx.smsSettings, *m_sms);
  TabSheetSMS = new TSmsTab({.manager = m_sms.get(),
                             .title = m_ctx.title,
                             .post = [this](uint32_t message) { qx::postWindowMessage(m_postWindow, message, 0, 0); }},
                            PageControlMain);
  const QPixmap smsPicture = PackagePicture(m_ctx.resources, "16_sms");
  PageControlMain->addTab(TabSheetSMS, smsPicture.isNull() ? TSmsTab::TabIcon() : QIcon(smsPicture), "");
  column->addWidget(PageControlMain, 1);

  // The player belongs to the calls and recordings tabs; hidden on the rest.
  PanelAudioPlayer = NewPanel(central, "PanelAudioPlayer");
  PanelAudioPlayer->setFixedHeight(35);
  PanelAudioPlayer->setVisible(false);
  column->addWidget(PanelAudioPlayer);
  // Contacts, Calls and Recordings between the phone and the SMS tab.
  m_lists = new TPhoneLists(m_ctx.lists, PageControlMain, PanelAudioPlayer, this);
  connect(PageControlMain, &QTabWidget::currentChanged, this, [this](int) {
    const QWidget* page = PageControlMain->currentWidget();
    const QString name = page ? page->objectName() : QString();
    PanelAudioPlayer->setVisible(name == "TabSheetCalls" || name == "TabSheetRecordings");
    if (page == TabSheetPhone) ElEdit1->setFocus();
  });

  column->addWidget(CreateBottomPanel());
  setCentralWidget(central);
  CreateStatusBar();
}

QWidget* TfrmGUI::CreateDisplay() {
  auto* top = NewPanel(nullptr, "PanelTop");
  top->setFixedHeight(kDisplayHeight);
  top->setAutoFillBackground(true);

  Image18 = NewLabel(top, "Image18", QRect(5, 7, 107, 61));
  Image18->setAlignment(Qt::AlignCenter);
  if (m_ctx.resources && !m_ctx.resources->Logo.empty()) {
    const QPixmap logo = PngPixmap(m_ctx.resources->Logo);
    if (!logo.isNull())
      Image18->setPixmap(logo.scaled(107, 61, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  const int textWidth = kWidth - kFnPanelWidth - 118 - 4;
  lblDisplayStatus = NewLabel(top, "lblDisplayStatus", QRect(118, 7, textWidth, 17));
  QFont bold = lblDisplayStatus->font();
  bold.setBold(true);
  lblDisplayStatus->setFont(bold);
  lblDisplayMain = NewLabel(top, "lblDisplayMain", QRect(118, 26, textWidth, 50));
  lblDisplayMain->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lblDisplayMain->setWordWrap(true);
  lblDisplayMain->setTextFormat(Qt::PlainText);
  lblDisplayCallInfo = NewLabel(top, "lblDisplayCallInfo", QRect(124, 78, textWidth - 6, 16));
  QFont small = lblDisplayCallInfo->font();
  small.setPointSize(7);
  lblDisplayCallInfo->setFont(small);
  // Placed by hand and of a fixed size: a new text (the call's clock every
  // second) repaints the label and asks no layout to look at its size.
  for (QLabel* l : {lblDisplayStatus, lblDisplayMain, lblDisplayCallInfo}) {
    l->setTextFormat(Qt::PlainText);
    l->setFixedSize(l->size());
  }

  for (int i = 0; i < 6; ++i) {
    auto* b = NewButton(top, qPrintable(QString("btnLine%1").arg(i + 1)), QString::number(i + 1),
                        QRect(2 + 19 * i, 76, 18, 19));
    b->setProperty("tag", i + 1);
    QFont lf = b->font();
    lf.setPointSize(7);
    b->setFont(lf);
    LineButtons[static_cast<size_t>(i)] = b;
    m_linePictures[static_cast<size_t>(i)] = TLinePictures::Green;  // forces the first assignment
    SetLinePictures(i + 1, TLinePictures::Default);
    connect(b, &QPushButton::clicked, this, [this, i] { emit OnLineClick(i + 1); });
  }

  PanelFnButtons = NewPanel(top, "PanelFnButtons");
  PanelFnButtons->setGeometry(kWidth - kFnPanelWidth, 0, kFnPanelWidth, kDisplayHeight);
  PanelFnButtons->setAutoFillBackground(true);
  struct Fn {
    QPushButton** button;
    const char* name;
    const char* caption;
    const char* hint;
    bool checkable;
    int column, row;
    void (TfrmGUI::*signal)();
  };
  const Fn fns[] = {
      {&chkAA, "chkAA", "AA", "Auto answer", true, 0, 0, &TfrmGUI::OnToggleAutoAnswer},
      {&chkDND, "chkDND", "DND", "Do not disturb", true, 0, 1, &TfrmGUI::OnToggleDND},
      {&chkMute, "chkMute", "MUTE", "Mute", true, 0, 2, &TfrmGUI::OnToggleMute},
      {&btnTransfer, "btnTransfer", "XFER", "Transfer", false, 0, 3, &TfrmGUI::OnTransfer},
      {&chkConf, "chkConf", "CONF", "Conference", true, 0, 4, &TfrmGUI::OnToggleConference},
      {&chkAC, "chkAC", "AC", "Auto conference", true, 1, 0, &TfrmGUI::OnToggleAutoConference},
      {&chkRECORD, "chkRECORD", "REC", "Record", true, 1, 1, &TfrmGUI::OnToggleRecord},
      {&chkLoud, "chkLoud", "LOUD", "Loudspeaker", true, 1, 2, &TfrmGUI::OnToggleLoudspeaker},
      {&btnBan, "btnBan", "BAN", "Ban caller", false, 1, 3, &TfrmGUI::OnBanCaller},
      {&btnRedial, "btnRedial", "REDIAL", "Redial", false, 1, 4, &TfrmGUI::OnRedial},
  };
  QFont fnFont = font();
  fnFont.setPointSize(6);
  fnFont.setBold(true);
  for (const Fn& fn : fns) {
    auto* b = NewButton(PanelFnButtons, fn.name, fn.caption, QRect(4 + 38 * fn.column, 4 + 19 * fn.row, 35, 17),
                        fn.checkable);
    b->setFont(fnFont);
    b->setToolTip(fn.hint);
    b->setStyleSheet(
        "QPushButton { border: 1px solid #b0b0b0; border-radius: 2px; background: white; color: #303030; padding: 0; }"
        "QPushButton:checked { background: #3a7bd5; color: white; border-color: #2a5ba5; }"
        "QPushButton:disabled { color: #b8b8b8; border-color: #d8d8d8; }"
        "QPushButton:hover:!checked:enabled { background: #e6eefa; }");
    *fn.button = b;
    const auto signal = fn.signal;
    // The switch shows the engine's state, set by the refresh alone.
    connect(b, &QPushButton::clicked, this, [this, b, signal] {
      if (b->isCheckable()) b->setChecked(!b->isChecked());
      emit(this->*signal)();
    });
  }
  chkRECORD->setEnabled(false);
  btnBan->setEnabled(false);
  btnTransfer->setEnabled(false);
  return top;
}

QWidget* TfrmGUI::CreatePhoneTab() {
  auto* tab = NewPanel(nullptr, "TabSheetPhone");
  QWidget* videoBar = CreateVideoToolBar(tab);

  PanelCountry = NewPanel(tab, "PanelCountry");
  PanelCountry->setFixedSize(251, 44);
  lblSelectCountry = NewLabel(PanelCountry, "lblSelectCountry", QRect(0, 0, 251, 16));
  auto* select1 = NewPanel(PanelCountry, "PanelCountrySelect1");
  select1->setGeometry(0, 18, 30, 22);
  ImageFlag1 = NewLabel(select1, "ImageFlag1", QRect(2, 3, 24, 16));
  ImageFlag1->setAlignment(Qt::AlignCenter);  // the flags are drawn at their size, not blurred larger
  ImageFlag1->setStyleSheet("border: 1px solid #c0c0c0;");
  lblCountry1 = NewLabel(PanelCountry, "lblCountry1", QRect(34, 20, 150, 18));
  lblCountryCode1 = NewLabel(PanelCountry, "lblCountryCode1", QRect(186, 20, 65, 18));
  lblCountryCode1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  PanelDirectDial = NewPanel(tab, "PanelDirectDial");
  PanelDirectDial->setFixedSize(251, 50);
  lblEnterPhoneNumber = NewLabel(PanelDirectDial, "lblEnterPhoneNumber", QRect(0, 0, 251, 18));
  lblEnterPhoneNumber->setAlignment(Qt::AlignCenter);
  ElEdit1 = new QLineEdit(PanelDirectDial);
  ElEdit1->setObjectName("ElEdit1");
  ElEdit1->setGeometry(3, 21, 245, 24);
  ElEdit1->setFrame(false);
  ElEdit1->setAlignment(Qt::AlignCenter);

  PanelDialPad = NewPanel(tab, "PanelDialPad");
  const int padLeft = 48;
  const int padWidth = 3 * kKeyWidth + 2 * 4;
  PanelDialPad->setFixedSize(padLeft * 2 + padWidth, 4 * kKeyHeight + 3 * 4 + 4);
  struct Key {
    const char* name;
    const char* caption;
    int tag;
  };
  const Key keys[12] = {{"btnDigit_1", "1", 116},     {"btnDigit_2", "2", 117}, {"btnDigit_3", "3", 118},
                        {"btnDigit_4", "4", 119},     {"btnDigit_5", "5", 120}, {"btnDigit_6", "6", 121},
                        {"btnDigit_7", "7", 122},     {"btnDigit_8", "8", 123}, {"btnDigit_9", "9", 124},
                        {"btnDigit_Star", "*", 127},  {"btnDigit_0", "0", 125}, {"btnDigit_Pound", "#", 126}};
  QFont keyFont = font();
  keyFont.setPointSize(12);
  keyFont.setBold(true);
  for (int i = 0; i < 12; ++i) {
    const QRect r(padLeft + (i % 3) * (kKeyWidth + 4), (i / 3) * (kKeyHeight + 4), kKeyWidth, kKeyHeight);
    auto* b = NewButton(PanelDialPad, keys[i].name, keys[i].caption, r);
    b->setFont(keyFont);
    const int tag = keys[i].tag;
    b->setProperty("tag", tag);
    connect(b, &QPushButton::clicked, this, [this, tag] { SkinButtonClick(tag); });
  }
  auto level = [this](const char* name, int x) {
    auto* bar = new TMyBmpProgressBar(PanelDialPad);
    bar->setObjectName(name);
    bar->SetOrientation(pboVertical);
    bar->SetBmpBg(LevelMeterBackground(14, 101));
    bar->SetBmpBar(LevelMeterBar(14, 101));
    bar->move(x, 15);
    return bar;
  };
  auto slider = [this](const char* name, int x, int max) {
    auto* s = new QSlider(Qt::Vertical, PanelDialPad);
    s->setObjectName(name);
    // The maximum at the bottom: a higher thumb is a higher level.
    s->setRange(1, max);
    s->setInvertedAppearance(true);
    s->setGeometry(x, 8, 20, 115);
    s->setFocusPolicy(Qt::NoFocus);
    // The level is the part below the thumb.
    s->setStyleSheet(
        "QSlider::groove:vertical { width: 4px; background: #d0d0d0; border-radius: 2px; }"
        "QSlider::add-page:vertical { background: #3a7bd5; border-radius: 2px; }"
        "QSlider::sub-page:vertical { background: #d0d0d0; border-radius: 2px; }"
        "QSlider::handle:vertical { height: 10px; margin: 0 -6px; background: white;"
        " border: 1px solid #808080; border-radius: 3px; }");
    connect(s, &QSlider::valueChanged, this, [this] { SliderMoved(); });
    return s;
  };
  SliderMicro = slider("SliderMicro", 4, kMicroMax);
  LevelMicro = level("LevelMicro", 28);
  LevelSpeaker = level("LevelSpeaker", PanelDialPad->width() - 42);
  SliderSpeaker = slider("SliderSpeaker", PanelDialPad->width() - 24, kSpeakerMax);
  SliderMicro->setToolTip("Microphone");
  SliderSpeaker->setToolTip("Speaker");

  // The three panels stay centred whatever the tab's width.
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(0, 8, 0, 8);
  column->setSpacing(0);
  column->addWidget(videoBar);
  for (QWidget* panel : {PanelCountry, PanelDirectDial, PanelDialPad}) {
    column->addStretch(1);
    column->addWidget(panel, 0, Qt::AlignHCenter);
  }
  column->addStretch(2);
  return tab;
}

QWidget* TfrmGUI::CreateBottomPanel() {
  PanelBottom = NewPanel(nullptr, "PanelBottom");
  PanelBottom->setFixedHeight(kBottomHeight);
  PanelBottom->setAutoFillBackground(true);

  PanelPhoneHookButtons = NewPanel(PanelBottom, "PanelPhoneHookButtons");
  PanelPhoneHookButtons->setFixedSize(200, 54);
  auto hook = [&](const char* name, int x, int tag, const char* colour) {
    // The handset of the font: the package has no hook pictures.
    auto* b = NewButton(PanelPhoneHookButtons, name, QString(QChar(0x260E)), QRect(x, 0, 54, 54));
    b->setProperty("tag", tag);
    QFont hf = b->font();
    hf.setPointSize(22);
    b->setFont(hf);
    b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; border-radius: 27px; }"
                             "QPushButton:pressed { background: #404040; }")
                         .arg(colour));
    connect(b, &QPushButton::clicked, this, [this, tag] { SkinButtonClick(tag); });
    return b;
  };
  btnHookON = hook("btnHookON", 0, kTagHookOn, "#d9403a");
  btnHookOFF = hook("btnHookOFF", 146, kTagHookOff, "#3cae4b");
  btnHookON->setToolTip("Hang up");
  btnHookOFF->setToolTip("Accept or dial");

  PanelDialInputBottom = NewPanel(PanelBottom, "PanelDialInputBottom");
  PanelDialInputBottom->setFixedSize(290, 30);
  auto* select2 = NewPanel(PanelDialInputBottom, "PanelCountrySelect2");
  select2->setGeometry(0, 3, 30, 24);
  ImageFlag2 = NewLabel(select2, "ImageFlag2", QRect(2, 4, 24, 16));
  ImageFlag2->setAlignment(Qt::AlignCenter);
  ImageFlag2->setStyleSheet("border: 1px solid #c0c0c0;");
  ElEdit2 = new QLineEdit(PanelDialInputBottom);
  ElEdit2->setObjectName("ElEdit2");
  ElEdit2->setGeometry(36, 2, 250, 26);
  ElEdit2->setFrame(false);
  QFont ef = ElEdit2->font();
  ef.setPointSize(11);
  ElEdit2->setFont(ef);
  auto* column = new QVBoxLayout(PanelBottom);
  column->setContentsMargins(0, 10, 0, 10);
  column->setSpacing(12);
  column->addWidget(PanelPhoneHookButtons, 0, Qt::AlignHCenter);
  column->addWidget(PanelDialInputBottom, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return PanelBottom;
}

void TfrmGUI::CreateStatusBar() {
  auto* bar = statusBar();
  bar->setObjectName("ElStatusBar1");
  bar->setFixedHeight(kStatusHeight);
  bar->setSizeGripEnabled(false);
  lblOnlineUserAccount = new QLabel(bar);
  lblOnlineUserAccount->setObjectName("lblOnlineUserAccount");
  lblOnlineUserAccount->setFixedWidth(150);
  lblOnlineUserAccount->setTextFormat(Qt::RichText);
  // Links open entries of the URL list by name, never a browser directly.
  lblOnlineUserAccount->setOpenExternalLinks(false);
  connect(lblOnlineUserAccount, &QLabel::linkActivated, this, [this](const QString& link) {
    if (m_ctx.commands) m_ctx.commands->OpenUrlByName(link.toStdString());
  });
  lblMWIInfo = new QLabel(bar);
  lblMWIInfo->setObjectName("lblMWIInfo");
  lblMWIInfo->setAlignment(Qt::AlignCenter);
  lblCodec = new QLabel(bar);
  lblCodec->setObjectName("lblCodec");
  lblCodec->setFixedWidth(50);
  lblCodec->setAlignment(Qt::AlignCenter);
  bar->addWidget(lblOnlineUserAccount);
  bar->addWidget(lblMWIInfo, 1);
  bar->addWidget(lblCodec);
}

QString TfrmGUI::Text(const char* ident) const { return m_texts.value(ident); }

void TfrmGUI::ApplyLanguage() {
  m_texts.clear();
  for (const char* ident : kPhoneIdents) m_texts.insert(ident, LangText("Phone", ident));
  m_dialDemand = Advanced("strDialDemand");
  PageControlMain->setTabText(PageControlMain->indexOf(TabSheetPhone), Advanced("strPhone"));
  PageControlMain->setTabText(PageControlMain->indexOf(TabSheetSMS), Advanced("TabSheetSMS"));
  TabSheetSMS->ApplyLanguage();
  m_lists->ApplyLanguage();
  lblOnlineUserAccount->setText(Advanced("lblOnlineUserAccount"));
  lblSelectCountry->setText(Advanced("strSelectCountry"));
  m_enterPhoneNumberFormat = Advanced("strEnterPhoneNumber");
  m_noCountry = Advanced("strNoCountry");
  SetDialCountry(m_flagIndex);
  struct MenuText {
    int tag;
    const char* section;
    const char* ident;
  };
  static constexpr MenuText kMenuTexts[] = {
      {1, "PhoneAdvanced", "MNU_FILE"},
      {2, "PhoneAdvanced", "MNU_FILE_EXIT"},
      {3, "PhoneAdvanced", "MNU_TOOLS"},
      {4, "PhoneAdvanced", "MNU_TOOLS_MIXBOARD"},
      {5, "PhoneAdvanced", "MNU_TOOLS_SETTINGS"},
      {6, "BannedList", "Title"},
      {7, "PhoneAdvanced", "MNU_TOOLS_UPDATER"},
      {8, "PhoneAdvanced", "MNU_TOOLS_LANGUAGE"},
      {9, "PhoneAdvanced", "MNU_CONTACTS"},
      {10, "PhoneAdvanced", "MNU_CONTACTS_CONTACT_ADD"},
      {11, "PhoneAdvanced", "MNU_CONTACTS_SHOWALL"},
      {12, "PhoneAdvanced", "MNU_CALLS"},
      {13, "PhoneAdvanced", "MNU_CALLS_CH_SHOW"},
      {14, "PhoneAdvanced", "MNU_CALLS_CH_OUTGOING"},
      {15, "PhoneAdvanced", "MNU_CALLS_CH_INCOMING"},
      {16, "PhoneAdvanced", "MNU_CALLS_CH_MISSED"},
      {17, "PhoneAdvanced", "MNU_CALLS_CH_NOT_REACHED"},
      {18, "PhoneAdvanced", "MNU_CALLS_CH_CLEAR"},
      {19, "PhoneAdvanced", "MNU_HELP"},
      {20, "PhoneAdvanced", "MNU_HELP_HELP"},
      {21, "PhoneAdvanced", "MNU_HELP_ABOUT"},
      {kTagPhone, "PhoneAdvanced", "MNU_PHONE"},
      {kTagDialCountry, "PhoneAdvanced", "MNU_PHONE_COUNTRY"},
  };
  for (const MenuText& t : kMenuTexts)
    if (QAction* item = MenuItem(t.tag)) item->setText(LangText(t.section, t.ident));
  // A key the engine's table takes is shown beside the entry.
  for (const TFeatureItem& f : FeatureItems())
    if (QAction* item = MenuItem(f.tag))
      item->setText(Advanced(f.ident) + (f.shownKey ? QString("\t") + f.shownKey : QString()));
  BuildLanguageMenu();
  ApplySmallWindowsLanguage();
  lblMWIInfo->clear();
  m_sms->SetLCID(CurrentLcid());
  ApplyVideoLanguage();
  // Texts shown from the old language go at the next refresh.
  m_lastStatus = m_lastMain = m_lastCallInfo = m_lastCodec = QString(QChar(0xFFFF));
  // The dial field's request is written only when it changes.
  if (ElEdit2->property("demand").toBool()) ElEdit2->setText(m_dialDemand);
  ApplyAccessibleTexts(this);
  // The display and the dial field speak the new language now, not at the
  // engine's next refresh (an idle phone's comes seconds later): once every
  // observer of the language has run.
  QMetaObject::invokeMethod(
      this, [this] { RefreshPhoneView(); }, Qt::QueuedConnection);
}

void TfrmGUI::SetDialCountryByCode(const std::string& iso) {
  if (iso.empty()) m_ctx.countryIndex.clear();
  int index = iso.empty() ? kNoCountry : -1;
  if (m_ctx.resources) {
    const auto& flags = m_ctx.resources->FlagNames;
    const std::string wanted = fd::UpperAscii(iso);
    for (size_t i = 0; i < flags.size() && index < 0; ++i)
      if (fd::UpperAscii(FlagCountry(flags[i])) == wanted) index = static_cast<int>(i);
  }
  SetDialCountry(index);
}

QPixmap TfrmGUI::FlagPicture(int index) const {
  if (!m_ctx.resources || index < 0 || static_cast<size_t>(index) >= m_ctx.resources->FlagNames.size()) return {};
  // Read from the package as it is drawn.
  return PngPixmap(m_ctx.resources->FlagPicture(m_ctx.resources->FlagNames[static_cast<size_t>(index)]));
}

void TfrmGUI::SetDialCountry(int flagIndex) {
  m_flagIndex = flagIndex;
  std::string iso;
  if (m_ctx.resources && flagIndex >= 0 && static_cast<size_t>(flagIndex) < m_ctx.resources->FlagNames.size()) {
    iso = FlagCountry(m_ctx.resources->FlagNames[static_cast<size_t>(flagIndex)]);
  }
  std::string name = kUnknownCountry;
  std::string codes = kUnknownCountry;
  const bool found = m_ctx.resources && !iso.empty() &&
                     m_ctx.resources->FindCountryInfo(iso, static_cast<uint32_t>(CurrentLcid()), &name, &codes);
  if (!found) name = codes = kUnknownCountry;
  else m_ctx.countryIndex = fd::UpperAscii(iso);
  const bool none = flagIndex == kNoCountry;
  if (none) codes.clear();
  lblCountry1->setText(none ? m_noCountry : Q(name));
  lblCountryCode1->setText(Q(codes));
  // One "%s" stands for the country name; without a country the plain request.
  QString prompt = none ? m_dialDemand : m_enterPhoneNumberFormat;
  prompt.replace("%s", Q(name));
  lblEnterPhoneNumber->setText(
      lblEnterPhoneNumber->fontMetrics().elidedText(prompt, Qt::ElideRight, lblEnterPhoneNumber->width()));
  lblEnterPhoneNumber->setToolTip(prompt);
  const QPixmap flag = FlagPicture(flagIndex);
  ImageFlag1->setPixmap(flag);
  ImageFlag2->setPixmap(flag);
  if (m_ctx.dialCountryChanged) m_ctx.dialCountryChanged(found ? m_ctx.countryIndex : std::string(), codes);
}

void TfrmGUI::closeEvent(QCloseEvent* event) {
  // Closing only hides: the window lives as long as the engine.
  event->ignore();
  emit OnHideWindow();
}

void TfrmGUI::ApplyPaletteColours() {
  // The display, the dial fields and the bottom panel stand out as the
  // palette's fields do (white on a light desktop): their text is the
  // palette's own for fields, so a dark palette reads as well as a light one.
  const QPalette& pal = palette();
  const QColor base = pal.color(QPalette::Base), text = pal.color(QPalette::Text);
  for (QWidget* panel : {findChild<QWidget*>("PanelTop"), static_cast<QWidget*>(PanelBottom)}) {
    if (!panel) continue;
    QPalette p = panel->palette();
    p.setColor(QPalette::Window, base);
    p.setColor(QPalette::WindowText, text);
    panel->setPalette(p);
  }
  // The switches' strip keeps the window's colour; the switches draw
  // themselves.
  QPalette fp = PanelFnButtons->palette();
  fp.setColor(QPalette::Window, pal.color(QPalette::Window));
  fp.setColor(QPalette::WindowText, pal.color(QPalette::WindowText));
  PanelFnButtons->setPalette(fp);
  lblDisplayCallInfo->setStyleSheet(QString("color: %1").arg(SubduedText(text, base, 0.6).name()));
  lblCountryCode1->setStyleSheet(
      QString("color: %1").arg(SubduedText(pal.color(QPalette::WindowText), pal.color(QPalette::Window), 0.5).name()));
  ElEdit1->setStyleSheet(DialFieldStyle(false));
  ElEdit2->setStyleSheet(DialFieldStyle(ElEdit2->property("demand").toBool()));
}

QString TfrmGUI::DialFieldStyle(bool demand) const {
  // The request to dial reads as a hint, not as a number.
  const QPalette& pal = palette();
  const QColor base = pal.color(QPalette::Base), text = pal.color(QPalette::Text);
  const QColor line = SubduedText(text, base, 0.6);
  return QString("QLineEdit { background: %1; color: %2; border: none; border-bottom: 1px solid %3; }")
      .arg(base.name(), (demand ? SubduedText(text, base, 0.6) : text).name(), line.name());
}

void TfrmGUI::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  const QEvent::Type type = event->type();
  // The desktop's palette changed (a dark theme chosen).
  if (type == QEvent::PaletteChange && m_controlsCreated) ApplyPaletteColours();
  if (type == QEvent::ActivationChange && isActiveWindow()) emit OnActivate();
  if (type == QEvent::WindowStateChange) {
    const auto* e = static_cast<QWindowStateChangeEvent*>(event);
    if (isMinimized() && !(e->oldState() & Qt::WindowMinimized) && !m_minimiseReported) {
      m_minimiseReported = true;
      emit OnHideWindow();
    }
  }
  // Only a window the user has back (restored and active) can be minimised
  // anew; a manager's passing states in between are not.
  if ((type == QEvent::WindowStateChange || type == QEvent::ActivationChange) && !isMinimized() && isActiveWindow())
    m_minimiseReported = false;
  if (type == QEvent::WindowStateChange && m_controlsCreated) {
    const auto* e = static_cast<QWindowStateChangeEvent*>(event);
    if ((e->oldState() & Qt::WindowMinimized) && !isMinimized()) CatchUpOnView(TCatchUp::LevelsAndDisplay);
  }
}

void TfrmGUI::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  CatchUpOnView(TCatchUp::Levels);
  // The program showed the window (the manager's own maps are spontaneous).
  if (!event->spontaneous()) m_minimiseReported = false;
  if (!m_firstShowDone) {
    m_firstShowDone = true;
    PageControlMain->setCurrentIndex(0);
    m_sms->SetLCID(CurrentLcid());
    // The start's benchmark reads this line's time.
    fd::ProgramLog().Log(fd::TLogSystem::kMessage, "GUI", "Phone window shown");
  }
}

void TfrmGUI::ShowPhone() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void TfrmGUI::HandleMessage(fd::TMyWindowMessage& m) {
  switch (m.msg) {
    case kMsgAudioLevels:
      ShowAudioLevels(static_cast<int>(m.wParam), static_cast<int>(m.lParam));
      break;
    case kMsgMenuCommand:
      MenuCommand(static_cast<int>(m.wParam & 0xFF));
      break;
    case kMsgLanguageSelected:
      if (m_ctx.selectLanguage) m_ctx.selectLanguage(static_cast<int>(m.wParam));
      break;
    default:
      if (TabSheetSMS) TabSheetSMS->HandleMessage(m.msg);
      break;
  }
}

void TfrmGUI::SetSmsUserName(const std::string& name) { m_sms->SetUserName(name); }

void TfrmGUI::EventListener(void* context, fd::TMyListenerEvent event, void*, int32_t param) {
  auto* self = static_cast<TfrmGUI*>(context);
  if (event == fd::leAccountStateChanged || event == fd::leAccountMessagesChanged) self->ClearMWIInfo();
  if (event == fd::leAccountStateChanged) self->AccountStateChanged(param);
}

// The label is kept empty; QLabel::clear would lay the status bar out
// again and repaint all of it even so.
void TfrmGUI::ClearMWIInfo() {
  if (!lblMWIInfo->text().isEmpty()) lblMWIInfo->clear();
}

void TfrmGUI::AccountStateChanged(int slot) {
  // The service knows the user of account 0, while it is registered.
  if (slot != 0 || !m_ctx.commands) return;
  const TPhoneViewState s = m_ctx.commands->PhoneViewState();
  const TPhoneAccountView* account = s.AccountOfSlot(slot);
  SetSmsUserName(account && account->state == engine::masRegistered ? account->userName : std::string());
}

void TfrmGUI::PostAudioLevels(int speaker, int microphone) {
  qx::postWindowMessage(m_postWindow, kMsgAudioLevels, static_cast<uintptr_t>(std::max(0, speaker)), microphone);
}

}  // namespace quorix::ui
