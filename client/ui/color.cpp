/*
 * Turns packed or separate 0-255 integer components into fractional NSColor components, and those
 * into QColor.
 */
#include "ui/color.h"

#include <QColor>
#include <algorithm>
#include <cassert>

NSColor NSColor::rgb(std::int64_t rgb) {
  // Arithmetic shift and mask: the sign and bits above bit 23 never reach a component.
  const std::int64_t red = (rgb >> 16) & 0xFF;
  const std::int64_t green = (rgb >> 8) & 0xFF;
  const std::int64_t blue = rgb & 0xFF;
  // Each component here is within 0 to 255, so the three-component overload's assertions cannot
  // fire.
  return NSColor::rgb(red, green, blue);
}

NSColor NSColor::rgb(std::int64_t red, std::int64_t green, std::int64_t blue) {
  assert(red >= 0 && red <= 255 && "Invalid red component");
  assert(green >= 0 && green <= 255 && "Invalid green component");
  assert(blue >= 0 && blue <= 255 && "Invalid blue component");
  // The clamp only matters when assertions are compiled out: 300 becomes 1.0 and -5 becomes 0.0.
  auto fraction = [](std::int64_t c) { return static_cast<double>(std::clamp<std::int64_t>(c, 0, 255)) / 255.0; };
  return withComponents(fraction(red), fraction(green), fraction(blue), 1.0);
}

NSColor NSColor::withComponents(double red, double green, double blue, double alpha) {
  return NSColor{red, green, blue, alpha};
}

QColor NSColor::toQColor() const { return QColor::fromRgbF(float(red), float(green), float(blue), float(alpha)); }

QColor qColorRgb(std::int64_t rgb) { return NSColor::rgb(rgb).toQColor(); }

// Alpha 0.5 lets the grey blend with whatever lies under a separator.
QColor separatorGrey() { return NSColor::withComponents(152.0 / 255.0, 152.0 / 255.0, 152.0 / 255.0, 0.5).toQColor(); }
