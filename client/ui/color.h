// Colours written as integers: NSColor::rgb(0xRRGGBB) and NSColor::rgb(red, green, blue).
// The component arithmetic is free of Qt; toQColor() makes the toolkit's colour.
#pragma once

#include <cstdint>

class QColor;

struct NSColor {
  double red = 0.0;  // 0.0 to 1.0
  double green = 0.0;
  double blue = 0.0;
  double alpha = 1.0;

  // 24-bit 0xRRGGBB; bits above bit 23 and the sign are dropped, so this never fails.
  static NSColor rgb(std::int64_t rgb);
  // Components 0 to 255 each, checked in the order red, green, blue (debug assertion
  // "Invalid red component" ...); release builds clamp an out-of-range component.
  static NSColor rgb(std::int64_t red, std::int64_t green, std::int64_t blue);
  // The toolkit's own constructor from fractions, for colours with another alpha.
  static NSColor withComponents(double red, double green, double blue, double alpha);

  QColor toQColor() const;
  bool operator==(const NSColor&) const = default;
};

// QColor shortcuts for view code.
QColor qColorRgb(std::int64_t rgb);
// The separator grey of the table cells: 152/255 on each channel, alpha 0.5.
QColor separatorGrey();
