#include "quorix/ui/ui_pictures.h"

#include <cstdlib>

#include "quorix/foundation/resource_package.h"

namespace quorix::ui {

QPixmap PngPixmap(const std::vector<uint8_t>& png) {
  QPixmap pm;
  if (!pm.loadFromData(png.data(), static_cast<uint>(png.size()), "PNG")) return {};
  return pm;
}

QPixmap PackagePicture(const foundation::TNewResources* resources, const std::string& iconName) {
  if (!resources) return {};
  const int index = resources->GetIconIndex(iconName);
  const size_t underscore = iconName.find('_');
  const int size = underscore == std::string::npos ? 16 : std::atoi(iconName.substr(0, underscore).c_str());
  const auto& icons = resources->Icons(size);
  if (index < 0 || static_cast<size_t>(index) >= icons.size()) return {};
  return PngPixmap(icons[static_cast<size_t>(index)]);
}

}  // namespace quorix::ui
