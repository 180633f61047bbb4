#include "quorix/ui/external_tools.h"

#include <QAction>
#include <QMenu>

#include "platform/paths.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/log_system.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

void Log(uint8_t level, const std::string& text) { fd::ProgramLog().Log(level, "Main", text); }

constexpr const char* kToolCaption = "Dialogic configuration (qelmar)...";

}  // namespace

TExternalTools::TExternalTools(fd::TSettingsModel& settings, std::string programFolder)
    : m_settings(settings), m_folder(std::move(programFolder)) {
  fd::TMyRegistry& store = settings.Store();
  fd::TStoreKeyGuard keep(store);
  if (!store.OpenKey(kKey, false)) return;
  m_enabled = store.ReadBool("Enabled", false);
  // "section:ident" of the language texts; anything else is not used.
  const std::string reference = store.ReadString("MenuCaption", "");
  const size_t colon = reference.find(':');
  if (colon == std::string::npos) return;
  const std::string text = fd::GetSpecialLangStr(reference.substr(0, colon), reference.substr(colon + 1));
  // A reference the texts do not know would leave the entry without a name.
  if (!text.empty()) m_caption = QString::fromStdString(text);
}

void TExternalTools::AttachToMenu(QAction& item, QMenu& menu) {
  item.setText(m_caption);
  item.setVisible(m_enabled);
  if (!m_enabled) return;
  QAction* tool = menu.addAction(kToolCaption);
  tool->setObjectName("mnuExternalToolDialogic");
  tool->setData(0);
  QObject::connect(tool, &QAction::triggered, tool, [this] { RunDialogicTool(); });
  ReloadSettingsKey();
}

int64_t TExternalTools::RunDialogicTool() {
  std::string folder = m_folder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string tool = folder + kDialogicTool;
  if (!qx::fileExists(tool)) return 0;
  return RunProgram(tool, {kDialogicParameter}, std::string());
}

int64_t TExternalTools::RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& folder) {
  const int64_t pid = fd::RunProcess(program, arguments, folder.empty() ? m_folder : folder, false);
  if (pid == 0) Log(fd::TLogSystem::kWarning, "Cannot start " + program);
  return pid;
}

void TExternalTools::ReloadSettingsKey() {
  // Only this key comes from the file again: the rest of the store may hold
  // settings not saved yet.
  fd::TMyRegistry file;
  if (m_settings.FileName.empty() || !fd::LoadProgramStoreFile(m_settings.FileName, file, fd::kMaxSettingsFileBytes))
    return;
  fd::TMyRegistry& store = m_settings.Store();
  fd::TStoreKeyGuard keep(store);
  const bool modified = store.Modified();
  store.DeleteKey(kKey);
  fd::CopyRegistryKey(store, file, kKey, nullptr);
  store.SetModified(modified);
}

}  // namespace quorix::ui
