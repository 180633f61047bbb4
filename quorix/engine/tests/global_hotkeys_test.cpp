// The global hotkeys on a fake desktop: which shortcuts register under
// which ids, what a press fires, and the engine's two shortcuts from its
// start to the first shutdown state. The X11 grab itself is tested on a
// private X server (quorix/ui/tests/hotkeys_x11_test.cpp).
#include "quorix/engine/global_hotkeys.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <set>

#include "platform/global_keys.h"
#include "quorix/engine/call_commands.h"
#include "quorix/engine/tests/engine_fixture.h"

namespace quorix::engine::test {
namespace {

using Combo = QKeyCombination;
constexpr Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;
constexpr uint16_t kCS = TGlobalHotkeys::kModControl | TGlobalHotkeys::kModShift;

// The desktop's side: what is grabbed, what another program holds, and the
// presses it delivers through a pipe the hotkeys watch.
struct FakeDesktop {
  FakeDesktop() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~FakeDesktop() {
    close(fds[0]);
    close(fds[1]);
  }
  void Press(uint32_t keysym, uint32_t modifiers) {
    pending.push_back({keysym, modifiers});
    EXPECT_EQ(write(fds[1], "k", 1), 1);
  }
  // Lets the notifier see the pipe.
  static void Pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  static std::string Name(uint32_t keysym, uint32_t modifiers) {
    return std::to_string(keysym) + "/" + std::to_string(modifiers);
  }

  int fds[2] = {-1, -1};
  std::set<std::string> others;  // held by another program
  std::set<std::string> grabbed;
  std::vector<std::string> journal;
  std::vector<qx::GrabbedKeyPress> pending;
};

class FakeGrab final : public qx::GlobalKeyGrab {
 public:
  explicit FakeGrab(FakeDesktop& d) : m_d(d) {}
  bool grab(uint32_t keysym, uint32_t modifiers) override {
    const std::string name = FakeDesktop::Name(keysym, modifiers);
    if (m_d.others.count(name)) {
      m_d.journal.push_back("refused " + name);
      return false;
    }
    m_d.grabbed.insert(name);
    m_d.journal.push_back("grab " + name);
    return true;
  }
  void ungrab(uint32_t keysym, uint32_t modifiers) override {
    const std::string name = FakeDesktop::Name(keysym, modifiers);
    m_d.grabbed.erase(name);
    m_d.journal.push_back("ungrab " + name);
  }
  int fd() const override { return m_d.fds[0]; }
  std::vector<qx::GrabbedKeyPress> takePresses() override {
    char buf[64];
    while (read(m_d.fds[0], buf, sizeof buf) > 0) {
    }
    return std::exchange(m_d.pending, {});
  }

