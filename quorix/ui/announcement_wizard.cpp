/*
 * Leads the user through naming an announcement and recording its two parts, as one dialog with
 * four stacked pages. The step picks the page and the part the record, play and clear handlers act
 * on, and one mode (idle, recording or playing) decides which buttons can be pressed. Samples stay
 * in the recorder while it runs and are stored as the part's raw bytes when it stops; playback
 * wraps those bytes as a wave for the player. Device callbacks and a timer refresh time and level.
 * Closing is left to the owner through signals.
 */
#include "quorix/ui/announcement_wizard.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>
#include <cstdlib>

#include "quorix/engine/my_audio_stream.h"
#include "quorix/engine/sound_recorder.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/settings_model.h"
#include "quorix/ui/accessible_names.h"
#include "quorix/ui/message_box.h"
#include "quorix/ui/ui_text.h"

namespace quorix::ui {

namespace fd = quorix::foundation;

namespace {

// The picture takes its width out of the window's, which leaves 454 pixels for the pages and
// buttons.
constexpr int kWidth = 604, kHeight = 360, kPictureWidth = 150;
// 8000 samples of two bytes each; it turns seconds into a byte limit and bytes back into a time.
// Being 64 bits wide, it keeps those products from overflowing an int.
constexpr uint64_t kBytesPerSecond = 16000;
// As long as the stretch PlaybackTick measures: 16000 / 25 = 640 bytes are 40 ms, so successive
// ticks look at neighbouring pieces of the sound.
constexpr int kPlayRefreshMs = 40;

QString WizText(const char* ident) { return LangText("AnnouncementWizard", ident); }

// The format's "%s" and "%d" in order, each by the next argument.
QString FillFormat(QString format, const QStringList& args) {
  // With the arguments 2 and 4, "%d / %d" becomes "2 / 4". Placeholders beyond the last argument
  // stay as they are, and surplus arguments are dropped.
  int next = 0;
  for (int at = 0; at + 1 < format.size();) {
    if (format[at] == '%' && (format[at + 1] == 's' || format[at + 1] == 'd') && next < args.size()) {
      format.replace(at, 2, args[next]);
      // Goes on behind the inserted text, so a "%s" or "%d" inside an argument is not taken for
      // another placeholder.
      at += int(args[next++].size());
    } else {
      ++at;
    }
  }
  return format;
}

// The fixed picture at the wizard's left: a microphone on a blue field.
QPixmap SidePicture() {
  QPixmap pm(kPictureWidth, kHeight);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient field(0, 0, 0, kHeight);
  field.setColorAt(0, QColor(0x1f, 0x4e, 0x96));
  field.setColorAt(1, QColor(0x7b, 0xa6, 0xe7));
  p.fillRect(pm.rect(), field);
  // The centre is (75, 150), 30 pixels above the middle, which makes room for the stand below the
  // head.
  const QPointF c(kPictureWidth / 2.0, kHeight / 2.0 - 30);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(245, 245, 250));
  p.drawRoundedRect(QRectF(c.x() - 18, c.y() - 50, 36, 70), 18, 18);
  QPen stand(QColor(245, 245, 250), 6, Qt::SolidLine, Qt::RoundCap);
  p.setPen(stand);
  p.setBrush(Qt::NoBrush);
  // Qt counts angles in sixteenths of a degree, counterclockwise from three o'clock: this is the
  // lower half of the circle. It ends 44 pixels below the centre, where the stem begins.
  p.drawArc(QRectF(c.x() - 32, c.y() - 20, 64, 64), 180 * 16, 180 * 16);
  p.drawLine(QPointF(c.x(), c.y() + 44), QPointF(c.x(), c.y() + 66));
  p.drawLine(QPointF(c.x() - 20, c.y() + 66), QPointF(c.x() + 20, c.y() + 66));
  return pm;
}

class TDesignationValidator final : public QValidator {
 public:
  using QValidator::QValidator;
  // There is no intermediate state: one wrong character makes the line edit refuse the whole
  // keystroke or paste. Empty text passes, and RefreshButtons keeps the user on the first step
  // instead.
  State validate(QString& input, int&) const override {
    for (const QChar c : input)
      if (!IsDesignationChar(c)) return Invalid;
    return Acceptable;
  }
};

// Gives the loudest sample among the last span bytes before end, in percent of full scale. Both
// bounds are rounded down to even, so a sample is never split: end 1601 with span 640 reads bytes
// 960 to 1599. Near the start the window is simply shorter, and an empty one gives 0.
int PeakPercent(const std::vector<uint8_t>& pcm, size_t end, size_t span) {
  end = std::min(end, pcm.size()) & ~size_t(1);
  const size_t begin = end > span ? (end - span) & ~size_t(1) : 0;
  int peak = 0;
  for (size_t i = begin; i + 1 < end; i += 2)
    peak = std::max(peak, std::abs(int(int16_t(uint16_t(pcm[i]) | uint16_t(pcm[i + 1]) << 8))));
  // The samples were put together low byte first and widened to int before abs, so -32768 counts
  // as 32768 and gives exactly 100, while 32767 gives 99.
  return peak * 100 / 32768;
}

}  // namespace

