#pragma once
// What the register wizard's tests share: the shown wizard window, the
// HTML its page holds, and a password enciphered as a provider's page
// carries it.
#include <QApplication>
#include <QProcess>
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <fstream>
#include <optional>
#include <string>

#include "quorix/foundation/tests/test_support.h"
#include "tests/support/process_wait.h"

#ifndef QX_KSTORE_PATH
#error "QX_KSTORE_PATH must name kstore"
#endif

namespace quorix::ui::test {

// How long the web engine may take on a loaded machine.
inline constexpr int kWizardPageMs = 60000;

// The text enciphered by kstore under the parameter salt (written to a file
// in folder); empty when kstore fails.
inline std::string KstoreEncryptParam(const std::string& text, const std::string& salt, const std::string& folder) {
  const std::string keyFile = folder + "/salt.txt";
  std::ofstream(keyFile) << salt << "\n";
  QProcess kstore;
  kstore.start(QX_KSTORE_PATH, {"--key-file", QString::fromStdString(keyFile), "encrypt-param"});
  kstore.write((text + "\n").c_str());
  kstore.closeWriteChannel();
  if (!qxtest::WaitFinished(kstore, 60000) || kstore.exitCode() != 0) return {};
  return kstore.readAllStandardOutput().trimmed().toStdString();
}

// The register wizard's window while it shows; null otherwise.
inline QWidget* WizardWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "frmRegisterWizard" && w->isVisible()) return w;
  return nullptr;
}

// The HTML of the page the view shows now; empty when it does not come.
inline std::string PageHtml(QWebEngineView* view) {
  std::optional<std::string> html;
  view->page()->toHtml([&html](const QString& h) { html = h.toStdString(); });
  foundation::test::WaitFor([&] { return html.has_value(); }, 20000);
  return html.value_or("");
}

}  // namespace quorix::ui::test
