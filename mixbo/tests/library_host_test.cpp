// libmixbo.so as the host drives it: loaded by path, its exports called in
// the host's order, the INI text handed over and read back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <cstring>
#include <functional>
#include <string>

#include "bindings/library_exports.h"
#include "mixbo/wizard_state.h"
#include "platform/library_loader.h"
#include "quorix/foundation/mixboard.h"
#include "quorix/foundation/tests/test_support.h"

namespace {

using quorix::foundation::TMixboard;

// The host's text callbacks, recording what the library asked.
std::string g_lastSection, g_lastIdent;
const char* LangText(int32_t number) {
  static std::string text;
  text = "lang#" + std::to_string(number);
  return text.c_str();
}
const char* SpecialText(const char* section, const char* ident) {
  g_lastSection = section;
  g_lastIdent = ident;
  static std::string text;
  text = std::string(section) + "/" + ident;
  return text.c_str();
}

std::string Address(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

// A text as the host writes it (the program's INI table: CR LF, an empty
// line after each section), with keys and a section the library does not know.
std::string HostText(const std::string& extraMain = "") {
  return "[Main]\r\nGetLangStrPtr=0\r\nGetSpecialLangStrPtr=0\r\nGetVideoCapturerPtr=0\r\nResFile=\r\n"
         "VideoEnabled=1\r\nAppTitle=Quorix Test\r\n" +
         extraMain +
         "\r\n[BandWidthMeter]\r\nURL=\r\nDS_TimeOut=8\r\nUS_TimeOut=8\r\nDS_KBS=0\r\nUS_KBS=0\r\n\r\n"
         "[Video]\r\nSendVideoAutomatic=0\r\nDevice=\"Cam \"HD\" 2\"\r\n\r\n"
         "[Audio]\r\nOutputDeviceSpeaker=\"Speaker A\"\r\nOutputDeviceRing=\"Ring B\"\r\nInputDevice=\"Mic\"\r\n"
         "VolSpeaker=30\r\nVolMicro=150\r\nFutureKey= spaced value \r\n\r\n"
         "[Unknown]\r\nkey=value=with=equals\r\n\r\n";
}

TEST(MixboLibrary, ExchangeInTheHostsOrderKeepsEveryLine) {
  qx::Library<qx::MixboExports> lib;
  std::string error;
  ASSERT_TRUE(lib.load(QX_MIXBO_PATH, &error)) << error;

  const std::string text = HostText();
  lib.mxbSetConfig(text.data(), static_cast<uint32_t>(text.size()));
  const uint8_t sound[] = {'O', 'g', 'g', 'S', 0, 1};
  lib.mxbSetAudioStream(sound, sizeof sound, 2);

  // The length first, with no buffer; then a short buffer gets a prefix and
  // the full length; then the whole text, byte for byte.
  ASSERT_EQ(lib.mxbGetConfig(nullptr, 0), text.size());
  char shortBuf[8];
  std::memset(shortBuf, '#', sizeof shortBuf);
  EXPECT_EQ(lib.mxbGetConfig(shortBuf, 5), text.size());
  EXPECT_EQ(std::string(shortBuf, 6), "[Main#");
  std::string back(text.size(), '\0');
  EXPECT_EQ(lib.mxbGetConfig(back.data(), static_cast<uint32_t>(back.size())), text.size());
  EXPECT_EQ(back, text);

  // A null text empties the configuration.
  lib.mxbSetConfig(nullptr, 99);
  EXPECT_EQ(lib.mxbGetConfig(nullptr, 0), 0u);
}

TEST(MixboLibrary, HostBindingRoundTripsTheText) {
  TMixboard host(QX_MIXBO_PATH);
  ASSERT_TRUE(host.Loaded());
  const std::string text = HostText("Extra=1\r\n");
  host.SetConfig(text);
  host.SetAudioStream({1, 2, 3}, 2);
  EXPECT_EQ(host.GetConfig(), text);
}

// Runs the library's wizard, with steps acting on its form as a user would.
// The form is found by name among the application's windows.
bool RunWizard(TMixboard& host, const std::function<void(QWidget*)>& steps) {
  bool ran = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w->objectName() != "frmMixboardMain" || !w->isVisible() || ran) continue;
      ran = true;
      poll.stop();
      steps(w);
    }
  });
  poll.start();
  return host.Execute();
}

void Click(QWidget* form, const char* name) { form->findChild<QPushButton*>(name)->click(); }

