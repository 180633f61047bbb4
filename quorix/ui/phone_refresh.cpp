// The phone window's refresh: display texts, line buttons, function
// buttons, sliders and level bars, all from the engine's snapshot. Every
// control is written only when its value changes, so an idle phone does
// not repaint.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <cmath>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"
#include "quorix/ui/phone_window.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// Writes the name of a refresh step to the program log, but only while the snapshot asks for it.
// The callers log before the step runs, so the last entry names the step that was under way.
void RunLog(const TPhoneViewState& s, const char* step) {
  if (s.doRunLog) fd::ProgramLog().Log(fd::TLogSystem::kMessage, "GI", step);
}

const char* LineColour(TLinePictures p) {
  switch (p) {
    case TLinePictures::Green:
      return "#3cae4b";
    case TLinePictures::Red:
      return "#d9403a";
    case TLinePictures::Blue:
      return "#3a7bd5";
    case TLinePictures::Default:
      break;
  }
  return "#d0d0d0";
}

}  // namespace

// Finds the first call on a line. Zero and negative numbers match nothing, even if a call carries
// such a value. The pointer leads into calls, as with the other lookups here, so it holds only
// while this snapshot lives unchanged.
const TPhoneCallView* TPhoneViewState::CallOnLine(int line) const {
  if (line <= 0) return nullptr;
  for (const auto& c : calls)
    if (c.line == line) return &c;
  return nullptr;
}

// The first enabled account in list order, whatever its login state; the status line and the
// number display both depend on this choice.
const TPhoneAccountView* TPhoneViewState::CurrentAccount() const {
  for (const auto& a : accounts)
    if (a.enabled) return &a;
  return nullptr;
}

const TPhoneAccountView* TPhoneViewState::AccountOfSlot(int slot) const {
  for (const auto& a : accounts)
    if (a.slot == slot) return &a;
  return nullptr;
}

bool TPhoneViewState::ConferenceActive() const {
  for (const auto& c : calls)
    if (c.conferenced) return true;
  return false;
}

bool TPhoneViewState::HasConnectedCall() const {
  for (const auto& c : calls)
    if (c.state == pcsConnected) return true;
  return false;
}

// Turns a sound level into a bar position: 0 gives 0, 16383 gives 50 and 32766 gives 100. Nothing
// is clamped, so a level outside that range gives a position outside 0 to 100.
int LevelPercent(int level) {
  // Single precision, as the bars always showed it; nearbyint rounds
  // halves to even.
  const float percent = static_cast<float>(level) / 32766.0f * 100.0f;
  return static_cast<int>(std::nearbyint(percent));
}

// Formats a duration by a pattern of letter runs in either case: one letter gives the bare number,
// two or more pad to two digits. 3725000 ms is 1 h, 2 min and 5 s, so "hh:nn:ss" gives "01:02:05"
// and "h:n:s" gives "1:2:5". Hours don't wrap at 24, and a negative duration counts as zero.
QString FormatElapsedTime(const QString& format, int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t hours = ms / 3600000;
  const int64_t minutes = ms / 60000 % 60;
  const int64_t seconds = ms / 1000 % 60;
  const int64_t millis = ms % 1000;
  auto two = [](int64_t v) { return QString("%1").arg(v, 2, 10, QChar('0')); };
  QString out;
  bool afterHour = false;
  for (qsizetype i = 0; i < format.size();) {
    const QChar c = format[i].toLower();
    qsizetype run = 1;
    while (i + run < format.size() && format[i + run].toLower() == c) ++run;
    // Quoted text is copied without its quotes, so letters in it aren't taken for fields. The
    // closing quote must be the same character as the opening one; if there is none, the rest of
    // the pattern is copied.
    if (c == '"' || c == '\'') {
      const qsizetype end = format.indexOf(format[i], i + 1);
      out += format.mid(i + 1, end < 0 ? -1 : end - i - 1);
      i = end < 0 ? format.size() : end + 1;
      continue;
    }
    if (c == 'h') {
      out += run >= 2 ? two(hours) : QString::number(hours);
      afterHour = true;
    } else if (c == 'n' || (c == 'm' && afterHour)) {
      out += run >= 2 ? two(minutes) : QString::number(minutes);
    } else if (c == 's') {
      out += run >= 2 ? two(seconds) : QString::number(seconds);
    } else if (c == 'z') {
      out += run >= 3 ? QString("%1").arg(millis, 3, 10, QChar('0')) : QString::number(millis);
    } else {
      out += format.mid(i, run);
    }
    i += run;
  }
  return out;
}

