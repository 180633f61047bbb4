// The settings dialog's global pages: language, media (devices, ring
// tones, camera, echo canceller), network, versions and phone behaviour;
// how each loads and what OK saves of it.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "platform/install_dirs.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/my_audio_stream.h"
#include "quorix/foundation/audio_resources.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/services.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/media_panels.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/settings_pages.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;
namespace en = quorix::engine;
using fd::TSettings;

namespace {

// Builds the pages once, fills their controls from m_settings.Vars and reads most of them back
// when the settings are saved. BuildGlobalPages creates the shared m_global first, and every later
// step goes through it; LoadGlobalPages then shows the stored values, and SaveGlobalPages copies
// the controls into Vars. Some changes do not wait for saving: echo canceller moves, the path of a
// user ring file, the autostart entry and the language take effect as soon as they are made.
// ApplyGlobalLanguage puts all captions on afterwards and finds many widgets by object name, so
// the names given while building double as text idents.
QString Text(const char* ident) { return LangText("SettingsDialog", ident); }

void Log(const std::string& text) { fd::ProgramLog().Log(fd::TLogSystem::kMessage, "Settings", text); }

// Creates a child widget and gives it its object name in one step. The name is more than a label
// for debugging: ApplyGlobalLanguage looks up the widgets in its kNamed list by it and uses the
// same string as the text ident, so renaming one of those here leaves it without a caption. A null
// parent is allowed for tab contents, which addTab takes over later.
template <typename T>
T* Named(QWidget* parent, const QString& name) {
  auto* w = new T(parent);
  w->setObjectName(name);
  return w;
}

// The range matters on load as well as on input, because setValue clamps to it. A stored port of 0
// is shown as 1, and saving then writes 1 back to the settings.
QSpinBox* PortSpin(QWidget* parent, const char* name) {
  auto* s = Named<QSpinBox>(parent, name);
  s->setRange(1, 65535);
  s->setMinimumWidth(80);
  return s;
}

// A page: one inner page control whose first tab holds the content.
QWidget* Page(QStackedWidget* stack, const char* name, QTabWidget** tabs = nullptr) {
  auto* page = Named<QWidget>(stack, name);
  // The inner control is a direct child of the page, which is what InnerTabs searches for. For
  // "TabSheetWsLanguage" its name becomes "TabSheetWsLanguageTabs". It has no tabs yet; the caller
  // adds them through the tabs pointer.
  auto* inner = Named<QTabWidget>(page, QString(name) + "Tabs");
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(inner);
  stack->addWidget(page);
  if (tabs) *tabs = inner;
  return page;
}

// Looks at direct children only, so a tab control nested deeper inside a page's content is not
// returned by mistake. It relies on Page having put the control straight under the page.
QTabWidget* InnerTabs(QWidget* page) { return page->findChild<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly); }

// Paints a filled 10 pixel dot on a transparent 12 pixel square, green for a file that is there
// and red for one that is not. The pixmap is cleared first because a new QPixmap holds undefined
// content.
QIcon FilePicture(bool present) {
  QPixmap pm(12, 12);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(present ? QColor(40, 170, 60) : QColor(200, 60, 50));
  p.drawEllipse(1, 1, 10, 10);
  return QIcon(pm);
}

// Shortens a path to what fits in the ring tone field: "/home/me/bell.wav" becomes "bell.wav". An
// empty path gives an empty string, so no ring file shows as an empty field.
QString FileName(const std::string& path) { return QFileInfo(Q(path)).fileName(); }

}  // namespace

// One row drives a check box through its whole life: the first column is its object name, its key
// in the behaviour map and its text ident, the second is the setting it loads and saves, and the
// third is a setting that decides whether it is shown, with null meaning it is always shown. Row
// order is the order on the page. The chkPlayDTMF_Remote row must stay, since BuildAdvancedPage
// creates the start at log-in box only when it meets that row.
const TBehaviourBox kBehaviourBoxes[14] = {
    {"chkPopUpIfIncomingCall", &TSettings::PopUpIfIncomingCall, nullptr},
    {"chkMinimizeOnHangUp", &TSettings::MinimizeOnHangUp, nullptr},
    {"chkPlayDTMF_Local", &TSettings::DTMF_PlayLocal, nullptr},
    {"chkPlayDTMF_Remote", &TSettings::DTMF_PlayRemote, nullptr},
    {"chkAllowKnock", &TSettings::AllowKnock, nullptr},
    {"chkDialNumericOnly", &TSettings::DialNumericOnly, nullptr},
    {"chkRememberAA", &TSettings::Remember_AA, nullptr},
    {"chkRememberAC", &TSettings::Remember_AC, nullptr},
    {"chkRememberDND", &TSettings::Remember_DND, nullptr},
    {"chkRememberMute", &TSettings::Remember_Mute, nullptr},
    {"chkDontCloseActiveCalls", &TSettings::DontCloseWhenActiveCalls, nullptr},
    {"chkShowIncomingAlertBox", &TSettings::ShowIncomingAlertBox, &TSettings::IncomingCallAlert_Enabled},
    {"chkStripSipSuffix", &TSettings::StripSipSuffix, &TSettings::chkStripSipSuffixVisible},
    {"chkShowToolTips", &TSettings::ShowToolTips, &TSettings::chkShowToolTipsVisible},
};

// Lists the program file first and then its companions, each with the path where it is expected.
// Nothing is dropped when a file is missing; FillVersionInfo tests each path again and marks the
// absent ones.
std::vector<TVersionRow> VersionRows(const std::string& programPath, const std::string& folder) {
  std::vector<TVersionRow> rows;
  rows.push_back({QFileInfo(Q(programPath)).fileName().toStdString(), programPath});
  // The telephony provider of another system has no counterpart here: it
  // is shown as missing.
  for (const char* file : {"vostrin", "libsondel.so", "libhalvek.so", "libtesmar.so", "dozuro32.doz", "libmixbo.so"}) {
    // This is plain concatenation, so the folder has to end with a separator: "/opt/app/" gives
    // "/opt/app/libmixbo.so", while "/opt/app" would give "/opt/applibmixbo.so".
    std::string path = folder + file;
    // An installed program keeps its libraries in its own library folder.
    std::error_code error;
    const std::string installed = qx::installedLibraryDir();
    // A copy beside the program wins over the installed one. Only names ending in ".so" are
    // redirected, so "vostrin" and "dozuro32.doz" are always expected in the program's folder. The
    // error_code form of exists keeps an unreadable folder from throwing while the dialog is being
    // built.
    if (!std::filesystem::exists(path, error) && !installed.empty() && QString(file).endsWith(".so"))
      path = qx::joinNormalized(installed, file);
    rows.push_back({file, path});
  }
  return rows;
}

