/*
 * Runs a four-page set-up dialog: line speed, camera, loudspeaker and ringer, microphone.
 * ExecuteWizard() builds the form, gives it its texts, shows page 1 and runs it modally; the
 * buttons then go through OnNavButtonClick() to ShowPage(), which stops what the last page ran and
 * starts what the new one needs. The choices are written to the shared configuration as they are
 * made, not at Finish, so Cancel does not take them back. m_listsActive tells a person's choice
 * from the form's own filling of a list: while it is false, the handlers that test it write
 * nothing. The speed result decides through SkipVideo() whether the camera page is shown and
 * counted.
 */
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
#include <QLayout>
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
#include "quorix/ui/whole_entries.h"

namespace mixbo {

namespace {

constexpr char kSection[] = "Mixboard";
constexpr int kClientWidth = 400;
constexpr int kClientHeight = 472;
// Counted in characters, not pixels: titles are cut to this length when loaded and again once the
// step's number is put before them.
constexpr int kHeaderMax = 128;
constexpr int kHeaderHeight = 60, kHeaderLeft = 12, kHeaderGap = 10;
constexpr int kPreviewWidth = 128;
constexpr int kPreviewHeight = 96;
// A tick every 25 ms is up to 40 a second; the frame gate thins them to the preview's frame rate.
constexpr int kTimerMs = 25;
constexpr int kLevelMs = 50;
// 320 bytes are 160 samples of 16 bits, the count the microphone callback gets for each packet.
constexpr int kMicBufferBytes = 320;
constexpr int kMicBuffers = 10;
constexpr QRgb kIdleGrey = 0xE5E5E5;
// The buttons' tags.
enum TNav { kNone = 0, kNext = 1, kPrevious = 2, kCancel = 3, kFinish = 4 };
// The dynamic property behind two uses: on the three navigation buttons it holds a TNav value, on
// the two play buttons 1 while that button's sound is chosen and 0 otherwise.
constexpr char kTag[] = "Tag";

// Stands in when the form is given no audio object, so that m_audio is never null and its callers
// need no test. Empty device lists and a false from Playing() and StartInput() keep the meters
// hidden.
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

// The function lives inside this one, so it exists at the first call, whatever the order in which
// static objects are set up. While it is empty, ExecuteWizard() uses the real devices.
std::function<std::unique_ptr<IWizardAudio>()>& AudioMaker() {
  static std::function<std::unique_ptr<IWizardAudio>()> maker;
  return maker;
}

// A reference into the shared wizard state: what is written through it is seen at once by whoever
// reads that state next.
quorix::foundation::TIniTable& Config() { return WizardState().config; }

// This library's drop-downs named as the program names its own: by their
// labels, not by the entry they show. Installed for the wizard's run (at a
// first start it runs before the program's windows have installed theirs)
// and only for its own drop-downs, whose interfaces go before the library.
constexpr char kOwnDropDown[] = "mixboDropDown";
// The number of forms alive. The first installs the factory and the last removes it, so a second
// form neither installs it twice nor takes it from the first.
int g_formsNamingDropDowns = 0;
// Qt offers an object to a factory by class name, going up from its own class to its bases, so a
// derived drop-down arrives here as QComboBox too. A null answer leaves the object to the other
// factories, which is what must happen for drop-downs without the mark.
QAccessibleInterface* OwnDropDowns(const QString& className, QObject* object) {
  if (className != QLatin1String("QComboBox") || object == nullptr || !object->property(kOwnDropDown).toBool())
    return nullptr;
  return quorix::ui::NewAccessibleComboBox(static_cast<QComboBox*>(object));
}

QLabel* MakeLabel(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  return l;
}

QSlider* MakeSlider(QWidget* parent, const char* name, int max) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setObjectName(name);
  s->setRange(0, max);
  return s;
}

// A level bar, shown only while a sound plays; its room is kept meanwhile,
// so nothing below it moves.
QProgressBar* MakeMeter(QWidget* parent, const char* name) {
  auto* m = new QProgressBar(parent);
  m->setObjectName(name);
  m->setFixedHeight(12);
  // The same scale as PeakOf() and OutputLevel(): 32767 is the largest magnitude they report, so a
  // peak goes to the bar unscaled.
  m->setRange(0, 32767);
  m->setTextVisible(false);
  QSizePolicy keep = m->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  m->setSizePolicy(keep);
  m->setVisible(false);
  return m;
}

// A page's column: its texts push what follows down as they grow.
QVBoxLayout* PageColumn(QWidget* page) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(20, 10, 20, 10);
  column->setSpacing(4);
  return column;
}

// A row indented under the label above it.
QHBoxLayout* Indented(QVBoxLayout* column) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(10, 0, 0, 0);
  column->addLayout(row);
  return row;
}

// A device list as wide as its row allows: a name longer than the box ends
// in "…", the open list shows it whole, and it is the box's tool tip.
QComboBox* DeviceList(QWidget* parent, const char* name) {
  auto* list = new quorix::ui::TElidingComboBox(parent);
  list->setObjectName(name);
  // The list asks for room for about twelve characters instead of its longest entry. Otherwise a
  // long device name would widen the page, and through FitToContents() the whole dialog.
  list->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  list->setMinimumContentsLength(12);
  list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  quorix::ui::ShowWholeEntries(list);
  return list;
}

// A button as wide as its caption needs, never narrower than designed.
QPushButton* MakeButton(QWidget* parent, const char* name, int width) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setMinimumSize(width, 25);
  return b;
}

