#include "quorix/ui/ui_text.h"

#include <QDate>
#include <QLocale>
#include <QTime>
#include <algorithm>
#include <cmath>

#include "quorix/foundation/common_tools.h"

namespace quorix::ui {

QString DateTimeDisplayText(double dateTime) {
  const QLocale& locale = foundation::LanguageTexts().GetGlobals().Locale;
  const double day = std::floor(dateTime);
  const QDate date = QDate(1899, 12, 30).addDays(static_cast<qint64>(day));
  const int ms = std::clamp(static_cast<int>(std::llround((dateTime - day) * 86400000.0)), 0, 86399999);
  const QTime time = QTime::fromMSecsSinceStartOfDay(ms);
  // The long time format without the zone the locale may add.
  QString timeFormat = locale.timeFormat(QLocale::LongFormat);
  timeFormat.remove(QLatin1Char('t'));
  timeFormat = timeFormat.trimmed();
  const QString timeText = locale.toString(time, timeFormat);
  if (foundation::IsToday(dateTime)) return timeText;
  return locale.toString(date, QLocale::ShortFormat) + " " + timeText;
}

}  // namespace quorix::ui
