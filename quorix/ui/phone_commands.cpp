// The phone window's commands: the main menu by tags, the language
// submenu, the hook buttons and the dial pad, and the keyboard handed to
// the engine. Menu commands run through a self-post, after the menu closed.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/util_window.h"
#include "quorix/ui/language_menu.h"
#include "quorix/ui/phone_window.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// The numbers name menu entries: they end up in the entries' object names and data, and
// MenuCommand switches on them.
constexpr int kTagTools = 3;
constexpr int kTagLanguage = 8;
constexpr int kTagContacts = 9;
constexpr int kTagCalls = 12;

// The pointer is good only until the next call on the same thread, because all calls share one
// string. Use it at once, as the callers here do. Tag 23 gives "MainMenuItem23".
const char* ItemName(int tag) {
  static thread_local std::string name;
  name = "MainMenuItem" + std::to_string(tag);
  return name.c_str();
}

}  // namespace

// Without the callback the window counts as running in 1033, the same fallback BuildLanguageMenu
// uses for the default language.
int TfrmGUI::CurrentLcid() const { return m_ctx.currentLcid ? m_ctx.currentLcid() : 1033; }

// Searches by object name through all levels below the menu bar, so it finds headings as well as
// entries. Null for a tag without an entry and for 0 or less.
QAction* TfrmGUI::MenuItem(int tag) const {
  if (tag <= 0) return nullptr;
  return menuBar()->findChild<QAction*>(ItemName(tag));
}

void TfrmGUI::BuildMainMenu() {
  QMenuBar* bar = menuBar();
  bar->clear();
  // clear() only takes the headings off the bar. The menus are children of the bar and would pile
  // up with each rebuild if they were not deleted too.
  for (QMenu* old : bar->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) old->deleteLater();
  // The old language menu is a child of the old tools menu and goes with it, so the pointer must
  // not be kept.
  m_languageMenu = nullptr;
  // Entries are made without a text. Name and data both carry the tag: the name is for MenuItem,
  // the data for MainMenuItemClick.
  auto item = [this](QMenu* menu, int tag) {
    QAction* a = menu->addAction(QString());
    a->setObjectName(ItemName(tag));
    a->setData(tag);
    connect(a, &QAction::triggered, this, [this, a] { MainMenuItemClick(a); });
    return a;
  };
  // A heading is the menu's own action and gets a name of the same form, which lets MenuItem find
  // it like an entry.
  auto top = [bar](int tag) {
    auto* menu = new QMenu(bar);
    menu->setObjectName(QString("MainMenu%1").arg(tag));
    QAction* a = bar->addMenu(menu);
    a->setObjectName(ItemName(tag));
    a->setData(tag);
    return menu;
  };
  QMenu* file = top(1);
  item(file, 2);

  QMenu* phone = top(kTagPhone);
  // Each switch takes its checkable and enabled state from its button, so the buttons must exist
  // before the menu is built.
  for (const TFeatureItem& f : FeatureItems()) {
    QAction* a = item(phone, f.tag);
    a->setCheckable((this->*f.button)->isCheckable());
    // Rows with key 0 get no shortcut here. Mute and record are such rows and carry only a key
    // name, "Space" and "F12".
    if (f.key) {
      a->setShortcut(QKeySequence(f.key));
      a->setShortcutContext(Qt::WindowShortcut);
    }
    a->setEnabled((this->*f.button)->isEnabled());
  }
  phone->addSeparator();
  item(phone, kTagDialCountry);

  QMenu* tools = top(kTagTools);
  connect(tools, &QMenu::aboutToShow, this, &TfrmGUI::ToolsMenuOpening);
  // Entries that are switched off are hidden, not left out: ToolsMenuOpening uses entries 4 and 7
  // without a null check.
  item(tools, 4)->setVisible(m_ctx.wizardMenuEnabled);
  item(tools, 5)->setVisible(m_ctx.settingsEnabled);
  item(tools, 7)->setVisible(m_ctx.updatesEnabled);
  item(tools, 6);
  QAction* separator = tools->addSeparator();
  separator->setVisible(m_ctx.languageEnabled);
  // Stays empty here; BuildLanguageMenu fills it and does nothing until this menu exists.
  m_languageMenu = new QMenu(tools);
  m_languageMenu->setObjectName("MainMenuLanguage");
  QAction* language = tools->addMenu(m_languageMenu);
  language->setObjectName(ItemName(kTagLanguage));
  language->setData(kTagLanguage);
  language->setVisible(m_ctx.languageEnabled);

  // The lists these menus lead to come with their own tabs: the menus
  // stay hidden while the tabs are missing.
  QMenu* contacts = top(kTagContacts);
  item(contacts, 10);
  item(contacts, 11);
  MenuItem(kTagContacts)->setVisible(PageControlMain->findChild<QWidget*>("TabSheetContacts") != nullptr);
  QMenu* calls = top(kTagCalls);
  item(calls, 13);
  calls->addSeparator();
  // Incoming is listed first although its tag is the higher one.
  item(calls, 15);
  item(calls, 14);
  item(calls, 16);
  item(calls, 17);
  calls->addSeparator();
  item(calls, 18);
  MenuItem(kTagCalls)->setVisible(PageControlMain->findChild<QWidget*>("TabSheetCalls") != nullptr);

  QMenu* help = top(19);
  item(help, 20);
  help->addSeparator();
  item(help, 21);
}

