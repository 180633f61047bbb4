#pragma once
// Text colours that stay readable on whatever palette the desktop gives:
// the contrast of two colours as screen readers' guidelines measure it, and
// the subdued and signal colours the windows draw hints and warnings in.
#include <QColor>

class QLabel;

namespace quorix::ui {

// The least contrast of text against its background that reads well.
inline constexpr double kReadableContrast = 4.5;

// (L1 + 0.05) / (L2 + 0.05) of the colours' relative luminances: 1 for
// equal colours, 21 for black on white.
double ContrastRatio(const QColor& a, const QColor& b);

// text moved toward background by up to `share` (0..1), as far as it keeps
// kReadableContrast: a hint's grey that still reads. Text that already
// reads worse than that is returned as it is.
QColor SubduedText(const QColor& text, const QColor& background, double share);

// A signal colour (a warning's red) as dark or as light as it must be to
// read on background; its hue stays.
QColor ReadableOn(const QColor& colour, const QColor& background);

// The text colour for a background of fixed colour (a list row's tint):
// text where it reads, else whichever of text and alternative reads better
// (the palette's text or its field colour, so one of them is dark).
QColor ReadableText(const QColor& background, const QColor& text, const QColor& alternative);

// Shows a label's text in a signal colour, as dark or light as its window's
// background asks, and again whenever the palette changes.
void ShowInSignalColour(QLabel* label, const QColor& colour);

}  // namespace quorix::ui