// A device's label and the button that tries it on one row, the list
// below as wide as the page: a device's name shows whole where it can.
struct DeviceRow {
  QLabel* label;
  QPushButton* button;
  QComboBox* list;
};
DeviceRow AddDeviceRow(QWidget* page, QVBoxLayout* column, const char* labelName, const char* buttonName,
                       const char* listName) {
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  // Braces evaluate from left to right, so the button is created before the list and comes before
  // it in Qt's default tab order. Plain call arguments would not promise that.
  DeviceRow made{MakeLabel(page, labelName), MakeButton(page, buttonName, 80), DeviceList(page, listName)};
  row->addWidget(made.label, 1, Qt::AlignBottom);
  row->addWidget(made.button);
  column->addLayout(row);
  column->addWidget(made.list);
  return made;
}

// A volume slider under its caption, with the low and high ends' texts
// above its ends.
QSlider* AddVolumeRows(QWidget* page, QVBoxLayout* column, const char* caption, const char* lowName,
                       const char* highName, const char* sliderName, int max) {
  column->addWidget(MakeLabel(page, caption));
  // The low and high texts get the same indent as the slider, so they stand over its two ends; the
  // stretch between them pushes them apart.
  QHBoxLayout* ends = Indented(column);
  ends->addWidget(MakeLabel(page, lowName));
  ends->addStretch();
  QLabel* high = MakeLabel(page, highName);
  high->setAlignment(Qt::AlignRight);
  ends->addWidget(high);
  QSlider* slider = MakeSlider(page, sliderName, max);
  Indented(column)->addWidget(slider);
  return slider;
}

// Relative luminance and contrast ratio as the accessibility guidelines
// define them.
double Luminance(const QColor& c) {
  // Undoes the screen's gamma for one channel. Small values follow a straight line, the rest a
  // power curve: 0.753 becomes about 0.527, and 1 stays 1. The three weights add up to 1, so black
  // gives 0 and white 1.
  const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  // The lighter colour goes on top, so the order of the arguments does not matter. The result runs
  // from 1 for equal colours to 1.05 / 0.05 = 21 for black and white.
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The wizard's red, lightened on a dark page until it reads.
QColor SignalRedOn(const QColor& background) {
  constexpr double kReadable = 4.5;
  QColor red(0xc0, 0x00, 0x00);
  // Mixes in a tenth more white at a time and stops at the first shade that reads; the tenth step
  // is pure white, so the loop ends in any case. On white the plain red has about 6.5 and stays as
  // it is. On black it has about 3.2, and the third step, with about 4.9, is taken.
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
    // Starts from the highest ratio there is, so the first pixel looked at sets the real value.
    // Every second pixel in both directions is read, a quarter of the picture, which keeps the
    // cost down.
    double least = 21.0;
    for (int y = 0; y < behind.height(); y += 2)
      for (int x = 0; x < behind.width(); x += 2) least = std::min(least, ContrastRatio(text, behind.pixelColor(x, y)));
    return least;
  };
  // The preferred colour stays as long as it reads everywhere. A single bad patch is enough to
  // give it up, because the worst spot counts and not the average: white text over a picture with
  // one white area has 1 there and is replaced.
  if (behind.isNull() || worst(preferred) >= kReadable) return preferred;
  const QColor black(Qt::black), white(Qt::white);
  // Black and white are judged by their worst spots too, and black wins a tie. Over a picture with
  // both very dark and very light parts the choice may still be below 4.5; it is then the better
  // of the two.
  return worst(black) >= worst(white) ? black : white;
}

namespace {

// Sets a steady state, bold and red or plain; nothing here flashes by itself. The red is fitted to
// the label's own background, and switching off clears the label's whole style sheet, so a label
// used here cannot keep another style of its own.
void Blink(QLabel* label, bool on) {
  QFont f = label->font();
  f.setBold(on);
  label->setFont(f);
  label->setStyleSheet(on ? "color: " + SignalRedOn(label->palette().color(QPalette::Window)).name() : QString());
}

// Index of the device named name, compared without regard to case; -1
// when absent.
int FindNoCase(const std::vector<qx::AudioDeviceInfo>& devices, const std::string& name) {
  // The first match wins, and its position is also the device's index for the audio object.
  for (size_t i = 0; i < devices.size(); ++i)
    if (quorix::foundation::SameText(devices[i].name, name)) return static_cast<int>(i);
  return -1;
}

// A device list as the settings show it: each entry the text a person
// knows, the device's name (what is stored) as its data and, where it says
// more, in its tool tip.
void FillDevices(QComboBox* list, const std::vector<qx::AudioDeviceInfo>& devices, bool byDescription,
                 const QString& serverDefault) {
  // Clearing the list and adding its first entry both change the current index and so emit
  // currentIndexChanged. Callers set m_listsActive to false around this call, or the stored device
  // would be overwritten by whatever comes first.
  list->clear();
  const std::vector<std::string> texts =
      quorix::foundation::AudioDeviceTexts(devices, byDescription, serverDefault.toStdString());
  // One entry is added for each device, in the same order, so an entry's index is the device's
  // index. PlayClicked() and MicroStartStop() pass currentIndex() on as the device and depend on
  // this; sorting or leaving out entries here would open the wrong one.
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
  // Widened to int before abs(), since the magnitude of -32768 does not fit 16 bits; the limit
  // below then brings 32768 back to 32767. No samples give 0.
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  return std::min(peak, 32767);
}

}  // namespace

// The steps at the header's right as dots, those reached filled, and a bar
// along its foot as far as the step shown: drawn for the steps there are
// (the camera's left out or not), over the page's picture.
class TStepMarks : public QWidget {
 public:
  // A dot of 14 in a step of 20 leaves a gap of 6. The last dot has no gap after it, which is why
  // DotsLeft() takes one off: four steps need 4 * 20 - 6 = 74 pixels.
  static constexpr int kDot = 14, kDotStep = 20, kMargin = 14, kBar = 4;
  static constexpr QRgb kDone = 0x28965a, kOpen = 0xc8d2e1, kTrack = 0xdce4f0;

