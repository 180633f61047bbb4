#include "quorix/ui/readable_colours.h"

#include <QEvent>
#include <QLabel>
#include <QPalette>
#include <algorithm>
#include <cmath>

namespace quorix::ui {
namespace {

double Channel(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double Luminance(const QColor& c) {
  const QColor rgb = c.toRgb();
  return 0.2126 * Channel(rgb.redF()) + 0.7152 * Channel(rgb.greenF()) + 0.0722 * Channel(rgb.blueF());
}

QColor Mix(const QColor& from, const QColor& to, double share) {
  const auto at = [share](float a, float b) { return a + (b - a) * float(share); };
  const QColor f = from.toRgb(), t = to.toRgb();
  return QColor::fromRgbF(at(f.redF(), t.redF()), at(f.greenF(), t.greenF()), at(f.blueF(), t.blueF()));
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor SubduedText(const QColor& text, const QColor& background, double share) {
  share = std::clamp(share, 0.0, 1.0);
  // The contrast falls as the share grows: the largest share that reads,
  // found in small steps (a colour has 256 levels a channel).
  constexpr int kSteps = 64;
  QColor best = text;
  for (int i = 1; i <= kSteps; ++i) {
    const QColor mixed = Mix(text, background, share * i / kSteps);
    if (ContrastRatio(mixed, background) < kReadableContrast) break;
    best = mixed;
  }
  return best;
}

QColor ReadableOn(const QColor& colour, const QColor& background) {
  if (ContrastRatio(colour, background) >= kReadableContrast) return colour;
  // Toward black on a light background, toward white on a dark one.
  const QColor end = Luminance(background) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
  constexpr int kSteps = 64;
  for (int i = 1; i <= kSteps; ++i) {
    const QColor mixed = Mix(colour, end, double(i) / kSteps);
    if (ContrastRatio(mixed, background) >= kReadableContrast) return mixed;
  }
  return end;
}

QColor ReadableText(const QColor& background, const QColor& text, const QColor& alternative) {
  if (ContrastRatio(text, background) >= kReadableContrast) return text;
  return ContrastRatio(alternative, background) > ContrastRatio(text, background) ? alternative : text;
}

namespace {

// Sets the label's text colour from its window's background now and after
// every palette change; lives as the label's child.
class TSignalColour : public QObject {
 public:
  TSignalColour(QLabel* label, const QColor& colour) : QObject(label), m_label(label), m_colour(colour) {
    label->installEventFilter(this);
    Apply();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == m_label && event->type() == QEvent::PaletteChange && !m_applying) Apply();
    return false;
  }

 private:
  void Apply() {
    m_applying = true;
    QPalette p = m_label->palette();
    const QWidget* parent = m_label->parentWidget();
    const QColor background = (parent ? parent->palette() : p).color(QPalette::Window);
    p.setColor(QPalette::WindowText, ReadableOn(m_colour, background));
    m_label->setPalette(p);
    m_applying = false;
  }

  QLabel* m_label;
  QColor m_colour;
  bool m_applying = false;
};

}  // namespace

void ShowInSignalColour(QLabel* label, const QColor& colour) {
  if (label) new TSignalColour(label, colour);
}

}  // namespace quorix::ui
