// The phone window's refresh against a fake engine: the display texts, the
// line buttons' pictures and blinking, the display message, the function
// buttons, the sliders and the level bars. Screenshots of the main states
// when QUORIX_SCREENSHOTS names a folder.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>

#include "quorix/ui/tests/phone_fake.h"

namespace quorix::ui {
namespace {

using test::PhoneText;

// Looks a phone text up by its identifier, so that a test compares with the text in use and not
// with wording typed here. An empty text would also equal an empty label, which is why some tests
// first check that T() returned something.
QString T(const char* ident) { return QString::fromStdString(PhoneText(ident)); }

// The snapshot's time, and a call's connect time so long before it.
constexpr foundation::TDateTime kNow = 46000.5;
// A TDateTime counts days, so the seconds are divided by 86400: 3723 seconds are about 0.0431 of a
// day. The divisor is a double because integer division would turn anything under a day into 0.
foundation::TDateTime SecondsBefore(int seconds) { return kNow - seconds / 86400.0; }

// A test sets m_phone.state, calls RefreshPhoneView() and reads the controls back through these
// accessors. Window() gives a fresh window and m_window points to the current one, so a test that
// calls Window() again must go on with m_window and not with an earlier reference.
class PhoneRefreshTest : public test::PhoneWindowFixture {
 protected:
  QString Status() const { return Find<QLabel>("lblDisplayStatus")->text(); }
  QString Main() const { return Find<QLabel>("lblDisplayMain")->text(); }
  QString CallInfo() const { return Find<QLabel>("lblDisplayCallInfo")->text(); }
  QString Codec() const { return Find<QLabel>("lblCodec")->text(); }

