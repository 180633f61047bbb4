#pragma once
// System-wide shortcuts: the user hangs up or brings the phone to the front
// while another program has the focus. Each shortcut is registered under a
// command id; a press fires OnHotkey with that command. The keys are grabbed
// on the X11 desktop; without one (native Wayland, no screen) nothing
// registers and the phone runs on without them.
#include <QKeyCombination>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qx {
class GlobalKeyGrab;
}

class QSocketNotifier;

namespace quorix::engine {

// A shortcut as the desktop takes it: an X keysym and modifier bits.
struct THotKey {
  uint32_t key = 0;  // 0: the shortcut has no key the desktop can grab
  uint16_t modifiers = 0;
  bool operator==(const THotKey&) const = default;
};

class TGlobalHotkeys : public QObject {
  Q_OBJECT

 public:
  // Modifier bits (the extra modifiers of AddHotkey take the same).
  static constexpr uint16_t kModAlt = 1, kModControl = 2, kModShift = 4, kModWin = 8;

  struct TEntry {
    bool enabled = false;
    QKeyCombination shortcut;
    int32_t command = 0;
    int32_t hotkeyId = 0;
    // What the desktop grabbed: the shortcut's key with the extra modifiers.
    THotKey grabbed;
  };

  // grab: the desktop's key grab; null where there is none, and then every
  // registration fails.
  explicit TGlobalHotkeys(std::unique_ptr<qx::GlobalKeyGrab> grab, QObject* parent = nullptr);
  ~TGlobalHotkeys() override;
  TGlobalHotkeys(const TGlobalHotkeys&) = delete;
  TGlobalHotkeys& operator=(const TGlobalHotkeys&) = delete;

  // Fired for a pressed shortcut that is enabled; the engine clears it
  // before it frees this object.
  std::function<void(TGlobalHotkeys& sender, int32_t command)> OnHotkey;

  // Registers shortcut under command. False, and nothing changes, when the
  // shortcut or the command is registered already, or the desktop refuses
  // it (another program holds it); a refused shortcut takes no id.
  bool AddHotkey(QKeyCombination shortcut, int32_t command, bool enabled, uint16_t extraModifiers);
  // Unregisters every entry, in the order they were added.
  void UnregisterAll();

  // The first entry, in the order of registration, with that value; the id
  // lookup finds only ids from 0 up. Null when there is none.
  const TEntry* FindByShortCut(QKeyCombination shortcut) const;
  const TEntry* FindByCommand(int32_t command) const;
  const TEntry* FindByHotkeyId(int32_t hotkeyId) const;
  const std::vector<TEntry>& Entries() const { return m_entries; }
  int32_t NextHotkeyId() const { return m_nextId; }
  // The desktop takes shortcuts at all.
  bool Available() const { return m_grab != nullptr; }

  // The shortcut with this id was pressed: its command goes to OnHotkey
  // when the entry is enabled.
  void HotkeyMessage(int32_t hotkeyId);

 private:
  void ReadPresses();

  std::unique_ptr<qx::GlobalKeyGrab> m_grab;
  QSocketNotifier* m_notifier = nullptr;
  std::vector<TEntry> m_entries;
  int32_t m_nextId = 0;
};

// The desktop's key and modifiers of a shortcut: Ctrl, Shift, Alt and Meta
// give the modifier bits; letters, digits, function keys and the printable
// Latin-1 keys have a key, others none.
THotKey ShortCutToHotKey(QKeyCombination shortcut);

}  // namespace quorix::engine