  explicit TStepMarks(QWidget* parent) : QWidget(parent) {
    setObjectName("StepMarks");
    // The widget covers the whole header, so without this it would take the mouse from what lies
    // below it.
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
    // Multiplied before dividing, as the integer quotient m_number / m_count would be 0 until the
    // last step. At width 400, step 2 of 4 fills 200 pixels.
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
    // Fills the fresh image, whose pixels are undefined until something is drawn.
    Refresh(nullptr);
  }
  // A new picture from the capturer, or light grey without one.
  void Refresh(IVideoCapturer* capturer) {
    // Stays null when there is no capturer, when it is not running, when it has no snapshot or
    // when the data cannot be read as a BMP. All four end in the grey box.
    QImage picture;
    std::vector<uint8_t> bmp;
    if (capturer != nullptr && capturer->IsRunning() && capturer->GetSnapshot(bmp))
      picture.loadFromData(bmp.data(), static_cast<int>(bmp.size()), "BMP");
    if (picture.isNull()) {
      m_frame.fill(kIdleGrey);
    } else {
      // This painter lives in the inner block so that it has ended before the next one begins: an
      // image takes one active painter at a time. The picture is stretched to the box, without
      // regard to its proportions.
      QPainter p(&m_frame);
      p.drawImage(m_frame.rect(), picture);
    }
    QPainter p(&m_frame);
    p.setPen(Qt::black);
    // With a one-pixel pen, drawRect() reaches one pixel further than the size it is given, so 127
    // by 95 draws the frame on the outermost pixels of the 128 by 96 image.
    p.drawRect(0, 0, kPreviewWidth - 1, kPreviewHeight - 1);
    // Counts new pictures, not repaints of the widget: paintEvent() draws the kept frame and
    // leaves the count alone.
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
  // A light page on a light desktop, a dark one on a dark desktop: the
  // fields' colours, whose text reads on them.
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, pal.color(QPalette::Base));
  pal.setColor(QPalette::WindowText, pal.color(QPalette::Text));
  setPalette(pal);
  // The preview's rate until a speed result sets another; it also holds when the measurement is
  // skipped or fails.
  m_frameGate->SetFrameRate(15);

  m_top = new QWidget(this);
  m_top->setObjectName("PanelTop");
  m_top->setFixedHeight(kHeaderHeight);
  m_imageTop = new QLabel(m_top);
  m_imageTop->setObjectName("ImageTop");
  m_imageTop->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  m_marks = new TStepMarks(m_top);
  m_header = MakeLabel(m_top, "lblHeader");
  // A point above the desktop's font, as the designed 10 points stood to 9.
  QFont hf = m_header->font();
  hf.setBold(true);
  hf.setPointSizeF(hf.pointSizeF() + 1);
  m_header->setFont(hf);
  // The title and the dots are placed by hand, not by a layout, so the form has to hear when the
  // header's size changes.
  m_top->installEventFilter(this);
  // A long title (German's) takes a second line rather than the dots' room.
  m_header->setWordWrap(true);
  m_header->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  m_pages = new QStackedWidget(this);
  m_pages->setObjectName("PageList");
  if (g_formsNamingDropDowns++ == 0) QAccessible::installFactory(&OwnDropDowns);
  BuildPage1();
  BuildPage2();
  BuildPage3();
  BuildPage4();
  // Marked after the four pages are built, when the search finds their lists. A drop-down added
  // later needs the mark as well, or OwnDropDowns() passes it over.
  for (QComboBox* list : findChildren<QComboBox*>()) list->setProperty(kOwnDropDown, true);

  auto* bottom = new QWidget(this);
  bottom->setObjectName("Panel2");
  auto* buttons = new QHBoxLayout(bottom);
  buttons->setContentsMargins(8, 8, 11, 8);
  buttons->setSpacing(7);
  buttons->addStretch();
  for (int i = 0; i < 3; ++i) {
    m_buttons[i] = MakeButton(bottom, qPrintable(QString("cxButton%1").arg(i + 1)), 75);
    // The first keeps its room while hidden: the others stay where they are.
    QSizePolicy keep = m_buttons[i]->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_buttons[i]->setSizePolicy(keep);
    buttons->addWidget(m_buttons[i]);
    // Qt turns a focused auto-default button into the default one. Switched off, so that focus on
    // Previous or Cancel does not take Return away from the middle button.
    m_buttons[i]->setAutoDefault(false);
    // Return takes the middle button (Next, Finish) wherever the focus is.
    m_buttons[i]->setDefault(i == 1);
    QPushButton* b = m_buttons[i];
    connect(b, &QPushButton::clicked, this, [this, b] { OnNavButtonClick(b); });
  }

  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);
  frame->addWidget(m_top);
  frame->addWidget(m_pages, 1);
  frame->addWidget(bottom);

  m_timer = new QTimer(this);
  m_timer->setInterval(kTimerMs);
  connect(m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
  // Both callbacks use the form and its widgets, so the meter must be gone before they are; the
  // destructor resets it in its body for that reason.
  m_meter->OnProgress = [this](int32_t percent) { m_progress->setValue(percent); };
  m_meter->OnDone = [this] { BandwidthTestDone(m_meter->DownloadSpeed(), m_meter->UploadSpeed()); };
  LoadPagePictures();
  // Comes after the pages are built, since DevicesChanged() reads their lists.
  m_audio->WatchDevices([this] { DevicesChanged(); });
  FitToContents();
}

