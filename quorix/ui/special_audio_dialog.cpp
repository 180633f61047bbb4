/*
 * Builds a two-tab dialog for audio and video devices and keeps it in step with the language, the
 * video setting and connected video calls. Both panels work on the media context held here, and
 * the video panel is filled from the shared settings, which OK writes back. Opening runs through
 * ShowPage, which refreshes texts, tab visibility and video values before the window appears.
 * Language and call-state callbacks stay registered from construction to destruction.
 */
#include "quorix/ui/special_audio_dialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {
QString Text(const char* ident) { return LangText("SettingsDialog", ident); }
constexpr int kWidth = 471, kHeight = 368;
}  // namespace

TfrmSpecialAudioSettings::TfrmSpecialAudioSettings(fd::TSettingsModel& settings, TMediaContext media, QWidget* owner)
    : QDialog(owner), m_settings(settings), m_media(std::move(media)) {
  setObjectName("frmSpecialAudioSettings");
  setModal(false);
  setMinimumSize(kWidth, kHeight);
  PageControlMediaSettings = new QTabWidget(this);
  PageControlMediaSettings->setObjectName("PageControlMediaSettings");
  auto* audioTab = new QWidget;
  audioTab->setObjectName("TabSheetAudioSettings");
  m_audio = new TAudioPanel(m_media.audio, true, audioTab);
  auto* a = new QVBoxLayout(audioTab);
  a->addWidget(m_audio);
  a->addStretch();
  auto* videoTab = new QWidget;
  videoTab->setObjectName("TabSheetVideoSettings");
  m_video = new TVideoPanel(m_media.capturer, videoTab);
  auto* v = new QVBoxLayout(videoTab);
  v->addWidget(m_video);
  // The order of these two calls must match kAudioPage = 0 and kVideoPage = 1, which address the
  // tabs by index later. The titles stay empty until ApplyLanguage sets them.
  PageControlMediaSettings->addTab(audioTab, QString());
  PageControlMediaSettings->addTab(videoTab, QString());

  btnOK = new QPushButton(this);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  btnCancel = new QPushButton(this);
  btnCancel->setObjectName("btnCancel");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(5, 5, 5, 5);
  layout->addWidget(PageControlMediaSettings, 1);
  layout->addLayout(buttons);

  // OK takes the video values; audio values are in force already. Neither
  // button undoes anything.
  connect(btnOK, &QPushButton::clicked, this, [this] {
    ApplyVideoPanel(*m_video, m_settings.Vars, m_media);
    hide();
  });
  connect(btnCancel, &QPushButton::clicked, this, &QWidget::hide);
  connect(this, &QDialog::rejected, this, &QWidget::hide);

  // Runs only after both panels, both tabs and the buttons exist, since it touches them all. The
  // callbacks are registered last for the same reason.
  ApplyLanguage();
  m_listening = fd::AddEventListener(&TfrmSpecialAudioSettings::ProgramEventListener, this);
  m_languageObserver = fd::LanguageTexts().AddLanguageObserver([this] { ApplyLanguage(); });
}

// Both registrations carry this object's address, so they have to end before it does.
TfrmSpecialAudioSettings::~TfrmSpecialAudioSettings() {
  if (m_languageObserver) fd::LanguageTexts().RemoveLanguageObserver(m_languageObserver);
  if (m_listening) fd::RemoveEventListener(&TfrmSpecialAudioSettings::ProgramEventListener, this);
}

void TfrmSpecialAudioSettings::ShowPage(bool videoPage) {
  ApplyLanguage();
  LoadVideoSettings();
  // ApplyLanguage has already set the video tab's visibility. A request for the video page while
  // VideoEnabled is false yields index 0, the audio page.
  PageControlMediaSettings->setCurrentIndex(videoPage && m_settings.Vars.VideoEnabled ? kVideoPage : kAudioPage);
  show();
  raise();
  activateWindow();
}

void TfrmSpecialAudioSettings::ApplyLanguage() {
  setWindowTitle(Text("Title"));
  btnOK->setText(Q(fd::GetLangStr(1)));
  btnCancel->setText(Q(fd::GetLangStr(2)));
  PageControlMediaSettings->setTabText(kAudioPage, Text("TabSheetAudioSettings"));
  PageControlMediaSettings->setTabText(kVideoPage, Text("TabSheetVideoSettings"));
  m_audio->ApplyLanguage();
  m_video->ApplyLanguage();
  const bool video = m_settings.Vars.VideoEnabled;
  PageControlMediaSettings->setTabVisible(kVideoPage, video);
  if (!video) PageControlMediaSettings->setCurrentIndex(kAudioPage);
  ApplyAccessibleTexts(this);
}

void TfrmSpecialAudioSettings::LoadVideoSettings() {
  m_video->LoadVideoSettings(m_settings.Vars);
  EnableVideoControls();
}

void TfrmSpecialAudioSettings::EnableVideoControls() {
  // With one connected video call the controls are locked, with none they are open. An empty
  // connectedVideoCalls function counts as no calls, and testing it first avoids calling an empty
  // function.
  m_video->SetControlsEnabled(!(m_media.connectedVideoCalls && m_media.connectedVideoCalls() > 0));
}

void TfrmSpecialAudioSettings::ProgramEventListener(void* context, fd::TMyListenerEvent event, void*, int32_t) {
  auto* self = static_cast<TfrmSpecialAudioSettings*>(context);
  // With video off the event is skipped; the next ShowPage sets the control state anyway, through
  // LoadVideoSettings.
  if (event == fd::leCallStateChanged && self->m_settings.Vars.VideoEnabled) self->EnableVideoControls();
}

}  // namespace quorix::ui
