/*
 * Checks that packed and three-component integers give the same fractions, that QColor gets them
 * back as 0-255 values, and how out-of-range components fail.
 */
#include "ui/color.h"

#include <gtest/gtest.h>

#include <QColor>
#include <cstdint>

namespace {

TEST(ColorTest, RgbTable) {
  struct Case {
    std::int64_t rgb;
    int red, green, blue;  // expected components out of 255
  };
  // Each case gives the expected 0-255 components; the last rows show that only the low 24 bits of
  // the value count.
  const Case cases[] = {
      {0xFEFEFE, 254, 254, 254},  // not rounded up to white
      {0x1795E2, 23, 149, 226},   // the client's blue
      {0x000000, 0, 0, 0},
      {0xFFFFFF, 255, 255, 255},
      {0x1FFFFFF, 255, 255, 255},  // bits above bit 23 are dropped
      {-1, 255, 255, 255},         // so is the sign
      {0x060606, 6, 6, 6},
      {0x989898, 152, 152, 152},
      {INT64_MIN | 0x123456, 0x12, 0x34, 0x56},
  };
  for (const Case& c : cases) {
    const NSColor color = NSColor::rgb(c.rgb);
    // Exact double equality holds because both sides divide the same integer by 255.0.
    EXPECT_DOUBLE_EQ(color.red, c.red / 255.0) << std::hex << c.rgb;
    EXPECT_DOUBLE_EQ(color.green, c.green / 255.0) << std::hex << c.rgb;
    EXPECT_DOUBLE_EQ(color.blue, c.blue / 255.0) << std::hex << c.rgb;
    EXPECT_DOUBLE_EQ(color.alpha, 1.0) << std::hex << c.rgb;
    // The packed and three-component forms must give equal structs, compared field by field.
    EXPECT_EQ(color, NSColor::rgb(c.red, c.green, c.blue));
  }
}

TEST(ColorTest, ComponentsAtTheEdges) {
  const NSColor green = NSColor::rgb(0, 255, 0);
  EXPECT_EQ(green, NSColor::withComponents(0.0, 1.0, 0.0, 1.0));
  const QColor q = green.toQColor();
  EXPECT_EQ(q.red(), 0);
  EXPECT_EQ(q.green(), 255);
  EXPECT_EQ(q.alpha(), 255);
  EXPECT_EQ(qColorRgb(0x1795E2), QColor(23, 149, 226));
}

TEST(ColorTest, OutOfRangeComponentIsACallersError) {
  // Reported in debug builds, in the order red, green, blue; release builds clamp.
  EXPECT_DEBUG_DEATH(NSColor::rgb(256, 0, 0), "Invalid red component");
  // Green and blue are both out of range here; green is reported because it is checked first.
  EXPECT_DEBUG_DEATH(NSColor::rgb(0, -1, 300), "Invalid green component");
  EXPECT_DEBUG_DEATH(NSColor::rgb(0, 0, 256), "Invalid blue component");
#ifdef NDEBUG
  EXPECT_EQ(NSColor::rgb(300, -5, 255), NSColor::rgb(255, 0, 255));
#endif
}

TEST(ColorTest, SeparatorGrey) {
  const QColor grey = separatorGrey();
  EXPECT_EQ(grey.red(), 152);
  EXPECT_EQ(grey.green(), 152);
  EXPECT_EQ(grey.blue(), 152);
  // QColor keeps alpha as an integer, so 0.5 comes back only within a small tolerance.
  EXPECT_NEAR(grey.alphaF(), 0.5, 0.002);
}

}  // namespace
