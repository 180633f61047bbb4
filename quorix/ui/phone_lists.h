#pragma once
// The phone window's Contacts, Calls and Recordings tabs and the player bar
// below them: the contact list in six groups with four number lines per
// contact and its editors, the call history with its pictures, filters and
// sorting, the recordings, and playing and deleting voice messages and
// recordings. The trees show the lists' items themselves; new history and
// recording items arrive as program events.
#include <QIcon>
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/listeners.h"
#include "quorix/ui/player_bar.h"

class QAction;
class QLabel;
class QMenu;
class QSlider;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace quorix::foundation {
class TMyCallHistoryListItem;
class TMyRecordingListItem;
class TNewContatcs;
struct TNewContactItem;
}  // namespace quorix::foundation

namespace quorix::engine {
class TEngineDatasets;
class TMyAudioStream;
}  // namespace quorix::engine

namespace quorix::ui {

class TfrmContactEditor;

struct TPhoneListsContext {
  // The phone window's contacts; none: the tab stays empty.
  foundation::TNewContatcs* contacts = nullptr;
  // The call history and recording lists and their deletes; none: the
  // tabs stay empty.
  engine::TEngineDatasets* datasets = nullptr;
  // Dials target: with accountGiven on exactly slot, else a leading "#n"
  // picks slot n.
  std::function<void(const std::string& target, int slot, bool accountGiven)> makeCall;
  // The ring device the player plays on.
  std::function<int()> ringDevice;
  // The contacts changed (they are saved).
  std::function<void()> contactsChanged;

  template <class F>
  void ForEachHook(F&& f) const {
    f("contacts", contacts != nullptr);
    f("datasets", datasets != nullptr);
    f("makeCall", bool(makeCall));
    f("ringDevice", bool(ringDevice));
    f("contactsChanged", bool(contactsChanged));
  }
};

class TPhoneLists : public QObject {
  Q_OBJECT

 public:
  // What a node carries.
  static constexpr int kItemRole = 0x0100;          // the list item (a pointer)
  static constexpr int kKindRole = 0x0101;          // TNodeKind
  static constexpr int kFieldRole = 0x0102;         // a number line's field, 1..4
  static constexpr int kFirstPictureRole = 0x0103;  // -1 none
  static constexpr int kSecondPictureRole = 0x0104;
  static constexpr int kGroupRole = 0x0105;  // a group node's index
  enum TNodeKind { nkGroup = 1, nkContact, nkNumber, nkCall, nkRecording };
  // Filters of the call history: 1 all, 2 incoming, 3 outgoing, 4 missed,
  // 5 not reached.
  enum THistoryFilter { hfAll = 1, hfIncoming, hfOutgoing, hfMissed, hfNotReached };
  static constexpr int kEditorCascade = 40;
  static constexpr int kMinColumnWidth = 50;
  static constexpr int kNodeHeight = 30;

  // Adds the three tabs to tabs after its first page and the player to
  // playerBar; window is the phone window (it owns the contact editors).
  TPhoneLists(TPhoneListsContext context, QTabWidget* tabs, QWidget* playerBar, QWidget* window);
  ~TPhoneLists() override;
  const TPhoneListsContext& Context() const { return m_ctx; }

  void ApplyLanguage();
  // The wheel may scroll this widget (the contacts and the recordings).
  bool TakesWheel(const QWidget* widget) const;

  // Contacts.
  void BuildContactGroups();
  void FillContacts();
  QTreeWidgetItem* AddContactNode(foundation::TNewContactItem* contact, bool makeVisible, bool expand, bool sortGroup);
  void UpdateContactNode(foundation::TNewContactItem* contact, QTreeWidgetItem* node, bool makeVisible, bool expand,
                         bool sortGroup);
  QTreeWidgetItem* FindContactNode(const foundation::TGuid& id) const;
  void AddContact();
  // field: 1 service name, 2 private, 3 office, 4 mobile, 0 none.
  void EditContact(int field);
  void DeleteContact();
  TfrmContactEditor* FindContactEditor(const foundation::TGuid& id) const;
  const std::vector<TfrmContactEditor*>& Editors() const { return m_editors; }
  void ContactEditorSaved(TfrmContactEditor& editor);
  void ContactEditorClosed(TfrmContactEditor& editor);

