#pragma once
// The history and contacts window: the contact cards (a card and a list
// view, letter tabs, a navigator, dialling from an account), the call
// records (five filters, row colours, missed calls in bold, calling back),
// the voice mailboxes of the registered accounts, the banned numbers, and
// the recordings and voice messages of the recording folder with a player.
// It works on the engine's tables and reaches the rest of the program
// through its context; it lives as long as the engine's parts and closing
// it only hides it.
#include <QColor>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/listeners.h"
#include "quorix/ui/banned_dialog.h"
#include "quorix/ui/player_bar.h"

class QAction;
class QComboBox;
class QDataWidgetMapper;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QSortFilterProxyModel;
class QStackedWidget;
class QTabBar;
class QTabWidget;
class QTableView;
class QToolBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace quorix::engine {
class TDataTableModel;
class TEngineDatasets;
class TMyAudioStream;
}  // namespace quorix::engine

namespace quorix::ui {

// An account slot's settings record as the account combo needs it.
struct TAccountRecord {
  int slot = 0;
  bool enabled = false;
  std::string proxyName, userName, server;
};
// A slot's account as the mailbox list needs it.
struct TMailboxInfo {
  int slot = 0;
  bool registered = false;
  std::string title;
  int newMessages = 0, oldMessages = 0;
};

struct TCallHistoryWindowContext {
  QString title;  // the application title
  // The tables, the call history and recording lists and their deletes.
  engine::TEngineDatasets* datasets = nullptr;
  TBannedListAccess banned;
  // The pages shown (\GUI\CallHistoryWindow\, and \System\ AllowRecording
  // for the recordings), and the player's buttons.
  bool showContacts = true, showCallHistory = true, showMWI = true, showBanned = true, allowRecording = true;
  bool showAMControl = true;
  // The settings records of the usable slots, in slot order.
  std::function<std::vector<TAccountRecord>()> accounts;
  // The accounts of the usable slots, in slot order.
  std::function<std::vector<TMailboxInfo>()> mailboxes;
  // The slot's mailbox number (its voice-mail settings); empty: none.
  std::function<std::string(int slot)> mailboxNumber;
  // Dials target on exactly that slot (no "#n" prefix is read).
  std::function<void(const std::string& target, int slot)> makeCall;
  // The ring device the player plays on.
  std::function<int()> ringDevice;

  template <class F>
  void ForEachHook(F&& f) const {
    f("accounts", bool(accounts));
    f("mailboxes", bool(mailboxes));
    f("mailboxNumber", bool(mailboxNumber));
    f("makeCall", bool(makeCall));
    f("ringDevice", bool(ringDevice));
  }
};

// "Name" or "user@server" of a settings record, as the account combo shows it.
std::string AccountComboText(const TAccountRecord& record);
// A duration (days): "m:ss", or "h:mm:ss" from an hour on (whole days
// count as hours).
QString CallDurationText(double days);
// The number a call record is called back on: the remote party's number
// in brackets when it has one, "+" as "00", an address kept whole. Empty:
// nothing to call.
std::string CallBackNumber(const QString& remoteParty);

class TfrmCallHistoryContacts : public QWidget {
  Q_OBJECT

 public:
  enum TPage { pgContacts = 0, pgCallHistory, pgMWI, pgBanned, pgRecordings };
  // Filters of the call records: all, incoming, outgoing, missed, not reached.
  enum THistoryFilter { hfAll = 0, hfIncoming, hfOutgoing, hfMissed, hfNotReached };
  // Entries of the recordings list.
  enum TRecordingKind : uint8_t { rkRecording = 1, rkVoiceMessage = 2 };
  static constexpr int kKindRole = Qt::UserRole;
  static constexpr int kFileRole = Qt::UserRole + 1;
  static constexpr int kDateRole = Qt::UserRole + 2;
  static constexpr int kSlotRole = Qt::UserRole + 3;
  static constexpr int kPictureRole = Qt::UserRole + 4;
  // The 28 letter tabs: "*", "123", "A".."Z".
  static constexpr int kLetterTabs = 28;
  static constexpr int kVolumeMax = 100;

  // The call rows' colours.
  static QColor RowColour(int callTypeInt, bool connected);

  explicit TfrmCallHistoryContacts(TCallHistoryWindowContext context, QWidget* parent = nullptr);
  ~TfrmCallHistoryContacts() override;

  // What the engine asks of the window.
  void ShowCallHistoryContacts(bool contactsPage);
  void ApplyLanguage();
  void RefreshBannedList();
  void RefreshAccounts();
  void AddAudioFile(const QString& fileName);
  void RemoveAudioFile(const QString& fileName);
  void RefreshAudioFiles();