// Compares with the remembered text, not with the label, so each label needs its own last value,
// and a text set on the label elsewhere would go unnoticed here.
void TfrmGUI::SetIfChanged(QLabel* label, QString& last, const QString& text) {
  if (text == last) return;
  last = text;
  label->setText(text);
}

// Qt still reports a minimised window as visible, so both tests are needed.
bool TfrmGUI::Seen() const { return isVisible() && !isMinimized(); }

// Brings a window that is seen again up to date: the bars take the levels ShowAudioLevels stored
// meanwhile. The display refresh is queued, and with the window as its context object Qt drops it
// if the window is destroyed first.
void TfrmGUI::CatchUpOnView(TCatchUp what) {
  LevelMicro->SetPosition(LevelPercent(m_microphoneLevel));
  LevelSpeaker->SetPosition(LevelPercent(m_speakerLevel));
  emit OnBackInSight();
  // The refreshes skipped while minimised: once every change of the
  // window's state ran.
  if (what == TCatchUp::LevelsAndDisplay)
    QMetaObject::invokeMethod(
        this, [this] { RefreshPhoneView(); }, Qt::QueuedConnection);
}

// Takes one snapshot and hands it to every step, so lines, display and buttons agree with each
// other. The blink and message counters advance only in here, so they stand still while the window
// is hidden or minimised.
void TfrmGUI::RefreshPhoneView() {
  if (!Seen() || !m_ctx.commands) return;
  const TPhoneViewState s = m_ctx.commands->PhoneViewState();
  RunLog(s, "RunGauges");
  UpdateGauges(s);
  RunLog(s, "RunLines");
  UpdateLineButtons(s);
  RunLog(s, "RunDisplay");
  UpdateDisplay(s);
  RunLog(s, "RunSpecial");
  UpdateSpecialButtons(s);
  RunLog(s, "RunBrowser");
}

// Sets the message that MainDisplayText shows in place of the normal text. The counter starts
// again, so a new message gets its full time even when it replaces another; an empty text ends the
// message.
void TfrmGUI::ShowDisplayMessage(const QString& text) {
  m_message = text;
  m_messageCounter = 0;
}

void TfrmGUI::ShowAudioLevels(int speaker, int microphone) {
  // The levels must be stored before the visibility test, because CatchUpOnView reads them later.
  m_speakerLevel = speaker;
  m_microphoneLevel = microphone;
  // Nothing is drawn for a hidden or minimised window; it shows the last
  // levels when it comes back.
  if (!Seen()) return;
  LevelMicro->SetPosition(LevelPercent(microphone));
  LevelSpeaker->SetPosition(LevelPercent(speaker));
}

// Only drops the bars to zero once no call is left; during calls the last reported levels stay.
void TfrmGUI::UpdateGauges(const TPhoneViewState& s) {
  if (s.calls.empty()) ShowAudioLevels(0, 0);
}

TLinePictures TfrmGUI::LinePictures(int line) const {
  if (line < 1 || line > 6) return TLinePictures::Default;
  return m_linePictures[static_cast<size_t>(line - 1)];
}

