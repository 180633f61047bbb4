#pragma once
// The small audio and video device dialog the phone offers when the full
// settings dialog is not wanted: the audio panel (applied at once) and the
// video panel (applied by OK). Made once, shown and hidden for the rest of
// the run; it follows device and level changes even while hidden.
#include <QDialog>

#include "quorix/foundation/listeners.h"
#include "quorix/ui/media_panels.h"

class QPushButton;
class QTabWidget;

namespace quorix::foundation {
class TSettingsModel;
}

namespace quorix::ui {

class TfrmSpecialAudioSettings : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kAudioPage = 0, kVideoPage = 1;

  TfrmSpecialAudioSettings(foundation::TSettingsModel& settings, TMediaContext media, QWidget* owner = nullptr);
  ~TfrmSpecialAudioSettings() override;

  // Shows the dialog on the audio page, or on the video page when asked
  // and video is on; texts and video values are loaded again each time.
  void ShowPage(bool videoPage);
  void ApplyLanguage();
  void LoadVideoSettings();
  void EnableVideoControls();

  TAudioPanel* Audio() const { return m_audio; }
  TVideoPanel* Video() const { return m_video; }
  QTabWidget* PageControlMediaSettings;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  static void ProgramEventListener(void* context, foundation::TMyListenerEvent event, void* sender, int32_t param);

  foundation::TSettingsModel& m_settings;
  TMediaContext m_media;
  TAudioPanel* m_audio;
  TVideoPanel* m_video;
  bool m_listening = false;
  int m_languageObserver = 0;
};

}  // namespace quorix::ui