// Fractions of a millisecond are cut off. 1000000 bytes are 62500 ms, shown as "1:02.500";
// 57616000 bytes are 3601 seconds, shown as "1:00:01.000".
QString WaveTimeText(uint64_t bytes) {
  const uint64_t ms = bytes * 1000 / kBytesPerSecond;
  const uint64_t s = ms / 1000;
  if (s < 3600) return QString::asprintf("%d:%2.2d.%3.3d", int(s / 60), int(s % 60), int(ms % 1000));
  return QString::asprintf("%d:%2.2d:%2.2d.%3.3d", int(s / 3600), int(s / 60 % 60), int(s % 60), int(ms % 1000));
}

// Plain ASCII ranges on purpose of the rule above: QChar's own letter test would also let accented
// and non-Latin letters through.
bool IsDesignationChar(QChar c) {
  const char16_t u = c.unicode();
  return u == '-' || u == '_' || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
}

// The context holds the settings by reference, so they must outlive the wizard; the durations are
// read from them again at later steps and language changes.
TfrmAMAnnouncementWizard::TfrmAMAnnouncementWizard(TAnnouncementWizardContext context, QWidget* owner)
    : QDialog(owner),
      m_context(std::move(context)),
      m_recorder(std::make_unique<engine::TSoundRecorder>()),
      m_player(std::make_unique<engine::TMyAudioStream>()) {
  setObjectName("frmAMAnnouncementWizard");
  setModal(false);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(kWidth, kHeight);

  auto* picture = new QLabel(this);
  picture->setObjectName("ImageWizard");
  picture->setPixmap(SidePicture());
  picture->setFixedWidth(kPictureWidth);

  lblWizardHeader = new QLabel(this);
  lblWizardHeader->setObjectName("lblWizardHeader");
  QFont header = lblWizardHeader->font();
  header.setBold(true);
  header.setPointSizeF(header.pointSizeF() * 1.3);
  lblWizardHeader->setFont(header);
  lblWizardStep = new QLabel(this);
  lblWizardStep->setObjectName("lblWizardStep");

  PageControl1 = new QStackedWidget(this);
  PageControl1->setObjectName("PageControl1");
  // The order of the pages is the numbering of the steps: ShowStep uses the step as the page
  // index, and Part() expects the two recording pages at 1 and 2.
  PageControl1->addWidget(BuildStartPage());
  PageControl1->addWidget(BuildRecordPage(0));
  PageControl1->addWidget(BuildRecordPage(1));
  PageControl1->addWidget(BuildFinishPage());

  btn1 = new QPushButton(this);
  btn2 = new QPushButton(this);
  btn3 = new QPushButton(this);
  int n = 1;
  for (QPushButton* b : {btn1, btn2, btn3}) {
    b->setObjectName(QString("btn%1").arg(n++));
    b->setFixedSize(80, 25);
    // One handler serves all three: what a button does lies in its "tag" property, which
    // RefreshButtons sets anew for each step.
    connect(b, &QPushButton::clicked, this, [this, b] { MainBtnClick(b); });
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btn1);
  buttons->addWidget(btn2);
  buttons->addSpacing(12);
  buttons->addWidget(btn3);

  auto* right = new QVBoxLayout;
  right->setContentsMargins(16, 12, 12, 12);
  right->addWidget(lblWizardHeader);
  right->addWidget(lblWizardStep);
  right->addSpacing(6);
  right->addWidget(PageControl1, 1);
  right->addLayout(buttons);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(picture);
  layout->addLayout(right, 1);

  // Runs during playback only: StartPlayback starts it, and the player's stop handler or
  // DeviceFailed ends it.
  m_playTimer = new QTimer(this);
  m_playTimer->setInterval(kPlayRefreshMs);
  connect(m_playTimer, &QTimer::timeout, this, &TfrmAMAnnouncementWizard::PlaybackTick);

  // The devices report on this thread; stops are queued, so a device is
  // never stopped from inside its own report.
  m_recorder->OnData = [this] { RefreshInfo(); };
  m_recorder->OnLimit = [this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // The user may have stopped the recording before this queued call arrives, so the mode
          // is checked again.
          if (m_mode == kRecording) StopRecording();
        },
        Qt::QueuedConnection);
  };
  m_player->SetDeviceMode(engine::TMyAudioStream::TDeviceMode::AskAtStart);
  m_player->OnGetDevice = [this](int& device) {
    device = m_context.ringDevice ? m_context.ringDevice() : engine::TMyAudioStream::kNoDevice;
  };
  // Brings the wizard back to idle after a playback, whether the sound ended or StopPlayback asked
  // for it. After DeviceFailed the mode is idle already, and a late report changes nothing.
  m_player->OnStop = [this] {
    if (m_mode != kPlaying) return;
    m_mode = kIdle;
    m_playTimer->stop();
    RefreshInfo();
    RefreshButtons();
  };
  m_player->OnError = [this] { DeviceFailed(QString()); };

  // Must come after everything above: it writes to controls of all pages and to the bottom
  // buttons.
  ApplyLanguage();
}