TEST(MixboLibrary, CancelledRunKeepsTheChangesForTheHostToIgnore) {
  quorix::foundation::test::CreateApplicationOnce<QApplication>("mixbo_tests");
  TMixboard host(QX_MIXBO_PATH);
  ASSERT_TRUE(host.HasWizard());
  // No bandwidth address: nothing is measured, the rating stays unset.
  host.SetConfig(HostText());
  host.SetAudioStream({1, 2, 3}, 2);
  const bool finished = RunWizard(host, [](QWidget* form) {
    auto* next = form->findChild<QPushButton*>("cxButton2");
    ASSERT_TRUE(quorix::foundation::test::WaitFor([&] { return next->isEnabled(); }, 30000));
    next->click();  // not measured, no camera step: straight to the sound page
    form->findChild<QSlider*>("SliderVolSpeakerRing")->setValue(40);
    Click(form, "cxButton3");
  });
  EXPECT_FALSE(finished);
  quorix::foundation::TIniTable back;
  back.SetText(host.GetConfig());
  EXPECT_EQ(back.ReadString("Audio", "VolSpeaker", ""), "40");
  EXPECT_EQ(back.ReadString("Video", "PowerRating", "<none>"), "<none>");
  EXPECT_EQ(back.ReadString("BandWidthMeter", "DS_KBS", ""), "0");
  EXPECT_EQ(back.ReadString("Audio", "FutureKey", ""), " spaced value ");
  EXPECT_EQ(back.ReadString("Video", "Device", ""), "\"Cam \"HD\" 2\"") << "a name holding quotes round-trips";
  for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_NE(w->objectName(), "frmMixboardMain");
}

TEST(MixboLibrary, FinishedRunReturnsTrueAndTheLibraryUnloads) {
  quorix::foundation::test::CreateApplicationOnce<QApplication>("mixbo_tests");
  {
    TMixboard host(QX_MIXBO_PATH);
    host.SetConfig(HostText());
    const bool finished = RunWizard(host, [](QWidget* form) {
      auto* next = form->findChild<QPushButton*>("cxButton2");
      ASSERT_TRUE(quorix::foundation::test::WaitFor([&] { return next->isEnabled(); }, 30000));
      next->click();
      next->click();  // page 4: Finish
      next->click();
    });
    EXPECT_TRUE(finished);
  }
  // Nothing of the run holds the library: the program loads it afresh next time.
  EXPECT_FALSE(qx::isLibraryLoaded(QX_MIXBO_PATH));
}

// The parts of the state the form relies on, on their own.
TEST(MixboState, HostServicesComeFromMain) {
  mixbo::TWizardState& s = mixbo::WizardState();
  s.SetConfig("[Main]\r\nGetLangStrPtr=" + Address(reinterpret_cast<const void*>(&LangText)) +
              "\r\nGetSpecialLangStrPtr=" + Address(reinterpret_cast<const void*>(&SpecialText)) +
              "\r\nVideoEnabled=0\r\n");
  EXPECT_FALSE(s.videoEnabled);
  EXPECT_EQ(s.capturer, nullptr);
  EXPECT_EQ(mixbo::GetHostLangStr(2), "lang#2");
  EXPECT_EQ(mixbo::GetHostSpecialLangStr("Mixboard", "strNext"), "Mixboard/strNext");
  EXPECT_EQ(g_lastSection, "Mixboard");
  EXPECT_EQ(g_lastIdent, "strNext");

  // No callbacks, no capturer, no [Main]: empty texts, video on.
  s.SetConfig("[Audio]\r\nVolMicro=3\r\n");
  EXPECT_TRUE(s.videoEnabled);
  EXPECT_EQ(mixbo::GetHostLangStr(2), "");
  EXPECT_EQ(mixbo::GetHostSpecialLangStr("Mixboard", "strNext"), "");
  s.SetConfig("");
}

TEST(MixboState, AddressesAreDecimalAndSixtyFourBit) {
  struct Case {
    const char* value;
    uintptr_t want;
  } cases[] = {
      {"0", 0},
      {"140737488355328", uintptr_t{140737488355328ULL}},  // above 32 bits: kept whole
      {"18446744073709551615", UINTPTR_MAX},
      {"18446744073709551616", 0},  // out of range
      {"-5", 0},
      {"12abc", 0},
      {"", 0},
      {"0x10", 0},
  };
  for (const Case& c : cases) {
    quorix::foundation::TIniTable ini;
    ini.WriteString("Main", "GetVideoCapturerPtr", c.value);
    EXPECT_EQ(mixbo::ReadAddress(ini, "GetVideoCapturerPtr"), c.want) << c.value;
  }
}

TEST(MixboState, UnquoteNameDropsOnlyASurroundingPair) {
  struct Case {
    const char* stored;
    const char* name;
  } cases[] = {
      {"\"Mic (USB)\"", "Mic (USB)"},
      {"\"Cam \"HD\" 2\"", "Cam \"HD\" 2"},  // a name holding quotes keeps them
      {"\"a\"\"", "a\""},
      {"\"\"", ""},
      {"\"", "\""},
      {"plain", "plain"},
      {"\"open only", "\"open only"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mixbo::UnquoteName(c.stored), c.name) << c.stored;
}

}  // namespace
