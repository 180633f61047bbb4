#pragma once
// The phone window: display, line buttons, function buttons, dial pad with
// level bars and volume sliders, dial edits, tabs, status bar and menu. It
// holds no telephony: user actions leave it as signals (wired to the
// engine's commands) and the engine refreshes it from a snapshot on every
// tick. Controls carry their names as object names.
#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/message_window.h"
#include "quorix/foundation/listeners.h"
#include "quorix/ui/bmp_progress_bar.h"
#include "quorix/ui/phone_lists.h"
#include "quorix/ui/phone_view_state.h"

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSlider;
class QTabWidget;
class QToolButton;
class QWidget;

namespace quorix::foundation {
class TMyRegistry;
class TNewResources;
struct TMyWindowMessage;
}  // namespace quorix::foundation

namespace quorix::engine {
class TsmsManager;
}

namespace quorix::ui {
class TfrmVideo;
struct TVideoWindowSkin;
}  // namespace quorix::ui

namespace quorix::ui {

struct TPhoneWindowContext {
  QString title;  // the application title
  // Snapshot and commands; the window does nothing with the engine without.
  TPhoneCommands* commands = nullptr;
  // Logo, flags and icons; none: the window shows no pictures.
  const foundation::TNewResources* resources = nullptr;
  // Menu switches.
  bool wizardMenuEnabled = true;   // \Media\Wizard\ MenuEnabled
  bool settingsEnabled = false;    // \System\ SettingsEnabled
  bool updatesEnabled = false;     // \Updates\ Enabled
  bool languageEnabled = false;    // \System\ LanguageEnabled
  // The languages in force (the settings may change them); empty: 1033.
  std::function<int()> currentLcid;
  std::function<int()> defaultLcid;
  std::string countryIndex;  // \GUI\ CountryIndex; empty for none
  // Hooks to the dialogs and the program; empty: the command does nothing.
  std::function<void()> showSettings;
  std::function<bool()> settingsShowing;
  std::function<void(int lcid)> selectLanguage;
  // The dial country changed: its ISO code and dial codes.
  std::function<void(const std::string& iso, const std::string& dialCodes)> dialCountryChanged;
  // The about box: the store holding "\GUI\Graphics\" about_version_y
  // (none: the default height) and the SIP library whose version it shows.
  foundation::TMyRegistry* graphicsSettings = nullptr;
  std::string sipLibraryFile;
  // Short messages: the settings store whose \SMS\ key holds the service's
  // address lists (read once, at creation); none: no addresses.
  foundation::TMyRegistry* smsSettings = nullptr;
  // The Contacts, Calls and Recordings tabs (their hooks are listed on
  // their own).
  TPhoneListsContext lists;

  // Every hook by name, and whether it is set.
  template <class F>
  void ForEachHook(F&& f) const {
    f("currentLcid", bool(currentLcid));
    f("defaultLcid", bool(defaultLcid));
    f("showSettings", bool(showSettings));
    f("settingsShowing", bool(settingsShowing));
    f("selectLanguage", bool(selectLanguage));
    f("dialCountryChanged", bool(dialCountryChanged));
    f("smsSettings", smsSettings != nullptr);
  }
};

class TSmsTab;
class TfrmAbout;
class TfrmCountrySelector;

// Picture pairs of the line buttons.
enum class TLinePictures { Default, Green, Red, Blue };

// Percent of full scale (32766), halves rounded to even as the level bars
// show it.
int LevelPercent(int level);
// An elapsed time in the date-time format of the language texts: h, hh,
// n, nn (m, mm after an hour), s, ss, z, zzz, text in quotes passed through.
QString FormatElapsedTime(const QString& format, int64_t ms);

// The phone text that says why a login failed, from the registrar's
// answer: wrong credentials, refused, an unknown user; null for a code
// without one of its own (the status line then shows the code alone).
const char* LoginFailureIdent(int statusCode);

class TfrmGUI : public QMainWindow {
  Q_OBJECT

 public:
  // Self-posted messages.
  static constexpr uint32_t kMsgAudioLevels = 1028;
  static constexpr uint32_t kMsgMenuCommand = 1121;
  static constexpr uint32_t kMsgLanguageSelected = 1122;
  // Dial-pad and hook tags.
  static constexpr int kTagHookOn = 102;
  static constexpr int kTagHookOff = 103;
  static constexpr int kTagDigit1 = 116;
  static constexpr int kTagDigit0 = 125;
  static constexpr int kTagPound = 126;
  static constexpr int kTagStar = 127;
  static constexpr int kMicroMax = 201;
  static constexpr int kSpeakerMax = 101;
  // Refreshes a display message lasts.
  static constexpr int kMessageRefreshes = 21;
  // The Phone menu: its head, the switches and the dial country.
  static constexpr int kTagPhone = 22;
  static constexpr int kTagDialCountry = 33;

