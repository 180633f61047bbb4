/*
 * Lets a phone window run in a test without an engine. The fake hands the window a view state that
 * the test fills in, and turns each command it receives into a line of text in a log. The fixture
 * loads the English resources, builds the window on the fake and shows it. A test then sets the
 * state, acts on a control and reads back the logged text to see what the window asked for.
 */
#pragma once
// A fake engine for the phone window: a snapshot the test sets and a log of
// the commands the window gave, plus a window on the packed resources.
#include <QApplication>
#include <QKeySequence>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "quorix/foundation/listeners.h"
#include "quorix/foundation/resource_package.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/tests/ui_test_support.h"

namespace quorix::ui::test {

class FakePhone : public TPhoneCommands {
 public:
  TPhoneViewState state;
  std::vector<std::string> log;
  // The answer KeyDown gives the window; the key is logged whether this is true or false.
  bool keysUsed = true;

  // Returned by value, so a change to state reaches the window only when it asks again.
  TPhoneViewState PhoneViewState() const override { return state; }
  void DialKey(char key) override { Log(std::string("DialKey ") + key); }
  void AcceptOrDial() override { Log("AcceptOrDial"); }
  void HangUpActiveLine() override { Log("HangUpActiveLine"); }
  void LineClick(int line) override { Log("LineClick " + std::to_string(line)); }
  // The engine's key table is the engine's: here every key is logged as a
  // key sequence and taken while keysUsed is set.
  bool KeyDown(int key, Qt::KeyboardModifiers modifiers) override {
    // The modifiers come first in the text: Ctrl with M is logged as "KeyDown Ctrl+M".
    Log("KeyDown " + QKeySequence(QKeyCombination(modifiers, Qt::Key(key))).toString().toStdString());
    return keysUsed;
  }
  void KeyPress(char c) override { Log(std::string("KeyPress ") + c); }
  void Redial() override { Log("Redial"); }
  void TransferActiveLine() override { Log("TransferActiveLine"); }
  void BanOfferingCaller() override { Log("BanOfferingCaller"); }
  void ToggleMute() override { Log("ToggleMute"); }
  void ToggleDND() override { Log("ToggleDND"); }
  void ToggleAutoAnswer() override { Log("ToggleAutoAnswer"); }
  void ToggleAutoConference() override { Log("ToggleAutoConference"); }
  void ToggleConference() override { Log("ToggleConference"); }
  void ToggleLoudspeaker() override { Log("ToggleLoudspeaker"); }
  void ToggleRecording() override { Log("ToggleRecording"); }
  void ApplyDeviceLevels(int microphone, int speaker) override {
    // Microphone first, then speaker: levels 140 and 60 give "ApplyDeviceLevels 140 60".
    Log("ApplyDeviceLevels " + std::to_string(microphone) + " " + std::to_string(speaker));
  }
  void HidePhone() override { Log("HidePhone"); }
  void OpenHelp() override { Log("OpenHelp"); }
  void ShowCallHistoryContacts(int page) override { Log("ShowCallHistoryContacts " + std::to_string(page)); }
  void RequestAppTerminate() override { Log("RequestAppTerminate"); }
  void RunMixboard() override { Log("RunMixboard"); }
  void ShowBannedList() override { Log("ShowBannedList"); }
  void CheckForUpdates() override { Log("CheckForUpdates"); }
  void ClearCallHistoryList() override { Log("ClearCallHistoryList"); }
  void OpenUrlByName(const std::string& name) override { Log("OpenUrlByName " + name); }
  void PopupMenu() override { Log("PopupMenu"); }
  void ShowVideoWindow() override { Log("ShowVideoWindow"); }

  // The one command given since the last call; "" for none, "many" for more.
  std::string Take() {
    // The log is emptied in every case, so after "many" the single entries are gone; a test that
    // expects several commands must read log itself first.
    std::string one = log.empty() ? "" : log.size() == 1 ? log.front() : "many";
    log.clear();
    return one;
  }

 private:
  void Log(const std::string& s) { log.push_back(s); }
};

// The English package loaded into the program-wide tables.
inline foundation::TNewResources& EnglishResources() {
  // One object serves the whole test program, but the package is loaded again on every call.
  static foundation::TNewResources resources;
  resources.LoadPackage(1033, 1033, QX_RES_KRS_PATH);
  return resources;
}

inline std::string PhoneText(const char* ident) { return foundation::GetSpecialLangStr("Phone", ident); }

class PhoneWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    ASSERT_TRUE(EnglishResources().Loaded());
    m_phone.state.lineManagerPresent = true;
    m_phone.state.productName = "Quorix";
  }

  // Title, commands and resources are overwritten whatever the caller passes; the other fields of
  // ctx are kept.
  TfrmGUI& Window(TPhoneWindowContext ctx = {}) {
    ctx.title = "Quorix";
    ctx.commands = &m_phone;
    ctx.resources = &EnglishResources();
    // On a second call the new window is built before the old one is destroyed, and references to
    // the old one then dangle.
    m_window = std::make_unique<TfrmGUI>(std::move(ctx));
    m_window->show();
    return *m_window;
  }

  // Window() must have run first, since m_window is null until then.
  template <typename T>
  T* Find(const char* name) const {
    return m_window->findChild<T*>(name);
  }

  // Declared before m_window so that it is destroyed after it: the window holds a pointer to this
  // fake.
  FakePhone m_phone;
  std::unique_ptr<TfrmGUI> m_window;
};

}  // namespace quorix::ui::test
