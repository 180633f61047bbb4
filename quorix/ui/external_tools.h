#pragma once
// The tray menu's external tools entry: when \ExternalTools\Enabled, one
// command that starts the outside configuration tool "qelmar" beside the
// program in its Dialogic mode. The caption comes from the language texts
// ("section:ident" in \ExternalTools\MenuCaption), else "Extras".
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

class QAction;
class QMenu;

namespace quorix::foundation {
class TSettingsModel;
}

namespace quorix::ui {

class TExternalTools {
 public:
  static constexpr const char* kKey = "\\ExternalTools\\";
  static constexpr const char* kDefaultCaption = "Extras";
  // The tool, in the program's folder, and what puts it in Dialogic mode.
  static constexpr const char* kDialogicTool = "qelmar";
  static constexpr const char* kDialogicParameter = "/DIALOGIC";

  // Reads the settings once; programFolder is where the tool lies.
  TExternalTools(foundation::TSettingsModel& settings, std::string programFolder);

  bool Enabled() const { return m_enabled; }
  const QString& Caption() const { return m_caption; }
  // The commands the entry offers: 1 when enabled, else 0.
  int ToolCount() const { return m_enabled ? 1 : 0; }

  // Captions the tray's entry and shows it only when enabled; then adds the
  // tool's command to its menu and reads \ExternalTools\ again from the
  // settings file (nothing else, so unsaved settings stay).
  void AttachToMenu(QAction& item, QMenu& menu);
  // Starts the tool with "/DIALOGIC" when it is there; otherwise nothing.
  // Returns the process id, 0 when nothing started.
  int64_t RunDialogicTool();
  // Starts program with the arguments (never through a shell) in folder,
  // the program's folder when empty, and returns at once; 0 when it did not
  // start.
  int64_t RunProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& folder);

 private:
  void ReloadSettingsKey();

  foundation::TSettingsModel& m_settings;
  std::string m_folder;
  bool m_enabled = false;
  QString m_caption = kDefaultCaption;
};

}  // namespace quorix::ui