  // Contacts.
  void SetLetterFilter(int tab);
  // 0 the card view, 1 the list view.
  void SetContactView(int tab);
  void RefreshAccountCombo();
  void RefreshPhoneNumbers();
  void DialContact();
  // The contact the views show (row of the contacts table), -1 for none.
  int CurrentContact() const;
  void SelectContact(int tableRow);
  // Call records.
  void SetHistoryFilter(int tab);
  void FocusNewestCall();
  void DialFocusedCall();
  // The call record the grid shows focused (row of the table), -1 for none.
  int FocusedCall() const;
  void FocusCall(int tableRow);
  // Mailboxes and banned numbers.
  void RebuildMailboxes();
  void CallVoiceMailbox();
  void DeleteBannedEntry();
  // Recordings and the player.
  void PlaySelectedRecording();
  void PlayFocusedVoiceMessage();
  void PlayClicked();
  void DeleteClicked();
  void StopPlayer();
  const QString& LoadedFile() const { return m_loadedFile; }
  const QString& PlayingFile() const { return m_playingFile; }
  engine::TMyAudioStream& Player() { return *m_player; }

  // Pages and controls, by their names.
  QTabWidget* PageControl;
  QWidget* TabSheetContacts;
  QWidget* TabSheetCallHistory;
  QWidget* TabSheetMWI;
  QWidget* TabSheetBanned;
  QWidget* TabSheetRecordings;
  QTabBar* TabControlLetters;
  QTabBar* TabControlViews;
  QStackedWidget* ContactViews;
  QWidget* CardView;
  QLabel* lblCardDesignation;
  QTableView* GridContactsList;
  QToolBar* NavigatorContacts;
  QComboBox* cmbAccounts;
  QComboBox* cmbNumbers;
  QPushButton* btnDial;
  QTabBar* TabControlFilter;
  QTableView* GridCallHistory;
  QToolBar* NavigatorCallHistory;
  QAction* navCallBack;
  QAction* navDeleteCall;
  QTreeWidget* ListViewMWI;
  QPushButton* btnCallMWI;
  QTreeWidget* ListViewBanned;
  QPushButton* btnDeleteBanned;
  QTreeWidget* ListViewRecordings;
  QWidget* PanelPlayer;
  QWidget* PanelPlayerButtons;
  QToolButton* btnPlay;
  QToolButton* btnStop;
  QToolButton* btnDelete;
  QLabel* lblProgress;
  QSlider* TrackBarPosition;
  QSlider* TrackBarVolume;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* CreateContactsPage();
  QWidget* CreateCallHistoryPage();
  QWidget* CreateMailboxPage();
  QWidget* CreateBannedPage();
  QWidget* CreateRecordingsPage();
  QWidget* CreatePlayer();
  void ApplyPageVisibility();
  // The calls' time columns as wide as their times in the language's
  // format (an unseen missed call's bold too).
  void FitTimeColumns();
  void ContactNavigate(QAction* action);
  void CallNavigate(QAction* action);
  void ContactRowChanged();
  void CallRowChanged();
  void SetRecordingCaption(QTreeWidgetItem* item);
  void SetRecordingDate(QTreeWidgetItem* item);
  void SetRecordingLength(QTreeWidgetItem* item);
  void PlayVoiceMessageFile(const QString& fileName);
  void StartPlayback();
  void DeleteVoiceMessage(const QString& id);
  void DeleteSelectedRecording();
  static void EventListener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param);

  TCallHistoryWindowContext m_ctx;
  std::string m_folder;
  std::unique_ptr<engine::TDataTableModel> m_contactsModel;
  std::unique_ptr<engine::TDataTableModel> m_callsModel;
  QSortFilterProxyModel* m_contactsView = nullptr;
  QSortFilterProxyModel* m_callsView = nullptr;
  QDataWidgetMapper* m_card = nullptr;
  // The table row the card shows: the card follows it when sorting moves it.
  int m_cardRow = -1;
  std::vector<QLineEdit*> m_cardEdits;
  QPlainTextEdit* m_cardRemark = nullptr;
  std::unique_ptr<engine::TMyAudioStream> m_player;
  QString m_loadedFile, m_playingFile;
  TPlayerBar m_bar;
  bool m_busy = false;
  bool m_rebuildingMailboxes = false;
  bool m_listening = false;
  int m_languageObserver = 0;
};

}  // namespace quorix::ui