TGlobalPages::TGlobalPages() = default;
TGlobalPages::~TGlobalPages() = default;

// Usable only once BuildGlobalPages has run, because m_global is dereferenced without a test. The
// same holds for VideoPanel.
TAudioPanel* TfrmSettingsEditor::AudioPanel() const { return m_global->audio; }
TVideoPanel* TfrmSettingsEditor::VideoPanel() const { return m_global->video; }

void TfrmSettingsEditor::BuildGlobalPages() {
  // This has to come before any page is built, as the builders store their widgets in it.
  m_global = std::make_unique<TGlobalPages>();
  // Keeps the ring file known when the pages were made, so that SaveGlobalPages can tell whether
  // another one has been chosen since.
  m_global->ringFileAtCreation = m_settings.Vars.UserRingWave;
  // The index in m_pages is fixed by number and is not the position in the stack, which follows
  // the order of these calls. ApplyGlobalLanguage uses the same numbers to put captions on the
  // tabs.
  m_pages[1] = BuildLanguagePage();
  m_pages[2] = BuildMediaPage();
  m_pages[3] = BuildNetworkPage();
  m_pages[5] = BuildVersionPage();
  m_pages[6] = BuildAdvancedPage();
  m_pages[7] = BuildDialingRulesPage();
  m_pages[kUsbPage] = BuildUsbPage();
  // Needs the tree made by BuildVersionPage. The versions are read here, once per build of the
  // pages, and not again in LoadGlobalPages.
  FillVersionInfo();
}

// ---- Language ------------------------------------------------------------------

QWidget* TfrmSettingsEditor::BuildLanguagePage() {
  TGlobalPages& g = *m_global;
  QTabWidget* tabs = nullptr;
  QWidget* page = Page(PageControlWorkSpace, "TabSheetWsLanguage", &tabs);
  // Created without a parent on purpose: addTab below hands it to the tab control, which owns it
  // from then on. The other builders do the same with their tabs.
  auto* tab = Named<QWidget>(nullptr, "WsLanguageMain");
  g.gbSelectLanguage = Named<QGroupBox>(tab, "gbSelectLanguage");
  g.cmbLanguageSelect = Named<QComboBox>(g.gbSelectLanguage, "cmbLanguageSelect");
  g.btnActivateLanguage = Named<QPushButton>(g.gbSelectLanguage, "btnActivateLanguage");
  // Inside a dialog a push button is an automatic default button, so pressing Enter could switch
  // the language instead of confirming the dialog.
  g.btnActivateLanguage->setAutoDefault(false);
  auto* row = new QHBoxLayout(g.gbSelectLanguage);
  row->addWidget(g.cmbLanguageSelect, 1);
  row->addWidget(g.btnActivateLanguage);
  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(g.gbSelectLanguage);
  layout->addStretch();
  tabs->addTab(tab, QString());
  connect(g.btnActivateLanguage, &QPushButton::clicked, this, [this] { ActivateLanguage(); });
  return page;
}

// Looks up one language's name in the cross reference, whose sections are the language the name is
// written in and whose keys are the language being named. With current "1033" and language "1031"
// it tries section 1033, key 1031, then section 1031, key 1031, and at last returns "1031" itself.
QString LanguageItemText(const fd::TIniTable& cross, const std::string& current, const std::string& language) {
  const auto name = [&](const std::string& in) {
    QString text = Q(cross.ReadString(in, language, "")).trimmed();
    // Removes one enclosing pair of quotes, and the trim after it drops blanks that stood inside
    // them. The size test keeps a lone quote character, which both starts and ends with a quote,
    // from being cut as if it were a pair.
    if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"')) text = text.mid(1, text.size() - 2);
    return text.trimmed();
  };
  // The name in the language in use, else in its own; its number is no
  // name to a person, but better than an empty entry.
  QString text = name(current);
  if (text.isEmpty()) text = name(language);
  return text.isEmpty() ? Q(language) : text;
}

// Rebuilds the list from the cross reference and selects the language in use. ApplyGlobalLanguage
// calls it again after a language change, because the names themselves are written in the current
// language.
void TfrmSettingsEditor::FillLanguageList() {
  TGlobalPages& g = *m_global;
  // Clearing and refilling would otherwise emit an index change for each step.
  const QSignalBlocker block(g.cmbLanguageSelect);
  g.cmbLanguageSelect->clear();
  const fd::TIniTable& cross = fd::LanguageTexts().CrossReference;
  const std::string current = std::to_string(m_settings.Vars.CurrentLCID);
  for (const std::string& section : cross.Sections()) {
    bool number = false;
    const int lcid = Q(section).toInt(&number);
    // Sections whose name is not a whole number are not languages and are left out. The number
    // becomes the item's data, which is what ActivateLanguage reads; the visible text is never
    // parsed.
    if (!number) continue;
    g.cmbLanguageSelect->addItem(LanguageItemText(cross, current, section), lcid);
  }
  // If the current language is not in the list, findData returns -1 and nothing is selected.
  // ActivateLanguage returns early in that state.
  g.cmbLanguageSelect->setCurrentIndex(g.cmbLanguageSelect->findData(m_settings.Vars.CurrentLCID));
}

// Acts at once, without waiting for OK. An empty selection or the language already in use does
// nothing. When the program has supplied selectLanguage, the whole change is left to it and
// neither the store nor Vars is touched here.
void TfrmSettingsEditor::ActivateLanguage() {
  TGlobalPages& g = *m_global;
  if (g.cmbLanguageSelect->currentIndex() < 0) return;
  const int lcid = g.cmbLanguageSelect->currentData().toInt();
  if (lcid == m_settings.Vars.CurrentLCID) return;
  Log("Language " + std::to_string(lcid));
  if (m_context.selectLanguage) {
    m_context.selectLanguage(lcid);
    return;
  }
  // Without the program: the choice is kept and the texts are applied again.
  fd::TMyRegistry& store = m_settings.Store();
  // OpenKey moves the store's current key, which other code shares; the guard is there so the move
  // does not outlast this method, on the early return as well.
  fd::TStoreKeyGuard keep(store);
  // A key that cannot be opened leaves everything as it was: Vars is changed only after the write,
  // so the running language and the stored one do not drift apart on this path.
  if (!store.OpenKey("\\Language\\", false)) return;
  store.WriteInteger("CurrentLCID", lcid);
  m_settings.Vars.CurrentLCID = lcid;
  fd::LanguageTexts().ApplyLanguageToAllForms();
}