TfrmMixboardMain::~TfrmMixboardMain() {
  // The watch ends first, so no device change can reach a form that is being taken apart. The
  // steps after it may still use the widgets, because Qt deletes child widgets in the base class's
  // destructor, after this body.
  m_audio->WatchDevices({});
  if (--g_formsNamingDropDowns == 0) QAccessible::removeFactory(&OwnDropDowns);
  m_timer->stop();
  // The capturer belongs to the host and is only stopped here. ExecuteWizard() clears the pointer
  // after the form is gone, so that this call still finds it.
  if (IVideoCapturer* c = WizardState().capturer) c->StopCapture();
  StopMicrophoneTest();
  m_audio->Stop();
  m_meter.reset();
  // The pictures are plain owning pointers, filled by LoadPagePictures(); an entry may be null,
  // which delete accepts.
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
  QVBoxLayout* column = PageColumn(page);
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
    QSlider* s = MakeSlider(page, slider, 10);
    Indented(column)->addWidget(s);
    column->addSpacing(8);
    return s;
  };
  m_sliderDown = speed("lblDownStream", "lblLow1", "lblGood1", "lblHigh1", "SliderDownStream");
  m_sliderUp = speed("lblUpStream", "lblLow2", "lblGood2", "lblHigh2", "SliderUpStream");
  // The sliders display the measured steps and take no input.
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
  // Start() comes before the text and the buttons are renewed, because MeasureText() and
  // UpdateNavButtons() both ask the meter's state; an earlier result still counts as available
  // here. The retry button stays disabled until BandwidthTestDone() enables it again, so a second
  // click cannot start another measurement meanwhile.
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
  QVBoxLayout* column = PageColumn(page);
  QLabel* title = MakeLabel(page, "lblVideo");
  title->setStyleSheet("font-weight: bold");
  column->addWidget(title);
  column->addSpacing(14);
  column->addWidget(MakeLabel(page, "lblSelectVideoDevice"));
  m_videoDevice = DeviceList(page, "cmbVideoDevice");
  column->addWidget(m_videoDevice);
  // Runs for a person's choice and also for the stored camera that LoadVideoPage() selects. The
  // name written is the one the capturer reports after the selection, not the one asked for, so
  // the setting follows what the capturer really took.
  connect(m_videoDevice, &QComboBox::currentIndexChanged, this, [this](int) {
    IVideoCapturer* c = WizardState().capturer;
    if (c == nullptr || !m_listsActive) return;
    c->SelectDeviceByName(m_videoDevice->currentData().toString().toStdString());
    c->StartCapture();
    Config().WriteString("Video", "Device", quorix::foundation::QuoteValue(c->GetSelectedDeviceName()));
  });
  column->addSpacing(6);
  m_sendVideo = new QCheckBox(page);
  m_sendVideo->setObjectName("chkSendVideoAutomatic");
  // As wide as its caption: a click beside the text sets nothing.
  column->addWidget(m_sendVideo, 0, Qt::AlignLeft);
  // Does not test m_listsActive: when LoadVideoPage() ticks the box, the value just read is
  // written back unchanged.
  connect(m_sendVideo, &QCheckBox::toggled, this,
          [](bool on) { Config().WriteBool("Video", "SendVideoAutomatic", on); });
  column->addSpacing(14);
  m_preview = new TPreviewBox(page);
  column->addWidget(m_preview, 0, Qt::AlignHCenter);
  column->addStretch(1);
  m_pages->addWidget(page);
}