TfrmAMAnnouncementWizard::~TfrmAMAnnouncementWizard() {
  // The handlers are taken off before the devices are stopped, so that a stop does not report into
  // a wizard that is being destroyed. A recording still running is discarded.
  m_player->OnStop = nullptr;
  m_player->OnError = nullptr;
  m_player->Stop();
  m_recorder->OnData = nullptr;
  m_recorder->OnLimit = nullptr;
  m_recorder->Stop();
}

QWidget* TfrmAMAnnouncementWizard::BuildStartPage() {
  // Has no parent yet; the stacked widget takes ownership when the constructor adds the page.
  auto* page = new QWidget;
  page->setObjectName("TabSheetStart");
  lblWelcome = new QLabel(page);
  lblWelcome->setObjectName("lblWelcome");
  lblWelcome->setWordWrap(true);
  lblDesignation = new QLabel(page);
  lblDesignation->setObjectName("lblDesignation");
  txtDesignation = new QLineEdit(page);
  txtDesignation->setObjectName("txtDesignation");
  txtDesignation->setMaxLength(128);
  txtDesignation->setValidator(new TDesignationValidator(txtDesignation));
  // Also fires when SetDesignation changes the text, so Next and the finish page follow the
  // owner's changes too. The handler uses controls built later, so the text must not be changed
  // while the pages are being built.
  connect(txtDesignation, &QLineEdit::textChanged, this, [this] {
    RefreshButtons();
    RefreshFinishHint();
  });
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(lblWelcome);
  layout->addSpacing(16);
  layout->addWidget(lblDesignation);
  layout->addWidget(txtDesignation);
  layout->addStretch();
  return page;
}

