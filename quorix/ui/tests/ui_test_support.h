#pragma once
// Fixtures for the user interface's tests: one widget application on the
// offscreen platform, a catcher of message boxes, reading a file whole, the
// settings and environment of a program started for real, and the messages
// a short-message tab lists.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quorix/foundation/kstore_text.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/sms_tab.h"
#include "quorix/ui/tests/clipped_texts.h"
#include "tests/support/process_wait.h"

namespace quorix::ui::test {

using foundation::test::WaitFor;

// The run's widget application, ended with the run.
inline void EnsureApplication() {
  if (foundation::test::CreateApplicationOnce<QApplication>("ui_tests")) QApplication::setQuitOnLastWindowClosed(false);
}

// Runs a check under each style a box may be drawn in: Fusion widens a
// drop-down's open list by itself, the Windows style draws it as a plain
// list. A style this Qt lacks is passed over.
inline void ForEachListStyle(const std::function<void(QStyle*, const QString& key)>& check) {
  for (const QString& key : {QString("Fusion"), QString("Windows")}) {
    std::unique_ptr<QStyle> style(QStyleFactory::create(key));
    if (!style) continue;
    SCOPED_TRACE(key.toStdString());
    check(style.get(), key);
  }
}

// With QUORIX_SCREENSHOTS naming a folder, saves what the widget shows as
// <folder>/<name>.png, for a person to look at; otherwise does nothing.
inline void SaveScreenshot(QWidget* widget, const std::string& name) {
  const char* folder = std::getenv("QUORIX_SCREENSHOTS");
  if (folder == nullptr || *folder == '\0' || widget == nullptr) return;
  // The layout as the user sees it: a widget hidden or resized just before
  // has its parent's layout redone by a posted request.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  EXPECT_TRUE(widget->grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png")));
  // Beside the pictures, the texts each shows cut, for a person to check.
  const QStringList clipped = ClippedTexts(widget);
  if (clipped.isEmpty()) return;
  std::ofstream list(std::string(folder) + "/clipped.txt", std::ios::app);
  for (const QString& line : clipped) list << name << ": " << line.toStdString() << "\n";
}

// How long a window manager on a loaded machine may take to show, activate
// or minimise a window.
constexpr int kWindowManagerMs = 20000;

// Activates the window and waits until it is active. Asked again while
// another window takes the activation (a program still starting shows its
// own windows); false when it never holds it within kWindowManagerMs.
inline bool ActivateWindow(QWidget* window) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < kWindowManagerMs) {
    window->activateWindow();
    if (QTest::qWaitForWindowActive(window, 500)) return true;
  }
  return false;
}

// A real X server with xdotool to move its pointer (scripts/screenshots.sh);
// elsewhere the tests send Qt's own events.
inline bool RealDesktopPointer() {
  return QGuiApplication::platformName() == "xcb" && !qgetenv("DISPLAY").isEmpty() &&
         !QStandardPaths::findExecutable("xdotool").isEmpty();
}
// Runs xdotool with the arguments; true when it ended well.
inline bool XdoTool(const QStringList& arguments) { return QProcess::execute("xdotool", arguments) == 0; }
// Where the X server has the window's top-left corner on the screen (the
// toolkit's own idea of it may lag behind); nullopt when xdotool fails.
inline std::optional<QPoint> XWindowPlace(WId window) {
  QProcess xdotool;
  xdotool.start("xdotool", {"getwindowgeometry", "--shell", QString::number(window)});
  if (!qxtest::WaitFinished(xdotool, 10000) || xdotool.exitCode() != 0) return std::nullopt;
  std::optional<int> x, y;
  for (const QByteArray& line : xdotool.readAllStandardOutput().split('\n')) {
    if (line.startsWith("X=")) x = line.mid(2).toInt();
    if (line.startsWith("Y=")) y = line.mid(2).toInt();
  }
  if (!x || !y) return std::nullopt;
  return QPoint(*x, *y);
}

