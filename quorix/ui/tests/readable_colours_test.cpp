#include "quorix/ui/readable_colours.h"

#include <gtest/gtest.h>

namespace quorix::ui {
namespace {

TEST(ReadableColours, ContrastAsTheGuidelinesMeasureIt) {
  struct Case {
    QColor a, b;
    double ratio;
  };
  const Case cases[] = {
      {Qt::black, Qt::white, 21.0},
      {Qt::white, Qt::black, 21.0},
      {QColor("#777777"), Qt::white, 4.48},
      {QColor("#909090"), Qt::white, 3.19},
      {QColor("#e8e8e8"), QColor("#1e1e1e"), 13.61},
      {QColor("#123456"), QColor("#123456"), 1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(ContrastRatio(c.a, c.b), c.ratio, 0.01) << c.a.name().toStdString();
}

TEST(ReadableColours, HintsAndSignalsStayReadableOnLightAndDark) {
  for (const QColor& background : {QColor(Qt::white), QColor("#efefef"), QColor("#1e1e1e"), QColor("#2b2b2b")}) {
    SCOPED_TRACE(background.name().toStdString());
    const QColor text = ContrastRatio(Qt::black, background) > ContrastRatio(Qt::white, background) ? QColor(Qt::black)
                                                                                                    : QColor(Qt::white);
    const QColor hint = SubduedText(text, background, 0.6);
    EXPECT_NE(hint, text) << "a hint is set apart from the text";
    EXPECT_GE(ContrastRatio(hint, background), kReadableContrast);
    for (const QColor& signal : {QColor("#c00000"), QColor("#b00020"), QColor("#3cae4b")})
      EXPECT_GE(ContrastRatio(ReadableOn(signal, background), background), kReadableContrast)
          << signal.name().toStdString();
  }
  // Colours that read already stay as they are.
  EXPECT_EQ(ReadableOn(QColor("#c00000"), Qt::white), QColor("#c00000"));
  EXPECT_EQ(SubduedText(QColor("#808080"), QColor("#909090"), 0.5), QColor("#808080"));
}

TEST(ReadableColours, TextOnAFixedTintTakesWhicheverPaletteColourReads) {
  const QColor lightText("#e8e8e8"), darkBase("#1e1e1e");
  struct Case {
    QColor background, text, alternative, want;
  };
  const Case cases[] = {
      // A dark palette's light text on the history's light tints: its dark
      // field colour instead.
      {QColor(0xCC, 0xFF, 0xCC), lightText, darkBase, darkBase},
      {QColor(0xFF, 0xFB, 0xF0), lightText, darkBase, darkBase},
      // A light palette's text reads on them as it is.
      {QColor(0xC0, 0xDC, 0xC0), Qt::black, Qt::white, Qt::black},
      // On a dark row the light text stays.
      {QColor("#303030"), lightText, darkBase, lightText},
      // Neither reads: the better one.
      {QColor("#808080"), QColor("#707070"), QColor("#ffffff"), QColor("#ffffff")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadableText(c.background, c.text, c.alternative), c.want) << c.background.name().toStdString();
}

}  // namespace
}  // namespace quorix::ui
