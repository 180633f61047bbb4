#include "quorix/ui/ui_pictures.h"

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QIconEngine>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "quorix/foundation/resource_package.h"

namespace quorix::ui {

QImage ReadImage(QIODevice* device, const char* format) {
  QImageReader reader(device, format);
  // Told the format, Qt still first asks every image plug-in it has whether
  // it reads it (loading each, with libjpeg and QtSvg) unless detection is
  // off.
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

QImage ReadImageData(const uint8_t* data, size_t size, const char* format) {
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return {};
  return ReadImage(&buffer, format);
}

QImage ReadPngFile(const QString& fileName) {
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return ReadImage(&file, "png");
}

QPixmap PngPixmap(const std::vector<uint8_t>& png) {
  const QImage image = ReadImageData(png.data(), png.size(), "png");
  return image.isNull() ? QPixmap() : QPixmap::fromImage(image);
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

namespace {

class TPngFilesIconEngine final : public QIconEngine {
 public:
  // Smallest size first.
  explicit TPngFilesIconEngine(std::vector<std::pair<int, QString>> files) : m_files(std::move(files)) {
    std::sort(m_files.begin(), m_files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int best = Best(size).first;
    // Pictures are made smaller to fit, never larger.
    return best <= 0 ? QSize() : QSize(best, best).boundedTo(size);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    const auto& [best, file] = Best(size);
    if (best <= 0) return {};
    QImage image = ReadPngFile(file);
    if (image.isNull()) return {};
    const QSize wanted = actualSize(size, mode, state);
    if (image.size() != wanted) image = image.scaled(wanted, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPixmap pm = QPixmap::fromImage(std::move(image));
    if (mode != QIcon::Normal) {
      if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QStyleOption option;
        option.palette = QGuiApplication::palette();
        pm = app->style()->generatedIconPixmap(mode, pm, &option);
      }
    }
    return pm;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatio() : 1.0;
    QPixmap pm = pixmap(rect.size() * ratio, mode, state);
    if (pm.isNull()) return;
    pm.setDevicePixelRatio(ratio);
    const QSize shown = pm.deviceIndependentSize().toSize();
    painter->drawPixmap(
        QRect(rect.topLeft() + QPoint((rect.width() - shown.width()) / 2, (rect.height() - shown.height()) / 2), shown),
        pm);
  }

  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
    QList<QSize> sizes;
    for (const auto& [size, file] : m_files) sizes.append(QSize(size, size));
    return sizes;
  }

  bool isNull() override { return m_files.empty(); }
  QString key() const override { return QStringLiteral("QuorixPngFiles"); }
  QIconEngine* clone() const override { return new TPngFilesIconEngine(*this); }

 private:
  // The smallest picture at least as large as size, else the largest.
  const std::pair<int, QString>& Best(const QSize& size) const {
    static const std::pair<int, QString> kNone{0, QString()};
    if (m_files.empty()) return kNone;
    const int wanted = std::min(size.width(), size.height());
    for (const auto& entry : m_files)
      if (entry.first >= wanted) return entry;
    return m_files.back();
  }

  std::vector<std::pair<int, QString>> m_files;
};

class TStandardIconEngine final : public QIconEngine {
 public:
  TStandardIconEngine(const QStyle* style, const QStyleOption* option, const QWidget* widget,
                      QStyle::StandardPixmap which)
      : m_style(const_cast<QStyle*>(style)), m_widget(const_cast<QWidget*>(widget)), m_which(which) {
    // The styles read the common part (direction, state, palette).
    if (option != nullptr) m_option = *option;
  }

  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Made().actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return Made().pixmap(size, mode, state);
  }
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    Made().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return Made().availableSizes(mode, state);
  }
  // Asked by every button's size hint: the styles have a picture for each
  // standard icon.
  bool isNull() override { return m_made && m_icon.isNull(); }
  QString key() const override { return QStringLiteral("QuorixStandardIcon"); }
  QIconEngine* clone() const override { return new TStandardIconEngine(*this); }

 private:
  QIcon& Made() {
    if (!m_made) {
      m_made = true;
      const QStyle* style = m_style ? m_style.data() : QApplication::style();
      if (style != nullptr) m_icon = style->standardIcon(m_which, m_option ? &*m_option : nullptr, m_widget);
    }
    return m_icon;
  }

  QPointer<QStyle> m_style;
  QPointer<QWidget> m_widget;
  QStyle::StandardPixmap m_which;
  std::optional<QStyleOption> m_option;
  bool m_made = false;
  QIcon m_icon;
};

// The platform's style, whose standard icons are made when first drawn or
// measured: a window built at the start and not yet shown holds none of
// their pictures, and the menu bar's overflow arrow no longer loads every
// image plug-in Qt has (Qt asks each whether it reads a PNG).
class TStandardIconsOnFirstUseStyle final : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override {
    return QIcon(new TStandardIconEngine(baseStyle(), option, widget, which));
  }
};

}  // namespace

QIcon PngFilesIcon(std::vector<std::pair<int, QString>> files) {
  return QIcon(new TPngFilesIconEngine(std::move(files)));
}

void MakeStandardIconsOnFirstUse() {
  QStyle* style = QApplication::style();
  if (style == nullptr || dynamic_cast<TStandardIconsOnFirstUseStyle*>(style) != nullptr) return;
  const QString name = style->name();
  // The application keeps its style; a proxy takes a base of its own.
  QStyle* base = QStyleFactory::create(name);
  if (base == nullptr) return;
  auto* proxy = new TStandardIconsOnFirstUseStyle(base);
  proxy->setObjectName(name);
  QApplication::setStyle(proxy);
}

}  // namespace quorix::ui