void TfrmMixboardMain::BuildPage3() {
  auto* page = new QWidget;
  page->setObjectName("Page3");
  QVBoxLayout* column = PageColumn(page);
  const DeviceRow speaker = AddDeviceRow(page, column, "lblSpeaker", "btnPlaySpeaker", "cmbDeviceSpeaker");
  m_lblSpeaker = speaker.label;
  m_playSpeaker = speaker.button;
  m_speaker = speaker.list;
  column->addSpacing(14);
  const DeviceRow ring = AddDeviceRow(page, column, "lblRing", "btnPlayRing", "cmbDeviceRing");
  m_lblRing = ring.label;
  m_playRing = ring.button;
  m_ring = ring.list;
  column->addSpacing(24);
  m_volSpeaker = AddVolumeRows(page, column, "lblVolumeRing", "lblVolLow1", "lblVolHigh1", "SliderVolSpeakerRing",
                               kSpeakerVolumeMax);
  column->addSpacing(14);
  m_levelOut = MakeMeter(page, "MMLevelAudioOut");
  Indented(column)->addWidget(m_levelOut);
  column->addStretch(1);
  m_levelTimer = new QTimer(this);
  m_levelTimer->setInterval(kLevelMs);
  // The level is polled rather than sent: 20 times a second the bar takes the peak of the packet
  // queued last.
  connect(m_levelTimer, &QTimer::timeout, this, [this] { m_levelOut->setValue(m_audio->OutputLevel()); });
  for (QPushButton* b : {m_playSpeaker, m_playRing}) {
    b->setProperty(kTag, 0);
    connect(b, &QPushButton::clicked, this, [this, b] { PlayClicked(b); });
  }
  // The connections below copy this lambda, as it is a local that is gone when the function
  // returns. The device's stored name is written, not the text shown, which may be a description
  // or a translation.
  const auto deviceChanged = [this](QComboBox* list, const char* key) {
    if (!m_listsActive) return;
    Config().WriteString("Audio", key, quorix::foundation::QuoteValue(DeviceOf(list)));
  };
  connect(m_speaker, &QComboBox::currentIndexChanged, this,
          [this, deviceChanged](int) { deviceChanged(m_speaker, "OutputDeviceSpeaker"); });
  connect(m_ring, &QComboBox::currentIndexChanged, this,
          [this, deviceChanged](int) { deviceChanged(m_ring, "OutputDeviceRing"); });
  // Reaches a sound that is already playing, since the volume is applied as packets are made.
  // Packets already queued keep the old one.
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
  QVBoxLayout* column = PageColumn(page);
  const DeviceRow microphone = AddDeviceRow(page, column, "lblMicrophone", "btnMicroStartStop", "cmbDeviceMicrophone");
  m_lblMicrophone = microphone.label;
  m_microStartStop = microphone.button;
  m_microphone = microphone.list;
  column->addSpacing(24);
  m_volMicro =
      AddVolumeRows(page, column, "lblVolumeMicrophone", "lblVolLow3", "lblVolHigh3", "SliderVolMicro", kMicVolumeMax);
  column->addSpacing(14);
  m_levelIn = MakeMeter(page, "MMLevelAudioIn");
  Indented(column)->addWidget(m_levelIn);
  column->addStretch(1);
  connect(m_microStartStop, &QPushButton::clicked, this, [this] { MicroStartStop(); });
  // A running test moves to the newly chosen device. It has to be stopped first because
  // MicroStartStop() is a toggle: with the input open it would stop and not start again.
  connect(m_microphone, &QComboBox::currentIndexChanged, this, [this](int) {
    if (!m_listsActive) return;
    const bool was = m_audio->InputOpen();
    if (was) StopMicrophoneTest();
    Config().WriteString("Audio", "InputDevice", quorix::foundation::QuoteValue(DeviceOf(m_microphone)));
    if (was) MicroStartStop();
  });
  // The running test needs no call here: its callback reads the slider anew for each buffer.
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
  // The texts are looked up as lblHeader1 to lblHeader4, while the array counts from 0.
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
  // Needs the four measuring texts loaded above, and picks the one that fits the present state, so
  // a change of language in the middle of a measurement keeps its meaning.
  findChild<QLabel*>("lblProgressBWT")->setText(MeasureText());
  if (m_page >= 1) ShowHeader();
  m_retry->setText(Text("btnRetryBandWidthTest"));
  m_sendVideo->setText(Text("chkSendVideoAutomatic"));
  for (const char* name : {"lblLow1", "lblLow2", "lblVolLow1", "lblVolLow3"}) findChild<QLabel*>(name)->setText(low);
  for (const char* name : {"lblGood1", "lblGood2"}) findChild<QLabel*>(name)->setText(good);
  for (const char* name : {"lblHigh1", "lblHigh2", "lblVolHigh1", "lblVolHigh3"})
    findChild<QLabel*>(name)->setText(high);
  for (const char* name : {"lblVolumeRing", "lblVolumeMicrophone"}) findChild<QLabel*>(name)->setText(volume);
  for (QPushButton* b : {m_playSpeaker, m_playRing, m_microStartStop}) b->setText(m_play);
  // The entry without a camera and the sound server's default entry speak
  // the language too.
  if (m_videoDevice->count() > 0 && m_videoDevice->itemData(0).toString().isEmpty())
    m_videoDevice->setItemText(0, Text("strNoCamera"));
  // The lists are filled anew for the translated default entry. The selection comes back from the
  // settings, and nothing is written, as the loading functions hold m_listsActive false.
  if (m_page == 3) LoadSpeakerRingDevices();
  if (m_page == 4) LoadMicrophoneDevices();
  // Comes after the labels have their texts, because the accessible names are taken from them.
  NameControls();
  UpdateNavButtons();
  FitToContents();
}

void TfrmMixboardMain::FitToContents() {
  QLayout* frame = layout();
  if (frame == nullptr) return;
  // Brings the layout up to date with texts that have just changed; the sizes asked for below
  // could otherwise be the old ones.
  frame->activate();
  const int width = std::max(kClientWidth, frame->minimumSize().width());
  // Wrapped texts (the first step's) take the height they need at that width.
  const int height = std::max({kClientHeight, frame->hasHeightForWidth() ? frame->totalHeightForWidth(width) : 0,
                               frame->hasHeightForWidth() ? 0 : frame->minimumSize().height()});
  // Sets the smallest and the largest size at once, so the person cannot resize the dialog while
  // the form still can: it grows for a long text and goes back towards 400 by 472 when a shorter
  // one replaces it.
  setFixedSize(width, height);
  // Called here as well as from the event filter, since an unchanged size sends no resize event.
  LayOutHeader();
}

void TfrmMixboardMain::LayOutHeader() {
  const int width = m_top->width() > 0 ? m_top->width() : this->width();
  m_imageTop->setGeometry(0, 0, width, kHeaderHeight);
  // Must come before the title is placed: DotsLeft() is worked out from the width set here.
  m_marks->setGeometry(0, 0, width, kHeaderHeight);
  // At width 400 with four steps the dots begin at 400 - 14 - 74 = 312, which leaves the title 312
  // - 10 - 12 = 290 pixels. With three steps they begin at 332 and it gets 310. The bar's 4 pixels
  // at the foot are kept free.
  m_header->setGeometry(kHeaderLeft, 0, std::max(0, m_marks->DotsLeft() - kHeaderGap - kHeaderLeft),
                        kHeaderHeight - TStepMarks::kBar);
}

bool TfrmMixboardMain::eventFilter(QObject* watched, QEvent* event) {
  // The event is looked at and passed on, so the header still handles its own resize.
  if (watched == m_top && event->type() == QEvent::Resize) LayOutHeader();
  return QDialog::eventFilter(watched, event);
}