// ---- Version ----------------------------------------------------------------------

QWidget* TfrmSettingsEditor::BuildVersionPage() {
  TGlobalPages& g = *m_global;
  QTabWidget* tabs = nullptr;
  QWidget* page = Page(PageControlWorkSpace, "TabSheetWsVersion", &tabs);
  auto* tab = Named<QWidget>(nullptr, "WsVersionMain");
  g.gbVersionInfo = Named<QGroupBox>(tab, "gbVersionInfo");
  g.TreeVersionInfo = Named<QTreeWidget>(g.gbVersionInfo, "TreeVersionInfo");
  g.TreeVersionInfo->setColumnCount(2);
  g.TreeVersionInfo->setHeaderHidden(true);
  g.TreeVersionInfo->setRootIsDecorated(false);
  g.TreeVersionInfo->setColumnWidth(0, 200);
  auto* inner = new QVBoxLayout(g.gbVersionInfo);
  inner->addWidget(g.TreeVersionInfo);
  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(g.gbVersionInfo);
  tabs->addTab(tab, QString());
  return page;
}

// Shows one row per expected file, with its version if the file exists and "---" if not. The tree
// is cleared first, so the method may be called again without doubling the rows.
void TfrmSettingsEditor::FillVersionInfo() {
  TGlobalPages& g = *m_global;
  g.TreeVersionInfo->clear();
  const fd::TProgramPlace place = fd::CurrentProgramPlace();
  for (const TVersionRow& row : VersionRows(place.path, place.folder)) {
    auto* item = new QTreeWidgetItem(g.TreeVersionInfo);
    item->setText(0, Q(row.file));
    const bool present = QFileInfo(Q(row.path)).isFile();
    item->setText(1, present ? Q(fd::GetFileVersionString(row.path)) : QString("---"));
    item->setIcon(0, FilePicture(present));
    // Keeps the result as a number beside the icon, 0 for present and 1 for missing, so it can be
    // read without looking at colours or text.
    item->setData(0, Qt::UserRole, present ? 0 : 1);
  }
}

// ---- Media -------------------------------------------------------------------------

