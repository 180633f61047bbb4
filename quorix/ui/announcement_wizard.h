#pragma once
// The announcement wizard: four steps in which the user names an
// answering-machine announcement and records its two parts with the
// microphone (announcement 1 before the beep, announcement 2 after the
// message), each limited in length, with playback on the ring device. The
// owner (the settings dialog's announcements page) fills it for an edit,
// reads it on Finish and frees it after its close.
#include <QDialog>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quorix/foundation/common_tools.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace quorix::foundation {
struct TSettings;
}

namespace quorix::engine {
class TMyAudioStream;
class TSoundRecorder;
}  // namespace quorix::engine

namespace quorix::ui {

// "m:ss.mmm" for a byte count of the audio path's format (16000 bytes a
// second); "h:mm:ss.mmm" from an hour on.
QString WaveTimeText(uint64_t bytes);
// The characters a designation may hold: "-", "0"-"9", "A"-"Z", "_",
// "a"-"z".
bool IsDesignationChar(QChar c);

// What the wizard uses from outside. vars is required; an empty function
// stands for a part that does not exist.
struct TAnnouncementWizardContext {
  const foundation::TSettings& vars;
  // The sound devices by the platform's numbers (-99: none), and the
  // playback volume 0..100.
  std::function<int()> inputDevice;
  std::function<int()> ringDevice;
  std::function<int()> volume;
  // The designation, or with the first free number behind it when an
  // announcement other than except carries it already (ignoring case).
  std::function<QString(const QString& designation, const foundation::TGuid& except)> uniqueDesignation;
};

class TfrmAMAnnouncementWizard : public QDialog {
  Q_OBJECT

 public:
  enum TMode : uint8_t { kIdle = 0, kRecording = 1, kPlaying = 2 };
  static constexpr int kSteps = 4;
  // The tags of the three bottom buttons.
  enum TButtonTag : int { kTagNone = 0, kTagNext = 1, kTagBack = 2, kTagCancel = 3, kTagFinish = 4 };

  explicit TfrmAMAnnouncementWizard(TAnnouncementWizardContext context, QWidget* owner = nullptr);
  ~TfrmAMAnnouncementWizard() override;

  void ApplyLanguage();
  void ShowStep(int step);
  int Step() const { return m_step; }
  TMode Mode() const { return m_mode; }

  // Set by the owner, read on Finish.
  foundation::TGuid Guid{};
  bool EditMode = false;
  // Part 1 or 2: raw samples (16-bit mono 8000 Hz, no header).
  std::vector<uint8_t>& Announcement(int part) { return m_streams[part == 2 ? 1 : 0]; }
  QString Designation() const;
  void SetDesignation(const QString& text);
  // The recording limit of the shown part in bytes (0 on steps 0 and 3).
  size_t RecordLimit() const { return m_limit; }
  // The last device failure shown to the user; empty when none.
  const QString& DeviceError() const { return m_deviceError; }

  // Controls, by the names the owner and the tests use.
  QLabel *lblWizardHeader, *lblWizardStep;
  QStackedWidget* PageControl1;
  QPushButton *btn1, *btn2, *btn3;
  QLabel *lblWelcome, *lblDesignation;
  QLineEdit* txtDesignation;
  std::array<QProgressBar*, 2> MMLevel{};
  std::array<QLabel*, 2> lblAnnouncementHint{}, lblWaveInfo{}, lblA{};
  std::array<QPushButton*, 2> btnRecord{}, btnPlay{}, btnClear{};
  QLabel* lblFinish_Hint;

 signals:
  // Finish was pressed: the values are final (the designation is unique
  // among the announcements); the wizard hides afterwards.
  void FinishEvent();
  // Cancel or the title bar's close button: the owner decides.
  void CloseEvent();

 protected:
  void closeEvent(QCloseEvent* event) override;
  // Escape is a Cancel too.
  void reject() override { emit CloseEvent(); }

 private:
  QWidget* BuildStartPage();
  QWidget* BuildRecordPage(int index);
  QWidget* BuildFinishPage();
  void MainBtnClick(QPushButton* button);
  void RefreshButtons();
  void RefreshRecordButtons();
  void RefreshStepLabel();
  void RefreshFinishHint();
  void RefreshInfo();
  void RecordClick();
  void PlayClick();
  void ClearClick();
  void StartRecording();
  void StopRecording();
  void StartPlayback();
  void StopPlayback();
  void PlaybackTick();
  void DeviceFailed(const QString& why);
  // The shown part's samples: 0 or 1, -1 on steps 0 and 3.
  int Part() const { return m_step == 1 ? 0 : m_step == 2 ? 1 : -1; }

  TAnnouncementWizardContext m_context;
  int m_step = 0;
  TMode m_mode = kIdle;
  std::array<std::vector<uint8_t>, 2> m_streams;
  size_t m_limit = 0;
  std::unique_ptr<engine::TSoundRecorder> m_recorder;
  std::unique_ptr<engine::TMyAudioStream> m_player;
  QTimer* m_playTimer;
  QString m_next, m_back, m_cancel, m_finish, m_stepFormat, m_finishFormat, m_deviceErrorFormat;
  QString m_deviceError;
};

}  // namespace quorix::ui