void TfrmGUI::BuildLanguageMenu() {
  if (!m_languageMenu) return;
  FillLanguageMenu(m_languageMenu, CurrentLcid(), m_ctx.defaultLcid ? m_ctx.defaultLcid() : 1033,
                   [this](QAction* item) {
                     // The choice is posted like a menu command, with the entry's data as the
                     // message's first value.
                     qx::postWindowMessage(m_postWindow, kMsgLanguageSelected,
                                       static_cast<uintptr_t>(item->data().toInt()), 0);
                   });
}

// Works out entries 4 and 7 each time the menu opens. Both need a line manager and no calls at
// all; without an engine both stay disabled.
void TfrmGUI::ToolsMenuOpening() {
  bool idle = false;
  if (m_ctx.commands) {
    const TPhoneViewState s = m_ctx.commands->PhoneViewState();
    idle = s.lineManagerPresent && s.calls.empty();
  }
  // Entry 4 is also blocked while the settings are showing. If no callback is set, being idle is
  // enough.
  bool wizard = idle;
  if (wizard && m_ctx.settingsShowing) wizard = !m_ctx.settingsShowing();
  MenuItem(4)->setEnabled(wizard);
  MenuItem(7)->setEnabled(idle);
}

// One table serves BuildMainMenu, SyncFeatureMenu and MenuCommand. A new row needs a tag of at
// most 255 that has no case of its own in MenuCommand, or its signal is never emitted. Buttons and
// signals are member pointers, so the table holds no window's objects.
const std::vector<TfrmGUI::TFeatureItem>& TfrmGUI::FeatureItems() {
  // Ctrl+Shift with a letter: a focused dial field claims Ctrl with a
  // letter for its own editing (Ctrl+D deletes, Ctrl+K cuts the line).
  constexpr int cs = Qt::CTRL | Qt::SHIFT;
  static const std::vector<TFeatureItem> items = {
      {23, "MNU_PHONE_AA", cs | Qt::Key_A, nullptr, &TfrmGUI::chkAA, &TfrmGUI::OnToggleAutoAnswer},
      {24, "MNU_PHONE_AC", cs | Qt::Key_C, nullptr, &TfrmGUI::chkAC, &TfrmGUI::OnToggleAutoConference},
      {25, "MNU_PHONE_DND", cs | Qt::Key_D, nullptr, &TfrmGUI::chkDND, &TfrmGUI::OnToggleDND},
      {26, "MNU_PHONE_MUTE", 0, "Space", &TfrmGUI::chkMute, &TfrmGUI::OnToggleMute},
      {27, "MNU_PHONE_LOUD", cs | Qt::Key_L, nullptr, &TfrmGUI::chkLoud, &TfrmGUI::OnToggleLoudspeaker},
      {28, "MNU_PHONE_RECORD", 0, "F12", &TfrmGUI::chkRECORD, &TfrmGUI::OnToggleRecord},
      {29, "MNU_PHONE_XFER", cs | Qt::Key_T, nullptr, &TfrmGUI::btnTransfer, &TfrmGUI::OnTransfer},
      {30, "MNU_PHONE_CONF", cs | Qt::Key_K, nullptr, &TfrmGUI::chkConf, &TfrmGUI::OnToggleConference},
      {31, "MNU_PHONE_BAN", cs | Qt::Key_B, nullptr, &TfrmGUI::btnBan, &TfrmGUI::OnBanCaller},
      {32, "MNU_PHONE_REDIAL", cs | Qt::Key_R, nullptr, &TfrmGUI::btnRedial, &TfrmGUI::OnRedial},
  };
  return items;
}

