/*
 * Maps image names to SVG files in the resources, either as icons or rendered to a given size, and
 * loads the bundled condensed font on first request. Both image overloads check hasImageNamed
 * first, so an empty or unknown name gives a null result.
 */
#include "app/resources.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QSvgRenderer>

namespace {

// For example "Logo-s" becomes ":/images/Logo-s.svg".
QString imagePath(const QString& name) { return QStringLiteral(":/images/%1.svg").arg(name); }

}  // namespace

void initClientResources() {
  // The resources are linked in as object files and register themselves; this only makes sure
  // the font is known before the first window asks for it.
  robotoCondensedFamily();
}

bool hasImageNamed(const QString& name) { return !name.isEmpty() && QFile::exists(imagePath(name)); }

QIcon imageNamed(const QString& name) {
  if (!hasImageNamed(name)) return QIcon();
  return QIcon(imagePath(name));
}

QImage imageNamed(const QString& name, const QSize& size) {
  // A size with zero width or height returns a null image before any rendering.
  if (!hasImageNamed(name) || size.isEmpty()) return QImage();
  QSvgRenderer renderer(imagePath(name));
  if (!renderer.isValid()) return QImage();
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage's pixels are uninitialised, so it is cleared first to keep the SVG's transparent
  // areas transparent.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  return image;
}

QString robotoCondensedFamily() {
  // The static lambda runs once, so later calls reuse the same family without registering the font
  // again.
  static const QString family = [] {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/RobotoCondensed-Regular.ttf"));
    // A negative id means the font failed to load.
    if (id < 0) return QString();
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.first();
  }();
  return family;
}

QFont robotoCondensed(qreal pointSize) {
  QFont font;
  const QString family = robotoCondensedFamily();
  if (!family.isEmpty()) font.setFamily(family);
  font.setPointSizeF(pointSize);
  return font;
}