 private:
  FakeDesktop& m_d;
};

TEST(GlobalHotkeys, ShortcutsBecomeTheDesktopsKeysAndModifiers) {
  struct Row {
    Combo shortcut;
    THotKey hot;
  };
  const Row rows[] = {
      {Combo(kCtrlShift, Qt::Key_H), {'h', kCS}},
      {Combo(kCtrlShift, Qt::Key_N), {'n', kCS}},
      {Combo(Qt::AltModifier, Qt::Key_7), {'7', TGlobalHotkeys::kModAlt}},
      {Combo(Qt::MetaModifier, Qt::Key_F12), {0xffc9, TGlobalHotkeys::kModWin}},
      {Combo(Qt::ControlModifier, Qt::Key_Comma), {',', TGlobalHotkeys::kModControl}},
      {Combo(Qt::ControlModifier, Qt::Key_Delete), {0xffff, TGlobalHotkeys::kModControl}},
      {Combo(Qt::NoModifier, Qt::Key_Space), {' ', 0}},
      // Keys the desktop cannot grab by a keysym of ours.
      {Combo(Qt::ControlModifier, Qt::Key_VolumeUp), {0, TGlobalHotkeys::kModControl}},
      {Combo(Qt::ControlModifier, Qt::Key_unknown), {0, TGlobalHotkeys::kModControl}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(QKeySequence(r.shortcut).toString().toStdString());
    EXPECT_EQ(ShortCutToHotKey(r.shortcut), r.hot);
  }
}

TEST(GlobalHotkeys, DuplicatesAndRefusedShortcutsAddNothingAndKeepTheId) {
  foundation::test::EnsureCoreApplication();
  const Combo ctrlShiftH(kCtrlShift, Qt::Key_H), ctrlShiftN(kCtrlShift, Qt::Key_N), altX(Qt::AltModifier, Qt::Key_X);
  struct Row {
    const char* name;
    Combo shortcut;
    int32_t command;
    bool added;
    int32_t nextId;  // after the call
  };
  // One object, the calls in this order.
  const Row rows[] = {
      {"first registration", ctrlShiftH, 1, true, 1},
      {"the same shortcut again", ctrlShiftH, 1, false, 1},
      {"the same shortcut, another command", ctrlShiftH, 3, false, 1},
      {"another shortcut, a taken command", ctrlShiftN, 1, false, 1},
      {"held by another program", altX, 4, false, 1},
      {"no key the desktop knows", Combo(Qt::ControlModifier, Qt::Key_VolumeUp), 5, false, 1},
      {"the next one gets the id not taken", ctrlShiftN, 2, true, 2},
  };
  FakeDesktop desk;
  desk.others.insert(FakeDesktop::Name('x', TGlobalHotkeys::kModAlt));
  TGlobalHotkeys keys(std::make_unique<FakeGrab>(desk));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(keys.AddHotkey(r.shortcut, r.command, true, 0), r.added);
    EXPECT_EQ(keys.NextHotkeyId(), r.nextId);
  }
  ASSERT_EQ(keys.Entries().size(), 2u);
  EXPECT_EQ(keys.FindByCommand(2)->hotkeyId, 1);
  EXPECT_EQ(keys.FindByShortCut(ctrlShiftH)->command, 1);
  EXPECT_EQ(keys.FindByHotkeyId(1)->shortcut, ctrlShiftN);
  EXPECT_EQ(keys.FindByHotkeyId(-1), nullptr);
  EXPECT_EQ(keys.FindByCommand(4), nullptr);
  EXPECT_EQ(desk.grabbed, (std::set<std::string>{FakeDesktop::Name('h', kCS), FakeDesktop::Name('n', kCS)}));

  // Everything goes, in the order it came; the object can register again.
  keys.UnregisterAll();
  EXPECT_TRUE(desk.grabbed.empty());
  EXPECT_EQ(
      std::vector<std::string>(desk.journal.end() - 2, desk.journal.end()),
      (std::vector<std::string>{"ungrab " + FakeDesktop::Name('h', kCS), "ungrab " + FakeDesktop::Name('n', kCS)}));
  EXPECT_TRUE(keys.Entries().empty());
  EXPECT_TRUE(keys.AddHotkey(ctrlShiftH, 1, true, 0));
  EXPECT_EQ(keys.FindByCommand(1)->hotkeyId, 2);
}

TEST(GlobalHotkeys, PressesFireTheirCommandOnlyWhenEnabledAndNothingAfterTheEnd) {
  foundation::test::EnsureCoreApplication();
  FakeDesktop desk;
  std::vector<int32_t> fired;
  {
    TGlobalHotkeys keys(std::make_unique<FakeGrab>(desk));
    keys.OnHotkey = [&](TGlobalHotkeys& sender, int32_t command) {
      EXPECT_EQ(&sender, &keys);
      fired.push_back(command);
    };
    ASSERT_TRUE(keys.AddHotkey(Combo(kCtrlShift, Qt::Key_H), 1, true, 0));
    ASSERT_TRUE(keys.AddHotkey(Combo(kCtrlShift, Qt::Key_N), 2, false, 0));
    // Extra modifiers are part of what is grabbed and pressed.
    ASSERT_TRUE(keys.AddHotkey(Combo(Qt::ControlModifier, Qt::Key_F1), 7, true, TGlobalHotkeys::kModAlt));
    EXPECT_TRUE(desk.grabbed.count(FakeDesktop::Name(0xffbe, TGlobalHotkeys::kModControl | TGlobalHotkeys::kModAlt)));

    desk.Press('h', kCS);
    desk.Press('n', kCS);  // disabled
    desk.Press('q', kCS);  // not ours
    desk.Press(0xffbe, TGlobalHotkeys::kModControl | TGlobalHotkeys::kModAlt);
    FakeDesktop::Pump();
    EXPECT_EQ(fired, (std::vector<int32_t>{1, 7}));
    // The id of a message: unknown and negative ids fire nothing.
    keys.HotkeyMessage(0);
    keys.HotkeyMessage(9);
    keys.HotkeyMessage(-1);
    EXPECT_EQ(fired, (std::vector<int32_t>{1, 7, 1}));

    // A press waiting when the event is cleared fires nothing.
    desk.Press('h', kCS);
    keys.OnHotkey = nullptr;
    FakeDesktop::Pump();
    EXPECT_EQ(fired.size(), 3u);
  }
  // Freed: every grab went.
  EXPECT_TRUE(desk.grabbed.empty());
}

TEST(GlobalHotkeys, WithoutADesktopNothingRegisters) {
  foundation::test::LogCapture log;
  TGlobalHotkeys keys(nullptr);
  EXPECT_FALSE(keys.Available());
  EXPECT_FALSE(keys.AddHotkey(Combo(kCtrlShift, Qt::Key_H), 1, true, 0));
  EXPECT_EQ(keys.NextHotkeyId(), 0);
  EXPECT_TRUE(log.Contains("GlobalHotkeys - Create"));
}

// The engine registers its two shortcuts at the end of the start and frees
// them in the first shutdown state.
class EngineHotkeys : public EngineFixture {
 protected:
  void StartWithHotkeys() {
    Make();
    TEngineParts parts = FakeParts(world, wiring.EngineParts(*engine));
    parts.hotkeys = [this](TPhoneEngine&) {
      world.Note("hotkeys.make");
      return std::make_unique<TGlobalHotkeys>(std::make_unique<FakeGrab>(desk));
    };
    parts.externalTools = [this](TPhoneEngine&) { world.Note("tools.attach"); };
    engine->SetParts(std::move(parts));
    engine->StartEngine();
  }
  FakeDesktop desk;
};

TEST_F(EngineHotkeys, CtrlShiftNShowsThePhoneAndTheShutdownFreesBoth) {
  desk.others.insert(FakeDesktop::Name('h', kCS));  // another program has Ctrl+Shift+H
  StartWithHotkeys();
  ASSERT_NE(engine->Hotkeys(), nullptr);
  // The refused one took no id: Ctrl+Shift+N has 0.
  EXPECT_EQ(engine->Hotkeys()->FindByCommand(TCallCommands::kHotkeyHangUp), nullptr);
  const TGlobalHotkeys::TEntry* show = engine->Hotkeys()->FindByCommand(TCallCommands::kHotkeyShowPhone);
  ASSERT_NE(show, nullptr);
  EXPECT_EQ(show->hotkeyId, 0);
  EXPECT_EQ(show->shortcut, Combo(kCtrlShift, Qt::Key_N));

  const int shown = world.Count("show");
  desk.Press('n', kCS);
  FakeDesktop::Pump();
  EXPECT_EQ(world.Count("show"), shown + 1);

  // A press still waiting when the shutdown starts reaches nothing.
  desk.Press('n', kCS);
  engine->ShutDownEngine();
  Tick();
  EXPECT_EQ(engine->Hotkeys(), nullptr);
  EXPECT_TRUE(desk.grabbed.empty());
  FakeDesktop::Pump();
  EXPECT_EQ(world.Count("show"), shown + 1);
}

TEST_F(EngineHotkeys, BothRegisterInOrderAndAnEngineDroppedWithoutShutdownLetsGo) {
  StartWithHotkeys();
  // The tools entry with the other parts, the hotkeys at the end of the
  // start, before the first tick; each once.
  EXPECT_EQ(world.Count("tools.attach"), 1);
  EXPECT_EQ(world.Count("hotkeys.make"), 1);
  EXPECT_LT(world.Find("lines.make"), world.Find("tools.attach"));
  EXPECT_LT(world.Find("tools.attach"), world.Find("hotkeys.make"));
  EXPECT_LT(world.Find("hotkeys.make"), world.Find("poll"));
  ASSERT_NE(engine->Hotkeys(), nullptr);
  EXPECT_EQ(engine->Hotkeys()->FindByCommand(TCallCommands::kHotkeyHangUp)->hotkeyId, 0);
  EXPECT_EQ(engine->Hotkeys()->FindByCommand(TCallCommands::kHotkeyShowPhone)->hotkeyId, 1);
  EXPECT_EQ(desk.grabbed, (std::set<std::string>{FakeDesktop::Name('h', kCS), FakeDesktop::Name('n', kCS)}));
  // (Hanging up a real call is tested in the program with baresip.)
  engine.reset();
  EXPECT_TRUE(desk.grabbed.empty());
}

}  // namespace
}  // namespace quorix::engine::test