// The line must be 1 to 6, since it is used as an array index without a check; UpdateLineButtons
// keeps to this by its cap. The remembered picture spares the button a new style sheet, which
// would repaint it, on every refresh.
void TfrmGUI::SetLinePictures(int line, TLinePictures pictures) {
  auto& current = m_linePictures[static_cast<size_t>(line - 1)];
  if (current == pictures) return;
  current = pictures;
  const char* colour = LineColour(pictures);
  const char* text = pictures == TLinePictures::Default ? "#404040" : "white";
  LineButtons[static_cast<size_t>(line - 1)]->setStyleSheet(
      QString("QPushButton { background: %1; color: %2; border: 1px solid #909090; border-radius: 2px; padding: 0; }"
              "QPushButton:pressed { border: 2px solid #303030; }")
          .arg(colour, text));
}

// Colours the line buttons by call state. The counter runs 0 to 3, and the phase flips on the
// refresh that finds it at 3, so a blinking button changes every fourth refresh. All blinking
// lines share the counter and phase and so blink together.
void TfrmGUI::UpdateLineButtons(const TPhoneViewState& s) {
  if (s.calls.empty()) {
    m_lineBlinkCounter = 3;
    // Starting from false makes the first flip of a later call the coloured one.
    m_lineBlinkPhase = false;
  } else if (m_lineBlinkCounter == 3) {
    m_lineBlinkPhase = !m_lineBlinkPhase;
  }
  const bool step = m_lineBlinkCounter == 3;
  const int lines = std::min(s.maxLines, 6);
  for (int n = 1; n <= lines; ++n) {
    const TPhoneCallView* call = s.CallOnLine(n);
    if (!call) {
      SetLinePictures(n, TLinePictures::Default);
      continue;
    }
    switch (call->state) {
      case pcsOffering:
        // Between the steps the button keeps its picture; setting it each time would do no harm
        // but the phase changes only on a step.
        if (step) SetLinePictures(n, m_lineBlinkPhase ? TLinePictures::Red : TLinePictures::Default);
        break;
      case pcsDialtone:
      case pcsDialing:
      case pcsRingBack:
      case pcsProceeding:
        SetLinePictures(n, TLinePictures::Green);
        break;
      case pcsConnected:
        SetLinePictures(n, call->answeringMachineActive ? TLinePictures::Blue : TLinePictures::Green);
        break;
      case pcsOnHold:
        // A held call that is part of a transfer or has a consultation shows steady red; an
        // ordinary held call blinks green.
        if (call->transferPending || call->consultation || call->blindTransferArmed)
          SetLinePictures(n, TLinePictures::Red);
        else if (step)
          SetLinePictures(n, m_lineBlinkPhase ? TLinePictures::Green : TLinePictures::Default);
        break;
      case pcsDisconnected:
        SetLinePictures(n, TLinePictures::Default);
        break;
      // States without a case, such as pcsBusy, leave the button as it was.
      default:
        break;
    }
  }
  m_lineBlinkCounter = m_lineBlinkCounter == 3 ? 0 : m_lineBlinkCounter + 1;
}

// Writes the four display texts. MainDisplayText also counts down the message and writes the dial
// fields, so it must run just once per refresh.
void TfrmGUI::UpdateDisplay(const TPhoneViewState& s) {
  RunLog(s, "RunDisplayStatus");
  SetIfChanged(lblDisplayStatus, m_lastStatus, StatusLineText(s));
  RunLog(s, "RunDisplayMainDisplay");
  SetIfChanged(lblDisplayMain, m_lastMain, MainDisplayText(s));
  RunLog(s, "RunDisplayCallInfo");
  SetIfChanged(lblDisplayCallInfo, m_lastCallInfo, CallInfoText(s));
  RunLog(s, "RunDisplayCodec");
  const TPhoneCallView* call = s.CurrentCall();
  const bool talking = call && (call->state == pcsConnected || call->state == pcsOnHold);
  SetIfChanged(lblCodec, m_lastCodec, talking ? Q(call->codecName) : QString());
}