  // Call history.
  void FillCallHistory();
  QTreeWidgetItem* AddCallHistoryNode(foundation::TMyCallHistoryListItem* item);
  void ApplyHistoryFilterToNode(QTreeWidgetItem* node);
  void SetHistoryFilter(int filter);
  int HistoryFilter() const { return m_filter; }
  QTreeWidgetItem* FindCallNode(const foundation::TMyCallHistoryListItem* item) const;
  void DeleteSelectedCall();
  void DeleteAllCalls();

  // Recordings.
  void FillRecordings();
  QTreeWidgetItem* AddRecordingNode(foundation::TMyRecordingListItem* item);

  // Both trees: the header click and its sort, and the columns' widths.
  void HeaderClicked(QTreeWidget* tree, int column);
  void SortTree(QTreeWidget* tree);
  // Puts a node not yet in tree where a sort of the tree with the node
  // appended would put it: after the nodes it does not sort before.
  static void InsertSorted(QTreeWidget* tree, QTreeWidgetItem* node);
  void FitColumns(QTreeWidget* tree);

  // The player bar.
  void Play();
  void Stop();
  void Delete();
  engine::TMyAudioStream& Player() { return *m_player; }

  QWidget* TabSheetContacts;
  QWidget* TabSheetCalls;
  QWidget* TabSheetRecordings;
  QTreeWidget* TreeContatcs;
  QTreeWidget* TreeCallHistory;
  QTreeWidget* TreeRecordings;
  QToolButton* ToolButtonContactAdd;
  QToolButton* ToolButtonContactEdit;
  QToolButton* ToolButtonContactDelete;
  QToolButton* ToolSwitchCallHistoryIncomming;
  QToolButton* ToolSwitchCallHistoryOutgoing;
  QToolButton* ToolSwitchCallHistoryMissed;
  QToolButton* ToolSwitchCallHistoryNotReached;
  QMenu* PopUpCallHistory;
  QAction* PopUpCallHistoryDeleteItem;
  QAction* PopUpCallHistoryDeleteAllItems;
  QToolButton* btnVmPlayerPlay;
  QToolButton* btnVmPlayerStop;
  QToolButton* btnVmPlayerDelete;
  QLabel* lblAudioProgress;
  QSlider* SliderPos;
  QSlider* SliderVolume;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* CreateContactsTab();
  QWidget* CreateCallsTab();
  QWidget* CreateRecordingsTab();
  void CreatePlayer(QWidget* bar);
  // The picture of every recording row.
  const QIcon& RecordingPicture();
  void ContactDoubleClicked(QTreeWidgetItem* node);
  foundation::TNewContactItem* SelectedContact(QTreeWidgetItem** node = nullptr) const;
  TfrmContactEditor* NewEditor();
  void ShowContactEditors();
  void FreeEditor(TfrmContactEditor& editor);
  void ContactsChanged();
  void StartPlayer();
  bool OnTab(const QWidget* tab) const;
  // The picture of a call row whose kinds are first and second.
  const QIcon& CallPicture(int first, int second);
  static void EventListener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param);

  TPhoneListsContext m_ctx;
  QTabWidget* m_tabs;
  QWidget* m_window;
  std::vector<TfrmContactEditor*> m_editors;
  int m_filter = hfAll;
  bool m_fitting = false;
  TPlayerBar m_bar;
  bool m_listening = false;
  // The sound loaded into the player: the history or recording item.
  const void* m_loaded = nullptr;
  std::unique_ptr<engine::TMyAudioStream> m_player;
  // One picture per pair of kinds, shared by the rows and kept across the
  // filters: a long history holds a handful of pictures, not one a row.
  // The rows point at them: the pictures stay while the lists do.
  std::map<std::pair<int, int>, QIcon> m_callPictures;
  QIcon m_recordingPicture;
  // The call tree's node of each history item: found without a walk of a
  // long history when an item changes or goes.
  std::unordered_map<const foundation::TMyCallHistoryListItem*, QTreeWidgetItem*> m_callNodes;
};

}  // namespace quorix::ui
