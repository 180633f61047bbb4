/*
 * Turns keyboard shortcuts into X keysyms with modifier bits, grabs them on the desktop and
 * reports presses as command ids. AddHotkey translates a shortcut, grabs it and stores an entry.
 * The notifier on the grab's connection then runs ReadPresses, which matches each press against
 * the entries' grabbed keys and passes the id to HotkeyMessage, which fires OnHotkey for an
 * enabled entry. The entry list is the shared state, and a handler may change it or free the
 * object in the middle of a read.
 */
#include "quorix/engine/global_hotkeys.h"

#include <QKeySequence>
#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>

#include "platform/global_keys.h"
#include "quorix/foundation/log_system.h"

namespace quorix::engine {

namespace {

using foundation::TLogSystem;

void Log(const std::string& text, uint8_t level = TLogSystem::kMessage) {
  foundation::ProgramLog().Log(level, "GH", text);
}

// Portable text is not translated, so the log names a shortcut the same way in every interface
// language.
std::string Describe(QKeyCombination shortcut) {
  return QKeySequence(shortcut).toString(QKeySequence::PortableText).toStdString();
}

// X keysyms of the named keys a shortcut may use.
struct TNamedKey {
  Qt::Key key;
  uint32_t keysym;
};
// Return and Enter are separate entries because the main key and the keypad key have different
// keysyms.
constexpr TNamedKey kNamedKeys[] = {
    {Qt::Key_Escape, 0xff1b},   {Qt::Key_Tab, 0xff09},    {Qt::Key_Backspace, 0xff08}, {Qt::Key_Return, 0xff0d},
    {Qt::Key_Enter, 0xff8d},    {Qt::Key_Insert, 0xff63}, {Qt::Key_Delete, 0xffff},    {Qt::Key_Pause, 0xff13},
    {Qt::Key_Print, 0xff61},    {Qt::Key_Home, 0xff50},   {Qt::Key_End, 0xff57},       {Qt::Key_Left, 0xff51},
    {Qt::Key_Up, 0xff52},       {Qt::Key_Right, 0xff53},  {Qt::Key_Down, 0xff54},      {Qt::Key_PageUp, 0xff55},
    {Qt::Key_PageDown, 0xff56},
};
constexpr uint32_t kKeysymF1 = 0xffbe;

}  // namespace

// Letters are tested first because they also lie inside the printable range below, which would
// give the capital's keysym. Ctrl+Shift+B gives key 0x62 and modifiers 2 + 4 = 6.
THotKey ShortCutToHotKey(QKeyCombination shortcut) {
  THotKey hot;
  const Qt::KeyboardModifiers mods = shortcut.keyboardModifiers();
  if (mods & Qt::ControlModifier) hot.modifiers |= TGlobalHotkeys::kModControl;
  if (mods & Qt::ShiftModifier) hot.modifiers |= TGlobalHotkeys::kModShift;
  if (mods & Qt::AltModifier) hot.modifiers |= TGlobalHotkeys::kModAlt;
  if (mods & Qt::MetaModifier) hot.modifiers |= TGlobalHotkeys::kModWin;
  const int key = shortcut.key();
  if (key >= Qt::Key_A && key <= Qt::Key_Z) {
    // Letters by their unshifted keysym.
    hot.key = uint32_t(key - Qt::Key_A + 'a');
  } else if ((key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) || (key >= 0xa0 && key <= 0xff)) {
    // Printable Latin-1: Qt's key code is the keysym.
    hot.key = uint32_t(key);
  } else if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
    // The keysyms of F1 to F35 are consecutive, as are Qt's codes: F5 gives 0xffbe + 4 = 0xffc2.
    hot.key = kKeysymF1 + uint32_t(key - Qt::Key_F1);
  } else {
    // A key missing from the table leaves hot.key at 0, which AddHotkey refuses.
    for (const TNamedKey& named : kNamedKeys)
      if (named.key == key) hot.key = named.keysym;
  }
  return hot;
}

