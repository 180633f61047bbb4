// update: installs the archive the phone saved once the phone has ended,
// and starts the phone again.
#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "quorix/foundation/data_files.h"
#include "quorix/foundation/single_instance.h"
#include "quorix/foundation/update_archive.h"
#include "update/updater_core.h"
#include "update/updater_window.h"

using namespace quorix;

int main(int argc, char** argv) {
  // First of all: the phone that started this program ends any moment.
  const std::string parent = foundation::GetParentProcessExeName();
  // The phone's output may be a pipe that closes when the phone ends.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> params(argv + 1, argv + argc);
  updater::TUpdateRun::Context context;
  context.args = foundation::ParseUpdaterArguments(params);
  context.folder = qx::executableDir() + "/";
  // Started by anyone but the phone, or without its options: silently nothing.
  if (!updater::CanStart(context.args, context.folder, parent)) return 0;
  // Without a desktop the update still runs, unseen.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // The phone's own name, as a branded phone shows it.
  std::vector<std::string> folders = foundation::GetDataFolders();
  if (!folders.empty()) folders[0] = context.folder;
  QApplication::setApplicationDisplayName(
      QString::fromStdString(updater::UpdaterTitle(folders, context.args.exe)));
  updater::TUpdateRun run(std::move(context));
  updater::TfrmUpdaterMain window(run);
  window.show();
  return app.exec();
}
