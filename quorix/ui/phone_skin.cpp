// The phone window's video button and the skin it hands to the video
// window.
#include <QHBoxLayout>
#include <QToolButton>

#include "quorix/ui/phone_window.h"
#include "quorix/ui/skin_engine.h"
#include "quorix/ui/ui_text.h"
#include "quorix/ui/video_window.h"

namespace quorix::ui {

QWidget* TfrmGUI::CreateVideoToolBar(QWidget* tab) {
  auto* bar = new QWidget(tab);
  bar->setObjectName("ToolBarVideo");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 6, 0);
  row->addStretch(1);
  ToolButtonShowVideo = new QToolButton(bar);
  ToolButtonShowVideo->setObjectName("ToolButtonShowVideo");
  ToolButtonShowVideo->setAutoRaise(true);
  ToolButtonShowVideo->setToolButtonStyle(Qt::ToolButtonTextOnly);
  ToolButtonShowVideo->setText(QStringLiteral("Video"));
  row->addWidget(ToolButtonShowVideo);
  connect(ToolButtonShowVideo, &QToolButton::clicked, this, [this] { emit OnShowVideo(); });
  return bar;
}

void TfrmGUI::ApplyVideoLanguage() {
  const QString hint = LangText("PhoneAdvanced", "strShowVideoWindow");
  if (!hint.isEmpty()) ToolButtonShowVideo->setToolTip(hint);
  // The skin's pictures may differ by language.
  if (!m_skinFile.empty()) LoadSkin(m_skinFile);
}

bool TfrmGUI::LoadSkin(const std::string& fileName) {
  m_skinFile = fileName;
  // Read when the video window is made, not before.
  if (!m_videoWindow) return true;
  TVideoWindowSkin skin;
  // A file that cannot be read leaves the video window as it is.
  if (!fileName.empty() && ReadVideoWindowSkin(fileName, CurrentLcid(), skin)) ApplySkin(skin);
  return true;
}

void TfrmGUI::ApplySkin(const TVideoWindowSkin& skin) {
  if (!m_videoWindow) return;
  m_videoWindow->LoadSkinGraphics(skin.pictures);
  m_videoWindow->LoadSkinSettings(skin.settings);
}

void TfrmGUI::SetVideoWindow(TfrmVideo* window) {
  m_videoWindow = window;
  if (window && !m_skinFile.empty()) LoadSkin(m_skinFile);
}

}  // namespace quorix::ui