QWidget* TfrmSettingsEditor::BuildMediaPage() {
  TGlobalPages& g = *m_global;
  QWidget* page = Page(PageControlWorkSpace, "TabSheetWsMedia", &g.mediaTabs);
  // Replaces the name "TabSheetWsMediaTabs" that Page has given the control. The pointer in
  // g.mediaTabs is the one used later, as this page has three tabs and InnerTabs is not needed for
  // it.
  g.mediaTabs->setObjectName("WsMedia");

  // Audio: the devices and levels, then the ring tones.
  auto* audioTab = Named<QWidget>(nullptr, "WsMediaAudio");
  g.gbMediaAudioDevices = Named<QGroupBox>(audioTab, "gbMediaAudioDevicesGroup");
  // The panel prefers the audio source given for media and falls back to the general one of the
  // context when that is unset. Either way it gets a function and not the settings object.
  g.audio =
      new TAudioPanel(m_context.media.audio ? m_context.media.audio : m_context.audio, false, g.gbMediaAudioDevices);
  auto* devices = new QVBoxLayout(g.gbMediaAudioDevices);
  devices->setContentsMargins(2, 2, 2, 2);
  devices->addWidget(g.audio);

  g.gbMediaRingTones = Named<QGroupBox>(audioTab, "gbMediaRingTones");
  g.Radio_RingSys1 = Named<QRadioButton>(g.gbMediaRingTones, "Radio_RingSys1");
  g.Radio_RingSys2 = Named<QRadioButton>(g.gbMediaRingTones, "Radio_RingSys2");
  g.Radio_RingSys3 = Named<QRadioButton>(g.gbMediaRingTones, "Radio_RingSys3");
  g.Radio_RingUser = Named<QRadioButton>(g.gbMediaRingTones, "Radio_RingUser");
  g.txtRingUser = Named<QLineEdit>(g.gbMediaRingTones, "txtRingUser");
  g.txtRingUser->setReadOnly(true);
  g.txtRingUserButton = Named<QToolButton>(g.gbMediaRingTones, "txtRingUserButton");
  g.txtRingUserButton->setText(QString::fromUtf8("\u2715"));
  g.txtRingUserAltButton = Named<QToolButton>(g.gbMediaRingTones, "txtRingUserAltButton");
  g.txtRingUserAltButton->setText("...");
  g.PngSpeedButton5 = Named<QToolButton>(g.gbMediaRingTones, "PngSpeedButton5");
  g.PngSpeedButton5->setText(QString::fromUtf8("\u25B6"));
  g.PngSpeedButton5->setAutoRaise(true);
  auto* ring = new QGridLayout(g.gbMediaRingTones);
  ring->addWidget(g.Radio_RingSys1, 0, 0);
  ring->addWidget(g.Radio_RingSys2, 0, 1);
  ring->addWidget(g.Radio_RingSys3, 0, 2);
  ring->addWidget(g.PngSpeedButton5, 0, 3);
  ring->addWidget(g.Radio_RingUser, 1, 0);
  auto* file = new QHBoxLayout;
  file->setSpacing(0);
  file->addWidget(g.txtRingUser, 1);
  file->addWidget(g.txtRingUserButton);
  file->addWidget(g.txtRingUserAltButton);
  ring->addLayout(file, 1, 1, 1, 3);
  // Numbers the four buttons 1 to 4 in the order of the list, the same numbers that RingToneIndex
  // and ToggleRingPreview use. Each lambda captures its own copy, so reordering the list would
  // change which tone a button plays.
  int tag = 1;
  for (QRadioButton* r : {g.Radio_RingSys1, g.Radio_RingSys2, g.Radio_RingSys3, g.Radio_RingUser}) {
    // A running preview follows the tone clicked.
    connect(r, &QRadioButton::clicked, this, [this, tag] {
      // With no preview running a click only selects. With one running, a click on another tone
      // switches to it, and a click on the tone being played stops it, since ToggleRingPreview
      // treats a repeated number as stop.
      if (m_global->previewTone != 0 && m_global->player->IsPlaying()) ToggleRingPreview(tag);
    });
    ++tag;
  }
  connect(g.PngSpeedButton5, &QToolButton::clicked, this, [this] { PreviewSelectedRingTone(); });
  connect(g.txtRingUserAltButton, &QToolButton::clicked, this, [this] { ChooseUserRingFile(); });
  connect(g.txtRingUserButton, &QToolButton::clicked, this, [this] { ClearUserRingFile(); });
  auto* audioLayout = new QVBoxLayout(audioTab);
  audioLayout->addWidget(g.gbMediaAudioDevices);
  audioLayout->addWidget(g.gbMediaRingTones);
  audioLayout->addStretch();
  g.mediaTabs->addTab(audioTab, QString());

  // The preview plays on the ring device, asked at every start, and as the
  // ring does: an event stream, which the desktop may treat apart from a
  // call's sound.
  g.player = std::make_unique<en::TMyAudioStream>();
  g.player->SetDeviceMode(en::TMyAudioStream::TDeviceMode::AskAtStart);
  g.player->SetRole(qx::AudioRole::Event);
  g.player->SetFadeIn(true);
  // Asked through the context each time, so a ring device changed in the panel above is used by
  // the next preview. Without audio settings the answer is kNoDevice.
  g.player->OnGetDevice = [this](int& device) {
    fd::TMyNewAudioSettings* a = m_context.audio ? m_context.audio() : nullptr;
    device = a ? a->GetRingDeviceID() : en::TMyAudioStream::kNoDevice;
  };
  // After the device list has been rebuilt the old ID may stand for another device or for none, so
  // the player is given the current one straight away.
  connect(g.audio, &TAudioPanel::DevicesRebuilt, this, [this] {
    fd::TMyNewAudioSettings* a = m_context.audio ? m_context.audio() : nullptr;
    if (a) m_global->player->SetDeviceID(a->GetRingDeviceID());
  });
  // Lets a running preview follow the level sliders while they are being dragged, instead of only
  // at the next start.
  connect(g.audio, &TAudioPanel::LevelsMoved, this, [this] {
    fd::TMyNewAudioSettings* a = m_context.audio ? m_context.audio() : nullptr;
    if (a) m_global->player->SetVolume(a->GetSpeakerAttenuation());
  });

  // Video.
  auto* videoTab = Named<QWidget>(nullptr, "WsMediaVideo");
  g.gbMediaVideo = Named<QGroupBox>(videoTab, "gbMediaVideoGroup");
  g.video = new TVideoPanel(m_context.media.capturer, g.gbMediaVideo);
  auto* videoGroup = new QVBoxLayout(g.gbMediaVideo);
  videoGroup->addWidget(g.video);
  auto* videoLayout = new QVBoxLayout(videoTab);
  videoLayout->addWidget(g.gbMediaVideo);
  videoLayout->addStretch();
  g.mediaTabs->addTab(videoTab, QString());

  // Echo canceller: every change at once.
  auto* aecTab = Named<QWidget>(nullptr, "WsMediaAEC");
  g.gbMediaAEC = Named<QGroupBox>(aecTab, "gbMediaAEC");
  g.gbMediaAEC->setCheckable(true);
  g.SliderAEC = Named<QSlider>(g.gbMediaAEC, "SliderAEC");
  g.SliderAEC->setOrientation(Qt::Horizontal);
  g.SliderAEC->setRange(1, 100);
  // Only a hint to the user; the slider still accepts its full range of 1 to 100.
  g.SliderAEC->setToolTip("55 - 80");
  g.SliderAEC_Suppression = Named<QSlider>(g.gbMediaAEC, "SliderAEC_Suppression");
  g.SliderAEC_Suppression->setOrientation(Qt::Horizontal);
  g.SliderAEC_Suppression->setRange(1, 1000);
  g.lblAEC_Volume = Named<QLabel>(g.gbMediaAEC, "lblAEC_Volume");
  g.lblAEC_Suppression = Named<QLabel>(g.gbMediaAEC, "lblAEC_Suppression");
  g.lblAEC_Level = Named<QLabel>(g.gbMediaAEC, "lblAEC_Level");
  g.lblAEC_SuppressionLevel = Named<QLabel>(g.gbMediaAEC, "lblAEC_SuppressionLevel");
  const char* const ends[] = {"lblAEC_VolumeMin", "lblAEC_VolumeMax", "lblAEC_SuppressionMin", "lblAEC_SuppressionMax"};
  for (int i = 0; i < 4; ++i) g.aecEnds[i] = Named<QLabel>(g.gbMediaAEC, ends[i]);
  auto* aec = new QGridLayout(g.gbMediaAEC);
  aec->addWidget(g.lblAEC_Volume, 0, 0);
  aec->addWidget(g.lblAEC_Level, 0, 3, Qt::AlignRight);
  aec->addWidget(g.aecEnds[0], 1, 0);
  aec->addWidget(g.SliderAEC, 1, 1, 1, 2);
  aec->addWidget(g.aecEnds[1], 1, 3);
  aec->addWidget(g.lblAEC_Suppression, 2, 0);
  aec->addWidget(g.lblAEC_SuppressionLevel, 2, 3, Qt::AlignRight);
  aec->addWidget(g.aecEnds[2], 3, 0);
  aec->addWidget(g.SliderAEC_Suppression, 3, 1, 1, 2);
  aec->addWidget(g.aecEnds[3], 3, 3);
  aec->setColumnStretch(1, 1);
  // Connected after the ranges are set, and that order matters. A new slider stands at 0, so
  // setRange moves it to 1 and emits valueChanged; with the handler already attached, building the
  // page would overwrite the stored echo canceller settings.
  connect(g.SliderAEC, &QSlider::valueChanged, this, [this] { EchoCancellerChanged(); });
  connect(g.SliderAEC_Suppression, &QSlider::valueChanged, this, [this] { EchoCancellerChanged(); });
  // The clicked signal comes from the user only, whereas a setChecked from code emits toggled. The
  // group box title is the on and off switch of the canceller.
  connect(g.gbMediaAEC, &QGroupBox::clicked, this, [this] { EchoCancellerChanged(); });
  auto* aecLayout = new QVBoxLayout(aecTab);
  aecLayout->addWidget(g.gbMediaAEC);
  aecLayout->addStretch();
  g.mediaTabs->addTab(aecTab, QString());
  return page;
}

// Locks the video controls while at least one video call is connected. If the context offers no
// way to count such calls, they are taken as none and the controls stay enabled.
void TfrmSettingsEditor::UpdateVideoControls() {
  const bool videoCall = m_context.media.connectedVideoCalls && m_context.media.connectedVideoCalls() > 0;
  m_global->video->SetControlsEnabled(!videoCall);
}

void TfrmSettingsEditor::SaveVideoSettings() { ApplyVideoPanel(*m_global->video, m_settings.Vars, m_context.media); }

