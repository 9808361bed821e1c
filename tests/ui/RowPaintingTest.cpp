/*
 * Checks how paintTitleBlock places a title and an optional caption in a row, and how
 * takeButtonClick handles mouse events on a button inside a row. paintBlock renders into a
 * transparent 240×60 canvas and reports the first row with ink and the number of reddish pixels.
 * From these two values the test infers where the lines were placed and whether a caption was
 * drawn.
 */
#include "ui/shell/RowPainting.h"

#include "ui/shell/ViewSupport.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <gtest/gtest.h>

using namespace velvora;

namespace {

constexpr QSize canvas{240, 60};

struct Ink {
    int top = -1; // the first row with a painted pixel, -1 when nothing is painted
    int captionPixels = 0; // pixels in the caption colour
};

// Paints the block into a transparent canvas, titles in black and captions in red.
Ink paintBlock(const TitleBlock& block)
{
    QImage image(canvas, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPalette palette;
    palette.setColor(QPalette::Text, Qt::black);
    palette.setColor(QPalette::PlaceholderText, Qt::red);
    {
        QPainter painter(&image);
        paintTitleBlock(painter, QRect(QPoint(), canvas), palette, block);
    }
    Ink ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) == 0)
                continue;
            if (ink.top < 0)
                ink.top = y;
            // Red above 100 with green below 60 catches red caption pixels, anti-aliased ones
            // included. Black title pixels have red 0 and are never counted.
            ink.captionPixels += qRed(pixel) > 100 && qGreen(pixel) < 60 ? 1 : 0;
        }
    }
    return ink;
}

TEST(RowPaintingTest, TheTitleBlockCentresItsLinesAndKeepsAnEmptyCaptionOnlyWhenAsked)
{
    TitleBlock block{.title = QStringLiteral("Libertango"),
        .caption = QString(),
        .titleFont = QGuiApplication::font(),
        .captionFont = captionFont(QGuiApplication::font()),
        .lineGap = 2};
    const int titleHeight = QFontMetrics(block.titleFont).height();
    const int captionHeight = QFontMetrics(block.captionFont).height();

    const Ink alone = paintBlock(block);
    ASSERT_GE(alone.top, 0);
    EXPECT_EQ(alone.captionPixels, 0);

    // The ink sits at the same place within the line: the line's shift is the ink's.
    block.keepEmptyCaption = true;
    const Ink kept = paintBlock(block);
    // Alone, the title is centred at (60 − h) / 2. A kept empty caption adds the gap of 2 and the
    // caption height c, moving the top to (60 − h − 2 − c) / 2. With h 17 and c 14 that is 21
    // against 13, a shift of 8.
    EXPECT_EQ(alone.top - kept.top,
        (canvas.height() - titleHeight) / 2
            - (canvas.height() - titleHeight - 2 - captionHeight) / 2);
    EXPECT_EQ(kept.captionPixels, 0);

    block.keepEmptyCaption = false;
    block.caption = QStringLiteral("Astor Piazzolla");
    const Ink both = paintBlock(block);
    // A real caption takes the same space as a kept empty one, so the title's ink starts on the
    // same row.
    EXPECT_EQ(both.top, kept.top);
    EXPECT_GT(both.captionPixels, 0);
}

TEST(RowPaintingTest, AButtonTakesLeftButtonEventsInsideItAndClicksOnRelease)
{
    const QRect button(100, 10, 20, 20);
    const QPoint inside = button.center();
    const QPoint outside(90, 20);
    struct Case {
        QEvent::Type type;
        Qt::MouseButton button;
        QPoint at;
        bool taken;
        bool clicked;
    };
    const Case cases[] = {
        {QEvent::MouseButtonPress, Qt::LeftButton, inside, true, false},
        {QEvent::MouseButtonDblClick, Qt::LeftButton, inside, true, false},
        {QEvent::MouseButtonRelease, Qt::LeftButton, inside, true, true},
        {QEvent::MouseButtonRelease, Qt::LeftButton, outside, false, false},
        {QEvent::MouseButtonPress, Qt::RightButton, inside, false, false},
        {QEvent::MouseButtonRelease, Qt::RightButton, inside, false, false},
        {QEvent::MouseMove, Qt::NoButton, inside, false, false},
    };
    for (const Case& c : cases) {
        // Release events carry no held buttons and the other events carry their button, as after a
        // release the button is no longer held.
        const QMouseEvent event(c.type, QPointF(c.at), QPointF(c.at), c.button,
            c.type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(c.button),
            Qt::NoModifier);
        int clicks = 0;
        // Only a left-button release inside the rect clicks. A press or double-click inside is
        // taken without a click, and other buttons, moves and releases outside are left for the
        // view.
        EXPECT_EQ(takeButtonClick(&event, button, [&] { ++clicks; }), c.taken)
            << c.type << " " << c.button;
        EXPECT_EQ(clicks, c.clicked ? 1 : 0) << c.type << " " << c.button;
    }
}

} // namespace
