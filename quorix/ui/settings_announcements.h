#pragma once
// The announcements page of the settings dialog: the answering machine's
// announcements (a designation and two recordings each), added and edited
// through the announcement wizard, deleted, and either recording played on
// the ring device. It works on the program's own list: a change is in force
// at once, written to the announcements file at once, and stays when the
// dialog is cancelled.
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "quorix/foundation/common_tools.h"

class QGroupBox;
class QPushButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace quorix::foundation {
class TMyAnnouncementItem;
class TMyAnnouncements;
class TMyNewAudioSettings;
class TSettingsModel;
}  // namespace quorix::foundation

namespace quorix::engine {
class TMyAudioStream;
}

namespace quorix::ui {

class TfrmAMAnnouncementWizard;

// What the page uses; the settings dialog's context gives it. An empty
// function stands for a part that does not exist.
struct TAnnouncementsPageContext {
  foundation::TSettingsModel& settings;
  std::function<foundation::TMyAnnouncements*()> announcements;
  // Writes the list to its file.
  std::function<void()> saveAnnouncements;
  // The sound devices and the speaker level.
  std::function<foundation::TMyNewAudioSettings*()> audio;
};

class TAnnouncementsPage : public QWidget {
  Q_OBJECT

 public:
  // The preview kinds of the settings dialog's player.
  static constexpr int kPreviewNone = 0, kPreviewAnnouncement = 1;

  explicit TAnnouncementsPage(TAnnouncementsPageContext context, QWidget* parent = nullptr);
  ~TAnnouncementsPage() override;

  void ApplyLanguage();
  void FillAnnouncements();
  void AddAnnouncementItem(const foundation::TMyAnnouncementItem& announcement, bool select);
  void UpdateControlStates();
  void NewAnnouncement();
  void EditAnnouncement();
  void DeleteAnnouncement();
  void PlayAnnouncement(int part);

  // The open announcement wizard (one at a time, program-wide).
  static TfrmAMAnnouncementWizard* OpenWizard();
  engine::TMyAudioStream& Player() { return *m_player; }
  // What the player plays: the part (0 none) and the announcement.
  int PlayingPart() const { return m_playingPart; }
  const foundation::TGuid& PlayingId() const { return m_playingId; }
  int PreviewKind() const { return m_previewKind; }

  QTabWidget* WsAM;
  QGroupBox* gbAMAnnouncements;
  QTreeWidget* TreeAmAnnouncements;
  QToolButton *tbAmAnnouncementAdd, *tbAmAnnouncementEdit, *tbAmAnnouncementDelete;
  QPushButton *btnPlayAnnouncement1, *btnPlayAnnouncement2;

 signals:
  // The list changed (an announcement added, renamed or removed).
  void AnnouncementsChanged();

 private:
  void OpenWizardFor(const foundation::TMyAnnouncementItem* edited);
  void AnnouncementWizardFinished();
  // The wizard closed: posted to the page, handled after the wizard's own
  // handler has returned.
  void PostWizardClosed();
  void WMAnnouncementWizardClosed();
  void ShowNotAllowedPrompt();
  void tbAmAnnouncementBtnClick(QToolButton* sender);
  foundation::TMyAnnouncements* List() const;
  foundation::TMyAnnouncementItem* FocusedAnnouncement() const;
  QTreeWidgetItem* RowOf(const foundation::TGuid& id) const;
  void Changed();

  TAnnouncementsPageContext m_context;
  std::unique_ptr<engine::TMyAudioStream> m_player;
  int m_previewKind = kPreviewNone;
  int m_playingPart = 0;
  foundation::TGuid m_playingId{};
};

}  // namespace quorix::ui