// The buttons lead and the menu follows: call this after the buttons have been brought up to date.
void TfrmGUI::SyncFeatureMenu(const TPhoneViewState& s) {
  for (const TFeatureItem& f : FeatureItems()) {
    QAction* a = MenuItem(f.tag);
    const QPushButton* b = this->*f.button;
    if (!a) continue;
    if (a->isEnabled() != b->isEnabled()) a->setEnabled(b->isEnabled());
    // The record button blinks; its entry shows whether a recording runs.
    const bool on = b == chkRECORD ? s.recording && b->isEnabled() : b->isChecked();
    // setChecked does not emit triggered, so following the button cannot start the command again.
    if (a->isCheckable() && a->isChecked() != on) a->setChecked(on);
  }
}

void TfrmGUI::MainMenuItemClick(QAction* item) {
  const int tag = item->data().toInt();
  // These are the headings on the bar, which open menus and have no command.
  if (tag == 1 || tag == kTagPhone || tag == kTagTools || tag == kTagContacts || tag == kTagCalls || tag == 19) return;
  // Only the low eight bits travel: 32 arrives as 32, but 256 would arrive as 0.
  qx::postWindowMessage(m_postWindow, kMsgMenuCommand, static_cast<uintptr_t>(tag & 0xFF), 0);
}

void TfrmGUI::MenuCommand(int tag) {
  TPhoneCommands* c = m_ctx.commands;
  // If the page is missing, the current tab stays.
  auto tab = [this](const char* name) {
    if (auto* page = PageControlMain->findChild<QWidget*>(name)) PageControlMain->setCurrentWidget(page);
  };
  switch (tag) {
    case 2:
      if (c) c->RequestAppTerminate();
      break;
    case 4:
      if (c) c->RunMixboard();
      break;
    case 5:
      emit OnShowSettings();
      break;
    case 6:
      if (c) c->ShowBannedList();
      break;
    case 7:
      if (c) c->CheckForUpdates();
      break;
    case 10: m_lists->AddContact(); break;
    case 11:
      tab("TabSheetContacts");
      break;
    case 13:
    case 14:
    case 15:
    case 16:
    case 17: {
      // Incoming and outgoing swap their tags.
      constexpr int kFilters[] = {TPhoneLists::hfAll, TPhoneLists::hfOutgoing, TPhoneLists::hfIncoming,
                                  TPhoneLists::hfMissed, TPhoneLists::hfNotReached};
      tab("TabSheetCalls");
      // The tag is turned into an index: 14 gives index 1, outgoing, and 15 gives index 2,
      // incoming.
      m_lists->SetHistoryFilter(kFilters[tag - 13]);
      break;
    }
    case 18:
      if (c) c->ClearCallHistoryList();
      m_lists->FillCallHistory();
      break;
    case 20:
      emit OnHelp();
      break;
    case 21: ShowAbout(); break;
    case kTagDialCountry: OpenCountrySelector(findChild<QWidget*>("PanelCountrySelect1")); break;
    // The button is asked again whether it is enabled, since that may have changed between the
    // click and the posted message. A tag without a row does nothing.
    default:
      // The switches, as their buttons: the refresh shows the engine's state.
      for (const TFeatureItem& f : FeatureItems())
        if (f.tag == tag && (this->*f.button)->isEnabled()) emit(this->*f.signal)();
      break;
  }
}

// The tags of digits 1 to 9 must follow each other, with kTagDigit0 right behind them: kTagDigit1
// + 4 yields '5'. Other tags are ignored.
void TfrmGUI::SkinButtonClick(int tag) {
  if (tag == kTagHookOn) emit OnHangUp();
  else if (tag == kTagHookOff) emit OnOffHook();
  else if (tag >= kTagDigit1 && tag < kTagDigit0) emit OnKeypadKey(QChar('1' + (tag - kTagDigit1)));
  else if (tag == kTagDigit0) emit OnKeypadKey(QChar('0'));
  else if (tag == kTagPound) emit OnKeypadKey(QChar('#'));
  else if (tag == kTagStar) emit OnKeypadKey(QChar('*'));
}

