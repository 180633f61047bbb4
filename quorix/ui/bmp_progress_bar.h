#pragma once
// A level bar drawn from two pictures of the same size: the part of the
// "bar" picture that stands for the value over the "background" picture.
// Pixels of the transparent colour are not drawn, so the parent shows
// through them; pictures without any cover the control, which then
// repaints alone, without the window beneath it. The phone window's
// microphone and speaker meters.
#include <QImage>
#include <QWidget>
#include <cstdint>

namespace quorix::ui {

enum TMyBmpProgressBarOrientation { pboVertical = 0, pboHorizontal = 1 };

// The filled part in whole percent, 0..100: 0 when max < min or position
// < min, 100 when position >= max.
int PercentOfRange(int32_t min, int32_t max, int32_t position);

// The part of a picture of this size that shows the bar at percent: the
// bottom rows (vertical) or the left columns (horizontal).
QRect BarArea(QSize picture, TMyBmpProgressBarOrientation orientation, int percent);

// What a move of the bar from one percent to another changes: the rows or
// columns between its two ends, empty when it covers the same pixels.
QRect BarChange(QSize picture, TMyBmpProgressBarOrientation orientation, int fromPercent, int toPercent);

class TMyBmpProgressBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr QRgb kDefaultTransparentColor = 0xFF00FF;

  explicit TMyBmpProgressBar(QWidget* parent = nullptr);

  // The background also gives the control its size.
  void SetBmpBg(const QImage& picture);
  void SetBmpBar(const QImage& picture);
  void SetOrientation(TMyBmpProgressBarOrientation orientation);
  // An RGB value; the alpha byte is ignored.
  void SetTransparentColor(QRgb color);
  void SetMin(int32_t value);
  void SetMax(int32_t value);
  void SetPosition(int32_t value);

  const QImage& BmpBg() const { return m_bg; }
  const QImage& BmpBar() const { return m_bar; }
  TMyBmpProgressBarOrientation Orientation() const { return m_orientation; }
  QRgb TransparentColor() const { return m_transparent; }
  int32_t Min() const { return m_min; }
  int32_t Max() const { return m_max; }
  int32_t Position() const { return m_position; }

  // What the control shows now, the transparent colour cleared to alpha 0.
  const QImage& Buffer() const { return m_buffer; }
  // How often the picture was composed: a value that moves the bar by less
  // than a pixel composes nothing.
  int PaintCount() const { return m_paints; }
  // The pictures cover the whole control: nothing beneath it shows.
  bool Opaque() const { return testAttribute(Qt::WA_OpaquePaintEvent); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Paint();
  // Composes area of the buffer again and repaints it.
  void Compose(const QRect& area);
  // A new value: repaints only the rows or columns the bar moved over.
  void ShowMove(int fromPercent);
  int Percent() const { return PercentOfRange(m_min, m_max, m_position); }
  void UpdateOpaque();

  QImage m_bg, m_bar, m_buffer;
  // The pictures with the transparent colour cut out, ready to copy, and
  // whether any pixel was cut out.
  QImage m_bgKeyed, m_barKeyed;
  bool m_bgCut = false, m_barCut = false;
  TMyBmpProgressBarOrientation m_orientation = pboHorizontal;
  QRgb m_transparent = kDefaultTransparentColor;
  int32_t m_min = 0, m_max = 100, m_position = 0;
  int m_paints = 0;
};

// The pictures of the phone's level meters, of our own: segments of green
// to red, dark or lit, in a darker frame. They cut nothing out, so a meter
// repaints without the window beneath it, ten times a second in a call.
QImage LevelMeterBackground(int width, int height);
QImage LevelMeterBar(int width, int height);

}  // namespace quorix::ui
