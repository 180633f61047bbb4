// The program's windows as a screen reader meets them: on a private X
// server and session bus the accessibility bus starts as on a desktop, and
// a separate process walks each window's tree over AT-SPI (the protocol
// Orca reads). Every control has a name, in English and German, and no
// drop-down is named by the value it shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_device.h"
#include "quorix/engine/app_commands.h"
#include "quorix/engine/engine_windows.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/tests/fake_sip_library.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/announcement_wizard.h"
#include "quorix/ui/banned_dialog.h"
#include "quorix/ui/call_history_window.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/program_wiring.h"
#include "quorix/ui/settings_announcements.h"
#include "quorix/ui/settings_dialog.h"
#include "quorix/ui/sms_editor.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

namespace en = quorix::engine;

// One object of the tree as the walk reports it.
struct TAtspiObject {
  int depth = 0;
  QString role, name, path;
  bool showing = false;
};

// The roles a screen reader stops at and reads by their name.
bool IsControlRole(const QString& role) {
  static const QSet<QString> kRoles = {"push button",     "toggle button", "check box",     "radio button",
                                       "combo box",       "text",          "password text", "spin button",
                                       "slider",          "list",          "tree",          "tree table",
                                       "table",           "page tab",      "menu item",     "check menu item",
                                       "radio menu item", "progress bar",  "entry",         "link"};
  return kRoles.contains(role);
}

bool Readable(const QString& text) {
  for (const QChar c : text)
    if (c.isLetterOrNumber()) return true;
  return false;
}

// Debian's python, which carries python3-dbus (a private python earlier on
// the PATH may not).
QString Python() {
  for (const char* p : {"/usr/bin/python3", "/bin/python3"})
    if (QFile::exists(p)) return p;
  return QStandardPaths::findExecutable("python3");
}

class AccessibleProgram : public test::ProgramFixture {
 protected:
  AccessibleProgram() : ProgramFixture("qx-access", std::make_unique<en::test::TFakeSipLibrary>()) {}