QWidget* TfrmAMAnnouncementWizard::BuildRecordPage(int i) {
  // The index counts from 0, the object names from 1: index 0 gives "btnA1Record".
  const QString n = QString::number(i + 1);
  auto* page = new QWidget;
  page->setObjectName("TabSheetAnnouncement" + n);
  lblA[i] = new QLabel(page);
  lblA[i]->setObjectName("lblA" + n);
  QFont big = lblA[i]->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.6);
  lblA[i]->setFont(big);
  lblA[i]->setStyleSheet("color: #c00000;");
  lblAnnouncementHint[i] = new QLabel(page);
  lblAnnouncementHint[i]->setObjectName("lblAnnouncement" + n + "_Hint");
  lblAnnouncementHint[i]->setWordWrap(true);
  MMLevel[i] = new QProgressBar(page);
  MMLevel[i]->setObjectName("MMLevel" + n);
  MMLevel[i]->setRange(0, 100);
  MMLevel[i]->setValue(0);
  MMLevel[i]->setTextVisible(false);
  MMLevel[i]->setFixedHeight(14);
  lblWaveInfo[i] = new QLabel(page);
  lblWaveInfo[i]->setObjectName("lblWaveInfo_A" + n);
  btnRecord[i] = new QPushButton(page);
  btnRecord[i]->setObjectName("btnA" + n + "Record");
  btnPlay[i] = new QPushButton(page);
  btnPlay[i]->setObjectName("btnA" + n + "Play");
  btnClear[i] = new QPushButton(page);
  btnClear[i]->setObjectName("btnA" + n + "Clear");
  for (QPushButton* b : {btnRecord[i], btnPlay[i], btnClear[i]}) {
    b->setFixedSize(90, 25);
    // Push buttons in a dialog are auto-default, so Enter would press the focused one; without
    // that, Enter goes to the default button at the bottom.
    b->setAutoDefault(false);
  }
  // Qt flips a checkable button by itself on a click. The click handlers end with RefreshButtons,
  // which sets the checked state from the mode again.
  btnRecord[i]->setCheckable(true);
  btnPlay[i]->setCheckable(true);
  // Both pages share the handlers: they act on the shown part.
  connect(btnRecord[i], &QPushButton::clicked, this, &TfrmAMAnnouncementWizard::RecordClick);
  connect(btnPlay[i], &QPushButton::clicked, this, &TfrmAMAnnouncementWizard::PlayClick);
  connect(btnClear[i], &QPushButton::clicked, this, &TfrmAMAnnouncementWizard::ClearClick);

  auto* row = new QHBoxLayout;
  row->addWidget(btnRecord[i]);
  row->addWidget(btnPlay[i]);
  row->addWidget(btnClear[i]);
  row->addStretch();
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(lblA[i]);
  layout->addWidget(lblAnnouncementHint[i]);
  layout->addSpacing(8);
  layout->addWidget(MMLevel[i]);
  layout->addWidget(lblWaveInfo[i]);
  layout->addSpacing(8);
  layout->addLayout(row);
  layout->addStretch();
  return page;
}

QWidget* TfrmAMAnnouncementWizard::BuildFinishPage() {
  auto* page = new QWidget;
  page->setObjectName("TabSheetFinish");
  lblFinish_Hint = new QLabel(page);
  lblFinish_Hint->setObjectName("lblFinish_Hint");
  lblFinish_Hint->setTextFormat(Qt::RichText);
  lblFinish_Hint->setWordWrap(true);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(lblFinish_Hint);
  layout->addStretch();
  return page;
}

QString TfrmAMAnnouncementWizard::Designation() const { return txtDesignation->text(); }

void TfrmAMAnnouncementWizard::SetDesignation(const QString& text) { txtDesignation->setText(text); }