// Copies the controls into Vars, updates the two number labels and hands the values to the running
// canceller if there is a hook for it. It always passes all three values, whichever control has
// moved.
void TfrmSettingsEditor::EchoCancellerChanged() {
  TGlobalPages& g = *m_global;
  TSettings& v = m_settings.Vars;
  v.UseAEC = g.gbMediaAEC->isChecked();
  // The stored value is the negated slider position: 60 on the slider is stored and shown as -60,
  // so the range is -1 to -100.
  v.AEC_FilterValue = -g.SliderAEC->value();
  // The scale runs backwards, so moving right lowers the stored value: slider 1 gives 1000, slider
  // 250 gives 751 and slider 1000 gives 1. LoadGlobalPages uses the same formula to get back.
  v.AEC_SuppressionValue = 1001 - g.SliderAEC_Suppression->value();
  g.lblAEC_Level->setText(QString::number(v.AEC_FilterValue));
  g.lblAEC_SuppressionLevel->setText(QString::number(v.AEC_SuppressionValue));
  if (m_context.media.setEchoCanceller)
    m_context.media.setEchoCanceller(v.UseAEC, v.AEC_FilterValue, v.AEC_SuppressionValue);
}

// ---- Ring tones -------------------------------------------------------------------

void TfrmSettingsEditor::ApplyUserRingToneAvailability() {
  TGlobalPages& g = *m_global;
  TSettings& v = m_settings.Vars;
  g.Radio_RingUser->setEnabled(v.AllowUserRingTone);
  g.txtRingUser->setEnabled(v.AllowUserRingTone);
  g.txtRingUserButton->setEnabled(v.AllowUserRingTone);
  g.txtRingUserAltButton->setEnabled(v.AllowUserRingTone);
  // When user tones are not allowed, a selected user tone has to give way, or a disabled button
  // would remain the chosen one. Tone 1 takes its place both in the settings and on the page; the
  // path of the user's file is kept.
  if (!v.AllowUserRingTone && v.RingToneIndex == 4) {
    v.RingToneIndex = 1;
    g.Radio_RingSys1->setChecked(true);
  }
}

// Returns the tone being previewed, or 0 for none. previewTone alone is not enough, because the
// player can have stopped without it being reset, so both are asked.
int TfrmSettingsEditor::RingPreviewTone() const {
  return m_global->previewTone != 0 && m_global->player->IsPlaying() ? m_global->previewTone : 0;
}

// Goes by the button selected now, not by the saved RingToneIndex, so a tone can be heard before
// it is saved. If none of the last three is selected it plays tone 1.
void TfrmSettingsEditor::PreviewSelectedRingTone() {
  TGlobalPages& g = *m_global;
  ToggleRingPreview(g.Radio_RingSys2->isChecked()   ? 2
                    : g.Radio_RingSys3->isChecked() ? 3
                    : g.Radio_RingUser->isChecked() ? 4
                                                    : 1);
}

// Starts, switches or stops the preview depending on previewTone. With 2 playing, a call with 3
// unloads 2 and starts 3, and another call with 3 stops it. The old sound is unloaded first in
// every case, so two tones never overlap.
void TfrmSettingsEditor::ToggleRingPreview(int tone) {
  TGlobalPages& g = *m_global;
  g.player->Unload();
  if (g.previewTone == tone) {
    // A second press stops it.
    g.previewTone = 0;
    return;
  }
  // Stays 0 until the new tone has loaded. If a return below is taken, the next press then counts
  // as a start and not as a stop.
  g.previewTone = 0;
  fd::TAudioResources* sounds = m_context.sounds ? m_context.sounds() : nullptr;
  if (!sounds) return;
  fd::TMyAudioResource& resource = sounds->Slot(sounds->RingSlotFor(tone));
  fd::TMemoryStream* stream = resource.GetStream();
  const fd::TMyNewAudioSettings* a = m_context.audio ? m_context.audio() : nullptr;
  if (a) g.player->SetVolume(a->GetSpeakerAttenuation());
  // A preview repeats until it is stopped, by a second press, by another tone or by clearing the
  // user's file while it is playing.
  g.player->SetLoop(true);
  if (!stream || !g.player->LoadFromStream(*stream, resource.GetStreamKind())) {
    Log("Ring tone " + std::to_string(tone) + " cannot be played");
    return;
  }
  g.previewTone = tone;
  g.player->Play();
}