// A key as the user presses it: xdotool's, to the window that has the
// X focus, on a real X server (scripts/screenshots.sh), else Qt's own event
// to the focus widget. done tells when the key has had its effect: xdotool's
// key reaches the program later, through the X server, so it is waited for
// (a key with no effect to see passes no condition). xdoKeys as xdotool
// names them ("ctrl+Next"); false when done never held. The wait ends as
// soon as done holds and is bounded for a hang only: a key that has its
// effect after a shorter bound ran out puts every later step one off.
inline bool PressKey(const char* xdoKeys, Qt::Key key, Qt::KeyboardModifiers modifiers,
                     const std::function<bool()>& done = {}) {
  if (RealDesktopPointer()) {
    if (!XdoTool({"key", "--clearmodifiers", xdoKeys})) return false;
    if (!done) {
      QApplication::processEvents();
      return true;
    }
    return WaitFor(done);
  }
  // A modal window open takes the keys, as it has the X focus on a desktop.
  QWidget* target = QApplication::activeModalWidget();
  if (target != nullptr && target->focusWidget() != nullptr) target = target->focusWidget();
  if (target == nullptr) target = QApplication::focusWidget();
  if (target == nullptr) target = QApplication::activeWindow();
  if (target == nullptr) return false;
  QTest::keyClick(target, key, modifiers);
  return !done || WaitFor(done);
}

// Text typed as the user types it, to the focus widget: xdotool's on a real
// X server, waited for until done holds; Qt's own key events elsewhere.
inline bool TypeText(const QString& text, const std::function<bool()>& done) {
  if (RealDesktopPointer()) return XdoTool({"type", "--clearmodifiers", "--delay", "30", text}) && WaitFor(done);
  QWidget* target = QApplication::focusWidget();
  if (target == nullptr) return false;
  QTest::keyClicks(target, text);
  return WaitFor(done);
}

// The program's message box that shows now (the last one opened), if any.
inline TMessageForm* ShownMessageBox() {
  TMessageForm* shown = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<TMessageForm*>(w); box && box->isVisible()) shown = box;
  return shown;
}

// Closes the program's message boxes as they come and keeps their texts;
// each is saved as the screenshot <prefix>_<its first words>.
class MessageCatcher {
 public:
  explicit MessageCatcher(std::string screenshotPrefix) : m_prefix(std::move(screenshotPrefix)) {
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      // Every window, modal or not, owned by a dialog or not.
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<TMessageForm*>(w);
        if (box == nullptr || !box->isVisible()) continue;
        const QString text = box->Message->text();
        m_texts.push_back(text.toStdString());
        SaveScreenshot(box, m_prefix + "_" + FileWords(text));
        box->DefaultButton->click();
      }
    });
    m_timer.start();
  }
  const std::vector<std::string>& Texts() const { return m_texts; }

  // The first words of a text as a plain file name: a-z, 0-9 and "_".
  static std::string FileWords(const QString& text) {
    std::string name;
    for (const QChar c : text.toLower()) {
      if (name.size() >= 40) break;
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        name += static_cast<char>(c.unicode());
      else if (!name.empty() && name.back() != '_')
        name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
  }

 private:
  std::string m_prefix;
  QTimer m_timer;
  std::vector<std::string> m_texts;
};

// Types text into a widget key by key, as QTest::keyClicks does, also for
// characters beyond ASCII (which QTest's key table refuses).
inline void TypeText(QWidget* widget, const QString& text) {
  for (const QChar c : text) {
    if (c.unicode() < 0x80) {
      QTest::keyClick(widget, c.toLatin1());
      continue;
    }
    const int key = c.unicode() < 0x100 ? c.toUpper().unicode() : int(Qt::Key_unknown);
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
    QApplication::sendEvent(widget, &press);
    QApplication::sendEvent(widget, &release);
  }
}