  explicit TfrmGUI(TPhoneWindowContext context, QWidget* parent = nullptr);
  ~TfrmGUI() override;
  const TPhoneWindowContext& Context() const { return m_ctx; }

  // What the engine asks of its phone view (through the adapter).
  void RefreshPhoneView();
  void ShowDisplayMessage(const QString& text);
  bool DisplayMessageShowing() const { return !m_message.isEmpty(); }
  void ShowAudioLevels(int speaker, int microphone);
  // Shown and not minimised: what the user can see is worth drawing.
  bool Seen() const;
  void ShowPhone();

  void ApplyLanguage();
  void BuildMainMenu();
  void BuildLanguageMenu();
  // An empty code is no country: numbers are dialled as typed and the
  // phone asks for the country.
  void SetDialCountryByCode(const std::string& iso);
  static constexpr int kNoCountry = -2;
  void SetDialCountry(int flagIndex);
  void MenuCommand(int tag);
  // Safe from any thread: the levels reach the window on its thread.
  void PostAudioLevels(int speaker, int microphone);
  int CurrentLcid() const;

  // The short-message service the window owns, and its tab.
  engine::TsmsManager* SmsManager() const { return m_sms.get(); }
  TSmsTab* SmsTab() const { return TabSheetSMS; }
  // The Contacts, Calls and Recordings tabs and the player bar.
  TPhoneLists* Lists() const { return m_lists; }
  // The voice-mail label of the status bar is emptied.
  void ClearMWIInfo();
  // The service's user name; the window sets it itself when account 0
  // registers or stops being registered.
  void SetSmsUserName(const std::string& name);

  TLinePictures LinePictures(int line) const;
  const QString& DisplayMessage() const { return m_message; }
  QAction* MenuItem(int tag) const;
  QMenu* LanguageMenu() const { return m_languageMenu; }
  // The dial-country list, opened under the flag of either country panel,
  // and the about box (Help > About).
  // The country list and the about box once first opened; null before.
  TfrmCountrySelector* CountrySelector() const { return m_countrySelector.get(); }
  void OpenCountrySelector(QWidget* under);
  TfrmAbout* AboutBox() const { return m_about.get(); }
  void ShowAbout();

  // The skin file: its video-window part goes to the video window, the
  // phone window keeps its own look. Read again with every language; a
  // missing or damaged file leaves the video window unskinned (still true).
  bool LoadSkin(const std::string& fileName);
  void ApplySkin(const TVideoWindowSkin& skin);
  // The video window the skin goes to (and gets at once when one was
  // read); none: the skin is only read.
  void SetVideoWindow(TfrmVideo* window);

 signals:
  void OnHideWindow();
  // Shown again, or restored from minimised.
  void OnBackInSight();
  // The window became the active window.
  void OnActivate();
  void OnShowSettings();
  void OnLineClick(int line);
  void OnHangUp();
  void OnOffHook();
  void OnHelp();
  void OnToggleDND();
  void OnToggleLoudspeaker();
  void OnToggleAutoAnswer();
  void OnToggleAutoConference();
  void OnToggleMute();
  void OnToggleConference();
  void OnToggleRecord();
  void OnTransfer();
  void OnBanCaller();
  void OnRedial();
  void OnPhoneVolumeChanged(int microphone, int speaker);
  void OnKeypadKey(QChar key);
  void OnPopupMenu();
  // The video button.
  void OnShowVideo();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The feature switches and function buttons as entries of the Phone
  // menu, with their keys: every switch is reached without a mouse.
  struct TFeatureItem {
    int tag;
    const char* ident;     // text in PhoneAdvanced
    int key;               // its shortcut (0: none of its own)
    const char* shownKey;  // a key the engine's table handles, shown only
    QPushButton* TfrmGUI::*button;
    void (TfrmGUI::*signal)();
  };
  static const std::vector<TFeatureItem>& FeatureItems();
  void SyncFeatureMenu(const TPhoneViewState& s);
  // The display's and the dial fields' colours from the palette, again at
  // each change of it.
  void ApplyPaletteColours();
  QString DialFieldStyle(bool demand) const;
  void CreateControls();
  QWidget* CreateDisplay();
  QWidget* CreatePhoneTab();
  QWidget* CreateBottomPanel();
  void CreateStatusBar();
  void ConnectCommands();
  QWidget* CreateVideoToolBar(QWidget* tab);
  void ApplyVideoLanguage();
  void SkinButtonClick(int tag);
  void MainMenuItemClick(QAction* item);
  void ToolsMenuOpening();
  void HandleMessage(foundation::TMyWindowMessage& m);
  static void EventListener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param);
  void AccountStateChanged(int slot);
  void SliderMoved();
  QPixmap FlagPicture(int index) const;

