#pragma once
// The settings dialog: a modeless window with a navigation column and a
// work space of pages. Account values are edited in copies held by the
// dialog and written only by OK; the engine then re-registers the accounts
// whose connection values changed.
#include <QDialog>
#include <QIcon>
#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quorix/engine/accounts.h"
#include "quorix/foundation/listeners.h"
#include "quorix/ui/media_panels.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QAction;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTreeWidget;
class QWidget;

namespace quorix::foundation {
class TAudioResources;
class TIniTable;
class TSettingsModel;
class TMyAnnouncements;
class TMyNewAudioSettings;
}  // namespace quorix::foundation

namespace quorix::engine {
class TUSBManager;
}

namespace quorix::ui {

class TfrmSettingsEditor;
class TAnnouncementsPage;
struct TGlobalPages;
struct TUsbPage;

// What the dialog reads and where OK and Cancel go; the program's root
// fills it. An empty function stands for a part that does not exist.
struct TSettingsDialogContext {
  explicit TSettingsDialogContext(foundation::TSettingsModel& s) : settings(s) {}
  foundation::TSettingsModel& settings;
  // The live accounts and the announcements (either may give none).
  std::function<engine::TAccountManager*()> accounts;
  std::function<foundation::TMyAnnouncements*()> announcements;
  // Writes the announcements to their file (every change of the list).
  std::function<void()> saveAnnouncements;
  // The sound devices and levels (the previews play on the ring device).
  std::function<foundation::TMyNewAudioSettings*()> audio;
  // OK after the values were checked, and Cancel. Without them the dialog
  // closes itself (and OK saves it: SaveAndCloseSettingsDialog).
  std::function<void(TfrmSettingsEditor& dialog)> ok;
  std::function<void(TfrmSettingsEditor& dialog)> cancel;
  // The ring tones and the user's ring file.
  std::function<foundation::TAudioResources*()> sounds;
  // The provider templates (an INI table).
  std::function<const foundation::TIniTable*()> providers;
  // Switches the program's language, keeping what runs.
  std::function<void(int lcid)> selectLanguage;
  // The devices, the camera and the echo canceller.
  TMediaContext media;
  // The USB handsets' manager (none: the USB page lists nothing).
  std::function<engine::TUSBManager*()> usbDevices;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("sounds", bool(sounds));
    f("providers", bool(providers));
    f("selectLanguage", bool(selectLanguage));
    f("accounts", bool(accounts));
    f("announcements", bool(announcements));
    f("saveAnnouncements", bool(saveAnnouncements));
    f("audio", bool(audio));
    f("ok", bool(ok));
    f("cancel", bool(cancel));
    f("usbDevices", bool(usbDevices));
  }
};

// The codec rows of a ranking: the ids of the default ranking in order,
// each unchecked; then every id of the ranking, counted from 0, is checked
// (or unchecked when written negative) and moved to its position. Ids
// without a row are passed over but still counted.
struct TCodecRow {
  int id;
  bool checked;
  bool operator==(const TCodecRow&) const = default;
};
std::vector<TCodecRow> RankCodecRows(const std::string& ranking, const std::string& defaults);
// Rows back to a ranking text: unchecked ids negative, blank-separated.
std::string CodecRowsToRanking(const std::vector<TCodecRow>& rows);
// ProxyName; else "user@realm" when both are set; else empty.
std::string AccountLabel(const engine::TAccountSettings& record);
// The account list's row: "<prefix> <number> - <label>", the number as
// people count (AccountNumber).
QString AccountRowText(const QString& prefix, const engine::TAccountSettings& record);

// One page the dialog can show, in the order of its navigation: a tab of
// an account (slot >= 0) or of a global page (slot -1).
struct TPagePlace {
  int page;
  int tab;
  int slot;
  bool operator==(const TPagePlace&) const = default;
};
// The place step (+1 or -1) away from now, round the ends; a place not in
// the list steps to the first (forward) or the last (backward) place. -1
// for an empty list.
int StepPagePlace(const std::vector<TPagePlace>& places, const TPagePlace& now, int step);
// The row of a page list the user chose (its selected row), -1 with none:
// the row Qt makes current as the list takes the focus is not chosen.
int SelectedRow(const QListWidget* list);