// Gives the text ident for a login answer that has its own explanation, else null, on which the
// caller falls back to the general failure text.
const char* LoginFailureIdent(int statusCode) {
  switch (statusCode) {
    // Challenged again although the credentials were sent.
    case 401:
    case 407: return "strLoginWrongPassword";
    case 403: return "strLoginRefused";
    case 404: return "strLoginUnknownUser";
    default: return nullptr;
  }
}

// Builds the status line in layers: the account's state first, then the current call's state over
// it. A call state without a text, such as pcsBusy with another end reason, leaves the account's
// text standing.
QString TfrmGUI::StatusLineText(const TPhoneViewState& s) const {
  QString text;
  const TPhoneAccountView* account = s.CurrentAccount();
  // Reads account without a check, so it may be called only where an enabled account was found.
  // Code 403 gives its reason followed by "(403)", code 500 the general text followed by " -
  // (500)", and code 0 the general text alone.
  auto failed = [&] {
    const int code = account->lastStatusCode;
    // The reason where the answer gives one, short enough for the line.
    if (const char* reason = LoginFailureIdent(code)) return QString("%1 (%2)").arg(Text(reason)).arg(code);
    QString t = Text("strAccountLoginFailed");
    if (code != 0) t += QString(" - (%1)").arg(code);
    return t;
  };
  // Whatever the library still believes, and whatever a call shows,
  // nothing reaches the registrar or the far end.
  if (account && s.networkAway) return Text("strAccountNoNetwork");
  if (!account) {
    text = Text("strAccountNoSipAccountEnabled");
  } else {
    switch (account->state) {
      case engine::masUnregistered:
        if (account->loginFailed) text = failed();
        break;
      case engine::masRegistering:
        text = Text("strAccountRegistering");
        break;
      case engine::masRegistered:
        text = Text("strAccountLoggedIn");
        break;
      case engine::masRegisterTimeOut:
        text = Text("strAccountRegisterTimeOut");
        break;
      case engine::masRegisterError:
        text = failed();
        break;
      default:
        break;
    }
  }
  const TPhoneCallView* call = s.CurrentCall();
  if (!call) return text;
  switch (call->state) {
    case pcsOffering:
      text = Text("strCallOffering");
      break;
    case pcsDialtone:
    case pcsDialing:
      text = Text("strCallDialtoneDialing");
      break;
    case pcsRingBack:
      text = Text("strCallRingBack");
      break;
    case pcsBusy:
      if (call->endReason == kEndReasonBusy) text = Text("strCallBusy_Simple");
      else if (call->endReason == kEndReasonUnavailable) text = Text("strCallBusy_UserUnavailable");
      else if (call->endReason == kEndReasonNumberInvalid)
        text = Text("strCallNumberInvalid");
      break;
    case pcsConnected:
      text = Text("strCallConnected");
      if (call->answeringMachineActive) text += " - " + Text("strAnsweringMachine");
      break;
    case pcsProceeding:
      text = Text("strCallProceeding");
      break;
    case pcsOnHold:
      text = Text("strCallHold");
      break;
    default:
      break;
  }
  // The order sets the priority: a consultation only puts a prefix before the state, a pending
  // transfer replaces the whole text, and an armed blind transfer replaces even that.
  if (call->isConsultation) text = Text("strCallback") + " - " + text;
  if (call->transferPending) text = Text("strWaitingForTransfer");
  if (call->blindTransferArmed) text = Text("strTransfering");
  return text;
}