void TfrmMixboardMain::DevicesChanged() {
  // The other pages show no audio devices, and pages 3 and 4 load their lists afresh when they are
  // entered.
  if (m_page != 3 && m_page != 4) return;
  const auto names = [](const std::vector<qx::AudioDeviceInfo>& devices) {
    QStringList out;
    for (const qx::AudioDeviceInfo& d : devices) out << QString::fromStdString(d.name);
    return out;
  };
  const auto listed = [](const QComboBox* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->itemData(i).toString();
    return out;
  };
  if (m_page == 3) {
    // Names and their order are compared, because the index is what opens a device. If nothing
    // differs, the test sound is left playing and the person's selection untouched.
    if (names(m_audio->OutputDevices()) == listed(m_speaker)) return;
    // The sound plays on the device it started on; a new list may move it.
    StopPlayer();
    LoadSpeakerRingDevices();
  } else {
    if (names(m_audio->InputDevices()) == listed(m_microphone)) return;
    StopMicrophoneTest();
    LoadMicrophoneDevices();
  }
}

void TfrmMixboardMain::NameControls() {
  // Makes a spoken name from a label's text by dropping outer blanks and one closing colon, so
  // "Speaker:" becomes "Speaker".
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
  NameTryButtons();
}

void TfrmMixboardMain::NameTryButtons() {
  // Each says what it does and to which device: two "Play" buttons would
  // read alike.
  const std::pair<QPushButton*, QLabel*> buttons[] = {
      {m_playSpeaker, m_lblSpeaker}, {m_playRing, m_lblRing}, {m_microStartStop, m_lblMicrophone}};
  // The name contains the button's present caption, such as "Play - Speaker" or "Stop - Speaker".
  // Code that changes a caption therefore has to call this again, as the start and stop functions
  // do.
  for (const auto& [button, label] : buttons) {
    QString device = label->text().trimmed();
    if (device.endsWith(':')) device.chop(1);
    button->setAccessibleName(device.isEmpty() ? button->text() : button->text() + " - " + device);
  }
}

// The camera page is left out when either the measured speed or the host's own setting rules video
// out. The first can change during the run, so callers ask each time and keep no copy.
bool TfrmMixboardMain::SkipVideo() const { return !m_videoAllowed || !WizardState().videoEnabled; }

int TfrmMixboardMain::PreviewFrameRate() const { return m_frameGate->FrameRate(); }

bool TfrmMixboardMain::HasPagePicture(int page) const {
  return page >= 1 && page <= 4 && m_pictures[page - 1] != nullptr;
}

void TfrmMixboardMain::UpdateNavButtons() {
  // Holds a pointer to the caption, not a copy; the captions are members of the form and the empty
  // one is static, so they outlast the loop that uses them.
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
      // Next waits until the measurement is over, because its result decides which page follows.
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
  // Set after the loop, which has just enabled the three buttons.
  m_buttons[1]->setEnabled(middleEnabled);
  // Puts the keyboard on Next or Finish once there is something to go on from. On page 1 that is a
  // result or a skipped measurement, and a disabled button is not given the focus.
  if (isVisible() && middleEnabled && (m_page != 1 || m_resultAvailable || m_measureSkipped)) m_buttons[1]->setFocus();
}