  // Refresh steps.
  void UpdateGauges(const TPhoneViewState& s);
  void UpdateLineButtons(const TPhoneViewState& s);
  void UpdateDisplay(const TPhoneViewState& s);
  QString StatusLineText(const TPhoneViewState& s) const;
  QString MainDisplayText(const TPhoneViewState& s);
  QString CallInfoText(const TPhoneViewState& s) const;
  void UpdateSpecialButtons(const TPhoneViewState& s);
  void SyncVolumeSliders(const TPhoneViewState& s);
  void SetLinePictures(int line, TLinePictures pictures);
  static void SetIfChanged(QLabel* label, QString& last, const QString& text);

  TPhoneWindowContext m_ctx;
  QxWindow m_postWindow = 0;
  int m_languageObserver = 0;
  // The video window and the skin file it is dressed from.
  QToolButton* ToolButtonShowVideo = nullptr;
  QPointer<TfrmVideo> m_videoWindow;
  std::string m_skinFile;

  // Display.
  QLabel* Image18;
  QLabel* lblDisplayStatus;
  QLabel* lblDisplayMain;
  QLabel* lblDisplayCallInfo;
  std::array<QPushButton*, 6> LineButtons{};
  std::array<TLinePictures, 6> m_linePictures{};
  QWidget* PanelFnButtons;
  QPushButton* chkAA;
  QPushButton* chkDND;
  QPushButton* chkMute;
  QPushButton* btnTransfer;
  QPushButton* chkConf;
  QPushButton* chkAC;
  QPushButton* chkRECORD;
  QPushButton* chkLoud;
  QPushButton* btnBan;
  QPushButton* btnRedial;
  // Tabs and the phone tab.
  QTabWidget* PageControlMain;
  QWidget* TabSheetPhone;
  QWidget* PanelCountry;
  QWidget* PanelDirectDial;
  QWidget* PanelDialPad;
  QLabel* lblSelectCountry;
  QLabel* ImageFlag1;
  QLabel* lblCountry1;
  QLabel* lblCountryCode1;
  QLabel* lblEnterPhoneNumber;
  QLineEdit* ElEdit1;
  TMyBmpProgressBar* LevelMicro;
  TMyBmpProgressBar* LevelSpeaker;
  QSlider* SliderMicro;
  QSlider* SliderSpeaker;
  QWidget* PanelAudioPlayer;
  // Short messages.
  std::unique_ptr<engine::TsmsManager> m_sms;
  TSmsTab* TabSheetSMS = nullptr;
  TPhoneLists* m_lists = nullptr;
  bool m_firstShowDone = false;
  bool m_listening = false;
  // Bottom panel and status bar.
  QWidget* PanelBottom;
  QWidget* PanelPhoneHookButtons;
  QWidget* PanelDialInputBottom;
  QPushButton* btnHookON;
  QPushButton* btnHookOFF;
  QLabel* ImageFlag2;
  QLineEdit* ElEdit2;
  QLabel* lblOnlineUserAccount;
  QLabel* lblMWIInfo;
  QLabel* lblCodec;
  // Menu.
  QMenu* m_languageMenu = nullptr;

  // Texts applied from the language tables.
  QString Text(const char* ident) const;
  QHash<QString, QString> m_texts;  // section Phone
  QString m_dialDemand;
  QString m_enterPhoneNumberFormat;
  QString m_noCountry;
  int m_flagIndex = kNoCountry;
  std::unique_ptr<TfrmCountrySelector> m_countrySelector;
  std::unique_ptr<TfrmAbout> m_about;
  void CreateSmallWindows();
  TfrmCountrySelector& MadeCountrySelector();
  TfrmAbout& MadeAboutBox();
  void ApplySmallWindowsLanguage();
  // Last shown texts.
  QString m_lastStatus, m_lastMain, m_lastCallInfo, m_lastCodec;
  // The last levels told, shown when the window comes back.
  int m_speakerLevel = 0, m_microphoneLevel = 0;
  // Brings back what was not drawn while the window was out of sight: the
  // meters (a hidden window's display waits for the engine's next refresh,
  // as it always did), and the display too after a minimised spell.
  enum class TCatchUp { Levels, LevelsAndDisplay };
  void CatchUpOnView(TCatchUp what);
  // Display message and the blink cycles.
  QString m_message;
  int m_messageCounter = 0;
  int m_lineBlinkCounter = 3;
  bool m_lineBlinkPhase = false;
  int m_recordBlinkCounter = 0;
  bool m_recordBlinkPhase = false;
  bool m_slidersArmed = false;
  // A minimise was reported; window managers may report it again before
  // the window is shown or active once more.
  bool m_minimiseReported = false;
  // The controls stand: a palette change recolours them.
  bool m_controlsCreated = false;
};

}  // namespace quorix::ui
