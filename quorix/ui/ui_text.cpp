/*
 * Builds window titles, loads Qt's own translations and formats date-times for the lists. The
 * date-time functions share one path: DateTimeTextWidth measures strings that DateTimeDisplayText
 * itself makes, so a column width follows changes of the format. Both use the locale in the
 * program's language globals, while ApplyQtTranslations takes its locale as an argument and keeps
 * the installed translator between calls.
 */
#include "quorix/ui/ui_text.h"

#include <QDate>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTime>
#include <QTranslator>
#include <algorithm>
#include <cmath>

#include "quorix/foundation/common_tools.h"
#include "quorix/foundation/log_system.h"

namespace quorix::ui {

QString ProgramWindowTitle(const QString& own, const QString& program) {
  if (own.isEmpty()) return program;
  if (program.isEmpty()) return own;
  // The separator the desktop's own addition uses.
  return own + QString::fromUtf8(" \u2014 ") + program;
}

QString ProgramWindowTitle(const QString& own) { return ProgramWindowTitle(own, QGuiApplication::applicationDisplayName()); }

bool ApplyQtTranslations(const QLocale& locale) {
  // Owned by the application, so it goes with it.
  static QPointer<QTranslator> installed;
  // Null on the first call, and also once the application has deleted the translator as its child,
  // so it is not deleted twice.
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
  }
  // The old translator is gone by now, so a change to English falls back to the texts built into
  // Qt, which are English.
  if (!QCoreApplication::instance() || locale.language() == QLocale::English || locale.language() == QLocale::C)
    return false;
  auto* translator = new QTranslator(QCoreApplication::instance());
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
    delete translator;
    foundation::ProgramLog().Log(foundation::TLogSystem::kWarning, "Main",
                                 "Qt's own texts in " + locale.name().toStdString() + " are not installed in " +
                                     folder.toStdString() + " (qt6-translations-l10n)");
    return false;
  }
  QCoreApplication::installTranslator(translator);
  installed = translator;
  return true;
}

QString DateTimeDisplayText(double dateTime) {
  const QLocale& locale = foundation::LanguageTexts().GetGlobals().Locale;
  const double day = std::floor(dateTime);
  const QDate date = QDate(1899, 12, 30).addDays(static_cast<qint64>(day));
  // Rounding can reach the next midnight: a fraction of 0.999999999 gives 86400000 ms, which is no
  // valid QTime, so it is held at 23:59:59.999.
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

int DateTimeTextWidth(const QFontMetrics& metrics, TDateTimeDay day) {
  // Two-digit days of every month, or today; the morning and the evening (a
  // 12-hour clock says AM or PM, a 24-hour one "22").
  const QDate epoch(1899, 12, 30);
  int widest = 0;
  for (int month = 1; month <= 12; ++month) {
    const QDate date = day == TDateTimeDay::Today ? QDate::currentDate() : QDate(2000, month, 28);
    for (const QTime time : {QTime(10, 58, 58), QTime(22, 58, 58)}) {
      // The fraction goes through the same rounding as a real date-time: 10:58:58 is 39538000 ms,
      // or about 0.4576 of a day.
      const double dateTime = double(epoch.daysTo(date)) + time.msecsSinceStartOfDay() / 86400000.0;
      widest = std::max(widest, metrics.horizontalAdvance(DateTimeDisplayText(dateTime)));
    }
  }
  return widest;
}

}  // namespace quorix::ui
