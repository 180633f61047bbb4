#include "mixbo/wizard_form.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "mixbo/bandwidth_meter.h"
#include "mixbo/wizard_audio.h"
#include "mixbo/wizard_state.h"
#include "quorix/foundation/audio_device_texts.h"
#include "quorix/foundation/byte_stream.h"
#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/my_registry.h"
#include "quorix/foundation/pmc_cipher.h"
#include "quorix/foundation/prog_runner.h"
#include "quorix/foundation/registry_tools.h"
#include "quorix/ui/accessible_combo_box.h"

namespace mixbo {

namespace {

constexpr char kSection[] = "Mixboard";
constexpr int kClientWidth = 400;
constexpr int kClientHeight = 472;
constexpr int kHeaderMax = 128;
constexpr int kHeaderHeight = 60, kHeaderLeft = 12, kHeaderGap = 10;
constexpr int kPreviewWidth = 128;
constexpr int kPreviewHeight = 96;
constexpr int kTimerMs = 25;
constexpr int kLevelMs = 50;
constexpr int kMicBufferBytes = 320;
constexpr int kMicBuffers = 10;
constexpr QRgb kIdleGrey = 0xE5E5E5;
// The buttons' tags.
enum TNav { kNone = 0, kNext = 1, kPrevious = 2, kCancel = 3, kFinish = 4 };
constexpr char kTag[] = "Tag";

class TSilentAudio : public IWizardAudio {
 public:
  std::vector<qx::AudioDeviceInfo> OutputDevices() override { return {}; }
  std::vector<qx::AudioDeviceInfo> InputDevices() override { return {}; }
  void Play(int, const std::string&, int) override {}
  void Stop() override {}
  bool Playing() const override { return false; }
  void SetVolume(int) override {}
  int OutputLevel() const override { return 0; }
  bool StartInput(int, int, int, std::function<void(int16_t*, size_t)>) override { return false; }
  void StopInput() override {}
  bool InputOpen() const override { return false; }
};

std::function<std::unique_ptr<IWizardAudio>()>& AudioMaker() {
  static std::function<std::unique_ptr<IWizardAudio>()> maker;
  return maker;
}

quorix::foundation::TIniTable& Config() { return WizardState().config; }

// This library's drop-downs named as the program names its own: by their
// labels, not by the entry they show. Installed for the wizard's run (at a
// first start it runs before the program's windows have installed theirs)
// and only for its own drop-downs, whose interfaces go before the library.
constexpr char kOwnDropDown[] = "mixboDropDown";
int g_formsNamingDropDowns = 0;
QAccessibleInterface* OwnDropDowns(const QString& className, QObject* object) {
  if (className != QLatin1String("QComboBox") || object == nullptr || !object->property(kOwnDropDown).toBool())
    return nullptr;
  return quorix::ui::NewAccessibleComboBox(static_cast<QComboBox*>(object));
}

QLabel* MakeLabel(QWidget* parent, const char* name, int x, int y, int w = 360, int h = 16) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setGeometry(x, y, w, h);
  return l;
}

QSlider* MakeSlider(QWidget* parent, const char* name, int x, int y, int max) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setObjectName(name);
  s->setGeometry(x, y, 330, 24);
  s->setRange(0, max);
  return s;
}

QProgressBar* MakeMeter(QWidget* parent, const char* name, int x, int y) {
  auto* m = new QProgressBar(parent);
  m->setObjectName(name);
  m->setGeometry(x, y, 330, 12);
  m->setRange(0, 32767);
  m->setTextVisible(false);
  m->setVisible(false);
  return m;
}

