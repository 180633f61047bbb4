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

}  // namespace
}  // namespace quorix::ui
