#pragma once
// Pictures from the resource package, decoded for the windows.
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class QIODevice;
class QWidget;

namespace quorix::foundation {
class TNewResources;
}

namespace quorix::ui {

// A picture in the format named ("png", "bmp"), read without asking Qt's
// image plug-ins (see the source); a null image when it does not decode.
QImage ReadImage(QIODevice* device, const char* format);
QImage ReadImageData(const uint8_t* data, size_t size, const char* format);
QImage ReadPngFile(const QString& fileName);
// A PNG as the package holds it; a null pixmap when it does not decode.
QPixmap PngPixmap(const std::vector<uint8_t>& png);

// A package icon by name ("16_phone"): the prefix before '_' is the size,
// 16 without one. A null pixmap for an unknown name or no package.
QPixmap PackagePicture(const foundation::TNewResources* resources, const std::string& iconName);

// An icon of PNG files, one per size in pixels (square pictures): a size is
// decoded when asked for and not kept. Decoded up front, the phone icon's 16
// to 256 pixels held 0.36 MB for the program's life; the window icon and
// the tray ask for them once.
QIcon PngFilesIcon(std::vector<std::pair<int, QString>> files);

// The application's style (the platform's) from now on makes each standard
// icon when it is first drawn or measured, and keeps it from then: windows
// built at the start and not yet shown hold none of their pictures. After
// QApplication.
void MakeStandardIconsOnFirstUse();

}  // namespace quorix::ui