void TfrmMixboardMain::OnNavButtonClick(QPushButton* button) {
  // The task is read from the button's tag and not from its place, since the middle button is Next
  // on three pages and Finish on the last.
  switch (button->property(kTag).toInt()) {
    case kNext: ShowPage(NextPage(m_page, SkipVideo())); break;
    case kPrevious: ShowPage(PreviousPage(m_page, SkipVideo())); break;
    case kCancel:
      // Stopped here because done() ends the dialog without passing through the reject() override,
      // which would otherwise do it.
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
  // A number outside 1 to 4 changes nothing: the page shown stays, and so does what runs on it.
  if (page < 1 || page > 4) return;
  StopPlayer();
  if (m_pictures[page - 1] != nullptr) m_imageTop->setPixmap(*m_pictures[page - 1]);
  // Timer and camera stop on the way to any page; the case for page 2 starts them again, so the
  // camera does not run on behind the audio pages.
  m_timer->stop();
  IVideoCapturer* capturer = WizardState().capturer;
  if (capturer != nullptr && capturer->IsRunning()) capturer->StopCapture();
  // Set before the calls below, as the header and the buttons are drawn from m_page.
  m_page = page;
  ShowHeader();
  switch (page) {
    case 1:
      // The measurement starts by itself on the first visit alone. Coming back to page 1 shows the
      // earlier result, or the note that there was nothing to measure; measuring again takes the
      // retry button.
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
      // Fills the list and selects the stored camera before the capture is started below.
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
      // Loading the lists has just set the flag to true. It goes off again so that placing the
      // slider at the stored volume is not taken for a person's change and written back.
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
  // Comes after the switch, since a measurement started there must already show in the meter's
  // state for Next to be disabled.
  UpdateNavButtons();
  FitToContents();
}

QString TfrmMixboardMain::MeasureText() const {
  // The order of the tests matters. Without a server there is never a result; a result from before
  // does not count while a new measurement runs; and zero in both directions is a failure rather
  // than a speed.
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
  // Without the camera's page, pages 3 and 4 become steps 2 and 3 of 3, while page 1 keeps its
  // number.
  const int number = skip && m_page > 2 ? m_page - 1 : m_page;
  // The pattern takes the step, the count and the title in that order. A translation without a
  // third place could not show the title, so the title then stands alone.
  m_header->setText(m_step.contains("%3") ? m_step.arg(number).arg(count).arg(title).left(kHeaderMax) : title);
  m_marks->SetStep(number, count);
  // The number of dots may have changed, and with it the title's room, whose geometry is used just
  // below to cut out the right part of the picture.
  LayOutHeader();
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
  // Starts from the dialog's own text colour each time and not from the title's present one, so a
  // black or white chosen for one page is not carried on to the next.
  pal.setColor(QPalette::WindowText, TextColourOn(behind, palette().color(QPalette::WindowText)));
  m_header->setPalette(pal);
}

int TfrmMixboardMain::StepNumber() const { return m_marks->Number(); }
int TfrmMixboardMain::StepCount() const { return m_marks->Count(); }

void TfrmMixboardMain::UpdateSpeedThumbs() {
  // No thumb is seen before a result.
  const char* style = m_resultAvailable ? "" : "QSlider::handle { background: transparent; border: none; }";
  // An empty style sheet gives the slider back its normal look, thumb included.
  m_sliderDown->setStyleSheet(style);
  m_sliderUp->setStyleSheet(style);
}

void TfrmMixboardMain::BandwidthTestDone(float downloadKbs, float uploadKbs) {
  // Runs as the meter's OnDone. The meter must be back at kIdle by then, or MeasureText() keeps
  // the measuring text and UpdateNavButtons() keeps Next disabled.
  const TRating r = RateBandwidth(downloadKbs, uploadKbs);
  if (r.downloadKbs == 0 && r.uploadKbs == 0) {
    // Nothing came through: the server did not answer. Said so, and the
    // video settings stay as they are, as without a measuring server. The
    // bar, full over nothing measured, gives its room to the text.
    m_progress->setVisible(false);
    // A failure counts as a result too: MeasureText() can then name it, page 1 does not start
    // measuring by itself again, and Next gets the focus.
    m_resultAvailable = true;
    m_downloadKbs = m_uploadKbs = 0;
    findChild<QLabel*>("lblProgressBWT")->setText(MeasureText());
    m_retry->setVisible(true);
    m_retry->setEnabled(true);
    UpdateNavButtons();
    FitToContents();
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
  // Set before ShowHeader() and UpdateNavButtons() below; SkipVideo() reads it for the step count
  // and for the page that Next leads to.
  m_videoAllowed = r.videoAllowed;
  // A rate of 0 or less leaves the gate at the rate it had.
  if (r.frameRate > 0) m_frameGate->SetFrameRate(r.frameRate);
  Config().WriteInteger("Video", "PowerRating", r.rating);
  m_sliderDown->setValue(r.down.step);
  m_sliderUp->setValue(r.up.step);
  m_retry->setVisible(true);
  m_retry->setEnabled(true);
  // The result decides whether the camera's step comes.
  ShowHeader();
  UpdateNavButtons();
  FitToContents();
}

void TfrmMixboardMain::LoadVideoPage() {
  m_listsActive = false;
  m_videoDevice->clear();
  m_listsActive = true;
  if (IVideoCapturer* c = WizardState().capturer) {
    // Adding the first entry makes it current, which would otherwise select and start that camera
    // and store it.
    m_listsActive = false;
    // Each entry's data is the camera's name; the empty one, no camera,
    // says so.
    for (const std::string& name : c->GetDeviceNames()) {
      const QString text = QString::fromStdString(name);
      m_videoDevice->addItem(text.isEmpty() ? Text("strNoCamera") : text, text);
    }
    // Takes back the selection Qt made with the first entry. Without it, a stored camera at index
    // 0 would already be current, the call below would change nothing, and the handler that
    // selects the camera would not run.
    m_videoDevice->setCurrentIndex(-1);
    m_listsActive = true;
    const std::string wanted = UnquoteName(Config().ReadString("Video", "Device", ""));
    const int i = m_videoDevice->findData(QString::fromStdString(wanted), Qt::UserRole, Qt::MatchExactly);
    // Done with m_listsActive true on purpose: the handler then selects the camera in the capturer
    // and starts it. A stored name that is not in the list leaves the box without a selection and
    // the setting as it was.
    if (i >= 0) m_videoDevice->setCurrentIndex(i);
  }
  m_listsActive = false;
  m_sendVideo->setChecked(Config().ReadBool("Video", "SendVideoAutomatic", false));
  m_listsActive = true;
}

void TfrmMixboardMain::OnTimer() {
  // Stopped while a picture is fetched and drawn, so the 25 ms count from the end of the work and
  // slow pictures do not leave the event loop without a pause.
  m_timer->stop();
  m_frameGate->UpdateTickCount();
  // At 15 pictures a second one is due about every 67 ms, so most ticks draw nothing.
  if (m_frameGate->FrameDue()) m_preview->Refresh(WizardState().capturer);
  m_timer->start();
}

void TfrmMixboardMain::LoadSpeakerRingDevices() {
  m_listsActive = false;
  // Asked for once, so both lists show the same devices with the same indices.
  const std::vector<qx::AudioDeviceInfo> devices = m_audio->OutputDevices();
  for (auto [list, key] : {std::pair{m_speaker, "OutputDeviceSpeaker"}, {m_ring, "OutputDeviceRing"}}) {
    FillDevices(list, devices, m_audio->ListsByDescription(), Text("strServerDefaultOutput"));
    const int at = FindNoCase(devices, UnquoteName(Config().ReadString("Audio", key, "")));
    // A stored device that is missing falls back to the first one, and no devices at all to -1,
    // which Play() refuses. The fallback is shown but not stored, so the person's device is chosen
    // again once it is back.
    list->setCurrentIndex(at >= 0 ? at : devices.empty() ? -1 : 0);
  }
  m_listsActive = true;
}

void TfrmMixboardMain::LoadMicrophoneDevices() {
  m_listsActive = false;
  const std::vector<qx::AudioDeviceInfo> devices = m_audio->InputDevices();
  FillDevices(m_microphone, devices, m_audio->ListsByDescription(), Text("strServerDefaultInput"));
  const std::string wanted = UnquoteName(Config().ReadString("Audio", "InputDevice", ""));
  // The first device, or none, unless the loop finds the stored name. Unlike the output lists,
  // this one compares names exactly, case included.
  int at = devices.empty() ? -1 : 0;
  for (size_t i = 0; i < devices.size(); ++i)
    if (devices[i].name == wanted) at = static_cast<int>(i);  // the last that matches
  m_microphone->setCurrentIndex(at);
  m_listsActive = true;
}

void TfrmMixboardMain::StopPlayer() {
  // Puts the whole page back to rest, and is also called when nothing plays. The tags must go back
  // to 0 with the captions, since PlayClicked() reads them to tell which button was playing.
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
  NameTryButtons();
}

void TfrmMixboardMain::PlayClicked(QPushButton* button) {
  QPushButton* other = button == m_playSpeaker ? m_playRing : m_playSpeaker;
  // A click on the playing button only stops; on the other one it moves the sound.
  const bool start = !m_audio->Playing() || other->property(kTag).toInt() == 1;
  // Comes after the decision above, because it clears the tags and the playing state that the
  // decision reads. With the loudspeaker playing, a click on the ring button finds the other tag
  // at 1 and starts anew; a click on the loudspeaker's button finds 0 and just stops.
  StopPlayer();
  if (!start) return;
  const int device = (button == m_playSpeaker ? m_speaker : m_ring)->currentIndex();
  button->setProperty(kTag, 1);
  button->setText(m_stop);
  NameTryButtons();
  m_audio->Play(device, WizardState().testSound, m_volSpeaker->value());
  // Asked after the call, as Play() returns nothing: no device, no samples or a stream that does
  // not start leave the meter hidden and the label plain.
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
                                          // Scaled in place before the peak is taken, so the bar
                                          // shows the level with the chosen volume applied. The
                                          // samples serve the meter alone; this callback neither
                                          // plays nor keeps them.
                                          ScaleSamples(samples, count, m_volMicro->value());
                                          m_levelIn->setValue(PeakOf(samples, count));
                                        });
  // If the input does not open, the page stays at rest, with the caption still offering a start.
  if (!open) return;
  m_microStartStop->setText(m_stop);
  NameTryButtons();
  Blink(m_lblMicrophone, true);
  m_levelIn->setVisible(true);
}

void TfrmMixboardMain::StopMicrophoneTest() {
  // The widgets are reset even when no input is open, so callers need not ask first; page changes,
  // closing and the destructor rely on that.
  if (m_audio->InputOpen()) m_audio->StopInput();
  m_microStartStop->setText(m_play);
  Blink(m_lblMicrophone, false);
  m_levelIn->setVisible(false);
  NameTryButtons();
}

void TfrmMixboardMain::LoadPagePictures() {
  const std::string file = Config().ReadString("Main", "ResFile", "");
  // Without a package the pictures stay null, and ShowHeader() fits the title to the page's own
  // colour instead.
  if (file.empty()) return;
  quorix::foundation::TMyRegistry store;
  // The package as it was built, whatever store key a provider set.
  if (!quorix::foundation::LoadProgramStoreFile(file, store, quorix::foundation::kMaxResourcePackageBytes)) return;
  if (!store.OpenKey(WizardState().videoEnabled ? "\\RESOURCE\\WIZARD\\VIDEO" : "\\RESOURCE\\WIZARD\\AUDIO", false))
    return;
  for (int n = 1; n <= 4; ++n) {
    quorix::foundation::TMemoryStream data;
    // A missing or empty picture is passed over on its own, so the other pages still get theirs.
    if (!store.ReadBinaryData(std::to_string(n) + ".png", data) || data.Size() == 0) continue;
    auto picture = std::make_unique<QPixmap>();
    if (picture->loadFromData(data.Bytes().data(), static_cast<uint>(data.Size()), "PNG"))
      m_pictures[n - 1] = picture.release();
  }
}

void TfrmMixboardMain::closeEvent(QCloseEvent* event) {
  // QDialog's own handler goes on to reject() for a visible dialog, so both stops may run twice;
  // with nothing left open, the second run only resets the widgets.
  StopPlayer();
  StopMicrophoneTest();
  QDialog::closeEvent(event);
}

void TfrmMixboardMain::reject() {
  // The way out by Escape, which sends no click to the Cancel button.
  StopPlayer();
  StopMicrophoneTest();
  QDialog::reject();
}

bool ExecuteWizard() {
  // Widgets need a QApplication; with a plain core application, or none, the wizard reports "not
  // finished" without showing anything.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return false;
  bool finished = false;
  {
    auto& maker = AudioMaker();
    TfrmMixboardMain form(maker ? maker() : MakeDeviceAudio());
    // Before the first page, because ShowPage() uses the titles and captions loaded here.
    form.ApplyLanguage();
    form.ShowPage(1);
    finished = form.exec() == QDialog::Accepted;
  }
  // Cleared after the block has destroyed the form, whose destructor still stops the capture
  // through it. The host therefore has to hand over its camera again for the next run.
  WizardState().capturer = nullptr;
  // Nothing of the form may outlive the call: the library can be unloaded next.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return finished;
}

bool WizardBuilt() { return true; }

// Takes effect at the next ExecuteWizard(); a form already open keeps its audio object. An empty
// function brings the real devices back.
void SetWizardAudioMaker(std::function<std::unique_ptr<IWizardAudio>()> maker) { AudioMaker() = std::move(maker); }

}  // namespace mixbo