void TfrmSettingsEditor::ChooseUserRingFile() {
  TGlobalPages& g = *m_global;
  // The search runs only while no folder is known. After that the dialog opens in the folder of
  // the last file picked, which TakeUserRingFile remembers.
  if (g.ringFolder.isEmpty()) {
    // The user's own ring tone folder first, then the shipped one.
    std::vector<std::string> folders = fd::GetDataFolders();
    // Turned round because the user's folder is to be tried before the shipped one, and the first
    // folder that exists wins. If none has a "Ringtones" folder, ringFolder stays empty and the
    // file dialog picks its own starting place.
    std::reverse(folders.begin(), folders.end());
    for (const std::string& f : folders)
      if (QDir(Q(f + "Ringtones")).exists()) {
        g.ringFolder = Q(f + "Ringtones");
        break;
      }
  }
  // Not the static chooser: it waits in a loop of its own and dies with
  // this dialog, which the program may free meanwhile.
  auto* box = new QFileDialog(this, Text("RingToneOpenTitle"), g.ringFolder, Text("RingToneOpenFilter"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setFileMode(QFileDialog::ExistingFile);
  box->setAcceptMode(QFileDialog::AcceptOpen);
  // Emitted only when a file is accepted, so cancelling changes nothing. With this dialog as the
  // receiver the connection ends when it is destroyed.
  connect(box, &QFileDialog::fileSelected, this, [this](const QString& path) { TakeUserRingFile(path); });
  // Returns at once and the choice arrives later through the signal. The box deletes itself on
  // closing, so no pointer to it is kept.
  box->open();
}

// Tries the chosen file as the user's ring tone and takes it over only if the sounds accept it. An
// accepted path goes into Vars immediately, while RingToneIndex follows when SaveGlobalPages reads
// the buttons. The folder is remembered even if the file is refused, so the next attempt starts
// there.
void TfrmSettingsEditor::TakeUserRingFile(const QString& path) {
  TGlobalPages& g = *m_global;
  if (path.isEmpty()) return;
  g.ringFolder = QFileInfo(path).absolutePath();
  fd::TAudioResources* sounds = m_context.sounds ? m_context.sounds() : nullptr;
  // When no sounds object is available there is nothing to load into, and the path is accepted
  // untested.
  if (sounds && !sounds->LoadUserRingWave(path.toStdString())) {
    // Not a regular file, or too large: the tone in use stays.
    g.txtRingUser->setToolTip(Text("strRingFileRefused"));
    // Only the display carries the message. Vars.UserRingWave and the selected button are left
    // alone, so saving still keeps the earlier file.
    g.txtRingUser->setText(Text("strRingFileRefused"));
    Log("Ring file refused: " + path.toStdString());
    return;
  }
  m_settings.Vars.UserRingWave = path.toStdString();
  g.txtRingUser->setText(FileName(m_settings.Vars.UserRingWave));
  g.txtRingUser->setToolTip(path);
  g.Radio_RingUser->setChecked(true);
}

void TfrmSettingsEditor::ClearUserRingFile() {
  TGlobalPages& g = *m_global;
  // Must happen before the wave is cleared, since the player was loaded from that sound's stream.
  // A preview of one of the system tones goes on playing.
  if (RingPreviewTone() == 4) {
    g.player->Unload();
    g.previewTone = 0;
  }
  if (fd::TAudioResources* sounds = m_context.sounds ? m_context.sounds() : nullptr) sounds->ClearUserRingWave();
  m_settings.Vars.UserRingWave.clear();
  g.txtRingUser->clear();
  g.txtRingUser->setToolTip(QString());
  // With no file left the user tone cannot stay selected, so tone 1 is chosen, even if tone 2 or 3
  // was selected before.
  g.Radio_RingSys1->setChecked(true);
}

// ---- Network -----------------------------------------------------------------------

QWidget* TfrmSettingsEditor::BuildNetworkPage() {
  TGlobalPages& g = *m_global;
  QTabWidget* tabs = nullptr;
  QWidget* page = Page(PageControlWorkSpace, "TabSheetWsNetwork", &tabs);
  auto* tab = Named<QWidget>(nullptr, "WsNetworkMain");
  g.gbNetworkSettings = Named<QGroupBox>(tab, "gbNetworkSettings");
  QGroupBox* box = g.gbNetworkSettings;
  g.chkUseStunServer = Named<QCheckBox>(box, "chkUseStunServer");
  g.lblStunServer = Named<QLabel>(box, "lblStunServer");
  g.txtStunServer = Named<QLineEdit>(box, "txtStunServer");
  g.txtStunServer->setMaxLength(255);
  g.chkUseStunServerDnsFallbackDomain = Named<QCheckBox>(box, "chkUseStunServerDnsFallbackDomain");
  g.chkUseLocalSipPort = Named<QCheckBox>(box, "chkUseLocalSipPort");
  g.lblLocalSipPort = Named<QLabel>(box, "lblLocalSipPort");
  g.spinLocalSipPort = PortSpin(box, "spinLocalSipPort");
  g.chkUseLocalRtpPort = Named<QCheckBox>(box, "chkUseLocalRtpPort");
  g.lblLocalRtpPort = Named<QLabel>(box, "lblLocalRtpPort");
  g.spinLocalRtpPort = PortSpin(box, "spinLocalRtpPort");
  g.lblLocalRtpPortDefault = Named<QLabel>(box, "lblLocalRtpPortDefault");
  g.lblLocalRtpPortVideo = Named<QLabel>(box, "lblLocalRtpPortVideo");
  g.spinLocalRtpPortVideo = PortSpin(box, "spinLocalRtpPortVideo");
  g.lblLocalRtpPortVideoDefault = Named<QLabel>(box, "lblLocalRtpPortVideoDefault");
  auto* grid = new QGridLayout(box);
  grid->addWidget(g.chkUseStunServer, 0, 0, 1, 3);
  grid->addWidget(g.lblStunServer, 1, 0);
  grid->addWidget(g.txtStunServer, 1, 1, 1, 2);
  grid->addWidget(g.chkUseStunServerDnsFallbackDomain, 2, 0, 1, 3);
  grid->addWidget(g.chkUseLocalSipPort, 3, 0, 1, 3);
  grid->addWidget(g.lblLocalSipPort, 4, 0);
  grid->addWidget(g.spinLocalSipPort, 4, 1);
  grid->addWidget(g.chkUseLocalRtpPort, 5, 0, 1, 3);
  grid->addWidget(g.lblLocalRtpPort, 6, 0);
  grid->addWidget(g.spinLocalRtpPort, 6, 1);
  grid->addWidget(g.lblLocalRtpPortDefault, 6, 2);
  grid->addWidget(g.lblLocalRtpPortVideo, 7, 0);
  grid->addWidget(g.spinLocalRtpPortVideo, 7, 1);
  grid->addWidget(g.lblLocalRtpPortVideoDefault, 7, 2);
  grid->setColumnStretch(2, 1);
  g.gbNetworkCommonHint = Named<QGroupBox>(tab, "gbNetworkCommonHint");
  g.lblNetworkCommonHint = Named<QLabel>(g.gbNetworkCommonHint, "lblNetworkCommonHint");
  g.lblNetworkCommonHint->setWordWrap(true);
  g.lblNetworkCommonHint->setTextFormat(Qt::RichText);
  auto* hint = new QVBoxLayout(g.gbNetworkCommonHint);
  hint->addWidget(g.lblNetworkCommonHint);
  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(g.gbNetworkSettings);
  layout->addWidget(g.gbNetworkCommonHint);
  layout->addStretch();
  tabs->addTab(tab, QString());
  // These three boxes each switch fields on and off. The DNS fallback box is left out because
  // nothing depends on it. The toggled signal also fires for changes made from code, so loading
  // the page updates the fields too.
  for (QCheckBox* c : {g.chkUseStunServer, g.chkUseLocalSipPort, g.chkUseLocalRtpPort})
    connect(c, &QCheckBox::toggled, this, [this] { UpdateControlStates(); });
  return page;
}

// Enables each field according to its check box, read from the page and not from the settings, so
// it is right for unsaved changes as well. One box governs both the audio and the video RTP port.
// Disabled fields keep their values and are still saved.
void TfrmSettingsEditor::UpdateControlStates() {
  TGlobalPages& g = *m_global;
  const bool stun = g.chkUseStunServer->isChecked();
  g.lblStunServer->setEnabled(stun);
  g.txtStunServer->setEnabled(stun);
  const bool sip = g.chkUseLocalSipPort->isChecked();
  g.lblLocalSipPort->setEnabled(sip);
  g.spinLocalSipPort->setEnabled(sip);
  const bool rtp = g.chkUseLocalRtpPort->isChecked();
  for (QWidget* w :
       {static_cast<QWidget*>(g.lblLocalRtpPort), static_cast<QWidget*>(g.lblLocalRtpPortDefault),
        static_cast<QWidget*>(g.spinLocalRtpPort), static_cast<QWidget*>(g.lblLocalRtpPortVideo),
        static_cast<QWidget*>(g.lblLocalRtpPortVideoDefault), static_cast<QWidget*>(g.spinLocalRtpPortVideo)})
    w->setEnabled(rtp);
}

// ---- Phone behaviour ---------------------------------------------------------------

QWidget* TfrmSettingsEditor::BuildAdvancedPage() {
  TGlobalPages& g = *m_global;
  QTabWidget* tabs = nullptr;
  QWidget* page = Page(PageControlWorkSpace, "TabSheetWsAdvanced", &tabs);
  auto* tab = Named<QWidget>(nullptr, "WsAdvancedMain");
  g.gbPhoneBehavior = Named<QGroupBox>(tab, "gbPhoneBehavior");
  auto* column = new QVBoxLayout(g.gbPhoneBehavior);
  column->setSpacing(2);
  for (const TBehaviourBox& b : kBehaviourBoxes) {
    auto* box = Named<QCheckBox>(g.gbPhoneBehavior, b.name);
    // The map is how loading, saving and captions reach the box later, always by the name in its
    // table row.
    g.behaviour[b.name] = box;
    column->addWidget(box);
    // Start at log-in stands after the DTMF boxes.
    if (std::string(b.name) == "chkPlayDTMF_Remote") {
      g.chkStartWithWindows = Named<QCheckBox>(g.gbPhoneBehavior, "chkStartWithWindows");
      column->addWidget(g.chkStartWithWindows);
      connect(g.chkStartWithWindows, &QCheckBox::clicked, this, [this](bool on) { StartWithWindowsClicked(on); });
    }
  }
  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(g.gbPhoneBehavior);
  layout->addStretch();
  tabs->addTab(tab, QString());
  return page;
}

// Shows whether the autostart entry really exists. This state lives outside Vars, so neither
// loading nor saving the settings covers it.
void TfrmSettingsEditor::LoadStartWithWindows() {
  const QSignalBlocker block(m_global->chkStartWithWindows);
  m_global->chkStartWithWindows->setChecked(fd::IsAutostartEnabled(fd::CurrentProgramPlace()));
}

// Writes or removes the entry right away and then reads it back. If the change did not succeed,
// the box returns to the true state instead of showing what was clicked.
void TfrmSettingsEditor::StartWithWindowsClicked(bool on) {
  fd::SetAutostart(fd::CurrentProgramPlace(), on);
  LoadStartWithWindows();
}

// ---- Loading and saving ---------------------------------------------------------------

void TfrmSettingsEditor::LoadGlobalPages() {
  TGlobalPages& g = *m_global;
  const TSettings& v = m_settings.Vars;

  LoadUsbPage();
  // Network.
  g.chkUseStunServer->setChecked(v.UseStunServer);
  g.txtStunServer->setText(Q(v.StunServer));
  g.chkUseStunServerDnsFallbackDomain->setChecked(v.UseStunServerDnsFallbackDomain);
  g.chkUseLocalSipPort->setChecked(v.UseLocalSipPort);
  g.spinLocalSipPort->setValue(v.LocalSipPort);
  g.chkUseLocalRtpPort->setChecked(v.UseLocalRtpPort);
  g.spinLocalRtpPort->setValue(v.LocalRtpPort);
  g.spinLocalRtpPortVideo->setValue(v.LocalRtpPortVideo);

  // Phone behaviour.
  for (const TBehaviourBox& b : kBehaviourBoxes) {
    QCheckBox* box = g.behaviour[b.name];
    box->setChecked(v.*b.value);
    // A hidden box still receives its value, so SaveGlobalPages can read all boxes alike and
    // writes a hidden setting back unchanged.
    box->setVisible(b.visible == nullptr || v.*b.visible);
  }
  g.chkStartWithWindows->setEnabled(v.AllowChangeStartWithWindows);
  // An entry that exists is written again, so it starts this program file.
  const fd::TProgramPlace place = fd::CurrentProgramPlace();
  if (fd::IsAutostartEnabled(place)) fd::SetAutostart(place, true);
  LoadStartWithWindows();
  // Called explicitly because setChecked emits nothing when a box already has the wanted state. If
  // all three boxes stay unchecked, no signal would have disabled the fields below them.
  UpdateControlStates();

  // Ring tones.
  g.txtRingUser->setText(FileName(v.UserRingWave));
  g.txtRingUser->setToolTip(v.UserRingWave.empty() ? QString() : Q(v.UserRingWave));
  QRadioButton* ring = v.RingToneIndex == 2   ? g.Radio_RingSys2
                       : v.RingToneIndex == 3 ? g.Radio_RingSys3
                       : v.RingToneIndex == 4 ? g.Radio_RingUser
                                              : g.Radio_RingSys1;
  // Any index other than 2, 3 or 4 selects tone 1. setChecked does not emit clicked, so loading
  // never starts or switches a preview.
  ring->setChecked(true);

  // Video.
  g.mediaTabs->widget(kVideoTab)->setEnabled(v.VideoEnabled);
  if (v.VideoEnabled) {
    g.video->LoadVideoSettings(v);
    UpdateVideoControls();
  }

  // Echo canceller: shown without being applied.
  {
    // Without the blockers the first setValue would run EchoCancellerChanged, which reads all
    // three controls and would store the not yet loaded position of the others over the real
    // settings.
    const QSignalBlocker b1(g.gbMediaAEC), b2(g.SliderAEC), b3(g.SliderAEC_Suppression);
    g.gbMediaAEC->setChecked(v.UseAEC);
    g.SliderAEC->setValue(-v.AEC_FilterValue);
    g.SliderAEC_Suppression->setValue(1001 - v.AEC_SuppressionValue);
  }
  // Taken from the slider and not from the settings, because the slider clamps: a stored 0 sets it
  // to 1 and the label reads -1, matching what is on screen. The labels need setting here since
  // the blocked signals did not do it.
  g.lblAEC_Level->setText(QString::number(-g.SliderAEC->value()));
  g.lblAEC_SuppressionLevel->setText(QString::number(1001 - g.SliderAEC_Suppression->value()));
}

// Moves the controls' values into Vars; writing them to the store is not done here. Echo canceller
// and autostart are absent because their own handlers have already applied them, and the video
// panel has SaveVideoSettings.
void TfrmSettingsEditor::SaveGlobalPages() {
  TGlobalPages& g = *m_global;
  TSettings& v = m_settings.Vars;
  // Network: the engine binds anew only for values that are in use.
  const TSettings before = v;
  v.UseStunServer = g.chkUseStunServer->isChecked();
  v.StunServer = g.txtStunServer->text().toStdString();
  v.UseStunServerDnsFallbackDomain = g.chkUseStunServerDnsFallbackDomain->isChecked();
  v.UseLocalSipPort = g.chkUseLocalSipPort->isChecked();
  v.LocalSipPort = g.spinLocalSipPort->value();
  v.UseLocalRtpPort = g.chkUseLocalRtpPort->isChecked();
  v.LocalRtpPort = g.spinLocalRtpPort->value();
  v.LocalRtpPortVideo = g.spinLocalRtpPortVideo->value();
  // Compares the copy made before with the new values, so it has to stand after the last network
  // field is assigned; a field set below this line would not be noticed.
  m_networkChanged = en::TAppCommands::NeedsNewBinding(before, v);

  for (const TBehaviourBox& b : kBehaviourBoxes) v.*b.value = g.behaviour[b.name]->isChecked();

  // Ring tones.
  if (v.UserRingWave != g.ringFileAtCreation && !v.UserRingWave.empty())
    if (fd::TAudioResources* sounds = m_context.sounds ? m_context.sounds() : nullptr)
      sounds->LoadUserRingWave(v.UserRingWave);
  // The four buttons share one parent, which makes them exclusive, so at most one test can hold.
  // The numbers are those LoadGlobalPages maps back to buttons.
  v.RingToneIndex = g.Radio_RingSys2->isChecked()   ? 2
                    : g.Radio_RingSys3->isChecked() ? 3
                    : g.Radio_RingUser->isChecked() ? 4
                                                    : 1;
}

// Puts every caption on in the current language and may be called again after each change. All
// pages, including the dialing rules and USB ones, must have been built, as their widgets are used
// without a test.
void TfrmSettingsEditor::ApplyGlobalLanguage() {
  TGlobalPages& g = *m_global;
  // Sets the caption of a page's first tab, which is enough for the pages that have a single one.
  // The media page has three and is handled through mediaTabs.
  const auto tab = [](QWidget* page, const char* ident) { InnerTabs(page)->setTabText(0, Text(ident)); };
  tab(m_pages[1], "tabLanguageSettings");
  tab(m_pages[3], "tabNetworkSettingsCommon");
  tab(m_pages[5], "GroupBoxVersionInfo");
  tab(m_pages[6], "tabAdvancedSettings");
  tab(m_pages[7], "strDialingRules");
  g.mediaTabs->setTabText(0, Text("tabAudio"));
  g.mediaTabs->setTabText(1, Text("tabVideo"));
  g.mediaTabs->setTabText(2, Text("GroupBoxAEC"));
  g.gbMediaAudioDevices->setTitle(Text("tabAudio"));
  g.gbMediaVideo->setTitle(Text("tabVideo"));
  g.gbMediaAEC->setTitle(Text("chkUseAEC"));
  g.gbMediaRingTones->setTitle(Text("GroupBoxRingTones"));
  g.gbPhoneBehavior->setTitle(Text("GroupBoxPhoneBehavior"));
  g.gbNetworkSettings->setTitle(Text("GroupBoxNetWorkCommon"));
  g.gbNetworkCommonHint->setTitle(Text("GroupBoxNetworkCommonHint"));
  g.gbVersionInfo->setTitle(Text("GroupBoxVersionInfo"));
  g.gbSelectLanguage->setTitle(Text("lblSelectLanguage"));
  g.gbDialingRulesMain->setTitle(Text("strDialingRules"));
  g.gbProviderPreConfig->setTitle(Text("lblProviderPreConfig"));
  g.chkUseStunServerDnsFallbackDomain->setText(Text("strAutomaticIpResolving"));
  g.chkStartWithWindows->setText(Text("chkStartWithWindows"));
  // Widgets whose object name is also the ident of their text. A label or button added here needs
  // no other code, provided both names agree exactly.
  static const char* const kNamed[] = {"btnActivateLanguage",
                                       "lblStunServer",
                                       "lblLocalSipPort",
                                       "lblLocalRtpPort",
                                       "lblLocalRtpPortVideo",
                                       "lblLocalRtpPortDefault",
                                       "lblLocalRtpPortVideoDefault",
                                       "lblNetworkCommonHint",
                                       "lblAEC_Volume",
                                       "lblAEC_Suppression",
                                       "chkUseStunServer",
                                       "chkUseLocalSipPort",
                                       "chkUseLocalRtpPort",
                                       "Radio_RingSys1",
                                       "Radio_RingSys2",
                                       "Radio_RingSys3",
                                       "Radio_RingUser"};
  for (const char* name : kNamed) {
    // A name that is not found gives null, both casts then give null too, and the entry is passed
    // over. QAbstractButton covers push buttons, check boxes and radio buttons alike.
    QWidget* w = findChild<QWidget*>(name);
    if (auto* label = qobject_cast<QLabel*>(w))
      label->setText(Text(name));
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
      button->setText(Text(name));
  }
  for (const TBehaviourBox& b : kBehaviourBoxes) g.behaviour[b.name]->setText(Text(b.name));
  // The end labels alternate in the array: 0 and 2 are the left ends and get the minimum text, 1
  // and 3 the right ends and get the maximum.
  for (int i = 0; i < 4; ++i) g.aecEnds[i]->setText(Text(i % 2 ? "strMax" : "strMin"));
  ApplyUsbLanguage();
  g.audio->ApplyLanguage();
  g.video->ApplyLanguage();
  // The list is filled only when language choice is enabled; otherwise this method leaves it as it
  // is.
  if (m_settings.Vars.LanguageEnabled) FillLanguageList();
  g.TreeDialingRules->headerItem()->setText(0, "[?????] 123456789");
  g.TreeDialingRules->headerItem()->setText(2, "[?????]");
  FitDialingRulesColumns(g.TreeDialingRules);
  // The legend in the page's own size and colour (a fixed 7 px face drew
  // strokes too thin to reach the text's contrast), in a fixed-pitch font.
  g.lblDialingRulesHint->setText(
      "<html><tt><b>X</b> = \"0\" - \"9\"<br><br><b>Z</b> = \"1\" - \"9\"<br><br>"
      "<b>N</b> = \"2\" - \"9\"</tt></html>");
}

}  // namespace quorix::ui
