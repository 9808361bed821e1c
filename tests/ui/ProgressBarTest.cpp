/*
 * Checks the pure rules playedFraction and seekFraction, then the ProgressBar widget built on
 * them. The rule tables pin clamping to the range 0 to 1 and the fallbacks for NaN, a zero or
 * negative total, and a zero width. The widget tests send presses and releases through QTest to
 * show that only the release position reaches onSeek. They also collect the paint event regions
 * after setTimes and rebuild the screen from them, which shows whether any changed pixel is left
 * unpainted.
 */
#include "ui/shell/ProgressBar.h"

#include <QPaintEvent>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <vector>

using namespace velvora;

namespace {

TEST(ProgressBarRules, PlayedFractionStaysWithinTheBar)
{
    // A NaN position must give 0. A NaN result would fail EXPECT_EQ anyway, since NaN never
    // compares equal.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double current, total, fraction;
    } cases[] = {
        {30, 120, 0.25},
        {130, 120, 1.0},
        {-5, 120, 0.0},
        {nan, 120, 0.0},
        {30, 0, 0.0},
        {30, -1, 0.0},
    };
    // Worked example: 30 of 120 gives 0.25, and 130 of 120 is clamped to 1.0.
    for (const auto& c : cases)
        EXPECT_EQ(playedFraction(c.current, c.total), c.fraction) << c.current << "/" << c.total;
}

TEST(ProgressBarRules, AReleaseGivesTheClampedFraction)
{
    const struct {
        double x, width;
        std::optional<double> fraction;
    } cases[] = {
        {0, 200, 0.0},
        {200, 200, 1.0},
        {50, 200, 0.25},
        {-40, 200, 0.0},
        {500, 200, 1.0},
        {10, 0, std::nullopt},
    };
    // A zero width must give nullopt rather than dividing by zero; the release test relies on that
    // to leave onSeek uncalled.
    for (const auto& c : cases)
        EXPECT_EQ(seekFraction(c.x, c.width), c.fraction) << c.x << " of " << c.width;
}

TEST(ProgressBarWidget, OnlyTheReleasePointSeeks)
{
    QWidget window;
    auto* bar = new ProgressBar(&window);
    bar->setGeometry(20, 20, 200, bar->minimumSizeHint().height());
    window.resize(400, 100);
    std::vector<double> seeks;
    bar->onSeek = [&](double fraction) { seeks.push_back(fraction); };

    const QPoint onBar(100, 3);
    // Dragged out to either side: the mouse is grabbed by the bar while pressed.
    QTest::mousePress(bar, Qt::LeftButton, {}, onBar);
    // The press lands at x 100, but only the release counts: -30 clamps to 0.0, 260 of 200 clamps
    // to 1.0, and 50 of 200 gives 0.25.
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(-30, 3));
    QTest::mousePress(bar, Qt::LeftButton, {}, onBar);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(260, 3));
    QTest::mousePress(bar, Qt::LeftButton, {}, onBar);
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(50, 3));
    EXPECT_EQ(seeks, (std::vector<double>{0.0, 1.0, 0.25}));

    // With zero width seekFraction gives nullopt, so a press and release add no seek and the count
    // stays at 3.
    bar->resize(0, bar->height());
    QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(0, 3));
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(0, 3));
    EXPECT_EQ(seeks.size(), 3u);
}

// What the screen shows after a move: the old picture, with only the regions of the paint
// events that followed drawn anew. It must equal a fresh picture of the new state, or bits of
// the old fill (its rounded cap, or a square stump where the new cap belongs) stay on screen.
class PaintRegions final : public QObject {
public:
    // The union of every paint event region the bar received while the filter was installed.
    QRegion region;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            region += static_cast<QPaintEvent*>(event)->region();
        // Returning false lets each paint event go on to the bar, so the bar still paints as
        // usual.
        return false;
    }
};

TEST(ProgressBarWidget, AMoveRepaintsEveryPixelItChanges)
{
    const struct {
        double from, to;
    } moves[] = {{150, 30}, {30, 150}, {100, 98}, {98, 100}, {0, 60}, {60, 0}, {200, 199}};
    for (const auto& move : moves) {
        SCOPED_TRACE(testing::Message() << move.from << " -> " << move.to);
        ProgressBar bar;
        bar.resize(300, bar.minimumSizeHint().height());
        bar.setTimes(move.from, 200);
        bar.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
        // Delivers pending paints, so the grab shows the settled old state before the filter
        // starts collecting.
        QCoreApplication::processEvents();
        QImage screen = bar.grab().toImage().convertToFormat(QImage::Format_ARGB32);

        PaintRegions paints;
        bar.installEventFilter(&paints);
        bar.setTimes(move.to, 200);
        // Gives the update requests posted by setTimes time to arrive as paint events while the
        // filter is still installed.
        QTest::qWait(20);
        bar.removeEventFilter(&paints);
        const QImage fresh = bar.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(screen.size(), fresh.size());
        // Rebuilds the screen as a partial repaint would: only pixels inside a painted region take
        // the fresh value, and the rest keep the old picture.
        for (const QRect& rect : paints.region) {
            for (int y = rect.top(); y <= rect.bottom(); ++y)
                for (int x = rect.left(); x <= rect.right(); ++x)
                    screen.setPixel(x, y, fresh.pixel(x, y));
        }
        int stale = 0;
        for (int y = 0; y < fresh.height(); ++y)
            for (int x = 0; x < fresh.width(); ++x)
                stale += screen.pixel(x, y) != fresh.pixel(x, y) ? 1 : 0;
        // Any differing pixel means the bar's update region missed something that changed.
        EXPECT_EQ(stale, 0);
    }
}

} // namespace