// Call once only: a second run would connect everything twice, and each toggle would undo itself.
// The engine pointer is captured as it is now and used unchecked, so it must be set and must
// outlive these connections.
void TfrmGUI::ConnectCommands() {
  TPhoneCommands* c = m_ctx.commands;
  connect(this, &TfrmGUI::OnHideWindow, this, [c] { c->HidePhone(); });
  connect(this, &TfrmGUI::OnShowSettings, this, [this] {
    if (m_ctx.showSettings) m_ctx.showSettings();
  });
  connect(this, &TfrmGUI::OnLineClick, this, [c](int line) { c->LineClick(line); });
  connect(this, &TfrmGUI::OnHangUp, this, [c] { c->HangUpActiveLine(); });
  connect(this, &TfrmGUI::OnOffHook, this, [c] { c->AcceptOrDial(); });
  connect(this, &TfrmGUI::OnHelp, this, [c] { c->OpenHelp(); });
  connect(this, &TfrmGUI::OnToggleDND, this, [c] { c->ToggleDND(); });
  connect(this, &TfrmGUI::OnToggleLoudspeaker, this, [c] { c->ToggleLoudspeaker(); });
  connect(this, &TfrmGUI::OnToggleAutoAnswer, this, [c] { c->ToggleAutoAnswer(); });
  connect(this, &TfrmGUI::OnToggleAutoConference, this, [c] { c->ToggleAutoConference(); });
  connect(this, &TfrmGUI::OnToggleMute, this, [c] { c->ToggleMute(); });
  connect(this, &TfrmGUI::OnToggleConference, this, [c] { c->ToggleConference(); });
  connect(this, &TfrmGUI::OnToggleRecord, this, [c] { c->ToggleRecording(); });
  connect(this, &TfrmGUI::OnTransfer, this, [c] { c->TransferActiveLine(); });
  connect(this, &TfrmGUI::OnBanCaller, this, [c] { c->BanOfferingCaller(); });
  connect(this, &TfrmGUI::OnRedial, this, [c] { c->Redial(); });
  connect(this, &TfrmGUI::OnPhoneVolumeChanged, this, [c](int mic, int spk) { c->ApplyDeviceLevels(mic, spk); });
  connect(this, &TfrmGUI::OnKeypadKey, this, [c](QChar key) { c->DialKey(static_cast<char>(key.toLatin1())); });
  connect(this, &TfrmGUI::OnPopupMenu, this, [c] { c->PopupMenu(); });
  connect(this, &TfrmGUI::OnShowVideo, this, [c] { c->ShowVideoWindow(); });
}

// Accepting the event keeps it from travelling on to a parent.
void TfrmGUI::contextMenuEvent(QContextMenuEvent* event) {
  event->accept();
  emit OnPopupMenu();
}

// Returning true swallows the event. The order of the tests matters: menus and Home come before
// the engine's key table, and plain text is dealt with last.
bool TfrmGUI::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::Wheel) return QMainWindow::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  // isAncestorOf counts only widgets in the same window, so a dialog that has this window as its
  // parent keeps its own keys and wheel.
  if (!widget || (widget != this && !isAncestorOf(widget))) return QMainWindow::eventFilter(watched, event);
  // A wheel turned over the window would move the volume sliders unseen;
  // the contact and recording lists scroll.
  if (type == QEvent::Wheel) return !(m_lists && m_lists->TakesWheel(widget));
  // Menus open from the window have their own keys.
  if (qobject_cast<QMenu*>(widget) || qobject_cast<QMenuBar*>(widget)) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  // Home is swallowed in a line edit before the engine's table is asked.
  if (key->key() == Qt::Key_Home && qobject_cast<QLineEdit*>(widget)) return true;
  TPhoneCommands* c = m_ctx.commands;
  if (!c) return QMainWindow::eventFilter(watched, event);
  // A modifier pressed alone is no key of the table.
  switch (key->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
      return false;
    default:
      break;
  }
  // The engine's key table comes first, wherever the focus is.
  if (c->KeyDown(key->key(), key->modifiers())) return true;
  // The arrows set the levels there; the focused control must not move too.
  switch (key->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
      return true;
    default:
      break;
  }
  // Keypad digits and shifted characters still count as typed text. Ctrl stays in the mask, so an
  // unclaimed Ctrl+Shift+D is passed on and can reach its menu shortcut.
  const Qt::KeyboardModifiers mods = key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
  const QString text = key->text();
  // Enter, Tab and Backspace are not printable and function keys have no text, so they all go on
  // to the focused widget.
  if (mods != Qt::NoModifier || text.size() != 1 || !text[0].isPrint()) return false;
  // Typed text never edits the mirrors; the engine dials what it can.
  if (text[0].unicode() <= 0x7F) c->KeyPress(static_cast<char>(text[0].unicode()));
  // Swallowed even if nothing was dialed: an "é" is outside ASCII and simply disappears.
  return true;
}

}  // namespace quorix::ui