// Picks the main text and brings the dial fields into line with the call. An offering call
// overrides the text of the current one, and a message overrides everything.
QString TfrmGUI::MainDisplayText(const TPhoneViewState& s) {
  if (!m_message.isEmpty()) {
    // The copy is needed because the last showing clears m_message before returning. With
    // kMessageRefreshes at 3, the counter goes 0, 1, 2 and the text is returned three times. The
    // dial fields aren't touched meanwhile.
    const QString text = m_message;
    if (m_messageCounter < kMessageRefreshes - 1) ++m_messageCounter;
    else ShowDisplayMessage(QString());
    return text;
  }
  const TPhoneAccountView* account = s.CurrentAccount();
  QString text = account ? Text("strYourNumberIs") + " " + Q(account->userName) : QString();
  const TPhoneCallView* call = s.CurrentCall();
  if (call) {
    const QString target = Q(call->dialTarget);
    // During a call both fields follow its dial target, with the cursor kept at the end; any other
    // text in them is replaced at the next refresh.
    for (QLineEdit* edit : {ElEdit1, ElEdit2}) {
      if (edit->text() != target) edit->setText(target);
      if (edit->cursorPosition() != target.size()) edit->setCursorPosition(static_cast<int>(target.size()));
    }
    if (s.ConferenceActive()) {
      text = Text("strInConference");
    } else {
      switch (call->state) {
        case pcsDialtone:
        case pcsDialing:
        case pcsRingBack:
        case pcsBusy:
        case pcsProceeding:
          text = target + "_";
          break;
        case pcsConnected:
        case pcsOnHold:
          text = Q(call->remoteParty);
          break;
        default:
          break;
      }
    }
    if (call->transferPending) text += "\r\n> " + Q(call->transferTarget) + "_";
  } else {
    if (!ElEdit1->text().isEmpty()) ElEdit1->clear();
    if (ElEdit2->text() != m_dialDemand) ElEdit2->setText(m_dialDemand);
  }
  // The request to dial reads as a hint, not as a number.
  const bool demand = !call;
  // The field's own property remembers which style is on, so the style sheet is set only when the
  // hint begins or ends. A property not yet set reads as false.
  if (ElEdit2->property("demand").toBool() != demand) {
    ElEdit2->setProperty("demand", demand);
    ElEdit2->setStyleSheet(DialFieldStyle(demand));
  }
  if (const TPhoneCallView* offering = s.OfferingCall()) {
    // The account may not be found; then the proxy name is left out and the "for" line ends
    // without a number.
    const TPhoneAccountView* of = s.AccountOfSlot(offering->accountSlot);
    text = Text("strCallIncomingCall");
    if (of && !of->proxyName.empty()) text += " (" + Q(of->proxyName) + ")";
    text += "\r\n" + Text("strCallIncomingCallFrom") + " " + Q(fd::CleanPhoneNumber(offering->remoteParty, true));
    text += "\r\n" + Text("strCallIncomingCallFor") + " " + (of ? Q(of->userName) : QString());
  }
  // Reached only without an enabled account, since the number text is never empty with one.
  if (text.isEmpty() && !call) text = Text("strPleaseEditAccounts");
  return text;
}

// Starts from the product name, which stays when the call's state gives nothing to show. Line and
// slot details appear only if the snapshot's settings ask for them.
QString TfrmGUI::CallInfoText(const TPhoneViewState& s) const {
  QString text = Q(s.productName);
  const TPhoneCallView* call = s.CurrentCall();
  if (!call) return text;
  const QString line = Text("strCallCallInfoLine") + " " + QString::number(call->line);
  const QString slot =
      s.displaySlotInfo ? " - " + Text("strCallCallInfoSlot") + " " + QString::number(AccountNumber(call->accountSlot))
                        : QString();
  switch (call->state) {
    case pcsOffering:
    case pcsDialtone:
    case pcsDialing:
    case pcsProceeding:
      if (s.displayLineInfo) text = line;
      break;
    case pcsRingBack:
      if (s.displayLineInfo) text = line;
      text += slot;
      break;
    case pcsConnected:
    case pcsOnHold: {
      QString format = Text("strCallCallInfoTime");
      if (format.isEmpty()) format = "hh:nn:ss";
      // Both times come from the snapshot, and the count goes on while the call is held. With the
      // fallback format, 65 seconds read "00:01:05", followed by line and slot if wanted.
      text = FormatElapsedTime(format, fd::MillisecondsBetween(call->connectedTime, s.now));
      if (s.displayLineInfo) text += " - " + line;
      text += slot;
      break;
    }
    default:
      break;
  }
  return text;
}

