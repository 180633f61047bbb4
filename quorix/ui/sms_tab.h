#pragma once
// The phone window's SMS tab: one folder of the short-message service at a
// time (outbox or inbox), newest first, a preview of the selected message
// and the tool buttons to refresh, switch folders, write, answer and delete.
// The service and its documents are the SMS manager's; the tab follows its
// changes through messages it posts to its window, which hands them back.
// Nothing the service sends is shown as markup or opens anything.
#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "quorix/engine/sms_manager.h"
#include "quorix/ui/sms_editor.h"

class QTextBrowser;
class QToolBar;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace quorix::ui {

struct TSmsTabContext {
  engine::TsmsManager* manager = nullptr;  // required; outlives the tab
  QString title;                           // the application title
  // Posts a message to the window the tab sits in, which hands it back to
  // HandleMessage on its next turn.
  std::function<void(uint32_t message)> post;
};

// Pictures of the message list.
enum TSmsPicture { spUnread = 0, spRead = 1, spAnswered = 2 };

class TSmsTab : public QWidget {
  Q_OBJECT

 public:
  static constexpr uint32_t kMsgRefreshSmsTree = 1123;
  static constexpr uint32_t kMsgSmsEditorClosed = 1124;
  static constexpr uint32_t kMsgShowSelectedSms = 1125;
  static constexpr int kOutbox = 0;
  static constexpr int kInbox = 1;
  // The tree's data roles: the message id and the picture index.
  static constexpr int kIdRole = Qt::UserRole;
  static constexpr int kPictureRole = Qt::UserRole + 1;

  explicit TSmsTab(TSmsTabContext context, QWidget* parent = nullptr);
  ~TSmsTab() override;

  // True for the tab's own messages (1123-1125).
  bool HandleMessage(uint32_t message);
  // Tool-button captions and hints; the open editor's texts.
  void ApplyLanguage();

  // 0 outbox, 1 inbox: presses its switch and posts a refresh.
  void SetSmsFolder(int folder);
  int SmsFolder() const { return m_folder; }
  // "get_outbox_items" or "get_inbox_items".
  std::string FolderAction() const;

  void RefreshSmsTree();
  void TreeSmsViewClick();
  void ShowSelectedSms();
  void DeleteSelectedSms();
  void SendSms();
  void AnswerSms();
  void SmsEditorClosed();
  void SmsCountryListChanged();
  void SmsError(const QString& text);

  TfrmSmsEditor* Editor() const { return m_editor; }
  // The tab's own picture, for a package without one.
  static QIcon TabIcon();
  // The id of the selected message; -1 for none.
  int SelectedId() const;

  QToolBar* ToolBarSms;
  QToolButton* tbSmsRefresh;
  QToolButton* tbSmsOutbox;
  QToolButton* tbSmsInbox;
  QToolButton* tbSmsSendSMS;
  QToolButton* tbSmsAnswerSMS;
  QToolButton* tbSmsDeleteSMS;
  QTreeWidget* TreeSmsView;
  QWidget* PanelSmsView;
  QTextBrowser* SmsHtmlView;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::shared_ptr<const engine::TSmsDocument> FolderDocument() const;
  const engine::TSmsItem* SelectedItem(const engine::TSmsDocument* doc) const;
  QTreeWidgetItem* FindSmsNode(int id) const;
  void StyleNode(QTreeWidgetItem* node, const engine::TSmsDocument& doc) const;
  void SortNodes(const engine::TSmsDocument& doc);
  void FitColumns();
  void OpenEditor(int answerId, const QString& number);
  void Post(uint32_t message);
  bool SendAllowed() const;

  TSmsTabContext m_ctx;
  int m_folder = kOutbox;
  QPointer<TfrmSmsEditor> m_editor;
  // Unread messages asked to be marked read, by folder and id: asked once,
  // not at every refresh of the view.
  std::set<std::pair<int, int>> m_markedRead;
};

// The list's date text: the time alone for today, else date and time, in
// the formats of the language in force.
QString SmsDateText(double dateTime);

}  // namespace quorix::ui
