#pragma once
// Pictures from the resource package, decoded for the windows.
#include <QPixmap>
#include <cstdint>
#include <string>
#include <vector>

namespace quorix::foundation {
class TNewResources;
}

namespace quorix::ui {

// A PNG as the package holds it; a null pixmap when it does not decode.
QPixmap PngPixmap(const std::vector<uint8_t>& png);

// A package icon by name ("16_phone"): the prefix before '_' is the size,
// 16 without one. A null pixmap for an unknown name or no package.
QPixmap PackagePicture(const foundation::TNewResources* resources, const std::string& iconName);

}  // namespace quorix::ui
