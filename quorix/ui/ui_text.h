#pragma once
// Text helpers the windows share.
#include <QString>
#include <string>

class QFontMetrics;

#include "quorix/foundation/language_texts.h"

namespace quorix::ui {

// UTF-8 from the lower layers to Qt.
inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// One text of a language-file section, for a widget.
inline QString LangText(const char* section, const char* ident) {
  return Q(foundation::GetSpecialLangStr(section, ident));
}

// A date-time (days since 1899-12-30) as the lists show it, in the
// program's format settings: the time alone when it is today, else the
// date and the time.
QString DateTimeDisplayText(double dateTime);

// The widest text DateTimeDisplayText gives in these metrics: a day other
// than today, whatever the month and the hour.
int DateTimeTextWidth(const QFontMetrics& metrics);

}  // namespace quorix::ui
