/*
 * Checks the symbol icons that icons::install() sets up: every name the views ask for is known,
 * every known symbol paints at least one pixel at 16 px, and unknown names give null icons. It
 * also checks that a tint or the palette's WindowText colour decides the colour of fully covered
 * pixels, and that pixmaps are rendered at the device pixel ratio. The fixture installs the icons
 * once for the whole suite. Each test renders into a transparent ARGB image with paint() and
 * inspects it with paintedPixels() or drawnIn(). A separate test runs desktop-file-validate on the
 * desktop file when the tool is on the PATH and skips when it is not.
 */
#include "ui/shell/Icons.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

class IconsTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so every test's isKnown, knownSymbols and symbol
    // calls see the same installed table.
    static void SetUpTestSuite() { icons::install(); }

    // Paints an icon into a transparent image, the way a view paints it into a cell.
    static QImage paint(const QIcon& icon, int size, qreal devicePixelRatio = 1.0)
    {
        // The image holds size × ratio pixels, while setDevicePixelRatio keeps the painter in
        // logical units. For example, size 16 at ratio 2 gives a 32×32 image that is painted
        // through a 16×16 rect.
        QImage image(QSize(size, size) * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(devicePixelRatio);
        // A new QImage's pixels are not initialised, so without this fill stray alpha could count
        // as paint.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        icon.paint(&painter, QRect(0, 0, size, size));
        return image;
    }

    // Any alpha above zero counts, anti-aliased edges included, so a blank icon gives 0 and a
    // faint glyph still counts.
    static int paintedPixels(const QImage& image)
    {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        }
        return count;
    }

    // Every fully covered pixel is in the colour (anti-aliased edges are left out), and the
    // symbol keeps its shape: some pixels stay transparent.
    static ::testing::AssertionResult drawnIn(const QImage& image, const QColor& colour)
    {
        int solid = 0;
        int transparent = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                // Only alpha 0 counts as transparent. A partly covered pixel counts as neither
                // transparent nor solid.
                if (qAlpha(pixel) == 0)
                    ++transparent;
                // In premultiplied pixels with partial alpha the colour is scaled by alpha, so
                // edge pixels would never match the tint and are skipped.
                if (qAlpha(pixel) < 255)
                    continue;
                ++solid;
                // Each channel may be off by 2 to allow for rounding. For the tint (220, 30, 40),
                // a red value of 218 to 222 passes.
                if (std::abs(qRed(pixel) - colour.red()) > 2
                    || std::abs(qGreen(pixel) - colour.green()) > 2
                    || std::abs(qBlue(pixel) - colour.blue()) > 2)
                    return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is "
                                                         << QColor(pixel).name().toStdString();
            }
        }
        // Rejects a blank image and a fully filled square alike: the first passes the colour loop
        // with nothing checked, and the second has lost the symbol's shape.
        if (solid == 0 || transparent == 0)
            return ::testing::AssertionFailure()
                << solid << " solid, " << transparent << " transparent pixels";
        return ::testing::AssertionSuccess();
    }
};

// The names the views ask for; each must be in the table.
const char* const viewSymbols[] = {"1.circle", "applelogo", "arrow.clockwise", "arrow.right",
    "arrow.uturn.left", "backward.fill", "checkmark.circle", "checkmark.circle.fill",
    "chevron.down", "chevron.up", "clock", "doc.on.doc", "exclamationmark.triangle",
    "exclamationmark.triangle.fill", "figure.dance", "forward.end.fill", "forward.fill",
    "gearshape", "icloud", "icloud.and.arrow.down", "info.circle", "ladybug", "list.number", "lock",
    "lock.fill", "magnifyingglass", "metronome", "minus.circle", "music.note", "music.note.house",
    "music.note.list", "pause.circle", "pause.fill", "play.circle.fill", "play.fill", "plus",
    "plus.circle", "plus.rectangle.on.folder", "repeat", "shuffle", "slider.horizontal.3",
    "sparkles", "speaker.wave.2.fill", "speaker.wave.3.fill", "square.and.arrow.down",
    "square.stack.3d.up", "stop.fill", "tag", "text.badge.plus",
    "text.line.last.and.arrowtriangle.forward", "timer", "wand.and.stars", "waveform",
    "waveform.circle.fill", "wind", "xmark.circle", "xmark.circle.fill"};

