#pragma once
// The settings dialog's global pages: their controls and the state they
// keep, shared by the files that build them. Only the dialog's own files
// include this.
#include <QString>
#include <map>
#include <memory>
#include <string>

#include "quorix/foundation/dialing_rules.h"
#include "quorix/foundation/settings_model.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTabWidget;
class QToolButton;
class QTreeWidget;

namespace quorix::engine {
class TMyAudioStream;
}

namespace quorix::ui {

class TAudioPanel;
class TVideoPanel;

// The phone-behaviour boxes: name, the setting, and the switch that shows
// the box (none: always shown).
struct TBehaviourBox {
  const char* name;
  bool foundation::TSettings::*value;
  bool foundation::TSettings::*visible;
};
extern const TBehaviourBox kBehaviourBoxes[14];

// The version page's files: the program, the restart tool, the libraries.
struct TVersionRow {
  std::string file;  // shown
  std::string path;  // looked at
};
std::vector<TVersionRow> VersionRows(const std::string& programPath, const std::string& programFolder);

// A drop-down of a few words at least as wide as its longest entry needs
// (Qt keeps the least width it measured first, before the language's texts
// came); drop-downs of device names end theirs in "…" instead.
void FitDropDown(QComboBox* combo);

// The dialing rules' columns as wide as their headers and entries need,
// the prefix column taking the room left; the list never narrower than all.
void FitDialingRulesColumns(QTreeWidget* tree);

// A language's entry in the language list: its name in the language in use
// (section current of the cross-reference), else in its own, else its id.
QString LanguageItemText(const foundation::TIniTable& cross, const std::string& current, const std::string& language);

struct TGlobalPages {
  TGlobalPages();
  ~TGlobalPages();

  // Language.
  QGroupBox* gbSelectLanguage = nullptr;
  QComboBox* cmbLanguageSelect = nullptr;
  QPushButton* btnActivateLanguage = nullptr;

  // Media.
  QTabWidget* mediaTabs = nullptr;
  TAudioPanel* audio = nullptr;
  TVideoPanel* video = nullptr;
  QGroupBox *gbMediaAudioDevices = nullptr, *gbMediaVideo = nullptr, *gbMediaRingTones = nullptr;
  QRadioButton *Radio_RingSys1 = nullptr, *Radio_RingSys2 = nullptr, *Radio_RingSys3 = nullptr,
               *Radio_RingUser = nullptr;
  QLineEdit* txtRingUser = nullptr;
  QToolButton *txtRingUserButton = nullptr, *txtRingUserAltButton = nullptr;
  QToolButton* PngSpeedButton5 = nullptr;
  std::unique_ptr<engine::TMyAudioStream> player;
  int previewTone = 0;  // the tone the preview plays, 0 none
  std::string ringFileAtCreation;
  QString ringFolder;  // where the file dialog starts
  QGroupBox* gbMediaAEC = nullptr;
  QSlider *SliderAEC = nullptr, *SliderAEC_Suppression = nullptr;
  QLabel *lblAEC_Level = nullptr, *lblAEC_SuppressionLevel = nullptr, *lblAEC_Volume = nullptr,
         *lblAEC_Suppression = nullptr;
  QLabel* aecEnds[4] = {};

  // Network.
  QGroupBox *gbNetworkSettings = nullptr, *gbNetworkCommonHint = nullptr;
  QCheckBox *chkUseStunServer = nullptr, *chkUseStunServerDnsFallbackDomain = nullptr, *chkUseLocalSipPort = nullptr,
            *chkUseLocalRtpPort = nullptr;
  QLineEdit* txtStunServer = nullptr;
  QSpinBox *spinLocalSipPort = nullptr, *spinLocalRtpPort = nullptr, *spinLocalRtpPortVideo = nullptr;
  QLabel *lblStunServer = nullptr, *lblLocalSipPort = nullptr, *lblLocalRtpPort = nullptr,
         *lblLocalRtpPortDefault = nullptr, *lblLocalRtpPortVideo = nullptr, *lblLocalRtpPortVideoDefault = nullptr,
         *lblNetworkCommonHint = nullptr;

  // Version.
  QGroupBox* gbVersionInfo = nullptr;
  QTreeWidget* TreeVersionInfo = nullptr;

  // Phone behaviour.
  QGroupBox* gbPhoneBehavior = nullptr;
  std::map<std::string, QCheckBox*> behaviour;
  QCheckBox* chkStartWithWindows = nullptr;

  // Dialing rules.
  QGroupBox* gbDialingRulesMain = nullptr;
  QTreeWidget* TreeDialingRules = nullptr;
  QToolButton *btnDialingRulesAdd = nullptr, *btnDialingRulesDelete = nullptr, *btnDialingRulesDown = nullptr,
              *btnDialingRulesUp = nullptr;
  QLineEdit* txtDialingRulesPreviewInput = nullptr;
  QLabel *lblDialingRulesPreviewNumber = nullptr, *lblDialingRulesPreviewProxy = nullptr,
         *lblDialingRulesHint = nullptr;
  foundation::TMyDialingRules rules;

  // Provider templates on the account page.
  QGroupBox* gbProviderPreConfig = nullptr;
  QComboBox* cmbProviderPreConfig = nullptr;
  QToolButton* btnProviderPreConfig = nullptr;
};

}  // namespace quorix::ui
