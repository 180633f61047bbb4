// The tray's external tools entry: its caption and visibility from the
// settings, the command that starts the outside tool beside the program
// (a stub that records how it was started), the settings key read again
// from the file and nothing else, and the entry in the running program's
// tray menu. Also the global hotkeys where there is no X11 display (the
// offscreen platform); on an X server they are tested in
// hotkeys_x11_test.cpp.
#include "quorix/ui/external_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "quorix/engine/global_hotkeys.h"
#include "quorix/engine/phone_engine.h"
#include "quorix/engine/sip_engine.h"
#include "quorix/foundation/language_texts.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/foundation/tests/test_support.h"
#include "quorix/ui/startup.h"
#include "quorix/ui/tests/program_fixture.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui {
namespace {

namespace fd = quorix::foundation;
namespace fs = std::filesystem;
using fd::test::TempDir;
using test::ReadText;
using test::WaitFor;

// What the settings file holds under \ExternalTools\; absent: no key.
struct ToolSettings {
  bool key = true;
  bool enabled = false;
  const char* caption = nullptr;  // MenuCaption; null: no value
  const char* marker = nullptr;   // a value the tests look for after a re-read
};

class ExternalToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::EnsureApplication();
    m_file = m_dir.path() + "/quorix.krg";
    m_settings.FileName = m_file;
    m_program = m_dir.path() + "/prog dir;$(touch pwned)";
    fs::create_directories(m_program);
    // A language text a caption can name; gone again after the test.
    fd::LanguageTexts().CurrentTable.WriteString("QxToolTexts", "Menu", "\"Werkzeuge\"");
  }
  void TearDown() override { fd::LanguageTexts().CurrentTable.EraseSection("QxToolTexts"); }

  void WriteFile(const ToolSettings& t) {
    fd::TMyRegistry file;
    if (t.key) {
      ASSERT_TRUE(file.OpenKey(TExternalTools::kKey, true));
      file.WriteBool("Enabled", t.enabled);
      if (t.caption) file.WriteString("MenuCaption", t.caption);
      if (t.marker) file.WriteString("Marker", t.marker);
    }
    ASSERT_TRUE(file.OpenKey("\\GUI\\", true));
    file.WriteBool("InFile", true);
    ASSERT_TRUE(fd::SaveRegistryFile(m_file, file, fd::StoreKeyText(), fd::kStoreFileMarker));
  }
  // The settings file as the program loaded it.
  void Load(const ToolSettings& t) {
    WriteFile(t);
    ASSERT_TRUE(m_settings.LoadConfiguration());
  }
  std::string StoreValue(const std::string& key, const std::string& name) {
    fd::TStoreKeyGuard keep(m_store);
    if (!m_store.OpenKey(key, false) || !m_store.ValueExists(name)) return "<none>";
    return m_store.ReadString(name, "");
  }
  // The stub tool: it writes its folder and arguments beside itself, one a
  // line, once it has all of them.
  void InstallStubTool() {
    const std::string path = m_program + "/" + TExternalTools::kDialogicTool;
    std::ofstream(path) << "#!/bin/sh\n"
                           "out=\"$(dirname \"$0\")/started.txt\"\n"
                           "printf '%s\\n' \"$PWD\" \"$@\" > \"$out.part\"\n"
                           "mv \"$out.part\" \"$out\"\n";
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  TempDir m_dir{"qx-tools"};
  fd::test::EnvGuard m_home{"QUORIX_HOME", m_dir.path()};
  fd::TMyRegistry m_store;
  fd::TSettingsModel m_settings{m_store};
  std::string m_file;
  std::string m_program;
};

TEST_F(ExternalToolsTest, CaptionAndEntryFollowTheSettings) {
  struct Row {
    const char* name;
    ToolSettings settings;
    const char* caption;
    bool shown;
  };
  const Row rows[] = {
      {"no key", {.key = false}, "Extras", false},
      {"disabled, with a caption", {.enabled = false, .caption = "QxToolTexts:Menu"}, "Werkzeuge", false},
      {"enabled, no caption", {.enabled = true}, "Extras", true},
      {"a plain word without \":\"", {.enabled = true, .caption = "Werkzeuge"}, "Extras", true},
      {"a language reference", {.enabled = true, .caption = "QxToolTexts:Menu"}, "Werkzeuge", true},
      {"a reference the texts lack", {.enabled = true, .caption = "QxToolTexts:Nothing"}, "Extras", true},
      {"an empty section", {.enabled = true, .caption = ":Menu"}, "Extras", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Load(r.settings);
    TExternalTools tools(m_settings, m_program);
    QMenu tray;
    QMenu sub;
    QAction* item = tray.addMenu(&sub);
    item->setText("before");
    tools.AttachToMenu(*item, sub);
    EXPECT_EQ(item->text().toStdString(), r.caption);
    EXPECT_EQ(item->isVisible(), r.shown);
    EXPECT_EQ(tools.ToolCount(), r.shown ? 1 : 0);
    ASSERT_EQ(sub.actions().size(), r.shown ? 1 : 0);
    if (r.shown) {
      EXPECT_EQ(sub.actions()[0]->data().toInt(), 0);
    }
  }
}

TEST_F(ExternalToolsTest, OnlyAnEnabledEntryReadsItsKeyAgainAndUnsavedSettingsStay) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    Load({.enabled = enabled, .marker = "loaded"});
    // Settings changed in the program and not saved yet.
    ASSERT_TRUE(m_store.OpenKey("\\GUI\\", false));
    m_store.WriteString("Unsaved", "kept");
    ASSERT_TRUE(m_store.OpenKey(TExternalTools::kKey, false));
    m_store.WriteString("OnlyInMemory", "x");
    m_store.OpenKey("\\Accounts\\", true);
    TExternalTools tools(m_settings, m_program);
    // The file changes on disk meanwhile.
    WriteFile({.enabled = enabled, .marker = "from the file"});

    QMenu tray, sub;
    tools.AttachToMenu(*tray.addMenu(&sub), sub);
    EXPECT_EQ(StoreValue("\\GUI\\", "Unsaved"), "kept");
    EXPECT_EQ(StoreValue(TExternalTools::kKey, "Marker"), enabled ? "from the file" : "loaded");
    EXPECT_EQ(StoreValue(TExternalTools::kKey, "OnlyInMemory"), enabled ? "<none>" : "x");
    // The store's current key and its unsaved state are as before.
    EXPECT_EQ(m_store.GetCurrentPath(), "\\Accounts");
    EXPECT_TRUE(m_store.Modified());
  }
  // A settings file that cannot be read leaves the key as it is.
  Load({.enabled = true, .marker = "loaded"});
  fs::remove(m_file);
  TExternalTools tools(m_settings, m_program);
  QMenu tray, sub;
  tools.AttachToMenu(*tray.addMenu(&sub), sub);
  EXPECT_EQ(StoreValue(TExternalTools::kKey, "Marker"), "loaded");
}