  void SetUp() override {
    ProgramFixture::SetUp();
    if (qEnvironmentVariableIsSet("QUORIX_NO_DISPLAY")) GTEST_SKIP() << "Xvfb is not installed";
    if (!qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"))
      GTEST_SKIP() << "no session bus (dbus-daemon is not installed)";
    if (QStandardPaths::findExecutable("at-spi-bus-launcher", {"/usr/libexec/at-spi2-core", "/usr/libexec"}).isEmpty())
      GTEST_SKIP() << "at-spi2-core is not installed";
  }
  void TearDown() override {
    m_program.reset();
    ProgramFixture::TearDown();
  }

  // The tree of this process as the walk reports it; retried while the
  // application has not reached the registry yet.
  std::vector<TAtspiObject> Walk() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      QProcess walk;
      walk.start(Python(), {QX_ATSPI_WALK, QString::number(::getpid())});
      // The walk asks this process's event loop: it runs while we wait.
      const bool ended = test::WaitFor([&] { return walk.state() == QProcess::NotRunning; }, 120000);
      EXPECT_TRUE(ended) << "the walk did not end";
      if (!ended) {
        walk.kill();
        walk.waitForFinished(5000);
        return {};
      }
      const QByteArray err = walk.readAllStandardError();
      if (walk.exitCode() == 2) {
        test::WaitFor([] { return false; }, 500);
        continue;
      }
      EXPECT_EQ(walk.exitCode(), 0) << err.toStdString();
      std::vector<TAtspiObject> objects;
      for (const QByteArray& line : walk.readAllStandardOutput().split('\n')) {
        if (line.trimmed().isEmpty()) continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        objects.push_back({o["depth"].toInt(), o["role"].toString(), o["name"].toString(), o["path"].toString(),
                           o["showing"].toBool()});
      }
      return objects;
    }
    ADD_FAILURE() << "the program never reached the accessibility registry";
    return {};
  }

  // One walk of what shows now: counts its showing controls and adds its
  // faults not seen yet.
  void WalkStep(int lcid, int step, int& controls, QStringList& faults) {
    const std::vector<TAtspiObject> tree = Walk();
    if (tree.empty()) {
      ADD_FAILURE() << "the walk found nothing (" << lcid << ", step " << step << ")";
      return;
    }
    for (const TAtspiObject& o : tree) controls += IsControlRole(o.role) && o.showing;
    for (const QString& f : Faults(tree))
      if (!faults.contains(f)) faults << f;
  }

  // Controls without a name, names that carry a key ("Mute<tab>Space"),
  // and drop-downs named by one of their items.
  static QStringList Faults(const std::vector<TAtspiObject>& tree) {
    QStringList faults;
    for (size_t i = 0; i < tree.size(); ++i) {
      const TAtspiObject& o = tree[i];
      if (!IsControlRole(o.role)) continue;
      if (!Readable(o.name)) faults << "unnamed " + o.role + ": " + o.path;
      if (o.name.contains('\t')) faults << "named with its key: " + o.path + " (" + o.name + ")";
      if (o.role != "combo box") continue;
      for (size_t j = i + 1; j < tree.size() && tree[j].depth > o.depth; ++j)
        if (tree[j].role == "list item" && tree[j].name == o.name) {
          faults << "named by its value: " + o.path;
          break;
        }
    }
    return faults;
  }

  // The faults of the tree once per step (shown by show), in English and
  // German; each fault once.
  QStringList WalkInBothLanguages(int steps, const std::function<void(int step)>& show) {
    QStringList faults;
    for (const int lcid : {1033, 1031}) {
      m_program.Wiring().Form().SelectLanguage(lcid);
      int controls = 0;
      for (int step = 0; step < steps; ++step) {
        show(step);
        QApplication::processEvents();
        WalkStep(lcid, step, controls, faults);
      }
      EXPECT_GT(controls, 10 * steps) << "the walk met the windows' controls (" << lcid << ")";
    }
    m_program.Wiring().Form().SelectLanguage(1033);
    return faults;
  }

  void Start(const std::string& more = {}) {
    TMainFormContext ctx = Context(
        WriteSettings("[\\Accounts\\Account_0]\nbool Enabled = true\nstring Server = \"127.0.0.1\"\nstring Username = "
                      "\"alice\"\n" +
                      more));
    m_program = Running(ctx);
    ASSERT_TRUE(m_program);
    m_program.Wiring().Engine()->StartEngine();
  }

  foundation::test::EnvGuard m_audio{qx::kAudioBackendEnv, "virtual"};
  test::RunningProgram m_program{nullptr};
};

// The phone window, the settings dialog with each of its pages shown in
// turn, the call history, the banned list, the audio settings and the SMS
// editor, in English and German.
TEST_F(AccessibleProgram, EveryControlOfEveryWindowHasANameAndNoDropDownIsNamedByItsValue) {
  Start();
  TProgramWiring& w = m_program.Wiring();
  w.PhoneWindow()->show();
  en::TPhoneEngine& e = *w.Engine();
  e.AppCommands().ShowSettings(en::TEngineWindows::kFirstPage);
  TfrmSettingsEditor* settings = OpenSettingsDialog();
  ASSERT_NE(settings, nullptr);
  e.AppCommands().ShowSpecialAudioSettings(en::TEngineWindows::kFirstPage);
  e.AppCommands().ShowCallHistoryContacts(false);
  e.AppCommands().ShowBannedList();
  // The SMS tab opens its editor once the SMS service signs in: here on its own.
  TfrmSmsEditor sms("Quorix");
  sms.Prepare();
  sms.show();
  QApplication::processEvents();

  const QStringList faults = WalkInBothLanguages(TfrmSettingsEditor::kPageCount, [&](int page) {
    // The SMS tab passes a language change on to its editor.
    sms.ApplyLanguage();
    // A screen reader meets a page's controls once it shows.
    settings->ShowWorkPage(page, 0, true);
  });
  EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}