// Can be called again at any step: the texts and formats are loaded first, then the refresh calls
// build what depends on the step, the mode or the designation.
void TfrmAMAnnouncementWizard::ApplyLanguage() {
  m_next = WizText("strNext");
  m_back = WizText("strBack");
  m_cancel = WizText("strCancel");
  m_finish = WizText("strFinish");
  m_stepFormat = WizText("WizardStep");
  m_finishFormat = WizText("lblFinish_Hint");
  m_deviceErrorFormat = WizText("strDeviceError");
  setWindowTitle(WizText("Title"));
  for (QLabel* l : lblA) l->setText(WizText("strAnnouncement"));
  lblA[0]->setText(lblA[0]->text() + " 1");
  lblA[1]->setText(lblA[1]->text() + " 2");
  lblWelcome->setText(WizText("WelcomeMessage"));
  lblDesignation->setText(WizText("lblDesignation"));
  lblWizardHeader->setText(WizText("WizardHeader"));
  lblAnnouncementHint[0]->setText(
      FillFormat(WizText("lblAnnouncement1_Hint"), {QString::number(m_context.vars.Announcement1DurationSeconds)}));
  lblAnnouncementHint[1]->setText(
      FillFormat(WizText("lblAnnouncement2_Hint"), {QString::number(m_context.vars.Announcement2DurationSeconds)}));
  for (int i = 0; i < 2; ++i) {
    btnRecord[size_t(i)]->setText(WizText("btnRecord"));
    btnPlay[size_t(i)]->setText(WizText("btnPlay"));
    btnClear[size_t(i)]->setText(WizText("btnClear"));
  }
  // The back button, hidden on the first step, still reads as such.
  btn1->setText(m_back);
  RefreshButtons();
  RefreshStepLabel();
  RefreshFinishHint();
  ApplyAccessibleTexts(this);
}

// Values outside the steps are clamped: -1 shows step 0 and 9 shows step 3.
void TfrmAMAnnouncementWizard::ShowStep(int step) {
  step = std::clamp(step, 0, kSteps - 1);
  // Set before the rest, because Part() is derived from it and the refresh calls below depend on
  // it.
  m_step = step;
  m_limit = 0;
  PageControl1->setCurrentIndex(step);
  if (step == 0) {
    txtDesignation->setFocus();
  } else if (step == 1 || step == 2) {
    m_mode = kIdle;
    const int seconds =
        step == 1 ? m_context.vars.Announcement1DurationSeconds : m_context.vars.Announcement2DurationSeconds;
    // A negative duration becomes 0 before the cast, which would otherwise turn it into a huge
    // limit. 30 seconds give 480000 bytes. RefreshInfo prints the limit, so it has to be set
    // first.
    m_limit = size_t(std::max(seconds, 0)) * kBytesPerSecond;
    MMLevel[size_t(Part())]->setValue(0);
    RefreshInfo();
  }
  RefreshButtons();
  RefreshStepLabel();
}

void TfrmAMAnnouncementWizard::RefreshStepLabel() {
  // Steps count from 0 inside and from 1 for the user.
  lblWizardStep->setText(FillFormat(m_stepFormat, {QString::number(m_step + 1), QString::number(kSteps)}));
}

void TfrmAMAnnouncementWizard::RefreshFinishHint() {
  // The label shows rich text, so characters with a meaning in HTML are escaped to appear as they
  // are.
  lblFinish_Hint->setText(FillFormat(m_finishFormat, {Designation().toHtmlEscaped()}));
}