// Reports each missing name separately instead of stopping at the first one.
TEST_F(IconsTest, EveryViewSymbolIsKnown)
{
    for (const char* name : viewSymbols)
        EXPECT_TRUE(icons::isKnown(QString::fromLatin1(name))) << name;
}

TEST_F(IconsTest, EveryKnownSymbolPaintsUnderTheOffscreenPlatform)
{
    const QStringList names = icons::knownSymbols();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(names.isEmpty());
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QIcon icon = icons::symbol(name);
        // Stops at the first null icon, since painting a null icon would say nothing useful.
        ASSERT_FALSE(icon.isNull());
        EXPECT_GT(paintedPixels(paint(icon, 16)), 0);
    }
}

// Both the untinted and the tinted overload must give a null icon for an unknown name.
TEST_F(IconsTest, UnknownNameGivesNullIcon)
{
    EXPECT_FALSE(icons::isKnown(QStringLiteral("no.such.symbol")));
    EXPECT_TRUE(icons::symbol(QStringLiteral("no.such.symbol")).isNull());
    EXPECT_TRUE(icons::symbol(QStringLiteral("no.such.symbol"), Qt::red).isNull());
}

// One theme icon and one of our own: both are drawn in the tint, whatever colour their files use.
TEST_F(IconsTest, TintColoursThePaintedPixels)
{
    // Two icons times two tints gives four checks, each traced with its name and tint.
    for (const char* name : {"play.fill", "waveform.circle.fill"}) {
        for (const QColor& tint : {QColor(220, 30, 40), QColor(0, 128, 255)}) {
            SCOPED_TRACE(std::string(name) + " " + tint.name().toStdString());
            EXPECT_TRUE(drawnIn(paint(icons::symbol(QString::fromLatin1(name), tint), 16), tint));
        }
    }
}

TEST_F(IconsTest, WithoutTintFollowsThePaletteTextColour)
{
    // The palette is restored before the assertion, so a failing check cannot leave the changed
    // palette for later tests.
    const QPalette saved = QGuiApplication::palette();
    QPalette palette = saved;
    palette.setColor(QPalette::WindowText, QColor(20, 160, 60));
    QGuiApplication::setPalette(palette);
    // Both symbol() and the painting run while the changed palette is active.
    const QImage image = paint(icons::symbol(QStringLiteral("plus")), 16);
    QGuiApplication::setPalette(saved);

    EXPECT_TRUE(drawnIn(image, QColor(20, 160, 60)));
}

// On a 2x screen the symbol is rendered with twice the pixels, not scaled up from 16.
TEST_F(IconsTest, RendersAtTheDevicePixelRatio)
{
    const QPixmap pixmap
        = icons::symbol(QStringLiteral("music.note.list"), Qt::black).pixmap(QSize(16, 16), 2.0);
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    EXPECT_DOUBLE_EQ(pixmap.devicePixelRatio(), 2.0);
}

TEST_F(IconsTest, ApplicationIconPaints)
{
    const QIcon icon = icons::applicationIcon();
    ASSERT_FALSE(icon.isNull());
    // More than half of the 48×48 square, so at least 1153 of 2304 pixels, must carry paint. A
    // thin outline would fail.
    EXPECT_GT(paintedPixels(paint(icon, 48)), 48 * 48 / 2);
}

TEST(DesktopFileTest, PassesDesktopFileValidate)
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (tool.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed (scripts/install-deps installs it)";
    // The path is built from the VELVORA_SOURCE_DIR macro, so the test checks the desktop file
    // where it sits in the source tree.
    const QString file = QDir(QStringLiteral(VELVORA_SOURCE_DIR))
                             .filePath(QStringLiteral("resources/velvora.desktop"));
    ASSERT_TRUE(QFileInfo::exists(file)) << file.toStdString();

    QProcess validate;
    validate.start(tool, {file});
    // The 30-second limit turns a hung validator into a failure instead of a blocked test run.
    ASSERT_TRUE(validate.waitForFinished(30000));
    EXPECT_EQ(validate.exitStatus(), QProcess::NormalExit);
    // The validator's stdout and stderr are appended, so its complaints show in the failure
    // message.
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString()
                                      << validate.readAllStandardError().toStdString();
}

} // namespace
