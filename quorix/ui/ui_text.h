#pragma once
// Text helpers the windows share.
#include <QString>
#include <string>

#include "quorix/foundation/language_texts.h"

namespace quorix::ui {

// UTF-8 from the lower layers to Qt.
inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// One text of a language-file section, for a widget.
inline QString LangText(const char* section, const char* ident) {
  return Q(foundation::GetSpecialLangStr(section, ident));
}

}  // namespace quorix::ui
