#pragma once
// Text helpers the windows share.
#include <QString>
#include <string>

class QFontMetrics;
class QLocale;

#include "quorix/foundation/language_texts.h"

namespace quorix::ui {

// UTF-8 from the lower layers to Qt.
inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// An account's number in a text a person reads: slots count from 0, people
// from 1 (the log and the dial prefix "#<slot>" keep the slot).
inline int AccountNumber(int slot) { return slot + 1; }

// One text of a language-file section, for a widget.
inline QString LangText(const char* section, const char* ident) {
  return Q(foundation::GetSpecialLangStr(section, ident));
}

// A window's title followed by the program's name ("Settings — Quorix"):
// the desktop adds the program's name to a title that does not end with
// it, so a title that began with it read the name twice.
QString ProgramWindowTitle(const QString& own, const QString& program);
// The same with the application's display name.
QString ProgramWindowTitle(const QString& own);

// Qt's own texts (its dialogs', its controls' and their accessible names)
// in the locale's language, from Qt's translations (Debian's
// qt6-translations-l10n); those of the language before are dropped. False
// when the language has none installed (English needs none).
bool ApplyQtTranslations(const QLocale& locale);

// A date-time (days since 1899-12-30) as the lists show it, in the
// program's format settings: the time alone when it is today, else the
// date and the time.
QString DateTimeDisplayText(double dateTime);

// Which of DateTimeDisplayText's texts a width is for: today's (the time
// alone) or another day's (the date too).
enum class TDateTimeDay { Today, OtherDay };
// The widest text DateTimeDisplayText gives in these metrics for such a
// day, whatever the month and the hour.
int DateTimeTextWidth(const QFontMetrics& metrics, TDateTimeDay day);

}  // namespace quorix::ui