// Sets the function buttons to the engine's state, so a button that was clicked without effect in
// the engine falls back at the next refresh.
void TfrmGUI::UpdateSpecialButtons(const TPhoneViewState& s) {
  SyncVolumeSliders(s);
  const std::pair<QPushButton*, bool> downs[] = {
      {chkAA, s.stateAA}, {chkDND, s.stateDND}, {chkAC, s.stateAC},
      {chkConf, s.ConferenceActive()}, {chkMute, s.stateMute}, {chkLoud, s.loudspeaker},
  };
  for (const auto& [button, down] : downs)
    if (button->isChecked() != down) button->setChecked(down);

  const bool connected = s.HasConnectedCall();
  if (chkRECORD->isEnabled() != connected) chkRECORD->setEnabled(connected);
  // The record button blinks by being checked and unchecked every fourth refresh, with a counter
  // of its own, apart from the line buttons.
  if (s.recording && connected) {
    if (m_recordBlinkCounter == 3) m_recordBlinkPhase = !m_recordBlinkPhase;
    if (chkRECORD->isChecked() != m_recordBlinkPhase) chkRECORD->setChecked(m_recordBlinkPhase);
  } else if (chkRECORD->isChecked()) {
    // A stopped recording leaves the button up, whatever the blink showed.
    chkRECORD->setChecked(false);
  }
  m_recordBlinkCounter = m_recordBlinkCounter == 3 ? 0 : m_recordBlinkCounter + 1;

  const bool offering = s.OfferingCall() != nullptr;
  if (btnBan->isEnabled() != offering) btnBan->setEnabled(offering);

  const TPhoneCallView* c = s.CurrentCall();
  bool transfer = c && (c->state == pcsConnected || c->state == pcsOnHold) && !c->conferenced &&
                  !c->blindTransferArmed && !c->answeringMachineActive;
  // An ordinary call can be transferred while no transfer is pending and it has no consultation;
  // the consultation call itself can until its announcement has played.
  if (transfer) transfer = c->isConsultation ? !c->announcementPlayed : !(c->transferPending || c->consultation);
  if (btnTransfer->isEnabled() != transfer) btnTransfer->setEnabled(transfer);
  SyncFeatureMenu(s);
}

// The sliders show volume while the engine holds attenuation, so the value is the maximum less the
// attenuation: with a maximum of 100, an attenuation of 30 puts the slider at 70.
void TfrmGUI::SyncVolumeSliders(const TPhoneViewState& s) {
  const bool armed = m_slidersArmed;
  // setValue signals the change at once, and SliderMoved would report it as the user's. The former
  // state is put back rather than true, so sliders that weren't armed stay so.
  m_slidersArmed = false;
  if (SliderMicro->maximum() - SliderMicro->value() != s.microphoneAttenuation)
    SliderMicro->setValue(SliderMicro->maximum() - s.microphoneAttenuation);
  if (SliderSpeaker->maximum() - SliderSpeaker->value() != s.speakerAttenuation)
    SliderSpeaker->setValue(SliderSpeaker->maximum() - s.speakerAttenuation);
  m_slidersArmed = armed;
}

// Reports both sliders, whichever moved, turned back into attenuations.
void TfrmGUI::SliderMoved() {
  if (!m_slidersArmed) return;
  emit OnPhoneVolumeChanged(SliderMicro->maximum() - SliderMicro->value(),
                            SliderSpeaker->maximum() - SliderSpeaker->value());
}

}  // namespace quorix::ui