// Relative luminance and contrast ratio as the accessibility guidelines
// define them.
double Luminance(const QColor& c) {
  const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The wizard's red, lightened on a dark page until it reads.
QColor SignalRedOn(const QColor& background) {
  constexpr double kReadable = 4.5;
  QColor red(0xc0, 0x00, 0x00);
  for (int step = 1; step <= 10 && ContrastRatio(red, background) < kReadable; ++step) {
    const double toWhite = step / 10.0;
    red = QColor::fromRgbF(float(0.753 + (1.0 - 0.753) * toWhite), float(toWhite), float(toWhite));
  }
  return red;
}

QColor TextColourOn(const QImage& behind, const QColor& preferred) {
  constexpr double kReadable = 4.5;
  // The worst contrast a colour has with anything behind it.
  const auto worst = [&behind](const QColor& text) {
    double least = 21.0;
    for (int y = 0; y < behind.height(); y += 2)
      for (int x = 0; x < behind.width(); x += 2) least = std::min(least, ContrastRatio(text, behind.pixelColor(x, y)));
    return least;
  };
  if (behind.isNull() || worst(preferred) >= kReadable) return preferred;
  const QColor black(Qt::black), white(Qt::white);
  return worst(black) >= worst(white) ? black : white;
}

namespace {

void Blink(QLabel* label, bool on) {
  QFont f = label->font();
  f.setBold(on);
  label->setFont(f);
  label->setStyleSheet(on ? "color: " + SignalRedOn(label->palette().color(QPalette::Window)).name() : QString());
}

// Index of the device named name, compared without regard to case; -1
// when absent.
int FindNoCase(const std::vector<qx::AudioDeviceInfo>& devices, const std::string& name) {
  for (size_t i = 0; i < devices.size(); ++i)
    if (quorix::foundation::SameText(devices[i].name, name)) return static_cast<int>(i);
  return -1;
}

// A device list as the settings show it: each entry the text a person
// knows, the device's name (what is stored) as its data and, where it says
// more, in its tool tip.
void FillDevices(QComboBox* list, const std::vector<qx::AudioDeviceInfo>& devices, bool byDescription,
                 const QString& serverDefault) {
  list->clear();
  const std::vector<std::string> texts =
      quorix::foundation::AudioDeviceTexts(devices, byDescription, serverDefault.toStdString());
  for (size_t i = 0; i < devices.size(); ++i) {
    const QString text = QString::fromStdString(texts[i]), name = QString::fromStdString(devices[i].name);
    list->addItem(text, name);
    if (name != text) list->setItemData(list->count() - 1, text + "\n" + name, Qt::ToolTipRole);
  }
}

// The device name an entry stands for.
std::string DeviceOf(const QComboBox* list) { return list->currentData().toString().toStdString(); }

int PeakOf(const int16_t* samples, size_t count) {
  int peak = 0;
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  return std::min(peak, 32767);
}

}  // namespace

// The steps at the header's right as dots, those reached filled, and a bar
// along its foot as far as the step shown: drawn for the steps there are
// (the camera's left out or not), over the page's picture.
class TStepMarks : public QWidget {
 public:
  static constexpr int kDot = 14, kDotStep = 20, kMargin = 14, kBar = 4;
  static constexpr QRgb kDone = 0x28965a, kOpen = 0xc8d2e1, kTrack = 0xdce4f0;

  explicit TStepMarks(QWidget* parent) : QWidget(parent) {
    setObjectName("StepMarks");
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void SetStep(int number, int count) {
    m_number = number;
    m_count = count;
    update();
  }
  int Number() const { return m_number; }
  int Count() const { return m_count; }
  // Where the dots begin; the title ends before.
  int DotsLeft() const { return width() - kMargin - (m_count > 0 ? m_count * kDotStep - (kDotStep - kDot) : 0); }
  int DotsMiddle() const { return (height() - kBar) / 2; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (m_count <= 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(0, height() - kBar, width(), kBar, QColor(kTrack));
    p.fillRect(0, height() - kBar, width() * m_number / m_count, kBar, QColor(kDone));
    p.setPen(Qt::NoPen);
    for (int i = 0; i < m_count; ++i) {
      p.setBrush(QColor(i < m_number ? kDone : kOpen));
      p.drawEllipse(DotsLeft() + i * kDotStep, DotsMiddle() - kDot / 2, kDot, kDot);
    }
  }

 private:
  int m_number = 0, m_count = 0;
};

// The camera preview: the last picture drawn with a one-pixel black frame.
class TPreviewBox : public QWidget {
 public:
  explicit TPreviewBox(QWidget* parent) : QWidget(parent) {
    setObjectName("PaintBox1");
    setFixedSize(kPreviewWidth, kPreviewHeight);
    m_frame = QImage(kPreviewWidth, kPreviewHeight, QImage::Format_RGB32);
    Refresh(nullptr);
  }
  // A new picture from the capturer, or light grey without one.
  void Refresh(IVideoCapturer* capturer) {
    QImage picture;
    std::vector<uint8_t> bmp;
    if (capturer != nullptr && capturer->IsRunning() && capturer->GetSnapshot(bmp))
      picture.loadFromData(bmp.data(), static_cast<int>(bmp.size()), "BMP");
    if (picture.isNull()) {
      m_frame.fill(kIdleGrey);
    } else {
      QPainter p(&m_frame);
      p.drawImage(m_frame.rect(), picture);
    }
    QPainter p(&m_frame);
    p.setPen(Qt::black);
    p.drawRect(0, 0, kPreviewWidth - 1, kPreviewHeight - 1);
    ++m_paints;
    update();
  }
  const QImage& Frame() const { return m_frame; }
  int Paints() const { return m_paints; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.drawImage(rect(), m_frame);
  }

 private:
  QImage m_frame;
  int m_paints = 0;
};

std::unique_ptr<IWizardAudio> MakeSilentAudio() { return std::make_unique<TSilentAudio>(); }

TfrmMixboardMain::TfrmMixboardMain(std::unique_ptr<IWizardAudio> audio)
    : m_audio(audio ? std::move(audio) : MakeSilentAudio()),
      m_meter(std::make_unique<TMyBandWidthMeter>()),
      m_frameGate(std::make_unique<quorix::foundation::TMyProgRunner>()) {
  setObjectName("frmMixboardMain");
  const std::string title = Config().ReadString("Main", "AppTitle", "");
  setWindowTitle(QString::fromStdString(title.empty() ? QCoreApplication::applicationName().toStdString() : title));
  setFixedSize(kClientWidth, kClientHeight);
  // A light page on a light desktop, a dark one on a dark desktop: the
  // fields' colours, whose text reads on them.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Base));
  pal.setColor(QPalette::WindowText, pal.color(QPalette::Text));
  setPalette(pal);
  m_frameGate->SetFrameRate(15);

  auto* top = new QWidget(this);
  top->setObjectName("PanelTop");
  top->setGeometry(0, 0, kClientWidth, 60);
  m_imageTop = new QLabel(top);
  m_imageTop->setObjectName("ImageTop");
  m_imageTop->setGeometry(0, 0, kClientWidth, kHeaderHeight);
  m_marks = new TStepMarks(top);
  m_marks->setGeometry(0, 0, kClientWidth, kHeaderHeight);
  m_header = MakeLabel(top, "lblHeader", kHeaderLeft, 0, 300, kHeaderHeight - TStepMarks::kBar);
  QFont hf = m_header->font();
  hf.setBold(true);
  hf.setPointSize(10);
  m_header->setFont(hf);
  // A long title (German's) takes a second line rather than the dots' room.
  m_header->setWordWrap(true);
  m_header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  m_pages = new QStackedWidget(this);
  m_pages->setObjectName("PageList");
  m_pages->setGeometry(0, 60, kClientWidth, kClientHeight - 60 - 41);
  if (g_formsNamingDropDowns++ == 0) QAccessible::installFactory(&OwnDropDowns);
  BuildPage1();
  BuildPage2();
  BuildPage3();
  BuildPage4();
  for (QComboBox* list : findChildren<QComboBox*>()) list->setProperty(kOwnDropDown, true);

  auto* bottom = new QWidget(this);
  bottom->setObjectName("Panel2");
  bottom->setGeometry(0, kClientHeight - 41, kClientWidth, 41);
  for (int i = 0; i < 3; ++i) {
    m_buttons[i] = new QPushButton(bottom);
    m_buttons[i]->setObjectName(QString("cxButton%1").arg(i + 1));
    m_buttons[i]->setGeometry(150 + i * 82, 8, 75, 25);
    m_buttons[i]->setAutoDefault(false);
    // Return takes the middle button (Next, Finish) wherever the focus is.
    m_buttons[i]->setDefault(i == 1);
    QPushButton* b = m_buttons[i];
    connect(b, &QPushButton::clicked, this, [this, b] { OnNavButtonClick(b); });
  }

  m_timer = new QTimer(this);
  m_timer->setInterval(kTimerMs);
  connect(m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
  m_meter->OnProgress = [this](int32_t percent) { m_progress->setValue(percent); };
  m_meter->OnDone = [this] { BandwidthTestDone(m_meter->DownloadSpeed(), m_meter->UploadSpeed()); };
  LoadPagePictures();
}

TfrmMixboardMain::~TfrmMixboardMain() {
  if (--g_formsNamingDropDowns == 0) QAccessible::removeFactory(&OwnDropDowns);
  m_timer->stop();
  if (IVideoCapturer* c = WizardState().capturer) c->StopCapture();
  StopMicrophoneTest();
  m_audio->Stop();
  m_meter.reset();
  for (QPixmap*& p : m_pictures) {
    delete p;
    p = nullptr;
  }
}

void TfrmMixboardMain::BuildPage1() {
  auto* page = new QWidget;
  page->setObjectName("Page1");
  // In a column: a text wrapped over more lines than a fixed height held
  // (another language, a larger desktop font) pushes what follows down.
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 10, 20, 10);
  column->setSpacing(4);
  const auto label = [page](const char* name) {
    auto* l = new QLabel(page);
    l->setObjectName(name);
    return l;
  };
  label("lblSpeedInternet")->setStyleSheet("font-weight: bold");
  QLabel* quality = label("lblQualitiyForVideo");
  quality->setWordWrap(true);
  column->addWidget(page->findChild<QLabel*>("lblSpeedInternet"));
  column->addWidget(quality);
  column->addSpacing(12);
  // A speed: its name, low, good and high over the slider.
  const auto speed = [&](const char* name, const char* low, const char* good, const char* high,
                         const char* slider) -> QSlider* {
    column->addWidget(label(name));
    auto* marks = new QHBoxLayout;
    marks->setContentsMargins(10, 0, 0, 0);
    marks->addWidget(label(low), 1);
    QLabel* g = label(good);
    g->setAlignment(Qt::AlignHCenter);
    marks->addWidget(g, 1);
    QLabel* h = label(high);
    h->setAlignment(Qt::AlignRight);
    marks->addWidget(h, 1);
    column->addLayout(marks);
    QSlider* s = MakeSlider(page, slider, 0, 0, 10);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(10, 0, 0, 0);
    row->addWidget(s);
    column->addLayout(row);
    column->addSpacing(8);
    return s;
  };
  m_sliderDown = speed("lblDownStream", "lblLow1", "lblGood1", "lblHigh1", "SliderDownStream");
  m_sliderUp = speed("lblUpStream", "lblLow2", "lblGood2", "lblHigh2", "SliderUpStream");
  m_sliderDown->setEnabled(false);
  m_sliderUp->setEnabled(false);
  QLabel* progressText = label("lblProgressBWT");
  progressText->setWordWrap(true);
  progressText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  column->addWidget(progressText);
  m_progress = new QProgressBar(page);
  m_progress->setObjectName("BandWidthTestProgressBar");
  m_progress->setFixedHeight(18);
  m_progress->setRange(0, 100);
  column->addWidget(m_progress);
  m_retry = new QPushButton(page);
  m_retry->setObjectName("btnRetryBandWidthTest");
  m_retry->setMinimumSize(160, 25);
  m_retry->setVisible(false);
  column->addWidget(m_retry, 0, Qt::AlignLeft);
  column->addStretch(1);
  // Return goes to Next, not to measuring again.
  m_retry->setAutoDefault(false);
  connect(m_retry, &QPushButton::clicked, this, [this] {
    m_retry->setEnabled(false);
    m_progress->setValue(0);
    m_progress->setVisible(true);
    m_meter->Start();
    findChild<QLabel*>("lblProgressBWT")->setText(MeasureText());
    UpdateNavButtons();
  });
  m_pages->addWidget(page);
}

void TfrmMixboardMain::BuildPage2() {
  auto* page = new QWidget;
  page->setObjectName("Page2");
  MakeLabel(page, "lblVideo", 20, 10)->setStyleSheet("font-weight: bold");
  MakeLabel(page, "lblSelectVideoDevice", 20, 40);
  m_videoDevice = new QComboBox(page);
  m_videoDevice->setObjectName("cmbVideoDevice");
  m_videoDevice->setGeometry(20, 60, 360, 22);
  connect(m_videoDevice, &QComboBox::currentIndexChanged, this, [this](int) {
    IVideoCapturer* c = WizardState().capturer;
    if (c == nullptr || !m_listsActive) return;
    c->SelectDeviceByName(m_videoDevice->currentText().toStdString());
    c->StartCapture();
    Config().WriteString("Video", "Device", quorix::foundation::QuoteValue(c->GetSelectedDeviceName()));
  });
  m_sendVideo = new QCheckBox(page);
  m_sendVideo->setObjectName("chkSendVideoAutomatic");
  m_sendVideo->setGeometry(20, 92, 360, 20);
  connect(m_sendVideo, &QCheckBox::toggled, this,
          [](bool on) { Config().WriteBool("Video", "SendVideoAutomatic", on); });
  m_preview = new TPreviewBox(page);
  m_preview->move((kClientWidth - kPreviewWidth) / 2, 130);
  m_pages->addWidget(page);
}

void TfrmMixboardMain::BuildPage3() {
  auto* page = new QWidget;
  page->setObjectName("Page3");
  m_lblSpeaker = MakeLabel(page, "lblSpeaker", 20, 10);
  m_speaker = new QComboBox(page);
  m_speaker->setObjectName("cmbDeviceSpeaker");
  m_speaker->setGeometry(20, 30, 270, 22);
  m_playSpeaker = new QPushButton(page);
  m_playSpeaker->setObjectName("btnPlaySpeaker");
  m_playSpeaker->setGeometry(300, 29, 80, 25);
  m_lblRing = MakeLabel(page, "lblRing", 20, 70);
  m_ring = new QComboBox(page);
  m_ring->setObjectName("cmbDeviceRing");
  m_ring->setGeometry(20, 90, 270, 22);
  m_playRing = new QPushButton(page);
  m_playRing->setObjectName("btnPlayRing");
  m_playRing->setGeometry(300, 89, 80, 25);
  MakeLabel(page, "lblVolumeRing", 20, 140);
  MakeLabel(page, "lblVolLow1", 30, 160, 80);
  MakeLabel(page, "lblVolHigh1", 280, 160, 80)->setAlignment(Qt::AlignRight);
  m_volSpeaker = MakeSlider(page, "SliderVolSpeakerRing", 30, 178, kSpeakerVolumeMax);
  m_levelOut = MakeMeter(page, "MMLevelAudioOut", 30, 220);
  m_levelTimer = new QTimer(this);
  m_levelTimer->setInterval(kLevelMs);
  connect(m_levelTimer, &QTimer::timeout, this, [this] { m_levelOut->setValue(m_audio->OutputLevel()); });
  for (QPushButton* b : {m_playSpeaker, m_playRing}) {
    b->setProperty(kTag, 0);
    connect(b, &QPushButton::clicked, this, [this, b] { PlayClicked(b); });
  }
  const auto deviceChanged = [this](QComboBox* list, const char* key) {
    if (!m_listsActive) return;
    Config().WriteString("Audio", key, quorix::foundation::QuoteValue(DeviceOf(list)));
  };
  connect(m_speaker, &QComboBox::currentIndexChanged, this,
          [this, deviceChanged](int) { deviceChanged(m_speaker, "OutputDeviceSpeaker"); });
  connect(m_ring, &QComboBox::currentIndexChanged, this,
          [this, deviceChanged](int) { deviceChanged(m_ring, "OutputDeviceRing"); });
  connect(m_volSpeaker, &QSlider::valueChanged, this, [this](int v) {
    if (!m_listsActive) return;
    m_audio->SetVolume(v);
    Config().WriteInteger("Audio", "VolSpeaker", v);
  });
  m_pages->addWidget(page);
}

void TfrmMixboardMain::BuildPage4() {
  auto* page = new QWidget;
  page->setObjectName("Page4");
  m_lblMicrophone = MakeLabel(page, "lblMicrophone", 20, 10);
  m_microphone = new QComboBox(page);
  m_microphone->setObjectName("cmbDeviceMicrophone");
  m_microphone->setGeometry(20, 30, 270, 22);
  m_microStartStop = new QPushButton(page);
  m_microStartStop->setObjectName("btnMicroStartStop");
  m_microStartStop->setGeometry(300, 29, 80, 25);
  MakeLabel(page, "lblVolumeMicrophone", 20, 80);
  MakeLabel(page, "lblVolLow3", 30, 100, 80);
  MakeLabel(page, "lblVolHigh3", 280, 100, 80)->setAlignment(Qt::AlignRight);
  m_volMicro = MakeSlider(page, "SliderVolMicro", 30, 118, kMicVolumeMax);
  m_levelIn = MakeMeter(page, "MMLevelAudioIn", 30, 160);
  connect(m_microStartStop, &QPushButton::clicked, this, [this] { MicroStartStop(); });
  connect(m_microphone, &QComboBox::currentIndexChanged, this, [this](int) {
    if (!m_listsActive) return;
    const bool was = m_audio->InputOpen();
    if (was) StopMicrophoneTest();
    Config().WriteString("Audio", "InputDevice", quorix::foundation::QuoteValue(DeviceOf(m_microphone)));
    if (was) MicroStartStop();
  });
  connect(m_volMicro, &QSlider::valueChanged, this, [this](int v) {
    if (m_listsActive) Config().WriteInteger("Audio", "VolMicro", v);
  });
  m_pages->addWidget(page);
}

QString TfrmMixboardMain::Text(const char* ident) const {
  return QString::fromStdString(GetHostSpecialLangStr(kSection, ident));
}

void TfrmMixboardMain::ApplyLanguage() {
  m_cancel = QString::fromStdString(GetHostLangStr(2));
  m_finish = Text("strFisnish");
  m_next = Text("strNext");
  m_previous = Text("strPrevious");
  m_play = Text("strPlay");
  m_stop = Text("strStop");
  const QString low = Text("strLow"), good = Text("strGood"), high = Text("strHigh"), volume = Text("strVolume");
  for (int i = 0; i < 4; ++i) m_headers[i] = Text(("lblHeader" + std::to_string(i + 1)).c_str()).left(kHeaderMax);
  m_step = Text("strStep");
  m_measuring = Text("lblProgressBWT");
  m_noMeasure = Text("strNoBandwidthURL");
  m_measured = Text("strMeasured");
  m_measureFailed = Text("strMeasureFailed");
  for (const char* name : {"lblSpeedInternet", "lblQualitiyForVideo", "lblDownStream", "lblUpStream", "lblSpeaker",
                           "lblRing", "lblMicrophone", "lblVideo", "lblSelectVideoDevice"}) {
    if (auto* l = findChild<QLabel*>(name)) l->setText(Text(name));
  }
  findChild<QLabel*>("lblProgressBWT")->setText(MeasureText());
  if (m_page >= 1) ShowHeader();
  m_retry->setText(Text("btnRetryBandWidthTest"));
  m_sendVideo->setText(Text("chkSendVideoAutomatic"));
  FitCheckBoxToCaption(m_sendVideo);
  for (const char* name : {"lblLow1", "lblLow2", "lblVolLow1", "lblVolLow3"}) findChild<QLabel*>(name)->setText(low);
  for (const char* name : {"lblGood1", "lblGood2"}) findChild<QLabel*>(name)->setText(good);
  for (const char* name : {"lblHigh1", "lblHigh2", "lblVolHigh1", "lblVolHigh3"})
    findChild<QLabel*>(name)->setText(high);
  for (const char* name : {"lblVolumeRing", "lblVolumeMicrophone"}) findChild<QLabel*>(name)->setText(volume);
  for (QPushButton* b : {m_playSpeaker, m_playRing, m_microStartStop}) b->setText(m_play);
  // The sound server's default entry speaks the language too.
  if (m_page == 3) LoadSpeakerRingDevices();
  if (m_page == 4) LoadMicrophoneDevices();
  NameControls();
  UpdateNavButtons();
}

void TfrmMixboardMain::NameControls() {
  const auto name = [](QWidget* control, QString text) {
    text = text.trimmed();
    if (text.endsWith(':')) text.chop(1);
    control->setAccessibleName(text);
    // A drop-down's list is met as an object of its own: it reads as the drop-down.
    if (auto* combo = qobject_cast<QComboBox*>(control); combo && combo->view()) combo->view()->setAccessibleName(text);
  };
  // The label beside a control names it and is its buddy ("labelled by").
  const std::pair<const char*, QWidget*> byLabel[] = {{"lblDownStream", m_sliderDown},
                                                      {"lblUpStream", m_sliderUp},
                                                      {"lblSelectVideoDevice", m_videoDevice},
                                                      {"lblSpeaker", m_speaker},
                                                      {"lblRing", m_ring},
                                                      {"lblVolumeRing", m_volSpeaker},
                                                      {"lblMicrophone", m_microphone},
                                                      {"lblVolumeMicrophone", m_volMicro}};
  for (const auto& [label, control] : byLabel) {
    QLabel* l = findChild<QLabel*>(label);
    l->setBuddy(control);
    name(control, l->text());
  }
  // The bars have no label of their own.
  name(m_progress, Text("strMeasureProgress"));
  name(m_levelOut, Text("strLevelOut"));
  name(m_levelIn, Text("strLevelIn"));
}

bool TfrmMixboardMain::SkipVideo() const { return !m_videoAllowed || !WizardState().videoEnabled; }

int TfrmMixboardMain::PreviewFrameRate() const { return m_frameGate->FrameRate(); }

bool TfrmMixboardMain::HasPagePicture(int page) const {
  return page >= 1 && page <= 4 && m_pictures[page - 1] != nullptr;
}

void TfrmMixboardMain::UpdateNavButtons() {
  struct TButton {
    const QString* text;
    int tag;
  };
  static const QString kEmpty;
  TButton row[3] = {{&kEmpty, kNone}, {&kEmpty, kNone}, {&m_cancel, kCancel}};
  bool firstVisible = true, middleEnabled = true;
  switch (m_page) {
    case 1:
      // Hidden and without a task, it keeps a name for a screen reader's tree.
      firstVisible = false;
      row[0] = {&m_previous, kNone};
      row[1] = {&m_next, kNext};
      middleEnabled = m_meter->State() == TMyBandWidthMeter::kIdle;
      break;
    case 2:
    case 3:
      row[0] = {&m_previous, kPrevious};
      row[1] = {&m_next, kNext};
      break;
    case 4:
      row[0] = {&m_previous, kPrevious};
      row[1] = {&m_finish, kFinish};
      break;
    default: break;
  }
  for (int i = 0; i < 3; ++i) {
    m_buttons[i]->setText(*row[i].text);
    m_buttons[i]->setProperty(kTag, row[i].tag);
    m_buttons[i]->setEnabled(true);
    QFont f = m_buttons[i]->font();
    f.setBold(i == 1);
    m_buttons[i]->setFont(f);
  }
  m_buttons[0]->setVisible(firstVisible);
  m_buttons[1]->setEnabled(middleEnabled);
  if (isVisible() && middleEnabled && (m_page != 1 || m_resultAvailable || m_measureSkipped)) m_buttons[1]->setFocus();
}

void TfrmMixboardMain::OnNavButtonClick(QPushButton* button) {
  switch (button->property(kTag).toInt()) {
    case kNext: ShowPage(NextPage(m_page, SkipVideo())); break;
    case kPrevious: ShowPage(PreviousPage(m_page, SkipVideo())); break;
    case kCancel:
      StopMicrophoneTest();
      done(QDialog::Rejected);
      break;
    case kFinish:
      StopMicrophoneTest();
      done(QDialog::Accepted);
      break;
    default: break;
  }
}

void TfrmMixboardMain::ShowPage(int page) {
  if (page < 1 || page > 4) return;
  StopPlayer();
  if (m_pictures[page - 1] != nullptr) m_imageTop->setPixmap(*m_pictures[page - 1]);
  m_timer->stop();
  IVideoCapturer* capturer = WizardState().capturer;
  if (capturer != nullptr && capturer->IsRunning()) capturer->StopCapture();
  m_page = page;
  ShowHeader();
  switch (page) {
    case 1:
      if (!m_resultAvailable && !m_measureSkipped) {
        m_retry->setVisible(false);
        m_progress->setValue(0);
        UpdateSpeedThumbs();
        const std::string title = Config().ReadString("Main", "AppTitle", "");
        m_meter->SetAgent((title.empty() ? QCoreApplication::applicationName().toStdString() : title) +
                          "-BandWidthTest");
        m_meter->URL = Config().ReadString("BandWidthMeter", "URL", "");
        if (m_meter->URL.empty()) {
          // Nothing to measure against: said so, and the video settings
          // stay as they are.
          m_measureSkipped = true;
          m_progress->setVisible(false);
          findChild<QLabel*>("lblProgressBWT")->setText(m_noMeasure);
        } else {
          m_meter->Start();
        }
      }
      break;
    case 2:
      LoadVideoPage();
      if (capturer != nullptr) {
        capturer->StartCapture();
        m_timer->start();
      }
      m_preview->Refresh(capturer);
      break;
    case 3:
      StopMicrophoneTest();
      LoadSpeakerRingDevices();
      m_listsActive = false;
      m_volSpeaker->setValue(static_cast<int>(Config().ReadInteger("Audio", "VolSpeaker", kVolumeDefault)));
      m_listsActive = true;
      break;
    case 4:
      StopMicrophoneTest();
      LoadMicrophoneDevices();
      m_listsActive = false;
      m_volMicro->setValue(static_cast<int>(Config().ReadInteger("Audio", "VolMicro", kVolumeDefault)));
      m_listsActive = true;
      break;
  }
  m_pages->setCurrentIndex(page - 1);
  UpdateNavButtons();
}

QString TfrmMixboardMain::MeasureText() const {
  if (m_measureSkipped) return m_noMeasure;
  if (!m_resultAvailable || m_meter->State() != TMyBandWidthMeter::kIdle) return m_measuring;
  // Nothing came through at all: the server did not answer, which is not a
  // slow line.
  if (m_downloadKbs == 0 && m_uploadKbs == 0) return m_measureFailed;
  return m_measured.arg(m_downloadKbs).arg(m_uploadKbs);
}

void TfrmMixboardMain::ShowHeader() {
  if (m_page < 1 || m_page > 4) return;
  const QString& title = m_headers[m_page - 1];
  // The camera's step, when it is left out, is not counted.
  const bool skip = SkipVideo();
  const int count = skip ? 3 : 4;
  const int number = skip && m_page > 2 ? m_page - 1 : m_page;
  m_header->setText(m_step.contains("%3") ? m_step.arg(number).arg(count).arg(title).left(kHeaderMax) : title);
  m_marks->SetStep(number, count);
  m_header->setGeometry(kHeaderLeft, 0, m_marks->DotsLeft() - kHeaderGap - kHeaderLeft,
                        kHeaderHeight - TStepMarks::kBar);
  // What lies behind the title: the page's picture, whose colours need not
  // follow the desktop's, or the page itself.
  QImage behind;
  if (m_pictures[m_page - 1] != nullptr)
    behind = m_pictures[m_page - 1]->toImage().copy(m_header->geometry());
  if (behind.isNull()) {
    behind = QImage(m_header->size(), QImage::Format_RGB32);
    behind.fill(palette().color(QPalette::Window));
  }
  QPalette pal = m_header->palette();
  pal.setColor(QPalette::WindowText, TextColourOn(behind, palette().color(QPalette::WindowText)));
  m_header->setPalette(pal);
}

int TfrmMixboardMain::StepNumber() const { return m_marks->Number(); }
int TfrmMixboardMain::StepCount() const { return m_marks->Count(); }

void TfrmMixboardMain::UpdateSpeedThumbs() {
  // No thumb is seen before a result.
  const char* style = m_resultAvailable ? "" : "QSlider::handle { background: transparent; border: none; }";
  m_sliderDown->setStyleSheet(style);
  m_sliderUp->setStyleSheet(style);
}

void TfrmMixboardMain::BandwidthTestDone(float downloadKbs, float uploadKbs) {
  const TRating r = RateBandwidth(downloadKbs, uploadKbs);
  if (r.downloadKbs == 0 && r.uploadKbs == 0) {
    // Nothing came through: the server did not answer. Said so, and the
    // video settings stay as they are, as without a measuring server. The
    // bar, full over nothing measured, gives its room to the text.
    m_progress->setVisible(false);
    m_resultAvailable = true;
    m_downloadKbs = m_uploadKbs = 0;
    findChild<QLabel*>("lblProgressBWT")->setText(MeasureText());
    m_retry->setVisible(true);
    m_retry->setEnabled(true);
    UpdateNavButtons();
    return;
  }
  Config().WriteInteger("BandWidthMeter", "DS_KBS", r.downloadKbs);
  Config().WriteInteger("BandWidthMeter", "US_KBS", r.uploadKbs);
  m_progress->setValue(100);
  m_progress->setVisible(true);
  m_resultAvailable = true;
  m_downloadKbs = r.downloadKbs;
  m_uploadKbs = r.uploadKbs;
  findChild<QLabel*>("lblProgressBWT")->setText(MeasureText());
  UpdateSpeedThumbs();
  m_videoAllowed = r.videoAllowed;
  if (r.frameRate > 0) m_frameGate->SetFrameRate(r.frameRate);
  Config().WriteInteger("Video", "PowerRating", r.rating);
  m_sliderDown->setValue(r.down.step);
  m_sliderUp->setValue(r.up.step);
  m_retry->setVisible(true);
  m_retry->setEnabled(true);
  // The result decides whether the camera's step comes.
  ShowHeader();
  UpdateNavButtons();
}

void TfrmMixboardMain::LoadVideoPage() {
  m_listsActive = false;
  m_videoDevice->clear();
  m_listsActive = true;
  if (IVideoCapturer* c = WizardState().capturer) {
    m_listsActive = false;
    for (const std::string& name : c->GetDeviceNames()) m_videoDevice->addItem(QString::fromStdString(name));
    m_videoDevice->setCurrentIndex(-1);
    m_listsActive = true;
    const std::string wanted = UnquoteName(Config().ReadString("Video", "Device", ""));
    const int i = m_videoDevice->findText(QString::fromStdString(wanted), Qt::MatchExactly);
    if (i >= 0) m_videoDevice->setCurrentIndex(i);
  }
  m_listsActive = false;
  m_sendVideo->setChecked(Config().ReadBool("Video", "SendVideoAutomatic", false));
  m_listsActive = true;
}

void TfrmMixboardMain::OnTimer() {
  m_timer->stop();
  m_frameGate->UpdateTickCount();
  if (m_frameGate->FrameDue()) m_preview->Refresh(WizardState().capturer);
  m_timer->start();
}

void TfrmMixboardMain::LoadSpeakerRingDevices() {
  m_listsActive = false;
  const std::vector<qx::AudioDeviceInfo> devices = m_audio->OutputDevices();
  for (auto [list, key] : {std::pair{m_speaker, "OutputDeviceSpeaker"}, {m_ring, "OutputDeviceRing"}}) {
    FillDevices(list, devices, m_audio->ListsByDescription(), Text("strServerDefaultOutput"));
    const int at = FindNoCase(devices, UnquoteName(Config().ReadString("Audio", key, "")));
    list->setCurrentIndex(at >= 0 ? at : devices.empty() ? -1 : 0);
  }
  m_listsActive = true;
}

void TfrmMixboardMain::LoadMicrophoneDevices() {
  m_listsActive = false;
  const std::vector<qx::AudioDeviceInfo> devices = m_audio->InputDevices();
  FillDevices(m_microphone, devices, m_audio->ListsByDescription(), Text("strServerDefaultInput"));
  const std::string wanted = UnquoteName(Config().ReadString("Audio", "InputDevice", ""));
  int at = devices.empty() ? -1 : 0;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == wanted) at = static_cast<int>(i);  // the last that matches
  m_microphone->setCurrentIndex(at);
  m_listsActive = true;
}

void TfrmMixboardMain::StopPlayer() {
  m_audio->Stop();
  m_levelTimer->stop();
  m_levelOut->setValue(0);
  m_levelOut->setVisible(false);
  for (QPushButton* b : {m_playSpeaker, m_playRing}) {
    b->setEnabled(true);
    b->setText(m_play);
    b->setProperty(kTag, 0);
  }
  Blink(m_lblSpeaker, false);
  Blink(m_lblRing, false);
}

void TfrmMixboardMain::PlayClicked(QPushButton* button) {
  QPushButton* other = button == m_playSpeaker ? m_playRing : m_playSpeaker;
  // A click on the playing button only stops; on the other one it moves the sound.
  const bool start = !m_audio->Playing() || other->property(kTag).toInt() == 1;
  StopPlayer();
  if (!start) return;
  const int device = (button == m_playSpeaker ? m_speaker : m_ring)->currentIndex();
  button->setProperty(kTag, 1);
  button->setText(m_stop);
  m_audio->Play(device, WizardState().testSound, m_volSpeaker->value());
  if (m_audio->Playing()) {
    m_levelOut->setVisible(true);
    m_levelTimer->start();
    Blink(button == m_playSpeaker ? m_lblSpeaker : m_lblRing, true);
  }
}

void TfrmMixboardMain::MicroStartStop() {
  if (m_audio->InputOpen()) {
    StopMicrophoneTest();
    return;
  }
  const bool open = m_audio->StartInput(m_microphone->currentIndex(), kMicBufferBytes, kMicBuffers,
                                        [this](int16_t* samples, size_t count) {
                                          ScaleSamples(samples, count, m_volMicro->value());
                                          m_levelIn->setValue(PeakOf(samples, count));
                                        });
  if (!open) return;
  m_microStartStop->setText(m_stop);
  Blink(m_lblMicrophone, true);
  m_levelIn->setVisible(true);
}

void TfrmMixboardMain::StopMicrophoneTest() {
  if (m_audio->InputOpen()) m_audio->StopInput();
  m_microStartStop->setText(m_play);
  Blink(m_lblMicrophone, false);
  m_levelIn->setVisible(false);
}

void TfrmMixboardMain::LoadPagePictures() {
  const std::string file = Config().ReadString("Main", "ResFile", "");
  if (file.empty()) return;
  quorix::foundation::TMyRegistry store;
  // The package as it was built, whatever store key a provider set.
  if (!quorix::foundation::LoadProgramStoreFile(file, store, quorix::foundation::kMaxResourcePackageBytes)) return;
  if (!store.OpenKey(WizardState().videoEnabled ? "\\RESOURCE\\WIZARD\\VIDEO" : "\\RESOURCE\\WIZARD\\AUDIO", false))
    return;
  for (int n = 1; n <= 4; ++n) {
    quorix::foundation::TMemoryStream data;
    if (!store.ReadBinaryData(std::to_string(n) + ".png", data) || data.Size() == 0) continue;
    auto picture = std::make_unique<QPixmap>();
    if (picture->loadFromData(data.Bytes().data(), static_cast<uint>(data.Size()), "PNG"))
      m_pictures[n - 1] = picture.release();
  }
}

void TfrmMixboardMain::closeEvent(QCloseEvent* event) {
  StopPlayer();
  StopMicrophoneTest();
  QDialog::closeEvent(event);
}

void TfrmMixboardMain::reject() {
  StopPlayer();
  StopMicrophoneTest();
  QDialog::reject();
}

void FitCheckBoxToCaption(QCheckBox* box) {
  if (box == nullptr) return;
  box->resize(box->sizeHint().width(), box->height());
}

bool ExecuteWizard() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
  bool finished = false;
  {
    auto& maker = AudioMaker();
    TfrmMixboardMain form(maker ? maker() : MakeDeviceAudio());
    form.ApplyLanguage();
    form.ShowPage(1);
    finished = form.exec() == QDialog::Accepted;
  }
  WizardState().capturer = nullptr;
  // Nothing of the form may outlive the call: the library can be unloaded next.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return finished;
}

bool WizardBuilt() { return true; }

void SetWizardAudioMaker(std::function<std::unique_ptr<IWizardAudio>()> maker) { AudioMaker() = std::move(maker); }

}  // namespace mixbo
