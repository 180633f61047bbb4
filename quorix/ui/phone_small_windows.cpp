// The phone window's own small windows: the dial-country list under the
// flags, and the about box.
#include <QMouseEvent>

#include "platform/paths.h"
#include "quorix/foundation/resource_package.h"
#include "quorix/ui/about_box.h"
#include "quorix/ui/country_selector.h"
#include "quorix/ui/phone_window.h"

namespace quorix::ui {

namespace {

// A left click on a panel or anything in it runs the action.
class TPanelClick : public QObject {
 public:
  TPanelClick(QWidget* panel, std::function<void()> action) : QObject(panel), m_action(std::move(action)) {
    panel->installEventFilter(this);
    for (QWidget* child : panel->findChildren<QWidget*>()) child->installEventFilter(this);
    panel->setCursor(Qt::PointingHandCursor);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
      m_action();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> m_action;
};

}  // namespace

void TfrmGUI::CreateSmallWindows() {
  // The country list and the about box are made when first opened: the
  // list decodes every flag, which an idle phone would keep.
  for (const char* name : {"PanelCountrySelect1", "PanelCountrySelect2"}) {
    if (auto* panel = findChild<QWidget*>(name)) new TPanelClick(panel, [this, panel] { OpenCountrySelector(panel); });
  }
  // The country's name opens it too: where none is chosen yet, the name
  // asks for one.
  new TPanelClick(lblCountry1, [this] { OpenCountrySelector(findChild<QWidget*>("PanelCountrySelect1")); });
}

TfrmCountrySelector& TfrmGUI::MadeCountrySelector() {
  if (m_countrySelector) return *m_countrySelector;
  // Every flag is read from the package in one pass, for the list alone.
  TFlagList flags;
  if (m_ctx.resources) {
    const std::vector<std::string>& names = m_ctx.resources->FlagNames;
    std::vector<std::vector<uint8_t>> pictures = m_ctx.resources->FlagPictures(names);
    for (size_t i = 0; i < names.size(); ++i) flags.emplace_back(names[i], std::move(pictures[i]));
  }
  m_countrySelector = std::make_unique<TfrmCountrySelector>(
      flags,
      [this](const std::string& iso, std::string* name, std::string* codes) {
        return m_ctx.resources &&
               m_ctx.resources->FindCountryInfo(iso, static_cast<uint32_t>(CurrentLcid()), name, codes);
      },
      this);
  connect(m_countrySelector.get(), &TfrmCountrySelector::OnCountrySelected, this,
          [this](TfrmCountrySelector* sender) { SetDialCountry(sender->SelectedCountryTag()); });
  return *m_countrySelector;
}

TfrmAbout& TfrmGUI::MadeAboutBox() {
  if (m_about) return *m_about;
  TAboutContext about;
  about.title = m_ctx.title;
  if (m_ctx.resources) about.picture = m_ctx.resources->About;
  about.store = m_ctx.graphicsSettings;
  about.programFile = qx::executablePath();
  about.sipLibraryFile = m_ctx.sipLibraryFile;
  m_about = std::make_unique<TfrmAbout>(std::move(about), this);
  m_about->setWindowFlag(Qt::Dialog);
  return *m_about;
}

void TfrmGUI::ApplySmallWindowsLanguage() {
  if (m_countrySelector) m_countrySelector->RefreshCountryNames();
  if (m_about) m_about->ApplyLanguage();
}

void TfrmGUI::OpenCountrySelector(QWidget* under) {
  if (!under) return;
  TfrmCountrySelector& list = MadeCountrySelector();
  list.SelectCountryByTag(m_flagIndex);
  list.Popup(under->mapToGlobal(QPoint(0, under->height())));
}

void TfrmGUI::ShowAbout() {
  TfrmAbout& about = MadeAboutBox();
  about.PrepareVersionInfo();
  // Modal without a nested loop: the engine's timers and messages go on.
  about.setWindowModality(Qt::ApplicationModal);
  about.show();
  about.raise();
  about.activateWindow();
}

}  // namespace quorix::ui