class TfrmSettingsEditor : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kPageCount = 9;
  // Where the dialog opens when the accounts are hidden.
  static constexpr int kAnnouncementsPage = 4;

  // Without live accounts only the store is written.
  explicit TfrmSettingsEditor(TSettingsDialogContext context, QWidget* owner = nullptr);
  ~TfrmSettingsEditor() override;

  void LoadSettings();
  // Input the engine cannot use: a message naming the slot and the field,
  // that slot shown, and false.
  bool CheckSettings();
  void SaveSettings();
  bool NetworkChanged() const { return m_networkChanged; }
  void ApplyLanguage();
  // A closed dialog waiting to be freed follows no language change and no
  // program event: what it shows may be gone by then.
  void StopFollowing();

  void ShowWorkPage(int page, int tab, bool force);
  // Every page in the navigation's order, each tab of a page its own, and
  // the one shown; Ctrl+Tab and Ctrl+Page Down step forward, Ctrl+Shift+Tab
  // and Ctrl+Page Up back.
  std::vector<TPagePlace> PagePlaces() const;
  TPagePlace ShownPagePlace() const;
  void StepPage(int step);
  void ShowAccount(int slot);
  int CurrentAccount() const { return m_currentAccount; }
  engine::TAccountSettings* CurrentAccountRecord();
  const std::vector<engine::TAccountSettings>& AccountRecords() const { return m_records; }
  void ClearAccount();
  // "Clear account" asks first; Yes clears.
  void AskClearAccount();
  void FillAccountList();
  void UpdateAccountIcon(int slot);
  void UpdateAccountListText(const engine::TAccountSettings& record);
  void UpdateVoiceMailControls();

  void ShowCodecRanking(const engine::TAccountSettings& record);
  void StoreCodecRanking(engine::TAccountSettings& record);
  void UpdateCodecButtons();

  // The rows' state images: off, on but not registered, registered.
  const std::array<QIcon, 3>& ProxyStateIcons() const { return m_stateIcons; }

  QPushButton* btnOK;
  QPushButton* btnCancel;
  // Page 4, the answering machine's announcements.
  TAnnouncementsPage* AnnouncementsPage() const { return m_announcementsPage; }
  TSettingsDialogContext& Context() { return m_context; }

  // The global pages (language, media, network, version, phone behaviour,
  // dialing rules) and their steps of loading and saving.
  static constexpr int kMediaPage = 2, kVideoTab = 1;
  void LoadGlobalPages();
  void UpdateControlStates();
  // Video controls only while no connected call carries video.
  void UpdateVideoControls();
  void FillLanguageList();
  void ActivateLanguage();
  void FillVersionInfo();
  void FillProviderList();
  void MarkRequiredFields(bool username, bool password, bool authUser, bool displayName);
  void ApplyProviderTemplate();
  void ApplyUserRingToneAvailability();
  void PreviewSelectedRingTone();
  // The tone the preview plays (1..4), 0 when none plays.
  int RingPreviewTone() const;
  void UpdateDialingRulesPreview();
  TAudioPanel* AudioPanel() const;
  TVideoPanel* VideoPanel() const;

  // The USB page: the handsets' plug-ins, applied at once.
  static constexpr int kUsbPage = 8;
  void FillUsbDevices();

 signals:
  // OK saved the settings (after the accounts were written).
  void SettingsSaved();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FormCreate();
  void BuildAccountPage();
  QWidget* BuildAccountMainTab();
  QWidget* BuildAccountVoiceMailTab();
  QWidget* BuildAccountAdvancedTab();
  void ConnectAccountControls();
  void AccountStuffChanged(QObject* sender);
  // A "host:port" server: the port moves into the port box.
  void TakePortFromServerText();
  void ShowServerProblem();
  void BuildGlobalNavigation();
  void BuildAccountNavigation();
  // The navigation as wide as designed, or as its page names need.
  void FitNavigation();
  // The account group that fits the slots (one: its pages; more: the
  // account list, its rows as high as the font needs).
  void ShowNavigationGroups();
  void GlobalNavLinkClick(int page);
  void AccountNavLinkClick(int tab);
  // The navigation's rows follow the page shown (without acting again).
  void SyncNavigation(int page);
  // A row the user selected in a page list shows its page; a list that only
  // takes the focus shows nothing new.
  void NavRowSelected(QListWidget* list);
  // Down or Up in a page list with no row selected selects the row the
  // focus is on; true when the key was taken.
  bool NavListKey(QListWidget* list, QKeyEvent* key);
  void ShowPagePlace(const TPagePlace& place);
  void lbProxySelectChange();
  void MoveCodecRow(int delta);
  void SetDefaultRanking(bool broadband);
  void SaveAccounts();
  void FillAnnouncements(const engine::TAccountSettings& record);
  int MaxProxies() const;
  static void ProgramEventListener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param);
  void BuildGlobalPages();
  void ApplyGlobalLanguage();
  void SaveGlobalPages();
  void SaveVideoSettings();
  QWidget* BuildLanguagePage();
  QWidget* BuildMediaPage();
  QWidget* BuildNetworkPage();
  QWidget* BuildVersionPage();
  QWidget* BuildAdvancedPage();
  QWidget* BuildDialingRulesPage();
  QWidget* BuildProviderGroup(QWidget* parent);
  void LoadDialingRules();
  void SaveDialingRules();
  void ToggleRingPreview(int tone);
  // Opens the file dialog and returns; a file chosen there is taken by
  // TakeUserRingFile while this dialog still lives.
  void ChooseUserRingFile();
  void TakeUserRingFile(const QString& path);
  void ClearUserRingFile();
  void EchoCancellerChanged();
  void StartWithWindowsClicked(bool on);
  void LoadStartWithWindows();
  QWidget* BuildUsbPage();
  void ApplyUsbLanguage();
  void LoadUsbPage();
  engine::TUSBManager* UsbManager() const;
  void StoreActiveUsbDevice();
  void TreeUSBItemChecked(int row);
  void TreeUSBDblClick();
  void btnUsbActivateDeactivateClick();
  void btnUsbConfigClick();
  void btnUsbHelpClick();
  void chkUsbAllowRingClick();

  TSettingsDialogContext m_context;
  foundation::TSettingsModel& m_settings;
  std::array<QWidget*, kPageCount> m_pages{};
  std::vector<engine::TAccountSettings> m_records;
  int m_currentAccount = -1;
  // Accounts whose "Account active" the user chose here: typing a new
  // account in switches it on only where the user has not.
  std::set<const engine::TAccountSettings*> m_activeChosen;
  bool m_networkChanged = false;
  bool m_listening = false;
  int m_languageObserver = 0;
  QString m_proxyText;
  std::array<QIcon, 3> m_stateIcons;

  // Frame.
  QWidget* ExplorerBarNav;
  QGroupBox* ExplorerBarGroupSingleAccount;
  QGroupBox* ExplorerBarGroupMultiAccount;
  QGroupBox* ExplorerBarGroupAdvancedSettings;
  // The page lists: a Tab stop each, worked with the arrow keys.
  QListWidget* lbAccountPages;
  QListWidget* lbGlobalPages;
  QListWidget* lbProxySelect;
  QStackedWidget* PageControlWorkSpace;
  QTabWidget* m_accountTabs;

  // Account page.
  QGroupBox* gbAccountProxy;
  QGroupBox* gbAccountCredentials;
  QComboBox *cmbAccountActive, *cmbAccountPeer2Peer, *cmbAccountAnonymous, *cmbAccountUseLocalIP,
      *cmbAccountUseDNS, *cmbAccountPlayRingBack, *cmbAccountDTMF;
  QLineEdit *txtAccountProxyName, *txtAccountDomainRealm, *txtAccountProxyServer, *txtAccountOutboundProxy,
      *txtAccountDisplayname, *txtAccountUsername, *txtAccountPassword, *txtAccountAuthUser;
  QSpinBox *spinAccountProxyPort, *spinAccountOutboundProxyPort;
  QLabel *lblAccountUsername, *lblAccountPassword, *lblAccountAuthUser, *lblAccountDisplayname,
      *lblAccountAnonymous;
  QWidget* PanelClearAccount;
  QPushButton* btnClearAccount;
  QGroupBox* gbAccountVoiceMail;
  QGroupBox* gbCheckVMURL;
  QSpinBox *spinVoiceMailStartAfterSeconds, *spinRecordDuration;
  QLabel *lblVM_StartAfterSeconds, *lblVM_StartAfterSeconds_Seconds, *lblVMForwardURL, *lblAnnouncementSchema,
      *lblRecordDuration;
  QRadioButton *radioUseRemoteMailBox, *radioUseLocalMailBox;
  QLineEdit *txtVoiceMailForwardURL, *txtCheckVoiceMailURL;
  QComboBox* cmbAnnouncementSchema;
  QGroupBox* gbAccountAudioCodecs;
  QTreeWidget* TreeAccountAudioCodecRank;
  QPushButton *btnAccountAudioCodecRankUp, *btnAccountAudioCodecRankDown, *btnAccountAudioCodecsDefault;
  QMenu* ElPopupMenu1;
  QAction *mnu_aac_broadband, *mnu_aac_narrowband;
  QLabel* lblAccountsAdvHint;
  // Under the domain: what an empty one means; under the server: why its
  // text names no registrar (hidden while it does).
  QLabel *lblAccountDomainHint, *lblAccountServerProblem;

  TAnnouncementsPage* m_announcementsPage = nullptr;
  std::unique_ptr<TGlobalPages> m_global;
  std::shared_ptr<TUsbPage> m_usb;
};

// Opens the settings dialog, or brings the open one to the front. Refused
// (null, logged) while \System\SettingsEnabled is off. OK checks the values,
// then runs the context's ok; Cancel its cancel. The program reaches this
// through the engine's settings command, which holds the gate for every way
// in.
TfrmSettingsEditor* OpenSettings(const TSettingsDialogContext& context, QWidget* owner = nullptr);
// OK without an engine to do it: the dialog closes, its values are saved
// and so is the settings file. True when a network value changed.
bool SaveAndCloseSettingsDialog(TfrmSettingsEditor& dialog);
// Hides the dialog at once and frees it shortly after; it is no longer the
// open one.
void CloseSettingsDialogLater(TfrmSettingsEditor* dialog);
// The dialog that is open, if any.
TfrmSettingsEditor* OpenSettingsDialog();

}  // namespace quorix::ui