TEST_F(ExternalToolsTest, TheCommandStartsTheToolBesideTheProgramWithoutAShell) {
  Load({.enabled = true});
  TExternalTools tools(m_settings, m_program);
  QMenu tray, sub;
  tools.AttachToMenu(*tray.addMenu(&sub), sub);
  ASSERT_EQ(sub.actions().size(), 1);

  // Not there: the command does nothing.
  EXPECT_EQ(tools.RunDialogicTool(), 0);
  sub.actions()[0]->trigger();

  InstallStubTool();
  sub.actions()[0]->trigger();
  const std::string started = m_program + "/started.txt";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(started); })) << "the tool did not start";
  // In the program's folder, with the one parameter; the folder's name
  // reached no shell.
  EXPECT_EQ(ReadText(started), m_program + "\n/DIALOGIC\n");
  EXPECT_FALSE(fs::exists(m_dir.path() + "/pwned"));
  EXPECT_FALSE(fs::exists(m_program + "/pwned"));

  // A program that cannot start gives 0.
  EXPECT_EQ(tools.RunProgram(m_program + "/missing", {}, ""), 0);
}

// The entry in the running program's tray menu.
class ExternalToolsInTheProgram : public test::ProgramFixture {
 protected:
  ExternalToolsInTheProgram() : ProgramFixture("qx-tools-program", MakeNoLibraryLoader("not in the tests"), 500) {}

  // The program with its engine running.
  test::RunningProgram Started(const std::string& extra) {
    test::RunningProgram program = Running(extra);
    EXPECT_TRUE(WaitFor([&] { return program->PhoneEngine() && program->PhoneEngine()->EngineRunning(); }));
    return program;
  }
};

TEST_F(ExternalToolsInTheProgram, TheTrayMenuOffersTheToolWhenOneIsConfigured) {
  auto form = Started("[\\ExternalTools]\nbool Enabled = true\nstring MenuCaption = \"PhoneAdvanced:MNU_TOOLS\"\n");
  ASSERT_TRUE(form);
  QAction* entry = form->ExternalToolsItem();
  form->PopupMenuTrayPopup();
  EXPECT_TRUE(entry->isVisible());
  EXPECT_EQ(entry->text().toStdString(), fd::GetSpecialLangStr("PhoneAdvanced", "MNU_TOOLS"));
  QMenu* sub = form->ExternalToolsMenu();
  ASSERT_EQ(sub->actions().size(), 1);
  EXPECT_EQ(sub->actions()[0]->objectName(), "mnuExternalToolDialogic");

  // As a user sees it: the tray menu, and the entry's menu.
  QMenu* menu = form->TrayMenu();
  QTest::qWait(300);
  menu->popup(QPoint(0, 0));
  ASSERT_TRUE(WaitFor([&] { return menu->isVisible(); }));
  menu->setActiveAction(entry);
  WaitFor([&] { return sub->isVisible(); });
  test::SaveScreenshot(menu, "tray_menu_external_tools");
  if (sub->isVisible()) test::SaveScreenshot(sub, "tray_menu_external_tools_sub");
  menu->hide();

  // Without the setting the entry stays hidden and empty.
  form.reset();
  auto plain = Started("");
  ASSERT_TRUE(plain);
  plain->PopupMenuTrayPopup();
  EXPECT_FALSE(plain->ExternalToolsItem()->isVisible());
  EXPECT_TRUE(plain->ExternalToolsMenu()->actions().isEmpty());
}

using HotkeysWithoutX11 = ExternalToolsInTheProgram;

TEST_F(HotkeysWithoutX11, NoHotkeyRegistersAndOneLineSaysSo) {
  if (QGuiApplication::platformName() == "xcb") GTEST_SKIP() << "on an X11 display (see hotkeys_x11_test.cpp)";
  fd::test::LogCapture log;
  auto form = Started("");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->X11DisplayName(), "");
  EXPECT_EQ(form->PhoneEngine()->Hotkeys(), nullptr);
  int lines = 0;
  for (const std::string& line : log.Lines()) lines += line.find("Global hotkeys not registered") != std::string::npos;
  EXPECT_EQ(lines, 1);
  EXPECT_FALSE(log.Contains("GlobalHotkeys - Create"));
  form.reset();
}

}  // namespace
}  // namespace quorix::ui