  // Slot 0 is disabled and comes first in the list, so the display has to pass over it and take
  // alice in slot 1. "Home" is the name an incoming call shows in brackets.
  void RegisteredAccount() {
    m_phone.state.accounts = {{.slot = 0, .enabled = false, .userName = "off"},
                              {.slot = 1, .enabled = true, .state = engine::masRegistered, .userName = "alice",
                               .proxyName = "Home"}};
  }
  // Replaces the whole call list and selects the call's line. latestOfferingLine is not touched; a
  // test that had an offering call must clear it itself.
  void OneCall(TPhoneCallView call) {
    m_phone.state.calls = {call};
    m_phone.state.activeLine = call.line;
  }
};

TEST_F(PhoneRefreshTest, IdleWithoutAccount) {
  TfrmGUI& w = Window();
  w.RefreshPhoneView();
  ASSERT_FALSE(T("strAccountNoSipAccountEnabled").isEmpty());
  EXPECT_EQ(Status(), T("strAccountNoSipAccountEnabled"));
  EXPECT_EQ(Main(), T("strPleaseEditAccounts"));
  EXPECT_EQ(CallInfo(), "Quorix");
  EXPECT_EQ(Codec(), "");
  EXPECT_EQ(Find<QLineEdit>("ElEdit1")->text(), "");
  EXPECT_EQ(Find<QLineEdit>("ElEdit2")->text().toStdString(),
            foundation::GetSpecialLangStr("PhoneAdvanced", "strDialDemand"));
  test::SaveScreenshot(&w, "phone_idle_no_account");
}

TEST_F(PhoneRefreshTest, StatusLineFollowsTheAccount) {
  TfrmGUI& w = Window();
  struct Row {
    engine::TMyAccountState state;
    bool loginFailed;
    int code;
    QString text;
    // The host has no way out: whatever the library believes, the window
    // says so.
    bool networkAway = false;
  };
  // A code alone does not make a failure: an unregistered account with 403 shows nothing until
  // loginFailed is set. 401 and 407 both read as a wrong password, 403 as a refusal and 404 as an
  // unknown user. A code without a text of its own, such as 503, gets the general text with the
  // code after a dash, and code 0 leaves the brackets out.
  const Row rows[] = {
      {engine::masRegistered, false, 0, T("strAccountNoNetwork"), true},
      {engine::masRegistering, false, 0, T("strAccountNoNetwork"), true},
      {engine::masUnregistered, false, 403, ""},
      {engine::masUnregistered, true, 403, T("strLoginRefused") + " (403)"},
      {engine::masUnregistered, true, 401, T("strLoginWrongPassword") + " (401)"},
      {engine::masUnregistered, true, 0, T("strAccountLoginFailed")},
      {engine::masRegistering, false, 0, T("strAccountRegistering")},
      {engine::masRegistered, false, 0, T("strAccountLoggedIn")},
      {engine::masRegisterTimeOut, false, 0, T("strAccountRegisterTimeOut")},
      {engine::masRegisterError, false, 503, T("strAccountLoginFailed") + " - (503)"},
      {engine::masRegisterError, true, 407, T("strLoginWrongPassword") + " (407)"},
      {engine::masRegisterError, false, 404, T("strLoginUnknownUser") + " (404)"},
      {engine::masRegisterError, false, 0, T("strAccountLoginFailed")},
      {engine::masUnknown, false, 0, ""},
  };
  for (const Row& r : rows) {
    m_phone.state.accounts = {{.slot = 2, .enabled = true, .state = r.state, .loginFailed = r.loginFailed,
                               .lastStatusCode = r.code, .userName = "bob"}};
    m_phone.state.networkAway = r.networkAway;
    w.RefreshPhoneView();
    EXPECT_EQ(Status(), r.text) << int(r.state) << " " << r.code;
    EXPECT_EQ(Main(), T("strYourNumberIs") + " bob");
  }
  EXPECT_FALSE(T("strAccountNoNetwork").isEmpty());
  // A talking call says so, but not while there is no network.
  OneCall({.line = 1, .state = pcsConnected, .accountSlot = 2, .dialTarget = "123"});
  m_phone.state.networkAway = false;
  w.RefreshPhoneView();
  EXPECT_EQ(Status(), T("strCallConnected"));
  m_phone.state.networkAway = true;
  w.RefreshPhoneView();
  EXPECT_EQ(Status(), T("strAccountNoNetwork"));
}

// Each reason a login failed for shows whole on the status line, in
// English and in German.
TEST_F(PhoneRefreshTest, LoginFailureReasonsFitTheStatusLine) {
  TfrmGUI& w = Window();
  auto* status = Find<QLabel>("lblDisplayStatus");
  // A copy of the shared table, taken before SetText() overwrites it. Tests that run later in the
  // same process read the same table, so it has to be put back at the end.
  const foundation::TIniTable english = foundation::LanguageTexts().CurrentTable;
  for (const std::string language : {"1033", "1031"}) {
    foundation::LanguageTexts().CurrentTable.SetText(
        test::ReadText(std::string(QX_RESOURCES_DIR) + "/strings/" + language + ".ini"));
    foundation::LanguageTexts().ApplyLanguageToAllForms();
    // -1 is this loop's mark for a registration timeout; the other values are register errors.
    for (const int code : {-1, 401, 403, 404, 407, 503}) {
      m_phone.state.accounts = {{.slot = 0,
                                 .enabled = true,
                                 .state = code == -1 ? engine::masRegisterTimeOut : engine::masRegisterError,
                                 .loginFailed = code == 401 || code == 403 || code == 407,
                                 .lastStatusCode = code,
                                 .userName = "bob"}};
      w.RefreshPhoneView();
      EXPECT_FALSE(Status().isEmpty()) << language << " " << code;
      EXPECT_EQ(test::ClippedTexts(status).join("; ").toStdString(), "") << language << " " << code;
    }
  }
  // EXPECT lets the test run on after a failure, so this restore is reached even when a text did
  // not fit.
  foundation::LanguageTexts().CurrentTable = english;
  foundation::LanguageTexts().ApplyLanguageToAllForms();
}

TEST_F(PhoneRefreshTest, DisplayFollowsTheCallState) {
  RegisteredAccount();
  m_phone.state.now = kNow;
  TfrmGUI& w = Window();
  const QString account = T("strYourNumberIs") + " alice";
  const QString line = T("strCallCallInfoLine") + " 2";
  // Slot 1 is the second account: people count from 1.
  const QString slot = " - " + T("strCallCallInfoSlot") + " 2";
  const QString time = "01:02:03";
  struct Row {
    TPhoneCallState state;
    uint8_t endReason;
    QString status, main, info;
    TLinePictures pictures;
    QString codec;
  };
  // While dialling and after a busy end the main line shows the dialled number with an underscore;
  // once connected or held it shows the remote party. The slot joins the line in the ring back,
  // connected and held states. End reason 9 has no text of its own, so the status falls back to
  // the account's, and a disconnected call gives the idle display.
  const Row rows[] = {
      {pcsDialtone, 0, T("strCallDialtoneDialing"), "123_", line, TLinePictures::Green, ""},
      {pcsDialing, 0, T("strCallDialtoneDialing"), "123_", line, TLinePictures::Green, ""},
      {pcsProceeding, 0, T("strCallProceeding"), "123_", line, TLinePictures::Green, ""},
      {pcsRingBack, 0, T("strCallRingBack"), "123_", line + slot, TLinePictures::Green, ""},
      {pcsBusy, kEndReasonBusy, T("strCallBusy_Simple"), "123_", "Quorix", TLinePictures::Default, ""},
      {pcsBusy, kEndReasonUnavailable, T("strCallBusy_UserUnavailable"), "123_", "Quorix", TLinePictures::Default, ""},
      {pcsBusy, kEndReasonNumberInvalid, T("strCallNumberInvalid"), "123_", "Quorix", TLinePictures::Default, ""},
      {pcsBusy, 9, T("strAccountLoggedIn"), "123_", "Quorix", TLinePictures::Default, ""},
      {pcsConnected, 0, T("strCallConnected"), "Carol <sip:carol@x>", time + " - " + line + slot, TLinePictures::Green,
       "PCMA"},
      {pcsOnHold, 0, T("strCallHold"), "Carol <sip:carol@x>", time + " - " + line + slot, TLinePictures::Green, "PCMA"},
      {pcsDisconnected, 0, T("strAccountLoggedIn"), account, "Quorix", TLinePictures::Default, ""},
  };
  for (const Row& r : rows) {
    // Each row from a fresh window, so that blinking starts the same way.
    Window();
    // Each row gets the same number, party, connect time and codec. What a row leaves out, such as
    // the codec while ringing back, is therefore held back by the state and not absent from the
    // call.
    OneCall({.line = 2,
             .state = r.state,
             .accountSlot = 1,
             .dialTarget = "123",
             .remoteParty = "Carol <sip:carol@x>",
             .connectedTime = SecondsBefore(3723),
             .codecName = "PCMA",
             .endReason = r.endReason});
    m_phone.state.maxLines = 6;
    // A held line is coloured only from the fourth refresh on, so a single refresh would still
    // find its button in the default picture.
    for (int i = 0; i < 4; ++i) m_window->RefreshPhoneView();
    EXPECT_EQ(Status(), r.status) << int(r.state);
    EXPECT_EQ(Main(), r.main) << int(r.state);
    EXPECT_EQ(CallInfo(), r.info) << int(r.state);
    EXPECT_EQ(Codec(), r.codec) << int(r.state);
    EXPECT_EQ(m_window->LinePictures(2), r.pictures) << int(r.state);
    EXPECT_EQ(m_window->LinePictures(1), TLinePictures::Default);
    EXPECT_EQ(Find<QLineEdit>("ElEdit1")->text(), "123");
    EXPECT_EQ(Find<QLineEdit>("ElEdit2")->text(), "123");
    EXPECT_EQ(Find<QLineEdit>("ElEdit2")->cursorPosition(), 3);
  }
  (void)w;
}

TEST_F(PhoneRefreshTest, CallInfoOptionsAndTransferFlags) {
  RegisteredAccount();
  m_phone.state.now = kNow;
  TfrmGUI& w = Window();
  TPhoneCallView call{
      .line = 1, .state = pcsConnected, .accountSlot = 3, .remoteParty = "Dave", .connectedTime = SecondsBefore(65)};
  OneCall(call);
  m_phone.state.displayLineInfo = false;
  m_phone.state.displaySlotInfo = false;
  w.RefreshPhoneView();
  EXPECT_EQ(CallInfo(), "00:01:05");
  m_phone.state.displaySlotInfo = true;
  w.RefreshPhoneView();
  EXPECT_EQ(CallInfo(), "00:01:05 - " + T("strCallCallInfoSlot") + " 4");

  struct Row {
    bool isConsultation, transferPending, blindArmed, answering;
    QString status;
  };
  // A pending transfer replaces the connected text: a consultation waits for the transfer, a blind
  // transfer reads as transferring. Without one, a consultation puts the callback text in front
  // and the answering machine adds its own behind.
  const Row rows[] = {
      {true, false, false, false, T("strCallback") + " - " + T("strCallConnected")},
      {true, true, false, false, T("strWaitingForTransfer")},
      {false, true, true, false, T("strTransfering")},
      {false, false, false, true, T("strCallConnected") + " - " + T("strAnsweringMachine")},
  };
  // The call is reused from row to row, so each flag is assigned on each pass. The transfer target
  // is 77 throughout, yet it may show only while the transfer is pending.
  for (const Row& r : rows) {
    call.isConsultation = r.isConsultation;
    call.transferPending = r.transferPending;
    call.blindTransferArmed = r.blindArmed;
    call.answeringMachineActive = r.answering;
    call.transferTarget = "77";
    OneCall(call);
    w.RefreshPhoneView();
    EXPECT_EQ(Status(), r.status);
    EXPECT_EQ(Main(), r.transferPending ? QString("Dave\r\n> 77_") : QString("Dave"));
  }
  EXPECT_EQ(w.LinePictures(1), TLinePictures::Blue);
  // A conference replaces the party.
  call = {.line = 1, .state = pcsConnected, .remoteParty = "Dave", .conferenced = true};
  OneCall(call);
  w.RefreshPhoneView();
  EXPECT_EQ(Main(), T("strInConference"));
}

TEST_F(PhoneRefreshTest, OfferingAndHeldLinesBlinkInPhasesOfFourRefreshes) {
  TfrmGUI& w = Window();
  m_phone.state.maxLines = 3;
  w.RefreshPhoneView();  // idle: the cycle starts over
  m_phone.state.calls = {{.line = 1, .state = pcsOffering, .incoming = true},
                         {.line = 2, .state = pcsOnHold},
                         {.line = 3, .state = pcsOnHold, .transferPending = true}};
  m_phone.state.activeLine = 2;
  using P = TLinePictures;
  std::vector<P> line1, line2, line3;
  for (int i = 0; i < 12; ++i) {
    w.RefreshPhoneView();
    line1.push_back(w.LinePictures(1));
    line2.push_back(w.LinePictures(2));
    line3.push_back(w.LinePictures(3));
    if (i == 4) test::SaveScreenshot(&w, "phone_blink_red");
  }
  const P D = P::Default, R = P::Red, G = P::Green;
  // Counting from the idle refresh, the refresh number divided by 4 gives the phase, and an odd
  // result is coloured. Refreshes 1 to 3 give 0 and stay default, 4 to 7 give 1 and are coloured,
  // 8 to 11 give 2 and are default again, and 12 gives 3.
  EXPECT_EQ(line1, (std::vector<P>{D, D, D, R, R, R, R, D, D, D, D, R}));
  EXPECT_EQ(line2, (std::vector<P>{D, D, D, G, G, G, G, D, D, D, D, G}));
  EXPECT_EQ(line3, (std::vector<P>(12, R)));
  // The colour is what the user sees.
  const QImage shot = Find<QPushButton>("btnLine3")->grab().toImage();
  const QColor c = shot.pixelColor(shot.width() / 2, 3);
  EXPECT_GT(c.red(), 150);
  EXPECT_LT(c.green(), 100);
  // All calls gone: the buttons go back at once.
  m_phone.state.calls.clear();
  w.RefreshPhoneView();
  EXPECT_EQ(w.LinePictures(1), D);
  EXPECT_EQ(w.LinePictures(3), D);
}

TEST_F(PhoneRefreshTest, MaxLinesLimitsTheButtonsThatChange) {
  TfrmGUI& w = Window();
  for (int n = 1; n <= 6; ++n) m_phone.state.calls.push_back({.line = n, .state = pcsDialing});
  m_phone.state.calls.push_back({.line = 7, .state = pcsDialing});
  const std::pair<int, int> rows[] = {{1, 1}, {4, 4}, {8, 6}, {0, 0}};
  for (const auto& [maxLines, changed] : rows) {
    Window();
    m_phone.state.maxLines = maxLines;
    m_window->RefreshPhoneView();
    for (int n = 1; n <= 6; ++n)
      EXPECT_EQ(m_window->LinePictures(n), n <= changed ? TLinePictures::Green : TLinePictures::Default)
          << maxLines << " line " << n;
  }
  (void)w;
}

TEST_F(PhoneRefreshTest, DisplayMessageLastsTwentyOneVisibleRefreshes) {
  RegisteredAccount();
  OneCall({.line = 1, .state = pcsConnected, .remoteParty = "Erin"});
  TfrmGUI& w = Window();
  w.ShowDisplayMessage("Not available");
  int shown = 0;
  for (int i = 0; i < 30; ++i) {
    w.RefreshPhoneView();
    if (Main() == "Not available") ++shown;
    else break;
    // Hidden refreshes do not count.
    if (i == 5) {
      w.hide();
      // If these ten refreshes counted, the message would be seen ten times fewer than
      // kMessageRefreshes.
      for (int j = 0; j < 10; ++j) w.RefreshPhoneView();
      w.show();
    }
  }
  EXPECT_EQ(shown, TfrmGUI::kMessageRefreshes);
  EXPECT_EQ(Main(), "Erin");
  EXPECT_TRUE(w.DisplayMessage().isEmpty());
  // A new message starts the count again.
  w.ShowDisplayMessage("first");
  // Fifteen refreshes use up part of the count. Were it not reset by the second message, that one
  // would show fifteen times less.
  for (int i = 0; i < 15; ++i) w.RefreshPhoneView();
  w.ShowDisplayMessage("second");
  shown = 0;
  // The comma operator refreshes before the text is compared, so each pass stands for one refresh,
  // the first included.
  for (int i = 0; i < 30 && (w.RefreshPhoneView(), Main() == "second"); ++i) ++shown;
  EXPECT_EQ(shown, TfrmGUI::kMessageRefreshes);
}

TEST_F(PhoneRefreshTest, IncomingCallBlockShowsOverAConnectedLine) {
  RegisteredAccount();
  m_phone.state.calls = {{.line = 1, .state = pcsConnected, .remoteParty = "Frank"},
                         {.line = 2, .state = pcsOffering, .incoming = true, .accountSlot = 1,
                          .remoteParty = "Gina (+4930123@example.org)"}};
  m_phone.state.activeLine = 1;
  m_phone.state.latestOfferingLine = 2;
  m_phone.state.maxLines = 2;
  TfrmGUI& w = Window();
  w.RefreshPhoneView();
  // The number comes out of the brackets of the remote party: the host after the @ is cut and the
  // plus becomes 00, so +4930123 reads 004930123. The name Gina is not shown. Home and alice are
  // the proxy and user name of account slot 1.
  EXPECT_EQ(Main(), T("strCallIncomingCall") + " (Home)\r\n" + T("strCallIncomingCallFrom") + " 004930123\r\n" +
                        T("strCallIncomingCallFor") + " alice");
  EXPECT_EQ(Status(), T("strCallConnected"));
  EXPECT_TRUE(Find<QPushButton>("btnBan")->isEnabled());
  // The slot without an account leaves the account parts empty.
  m_phone.state.calls[1].accountSlot = 9;
  w.RefreshPhoneView();
  EXPECT_EQ(Main(), T("strCallIncomingCall") + "\r\n" + T("strCallIncomingCallFrom") + " 004930123\r\n" +
                        T("strCallIncomingCallFor") + " ");
  m_phone.state.calls.pop_back();
  m_phone.state.latestOfferingLine = 0;
  w.RefreshPhoneView();
  EXPECT_FALSE(Find<QPushButton>("btnBan")->isEnabled());
}

TEST_F(PhoneRefreshTest, ControlsAreWrittenOnlyWhenTheirValueChanges) {
  RegisteredAccount();
  TfrmGUI& w = Window();
  w.RefreshPhoneView();
  auto* status = Find<QLabel>("lblDisplayStatus");
  auto* edit = Find<QLineEdit>("ElEdit2");
  // Something else wrote the controls: an unchanged state writes nothing.
  status->setText("untouched");
  QSignalSpy edits(edit, &QLineEdit::textChanged);
  const int barPaints = Find<TMyBmpProgressBar>("LevelMicro")->PaintCount();
  for (int i = 0; i < 5; ++i) w.RefreshPhoneView();
  // The refresh compares with what it last wrote and not with the control's present text;
  // otherwise it would have replaced the foreign text.
  EXPECT_EQ(status->text(), "untouched");
  EXPECT_EQ(edits.count(), 0);
  EXPECT_EQ(Find<TMyBmpProgressBar>("LevelMicro")->PaintCount(), barPaints);
  // A change is written.
  m_phone.state.accounts[1].state = engine::masRegistering;
  w.RefreshPhoneView();
  EXPECT_EQ(status->text(), T("strAccountRegistering"));
}

TEST_F(PhoneRefreshTest, FunctionButtonsFollowTheEngine) {
  TfrmGUI& w = Window();
  auto* aa = Find<QPushButton>("chkAA");
  auto* dnd = Find<QPushButton>("chkDND");
  auto* ac = Find<QPushButton>("chkAC");
  auto* mute = Find<QPushButton>("chkMute");
  auto* conf = Find<QPushButton>("chkConf");
  auto* loud = Find<QPushButton>("chkLoud");
  m_phone.state.stateAA = m_phone.state.stateMute = m_phone.state.loudspeaker = true;
  w.RefreshPhoneView();
  EXPECT_TRUE(aa->isChecked());
  EXPECT_FALSE(dnd->isChecked());
  EXPECT_FALSE(ac->isChecked());
  EXPECT_TRUE(mute->isChecked());
  EXPECT_FALSE(conf->isChecked());
  EXPECT_TRUE(loud->isChecked());
  // A new state object replaces the old one, so the members not named here return to their
  // defaults. That switches stateAA, stateMute and loudspeaker off again without touching them one
  // by one.
  m_phone.state = {.lineManagerPresent = true, .stateDND = true, .stateAC = true};
  m_phone.state.calls = {{.line = 1, .state = pcsConnected, .conferenced = true}};
  w.RefreshPhoneView();
  EXPECT_FALSE(aa->isChecked());
  EXPECT_TRUE(dnd->isChecked());
  EXPECT_TRUE(ac->isChecked());
  EXPECT_FALSE(mute->isChecked());
  EXPECT_TRUE(conf->isChecked());
  EXPECT_FALSE(loud->isChecked());
}

TEST_F(PhoneRefreshTest, RecordButtonBlinksOnlyWhileRecordingAConnectedCall) {
  TfrmGUI& w = Window();
  auto* rec = Find<QPushButton>("chkRECORD");
  m_phone.state.recording = true;
  m_phone.state.calls = {{.line = 1, .state = pcsOnHold}};
  w.RefreshPhoneView();
  EXPECT_FALSE(rec->isEnabled());
  EXPECT_FALSE(rec->isChecked());
  m_phone.state.calls = {{.line = 1, .state = pcsConnected}};
  std::vector<bool> down;
  for (int i = 0; i < 10; ++i) {
    w.RefreshPhoneView();
    EXPECT_TRUE(rec->isEnabled());
    down.push_back(rec->isChecked());
  }
  // The counter ran on from the first refresh: it flips at every fourth.
  EXPECT_EQ(down, (std::vector<bool>{false, false, true, true, true, true, false, false, false, false}));
  // Recording stops: the button keeps its state while the call lasts.
  m_phone.state.recording = false;
  const bool kept = rec->isChecked();
  for (int i = 0; i < 6; ++i) w.RefreshPhoneView();
  EXPECT_EQ(rec->isChecked(), kept);
  m_phone.state.calls.clear();
  w.RefreshPhoneView();
  EXPECT_FALSE(rec->isEnabled());
  EXPECT_FALSE(rec->isChecked());
}

TEST_F(PhoneRefreshTest, TransferIsEnabledByTheTransferRule) {
  TfrmGUI& w = Window();
  auto* transfer = Find<QPushButton>("btnTransfer");
  struct Row {
    TPhoneCallView call;
    bool enabled;
  };
  // Connected and held calls may be transferred; dialling and offering ones may not. A conference,
  // the answering machine, an armed blind transfer, a pending transfer or the consultation flag
  // each block it. isConsultation is a different flag: with it a pending transfer leaves the
  // button enabled, while with announcementPlayed it is disabled.
  const Row rows[] = {
      {{.line = 1, .state = pcsConnected}, true},
      {{.line = 1, .state = pcsOnHold}, true},
      {{.line = 1, .state = pcsDialing}, false},
      {{.line = 1, .state = pcsOffering}, false},
      {{.line = 1, .state = pcsConnected, .conferenced = true}, false},
      {{.line = 1, .state = pcsConnected, .answeringMachineActive = true}, false},
      {{.line = 1, .state = pcsConnected, .blindTransferArmed = true}, false},
      {{.line = 1, .state = pcsConnected, .transferPending = true}, false},
      {{.line = 1, .state = pcsConnected, .consultation = true}, false},
      {{.line = 1, .state = pcsConnected, .transferPending = true, .isConsultation = true}, true},
      {{.line = 1, .state = pcsConnected, .isConsultation = true, .announcementPlayed = true}, false},
  };
  for (const Row& r : rows) {
    OneCall(r.call);
    w.RefreshPhoneView();
    EXPECT_EQ(transfer->isEnabled(), r.enabled) << &r - rows;
  }
  // No selected call.
  m_phone.state.activeLine = 2;
  w.RefreshPhoneView();
  EXPECT_FALSE(transfer->isEnabled());
}

TEST_F(PhoneRefreshTest, SlidersShowTheLevelsAndReportUserMoves) {
  // Set before the window is built, so the sliders must already be right without a refresh. They
  // run against the attenuation: 150 puts the microphone at 51 and 30 puts the speaker at 71.
  m_phone.state.microphoneAttenuation = 150;
  m_phone.state.speakerAttenuation = 30;
  TfrmGUI& w = Window();
  auto* mic = Find<QSlider>("SliderMicro");
  auto* spk = Find<QSlider>("SliderSpeaker");
  EXPECT_EQ(mic->value(), 201 - 150);
  EXPECT_EQ(spk->value(), 101 - 30);
  // The refresh moves them without telling the engine.
  m_phone.state.microphoneAttenuation = 0;
  m_phone.state.speakerAttenuation = 100;
  w.RefreshPhoneView();
  EXPECT_EQ(mic->value(), 201);
  EXPECT_EQ(spk->value(), 1);
  // An empty log shows that the refresh's own slider writes are kept apart from the user's.
  // Without that, following the engine would send the levels straight back to it.
  EXPECT_EQ(m_phone.Take(), "");
  // A user move does.
  mic->setValue(101);
  EXPECT_EQ(m_phone.Take(), "ApplyDeviceLevels 100 100");
  spk->setValue(91);
  EXPECT_EQ(m_phone.Take(), "ApplyDeviceLevels 100 10");
}

TEST_F(PhoneRefreshTest, LevelsRoundHalvesToEven) {
  // With 32766 as full scale, 163 is 0.497 percent and rounds to 0, while 164 is 0.5005 percent
  // and rounds to 1. There is no upper limit: 40000 gives 122.
  const std::pair<int, int> rows[] = {{32766, 100}, {16383, 50}, {0, 0}, {163, 0}, {164, 1},
                                      {32765, 100}, {-5, 0}, {40000, 122}};
  for (const auto& [level, percent] : rows) EXPECT_EQ(LevelPercent(level), percent) << level;
  TfrmGUI& w = Window();
  // The speaker's level comes first, the microphone's second: 8192 of 32766 is 25 percent.
  w.ShowAudioLevels(8192, 32766);
  EXPECT_EQ(Find<TMyBmpProgressBar>("LevelSpeaker")->Position(), 25);
  EXPECT_EQ(Find<TMyBmpProgressBar>("LevelMicro")->Position(), 100);
  // With calls the engine's levels stay; without, the bars drop to zero.
  m_phone.state.calls = {{.line = 1, .state = pcsConnected}};
  w.RefreshPhoneView();
  EXPECT_EQ(Find<TMyBmpProgressBar>("LevelMicro")->Position(), 100);
  m_phone.state.calls.clear();
  w.RefreshPhoneView();
  EXPECT_EQ(Find<TMyBmpProgressBar>("LevelMicro")->Position(), 0);
  // A hidden window ignores levels.
  w.hide();
  w.ShowAudioLevels(32766, 32766);
  EXPECT_EQ(Find<TMyBmpProgressBar>("LevelMicro")->Position(), 0);
}

// Elapsed time is not a time of day: hours run past 24, as in 100:00:00, and a negative value
// counts as zero. Fractions are cut and not rounded, so 59,999 ms reads 00:59. A single h is not
// padded, mm after the hours means minutes as nn does, and text in single or double quotes is
// copied.
TEST(PhoneFormats, ElapsedTimeInTheLanguageFormat) {
  const struct {
    const char* format;
    int64_t ms;
    const char* text;
  } rows[] = {
      {"hh:nn:ss", 3723'000, "01:02:03"},
      {"h:mm:ss", 3723'000, "1:02:03"},
      {"nn:ss", 59'999, "00:59"},
      {"hh:nn:ss.zzz", 1'234, "00:00:01.234"},
      {"'Dauer' h\"h\" n\"m\"", 7'260'000, "Dauer 2h 1m"},
      {"hh:nn:ss", -5, "00:00:00"},
      {"hh:nn:ss", 100LL * 3600'000, "100:00:00"},
  };
  for (const auto& r : rows) EXPECT_EQ(FormatElapsedTime(r.format, r.ms).toStdString(), r.text) << r.format;
}

TEST_F(PhoneRefreshTest, ScreenshotsOfTheMainStates) {
  RegisteredAccount();
  m_phone.state.maxLines = 6;
  m_phone.state.now = kNow;
  m_phone.state.microphoneAttenuation = 120;
  m_phone.state.speakerAttenuation = 70;
  TfrmGUI& w = Window();
  auto refresh = [&](int times) {
    for (int i = 0; i < times; ++i) w.RefreshPhoneView();
  };
  refresh(1);
  EXPECT_EQ(Status(), T("strAccountLoggedIn"));
  test::SaveScreenshot(&w, "phone_idle");

  OneCall({.line = 1, .state = pcsDialing, .accountSlot = 1, .dialTarget = "004930123456"});
  refresh(1);
  EXPECT_EQ(Main(), "004930123456_");
  test::SaveScreenshot(&w, "phone_dialling");

  m_phone.state.calls = {{.line = 1, .state = pcsOffering, .incoming = true, .accountSlot = 1,
                          .remoteParty = "Bob Baker (bob@example.org)"}};
  m_phone.state.activeLine = 1;
  m_phone.state.latestOfferingLine = 1;
  // Four refreshes bring the blinking into its coloured phase, so that the picture shows the red
  // button.
  refresh(4);
  EXPECT_EQ(w.LinePictures(1), TLinePictures::Red);
  test::SaveScreenshot(&w, "phone_ringing");

  m_phone.state.latestOfferingLine = 0;
  OneCall({.line = 1,
           .state = pcsConnected,
           .accountSlot = 1,
           .dialTarget = "004930123456",
           .remoteParty = "Bob Baker <sip:bob@example.org>",
           .connectedTime = SecondsBefore(83),
           .codecName = "G722"});
  // The refresh that follows keeps these levels because a call exists; with no calls it would set
  // the bars to zero.
  w.ShowAudioLevels(12000, 21000);
  refresh(1);
  EXPECT_EQ(Codec(), "G722");
  test::SaveScreenshot(&w, "phone_in_call");

  m_phone.state.calls[0].state = pcsOnHold;
  refresh(4);
  EXPECT_EQ(Status(), T("strCallHold"));
  test::SaveScreenshot(&w, "phone_on_hold");
}

}  // namespace
}  // namespace quorix::ui