// A whole file as text; empty when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default settings text as the program ships it: the build's copy, with
// the version filled in (the source's pictures are named relative to the
// resources folder).
inline std::string ShippedSettingsText() { return ReadText(QX_DEFAULT_SETTINGS_TEXT); }

// The shipped store text without the values that extra sets anew (a store
// holds a value once): a test may turn a shipped value round.
inline std::string WithoutValuesSetIn(const std::string& shipped, const std::string& extra) {
  const auto name = [](const std::string& line) {
    // "<type> <name> = <value>": the name, else empty.
    std::istringstream in(line);
    std::string type, key, eq;
    return (in >> type >> key >> eq) && eq == "=" && type[0] != '#' ? key : std::string();
  };
  std::vector<std::pair<std::string, std::string>> set;  // section, name
  std::string section;
  std::istringstream lines(extra);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '[')
      section = line;
    else if (const std::string key = name(line); !key.empty())
      set.emplace_back(section, key);
  }
  std::string out;
  section.clear();
  std::istringstream in(shipped);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') section = line;
    const std::string key = name(line);
    if (key.empty() || std::find(set.begin(), set.end(), std::pair{section, key}) == set.end()) out += line + "\n";
  }
  return out;
}

// The shipped default settings with extra kstore text lines, packed and
// enciphered into file; false, with error, when either fails. The set-up
// wizard is off at start (a fresh install would open it modally); extra may
// turn it on. resources is the folder the pictures are named from.
inline bool WriteProgramSettings(const std::string& file, const std::string& resources, const std::string& extra,
                                 std::string& error) {
  foundation::TMyRegistry store;
  const std::string noStartWizard = extra.find("StartupEnabled") == std::string::npos
                                        ? "\n[\\Media\\Wizard]\nbool StartupEnabled = false\n"
                                        : std::string();
  const std::string shipped = WithoutValuesSetIn(ShippedSettingsText(), extra);
  if (!foundation::PackStoreText(shipped + noStartWizard + extra, store, resources, error)) return false;
  if (foundation::SaveRegistryFile(file, store, foundation::StoreKeyText(), foundation::kStoreFileMarker)) return true;
  error = "cannot save " + file;
  return false;
}

// The environment of the program started for real on folders of its own
// below root: home, run, config and data; the test adds what it needs.
inline QProcessEnvironment ProgramEnvironment(const std::string& root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QUORIX_HOME", QString::fromStdString(root + "/home"));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(root + "/run"));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString(root + "/config"));
  env.insert("XDG_DATA_HOME", QString::fromStdString(root + "/data"));
  return env;
}

// The ids of the messages a short-message tab lists, top to bottom.
inline std::vector<int> ListedSmsIds(const TSmsTab& tab) {
  std::vector<int> ids;
  for (int i = 0; i < tab.TreeSmsView->topLevelItemCount(); ++i)
    ids.push_back(tab.TreeSmsView->topLevelItem(i)->data(0, TSmsTab::kIdRole).toInt());
  return ids;
}

// The tab's line of message id; null when it does not list it.
inline QTreeWidgetItem* ListedSms(const TSmsTab& tab, int id) {
  for (int i = 0; i < tab.TreeSmsView->topLevelItemCount(); ++i)
    if (tab.TreeSmsView->topLevelItem(i)->data(0, TSmsTab::kIdRole).toInt() == id)
      return tab.TreeSmsView->topLevelItem(i);
  return nullptr;
}

// Clicks message id in the tab's list as a user does; a failure of the test
// when the tab does not list it.
inline void ClickSms(const TSmsTab& tab, int id) {
  QTreeWidgetItem* node = ListedSms(tab, id);
  ASSERT_NE(node, nullptr) << "no message " << id;
  QTest::mouseClick(tab.TreeSmsView->viewport(), Qt::LeftButton, {}, tab.TreeSmsView->visualItemRect(node).center());
}

}  // namespace quorix::ui::test