// Builds the bottom row anew from step and mode. All three buttons are first hidden and lose their
// tag, so on the first step Back stays hidden and does nothing.
void TfrmAMAnnouncementWizard::RefreshButtons() {
  for (QPushButton* b : {btn1, btn2, btn3}) {
    b->hide();
    b->setDefault(false);
    b->setProperty("tag", int(kTagNone));
  }
  const auto show = [](QPushButton* b, const QString& text, TButtonTag tag) {
    b->setText(text);
    b->setProperty("tag", int(tag));
    b->show();
  };
  const bool idle = m_mode == kIdle;
  if (m_step > 0) show(btn1, m_back, kTagBack);
  if (m_step < kSteps - 1)
    show(btn2, m_next, kTagNext);
  else
    show(btn2, m_finish, kTagFinish);
  show(btn3, m_cancel, kTagCancel);
  btn2->setDefault(true);
  // No way back during a recording or playback: the step, and with it Part(), stays put until the
  // device stops, so the samples land in the part they were recorded for. Cancel stays available.
  btn1->setEnabled(idle);
  switch (m_step) {
    case 0: btn2->setEnabled(!Designation().isEmpty()); break;
    // The first part is required, the second may stay empty: step 2 only waits for the device.
    case 1: btn2->setEnabled(idle && !m_streams[0].empty()); break;
    case 2: btn2->setEnabled(idle); break;
    default: btn2->setEnabled(true); break;
  }
  RefreshRecordButtons();
}

// Sets both pages alike, though one at most is shown. The button of the running action stays
// enabled because it is also its stop button; the others wait for idle. setChecked does not emit
// clicked, so the handlers are not called from here.
void TfrmAMAnnouncementWizard::RefreshRecordButtons() {
  for (size_t i = 0; i < 2; ++i) {
    btnRecord[i]->setEnabled(m_mode == kIdle || m_mode == kRecording);
    btnRecord[i]->setChecked(m_mode == kRecording);
    btnPlay[i]->setEnabled(m_mode == kIdle || m_mode == kPlaying);
    btnPlay[i]->setChecked(m_mode == kPlaying);
    btnClear[i]->setEnabled(m_mode == kIdle);
  }
}

void TfrmAMAnnouncementWizard::RefreshInfo() {
  const int part = Part();
  if (part < 0) return;
  const std::vector<uint8_t>& stream = m_streams[size_t(part)];
  QString text;
  if (m_mode == kPlaying) {
    // The player's position counts samples, two bytes each. It is capped at the length, so the
    // time played never runs past the total.
    const uint64_t played = std::min<uint64_t>(uint64_t(m_player->GetPosition()) * 2, stream.size());
    text = WaveTimeText(played) + " / " + WaveTimeText(stream.size());
  } else {
    // During a recording the new samples are still in the recorder; the stream holds them only
    // after StopRecording.
    const uint64_t length = m_mode == kRecording ? m_recorder->Size() : stream.size();
    text = WaveTimeText(length) + " / " + WaveTimeText(m_limit);
    if (m_mode == kRecording) MMLevel[size_t(part)]->setValue(m_recorder->Level());
  }
  lblWaveInfo[size_t(part)]->setText(text);
}

// A button without a tag reads as 0, which is kTagNone, and is ignored.
void TfrmAMAnnouncementWizard::MainBtnClick(QPushButton* button) {
  switch (button->property("tag").toInt()) {
    case kTagNext:
      if (m_step < kSteps - 1) ShowStep(m_step + 1);
      break;
    case kTagBack:
      if (m_step > 0) ShowStep(m_step - 1);
      break;
    case kTagCancel: emit CloseEvent(); break;
    case kTagFinish: {
      // The announcements are told apart by their designations: a name
      // another one carries gets the first free number behind it.
      if (m_context.uniqueDesignation) SetDesignation(m_context.uniqueDesignation(Designation(), Guid));
      emit FinishEvent();
      // The wizard is still used after the signal, so a directly connected slot must not delete it
      // on the spot; deleteLater is fine.
      hide();
      break;
    }
    default: break;
  }
}

void TfrmAMAnnouncementWizard::closeEvent(QCloseEvent* event) {
  // The owner decides what a close means.
  event->ignore();
  emit CloseEvent();
}

void TfrmAMAnnouncementWizard::RecordClick() {
  if (m_mode == kRecording)
    StopRecording();
  else if (m_mode == kIdle)
    StartRecording();
  // Needed even when nothing started: the click has already flipped the button, and this sets it
  // back to what the mode says.
  RefreshButtons();
}