// The announcement wizard of the settings, each of its steps.
TEST_F(AccessibleProgram, EveryStepOfTheAnnouncementWizardIsNamed) {
  Start("[\\System]\nbool AllowCustomVmAnnouncements = true\n");
  en::TPhoneEngine& e = *m_program.Wiring().Engine();
  e.AppCommands().ShowSettings(en::TEngineWindows::kFirstPage);
  TfrmSettingsEditor* settings = OpenSettingsDialog();
  ASSERT_NE(settings, nullptr);
  auto* add = settings->findChild<QToolButton*>("tbAmAnnouncementAdd");
  ASSERT_NE(add, nullptr);
  add->click();
  TfrmAMAnnouncementWizard* wizard = TAnnouncementsPage::OpenWizard();
  ASSERT_NE(wizard, nullptr);
  ASSERT_TRUE(test::WaitFor([&] { return wizard->isVisible(); }));

  const QStringList faults =
      WalkInBothLanguages(TfrmAMAnnouncementWizard::kSteps, [&](int step) { wizard->ShowStep(step); });
  EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
  wizard->close();
}

// Walks the set-up wizard once it shows (inside its own loop, at a first
// start or from the Tools menu) as a user does: each step reached with
// Next, so that its device lists are filled, then the camera's step (no
// measurement allows it here); Finish ends it.
class TWizardWalk {
 public:
  TWizardWalk(std::function<void(int step)> walk) : m_walk(std::move(walk)) {
    m_poll.setInterval(20);
    QObject::connect(&m_poll, &QTimer::timeout, [this] {
      QWidget* wizard = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "frmMixboardMain" && w->isVisible()) wizard = w;
      if (!wizard) return;
      m_poll.stop();
      m_seen = true;
      QPointer<QWidget> guard(wizard);
      auto* pages = wizard->findChild<QStackedWidget*>("PageList");
      auto* next = wizard->findChild<QPushButton*>("cxButton2");
      ASSERT_TRUE(pages && next);
      // Measuring, speaker and ring, microphone: Next from each.
      for (int step = 0; step < 3 && guard; ++step) {
        QApplication::processEvents();
        m_walk(pages->currentIndex());
        if (step < 2) next->click();
      }
      if (!guard) return;
      const int last = pages->currentIndex();
      pages->setCurrentIndex(1);
      QApplication::processEvents();
      m_walk(1);
      pages->setCurrentIndex(last);
      next->click();  // Finish
    });
    m_poll.start();
  }
  bool Done() const { return m_seen && !m_poll.isActive(); }

 private:
  std::function<void(int step)> m_walk;
  QTimer m_poll;
  bool m_seen = false;
};

// The set-up wizard of the mixbo library, each of its steps, in English
// and German: each language is a run of the modal wizard from the Tools
// menu. Its device lists, once filled, read by their labels.
TEST_F(AccessibleProgram, EveryStepOfTheSetUpWizardIsNamed) {
  Start("[\\Media\\Video]\nbool VideoEnabled = true\n");
  QStringList faults;
  for (const int lcid : {1033, 1031}) {
    m_program.Wiring().Form().SelectLanguage(lcid);
    int controls = 0;
    TWizardWalk walk([&](int step) { WalkStep(lcid, step, controls, faults); });
    QAction* item = m_program.Wiring().PhoneWindow()->MenuItem(4);
    ASSERT_NE(item, nullptr);
    item->trigger();
    ASSERT_TRUE(test::WaitFor([&] { return walk.Done(); }, 240000)) << "no wizard ran (" << lcid << ")";
    EXPECT_GT(controls, 4) << "the walk met the wizard's controls (" << lcid << ")";
  }
  m_program.Wiring().Form().SelectLanguage(1033);
  EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}

// At a first start the wizard runs before any window of the program: a
// process of its own (a suite of its own) where nothing else has installed
// an accessible interface yet, in German.
class AccessibleFirstStart : public AccessibleProgram {};

TEST_F(AccessibleFirstStart, TheSetUpWizardAtAFirstStartIsNamed) {
  QStringList faults;
  int controls = 0;
  TWizardWalk walk([&](int step) { WalkStep(1031, step, controls, faults); });
  Start("[\\Media\\Wizard]\nbool StartupEnabled = true\n[\\Language]\nint CurrentLCID = 1031\n");
  ASSERT_TRUE(test::WaitFor([&] { return walk.Done(); }, 240000)) << "no wizard ran at the start";
  EXPECT_GT(controls, 4) << "the walk met the wizard's controls";
  EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
}

}  // namespace
}  // namespace quorix::ui
