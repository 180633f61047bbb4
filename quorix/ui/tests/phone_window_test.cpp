// The phone window's controls, clicks, keys, clipboard and menu against a
// fake engine on the offscreen platform.
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStatusBar>
#include <QTabWidget>
#include <QTest>
#include <QWheelEvent>
#include <thread>

#include "quorix/ui/tests/phone_fake.h"

namespace quorix::ui {
namespace {

using test::FakePhone;

using test::WaitFor;
using test::kWindowManagerMs;

// The condition never holds, so this waits out its full 100 ms. It serves checks that something
// does not happen, where there is no event to wait for.
void Settle() { WaitFor([] { return false; }, 100); }

class PhoneWindowTest : public test::PhoneWindowFixture {};

TEST_F(PhoneWindowTest, EveryControlIsFoundByName) {
  TfrmGUI& w = Window();
  EXPECT_EQ(w.size(), QSize(398, 659));
  const char* widgets[] = {
      "MainMenuContainer", "PanelTop", "Image18", "lblDisplayStatus", "lblDisplayMain", "lblDisplayCallInfo",
      "PanelFnButtons", "PageControlMain", "TabSheetPhone", "lblSelectCountry", "ImageFlag1", "lblCountry1",
      "lblCountryCode1", "lblEnterPhoneNumber", "ElEdit1", "LevelMicro", "LevelSpeaker", "SliderMicro",
      "SliderSpeaker", "PanelAudioPlayer", "PanelBottom", "PanelPhoneHookButtons", "btnHookON", "btnHookOFF",
      "PanelDialInputBottom", "ImageFlag2", "ElEdit2", "ElStatusBar1", "lblOnlineUserAccount", "lblMWIInfo",
  };
  // EXPECT lets the loop run on and report each missing name in one run. Where a pointer is used
  // afterwards, ASSERT stops the test before a null one is read.
  for (const char* name : widgets) EXPECT_NE(Find<QWidget>(name), nullptr) << name;

  // Line buttons: 18 x 19 in a row at the display's bottom, tagged 1..6.
  for (int n = 1; n <= 6; ++n) {
    auto* b = Find<QPushButton>(qPrintable(QString("btnLine%1").arg(n)));
    ASSERT_NE(b, nullptr) << n;
    // Buttons are 18 wide at a step of 19, which leaves one pixel between them: button 3 starts at
    // 2 + 19 * 2 = 40.
    EXPECT_EQ(b->geometry(), QRect(2 + 19 * (n - 1), 76, 18, 19)) << n;
    EXPECT_EQ(b->property("tag").toInt(), n);
  }
  // Function buttons: "chk" buttons stay down, the others do not.
  const char* fns[] = {"chkAA", "chkDND", "chkMute", "btnTransfer", "chkConf",
                       "chkAC", "chkRECORD", "chkLoud", "btnBan", "btnRedial"};
  for (const char* name : fns) {
    auto* b = Find<QPushButton>(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->size(), QSize(35, 17)) << name;
    EXPECT_EQ(b->isCheckable(), QString(name).startsWith("chk")) << name;
  }
  // Dial pad and hook tags.
  const std::pair<const char*, int> tags[] = {
      {"btnDigit_1", 116}, {"btnDigit_2", 117}, {"btnDigit_3", 118}, {"btnDigit_4", 119},
      {"btnDigit_5", 120}, {"btnDigit_6", 121}, {"btnDigit_7", 122}, {"btnDigit_8", 123},
      {"btnDigit_9", 124}, {"btnDigit_0", 125}, {"btnDigit_Pound", 126}, {"btnDigit_Star", 127},
      {"btnHookON", 102},  {"btnHookOFF", 103}};
  // The tags follow an order of keys and not the digits' values: 0 comes after 9 with 125, and
  // pound with 126 comes before star.
  for (const auto& [name, tag] : tags) {
    auto* b = Find<QPushButton>(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_EQ(b->property("tag").toInt(), tag) << name;
  }
  EXPECT_EQ(Find<QPushButton>("btnDigit_5")->size(), QSize(49, 30));
  // The ranges fit the inverted scale of the sliders, 201 or 101 minus the attenuation, so that no
  // attenuation puts them at the top.
  EXPECT_EQ(Find<QSlider>("SliderMicro")->maximum(), 201);
  EXPECT_EQ(Find<QSlider>("SliderSpeaker")->maximum(), 101);
  EXPECT_EQ(Find<TMyBmpProgressBar>("LevelMicro")->size(), QSize(14, 101));
  // Phone, Contacts, Calls, Recordings and SMS; the player shows with the
  // calls and recordings only.
  QTabWidget* tabs = Find<QTabWidget>("PageControlMain");
  ASSERT_EQ(tabs->count(), 5);
  EXPECT_FALSE(Find<QWidget>("PanelAudioPlayer")->isVisible());
  const char* const pages[] = {"TabSheetPhone", "TabSheetContacts", "TabSheetCalls", "TabSheetRecordings",
                               "TabSheetSMS"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tabs->widget(i)->objectName(), pages[i]);
  EXPECT_EQ(tabs->tabText(0).toStdString(), foundation::GetSpecialLangStr("PhoneAdvanced", "strPhone"));
  EXPECT_EQ(tabs->tabText(4).toStdString(), foundation::GetSpecialLangStr("PhoneAdvanced", "TabSheetSMS"));
  EXPECT_EQ(Find<QTabWidget>("PageControlMain")->currentIndex(), 0);
  for (const char* name : {"TabSheetSMS", "tbSmsRefresh", "tbSmsOutbox", "tbSmsInbox", "tbSmsSendSMS", "tbSmsAnswerSMS",
                           "tbSmsDeleteSMS", "TreeSmsView", "PanelSmsView", "SmsHtmlView"})
    EXPECT_NE(Find<QWidget>(name), nullptr) << name;
}

TEST_F(PhoneWindowTest, EachClickGivesItsCommand) {
  TfrmGUI& w = Window();
  const std::pair<const char*, const char*> clicks[] = {
      {"btnLine1", "LineClick 1"},       {"btnLine4", "LineClick 4"},
      {"btnLine6", "LineClick 6"},       {"btnHookON", "HangUpActiveLine"},
      {"btnHookOFF", "AcceptOrDial"},    {"btnDigit_1", "DialKey 1"},
      {"btnDigit_9", "DialKey 9"},       {"btnDigit_0", "DialKey 0"},
      {"btnDigit_Star", "DialKey *"},    {"btnDigit_Pound", "DialKey #"},
      {"chkAA", "ToggleAutoAnswer"},     {"chkAC", "ToggleAutoConference"},
      {"chkDND", "ToggleDND"},           {"chkMute", "ToggleMute"},
      {"chkConf", "ToggleConference"},   {"chkLoud", "ToggleLoudspeaker"},
      {"btnRedial", "Redial"},
  };
  for (const auto& [name, command] : clicks) {
    auto* b = Find<QPushButton>(name);
    ASSERT_NE(b, nullptr) << name;
    // Qt flips a checkable button on the click itself, so the window has to set it back to the
    // engine's state, which is off here.
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(m_phone.Take(), command) << name;
    // A switch shows the engine's state, not the click.
    EXPECT_FALSE(b->isChecked()) << name;
  }
  // Record, transfer and ban are enabled by the refresh; their clicks then
  // reach the engine.
  m_phone.state.calls = {{.line = 1, .state = pcsConnected}};
  m_phone.state.activeLine = 1;
  // Enabling happens in the refresh and not when the state changes. Qt drops a click on a disabled
  // button, so without this call neither command would arrive.
  w.RefreshPhoneView();
  QTest::mouseClick(Find<QPushButton>("chkRECORD"), Qt::LeftButton);
  EXPECT_EQ(m_phone.Take(), "ToggleRecording");
  QTest::mouseClick(Find<QPushButton>("btnTransfer"), Qt::LeftButton);
  EXPECT_EQ(m_phone.Take(), "TransferActiveLine");
  m_phone.state.calls.push_back({.line = 2, .state = pcsOffering, .incoming = true});
  m_phone.state.latestOfferingLine = 2;
  w.RefreshPhoneView();
  QTest::mouseClick(Find<QPushButton>("btnBan"), Qt::LeftButton);
  EXPECT_EQ(m_phone.Take(), "BanOfferingCaller");
}

TEST_F(PhoneWindowTest, KeysGoToTheEnginesTableWhereverTheFocusIs) {
  TfrmGUI& w = Window();
  w.RefreshPhoneView();
  auto* edit = Find<QLineEdit>("ElEdit2");
  struct Row {
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* logged;
  };
  const Row rows[] = {
      {Qt::Key_End, Qt::NoModifier, "KeyDown End"},
      {Qt::Key_Backspace, Qt::ShiftModifier, "KeyDown Shift+Backspace"},
      {Qt::Key_1, Qt::ControlModifier, "KeyDown Ctrl+1"},
      {Qt::Key_Enter, Qt::KeypadModifier, "KeyDown Num+Enter"},
      {Qt::Key_V, Qt::ControlModifier, "KeyDown Ctrl+V"},
      {Qt::Key_F4, Qt::AltModifier, "KeyDown Alt+F4"},
      {Qt::Key_F12, Qt::NoModifier, "KeyDown F12"},
  };
  for (const Row& r : rows) {
    // Each key goes once to the window and once to the edit. The log must be the same, which shows
    // that the window takes the key before the field can act on it, such as End moving the caret
    // or Ctrl+V pasting.
    for (QWidget* target : {static_cast<QWidget*>(&w), static_cast<QWidget*>(edit)}) {
      QTest::keyClick(target, r.key, r.mods);
      EXPECT_EQ(m_phone.Take(), r.logged) << r.logged << " on " << target->objectName().toStdString();
    }
  }
  // What the engine takes goes nowhere else: the edit keeps its hint.
  QTest::keyClicks(edit, "12");
  // One KeyDown for each key and no KeyPress after it: a key the engine has used is not offered
  // again as a character.
  EXPECT_EQ(m_phone.log, (std::vector<std::string>{"KeyDown 1", "KeyDown 2"}));
  m_phone.log.clear();
  EXPECT_EQ(edit->text().toStdString(), foundation::GetSpecialLangStr("PhoneAdvanced", "strDialDemand"));
  EXPECT_FALSE(w.isHidden());
}

TEST_F(PhoneWindowTest, TypedCharactersReachTheEngineAndNeverTheEdits) {
  TfrmGUI& w = Window();
  w.RefreshPhoneView();
  // The fake now reports keys as not used, so the window goes on and offers the character as a
  // KeyPress.
  m_phone.keysUsed = false;
  auto* edit = Find<QLineEdit>("ElEdit2");
  edit->setFocus();
  // As a keyboard layout sends them: a key with its text. The engine drops
  // what cannot be dialled; characters beyond ASCII never reach it.
  const std::pair<const char*, const char*> typed[] = {
      {"5", "KeyPress 5"}, {"#", "KeyPress #"}, {"a", "KeyPress a"}, {"!", "KeyPress !"}, {"ä", ""},
  };
  for (const auto& [text, command] : typed) {
    // With Key_unknown the character can come only from the event's text and not from the key
    // code.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString::fromUtf8(text));
    QApplication::sendEvent(edit, &press);
    ASSERT_FALSE(m_phone.log.empty()) << text;
    EXPECT_EQ(m_phone.log.front().rfind("KeyDown", 0), 0u) << text;
    // An ASCII character gives two entries, KeyDown and then KeyPress. The umlaut stops after the
    // KeyDown, so the log has one entry and the comparison uses an empty string.
    EXPECT_EQ(m_phone.log.size() == 2 ? m_phone.log.back() : std::string(), command) << text;
    m_phone.log.clear();
  }
  EXPECT_EQ(edit->text().toStdString(), foundation::GetSpecialLangStr("PhoneAdvanced", "strDialDemand"));
  // Home is swallowed in the edits; the caret stays behind the number.
  m_phone.state.calls = {{.line = 1, .state = pcsDialing, .dialTarget = "0301234"}};
  m_phone.state.activeLine = 1;
  w.RefreshPhoneView();
  QTest::keyClick(edit, Qt::Key_Home);
  // The caret is behind the seven digits of 0301234. The empty log below shows that Home was
  // stopped before it reached the engine.
  EXPECT_EQ(edit->cursorPosition(), 7);
  EXPECT_EQ(m_phone.Take(), "");
  // Keys with Ctrl or Alt that the engine leaves are not typing.
  QTest::keyClick(&w, Qt::Key_7, Qt::ControlModifier);
  EXPECT_EQ(m_phone.Take(), "KeyDown Ctrl+7");
}

TEST_F(PhoneWindowTest, SettingsMenuOpensTheSettingsHookAfterTheMenuClosed) {
  int shown = 0;
  TPhoneWindowContext ctx;
  ctx.settingsEnabled = true;
  ctx.showSettings = [&] { ++shown; };
  TfrmGUI& w = Window(ctx);
  // F2 is a key of the engine's table, which opens the settings itself.
  QTest::keyClick(&w, Qt::Key_F2);
  EXPECT_EQ(m_phone.Take(), "KeyDown F2");
  EXPECT_EQ(shown, 0);
  QSignalSpy spy(&w, &TfrmGUI::OnShowSettings);
  w.MenuItem(5)->trigger();
  EXPECT_EQ(shown, 0);  // posted: runs once the menu closed
  WaitFor([&] { return shown == 1; });
  EXPECT_EQ(shown, 1);
  // The item reaches the outside twice, through the hook in the context and through the
  // OnShowSettings signal, once each.
  EXPECT_EQ(spy.count(), 1);
}

TEST_F(PhoneWindowTest, ArrowKeysAreTheEnginesAndTheSlidersFollowTheLevels) {
  m_phone.state.microphoneAttenuation = 100;
  m_phone.state.speakerAttenuation = 50;
  m_phone.keysUsed = false;  // the engine sets the levels and leaves the key
  TfrmGUI& w = Window();
  w.RefreshPhoneView();
  auto* micro = Find<QSlider>("SliderMicro");
  auto* speaker = Find<QSlider>("SliderSpeaker");
  const int microValue = micro->value(), speakerValue = speaker->value();
  // A focused QSlider normally moves on arrow keys, so it is the place where a key let through
  // would show at once.
  micro->setFocus();
  for (Qt::Key key : {Qt::Key_Left, Qt::Key_Right, Qt::Key_Up, Qt::Key_Down}) {
    QTest::keyClick(micro, key, Qt::ShiftModifier);
    EXPECT_EQ(m_phone.Take().rfind("KeyDown Shift+", 0), 0u) << key;
  }
  // The focused slider did not move on its own.
  EXPECT_EQ(micro->value(), microValue);
  EXPECT_EQ(speaker->value(), speakerValue);
  // The next refresh shows what the engine kept.
  m_phone.state.microphoneAttenuation = 200;
  m_phone.state.speakerAttenuation = 0;
  w.RefreshPhoneView();
  EXPECT_EQ(micro->value(), 1);
  EXPECT_EQ(speaker->value(), 101);
  EXPECT_EQ(m_phone.Take(), "");  // following the engine is no change of the user's
  // The mouse wheel moves nothing.
  const QPointF at(speaker->width() / 2.0, speaker->height() / 2.0);
  QWheelEvent wheel(at, speaker->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(speaker, &wheel);
  EXPECT_EQ(speaker->value(), 101);
  EXPECT_EQ(m_phone.Take(), "");
}

TEST_F(PhoneWindowTest, CloseAndMinimiseOnlyHide) {
  TfrmGUI& w = Window();
  QSignalSpy spy(&w, &TfrmGUI::OnHideWindow);
  // close() returns false when the close event was ignored. The window turns the request into the
  // OnHideWindow signal and the engine's HidePhone command and stays open.
  EXPECT_FALSE(w.close());
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(m_phone.Take(), "HidePhone");
  // As a person minimises it: a window the manager has shown and activated.
  EXPECT_TRUE(test::ActivateWindow(&w));
  w.setWindowState(Qt::WindowMinimized);
  // The minimised state may reach the window later, as an event from the platform, so the signal
  // has to be waited for. The pause after it gives a second, unwanted signal time to show up.
  WaitFor([&] { return spy.count() >= 2; }, kWindowManagerMs);
  Settle();
  EXPECT_EQ(spy.count(), 2);
  w.setWindowState(Qt::WindowNoState);
  // Leaving the minimised state is a window state change too, and it must not count as another
  // hide.
  Settle();
  EXPECT_EQ(spy.count(), 2);
  EXPECT_TRUE(w.isVisible());  // hiding is the engine's
}

TEST_F(PhoneWindowTest, ToolsMenuFollowsItsSwitches) {
  // Reads m_window on each call, so it works for the second window as well. A failure prints the
  // tags that are visible and not just true or false.
  auto visible = [this](std::initializer_list<int> tags) {
    std::vector<int> shown;
    for (int tag : tags)
      if (m_window->MenuItem(tag)->isVisible()) shown.push_back(tag);
    return shown;
  };
  Window();
  // A default context shows the wizard item 4 and the banned list 6. Settings 5, updates 7 and
  // language 8 have to be switched on.
  EXPECT_EQ(visible({4, 5, 6, 7, 8}), (std::vector<int>{4, 6}));
  TPhoneWindowContext all;
  all.settingsEnabled = all.updatesEnabled = all.languageEnabled = true;
  all.wizardMenuEnabled = false;
  Window(all);
  EXPECT_EQ(visible({4, 5, 6, 7, 8}), (std::vector<int>{5, 6, 7, 8}));
  // The menu texts come from the language tables.
  EXPECT_EQ(m_window->MenuItem(6)->text().toStdString(), foundation::GetSpecialLangStr("BannedList", "Title"));
  EXPECT_EQ(m_window->MenuItem(1)->text().toStdString(), foundation::GetSpecialLangStr("PhoneAdvanced", "MNU_FILE"));
}

TEST_F(PhoneWindowTest, CallsMenuListsIncomingFirst) {
  Window();
  QMenu* calls = m_window->findChild<QMenu*>("MainMenu12");
  ASSERT_NE(calls, nullptr);
  std::vector<int> tags;
  // A separator has no tag and is noted as 0, so the expected list also fixes where the separators
  // stand.
  for (QAction* a : calls->actions()) tags.push_back(a->isSeparator() ? 0 : a->data().toInt());
  EXPECT_EQ(tags, (std::vector<int>{13, 0, 15, 14, 16, 17, 0, 18}));
}

TEST_F(PhoneWindowTest, ToolsItemsAreDisabledDuringCallsAndWhileSettingsShow) {
  bool settingsShowing = false;
  TPhoneWindowContext ctx;
  ctx.updatesEnabled = true;
  // The hook reads a local variable by reference, so each row can change the answer without a new
  // window.
  ctx.settingsShowing = [&] { return settingsShowing; };
  Window(ctx);
  QMenu* tools = m_window->findChild<QMenu*>("MainMenu3");
  ASSERT_NE(tools, nullptr);
  struct Row {
    bool call;
    bool settings;
    bool manager;
    bool wizard;
    bool updater;
  };
  // A running call blocks both the wizard and the updater, open settings block only the wizard,
  // and without a line manager both are blocked even though nothing else is going on.
  const Row rows[] = {
      {false, false, true, true, true},
      {true, false, true, false, false},
      {false, true, true, false, true},
      {false, false, false, false, false},
  };
  for (const Row& r : rows) {
    m_phone.state.calls.clear();
    if (r.call) m_phone.state.calls.push_back({.line = 1, .state = pcsConnected});
    m_phone.state.lineManagerPresent = r.manager;
    settingsShowing = r.settings;
    // Emitted by hand so that the window updates its items as it would before the menu opens,
    // without a popup on the screen.
    emit tools->aboutToShow();
    EXPECT_EQ(m_window->MenuItem(4)->isEnabled(), r.wizard) << r.call << r.settings << r.manager;
    EXPECT_EQ(m_window->MenuItem(7)->isEnabled(), r.updater) << r.call << r.settings << r.manager;
  }
}

TEST_F(PhoneWindowTest, MenuCommandsRunAfterThePost) {
  TfrmGUI& w = Window();
  QSignalSpy help(&w, &TfrmGUI::OnHelp);
  const std::pair<int, const char*> rows[] = {
      {2, "RequestAppTerminate"}, {4, "RunMixboard"},       {6, "ShowBannedList"},
      {7, "CheckForUpdates"},     {18, "ClearCallHistoryList"}, {20, "OpenHelp"},
      {10, ""},                   {13, ""},
  };
  for (const auto& [tag, command] : rows) {
    w.MenuItem(tag)->trigger();
    // Nothing may be logged yet: the command is posted and runs from the event loop, after
    // trigger() has returned.
    EXPECT_EQ(m_phone.Take(), "") << tag;
    // Where a command is expected, the wait ends as soon as it is logged. Tags 10 and 13 have an
    // empty string, for which nothing can be awaited, so a fixed time passes before the log is
    // checked.
    if (*command) WaitFor([this] { return !m_phone.log.empty(); }, 2000);
    else Settle();
    EXPECT_EQ(m_phone.Take(), command) << tag;
  }
  EXPECT_EQ(help.count(), 1);
}

TEST_F(PhoneWindowTest, LanguageMenuSwitchesThroughTheHook) {
  std::vector<int> chosen;
  TPhoneWindowContext ctx;
  ctx.languageEnabled = true;
  // The current language is asked for through the hook; 1033 is English (United States) and 1031
  // German (Germany), and the items' object names end in the same numbers.
  ctx.currentLcid = [] { return 1033; };
  ctx.selectLanguage = [&](int lcid) { chosen.push_back(lcid); };
  Window(ctx);
  QMenu* menu = m_window->LanguageMenu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 2);
  QAction* english = menu->findChild<QAction*>("mnuLanguage_1033");
  QAction* german = menu->findChild<QAction*>("mnuLanguage_1031");
  ASSERT_TRUE(english && german);
  EXPECT_TRUE(english->isChecked());
  EXPECT_FALSE(german->isChecked());
  EXPECT_EQ(german->text(), "German");
  german->trigger();
  // The choice is posted like the other menu commands, so the hook has not run when trigger()
  // returns.
  EXPECT_TRUE(chosen.empty());
  WaitFor([&] { return !chosen.empty(); });
  EXPECT_EQ(chosen, std::vector<int>{1031});
}

TEST_F(PhoneWindowTest, DialCountryFromTheFlags) {
  std::vector<std::pair<std::string, std::string>> changes;
  TPhoneWindowContext ctx;
  ctx.dialCountryChanged = [&](const std::string& iso, const std::string& codes) { changes.emplace_back(iso, codes); };
  ctx.countryIndex = "us";
  Window(ctx);
  auto* name = Find<QLabel>("lblCountry1");
  auto* code = Find<QLabel>("lblCountryCode1");
  std::string expectName, expectCodes;
  // ASSERT, since empty expectations would make the comparisons below meaningless. The code is
  // asked for in capitals, and the window reports US as well although the context says us.
  ASSERT_TRUE(test::EnglishResources().FindCountryInfo("US", 1033, &expectName, &expectCodes));
  EXPECT_EQ(name->text().toStdString(), expectName);
  EXPECT_EQ(code->text().toStdString(), expectCodes);
  EXPECT_FALSE(Find<QLabel>("ImageFlag1")->pixmap().isNull());
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), std::make_pair(std::string("US"), expectCodes));
  EXPECT_NE(Find<QLabel>("lblEnterPhoneNumber")->toolTip().indexOf(QString::fromStdString(expectName)), -1);
  // An unknown code shows no flag and question marks.
  m_window->SetDialCountryByCode("zz");
  EXPECT_EQ(name->text(), "???");
  EXPECT_EQ(code->text(), "???");
  EXPECT_TRUE(Find<QLabel>("ImageFlag2")->pixmap().isNull());
  // The report for an unknown code has an empty country and the question marks as its code, so a
  // receiver must not take the second part for digits.
  EXPECT_EQ(changes.back(), std::make_pair(std::string(), std::string("???")));
}

TEST_F(PhoneWindowTest, AccountLinkOpensByNameAndTheContextMenuAsksTheEngine) {
  TfrmGUI& w = Window();
  auto* label = Find<QLabel>("lblOnlineUserAccount");
  EXPECT_EQ(label->textFormat(), Qt::RichText);
  // Qt would open the link itself if this were on, and linkActivated would not be raised. Off, the
  // link goes to the engine by its name, unchanged.
  EXPECT_FALSE(label->openExternalLinks());
  emit label->linkActivated("##wizard##");
  EXPECT_EQ(m_phone.Take(), "OpenUrlByName ##wizard##");
  QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5), w.mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(&w, &e);
  EXPECT_EQ(m_phone.Take(), "PopupMenu");
}

TEST_F(PhoneWindowTest, LevelsPostedFromAnotherThreadReachTheBars) {
  TfrmGUI& w = Window();
  // PostAudioLevels() is called outside the GUI thread, so it may only hand the values over; the
  // bars change when the GUI thread handles its events. join() comes before the wait, which means
  // that the values must outlast the thread that posted them.
  std::thread feeder([&w] { w.PostAudioLevels(16383, 32766); });
  feeder.join();
  WaitFor([this] { return Find<TMyBmpProgressBar>("LevelMicro")->Position() == 100; });
  // The first argument is the speaker's: 16383 of 32766 is exactly 50 percent.
  EXPECT_EQ(Find<TMyBmpProgressBar>("LevelSpeaker")->Position(), 50);
  EXPECT_EQ(Find<TMyBmpProgressBar>("LevelMicro")->Position(), 100);
}

}  // namespace
}  // namespace quorix::ui