void TfrmAMAnnouncementWizard::PlayClick() {
  if (m_mode == kPlaying)
    StopPlayback();
  else if (m_mode == kIdle)
    StartPlayback();
  // StartPlayback can return without playing, for an empty part or a wave that does not load; this
  // releases the pressed button then.
  RefreshButtons();
}

void TfrmAMAnnouncementWizard::ClearClick() {
  const int part = Part();
  if (part < 0 || m_mode != kIdle) return;
  m_streams[size_t(part)].clear();
  RefreshInfo();
  // Clearing the first part disables Next again.
  RefreshButtons();
}

void TfrmAMAnnouncementWizard::StartRecording() {
  const int part = Part();
  if (part < 0) return;
  // Set before the start, since the recorder's reports look at the mode: RefreshInfo would
  // otherwise show the old stream. If the start fails, DeviceFailed returns it to idle.
  m_mode = kRecording;
  RefreshButtons();
  const int device = m_context.inputDevice ? m_context.inputDevice() : -99;
  std::string error;
  if (!m_recorder->Start(device, m_streams[size_t(part)], m_limit, &error)) {
    DeviceFailed(QString::fromStdString(error));
    return;
  }
  RefreshInfo();
}

// The samples are fetched after the stop, and the stream is filled before the refresh, because
// Next on the first recording page depends on it.
void TfrmAMAnnouncementWizard::StopRecording() {
  m_recorder->Stop();
  const int part = Part();
  if (part >= 0) {
    m_streams[size_t(part)] = m_recorder->Bytes();
    MMLevel[size_t(part)]->setValue(0);
  }
  m_mode = kIdle;
  RefreshInfo();
  RefreshButtons();
}

void TfrmAMAnnouncementWizard::StartPlayback() {
  const int part = Part();
  if (part < 0 || m_streams[size_t(part)].empty()) return;
  // The stored samples have no header, and the player is given a wave, so one is written into a
  // temporary stream for each playback.
  fd::TMemoryStream pcm(m_streams[size_t(part)]), wav;
  fd::WriteWaveFile(&pcm, &wav);
  if (!m_player->LoadFromStream(wav, 1)) return;
  m_player->SetLoop(false);
  m_player->SetVolume(m_context.volume ? std::clamp(m_context.volume(), 0, 100) : 100);
  // The stop handler ignores reports outside this mode, so it is set before Play.
  m_mode = kPlaying;
  RefreshButtons();
  m_player->Play();
  // Play's outcome is read from the player's state; one that is not playing now counts as a device
  // failure.
  if (!m_player->IsPlaying()) {
    DeviceFailed(QString());
    return;
  }
  m_playTimer->start();
  RefreshInfo();
}

// Mode, timer and buttons are left to the player's stop handler.
void TfrmAMAnnouncementWizard::StopPlayback() { m_player->Stop(); }

void TfrmAMAnnouncementWizard::PlaybackTick() {
  const int part = Part();
  if (m_mode != kPlaying || part < 0) return;
  RefreshInfo();
  // The level of what the device plays now.
  MMLevel[size_t(part)]->setValue(
      PeakPercent(m_streams[size_t(part)], size_t(m_player->GetPosition()) * 2, kBytesPerSecond / 25));
}

// The common way out of a failed recording or playback. Timer and mode are reset before the
// controls are refreshed, so these show the idle state while the message is open. Without a
// reason, "-" fills the placeholder.
void TfrmAMAnnouncementWizard::DeviceFailed(const QString& why) {
  m_playTimer->stop();
  m_mode = kIdle;
  RefreshInfo();
  RefreshButtons();
  m_deviceError = FillFormat(m_deviceErrorFormat, {why.isEmpty() ? QStringLiteral("-") : why});
  // The wizard goes on at once; the message goes with it when it is closed.
  OpenMessageDialog(m_deviceError, mtWarning, MsgButton(mbOK), this);
}

}  // namespace quorix::ui
