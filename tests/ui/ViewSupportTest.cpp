#include "ui/shell/ViewSupport.h"

#include <QFont>
#include <QFontDatabase>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

// A font set in pixels has no point size: scaling must keep its unit rather than write a
// negative point size.
TEST(ViewFonts, ScaledAndDigitFontsKeepTheUnitOfTheirBase)
{
    QFont points;
    points.setPointSizeF(10);
    QFont pixels;
    pixels.setPixelSize(20);

    EXPECT_DOUBLE_EQ(scaledFont(points, 0.8).pointSizeF(), 8.0);
    EXPECT_EQ(scaledFont(pixels, 0.8).pixelSize(), 16);
    EXPECT_EQ(scaledFont(points, 1.0, QFont::Bold).weight(), QFont::Bold);

    const QString fixedFamily = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    const QFont pointDigits = digitsFont(points, 0.8);
    EXPECT_DOUBLE_EQ(pointDigits.pointSizeF(), 8.0);
    EXPECT_EQ(pointDigits.family(), fixedFamily);
    const QFont pixelDigits = digitsFont(pixels, 0.8);
    EXPECT_EQ(pixelDigits.pixelSize(), 16);
    EXPECT_EQ(pixelDigits.family(), fixedFamily);
}

} // namespace