TGlobalHotkeys::TGlobalHotkeys(std::unique_ptr<qx::GlobalKeyGrab> grab, QObject* parent)
    : QObject(parent), m_grab(std::move(grab)) {
  Log("GlobalHotkeys - Create");
  if (m_grab) {
    m_notifier = new QSocketNotifier(m_grab->fd(), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TGlobalHotkeys::ReadPresses);
  }
}

// The grabs are released while m_grab still exists. As a child object the notifier would otherwise
// be deleted only by the QObject base, after the members, and so after m_grab, are gone.
TGlobalHotkeys::~TGlobalHotkeys() {
  Log("GlobalHotkeys - Destroy");
  UnregisterAll();
  // Before the connection it watches closes.
  delete m_notifier;
  m_notifier = nullptr;
}

// Duplicates are looked up by the shortcut as given, without the extra modifiers; the grab and the
// stored entry include them.
bool TGlobalHotkeys::AddHotkey(QKeyCombination shortcut, int32_t command, bool enabled, uint16_t extraModifiers) {
  if (FindByCommand(command) || FindByShortCut(shortcut)) return false;
  THotKey hot = ShortCutToHotKey(shortcut);
  hot.modifiers |= extraModifiers;
  if (!m_grab) return false;
  if (hot.key == 0 || !m_grab->grab(hot.key, hot.modifiers)) {
    Log("Hotkey " + Describe(shortcut) + " not registered", TLogSystem::kWarning);
    return false;
  }
  // Ids count up from 0 and are taken only here, after a successful grab. UnregisterAll does not
  // reset the counter, so a later entry does not get an earlier one's id.
  m_entries.push_back({enabled, shortcut, command, m_nextId, hot});
  ++m_nextId;
  // Presses read while the grab waited for the server sit in the
  // connection's queue, where the notifier does not see them.
  QMetaObject::invokeMethod(this, &TGlobalHotkeys::ReadPresses, Qt::QueuedConnection);
  return true;
}

void TGlobalHotkeys::UnregisterAll() {
  for (const TEntry& e : m_entries)
    if (m_grab) m_grab->ungrab(e.grabbed.key, e.grabbed.modifiers);
  m_entries.clear();
}

// The pointer leads into m_entries, so it holds only until an entry is added or the list is
// cleared; the other two lookups share this limit.
const TGlobalHotkeys::TEntry* TGlobalHotkeys::FindByShortCut(QKeyCombination shortcut) const {
  auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const TEntry& e) { return e.shortcut == shortcut; });
  return it == m_entries.end() ? nullptr : &*it;
}

const TGlobalHotkeys::TEntry* TGlobalHotkeys::FindByCommand(int32_t command) const {
  auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const TEntry& e) { return e.command == command; });
  return it == m_entries.end() ? nullptr : &*it;
}

const TGlobalHotkeys::TEntry* TGlobalHotkeys::FindByHotkeyId(int32_t hotkeyId) const {
  if (hotkeyId < 0) return nullptr;
  auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const TEntry& e) { return e.hotkeyId == hotkeyId; });
  return it == m_entries.end() ? nullptr : &*it;
}

void TGlobalHotkeys::HotkeyMessage(int32_t hotkeyId) {
  const TEntry* e = FindByHotkeyId(hotkeyId);
  // The entry is not used after the handler is called, since the handler may clear the list.
  if (e && e->enabled && OnHotkey) OnHotkey(*this, e->command);
}

void TGlobalHotkeys::ReadPresses() {
  if (!m_grab) return;
  QPointer<TGlobalHotkeys> self(this);
  for (const qx::GrabbedKeyPress& press : m_grab->takePresses()) {
    // A command may have unregistered or freed everything meanwhile.
    if (!self) return;
    const THotKey pressed{press.keysym, uint16_t(press.modifiers)};
    // Searched afresh for each press, because the command of the press before may have changed the
    // entries.
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const TEntry& e) { return e.grabbed == pressed; });
    if (it != m_entries.end()) HotkeyMessage(it->hotkeyId);
  }
}

}  // namespace quorix::engine
